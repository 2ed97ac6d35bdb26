// The outgoing-messages reader on any bytes: it never crashes, and every
// message it yields has a content id that names a file the store can have
// written and addresses that encode again.
#include "vsl-load-outgoings.h"

#include "vsl-address.h"
#include "vsl-util.h"

#include "fuzz-util.h"

#include <climits>
#include <cstdio>

namespace
{

void check_address(const vsl_address *address)
{
        char text[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(address, text);
        vsl_address decoded;
        vsl_assert(vsl_address_decode(&decoded, text));
        vsl_assert(vsl_address_equal(&decoded, address));
}

void outgoing_cb(const vsl_store_outgoing *outgoing, void *)
{
        vsl_assert(outgoing->content_id <= INT_MAX);
        check_address(&outgoing->from_address);
        check_address(&outgoing->to_address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        FILE *file = vsl_fuzz_open_input(data, size);
        if (!file)
                return 0;
        vsl_load_outgoings(file, outgoing_cb, nullptr);
        fclose(file);
        return 0;
}
