// The subscriptions reader on any bytes: it never crashes, it yields each
// address once with a label that fits on a line, and what it yields,
// written and read again, comes back the same.
#include "vsl-load-subscriptions.h"

#include "vsl-address.h"
#include "vsl-util.h"

#include "fuzz-util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Holds its own copy of the label, so a record can still be compared after the callback has
// returned and the stream it was read from is closed.
struct read_subscription {
        vsl_address address;
        std::string label;
};

void subscription_cb(const vsl_store_subscription *subscription,
                     void *user_data)
{
        auto *read = static_cast<std::vector<read_subscription> *>(user_data);
        vsl_assert(!strchr(subscription->label, '\n'));
        // Compares against the addresses yielded so far in this read, so a repeated address fails
        // at its second appearance. This relies on the vector being empty when a read starts,
        // which read_all() sees to.
        for (const read_subscription &earlier : *read)
                vsl_assert(!vsl_address_equal(&earlier.address,
                                              &subscription->address));

        char text[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&subscription->address, text);
        vsl_address decoded;
        vsl_assert(vsl_address_decode(&decoded, text));
        vsl_assert(vsl_address_equal(&decoded, &subscription->address));

        read->push_back({subscription->address, subscription->label});
}

std::vector<read_subscription> read_all(FILE *file)
{
        std::vector<read_subscription> read;
        vsl_load_subscriptions(file, subscription_cb, &read);
        return read;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        FILE *file = vsl_fuzz_open_input(data, size);
        if (!file)
                return 0;
        std::vector<read_subscription> first = read_all(file);
        fclose(file);

        // The records borrow their label pointers from the strings in first, so first must not
        // change until the writer is done.
        std::vector<vsl_store_subscription> records;
        for (const read_subscription &s : first)
                records.push_back({s.address, s.label.c_str()});
        char *text = nullptr;
        size_t length = 0;
        FILE *out = open_memstream(&text, &length);
        vsl_assert(out);
        vsl_load_subscriptions_write(out, records.data(), records.size());
        // open_memstream() sets text and length reliably only on a flush or close, so the stream
        // is closed before either is used.
        vsl_assert(fclose(out) == 0);

        std::vector<read_subscription> second;
        // With nothing written there is nothing to open, and second stays empty. The size check
        // below then passes only if the first read was empty too.
        if (length > 0) {
                file = fmemopen(text, length, "r");
                vsl_assert(file);
                second = read_all(file);
                fclose(file);
        }
        // fmemopen() reads text in place, so it is freed only after the second read.
        free(text);

        vsl_assert(second.size() == first.size());
        for (size_t i = 0; i < first.size(); i++) {
                vsl_assert(
                    vsl_address_equal(&first[i].address, &second[i].address));
                vsl_assert(first[i].label == second[i].label);
        }
        return 0;
}
