#include "vsl-proto.h"

#include "vsl-util.h"

#include <cstring>

#include <openssl/ripemd.h>
#include <openssl/sha.h>

// vsl_proto_begin_command copies these four bytes to the very start of a command header.
const uint8_t vsl_proto_magic[4] = {0xe9, 0xbe, 0xb4, 0xd9};

namespace
{

// behaviours (4), then the signing and the encryption key (64 each): the
// part shared by pubkeys of every version.
constexpr uint32_t pubkey_keys_size = 4 + 2 * VSL_PROTO_PUBLIC_KEY_SIZE;
// The tag of version 4 pubkeys and version 5 broadcasts.
constexpr uint32_t tag_size = 32;

// A cursor over the remaining input; copied back to the caller only when a
// whole read succeeds.
struct cursor {
        // Borrowed from the caller's buffer; p and remaining move together, so p + remaining stays
        // at the end of the input.
        const uint8_t *p;
        uint32_t remaining;

        // Takes a 64-bit count because lengths come straight from var_ints. The comparison is done
        // before narrowing: with 10 bytes remaining, a count of 2^32 + 1 is refused, whereas its
        // 32-bit form would be 1 and would pass. A refused skip leaves the cursor where it was.
        bool skip(uint64_t n)
        {
                if (n > remaining)
                        return false;
                p += n;
                remaining -= static_cast<uint32_t>(n);
                return true;
        }

        bool var_int(uint64_t *result)
        {
                // A failed read changes neither member, since vsl_proto_get_var_int writes its
                // outputs only on success.
                return vsl_proto_get_var_int(&p, &remaining, result);
        }
};

// The sender's part that opens msg and broadcast plaintexts alike: address
// version, stream, behaviours, the two keys and, for address versions
// above 2, the difficulties (older senders demand the network's minimum).
// Record is vsl_proto_decrypted_msg or vsl_proto_decrypted_broadcast.
template <typename Record> bool get_sender(cursor *c, Record *r)
{
        ssize_t got = vsl_proto_get_command(
            c->p, c->remaining,
            {vsl_proto_field_var_int(&r->sender_address_version),
             vsl_proto_field_var_int(&r->sender_stream_number),
             vsl_proto_field_32(&r->sender_behaviors)});
        if (got < 0 || !c->skip(got))
                return false;

        r->sender_signing_key = c->p;
        r->sender_encryption_key = c->p + VSL_PROTO_PUBLIC_KEY_SIZE;
        if (!c->skip(2 * VSL_PROTO_PUBLIC_KEY_SIZE))
                return false;

        if (r->sender_address_version > 2)
                return c->var_int(&r->pow_per_byte) &&
                       c->var_int(&r->pow_extra_bytes);

        r->pow_per_byte = VSL_PROTO_DEFAULT_DIFFICULTY;
        r->pow_extra_bytes = VSL_PROTO_DEFAULT_DIFFICULTY;
        return true;
}

template <typename Record> void add_sender(vsl_buffer *buf, const Record *r)
{
        vsl_proto_add_var_int(buf, r->sender_address_version);
        vsl_proto_add_var_int(buf, r->sender_stream_number);
        vsl_proto_add_32(buf, r->sender_behaviors);
        vsl_buffer_append(buf, r->sender_signing_key,
                          VSL_PROTO_PUBLIC_KEY_SIZE);
        vsl_buffer_append(buf, r->sender_encryption_key,
                          VSL_PROTO_PUBLIC_KEY_SIZE);
        if (r->sender_address_version > 2) {
                vsl_proto_add_var_int(buf, r->pow_per_byte);
                vsl_proto_add_var_int(buf, r->pow_extra_bytes);
        }
}

// The encoding and the message as a var_int length and its bytes.
template <typename Record> bool get_message(cursor *c, Record *r)
{
        if (!c->var_int(&r->encoding) || !c->var_int(&r->message_length))
                return false;
        r->message = c->p;
        return c->skip(r->message_length);
}

template <typename Record> void add_message(vsl_buffer *buf, const Record *r)
{
        vsl_proto_add_var_int(buf, r->encoding);
        vsl_proto_add_var_int(buf, r->message_length);
        vsl_buffer_append(buf, r->message, r->message_length);
}

// The signature's length and bytes, which end the plaintext exactly; what
// came before it from `start` is the signed data.
template <typename Record>
bool get_signature(cursor *c, const uint8_t *start, Record *r)
{
        r->signed_data_length = c->p - start;
        if (!c->var_int(&r->sig_length) || r->sig_length != c->remaining)
                return false;
        r->sig = c->p;
        return true;
}

} // namespace

