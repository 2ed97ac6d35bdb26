/*
 * Runs a vsl_store on a fresh data directory and maildir and checks what lands on disk, what is
 * read back and which callbacks run. Calls queue tasks; a store thread carries them out in order
 * once vsl_store_start() has run, and results arrive through the main loop. drain() waits for
 * earlier tasks, and restart() frees the store and opens the same directories again. The for_each
 * readers belong between opening and starting a store. Failures are provoked by real obstacles
 * such as FIFOs, directories in the way, leases and full devices.
 */
#include "vsl-store.h"

#include "vsl-address.h"
#include "vsl-blob.h"
#include "vsl-ecc.h"
#include "vsl-file-error.h"
#include "vsl-key.h"
#include "vsl-main-context.h"
#include "vsl-save-message.h"
#include "vsl-test-util.h"
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// An upper limit for waits, not a delay: each wait ends as soon as its condition holds.
constexpr int TIMEOUT_MS = 10000;

// Gives nullopt for a file that cannot be opened and an empty string for an empty one. Tests rely
// on the difference, since an empty list must write an empty file and not remove it.
std::optional<std::string> read_file(const std::string &path)
{
        std::ifstream in(path, std::ios::binary);
        if (!in)
                return std::nullopt;
        std::ostringstream out;
        // Inserting an empty buffer sets the fail bit of out, but str() still gives the empty
        // string that an empty file should yield.
        out << in.rdbuf();
        return out.str();
}

// Permission bits with the setuid, setgid and sticky bits. A missing file gives 0, which fails a
// comparison with 0600 or 0700 instead of stopping the test. Links are followed.
mode_t file_mode(const std::string &path)
{
        struct stat st;
        if (stat(path.c_str(), &st) == -1)
                return 0;
        return st.st_mode & 07777;
}

// Names in sorted order, since a directory lists its entries in no set order. The path must exist:
// the iterator throws otherwise.
strings list_dir(const std::string &path)
{
        strings names;
        for (const auto &entry : fs::directory_iterator(path))
                names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
}

timespec mtime_of(const std::string &path)
{
        // Zeroed, so that a failed stat() gives a time of 0 after its report and not whatever was
        // on the stack.
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mtim;
}

void set_mtime(const std::string &path, timespec mtime)
{
        // UTIME_OMIT leaves the access time alone; only the second entry, the modification time,
        // is set.
        const timespec times[2] = {{0, UTIME_OMIT}, mtime};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Thirty-two bytes made from one seed. Since 31 is odd, the first byte alone differs for each of
// the 256 seeds: seed 1 starts with 31, seed 2 with 62. Seed 250 belongs to drain() and seed 5 to
// wait_for_thread(), so a test that uses them must keep its own objects to other seeds.
struct test_hash {
        uint8_t bytes[32];
        explicit test_hash(uint8_t seed)
        {
                for (int i = 0; i < 32; i++)
                        bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
        }
        // The 64 hex digits that an object's file is named by.
        std::string name() const { return vsl_test_to_hex(bytes, 32); }
};

// An object payload: nonce, expiry time, object type, then the body.
std::string object_bytes(int64_t expires, uint32_t type,
                         const std::string &body)
{
        // Eight nonce bytes, eight of expiry and four of type, the numbers highest byte first,
        // make a header of 20 bytes. A body of six bytes thus gives a file of 26.
        std::string out(8, '\x42');
        for (int i = 7; i >= 0; i--)
                out += static_cast<char>(static_cast<uint64_t>(expires) >>
                                         (i * 8));
        for (int i = 3; i >= 0; i--)
                out += static_cast<char>(type >> (i * 8));
        return out + body;
}

vsl_blob *blob_of(const std::string &data)
{
        // The caller gets the reference. Tests drop theirs right after queueing a save, because
        // the store does not depend on it from then on.
        return vsl_blob_new(data.data(), data.size());
}

// called tells a load that has not reported from one that reported nothing; null is set when the
// callback got no blob.
struct load_result {
        bool called = false;
        bool null = false;
        std::string data;
};

void load_cb(vsl_blob *blob, void *user_data)
{
        auto *result = static_cast<load_result *>(user_data);
        // A callback belongs to one load and may run once for it; a second call is reported even
        // if the data would be right.
        EXPECT_FALSE(result->called) << "callback ran twice";
        result->called = true;
        result->null = !blob;
        // The bytes are copied, since this callback takes no reference to the blob.
        if (blob)
                result->data.assign(reinterpret_cast<char *>(blob->data),
                                    blob->size);
}

void unexpected_load_cb(vsl_blob *, void *)
{
        ADD_FAILURE() << "the callback of a cancelled load ran";
}

// Runs the main loop until every task queued so far has been carried out: a
// load queued behind them is delivered only then.
void drain(vsl_store *store)
{
        // The object of seed 250 is in no test's store, so this load fails and logs one "Error
        // opening" line. A test that captures a log around drain() therefore finds an extra line
        // after its own, and compares single lines or lower limits instead of the whole log. The
        // store must be started, or the wait runs into its timeout.
        load_result barrier;
        test_hash hash(250);
        vsl_store_load_blob(store, hash.bytes, load_cb, &barrier);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return barrier.called; }, TIMEOUT_MS));
}

// Gives each test a store that is open but not started, so that a test can prepare files, use the
// readers or queue tasks before the thread runs. Tests that free the store themselves set the
// pointer to null and put a store back before they end.
class VslStore : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                // The members end in a slash so that names can simply be appended; vsl_store_new()
                // gets the paths without one here and with one in restart().
                data_dir = tmp.file("data") + "/";
                mail_dir = tmp.file("mail") + "/";
                vsl_error *error = nullptr;
                store = vsl_store_new(tmp.file("data").c_str(),
                                      tmp.file("mail").c_str(), &error);
                // The text after an assertion is evaluated only when it fails, so error is read
                // only if a store was not made.
                ASSERT_NE(store, nullptr) << error->message;
                clock.install(nullptr);
        }

        void TearDown() override
        {
                // Freed while the test clock is still installed, since the thread may have tasks
                // to finish.
                vsl_store_free(store);
                clock.uninstall(nullptr);
        }

        // Frees the store, then makes a new one on the same directories.
        void restart(bool start = false)
        {
                // Freeing a started store carries out its queue first, so the new one finds the
                // finished files. A store that was never started drops its queue and leaves
                // hand-written files as they are, which many tests use. The pointer may be null
                // here, after a test that freed the store itself.
                vsl_store_free(store);
                store =
                    vsl_store_new(data_dir.c_str(), mail_dir.c_str(), nullptr);
                ASSERT_NE(store, nullptr);
                if (start)
                        vsl_store_start(store);
        }

        std::string object_path(const test_hash &hash) const
        {
                return data_dir + "objects/" + hash.name();
        }

        // Waits without running the main loop until the store thread has
        // carried out every task queued so far: their results are posted
        // then, but not delivered.
        void wait_for_thread()
        {
                // Tasks run in queue order, so once the marker's file is there, everything queued
                // before it is done. The file must not be there beforehand, or the wait would end
                // at once; call this no more than once on the same directory.
                test_hash marker(5);
                vsl_blob *blob = blob_of("m");
                vsl_store_save_blob(store, marker.bytes, blob);
                vsl_blob_unref(blob);
                // Up to 10000 naps of a millisecond. The main loop is not run meanwhile, so
                // results that were posted stay undelivered.
                for (int i = 0;
                     i < TIMEOUT_MS && !read_file(object_path(marker)); i++)
                        usleep(1000);
                ASSERT_TRUE(read_file(object_path(marker)));
        }

        vsl_test_tmpdir tmp;
        // The tests take expiry times relative to clock.wall, so that the distance to an expiry
        // limit is exact to the second.
        vsl_test_clock clock;
        std::string data_dir, mail_dir;
        vsl_store *store = nullptr;
};

TEST_F(VslStore, SavedObjectLoadsBackInQueueOrder)
{
        vsl_store_start(store);
        test_hash hash(1);

        // The load is queued straight after the save, so it must see the
        // bytes; the second pair overwrites and must see the new ones.
        load_result first, second;
        vsl_blob *blob = blob_of("first version");
        vsl_store_save_blob(store, hash.bytes, blob);
        // Dropped while the save may still be waiting in the queue; the store needs no help from
        // the caller to keep the bytes.
        vsl_blob_unref(blob);
        vsl_store_load_blob(store, hash.bytes, load_cb, &first);
        blob = blob_of("second");
        vsl_store_save_blob(store, hash.bytes, blob);
        vsl_blob_unref(blob);
        vsl_store_load_blob(store, hash.bytes, load_cb, &second);

        // Waiting for the second load is enough, because results come back in the order of the
        // queue.
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return second.called; }, TIMEOUT_MS));
        EXPECT_EQ(first.data, "first version");
        EXPECT_EQ(second.data, "second");
        EXPECT_EQ(read_file(object_path(hash)), "second");
        // The object is the only entry, so no temporary file was left beside it.
        EXPECT_EQ(list_dir(data_dir + "objects"), strings({hash.name()}));

        vsl_store_delete_object(store, hash.bytes);
        load_result after;
        // Waits for its own load and not with drain(), so the log can be compared whole. Its one
        // line comes from the load: the delete before it said nothing.
        strings log = vsl_test_capture_log([&] {
                vsl_store_load_blob(store, hash.bytes, load_cb, &after);
                ASSERT_TRUE(vsl_test_run_until(
                    nullptr, [&] { return after.called; }, TIMEOUT_MS));
        });
        EXPECT_TRUE(after.null);
        EXPECT_EQ(log, strings({"Error opening " + object_path(hash) +
                                ": No such file or directory"}));

        log = vsl_test_capture_log([&] {
                vsl_store_delete_object(store, hash.bytes);
                drain(store);
        });
        // Deleting an object that is gone is logged and nothing more. Only the first line is
        // compared, as drain() adds one of its own.
        EXPECT_EQ(log[0], "Error deleting " + object_path(hash) +
                              ": No such file or directory");
}

// A flush reports when everything queued before it is written, so its
// callback already sees the files; a withdrawn flush never calls back.
TEST_F(VslStore, FlushCallsBackOnceEarlierTasksAreWritten)
{
        // What the callback found at the moment it ran. The files are read inside the callback,
        // since a look after the wait could not tell whether they were there in time.
        struct seen {
                bool called = false;
                bool null_blob = false;
                std::optional<std::string> content, outgoings;
                std::string data_dir;
        } first;
        first.data_dir = data_dir;
        // A lambda without captures turns into the plain function pointer that the store takes, so
        // the data directory travels in the struct.
        auto flush_cb = [](vsl_blob *blob, void *user_data) {
                auto *s = static_cast<seen *>(user_data);
                EXPECT_FALSE(s->called) << "callback ran twice";
                s->called = true;
                s->null_blob = !blob;
                s->content =
                    read_file(s->data_dir + "outgoing/0000000000000009");
                s->outgoings = read_file(s->data_dir + "outgoing-messages.dat");
        };

        vsl_blob *content = blob_of("the content");
        vsl_store_save_message_content(store, 9, content, nullptr, nullptr);
        vsl_blob_unref(content);
        // An empty blob is a list with no messages, and saving it makes an empty file. That is why
        // outgoings must be "" below and not nullopt.
        vsl_blob *none = vsl_blob_new(nullptr, 0);
        vsl_store_save_outgoings(store, none, nullptr, nullptr);
        vsl_blob_unref(none);
        vsl_store_flush(store, flush_cb, &first);
        // Withdrawn before the thread starts. If it reported all the same, unexpected_load_cb()
        // would fail the test.
        vsl_store_cancel_task(
            vsl_store_flush(store, unexpected_load_cb, nullptr));

        // Queued before the thread runs: nothing is reported yet.
        vsl_test_run_for(nullptr, 20);
        EXPECT_FALSE(first.called);

        vsl_store_start(store);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return first.called; }, TIMEOUT_MS));
        EXPECT_TRUE(first.null_blob);
        EXPECT_EQ(first.content, "the content");
        EXPECT_EQ(first.outgoings, "");
        // Turns the main loop once more behind both flushes, so a report of the withdrawn one
        // would show up here.
        drain(store);
}

TEST_F(VslStore, CancelledLoadBeforeTheThreadNeverCallsBack)
{
        test_hash missing(2), present(3);
        vsl_test_write_file(object_path(present),
                            object_bytes(clock.wall, 2, "x"));

        strings log = vsl_test_capture_log([&] {
                vsl_store_cookie *a = vsl_store_load_blob(
                    store, missing.bytes, unexpected_load_cb, nullptr);
                vsl_store_cookie *b = vsl_store_load_message_content(
                    store, 7, unexpected_load_cb, nullptr);
                // Both loads are still in the queue, as the thread starts only below. They are of
                // two kinds, an object and a message's content, so both ways of loading are
                // covered.
                vsl_store_cancel_task(a);
                vsl_store_cancel_task(b);
                vsl_store_start(store);
                drain(store);
                // A little more time for a callback that should not come.
                vsl_test_run_for(nullptr, 50);
        });
        // A missing file would have been logged had it been opened; the
        // barrier of drain() is the only other load and its file is
        // missing too.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(test_hash(250).name()), std::string::npos);
}

TEST_F(VslStore, CancelledLoadAfterPostingNeverCallsBack)
{
        vsl_store_start(store);
        test_hash hash(4);
        vsl_test_write_file(object_path(hash), "payload");

        vsl_store_cookie *cookie =
            vsl_store_load_blob(store, hash.bytes, unexpected_load_cb, nullptr);
        // The load has been carried out and its result posted, but the main loop has not run, so
        // the cancellation hits a result that is already on its way.
        wait_for_thread();

        // The blob is released here (the sanitizer build finds a leak
        // otherwise) and the callback never runs.
        vsl_store_cancel_task(cookie);
        drain(store);
}

// Defined further down with the address list tests; a test before them needs it.
std::vector<vsl_store_addr> read_addrs(vsl_store *store);

