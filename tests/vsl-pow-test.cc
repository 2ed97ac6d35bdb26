/*
 * Checks the proof-of-work arithmetic and nonce search, first as plain functions and then through
 * the worker pool. A target comes from object length, difficulty and remaining lifetime; a nonce
 * solves the object when its trial value, taken from a double SHA-512, is at most that target.
 * Expected values come from fixed vectors or from hashing with libcrypto, and the search is tried
 * on each path this processor can run. The pool tests queue requests with vsl_pow_calculate, let
 * workers search interleaved nonces, and run the main loop, which delivers the solution on the
 * main thread.
 */
#include "vsl-pow.h"

#include "vsl-main-context.h"
#include "vsl-proto.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <pthread.h>

namespace
{

// SHA-512 through the EVP interface: a reference independent of the block
// functions that the search uses.
void reference_sha512(const uint8_t *data, size_t length, uint8_t *digest)
{
        // The ASSERT macros return from the function they stand in without a value, so this helper
        // has to return void and hand its digest back through a pointer.
        unsigned int size = 0;
        ASSERT_EQ(
            EVP_Digest(data, length, digest, &size, EVP_sha512(), nullptr), 1);
        ASSERT_EQ(size, 64u);
}

// The 72 hashed bytes are the nonce in big-endian order and the 64-byte initial hash; the trial
// value is the first eight bytes of the second digest, read in the same order.
uint64_t reference_trial(const uint8_t *initial_hash, uint64_t nonce)
{
        uint8_t trial[72], digest[64];
        vsl_proto_put_64(trial, nonce);
        memcpy(trial + 8, initial_hash, 64);
        reference_sha512(trial, sizeof trial, digest);
        // Input and output share one array: the 64 bytes are taken into the hash state before the
        // second digest is written over them.
        reference_sha512(digest, sizeof digest, digest);
        return vsl_proto_get_64(digest);
}

// Walks the enumeration up to VSL_POW_N_PATHS, so a path added there joins the tests below by
// itself. Paths the processor lacks are left out, since their instructions would kill the test;
// what gets covered depends on the machine.
std::vector<vsl_pow_path> supported_paths()
{
        std::vector<vsl_pow_path> paths;
        for (int path = 0; path < VSL_POW_N_PATHS; path++)
                if (vsl_pow_path_supported(vsl_pow_path(path)))
                        paths.push_back(vsl_pow_path(path));
        return paths;
}

// 2^64 does not fit in 64 bits, so the division is done in 128. The divisor must be at least 2:
// for 1 the quotient would be cut to 0, which is why that row of the table below spells out
// UINT64_MAX.
uint64_t two_64_over(uint64_t divisor)
{
        return uint64_t((static_cast<unsigned __int128>(1) << 64) / divisor);
}

// The target is 2^64 / (per_byte · (n + ⌊t · n / 2^16⌋)) with n = length + extra_bytes. For length
// 100 and t = 10000, n is 1100, the time part is cut from 167.8 to 167, and 2^64 / 1267000 gives
// 14559387587773. The search target keeps the fraction, so its divisor is slightly larger and its
// value, 14549664694674, slightly smaller.
TEST(VslPow, TargetsOfTheNetworkAndOfTheSearch)
{
        struct {
                size_t length;
                int per_byte, extra_bytes, remaining_time;
                // The time part rounded down first, as peers check it.
                uint64_t target;
                // ⌊2^80 / (per_byte · (2^16 + t) · (length + extra))⌋
                uint64_t search_target;
        } cases[] = {
            // Targets computed by the network's reference software.
            {3402, 1000, 1000, 432000, 551983724040ull, 551982240089ull},
            {100, 1000, 1000, 10000, 14559387587773ull, 14549664694674ull},
            {24, 1000, 1000, 30, 18014398509481ull, 18006155945420ull},
            {563421, 1000, 1000, 2419200, 862017809ull, 862017806ull},
            // No lifetime left: the time part vanishes, both agree; a
            // lifetime of 2^16 seconds doubles the divisor.
            {100, 1000, 1000, 0, two_64_over(1100000), two_64_over(1100000)},
            {100, 1000, 1000, 65536, two_64_over(2200000),
             two_64_over(2200000)},
            // 2^64 / 1 cannot be represented; the largest value stands in.
            {1, 1, 0, 0, UINT64_MAX, UINT64_MAX},
            // Odd divisors exercise the rounding of the halved division.
            {3, 1, 0, 0, two_64_over(3), two_64_over(3)},
            {7, 1, 0, 0, two_64_over(7), two_64_over(7)},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.length);
                SCOPED_TRACE(c.remaining_time);
                EXPECT_EQ(vsl_pow_calculate_target(c.length, c.per_byte,
                                                   c.extra_bytes,
                                                   c.remaining_time),
                          c.target);
                EXPECT_EQ(vsl_pow_calculate_search_target(c.length, c.per_byte,
                                                          c.extra_bytes,
                                                          c.remaining_time),
                          c.search_target);
        }
        // A lifetime of 65536 adds n once more, 1100 + 1100, which doubles the divisor. Halving
        // the already rounded quotient is exact here, because rounding down twice equals rounding
        // down once by the product of the divisors.
        EXPECT_EQ(two_64_over(1100000) / 2,
                  vsl_pow_calculate_target(100, 1000, 1000, 65536));
}