// The first byte selects the form: up to 0xfc it is the value itself, while 0xfd, 0xfe and 0xff
// announce 2, 4 or 8 bytes that follow. On false, the pointer, the length and the result are all
// untouched. The shortest form is not required, so 5 stored behind 0xfd still reads as 5, and
// encoding it again gives one byte instead of three.
bool vsl_proto_get_var_int(const uint8_t **p_ptr, uint32_t *length_ptr,
                           uint64_t *result)
{
        const uint8_t *p = *p_ptr;
        uint32_t length = *length_ptr;

        if (length < 1)
                return false;

        uint32_t needed;
        uint64_t value;

        switch (p[0]) {
        case 0xfd:
                // The needed size counts the prefix byte as well, so it is both the minimum length
                // and the distance to advance.
                needed = 3;
                if (length < needed)
                        return false;
                value = vsl_proto_get_16(p + 1);
                break;
        case 0xfe:
                needed = 5;
                if (length < needed)
                        return false;
                value = vsl_proto_get_32(p + 1);
                break;
        case 0xff:
                needed = 9;
                if (length < needed)
                        return false;
                value = vsl_proto_get_64(p + 1);
                break;
        default:
                needed = 1;
                value = p[0];
                break;
        }

        *result = value;
        *p_ptr = p + needed;
        *length_ptr = length - needed;
        return true;
}

// Reads a var_int length and then that many bytes. It works on a copy of the caller's position, so
// a length that reads well but exceeds the input leaves the caller still in front of the length.
bool vsl_proto_get_var_str(const uint8_t **p_ptr, uint32_t *length_ptr,
                           vsl_proto_var_str *result)
{
        cursor c{*p_ptr, *length_ptr};
        uint64_t str_length;

        if (!c.var_int(&str_length))
                return false;

        // Remembered before the skip, which moves the cursor past the string.
        const uint8_t *data = c.p;

        if (!c.skip(str_length))
                return false;

        // The result is a view into the input: nothing is copied and no terminator follows, so
        // users must go by the length and not treat it as a C string.
        result->length = str_length;
        result->data = reinterpret_cast<const char *>(data);
        *p_ptr = c.p;
        *length_ptr = c.remaining;
        return true;
}

// Checks a counted list without storing its elements. The result holds the count and a pointer to
// the first encoded element; users decode them again one by one. For a count of 2 followed by a
// one-byte and a three-byte var_int, the four bytes pass the count check and the loop advances by
// 1 and then 3.
bool vsl_proto_get_var_int_list(const uint8_t **p_ptr, uint32_t *length_ptr,
                                vsl_proto_var_int_list *result)
{
        cursor c{*p_ptr, *length_ptr};
        uint64_t n_ints;

        if (!c.var_int(&n_ints))
                return false;

        // Every element takes at least a byte; refusing a larger count here
        // keeps a forged count of 2^64 from spinning through the loop.
        if (n_ints > c.remaining)
                return false;

        const uint8_t *values = c.p;

        for (uint64_t i = 0; i < n_ints; i++) {
                // Decoded only to find where the element ends; the value is discarded.
                uint64_t value;
                if (!c.var_int(&value))
                        return false;
        }

        result->n_ints = n_ints;
        result->values = values;
        *p_ptr = c.p;
        *length_ptr = c.remaining;
        return true;
}

