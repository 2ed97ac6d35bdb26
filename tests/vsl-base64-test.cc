/*
 * Checks Base64 encoding and a decoder that takes its input in pieces. decode_chunks runs the
 * whole sequence of start, one decode call per chunk and a final end call, with the decoder's
 * state carried from call to call. It reports the collected bytes together with the call that
 * failed, so the tests can tell an error seen at once from one that only the end of the input
 * reveals. Encoder tests compare known texts, then feed the output back through the same helper.
 */
#include "vsl-base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Result of decoding a sequence of chunks: the bytes, or the index of the
// call that failed (chunks.size() for the final call).
struct decode_result {
        std::string bytes;
        // Stays -1 when no call failed, which no chunk index can equal.
        int failed_at = -1;
};

decode_result decode_chunks(const std::vector<std::string> &chunks)
{
        decode_result result;
        vsl_base64_data data;
        vsl_base64_decode_start(&data);

        for (size_t i = 0; i < chunks.size(); i++) {
                // Exactly the room the interface promises to need.
                size_t room = (chunks[i].size() + data.n_chars) / 4 * 3;
                // The room counts characters left over from earlier calls, and the division rounds
                // down to whole groups: one carried and three new characters give 4 / 4 * 3 = 3
                // bytes, while three in all give none. n_chars must therefore be read before the
                // call changes it.
                std::vector<uint8_t> out(room);
                vsl_error *error = nullptr;
                ssize_t got = vsl_base64_decode(
                    &data, reinterpret_cast<const uint8_t *>(chunks[i].data()),
                    chunks[i].size(), out.data(), &error);
                if (got < 0) {
                        EXPECT_NE(error, nullptr);
                        // A domain is identified by the address of its variable, so the pointers
                        // are compared.
                        EXPECT_EQ(error->domain, &vsl_base64_error);
                        EXPECT_EQ(error->code,
                                  VSL_BASE64_ERROR_INVALID_PADDING);
                        EXPECT_STREQ(error->message,
                                     "The padding in the base64-encoded "
                                     "data is invalid");
                        // The error belongs to the caller once it is set, so it is freed on each
                        // failing path.
                        vsl_error_free(error);
                        result.failed_at = static_cast<int>(i);
                        return result;
                }
                EXPECT_LE(static_cast<size_t>(got), room);
                result.bytes.append(reinterpret_cast<char *>(out.data()), got);
        }

        uint8_t tail[3];
        vsl_error *error = nullptr;
        // The last, padded group is settled only here, because a later chunk could still have
        // added to it. It gives at most two bytes.
        ssize_t got = vsl_base64_decode_end(&data, tail, &error);
        if (got < 0) {
                EXPECT_NE(error, nullptr);
                EXPECT_EQ(error->domain, &vsl_base64_error);
                vsl_error_free(error);
                result.failed_at = static_cast<int>(chunks.size());
                return result;
        }
        EXPECT_LE(got, 2);
        result.bytes.append(reinterpret_cast<char *>(tail), got);
        return result;
}

} // namespace

TEST(VslBase64, Decodes)
{
        using namespace std::string_literals;
        // Several cases are the same text cut at different places, and must give the same bytes.
        // In the AAAA case the s suffix keeps the three zero bytes, which a plain C string would
        // lose.
        struct {
                std::vector<std::string> chunks;
                std::string expected;
        } cases[] = {
            {{"YWJj"}, "abc"},
            {{"YQ=="}, "a"},
            {{"YWI="}, "ab"},
            {{""}, ""},
            {{}, ""},
            {{"Y", "WJ", "j"}, "abc"},
            {{"Y W\r\nJ\nj"}, "abc"},
            {{"YQ", "=", "="}, "a"},
            {{"YW", "I", "="}, "ab"},
            {{"YQ=", "=\r\n"}, "a"},
            {{"YQ==\r\n \r\n"}, "a"},
            // Bytes outside the alphabet are skipped, also between
            // padding characters.
            {{"!YW*Jj!"}, "abc"},
            {{"YQ=\n="}, "a"},
            {{"+/+/"}, "\xfb\xff\xbf"},
            {{"AAAA"}, "\0\0\0"s},
        };

        for (const auto &c : cases) {
                // The bars show in the trace where one chunk ended and the next began.
                std::string joined;
                for (const auto &s : c.chunks)
                        joined += s + "|";
                SCOPED_TRACE(joined);
                decode_result r = decode_chunks(c.chunks);
                EXPECT_EQ(r.failed_at, -1);
                EXPECT_EQ(r.bytes, c.expected);
        }
}

