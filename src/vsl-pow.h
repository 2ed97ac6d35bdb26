#ifndef VSL_POW_H
#define VSL_POW_H

#include "vsl-util.h"

#include "vsl-proto.h"

#include <cstddef>
#include <cstdint>

// Proof of work: the value of an object's nonce, the target it must meet,
// and a pool of worker threads, one per processor, that searches nonces for
// the objects the daemon sends.

// The network-wide minimum difficulty: nonce trials per byte and extra bytes
// added to the length of every object.
constexpr int VSL_POW_DEFAULT_PER_BYTE =
    static_cast<int>(VSL_PROTO_DEFAULT_DIFFICULTY);
constexpr int VSL_POW_DEFAULT_EXTRA_BYTES =
    static_cast<int>(VSL_PROTO_DEFAULT_DIFFICULTY);

struct vsl_pow;
struct vsl_pow_cookie;

// Receives the nonce on the main thread.
typedef void (*vsl_pow_calculate_func)(uint64_t nonce, void *user_data);

// The value of a complete object that starts with its 8-byte nonce: the
// first 8 bytes, big-endian, of SHA-512(SHA-512(nonce || SHA-512(rest))).
// `length` below 8 is an internal error that ends the process.
uint64_t vsl_pow_calculate_value(const uint8_t *payload, size_t length);

// The target for an object of `length` bytes including its nonce with
// `remaining_time` seconds of lifetime left: 2^64 / (pow_per_byte *
// (L + L * remaining_time / 2^16)) with L = length + pow_extra_bytes, the
// time part rounded down first. A negative remaining time wraps the time
// part so that the target is nearly 0. `pow_per_byte` must be positive
// (otherwise a warning and 0).
uint64_t vsl_pow_calculate_target(size_t length, int pow_per_byte,
                                  int pow_extra_bytes, int remaining_time);

// The target that the nonce search aims at: the same quotient with the time
// part kept exact, ⌊2^80 / (pow_per_byte * (2^16 * L + remaining_time *
// L))⌋. It never exceeds vsl_pow_calculate_target, so a nonce meeting it
// also passes the check of peers that divide exactly. For a negative
// remaining time it is vsl_pow_calculate_target.
uint64_t vsl_pow_calculate_search_target(size_t length, int pow_per_byte,
                                         int pow_extra_bytes,
                                         int remaining_time);

// True when the value of the complete object is at most its target.
bool vsl_pow_check(const uint8_t *payload, size_t length, int pow_per_byte,
                   int pow_extra_bytes, int remaining_time);

// Creates the pool and starts one worker per processor. Never null.
vsl_pow *vsl_pow_new();

// Searches a nonce for `payload`, an object WITHOUT its nonce (it starts
// with the 8-byte big-endian expiry time) of `length` bytes; the lifetime
// left is taken from the default main context's wall clock. Main thread
// only. The caller keeps the payload unchanged until `func` runs on the
// main thread; after that the cookie is gone. The cookie stays valid for
// vsl_pow_cancel until then.
vsl_pow_cookie *vsl_pow_calculate(vsl_pow *pow, const uint8_t *payload,
                                  size_t length, int pow_per_byte,
                                  int pow_extra_bytes,
                                  vsl_pow_calculate_func func, void *user_data);

// Stops a search whose callback has not run yet; the callback never runs
// afterwards. Main thread only.
void vsl_pow_cancel(vsl_pow_cookie *cookie);

// Stops and joins the workers (each finishes at most its current batch) and
// drops the queued requests and the solutions still waiting for delivery:
// their callbacks never run and their cookies are invalid afterwards.
// Callers cancel their own requests first.
void vsl_pow_free(vsl_pow *pow);
using vsl_pow_ptr = vsl_unique_ptr<vsl_pow, vsl_pow_free>;

// The rest is the machinery underneath, exposed for tests and benchmarks.

// A pool of `n_threads` workers (at least 1). With `start_threads` false no
// thread is started and vsl_pow_run_worker plays the workers' part, so a
// test can step through the hand-out of a request.
vsl_pow *vsl_pow_new_full(int n_threads, bool start_threads);

