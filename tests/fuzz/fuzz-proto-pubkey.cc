/*
 * Parses an object as a pubkey and checks the result by the form it took. An encrypted body ends
 * the checks early, since the keys are not readable then. Otherwise both public keys are checked,
 * and for versions other than 2 the signed data and signature too.
 */
#include "vsl-proto.h"

#include "fuzz-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The first byte says whether the rest is a decrypted object. Every part
// of a parsed pubkey must lie inside the object, and a signature or an
// encrypted body must end it exactly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size < 1 || size > UINT32_MAX)
                return 0;

        bool decrypted = data[0] & 1;
        const uint8_t *object = data + 1;
        const uint8_t *end = data + size;

        vsl_proto_pubkey pubkey;
        if (!vsl_proto_get_pubkey(decrypted, object, size - 1, &pubkey))
                return 0;

        if (pubkey.header.type != VSL_PROTO_INV_TYPE_PUBKEY)
                abort();

        // Only a version 4 object that was not passed as decrypted may come back with an encrypted
        // body, and its 32-byte tag must lie in the object.
        if (pubkey.encrypted_data != nullptr) {
                if (pubkey.header.version != 4 || decrypted ||
                    pubkey.encrypted_data + pubkey.encrypted_data_length !=
                        end ||
                    !vsl_fuzz_inside(object, end, pubkey.tag, 32))
                        abort();
                return 0;
        }

        if (!vsl_fuzz_inside(object, end, pubkey.public_signing_key, 64) ||
            !vsl_fuzz_inside(object, end, pubkey.public_encryption_key, 64))
                abort();

        if (pubkey.header.version == 2)
                return 0;

        // The bounds are tested before the sums below use the lengths. Signed data may stop short
        // of the signature but must not run into it.
        if (!vsl_fuzz_inside(object, end, pubkey.signed_data,
                             pubkey.signed_data_length) ||
            !vsl_fuzz_inside(object, end, pubkey.signature,
                             pubkey.signature_length) ||
            pubkey.signature + pubkey.signature_length != end ||
            pubkey.signed_data + pubkey.signed_data_length > pubkey.signature)
                abort();
        if (pubkey.header.version == 4 &&
            !vsl_fuzz_inside(object, end, pubkey.tag, 32))
                abort();

        return 0;
}
