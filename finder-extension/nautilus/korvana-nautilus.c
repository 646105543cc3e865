/* The file manager's plugin that shows the badge extension's badges as
 * emblems. It asks the extension process over its port and never waits for
 * it: a file inside a watched folder is answered from the cache, or the
 * answer completes later on the main loop. Without the extension the plugin
 * adds nothing and tries to reach it again every few seconds.
 *
 * Everything runs on the file manager's main thread: the sockets are watched
 * on the default main context. */
#include "korvana-glue.h"

#include <KorvanaFinderExtension/glue_protocol.h>

#include <nautilus-extension.h>

#include <glib-unix.h>

#include <string.h>
#include <unistd.h>

#ifndef KORVANA_APP_GROUP_IDENTIFIER
#error "KORVANA_APP_GROUP_IDENTIFIER names the application group"
#endif

/* Tries to reach an absent extension at most this often. */
#define KV_RECONNECT_INTERVAL_MS 5000
/* An extension that answers nothing for this long while asked is dropped
 * (it answers a badge within two seconds). */
#define KV_REPLY_DEADLINE_MS 10000

/* A badge pushed out of the cache only costs another question when the file manager next wants it. */
#define KV_MAX_CACHED_BADGES 8192
/* Also the limit of `deferred`. A file pushed out of the map is not invalidated by later changes
   until the file manager asks about it anew. */
#define KV_MAX_KNOWN_FILES 8192
/* Beyond this many open questions a file is answered without emblem and asked
 * about again once half of them are answered. */
#define KV_MAX_PENDING_REQUESTS 512
/* At most this many questions are sent and unanswered at a time: the
 * extension's port drops a plugin whose socket holds more unread replies
 * than the system queues for it (net.unix.max_dgram_qlen, 10 by default). */
#define KV_MAX_IN_FLIGHT KV_GLUE_MAX_UNANSWERED
/* Connections beyond this are accepted and closed at once; left waiting, they would keep the
   listening socket readable and its callback running. */
#define KV_MAX_PUSH_CONNECTIONS 8
#define KV_MAX_BADGES 64
#define KV_MAX_BADGE_ID 64
#define KV_MAX_ICON_NAME 255
#define KV_MAX_WATCHED_FOLDERS 64
#define KV_MAX_CHANGED_URLS 4096

/* A map of text keys that holds at most `limit` entries: the oldest goes. */
typedef struct {
    GHashTable *table; /* key → KvEntry */
    GQueue order;      /* oldest first; the links are the entries' own */
    guint limit;
    GDestroyNotify value_free;
} KvBoundedMap;

/* The link sits inside the entry and its data points back to it, so dropping an entry needs no
   search through the queue. The table uses `key` itself, not a copy. */
typedef struct {
    GList link;
    char *key;
    gpointer value;
} KvEntry;

/* The table gets no free functions: kv_map_drop alone frees entries, so a map must be cleared
   before its table is released. `value_free` is called unconditionally and must not be NULL. */
static void
kv_map_init(KvBoundedMap *map, guint limit, GDestroyNotify value_free)
{
    map->table = g_hash_table_new(g_str_hash, g_str_equal);
    g_queue_init(&map->order);
    map->limit = limit;
    map->value_free = value_free;
}

/* A lookup leaves the order alone: an entry's age counts from its insertion, not from its last
   use. */
static gpointer
kv_map_lookup(KvBoundedMap *map, const char *key)
{
    KvEntry *entry = g_hash_table_lookup(map->table, key);
    return entry != NULL ? entry->value : NULL;
}

/* The table and the queue let go of the entry first, while its key and link are still valid; only
   then is the memory freed. */
static void
kv_map_drop(KvBoundedMap *map, KvEntry *entry)
{
    g_hash_table_remove(map->table, entry->key);
    g_queue_unlink(&map->order, &entry->link);
    g_free(entry->key);
    map->value_free(entry->value);
    g_free(entry);
}

static void
kv_map_remove(KvBoundedMap *map, const char *key)
{
    KvEntry *entry = g_hash_table_lookup(map->table, key);
    if (entry != NULL) {
        kv_map_drop(map, entry);
    }
}

/* Copies `key` but takes over `value`, which `value_free` releases when the entry goes. */
static void
kv_map_insert(KvBoundedMap *map, const char *key, gpointer value)
{
    /* Removing the same key first keeps a replacement from pushing out some other entry, and makes
       the new value the youngest. */
    kv_map_remove(map, key);
    /* With a limit of 2 and the keys a and b held, inserting c drops a. The test of the head ends
       the loop on an empty map. */
    while (map->order.length >= map->limit && map->order.head != NULL) {
        kv_map_drop(map, map->order.head->data);
    }
    KvEntry *entry = g_new0(KvEntry, 1);
    entry->key = g_strdup(key);
    entry->value = value;
    entry->link.data = entry;
    g_hash_table_insert(map->table, entry->key, entry);
    g_queue_push_tail_link(&map->order, &entry->link);
}

static void
kv_map_clear(KvBoundedMap *map)
{
    while (map->order.head != NULL) {
        kv_map_drop(map, map->order.head->data);
    }
}

#define KORVANA_TYPE_NAUTILUS_PROVIDER (korvana_nautilus_provider_get_type())
G_DECLARE_FINAL_TYPE(KorvanaNautilusProvider, korvana_nautilus_provider, KORVANA, NAUTILUS_PROVIDER, GObject)

typedef struct {
    /* Decides how the reply is read; the message id in the reply frame itself is not looked at. */
    guint32 message_id;
    guint32 sequence;
    /* NULL also marks the question as sent: kv_take_reply refuses an answer while the frame is
       still here. */
    GBytes *frame;      /* until sent */
    char *url;          /* queries: the item's canonical URL */
    GPtrArray *handles; /* queries: the KvHandle waiting for it */
    gboolean stale;     /* the item's badge changed while asked */
} KvRequest;

