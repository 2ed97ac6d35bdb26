#include "vsl-bench-util.h"
#include "vsl-ecc.h"
#include "vsl-key.h"
#include "vsl-keyring.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-network.h"
#include "vsl-store.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/rand.h>
#include <sys/resource.h>

namespace
{

constexpr int RECIPIENTS = 5000;
constexpr int RESTORED_MESSAGES = 10000;

// A data directory under $TMPDIR with "keys.dat" holding one own key, and
// a log file whose lines tell how often the store wrote what.
struct bench_dir {
        std::string dir;
        vsl_key *own = nullptr;

        bench_dir()
        {
                dir = vsl_bench_make_tmpdir();

                uint8_t signing[32], encryption[32];
                if (RAND_bytes(signing, 32) != 1 ||
                    RAND_bytes(encryption, 32) != 1)
                        abort();
                vsl_key_params p{};
                p.flags = VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_VERSION |
                          VSL_KEY_PARAM_STREAM | VSL_KEY_PARAM_LABEL |
                          VSL_KEY_PARAM_POW_DIFFICULTY;
                p.version = 4;
                p.stream = 1;
                p.label = "bench";
                p.private_signing_key = signing;
                p.private_encryption_key = encryption;
                p.pow_per_byte = 1000;
                p.pow_extra_bytes = 1000;
                vsl_ecc *ecc = vsl_ecc_new();
                own = vsl_key_new(ecc, &p);
                vsl_ecc_free(ecc);

                vsl_store *store = new_store();
                vsl_store_save_keys(store, &own, 1, nullptr, nullptr);
                vsl_store_start(store);
                vsl_store_free(store);

                if (!vsl_log_set_file(log_path().c_str(), nullptr))
                        abort();
                vsl_log_start();
        }

        ~bench_dir()
        {
                vsl_log_close();
                vsl_key_unref(own);
                std::filesystem::remove_all(dir);
        }

        vsl_store *new_store()
        {
                vsl_store *store = vsl_store_new(
                    (dir + "/data").c_str(), (dir + "/mail").c_str(), nullptr);
                if (!store)
                        abort();
                return store;
        }

        std::string log_path() const { return dir + "/log"; }

        // How often a line ending in `what` has been logged so far.
        int count_log(const std::string &what)
        {
                vsl_log_close();
                std::ifstream in(log_path());
                std::string line;
                int n = 0;
                while (std::getline(in, line))
                        if (line.size() >= what.size() &&
                            line.compare(line.size() - what.size(), what.size(),
                                         what) == 0)
                                n++;
                if (!vsl_log_set_file(log_path().c_str(), nullptr))
                        abort();
                vsl_log_start();
                return n;
        }
};

// The daemon's store, network and keyring over the directory, started in
// the daemon's order.
struct bench_node {
        vsl_store *store;
        vsl_network *nw;
        vsl_keyring *keyring;

        explicit bench_node(bench_dir &d)
        {
                store = d.new_store();
                nw = vsl_network_new(false);
                vsl_network_set_store(nw, store);
                vsl_network_set_only_use_explicit_addresses(nw, true);
                keyring = vsl_keyring_new(nw);
                vsl_keyring_start(keyring);
                vsl_network_load_store(nw, false);
                vsl_keyring_load_store(keyring);
                vsl_store_start(store);
        }

        ~bench_node()
        {
                vsl_keyring_free(keyring);
                vsl_network_free(nw);
                vsl_store_free(store);
        }
};

double peak_rss_mb()
{
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss / 1024.0;
}

void saved_cb(const vsl_error *error, void *user_data)
{
        if (error)
                abort();
        *static_cast<bool *>(user_data) = true;
}

// One email to 5000 recipients, from handing it to the keyring until the
// wait says its content and all its messages are on disk: what the sendmail
// tool waits for. Reports how often outgoing-messages.dat was rewritten
// meanwhile, and the process's peak memory.
void BM_KeyringAcceptEmailToManyRecipients(benchmark::State &state)
{
        bench_dir d;
        std::vector<vsl_address> to(RECIPIENTS, d.own->address);
        for (int i = 0; i < RECIPIENTS; i++)
                memcpy(to[i].ripe, &i, sizeof i);
        std::string text(2000, 'x');
        vsl_blob *content = vsl_blob_new(text.data(), text.size());
        int rewrites = 0;

        for (auto _ : state) {
                state.PauseTiming();
                auto *node = new bench_node(d);
                int before = d.count_log("Saving outgoing messages");
                state.ResumeTiming();

                bool saved = false;
                if (!vsl_keyring_send_message(node->keyring, &d.own->address,
                                              to.data(), RECIPIENTS, 1, content,
                                              nullptr))
                        abort();
                vsl_keyring_when_saved(node->keyring, saved_cb, &saved);
                while (!saved)
                        vsl_main_context_poll(nullptr);

                state.PauseTiming();
                rewrites += d.count_log("Saving outgoing messages") - before;
                // Freeing cancels the proof of work the messages started.
                delete node;
                std::filesystem::remove(d.dir + "/data/outgoing-messages.dat");
                state.ResumeTiming();
        }
        vsl_blob_unref(content);
        state.counters["rewrites"] =
            benchmark::Counter(rewrites, benchmark::Counter::kAvgIterations);
        state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_KeyringAcceptEmailToManyRecipients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Start-up with 10,000 saved messages whose content files are gone: each
// is given up once its content fails to load. Measured until the file is
// rewritten without them; reports the rewrites and the peak memory.
void BM_KeyringStartupWithMissingContents(benchmark::State &state)
{
        bench_dir d;
        std::vector<vsl_store_outgoing> records(RESTORED_MESSAGES);
        for (int i = 0; i < RESTORED_MESSAGES; i++) {
                records[i] = {};
                // To the own key, whose public key is known, so each one
                // asks for its content at once.
                records[i].from_address = d.own->address;
                records[i].to_address = d.own->address;
                records[i].content_id = static_cast<uint64_t>(i);
                records[i].content_encoding = 1;
        }
        vsl_blob *blob =
            vsl_blob_new(records.data(), records.size() * sizeof records[0]);
        int rewrites = 0;

        for (auto _ : state) {
                state.PauseTiming();
                vsl_store *store = d.new_store();
                vsl_store_save_outgoings(store, blob, nullptr, nullptr);
                vsl_store_start(store);
                vsl_store_free(store);
                int before = d.count_log("Saving outgoing messages");
                state.ResumeTiming();

                auto *node = new bench_node(d);
                while (!vsl_list_empty(&node->keyring->messages) ||
                       node->keyring->outgoings_cookie)
                        vsl_main_context_poll(nullptr);

                state.PauseTiming();
                rewrites += d.count_log("Saving outgoing messages") - before;
                delete node;
                state.ResumeTiming();
        }
        vsl_blob_unref(blob);
        state.counters["rewrites"] =
            benchmark::Counter(rewrites, benchmark::Counter::kAvgIterations);
        state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_KeyringStartupWithMissingContents)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
