#include "vsl-pow.h"

#include "vsl-cpus.h"
#include "vsl-list.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-proto.h"
#include "vsl-util.h"
#include "vsl-worker.h"

#include <array>
#include <condition_variable>
#include <cstring>

#include <cpuid.h>
#include <openssl/sha.h>
#include <pthread.h>

// Nonces each worker tries between two looks at the request's state; about
// a millisecond of hashing, so a solved or cancelled request frees its
// workers quickly and the mutex stays cold.
constexpr uint64_t BATCH_SIZE = 4096;

struct vsl_pow_cookie {
        // In pow->queue while offsets remain to hand out. All mutable
        // fields are guarded by pow->worker.mutex.
        vsl_worker_request request;
        vsl_pow *pow;
        int next_nonce_offset;
        // Written before the cookie is queued, read-only afterwards.
        uint8_t hash[SHA512_DIGEST_LENGTH];
        uint64_t target;
        uint64_t nonce;
        vsl_pow_calculate_func func;
        void *user_data;
        // A solution was found.
        bool done;
};

struct vsl_pow {
        // Its mutex guards the fields below too, where said.
        vsl_worker worker;
        int n_threads;
        pthread_t *threads; // null when the workers are played by tests
        vsl_pow_path path;  // guarded by worker.mutex
        std::condition_variable cond; // new work or quit
        vsl_list queue;               // guarded by worker.mutex
        uint64_t trials;              // guarded by worker.mutex; for benchmarks
};

namespace
{

// 2^64 / divisor rounded down, for a nonzero divisor, without 128-bit
// arithmetic: twice the quotient of 2^63, plus one when twice the remainder
// still holds the divisor.
uint64_t divide_2_64(uint64_t divisor)
{
        constexpr uint64_t half = uint64_t(1) << 63;
        // 2^64 itself does not fit; the nearest value that does.
        if (divisor == 1)
                return UINT64_MAX;
        uint64_t quotient = half / divisor;
        uint64_t remainder = half % divisor;
        uint64_t result = quotient * 2;
        // 2 * remainder may not fit in 64 bits; compare without forming it.
        if (remainder >= divisor - remainder)
                result++;
        return result;
}

// The scalar path: libcrypto's block function on blocks padded once per
// search, so a trial is two compressions and a few stores.
struct scalar_state {
        SHA512_CTX initial; // only h[] matters: the standard initial values
        uint8_t block1[SHA512_CBLOCK];
        uint8_t block2[SHA512_CBLOCK];

        explicit scalar_state(const uint8_t *initial_hash)
        {
                SHA512_Init(&initial);
                memset(block1, 0, sizeof block1);
                memcpy(block1 + 8, initial_hash, SHA512_DIGEST_LENGTH);
                block1[72] = 0x80;
                vsl_proto_put_64(block1 + 120, 72 * 8);
                memset(block2, 0, sizeof block2);
                block2[64] = 0x80;
                vsl_proto_put_64(block2 + 120, 64 * 8);
        }

