#include "vsl-cpus.h"
#include "vsl-main-context.h"
#include "vsl-pow.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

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
// The pool's rate with a worker on every allowed processor, per path, for
// the comparison with as many independent searches.
double all_workers_rate[VSL_POW_N_PATHS];

// Lets the searchers settle, then counts their trials over the benchmark's
// iterations of 250 ms of wall-clock time; returns trials per second.
template <typename F> double measure_rate(benchmark::State &state, F trials)
{
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint64_t first = trials();
        auto started = std::chrono::steady_clock::now();
        for (auto _ : state)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
        double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - started)
                             .count();
        return double(trials() - first) / seconds;
}

// Trials per second in all, per thread, and the scaling: the rate over
// threads × the pool's one-worker rate (1 is perfect).
void report_threads(benchmark::State &state, vsl_pow_path path, int n_threads,
                    double rate, const char *per_thread_name)
{
        state.SetLabel(vsl_pow_path_name(path));
        state.counters["threads"] = n_threads;
        state.counters["trials_per_s"] = rate;
        state.counters[per_thread_name] = rate / n_threads;
        if (one_worker_rate[path] > 0)
                state.counters["scaling"] =
                    rate / (n_threads * one_worker_rate[path]);
}

// The pool as the daemon runs it, on one request that no nonce solves,
// counting the trials its workers make in wall-clock time. Arguments: the
// number of workers (0: one per allowed processor, as the daemon starts)
// and the path.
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
        double rate =
            measure_rate(state, [pow] { return vsl_pow_get_trials(pow); });
        vsl_pow_cancel(cookie);
        vsl_pow_free(pow);

        if (n_threads == 1 && state.range(0) == 1)
                one_worker_rate[path] = rate;
        if (state.range(0) == 0)
                all_workers_rate[path] = rate;
        report_threads(state, path, n_threads, rate, "per_worker");
}
BENCHMARK(BM_PowPool)
    ->ArgNames({"workers", "path"})
    ->ArgsProduct({{1, 2, 0},
                   {VSL_POW_PATH_SCALAR, VSL_POW_PATH_AVX2, VSL_POW_PATH_AVX512,
                    VSL_POW_PATH_AVX512_YMM}})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// As many threads as the pool on all allowed processors has workers, each
// searching on its own with no pool around it: no shared request, no
// mutex, no batch hand-out. What they make together is what the machine
// gives to that many searches at once; the pool's all-worker rate over it
// (pool_vs_independent) is what the pool loses to its own design, and the
// rate over threads × the pool's one-worker rate (scaling) is what the
// machine loses by running them all at once (shared caches, power and
// clock limits, other load). Argument: the path.
void BM_PowIndependent(benchmark::State &state)
{
        auto path = vsl_pow_path(state.range(0));
        if (!vsl_pow_path_supported(path)) {
                state.SkipWithError("path not supported by this processor");
                return;
        }
        int n_threads = vsl_cpus_count();
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> trials{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; t++) {
                threads.emplace_back([&, t] {
                        uint8_t hash[64];
                        std::mt19937_64 random(uint64_t(t) + 1);
                        for (auto &b : hash)
                                b = uint8_t(random());
                        uint64_t start = 0;
                        while (!stop.load(std::memory_order_relaxed)) {
                                uint64_t nonce;
                                bool found = vsl_pow_search(
                                    path, hash, 0, start, 1, 4096, &nonce);
                                benchmark::DoNotOptimize(found);
                                start += 4096;
                                trials.fetch_add(4096,
                                                 std::memory_order_relaxed);
                        }
                });
        }
        double rate = measure_rate(state, [&] { return trials.load(); });
        stop = true;
        for (std::thread &t : threads)
                t.join();

        report_threads(state, path, n_threads, rate, "per_thread");
        if (all_workers_rate[path] > 0)
                state.counters["pool_vs_independent"] =
                    all_workers_rate[path] / rate;
}
BENCHMARK(BM_PowIndependent)
    ->ArgName("path")
    ->DenseRange(VSL_POW_PATH_SCALAR, VSL_POW_N_PATHS - 1)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
