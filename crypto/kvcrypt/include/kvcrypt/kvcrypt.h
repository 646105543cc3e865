/*
 * kvcrypt: the client-side encryption library.
 *
 * A flat C interface over OpenSSL. Every operation that can fail returns a
 * signed 32-bit result code (0 on success, one of the KVCRYPT_E_* codes
 * below on failure; the base85 functions have their own three codes). Output
 * buffers belong to the caller; where an output's size varies the caller
 * passes its capacity through an in/out size argument and the operation
 * writes back the size it needs (strings: including the terminating zero),
 * returning KVCRYPT_E_BUFFER_SIZE when the buffer is absent or too small.
 *
 * Session: kvcrypt_start_session() once before any other operation and
 * kvcrypt_finish_session() once after the last. The session is a private
 * OpenSSL library context with the "default" and "legacy" providers and the
 * algorithms the library uses, fetched once; OpenSSL's default context (TLS)
 * is left untouched; it is made at the first start and kept until the process
 * ends (threads that used it may outlive a session). Start and finish must
 * not run while other operations run; every other operation is synchronous
 * and re-entrant. An operation called outside a session fails with
 * KVCRYPT_E_OPENSSL.
 *
 * Integers the library lays into bytes are little-endian; elliptic-curve
 * scalars and points are big-endian.
 *
 * Data files: a plain file is cut into blocks of 4064 bytes; each encrypted
 * block is a 32-byte HMAC-SHA-256 (over the block index and the plain bytes)
 * followed by the AES-256-CTR ciphertext under the MAC's first 16 bytes. A
 * file cut on a block boundary is a valid shorter file: the format cannot
 * tell, so callers compare the encrypted size with the size the server holds.
 */
#ifndef KVCRYPT_KVCRYPT_H
#define KVCRYPT_KVCRYPT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL's key, group and number objects, kept opaque here. */
struct evp_pkey_st;
struct ec_group_st;
struct bignum_st;

/* ---- Result codes (texts: kvcrypt_strerror) ---------------------------- */

#define KVCRYPT_OK 0                        /* "No error" */
#define KVCRYPT_E_MALLOC (-1001)            /* "Memory allocation failed" */
#define KVCRYPT_E_NULL_PARAM (-1002)        /* "A mandatory parameter was NULL" */
#define KVCRYPT_E_INVALID_PARAM (-1003)     /* "Invalid parameter or parameter combination" */
#define KVCRYPT_E_BUFFER_SIZE (-1004)       /* "Insufficient buffer size" */
#define KVCRYPT_E_OPENSSL (-1005)           /* "OpenSSL returned an error" */
#define KVCRYPT_E_BAD_ENCODING (-1006)      /* "Encoding to, or decoding from Base85 failed" */
#define KVCRYPT_E_BAD_KEY_FILE_FORMAT (-1007) /* "Key file did not match the expected format" */
#define KVCRYPT_E_BAD_KEY_FILE_DECRYPT (-1008) /* "Key file could not be decrypted, check decryption key" */
#define KVCRYPT_E_PUBKEY_NO_DECRYPTION (-1009) /* "Public keys must be used for encryption only." */
#define KVCRYPT_E_SCRYPT (-1010)            /* "Key Derivation with scrypt failed." */
#define KVCRYPT_E_NAME_LEN_EXCEEDED (-1011) /* "Name of a path component exceeded the maximum length." */
#define KVCRYPT_E_INVALID_FILE_SIZE (-1012) /* "Invalid file size was passed." */
#define KVCRYPT_E_DATA_ALIGNMENT (-1013)    /* "Data is not aligned to blocks." */
#define KVCRYPT_E_BAD_DATA_BLOCK (-1014)    /* "MAC of a data block did not match expectation." */
#define KVCRYPT_E_INVALID_PLAIN_NAME (-1015) /* "Plain name contains invalid symbols or is empty." */
#define KVCRYPT_E_INVALID_RAND_NAME (-1016) /* "Randomized top level name has an invalid format." */
#define KVCRYPT_E_OVERFLOW_EXPECTED (-1100) /* "Data from an overflow file is expected" */

/* Codes of base85_encode and base85_decode; callers map them to -1006. */
#define BASE85_E_NULL_PARAM (-8501)
#define BASE85_E_BUFFER_SIZE (-8502)
#define BASE85_E_INVALID_CHAR (-8503)

