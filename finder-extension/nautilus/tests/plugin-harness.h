/* The file manager's side of the plugin, for the plugin's test: loads the
 * plugin through a GTypeModule as the file manager does, makes stand-in file
 * objects and calls the info provider. Plain C (GObject's macros), called
 * from the C++ test. */
#ifndef KORVANA_PLUGIN_HARNESS_H
#define KORVANA_PLUGIN_HARNESS_H

#include <glib-object.h>

G_BEGIN_DECLS

/* The plugin's info provider type; 0 with `*error` set when it cannot load. */
GType harness_load_plugin(const char *path, char **error);

/* A file object of the file manager: its URI, and whether it is a folder. */
GObject *harness_fake_file_new(const char *uri, gboolean is_directory);
/* The emblems the plugin added, in order, joined by "," (free with g_free). */
char *harness_fake_file_emblems(GObject *file);
void harness_fake_file_forget_emblems(GObject *file);
/* How often the plugin invalidated the file's extension information. */
guint harness_fake_file_invalidations(GObject *file);

typedef struct {
    guint calls;
    int result;
    gpointer handle;
} HarnessCompletion;

enum { HARNESS_COMPLETE = 0, HARNESS_FAILED = 1, HARNESS_IN_PROGRESS = 2 };

/* update_file_info with a completion closure that records into `completion`. */
int harness_update(GObject *provider, GObject *file, HarnessCompletion *completion, gpointer *handle);
void harness_cancel(GObject *provider, gpointer handle);

G_END_DECLS

#endif
