/*
 * Parses the input as a decrypted broadcast, checks where the parsed parts lie, then serialises
 * the fields and parses the result a second time. The parsed struct points into the bytes it was
 * read from, so the input and the rewritten buffer must both outlive the comparison. Input the
 * parser refuses ends the run quietly, while a broken rule calls abort(), which the fuzzer
 * reports.
 */
#include "vsl-proto.h"

#include "fuzz-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// Each length is compared before the bytes it covers, so a mismatch ends the chain before memcmp()
// could read past the shorter part. signed_data_length is left out because rewriting may change
// it.
bool same_fields(const vsl_proto_decrypted_broadcast &a,
                 const vsl_proto_decrypted_broadcast &b)
{
        return a.sender_address_version == b.sender_address_version &&
               a.sender_stream_number == b.sender_stream_number &&
               a.sender_behaviors == b.sender_behaviors &&
               memcmp(a.sender_signing_key, b.sender_signing_key, 64) == 0 &&
               memcmp(a.sender_encryption_key, b.sender_encryption_key, 64) ==
                   0 &&
               a.pow_per_byte == b.pow_per_byte &&
               a.pow_extra_bytes == b.pow_extra_bytes &&
               a.encoding == b.encoding &&
               a.message_length == b.message_length &&
               memcmp(a.message, b.message, a.message_length) == 0 &&
               a.sig_length == b.sig_length &&
               memcmp(a.sig, b.sig, a.sig_length) == 0;
}

} // namespace

// What a subscriber decrypts comes from whoever knows the broadcaster's
// address. Every part of a parsed plaintext lies inside it, in order, the
// signed data ends with the message and the signature ends the plaintext;
// written again (in the smallest var_int forms) it parses to the same
// fields.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size > UINT32_MAX)
                return 0;

        const uint8_t *end = data + size;
        vsl_proto_decrypted_broadcast b;
        if (!vsl_proto_get_decrypted_broadcast(data, size, &b))
                return 0;

        if (!vsl_fuzz_inside(data, end, b.sender_signing_key, 64) ||
            !vsl_fuzz_inside(data, end, b.sender_encryption_key, 64) ||
            !vsl_fuzz_inside(data, end, b.message, b.message_length) ||
            !vsl_fuzz_inside(data, end, b.sig, b.sig_length))
                abort();

        // The keys must be adjacent, but the message has only a lower bound, since fields of
        // varying size come before it.
        if (b.sender_encryption_key != b.sender_signing_key + 64 ||
            b.message < b.sender_encryption_key + 64 ||
            b.message + b.message_length != data + b.signed_data_length ||
            b.sig + b.sig_length != end)
                abort();

        if (b.sender_address_version <= 2 &&
            (b.pow_per_byte != 1000 || b.pow_extra_bytes != 1000))
                abort();

        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_add_broadcast_plaintext(&buf, &b);
        // Taken before the signature is added, and compared with the second parse rather than with
        // b: a 1 sent as the three bytes fd 00 01 is rewritten as one byte, so the signed part can
        // shrink.
        size_t signed_length = buf.length;
        vsl_proto_add_var_int(&buf, b.sig_length);
        vsl_buffer_append(&buf, b.sig, b.sig_length);

        vsl_proto_decrypted_broadcast again;
        if (buf.length > UINT32_MAX ||
            !vsl_proto_get_decrypted_broadcast(buf.data, buf.length, &again) ||
            again.signed_data_length != signed_length || !same_fields(b, again))
                abort();

        vsl_buffer_destroy(&buf);
        return 0;
}
