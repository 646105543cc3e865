/*
 * Finds the private folder of the ports, opens sockets in it and turns packets into frames and
 * back. A caller opens the folder first and passes its descriptor to the connect and listen
 * functions, which build the socket's path through it. Sockets to a peer are handed out only after
 * its user is checked; frames then pass through the encode, send and read functions. Other helpers
 * bring file URLs into one spelling and split data into lines. The read buffer is the one state
 * kept between calls.
 */
#define _GNU_SOURCE /* accept4, struct ucred */

#include "korvana-glue.h"

#include <KorvanaFinderExtension/glue_protocol.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* Passes only a directory of the effective user without any bits for group or others: mode 0700 &
   077 is 0, while 0755 & 077 leaves 055 and fails. */
static gboolean
kv_glue_folder_is_private(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return FALSE;
    }
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

/* Opens `name` below `parent` without following a symbolic link and checks
 * it; the parent is closed. */
static int
kv_glue_open_private(int parent, const char *name)
{
    int fd = -1;
    if (parent >= 0) {
        /* Opened relative to the parent's descriptor, so it does not matter if the parent's path
           is renamed or replaced meanwhile. */
        fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(parent);
    }
    if (fd >= 0 && !kv_glue_folder_is_private(fd)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int
kv_glue_open_folder(void)
{
    const char *runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime != NULL && runtime[0] == '/') {
        return kv_glue_open_private(open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC), "korvana");
    }
    /* Our own stand-in for the runtime folder: private like the real one. */
    char name[64];
    g_snprintf(name, sizeof name, "korvana-runtime-%u", (unsigned) geteuid());
    const int tmp = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return kv_glue_open_private(kv_glue_open_private(tmp, name), "korvana");
}

static gboolean
kv_glue_socket_address(int folder_fd, const char *name, struct sockaddr_un *address)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (name[0] == '\0' || strlen(name) > KV_GLUE_MAX_PORT_NAME || strchr(name, '/') != NULL ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return FALSE;
    }
    /* Through the folder's descriptor: the checked folder is the one used. */
    const int length = g_snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d/%s", folder_fd, name);
    /* g_snprintf returns the length of the full text, so a result of the buffer's size or more
       means the path was cut. With descriptor 12 and a name of 20 characters it is 17 + 20 = 37. */
    return length > 0 && (gsize) length < sizeof address->sun_path;
}

/* The kernel supplies these credentials, so the peer cannot choose them. On a connecting socket
   they are those of the process that called listen. */
static gboolean
kv_glue_peer_is_this_user(int fd)
{
    struct ucred credentials;
    socklen_t length = sizeof credentials;
    memset(&credentials, 0, sizeof credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return FALSE;
    }
    return credentials.uid == geteuid();
}

/* Sequenced packets keep message boundaries: one send is one receive, so a frame needs no length
   field. */
