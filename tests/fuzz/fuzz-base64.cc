#include "vsl-base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Decodes data in two calls cut at `cut`, each into an output buffer of
// exactly the promised size, so that the sanitizer sees any overrun.
bool decode(const uint8_t *data, size_t size, size_t cut,
            std::vector<uint8_t> *result)
{
        vsl_base64_data state;
        vsl_base64_decode_start(&state);

        const size_t starts[] = {0, cut};
        const size_t ends[] = {cut, size};
        for (int i = 0; i < 2; i++) {
                size_t length = ends[i] - starts[i];
                size_t room = (length + state.n_chars) / 4 * 3;
                auto *out = new uint8_t[room + 1];
                ssize_t got = vsl_base64_decode(&state, data + starts[i],
                                                length, out, nullptr);
                if (got > static_cast<ssize_t>(room))
                        abort();
                if (got >= 0)
                        result->insert(result->end(), out, out + got);
                delete[] out;
                if (got < 0)
                        return false;
        }

        uint8_t tail[3];
        ssize_t got = vsl_base64_decode_end(&state, tail, nullptr);
        if (got < 0)
                return false;
        if (got > 2)
                abort();
        result->insert(result->end(), tail, tail + got);
        return true;
}

} // namespace

// Any split of the input decodes the same, never past the promised room;
// encoding any bytes and decoding them again gives them back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size < 1)
                return 0;
        size_t cut = data[0] % size;
        data++;
        size--;
        if (cut > size)
                cut = size;

        std::vector<uint8_t> whole, split;
        bool ok_whole = decode(data, size, size, &whole);
        bool ok_split = decode(data, size, cut, &split);
        if (ok_whole != ok_split || (ok_whole && whole != split))
                abort();

        std::vector<char> text((size + 2) / 3 * 4);
        size_t n = vsl_base64_encode(data, size, text.data());
        if (n != text.size())
                abort();
        std::vector<uint8_t> back;
        if (!decode(reinterpret_cast<const uint8_t *>(text.data()), n, n / 2,
                    &back) ||
            back.size() != size || (size && memcmp(back.data(), data, size)))
                abort();
        return 0;
}