// Fills the destinations in the order of the fields and returns the number of bytes consumed, or
// -1 as soon as one field does not fit. Destinations before the failing field have been written by
// then, so callers must not use them after -1. Bytes left over are no error: callers use the
// returned count to go on parsing behind the fields.
ssize_t vsl_proto_get_command_va_list(const uint8_t *data, uint32_t length,
                                      std::span<const vsl_proto_field> fields)
{
        cursor c{data, length};

        for (const vsl_proto_field &field : fields) {
                switch (field.kind) {
                case VSL_PROTO_ARGUMENT_8:
                        if (c.remaining < 1)
                                return -1;
                        *field.destination.u8 = vsl_proto_get_8(c.p);
                        // The result can be ignored here and in the other fixed-size cases,
                        // because the size was checked just above.
                        c.skip(1);
                        break;
                case VSL_PROTO_ARGUMENT_16:
                        if (c.remaining < 2)
                                return -1;
                        *field.destination.u16 = vsl_proto_get_16(c.p);
                        c.skip(2);
                        break;
                case VSL_PROTO_ARGUMENT_32:
                        if (c.remaining < 4)
                                return -1;
                        *field.destination.u32 = vsl_proto_get_32(c.p);
                        c.skip(4);
                        break;
                case VSL_PROTO_ARGUMENT_64:
                        if (c.remaining < 8)
                                return -1;
                        // The union member has to match the destination's type; signed fields such
                        // as an expiry time keep their bit pattern, so a value with the top bit
                        // set becomes negative.
                        if (field.is_signed)
                                *field.destination.i64 =
                                    static_cast<int64_t>(vsl_proto_get_64(c.p));
                        else
                                *field.destination.u64 = vsl_proto_get_64(c.p);
                        c.skip(8);
                        break;
                case VSL_PROTO_ARGUMENT_BOOL:
                        // Any nonzero byte counts as true, not just 1.
                        if (c.remaining < 1)
                                return -1;
                        *field.destination.boolean = c.p[0] != 0;
                        c.skip(1);
                        break;
                case VSL_PROTO_ARGUMENT_VAR_INT:
                        if (!c.var_int(field.destination.u64))
                                return -1;
                        break;
                case VSL_PROTO_ARGUMENT_NETADDRESS: {
                        if (c.remaining < VSL_PROTO_NETADDRESS_SIZE)
                                return -1;
                        vsl_netaddress *address = field.destination.netaddress;
                        // The host bytes are copied unchanged, and the port follows directly after
                        // them.
                        memcpy(address->host, c.p, sizeof address->host);
                        address->port =
                            vsl_proto_get_16(c.p + sizeof address->host);
                        c.skip(VSL_PROTO_NETADDRESS_SIZE);
                        break;
                }
                case VSL_PROTO_ARGUMENT_VAR_STR:
                        // Given the cursor's own members, so that a successful read advances it
                        // and a failed one does not.
                        if (!vsl_proto_get_var_str(&c.p, &c.remaining,
                                                   field.destination.var_str))
                                return -1;
                        break;
                case VSL_PROTO_ARGUMENT_VAR_INT_LIST:
                        if (!vsl_proto_get_var_int_list(
                                &c.p, &c.remaining,
                                field.destination.var_int_list))
                                return -1;
                        break;
                case VSL_PROTO_ARGUMENT_END:
                        // An explicit end marker stops the parse early; a list without one ends
                        // with the span.
                        return c.p - data;
                }
        }

        return c.p - data;
}

ssize_t vsl_proto_get_command(const uint8_t *data, uint32_t length,
                              std::initializer_list<vsl_proto_field> fields)
{
        // The span only refers to the initializer list, whose array lives until the caller's full
        // expression ends and so outlasts this call.
        return vsl_proto_get_command_va_list(
            data, length,
            std::span<const vsl_proto_field>(fields.begin(), fields.size()));
}