// With t = -1 and n = 1100 the product is 2^64 - 1100, and dividing it by 2^16 leaves about 2^48.
// The divisor is then about 1000 · 2^48 and the target 65536 / 1000, or 65, which hardly any trial
// value reaches.
TEST(VslPow, TargetOfExpiredObjectIsNearlyZero)
{
        // The sign-extended product wraps: the time part is about 2^48.
        EXPECT_LT(vsl_pow_calculate_target(100, 1000, 1000, -1), 100u);
        EXPECT_LT(vsl_pow_calculate_target(3402, 1000, 1000, -3600), 100u);
        EXPECT_EQ(vsl_pow_calculate_search_target(100, 1000, 1000, -5),
                  vsl_pow_calculate_target(100, 1000, 1000, -5));
}

TEST(VslPow, ZeroTrialsPerByteIsRefused)
{
        // Capture has to start before the calls, as the warning goes to stderr. Zero and negative
        // difficulties both return 0, a target that only a trial value of 0 could meet.
        testing::internal::CaptureStderr();
        EXPECT_EQ(vsl_pow_calculate_target(100, 0, 1000, 3600), 0u);
        EXPECT_EQ(vsl_pow_calculate_search_target(100, -1, 1000, 3600), 0u);
        std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_NE(warnings.find("assertion 'pow_per_byte > 0' failed"),
                  std::string::npos)
            << warnings;
}

// Rounding the time part down can only shrink the divisor, so the target is at least as large as
// the search target. This order lets the pool aim at the smaller number and still satisfy
// vsl_pow_check. The fixed seed repeats the same 2000 cases on each run.
TEST(VslPow, SearchTargetNeverExceedsTarget)
{
        std::mt19937_64 random(7);
        for (int i = 0; i < 2000; i++) {
                size_t length = 8 + random() % 300000;
                int per_byte = 1 + int(random() % 5000);
                int extra = int(random() % 5000);
                int remaining = int(random() % 2500000);
                SCOPED_TRACE(i);
                EXPECT_LE(vsl_pow_calculate_search_target(length, per_byte,
                                                          extra, remaining),
                          vsl_pow_calculate_target(length, per_byte, extra,
                                                   remaining));
        }
}

TEST(VslPow, ValueIsDoubleHashOfNonceAndInitialHash)
{
        std::mt19937_64 random(3);
        // Length 8 is a nonce with nothing behind it, so the initial hash is taken over zero
        // bytes. The longest body, 4992 bytes, fills exactly 39 SHA-512 blocks of 128 bytes.
        for (size_t length : {8, 9, 72, 200, 5000}) {
                SCOPED_TRACE(length);
                std::vector<uint8_t> object(length);
                for (auto &b : object)
                        b = uint8_t(random());
                uint8_t initial_hash[64];
                reference_sha512(object.data() + 8, length - 8, initial_hash);
                EXPECT_EQ(vsl_pow_calculate_value(object.data(), length),
                          reference_trial(initial_hash,
                                          vsl_proto_get_64(object.data())));
        }
}