TEST(VslBase64, RejectsBadPadding)
{
        // For a single chunk, 0 means that the decode call refused it and 1 that the end call did.
        // A third '=' or data after full padding is wrong at once, but missing padding could still
        // arrive in a later chunk. In "YR==" the R is 17, binary 010001, and its low four bits
        // belong to no byte, so they must be zero; Q is 16 and passes.
        struct {
                std::vector<std::string> chunks;
                int failed_at;
        } cases[] = {
            // Non-zero unused bits in the final group.
            {{"YR=="}, 1},
            {{"YWJ="}, 1},
            // Too little or too much padding.
            {{"YQ="}, 1},
            {{"YQ==="}, 0},
            {{"YQ==", "="}, 1},
            {{"YQ=="}, -1},
            // Data after the padding.
            {{"YQ==YQ=="}, 0},
            {{"YQ==", "YQ=="}, 1},
            {{"YQ=", "x"}, 1},
            // Unpadded leftovers.
            {{"YWJ"}, 1},
            {{"Y"}, 1},
            {{"=="}, 1},
            {{"YWJj="}, 1},
        };

        for (const auto &c : cases) {
                std::string joined;
                for (const auto &s : c.chunks)
                        joined += s + "|";
                SCOPED_TRACE(joined);
                EXPECT_EQ(decode_chunks(c.chunks).failed_at, c.failed_at);
        }
}

TEST(VslBase64, NullErrorLocationStillFails)
{
        vsl_base64_data data;
        vsl_base64_decode_start(&data);
        uint8_t out[8];
        const uint8_t in[] = "YQ===";
        // The length 5 leaves out the literal's terminator. Callers who don't want the details may
        // pass null and rely on the return value.
        EXPECT_EQ(vsl_base64_decode(&data, in, 5, out, nullptr), -1);
}

TEST(VslBase64, EncodesWithPadding)
{
        struct {
                const char *in;
                const char *expected;
        } cases[] = {
            {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
            {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {"\xfb\xff\xbf", "+/+/"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.in);
                char out[16];
                size_t n = vsl_base64_encode(
                    reinterpret_cast<const uint8_t *>(c.in), strlen(c.in), out);
                // The string is built from the returned count, so no terminator is expected in
                // out.
                EXPECT_EQ(std::string(out, n), c.expected);
        }
}

TEST(VslBase64, EveryByteValueRoundTrips)
{
        std::string all;
        for (int i = 0; i < 256; i++)
                all.push_back(static_cast<char>(i));

        // 37 leaves a remainder of 1 when divided by 3, so successive lengths go through all three
        // padding cases: 0 needs none, 37 two characters and 74 one.
        for (size_t len = 0; len <= all.size(); len += 37) {
                SCOPED_TRACE(len);
                // Every started group of three bytes takes four characters: 37 bytes give 39 / 3 *
                // 4 = 52. There is no spare byte for a terminator.
                std::vector<char> text((len + 2) / 3 * 4);
                size_t n = vsl_base64_encode(
                    reinterpret_cast<const uint8_t *>(all.data()), len,
                    text.data());
                ASSERT_EQ(n, text.size());
                decode_result r = decode_chunks({std::string(text.data(), n)});
                EXPECT_EQ(r.failed_at, -1);
                EXPECT_EQ(r.bytes, all.substr(0, len));
        }
}
