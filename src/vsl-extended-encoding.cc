/*
 * Expands a zlib stream holding one msgpack map and appends the map's subject and body text to the
 * caller's buffers. The data passes through stages in a fixed order: bounded inflation into a
 * temporary buffer, a structural scan, unpacking by msgpack-c, then lookup and type checks on the
 * map's entries. A stage that rejects the data records an error and ends the decode with false.
 * Both output buffers are written only after the last check, so a failed decode leaves them as
 * they were.
 */
#include "vsl-extended-encoding.h"

#include "vsl-util.h"

#include <cstring>
#include <memory>

#include <msgpack.h>
#include <zlib.h>

const vsl_error_domain vsl_extended_encoding_error = {0};

namespace
{

// Returns false in every case, so a caller can record the error and leave in a single return
// statement.
[[gnu::format(printf, 3, 4)]] bool fail(vsl_error **error, int code,
                                        const char *format, ...)
{
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(error, &vsl_extended_encoding_error, code, format,
                              ap);
        va_end(ap);
        return false;
}

// Only for a stream that `inflateInit` accepted; when that call fails, the bare struct is deleted
// directly instead.
void inflate_stream_free(z_stream *stream)
{
        inflateEnd(stream);
        delete stream;
}
using inflate_stream_ptr = vsl_unique_ptr<z_stream, inflate_stream_free>;

// Expands the zlib stream into `out`, stopping as soon as the output would
// pass the bound, so a bomb costs at most that much memory.
bool inflate_bounded(const uint8_t *data, size_t length, vsl_buffer *out,
                     vsl_error **error)
{
        auto *raw = new z_stream{};
        if (inflateInit(raw) != Z_OK) {
                delete raw;
                return fail(error, VSL_EXTENDED_ENCODING_ERROR_COMPRESSION,
                            "The compressed message could not be expanded");
        }
        inflate_stream_ptr stream(raw);

        // zlib counts in 32-bit units; the bound is far below that.
        static_assert(VSL_EXTENDED_ENCODING_MAX_SIZE < UINT32_MAX);
        // Input is set once, because zlib advances `next_in` and `avail_in` itself between calls;
        // only the output side is renewed in each round. The cast is needed for zlib's non-const
        // field, and inflating only reads through it.
        stream->next_in = const_cast<Bytef *>(data);
        stream->avail_in = static_cast<uInt>(
            length < UINT32_MAX ? length : static_cast<size_t>(UINT32_MAX));

        for (;;) {
                if (out->length >= VSL_EXTENDED_ENCODING_MAX_SIZE) {
                        // One more byte would tell a stream that ends exactly
                        // at the bound from one that goes on.
                        uint8_t extra;
                        // zlib may fill the last output byte before it has processed the stream's
                        // trailer, so a stream of exactly the maximum size can arrive here
                        // unfinished. It is accepted when this call reaches the end and leaves the
                        // spare byte unused.
                        stream->next_out = &extra;
                        stream->avail_out = 1;
                        int ret = inflate(stream.get(), Z_NO_FLUSH);
                        if (ret == Z_STREAM_END && stream->avail_out == 1)
                                return true;
                        return fail(error,
                                    VSL_EXTENDED_ENCODING_ERROR_TOO_LARGE,
                                    "The message expands to more than %zu "
                                    "bytes",
                                    VSL_EXTENDED_ENCODING_MAX_SIZE);
                }

                // Doubles the output each time it fills: 4096 bytes, then 8192, then 16384, with
                // the last step cut to what the bound still allows. The check above ensures that
                // at least one byte of room remains.
                size_t room = out->length < 4096 ? 4096 : out->length;
                if (room > VSL_EXTENDED_ENCODING_MAX_SIZE - out->length)
                        room = VSL_EXTENDED_ENCODING_MAX_SIZE - out->length;
                vsl_buffer_ensure_size(out, out->length + room);
                stream->next_out = out->data + out->length;
                stream->avail_out = static_cast<uInt>(room);

                int ret = inflate(stream.get(), Z_NO_FLUSH);
                // Counted before the result is examined, since the call that reports the end of
                // the stream may also have produced bytes.
                out->length += room - stream->avail_out;

                if (ret == Z_STREAM_END)
                        return true;
                // Z_BUF_ERROR with output room left means the input ran out
                // before the stream's end.
                if (ret != Z_OK ||
                    (stream->avail_in == 0 && stream->avail_out != 0))
                        return fail(error,
                                    VSL_EXTENDED_ENCODING_ERROR_COMPRESSION,
                                    "The compressed message is damaged or "
                                    "cut short");
        }
}

bool is_key(const msgpack_object &key, const char *name)
{
        size_t length = strlen(name);
        // An empty string's pointer may be null.
        return key.type == MSGPACK_OBJECT_STR && key.via.str.size == length &&
               (length == 0 || memcmp(key.via.str.ptr, name, length) == 0);
}

// Strings are text; the reference client's older versions wrote them as
// raw bytes, which msgpack calls bin.
bool get_text(const msgpack_object &value, const char **text, size_t *length)
{
        // The text has no terminator, so it must be used together with its length. For other types
        // both outputs stay unset.
        if (value.type == MSGPACK_OBJECT_STR) {
                *text = value.via.str.ptr;
                *length = value.via.str.size;
                return true;
        }
        if (value.type == MSGPACK_OBJECT_BIN) {
                *text = value.via.bin.ptr;
                *length = value.via.bin.size;
                return true;
        }
        return false;
}

// Big-endian, as msgpack stores its lengths: the bytes 01 02 give 258.
uint64_t read_be(const uint8_t *p, int n)
{
        uint64_t value = 0;
        for (int i = 0; i < n; i++)
                value = value << 8 | p[i];
        return value;
}

// Whether the bytes are exactly one msgpack object. msgpack-c allocates
// room for an array or map by the count the data claims, so a few bytes
// claiming four billion elements would make it ask for tens of gigabytes;
// here every element must have at least its one byte left, which bounds
// what it allocates by the size of the data.
bool msgpack_well_formed(const uint8_t *data, size_t length)
{
        size_t pos = 0;
        // Number of objects still to be read, starting with the root. Each header takes one off
        // and adds its children, so nesting needs no recursion. For 81 a1 61 01, a map of one
        // pair, it goes from 1 to 2 at the map, to 1 after the one-letter key and to 0 after the
        // value, with `pos` at 4.
        uint64_t pending = 1;
        while (pending > 0) {
                if (pos >= length)
                        return false;
                pending--;
                uint8_t b = data[pos++];
                uint64_t skip = 0, items = 0;
                int n;
                // Small integers, nil, false and true are complete in this one byte, so nothing is
                // skipped. The branches below rely on their order: each gives only the upper end
                // of its range, the lower end following from the tests before it.
                if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 ||
                    b == 0xc3) {
                } else if (b <= 0x8f) {
                        items = 2 * (b & 0x0f);
                } else if (b <= 0x9f) {
                        items = b & 0x0f;
                } else if (b <= 0xbf) {
                        skip = b & 0x1f;
                } else if (b == 0xc1) {
                        // The msgpack format never uses this byte.
                        return false;
                } else if (b >= 0xc4 && b <= 0xc9) {
                        // bin 8/16/32, ext 8/16/32 (with a type byte).
                        static constexpr int sizes[] = {1, 2, 4, 1, 2, 4};
                        n = sizes[b - 0xc4];
                        if (length - pos < static_cast<size_t>(n))
                                return false;
                        // The ext type byte isn't part of the stored length: c7 03 skips 4 bytes,
                        // the type and three of data.
                        skip = read_be(data + pos, n) + (b >= 0xc7 ? 1 : 0);
                        pos += n;
                } else if (b <= 0xd3) {
                        // float 32/64, uint and int 8 to 64.
                        static constexpr int sizes[] = {4, 8, 1, 2, 4,
                                                        8, 1, 2, 4, 8};
                        skip = sizes[b - 0xca];
                } else if (b <= 0xd8) {
                        // The fixext forms hold 1, 2, 4, 8 or 16 bytes after their type byte, so
                        // d8 skips 17.
                        skip = 1 + (1u << (b - 0xd4));
                } else {
                        // str 8/16/32, array 16/32, map 16/32.
                        static constexpr int sizes[] = {1, 2, 4, 2, 4, 2, 4};
                        n = sizes[b - 0xd9];
                        if (length - pos < static_cast<size_t>(n))
                                return false;
                        uint64_t count = read_be(data + pos, n);
                        pos += n;
                        // Strings are skipped as bytes, while arrays and maps add objects to read.
                        // A map counts keys and values separately: de 00 02 adds four. The 64-bit
                        // count keeps the doubling of a 32-bit length from wrapping.
                        if (b <= 0xdb)
                                skip = count;
                        else
                                items = b <= 0xdd ? count : 2 * count;
                }
                // `pos` never exceeds `length`, so the subtraction can't wrap. Each container is
                // compared with the remaining bytes on its own; when several together claim too
                // much, the loop runs out of data and fails at its top.
                if (skip > length - pos || items > length - pos)
                        return false;
                pos += skip;
                pending += items;
        }
        // Bytes left over after the root object make the data invalid.
        return pos == length;
}

