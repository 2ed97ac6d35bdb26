#ifndef VSL_PROTO_H
#define VSL_PROTO_H

// The byte level of the Bitmessage peer protocol: big-endian integers,
// var_int, var_str, var_int lists, network addresses, the 24-byte command
// header, the layouts of the object payloads and the two SHA-512 based
// hashes. Everything here is stateless and safe on any thread. Decoders read
// from a (pointer, remaining length) pair, never copy and never read past
// the length they are given; encoders append to a vsl_buffer and cannot
// fail.

#include "vsl-buffer.h"
#include "vsl-netaddress.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <openssl/ec.h>
#include <sys/types.h>

// Opens every command.
extern const uint8_t vsl_proto_magic[4];

// The command header: the magic, the name padded with zero bytes, the
// payload's length big-endian and the first bytes of its SHA-512.
constexpr size_t VSL_PROTO_HEADER_SIZE = 24;
constexpr size_t VSL_PROTO_HEADER_NAME_OFFSET = 4;
// Name bytes in the header; a name must leave room for one zero byte.
constexpr size_t VSL_PROTO_COMMAND_NAME_SIZE = 12;
constexpr size_t VSL_PROTO_HEADER_LENGTH_OFFSET = 16;
constexpr size_t VSL_PROTO_HEADER_CHECKSUM_OFFSET = 20;
constexpr size_t VSL_PROTO_CHECKSUM_SIZE = 4;
static_assert(VSL_PROTO_HEADER_NAME_OFFSET + VSL_PROTO_COMMAND_NAME_SIZE ==
              VSL_PROTO_HEADER_LENGTH_OFFSET);
static_assert(VSL_PROTO_HEADER_CHECKSUM_OFFSET + VSL_PROTO_CHECKSUM_SIZE ==
              VSL_PROTO_HEADER_SIZE);
constexpr size_t VSL_PROTO_HASH_SIZE = 32;
constexpr size_t VSL_PROTO_SHA512_SIZE = 64;
constexpr size_t VSL_PROTO_ADDRESS_HASH_SIZE = 20;
// An 18-byte network address: 16 host bytes, then the port.
constexpr size_t VSL_PROTO_NETADDRESS_SIZE = 18;
// A public key on the wire: X and Y without the leading 04.
constexpr size_t VSL_PROTO_PUBLIC_KEY_SIZE = 64;
// The network's minimum difficulty, for nonce trials per byte and for extra
// bytes alike: what peers demand of every object, and what a key or sender
// that announces no difficulty is taken to demand. VSL_POW_DEFAULT_PER_BYTE
// and VSL_POW_DEFAULT_EXTRA_BYTES are its two uses.
constexpr uint64_t VSL_PROTO_DEFAULT_DIFFICULTY = 1000;

// Kinds of the fields in the typed argument lists, in their wire order.
enum vsl_proto_argument {
        VSL_PROTO_ARGUMENT_8 = 0,
        VSL_PROTO_ARGUMENT_16 = 1,
        VSL_PROTO_ARGUMENT_32 = 2,
        VSL_PROTO_ARGUMENT_64 = 3,
        VSL_PROTO_ARGUMENT_BOOL = 4,
        VSL_PROTO_ARGUMENT_VAR_INT = 5,
        VSL_PROTO_ARGUMENT_NETADDRESS = 6,
        VSL_PROTO_ARGUMENT_VAR_STR = 7,
        VSL_PROTO_ARGUMENT_VAR_INT_LIST = 8,
        VSL_PROTO_ARGUMENT_END = 9,
};

// A decoded var_str: points into the decoded message, owns nothing and is
// not zero-terminated.
struct vsl_proto_var_str {
        uint64_t length;
        const char *data;
};

// A decoded var_int list. The elements stay encoded: read them with
// vsl_proto_get_var_int starting at `values`. Points into the input.
struct vsl_proto_var_int_list {
        uint64_t n_ints;
        const uint8_t *values;
};

// ---------------------------------------------------------------------
// Fixed-width big-endian readers. No bounds test: the caller has made sure
// the bytes are there.