static int
kv_glue_socket(void)
{
    return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int
kv_glue_connect(int folder_fd, const char *name)
{
    struct sockaddr_un address;
    if (!kv_glue_socket_address(folder_fd, name, &address)) {
        return -1;
    }
    const int fd = kv_glue_socket();
    if (fd < 0) {
        return -1;
    }
    int result;
    do {
        result = connect(fd, (const struct sockaddr *) &address, sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0 || !kv_glue_peer_is_this_user(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

int
kv_glue_listen(int folder_fd, const char *name)
{
    struct sockaddr_un address;
    if (!kv_glue_socket_address(folder_fd, name, &address)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = kv_glue_socket();
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, (const struct sockaddr *) &address, sizeof address) != 0) {
        /* close may overwrite errno, which the caller is to read. The name stays, since it may
           belong to another socket. */
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (listen(fd, 8) != 0) {
        const int error = errno;
        /* bind has already created the name in the folder, and closing the socket would not remove
           it. */
        unlinkat(folder_fd, name, 0);
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int
kv_glue_accept(int listen_fd)
{
    int fd;
    do {
        fd = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    /* A refused peer gives -1 like an empty queue, so a caller's accept loop ends early;
       connections still waiting keep the listening socket readable. */
    if (fd >= 0 && !kv_glue_peer_is_this_user(fd)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

KvGlueReadOutcome
kv_glue_read_frame(int fd, KvGlueFrame *frame)
{
    /* One byte more than the largest packet: a longer one is cut and flagged.
     * The plugin runs on the file manager's main thread only. */
    static char *buffer = NULL;
    enum { capacity = KV_GLUE_FRAME_HEADER_SIZE + KV_GLUE_FRAME_MAX_DATA + 1 };
    if (buffer == NULL) {
        buffer = g_malloc(capacity);
    }
    struct iovec vector = { buffer, capacity };
    struct msghdr message;
    /* No control buffer is given, so a packet that carries descriptors arrives with MSG_CTRUNC and
       is refused below. */
    memset(&message, 0, sizeof message);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    ssize_t count;
    do {
        count = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? KV_GLUE_READ_WOULD_BLOCK : KV_GLUE_READ_CLOSED;
    }
    if (count == 0) {
        return KV_GLUE_READ_CLOSED;
    }
    const gsize size = (gsize) count;
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || size < KV_GLUE_FRAME_HEADER_SIZE ||
        size > KV_GLUE_FRAME_HEADER_SIZE + KV_GLUE_FRAME_MAX_DATA) {
        return KV_GLUE_READ_MALFORMED;
    }
    /* Four words in the machine's own byte order, since both ends run on the same host; the order
       matches kv_glue_encode_frame. */
    guint32 header[4];
    memcpy(header, buffer, sizeof header);
    const guint32 known = KV_GLUE_FRAME_WANTS_REPLY | KV_GLUE_FRAME_IS_REPLY | KV_GLUE_FRAME_NO_DATA;
    if (header[0] != KV_GLUE_FRAME_MAGIC || (header[2] & ~known) != 0) {
        return KV_GLUE_READ_MALFORMED;
    }
    frame->message_id = header[1];
    frame->flags = header[2];
    frame->sequence = header[3];
    frame->data = buffer + KV_GLUE_FRAME_HEADER_SIZE;
    frame->size = size - KV_GLUE_FRAME_HEADER_SIZE;
    return KV_GLUE_READ_FRAME;
}

GBytes *
kv_glue_encode_frame(guint32 message_id, guint32 flags, guint32 sequence, const char *data, gsize size)
{
    if (size > KV_GLUE_FRAME_MAX_DATA) {
        return NULL;
    }
    const guint32 header[4] = { KV_GLUE_FRAME_MAGIC, message_id, flags, sequence };
    G_STATIC_ASSERT(sizeof header == KV_GLUE_FRAME_HEADER_SIZE);
    char *bytes = g_malloc(KV_GLUE_FRAME_HEADER_SIZE + size);
    memcpy(bytes, header, sizeof header);
    if (size > 0) {
        memcpy(bytes + KV_GLUE_FRAME_HEADER_SIZE, data, size);
    }
    return g_bytes_new_take(bytes, KV_GLUE_FRAME_HEADER_SIZE + size);
}

int
kv_glue_send(int fd, GBytes *frame)
{
    gsize size = 0;
    const void *bytes = g_bytes_get_data(frame, &size);
    ssize_t sent;
    do {
        /* MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE, whose default
           action would end the file manager. */
        sent = send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    return (gsize) sent == size ? 1 : -1;
}

char *
kv_glue_random_port_name(const char *group)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char suffix[8];
    for (int i = 0; i < 7; ++i) {
        /* The upper bound is exclusive: 63 bytes with the final zero, less 1, give 62, so the
           index runs from 0 to 61. */
        suffix[i] = alphabet[g_random_int_range(0, (gint32) (sizeof alphabet - 1))];
    }
    suffix[7] = '\0';
    return g_strconcat(group, KV_GLUE_PORT_SUFFIX ".", suffix, NULL);
}

char *
kv_glue_canonical_url(const char *url, gssize length)
{
    const gsize size = length < 0 ? strlen(url) : (gsize) length;
    if (size == 0 || size > KV_GLUE_MAX_URL || !g_utf8_validate_len(url, size, NULL) ||
        g_ascii_strncasecmp(url, "file://", 7) != 0) {
        return NULL;
    }
    char *text = g_strndup(url, size);
    char *hostname = NULL;
    char *path = g_filename_from_uri(text, &hostname, NULL);
    g_free(text);
    char *canonical = NULL;
    if (path != NULL && (hostname == NULL || g_ascii_strcasecmp(hostname, "localhost") == 0) && path[0] == '/') {
        char *resolved = g_canonicalize_filename(path, "/");
        canonical = g_filename_to_uri(resolved, NULL, NULL);
        g_free(resolved);
    }
    g_free(path);
    g_free(hostname);
    /* Escaping can turn one byte into three, so a URL within the limit may come out beyond it. */
    if (canonical != NULL && strlen(canonical) > KV_GLUE_MAX_URL) {
        g_clear_pointer(&canonical, g_free);
    }
    return canonical;
}

gboolean
kv_glue_url_is_inside(const char *url, const char *folder)
{
    const gsize length = strlen(folder);
    if (strncmp(url, folder, length) != 0) {
        return FALSE;
    }
    /* "file:///" ends with its separator; every other folder has none. */
    return url[length] == '\0' || url[length] == '/' || (length > 0 && folder[length - 1] == '/');
}

void
kv_glue_for_each_line(const char *data, gsize size, gsize max_line, guint max_lines,
                      void (*line)(const char *text, gsize length, gpointer user_data), gpointer user_data)
{
    gsize start = 0;
    guint count = 0;
    while (start < size && count < max_lines) {
        const char *end = memchr(data + start, '\n', size - start);
        if (end == NULL) {
            return;
        }
        const gsize length = (gsize) (end - (data + start));
        /* Counted before the checks, so skipped lines use up the limit too. */
        ++count;
        if (length <= max_line && g_utf8_validate_len(data + start, length, NULL)) {
            line(data + start, length, user_data);
        }
        start += length + 1;
    }
}