        uint64_t value(uint64_t nonce)
        {
                SHA512_CTX ctx;
                vsl_proto_put_64(block1, nonce);
                memcpy(ctx.h, initial.h, sizeof ctx.h);
                SHA512_Transform(&ctx, block1);
                for (int i = 0; i < 8; i++)
                        vsl_proto_put_64(block2 + i * 8, ctx.h[i]);
                memcpy(ctx.h, initial.h, sizeof ctx.h);
                SHA512_Transform(&ctx, block2);
                return ctx.h[0];
        }
};

bool scalar_search(const uint8_t *initial_hash, uint64_t target, uint64_t start,
                   uint64_t step, uint64_t count, uint64_t *nonce)
{
        scalar_state state(initial_hash);
        uint64_t n = start;
        for (uint64_t i = 0; i < count; i++, n += step) {
                if (state.value(n) <= target) {
                        *nonce = n;
                        return true;
                }
        }
        return false;
}

void scalar_trial_values(const uint8_t *initial_hash, const uint64_t *nonces,
                         size_t n, uint64_t *values)
{
        scalar_state state(initial_hash);
        for (size_t i = 0; i < n; i++)
                values[i] = state.value(nonces[i]);
}

constexpr vsl_pow_path_functions scalar_functions = {scalar_search,
                                                     scalar_trial_values};

struct path_info {
        vsl_pow_path path;
        const char *name;
        unsigned needs; // vsl_pow_cpu_feature bits
        const vsl_pow_path_functions *functions;
};

// The YMM form of the AVX-512 code still needs the ZMM state: it uses the
// upper sixteen registers, which only that state saves.
constexpr unsigned AVX512_NEEDS = VSL_POW_CPU_AVX512F | VSL_POW_CPU_AVX512VL |
                                  VSL_POW_CPU_YMM_STATE | VSL_POW_CPU_ZMM_STATE;

constexpr std::array<path_info, VSL_POW_N_PATHS> paths = {{
    {VSL_POW_PATH_SCALAR, "scalar", 0, &scalar_functions},
    {VSL_POW_PATH_AVX2, "avx2", VSL_POW_CPU_AVX2 | VSL_POW_CPU_YMM_STATE,
     &vsl_pow_avx2_functions},
    {VSL_POW_PATH_AVX512, "avx512", AVX512_NEEDS, &vsl_pow_avx512_functions},
    {VSL_POW_PATH_AVX512_YMM, "avx512-ymm", AVX512_NEEDS,
     &vsl_pow_avx512_ymm_functions},
}};

// Indexed by the path.
static_assert(vsl_table_in_order(paths, &path_info::path));

unsigned read_cpu_features()
{
        unsigned eax, ebx, ecx, edx;
        unsigned features = 0;

        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
                return 0;
        // XGETBV exists only when the system has turned on XSAVE; XCR0
        // then says which register state it saves and so allows.
        if (ecx & bit_OSXSAVE) {
                uint32_t xcr0, xcr0_high;
                __asm__ volatile("xgetbv"
                                 : "=a"(xcr0), "=d"(xcr0_high)
                                 : "c"(0));
                constexpr uint32_t ymm = 0x06;       // SSE, AVX
                constexpr uint32_t zmm = ymm | 0xe0; // opmask, ZMM 0-15
                                                     // high, ZMM 16-31
                if ((xcr0 & ymm) == ymm)
                        features |= VSL_POW_CPU_YMM_STATE;
                if ((xcr0 & zmm) == zmm)
                        features |= VSL_POW_CPU_ZMM_STATE;
        }
        if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
                if (ebx & (1u << 5))
                        features |= VSL_POW_CPU_AVX2;
                if (ebx & (1u << 16))
                        features |= VSL_POW_CPU_AVX512F;
                if (ebx & (1u << 31))
                        features |= VSL_POW_CPU_AVX512VL;
        }
        return features;
}

void deliver_nonce(vsl_worker_request *request)
{
        vsl_pow_cookie *cookie = vsl_worker_cookie_of<vsl_pow_cookie>(request);
        cookie->func(cookie->nonce, cookie->user_data);
}

void free_cookie(vsl_worker_request *request)
{
        vsl_free(vsl_worker_cookie_of<vsl_pow_cookie>(request));
}

constexpr vsl_worker_operation calculate_operation = {deliver_nonce,
                                                      free_cookie};

// Solved, cancelled, or the pool quits: the workers stop searching it.
bool search_ended(const vsl_pow_cookie *cookie)
{
        return cookie->done || cookie->request.cancelled ||
               cookie->pow->worker.quit;
}

// Called with the mutex held.
void set_solution(vsl_pow_cookie *cookie, uint64_t nonce)
{
        if (cookie->done)
                return;
        cookie->nonce = nonce;
        cookie->done = true;
        vsl_worker_post_locked(&cookie->request);
}