inline uint8_t vsl_proto_get_8(const uint8_t *p)
{
        return p[0];
}

inline uint16_t vsl_proto_get_16(const uint8_t *p)
{
        return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t vsl_proto_get_32(const uint8_t *p)
{
        return (static_cast<uint32_t>(p[0]) << 24) |
               (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t vsl_proto_get_64(const uint8_t *p)
{
        return (static_cast<uint64_t>(vsl_proto_get_32(p)) << 32) |
               vsl_proto_get_32(p + 4);
}

// Fixed-width big-endian writers, the readers' counterparts, for fields
// written in place (a nonce found later, a length known at the end). No
// bounds test either.

inline void vsl_proto_put_16(uint8_t *p, uint16_t value)
{
        p[0] = static_cast<uint8_t>(value >> 8);
        p[1] = static_cast<uint8_t>(value);
}

inline void vsl_proto_put_32(uint8_t *p, uint32_t value)
{
        p[0] = static_cast<uint8_t>(value >> 24);
        p[1] = static_cast<uint8_t>(value >> 16);
        p[2] = static_cast<uint8_t>(value >> 8);
        p[3] = static_cast<uint8_t>(value);
}

inline void vsl_proto_put_64(uint8_t *p, uint64_t value)
{
        vsl_proto_put_32(p, static_cast<uint32_t>(value >> 32));
        vsl_proto_put_32(p + 4, static_cast<uint32_t>(value));
}

// ---------------------------------------------------------------------
// Cursor readers. Each reads at *p_ptr with *length_ptr bytes remaining and
// returns false when the value does not fit; on success both are advanced
// past what was read, on failure neither changes.

// Any of the four forms is accepted for any value.
bool vsl_proto_get_var_int(const uint8_t **p_ptr, uint32_t *length_ptr,
                           uint64_t *result);
bool vsl_proto_get_var_str(const uint8_t **p_ptr, uint32_t *length_ptr,
                           vsl_proto_var_str *result);
// Walks over all the elements, so a count the data cannot hold fails.
bool vsl_proto_get_var_int_list(const uint8_t **p_ptr, uint32_t *length_ptr,
                                vsl_proto_var_int_list *result);

// ---------------------------------------------------------------------
// Typed field decoder.

// Where one field of a decoded command goes. Build these with the
// vsl_proto_field_* functions below, which pair each kind with the one
// destination type it may write.
struct vsl_proto_field {
        vsl_proto_argument kind;
        union {
                uint8_t *u8;
                uint16_t *u16;
                uint32_t *u32;
                uint64_t *u64;
                int64_t *i64;
                bool *boolean;
                vsl_netaddress *netaddress;
                vsl_proto_var_str *var_str;
                vsl_proto_var_int_list *var_int_list;
        } destination;
        // Set for a 64-bit field read into a signed destination.
        bool is_signed;
};

inline vsl_proto_field vsl_proto_field_8(uint8_t *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_8, {}, false};
        f.destination.u8 = destination;
        return f;
}

inline vsl_proto_field vsl_proto_field_16(uint16_t *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_16, {}, false};
        f.destination.u16 = destination;
        return f;
}

inline vsl_proto_field vsl_proto_field_32(uint32_t *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_32, {}, false};
        f.destination.u32 = destination;
        return f;
}

inline vsl_proto_field vsl_proto_field_64(uint64_t *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_64, {}, false};
        f.destination.u64 = destination;
        return f;
}

// Signed 64-bit fields such as times travel as the same eight bytes.
inline vsl_proto_field vsl_proto_field_64(int64_t *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_64, {}, true};
        f.destination.i64 = destination;
        return f;
}

// Any non-zero byte reads as true.
inline vsl_proto_field vsl_proto_field_bool(bool *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_BOOL, {}, false};
        f.destination.boolean = destination;
        return f;
}

inline vsl_proto_field vsl_proto_field_var_int(uint64_t *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_VAR_INT, {}, false};
        f.destination.u64 = destination;
        return f;
}

inline vsl_proto_field vsl_proto_field_netaddress(vsl_netaddress *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_NETADDRESS, {}, false};
        f.destination.netaddress = destination;
        return f;
}