TEST_F(VslStore, CancelledLoadDuringTheReadNeverCallsBack)
{
        vsl_store_start(store);
        test_hash hash(6);
        // A write lease held here makes every other open of the file wait
        // until it is given up, which holds the store thread inside the
        // read for as long as the test wants. A lease break signals its
        // holder with SIGIO, whose default is to end the process.
        std::string path = object_path(hash);
        // The file has to exist before the load is queued, because the thread can only be held up
        // in opening it if there is something to lease.
        vsl_test_write_file(path, object_bytes(clock.wall, 2, "held"));
        int lease_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(lease_fd, -1);
        // Set before the lease is taken, so that no SIGIO can come while its default action is in
        // force. Both ways out of the test put the old action back.
        struct sigaction ignore = {}, old_sigio;
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGIO, &ignore, &old_sigio);
        if (fcntl(lease_fd, F_SETLEASE, F_WRLCK) == -1) {
                // Kept at once, as close() and sigaction() may change errno before the message is
                // made.
                int errnum = errno;
                close(lease_fd);
                sigaction(SIGIO, &old_sigio, nullptr);
                GTEST_SKIP() << "no file leases here: " << strerror(errnum);
        }

        vsl_store_cookie *cookie =
            vsl_store_load_blob(store, hash.bytes, unexpected_load_cb, nullptr);
        // Polls until a thread is seen waiting in an open. The outcome is kept and checked at the
        // end, since a test in which the thread never got there would have shown nothing.
        bool blocked = false;
        for (int i = 0;
             i < TIMEOUT_MS && !(blocked = vsl_test_thread_in_open()); i++)
                usleep(1000);
        // Cancelled while the thread is still held; the lease is given up only afterwards, which
        // lets the open and the read finish for a load that nobody waits for.
        vsl_store_cancel_task(cookie);
        fcntl(lease_fd, F_SETLEASE, F_UNLCK);
        close(lease_fd);
        drain(store);
        // Restored last, when the lease is gone and no further signal can come from it.
        sigaction(SIGIO, &old_sigio, nullptr);
        EXPECT_TRUE(blocked) << "the store thread never opened the file";
}

TEST_F(VslStore, StartupReadersRefuseARunningStore)
{
        // A line that would load, so an empty result can only mean that the reader refused.
        vsl_test_write_file(data_dir + "addr-list.txt", "1,1,1,192.0.2.1\n");
        vsl_store_start(store);
        // The failed assertion is printed on stderr, and the reader then returns without calling
        // back. A started store's files belong to its thread, so the readers work only before the
        // start.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(read_addrs(store).empty());
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "assertion '!store->started' failed"),
                  std::string::npos);
}

TEST_F(VslStore, FreeCarriesOutEveryQueuedTask)
{
        vsl_store_start(store);
        // Objects of different lengths: seed 100 holds "a", seed 101 "bb", and so on to ten times
        // "j".
        for (uint8_t i = 0; i < 10; i++) {
                test_hash hash(100 + i);
                vsl_blob *blob = blob_of(std::string(i + 1, 'a' + i));
                vsl_store_save_blob(store, hash.bytes, blob);
                vsl_blob_unref(blob);
        }
        // No drain() before it: the free has to finish the queue by itself.
        vsl_store_free(store);
        // Cleared so that restart() below does not free the same store again.
        store = nullptr;

        for (uint8_t i = 0; i < 10; i++)
                EXPECT_EQ(read_file(object_path(test_hash(100 + i))),
                          std::string(i + 1, 'a' + i));
        restart();
}

TEST_F(VslStore, NeverStartedStoreDropsItsTasks)
{
        test_hash hash(7);
        vsl_blob *blob = blob_of("never written");
        vsl_store_save_blob(store, hash.bytes, blob);
        vsl_blob_unref(blob);
        vsl_store_load_blob(store, hash.bytes, unexpected_load_cb, nullptr);
        // Frees a store whose thread never ran. The save leaves no file, and the load is dropped
        // without its callback being run.
        restart();
        EXPECT_FALSE(read_file(object_path(hash)));
}

TEST_F(VslStore, MessageContentFilesArePrivate)
{
        vsl_store_start(store);
        // Content files are named by their id as sixteen hex digits: 10 becomes ...0a.
        std::string path = data_dir + "outgoing/000000000000000a";

        vsl_blob *blob = blob_of("the content");
        vsl_store_save_message_content(store, 10, blob, nullptr, nullptr);
        vsl_blob_unref(blob);
        load_result loaded;
        // Queued behind the save with no wait between them, so it also shows that the content of a
        // message keeps the queue's order.
        vsl_store_load_message_content(store, 10, load_cb, &loaded);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return loaded.called; }, TIMEOUT_MS));

        EXPECT_EQ(loaded.data, "the content");
        EXPECT_EQ(read_file(path), "the content");
        // The plain text of an unsent message, so nobody but the owner may read it.
        EXPECT_EQ(file_mode(path), 0600u);

        // The first delete succeeds in silence, so the first line logged belongs to the second.
        // drain() adds its own line after it.
        strings log = vsl_test_capture_log([&] {
                vsl_store_delete_message_content(store, 10);
                vsl_store_delete_message_content(store, 10);
                drain(store);
        });
        EXPECT_FALSE(read_file(path));
        ASSERT_GE(log.size(), 1u);
        EXPECT_EQ(log[0], "Error deleting \u201c" + path +
                              "\u201d: No such file or directory");
}

// One entry of the list in a form that can be compared; the defaulted operator lets whole vectors
// be checked with EXPECT_EQ.
struct received_line {
        std::string hash;
        int64_t expires_time;
        vsl_store_received_state state;
        bool operator==(const received_line &) const = default;
};

std::vector<received_line> list_received(vsl_store *store)
{
        std::vector<received_line> out;
        // The hash is turned into text inside the callback, so nothing in the result points to the
        // store's memory. The order is the one in which the store reports.
        vsl_store_for_each_received(
            store,
            [](const uint8_t *hash, int64_t expires_time,
               vsl_store_received_state state, void *data) {
                    static_cast<std::vector<received_line> *>(data)->push_back(
                        {vsl_test_to_hex(hash, 32), expires_time, state});
            },
            &out);
        return out;
}

// Additions are on disk once none is queued behind them, removals once
// the queue is empty; entries of objects gone from the store are dropped,
// and so are lines that do not parse.
TEST_F(VslStore, ReceivedListIsWrittenAheadAndPruned)
{
        std::string path = data_dir + "received.dat";
        // The seed 4 is never added; it is used to remove an unknown entry and to write a line
        // with a state that does not exist.
        test_hash kept(1), removed(2), expired(3), again(4);
        vsl_store_start(store);

        vsl_store_add_received(store, kept.bytes, clock.wall + 100);
        vsl_store_add_received(store, removed.bytes, clock.wall + 100);
        // 21600 seconds past its expiry, the age at which an entry is dropped at the next reading.
        // While the store runs it is still written like the others.
        vsl_store_add_received(store, expired.bytes, clock.wall - 21600);
        // Added a second time with another expiry. The first one stands: the file has three lines,
        // and the entry comes back with clock.wall + 100.
        vsl_store_add_received(store, kept.bytes, clock.wall + 5);
        // Loads run in order behind the additions, so the file is complete
        // when the barrier returns.
        drain(store);
        std::optional<std::string> text = read_file(path);
        ASSERT_TRUE(text);
        EXPECT_EQ(vsl_test_count(*text, " pending\n"), 3) << *text;
        EXPECT_EQ(file_mode(path), 0600u);

        // One listed entry and one that was never there; removing the second changes nothing.
        vsl_store_remove_received(store, removed.bytes);
        vsl_store_remove_received(store, again.bytes);
        // The free inside it finishes the queue, after which the file holds the kept and the
        // expired entry, in two lines.
        restart();
        vsl_test_write_file(path, *read_file(path) + "not a line\n" +
                                      again.name() + " 12 lost\n");
        // The store freed here was never started, so it writes nothing and the two lines added by
        // hand stay for the next one to read.
        restart();

        strings log = vsl_test_capture_log([&] {
                EXPECT_EQ(list_received(store),
                          std::vector<received_line>(
                              {{kept.name(), clock.wall + 100,
                                VSL_STORE_RECEIVED_STATE_PENDING}}));
        });
        // The file still had the expired entry before them.
        EXPECT_EQ(log, strings({"Ignoring invalid line 3 of " + path,
                                "Ignoring invalid line 4 of " + path}));

        // What was dropped is written out once the thread runs.
        vsl_store_start(store);
        // Freeing the started store waits for the pruned list to be written. Each line holds the
        // hash, the expiry and the state, with a space between them.
        restart();
        EXPECT_EQ(read_file(path), kept.name() + " " +
                                       std::to_string(clock.wall + 100) +
                                       " pending\n");
}

// A stop between a msg object's save and the write of its listing leaves
// it out of "received.dat": the next start lists it as pending when its
// file is not older than the list. Older ones were done with, other types
// are not messages, and with no list at all (a store from before it)
// nothing is taken up.
TEST_F(VslStore, UnlistedObjectsNotOlderThanTheListAreTakenUp)
{
        std::string path = data_dir + "received.dat";
        int64_t expires = clock.wall + 100;
        // Goes through the object files first and reads the list after that. Objects come from a
        // directory in no set order, so the result is sorted by hash before it is compared.
        auto scan = [&] {
                vsl_store_for_each_pubkey_blob(
                    store, [](const uint8_t *, int64_t, vsl_blob *, void *) {},
                    nullptr);
                std::vector<received_line> lines = list_received(store);
                std::sort(lines.begin(), lines.end(),
                          [](const received_line &a, const received_line &b) {
                                  return a.hash < b.hash;
                          });
                return lines;
        };
        auto pending = [&](const test_hash &hash) {
                return received_line{hash.name(), expires,
                                     VSL_STORE_RECEIVED_STATE_PENDING};
        };

        test_hash listed(1), same_time(2), later(3), older(4), pubkey(6),
            getpubkey(7), broadcast(8), older_broadcast(9);
        vsl_test_write_file(object_path(same_time),
                            object_bytes(expires, 2, "a"));
        // There is no list yet, so even a fresh msg object is not taken up. Otherwise a store from
        // before the list would deliver its old messages again.
        EXPECT_EQ(scan(), std::vector<received_line>());

        restart(true);
        vsl_store_add_received(store, listed.bytes, expires);
        drain(store);
        timespec list_time = mtime_of(path);
        // offset is in seconds from the time of the list. The types are 0, 1, 2 and 3 as the names
        // of the hashes say. The entry that is already listed has a newer file as well, to show
        // that it is not listed twice.
        const struct {
                const test_hash &hash;
                uint32_t type;
                time_t offset;
        } files[] = {{listed, 2, 1},    {same_time, 2, 0},
                     {later, 2, 1},     {older, 2, -1},
                     {pubkey, 1, 1},    {getpubkey, 0, 1},
                     {broadcast, 3, 1}, {older_broadcast, 3, -1}};
        for (const auto &f : files) {
                vsl_test_write_file(object_path(f.hash),
                                    object_bytes(expires, f.type, "body"));
                // The nanoseconds are taken over from the list, so offset 0 means exactly the same
                // time. That case has to count as not older, since a save and a listing can fall
                // into one tick of the clock.
                set_mtime(object_path(f.hash),
                          {list_time.tv_sec + f.offset, list_time.tv_nsec});
        }

        restart();
        // Four of the eight: the listed one, the two msg objects that are not older, and the newer
        // broadcast. Public keys and requests for them stay out, however new they are.
        std::vector<received_line> expected = {
            pending(listed), pending(same_time), pending(later),
            pending(broadcast)};
        std::sort(expected.begin(), expected.end(),
                  [](const received_line &a, const received_line &b) {
                          return a.hash < b.hash;
                  });
        EXPECT_EQ(scan(), expected);

        // And written out with them once the thread runs.
        vsl_store_start(store);
        // The free waits for the write that the start caused, so the file can be read right after
        // it.
        restart();
        std::optional<std::string> text = read_file(path);
        ASSERT_TRUE(text);
        EXPECT_EQ(vsl_test_count(*text, " pending\n"), 4) << *text;
        EXPECT_EQ(text->find(older.name()), std::string::npos);
        EXPECT_EQ(text->find(older_broadcast.name()), std::string::npos);
}

TEST_F(VslStore, StartupScanDeletesExpiredAndLeftoverFiles)
{
        std::string objects = data_dir + "objects/";
        test_hash fresh(10), borderline(11), expired(12), upper(13),
            leftover(14), short_file(15), suffixed(16);
        std::string upper_name = upper.name();
        // A name in capitals is a hash all the same. The scan reports it by its bytes, so it shows
        // up in the list below in the usual form while its file keeps its name.
        std::transform(upper_name.begin(), upper_name.end(), upper_name.begin(),
                       ::toupper);

        vsl_test_write_file(object_path(fresh),
                            object_bytes(clock.wall + 3600, 2, ""));
        // The limit lies at 21600 seconds after the expiry: one second less and the object is kept
        // and reported, exactly that much and it is deleted.
        vsl_test_write_file(object_path(borderline),
                            object_bytes(clock.wall - 21599, 2, "b"));
        vsl_test_write_file(object_path(expired),
                            object_bytes(clock.wall - 21600, 2, "e"));
        vsl_test_write_file(objects + upper_name,
                            object_bytes(clock.wall, 0, ""));
        vsl_test_write_file(object_path(leftover) + ".tmp", "half");
        // Five bytes cannot hold the header of 20. The file is named in the log, not reported to
        // the callback, and left in place.
        vsl_test_write_file(object_path(short_file), "short");
        // This name and the next, with one digit too few, are not hashes. Such files are passed
        // over without a word and without being deleted.
        vsl_test_write_file(object_path(suffixed) + ".x", "other");
        vsl_test_write_file(objects + fresh.name().substr(1), "63 digits");

        std::vector<std::pair<std::string, int64_t>> seen;
        strings log = vsl_test_capture_log([&] {
                vsl_store_for_each_blob(
                    store,
                    [](const uint8_t *hash, int64_t expires, void *data) {
                            // decltype only names the type of seen, so the lambda needs no capture
                            // and stays a plain function pointer.
                            static_cast<decltype(seen) *>(data)->push_back(
                                {vsl_test_to_hex(hash, 32), expires});
                    },
                    &seen);
        });
        std::sort(seen.begin(), seen.end());

        decltype(seen) expected = {{fresh.name(), clock.wall + 3600},
                                   {borderline.name(), clock.wall - 21599},
                                   {upper.name(), clock.wall}};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected);

        // Gone are the expired object and the ".tmp" file of an unfinished write; six names remain
        // of the eight written.
        strings names = {
            fresh.name(),      borderline.name(),      upper_name,
            short_file.name(), suffixed.name() + ".x", fresh.name().substr(1)};
        std::sort(names.begin(), names.end());
        EXPECT_EQ(list_dir(objects), names);

        // Compared whole, so the two deletions are known to be silent.
        EXPECT_EQ(log, strings({"Loading saved object store",
                                "The object file " + object_path(short_file) +
                                    " is too short",
                                "Finished loading object store"}));
}

