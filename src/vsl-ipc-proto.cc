#include "vsl-ipc-proto.h"

#include "vsl-util.h"

#include <cstring>

namespace
{

void put_32(uint8_t *p, uint32_t value)
{
        p[0] = value >> 24;
        p[1] = value >> 16;
        p[2] = value >> 8;
        p[3] = value;
}

} // namespace

void vsl_ipc_proto_begin_command(vsl_buffer *buffer, const char *name,
                                 uint32_t request_id)
{
        size_t name_length = strlen(name);
        vsl_buffer_append(buffer, name, name_length);

        while (name_length++ < VSL_IPC_PROTO_NAME_SIZE)
                vsl_buffer_append_c(buffer, '\0');

        size_t start = buffer->length;
        vsl_buffer_set_length(buffer, start + 8);
        put_32(buffer->data + start, request_id);
        put_32(buffer->data + start + 4, 0);
}

void vsl_ipc_proto_end_command(vsl_buffer *buffer, size_t command_start)
{
        vsl_assert(buffer->length >= command_start + VSL_IPC_PROTO_HEADER_SIZE);

        size_t payload_length =
            buffer->length - command_start - VSL_IPC_PROTO_HEADER_SIZE;
        vsl_assert(payload_length <= UINT32_MAX);

        put_32(buffer->data + command_start + VSL_IPC_PROTO_LENGTH_OFFSET,
               payload_length);
}