using zone_ptr = vsl_unique_ptr<msgpack_zone, msgpack_zone_free>;

} // namespace

bool vsl_extended_encoding_decode(const uint8_t *data, size_t length,
                                  vsl_buffer *subject, vsl_buffer *body,
                                  vsl_error **error)
{
        vsl_return_val_if_fail(data != nullptr || length == 0, false);
        vsl_return_val_if_fail(subject != nullptr && body != nullptr, false);

        vsl_buffer plain;
        vsl_buffer_init(&plain);
        // Releases the buffer's storage on every return below; the `vsl_buffer` itself is on the
        // stack.
        vsl_unique_ptr<vsl_buffer, vsl_buffer_destroy> plain_owner(&plain);
        if (!inflate_bounded(data, length, &plain, error))
                return false;

        if (!msgpack_well_formed(plain.data, plain.length))
                return fail(error, VSL_EXTENDED_ENCODING_ERROR_INVALID,
                            "The message is not a msgpack map");

        // Holds the memory of the unpacked tree. `root` and the pointers taken from it are good
        // only while this zone and `plain` exist, so the text has to be copied out before
        // returning.
        zone_ptr zone(msgpack_zone_new(MSGPACK_ZONE_CHUNK_SIZE));
        if (zone == nullptr)
                vsl_fatal("Memory exhausted");
        msgpack_object root;
        size_t offset = 0;
        msgpack_unpack_return ret =
            msgpack_unpack(reinterpret_cast<const char *>(plain.data),
                           plain.length, &offset, zone.get(), &root);
        // msgpack-c also says it is out of memory when the data nests
        // deeper than its fixed stack: that is refused like bad data.
        if (ret != MSGPACK_UNPACK_SUCCESS || root.type != MSGPACK_OBJECT_MAP)
                return fail(error, VSL_EXTENDED_ENCODING_ERROR_INVALID,
                            "The message is not a msgpack map");

        // Null stands for an entry that the map lacks. Unknown keys are passed over, and when a
        // key occurs twice the later value wins.
        const msgpack_object *type = nullptr;
        const msgpack_object *subject_value = nullptr;
        const msgpack_object *body_value = nullptr;
        for (uint32_t i = 0; i < root.via.map.size; i++) {
                const msgpack_object_kv &kv = root.via.map.ptr[i];
                if (is_key(kv.key, ""))
                        type = &kv.val;
                else if (is_key(kv.key, "subject"))
                        subject_value = &kv.val;
                else if (is_key(kv.key, "body"))
                        body_value = &kv.val;
        }

        const char *type_text;
        size_t type_length;
        if (type == nullptr || !get_text(*type, &type_text, &type_length))
                return fail(error, VSL_EXTENDED_ENCODING_ERROR_INVALID,
                            "The message does not say what kind it is");
        if (type_length != 7 || memcmp(type_text, "message", 7) != 0) {
                // The text pointer may be null when the length is zero, so the format gets a valid
                // one.
                if (type_length == 0)
                        type_text = "";
                // The precision is required because the text isn't terminated. It also limits what
                // is quoted: a kind of 200 bytes shows its first 64.
                return fail(
                    error, VSL_EXTENDED_ENCODING_ERROR_UNSUPPORTED_TYPE,
                    "Objects of kind “%.*s” are not supported",
                    static_cast<int>(type_length > 64 ? 64 : type_length),
                    type_text);
        }

        // A missing subject or body isn't an error and counts as empty, whereas one that is
        // present with a non-text type fails the decode.
        const char *subject_text = "", *body_text = "";
        size_t subject_length = 0, body_length = 0;
        if ((subject_value != nullptr &&
             !get_text(*subject_value, &subject_text, &subject_length)) ||
            (body_value != nullptr &&
             !get_text(*body_value, &body_text, &body_length)))
                return fail(error, VSL_EXTENDED_ENCODING_ERROR_INVALID,
                            "The message's subject or body is not text");

        // Text is added after whatever the buffers already hold, with its bytes not checked for
        // being UTF-8.
        vsl_buffer_append(subject, subject_text, subject_length);
        vsl_buffer_append(body, body_text, body_length);
        return true;
}