void vsl_proto_add_16(vsl_buffer *buf, uint16_t value)
{
        uint8_t bytes[2];
        vsl_proto_put_16(bytes, value);
        vsl_buffer_append(buf, bytes, sizeof bytes);
}

void vsl_proto_add_32(vsl_buffer *buf, uint32_t value)
{
        uint8_t bytes[4];
        vsl_proto_put_32(bytes, value);
        vsl_buffer_append(buf, bytes, sizeof bytes);
}

void vsl_proto_add_64(vsl_buffer *buf, uint64_t value)
{
        uint8_t bytes[8];
        vsl_proto_put_64(bytes, value);
        vsl_buffer_append(buf, bytes, sizeof bytes);
}

// Picks the shortest form that holds the value: 252 takes 1 byte, 253 and 65535 take 3, 65536
// takes 5 and 2^32 takes 9. The first limit is 0xfd because the bytes from there up are the
// prefixes that vsl_proto_get_var_int looks for.
void vsl_proto_add_var_int(vsl_buffer *buf, uint64_t value)
{
        // Room for the longest form, a prefix and eight bytes.
        uint8_t bytes[9];
        size_t n;

        if (value < 0xfd) {
                // Most var_ints are one byte: store it in place.
                vsl_buffer_append_c(buf, static_cast<int>(value));
                return;
        } else if (value <= 0xffff) {
                bytes[0] = 0xfd;
                vsl_proto_put_16(bytes + 1, static_cast<uint16_t>(value));
                n = 3;
        } else if (value <= 0xffffffff) {
                bytes[0] = 0xfe;
                vsl_proto_put_32(bytes + 1, static_cast<uint32_t>(value));
                n = 5;
        } else {
                bytes[0] = 0xff;
                vsl_proto_put_64(bytes + 1, value);
                n = 9;
        }

        vsl_buffer_append(buf, bytes, n);
}

// Writes the length and the characters without the terminating zero, so "abc" becomes 03 61 62 63.
// The length comes from strlen, hence a string with a zero inside would end there.
void vsl_proto_add_var_str(vsl_buffer *buf, const char *str)
{
        size_t length = strlen(str);
        vsl_proto_add_var_int(buf, length);
        vsl_buffer_append(buf, str, length);
}

void vsl_proto_add_netaddress(vsl_buffer *buf, const vsl_netaddress *address)
{
        uint8_t bytes[VSL_PROTO_NETADDRESS_SIZE];
        memcpy(bytes, address->host, sizeof address->host);
        vsl_proto_put_16(bytes + sizeof address->host, address->port);
        vsl_buffer_append(buf, bytes, sizeof bytes);
}

void vsl_proto_add_public_key(vsl_buffer *buf, const EC_KEY *key)
{
        uint8_t public_key[VSL_PROTO_PUBLIC_KEY_SIZE];
        vsl_proto_put_public_key(public_key, key);
        vsl_buffer_append(buf, public_key, sizeof public_key);
}

// Writes the key as its bare coordinates, X then Y. The key must have both a group and a public
// point.
void vsl_proto_put_public_key(uint8_t public_key[VSL_PROTO_PUBLIC_KEY_SIZE],
                              const EC_KEY *key)
{
        const EC_GROUP *group = EC_KEY_get0_group(key);
        const EC_POINT *point = EC_KEY_get0_public_key(key);
        vsl_assert(group != nullptr && point != nullptr);

        // OpenSSL's uncompressed encoding puts a format byte in front of the two 32-byte
        // coordinates; the extra byte here takes it, and the copy at the end leaves it out.
        uint8_t encoded[VSL_PROTO_PUBLIC_KEY_SIZE + 1];
        size_t length =
            EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                               encoded, sizeof encoded, nullptr);
        // Anything but 65 bytes means a curve other than secp256k1 or the
        // point at infinity, which no caller may hand us.
        vsl_assert(length == sizeof encoded);

        memcpy(public_key, encoded + 1, VSL_PROTO_PUBLIC_KEY_SIZE);
}

