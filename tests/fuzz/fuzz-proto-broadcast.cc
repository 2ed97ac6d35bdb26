#include "vsl-proto.h"

#include "fuzz-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// A parsed broadcast is a type-3 object of version 4 or 5, its tag (version
// 5 only) and payload lie inside it, and the signed header ends where the
// payload starts, which runs to the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size > UINT32_MAX)
                return 0;

        const uint8_t *end = data + size;
        vsl_proto_broadcast broadcast;
        if (!vsl_proto_get_broadcast(data, size, &broadcast))
                return 0;

        if (broadcast.header.type != VSL_PROTO_INV_TYPE_BROADCAST)
                abort();

        switch (broadcast.header.version) {
        case 4:
                if (broadcast.tag != nullptr)
                        abort();
                break;
        case 5:
                if (!vsl_fuzz_inside(data, end, broadcast.tag, 32) ||
                    broadcast.tag + 32 != broadcast.encrypted_data)
                        abort();
                break;
        default:
                abort();
        }

        if (!vsl_fuzz_inside(data, end, broadcast.encrypted_data,
                             broadcast.encrypted_data_length) ||
            broadcast.encrypted_data + broadcast.encrypted_data_length != end ||
            data + VSL_PROTO_OBJECT_EXPIRES_TIME_OFFSET +
                    broadcast.signed_header_length !=
                broadcast.encrypted_data)
                abort();

        return 0;
}
