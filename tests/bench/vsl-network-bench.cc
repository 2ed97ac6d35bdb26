#include "vsl-bench-util.h"
#include "vsl-main-context.h"
#include "vsl-network.h"
#include "vsl-pow.h"
#include "vsl-proto.h"
#include "vsl-store.h"
#include "vsl-util.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace
{

using bytes = std::vector<uint8_t>;

constexpr size_t OBJECT_SIZE = 1024;
constexpr int N_OBJECTS = 32;

// 1 KiB msg objects with valid proof of work for an hour from start-up,
// found once on every processor and shared by the benchmarks.
const std::vector<bytes> &objects()
{
        static std::vector<bytes> made;
        if (!made.empty())
                return made;

        int64_t now = vsl_main_context_get_wall_clock(nullptr);
        made.resize(N_OBJECTS);
        std::vector<std::thread> threads;
        unsigned n_threads = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned t = 0; t < n_threads; t++) {
                threads.emplace_back([&, t] {
                        for (size_t i = t; i < made.size(); i += n_threads) {
                                bytes o(OBJECT_SIZE, static_cast<uint8_t>(i));
                                vsl_proto_put_64(
                                    o.data() + 8,
                                    static_cast<uint64_t>(now + 3600));
                                vsl_proto_put_32(o.data() + 16, 2);
                                o[20] = 1;
                                o[21] = 1;
                                uint8_t hash[64];
                                vsl_proto_sha512(o.data() + 8, o.size() - 8,
                                                 hash);
                                uint64_t target = vsl_pow_calculate_target(
                                    o.size(), VSL_POW_DEFAULT_PER_BYTE,
                                    VSL_POW_DEFAULT_EXTRA_BYTES, 3600);
                                uint64_t nonce;
                                vsl_pow_search(vsl_pow_best_path(), hash,
                                               target, 0, 1, UINT64_MAX,
                                               &nonce);
                                vsl_proto_put_64(o.data(), nonce);
                                made[i] = std::move(o);
                        }
                });
        }
        for (std::thread &t : threads)
                t.join();
        return made;
}

struct temp_store {
        std::string dir;
        vsl_store *store;

        temp_store()
        {
                dir = vsl_bench_make_tmpdir();
                store = vsl_store_new((dir + "/data").c_str(),
                                      (dir + "/mail").c_str(), nullptr);
                vsl_store_start(store);
        }
        ~temp_store()
        {
                vsl_store_free(store);
                std::filesystem::remove_all(dir);
        }
};

// Two SHA-512 passes over an object through the low-level interface, as
// its inventory hash and its proof of work need them: the floor of
// accepting it.
void two_sha512_passes(const bytes &o, uint8_t *digest)
{
        SHA512_CTX ctx;
        SHA512_Init(&ctx);
        SHA512_Update(&ctx, o.data(), o.size());
        SHA512_Final(digest, &ctx);
        SHA512_Init(&ctx);
        SHA512_Update(&ctx, o.data() + 8, o.size() - 8);
        SHA512_Final(digest, &ctx);
}

