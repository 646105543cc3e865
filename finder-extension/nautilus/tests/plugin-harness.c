/*
 * Plays the file manager's part towards a Nautilus extension, with a C interface for the tests.
 * harness_load_plugin opens the library as a GTypeModule and returns its info provider type, from
 * which the caller creates the provider. Fake file objects implement NautilusFileInfo and record
 * the emblems and invalidations the plugin gives them. harness_update passes such a file to the
 * provider with a closure that writes into the caller's HarnessCompletion, which must stay valid
 * until the update is completed or cancelled.
 */
#include "plugin-harness.h"

#include <gmodule.h>
#include <nautilus-extension.h>

/* The plugin module, loaded like the file manager loads its extensions. */

typedef struct {
    /* Must stay first, since the load and unload functions cast between GTypeModule and
       HarnessModule. */
    GTypeModule parent_instance;
    char *path;
    GModule *library;
    /* These three point into the library and are valid only while it is open. */
    void (*initialize)(GTypeModule *module);
    void (*shutdown)(void);
    void (*list_types)(const GType **types, int *num_types);
} HarnessModule;

typedef GTypeModuleClass HarnessModuleClass;

/* This earlier static declaration gives the function that G_DEFINE_TYPE defines internal linkage. */
static GType harness_module_get_type(void);
G_DEFINE_TYPE(HarnessModule, harness_module, G_TYPE_TYPE_MODULE)

static gboolean
harness_module_load(GTypeModule *type_module)
{
    HarnessModule *module = (HarnessModule *) type_module;
    /* Lazy binding resolves functions at their first call, and local binding keeps the plugin's
       symbols from being used by libraries loaded later. */
    module->library = g_module_open(module->path, G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL);
    if (module->library == NULL) {
        g_warning("cannot open %s: %s", module->path, g_module_error());
        return FALSE;
    }
    if (!g_module_symbol(module->library, "nautilus_module_initialize", (gpointer *) &module->initialize) ||
        !g_module_symbol(module->library, "nautilus_module_shutdown", (gpointer *) &module->shutdown) ||
        !g_module_symbol(module->library, "nautilus_module_list_types", (gpointer *) &module->list_types)) {
        g_warning("%s lacks an entry point: %s", module->path, g_module_error());
        /* Closed and cleared so that a failed load leaves no half-open library behind. */
        g_module_close(module->library);
        module->library = NULL;
        return FALSE;
    }
    /* The plugin registers its types on this module, so this has to come before list_types is
       called. */
    module->initialize(type_module);
    return TRUE;
}

static void
harness_module_unload(GTypeModule *type_module)
{
    HarnessModule *module = (HarnessModule *) type_module;
    /* Called before the library closes, because its code lives there. */
    module->shutdown();
    g_module_close(module->library);
    module->library = NULL;
}

static void
harness_module_init(HarnessModule *module)
{
    (void) module;
}

static void
harness_module_class_init(HarnessModuleClass *klass)
{
    klass->load = harness_module_load;
    klass->unload = harness_module_unload;
}

GType
harness_load_plugin(const char *path, char **error)
{
    HarnessModule *module = g_object_new(harness_module_get_type(), NULL);
    /* The load function reads the path, so it is set before g_type_module_use. */
    module->path = g_strdup(path);
    g_type_module_set_name(G_TYPE_MODULE(module), path);
    if (!g_type_module_use(G_TYPE_MODULE(module))) {
        *error = g_strdup_printf("cannot load the plugin %s", path);
        /* Zero is no valid GType. The caller frees the error text; the detailed reason goes to the
           log through g_warning. */
        return 0;
    }
    /* Kept in use (and so loaded) for the rest of the process, as the file
     * manager keeps its extensions. */
    const GType *types = NULL;
    int count = 0;
    /* The array stays the plugin's own and is not freed here. */
    module->list_types(&types, &count);
    for (int i = 0; i < count; ++i) {
        /* The first matching type wins if the plugin lists several. */
        if (g_type_is_a(types[i], NAUTILUS_TYPE_INFO_PROVIDER)) {
            return types[i];
        }
    }
    *error = g_strdup("the plugin lists no info provider");
    return 0;
}

/* A file object of the file manager. */

#define HARNESS_TYPE_FAKE_FILE (harness_fake_file_get_type())
G_DECLARE_FINAL_TYPE(HarnessFakeFile, harness_fake_file, HARNESS, FAKE_FILE, GObject)

struct _HarnessFakeFile {
    GObject parent_instance;
    char *uri;
    gboolean is_directory;
    GPtrArray *emblems;
    /* Only ever grows, so tests compare it with an earlier reading. */
    guint invalidations;
};

static void harness_fake_file_iface_init(NautilusFileInfoInterface *iface);

G_DEFINE_TYPE_WITH_CODE(HarnessFakeFile, harness_fake_file, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, harness_fake_file_iface_init))

static char *
harness_fake_file_get_uri(NautilusFileInfo *file)
{
    /* The caller owns the returned copy, as the interface requires. */
    return g_strdup(HARNESS_FAKE_FILE(file)->uri);
}