/* The operation handle given to the file manager for an answer to come. */
typedef struct {
    NautilusFileInfo *file;
    GClosure *update_complete;
    KvRequest *request;
} KvHandle;

/* One accepted connection on the plugin's own port. `pushers` owns it and frees it through
   kv_pusher_close; `source` is 0 once its callback is about to end the watch itself. */
typedef struct {
    KorvanaNautilusProvider *self;
    int fd;
    guint source;
} KvPusher;

/* A file the file manager asked about, held weakly. */
typedef struct {
    /* The weak notification hands over only this record, so the record has to lead back to the map
       it must leave. */
    KorvanaNautilusProvider *self;
    NautilusFileInfo *file;
    char *url;
} KvKnownFile;

/* `connection_fd` speaks for a whole group: the folder, the listening socket and the port name are
   set together with it in kv_try_connect and dropped together in kv_disconnect. `pending` owns the
   requests, while `outgoing` and `pending_queries` only borrow them. A source id of 0 means that
   nothing is watched or timed. */
struct _KorvanaNautilusProvider {
    GObject parent_instance;

    /* The connection to the extension's port; -1 while it is absent. */
    int folder_fd;
    int connection_fd;
    guint connection_source;
    /* Set only while the socket is full and a question waits for room. */
    guint output_source;
    GQueue outgoing; /* the KvRequest in `pending` not sent yet */
    guint in_flight; /* sent and not answered */
    guint32 last_sequence;
    GHashTable *pending;         /* sequence → KvRequest */
    GHashTable *pending_queries; /* URL → its KvRequest in `pending` */
    GHashTable *handles;         /* the KvHandle in progress */
    GHashTable *deferred;        /* URLs answered empty while too much was asked */
    guint reply_deadline_source;
    guint reconnect_source;

    /* This plugin's own port, on which the extension pushes changes. */
    int listen_fd;
    guint listen_source;
    char *port_name;
    GPtrArray *pushers;

    /* An empty identifier is a real entry: the file is known to have no badge and is not asked
       about again. */
    KvBoundedMap badge_of_url; /* URL → badge identifier */
    KvBoundedMap known_files;  /* URL → KvKnownFile */
    GHashTable *icon_of_badge; /* identifier → icon name */
    GPtrArray *watched;        /* canonical folder URLs */
};

static void korvana_info_provider_iface_init(NautilusInfoProviderInterface *iface);

/* A dynamic type, because the code lives in a loadable module: nautilus_module_initialize
   registers it with the GTypeModule it is given. */
G_DEFINE_DYNAMIC_TYPE_EXTENDED(KorvanaNautilusProvider, korvana_nautilus_provider, G_TYPE_OBJECT, G_TYPE_FLAG_FINAL,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_INFO_PROVIDER,
                                                             korvana_info_provider_iface_init))

static gboolean kv_try_connect(KorvanaNautilusProvider *self);
static void kv_disconnect(KorvanaNautilusProvider *self, gboolean going_on);

/* Known files */

static void kv_known_file_gone(gpointer data, GObject *where_the_object_was);

static void
kv_known_file_free(gpointer data)
{
    KvKnownFile *known = data;
    /* NULL when the file itself is going away: its weak reference has then already fired and must
       not be taken off again. */
    if (known->file != NULL) {
        g_object_weak_unref(G_OBJECT(known->file), kv_known_file_gone, known);
    }
    g_free(known->url);
    g_free(known);
}

static void
kv_known_file_gone(gpointer data, GObject *where_the_object_was)
{
    (void) where_the_object_was;
    KvKnownFile *known = data;
    /* Cleared before the removal, because the map frees this record through kv_known_file_free,
       which would otherwise take a weak reference off a dying object. `known` is gone after the
       next call. */
    known->file = NULL;
    kv_map_remove(&known->self->known_files, known->url);
}

static void
kv_remember_file(KorvanaNautilusProvider *self, const char *url, NautilusFileInfo *file)
{
    KvKnownFile *known = kv_map_lookup(&self->known_files, url);
    /* The same object keeps its record and its age. Another object for the same URL replaces the
       record, and freeing the old one drops its weak reference. */
    if (known != NULL && known->file == file) {
        return;
    }
    known = g_new0(KvKnownFile, 1);
    known->self = self;
    known->file = file;
    known->url = g_strdup(url);
    g_object_weak_ref(G_OBJECT(file), kv_known_file_gone, known);
    kv_map_insert(&self->known_files, url, known);
}

/* Tells the file manager to ask again about the files (held meanwhile). */
static void
kv_invalidate_files(GPtrArray *files)
{
    /* The array is a snapshot with its own references, so the loop does not depend on the known
       files staying the same while the file manager reacts. */
    for (guint i = 0; i < files->len; ++i) {
        nautilus_file_info_invalidate_extension_info(g_ptr_array_index(files, i));
    }
    g_ptr_array_unref(files);
}

static GPtrArray *
kv_all_known_files(KorvanaNautilusProvider *self)
{
    GPtrArray *files = g_ptr_array_new_with_free_func(g_object_unref);
    /* No entry has a NULL file here: kv_known_file_gone removes the entry in the same step that
       clears the pointer. */
    for (GList *link = self->known_files.order.head; link != NULL; link = link->next) {
        const KvKnownFile *known = ((KvEntry *) link->data)->value;
        g_ptr_array_add(files, g_object_ref(known->file));
    }
    return files;
}

/* Handles and requests */

