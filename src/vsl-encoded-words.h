#ifndef VSL_ENCODED_WORDS_H
#define VSL_ENCODED_WORDS_H

#include "vsl-buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// Whether a header value of `length` bytes must be written as encoded
// words rather than raw: it is longer than max_raw_length, has a byte
// outside 32 to 127 (DEL passes), or holds "=?", which a reader would take
// for the start of an encoded word.
bool vsl_encoded_words_needed(const uint8_t *text, size_t length,
                              size_t max_raw_length);

// Writes text of at least one byte as encoded words (UTF-8, Base64) on
// folded header lines, each word but the last followed by "\n ". A UTF-8
// character is never split across two words; the bytes are not checked for
// being UTF-8. Stream errors are left to the caller.
void vsl_encoded_words_encode(const uint8_t *text, size_t length, FILE *out);

#endif