// Binds a local socket at path. The path of a socket is limited to about
// a hundred bytes, so it is bound under a short name in dir and then moved
// into place.
void make_socket_file(const std::string &dir, const std::string &path)
{
        std::string short_path = dir + "/s";
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // Strictly less, so that the closing NUL fits as well.
        ASSERT_LT(short_path.size(), sizeof addr.sun_path) << short_path;
        memcpy(addr.sun_path, short_path.c_str(), short_path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
            << strerror(errno);
        // Closing the socket does not remove its file, which is then moved under the long name.
        close(fd);
        ASSERT_EQ(rename(short_path.c_str(), path.c_str()), 0)
            << strerror(errno);
}

TEST_F(VslStore, StartupScanSkipsFilesThatAreNotRegular)
{
        // A FIFO would block a plain open until a writer came, which is
        // never: start-up would hang. The objects beside the odd entries
        // still load, in both scans.
        test_hash good(30), fifo(31), dir(32), link(33), sock(34);
        vsl_test_write_file(object_path(good),
                            object_bytes(clock.wall, 1, "pubkey"));
        ASSERT_EQ(mkfifo(object_path(fifo).c_str(), 0600), 0);
        ASSERT_EQ(mkdir(object_path(dir).c_str(), 0700), 0);
        ASSERT_EQ(mkfifo(tmp.file("elsewhere").c_str(), 0600), 0);
        // The link leads to a FIFO, which shows that the kind is judged behind the link. A check
        // of the link alone would let the open block.
        ASSERT_EQ(
            symlink(tmp.file("elsewhere").c_str(), object_path(link).c_str()),
            0);
        make_socket_file(tmp.path(), object_path(sock));

        // Shared by both scans, so the good object must appear in it twice.
        strings seen;
        strings log = vsl_test_capture_log([&] {
                vsl_store_for_each_blob(
                    store,
                    [](const uint8_t *hash, int64_t, void *data) {
                            static_cast<strings *>(data)->push_back(
                                vsl_test_to_hex(hash, 32));
                    },
                    &seen);
                vsl_store_for_each_pubkey_blob(
                    store,
                    [](const uint8_t *hash, int64_t, vsl_blob *blob,
                       void *data) {
                            // The whole file: the header of 20 bytes and the six of "pubkey".
                            EXPECT_EQ(blob->size, 26u);
                            static_cast<strings *>(data)->push_back(
                                vsl_test_to_hex(hash, 32));
                    },
                    &seen);
        });
        EXPECT_EQ(seen, strings({good.name(), good.name()}));

        strings odd;
        for (const auto &line : log) {
                if (line.find("not a regular file") != std::string::npos)
                        odd.push_back(line);
        }
        std::sort(odd.begin(), odd.end());
        strings expected;
        // Each of the four entries is refused once by each scan, which makes eight lines.
        for (const test_hash *hash : {&fifo, &dir, &link, &sock}) {
                for (int scan = 0; scan < 2; scan++)
                        expected.push_back("Error reading " +
                                           object_path(*hash) +
                                           ": not a regular file");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(odd, expected);
        // Twelve lines in all: the eight refusals and four more, so nothing else was said about
        // the odd entries.
        EXPECT_EQ(log.size(), odd.size() + 4);

        // Nothing odd is deleted: it is not ours to judge.
        EXPECT_EQ(list_dir(data_dir + "objects").size(), 5u);

        // The store thread refuses them too, rather than blocking on the
        // FIFO for good.
        vsl_store_start(store);
        load_result result;
        log = vsl_test_capture_log([&] {
                // Waited for by itself and not with drain(), so that the log holds just the line
                // of this load.
                vsl_store_load_blob(store, fifo.bytes, load_cb, &result);
                ASSERT_TRUE(vsl_test_run_until(
                    nullptr, [&] { return result.called; }, TIMEOUT_MS));
        });
        EXPECT_TRUE(result.null);
        EXPECT_EQ(log, strings({"Error opening " + object_path(fifo) +
                                ": not a regular file"}));
}

TEST_F(VslStore, StartupFilesThatAreNotRegularAreRefused)
{
        // The three files that are read at start-up, as FIFOs without a writer. A plain open of
        // one of them for reading would never return.
        for (const char *name :
             {"keys.dat", "outgoing-messages.dat", "addr-list.txt"})
                ASSERT_EQ(mkfifo((data_dir + name).c_str(), 0600), 0);

        strings log = vsl_test_capture_log([&] {
                // No callback may run for these files. The order of the calls is the order of the
                // expected lines; the address list alone announces itself before its error.
                vsl_store_for_each_key(
                    store, [](vsl_key *, void *) { ADD_FAILURE(); }, nullptr);
                vsl_store_for_each_outgoing(
                    store,
                    [](const vsl_store_outgoing *, void *) { ADD_FAILURE(); },
                    nullptr);
                vsl_store_for_each_addr(
                    store,
                    [](const vsl_store_addr *, void *) { ADD_FAILURE(); },
                    nullptr);
        });
        EXPECT_EQ(log, strings({"Error opening " + data_dir +
                                    "keys.dat: not a regular file",
                                "Error opening " + data_dir +
                                    "outgoing-messages.dat: not a regular file",
                                "Loading saved address list",
                                "Error opening " + data_dir +
                                    "addr-list.txt: not a regular file"}));
}

TEST_F(VslStore, PubkeyScanDeliversWholePublicKeyObjects)
{
        test_hash pubkey(20), msg(21), header_only(22);
        std::string pubkey_bytes = object_bytes(clock.wall, 1, "key body");
        vsl_test_write_file(object_path(pubkey), pubkey_bytes);
        vsl_test_write_file(object_path(msg),
                            object_bytes(clock.wall, 2, "msg"));
        // Two bytes short of a full header, so its type cannot be read whole although the file
        // belongs to a public key.
        vsl_test_write_file(object_path(header_only),
                            object_bytes(clock.wall, 1, "").substr(0, 18));

        std::vector<std::pair<std::string, std::string>> seen;
        // The blob holds the object with its header, as it was saved, and not just the body; the
        // comparison below is with the full bytes.
        vsl_store_for_each_pubkey_blob(
            store,
            [](const uint8_t *hash, int64_t, vsl_blob *blob, void *data) {
                    static_cast<decltype(seen) *>(data)->push_back(
                        {vsl_test_to_hex(hash, 32),
                         std::string(reinterpret_cast<char *>(blob->data),
                                     blob->size)});
            },
            &seen);

        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, pubkey.name());
        EXPECT_EQ(seen[0].second, pubkey_bytes);
}

TEST_F(VslStore, OutgoingScanDeletesUnusedContentFiles)
{
        std::string outgoing = data_dir + "outgoing/";
        // Ids are hex in file names and decimal in the list: 10 is ...0a and 13 is ...0d. Both are
        // listed, so their files stay. The file for 11 is unused and goes, and so does the ".tmp"
        // file. "notes.txt" and the ".bak" file are not named like content and are left alone.
        for (const char *name :
             {"000000000000000a", "000000000000000b", "000000000000000a.tmp",
              "notes.txt", "000000000000000c.bak", "000000000000000d"})
                vsl_test_write_file(outgoing + name, "c");
        // A broadcast's content is in use as a message's is.
        vsl_test_write_file(
            data_dir + "outgoing-messages.dat",
            "[message]\n"
            "fromaddress = BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ\n"
            "toaddress = BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6\n"
            "ackdata = 2\n"
            "contentid = 10\n"
            "[broadcast]\n"
            "fromaddress = BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ\n"
            "contentid = 13\n");

        std::vector<uint64_t> ids;
        // Reading the list is also what cleans up the directory, so this one call has both effects
        // checked below.
        vsl_store_for_each_outgoing(
            store,
            [](const vsl_store_outgoing *outgoing, void *data) {
                    static_cast<std::vector<uint64_t> *>(data)->push_back(
                        outgoing->content_id);
            },
            &ids);

        EXPECT_EQ(ids, std::vector<uint64_t>({10, 13}));
        EXPECT_EQ(list_dir(outgoing),
                  strings({"000000000000000a", "000000000000000c.bak",
                           "000000000000000d", "notes.txt"}));
}

TEST_F(VslStore, OutgoingScanWithoutFileDeletesNothing)
{
        // With no list there is nothing to judge the file by. Taking a missing list for an empty
        // one would delete the content of each message.
        vsl_test_write_file(data_dir + "outgoing/0000000000000001", "c");
        vsl_store_for_each_outgoing(
            store,
            [](const vsl_store_outgoing *, void *) {
                    ADD_FAILURE() << "no messages expected";
            },
            nullptr);
        EXPECT_TRUE(read_file(data_dir + "outgoing/0000000000000001"));
}

std::vector<vsl_store_addr> read_addrs(vsl_store *store)
{
        std::vector<vsl_store_addr> addrs;
        vsl_store_for_each_addr(
            store,
            [](const vsl_store_addr *addr, void *data) {
                    // Copies the whole record, so the vector stays valid after the store is freed.
                    static_cast<std::vector<vsl_store_addr> *>(data)->push_back(
                        *addr);
            },
            &addrs);
        return addrs;
}

TEST_F(VslStore, AddressListRoundTrips)
{
        vsl_store_start(store);
        auto *addrs = vsl_new<vsl_store_addr>(2);
        // The string of the first address has no port, so the 8444 given as default is used; the
        // second brings its own port 7.
        addrs[0] = {1700000000, 1, 1, {}};
        ASSERT_TRUE(
            vsl_netaddress_from_string(&addrs[0].address, "10.0.0.1", 8444));
        // A time before 1970 and the largest values of the 32-bit stream and the 64-bit services,
        // to show that none is cut or changes its sign on the way through text.
        addrs[1] = {-5, 4294967295u, UINT64_MAX, {}};
        ASSERT_TRUE(vsl_netaddress_from_string(&addrs[1].address,
                                               "[2001:db8::1]:7", 8444));
        // The store owns the array from here on.
        char *text = vsl_netaddress_to_string(&addrs[0].address);
        // From this call on addrs must not be touched, which is why the text of the first address
        // was made before it.
        vsl_store_save_addr_list(store, addrs, 2);
        drain(store);

        EXPECT_EQ(read_file(data_dir + "addr-list.txt"),
                  std::string("1700000000,1,1,") + text +
                      "\n-5,4294967295,18446744073709551615,"
                      "[2001:db8::1]:7\n");
        vsl_free(text);

        restart();
        std::vector<vsl_store_addr> back = read_addrs(store);
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0].timestamp, 1700000000);
        EXPECT_EQ(back[0].stream, 1u);
        EXPECT_EQ(back[0].services, 1u);
        EXPECT_EQ(back[0].address.port, 8444);
        EXPECT_EQ(back[1].timestamp, -5);
        EXPECT_EQ(back[1].stream, 4294967295u);
        EXPECT_EQ(back[1].services, UINT64_MAX);
        EXPECT_EQ(back[1].address.port, 7);

        vsl_store_start(store);
        // The array is handed over even with a count of 0; the file is then emptied and not
        // removed.
        vsl_store_save_addr_list(store, vsl_new<vsl_store_addr>(1), 0);
        drain(store);
        EXPECT_EQ(read_file(data_dir + "addr-list.txt"), "");
}

TEST_F(VslStore, AddressListSkipsMalformedLines)
{
        // Only the first and the last line are good. Between them stand one with a field missing,
        // a stream that is no number, an address that is none, an empty time and a port of 2002
        // digits. The long line must be skipped as one, with its tail not taken for another line.
        // The last has no newline and still counts.
        vsl_test_write_file(data_dir + "addr-list.txt",
                            "1,1,1,192.0.2.1\n"
                            "1,1,\n"
                            "2,x,1,192.0.2.2:1\n"
                            "3,1,1,not an address\n"
                            ",1,1,192.0.2.3\n"
                            "4,1,1,192.0.2.4:99" +
                                std::string(2000, '9') +
                                "\n"
                                "5,2,3,192.0.2.5:1234");

        std::vector<vsl_store_addr> addrs = read_addrs(store);
        ASSERT_EQ(addrs.size(), 2u);
        EXPECT_EQ(addrs[0].timestamp, 1);
        EXPECT_EQ(addrs[0].address.port, 8444);
        EXPECT_EQ(addrs[1].timestamp, 5);
        EXPECT_EQ(addrs[1].stream, 2u);
        EXPECT_EQ(addrs[1].services, 3u);
        EXPECT_EQ(addrs[1].address.port, 1234);
}

// Held in arrays of plain pointers here, unref'd by hand.
vsl_key *make_key(vsl_ecc *ecc, const char *signing, const char *encryption,
                  const char *label, bool with_private)
{
        // release() takes the key out of its smart pointer, so the caller has to call
        // vsl_key_unref() on the result.
        return vsl_test_key_from_hex(ecc, signing, encryption, label,
                                     with_private)
            .release();
}

std::vector<vsl_key *> read_keys(vsl_store *store)
{
        std::vector<vsl_key *> keys;
        vsl_store_for_each_key(
            store,
            [](vsl_key *key, void *data) {
                    // Takes a reference for the vector, so the keys outlive the callback and the
                    // store; whoever calls read_keys() gives them back.
                    static_cast<std::vector<vsl_key *> *>(data)->push_back(
                        vsl_key_ref(key));
            },
            &keys);
        return keys;
}

void unref_keys(const std::vector<vsl_key *> &keys)
{
        for (vsl_key *key : keys)
                vsl_key_unref(key);
}