// Searches the nonces offset, offset + n, ... batch by batch until the
// request is solved or cancelled or the pool quits. Drops and retakes the
// lock around each batch.
void find_nonce(vsl_pow *pow, vsl_pow_cookie *cookie, int offset,
                std::unique_lock<std::mutex> &lock)
{
        uint64_t step = pow->n_threads;
        uint64_t next = offset;

        while (!search_ended(cookie)) {
                vsl_pow_path path = pow->path;
                uint64_t nonce;
                lock.unlock();
                bool found = vsl_pow_search(path, cookie->hash, cookie->target,
                                            next, step, BATCH_SIZE, &nonce);
                // One scalar trial per solution: a wrong nonce would cost
                // the message, as peers drop its object.
                bool holds =
                    !found || path == VSL_POW_PATH_SCALAR ||
                    scalar_state(cookie->hash).value(nonce) <= cookie->target;
                lock.lock();
                if (!holds) {
                        // Broken vector code or hardware: the scalar path
                        // is slower, but its answers hold. The batch is
                        // searched again on it.
                        if (pow->path == path) {
                                vsl_log("Proof-of-work search on the %s path "
                                        "found a wrong nonce; searching on "
                                        "the scalar path",
                                        vsl_pow_path_name(path));
                                pow->path = VSL_POW_PATH_SCALAR;
                        }
                        continue;
                }
                pow->trials += BATCH_SIZE;
                if (found) {
                        set_solution(cookie, nonce);
                        return;
                }
                next += BATCH_SIZE * step;
        }
}

// One round of a worker, with the mutex held and the queue not empty.
int work_on_head(vsl_pow *pow, std::unique_lock<std::mutex> &lock)
{
        vsl_pow_cookie *cookie =
            vsl_container_of(pow->queue.next, vsl_pow_cookie, request.link);
        int offset = cookie->next_nonce_offset++;
        vsl_worker_request_ref_locked(&cookie->request);
        if (cookie->next_nonce_offset >= pow->n_threads) {
                vsl_worker_dequeue_locked(&cookie->request);
                vsl_worker_request_unref_locked(&cookie->request);
        }

        find_nonce(pow, cookie, offset, lock);
        vsl_worker_request_unref_locked(&cookie->request);
        return offset;
}

void *thread_func(void *user_data)
{
        auto *pow = static_cast<vsl_pow *>(user_data);

        // SIGINT and SIGTERM belong to the main loop's thread.
        vsl_main_context_block_quit_signals();

        std::unique_lock lock(pow->worker.mutex);
        while (!pow->worker.quit) {
                if (vsl_list_empty(&pow->queue))
                        pow->cond.wait(lock);
                else
                        work_on_head(pow, lock);
        }
        return nullptr;
}

} // namespace

uint64_t vsl_pow_calculate_value(const uint8_t *payload, size_t length)
{
        vsl_assert(length >= VSL_PROTO_OBJECT_NONCE_SIZE);

        // The trial as the search makes it, on blocks padded in place: the
        // check runs for every received object.
        uint8_t initial_hash[SHA512_DIGEST_LENGTH];
        vsl_proto_sha512(payload + VSL_PROTO_OBJECT_NONCE_SIZE,
                         length - VSL_PROTO_OBJECT_NONCE_SIZE, initial_hash);
        return scalar_state(initial_hash).value(vsl_proto_get_64(payload));
}

uint64_t vsl_pow_calculate_target(size_t length, int pow_per_byte,
                                  int pow_extra_bytes, int remaining_time)
{
        vsl_return_val_if_fail(pow_per_byte > 0, 0);

        // Unsigned 64-bit throughout, the way peers compute it: a negative
        // remaining time is sign-extended and wraps the product.
        uint64_t padded_length = length + uint64_t(int64_t(pow_extra_bytes));
        uint64_t time_part =
            (uint64_t(int64_t(remaining_time)) * padded_length) >> 16;
        uint64_t divisor = uint64_t(pow_per_byte) * (padded_length + time_part);
        // Only reachable by wrapping with absurd parameters; no nonce is
        // good enough then.
        if (divisor == 0)
                return 0;
        return divide_2_64(divisor);
}

