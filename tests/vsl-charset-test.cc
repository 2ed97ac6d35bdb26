/*
 * Checks conversion of text in a named charset, or in none, to UTF-8. convert feeds the input to a
 * converter in pieces of a chosen size and then ends it, so a character cut between two pieces
 * must be held over and completed. The same text is run at several sizes and must give the same
 * result, or the same error message, each time.
 */
#include "vsl-charset.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace std::string_literals;

struct result {
        bool ok;
        std::string text;
        std::string message;
};

// Converts the input in chunks of `chunk` bytes (0: whole).
result convert(const char *charset, const std::string &in, size_t chunk)
{
        vsl_charset_converter *converter = vsl_charset_converter_new(charset);
        EXPECT_NE(converter, nullptr);
        vsl_buffer out;
        vsl_buffer_init(&out);
        vsl_error *error = nullptr;
        result r{true, "", ""};
        // One more than the input makes the loop take everything in a single pass.
        if (chunk == 0)
                chunk = in.size() + 1;
        // Stops after the first failure, so error is set at most once.
        for (size_t pos = 0; r.ok && pos < in.size(); pos += chunk) {
                std::string piece = in.substr(pos, chunk);
                r.ok = vsl_charset_convert(
                    converter, reinterpret_cast<const uint8_t *>(piece.data()),
                    piece.size(), &out, &error);
        }
        // Ending is what reveals an unfinished character, and it is skipped once a chunk has
        // failed.
        if (r.ok)
                r.ok = vsl_charset_convert_end(converter, &out, &error);
        // Copied out before the buffer is destroyed below.
        r.text.assign(reinterpret_cast<char *>(out.data), out.length);
        if (!r.ok) {
                EXPECT_EQ(error->domain, &vsl_charset_error);
                EXPECT_EQ(error->code, VSL_CHARSET_ERROR_INVALID_TEXT);
                r.message = error->message;
                vsl_error_free(error);
        }
        vsl_buffer_destroy(&out);
        vsl_charset_converter_free(converter);
        return r;
}

TEST(VslCharset, ConvertsToUtf8InAnySplit)
{
        // In the UTF-16LE case d83d and de00 are two halves of one character, U+1F600, and the s
        // suffix keeps the zero bytes. Without a charset, a lone e9 becomes é, while 81 has no
        // meaning in Windows-1252 and becomes the replacement character. The bytes ed a0 80 would
        // encode half a surrogate pair, which UTF-8 forbids, so each is converted on its own.
        struct {
                const char *charset;
                std::string in;
                std::string expected;
        } cases[] = {
            {"ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
            {"windows-1252", "\x80 \x93q\x94",
             "\xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d"},
            {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4",
             "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
            // Multi-byte characters cut by every split.
            {"Shift_JIS", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
            {"UTF-16LE", "a\0\x3d\xd8\x00\xde"s, "a\xf0\x9f\x98\x80"},
            // Without a charset: UTF-8 kept, other bytes Windows-1252, an
            // unfinished sequence at the end too.
            {nullptr, "a\xc3\xa9\xe9 \x80\x81 \xe2\x82",
             "a\xc3\xa9\xc3\xa9 \xe2\x82\xac\xef\xbf\xbd \xc3\xa2\xe2\x80\x9a"},
            {nullptr, "\xf0\x9f\x98\x80\xed\xa0\x80",
             "\xf0\x9f\x98\x80\xc3\xad\xc2\xa0\xe2\x82\xac"},
            {nullptr, "", ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.charset != nullptr ? c.charset : "(none)");
                for (size_t chunk : {0, 1, 2, 3}) {
                        SCOPED_TRACE(chunk);
                        result r = convert(c.charset, c.in, chunk);
                        EXPECT_TRUE(r.ok) << r.message;
                        EXPECT_TRUE(r.text == c.expected) << r.text;
                }
        }
}

TEST(VslCharset, RefusesTextInvalidInItsCharset)
{
        // The message must not depend on whether the text came whole or byte by byte.
        for (size_t chunk : {0, 1}) {
                result r = convert("UTF-8", "ok \xff", chunk);
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.message,
                          "The text is not valid in its charset “UTF-8”");

                // Three bytes are one full UTF-16 unit and half of another, so the input is only
                // known to be wrong when it ends.
                r = convert("UTF-16LE", "a\0b"s, chunk);
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.message, "The text ends inside a character of its "
                                     "charset “UTF-16LE”");
        }
        // An unknown name is refused when the converter is made, before any text is given.
        EXPECT_EQ(vsl_charset_converter_new("x-no-such-charset"), nullptr);
        EXPECT_TRUE(vsl_charset_is_utf8("UTF-8"));
        // ASCII text is already valid UTF-8, so it needs no conversion.
        EXPECT_TRUE(vsl_charset_is_utf8("us-ascii"));
        // The whole name has to match, so neither a longer nor a shorter one passes.
        EXPECT_FALSE(vsl_charset_is_utf8("utf8x"));
        EXPECT_FALSE(vsl_charset_is_utf8("utf-"));
}

} // namespace