TEST_F(VslStore, KeysFileRoundTripsAndIsPrivate)
{
        vsl_store_start(store);
        vsl_ecc *ecc = vsl_ecc_new();
        // Two kinds of key: one with its private half and a label with a line break, and one that
        // is public only, without a label.
        vsl_key *keys[2] = {
            make_key(ecc, VSL_TEST_CHAN_SIGNING_HEX,
                     VSL_TEST_CHAN_ENCRYPTION_HEX, "own\nkey", true),
            make_key(ecc, VSL_TEST_SAMPLE_SIGNING_HEX,
                     VSL_TEST_SAMPLE_ENCRYPTION_HEX, "", false)};
        vsl_store_save_keys(store, keys, 2, nullptr, nullptr);
        drain(store);

        std::string path = data_dir + "keys.dat";
        EXPECT_EQ(file_mode(path), 0600u);
        std::string text = read_file(path).value_or("");
        // The line break has become a space. Written as it was, the rest of the label would stand
        // on a line of its own and be read as something else.
        EXPECT_NE(text.find("[BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY]\n"
                            "label = own key\n"
                            "noncetrialsperbyte = 2000\n"
                            "payloadlengthextrabytes = 3000\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("privsigningkey = "
                            "5K42shDERM5g7Kbi3JT5vsAWpXMqRhWZpX835M2pdSoqQQpJ"
                            "MYm\n"),
                  std::string::npos);
        EXPECT_NE(text.find("[BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5]\n"),
                  std::string::npos);
        EXPECT_NE(text.find("privencryptionkey = "
                            "5HwugVWm31gnxtoYcvcK7oywH2ezYTh6Y4tzRxsndAeMi6NH"
                            "qpA\n"),
                  std::string::npos);
        // The values are those that the helper gave the key. The blank line closes the section.
        EXPECT_NE(text.find("lastpubkeysendtime = 1700000123\n"
                            "enabled = false\ndecoy = true\n\n"),
                  std::string::npos);

        restart();
        std::vector<vsl_key *> back = read_keys(store);
        ASSERT_EQ(back.size(), 2u);
        // Address and difficulty survive for both keys, the private half only where there was one.
        for (int i = 0; i < 2; i++) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(
                    vsl_address_equal(&back[i]->address, &keys[i]->address));
                EXPECT_EQ(vsl_key_has_private(back[i]), i == 0);
                EXPECT_EQ(back[i]->pow_per_byte, 2000);
                EXPECT_EQ(back[i]->pow_extra_bytes, 3000);
        }
        EXPECT_STREQ(back[0]->label, "own key");
        // Send time and flags differ from their defaults, so a reader that skipped these lines
        // would be noticed here.
        EXPECT_EQ(back[0]->last_pubkey_send_time, 1700000123);
        EXPECT_FALSE(back[0]->enabled);
        EXPECT_TRUE(back[0]->decoy);
        // Public-only keys keep neither send time nor flags.
        EXPECT_EQ(back[1]->last_pubkey_send_time, 0);
        EXPECT_TRUE(back[1]->enabled);

        for (vsl_key *key : back)
                vsl_key_unref(key);
        for (vsl_key *key : keys)
                vsl_key_unref(key);
        vsl_ecc_free(ecc);
}

TEST_F(VslStore, KeysFileKeepsWhatVosselDoesNotWrite)
{
        // A keys file of the reference client, with settings that this program has no use for.
        // They have to survive a save.
        vsl_test_write_file(data_dir + "keys.dat",
                            vsl_test_reference_keys_file);
        std::vector<vsl_key *> keys = read_keys(store);
        ASSERT_EQ(keys.size(), 3u);

        // A key is added, and another one's send time changes, which is
        // written where the line was.
        vsl_ecc *ecc = vsl_ecc_new();
        // The two private keys are ones that other tests use in different places; this pairing
        // gives an address that is not in the file yet.
        keys.push_back(make_key(ecc, VSL_TEST_SAMPLE_ENCRYPTION_HEX,
                                VSL_TEST_CHAN_SIGNING_HEX, "new", true));
        // The change is made on a copy, which then takes the place of the key that was read. The
        // reference to the old one is dropped by hand, as the vector holds plain pointers.
        vsl_key *copy = vsl_key_copy(keys[1]);
        copy->last_pubkey_send_time = 1700000999;
        vsl_key_unref(keys[1]);
        keys[1] = copy;

        vsl_store_start(store);
        vsl_store_save_keys(store, keys.data(), keys.size(), nullptr, nullptr);
        drain(store);

        std::string expected = vsl_test_reference_keys_file;
        // The search text runs on into the next line so that the right section is found; only the
        // part up to the number is replaced.
        size_t at = expected.find("lastpubkeysendtime = 0\nmailinglist");
        ASSERT_NE(at, std::string::npos);
        expected.replace(at, strlen("lastpubkeysendtime = 0"),
                         "lastpubkeysendtime = 1700000999");
        char address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&keys[3]->address, address);
        std::string text = read_file(data_dir + "keys.dat").value_or("");
        // The old text comes back unchanged but for that one number, and the new section starts
        // directly after it, at position 0 of the rest.
        EXPECT_EQ(text.substr(0, expected.size()), expected);
        EXPECT_EQ(text.substr(expected.size())
                      .find(std::string("[") + address + "]\nlabel = new\n"),
                  0u)
            << text;

        // Sections are kept as they were read even once their keys are
        // gone from the array.
        std::string new_section = text.substr(expected.size());
        // The array now holds just the new key. The older sections are still written, as the text
        // that was read: the send time changed above is back at its first value.
        vsl_store_save_keys(store, keys.data() + 3, 1, nullptr, nullptr);
        drain(store);
        EXPECT_EQ(read_file(data_dir + "keys.dat").value_or(""),
                  vsl_test_reference_keys_file + new_section);

        // And the rewritten file reads as the one before plus the new key.
        restart();
        std::vector<vsl_key *> back = read_keys(store);
        ASSERT_EQ(back.size(), 4u);
        // Labels are compared in file order. The new section is read last, as it was added at the
        // end.
        strings labels;
        for (vsl_key *key : back)
                labels.push_back(key->label);
        EXPECT_EQ(labels,
                  strings({"[chan] bitmessage", "list", "list again", "new"}));
        EXPECT_FALSE(back[1]->enabled);
        EXPECT_EQ(back[1]->pow_extra_bytes, 3000);

        unref_keys(back);
        unref_keys(keys);
        vsl_ecc_free(ecc);
}

TEST_F(VslStore, LeftChanLeavesTheKeysFile)
{
        // The reference client's file holds a chan; vossel leaves it.
        vsl_test_write_file(data_dir + "keys.dat",
                            vsl_test_reference_keys_file);
        std::vector<vsl_key *> keys = read_keys(store);
        ASSERT_EQ(keys.size(), 3u);
        ASSERT_TRUE(keys[0]->chan);
        // The header line of the chan's section, used below to find where the section starts.
        const std::string chan_header =
            "[BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY]\n";
        vsl_store_start(store);

        // A write queued before the section is forgotten still gives it
        // back as it was read; the writes after it leave it out, the other
        // sections as they were.
        vsl_store_save_keys(store, keys.data() + 1, 2, nullptr, nullptr);
        drain(store);
        EXPECT_EQ(read_file(data_dir + "keys.dat").value_or(""),
                  vsl_test_reference_keys_file);
        // Taking the key out of the array alone would not remove it from the file. This call makes
        // the writes queued from now on drop the section.
        vsl_store_forget_key_section(store, &keys[0]->address);
        vsl_store_save_keys(store, keys.data() + 1, 2, nullptr, nullptr);
        drain(store);
        std::string expected = vsl_test_reference_keys_file;
        size_t at = expected.find(chan_header);
        ASSERT_NE(at, std::string::npos);
        // Cuts from the header line through the blank line that closes the section; the + 2 takes
        // both newlines.
        expected.erase(at, expected.find("\n\n", at) + 2 - at);
        EXPECT_EQ(read_file(data_dir + "keys.dat").value_or(""), expected);

        // A chan joined again is a new section at the end.
        vsl_store_save_keys(store, keys.data(), 3, nullptr, nullptr);
        drain(store);
        std::string text = read_file(data_dir + "keys.dat").value_or("");
        EXPECT_EQ(text.find(chan_header), expected.size()) << text;
        EXPECT_NE(text.find("chan = true\n\n", expected.size()),
                  std::string::npos);
        unref_keys(keys);
}

TEST_F(VslStore, KeysThatDoNotLoadAreKeptInABackup)
{
        // One good section and one whose signing key was mistyped: the
        // file as it was survives beside it, whatever the next save makes
        // of it.
        const std::string text =
            "[BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY]\n"
            "privsigningkey = "
            "5K42shDERM5g7Kbi3JT5vsAWpXMqRhWZpX835M2pdSoqQQpJMYm\n"
            "privencryptionkey = "
            "5HwugVWm31gnxtoYcvcK7oywH2ezYTh6Y4tzRxsndAeMi6NHqpA\n"
            "\n"
            "[BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5]\n"
            "privsigningkey = "
            "5K42shDERM5g7Kbi3JT5vsAWpXMqRhWZpX835M2pdSoqQQpJMYX\n"
            "privencryptionkey = "
            "5HwugVWm31gnxtoYcvcK7oywH2ezYTh6Y4tzRxsndAeMi6NHqpA\n";
        vsl_test_write_file(data_dir + "keys.dat", text);

        // One section loads, the other is left out. Reading is what makes the backup, before a
        // save can replace the file.
        std::vector<vsl_key *> keys = read_keys(store);
        EXPECT_EQ(keys.size(), 1u);
        EXPECT_EQ(read_file(data_dir + "keys.dat.bak").value_or(""), text);
        // The copy holds private keys like the file itself, so it must not be readable by others.
        EXPECT_EQ(file_mode(data_dir + "keys.dat.bak"), 0600u);
        for (vsl_key *key : keys)
                vsl_key_unref(key);

        // A file that loads whole needs no copy.
        unlink((data_dir + "keys.dat.bak").c_str());
        // Up to and with the first blank line: the good section alone.
        vsl_test_write_file(data_dir + "keys.dat",
                            text.substr(0, text.find("\n\n") + 2));
        restart();
        keys = read_keys(store);
        EXPECT_EQ(keys.size(), 1u);
        EXPECT_FALSE(read_file(data_dir + "keys.dat.bak").has_value());
        unref_keys(keys);

        // Nor is a comment, or a value that did not parse, written back:
        // each is a reason for the copy too, though every key loads.
        const std::string good = text.substr(0, text.find("\n\n") + 2);
        for (const std::string &odd : {std::string("# my main address\n"),
                                       std::string("decoy = no\n")}) {
                SCOPED_TRACE(odd);
                unlink((data_dir + "keys.dat.bak").c_str());
                std::string annotated = good;
                // Goes in after the header line, inside the section, where it does not keep the
                // key from loading.
                annotated.insert(annotated.find('\n') + 1, odd);
                vsl_test_write_file(data_dir + "keys.dat", annotated);
                // Never started, so the annotated file is not rewritten before it is read.
                restart();
                strings log =
                    vsl_test_capture_log([&] { keys = read_keys(store); });
                EXPECT_EQ(keys.size(), 1u);
                EXPECT_EQ(read_file(data_dir + "keys.dat.bak").value_or(""),
                          annotated);
                ASSERT_FALSE(log.empty());
                // The last line of the log, so the user is told where the copy lies when the
                // reading is over.
                EXPECT_EQ(log.back(),
                          "Some lines of the keys file could not be read and "
                          "are not written back; the file as it was is kept "
                          "in " +
                              data_dir + "keys.dat.bak");
                unref_keys(keys);
        }
}

// A subscription with its address as text and a label of its own, free of pointers into the store.
struct subscription_line {
        std::string address;
        std::string label;
        bool operator==(const subscription_line &) const = default;
};

// Found by gtest through the type's namespace; a failed comparison then shows address and label
// and not raw bytes.
void PrintTo(const subscription_line &s, std::ostream *os)
{
        *os << s.address << " \"" << s.label << "\"";
}

std::vector<subscription_line> read_subscriptions(vsl_store *store)
{
        std::vector<subscription_line> out;
        vsl_store_for_each_subscription(
            store,
            [](const vsl_store_subscription *s, void *data) {
                    // The buffer lives only inside the callback; the string made from it is what
                    // the result keeps.
                    char address[VSL_ADDRESS_MAX_LENGTH];
                    vsl_address_encode(&s->address, address);
                    static_cast<std::vector<subscription_line> *>(data)
                        ->push_back({address, s->label});
            },
            &out);
        return out;
}

// Two subscriptions whose labels live in `labels`.
std::vector<vsl_store_subscription>
sample_subscriptions(const std::vector<std::string> &labels)
{
        // Takes the first two labels, so at least two must be given. The records only point to the
        // texts, which have to stay in place until the save has been called.
        std::vector<vsl_store_subscription> out(2);
        EXPECT_TRUE(vsl_address_decode(
            &out[0].address, "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r"));
        EXPECT_TRUE(vsl_address_decode(
            &out[1].address, "BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6"));
        out[0].label = labels[0].c_str();
        out[1].label = labels[1].c_str();
        return out;
}

TEST_F(VslStore, SubscriptionsFileRoundTripsAndIsPrivate)
{
        vsl_store_start(store);
        // The labels are copied: the caller's texts may go at once.
        std::vector<std::string> labels = {"General", " news "};
        vsl_store_save_subscriptions(store, sample_subscriptions(labels).data(),
                                     2, nullptr, nullptr);
        // Changed while the save may still be in the queue. Had only the pointers been kept, the
        // file could show the new words.
        labels = {"changed", "changed"};
        drain(store);
        std::string path = data_dir + "subscriptions.dat";
        EXPECT_EQ(file_mode(path), 0600u);

        restart();
        strings log;
        std::vector<subscription_line> back;
        log = vsl_test_capture_log([&] { back = read_subscriptions(store); });
        EXPECT_EQ(log, strings({"Loading subscriptions"}));
        EXPECT_EQ(back,
                  std::vector<subscription_line>(
                      {{"BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r", "General"},
                       {"BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6", " news "}}));

        // A failed write leaves the file as it was; an empty list writes
        // an empty file.
        std::optional<std::string> before = read_file(path);
        // A directory with something in it, under the name of the temporary file, so the file can
        // be neither opened nor cleared away first. The write fails before the real file is
        // touched.
        fs::create_directories(path + ".tmp/in-the-way");
        vsl_store_start(store);
        log = vsl_test_capture_log([&] {
                // A null array is fine with a count of 0 and means an empty list.
                vsl_store_save_subscriptions(store, nullptr, 0, nullptr,
                                             nullptr);
                drain(store);
        });
        EXPECT_EQ(read_file(path), before);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "Saving subscriptions");
        EXPECT_EQ(log[1], "Error opening " + path + ".tmp: File exists");
        // With the obstacle gone the same save goes through, so the failure before it has left
        // nothing blocked.
        fs::remove_all(path + ".tmp");
        vsl_store_save_subscriptions(store, nullptr, 0, nullptr, nullptr);
        drain(store);
        EXPECT_EQ(read_file(path), "");

        // No file: no subscriptions, and nothing logged.
        unlink(path.c_str());
        restart();
        log = vsl_test_capture_log([&] { back = read_subscriptions(store); });
        EXPECT_TRUE(back.empty());
        EXPECT_EQ(log, strings());
}

