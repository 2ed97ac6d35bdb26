#include "vsl-charset.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The first byte picks the charset (or none) and the size of the pieces;
// the rest is the text. Conversion in pieces must agree with one piece.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        static const char *const charsets[] = {
            nullptr,  "ISO-8859-1", "WINDOWS-1252", "KOI8-R",      "UTF-8",
            "UTF-16", "SHIFT_JIS",  "GB18030",      "ISO-2022-JP",
        };
        if (size == 0)
                return 0;
        const char *charset = charsets[data[0] % 9];
        size_t step = data[0] / 9 % 7 + 1;
        data++;
        size_t length = size - 1;

        vsl_buffer whole, pieces;
        vsl_buffer_init(&whole);
        vsl_buffer_init(&pieces);

        vsl_charset_converter *a = vsl_charset_converter_new(charset);
        vsl_charset_converter *b = vsl_charset_converter_new(charset);
        if (a == nullptr || b == nullptr)
                abort();
        bool ok_whole = vsl_charset_convert(a, data, length, &whole, nullptr) &&
                        vsl_charset_convert_end(a, &whole, nullptr);
        bool ok_pieces = true;
        for (size_t pos = 0; ok_pieces && pos < length; pos += step) {
                size_t n = length - pos < step ? length - pos : step;
                ok_pieces =
                    vsl_charset_convert(b, data + pos, n, &pieces, nullptr);
        }
        ok_pieces = ok_pieces && vsl_charset_convert_end(b, &pieces, nullptr);

        // Stateless charsets must agree exactly; without a charset the text
        // is always taken.
        if (charset == nullptr && !ok_whole)
                abort();
        if (ok_whole && ok_pieces &&
            (whole.length != pieces.length ||
             (whole.length && memcmp(whole.data, pieces.data, whole.length))))
                abort();

        vsl_charset_converter_free(a);
        vsl_charset_converter_free(b);
        vsl_buffer_destroy(&whole);
        vsl_buffer_destroy(&pieces);
        return 0;
}
