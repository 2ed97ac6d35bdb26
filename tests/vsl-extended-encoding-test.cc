/*
 * Checks a decoder that inflates a zlib stream, reads the msgpack map inside and yields a subject
 * and a body. The packing helpers write the map byte by byte, deflate compresses it, and decode
 * runs the decoder and copies the outcome into a plain struct that outlives the C buffers. The
 * table tests feed well-formed and broken inputs through that path, and the last test works at the
 * size limit for the expanded data.
 */
#include "vsl-extended-encoding.h"

#include <gtest/gtest.h>

#include <string>

#include <zlib.h>

namespace
{

using namespace std::string_literals;

// msgpack written out by hand, so the decoder is checked against the
// format and not against a second use of the same library.
std::string pack_str(const std::string &s, bool bin = false)
{
        // The header depends on the length in bytes, not characters, and each length field is
        // big-endian. A 70000-byte text (0x11170) gets the header db 00 01 11 70.
        std::string out;
        size_t n = s.size();
        // Binary strings take the form with a four-byte length however short they are, so
        // "message" becomes c6 00 00 00 07 and its seven bytes.
        if (bin) {
                out += "\xc6"s;
                for (int i = 3; i >= 0; i--)
                        out.push_back(static_cast<char>(n >> (8 * i)));
        } else if (n < 32) {
                // Short lengths sit in the low five bits of the tag itself: "body" starts with
                // 0xa4.
                out.push_back(static_cast<char>(0xa0 | n));
        } else if (n < 256) {
                out += "\xd9"s;
                out.push_back(static_cast<char>(n));
        } else if (n < 65536) {
                out += "\xda"s;
                out.push_back(static_cast<char>(n >> 8));
                out.push_back(static_cast<char>(n));
        } else {
                out += "\xdb"s;
                for (int i = 3; i >= 0; i--)
                        out.push_back(static_cast<char>(n >> (8 * i)));
        }
        return out + s;
}

// Writes just the map header, so the caller must append exactly n_pairs keys, each followed by its
// value. The count shares one byte with the tag and must stay below 16; three pairs give 0x83.
std::string pack_map(int n_pairs)
{
        return std::string(1, static_cast<char>(0x80 | n_pairs));
}

std::string deflate(const std::string &plain)
{
        // compressBound gives the worst case for this input. compress2 then overwrites size with
        // the length it really used, and the resize below drops the unused zero bytes that would
        // otherwise follow the stream.
        uLongf size = compressBound(plain.size());
        std::string out(size, '\0');
        EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                            reinterpret_cast<const Bytef *>(plain.data()),
                            plain.size(), 9),
                  Z_OK);
        out.resize(size);
        return out;
}

// Builds the uncompressed map of a complete message. The empty key holds the kind of object, here
// "message", and the other two pairs carry the text.
std::string message(const std::string &subject, const std::string &body)
{
        return pack_map(3) + pack_str("") + pack_str("message") +
               pack_str("subject") + pack_str(subject) + pack_str("body") +
               pack_str(body);
}

// Outcome of one decode. The code stays at -1 and the message stays empty when decoding succeeds.
struct result {
        bool ok;
        std::string subject, body;
        int code = -1;
        std::string message;
};

result decode(const std::string &data)
{
        vsl_buffer subject, body;
        vsl_buffer_init(&subject);
        vsl_buffer_init(&body);
        vsl_error *error = nullptr;
        result r;
        r.ok = vsl_extended_encoding_decode(
            reinterpret_cast<const uint8_t *>(data.data()), data.size(),
            &subject, &body, &error);
        // The buffers are not zero-terminated text, so the length decides how much is copied.
        r.subject.assign(reinterpret_cast<char *>(subject.data),
                         subject.length);
        r.body.assign(reinterpret_cast<char *>(body.data), body.length);
        if (!r.ok) {
                // A refusal has to come with an error from the decoder's own domain. Code and
                // message are copied before the error is freed.
                EXPECT_NE(error, nullptr);
                EXPECT_EQ(error->domain, &vsl_extended_encoding_error);
                r.code = error->code;
                r.message = error->message;
                vsl_error_free(error);
                // A failed decode must leave nothing behind in either output, even when the
                // subject was readable before the fault.
                EXPECT_TRUE(r.subject.empty() && r.body.empty());
        }
        vsl_buffer_destroy(&subject);
        vsl_buffer_destroy(&body);
        return r;
}

