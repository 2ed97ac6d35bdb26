#include "vsl-bench-util.h"
#include "vsl-blob.h"
#include "vsl-main-context.h"
#include "vsl-store.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

constexpr int SCAN_OBJECTS = 100000;
constexpr int BATCH = 100;
constexpr size_t OBJECT_SIZE = 1024;

// A store in a fresh directory under $TMPDIR, removed afterwards.
struct bench_store {
        std::string dir;
        vsl_store *store = nullptr;

        bench_store()
        {
                dir = vsl_bench_make_tmpdir();
                store = vsl_store_new((dir + "/data").c_str(),
                                      (dir + "/mail").c_str(), nullptr);
                if (!store)
                        abort();
        }

        ~bench_store()
        {
                vsl_store_free(store);
                std::filesystem::remove_all(dir);
        }
};

void make_hash(uint32_t n, uint8_t *hash)
{
        for (int i = 0; i < 32; i++)
                hash[i] = uint8_t(n >> (8 * (i % 4))) ^ uint8_t(i * 37);
}

// An object payload that expires a day from now, of type 2 (a message).
std::vector<uint8_t> object_bytes(size_t size)
{
        std::vector<uint8_t> bytes(size, 0x5a);
        uint64_t expires =
            uint64_t(vsl_main_context_get_wall_clock(nullptr)) + 86400;
        for (int i = 0; i < 8; i++)
                bytes[8 + i] = uint8_t(expires >> (56 - 8 * i));
        bytes[16] = bytes[17] = bytes[18] = 0;
        bytes[19] = 2;
        return bytes;
}

void count_cb(const uint8_t *, int64_t, void *user_data)
{
        ++*static_cast<int *>(user_data);
}

void loaded_cb(vsl_blob *blob, void *user_data)
{
        auto *remaining = static_cast<int *>(user_data);
        if (!blob)
                abort();
        --*remaining;
}

void wait_for(int *remaining)
{
        while (*remaining > 0)
                vsl_main_context_poll(nullptr);
}

// The start-up scan of a directory of 100,000 object files: each file is
// opened and only its first 16 bytes are read. Reports files per second.
void BM_StoreStartupScan(benchmark::State &state)
{
        bench_store b;
        std::vector<uint8_t> bytes = object_bytes(OBJECT_SIZE);
        std::string objects =
            std::string(vsl_store_get_directory(b.store)) + "objects/";
        for (uint32_t n = 0; n < SCAN_OBJECTS; n++) {
                uint8_t hash[32];
                char name[65];
                make_hash(n, hash);
                for (int i = 0; i < 32; i++)
                        snprintf(name + 2 * i, 3, "%02x", hash[i]);
                FILE *file = fopen((objects + name).c_str(), "wb");
                if (!file ||
                    fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
                        abort();
                fclose(file);
        }

        int64_t files = 0;
        for (auto _ : state) {
                int found = 0;
                vsl_store_for_each_blob(b.store, count_cb, &found);
                if (found != SCAN_OBJECTS)
                        state.SkipWithError("scan missed objects");
                files += found;
        }
        state.counters["files_per_s"] =
            benchmark::Counter(double(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreStartupScan)->Unit(benchmark::kMillisecond);

// Saving batches of 1 KiB objects through the store thread, each written to
// a temporary file, synced and renamed; a load queued behind the batch
// tells when it is done. Reports objects per second.
void BM_StoreSaveObjects(benchmark::State &state)
{
        bench_store b;
        vsl_store_start(b.store);
        std::vector<uint8_t> bytes = object_bytes(OBJECT_SIZE);
        vsl_blob *blob = vsl_blob_new(bytes.data(), bytes.size());
        uint32_t next = 0;

        for (auto _ : state) {
                uint8_t hash[32];
                for (int i = 0; i < BATCH; i++) {
                        make_hash(next++, hash);
                        vsl_store_save_blob(b.store, hash, blob);
                }
                int remaining = 1;
                vsl_store_load_blob(b.store, hash, loaded_cb, &remaining);
                wait_for(&remaining);
        }
        vsl_blob_unref(blob);
        state.counters["objects_per_s"] = benchmark::Counter(
            double(state.iterations() * BATCH), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreSaveObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same for msg objects as the keyring follows each one that is not for
// the node: saved, listed as received before it is tried, then taken off
// the list. Reports objects per second, to compare with the plain saves.
void BM_StoreSaveReceivedObjects(benchmark::State &state)
{
        bench_store b;
        vsl_store_start(b.store);
        std::vector<uint8_t> bytes = object_bytes(OBJECT_SIZE);
        vsl_blob *blob = vsl_blob_new(bytes.data(), bytes.size());
        int64_t expires = vsl_main_context_get_wall_clock(nullptr) + 86400;
        uint32_t next = 0;

        for (auto _ : state) {
                uint8_t hash[32];
                for (int i = 0; i < BATCH; i++) {
                        make_hash(next++, hash);
                        vsl_store_save_blob(b.store, hash, blob);
                        vsl_store_add_received(b.store, hash, expires);
                        vsl_store_remove_received(b.store, hash);
                }
                int remaining = 1;
                vsl_store_load_blob(b.store, hash, loaded_cb, &remaining);
                wait_for(&remaining);
        }
        vsl_blob_unref(blob);
        state.counters["objects_per_s"] = benchmark::Counter(
            double(state.iterations() * BATCH), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreSaveReceivedObjects)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Loading batches of 1 KiB objects through the store thread, each result
// delivered on the main loop. Reports objects per second.
void BM_StoreLoadObjects(benchmark::State &state)
{
        bench_store b;
        vsl_store_start(b.store);
        std::vector<uint8_t> bytes = object_bytes(OBJECT_SIZE);
        vsl_blob *blob = vsl_blob_new(bytes.data(), bytes.size());
        uint8_t hash[32];
        for (uint32_t n = 0; n < BATCH; n++) {
                make_hash(n, hash);
                vsl_store_save_blob(b.store, hash, blob);
        }
        vsl_blob_unref(blob);

        for (auto _ : state) {
                int remaining = BATCH;
                for (uint32_t n = 0; n < BATCH; n++) {
                        make_hash(n, hash);
                        vsl_store_load_blob(b.store, hash, loaded_cb,
                                            &remaining);
                }
                wait_for(&remaining);
        }
        state.counters["objects_per_s"] = benchmark::Counter(
            double(state.iterations() * BATCH), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreLoadObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