// Appends a header with the magic and the name; the caller then appends the payload and calls
// vsl_proto_end_command with the buffer length from before this call.
void vsl_proto_begin_command(vsl_buffer *buf, const char *command)
{
        size_t name_length = strlen(command);
        // A full 12-character name would leave the receiver no terminator
        // and the command would be dropped by every peer.
        vsl_assert(name_length < VSL_PROTO_COMMAND_NAME_SIZE);

        // Zeroing the whole header pads the name with zeros, which vsl_proto_check_command_string
        // demands, and leaves the length and checksum fields empty until the command is ended.
        uint8_t header[VSL_PROTO_HEADER_SIZE] = {};
        memcpy(header, vsl_proto_magic, sizeof vsl_proto_magic);
        memcpy(header + VSL_PROTO_HEADER_NAME_OFFSET, command, name_length);
        vsl_buffer_append(buf, header, sizeof header);
}

// Everything from the header to the current end of the buffer is taken as payload, so nothing else
// may be appended between the payload and this call.
void vsl_proto_end_command(vsl_buffer *buf, size_t command_start)
{
        // Without this the unsigned subtraction below could wrap to a huge payload length.
        vsl_assert(command_start <= buf->length &&
                   buf->length - command_start >= VSL_PROTO_HEADER_SIZE);

        uint8_t *header = buf->data + command_start;
        size_t payload_length =
            buf->length - command_start - VSL_PROTO_HEADER_SIZE;
        // The header stores the length in 32 bits; a larger payload would be cut silently by the
        // cast.
        vsl_assert(payload_length <= UINT32_MAX);

        vsl_proto_put_32(header + VSL_PROTO_HEADER_LENGTH_OFFSET,
                         static_cast<uint32_t>(payload_length));
        vsl_proto_set_command_checksum(header, payload_length);
}

// The checksum is the leading part of a single SHA-512 over the payload, which must directly
// follow the header in memory. The header itself is not covered, so this can be called again after
// payload bytes were changed in place.
void vsl_proto_set_command_checksum(uint8_t *command, size_t payload_length)
{
        uint8_t digest[SHA512_DIGEST_LENGTH];
        vsl_proto_sha512(command + VSL_PROTO_HEADER_SIZE, payload_length,
                         digest);
        memcpy(command + VSL_PROTO_HEADER_CHECKSUM_OFFSET, digest,
               VSL_PROTO_CHECKSUM_SIZE);
}

// Writes one complete command behind whatever the buffer already holds, so several can be queued
// in the same buffer.
void vsl_proto_add_command_va_list(vsl_buffer *buf, const char *command,
                                   std::span<const vsl_proto_value> values)
{
        // Kept as an offset and not a pointer, so it stays right if the buffer's storage moves
        // while it grows.
        size_t command_start = buf->length;

        vsl_proto_begin_command(buf, command);

        for (const vsl_proto_value &v : values) {
                if (v.kind == VSL_PROTO_ARGUMENT_END)
                        break;

                switch (v.kind) {
                case VSL_PROTO_ARGUMENT_8:
                        // Integer kinds share one wide value, and the cast keeps just the low bits
                        // that the field has room for.
                        vsl_proto_add_8(buf,
                                        static_cast<uint8_t>(v.value.integer));
                        break;
                case VSL_PROTO_ARGUMENT_16:
                        vsl_proto_add_16(
                            buf, static_cast<uint16_t>(v.value.integer));
                        break;
                case VSL_PROTO_ARGUMENT_32:
                        vsl_proto_add_32(
                            buf, static_cast<uint32_t>(v.value.integer));
                        break;
                case VSL_PROTO_ARGUMENT_64:
                        vsl_proto_add_64(buf, v.value.integer);
                        break;
                case VSL_PROTO_ARGUMENT_BOOL:
                        vsl_proto_add_bool(buf, v.value.integer != 0);
                        break;
                case VSL_PROTO_ARGUMENT_VAR_INT:
                        vsl_proto_add_var_int(buf, v.value.integer);
                        break;
                case VSL_PROTO_ARGUMENT_NETADDRESS:
                        vsl_proto_add_netaddress(buf, v.value.netaddress);
                        break;
                case VSL_PROTO_ARGUMENT_VAR_STR:
                        vsl_proto_add_var_str(buf, v.value.str);
                        break;
                case VSL_PROTO_ARGUMENT_VAR_INT_LIST:
                case VSL_PROTO_ARGUMENT_END:
                        // No vsl_proto_value_* builds a list; a hand-made
                        // one would produce a command no peer can read.
                        vsl_fatal("var_int lists cannot be encoded as a "
                                  "command argument");
                }
        }

        vsl_proto_end_command(buf, command_start);
}