/* ---- Sizes ---------------------------------------------------------------- */

#define KVCRYPT_PLAIN_BLOCK_SIZE 4064
#define KVCRYPT_CRYPT_BLOCK_SIZE 4096
#define KVCRYPT_BLOCK_MAC_SIZE 32
#define KVCRYPT_MAX_PLAIN_NAME_LENGTH 248    /* longest plain name that encrypts */
#define KVCRYPT_MAX_NAME_LENGTH 255          /* longest path component */
#define KVCRYPT_MAX_ENCODED_NAME_PART 205    /* encoded characters in a name */
#define KVCRYPT_MAX_OVERFLOW_DATA 105        /* encoded characters in an overflow file */
#define KVCRYPT_KEY_FILE_MAX_SIZE 559
#define KVCRYPT_SYM_KEY_FILE_SIZE 190
#define KVCRYPT_KEY_PAIR_BLOB_SIZE 49
#define KVCRYPT_PUBLIC_KEY_BLOB_SIZE 66
#define KVCRYPT_RAND_DIR_NAME_SIZE 32        /* 31 characters and the terminator */
#define KVCRYPT_SHARE_POST_SIZE 85
#define KVCRYPT_SHARE_RESPONSE_SIZE 93

/* Cipher selectors of process_buff. */
#define KVCRYPT_CIPHER_AES128_CTR 0
#define KVCRYPT_CIPHER_AES256_CTR 1
#define KVCRYPT_CIPHER_BF_CBC 2

/* ---- Data model ------------------------------------------------------------ */

/* The symmetric key of one encrypted item, 144 bytes. The first four fields
 * are public (they travel in clear in the key-file header). */
typedef struct kvcrypt_key {
    uint8_t nonce_key[16];
    uint8_t nonce_content[16];
    uint8_t iv_name_forw[8];
    uint8_t iv_name_back[8];
    uint8_t key_dat[32];
    uint8_t key_mac[32];
    uint8_t key_name[32];
} kvcrypt_key;

/* The account's elliptic-curve key pair. The record owns key_data (an EC key
 * on the library's curve, or null); kvcrypt_cleanup_key_pair frees it. */
typedef struct kvcrypt_key_pair {
    uint32_t public_key_only;
    struct evp_pkey_st *key_data;
} kvcrypt_key_pair;

/* A key file in memory: its size and its bytes. */
typedef struct kvcrypt_key_file {
    uint64_t length;
    uint8_t data[KVCRYPT_KEY_FILE_MAX_SIZE];
} kvcrypt_key_file;

/* The names of an encrypted file (787 bytes). */
typedef struct kvcrypt_file_name {
    char overflow_file_name[209];
    char overflow_data[115];
    char data_file_name[211];
    char key_file_name[252];
} kvcrypt_file_name;

/* The names of an encrypted directory (619 bytes). */
typedef struct kvcrypt_dir_name {
    char overflow_file_name[209];
    char overflow_data[115];
    char directory_name[211];
    char key_file_name[84];
} kvcrypt_dir_name;

/* Read plan of a plain range of a data file. */
typedef struct kvcrypt_offsets_read {
    uint64_t plain_offset;
    uint64_t plain_length;
    uint64_t crypt_size;
    uint64_t plain_size;
    uint64_t plain_read_offset;
    uint64_t plain_read_length;
    uint64_t crypt_read_offset;
    uint64_t crypt_read_length;
} kvcrypt_offsets_read;

/* Write plan of new plain bytes at a plain offset. */
typedef struct kvcrypt_offsets_write {
    uint64_t plain_offset;
    uint64_t plain_length;
    uint64_t crypt_size;
    uint64_t plain_size;
    uint64_t head_crypt_offset;
    uint64_t head_crypt_length;
    uint64_t head_plain_offset;
    uint64_t head_plain_length;
    uint64_t tail_crypt_offset;
    uint64_t tail_crypt_length;
    uint64_t tail_plain_offset;
    uint64_t tail_plain_length;
    uint64_t write_crypt_offset;
    uint64_t write_crypt_length;
    uint64_t new_crypt_size;
    uint64_t new_plain_size;
} kvcrypt_offsets_write;

