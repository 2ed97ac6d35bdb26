#include "vsl-flowed.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The first byte sets DelSp and the size of the pieces; the rest is the
// text. Joining in pieces must agree with one piece, and text without a
// space, a quote mark or a line end is left as it is.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size == 0)
                return 0;
        bool delsp = data[0] & 1;
        size_t step = data[0] / 2 % 9 + 1;
        data++;
        size--;

        vsl_buffer whole, pieces;
        vsl_buffer_init(&whole);
        vsl_buffer_init(&pieces);
        vsl_flowed_data a, b;
        vsl_flowed_decode_start(&a, delsp);
        vsl_flowed_decode_start(&b, delsp);

        vsl_flowed_decode(&a, data, size, &whole);
        vsl_flowed_decode_end(&a, &whole);
        for (size_t pos = 0; pos < size; pos += step)
                vsl_flowed_decode(&b, data + pos,
                                  size - pos < step ? size - pos : step,
                                  &pieces);
        vsl_flowed_decode_end(&b, &pieces);

        if (whole.length != pieces.length ||
            (whole.length && memcmp(whole.data, pieces.data, whole.length)))
                abort();
        bool plain = true;
        for (size_t i = 0; i < size; i++)
                plain &= data[i] != ' ' && data[i] != '>' && data[i] != '\n';
        if (plain &&
            (whole.length != size || (size && memcmp(whole.data, data, size))))
                abort();

        vsl_buffer_destroy(&whole);
        vsl_buffer_destroy(&pieces);
        return 0;
}