// Features are passed as a bit mask, so each row can be judged on any processor. AVX2 needs its
// own bit and the YMM state; AVX-512 needs F, VL and both register states, because an instruction
// set is usable only when the system saves its registers. A missing requirement drops the choice
// to a lower path whose needs are met: without ZMM state it is AVX2, without YMM state the scalar
// one.
TEST(VslPow, PathIsChosenByWhatProcessorAndSystemSupport)
{
        constexpr unsigned ymm = VSL_POW_CPU_YMM_STATE;
        constexpr unsigned zmm = VSL_POW_CPU_ZMM_STATE;
        constexpr unsigned avx2 = VSL_POW_CPU_AVX2;
        constexpr unsigned avx512 = VSL_POW_CPU_AVX512F | VSL_POW_CPU_AVX512VL;
        struct {
                const char *machine;
                unsigned features;
                vsl_pow_path chosen;
                bool avx512_ymm; // whether the YMM form could run
        } cases[] = {
            {"no vector units", 0, VSL_POW_PATH_SCALAR, false},
            {"AVX2 without YMM state", avx2, VSL_POW_PATH_SCALAR, false},
            {"AVX2 (Zen 2)", avx2 | ymm, VSL_POW_PATH_AVX2, false},
            {"AVX-512 without ZMM state", avx2 | avx512 | ymm,
             VSL_POW_PATH_AVX2, false},
            {"AVX-512F without VL", avx2 | VSL_POW_CPU_AVX512F | ymm | zmm,
             VSL_POW_PATH_AVX2, false},
            {"ZMM state without YMM state", avx2 | avx512 | zmm,
             VSL_POW_PATH_SCALAR, false},
            {"AVX-512 (Skylake-SP, Zen 5)", avx2 | avx512 | ymm | zmm,
             VSL_POW_PATH_AVX512, true},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.machine);
                EXPECT_EQ(vsl_pow_choose_path(c.features), c.chosen);
                // The chosen path must itself pass the support check for the same mask. The YMM
                // form of AVX-512 is asked about separately because no row chooses it, even where
                // it could run.
                EXPECT_TRUE(vsl_pow_path_supported_by(c.chosen, c.features));
                EXPECT_EQ(vsl_pow_path_supported_by(VSL_POW_PATH_AVX512_YMM,
                                                    c.features),
                          c.avx512_ymm);
        }

        // The detection of this processor agrees with the compiler's own,
        // which reads the same CPUID and XCR0 bits.
        __builtin_cpu_init();
        bool avx512_here = __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512vl");
        EXPECT_EQ(vsl_pow_path_supported(VSL_POW_PATH_AVX512), avx512_here);
        // The builtin returns an int that is non-zero, not necessarily 1, for a present feature,
        // hence the conversion before comparing.
        EXPECT_EQ(vsl_pow_path_supported(VSL_POW_PATH_AVX2),
                  bool(__builtin_cpu_supports("avx2")));
        EXPECT_EQ(vsl_pow_best_path(),
                  vsl_pow_choose_path(vsl_pow_cpu_features()));
        if (avx512_here) {
                EXPECT_EQ(vsl_pow_best_path(), VSL_POW_PATH_AVX512);
        }
}

TEST(VslPow, PathsAgreeWithLibcrypto)
{
        // 53 is 13 · 4 + 1 and 6 · 8 + 5, so neither four 64-bit words in a YMM register nor eight
        // in a ZMM register divide it evenly.
        std::mt19937_64 random(4);
        for (vsl_pow_path path : supported_paths()) {
                SCOPED_TRACE(path);
                for (int round = 0; round < 20; round++) {
                        uint8_t hash[64];
                        for (auto &b : hash)
                                b = uint8_t(random());
                        // An odd count leaves a partly filled last vector.
                        std::vector<uint64_t> nonces(53), values(53);
                        for (auto &n : nonces)
                                n = random();
                        nonces[0] = 0;
                        nonces[1] = UINT64_MAX;
                        vsl_pow_trial_values(path, hash, nonces.data(),
                                             nonces.size(), values.data());
                        for (size_t i = 0; i < nonces.size(); i++)
                                ASSERT_EQ(values[i],
                                          reference_trial(hash, nonces[i]))
                                    << "nonce " << nonces[i];
                }
        }
}