static void
kv_handle_free(KvHandle *handle)
{
    g_object_unref(handle->file);
    g_closure_unref(handle->update_complete);
    g_free(handle);
}

static void
kv_request_free(KvRequest *request)
{
    g_free(request->url);
    if (request->frame != NULL) {
        g_bytes_unref(request->frame);
    }
    /* This array has no free function, so the handles in it are not freed. Whoever drops a request
       must have completed or collected them before. */
    if (request->handles != NULL) {
        g_ptr_array_unref(request->handles);
    }
    g_free(request);
}

/* Whether the identifier is drawn: "unknown" and "" have no emblem. */
static const char *
kv_icon_for_badge(KorvanaNautilusProvider *self, const char *badge)
{
    if (badge == NULL || badge[0] == '\0' || strcmp(badge, "unknown") == 0) {
        return NULL;
    }
    /* Also NULL for an identifier that the extension's badge list did not name. */
    return g_hash_table_lookup(self->icon_of_badge, badge);
}

/* Completes a handle in progress with the item's badge (NULL: none). */
static void
kv_complete(KorvanaNautilusProvider *self, KvHandle *handle, const char *badge)
{
    /* Taken out before the file manager is called, so that a cancel arriving during the completion
       finds nothing and does not free the handle a second time. */
    g_hash_table_remove(self->handles, handle);
    const char *icon = kv_icon_for_badge(self, badge);
    if (icon != NULL) {
        nautilus_file_info_add_emblem(handle->file, icon);
    }
    /* The emblem has to be on the file by now, as this call reports the answer as finished. The
       handle is an argument of the call and is freed only afterwards. */
    nautilus_info_provider_update_complete_invoke(handle->update_complete, NAUTILUS_INFO_PROVIDER(self),
                                                  (NautilusOperationHandle *) handle, NAUTILUS_OPERATION_COMPLETE);
    kv_handle_free(handle);
}

/* Sending */

static gboolean kv_on_writable(gint fd, GIOCondition condition, gpointer data);

/* Sends the waiting questions while few enough are unanswered; false when
 * the connection failed and is gone. */
static gboolean
kv_flush(KorvanaNautilusProvider *self)
{
    /* Stops at the limit even if the socket has room; kv_take_reply calls again after each answer
       has freed a place. */
    while (!g_queue_is_empty(&self->outgoing) && self->in_flight < KV_MAX_IN_FLIGHT) {
        KvRequest *request = g_queue_peek_head(&self->outgoing);
        const int sent = kv_glue_send(self->connection_fd, request->frame);
        if (sent < 0) {
            kv_disconnect(self, TRUE);
            return FALSE;
        }
        /* The socket is full. The request stays at the head with its frame, and one watch for
           writability resumes from there, which keeps the questions in order. */
        if (sent == 0) {
            if (self->output_source == 0) {
                self->output_source = g_unix_fd_add(self->connection_fd, G_IO_OUT, kv_on_writable, self);
            }
            return TRUE;
        }
        g_queue_pop_head(&self->outgoing);
        g_clear_pointer(&request->frame, g_bytes_unref);
        ++self->in_flight;
    }
    return TRUE;
}

static gboolean
kv_on_writable(gint fd, GIOCondition condition, gpointer data)
{
    (void) fd;
    (void) condition;
    KorvanaNautilusProvider *self = data;
    /* Cleared first: this source ends by the return value, and kv_flush may find the socket full
       again and need to add a new one. */
    self->output_source = 0;
    kv_flush(self);
    return G_SOURCE_REMOVE;
}

static void
kv_restart_reply_deadline(KorvanaNautilusProvider *self);

/* Sends a request, or queues it behind those unanswered; NULL when it cannot
 * go (the connection may then be gone). */
static KvRequest *
kv_send_request(KorvanaNautilusProvider *self, guint32 message_id, const char *data, gsize size)
{
    /* The limit counts sent and waiting questions alike. A caller tells the two reasons for NULL
       apart by looking at `connection_fd`. */
    if (self->connection_fd < 0 || g_hash_table_size(self->pending) >= KV_MAX_PENDING_REQUESTS) {
        return NULL;
    }
    /* The counter wraps from 4294967295 to 0, which is skipped, so 1 follows. */
    if (++self->last_sequence == 0) {
        self->last_sequence = 1;
    }
    GBytes *frame = kv_glue_encode_frame(message_id, KV_GLUE_FRAME_WANTS_REPLY, self->last_sequence, data, size);
    if (frame == NULL) {
        return NULL;
    }
    KvRequest *request = g_new0(KvRequest, 1);
    request->message_id = message_id;
    request->sequence = self->last_sequence;
    request->frame = frame;
    /* Entered before sending, since `pending` is the owner: if the send fails, kv_disconnect frees
       the request with all others, and it must not be touched after that. */
    g_hash_table_insert(self->pending, GUINT_TO_POINTER(request->sequence), request);
    g_queue_push_tail(&self->outgoing, request);
    if (!kv_flush(self)) {
        return NULL;
    }
    /* A running deadline is left alone, so that a steady flow of new questions cannot put off the
       moment at which a silent extension is dropped. */
    if (self->reply_deadline_source == 0) {
        kv_restart_reply_deadline(self);
    }
    /* Still owned by `pending`. The caller may fill in the URL and the handles afterwards, because
       replies are read only from the main loop. */
    return request;
}

static gboolean
kv_on_reply_deadline(gpointer data)
{
    KorvanaNautilusProvider *self = data;
    /* The source ends by the return value; with the id cleared, kv_disconnect does not remove it
       as well. */
    self->reply_deadline_source = 0;
    kv_disconnect(self, TRUE);
    return G_SOURCE_REMOVE;
}

