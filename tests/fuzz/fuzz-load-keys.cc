// The keys file reader on any bytes: it never crashes, and every key it
// yields has both key pairs of one kind and an address of its own.
#include "vsl-load-keys.h"

#include "vsl-address.h"
#include "vsl-key.h"
#include "vsl-util.h"

#include <cstdio>
#include <cstring>

namespace
{

void key_cb(vsl_key *key, void *user_data)
{
        ++*static_cast<int *>(user_data);
        vsl_assert(key->signing_key && key->encryption_key);
        vsl_assert(key->label && !strchr(key->label, '\n'));

        char address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&key->address, address);
        vsl_address decoded;
        vsl_assert(vsl_address_decode(&decoded, address));
        vsl_assert(vsl_address_equal(&decoded, &key->address));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size == 0)
                return 0;

        FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
        vsl_assert(file);
        int keys = 0;
        vsl_load_keys(file, key_cb, &keys);
        fclose(file);
        return 0;
}