// The arguments after the target are start, step and count. From 1 in steps of 1, a count of
// first_nonce ends exactly on the expected nonce, and as the search stops at its first hit,
// getting that nonce back also shows that no earlier one was accepted.
TEST(VslPow, SearchFindsTheFirstNonceOfTheNetworkVectors)
{
        struct {
                const char *initial_hash;
                uint64_t target;
                uint64_t first_nonce;
        } cases[] = {
            {"11d7d735e16c0915ae5423e81fd9942ae56e33a220a6883623432e405fc89"
             "2ecb58424951f8cf3def7a575fbe4951dd0cc8d589c14d8eea33ef3de5631"
             "6a1543",
             95074205888550ull, 439479},
            {"42c4351c941e532bdf8b792212d8bfa9c12352d17ae7463b33159891f1148"
             "41019d5b2b304124c6e6fe17a84c030b8e69cd5b2f49d80985a0386c6e9b4"
             "955198",
             46551748204442ull, 17070},
        };
        for (vsl_pow_path path : supported_paths()) {
                for (const auto &c : cases) {
                        SCOPED_TRACE(path);
                        SCOPED_TRACE(c.first_nonce);
                        std::vector<uint8_t> hash =
                            vsl_test_from_hex(c.initial_hash);
                        ASSERT_EQ(hash.size(), 64u);
                        uint64_t nonce = 0;
                        ASSERT_TRUE(vsl_pow_search(path, hash.data(), c.target,
                                                   1, 1, c.first_nonce,
                                                   &nonce));
                        EXPECT_EQ(nonce, c.first_nonce);
                        // One trial short of it there is nothing.
                        EXPECT_FALSE(vsl_pow_search(path, hash.data(), c.target,
                                                    1, 1, c.first_nonce - 1,
                                                    &nonce));
                        // Interleaved by three, the worker whose sequence
                        // holds it finds it.
                        uint64_t offset = c.first_nonce % 3;
                        // Nonce n is trial number n / 3 + 1 of the sequence starting at n % 3. For
                        // 17070 that is offset 0 and 5691 trials, the last being 0 + 3 · 5690.
                        ASSERT_TRUE(
                            vsl_pow_search(path, hash.data(), c.target, offset,
                                           3, c.first_nonce / 3 + 1, &nonce));
                        EXPECT_EQ(nonce, c.first_nonce);
                }
        }
}

TEST(VslPow, SearchAcceptsValueEqualToTarget)
{
        // These bytes depend on the seed and the order of the draws. Changing either will usually
        // break the ASSERT_LT below, as the sixth of six random values is the lowest only one time
        // in six.
        uint8_t hash[64];
        std::mt19937_64 random(5);
        for (auto &b : hash)
                b = uint8_t(random());
        for (vsl_pow_path path : supported_paths()) {
                SCOPED_TRACE(path);
                // Nonces 100, 107, ...: make the sixth trial meet the target
                // exactly and every earlier one miss it.
                uint64_t nonces[6], values[6];
                for (int i = 0; i < 6; i++)
                        nonces[i] = 100 + 7 * i;
                vsl_pow_trial_values(path, hash, nonces, 6, values);
                uint64_t lowest_before = UINT64_MAX;
                for (int i = 0; i < 5; i++)
                        lowest_before = std::min(lowest_before, values[i]);
                // The fixture's hash is chosen so that this holds.
                ASSERT_LT(values[5], lowest_before);

                uint64_t nonce = 0;
                ASSERT_TRUE(
                    vsl_pow_search(path, hash, values[5], 100, 7, 6, &nonce));
                EXPECT_EQ(nonce, nonces[5]);
                // With the target one lower all six trials miss, since the other five values lie
                // above the sixth. The two calls together pin the comparison to less than or
                // equal.
                EXPECT_FALSE(vsl_pow_search(path, hash, values[5] - 1, 100, 7,
                                            6, &nonce));
        }
}