/* Called after each answer, so the deadline measures silence and not the age of a question: with
   many waiting, one answer every 9 seconds keeps the connection. With nothing pending no timer
   runs. */
static void
kv_restart_reply_deadline(KorvanaNautilusProvider *self)
{
    if (self->reply_deadline_source != 0) {
        g_source_remove(self->reply_deadline_source);
        self->reply_deadline_source = 0;
    }
    if (g_hash_table_size(self->pending) > 0) {
        self->reply_deadline_source = g_timeout_add(KV_REPLY_DEADLINE_MS, kv_on_reply_deadline, self);
    }
}

/* What the extension tells */

static void
kv_add_badge_line(const char *text, gsize length, gpointer data)
{
    KorvanaNautilusProvider *self = data;
    /* A line is an identifier, a tab and an icon name; a second tab and what follows it are
       ignored. */
    const char *tab = memchr(text, '\t', length);
    if (tab == NULL) {
        return;
    }
    const gsize id_length = (gsize) (tab - text);
    const char *icon = tab + 1;
    /* The rest after the first tab: for "ok", tab, "green", tab, "Done" the length is 13, so 13 -
       2 - 1 = 10 bytes are searched and the icon name is the first 5. */
    const char *icon_end = memchr(icon, '\t', length - id_length - 1);
    const gsize icon_length = icon_end != NULL ? (gsize) (icon_end - icon) : length - id_length - 1;
    if (id_length == 0 || id_length > KV_MAX_BADGE_ID || icon_length == 0 || icon_length > KV_MAX_ICON_NAME ||
        g_hash_table_size(self->icon_of_badge) >= KV_MAX_BADGES) {
        return;
    }
    /* The table takes over both copies. A repeated identifier replaces the earlier icon, unless
       the table is already full. */
    g_hash_table_replace(self->icon_of_badge, g_strndup(text, id_length), g_strndup(icon, icon_length));
}

static void
kv_add_watched_line(const char *text, gsize length, gpointer data)
{
    GPtrArray *watched = data;
    /* The canonical form has no final "/", which is what kv_glue_url_is_inside expects of a
       folder. */
    char *folder = kv_glue_canonical_url(text, (gssize) length);
    if (folder != NULL && watched->len < KV_MAX_WATCHED_FOLDERS) {
        g_ptr_array_add(watched, folder);
    } else {
        g_free(folder);
    }
}

/* An answer under way may have been worked out before the change. A marked request keeps its
   answer out of the cache and has its files asked about again; see kv_answer_query. */
static void
kv_mark_all_pending_stale(KorvanaNautilusProvider *self)
{
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, self->pending_queries);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        ((KvRequest *) value)->stale = TRUE;
    }
}

/* Every badge may have changed: the file manager asks about every file again. */
static void
kv_everything_changed(KorvanaNautilusProvider *self)
{
    /* Cache and open questions come before the invalidation: a file manager that asks again at
       once must not be given an old badge. */
    kv_map_clear(&self->badge_of_url);
    kv_mark_all_pending_stale(self);
    kv_invalidate_files(kv_all_known_files(self));
}

static void
kv_set_watched(KorvanaNautilusProvider *self, const char *data, gsize size)
{
    /* The new list replaces the old one as a whole; empty data leaves no folder watched. Files
       that are no longer inside lose their emblem through the invalidation below. */
    g_ptr_array_set_size(self->watched, 0);
    kv_glue_for_each_line(data, size, KV_GLUE_MAX_URL, KV_MAX_WATCHED_FOLDERS, kv_add_watched_line, self->watched);
    kv_everything_changed(self);
}

/* Carries two things through the single pointer that kv_glue_for_each_line hands on. The files are
   collected and invalidated only after every line has left its mark on the cache. */
typedef struct {
    KorvanaNautilusProvider *self;
    GPtrArray *files;
} KvChange;

static void
kv_changed_line(const char *text, gsize length, gpointer data)
{
    KvChange *change = data;
    char *url = kv_glue_canonical_url(text, (gssize) length);
    if (url == NULL) {
        return;
    }
    kv_map_remove(&change->self->badge_of_url, url);
    KvRequest *asked = g_hash_table_lookup(change->self->pending_queries, url);
    if (asked != NULL) {
        asked->stale = TRUE;
    }
    const KvKnownFile *known = kv_map_lookup(&change->self->known_files, url);
    if (known != NULL) {
        g_ptr_array_add(change->files, g_object_ref(known->file));
    }
    g_free(url);
}

/* Other message ids are ignored. A change without data means that everything may have changed,
   while one with data names the URLs line by line. */
static void
kv_apply_push(KorvanaNautilusProvider *self, const KvGlueFrame *frame)
{
    if (frame->message_id == KV_GLUE_WATCHED_CHANGED) {
        kv_set_watched(self, frame->data, frame->size);
    } else if (frame->message_id == KV_GLUE_CHANGED && frame->size == 0) {
        kv_everything_changed(self);
    } else if (frame->message_id == KV_GLUE_CHANGED) {
        KvChange change = { self, g_ptr_array_new_with_free_func(g_object_unref) };
        kv_glue_for_each_line(frame->data, frame->size, KV_GLUE_MAX_URL, KV_MAX_CHANGED_URLS, kv_changed_line,
                              &change);
        kv_invalidate_files(change.files);
    }
}