inline vsl_proto_field vsl_proto_field_var_str(vsl_proto_var_str *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_VAR_STR, {}, false};
        f.destination.var_str = destination;
        return f;
}

inline vsl_proto_field
vsl_proto_field_var_int_list(vsl_proto_var_int_list *destination)
{
        vsl_proto_field f{VSL_PROTO_ARGUMENT_VAR_INT_LIST, {}, false};
        f.destination.var_int_list = destination;
        return f;
}

// Reads the fields in order from `length` bytes at `data`. Returns the
// number of bytes consumed, or -1 as soon as a field does not fit or does
// not decode; fields before that one have then been stored. Bytes after the
// last field are the caller's. The list's end closes it, e.g.
//   vsl_proto_get_command(data, length, {vsl_proto_field_32(&version),
//                                        vsl_proto_field_var_str(&agent)});
ssize_t vsl_proto_get_command(const uint8_t *data, uint32_t length,
                              std::initializer_list<vsl_proto_field> fields);
// The same over a list that the caller has already built.
ssize_t vsl_proto_get_command_va_list(const uint8_t *data, uint32_t length,
                                      std::span<const vsl_proto_field> fields);

// ---------------------------------------------------------------------
// Encoders.

inline void vsl_proto_add_8(vsl_buffer *buf, uint8_t value)
{
        vsl_buffer_append_c(buf, value);
}

void vsl_proto_add_16(vsl_buffer *buf, uint16_t value);
void vsl_proto_add_32(vsl_buffer *buf, uint32_t value);
void vsl_proto_add_64(vsl_buffer *buf, uint64_t value);

// One byte: 1 for any non-zero value, else 0.
inline void vsl_proto_add_bool(vsl_buffer *buf, int value)
{
        vsl_buffer_append_c(buf, value ? 1 : 0);
}

// Always the smallest form.
void vsl_proto_add_var_int(vsl_buffer *buf, uint64_t value);

// The byte length of the zero-terminated string as a var_int, then its
// bytes without the terminator.
void vsl_proto_add_var_str(vsl_buffer *buf, const char *str);

// The 16 host bytes as stored, then the port big-endian.
void vsl_proto_add_netaddress(vsl_buffer *buf, const vsl_netaddress *address);

// The 64-byte wire form of an EC public key (the uncompressed point without
// its leading 04). A key without a public point is a programming error that
// aborts.
void vsl_proto_add_public_key(vsl_buffer *buf, const EC_KEY *key);
// The same written in place.
void vsl_proto_put_public_key(uint8_t public_key[VSL_PROTO_PUBLIC_KEY_SIZE],
                              const EC_KEY *key);

// ---------------------------------------------------------------------
// Command framing.

// Appends a header whose length and checksum vsl_proto_end_command fills in
// later. Record buf->length before the call: that is the command's start.
// The name must be at most 11 characters (a longer one aborts) so that the
// receiver finds a zero byte after it.
void vsl_proto_begin_command(vsl_buffer *buf, const char *command);
// Everything appended since the header at command_start is the payload:
// writes its length and checksum into that header.
void vsl_proto_end_command(vsl_buffer *buf, size_t command_start);
// Writes into the header at `command` the checksum of the payload_length
// bytes after it: for a payload changed in place after
// vsl_proto_end_command, such as an acknowledgement whose nonce came later.
void vsl_proto_set_command_checksum(uint8_t *command, size_t payload_length);

// One value of a command to encode. Build these with the vsl_proto_value_*
// functions; var_int lists are never written this way.
struct vsl_proto_value {
        vsl_proto_argument kind;
        union {
                uint64_t integer;
                const vsl_netaddress *netaddress;
                const char *str;
        } value;
};

// The low 8 bits are written.
inline vsl_proto_value vsl_proto_value_8(int value)
{
        vsl_proto_value v{VSL_PROTO_ARGUMENT_8, {}};
        v.value.integer = static_cast<uint8_t>(value);
        return v;
}