uint64_t vsl_pow_calculate_search_target(size_t length, int pow_per_byte,
                                         int pow_extra_bytes,
                                         int remaining_time)
{
        uint64_t floored = vsl_pow_calculate_target(
            length, pow_per_byte, pow_extra_bytes, remaining_time);
        if (pow_per_byte <= 0 || remaining_time < 0)
                return floored;

        using u128 = unsigned __int128;
        u128 padded_length = u128(length) + u128(int64_t(pow_extra_bytes));
        u128 divisor = u128(pow_per_byte) * padded_length *
                       ((u128(1) << 16) + u128(remaining_time));
        if (divisor == 0)
                return floored;
        u128 exact = (u128(1) << 80) / divisor;
        // The floored time part makes the other divisor smaller, so this
        // is already the lesser; the minimum only guards the wrapping
        // cases with negative extra bytes.
        return exact < floored ? uint64_t(exact) : floored;
}

bool vsl_pow_check(const uint8_t *payload, size_t length, int pow_per_byte,
                   int pow_extra_bytes, int remaining_time)
{
        return vsl_pow_calculate_value(payload, length) <=
               vsl_pow_calculate_target(length, pow_per_byte, pow_extra_bytes,
                                        remaining_time);
}

vsl_pow *vsl_pow_new_full(int n_threads, bool start_threads)
{
        vsl_return_val_if_fail(n_threads >= 1, nullptr);

        auto *pow = new vsl_pow;
        vsl_worker_init(&pow->worker);
        pow->n_threads = n_threads;
        pow->path = vsl_pow_best_path();
        vsl_list_init(&pow->queue);
        pow->trials = 0;
        pow->threads = nullptr;
        if (start_threads) {
                pow->threads = vsl_new<pthread_t>(n_threads);
                for (int i = 0; i < n_threads; i++)
                        pow->threads[i] = vsl_create_thread(thread_func, pow);
        }
        return pow;
}

vsl_pow *vsl_pow_new()
{
        int n = vsl_cpus_count();
        return vsl_pow_new_full(n < 1 ? 1 : n, true);
}

vsl_pow_cookie *vsl_pow_calculate(vsl_pow *pow, const uint8_t *payload,
                                  size_t length, int pow_per_byte,
                                  int pow_extra_bytes,
                                  vsl_pow_calculate_func func, void *user_data)
{
        vsl_return_val_if_fail(pow != nullptr, nullptr);
        vsl_return_val_if_fail(length >= 8, nullptr);
        vsl_return_val_if_fail(func != nullptr, nullptr);

        int64_t expires = int64_t(vsl_proto_get_64(payload));
        int64_t now = vsl_main_context_get_wall_clock(nullptr);
        int remaining_time = int(int32_t(uint32_t(expires - now)));

        auto *cookie = vsl_new<vsl_pow_cookie>();
        cookie->pow = pow;
        cookie->next_nonce_offset = 0;
        vsl_proto_sha512(payload, length, cookie->hash);
        cookie->target = vsl_pow_calculate_search_target(
            length + VSL_PROTO_OBJECT_NONCE_SIZE, pow_per_byte, pow_extra_bytes,
            remaining_time);
        cookie->nonce = 0;
        cookie->func = func;
        cookie->user_data = user_data;
        cookie->done = false;

        {
                std::lock_guard lock(pow->worker.mutex);
                vsl_worker_request_init_locked(&pow->worker, &cookie->request,
                                               &calculate_operation);
                // Behind the head: the head is being handed out to the
                // workers, and the newest request is served next.
                vsl_worker_enqueue_locked(&cookie->request,
                                          vsl_list_empty(&pow->queue)
                                              ? &pow->queue
                                              : pow->queue.next);
                pow->cond.notify_all();
        }
        return cookie;
}

void vsl_pow_cancel(vsl_pow_cookie *cookie)
{
        vsl_return_if_fail(cookie != nullptr);
        // Workers still searching it stop at their next batch boundary.
        vsl_worker_cancel(&cookie->request);
}

void vsl_pow_free(vsl_pow *pow)
{
        if (pow == nullptr)
                return;

        {
                std::lock_guard lock(pow->worker.mutex);
                vsl_worker_quit_locked(&pow->worker);
                pow->cond.notify_all();
        }
        if (pow->threads) {
                for (int i = 0; i < pow->n_threads; i++)
                        pthread_join(pow->threads[i], nullptr);
                vsl_free(pow->threads);
        }

        // Queued, searched until quit or waiting for delivery.
        vsl_worker_destroy(&pow->worker);
        delete pow;
}

