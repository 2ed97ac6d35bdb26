// Address text from mail headers and files: decoding refuses what does not
// check and whatever it takes encodes and decodes to the same address. A
// first byte of 1 instead takes the next 22 bytes as an address record, so
// that texts with good checksums are reached as well.
#include "vsl-address.h"

#include "vsl-util.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        std::string text(reinterpret_cast<const char *>(data), size);
        vsl_address address, again;
        char encoded[VSL_ADDRESS_MAX_LENGTH];

        if (size >= 1 + sizeof address && data[0] == 1) {
                memcpy(&address, data + 1, sizeof address);
                // The text starts with the version byte, so version 0 has
                // no text; decoding never yields it.
                if (address.version == 0)
                        return 0;
        } else if (!vsl_address_decode(&address, text.c_str())) {
                return 0;
        }
        vsl_assert(address.version != 0);

        vsl_address_encode(&address, encoded);
        vsl_assert(strlen(encoded) < VSL_ADDRESS_MAX_LENGTH);
        vsl_assert(vsl_address_decode(&again, encoded));
        vsl_assert(vsl_address_equal(&address, &again));
        vsl_assert(strncmp(encoded, "BM-", 3) == 0);
        vsl_assert(vsl_address_decode(&again, encoded + 3));
        vsl_assert(vsl_address_equal(&address, &again));

        uint8_t tag[VSL_ADDRESS_TAG_SIZE];
        vsl_address_get_tag(&address, tag, nullptr);

        return 0;
}
