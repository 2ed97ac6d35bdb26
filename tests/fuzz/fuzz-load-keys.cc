// The keys file reader on any bytes: it never crashes, every key it yields
// has both key pairs of one kind and an address of its own (a chan's with
// their private halves), and every section it reports holds only texts
// that can be written back as lines.
#include "vsl-load-keys.h"

#include "vsl-address.h"
#include "vsl-key.h"
#include "vsl-util.h"

#include "fuzz-util.h"

#include <cstdio>
#include <cstring>

namespace
{

void section_cb(const vsl_load_keys_section *section, void *user_data)
{
        vsl_assert(!strpbrk(section->name, "]\n"));
        for (size_t i = 0; i < section->n_properties; i++) {
                const vsl_load_keys_property *property =
                    section->properties + i;
                vsl_assert(property->name[0] != '[');
                vsl_assert(!strpbrk(property->name, " \n"));
                vsl_assert(!strchr(property->value, '\n'));
                vsl_assert(property->value[0] != ' ');
        }

        vsl_key *key = section->key;
        if (!key)
                return;
        ++*static_cast<int *>(user_data);
        vsl_assert(key->signing_key && key->encryption_key);
        vsl_assert(key->label && !strchr(key->label, '\n'));
        // Every member of a chan holds its private keys.
        vsl_assert(!key->chan || vsl_key_has_private(key));

        char address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&key->address, address);
        vsl_address decoded;
        vsl_assert(vsl_address_decode(&decoded, address));
        vsl_assert(vsl_address_equal(&decoded, &key->address));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        FILE *file = vsl_fuzz_open_input(data, size);
        if (!file)
                return 0;
        int keys = 0;
        int bad = -1;
        vsl_load_keys_sections(file, section_cb, &keys, &bad);
        vsl_assert(bad >= 0);
        fclose(file);
        return 0;
}
