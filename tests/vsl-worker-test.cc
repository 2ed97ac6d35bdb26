#include "vsl-worker.h"

#include "vsl-blob.h"
#include "vsl-crypto.h"
#include "vsl-key.h"
#include "vsl-main-context.h"
#include "vsl-pow.h"
#include "vsl-store.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

// The contract that the store, the crypto worker and the proof-of-work pool
// share, run against each of them through a small adapter: a request is
// delivered once, on the main thread; cancelled before it runs, while it
// runs or after it ran but before delivery, it never calls back; freed with
// work pending, the worker calls nothing back afterwards.

namespace
{

constexpr int timeout_ms = 20000;

// What a request's callback saw.
struct result {
        int calls = 0;
        bool on_main_thread = false;

        void called()
        {
                calls++;
                on_main_thread = pthread_equal(pthread_self(), main_thread);
        }

        static inline pthread_t main_thread;
};

// Each adapter gives:
// - submit(r): a request that is carried out at once;
// - hold(r): a request that keeps the worker busy (running, not only
//   queued) until release(); it returns once it runs, or null when this
//   system cannot hold the worker;
// - submit_held(r): a request that waits behind the held one;
// - cancel(cookie), release(): release also withdraws the held request
//   unless it was cancelled;
// - free_worker(): frees the worker, work pending or not.

// The held request, which cancelling ends.
template <typename Cookie, void (*cancel_request)(Cookie *)> class holding
{
      public:
        using cookie = Cookie;

        void cancel(cookie *c)
        {
                if (c == held)
                        held = nullptr;
                cancel_request(c);
        }

        void release()
        {
                if (held)
                        cancel(held);
        }

      protected:
        // Returns the held request once `running` says that a thread
        // works on it.
        cookie *once_running(std::function<bool()> running, const char *what)
        {
                for (int i = 0; i < timeout_ms; i++) {
                        if (running())
                                return held;
                        usleep(1000);
                }
                ADD_FAILURE() << what << " never started";
                return held;
        }

        cookie *held = nullptr;
};

class crypto_adapter : public holding<vsl_crypto_cookie, vsl_crypto_cancel_task>
{
      public:
        crypto_adapter() : crypto(vsl_crypto_new()) {}
        ~crypto_adapter() { free_worker(); }

        cookie *submit(result *r)
        {
                return vsl_crypto_generate_ackdata(crypto, ackdata_cb, r);
        }

        cookie *hold(result *r)
        {
                // More zero bytes than any search finds: it runs until it
                // is stopped.
                held = vsl_crypto_create_key(crypto, &params,
                                             VSL_ADDRESS_RIPE_SIZE, key_cb, r);
                if (!log.wait_for("Generating key pair", timeout_ms))
                        ADD_FAILURE() << "the key search never started";
                return held;
        }

        // Key creations run one at a time on a thread of their own.
        cookie *submit_held(result *r)
        {
                return vsl_crypto_create_key(crypto, &params, 0, key_cb, r);
        }

        void free_worker()
        {
                vsl_crypto_free(crypto);
                crypto = nullptr;
        }

      private:
        static void ackdata_cb(const uint8_t *, void *user_data)
        {
                static_cast<result *>(user_data)->called();
        }
        static void key_cb(vsl_key *, void *user_data)
        {
                static_cast<result *>(user_data)->called();
        }

        vsl_test_log_capture log;
        vsl_key_params params{};
        vsl_crypto *crypto;
};

class pow_adapter : public holding<vsl_pow_cookie, vsl_pow_cancel>
{
      public:
        pow_adapter() : pow(vsl_pow_new()) {}
        ~pow_adapter() { free_worker(); }

        // About one nonce in 50 meets it.
        cookie *submit(result *r) { return calculate(1, r); }

        cookie *hold(result *r)
        {
                // Beyond reach: every worker searches it until it is
                // stopped.
                held = calculate(INT_MAX, r);
                uint64_t start = vsl_pow_get_trials(pow);
                return once_running(
                    [&] { return vsl_pow_get_trials(pow) > start; },
                    "the search");
        }

        // Behind a request that all workers search.
        cookie *submit_held(result *r) { return submit(r); }

        void free_worker()
        {
                vsl_pow_free(pow);
                pow = nullptr;
        }

      private:
        cookie *calculate(int per_byte, result *r)
        {
                // The payload stays in place until the callback.
                std::vector<uint8_t> &payload = payloads.emplace_back(40);
                int64_t expires =
                    vsl_main_context_get_wall_clock(nullptr) + 3600;
                for (int i = 0; i < 8; i++)
                        payload[i] = uint8_t(uint64_t(expires) >> (56 - 8 * i));
                payload[8] = uint8_t(payloads.size());
                return vsl_pow_calculate(pow, payload.data(), payload.size(),
                                         per_byte, 0, nonce_cb, r);
        }

        static void nonce_cb(uint64_t, void *user_data)
        {
                static_cast<result *>(user_data)->called();
        }

        vsl_pow *pow;
        std::deque<std::vector<uint8_t>> payloads;
};

class store_adapter : public holding<vsl_store_cookie, vsl_store_cancel_task>
{
      public:
        store_adapter()
            : store(vsl_store_new(dir.file("data").c_str(),
                                  dir.file("mail").c_str(), nullptr))
        {
                vsl_store_start(store);
        }
        ~store_adapter()
        {
                free_worker();
                if (sigio_ignored)
                        sigaction(SIGIO, &old_sigio, nullptr);
        }

        // A load of a missing object delivers null.
        cookie *submit(result *r)
        {
                uint8_t hash[32] = {1};
                return vsl_store_load_blob(store, hash, load_cb, r);
        }

