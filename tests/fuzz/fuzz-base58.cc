// Base58 text from outside: decoding never writes past the output and
// gives back the digits it read.
#include "vsl-base58.h"

#include "vsl-util.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size == 0)
                return 0;

        // The first byte picks the room for the output.
        size_t room = data[0] % 48;
        const char *text = reinterpret_cast<const char *>(data + 1);
        size_t length = size - 1;
        std::vector<uint8_t> out(room);

        ssize_t n = vsl_base58_decode(text, length, out.data(), room);
        if (n < 0)
                return 0;
        vsl_assert(static_cast<size_t>(n) <= room);
        vsl_assert(n == 0 || out[0] != 0);

        // Only the leading zero digits are lost on the way back.
        size_t zeros = 0;
        while (zeros < length && text[zeros] == '1')
                zeros++;
        std::string again(vsl_base58_max_encoded_length(n), '\0');
        again.resize(vsl_base58_encode(out.data(), n, again.data()));
        vsl_assert(again == std::string(text + zeros, length - zeros));

        return 0;
}