/* Truncation plan to a new plain size. */
typedef struct kvcrypt_offsets_truncate {
    uint64_t crypt_size;
    uint64_t plain_size;
    uint64_t new_plain_size;
    uint64_t read_crypt_offset;
    uint64_t read_crypt_length;
    uint64_t read_plain_offset;
    uint64_t read_plain_length;
    uint64_t write_plain_offset;
    uint64_t write_plain_length;
    uint64_t write_crypt_offset;
    uint64_t write_crypt_length;
    uint64_t new_crypt_size;
} kvcrypt_offsets_truncate;

/* ---- Session, keys, texts ------------------------------------------------- */

/* Starts the library session (0, or -1005 when OpenSSL cannot provide an
 * algorithm). A second start while a session runs only counts; the session
 * ends at the matching number of finishes. */
int32_t kvcrypt_start_session(void);
void kvcrypt_finish_session(void);

/* Fills the key from the random generator, field by field in record order. */
int32_t kvcrypt_generate_key(kvcrypt_key *key);

/* The constant text of a result code ("Unknown error" for any other). */
const char *kvcrypt_strerror(int32_t code);

/* Symmetric cipher primitive: direction 1 encrypts, anything else decrypts;
 * cipher one of KVCRYPT_CIPHER_*; no padding, out must not be in; length
 * below 2^31 (Blowfish-CBC: a multiple of 8). */
int32_t process_buff(int direction, int cipher, const uint8_t *key, const uint8_t *iv, const uint8_t *in,
                     uint8_t *out, size_t length);

/* ---- Base85 ------------------------------------------------------------------ */

/* Alphabets (85 characters and a terminator) and their decoding tables (95
 * entries indexed by character code minus 32, 0xFF outside the alphabet). */
extern const char base85_filename_alphabet[86];
extern const uint8_t base85_filename_values[95];
extern const char base85_password_alphabet[86];
extern const uint8_t base85_password_values[95];

/* Little-endian groups of 4 bytes, 5 digits each, most significant digit
 * first; a last group of k bytes gives k + 1 digits. *size: capacity in
 * characters in, characters needed plus 1 out. */
int32_t base85_encode(const char *alphabet, const uint8_t *input, size_t input_length, char *output,
                      size_t *size);
/* *size: capacity in bytes in, bytes produced out. */
int32_t base85_decode(const uint8_t *values, const char *input, size_t input_length, uint8_t *output,
                      size_t *size);

/* ---- String helpers ---------------------------------------------------------- */

char *korvana_strdup(const char *string);
char *korvana_strndup(const char *string, size_t count);
size_t korvana_strnlen(const char *string, size_t count);
int korvana_str_starts_with(const char *string, const char *prefix);
int korvana_str_ends_with(const char *string, const char *suffix);

/* ---- Data files: sizes and ranged reads -------------------------------------- */

int32_t kvcrypt_fsize_crypt_to_plain(uint64_t crypt_size, uint64_t *plain_size);
int32_t kvcrypt_fsize_plain_to_crypt(uint64_t plain_size, uint64_t *crypt_size);

int32_t kvcrypt_offsets_crypt_read(uint64_t offset, uint64_t length, uint64_t crypt_size,
                                   kvcrypt_offsets_read *plan);
int32_t kvcrypt_offsets_plain_read(uint64_t offset, uint64_t length, uint64_t plain_size,
                                   kvcrypt_offsets_read *plan);

/* Decrypts the crypt_read range of a plan (crypt_length bytes) into the
 * plan's plain_length requested bytes. */
int32_t kvcrypt_dec_read(const kvcrypt_key *key, uint64_t crypt_length, const uint8_t *crypt_data,
                         const kvcrypt_offsets_read *plan, uint64_t plain_length, uint8_t *output);

/* Streamed form of kvcrypt_dec_read, for encrypted bytes that arrive in
 * pieces of any size (a download): the stream keeps one keyed cipher and MAC
 * and the start of a block whose rest has not come yet. Each update takes the
 * next crypt_length bytes of the plan's crypt_read range and writes to output
 * the plan's requested plain bytes that the blocks it completes hold, each
 * block checked against its MAC before its bytes count; *size: capacity in,
 * bytes written out (on -1004 the capacity this update needs, nothing taken).
 * The range's last block is finished with its last byte. Bytes beyond the
 * range give -1013. After a failure other than -1002 and -1004 the stream is
 * spent: that update's output is zeroed (none of it counts, not even blocks
 * that passed) and every later update fails with the same code. A range
 * that ends early leaves its last blocks unread: the caller compares what it
 * fed with crypt_read_length. Free the stream with kvcrypt_dec_stream_free
 * (which wipes it), on every path. */