// The low 16 bits are written.
inline vsl_proto_value vsl_proto_value_16(int value)
{
        vsl_proto_value v{VSL_PROTO_ARGUMENT_16, {}};
        v.value.integer = static_cast<uint16_t>(value);
        return v;
}

inline vsl_proto_value vsl_proto_value_32(uint32_t value)
{
        vsl_proto_value v{VSL_PROTO_ARGUMENT_32, {}};
        v.value.integer = value;
        return v;
}

// Signed times go through here as their two's-complement bytes.
inline vsl_proto_value vsl_proto_value_64(uint64_t value)
{
        vsl_proto_value v{VSL_PROTO_ARGUMENT_64, {}};
        v.value.integer = value;
        return v;
}

inline vsl_proto_value vsl_proto_value_bool(int value)
{
        vsl_proto_value v{VSL_PROTO_ARGUMENT_BOOL, {}};
        v.value.integer = value ? 1 : 0;
        return v;
}

inline vsl_proto_value vsl_proto_value_var_int(uint64_t value)
{
        vsl_proto_value v{VSL_PROTO_ARGUMENT_VAR_INT, {}};
        v.value.integer = value;
        return v;
}

inline vsl_proto_value vsl_proto_value_netaddress(const vsl_netaddress *address)
{
        vsl_proto_value v{VSL_PROTO_ARGUMENT_NETADDRESS, {}};
        v.value.netaddress = address;
        return v;
}

// A zero-terminated string, written as a var_str.
inline vsl_proto_value vsl_proto_value_var_str(const char *str)
{
        vsl_proto_value v{VSL_PROTO_ARGUMENT_VAR_STR, {}};
        v.value.str = str;
        return v;
}

// Appends a whole framed command: header, the values in order, then the
// length and checksum. The list's end closes it, e.g.
//   vsl_proto_add_command(&buf, "verack", {});
void vsl_proto_add_command(vsl_buffer *buf, const char *command,
                           std::initializer_list<vsl_proto_value> values);
// The same over a list that the caller has already built.
void vsl_proto_add_command_va_list(vsl_buffer *buf, const char *command,
                                   std::span<const vsl_proto_value> values);

// On the 12 name bytes of a header: true when they hold a zero byte and
// every byte after the first zero is zero too. A name that passes is a
// zero-terminated string; an empty one passes.
bool vsl_proto_check_command_string(const uint8_t *command_string);

// ---------------------------------------------------------------------
// Hashes.

// SHA-512 of data, through the low-level interface: the one-shot helpers of
// newer libcrypto fetch the algorithm and allocate a context on every call,
// which costs more than hashing a small command. Its first 4 bytes are a
// command's checksum.
void vsl_proto_sha512(const void *data, size_t length,
                      uint8_t digest[VSL_PROTO_SHA512_SIZE]);
// SHA-512(SHA-512(data)), all 64 bytes: an address's checksum and tag.
void vsl_proto_double_sha512(const void *data, size_t length,
                             uint8_t digest[VSL_PROTO_SHA512_SIZE]);
// The first 32 bytes of SHA-512(SHA-512(data)): an object's inventory hash.
void vsl_proto_double_hash(const void *data, size_t length,
                           uint8_t hash[VSL_PROTO_HASH_SIZE]);
// The same from `digest`, the SHA-512 of the object (as its command's
// checksum computed it): one more block instead of a pass over the object.
void vsl_proto_double_hash_of_digest(
    const uint8_t digest[VSL_PROTO_SHA512_SIZE],
    uint8_t hash[VSL_PROTO_HASH_SIZE]);
// RIPEMD-160(SHA-512(data)), 20 bytes: the form of an address's ripe.
void vsl_proto_address_hash(const void *data, size_t length,
                            uint8_t hash[VSL_PROTO_ADDRESS_HASH_SIZE]);

// ---------------------------------------------------------------------
// Object payloads.

enum vsl_proto_inv_type {
        VSL_PROTO_INV_TYPE_GETPUBKEY = 0,
        VSL_PROTO_INV_TYPE_PUBKEY = 1,
        VSL_PROTO_INV_TYPE_MSG = 2,
        VSL_PROTO_INV_TYPE_BROADCAST = 3,
};

