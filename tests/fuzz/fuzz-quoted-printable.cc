/*
 * Decodes the same input twice, once whole and once cut in two, and compares the outcomes.
 */
#include "vsl-quoted-printable.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{

bool decode(const uint8_t *data, size_t size, size_t cut,
            bool underscore_is_space, std::vector<uint8_t> *result)
{
        // One state serves both pieces, so an escape such as "=41" cut after its first byte can be
        // finished by the second piece.
        vsl_quoted_printable_data state;
        vsl_quoted_printable_decode_start(&state, underscore_is_space);

        const size_t starts[] = {0, cut};
        const size_t ends[] = {cut, size};
        for (int i = 0; i < 2; i++) {
                size_t length = ends[i] - starts[i];
                // Exactly the room promised: no more than the input.
                std::vector<uint8_t> out(length);
                ssize_t got = vsl_quoted_printable_decode(
                    &state, data + starts[i], length, out.data(), nullptr);
                if (got < 0)
                        return false;
                if (static_cast<size_t>(got) > length)
                        abort();
                result->insert(result->end(), out.begin(), out.begin() + got);
        }
        return vsl_quoted_printable_decode_end(&state, nullptr);
}

} // namespace

// Any split of the input decodes the same and never writes more bytes
// than it reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size < 1)
                return 0;
        // The upper seven bits give a cut of 0 to 127 and the lowest bit the underscore mode: 11
        // means a cut at 5 with underscores as spaces.
        size_t cut = data[0] >> 1;
        bool underscore_is_space = data[0] & 1;
        data++;
        size--;
        if (cut > size)
                cut = size;

        std::vector<uint8_t> whole, split;
        bool ok_whole = decode(data, size, size, underscore_is_space, &whole);
        bool ok_split = decode(data, size, cut, underscore_is_space, &split);
        // Output is compared only on success, because a failed split run may already have stored
        // its first piece.
        if (ok_whole != ok_split || (ok_whole && whole != split))
                abort();
        return 0;
}