static void
kv_answer_query(KorvanaNautilusProvider *self, KvRequest *request, const KvGlueFrame *frame)
{
    /* The table borrows its key from the request, so the entry must go before kv_take_reply frees
       the request. */
    if (g_hash_table_lookup(self->pending_queries, request->url) == request) {
        g_hash_table_remove(self->pending_queries, request->url);
    }
    char *badge = NULL;
    if ((frame->flags & KV_GLUE_FRAME_NO_DATA) != 0) {
        badge = g_strdup(""); /* outside the watched folders */
    } else if (frame->size <= KV_MAX_BADGE_ID && g_utf8_validate_len(frame->data, frame->size, NULL) &&
               memchr(frame->data, '\n', frame->size) == NULL) {
        badge = g_strndup(frame->data, frame->size);
    }
    /* The cache gets a copy, because `badge` is still needed for the handles below. */
    if (badge != NULL && !request->stale) {
        kv_map_insert(&self->badge_of_url, request->url, g_strdup(badge));
    }
    GPtrArray *asked_again = g_ptr_array_new_with_free_func(g_object_unref);
    for (guint i = 0; i < request->handles->len; ++i) {
        KvHandle *handle = g_ptr_array_index(request->handles, i);
        if (request->stale) {
            g_ptr_array_add(asked_again, g_object_ref(handle->file));
        }
        /* A stale answer completes without an emblem, and the invalidation at the end makes the
           file manager ask anew. */
        kv_complete(self, handle, request->stale ? NULL : badge);
    }
    /* kv_complete has freed the handles, so the array must not keep pointers to them. */
    g_ptr_array_set_size(request->handles, 0);
    g_free(badge);
    kv_invalidate_files(asked_again);
}

/* Once the questions have gone down, the files answered empty for lack of
 * room are asked about again. */
static void
kv_ask_deferred_again(KorvanaNautilusProvider *self)
{
    /* With a limit of 512 this waits until 256 or fewer questions are open, so that the returning
       files find room instead of being deferred again one by one. */
    if (g_hash_table_size(self->deferred) == 0 || g_hash_table_size(self->pending) > KV_MAX_PENDING_REQUESTS / 2) {
        return;
    }
    GPtrArray *files = g_ptr_array_new_with_free_func(g_object_unref);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, self->deferred);
    while (g_hash_table_iter_next(&iter, &key, NULL)) {
        /* A URL whose file has gone, or has been pushed out of the known files, is simply
           forgotten. */
        const KvKnownFile *known = kv_map_lookup(&self->known_files, key);
        if (known != NULL) {
            g_ptr_array_add(files, g_object_ref(known->file));
        }
    }
    /* Emptied before the invalidation, because files that still find no room are entered here
       again. */
    g_hash_table_remove_all(self->deferred);
    kv_invalidate_files(files);
}

static void
kv_take_reply(KorvanaNautilusProvider *self, const KvGlueFrame *frame)
{
    KvRequest *request = g_hash_table_lookup(self->pending, GUINT_TO_POINTER(frame->sequence));
    if (request == NULL) {
        return; /* not asked on this connection */
    }
    /* The frame is released on sending, so a frame still present means that this sequence number
       never went out. */
    if (request->frame != NULL) {
        kv_disconnect(self, TRUE); /* an answer to a question not asked yet */
        return;
    }
    /* Stolen and not removed, since removal would free the request that is used below; it is freed
       at the end of this function. */
    g_hash_table_steal(self->pending, GUINT_TO_POINTER(frame->sequence));
    --self->in_flight;
    /* After the request has left `pending`, so that the last answer stops the timer. */
    kv_restart_reply_deadline(self);
    const gboolean has_data = (frame->flags & KV_GLUE_FRAME_NO_DATA) == 0;
    switch (request->message_id) {
    case KV_GLUE_QUERY:
        kv_answer_query(self, request, frame);
        break;
    case KV_GLUE_BADGES:
        /* The new list replaces the old one, also when it is empty. Files are not invalidated
           here; the answer with the watched folders, asked for right after, does that. */
        g_hash_table_remove_all(self->icon_of_badge);
        if (has_data) {
            /* Lines of up to 64 + 255 + 1024 = 1343 bytes are taken. The part after the second tab
               counts towards this, though kv_add_badge_line ignores it. */
            kv_glue_for_each_line(frame->data, frame->size, KV_MAX_BADGE_ID + KV_MAX_ICON_NAME + 1024, KV_MAX_BADGES,
                                  kv_add_badge_line, self);
        }
        break;
    case KV_GLUE_WATCHED:
        kv_set_watched(self, has_data ? frame->data : "", has_data ? frame->size : 0);
        break;
    /* The answer to the registration needs no action beyond freeing its place. */
    default:
        break;
    }
    kv_request_free(request);
    /* One place is free now, so a waiting question can go. Deferred files come after those that
       already queue. */
    if (kv_flush(self)) {
        kv_ask_deferred_again(self);
    }
}

/* Reading */

static gboolean
kv_on_connection_readable(gint fd, GIOCondition condition, gpointer data)
{
    (void) condition;
    KorvanaNautilusProvider *self = data;
    /* kv_take_reply may disconnect, which sets `connection_fd` to -1 and removes this source; the
       descriptor must then not be read again. */
    while (self->connection_fd == fd) {
        KvGlueFrame frame;
        const KvGlueReadOutcome outcome = kv_glue_read_frame(fd, &frame);
        if (outcome == KV_GLUE_READ_WOULD_BLOCK) {
            return G_SOURCE_CONTINUE;
        }
        if (outcome != KV_GLUE_READ_FRAME || (frame.flags & KV_GLUE_FRAME_IS_REPLY) == 0) {
            /* Closed, malformed, or no reply: the extension's port sends replies only. */
            self->connection_source = 0;
            /* With the id cleared above, kv_disconnect leaves this source to the return value. */
            kv_disconnect(self, TRUE);
            return G_SOURCE_REMOVE;
        }
        kv_take_reply(self, &frame);
    }
    return G_SOURCE_REMOVE;
}

