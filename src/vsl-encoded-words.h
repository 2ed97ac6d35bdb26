#ifndef VSL_ENCODED_WORDS_H
#define VSL_ENCODED_WORDS_H

#include "vsl-buffer.h"

#include <cstddef>
#include <cstdint>

enum vsl_encoded_words_encoding {
        VSL_ENCODED_WORDS_ENCODING_QUOTED_PRINTABLE = 0,
        VSL_ENCODED_WORDS_ENCODING_BASE64 = 1,
};

// Working record of one decode.
struct vsl_encoded_words_data {
        // Write position in the caller's buffer; never passes `in`.
        uint8_t *out;
        // Read position and the input bytes left after it.
        const uint8_t *in;
        size_t length;
        // Decoded bytes of the current encoded word.
        vsl_buffer decode_buf;
};

// Decodes the UTF-8 and US-ASCII encoded words of a header value in place
// and returns the new length, which is never larger. Cannot fail: a word it
// cannot decode is left as it was. The decoded bytes are not checked
// against the declared charset.
size_t vsl_encoded_words_decode(uint8_t *buffer, size_t length);

#endif