static char *
harness_fake_file_get_uri_scheme(NautilusFileInfo *file)
{
    return g_uri_parse_scheme(HARNESS_FAKE_FILE(file)->uri);
}

static gboolean
harness_fake_file_is_directory(NautilusFileInfo *file)
{
    return HARNESS_FAKE_FILE(file)->is_directory;
}

static gboolean
harness_fake_file_is_gone(NautilusFileInfo *file)
{
    (void) file;
    return FALSE;
}

static void
harness_fake_file_add_emblem(NautilusFileInfo *file, const char *emblem)
{
    /* Duplicates are kept, so an emblem added twice shows up twice in the joined text. */
    g_ptr_array_add(HARNESS_FAKE_FILE(file)->emblems, g_strdup(emblem));
}

static void
harness_fake_file_invalidate(NautilusFileInfo *file)
{
    /* Nothing is updated from here; asking again is left to the test. */
    ++HARNESS_FAKE_FILE(file)->invalidations;
}

static void
harness_fake_file_iface_init(NautilusFileInfoInterface *iface)
{
    /* Only these slots are filled, so a plugin that comes to use another method of the interface
       needs it added here. */
    iface->get_uri = harness_fake_file_get_uri;
    iface->get_uri_scheme = harness_fake_file_get_uri_scheme;
    iface->is_directory = harness_fake_file_is_directory;
    iface->is_gone = harness_fake_file_is_gone;
    iface->add_emblem = harness_fake_file_add_emblem;
    iface->invalidate_extension_info = harness_fake_file_invalidate;
}

static void
harness_fake_file_finalize(GObject *object)
{
    HarnessFakeFile *file = HARNESS_FAKE_FILE(object);
    g_free(file->uri);
    g_ptr_array_unref(file->emblems);
    G_OBJECT_CLASS(harness_fake_file_parent_class)->finalize(object);
}

static void
harness_fake_file_init(HarnessFakeFile *file)
{
    /* The free function lets both shrinking and releasing the array free the copied names. */
    file->emblems = g_ptr_array_new_with_free_func(g_free);
}

static void
harness_fake_file_class_init(HarnessFakeFileClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = harness_fake_file_finalize;
}

GObject *
harness_fake_file_new(const char *uri, gboolean is_directory)
{
    HarnessFakeFile *file = g_object_new(HARNESS_TYPE_FAKE_FILE, NULL);
    file->uri = g_strdup(uri);
    file->is_directory = is_directory;
    return G_OBJECT(file);
}

char *
harness_fake_file_emblems(GObject *file)
{
    GPtrArray *emblems = HARNESS_FAKE_FILE(file)->emblems;
    /* Joins in the order of adding, such as "a,b". A file without emblems gives an empty string,
       not NULL, and the caller frees the result. */
    GString *joined = g_string_new(NULL);
    for (guint i = 0; i < emblems->len; ++i) {
        g_string_append_printf(joined, "%s%s", i > 0 ? "," : "", (const char *) g_ptr_array_index(emblems, i));
    }
    return g_string_free(joined, FALSE);
}

void
harness_fake_file_forget_emblems(GObject *file)
{
    g_ptr_array_set_size(HARNESS_FAKE_FILE(file)->emblems, 0);
}

guint
harness_fake_file_invalidations(GObject *file)
{
    return HARNESS_FAKE_FILE(file)->invalidations;
}

/* The provider's calls */

static void
harness_on_update_complete(NautilusInfoProvider *provider, NautilusOperationHandle *handle,
                           NautilusOperationResult result, gpointer data)
{
    (void) provider;
    HarnessCompletion *completion = data;
    /* Counted rather than flagged, so tests can detect a second call. */
    ++completion->calls;
    completion->result = (int) result;
    completion->handle = handle;
}

int
harness_update(GObject *provider, GObject *file, HarnessCompletion *completion, gpointer *handle)
{
    GClosure *closure = g_cclosure_new(G_CALLBACK(harness_on_update_complete), completion, NULL);
    /* A plain C closure has no marshaller of its own, and invoking it needs one; the generic one
       works from the argument types. */
    g_closure_set_marshal(closure, g_cclosure_marshal_generic);
    /* The new closure has one floating reference. Taking another makes two and sinking drops the
       floating one, which leaves one owned here. The unref after the call gives that up, so a
       plugin that answers later must hold its own reference. */
    g_closure_ref(closure);
    g_closure_sink(closure);
    /* Stays NULL when the plugin answers at once and sets no handle, which the tests check. */
    NautilusOperationHandle *operation = NULL;
    const NautilusOperationResult result = nautilus_info_provider_update_file_info(
        NAUTILUS_INFO_PROVIDER(provider), NAUTILUS_FILE_INFO(file), closure, &operation);
    g_closure_unref(closure);
    *handle = operation;
    return (int) result;
}

void
harness_cancel(GObject *provider, gpointer handle)
{
    nautilus_info_provider_cancel_update(NAUTILUS_INFO_PROVIDER(provider), handle);
}
