#include "vsl-extended-encoding.h"

#include <cstddef>
#include <cstdint>

#include <zlib.h>

// Half of the inputs are compressed first, so the fuzzer also reaches the
// msgpack reader rather than stopping at zlib's checksum.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        static uint8_t packed[1 << 16];
        const uint8_t *input = data;
        size_t length = size;
        if (size > 0 && (data[0] & 1) != 0) {
                uLongf packed_size = sizeof packed;
                if (compress(packed, &packed_size, data + 1, size - 1) ==
                    Z_OK) {
                        input = packed;
                        length = packed_size;
                }
        }

        vsl_buffer subject, body;
        vsl_buffer_init(&subject);
        vsl_buffer_init(&body);
        vsl_extended_encoding_decode(input, length, &subject, &body, nullptr);
        vsl_buffer_destroy(&subject);
        vsl_buffer_destroy(&body);
        return 0;
}