// The common start of every object: nonce (8), expires_time (8), type (4),
// version (var_int), stream (var_int).
struct vsl_proto_object_header {
        uint64_t nonce;
        int64_t expires_time;
        uint32_t type;
        uint64_t version;
        uint64_t stream;
};

// A decoded pubkey object. Every pointer points into the parsed buffer,
// which must outlive the record.
struct vsl_proto_pubkey {
        vsl_proto_object_header header;
        uint32_t behaviours;
        const uint8_t *public_signing_key;    // 64 bytes
        const uint8_t *public_encryption_key; // 64 bytes
        uint64_t pow_per_byte;
        uint64_t pow_extra_bytes;
        // Zero and null for version 2.
        uint64_t signature_length;
        const uint8_t *signature;
        // From expires_time to the end of pow_extra_bytes (versions 3 and
        // decrypted 4).
        size_t signed_data_length;
        const uint8_t *signed_data;
        // Version 4 only; 32 bytes.
        const uint8_t *tag;
        // A version 4 pubkey parsed without decryption: the ECIES payload.
        size_t encrypted_data_length;
        const uint8_t *encrypted_data;
};

// A decoded msg plaintext; pointers into the plaintext.
struct vsl_proto_decrypted_msg {
        const uint8_t *sender_signing_key;    // 64 bytes
        const uint8_t *sender_encryption_key; // 64 bytes
        uint64_t sender_address_version;
        uint64_t sender_stream_number;
        uint32_t sender_behaviors;
        uint64_t pow_per_byte;
        uint64_t pow_extra_bytes;
        const uint8_t *destination_ripe; // 20 bytes
        uint64_t encoding;
        const uint8_t *message;
        uint64_t message_length;
        // A complete "object" command, or empty.
        const uint8_t *ack;
        uint64_t ack_length;
        const uint8_t *sig;
        uint64_t sig_length;
        // From the start of the plaintext to the end of the ack.
        size_t signed_data_length;
};

// A decoded broadcast object (type 3) of version 4 or 5, still encrypted.
// Pointers into the parsed buffer.
struct vsl_proto_broadcast {
        vsl_proto_object_header header;
        // Version 5: 32 bytes; version 4: null.
        const uint8_t *tag;
        // The ECIES payload: everything after the stream (or tag).
        const uint8_t *encrypted_data;
        size_t encrypted_data_length;
        // From the object's expires_time to the end of the tag (or
        // stream): the start of what the signature covers.
        size_t signed_header_length;
};

// A decoded broadcast plaintext; pointers into the plaintext.
struct vsl_proto_decrypted_broadcast {
        uint64_t sender_address_version;
        uint64_t sender_stream_number;
        uint32_t sender_behaviors;
        const uint8_t *sender_signing_key;    // 64 bytes
        const uint8_t *sender_encryption_key; // 64 bytes
        uint64_t pow_per_byte;
        uint64_t pow_extra_bytes;
        uint64_t encoding;
        const uint8_t *message;
        uint64_t message_length;
        const uint8_t *sig;
        uint64_t sig_length;
        // From the start of the plaintext to the end of the message.
        size_t signed_data_length;
};

// The fixed-width start of every object. The nonce opens it and the proof
// of work covers what follows; the var_int version starts at
// VSL_PROTO_OBJECT_FIXED_SIZE.
constexpr size_t VSL_PROTO_OBJECT_NONCE_SIZE = 8;
constexpr size_t VSL_PROTO_OBJECT_EXPIRES_TIME_OFFSET = 8;
constexpr size_t VSL_PROTO_OBJECT_TYPE_OFFSET = 16;
constexpr size_t VSL_PROTO_OBJECT_FIXED_SIZE = 20;
static_assert(VSL_PROTO_OBJECT_EXPIRES_TIME_OFFSET ==
                  VSL_PROTO_OBJECT_NONCE_SIZE &&
              VSL_PROTO_OBJECT_TYPE_OFFSET ==
                  VSL_PROTO_OBJECT_EXPIRES_TIME_OFFSET + 8 &&
              VSL_PROTO_OBJECT_FIXED_SIZE == VSL_PROTO_OBJECT_TYPE_OFFSET + 4);