        // A write lease held here makes the store thread's open of the
        // object wait until it is given up. Breaking it signals the holder
        // with SIGIO, whose default ends the process.
        cookie *hold(result *r)
        {
                uint8_t hash[32] = {2};
                std::string path =
                    dir.file("data/objects/02") + std::string(62, '0');
                int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (fd == -1)
                        return nullptr;
                struct sigaction ignore = {};
                ignore.sa_handler = SIG_IGN;
                if (!sigio_ignored)
                        sigaction(SIGIO, &ignore, &old_sigio);
                sigio_ignored = true;
                if (fcntl(fd, F_SETLEASE, F_WRLCK) == -1) {
                        close(fd);
                        return nullptr;
                }
                lease_fd = fd;

                held = vsl_store_load_blob(store, hash, load_cb, r);
                return once_running(vsl_test_thread_in_open,
                                    "the store thread's open of the object");
        }

        // Tasks are carried out in queue order.
        cookie *submit_held(result *r) { return submit(r); }

        void release()
        {
                holding::release();
                give_up_lease();
        }

        // The thread finishes the queue first, so the lease must go: the
        // held load and those behind it are then carried out and posted
        // while the store is being freed.
        void free_worker()
        {
                give_up_lease();
                vsl_store_free(store);
                store = nullptr;
        }

      private:
        void give_up_lease()
        {
                if (lease_fd != -1) {
                        fcntl(lease_fd, F_SETLEASE, F_UNLCK);
                        close(lease_fd);
                        lease_fd = -1;
                }
        }

        static void load_cb(vsl_blob *, void *user_data)
        {
                static_cast<result *>(user_data)->called();
        }

        vsl_test_tmpdir dir;
        vsl_test_log_capture log; // the missing files
        vsl_store *store;
        int lease_fd = -1;
        struct sigaction old_sigio = {};
        bool sigio_ignored = false;
};

template <typename Adapter> class VslWorker : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                result::main_thread = pthread_self();
                baseline = vsl_test_idle_source_count();
        }

        bool run_until(std::function<bool()> predicate)
        {
                return vsl_test_run_until(nullptr, predicate, timeout_ms);
        }

        // For checking that nothing arrives.
        void run_briefly() { vsl_test_run_for(nullptr, 30); }

        // Another request carried out and delivered: the worker has gone
        // on past everything submitted before it.
        void expect_worker_goes_on()
        {
                result last;
                worker.submit_held(&last);
                EXPECT_TRUE(run_until([&] { return last.calls > 0; }));
                run_briefly();
                EXPECT_EQ(last.calls, 1);
        }

        Adapter worker;
        int baseline = 0;
};

using adapters = ::testing::Types<crypto_adapter, pow_adapter, store_adapter>;
class adapter_names
{
      public:
        template <typename T> static std::string GetName(int)
        {
                if (std::is_same_v<T, crypto_adapter>)
                        return "Crypto";
                if (std::is_same_v<T, pow_adapter>)
                        return "Pow";
                return "Store";
        }
};
TYPED_TEST_SUITE(VslWorker, adapters, adapter_names);

TYPED_TEST(VslWorker, DeliversEachRequestOnceOnTheMainThread)
{
        result results[3];
        for (auto &r : results)
                this->worker.submit(&r);
        ASSERT_TRUE(this->run_until([&] {
                return results[0].calls && results[1].calls && results[2].calls;
        }));
        this->run_briefly();
        for (const auto &r : results) {
                EXPECT_EQ(r.calls, 1);
                EXPECT_TRUE(r.on_main_thread);
        }
        EXPECT_EQ(vsl_test_idle_source_count(), this->baseline);
}

TYPED_TEST(VslWorker, CancelledBeforeItRunsNeverCallsBack)
{
        result held, queued;
        if (!this->worker.hold(&held))
                GTEST_SKIP() << "the worker cannot be held here";
        auto *cookie = this->worker.submit_held(&queued);
        this->worker.cancel(cookie);
        this->worker.release();
        this->expect_worker_goes_on();
        EXPECT_EQ(queued.calls, 0);
        EXPECT_EQ(held.calls, 0);
}

TYPED_TEST(VslWorker, CancelledWhileItRunsNeverCallsBack)
{
        result running;
        auto *cookie = this->worker.hold(&running);
        if (!cookie)
                GTEST_SKIP() << "the worker cannot be held here";
        this->worker.cancel(cookie);
        this->worker.release();
        this->expect_worker_goes_on();
        EXPECT_EQ(running.calls, 0);
}

TYPED_TEST(VslWorker, CancelledAfterItRanNeverCallsBack)
{
        result posted;
        auto *cookie = this->worker.submit(&posted);
        ASSERT_TRUE(vsl_test_wait_for_idle_sources(this->baseline));
        this->worker.cancel(cookie);
        EXPECT_EQ(vsl_test_idle_source_count(), this->baseline);
        this->run_briefly();
        EXPECT_EQ(posted.calls, 0);
        this->expect_worker_goes_on();
}

TYPED_TEST(VslWorker, FreedWithWorkPendingCallsNothingBack)
{
        result posted, held, queued;
        this->worker.submit(&posted);
        ASSERT_TRUE(vsl_test_wait_for_idle_sources(this->baseline));
        bool holding = this->worker.hold(&held) != nullptr;
        this->worker.submit_held(&queued);

        this->worker.free_worker();
        EXPECT_EQ(vsl_test_idle_source_count(), this->baseline);
        this->run_briefly();
        EXPECT_EQ(posted.calls, 0);
        EXPECT_EQ(queued.calls, 0);
        if (holding) {
                EXPECT_EQ(held.calls, 0);
        }
}

} // namespace