TEST(VslExtendedEncoding, DecodesMessages)
{
        // 70000 bytes is more than a 16-bit length can hold, so this body goes through the
        // four-byte length header.
        std::string long_body(70000, 'b');
        struct {
                const char *name;
                std::string packed;
                std::string subject, body;
        } cases[] = {
            {"plain", message("Hi", "Hello\n"), "Hi", "Hello\n"},
            {"utf-8 and long", message("Gr\xc3\xbc\xc3\x9f\x65", long_body),
             "Gr\xc3\xbc\xc3\x9f\x65", long_body},
            // Keys in any order, unknown keys skipped.
            {"reordered",
             pack_map(4) + pack_str("body") + pack_str("B") + pack_str("x") +
                 "\x01" + pack_str("") + pack_str("message") +
                 pack_str("subject") + pack_str("S"),
             "S", "B"},
            {"bin strings",
             pack_map(3) + pack_str("") + pack_str("message", true) +
                 pack_str("subject") + pack_str("S", true) + pack_str("body") +
                 pack_str("B", true),
             "S", "B"},
            {"no subject",
             pack_map(2) + pack_str("") + pack_str("message") +
                 pack_str("body") + pack_str("only body"),
             "", "only body"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                result r = decode(deflate(c.packed));
                ASSERT_TRUE(r.ok) << r.message;
                EXPECT_EQ(r.subject, c.subject);
                EXPECT_EQ(r.body, c.body);
        }
}

TEST(VslExtendedEncoding, RefusesWhatItCannotRead)
{
        // The "cut short" case drops the last three bytes of this stream. They belong to the
        // four-byte checksum that ends zlib data, so the fault lies in the compression layer
        // although the deflated data is complete.
        std::string good = deflate(message("s", "b"));
        struct {
                const char *name;
                std::string data;
                int code;
        } cases[] = {
            {"not zlib", "Subject:Hi\nBody:x",
             VSL_EXTENDED_ENCODING_ERROR_COMPRESSION},
            {"empty", "", VSL_EXTENDED_ENCODING_ERROR_COMPRESSION},
            {"cut short", good.substr(0, good.size() - 3),
             VSL_EXTENDED_ENCODING_ERROR_COMPRESSION},
            {"not a map", deflate("\x93\x01\x02\x03"),
             VSL_EXTENDED_ENCODING_ERROR_INVALID},
            {"no type", deflate(pack_map(1) + pack_str("body") + pack_str("b")),
             VSL_EXTENDED_ENCODING_ERROR_INVALID},
            {"type not text", deflate(pack_map(1) + pack_str("") + "\x07"),
             VSL_EXTENDED_ENCODING_ERROR_INVALID},
            {"body not text",
             deflate(pack_map(2) + pack_str("") + pack_str("message") +
                     pack_str("body") + "\x07"),
             VSL_EXTENDED_ENCODING_ERROR_INVALID},
            {"trailing bytes", deflate(message("s", "b") + "\xc0"),
             VSL_EXTENDED_ENCODING_ERROR_INVALID},
            {"truncated msgpack", deflate(message("s", "b").substr(0, 10)),
             VSL_EXTENDED_ENCODING_ERROR_INVALID},
            {"other kind",
             deflate(pack_map(1) + pack_str("") + pack_str("vote")),
             VSL_EXTENDED_ENCODING_ERROR_UNSUPPORTED_TYPE},
        };
        // The "truncated msgpack" case keeps ten bytes: the map header, the empty key and
        // "message" with its header. The map promises three pairs and ends after the first, inside
        // an intact zlib stream, so the code is INVALID and not COMPRESSION.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                result r = decode(c.data);
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.code, c.code) << r.message;
        }
        // Index 9 is the "other kind" row. A row inserted before it or a new order of the table
        // means changing this index.
        EXPECT_EQ(decode(cases[9].data).message,
                  "Objects of kind “vote” are not supported");
}

// A few kilobytes of zlib may claim gigabytes; expansion stops at the
// bound, and a message of exactly the bound still reads.
TEST(VslExtendedEncoding, BoundsTheExpansion)
{
        std::string head =
            pack_map(2) + pack_str("") + pack_str("message") + pack_str("body");
        // A str32 header is 5 bytes.
        size_t fill = VSL_EXTENDED_ENCODING_MAX_SIZE - head.size() - 5;
        // The head takes 15 bytes: 1 for the map, 1 for the empty key, 8 for "message" and 5 for
        // "body". With a limit of 1048576 the fill is 1048556 bytes.
        std::string exact = head + pack_str(std::string(fill, 'x'));
        ASSERT_EQ(exact.size(), VSL_EXTENDED_ENCODING_MAX_SIZE);

        result r = decode(deflate(exact));
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.body.size(), fill);

        // One more byte of body makes 1048577 bytes, the smallest size that must be refused.
        std::string over = head + pack_str(std::string(fill + 1, 'x'));
        r = decode(deflate(over));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, VSL_EXTENDED_ENCODING_ERROR_TOO_LARGE);

        // The expanded data starts with a zero byte, which is an integer in msgpack and no map.
        // Expecting TOO_LARGE instead of INVALID shows that the size limit is reported first.
        std::string bomb = deflate(std::string(64 * 1024 * 1024, '\0'));
        EXPECT_LT(bomb.size(), 100000u);
        r = decode(bomb);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, VSL_EXTENDED_ENCODING_ERROR_TOO_LARGE);
        EXPECT_EQ(r.message, "The message expands to more than 1048576 bytes");
}

} // namespace