void vsl_proto_add_command(vsl_buffer *buf, const char *command,
                           std::initializer_list<vsl_proto_value> values)
{
        vsl_proto_add_command_va_list(
            buf, command,
            std::span<const vsl_proto_value>(values.begin(), values.size()));
}

// Accepts a name only if it has a terminator within the field and nothing but zeros after it.
// "ping" followed by eight zeros passes; a name filling all 12 bytes, or one with a stray byte
// behind its first zero, does not. A field of all zeros passes too, so the caller must still match
// the name against the commands it knows.
bool vsl_proto_check_command_string(const uint8_t *command_string)
{
        const void *zero =
            memchr(command_string, 0, VSL_PROTO_COMMAND_NAME_SIZE);
        if (zero == nullptr)
                return false;

        for (const uint8_t *p = static_cast<const uint8_t *>(zero) + 1;
             p < command_string + VSL_PROTO_COMMAND_NAME_SIZE; p++) {
                if (*p != 0)
                        return false;
        }

        return true;
}

void vsl_proto_sha512(const void *data, size_t length,
                      uint8_t digest[VSL_PROTO_SHA512_SIZE])
{
        static_assert(VSL_PROTO_SHA512_SIZE == SHA512_DIGEST_LENGTH);
        SHA512_CTX ctx;
        SHA512_Init(&ctx);
        SHA512_Update(&ctx, data, length);
        SHA512_Final(digest, &ctx);
}

void vsl_proto_double_sha512(const void *data, size_t length,
                             uint8_t digest[VSL_PROTO_SHA512_SIZE])
{
        uint8_t first[SHA512_DIGEST_LENGTH];

        vsl_proto_sha512(data, length, first);
        vsl_proto_sha512(first, sizeof first, digest);
}

// Hashes twice with SHA-512 and keeps the leading VSL_PROTO_HASH_SIZE bytes. The second round is a
// function of its own, so a caller that already has the first digest need not hash the data again.
void vsl_proto_double_hash(const void *data, size_t length,
                           uint8_t hash[VSL_PROTO_HASH_SIZE])
{
        uint8_t first[SHA512_DIGEST_LENGTH];

        vsl_proto_sha512(data, length, first);
        vsl_proto_double_hash_of_digest(first, hash);
}

void vsl_proto_double_hash_of_digest(
    const uint8_t digest[VSL_PROTO_SHA512_SIZE],
    uint8_t hash[VSL_PROTO_HASH_SIZE])
{
        uint8_t second[SHA512_DIGEST_LENGTH];

        vsl_proto_sha512(digest, VSL_PROTO_SHA512_SIZE, second);
        memcpy(hash, second, VSL_PROTO_HASH_SIZE);
}

// SHA-512 followed by RIPEMD-160, the latter over the full 64-byte digest; the result is 20 bytes.
void vsl_proto_address_hash(const void *data, size_t length,
                            uint8_t hash[VSL_PROTO_ADDRESS_HASH_SIZE])
{
        uint8_t digest[SHA512_DIGEST_LENGTH];
        vsl_proto_sha512(data, length, digest);

        RIPEMD160_CTX ctx;
        RIPEMD160_Init(&ctx);
        RIPEMD160_Update(&ctx, digest, sizeof digest);
        RIPEMD160_Final(hash, &ctx);
}

