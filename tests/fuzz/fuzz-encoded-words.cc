#include "vsl-encoded-words.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Decoding reads an exact-size copy; text without "=?" is left as it is.
// Words in other charsets go through iconv, so the fuzzer reaches the
// conversion of hostile bytes too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_buffer_set_size(&buf, size);
        vsl_buffer_append(&buf, data, size);

        vsl_encoded_words_decode(&buf);

        bool has_start = false;
        for (size_t i = 0; i + 1 < size; i++)
                has_start |= data[i] == '=' && data[i + 1] == '?';
        if (!has_start &&
            (buf.length != size || (size && memcmp(buf.data, data, size))))
                abort();

        vsl_buffer_destroy(&buf);
        return 0;
}