vsl_store_outgoing sample_outgoing(uint64_t content_id)
{
        // Zeroed first, since the tests copy the records into blobs as raw bytes.
        vsl_store_outgoing outgoing = {};
        EXPECT_TRUE(vsl_address_decode(
            &outgoing.from_address, "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"));
        EXPECT_TRUE(vsl_address_decode(&outgoing.to_address,
                                       "BM-omXeTjutKWmYgQJjmoZjAG3u3NmaLEdZK"));
        // A different byte in each place; the larger products wrap, so the last one, 31 * 13 =
        // 403, is stored as 147.
        for (int i = 0; i < 32; i++)
                outgoing.ackdata[i] = static_cast<uint8_t>(i * 13);
        outgoing.content_id = content_id;
        outgoing.content_encoding = 2;
        outgoing.last_getpubkey_send_time = 1700000001;
        // A negative time, to see that the sign survives the text file.
        outgoing.last_msg_send_time = -1;
        return outgoing;
}

TEST_F(VslStore, OutgoingMessagesFileRoundTrips)
{
        vsl_store_start(store);
        // The second id is the largest that fits a signed 32-bit number. There are no content
        // files for either id, and the records still come back.
        vsl_store_outgoing records[2] = {sample_outgoing(10),
                                         sample_outgoing(2147483647)};
        // The list travels as the plain bytes of the array, so the number of records follows from
        // the size of the blob.
        vsl_blob *blob = vsl_blob_new(records, sizeof records);
        vsl_store_save_outgoings(store, blob, nullptr, nullptr);
        vsl_blob_unref(blob);
        drain(store);
        EXPECT_EQ(file_mode(data_dir + "outgoing-messages.dat"), 0600u);

        restart();
        std::vector<vsl_store_outgoing> back;
        vsl_store_for_each_outgoing(
            store,
            [](const vsl_store_outgoing *outgoing, void *data) {
                    static_cast<std::vector<vsl_store_outgoing> *>(data)
                        ->push_back(*outgoing);
            },
            &back);
        ASSERT_EQ(back.size(), 2u);
        for (int i = 0; i < 2; i++) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(vsl_address_equal(&back[i].from_address,
                                              &records[i].from_address));
                EXPECT_TRUE(vsl_address_equal(&back[i].to_address,
                                              &records[i].to_address));
                // All 32 bytes are compared, including those that are zero or above 127.
                EXPECT_EQ(memcmp(back[i].ackdata, records[i].ackdata, 32), 0);
                EXPECT_EQ(back[i].content_id, records[i].content_id);
                EXPECT_EQ(back[i].content_encoding, 2);
                EXPECT_EQ(back[i].last_getpubkey_send_time, 1700000001);
                EXPECT_EQ(back[i].last_msg_send_time, -1);
        }

        // An empty list writes an empty file.
        vsl_store_start(store);
        blob = vsl_blob_new(nullptr, 0);
        vsl_store_save_outgoings(store, blob, nullptr, nullptr);
        vsl_blob_unref(blob);
        drain(store);
        EXPECT_EQ(read_file(data_dir + "outgoing-messages.dat"), "");
}

// A decrypted message: version 4, stream 1, no behaviours, two public keys,
// the default difficulty, the recipient's ripe, encoding 2, the text, no
// acknowledgement and no signature.
vsl_blob *decrypted_message(const vsl_key *to_key, const std::string &text)
{
        // The length is given because the text has NUL bytes in it, at the first of which a plain
        // literal would end.
        std::string out("\x04\x01\0\0\0\0", 6);
        out += std::string(128, '\x11');
        out += "\xfd\x03\xe8\xfd\x03\xe8";
        // The ripe comes from the recipient's key, so a message made for one key does not name
        // another.
        out.append(reinterpret_cast<const char *>(to_key->address.ripe), 20);
        out += '\x02';
        // One byte of length is enough only below 253; a longer text would need the marker form
        // that 1000 has three lines above.
        out += static_cast<char>(text.size());
        out += text;
        out += std::string("\0\0", 2);
        return blob_of(out);
}

TEST_F(VslStore, DeliveredMessagesGetUniquePrivateFiles)
{
        vsl_store_start(store);
        vsl_ecc *ecc = vsl_ecc_new();
        vsl_key *to_key = make_key(ecc, VSL_TEST_SAMPLE_SIGNING_HEX,
                                   VSL_TEST_SAMPLE_ENCRYPTION_HEX, "me", true);
        vsl_blob *blob = decrypted_message(to_key, "Subject:hi\nBody:hello");

        for (const char *sub : {"new", "tmp", "cur"})
                EXPECT_EQ(file_mode(mail_dir + sub), 0700u) << sub;

        // The first sender has no key, the second is the own key, so the two files differ in their
        // From line. The same blob serves both deliveries.
        vsl_store_save_message(store, clock.wall, nullptr,
                               "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ", to_key,
                               blob, nullptr, nullptr);
        vsl_store_save_message(store, clock.wall, to_key,
                               "BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5", to_key,
                               blob, nullptr, nullptr);
        drain(store);

        EXPECT_TRUE(list_dir(mail_dir + "tmp").empty());
        strings names = list_dir(mail_dir + "new");
        ASSERT_EQ(names.size(), 2u);
        char host[256] = "";
        // One byte less than the buffer, which starts out zeroed, so the name stays terminated
        // even if it is cut off.
        gethostname(host, sizeof host - 1);
        for (const std::string &name : names) {
                SCOPED_TRACE(name);
                EXPECT_EQ(file_mode(mail_dir + "new/" + name), 0600u);
                // In a maildir a colon starts the flags at the end of a name, so a fresh file must
                // not have one.
                EXPECT_EQ(name.find(':'), std::string::npos);
                long seconds, micros;
                unsigned counter;
                int end = 0;
                // The name is made of seconds, microseconds with a counter, and the host. %n does
                // not count as a field, so 3 is a full match, and end marks where the host name
                // starts.
                ASSERT_EQ(sscanf(name.c_str(), "%ld.M%ldQ%u.%n", &seconds,
                                 &micros, &counter, &end),
                          3);
                ASSERT_LT(counter, 2u);
                // A host name with one of these characters is written differently, which
                // HostNameSeparatorsAreEscapedInMaildirNames checks.
                if (!strpbrk(host, ":/")) {
                        EXPECT_EQ(name.substr(end), host);
                }
                // The file is the renderer's text for this message.
                EXPECT_EQ(
                    read_file(mail_dir + "new/" + name),
                    counter == 0
                        ? vsl_test_render_message(clock.wall, nullptr,
                                                  "BM-2cV9RshwouuVKWLBoyH5cghj3"
                                                  "kMfw5G7BJ",
                                                  to_key, blob)
                        : vsl_test_render_message(clock.wall, to_key,
                                                  "BM-2cTxU7btjgxEDMA38KVK8B5M6"
                                                  "dZYNgaeF5",
                                                  to_key, blob));
        }

        // Without "new" the rename fails. The message is delivered anew
        // when it is tried again, so its file does not stay in "tmp".
        fs::remove_all(mail_dir + "new");
        strings log = vsl_test_capture_log([&] {
                vsl_store_save_message(store, clock.wall, nullptr, "BM-x",
                                       to_key, blob, nullptr, nullptr);
                drain(store);
        });
        EXPECT_TRUE(list_dir(mail_dir + "tmp").empty());
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "Saving message");
        // Takes the file name from the end of the error: after the last slash stands the name,
        // then a colon and the reason. The cut at the colon works because the name has none.
        std::string name = log[1].substr(log[1].rfind('/') + 1);
        name = name.substr(0, name.find(':'));
        // The third delivery of this store, so the counter has reached 2; a failed delivery uses
        // up a number as well.
        EXPECT_EQ(name.substr(name.find('Q'), 3), "Q2.");
        EXPECT_EQ(log[1], "Error renaming " + mail_dir + "tmp/" + name +
                              " to " + mail_dir + "new/" + name +
                              ": No such file or directory");

        vsl_blob_unref(blob);
        vsl_key_unref(to_key);
        vsl_ecc_free(ecc);
}

// Delivers one message from a store of a child process on the same
// directories, after prepare has changed the child's conditions. Returns
// the child's exit status: 2 when prepare failed, -1 for a crash.
int deliver_in_child(const std::string &data_dir, const std::string &mail_dir,
                     bool (*prepare)())
{
        // The conditions set by prepare apply to a whole process, so they are confined to a child.
        pid_t pid = fork();
        if (pid == -1)
                return -1;
        if (pid == 0) {
                // Leaves with _exit(), as each way out of the child does, so that the parent's
                // exit handlers and its buffered output are not run and written a second time.
                if (!prepare())
                        _exit(2);
                vsl_ecc *ecc = vsl_ecc_new();
                vsl_key *key =
                    make_key(ecc, VSL_TEST_SAMPLE_SIGNING_HEX,
                             VSL_TEST_SAMPLE_ENCRYPTION_HEX, "", true);
                vsl_blob *blob = decrypted_message(key, "hello");
                // Made after the fork. Threads are not carried over into a child, so the parent's
                // store could not do any work here.
                vsl_store *child =
                    vsl_store_new(data_dir.c_str(), mail_dir.c_str(), nullptr);
                vsl_store_start(child);
                vsl_store_save_message(child, 0, nullptr, "BM-x", key, blob,
                                       nullptr, nullptr);
                // Waits for the delivery. The exit status is 0 even if that failed; the caller has
                // to look into the maildir to find out.
                vsl_store_free(child);
                _exit(0);
        }
        int status;
        // A child ended by a signal has no exit status and is reported as -1.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
                return -1;
        return WEXITSTATUS(status);
}

// A message that cannot be written whole is not left behind half-written
// in "tmp".
TEST_F(VslStore, FailedDeliveryLeavesNoPartialMail)
{
        // Files of the child are limited to less than a message's headers.
        ASSERT_EQ(deliver_in_child(data_dir, mail_dir,
                                   [] {
                                           // A write beyond the limit sends this signal, which
                                           // would end the child. Ignored, it leaves the write to
                                           // fail with an error that the store has to deal with.
                                           signal(SIGXFSZ, SIG_IGN);
                                           // 64 bytes are used up within the first header line, so
                                           // the mail is broken off early.
                                           struct rlimit limit = {64, 64};
                                           return setrlimit(RLIMIT_FSIZE,
                                                            &limit) == 0;
                                   }),
                  0);

        EXPECT_TRUE(list_dir(mail_dir + "tmp").empty());
        EXPECT_TRUE(list_dir(mail_dir + "new").empty());
}

TEST_F(VslStore, HostNameSeparatorsAreEscapedInMaildirNames)
{
        // Making a namespace needs privileges that an ordinary user may lack; the child may be
        // refused even as root, which its status 2 tells.
        if (geteuid() != 0)
                GTEST_SKIP() << "needs a private host name namespace";

        // The child sets a host name of its own.
        int status = deliver_in_child(data_dir, mail_dir, [] {
                // The new namespace belongs to the child alone, so the machine's own name is not
                // changed.
                return unshare(CLONE_NEWUTS) == 0 &&
                       sethostname("a:b/c", 5) == 0;
        });
        if (status == 2)
                GTEST_SKIP() << "no permission for a host name namespace";
        ASSERT_EQ(status, 0);

        strings names = list_dir(mail_dir + "new");
        ASSERT_EQ(names.size(), 1u);
        // Each separator is replaced by a backslash and its octal code: 072 for the colon, 057 for
        // the slash, which could not be part of a file name.
        EXPECT_EQ(names[0].substr(names[0].find("Q0.")), "Q0.a\\072b\\057c");
}

