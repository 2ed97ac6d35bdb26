#include "vsl-cpus.h"
#include "vsl-main-context.h"
#include "vsl-pow.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

namespace
{

// One thread hashing batches of the size the workers use, against a target
// nothing meets, so every trial is counted. Reports trials per second.
void search_on_one_core(benchmark::State &state, vsl_pow_path path)
{
        if (!vsl_pow_path_supported(path)) {
                state.SkipWithError("path not supported by this processor");
                return;
        }
        uint8_t hash[64];
        std::mt19937_64 random(1);
        for (auto &b : hash)
                b = uint8_t(random());

        constexpr uint64_t batch = 4096;
        uint64_t start = 0, trials = 0;
        for (auto _ : state) {
                uint64_t nonce;
                bool found =
                    vsl_pow_search(path, hash, 0, start, 1, batch, &nonce);
                benchmark::DoNotOptimize(found);
                start += batch;
                trials += batch;
        }
        state.counters["trials_per_s"] =
            benchmark::Counter(double(trials), benchmark::Counter::kIsRate);
}

void BM_PowSearchScalar(benchmark::State &state)
{
        search_on_one_core(state, VSL_POW_PATH_SCALAR);
}
BENCHMARK(BM_PowSearchScalar)->Unit(benchmark::kMillisecond);

void BM_PowSearchAvx2(benchmark::State &state)
{
        search_on_one_core(state, VSL_POW_PATH_AVX2);
}
BENCHMARK(BM_PowSearchAvx2)->Unit(benchmark::kMillisecond);

void solved_cb(uint64_t nonce, void *user_data)
{
        *static_cast<uint64_t *>(user_data) = nonce;
}

// The whole pool on every processor, through the main loop as the daemon
// uses it. Each request needs about 2^25 trials on average; the workers
// interleave from nonce 0, so a solution n means n + 1 nonces were covered
// (plus at most one batch per worker beyond it). Reports that count per
// second and per worker; compare it with the one-core figures above and
// with the pool of one worker.
void BM_PowPool(benchmark::State &state)
{
        vsl_main_context *mc = vsl_main_context_get_default();
        // Argument: the number of workers, 0 for one per processor.
        int n_threads = state.range(0) ? int(state.range(0)) : vsl_cpus_count();
        vsl_pow *pow = vsl_pow_new_full(n_threads, true);
        std::mt19937_64 random(2);

        // 8 bytes of expiry (now: no lifetime left) and 48 of content:
        // with the nonce 64 bytes, so 2^64 / (per_byte * 64) is the target.
        uint8_t payload[56];
        constexpr int per_byte = (1 << 25) / 64;
        uint64_t covered = 0;

        for (auto _ : state) {
                uint64_t now = vsl_main_context_get_wall_clock(mc);
                for (int i = 0; i < 8; i++)
                        payload[i] = uint8_t(now >> (56 - 8 * i));
                for (size_t i = 8; i < sizeof payload; i++)
                        payload[i] = uint8_t(random());

                uint64_t nonce = UINT64_MAX;
                vsl_pow_calculate(pow, payload, sizeof payload, per_byte, 0,
                                  solved_cb, &nonce);
                while (nonce == UINT64_MAX)
                        vsl_main_context_poll(mc);
                covered += nonce + 1;
        }

        vsl_pow_free(pow);
        state.counters["threads"] = n_threads;
        state.counters["trials_per_s"] =
            benchmark::Counter(double(covered), benchmark::Counter::kIsRate);
        state.counters["trials_per_s_per_thread"] = benchmark::Counter(
            double(covered) / n_threads, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowPool)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);

} // namespace