// The processor time of the calling thread, in nanoseconds: what the main
// thread spends, without the store thread's writes that share its core.
int64_t thread_ns()
{
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void flushed_cb(vsl_blob *, void *user_data)
{
        *static_cast<bool *>(user_data) = true;
}

// Runs the main loop until the store has carried out every queued task.
// A benchmark that accepts objects waits for it before freeing its network:
// the network then drops the last reference to each blob on the main
// thread, as the daemon does when it evicts an object long after its
// write. Otherwise the store thread frees them, and the next round's
// allocations come back through the other thread's frees: a 1 KiB blob
// then took 850 to 1000 cycles to allocate instead of 100 to 160, a
// seventh of the acceptance figure.
void wait_for_store(vsl_store *store)
{
        bool flushed = false;
        vsl_store_flush(store, flushed_cb, &flushed);
        while (!flushed)
                vsl_main_context_poll(nullptr);
}

// Reports `ns` of the main thread's processor time spent on `n_objects` of
// the shared objects as a multiple of the two passes over as many
// (vs_two_passes), measured right after in the same run.
void report_vs_two_passes(benchmark::State &state, int64_t ns,
                          int64_t n_objects)
{
        const std::vector<bytes> &objs = objects();
        uint8_t digest[64];
        int64_t start = thread_ns();
        for (int64_t hashed = 0; hashed < n_objects; hashed += N_OBJECTS) {
                for (const bytes &o : objs)
                        two_sha512_passes(o, digest);
                benchmark::DoNotOptimize(digest);
        }
        int64_t hashing = thread_ns() - start;
        if (hashing > 0)
                state.counters["vs_two_passes"] = double(ns) / double(hashing);
}

// The cost of accepting an object: header, inventory hash, expiry window,
// proof of work, the in-memory cache, queueing the write and announcing.
// Reports it also as a multiple of the two passes over the same objects.
void BM_NetworkAcceptObject(benchmark::State &state)
{
        const std::vector<bytes> &objs = objects();
        temp_store ts;
        int64_t accepted = 0;
        int64_t accepting = 0;

        for (auto _ : state) {
                state.PauseTiming();
                vsl_network *nw = vsl_network_new(false);
                vsl_network_set_store(nw, ts.store);
                state.ResumeTiming();

                int64_t start = thread_ns();
                for (const bytes &o : objs)
                        vsl_network_add_object_from_data(nw, o.data(), o.size(),
                                                         0, "bench");
                accepting += thread_ns() - start;

                state.PauseTiming();
                if (nw->n_rejected_inventories != 0)
                        state.SkipWithError("an object was rejected");
                accepted += N_OBJECTS;
                wait_for_store(ts.store);
                vsl_network_free(nw);
                state.ResumeTiming();
        }

        state.counters["objects_per_s"] =
            benchmark::Counter(double(accepted), benchmark::Counter::kIsRate);
        report_vs_two_passes(state, accepting, accepted);
}
// A fixed count: each round also waits for 32 synced writes.
BENCHMARK(BM_NetworkAcceptObject)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// The hashing that acceptance cannot drop, over the same objects: the
// inventory hash (a pass over the object and one block over its digest)
// and the proof-of-work value (a pass over all but the nonce, then the two
// blocks of the trial). Its vs_two_passes is the floor under
// BM_NetworkAcceptObject's: the three single-block compressions beyond
// the two passes.
void BM_NetworkAcceptObjectHashes(benchmark::State &state)
{
        const std::vector<bytes> &objs = objects();
        int64_t hashed = 0;
        int64_t hashing = 0;

        for (auto _ : state) {
                int64_t start = thread_ns();
                for (const bytes &o : objs) {
                        uint8_t hash[VSL_PROTO_HASH_SIZE];
                        vsl_proto_double_hash(o.data(), o.size(), hash);
                        benchmark::DoNotOptimize(hash);
                        benchmark::DoNotOptimize(
                            vsl_pow_calculate_value(o.data(), o.size()));
                }
                hashing += thread_ns() - start;
                hashed += N_OBJECTS;
        }
        report_vs_two_passes(state, hashing, hashed);
}
BENCHMARK(BM_NetworkAcceptObjectHashes)->Unit(benchmark::kMicrosecond);

// The two passes alone, over one 1 KiB object.
void BM_NetworkTwoSha512Passes(benchmark::State &state)
{
        const bytes &o = objects()[0];
        uint8_t digest[64];
        int64_t n = 0;
        for (auto _ : state) {
                two_sha512_passes(o, digest);
                benchmark::DoNotOptimize(digest);
                n++;
        }
        state.counters["objects_per_s"] =
            benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NetworkTwoSha512Passes);

int connect_loopback(uint16_t port)
{
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin))
                abort();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
}

bytes frame(const char *name, const uint8_t *payload, size_t length)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_begin_command(&buf, name);
        vsl_buffer_append(&buf, payload, length);
        vsl_proto_end_command(&buf, 0);
        bytes out(buf.data, buf.data + buf.length);
        vsl_buffer_destroy(&buf);
        return out;
}

