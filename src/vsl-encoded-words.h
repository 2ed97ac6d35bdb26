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
        // The decoded value, built apart: a word in another charset may
        // grow when it becomes UTF-8.
        vsl_buffer out;
        // Read position and the input bytes left after it.
        const uint8_t *in;
        size_t length;
        // Decoded bytes of the current encoded word.
        vsl_buffer decode_buf;
        // The same in UTF-8, when its charset is another.
        vsl_buffer convert_buf;
};

// Decodes the encoded words of the header value in `value`, replacing it
// with the result in UTF-8 (words in UTF-8 and US-ASCII are taken as they
// are; words in any other charset that iconv knows are converted; an
// RFC 2231 language tag is ignored). Cannot fail: a word it cannot decode
// or convert is left as it was.
void vsl_encoded_words_decode(vsl_buffer *value);

#endif