TEST_F(VslStore, FailedWriteKeepsThePreviousFile)
{
        vsl_store_start(store);
        vsl_store_outgoing record = sample_outgoing(1);
        vsl_blob *blob = vsl_blob_new(&record, sizeof record);
        vsl_store_save_outgoings(store, blob, nullptr, nullptr);
        vsl_blob_unref(blob);
        // The first save must be on disk before its text is taken as the one to keep.
        drain(store);
        std::string path = data_dir + "outgoing-messages.dat";
        std::optional<std::string> before = read_file(path);
        ASSERT_TRUE(before);

        // An object whose temporary file leads to a full device.
        test_hash hash(30);
        vsl_test_write_file(object_path(hash), "old object");
        // The temporary name leads to /dev/full, where opening works and each write fails for lack
        // of space. This covers a failure in the middle of a save.
        ASSERT_EQ(symlink("/dev/full", (object_path(hash) + ".tmp").c_str()),
                  0);
        strings log = vsl_test_capture_log([&] {
                // Large enough that the data cannot just sit in a small buffer unnoticed.
                vsl_blob *big = blob_of(std::string(100000, 'n'));
                vsl_store_save_blob(store, hash.bytes, big);
                vsl_blob_unref(big);
                drain(store);
        });
        EXPECT_EQ(read_file(object_path(hash)), "old object");
        // Looks at the link itself without following it, so a link that was left behind would be
        // seen.
        EXPECT_FALSE(
            fs::exists(fs::symlink_status(object_path(hash) + ".tmp")));
        ASSERT_GE(log.size(), 1u);
        EXPECT_EQ(log[0], "Error writing " + object_path(hash) +
                              ".tmp: No space left on device");

        // The outgoing file on a full or unwritable file system.
        vsl_store_outgoing many[200];
        for (auto &r : many)
                r = sample_outgoing(2);
        std::string expected;
        bool mounted = false;
        if (geteuid() == 0) {
                // Root writes anywhere, so fill a small file system instead.
                vsl_store_free(store);
                // Closed before the mount, which hides the directory it has been working in. The
                // null pointer keeps a failing test from freeing it twice.
                store = nullptr;
                // Read before the mount for the same reason: the file cannot be reached while the
                // small file system lies over it.
                std::string copy = read_file(path).value_or("");
                mounted = mount("tmpfs", data_dir.c_str(), "tmpfs", 0,
                                "size=16k") == 0;
                if (!mounted) {
                        // Saved before restart(), which makes system calls of its own.
                        int errnum = errno;
                        restart();
                        GTEST_SKIP() << "cannot mount a small file system: "
                                     << strerror(errnum);
                }
                // The new file system is empty, so a fresh store sets up its directories there,
                // and the earlier list is put back before the thread starts.
                store =
                    vsl_store_new(data_dir.c_str(), mail_dir.c_str(), nullptr);
                ASSERT_NE(store, nullptr);
                vsl_test_write_file(path, copy);
                vsl_store_start(store);
                expected = "Error writing to " + path +
                           ".tmp: No space left on device";
        } else {
                // Without write permission on the directory the temporary file cannot be made, so
                // the save already fails when opening it.
                chmod(data_dir.c_str(), 0500);
                expected = "Error opening " + path + ".tmp: Permission denied";
        }

        log = vsl_test_capture_log([&] {
                vsl_blob *b = vsl_blob_new(many, sizeof many);
                vsl_store_save_outgoings(store, b, nullptr, nullptr);
                vsl_blob_unref(b);
                drain(store);
        });
        // Whichever way the write failed, the list of one message is still there and the temporary
        // file is gone.
        EXPECT_EQ(read_file(path), before);
        EXPECT_FALSE(fs::exists(path + ".tmp"));
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "Saving outgoing messages");
        EXPECT_EQ(log[1], expected);

        // The store goes first, then the mount or the missing permission, and a new store is made
        // on the directory as it was.
        vsl_store_free(store);
        store = nullptr;
        if (mounted)
                umount2(data_dir.c_str(), MNT_DETACH);
        else
                chmod(data_dir.c_str(), 0700);
        restart();
}

// The report of one write. The fields of the error are kept apart so that a test can check domain,
// code and text each for itself.
struct write_result {
        bool called = false;
        bool failed = false;
        const vsl_error_domain *domain = nullptr;
        int code = -1;
        std::string message;
        // What the file held when the report came.
        std::optional<std::string> file;
        // Optional input for write_cb(): when set, the file is read at the moment of the report.
        std::string path;
};

void write_cb(const vsl_error *error, void *user_data)
{
        auto *result = static_cast<write_result *>(user_data);
        EXPECT_FALSE(result->called) << "callback ran twice";
        result->called = true;
        result->failed = error != nullptr;
        if (error) {
                // The error stays with the caller, which passes it as const, so its text is
                // copied.
                result->domain = error->domain;
                result->code = error->code;
                result->message = error->message;
        }
        // Read here and not after the wait, since later tasks could have changed the file by then.
        if (!result->path.empty())
                result->file = read_file(result->path);
}

void unexpected_write_cb(const vsl_error *, void *)
{
        ADD_FAILURE() << "the callback of a cancelled write ran";
}

// Every write that is waited for reports its outcome: a success only once
// the file is in place, a failure as a file error naming the file and the
// reason. A directory in the way fails the write whoever runs the test.
TEST_F(VslStore, WritesReportTheirOutcome)
{
        vsl_store_start(store);
        vsl_ecc *ecc = vsl_ecc_new();
        vsl_key *key = make_key(ecc, VSL_TEST_SAMPLE_SIGNING_HEX,
                                VSL_TEST_SAMPLE_ENCRYPTION_HEX, "key", true);
        vsl_store_outgoing record = sample_outgoing(9);
        vsl_blob *records = vsl_blob_new(&record, sizeof record);
        vsl_blob *content = blob_of("the content");
        vsl_blob *message = decrypted_message(key, "hello");
        std::vector<std::string> labels = {"a", "b"};
        std::vector<vsl_store_subscription> subscriptions =
            sample_subscriptions(labels);

        // The four saves take different arguments; each closure hides them and leaves only the
        // result to be filled. The closures hold references to the locals above and are used while
        // those are alive.
        struct write_case {
                const char *name;
                std::string path;
                std::function<vsl_store_cookie *(write_result *)> queue;
        };
        const write_case cases[] = {
            {"keys", data_dir + "keys.dat",
             [&](write_result *r) {
                     return vsl_store_save_keys(store, &key, 1, write_cb, r);
             }},
            {"outgoings", data_dir + "outgoing-messages.dat",
             [&](write_result *r) {
                     return vsl_store_save_outgoings(store, records, write_cb,
                                                     r);
             }},
            {"content", data_dir + "outgoing/0000000000000009",
             [&](write_result *r) {
                     return vsl_store_save_message_content(store, 9, content,
                                                           write_cb, r);
             }},
            {"subscriptions", data_dir + "subscriptions.dat",
             [&](write_result *r) {
                     return vsl_store_save_subscriptions(
                         store, subscriptions.data(), 2, write_cb, r);
             }},
        };

        for (const write_case &c : cases) {
                SCOPED_TRACE(c.name);
                write_result ok;
                ok.path = c.path;
                // With a callback a cookie comes back, by which the report could be cancelled.
                ASSERT_NE(c.queue(&ok), nullptr);
                ASSERT_TRUE(vsl_test_run_until(
                    nullptr, [&] { return ok.called; }, TIMEOUT_MS));
                EXPECT_FALSE(ok.failed) << ok.message;
                // The file was there and not empty when the callback ran, so a success is reported
                // after the rename and not before.
                ASSERT_TRUE(ok.file);
                EXPECT_FALSE(ok.file->empty());

                // A directory under the file's name (with something in
                // it) makes the final rename fail.
                ASSERT_EQ(unlink(c.path.c_str()), 0);
                fs::create_directories(c.path + "/in-the-way");
                write_result failed;
                strings log = vsl_test_capture_log([&] {
                        c.queue(&failed);
                        ASSERT_TRUE(vsl_test_run_until(
                            nullptr, [&] { return failed.called; },
                            TIMEOUT_MS));
                });
                ASSERT_TRUE(failed.failed);
                EXPECT_EQ(failed.domain, &vsl_file_error);
                EXPECT_EQ(failed.code, VSL_FILE_ERROR_ISDIR);
                std::string expected = "Error renaming " + c.path + ".tmp to " +
                                       c.path + ": Is a directory";
                // The text in the report is the one in the log, so a user who is shown the error
                // can find it there.
                EXPECT_EQ(failed.message, expected);
                EXPECT_NE(std::find(log.begin(), log.end(), expected),
                          log.end());
                EXPECT_FALSE(fs::exists(c.path + ".tmp"));
                // Clears the way, since later cases and the saves at the end use the same
                // directories.
                fs::remove_all(c.path);
        }

        // A delivery into a maildir whose "tmp" is no directory.
        write_result delivered, undelivered;
        vsl_store_save_message(store, clock.wall, nullptr, "BM-x", key, message,
                               write_cb, &delivered);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return delivered.called; }, TIMEOUT_MS));
        EXPECT_FALSE(delivered.failed) << delivered.message;
        EXPECT_EQ(list_dir(mail_dir + "new").size(), 1u);
        // A regular file in the place of "tmp": the mail cannot even be opened, and the code tells
        // this from the failed renames above.
        fs::remove_all(mail_dir + "tmp");
        vsl_test_write_file(mail_dir + "tmp", "");
        vsl_store_save_message(store, clock.wall, nullptr, "BM-x", key, message,
                               write_cb, &undelivered);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return undelivered.called; }, TIMEOUT_MS));
        ASSERT_TRUE(undelivered.failed);
        EXPECT_EQ(undelivered.code, VSL_FILE_ERROR_NOTDIR);
        // rfind() with position 0 only looks at the start of the text. The file name behind it is
        // made by the store, so it cannot be spelled out here.
        EXPECT_EQ(
            undelivered.message.rfind("Error opening " + mail_dir + "tmp/", 0),
            0u)
            << undelivered.message;
        EXPECT_NE(undelivered.message.find(": Not a directory"),
                  std::string::npos);

        // Without a callback nothing waits, and nothing is returned.
        EXPECT_EQ(vsl_store_save_keys(store, &key, 1, nullptr, nullptr),
                  nullptr);
        drain(store);

        vsl_blob_unref(message);
        vsl_blob_unref(content);
        vsl_blob_unref(records);
        vsl_key_unref(key);
        vsl_ecc_free(ecc);
}

namespace
{

// A chan's key, whose label would make a path if it were used for one.
vsl_key *make_chan_key(vsl_ecc *ecc)
{
        vsl_key *key = make_key(ecc, VSL_TEST_CHAN_SIGNING_HEX,
                                VSL_TEST_CHAN_ENCRYPTION_HEX,
                                "[chan] ../../escaped", true);
        // The key helper has no argument for this flag, and the folder choice depends on it.
        key->chan = true;
        return key;
}

} // namespace

// With folders on, a chan's messages go into its own Maildir++ folder and
// a subscription's broadcasts into the broadcaster's, each named by the
// address; other mail, and every mail with folders off, goes into the
// maildir itself. Both are marked delivered as messages into the maildir
// are.
TEST_F(VslStore, ListFoldersTakeEachListsMail)
{
        // Set before the thread starts, and for this store only: a new one has folders off until
        // it is told otherwise.
        vsl_store_set_list_folders(store, true);
        vsl_store_start(store);
        vsl_ecc *ecc = vsl_ecc_new();
        vsl_key *chan = make_chan_key(ecc);
        vsl_key *own = make_key(ecc, VSL_TEST_SAMPLE_SIGNING_HEX,
                                VSL_TEST_SAMPLE_ENCRYPTION_HEX, "me", true);
        // The own key's message and the chan's have different bodies, so a mail in the wrong place
        // would not match its text below.
        vsl_blob *to_chan = decrypted_message(chan, "Subject:hi\nBody:all");
        vsl_blob *to_own = decrypted_message(own, "Subject:hi\nBody:me");
        vsl_blob_ptr broadcast(
            vsl_test_broadcast_plaintext(2, "Subject:news\nBody:today"));
        const char *broadcaster = "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ";
        // Folders of a Maildir++ start with a dot. The address names them, as a label can hold
        // slashes; those used here would lead out of the maildir.
        std::string chan_name = "." + vsl_test_address_text(&chan->address);
        std::string chan_folder = mail_dir + chan_name;
        std::string list_folder = mail_dir + "." + broadcaster;
        test_hash msg_hash(3), broadcast_hash(4);
        // The objects have to be on the list before their mail is saved, because the deliveries
        // mark existing entries.
        vsl_store_add_received(store, msg_hash.bytes, clock.wall + 100);
        vsl_store_add_received(store, broadcast_hash.bytes, clock.wall + 100);

        write_result chan_result, list_result;
        vsl_store_save_received_message(store, msg_hash.bytes, clock.wall,
                                        nullptr, "BM-x", chan, to_chan,
                                        write_cb, &chan_result);
        vsl_store_save_received_broadcast(
            store, broadcast_hash.bytes, clock.wall, nullptr, broadcaster,
            "../../escaped", broadcast.get(), write_cb, &list_result);
        vsl_store_save_message(store, clock.wall, nullptr, "BM-x", own, to_own,
                               nullptr, nullptr);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return chan_result.called && list_result.called; },
            TIMEOUT_MS));
        EXPECT_FALSE(chan_result.failed) << chan_result.message;
        EXPECT_FALSE(list_result.failed) << list_result.message;
        // The third delivery has no callback, so it is waited for this way.
        drain(store);

        // The whole listing: no other folder has appeared, and none was made from a label. Names
        // with a dot sort before the letters.
        EXPECT_EQ(list_dir(mail_dir),
                  (strings{"." + std::string(broadcaster), chan_name, "cur",
                           "new", "tmp"}));
        // Checks that a maildir holds exactly one private mail and nothing unfinished, and returns
        // the mail's text. Both returns have to be of the same type, hence the spelled-out
        // optional.
        auto only_mail = [](const std::string &dir) {
                strings names = list_dir(dir + "/new");
                EXPECT_EQ(names.size(), 1u) << dir;
                EXPECT_TRUE(list_dir(dir + "/tmp").empty()) << dir;
                if (names.size() != 1)
                        return std::optional<std::string>();
                EXPECT_EQ(file_mode(dir + "/new/" + names[0]), 0600u);
                return read_file(dir + "/new/" + names[0]);
        };
        for (const std::string &folder : {chan_folder, list_folder}) {
                SCOPED_TRACE(folder);
                EXPECT_EQ(list_dir(folder),
                          (strings{"cur", "maildirfolder", "new", "tmp"}));
                for (const char *sub : {"", "/cur", "/new", "/tmp"})
                        EXPECT_EQ(file_mode(folder + sub), 0700u) << sub;
                // The empty file "maildirfolder" marks a directory as a folder of the maildir
                // above it.
                EXPECT_EQ(read_file(folder + "/maildirfolder"), "");
        }
        EXPECT_EQ(only_mail(chan_folder),
                  vsl_test_render_message(clock.wall, nullptr, "BM-x", chan,
                                          to_chan));
        EXPECT_EQ(only_mail(list_folder),
                  vsl_test_render_broadcast(clock.wall, nullptr, broadcaster,
                                            "../../escaped", broadcast.get()));
        EXPECT_EQ(
            only_mail(mail_dir),
            vsl_test_render_message(clock.wall, nullptr, "BM-x", own, to_own));
        // Each line is hash, expiry and state. Both entries say "delivered", so the folders do not
        // bypass the marking.
        std::string expires = " " + std::to_string(clock.wall + 100) + " ";
        EXPECT_EQ(read_file(data_dir + "received.dat"),
                  msg_hash.name() + expires + "delivered\n" +
                      broadcast_hash.name() + expires + "delivered\n");

        // The folder, once there, is the user's: it is used as it is.
        ASSERT_EQ(chmod(chan_folder.c_str(), 0750), 0);
        vsl_store_save_message(store, clock.wall, nullptr, "BM-x", chan,
                               to_chan, nullptr, nullptr);
        // A broadcaster's text that is no address names no folder.
        vsl_store_save_received_broadcast(store, nullptr, clock.wall, nullptr,
                                          "BM-x/..", "", broadcast.get(),
                                          nullptr, nullptr);
        drain(store);
        EXPECT_EQ(file_mode(chan_folder), 0750u);
        EXPECT_EQ(list_dir(chan_folder + "/new").size(), 2u);
        // The own key's mail and the broadcast just sent without a proper address.
        EXPECT_EQ(list_dir(mail_dir + "new").size(), 2u);

        // The new store has not been told to use folders, though they still exist on disk.
        restart(true);
        vsl_store_save_message(store, clock.wall, nullptr, "BM-x", chan,
                               to_chan, nullptr, nullptr);
        vsl_store_save_received_broadcast(store, nullptr, clock.wall, nullptr,
                                          broadcaster, "", broadcast.get(),
                                          nullptr, nullptr);
        drain(store);
        // Two more than before, while the counts of the two folders below have not moved.
        EXPECT_EQ(list_dir(mail_dir + "new").size(), 4u);
        EXPECT_EQ(list_dir(chan_folder + "/new").size(), 2u);
        EXPECT_EQ(list_dir(list_folder + "/new").size(), 1u);

        vsl_blob_unref(to_own);
        vsl_blob_unref(to_chan);
        vsl_key_unref(own);
        vsl_key_unref(chan);
        vsl_ecc_free(ecc);
}