bool vsl_pow_run_worker(vsl_pow *pow, int *offset)
{
        vsl_return_val_if_fail(pow != nullptr, false);

        std::unique_lock lock(pow->worker.mutex);
        if (vsl_list_empty(&pow->queue))
                return false;
        int taken = work_on_head(pow, lock);
        if (offset)
                *offset = taken;
        return true;
}

unsigned vsl_pow_cpu_features()
{
        static const unsigned features = read_cpu_features();
        return features;
}

bool vsl_pow_path_supported_by(vsl_pow_path path, unsigned features)
{
        if (unsigned(path) >= paths.size())
                return false;
        unsigned needs = paths[path].needs;
        return (features & needs) == needs;
}

vsl_pow_path vsl_pow_choose_path(unsigned features)
{
        // Measured with tools/bench, trials per second on one core:
        // - a 16-core Skylake-class Xeon: scalar 2.72 M, AVX2 4.89 M, ZMM
        //   13.11 M (2.68 times AVX2), YMM 9.34 M; with a worker on every
        //   core, where the 512-bit clock drop shows, ZMM still makes 1.2
        //   to 1.6 times the YMM form per worker;
        // - a 15-core Zen 5 EPYC: scalar 3.57 M, AVX2 4.87 M, ZMM 15.26 M
        //   (3.13 times AVX2), YMM 7.86 M: its 512-bit units run at full
        //   width and clock, so eight lanes are twice four, on one core
        //   and with all cores busy alike.
        // Both take ZMM, then. The YMM form stays for processors whose
        // 512-bit units are slower and for measuring. AVX2-only machines
        // (Zen 2) take AVX2, ahead of the scalar path on both processors
        // above and the best path on the Zen 2 EPYCs.
        constexpr vsl_pow_path preference[] = {
            VSL_POW_PATH_AVX512, VSL_POW_PATH_AVX2, VSL_POW_PATH_SCALAR};
        for (vsl_pow_path path : preference)
                if (vsl_pow_path_supported_by(path, features))
                        return path;
        return VSL_POW_PATH_SCALAR;
}

bool vsl_pow_path_supported(vsl_pow_path path)
{
        return vsl_pow_path_supported_by(path, vsl_pow_cpu_features());
}

vsl_pow_path vsl_pow_best_path()
{
        static const vsl_pow_path best =
            vsl_pow_choose_path(vsl_pow_cpu_features());
        return best;
}

const char *vsl_pow_path_name(vsl_pow_path path)
{
        vsl_return_val_if_fail(unsigned(path) < paths.size(), "unknown");
        return paths[path].name;
}

void vsl_pow_set_path(vsl_pow *pow, vsl_pow_path path)
{
        vsl_return_if_fail(pow != nullptr);
        vsl_return_if_fail(vsl_pow_path_supported(path));

        std::lock_guard lock(pow->worker.mutex);
        pow->path = path;
}

uint64_t vsl_pow_get_trials(vsl_pow *pow)
{
        vsl_return_val_if_fail(pow != nullptr, 0);

        std::lock_guard lock(pow->worker.mutex);
        return pow->trials;
}

bool vsl_pow_search(vsl_pow_path path, const uint8_t *initial_hash,
                    uint64_t target, uint64_t start, uint64_t step,
                    uint64_t count, uint64_t *nonce)
{
        vsl_return_val_if_fail(vsl_pow_path_supported(path), false);
        return paths[path].functions->search(initial_hash, target, start, step,
                                             count, nonce);
}

void vsl_pow_trial_values(vsl_pow_path path, const uint8_t *initial_hash,
                          const uint64_t *nonces, size_t n, uint64_t *values)
{
        vsl_return_if_fail(vsl_pow_path_supported(path));
        paths[path].functions->trial_values(initial_hash, nonces, n, values);
}
