#include "vsl-charset.h"

#include "vsl-util.h"

#include <cerrno>
#include <cstring>

#include <iconv.h>

const vsl_error_domain vsl_charset_error = {0};

namespace
{

// Windows-1252's bytes 0x80 to 0x9F; its other bytes above 0x7F are the
// Latin-1 code points of the same value. The five bytes it leaves undefined
// become the replacement character rather than invisible controls.
constexpr uint16_t windows_1252_high[32] = {
    0x20ac, 0xfffd, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,
    0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0xfffd, 0x017d, 0xfffd,
    0xfffd, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
    0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0xfffd, 0x017e, 0x0178,
};

// Longest unfinished character that iconv may hand back between calls;
// no charset in use has longer ones than UTF-8 and GB18030 (4 bytes).
constexpr size_t max_pending = 8;

// Free room made in the output before each iconv call.
constexpr size_t iconv_room = 256;

void append_code_point(vsl_buffer *out, uint32_t cp)
{
        if (cp < 0x80) {
                vsl_buffer_append_c(out, static_cast<int>(cp));
        } else if (cp < 0x800) {
                vsl_buffer_append_c(out, 0xc0 | (cp >> 6));
                vsl_buffer_append_c(out, 0x80 | (cp & 0x3f));
        } else {
                vsl_buffer_append_c(out, 0xe0 | (cp >> 12));
                vsl_buffer_append_c(out, 0x80 | ((cp >> 6) & 0x3f));
                vsl_buffer_append_c(out, 0x80 | (cp & 0x3f));
        }
}

void append_windows_1252(vsl_buffer *out, uint8_t byte)
{
        append_code_point(out, byte >= 0x80 && byte < 0xa0
                                   ? windows_1252_high[byte - 0x80]
                                   : byte);
}

// Length of the valid UTF-8 sequence at in (1 to 4), 0 when it is not
// valid, or -1 when the input ends before it could be told.
int utf8_sequence_length(const uint8_t *in, size_t length)
{
        uint8_t b = in[0];
        int n;
        uint8_t lo = 0x80, hi = 0xbf;
        if (b < 0x80)
                return 1;
        if (b >= 0xc2 && b <= 0xdf) {
                n = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
                n = 3;
                // No overlong forms, no surrogates.
                if (b == 0xe0)
                        lo = 0xa0;
                else if (b == 0xed)
                        hi = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
                n = 4;
                if (b == 0xf0)
                        lo = 0x90;
                else if (b == 0xf4)
                        hi = 0x8f;
        } else {
                return 0;
        }
        for (int i = 1; i < n; i++) {
                if (static_cast<size_t>(i) >= length)
                        return -1;
                uint8_t lower = i == 1 ? lo : 0x80, upper = i == 1 ? hi : 0xbf;
                if (in[i] < lower || in[i] > upper)
                        return 0;
        }
        return n;
}

} // namespace

struct vsl_charset_converter {
        // (iconv_t) -1 for text that declared no charset.
        iconv_t cd;
        // The charset's name, for messages.
        char *charset;
        // An unfinished character carried to the next call.
        uint8_t pending[max_pending];
        size_t n_pending;
};

bool vsl_charset_is_utf8(const char *charset)
{
        vsl_return_val_if_fail(charset != nullptr, false);
        for (const char *name : {"utf-8", "us-ascii"}) {
                size_t i = 0;
                while (name[i] != '\0' &&
                       vsl_ascii_tolower(charset[i]) == name[i])
                        i++;
                if (name[i] == '\0' && charset[i] == '\0')
                        return true;
        }
        return false;
}

vsl_charset_converter *vsl_charset_converter_new(const char *charset)
{
        iconv_t cd = reinterpret_cast<iconv_t>(-1);
        if (charset != nullptr) {
                cd = iconv_open("UTF-8", charset);
                if (cd == reinterpret_cast<iconv_t>(-1))
                        return nullptr;
        }

        auto *converter = vsl_new<vsl_charset_converter>();
        converter->cd = cd;
        converter->charset = vsl_strdup(charset != nullptr ? charset : "");
        converter->n_pending = 0;
        return converter;
}