// A folder that cannot be made fails the delivery with the reason, and no
// mail is left anywhere.
TEST_F(VslStore, ListFolderThatCannotBeMadeFailsTheDelivery)
{
        vsl_store_set_list_folders(store, true);
        vsl_store_start(store);
        vsl_ecc *ecc = vsl_ecc_new();
        vsl_key *chan = make_chan_key(ecc);
        vsl_blob *message = decrypted_message(chan, "hello");
        std::string folder =
            mail_dir + "." + vsl_test_address_text(&chan->address);

        // path is the name that the error must mention: the folder itself in the first case, its
        // "new" in the second, where the folder is there already but incomplete.
        struct {
                const char *name;
                std::function<void()> prepare;
                std::string path;
        } cases[] = {
            {"a file in the folder's place",
             [&] { vsl_test_write_file(folder, ""); }, folder},
            {"a file in the place of its new",
             [&] {
                     fs::create_directories(folder + "/tmp");
                     vsl_test_write_file(folder + "/new", "");
             },
             folder + "/new"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                c.prepare();
                write_result result;
                strings log = vsl_test_capture_log([&] {
                        vsl_store_save_message(store, clock.wall, nullptr,
                                               "BM-x", chan, message, write_cb,
                                               &result);
                        ASSERT_TRUE(vsl_test_run_until(
                            nullptr, [&] { return result.called; },
                            TIMEOUT_MS));
                });
                // The mail does not fall back to the maildir itself when its folder fails; the
                // caller hears of it and can try again.
                ASSERT_TRUE(result.failed);
                EXPECT_EQ(result.domain, &vsl_file_error);
                EXPECT_EQ(result.code, VSL_FILE_ERROR_EXIST);
                std::string expected =
                    "Error creating directory " + c.path + ": File exists";
                EXPECT_EQ(result.message, expected);
                EXPECT_NE(std::find(log.begin(), log.end(), expected),
                          log.end());
                EXPECT_TRUE(list_dir(mail_dir + "new").empty());
                EXPECT_TRUE(list_dir(mail_dir + "tmp").empty());
                // In the first case the folder's name belongs to a plain file, which has no "tmp"
                // to look into.
                if (fs::is_directory(folder)) {
                        EXPECT_TRUE(list_dir(folder + "/tmp").empty());
                }
                // Works for the file and for the directory, and leaves the next case a clean
                // start.
                fs::remove_all(folder);
        }

        vsl_blob_unref(message);
        vsl_key_unref(chan);
        vsl_ecc_free(ecc);
}

// A keys or outgoing-messages file that is there but cannot be read may
// hold keys or messages that are not in memory: replacing it would lose
// them. Root reads any file whatever its mode, so the cases are those that
// stop every user.
TEST_F(VslStore, StartupFilesThatCouldNotBeReadAreNotReplaced)
{
        vsl_ecc *ecc = vsl_ecc_new();
        vsl_key *key = make_key(ecc, VSL_TEST_SAMPLE_SIGNING_HEX,
                                VSL_TEST_SAMPLE_ENCRYPTION_HEX, "key", true);
        vsl_store_outgoing record = sample_outgoing(9);
        vsl_blob *records = vsl_blob_new(&record, sizeof record);
        std::vector<std::string> labels = {"a", "b"};
        std::vector<vsl_store_subscription> subscriptions =
            sample_subscriptions(labels);

        // read tries the start-up reading, which must find nothing; save then queues a write of
        // the same file.
        struct file_case {
                const char *name;
                std::function<void()> read;
                std::function<void(write_result *)> save;
        };
        const file_case files[] = {
            {"keys.dat", [&] { EXPECT_TRUE(read_keys(store).empty()); },
             [&](write_result *r) {
                     vsl_store_save_keys(store, &key, 1, write_cb, r);
             }},
            {"outgoing-messages.dat",
             [&] {
                     vsl_store_for_each_outgoing(
                         store,
                         [](const vsl_store_outgoing *, void *) {
                                 ADD_FAILURE();
                         },
                         nullptr);
             },
             [&](write_result *r) {
                     vsl_store_save_outgoings(store, records, write_cb, r);
             }},
            {"subscriptions.dat",
             [&] { EXPECT_TRUE(read_subscriptions(store).empty()); },
             [&](write_result *r) {
                     vsl_store_save_subscriptions(store, subscriptions.data(),
                                                  2, write_cb, r);
             }},
        };
        // make puts the obstacle in place and returns 0 when that worked. type is what lstat()
        // must still find at the end, which for a link is the link and not its target.
        struct odd_case {
                const char *name;
                std::function<int(const char *)> make;
                mode_t type;
        };
        const odd_case odds[] = {
            {"FIFO", [](const char *path) { return mkfifo(path, 0600); },
             S_IFIFO},
            {"link to a volume not mounted",
             [](const char *path) {
                     return symlink("/nonexistent/file", path);
             },
             S_IFLNK},
            // A regular file whose first read fails.
            {"read error",
             [](const char *path) { return symlink("/proc/self/mem", path); },
             S_IFLNK},
        };

        // Each of the three files with each of the three obstacles, nine rounds in all.
        for (const file_case &f : files) {
                for (const odd_case &odd : odds) {
                        SCOPED_TRACE(std::string(f.name) + ", " + odd.name);
                        std::string path = data_dir + f.name;
                        // Removes what the store or the round before may have left under the name;
                        // it is fine if nothing is there.
                        unlink(path.c_str());
                        ASSERT_EQ(odd.make(path.c_str()), 0);
                        // The content of a message that was not read is
                        // not unused.
                        std::string content =
                            data_dir + "outgoing/0000000000000005";
                        vsl_test_write_file(content, "content");
                        // A fresh store that is not running, as the reading comes before the
                        // start. It is this failed reading that makes the store refuse the save
                        // later.
                        restart();
                        f.read();
                        EXPECT_TRUE(read_file(content).has_value());

                        vsl_store_start(store);
                        write_result result;
                        strings log = vsl_test_capture_log([&] {
                                f.save(&result);
                                ASSERT_TRUE(vsl_test_run_until(
                                    nullptr, [&] { return result.called; },
                                    TIMEOUT_MS));
                        });
                        EXPECT_TRUE(result.failed);
                        EXPECT_EQ(result.domain, &vsl_file_error);
                        std::string message = "Not replacing " + path +
                                              ": it could not be read when "
                                              "the daemon started";
                        EXPECT_EQ(result.message, message);
                        // Two lines and no more: the file named in the second was not even
                        // attempted, so there is no error from opening or renaming.
                        ASSERT_EQ(log.size(), 2u);
                        EXPECT_EQ(log[1], message);

                        struct stat st;
                        ASSERT_EQ(lstat(path.c_str(), &st), 0);
                        // The obstacle is the same kind of file as before, so it was neither
                        // replaced nor removed.
                        EXPECT_EQ(st.st_mode & S_IFMT, odd.type);
                        unlink(path.c_str());
                }
        }
        vsl_blob_unref(records);
        vsl_key_unref(key);
        vsl_ecc_free(ecc);
}

// A received object is marked delivered only once its mail has landed,
// and before the caller hears of it.
TEST_F(VslStore, ReceivedDeliveryIsMarkedOnceTheMailLands)
{
        vsl_store_start(store);
        vsl_ecc *ecc = vsl_ecc_new();
        vsl_key *key = make_key(ecc, VSL_TEST_SAMPLE_SIGNING_HEX,
                                VSL_TEST_SAMPLE_ENCRYPTION_HEX, "key", true);
        vsl_blob *message = decrypted_message(key, "hello");
        test_hash hash(1);
        // The entry up to its state, so that the two outcomes differ in one word below.
        std::string line =
            hash.name() + " " + std::to_string(clock.wall + 100) + " ";
        vsl_store_add_received(store, hash.bytes, clock.wall + 100);

        // Delivers the same message each time it is called and returns the report, with the list
        // as it stood while the callback ran.
        auto deliver = [&] {
                write_result result;
                result.path = data_dir + "received.dat";
                vsl_store_save_received_message(store, hash.bytes, clock.wall,
                                                nullptr, "BM-x", key, message,
                                                write_cb, &result);
                EXPECT_TRUE(vsl_test_run_until(
                    nullptr, [&] { return result.called; }, TIMEOUT_MS));
                return result;
        };

        // Lets the last step of the delivery fail. The entry has to stay pending, or the message
        // would not be tried again after a restart.
        fs::remove_all(mail_dir + "new");
        write_result failed = deliver();
        EXPECT_TRUE(failed.failed);
        EXPECT_EQ(failed.file, line + "pending\n");
        EXPECT_TRUE(list_dir(mail_dir + "tmp").empty());

        // The same object is delivered once more, and now the list already says so when the caller
        // is told.
        fs::create_directory(mail_dir + "new");
        write_result landed = deliver();
        EXPECT_FALSE(landed.failed) << landed.message;
        EXPECT_EQ(landed.file, line + "delivered\n");
        EXPECT_EQ(list_dir(mail_dir + "new").size(), 1u);

        vsl_blob_unref(message);
        vsl_key_unref(key);
        vsl_ecc_free(ecc);
}

// A delivered object taken off the list stays listed as delivered while its
// file is not older than the list: dropped, it would pass for one saved
// after the list at the next start and be delivered again. A list written
// while the clock is behind keeps the time of the one it replaces, for the
// same reason.
TEST_F(VslStore, FinishedDeliveryStaysListedWhileNotOlderThanTheList)
{
        std::string path = data_dir + "received.dat";
        vsl_store_start(store);
        vsl_ecc *ecc = vsl_ecc_new();
        vsl_key *key = make_key(ecc, VSL_TEST_SAMPLE_SIGNING_HEX,
                                VSL_TEST_SAMPLE_ENCRYPTION_HEX, "key", true);
        vsl_blob *message = decrypted_message(key, "hello");
        int64_t expires = clock.wall + 100;

        // kept says whether the delivered entry must still be in the file after it was removed and
        // the store restarted.
        const struct {
                const char *name;
                uint8_t seed;
                // The object file's time from the list's; none: no file.
                std::optional<time_t> offset;
                bool kept;
        } cases[] = {
            {"same time as the list", 1, 0, true},
            {"older than the list", 2, -1, false},
            {"gone from the store", 3, std::nullopt, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                test_hash hash(c.seed);
                vsl_store_add_received(store, hash.bytes, expires);
                write_result result;
                result.path = path;
                // Delivers first, so the entry is marked; the rule under test is about delivered
                // entries.
                vsl_store_save_received_message(store, hash.bytes, clock.wall,
                                                nullptr, "BM-x", key, message,
                                                write_cb, &result);
                ASSERT_TRUE(vsl_test_run_until(
                    nullptr, [&] { return result.called; }, TIMEOUT_MS));
                ASSERT_FALSE(result.failed) << result.message;

                // Taken when the mark has been written, so that the offsets count from the list as
                // it is at the removal.
                timespec list_time = mtime_of(path);
                if (c.offset) {
                        vsl_test_write_file(object_path(hash),
                                            object_bytes(expires, 2, "body"));
                        // The exact time matters: equal to the list's means not older, one second
                        // less means older.
                        set_mtime(
                            object_path(hash),
                            {list_time.tv_sec + *c.offset, list_time.tv_nsec});
                }
                vsl_store_remove_received(store, hash.bytes);
                // Freeing the old store finishes the removal and its write, so the file read below
                // shows the outcome.
                restart(true);
                EXPECT_EQ(read_file(path).value_or("").find(
                              hash.name() + " " + std::to_string(expires) +
                              " delivered\n") != std::string::npos,
                          c.kept)
                    << read_file(path).value_or("");
        }

        // A day ahead of the list's own time and without nanoseconds, so it can be compared
        // exactly after the rewrite.
        timespec ahead = {mtime_of(path).tv_sec + 86400, 0};
        set_mtime(path, ahead);
        restart(true);
        test_hash another(4);
        vsl_store_add_received(store, another.bytes, expires);
        restart();
        // The new entry shows that the list was really rewritten; the time below is nevertheless
        // the one set by hand. Had it gone back, objects saved before it could pass for newer than
        // the list.
        EXPECT_NE(read_file(path).value_or("").find(another.name()),
                  std::string::npos);
        EXPECT_EQ(mtime_of(path).tv_sec, ahead.tv_sec);
        EXPECT_EQ(mtime_of(path).tv_nsec, 0);

        vsl_blob_unref(message);
        vsl_key_unref(key);
        vsl_ecc_free(ecc);
}

// A cancelled write is still carried out; only its report is dropped, also
// when it had already been posted.
TEST_F(VslStore, CancelledWriteIsStillWritten)
{
        vsl_blob *content = blob_of("the content");
        // Cancelled before the thread runs, so the task is still in the queue. The cookie stands
        // for the report and not for the write.
        vsl_store_cancel_task(vsl_store_save_message_content(
            store, 3, content, unexpected_write_cb, nullptr));
        vsl_store_start(store);
        drain(store);
        EXPECT_EQ(read_file(data_dir + "outgoing/0000000000000003"),
                  "the content");

        // A failing write whose error has been posted but not delivered:
        // the error goes with the cookie (the sanitizer build finds a leak
        // otherwise).
        fs::create_directories(data_dir + "outgoing/0000000000000004/x");
        vsl_store_cookie *cookie = vsl_store_save_message_content(
            store, 4, content, unexpected_write_cb, nullptr);
        // Waits until the thread is past the failed write, without running the main loop, so the
        // error is still waiting to be delivered.
        wait_for_thread();
        vsl_store_cancel_task(cookie);
        drain(store);
        vsl_blob_unref(content);
}

std::string version_bytes(unsigned version)
{
        // The byte is one of 251 values and also decides the length, from 1000 to 7000. Version
        // 1000 gives the byte 247 and, as 247 % 7 is 2, a length of 3000. Neighbouring versions
        // differ in both, so a mixture can be told from either.
        unsigned byte = version % 251;
        return std::string(1000 * (byte % 7 + 1), static_cast<char>(byte));
}

// True when data is one of the versions that version_bytes makes.
bool is_whole_version(const std::string &data)
{
        // Emptiness is checked first, as data[0] is read below. A cut file fails by its length.
        if (data.empty() || data.size() % 1000 || data.size() / 1000 > 7)
                return false;
        // One byte value throughout, and the length that goes with it. The cast to unsigned char
        // is needed for values above 127.
        return data.find_first_not_of(data[0]) == std::string::npos &&
               static_cast<size_t>(static_cast<unsigned char>(data[0]) % 7 +
                                   1) == data.size() / 1000;
}

TEST_F(VslStore, KilledWriterLeavesEveryFileOldOrNew)
{
        vsl_ecc *ecc = vsl_ecc_new();
        vsl_key *key = make_key(ecc, VSL_TEST_SAMPLE_SIGNING_HEX,
                                VSL_TEST_SAMPLE_ENCRYPTION_HEX, "key", true);
        test_hash hash(40);
        // Closed before the first fork, so the parent does not work in the directories while a
        // child writes to them.
        vsl_store_free(store);
        store = nullptr;

        // Each round kills the writer after a different time, and the files of one round are the
        // starting point of the next.
        for (int round = 0; round < 6; round++) {
                SCOPED_TRACE(round);
                pid_t pid = fork();
                ASSERT_NE(pid, -1);
                if (pid == 0) {
                        // Rewrites every kind of file, in batches so that
                        // the queue stays short, until it is killed.
                        vsl_key *keys[4] = {key, key, key, key};
                        vsl_store_outgoing records[5];
                        for (auto &r : records)
                                r = sample_outgoing(1);
                        // There is no way out of this loop but the signal, so the child never runs
                        // the rest of the test. The start depends on the round, so rounds begin
                        // with other versions.
                        for (unsigned i = round * 1000;; i++) {
                                vsl_store *child =
                                    vsl_store_new(data_dir.c_str(),
                                                  mail_dir.c_str(), nullptr);
                                vsl_store_start(child);
                                // One blob for both saves: the object and the content of message 1
                                // get the same version.
                                vsl_blob *blob = blob_of(version_bytes(i));
                                vsl_store_save_blob(child, hash.bytes, blob);
                                vsl_store_save_message_content(
                                    child, 1, blob, nullptr, nullptr);
                                vsl_blob_unref(blob);
                                // One to four copies of the same key, so a complete file consists
                                // of that many equal sections.
                                vsl_store_save_keys(child, keys, i % 4 + 1,
                                                    nullptr, nullptr);
                                blob = vsl_blob_new(records, sizeof records[0] *
                                                                 (i % 5 + 1));
                                vsl_store_save_outgoings(child, blob, nullptr,
                                                         nullptr);
                                vsl_blob_unref(blob);
                                // Five addresses are filled in, one to five are used. The store
                                // takes over the array, so each turn needs a new one.
                                auto *addrs = vsl_new<vsl_store_addr>(5);
                                for (int a = 0; a < 5; a++) {
                                        addrs[a] = {1700000000, 1, 1, {}};
                                        vsl_netaddress_from_string(
                                            &addrs[a].address, "192.0.2.1",
                                            8444);
                                }
                                vsl_store_save_addr_list(child, addrs,
                                                         i % 5 + 1);
                                // Finishes the queue of this turn before the next store opens the
                                // same files.
                                vsl_store_free(child);
                        }
                }

                // From 20 ms in the first round to 95 ms in the last, to hit the writer in
                // different places.
                usleep(20000 + round * 15000);
                kill(pid, SIGKILL);
                int status;
                // Only when the child has been collected is it certain that it writes no more.
                ASSERT_EQ(waitpid(pid, &status, 0), pid);

                restart();
                // The file may be missing if the child was killed before its first write; what is
                // there must be one version from end to end.
                std::optional<std::string> object =
                    read_file(object_path(hash));
                if (object) {
                        EXPECT_TRUE(is_whole_version(*object));
                }
                std::optional<std::string> content =
                    read_file(data_dir + "outgoing/0000000000000001");
                if (content) {
                        EXPECT_TRUE(is_whole_version(*content));
                }

                // Each file holds a whole number of identical sections or
                // lines, and the reader finds every one of them.
                std::vector<vsl_key *> keys = read_keys(store);
                std::string text =
                    read_file(data_dir + "keys.dat").value_or("");
                if (!keys.empty()) {
                        EXPECT_LE(keys.size(), 4u);
                        // With equal sections the size is a multiple of their number. The first
                        // part, repeated that often, has to give the whole text again.
                        EXPECT_EQ(text.size() % keys.size(), 0u);
                        std::string section =
                            text.substr(0, text.size() / keys.size());
                        std::string whole;
                        for (size_t k = 0; k < keys.size(); k++)
                                whole += section;
                        EXPECT_EQ(text, whole);
                } else {
                        // No key was read, so the file must be missing or empty; text that yields
                        // no key would be a damaged file.
                        EXPECT_EQ(text, "");
                }
                for (vsl_key *k : keys)
                        vsl_key_unref(k);

                int outgoings = 0;
                vsl_store_for_each_outgoing(
                    store,
                    [](const vsl_store_outgoing *, void *data) {
                            ++*static_cast<int *>(data);
                    },
                    &outgoings);
                text =
                    read_file(data_dir + "outgoing-messages.dat").value_or("");
                // Counts section headers in the text, to be compared with the number of records
                // that the reader reported.
                size_t sections = 0;
                for (size_t at = 0;
                     (at = text.find("[message]", at)) != std::string::npos;
                     at++)
                        sections++;
                EXPECT_EQ(static_cast<size_t>(outgoings), sections);
                // A complete section ends in a blank line, so a file cut in its last section would
                // be noticed.
                EXPECT_TRUE(text.empty() ||
                            text.substr(text.size() - 2) == "\n\n");
                // The content is queued ahead of the list that refers to it. If a message is
                // listed, its content must therefore be on disk, whenever the kill came.
                if (outgoings) {
                        EXPECT_TRUE(
                            read_file(data_dir + "outgoing/0000000000000001"));
                }

                text = read_file(data_dir + "addr-list.txt").value_or("");
                // One address for each newline: the reader has skipped no line as malformed.
                EXPECT_EQ(read_addrs(store).size(),
                          static_cast<size_t>(
                              std::count(text.begin(), text.end(), '\n')));
                EXPECT_TRUE(text.empty() || text.back() == '\n');
                // Closed before the next round forks, as before the first.
                vsl_store_free(store);
                store = nullptr;
        }

        vsl_key_unref(key);
        vsl_ecc_free(ecc);
        // Leaves a store for TearDown() to free.
        restart();
}

} // namespace

// Outside the fixture: the directory tests change the environment and the
// working directory, and put both back.
class VslStoreDirectory : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                // With a null buffer the C library allocates one of the right size, which has to
                // be freed after the copy.
                char *cwd = getcwd(nullptr, 0);
                saved_cwd = cwd;
                free(cwd);
        }

        // Done here and not at the end of a test, so that a test that stops early also leaves the
        // process where it was.
        void TearDown() override { EXPECT_EQ(chdir(saved_cwd.c_str()), 0); }

        using text = std::optional<std::string>;

        // A store made with the given options and environment values
        // (nullopt: not given, or unset).
        vsl_store *make(const text &directory, const text &maildir,
                        const text &home, const text &xdg, vsl_error **error)
        {
                // Both variables are set or unset for each call, so no case sees the environment
                // of the one before it.
                home_env.set(home);
                xdg_env.set(xdg);
                // An option that is not given is passed as null, which makes the store work out
                // the path from the environment.
                return vsl_store_new(directory ? directory->c_str() : nullptr,
                                     maildir ? maildir->c_str() : nullptr,
                                     error);
        }

        vsl_test_env home_env{"HOME"}, xdg_env{"XDG_DATA_HOME"};
        std::string saved_cwd;
        vsl_test_tmpdir tmp;
};