TEST(VslPow, PathsFindTheSameNonceAsBruteForce)
{
        std::mt19937_64 random(6);
        const std::vector<vsl_pow_path> paths = supported_paths();
        for (int round = 0; round < 8; round++) {
                SCOPED_TRACE(round);
                uint8_t hash[64];
                for (auto &b : hash)
                        b = uint8_t(random());
                // About one nonce in 150 meets this target while a round tries 1 to 600, so a
                // round may find nothing and the return value matters as much as the nonce.
                const uint64_t target = UINT64_MAX / 150;
                const uint64_t start = random(), step = 1 + random() % 16;
                const uint64_t count = 1 + random() % 600;

                bool expected_found = false;
                uint64_t expected = 0, n = start;
                // The search has to return the earliest hit in sequence order, not the lowest
                // trial value, so the loop stops at the first. A start near the top wraps round to
                // 0 in the unsigned addition.
                for (uint64_t i = 0; i < count; i++, n += step) {
                        if (reference_trial(hash, n) <= target) {
                                expected_found = true;
                                expected = n;
                                break;
                        }
                }
                for (vsl_pow_path path : paths) {
                        SCOPED_TRACE(path);
                        uint64_t nonce = 0;
                        EXPECT_EQ(vsl_pow_search(path, hash, target, start,
                                                 step, count, &nonce),
                                  expected_found);
                        if (expected_found) {
                                EXPECT_EQ(nonce, expected);
                        }
                }
        }
}

// The pool, driven through the default main loop with a fixed wall clock.
class VslPowPool : public ::testing::Test
{
      protected:
        // Easy difficulty: about one nonce in 50 meets the target.
        static constexpr int PER_BYTE = 1;
        static constexpr int EXTRA_BYTES = 0;
        // For the usual 48-byte object the rounded divisor is 48 + ⌊3600 · 48 / 65536⌋ = 50, which
        // is where the one in 50 comes from.
        static constexpr int LIFETIME = 3600;

        // What the callback of one request records. It is handed over as user_data, so it must
        // live until the request is delivered or cancelled. `calls` counts rather than flags, to
        // expose a second delivery; results sharing an `order` vector show in it which finished
        // first.
        struct result {
                int calls = 0;
                uint64_t nonce = 0;
                bool on_main_thread = false;
                std::vector<int> *order = nullptr;
                int id = 0;
        };

        void SetUp() override
        {
                mc = vsl_main_context_get_default();
                clock.install(mc);
                main_thread = pthread_self();
        }
        void TearDown() override { clock.uninstall(mc); }

        // A complete object: 8 bytes left for the nonce, the expiry time
        // LIFETIME seconds from now, then `content` bytes from `seed`.
        std::vector<uint8_t> make_object(uint64_t seed, size_t content = 32)
        {
                // The default content gives 48 bytes. The expiry is taken from the fixture's
                // clock, which stands still, so expect_accepted can later check with the same
                // LIFETIME.
                std::vector<uint8_t> object(16 + content);
                vsl_proto_put_64(object.data() + 8,
                                 uint64_t(clock.wall + LIFETIME));
                std::mt19937_64 random(seed);
                for (size_t i = 16; i < object.size(); i++)
                        object[i] = uint8_t(random());
                return object;
        }

        vsl_pow_cookie *calculate(vsl_pow *pow, std::vector<uint8_t> &object,
                                  result *r, int per_byte = PER_BYTE)
        {
                // The pool gets the object from byte 8 on, without the nonce it is to find. The
                // returned cookie is needed only by tests that cancel.
                return vsl_pow_calculate(pow, object.data() + 8,
                                         object.size() - 8, per_byte,
                                         EXTRA_BYTES, solved_cb, r);
        }

        static void solved_cb(uint64_t nonce, void *user_data)
        {
                auto *r = static_cast<result *>(user_data);
                r->calls++;
                r->nonce = nonce;
                r->on_main_thread = pthread_equal(pthread_self(), main_thread);
                if (r->order)
                        r->order->push_back(r->id);
        }

        // Runs the loop for a while; for checking that nothing arrives.
        void run_briefly() { vsl_test_run_for(mc, 30); }

        // The nonce in place, the object passes our check and the stricter
        // one of peers that divide exactly.
        void expect_accepted(std::vector<uint8_t> &object, uint64_t nonce,
                             int per_byte = PER_BYTE)
        {
                // This changes the caller's object and has to come first: both checks read the
                // nonce from its leading eight bytes.
                vsl_proto_put_64(object.data(), nonce);
                EXPECT_TRUE(vsl_pow_check(object.data(), object.size(),
                                          per_byte, EXTRA_BYTES, LIFETIME));
                EXPECT_LE(vsl_pow_calculate_value(object.data(), object.size()),
                          vsl_pow_calculate_search_target(
                              object.size(), per_byte, EXTRA_BYTES, LIFETIME));
        }

