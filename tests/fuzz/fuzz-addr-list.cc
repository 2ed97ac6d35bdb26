// The address list reader on any file: it never crashes, and every address
// it yields is written back by the store's own line format and read again
// to the same values.
#include "vsl-store.h"

#include "vsl-netaddress.h"
#include "vsl-util.h"

#include "fuzz-util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Set once by the initializer and shared by all inputs, so what an input tests is carried by the
// list file, which is rewritten before each read.
vsl_store *fuzz_store;
std::string list_path;

void free_store()
{
        vsl_store_free(fuzz_store);
}

// user_data is the vector that read_list passes in; pushing the record copies the struct, so the
// entries outlast the callback.
void collect_cb(const vsl_store_addr *addr, void *user_data)
{
        static_cast<std::vector<vsl_store_addr> *>(user_data)->push_back(*addr);
}

// Mode "wb" truncates, so each call replaces the former list. Buffered bytes may reach the file
// only in fclose, which is why its result is checked as well.
void write_list(const void *data, size_t size)
{
        FILE *file = fopen(list_path.c_str(), "wb");
        vsl_assert(file);
        vsl_assert(fwrite(data, 1, size, file) == size);
        vsl_assert(fclose(file) == 0);
}

std::vector<vsl_store_addr> read_list()
{
        std::vector<vsl_store_addr> addrs;
        vsl_store_for_each_addr(fuzz_store, collect_cb, &addrs);
        return addrs;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
        const std::string &dir = vsl_fuzz_tmpdir();
        fuzz_store = vsl_store_new((dir + "/data").c_str(),
                                   (dir + "/mail").c_str(), nullptr);
        vsl_assert(fuzz_store);
        atexit(free_store);
        // No separator is added here, so this relies on the store's directory string ending in a
        // slash.
        list_path =
            std::string(vsl_store_get_directory(fuzz_store)) + "addr-list.txt";
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        write_list(data, size);
        std::vector<vsl_store_addr> addrs = read_list();

        std::string text;
        for (const vsl_store_addr &addr : addrs) {
                char *address = vsl_netaddress_to_string(&addr.address);
                // With 64-bit longs the numbers take at most 20, 10 and 20 characters; three
                // commas, the newline and the terminator make that 55, which leaves 73 for the
                // address. A cut line would lose its newline and run into the next one.
                char line[128];
                snprintf(line, sizeof line, "%li,%u,%lu,%s\n",
                         static_cast<long>(addr.timestamp), addr.stream,
                         static_cast<unsigned long>(addr.services), address);
                vsl_free(address);
                text += line;
        }
        write_list(text.data(), text.size());

        std::vector<vsl_store_addr> again = read_list();
        // Checked before the loop, which indexes both vectors with the same i. Entries are
        // compared by position, so their order has to survive too.
        vsl_assert(again.size() == addrs.size());
        for (size_t i = 0; i < addrs.size(); i++) {
                vsl_assert(again[i].timestamp == addrs[i].timestamp);
                vsl_assert(again[i].stream == addrs[i].stream);
                vsl_assert(again[i].services == addrs[i].services);
                vsl_assert(!memcmp(&again[i].address.host,
                                   &addrs[i].address.host, 16));
                vsl_assert(again[i].address.port == addrs[i].address.port);
        }
        return 0;
}