TEST_F(VslStoreDirectory, ResolvesFromOptionsAndEnvironment)
{
        std::string t = tmp.path();
        // The relative options of the table are taken from here.
        ASSERT_EQ(chdir(t.c_str()), 0);

        // Without options the data goes below XDG_DATA_HOME or, if that is unset, below HOME, and
        // the mail below HOME. Extra slashes shrink to one and relative options come back
        // absolute. In the third case both options are given, so neither the missing HOME nor the
        // relative XDG_DATA_HOME matters.
        struct {
                std::optional<std::string> directory, maildir;
                std::optional<std::string> home, xdg;
                std::string expected_directory, expected_maildir;
        } cases[] = {
            {std::nullopt, std::nullopt, t + "/h1/", std::nullopt,
             t + "/h1/.local/share/vossel/", t + "/h1/.maildir/"},
            {std::nullopt, std::nullopt, t + "/h2", t + "/xdg//",
             t + "/xdg/vossel/", t + "/h2/.maildir/"},
            {"data", "mail//", std::nullopt, "relative", t + "/data/",
             t + "/mail/"},
            {t + "/abs///", std::nullopt, t + "/h3", std::nullopt, t + "/abs/",
             t + "/h3/.maildir/"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.expected_directory);
                vsl_error *error = nullptr;
                vsl_store *store =
                    make(c.directory, c.maildir, c.home, c.xdg, &error);
                ASSERT_NE(store, nullptr) << error->message;
                EXPECT_EQ(std::string(vsl_store_get_directory(store)),
                          c.expected_directory);
                // The empty name stands for the data directory itself. It is checked along with
                // its subdirectories, since it too must be closed to other users.
                for (const char *sub : {"", "objects", "outgoing"})
                        EXPECT_EQ(file_mode(c.expected_directory + sub), 0700u)
                            << sub;
                for (const char *sub : {"new", "tmp", "cur"})
                        EXPECT_EQ(file_mode(c.expected_maildir + sub), 0700u);
                EXPECT_EQ(file_mode(c.expected_maildir), 0700u);
                vsl_store_free(store);
        }
}

TEST_F(VslStoreDirectory, RejectsUnusableEnvironment)
{
        std::string t = tmp.path();
        // A regular file in a place where a directory is needed. It stops any user, whereas a
        // directory without permissions would not stop root.
        std::string file = tmp.file("file");
        vsl_test_write_file(file, "");

        // XDG_DATA_HOME is looked at first: relative or empty it is an error even with a good
        // HOME, so an empty value does not count as unset. HOME matters only when it is needed. In
        // the last three cases the file stands above or in place of a directory, and the error
        // names the file itself.
        struct {
                std::optional<std::string> directory, maildir;
                std::optional<std::string> home, xdg;
                const vsl_error_domain *domain;
                int code;
                std::string message;
        } cases[] = {
            {std::nullopt, "m", t, "relative", &vsl_store_error,
             VSL_STORE_ERROR_INVALID_STORE_DIRECTORY,
             "The XDG_DATA_HOME path is not absolute"},
            {std::nullopt, "m", t, "", &vsl_store_error,
             VSL_STORE_ERROR_INVALID_STORE_DIRECTORY,
             "The XDG_DATA_HOME path is not absolute"},
            {std::nullopt, "m", std::nullopt, std::nullopt, &vsl_store_error,
             VSL_STORE_ERROR_INVALID_STORE_DIRECTORY,
             "Neither XDG_DATA_HOME nor HOME is set"},
            {std::nullopt, "m", "home", std::nullopt, &vsl_store_error,
             VSL_STORE_ERROR_INVALID_STORE_DIRECTORY,
             "The HOME path is not absolute"},
            {"d", std::nullopt, std::nullopt, std::nullopt, &vsl_store_error,
             VSL_STORE_ERROR_INVALID_MAILDIR, "HOME is not set"},
            {"d", std::nullopt, "home", t, &vsl_store_error,
             VSL_STORE_ERROR_INVALID_MAILDIR, "The HOME path is not absolute"},
            {file + "/d", "m", t, std::nullopt, &vsl_file_error,
             VSL_FILE_ERROR_EXIST,
             "Error creating directory " + file + ": File exists"},
            {"d", file + "/m", t, std::nullopt, &vsl_file_error,
             VSL_FILE_ERROR_EXIST,
             "Error creating directory " + file + ": File exists"},
            {"d", file, t, std::nullopt, &vsl_file_error, VSL_FILE_ERROR_EXIST,
             "Error creating directory " + file + ": File exists"},
        };

        ASSERT_EQ(chdir(t.c_str()), 0);
        for (const auto &c : cases) {
                SCOPED_TRACE(c.message);
                vsl_error *error = nullptr;
                // A refused path gives no store and sets error, so there is nothing to free but
                // the error below.
                EXPECT_EQ(make(c.directory, c.maildir, c.home, c.xdg, &error),
                          nullptr);
                // Fatal, since the checks after it read the fields of the error.
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->domain, c.domain);
                EXPECT_EQ(error->code, c.code);
                EXPECT_EQ(std::string(error->message), c.message);
                vsl_error_free(error);
        }
}

TEST(VslStoreDeathTest, MissingDefaultStoreIsFatal)
{
        // In this style gtest starts the test binary anew for the dying statement. Other tests run
        // threads, with which a bare fork would not be reliable.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A valid hash, so that the null store is the only thing wrong with the call.
        uint8_t hash[32] = {};
        EXPECT_DEATH(vsl_store_delete_object(nullptr, hash),
                     "default store is missing");
}