        vsl_main_context *mc = nullptr;
        vsl_test_clock clock;
        // Static, because solved_cb has no fixture object to ask, only its user_data.
        static inline pthread_t main_thread;
};

TEST_F(VslPowPool, FourWorkersTakeOffsetsZeroToThree)
{
        // Find an object for which the first nonce of the offset-0 worker
        // (0, 4, 8, ...) differs between the floored and the exact target,
        // to see which one the search aims at.
        std::vector<uint8_t> object;
        uint64_t expected = 0;
        const size_t length = 48;
        // For 48 bytes the exact divisor is 48 · 69136 / 65536, about 50.64, against 50 after
        // rounding. Roughly one first hit in eighty therefore lies between the two targets, and
        // the loop below tries seeds until it meets such an object.
        const uint64_t exact = vsl_pow_calculate_search_target(
            length, PER_BYTE, EXTRA_BYTES, LIFETIME);
        const uint64_t floored =
            vsl_pow_calculate_target(length, PER_BYTE, EXTRA_BYTES, LIFETIME);
        ASSERT_LT(exact, floored);
        for (uint64_t seed = 1;; seed++) {
                ASSERT_LT(seed, 10000u);
                object = make_object(seed);
                ASSERT_EQ(object.size(), length);
                uint8_t hash[64];
                reference_sha512(object.data() + 8, object.size() - 8, hash);
                uint64_t with_exact = 0, with_floored = 0;
                ASSERT_TRUE(vsl_pow_search(VSL_POW_PATH_SCALAR, hash, exact, 0,
                                           4, 100000, &with_exact));
                ASSERT_TRUE(vsl_pow_search(VSL_POW_PATH_SCALAR, hash, floored,
                                           0, 4, 100000, &with_floored));
                if (with_exact != with_floored) {
                        expected = with_exact;
                        break;
                }
        }

        // With false the test plays the workers itself: each vsl_pow_run_worker call takes the
        // next offset of the request, which fixes the order of events.
        vsl_pow *pow = vsl_pow_new_full(4, false);
        result r;
        calculate(pow, object, &r);

        int offset = -1;
        ASSERT_TRUE(vsl_pow_run_worker(pow, &offset));
        EXPECT_EQ(offset, 0);
        // The solution arrives while the request still waits for three
        // more workers; they take it and stop at once.
        ASSERT_TRUE(vsl_test_run_until(
            mc, [&] { return r.calls == 1; }, 5000));
        for (int expected_offset = 1; expected_offset < 4; expected_offset++) {
                ASSERT_TRUE(vsl_pow_run_worker(pow, &offset));
                EXPECT_EQ(offset, expected_offset);
        }
        // All four offsets are handed out, so nothing is left to take. The extra run of the loop
        // would bring up a second callback caused by the late workers.
        EXPECT_FALSE(vsl_pow_run_worker(pow, &offset));
        run_briefly();

        EXPECT_EQ(r.calls, 1);
        EXPECT_TRUE(r.on_main_thread);
        EXPECT_EQ(r.nonce, expected);
        expect_accepted(object, r.nonce);
        vsl_pow_free(pow);
}

// Queueing behind the head gives [0], then [0, 1], then [0, 2, 1]. With one thread a request has a
// single offset, so one worker call uses it up and the next request moves to the head.
TEST_F(VslPowPool, NewRequestIsServedRightAfterTheHead)
{
        vsl_pow *pow = vsl_pow_new_full(1, false);
        std::vector<int> order;
        std::vector<uint8_t> objects[3] = {make_object(1), make_object(2),
                                           make_object(3)};
        result results[3];
        for (int i = 0; i < 3; i++) {
                results[i].order = &order;
                results[i].id = i;
                calculate(pow, objects[i], &results[i]);
        }
        // Queue: 0 at the head, then 2 (queued behind the head), then 1.
        for (int i = 0; i < 3; i++) {
                ASSERT_TRUE(vsl_pow_run_worker(pow, nullptr));
                ASSERT_TRUE(vsl_test_run_until(
                    mc, [&] { return order.size() == size_t(i + 1); }, 5000));
        }
        EXPECT_FALSE(vsl_pow_run_worker(pow, nullptr));
        EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
        for (int i = 0; i < 3; i++)
                expect_accepted(objects[i], results[i].nonce);
        vsl_pow_free(pow);
}