/* Runs as the free function of `pushers`, so taking a pusher out of the array closes it. The watch
   goes before the descriptor it polls. */
static void
kv_pusher_close(KvPusher *pusher)
{
    if (pusher->source != 0) {
        g_source_remove(pusher->source);
    }
    close(pusher->fd);
    g_free(pusher);
}

static gboolean
kv_on_pusher_readable(gint fd, GIOCondition condition, gpointer data)
{
    (void) condition;
    KvPusher *pusher = data;
    /* Copied out, because applying a push can free the pusher while the provider lives on. */
    KorvanaNautilusProvider *self = pusher->self;
    while (TRUE) {
        KvGlueFrame frame;
        const KvGlueReadOutcome outcome = kv_glue_read_frame(fd, &frame);
        if (outcome == KV_GLUE_READ_WOULD_BLOCK) {
            return G_SOURCE_CONTINUE;
        }
        /* A push is never a reply, and one without data has size 0 but not the flag for missing
           data; everything else ends this connection only. */
        gboolean keep = outcome == KV_GLUE_READ_FRAME &&
                        (frame.flags & (KV_GLUE_FRAME_IS_REPLY | KV_GLUE_FRAME_NO_DATA)) == 0;
        if (keep && (frame.flags & KV_GLUE_FRAME_WANTS_REPLY) != 0) {
            GBytes *reply = kv_glue_encode_frame(frame.message_id, KV_GLUE_FRAME_IS_REPLY | KV_GLUE_FRAME_NO_DATA,
                                                 frame.sequence, NULL, 0);
            /* A full socket counts as a failure too: answers to pushes are not queued, and the
               pusher is closed. */
            keep = kv_glue_send(fd, reply) > 0;
            g_bytes_unref(reply);
        }
        if (!keep) {
            /* Cleared first, because the removal frees the pusher through kv_pusher_close, which
               would otherwise remove the running source. The pusher is gone after the next line. */
            pusher->source = 0;
            g_ptr_array_remove_fast(self->pushers, pusher);
            return G_SOURCE_REMOVE;
        }
        kv_apply_push(self, &frame);
        if (self->listen_fd < 0) {
            return G_SOURCE_REMOVE; /* disconnected meanwhile: the pusher is gone */
        }
    }
}

static gboolean
kv_on_listen_readable(gint fd, GIOCondition condition, gpointer data)
{
    (void) condition;
    KorvanaNautilusProvider *self = data;
    int accepted;
    /* Takes all waiting connections in one go; -1 ends the loop. */
    while ((accepted = kv_glue_accept(fd)) >= 0) {
        if (self->pushers->len >= KV_MAX_PUSH_CONNECTIONS) {
            close(accepted);
            continue;
        }
        KvPusher *pusher = g_new0(KvPusher, 1);
        pusher->self = self;
        pusher->fd = accepted;
        pusher->source = g_unix_fd_add(accepted, G_IO_IN | G_IO_HUP | G_IO_ERR, kv_on_pusher_readable, pusher);
        g_ptr_array_add(self->pushers, pusher);
    }
    return G_SOURCE_CONTINUE;
}

/* Connecting */