// Returns the header's size, or -1 if it is cut short. The fixed fields take 8 + 8 + 4 bytes and
// the two var_ints 1 to 9 each, so the size lies between 22 and 38 and the body's start must be
// taken from the returned value.
ssize_t vsl_proto_get_object_header(const uint8_t *data, uint32_t length,
                                    vsl_proto_object_header *header)
{
        return vsl_proto_get_command(
            data, length,
            {vsl_proto_field_64(&header->nonce),
             vsl_proto_field_64(&header->expires_time),
             vsl_proto_field_32(&header->type),
             vsl_proto_field_var_int(&header->version),
             vsl_proto_field_var_int(&header->stream)});
}

void vsl_proto_add_object_header(vsl_buffer *buf,
                                 const vsl_proto_object_header *header)
{
        vsl_proto_add_64(buf, header->nonce);
        // The conversion keeps the bit pattern, so a negative time reads back unchanged through
        // the signed field.
        vsl_proto_add_64(buf, static_cast<uint64_t>(header->expires_time));
        vsl_proto_add_32(buf, header->type);
        vsl_proto_add_var_int(buf, header->version);
        vsl_proto_add_var_int(buf, header->stream);
}

bool vsl_proto_get_pubkey(bool decrypted, const uint8_t *data_start,
                          uint32_t message_length, vsl_proto_pubkey *pubkey)
{
        *pubkey = {};

        ssize_t header_length = vsl_proto_get_object_header(
            data_start, message_length, &pubkey->header);
        if (header_length < 0 ||
            pubkey->header.type != VSL_PROTO_INV_TYPE_PUBKEY)
                return false;

        cursor c{data_start + header_length,
                 message_length - static_cast<uint32_t>(header_length)};

        switch (pubkey->header.version) {
        case 2:
                // Bytes after the keys are ignored: old nodes sent none.
                if (c.remaining < pubkey_keys_size)
                        return false;
                pubkey->behaviours = vsl_proto_get_32(c.p);
                pubkey->public_signing_key = c.p + 4;
                pubkey->public_encryption_key =
                    c.p + 4 + VSL_PROTO_PUBLIC_KEY_SIZE;
                pubkey->pow_per_byte = VSL_PROTO_DEFAULT_DIFFICULTY;
                pubkey->pow_extra_bytes = VSL_PROTO_DEFAULT_DIFFICULTY;
                return true;
        case 3:
                break;
        case 4:
                pubkey->tag = c.p;
                if (!c.skip(tag_size))
                        return false;
                if (!decrypted) {
                        pubkey->encrypted_data = c.p;
                        pubkey->encrypted_data_length = c.remaining;
                        return true;
                }
                break;
        default:
                return false;
        }

        // Version 3, or a decrypted version 4 rebuilt as header, tag and
        // plain body: both sign everything after the nonce up to the
        // difficulty.
        pubkey->signed_data = data_start + VSL_PROTO_OBJECT_NONCE_SIZE;

        if (c.remaining < pubkey_keys_size)
                return false;
        pubkey->behaviours = vsl_proto_get_32(c.p);
        pubkey->public_signing_key = c.p + 4;
        pubkey->public_encryption_key = c.p + 4 + VSL_PROTO_PUBLIC_KEY_SIZE;
        c.skip(pubkey_keys_size);

        if (!c.var_int(&pubkey->pow_per_byte) ||
            !c.var_int(&pubkey->pow_extra_bytes))
                return false;

        pubkey->signed_data_length = c.p - pubkey->signed_data;

        uint64_t signature_length;
        if (!c.var_int(&signature_length) || signature_length != c.remaining)
                return false;

        pubkey->signature_length = signature_length;
        pubkey->signature = c.p;
        return true;
}