TEST_F(VslPowPool, CancelledRequestNeverCallsBack)
{
        // Cancelled while queued, after the solution with its delivery
        // pending, and after the solution while offsets remained.
        enum when { QUEUED, DELIVERY_PENDING, OFFSETS_REMAINING };
        // The thread count decides what one worker call leaves behind. With 1 thread the only
        // offset is used and just the callback is outstanding; with 3 the solution is found while
        // two offsets are still on offer.
        struct {
                when moment;
                int n_threads;
        } cases[] = {
            {QUEUED, 2}, {DELIVERY_PENDING, 1}, {OFFSETS_REMAINING, 3}};
        for (const auto &c : cases) {
                SCOPED_TRACE(c.moment);
                vsl_pow *pow = vsl_pow_new_full(c.n_threads, false);
                std::vector<uint8_t> object = make_object(4);
                result r;
                vsl_pow_cookie *cookie = calculate(pow, object, &r);
                if (c.moment != QUEUED) {
                        ASSERT_TRUE(vsl_pow_run_worker(pow, nullptr));
                }
                // The loop has not run since the worker call, so the callback cannot have happened
                // and the cookie still stands for a live request.
                vsl_pow_cancel(cookie);
                EXPECT_FALSE(vsl_pow_run_worker(pow, nullptr));
                run_briefly();
                EXPECT_EQ(r.calls, 0);
                vsl_pow_free(pow);
        }
}

TEST_F(VslPowPool, ThreadsSolveEveryRequestOnce)
{
        vsl_pow *pow = vsl_pow_new();
        // A few hundred times harder than the others, so that several
        // batches and workers take part.
        const int per_byte = 300;
        std::vector<uint8_t> objects[6];
        result results[6];
        for (int i = 0; i < 6; i++) {
                // Contents of 0 to 100 bytes make objects of 16 to 116 bytes. At 300 trials per
                // byte that means about 5000 expected trials for the smallest and 37000 for the
                // largest.
                objects[i] = make_object(10 + i, 20 * i);
                calculate(pow, objects[i], &results[i], per_byte);
        }
        EXPECT_TRUE(vsl_test_run_until(
            mc,
            [&] {
                    for (const auto &r : results)
                            if (r.calls == 0)
                                    return false;
                    return true;
            },
            60000));
        // The wait above ends with the first callback of each request; this run gives a second one
        // time to show up in `calls`.
        run_briefly();
        for (int i = 0; i < 6; i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(results[i].calls, 1);
                EXPECT_TRUE(results[i].on_main_thread);
                expect_accepted(objects[i], results[i].nonce, per_byte);
        }
        vsl_pow_free(pow);
}

TEST_F(VslPowPool, CancelReleasesWorkersOfAnEndlessSearch)
{
        vsl_pow *pow = vsl_pow_new();
        // Far beyond reach: every worker is busy with it until cancelled.
        std::vector<uint8_t> endless = make_object(20);
        result endless_result;
        // INT_MAX trials per byte comes to about 50.64 · 2^31, or 10^11, expected trials, so no
        // solution is likely while the test runs.
        vsl_pow_cookie *cookie =
            calculate(pow, endless, &endless_result, INT_MAX);
        run_briefly();

        std::vector<uint8_t> easy = make_object(21);
        result easy_result;
        // Queued before the cancel, so it waits behind the endless request and depends on the
        // cancel to release the workers.
        calculate(pow, easy, &easy_result);
        vsl_pow_cancel(cookie);
        EXPECT_TRUE(vsl_test_run_until(
            mc, [&] { return easy_result.calls == 1; }, 30000));
        EXPECT_EQ(endless_result.calls, 0);
        expect_accepted(easy, easy_result.nonce);

        // Freeing waits for workers still inside a cancelled search.
        cookie = calculate(pow, endless, &endless_result, INT_MAX);
        // Gives the workers time to enter the search again, so that the cancel and the free below
        // meet them inside it.
        run_briefly();
        vsl_pow_cancel(cookie);
        vsl_pow_free(pow);
        EXPECT_EQ(endless_result.calls, 0);
}

} // namespace