// Returns the header's length, or -1 when it does not parse.
ssize_t vsl_proto_get_object_header(const uint8_t *data, uint32_t length,
                                    vsl_proto_object_header *header);
// Appends the header in the form vsl_proto_get_object_header reads. An
// object built before its proof of work carries nonce 0 until the nonce is
// written in place with vsl_proto_put_64.
void vsl_proto_add_object_header(vsl_buffer *buf,
                                 const vsl_proto_object_header *header);

// Parses a whole pubkey object of message_length bytes. `decrypted` says
// whether a version 4 object is in its decrypted form (header, tag, then
// the decrypted body). Keys and signatures are not checked. On failure the
// record may be partly filled and must not be used.
bool vsl_proto_get_pubkey(bool decrypted, const uint8_t *data_start,
                          uint32_t message_length, vsl_proto_pubkey *pubkey);

// Parses a msg plaintext of data_length bytes; the signature must end it
// exactly. On failure the record may be partly filled and must not be used.
bool vsl_proto_get_decrypted_msg(const uint8_t *data, uint32_t data_length,
                                 vsl_proto_decrypted_msg *msg);

// Appends a msg plaintext from the sender's address version to the end of
// the message, in the form vsl_proto_get_decrypted_msg reads: the keys in
// their 64-byte wire form (vsl_proto_put_public_key), the difficulties only
// for a sender address version above 2. The acknowledgement follows
// (vsl_proto_add_msg_ack, or the single byte 0 for none), then the
// signature's length and bytes; the record's ack, sig and
// signed_data_length are not read.
void vsl_proto_add_msg_plaintext(vsl_buffer *buf,
                                 const vsl_proto_decrypted_msg *msg);

// Parses a whole broadcast object of `length` bytes: type 3, version 4
// (no tag) or 5 (a 32-byte tag). Other types and versions fail, as does a
// version 5 object too short for its tag; the payload is not checked. On
// failure the record may be partly filled and must not be used.
bool vsl_proto_get_broadcast(const uint8_t *data, uint32_t length,
                             vsl_proto_broadcast *broadcast);

// Parses a broadcast plaintext of `length` bytes: the sender's address
// version, stream, behaviours and keys, the difficulties for a sender
// version above 2 (else the network's minimum), the encoding, the message,
// then the signature, which must end it exactly. On failure the record may
// be partly filled and must not be used.
bool vsl_proto_get_decrypted_broadcast(const uint8_t *data, uint32_t length,
                                       vsl_proto_decrypted_broadcast *b);

// Appends a broadcast plaintext up to the end of the message, in the form
// vsl_proto_get_decrypted_broadcast reads: the keys as 64 bytes each, the
// difficulties only for a sender version above 2. The signature's length
// and bytes follow it; the record's sig fields and signed_data_length are
// not read.
void vsl_proto_add_broadcast_plaintext(vsl_buffer *buf,
                                       const vsl_proto_decrypted_broadcast *b);

// An acknowledgement carries this many bytes of random data: the whole body
// of its msg object.
constexpr size_t VSL_PROTO_ACK_DATA_SIZE = 32;
// Where the acknowledgement object's nonce lies in its command.
constexpr size_t VSL_PROTO_ACK_NONCE_OFFSET = VSL_PROTO_HEADER_SIZE;

// Appends the acknowledgement of a msg plaintext: its length as a var_int,
// then a complete "object" command holding a msg object (version 1,
// `stream`, nonce 0) whose body is the ack data. Returns the buffer offset
// where the command starts; it is always shorter than 253 bytes. Once the
// proof of work over the bytes after the nonce is done, write the nonce at
// VSL_PROTO_ACK_NONCE_OFFSET and the checksum again with
// vsl_proto_set_command_checksum.
size_t vsl_proto_add_msg_ack(vsl_buffer *buf, int64_t expires_time,
                             uint64_t stream,
                             const uint8_t ack_data[VSL_PROTO_ACK_DATA_SIZE]);

#endif
