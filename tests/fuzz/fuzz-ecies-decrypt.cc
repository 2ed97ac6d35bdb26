// Encrypted payloads from the network: decryption never reads outside its
// input and never stops the program. A first byte of 1 instead encrypts
// the rest, so that the paths behind the MAC are reached as well.
#include "vsl-ecc.h"

#include "vsl-buffer.h"
#include "vsl-util.h"

#include <cstring>

namespace
{

const uint8_t private_key[VSL_ECC_PRIVATE_KEY_SIZE] = {
    0x4b, 0x0b, 0x73, 0xa5, 0x4e, 0x19, 0xb0, 0x59, 0xdc, 0x27, 0x4a,
    0xb6, 0x9d, 0xf0, 0x95, 0xfe, 0x69, 0x9f, 0x43, 0xb1, 0x73, 0x97,
    0xbc, 0xa2, 0x6f, 0xdf, 0x40, 0xf4, 0xd7, 0x40, 0x0a, 0x3a,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        static vsl_ecc *ecc = vsl_ecc_new();
        static EC_KEY *key = vsl_ecc_create_key(ecc, private_key);
        vsl_buffer out;

        vsl_buffer_init(&out);

        if (size > 0 && data[0] == 1) {
                vsl_buffer payload;
                vsl_buffer_init(&payload);
                vsl_ecc_encrypt_with_point(ecc, EC_KEY_get0_public_key(key),
                                           data + 1, size - 1, &payload);
                vsl_assert(vsl_ecc_decrypt(ecc, key, payload.data,
                                           payload.length, &out));
                vsl_assert(out.length == size - 1);
                vsl_assert(size == 1 ||
                           memcmp(out.data, data + 1, size - 1) == 0);
                vsl_buffer_destroy(&payload);
        } else {
                vsl_ecc_decrypt(ecc, key, data, size, &out);
        }

        vsl_buffer_destroy(&out);

        return 0;
}
