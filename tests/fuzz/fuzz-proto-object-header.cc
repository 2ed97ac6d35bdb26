#include "vsl-proto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// A header that parses is between 22 bytes (two one-byte var_ints) and 38
// bytes (two nine-byte ones) long and inside the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size > UINT32_MAX)
                return 0;

        vsl_proto_object_header header;
        ssize_t length = vsl_proto_get_object_header(data, size, &header);
        if (length == -1)
                return 0;
        if (length < 22 || length > 38 || static_cast<size_t>(length) > size)
                abort();
        if (header.nonce != vsl_proto_get_64(data) ||
            header.type != vsl_proto_get_32(data + 16))
                abort();

        return 0;
}
