/* The plugin's side of the badge table's wire (glue_protocol.h): the private
 * runtime folder, the seqpacket sockets, frames and file URLs. No state and
 * no main loop here: korvana-nautilus.c drives it. */
#ifndef KORVANA_GLUE_H
#define KORVANA_GLUE_H

#include <glib.h>

G_BEGIN_DECLS

/* The longest URL taken from the wire or from the file manager. */
#define KV_GLUE_MAX_URL 16384

typedef enum {
    KV_GLUE_READ_FRAME,
    KV_GLUE_READ_WOULD_BLOCK,
    KV_GLUE_READ_CLOSED,
    KV_GLUE_READ_MALFORMED
} KvGlueReadOutcome;

typedef struct {
    guint32 message_id;
    guint32 flags;
    guint32 sequence;
    /* Points into a buffer that the next read reuses. */
    const char *data;
    gsize size;
} KvGlueFrame;

/* Opens the port folder ("korvana" in $XDG_RUNTIME_DIR, or in
 * "/tmp/korvana-runtime-<uid>" when that is unset or relative) without making
 * it, and checks that it is a real folder of this user that nobody else may
 * use. A descriptor, or -1. */
int kv_glue_open_folder(void);

/* Connects a non-blocking seqpacket socket to the port `name` in the open
 * folder; -1 when nobody accepts there or the other end runs as another user. */
int kv_glue_connect(int folder_fd, const char *name);

/* A non-blocking listening socket on a new port `name` in the folder; -1 with
 * errno set when the name is taken or the socket cannot be made. */
int kv_glue_listen(int folder_fd, const char *name);

/* Accepts one connection (non-blocking, closed on exec); -1 when none waits
 * or it comes from another user (then it is closed). */
int kv_glue_accept(int listen_fd);

/* Reads one packet without waiting. A short, oversized or unknown one is
 * malformed. */
KvGlueReadOutcome kv_glue_read_frame(int fd, KvGlueFrame *frame);

/* One packet: the header and `size` bytes of data (at most
 * KV_GLUE_FRAME_MAX_DATA, else NULL). */
GBytes *kv_glue_encode_frame(guint32 message_id, guint32 flags, guint32 sequence, const char *data, gsize size);

/* Sends a packet without waiting: 1 sent, 0 the socket is full, -1 failed. */
int kv_glue_send(int fd, GBytes *frame);

/* The same name: "<group>.fsglue." and 7 random letters or digits. */
char *kv_glue_random_port_name(const char *group);

/* A file URL in one spelling: escaped as GLib escapes it, "." and ".."
 * resolved, without a trailing "/" (except "file:///"). NULL for a text that
 * is no local file URL, is longer than KV_GLUE_MAX_URL or not UTF-8. */
char *kv_glue_canonical_url(const char *url, gssize length);

/* Whether the canonical `url` is the canonical `folder` or lies inside it. */
gboolean kv_glue_url_is_inside(const char *url, const char *folder);

/* Calls `line` for every line ended by "\n" of the data (a last line without
 * one is dropped); lines that are longer than `max_line` or not UTF-8 are
 * skipped. Stops after `max_lines` lines. */
void kv_glue_for_each_line(const char *data, gsize size, gsize max_line, guint max_lines,
                           void (*line)(const char *text, gsize length, gpointer user_data), gpointer user_data);

G_END_DECLS

#endif
