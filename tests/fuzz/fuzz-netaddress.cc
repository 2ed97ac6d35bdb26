/*
 * Parses the input as address text with default port 8444, then takes the result through two round
 * trips, one by text and one by the native form, comparing the 16 host bytes and the port after
 * each.
 */
#include "vsl-netaddress.h"

#include "vsl-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Whatever parses must format to text that parses back to the same value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        std::string text(reinterpret_cast<const char *>(data), size);

        vsl_netaddress address;
        if (!vsl_netaddress_from_string(&address, text.c_str(), 8444))
                return 0;

        char *formatted = vsl_netaddress_to_string(&address);
        vsl_netaddress again;
        // The default port here is 1, not 8444, so a formatted text that dropped port 8444 would
        // come back as 1 and fail the comparison.
        if (!vsl_netaddress_from_string(&again, formatted, 1) ||
            memcmp(again.host, address.host, 16) != 0 ||
            again.port != address.port)
                abort();

        vsl_netaddress_native native;
        vsl_netaddress_to_native(&address, &native);
        vsl_netaddress_from_native(&again, &native);
        if (memcmp(again.host, address.host, 16) != 0 ||
            again.port != address.port)
                abort();

        vsl_netaddress_is_allowed(&address, false);
        vsl_netaddress_is_allowed(&address, true);
        vsl_free(formatted);
        return 0;
}