// Writes `data` to fd while running the main loop, throwing away what the
// network sends back on fd and on `others`, until `done` holds.
template <typename F>
void pump(int fd, const bytes &data, F done,
          const std::vector<int> &others = {})
{
        size_t written = 0;
        char sink[65536];
        while (!done() || written < data.size()) {
                if (written < data.size()) {
                        ssize_t n = write(fd, data.data() + written,
                                          data.size() - written);
                        if (n > 0)
                                written += static_cast<size_t>(n);
                }
                while (read(fd, sink, sizeof sink) > 0) {
                }
                for (int other : others)
                        while (read(other, sink, sizeof sink) > 0) {
                        }
                vsl_main_context_poll(nullptr);
        }
}

vsl_network *listening_network(vsl_store *store, uint16_t *port)
{
        vsl_network *nw = vsl_network_new(false);
        vsl_network_set_store(nw, store);
        vsl_network_set_only_use_explicit_addresses(nw, true);
        if (!vsl_network_add_listen_address(nw, "127.0.0.1:0", nullptr))
                abort();
        *port = vsl_container_of(nw->listen_sockets.next,
                                 vsl_network_listen_socket, link)
                    ->address.port;
        return nw;
}

// The same objects arriving as object commands from one loopback peer:
// adds reading, framing and the command checksum.
void BM_NetworkAcceptObjectFromPeer(benchmark::State &state)
{
        const std::vector<bytes> &objs = objects();
        temp_store ts;
        bytes stream;
        for (const bytes &o : objs) {
                bytes c = frame("object", o.data(), o.size());
                stream.insert(stream.end(), c.begin(), c.end());
        }
        int64_t accepted = 0;

        for (auto _ : state) {
                state.PauseTiming();
                uint16_t port;
                vsl_network *nw = listening_network(ts.store, &port);
                int fd = connect_loopback(port);
                pump(fd, {}, [&] { return nw->n_incoming_peers == 1; });
                state.ResumeTiming();

                pump(fd, stream, [&] {
                        return nw->in_memory_cache_size ==
                               N_OBJECTS * OBJECT_SIZE;
                });

                state.PauseTiming();
                accepted += N_OBJECTS;
                close(fd);
                vsl_network_free(nw);
                state.ResumeTiming();
        }
        state.counters["objects_per_s"] =
            benchmark::Counter(double(accepted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NetworkAcceptObjectFromPeer)->Unit(benchmark::kMicrosecond);

// Requests and announcements the network remembers for its peers.
size_t remembered(vsl_network *nw)
{
        size_t n = 0;
        vsl_network_peer *peer;
        vsl_list_for_each(peer, &nw->peers, link)
        {
                n += static_cast<size_t>(peer->n_requested_inventories +
                                         peer->n_announcements);
        }
        return n;
}

// Resident bytes of the process: slabs are mapped outside the heap.
size_t resident()
{
        FILE *f = fopen("/proc/self/statm", "r");
        unsigned long size = 0, pages = 0;
        if (!f || fscanf(f, "%lu %lu", &size, &pages) != 2)
                abort();
        fclose(f);
        return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Resident bytes per inventory record with the pending budget full: requested
// objects announced by sixteen peers, an equal share each. Reported with
// and without the hash table's share. With
// shared:1 every peer announces the same objects instead: one request and
// fifteen remembered announcers each, reported per announcement.
void BM_NetworkInventoryMemory(benchmark::State &state)
{
        const bool shared = state.range(0) != 0;
        constexpr int N_PEERS = 16;
        constexpr int PER_PEER = VSL_NETWORK_MAX_PENDING_INVENTORIES / N_PEERS;
        constexpr int PER_COMMAND = 512;
        static_assert(PER_PEER % PER_COMMAND == 0);
        temp_store ts;

        for (auto _ : state) {
                // Eight peers dial in and the network dials eight: the
                // limits of each direction.
                uint16_t port;
                vsl_network *nw = listening_network(ts.store, &port);
                std::vector<int> fds, listeners;
                for (int p = 0; p < N_PEERS / 2; p++) {
                        int l = socket(AF_INET, SOCK_STREAM, 0);
                        sockaddr_in sin{};
                        sin.sin_family = AF_INET;
                        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                        socklen_t len = sizeof sin;
                        if (bind(l, reinterpret_cast<sockaddr *>(&sin), len) ||
                            listen(l, 4) ||
                            getsockname(l, reinterpret_cast<sockaddr *>(&sin),
                                        &len))
                                abort();
                        std::string text =
                            "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
                        vsl_network_add_peer_address(nw, text.c_str(), nullptr);
                        listeners.push_back(l);
                        fds.push_back(connect_loopback(port));
                }
                pump(fds[0], {}, [&] {
                        return nw->n_incoming_peers == N_PEERS / 2 &&
                               nw->n_outgoing_peers == N_PEERS / 2;
                });
                for (int l : listeners) {
                        int s = accept(l, nullptr, nullptr);
                        if (s < 0)
                                abort();
                        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
                        fds.push_back(s);
                        close(l);
                }

                size_t before = resident();
                uint32_t counter = 0;
                for (int p = 0; p < N_PEERS; p++) {
                        if (shared)
                                counter = 0;
                        bytes stream;
                        for (int c = 0; c < PER_PEER / PER_COMMAND; c++) {
                                bytes payload = {0xfd, PER_COMMAND >> 8,
                                                 PER_COMMAND & 0xff};
                                static_assert(PER_COMMAND > 252);
                                for (int i = 0; i < PER_COMMAND; i++) {
                                        uint8_t hash[32];
                                        counter++;
                                        SHA256(reinterpret_cast<uint8_t *>(
                                                   &counter),
                                               sizeof counter, hash);
                                        payload.insert(payload.end(), hash,
                                                       hash + 32);
                                }
                                bytes cmd = frame("inv", payload.data(),
                                                  payload.size());
                                stream.insert(stream.end(), cmd.begin(),
                                              cmd.end());
                        }
                        size_t target = static_cast<size_t>(p + 1) * PER_PEER;
                        pump(
                            fds[p], stream,
                            [&] { return remembered(nw) >= target; }, fds);
                }
                size_t after = resident();

                size_t n = nw->inventory_hash->n_entries;
                size_t table = nw->inventory_hash->size * sizeof(void *) +
                               n * sizeof(vsl_hash_table_entry);
                state.counters["records"] = double(n);
                state.counters["bytes_per_record"] =
                    double(after - before) / double(n);
                state.counters["bytes_per_record_without_table"] =
                    double(after - before - table) / double(n);
                state.counters["record_struct_size"] =
                    double(sizeof(vsl_network_inventory));
                state.counters["bytes_per_announcement"] =
                    double(after - before) / double(remembered(nw));

                for (int fd : fds)
                        close(fd);
                vsl_network_free(nw);
        }
}
BENCHMARK(BM_NetworkInventoryMemory)
    ->ArgName("shared")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Shutting down with a full address book: every record leaves the address
// index on the way out, which should cost nothing per record beyond its
// own removal.
void BM_NetworkFreeFullAddressBook(benchmark::State &state)
{
        for (auto _ : state) {
                state.PauseTiming();
                vsl_network *nw = vsl_network_new(false);
                for (int i = 0; i < VSL_NETWORK_MAX_DISCOVERED_ADDRS; i++) {
                        std::string text = "10.0." + std::to_string(i >> 8) +
                                           "." + std::to_string(i & 0xff) +
                                           ":8444";
                        vsl_network_add_peer_address(nw, text.c_str(), nullptr);
                }
                state.ResumeTiming();
                vsl_network_free(nw);
        }
}
BENCHMARK(BM_NetworkFreeFullAddressBook)->Unit(benchmark::kMillisecond);

} // namespace
