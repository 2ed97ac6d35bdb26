/*
 * Checks the decoder for format=flowed text, which joins lines that end in a space. One helper
 * feeds a text in pieces through start, decode and end, and the test demands the same output for
 * each way of cutting it.
 */
#include "vsl-flowed.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Decodes the text in pieces of chunk bytes; 0 means in one piece. The decoder state in data
// carries over from piece to piece, so a line end or quote mark may fall on a cut.
std::string unflow(const std::string &in, bool delsp, size_t chunk)
{
        vsl_flowed_data data;
        vsl_flowed_decode_start(&data, delsp);
        vsl_buffer out;
        vsl_buffer_init(&out);
        if (chunk == 0)
                chunk = in.size() + 1;
        for (size_t pos = 0; pos < in.size(); pos += chunk) {
                std::string piece = in.substr(pos, chunk);
                vsl_flowed_decode(
                    &data, reinterpret_cast<const uint8_t *>(piece.data()),
                    piece.size(), &out);
        }
        // Must come after the last piece and before the output is read, since the end call may
        // still write to the buffer.
        vsl_flowed_decode_end(&data, &out);
        std::string result(reinterpret_cast<char *>(out.data), out.length);
        vsl_buffer_destroy(&out);
        return result;
}

TEST(VslFlowed, JoinsWrappedLinesInAnySplit)
{
        // With delsp the space before the line end is dropped on joining, but just one: "two  "
        // followed by "spaces" keeps a single space.
        struct {
                const char *in;
                bool delsp;
                const char *expected;
        } cases[] = {
            {"one \ntwo \nthree\nfour\n", false, "one two three\nfour\n"},
            {"spa \nce\n", true, "space\n"},
            {"two  \nspaces\n", true, "two spaces\n"},
            {"crlf \r\nends\r\n", false, "crlf ends\r\n"},
            // Space-stuffing goes; quote marks are written once.
            {" From here\n  indented\n", false, "From here\n indented\n"},
            {"> a \n> b\n>> c \n>>d\n", false, "> a b\n>> c d\n"},
            // A change of depth ends the paragraph, keeping the space.
            {"> a \nb\n", false, "> a \nb\n"},
            {">\n>> \n", false, ">\n>>\n"},
            // The signature separator is never joined.
            {"-- \nAlice\n", false, "-- \nAlice\n"},
            {"--  \nx\n", false, "--  x\n"},
            {"> -- \n> x\n", false, "> -- \n> x\n"},
            // The last line: without a line end, or wrapped.
            {"no end", false, "no end"},
            {"ends wrapped \n", false, "ends wrapped \n"},
            {"a\rb \nc\n", false, "a\rb c\n"},
            {"", false, ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.in);
                for (size_t chunk : {0, 1, 2}) {
                        SCOPED_TRACE(chunk);
                        EXPECT_EQ(unflow(c.in, c.delsp, chunk), c.expected);
                }
        }
}

} // namespace