// Runs one round of a worker on the calling thread: takes the head request,
// searches it until it is solved or cancelled and drops it. Returns false
// when the queue was empty; otherwise stores the nonce offset it was given
// in `offset` (may be null).
bool vsl_pow_run_worker(vsl_pow *pow, int *offset);

// Ways of computing trials. The scalar one works everywhere and checks
// every nonce that another path reports; the others hash several nonces
// at once in the 64-bit lanes of vector registers.
enum vsl_pow_path {
        VSL_POW_PATH_SCALAR = 0,
        VSL_POW_PATH_AVX2 = 1,       // four lanes in YMM registers
        VSL_POW_PATH_AVX512 = 2,     // eight lanes in ZMM registers
        VSL_POW_PATH_AVX512_YMM = 3, // four lanes in YMM, AVX-512 instructions
};
constexpr int VSL_POW_N_PATHS = 4;

// What the processor offers and the system enables, as bits: CPUID leaf 7
// for the instruction sets, XGETBV for the register state that the kernel
// saves on a context switch. A path runs only where all it needs is there.
enum vsl_pow_cpu_feature : unsigned {
        VSL_POW_CPU_AVX2 = 1 << 0,
        VSL_POW_CPU_AVX512F = 1 << 1,
        VSL_POW_CPU_AVX512VL = 1 << 2,
        VSL_POW_CPU_YMM_STATE = 1 << 3, // XCR0: SSE and AVX state
        VSL_POW_CPU_ZMM_STATE = 1 << 4, // XCR0: also opmask and all of ZMM
};

// This processor's features; read once.
unsigned vsl_pow_cpu_features();

// Whether a processor with `features` can run `path`.
bool vsl_pow_path_supported_by(vsl_pow_path path, unsigned features);
// The path that the pool runs on a processor with `features`.
vsl_pow_path vsl_pow_choose_path(unsigned features);

// The same for this processor; the choice is made once.
bool vsl_pow_path_supported(vsl_pow_path path);
vsl_pow_path vsl_pow_best_path();

// A short name of the path ("scalar", "avx2", "avx512", "avx512-ymm").
const char *vsl_pow_path_name(vsl_pow_path path);

// Makes the pool's workers search on `path` (which must be supported) from
// their next batch on; for benchmarks and tests.
void vsl_pow_set_path(vsl_pow *pow, vsl_pow_path path);

// The trials the pool's workers have made so far, counted by whole
// batches; for benchmarks.
uint64_t vsl_pow_get_trials(vsl_pow *pow);

// Tries up to `count` nonces start, start + step, start + 2 step, ... for
// the 64-byte initial hash. Returns true with the first of them (in that
// order) whose value is at most `target` in `nonce`. `path` must be
// supported.
bool vsl_pow_search(vsl_pow_path path, const uint8_t *initial_hash,
                    uint64_t target, uint64_t start, uint64_t step,
                    uint64_t count, uint64_t *nonce);

// The values of `n` trials, nonce[i] with the 64-byte initial hash, each
// the first 8 bytes of SHA-512(SHA-512(nonce big-endian || hash)).
void vsl_pow_trial_values(vsl_pow_path path, const uint8_t *initial_hash,
                          const uint64_t *nonces, size_t n, uint64_t *values);

// What a path's file provides: its forms of vsl_pow_search and
// vsl_pow_trial_values.
struct vsl_pow_path_functions {
        bool (*search)(const uint8_t *initial_hash, uint64_t target,
                       uint64_t start, uint64_t step, uint64_t count,
                       uint64_t *nonce);
        void (*trial_values)(const uint8_t *initial_hash,
                             const uint64_t *nonces, size_t n,
                             uint64_t *values);
};

// The vector paths, each compiled for its instruction set in a file of its
// own, for processors that have it.
extern const vsl_pow_path_functions vsl_pow_avx2_functions;
extern const vsl_pow_path_functions vsl_pow_avx512_functions;
extern const vsl_pow_path_functions vsl_pow_avx512_ymm_functions;

#endif