static gboolean
kv_on_reconnect_timer(gpointer data)
{
    KorvanaNautilusProvider *self = data;
    /* False also when the connection came up and was lost during the first sends. This timer then
       simply goes on, since kv_schedule_reconnect adds none while its id is set. */
    if (kv_try_connect(self)) {
        self->reconnect_source = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

static void
kv_schedule_reconnect(KorvanaNautilusProvider *self)
{
    /* At most one timer: both kv_disconnect and the caller of a failed kv_try_connect may ask for
       it. */
    if (self->reconnect_source == 0) {
        self->reconnect_source = g_timeout_add(KV_RECONNECT_INTERVAL_MS, kv_on_reconnect_timer, self);
    }
}

static gboolean
kv_try_connect(KorvanaNautilusProvider *self)
{
    const int folder = kv_glue_open_folder();
    if (folder < 0) {
        return FALSE;
    }
    const int fd = kv_glue_connect(folder, KORVANA_APP_GROUP_IDENTIFIER KV_GLUE_PORT_SUFFIX);
    char *name = NULL;
    int listening = -1;
    /* Skipped when nobody answered on the extension's port, so no name is created in the folder
       for nothing. A name that is taken leads to another random one, up to four times. */
    for (int attempt = 0; fd >= 0 && listening < 0 && attempt < 4; ++attempt) {
        g_free(name);
        name = kv_glue_random_port_name(KORVANA_APP_GROUP_IDENTIFIER);
        listening = kv_glue_listen(folder, name);
    }
    /* The provider has not been touched yet, so a failure only has to undo the local steps. */
    if (listening < 0) {
        if (fd >= 0) {
            close(fd);
        }
        close(folder);
        g_free(name);
        return FALSE;
    }
    /* From here on kv_disconnect does the cleaning up. It takes a valid `connection_fd` as the
       sign that all of these are set, so they are assigned before anything is sent. */
    self->folder_fd = folder;
    self->connection_fd = fd;
    self->listen_fd = listening;
    self->port_name = name;
    self->connection_source = g_unix_fd_add(fd, G_IO_IN | G_IO_HUP | G_IO_ERR, kv_on_connection_readable, self);
    /* The port listens before its name is registered below, so the extension can connect to it as
       soon as it learns the name. */
    self->listen_source = g_unix_fd_add(listening, G_IO_IN, kv_on_listen_readable, self);
    /* Answered in this order: the badges are known before the folders. */
    kv_send_request(self, KV_GLUE_REGISTER, name, strlen(name));
    kv_send_request(self, KV_GLUE_BADGES, NULL, 0);
    kv_send_request(self, KV_GLUE_WATCHED, NULL, 0);
    return self->connection_fd >= 0; /* a failed send has dropped it again */
}

/* Drops the connection and the own port. `going_on`: the handles in progress
 * complete without an emblem, every file is asked about again (and gets
 * none), and the extension is looked for again; otherwise (the plugin ends)
 * they are dropped. */
static void
kv_disconnect(KorvanaNautilusProvider *self, gboolean going_on)
{
    /* Nothing is held without a connection, so a repeated call does no harm. */
    if (self->connection_fd < 0) {
        return;
    }
    const guint sources[] = { self->connection_source, self->output_source, self->listen_source,
                              self->reply_deadline_source };
    for (gsize i = 0; i < G_N_ELEMENTS(sources); ++i) {
        if (sources[i] != 0) {
            g_source_remove(sources[i]);
        }
    }
    /* Cleared together, so that later code neither removes them again nor takes a watch or timer
       for running. */
    self->connection_source = self->output_source = self->listen_source = self->reply_deadline_source = 0;
    close(self->connection_fd);
    self->connection_fd = -1;
    close(self->listen_fd);
    self->listen_fd = -1;
    /* Closing a socket leaves its name in the folder, and the removal needs the folder's
       descriptor, so it comes before that is closed. */
    unlinkat(self->folder_fd, self->port_name, 0);
    close(self->folder_fd);
    self->folder_fd = -1;
    g_clear_pointer(&self->port_name, g_free);
    /* Closes each push connection through kv_pusher_close. */
    g_ptr_array_set_size(self->pushers, 0);
    g_queue_clear(&self->outgoing); /* the requests go with `pending` */
    self->in_flight = 0;

    /* The handles are collected first, because clearing `pending` frees the requests that list
       them. */
    GPtrArray *waiting = g_ptr_array_new();
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, self->pending);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        const KvRequest *request = value;
        if (request->handles != NULL) {
            g_ptr_array_extend(waiting, request->handles, NULL, NULL);
            g_ptr_array_set_size(request->handles, 0);
        }
    }
    /* Before `pending`, as its keys are the URLs inside those requests. */
    g_hash_table_remove_all(self->pending_queries);
    g_hash_table_remove_all(self->pending);
    g_hash_table_remove_all(self->deferred);
    g_hash_table_remove_all(self->icon_of_badge);
    g_ptr_array_set_size(self->watched, 0);
    kv_map_clear(&self->badge_of_url);

    /* Comes after all state is reset: kv_complete calls into the file manager, and a question
       asked from there must find the provider disconnected and get a plain answer without emblem. */
    for (guint i = 0; i < waiting->len; ++i) {
        KvHandle *handle = g_ptr_array_index(waiting, i);
        if (going_on) {
            kv_complete(self, handle, NULL);
        } else {
            g_hash_table_remove(self->handles, handle);
            kv_handle_free(handle);
        }
    }
    g_ptr_array_unref(waiting);
    if (going_on) {
        kv_invalidate_files(kv_all_known_files(self));
        kv_schedule_reconnect(self);
    }
}

/* The provider */

static NautilusOperationResult
korvana_update_file_info(NautilusInfoProvider *provider, NautilusFileInfo *file, GClosure *update_complete,
                         NautilusOperationHandle **handle_out)
{
    KorvanaNautilusProvider *self = KORVANA_NAUTILUS_PROVIDER(provider);
    *handle_out = NULL;
    char *uri = nautilus_file_info_get_uri(file);
    char *url = uri != NULL ? kv_glue_canonical_url(uri, -1) : NULL;
    g_free(uri);
    /* No local file URL, so no badge is possible and the file is not remembered. */
    if (url == NULL) {
        return NAUTILUS_OPERATION_COMPLETE;
    }
    /* Remembered even when outside the watched folders or without a connection: a later connection
       or folder list finds its files to invalidate here. */
    kv_remember_file(self, url, file);
    gboolean inside = FALSE;
    for (guint i = 0; i < self->watched->len && !inside; ++i) {
        inside = kv_glue_url_is_inside(url, g_ptr_array_index(self->watched, i));
    }
    if (self->connection_fd < 0 || !inside) {
        g_free(url);
        return NAUTILUS_OPERATION_COMPLETE;
    }
    /* Found even when the identifier is empty; then no emblem is added and no question is sent. */
    const char *badge = kv_map_lookup(&self->badge_of_url, url);
    if (badge != NULL) {
        const char *icon = kv_icon_for_badge(self, badge);
        if (icon != NULL) {
            nautilus_file_info_add_emblem(file, icon);
        }
        g_free(url);
        return NAUTILUS_OPERATION_COMPLETE;
    }
    /* A file asked about twice, or by two objects with the same URL, shares one question and adds
       one handle for each call. */
    KvRequest *request = g_hash_table_lookup(self->pending_queries, url);
    if (request == NULL) {
        /* The wire spells a folder's URL with its final "/". */
        const gboolean folder = nautilus_file_info_is_directory(file) && !g_str_has_suffix(url, "/");
        char *asked = g_strconcat(url, folder ? "/" : "", NULL);
        request = kv_send_request(self, KV_GLUE_QUERY, asked, strlen(asked));
        g_free(asked);
        if (request == NULL) {
            /* Still connected, so there was no room: the set takes over the URL and
               kv_ask_deferred_again comes back to it. After a lost connection, kv_disconnect has
               already had the known files asked about again. */
            if (self->connection_fd >= 0 && g_hash_table_size(self->deferred) < KV_MAX_KNOWN_FILES) {
                g_hash_table_add(self->deferred, url);
                return NAUTILUS_OPERATION_COMPLETE;
            }
            g_free(url);
            return NAUTILUS_OPERATION_COMPLETE;
        }
        /* The request takes over the URL, and the table below uses the same string as its key. */
        request->url = url;
        request->handles = g_ptr_array_new();
        g_hash_table_insert(self->pending_queries, request->url, request);
    } else {
        g_free(url);
    }
    /* Holds its own references to the file and the closure, because both are used after this call
       has returned. It ends in kv_complete, in a cancel or in kv_disconnect. */
    KvHandle *handle = g_new0(KvHandle, 1);
    handle->file = g_object_ref(file);
    handle->update_complete = g_closure_ref(update_complete);
    handle->request = request;
    g_ptr_array_add(request->handles, handle);
    g_hash_table_add(self->handles, handle);
    *handle_out = (NautilusOperationHandle *) handle;
    return NAUTILUS_OPERATION_IN_PROGRESS;
}

