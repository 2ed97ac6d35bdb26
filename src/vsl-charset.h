#ifndef VSL_CHARSET_H
#define VSL_CHARSET_H

// Streaming conversion of email text to UTF-8, the only charset that
// Bitmessage messages carry. Input may arrive in pieces split anywhere,
// also inside a multi-byte character: the result is the same as for one
// piece.

#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>

extern const vsl_error_domain vsl_charset_error;

enum vsl_charset_error {
        // Bytes that are no text in the declared charset.
        VSL_CHARSET_ERROR_INVALID_TEXT = 0,
};

struct vsl_charset_converter;

// Whether text declared as `charset` is passed on unchanged: UTF-8 and
// US-ASCII, in any letter case. Case-insensitive for A-Z only.
bool vsl_charset_is_utf8(const char *charset);

// A converter from `charset` (any name iconv knows) to UTF-8, or null when
// iconv does not know it. A null `charset` stands for text that declared
// none: valid UTF-8 stays as it is and every byte that is not part of a
// valid UTF-8 sequence is read as Windows-1252, which is what mail readers
// do with such text. Freed with vsl_charset_converter_free.
vsl_charset_converter *vsl_charset_converter_new(const char *charset);

// Appends the UTF-8 form of `length` bytes to `out`, keeping an unfinished
// character for the next call. On failure returns false with
// vsl_charset_error set; the converter may then only be freed.
bool vsl_charset_convert(vsl_charset_converter *converter, const uint8_t *in,
                         size_t length, vsl_buffer *out, vsl_error **error);

// Finishes the text: fails when it ended inside a character of a declared
// charset (without a declared one, the left-over bytes are read as
// Windows-1252).
bool vsl_charset_convert_end(vsl_charset_converter *converter, vsl_buffer *out,
                             vsl_error **error);

void vsl_charset_converter_free(vsl_charset_converter *converter);
using vsl_charset_converter_ptr =
    vsl_unique_ptr<vsl_charset_converter, vsl_charset_converter_free>;

#endif
