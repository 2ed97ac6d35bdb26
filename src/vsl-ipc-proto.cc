#include "vsl-ipc-proto.h"

#include "vsl-proto.h"
#include "vsl-util.h"

#include <cstring>

void vsl_ipc_proto_begin_command(vsl_buffer *buffer, const char *name,
                                 uint32_t request_id)
{
        size_t name_length = strlen(name);
        vsl_buffer_append(buffer, name, name_length);

        while (name_length++ < VSL_IPC_PROTO_NAME_SIZE)
                vsl_buffer_append_c(buffer, '\0');

        size_t start = buffer->length;
        vsl_buffer_set_length(buffer, start + 8);
        vsl_proto_put_32(buffer->data + start, request_id);
        vsl_proto_put_32(buffer->data + start + 4, 0);
}

void vsl_ipc_proto_end_command(vsl_buffer *buffer, size_t command_start)
{
        vsl_assert(buffer->length >= command_start + VSL_IPC_PROTO_HEADER_SIZE);

        size_t payload_length =
            buffer->length - command_start - VSL_IPC_PROTO_HEADER_SIZE;
        vsl_assert(payload_length <= UINT32_MAX);

        vsl_proto_put_32(buffer->data + command_start +
                             VSL_IPC_PROTO_LENGTH_OFFSET,
                         payload_length);
}

void vsl_ipc_proto_add_email_to(vsl_buffer *buffer, uint32_t request_id,
                                uint8_t flags, const vsl_address *recipients,
                                size_t n_recipients)
{
        size_t start = buffer->length;
        vsl_ipc_proto_begin_command(buffer, VSL_IPC_PROTO_EMAIL_TO, request_id);
        vsl_buffer_append_c(buffer, flags);
        vsl_proto_add_var_int(buffer, n_recipients);
        for (size_t i = 0; i < n_recipients; i++) {
                char text[VSL_ADDRESS_MAX_LENGTH];
                vsl_address_encode(recipients + i, text);
                vsl_proto_add_var_str(buffer, text);
        }
        vsl_ipc_proto_end_command(buffer, start);
}

bool vsl_ipc_proto_get_email_to(const uint8_t *payload, uint32_t length,
                                uint8_t *flags, vsl_buffer *recipients)
{
        uint64_t count;
        ssize_t used = vsl_proto_get_command(
            payload, length,
            {vsl_proto_field_8(flags), vsl_proto_field_var_int(&count)});
        // A flag this daemon does not know would change what is sent.
        if (used < 0 || (*flags & ~VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS))
                return false;

        const uint8_t *p = payload + used;
        uint32_t left = length - static_cast<uint32_t>(used);
        for (uint64_t i = 0; i < count; i++) {
                vsl_proto_var_str text;
                if (!vsl_proto_get_var_str(&p, &left, &text) ||
                    text.length >= VSL_ADDRESS_MAX_LENGTH)
                        return false;
                char copy[VSL_ADDRESS_MAX_LENGTH];
                memcpy(copy, text.data, text.length);
                copy[text.length] = '\0';
                vsl_address address;
                // A zero byte would cut the text short for the decoder.
                if (strlen(copy) != text.length ||
                    !vsl_address_decode(&address, copy))
                        return false;
                vsl_buffer_append(recipients, &address, sizeof address);
        }
        return left == 0;
}