typedef struct kvcrypt_dec_stream kvcrypt_dec_stream;
int32_t kvcrypt_dec_stream_start(const kvcrypt_key *key, const kvcrypt_offsets_read *plan,
                                 kvcrypt_dec_stream **stream);
int32_t kvcrypt_dec_stream_update(kvcrypt_dec_stream *stream, uint64_t crypt_length, const uint8_t *crypt_data,
                                  uint64_t *size, uint8_t *output);
void kvcrypt_dec_stream_free(kvcrypt_dec_stream *stream);

/* ---- Data files: writes and truncation --------------------------------------- */

int32_t kvcrypt_offsets_crypt_write(uint64_t offset, uint64_t length, uint64_t crypt_size,
                                    kvcrypt_offsets_write *plan);
int32_t kvcrypt_offsets_plain_write(uint64_t offset, uint64_t length, uint64_t plain_size,
                                    kvcrypt_offsets_write *plan);

/* Head and tail as read back from the encrypted file (crypt) or as plain
 * bytes (plain); output gets write_crypt_length bytes for write_crypt_offset. */
int32_t kvcrypt_enc_crypt_write(const kvcrypt_key *key, uint64_t data_length, const uint8_t *data,
                                uint64_t head_length, const uint8_t *head, uint64_t tail_length,
                                const uint8_t *tail, const kvcrypt_offsets_write *plan, uint64_t output_length,
                                uint8_t *output);
int32_t kvcrypt_enc_plain_write(const kvcrypt_key *key, uint64_t data_length, const uint8_t *data,
                                uint64_t head_length, const uint8_t *head, uint64_t tail_length,
                                const uint8_t *tail, const kvcrypt_offsets_write *plan, uint64_t output_length,
                                uint8_t *output);

int32_t kvcrypt_offsets_crypt_truncate(uint64_t crypt_size, uint64_t new_plain_size,
                                       kvcrypt_offsets_truncate *plan);
int32_t kvcrypt_offsets_plain_truncate(uint64_t plain_size, uint64_t new_plain_size,
                                       kvcrypt_offsets_truncate *plan);
int32_t kvcrypt_enc_crypt_truncate(const kvcrypt_key *key, uint64_t read_length, const uint8_t *read_data,
                                   const kvcrypt_offsets_truncate *plan, uint64_t output_length, uint8_t *output);
int32_t kvcrypt_enc_plain_truncate(const kvcrypt_key *key, uint64_t read_length, const uint8_t *read_data,
                                   const kvcrypt_offsets_truncate *plan, uint64_t output_length, uint8_t *output);

/* ---- Names ----------------------------------------------------------------------- */

int32_t kvcrypt_enc_file_name(const kvcrypt_key *parent_key, const char *plain_name, kvcrypt_file_name *names);
int32_t kvcrypt_enc_dir_name(const kvcrypt_key *parent_key, const char *plain_name, kvcrypt_dir_name *names);

/* Decrypts an encrypted data-file or directory name ("A…d"); overflow_data
 * is the content of its overflow file (at most 105 characters) or null. On
 * return *size holds the plain name's length plus 1. */
int32_t kvcrypt_dec_name(const kvcrypt_key *parent_key, const char *encrypted_name, const char *overflow_data,
                         size_t *size, char *plain_name);

int32_t kvcrypt_get_overflow_file_name(const char *encrypted_name, size_t *size, char *output);

/* ---- Key files ------------------------------------------------------------------- */

int32_t kvcrypt_enc_key_to_file(const kvcrypt_key *parent_key, const kvcrypt_key *key, const char *plain_name,
                                kvcrypt_key_file *key_file);
int32_t kvcrypt_dec_key_from_file(const kvcrypt_key *parent_key, const kvcrypt_key_file *key_file,
                                  const char *plain_name, kvcrypt_key *key);

