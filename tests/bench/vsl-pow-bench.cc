#include "vsl-cpus.h"
#include "vsl-main-context.h"
#include "vsl-pow.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <thread>

namespace
{

// One thread hashing batches of the size the workers use, against a target
// nothing meets, so every trial is counted. Reports trials per second.
void BM_PowSearch(benchmark::State &state, vsl_pow_path path)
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

BENCHMARK_CAPTURE(BM_PowSearch, scalar, VSL_POW_PATH_SCALAR)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PowSearch, avx2, VSL_POW_PATH_AVX2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PowSearch, avx512, VSL_POW_PATH_AVX512)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PowSearch, avx512_ymm, VSL_POW_PATH_AVX512_YMM)
    ->Unit(benchmark::kMillisecond);

void never_cb(uint64_t, void *)
{
        abort(); // the request below is out of reach
}

// One worker's rate per path, from the runs with one worker, which come
// first; the larger pools are measured against it.
double one_worker_rate[VSL_POW_N_PATHS];

// The pool as the daemon runs it, on one request that no nonce solves,
// counting the trials its workers make in wall-clock time. Arguments: the
// number of workers (0: one per allowed processor, as the daemon starts)
// and the path. Reports trials per second, per worker, and the scaling:
// the rate over workers × the one-worker rate (1 is perfect).
void BM_PowPool(benchmark::State &state)
{
        int n_threads = state.range(0) ? int(state.range(0)) : vsl_cpus_count();
        auto path = vsl_pow_path(state.range(1));
        if (!vsl_pow_path_supported(path)) {
                state.SkipWithError("path not supported by this processor");
                return;
        }
        vsl_pow *pow = vsl_pow_new_full(n_threads, true);
        vsl_pow_set_path(pow, path);

        // The hardest target the arithmetic allows without wrapping: about
        // one nonce in 10^17 meets it.
        int64_t expires = vsl_main_context_get_wall_clock(nullptr) + 2419200;
        uint8_t payload[56] = {};
        for (int i = 0; i < 8; i++)
                payload[i] = uint8_t(uint64_t(expires) >> (56 - 8 * i));
        vsl_pow_cookie *cookie = vsl_pow_calculate(
            pow, payload, sizeof payload, INT_MAX, 1 << 20, never_cb, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        uint64_t first = vsl_pow_get_trials(pow);
        auto started = std::chrono::steady_clock::now();
        for (auto _ : state)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
        double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - started)
                             .count();
        double rate = double(vsl_pow_get_trials(pow) - first) / seconds;
        vsl_pow_cancel(cookie);
        vsl_pow_free(pow);

        if (n_threads == 1 && state.range(0) == 1)
                one_worker_rate[path] = rate;
        state.SetLabel(vsl_pow_path_name(path));
        state.counters["threads"] = n_threads;
        state.counters["trials_per_s"] = rate;
        state.counters["per_worker"] = rate / n_threads;
        if (one_worker_rate[path] > 0)
                state.counters["scaling"] =
                    rate / (n_threads * one_worker_rate[path]);
}
BENCHMARK(BM_PowPool)
    ->ArgNames({"workers", "path"})
    ->ArgsProduct({{1, 2, 0},
                   {VSL_POW_PATH_SCALAR, VSL_POW_PATH_AVX2, VSL_POW_PATH_AVX512,
                    VSL_POW_PATH_AVX512_YMM}})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