namespace
{

// Without a declared charset: whole UTF-8 sequences are copied, other
// bytes read as Windows-1252. Returns the bytes used; an unfinished
// sequence at the end of the input is left when `final` is false.
size_t convert_undeclared(const uint8_t *in, size_t length, bool final,
                          vsl_buffer *out)
{
        size_t i = 0;
        while (i < length) {
                int n = utf8_sequence_length(in + i, length - i);
                if (n < 0 && !final)
                        break;
                if (n <= 0) {
                        append_windows_1252(out, in[i]);
                        i++;
                        continue;
                }
                vsl_buffer_append(out, in + i, n);
                i += n;
        }
        return i;
}

// Returns the bytes used, or -1 on text that is invalid in the charset.
ssize_t convert_iconv(vsl_charset_converter *converter, const uint8_t *in,
                      size_t length, vsl_buffer *out)
{
        char *inp = reinterpret_cast<char *>(const_cast<uint8_t *>(in));
        size_t left = length;
        while (left > 0) {
                vsl_buffer_ensure_size(out, out->length + iconv_room);
                char *outp = reinterpret_cast<char *>(out->data + out->length);
                size_t room = out->size - out->length;
                size_t ret = iconv(converter->cd, &inp, &left, &outp, &room);
                out->length = reinterpret_cast<uint8_t *>(outp) - out->data;
                if (ret != static_cast<size_t>(-1))
                        break;
                if (errno == E2BIG)
                        continue;
                if (errno == EINVAL)
                        break;
                return -1;
        }
        return length - left;
}

} // namespace

namespace
{

ssize_t convert_some(vsl_charset_converter *converter, const uint8_t *in,
                     size_t length, vsl_buffer *out)
{
        if (converter->cd == reinterpret_cast<iconv_t>(-1))
                return convert_undeclared(in, length, false, out);
        return convert_iconv(converter, in, length, out);
}

bool fail_invalid(vsl_charset_converter *converter, vsl_error **error)
{
        vsl_set_error(error, &vsl_charset_error, VSL_CHARSET_ERROR_INVALID_TEXT,
                      "The text is not valid in its charset “%s”",
                      converter->charset);
        return false;
}

} // namespace

bool vsl_charset_convert(vsl_charset_converter *converter, const uint8_t *in,
                         size_t length, vsl_buffer *out, vsl_error **error)
{
        vsl_return_val_if_fail(converter != nullptr && out != nullptr, false);

        if (length == 0)
                return true;

        if (converter->n_pending > 0) {
                // The carried bytes and enough of the new input to finish
                // any character go through one small buffer.
                uint8_t joined[2 * max_pending];
                size_t take = length < max_pending ? length : max_pending;
                size_t n_pending = converter->n_pending;
                memcpy(joined, converter->pending, n_pending);
                memcpy(joined + n_pending, in, take);
                ssize_t used =
                    convert_some(converter, joined, n_pending + take, out);
                if (used < 0)
                        return fail_invalid(converter, error);
                if (static_cast<size_t>(used) < n_pending) {
                        // Still unfinished: only possible when all of the
                        // input was taken, else the character is too long.
                        size_t left = n_pending + take - used;
                        if (take < length || left > max_pending)
                                return fail_invalid(converter, error);
                        memmove(converter->pending, joined + used, left);
                        converter->n_pending = left;
                        return true;
                }
                converter->n_pending = 0;
                in += used - n_pending;
                length -= used - n_pending;
        }

        ssize_t used =
            length > 0 ? convert_some(converter, in, length, out) : 0;
        if (used < 0 || length - used > max_pending)
                return fail_invalid(converter, error);
        memcpy(converter->pending, in + used, length - used);
        converter->n_pending = length - used;
        return true;
}

bool vsl_charset_convert_end(vsl_charset_converter *converter, vsl_buffer *out,
                             vsl_error **error)
{
        vsl_return_val_if_fail(converter != nullptr && out != nullptr, false);

        if (converter->cd == reinterpret_cast<iconv_t>(-1)) {
                convert_undeclared(converter->pending, converter->n_pending,
                                   true, out);
                converter->n_pending = 0;
                return true;
        }
        if (converter->n_pending > 0) {
                vsl_set_error(error, &vsl_charset_error,
                              VSL_CHARSET_ERROR_INVALID_TEXT,
                              "The text ends inside a character of its "
                              "charset “%s”",
                              converter->charset);
                return false;
        }
        // Stateful charsets (ISO-2022-JP) may end in a shift back.
        vsl_buffer_ensure_size(out, out->length + iconv_room);
        char *outp = reinterpret_cast<char *>(out->data + out->length);
        size_t room = out->size - out->length;
        iconv(converter->cd, nullptr, nullptr, &outp, &room);
        out->length = reinterpret_cast<uint8_t *>(outp) - out->data;
        return true;
}

void vsl_charset_converter_free(vsl_charset_converter *converter)
{
        if (converter == nullptr)
                return;
        if (converter->cd != reinterpret_cast<iconv_t>(-1))
                iconv_close(converter->cd);
        vsl_free(converter->charset);
        vsl_free(converter);
}