bool vsl_proto_get_decrypted_msg(const uint8_t *data, uint32_t data_length,
                                 vsl_proto_decrypted_msg *msg)
{
        *msg = {};
        cursor c{data, data_length};

        if (!get_sender(&c, msg))
                return false;

        msg->destination_ripe = c.p;
        if (!c.skip(VSL_PROTO_ADDRESS_HASH_SIZE) || !get_message(&c, msg))
                return false;

        if (!c.var_int(&msg->ack_length))
                return false;
        msg->ack = c.p;
        if (!c.skip(msg->ack_length))
                return false;

        return get_signature(&c, data, msg);
}

void vsl_proto_add_msg_plaintext(vsl_buffer *buf,
                                 const vsl_proto_decrypted_msg *msg)
{
        add_sender(buf, msg);
        vsl_buffer_append(buf, msg->destination_ripe,
                          VSL_PROTO_ADDRESS_HASH_SIZE);
        add_message(buf, msg);
}

bool vsl_proto_get_broadcast(const uint8_t *data, uint32_t length,
                             vsl_proto_broadcast *broadcast)
{
        *broadcast = {};

        ssize_t header_length =
            vsl_proto_get_object_header(data, length, &broadcast->header);
        if (header_length < 0 ||
            broadcast->header.type != VSL_PROTO_INV_TYPE_BROADCAST)
                return false;

        cursor c{data + header_length,
                 length - static_cast<uint32_t>(header_length)};

        switch (broadcast->header.version) {
        case 4:
                break;
        case 5:
                broadcast->tag = c.p;
                if (!c.skip(tag_size))
                        return false;
                break;
        default:
                return false;
        }

        broadcast->signed_header_length =
            c.p - (data + VSL_PROTO_OBJECT_EXPIRES_TIME_OFFSET);
        broadcast->encrypted_data = c.p;
        broadcast->encrypted_data_length = c.remaining;
        return true;
}

bool vsl_proto_get_decrypted_broadcast(const uint8_t *data, uint32_t length,
                                       vsl_proto_decrypted_broadcast *b)
{
        *b = {};
        cursor c{data, length};

        return get_sender(&c, b) && get_message(&c, b) &&
               get_signature(&c, data, b);
}

void vsl_proto_add_broadcast_plaintext(vsl_buffer *buf,
                                       const vsl_proto_decrypted_broadcast *b)
{
        add_sender(buf, b);
        add_message(buf, b);
}

// Appends the ack part of a msg: a length byte and then a complete "object" command that a
// recipient can send on as it is. Returns the offset of that command, behind the length byte, so
// the caller can find it in the buffer.
size_t vsl_proto_add_msg_ack(vsl_buffer *buf, int64_t expires_time,
                             uint64_t stream,
                             const uint8_t ack_data[VSL_PROTO_ACK_DATA_SIZE])
{
        // The length goes in front and is known only at the end.
        size_t length_offset = buf->length;
        // Placeholder, overwritten once the command is complete.
        vsl_proto_add_8(buf, 0);

        size_t start = buf->length;
        vsl_proto_begin_command(buf, "object");
        // The nonce is 0 here and the checksum is computed over it, so whoever stores a real nonce
        // later must call vsl_proto_set_command_checksum again.
        vsl_proto_object_header header = {
            .nonce = 0,
            .expires_time = expires_time,
            .type = VSL_PROTO_INV_TYPE_MSG,
            .version = 1,
            .stream = stream,
        };
        vsl_proto_add_object_header(buf, &header);
        vsl_buffer_append(buf, ack_data, VSL_PROTO_ACK_DATA_SIZE);
        vsl_proto_end_command(buf, start);

        // Counts the command's header as well as its payload, but not the length byte itself.
        size_t length = buf->length - start;
        // One var_int byte holds the length only below 253: even a stream
        // at a full var_int leaves room.
        vsl_assert(length < 253);
        // Addressed by offset because the appends since the placeholder may have moved the
        // buffer's data.
        buf->data[length_offset] = static_cast<uint8_t>(length);
        return start;
}
