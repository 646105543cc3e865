/* The badge table's protocol between the badge extension process and the
 * file-manager plugins that show its badges. Plain C: the plugins are C.
 *
 * Transport: the message ports of the platform layer. A port is a
 * SOCK_SEQPACKET socket named like the port in the private runtime folder
 * ("korvana" in $XDG_RUNTIME_DIR, else "/tmp/korvana-runtime-<uid>"), a real
 * folder of this user with mode 0700. Both ends check SO_PEERCRED against
 * their own uid. Every message is one packet: a header of four native-endian
 * 32-bit words (magic, message identifier, flags, sequence number) followed
 * by at most KV_GLUE_FRAME_MAX_DATA bytes of data. A reply carries the
 * request's sequence number and KV_GLUE_FRAME_IS_REPLY; a reply without data
 * carries KV_GLUE_FRAME_NO_DATA. A malformed or oversized packet ends the
 * connection it came on.
 *
 * The extension serves the port "<group>" KV_GLUE_PORT_SUFFIX. A plugin
 * opens its own port "<group>" KV_GLUE_PORT_SUFFIX "." and 7 random letters
 * or digits, and registers its name; the extension then sends it changes,
 * without waiting for replies. A plugin whose port has gone is dropped at
 * the next change. Texts are UTF-8; URLs are file URLs ("file:///…",
 * directories end with "/"). Lists are lines, each ended by "\n".
 *
 * A request carries KV_GLUE_FRAME_WANTS_REPLY only: a request with
 * KV_GLUE_FRAME_IS_REPLY or KV_GLUE_FRAME_NO_DATA ends its connection. A
 * socket holds only about ten unread packets, and a port that cannot send a
 * reply at once drops the connection: a plugin leaves at most
 * KV_GLUE_MAX_UNANSWERED requests unanswered on one connection. An empty list
 * is a reply with zero bytes (not KV_GLUE_FRAME_NO_DATA). URLs may be spelled
 * with more or fewer characters percent-encoded; each side compares them
 * decoded. A refused registration is answered like an accepted one.
 */
#ifndef KORVANA_GLUE_PROTOCOL_H
#define KORVANA_GLUE_PROTOCOL_H

#define KV_GLUE_FRAME_MAGIC 0x4B56504DU /* "KVPM" */
#define KV_GLUE_FRAME_HEADER_SIZE 16
#define KV_GLUE_FRAME_MAX_DATA 65536
#define KV_GLUE_FRAME_WANTS_REPLY 1U
#define KV_GLUE_FRAME_IS_REPLY 2U
#define KV_GLUE_FRAME_NO_DATA 4U

#define KV_GLUE_PORT_SUFFIX ".fsglue"
#define KV_GLUE_MAX_PORT_NAME 80
#define KV_GLUE_MAX_UNANSWERED 8

/* Plugin to extension; each wants a reply. */

/* Data: one item's file URL. Reply: the item's badge identifier, as the
 * application answered it ("unknown" included); no data when the item lies
 * outside the watched folders. May take up to two seconds (the extension
 * asks the application); a plugin never waits for it on its UI thread. */
#define KV_GLUE_QUERY 1
/* No data. Reply: one line per badge, "identifier\ticon name\tlabel\n". The
 * icon name is the one to draw (the fallback theme emblem when one of our
 * icons is missing). */
#define KV_GLUE_BADGES 2
/* No data. Reply: the watched folders' URLs, one per line (none: empty). */
#define KV_GLUE_WATCHED 3
/* Data: the plugin's own port name. Reply: no data. */
#define KV_GLUE_REGISTER 4

/* Extension to plugin; no reply. */

/* Data: the URLs whose badge changed, one per line; zero bytes: every badge
 * may have changed (the table was cleared or the watched folder changed). A
 * plugin also hears of the changes its own queries caused. */
#define KV_GLUE_CHANGED 10
/* Data: the watched folders' URLs, one per line (none: empty). */
#define KV_GLUE_WATCHED_CHANGED 11

#endif
