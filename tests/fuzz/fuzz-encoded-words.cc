#include "vsl-encoded-words.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Decoding works in place in an exact-size copy and never makes the text
// longer; text without "=?" is left as it is.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        auto *buf = new uint8_t[size ? size : 1];
        if (size)
                memcpy(buf, data, size);

        size_t n = vsl_encoded_words_decode(buf, size);
        if (n > size)
                abort();

        bool has_start = false;
        for (size_t i = 0; i + 1 < size; i++)
                has_start |= data[i] == '=' && data[i + 1] == '?';
        if (!has_start && (n != size || (size && memcmp(buf, data, size))))
                abort();

        delete[] buf;
        return 0;
}