static void
korvana_cancel_update(NautilusInfoProvider *provider, NautilusOperationHandle *operation)
{
    KorvanaNautilusProvider *self = KORVANA_NAUTILUS_PROVIDER(provider);
    KvHandle *handle = (KvHandle *) operation;
    /* Looks only at the pointer's value, because a handle that has been completed is already freed
       and must not be read. */
    if (!g_hash_table_remove(self->handles, handle)) {
        return;
    }
    /* The answer still fills the cache; nobody is told of it. */
    g_ptr_array_remove(handle->request->handles, handle);
    kv_handle_free(handle);
}

static void
korvana_info_provider_iface_init(NautilusInfoProviderInterface *iface)
{
    iface->update_file_info = korvana_update_file_info;
    iface->cancel_update = korvana_cancel_update;
}

static void
korvana_nautilus_provider_init(KorvanaNautilusProvider *self)
{
    /* Instances start zeroed, and 0 is a valid descriptor, so the three must say "absent" before
       anything looks at them. */
    self->folder_fd = self->connection_fd = self->listen_fd = -1;
    g_queue_init(&self->outgoing);
    /* The one table that frees requests; those beside it hold borrowed pointers, except
       `deferred`, which owns its URLs. */
    self->pending = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, (GDestroyNotify) kv_request_free);
    self->pending_queries = g_hash_table_new(g_str_hash, g_str_equal);
    self->handles = g_hash_table_new(g_direct_hash, g_direct_equal);
    self->deferred = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    self->pushers = g_ptr_array_new_with_free_func((GDestroyNotify) kv_pusher_close);
    kv_map_init(&self->badge_of_url, KV_MAX_CACHED_BADGES, g_free);
    kv_map_init(&self->known_files, KV_MAX_KNOWN_FILES, kv_known_file_free);
    self->icon_of_badge = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    self->watched = g_ptr_array_new_with_free_func(g_free);
    /* Comes last, because a connection attempt uses all the tables above. */
    if (!kv_try_connect(self)) {
        kv_schedule_reconnect(self);
    }
}

static void
korvana_nautilus_provider_dispose(GObject *object)
{
    KorvanaNautilusProvider *self = KORVANA_NAUTILUS_PROVIDER(object);
    /* Without going on: waiting handles are dropped, nothing calls back into the file manager, and
       no new timer is started. */
    kv_disconnect(self, FALSE);
    if (self->reconnect_source != 0) {
        g_source_remove(self->reconnect_source);
        self->reconnect_source = 0;
    }
    /* Takes the weak references off the files, whose notification would otherwise reach a provider
       that no longer exists. */
    kv_map_clear(&self->known_files);
    G_OBJECT_CLASS(korvana_nautilus_provider_parent_class)->dispose(object);
}

static void
korvana_nautilus_provider_finalize(GObject *object)
{
    KorvanaNautilusProvider *self = KORVANA_NAUTILUS_PROVIDER(object);
    g_hash_table_unref(self->pending);
    g_hash_table_unref(self->pending_queries);
    g_hash_table_unref(self->handles);
    g_hash_table_unref(self->deferred);
    g_ptr_array_unref(self->pushers);
    /* Frees the bare tables only; the entries of both maps have been dropped by the time dispose
       is through. */
    g_hash_table_unref(self->badge_of_url.table);
    g_hash_table_unref(self->known_files.table);
    g_hash_table_unref(self->icon_of_badge);
    g_ptr_array_unref(self->watched);
    G_OBJECT_CLASS(korvana_nautilus_provider_parent_class)->finalize(object);
}

static void
korvana_nautilus_provider_class_init(KorvanaNautilusProviderClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = korvana_nautilus_provider_dispose;
    object_class->finalize = korvana_nautilus_provider_finalize;
}

/* Required by the macro for dynamic types. The class initialization allocates nothing, so there is
   nothing to release. */
static void
korvana_nautilus_provider_class_finalize(KorvanaNautilusProviderClass *klass)
{
    (void) klass;
}

/* Module entry points */

static GType korvana_types[1];

/* The type id exists only after registration, so the list that nautilus_module_list_types hands
   out is filled here and not at compile time. */
G_MODULE_EXPORT void
nautilus_module_initialize(GTypeModule *module)
{
    korvana_nautilus_provider_register_type(module);
    korvana_types[0] = KORVANA_TYPE_NAUTILUS_PROVIDER;
}

/* Empty, because sockets, timers and tables belong to the provider object and go with it. */
G_MODULE_EXPORT void
nautilus_module_shutdown(void)
{
}

/* Lends out the static array; the caller must not free it, and it holds the type only after
   nautilus_module_initialize has run. */
G_MODULE_EXPORT void
nautilus_module_list_types(const GType **types, int *num_types)
{
    *types = korvana_types;
    *num_types = G_N_ELEMENTS(korvana_types);
}
