// The outgoing-messages reader on any bytes: it never crashes, and every
// record it yields has a content id that names a file the store can have
// written and addresses that encode again; a broadcast's unused fields are
// zeros.
#include "vsl-load-outgoings.h"

#include "vsl-address.h"
#include "vsl-util.h"

#include "fuzz-util.h"

#include <climits>
#include <cstdio>
#include <cstring>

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
        if (!outgoing->broadcast) {
                check_address(&outgoing->to_address);
                return;
        }
        const vsl_address no_address = {};
        const uint8_t no_ackdata[sizeof outgoing->ackdata] = {};
        vsl_assert(vsl_address_equal(&outgoing->to_address, &no_address));
        vsl_assert(!memcmp(outgoing->ackdata, no_ackdata, sizeof no_ackdata));
        vsl_assert(outgoing->last_getpubkey_send_time == 0 &&
                   outgoing->last_msg_send_time == 0);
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
