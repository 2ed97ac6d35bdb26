/*
 * Splits a Content-Type value into its media type and attributes in one forward pass. A table
 * built at compile time gives the classes of each byte value, and the append helpers use it to
 * copy text into a buffer while they advance the read position, with null as their sign of a
 * syntax error. The parse loop terminates the pieces in that buffer and hands them to the
 * callbacks as it goes, so callbacks may already have run when a later error makes the result
 * false.
 */
#include "vsl-parse-content-type.h"

#include "vsl-buffer.h"

#include <array>
#include <cstdint>

namespace
{

// Character classes of the basic HTTP/1.1 rules.
enum http_char_class : uint16_t {
        HTTP_CHAR = 1 << 0,
        HTTP_UPALPHA = 1 << 1,
        HTTP_LOALPHA = 1 << 2,
        HTTP_ALPHA = 1 << 3,
        HTTP_DIGIT = 1 << 4,
        HTTP_CTL = 1 << 5,
        HTTP_CR = 1 << 6,
        HTTP_LF = 1 << 7,
        HTTP_SP = 1 << 8,
        HTTP_HT = 1 << 9,
        HTTP_HEX = 1 << 10,
        HTTP_OCTET = 1 << 11,
        HTTP_SEPARATOR = 1 << 12,
        HTTP_TEXT = 1 << 13,
        HTTP_TOKEN = 1 << 14,
        // Takes the top bit of uint16_t; one more class would need a wider type here, in the table
        // and in the class argument of the lookup.
        HTTP_SPACE = 1 << 15,
};

constexpr bool is_separator(int ch)
{
        // The loop ends at the literal's terminator before comparing it, so byte 0 is not a
        // separator.
        for (const char *p = "()<>@,;:\\\"/[]?={} \t"; *p; p++) {
                if (*p == ch)
                        return true;
        }
        return false;
}

constexpr std::array<uint16_t, 256> make_http_char_table()
{
        std::array<uint16_t, 256> table{};

        for (int ch = 0; ch < 256; ch++) {
                uint16_t flags = HTTP_OCTET;
                bool ctl = ch < 32 || ch == 127;

                if (ch < 128)
                        flags |= HTTP_CHAR;
                if (ch >= 'A' && ch <= 'Z')
                        flags |= HTTP_UPALPHA | HTTP_ALPHA;
                if (ch >= 'a' && ch <= 'z')
                        flags |= HTTP_LOALPHA | HTTP_ALPHA;
                if (ch >= '0' && ch <= '9')
                        flags |= HTTP_DIGIT | HTTP_HEX;
                if ((ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f'))
                        flags |= HTTP_HEX;
                if (ctl)
                        flags |= HTTP_CTL;
                if (ch == '\r')
                        flags |= HTTP_CR | HTTP_SPACE;
                if (ch == '\n')
                        flags |= HTTP_LF | HTTP_SPACE;
                if (ch == ' ')
                        flags |= HTTP_SP | HTTP_SPACE;
                if (ch == '\t')
                        flags |= HTTP_HT | HTTP_SPACE;
                if (is_separator(ch))
                        flags |= HTTP_SEPARATOR;
                // Bytes 128 to 255 count as text, and so do CR and LF, so a quoted string may hold
                // raw line breaks.
                if (!ctl || ch == '\t' || ch == '\n' || ch == '\r')
                        flags |= HTTP_TEXT;
                // Byte 0 is a control and thus neither token, text nor space, which is what stops
                // the scanning loops at the end of the input.
                if (ch < 128 && !ctl && !is_separator(ch))
                        flags |= HTTP_TOKEN;

                table[ch] = flags;
        }

        return table;
}

constexpr std::array<uint16_t, 256> http_char_table = make_http_char_table();

static_assert(http_char_table['a'] & HTTP_TOKEN);
static_assert(!(http_char_table['/'] & HTTP_TOKEN));
static_assert(!(http_char_table[0x80] & HTTP_TOKEN));
static_assert(http_char_table[0x80] & HTTP_TEXT);
static_assert(!(http_char_table[0x7f] & HTTP_TEXT));

bool is(const char *p, uint16_t char_class)
{
        // Plain char may be signed: without the cast, byte 0x80 could become index -128.
        return http_char_table[static_cast<uint8_t>(*p)] & char_class;
}

const char *skip_space(const char *p)
{
        while (is(p, HTTP_SPACE))
                p++;
        return p;
}

// Appends a non-empty run of token bytes; returns the position after it or
// null when there is none.
const char *append_token(const char *p, vsl_buffer *buf)
{
        const char *start = p;
        while (is(p, HTTP_TOKEN))
                p++;
        if (p == start)
                return nullptr;
        vsl_buffer_append(buf, start, p - start);
        return p;
}

// Appends the contents of the quoted string after the opening quote at p;
// returns the position after the closing quote or null.
const char *append_quoted_string(const char *p, vsl_buffer *buf)
{
        for (p++;; p++) {
                // The quote and the backslash are text too, so both must be tested before the text
                // class. An immediate closing quote gives an empty value.
                if (*p == '"')
                        return p + 1;
                // Only the byte after the backslash is appended: a\"b becomes a"b. A byte above
                // 127 passes bare but not escaped.
                if (*p == '\\') {
                        p++;
                        // The terminator is no CHAR to escape.
                        if (*p == '\0' || !is(p, HTTP_CHAR))
                                return nullptr;
                } else if (!is(p, HTTP_TEXT)) {
                        return nullptr;
                }
                vsl_buffer_append_c(buf, *p);
        }
}

bool parse(const char *p, vsl_parse_content_type_type_cb type_cb,
           vsl_parse_content_type_attribute_cb attribute_cb, void *user_data,
           vsl_buffer *buf)
{
        p = skip_space(p);

        p = append_token(p, buf);
        // No space is allowed around the slash.
        if (p == nullptr || *p != '/')
                return false;
        vsl_buffer_append_c(buf, '/');
        p = append_token(p + 1, buf);
        if (p == nullptr)
                return false;
        vsl_buffer_append_c(buf, '\0');

        if (!type_cb(reinterpret_cast<char *>(buf->data), user_data))
                return false;

        while (true) {
                p = skip_space(p);
                // Trailing space is accepted, but a trailing semicolon is not, as a token must
                // follow it.
                if (*p == '\0')
                        return true;
                if (*p != ';')
                        return false;
                p = skip_space(p + 1);

                // Reuses the storage, so strings given to the previous callback are overwritten
                // from here on.
                vsl_buffer_set_length(buf, 0);
                p = append_token(p, buf);
                if (p == nullptr || *p != '=')
                        return false;
                vsl_buffer_append_c(buf, '\0');
                // An offset, not a pointer, because later appends may move the data. For
                // charset=utf-8 the name takes 7 bytes and its terminator 1, so the value starts
                // at 8.
                size_t value_start = buf->length;

                p++;
                // An unquoted value needs at least one token byte: a= fails, while a="" passes an
                // empty string.
                p = *p == '"' ? append_quoted_string(p, buf)
                              : append_token(p, buf);
                if (p == nullptr)
                        return false;
                vsl_buffer_append_c(buf, '\0');

                const char *text = reinterpret_cast<char *>(buf->data);
                if (!attribute_cb(text, text + value_start, user_data))
                        return false;
        }
}

} // namespace

bool vsl_parse_content_type(const char *header_value,
                            vsl_parse_content_type_type_cb type_cb,
                            vsl_parse_content_type_attribute_cb attribute_cb,
                            void *user_data)
{
        // Owned here so that each early return of the parse still reaches the one destroy call.
        vsl_buffer buf;
        vsl_buffer_init(&buf);

        bool ok = parse(header_value, type_cb, attribute_cb, user_data, &buf);

        vsl_buffer_destroy(&buf);
        return ok;
}