int32_t kvcrypt_enc_tl_key_to_file(const kvcrypt_key_pair *key_pair, const kvcrypt_key *key,
                                   const char *plain_name, const char *rand_name, kvcrypt_key_file *key_file);
int32_t kvcrypt_dec_tl_key_from_file(const kvcrypt_key_pair *key_pair, const kvcrypt_key_file *key_file,
                                     const char *rand_name, size_t *size, char *plain_name, kvcrypt_key *key);

int32_t kvcrypt_enc_shared_key_to_file(const kvcrypt_key_pair *key_pair, const kvcrypt_key *key,
                                       const char *name, kvcrypt_key_file *key_file);
int32_t kvcrypt_dec_shared_key_from_file(const kvcrypt_key_pair *key_pair, const kvcrypt_key_file *key_file,
                                         size_t *size, char *name, kvcrypt_key *key);

int32_t kvcrypt_get_rand_dir_name(size_t *size, char *output);
int32_t kvcrypt_get_tl_dir_key_name(const char *account_id, size_t *size, char *output);
int32_t kvcrypt_get_shared_dir_key_name(const char *share_id, size_t *size, char *output);
int32_t kvcrypt_get_shared_file_key_name(const char *share_id, const char *encrypted_file_name, size_t *size,
                                         char *output);

/* ---- Key pairs, ECIES, key blobs ------------------------------------------------ */

int32_t kvcrypt_generate_key_pair(kvcrypt_key_pair *key_pair);
void kvcrypt_cleanup_key_pair(kvcrypt_key_pair *key_pair);

/* 49-byte private blob, password-protected (scrypt) when password is not null. */
int32_t kvcrypt_export_key_pair(const kvcrypt_key_pair *key_pair, const char *password, size_t *size,
                                uint8_t *output);
int32_t kvcrypt_import_key_pair(size_t length, const uint8_t *blob, const char *password,
                                kvcrypt_key_pair *key_pair);
/* 66-byte public blob. */
int32_t kvcrypt_export_public_key(const kvcrypt_key_pair *key_pair, size_t *size, uint8_t *output);
int32_t kvcrypt_import_public_key(size_t length, const uint8_t *blob, kvcrypt_key_pair *key_pair);

/* ECIES: R (65) | HMAC-SHA-256 (32) | IV (16) | AES-256-CBC with PKCS#7.
 * Called with a null output they answer -1004 and the needed size.
 * Decryption refuses an R outside the curve's prime-order subgroup. */
int32_t kvcrypt_ec_encrypt(struct evp_pkey_st *key, size_t length, const uint8_t *plain, size_t *size,
                           uint8_t *output);
int32_t kvcrypt_ec_decrypt(struct evp_pkey_st *key, size_t length, const uint8_t *message, size_t *size,
                           uint8_t *output);

/* A new group object of the library's curve (free with EC_GROUP_free), or null. */
struct ec_group_st *get_ec_group_253(void);
/* A number as exactly size big-endian bytes, left-padded with zeros. */
int32_t bn2bin_fixed_size(const struct bignum_st *number, uint8_t *output, size_t size);

/* Password-share exchange. The response record holds the bytes that open
 * the share key: keep it in memory only and never log it. */
int32_t kvcrypt_prepare_post_share(const char *password, const kvcrypt_key_pair *key_pair,
                                   char post[KVCRYPT_SHARE_POST_SIZE]);
int32_t kvcrypt_get_share_calc_response(const char *password, const char *salt,
                                        uint8_t response[KVCRYPT_SHARE_RESPONSE_SIZE]);
int32_t kvcrypt_get_share_dec_sharekey(const char *share_key, const uint8_t response[KVCRYPT_SHARE_RESPONSE_SIZE],
                                       kvcrypt_key_pair *key_pair);

/* ---- scrypt (RFC 7914) ------------------------------------------------------------ */

/* 0 on success, -1 on failure (also outside a session). */
int crypto_scrypt(const uint8_t *password, size_t password_length, const uint8_t *salt, size_t salt_length,
                  uint64_t N, uint32_t r, uint32_t p, uint8_t *output, size_t output_length);

#ifdef __cplusplus
}
#endif

#endif /* KVCRYPT_KVCRYPT_H */
