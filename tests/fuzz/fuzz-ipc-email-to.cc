/*
 * Feeds raw bytes to the email-to payload reader and, when it accepts them, puts the result
 * through the writer and the reader a second time. Flags, the recipient bytes as a whole and then
 * each address are compared, and a mismatch aborts so that the fuzzer reports the input. A refused
 * payload is a normal outcome and ends the run quietly.
 */
#include "vsl-ipc-proto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Any "email-to" payload is either refused or decodes to flags the
// daemon knows and whole addresses, which survive the writer and the
// reader again unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        // Holds the input to the size limit for command payloads, which also keeps the narrowing
        // cast to uint32_t below from losing bits.
        if (size > VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE)
                return 0;

        // Starts with every bit set, so a reader that reports success without storing the flags
        // trips the mask test below.
        uint8_t flags = 0xff;
        vsl_buffer recipients;
        vsl_buffer_init(&recipients);
        if (vsl_ipc_proto_get_email_to(data, static_cast<uint32_t>(size),
                                       &flags, &recipients)) {
                if (flags & ~(VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS |
                              VSL_IPC_PROTO_EMAIL_BROADCAST) ||
                    recipients.length % sizeof(vsl_address) != 0)
                        abort();

                // Decoding what the writer made gives the same addresses.
                vsl_buffer frame;
                vsl_buffer_init(&frame);
                size_t n = recipients.length / sizeof(vsl_address);
                vsl_ipc_proto_add_email_to(
                    &frame, 0, flags,
                    reinterpret_cast<const vsl_address *>(recipients.data), n);
                uint8_t again_flags;
                vsl_buffer again;
                vsl_buffer_init(&again);
                // The writer produces a whole frame while the reader takes only a payload, hence
                // the skipped header.
                if (!vsl_ipc_proto_get_email_to(
                        frame.data + VSL_IPC_PROTO_HEADER_SIZE,
                        static_cast<uint32_t>(frame.length -
                                              VSL_IPC_PROTO_HEADER_SIZE),
                        &again_flags, &again) ||
                    again_flags != flags || again.length != recipients.length)
                        abort();
                // The equal lengths checked above keep index i inside both arrays.
                for (size_t i = 0; i < n; i++) {
                        if (!vsl_address_equal(
                                reinterpret_cast<vsl_address *>(again.data) + i,
                                reinterpret_cast<vsl_address *>(
                                    recipients.data) +
                                    i))
                                abort();
                }
                vsl_buffer_destroy(&again);
                vsl_buffer_destroy(&frame);
        }
        vsl_buffer_destroy(&recipients);
        return 0;
}
