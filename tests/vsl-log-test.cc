#include "vsl-log.h"

#include "vsl-file-error.h"
#include "vsl-main-context.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

off_t file_size(const std::string &path)
{
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits a bounded time for the log thread to bring the file to `size`.
bool wait_for_size(const std::string &path, off_t size)
{
        for (int i = 0; i < 2000; i++) {
                if (file_size(path) == size)
                        return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
}

// The log takes its time stamps from the default context, so the tests
// give it one with a settable clock.
class VslLog : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                mc = vsl_main_context_get_default();
                clock.wall = 1709622489; // 2024-03-05T07:08:09Z
                clock.install(mc);
                path = tmp.file("log");
        }
        void TearDown() override
        {
                vsl_log_close();
                vsl_main_context_free(mc);
        }

        vsl_main_context *mc = nullptr;
        vsl_test_clock clock;
        vsl_test_tmpdir tmp;
        std::string path;
};

} // namespace

TEST_F(VslLog, LinesWaitForTheThreadAndCloseWritesThem)
{
        EXPECT_FALSE(vsl_log_available());
        vsl_log("dropped: no file yet");

        ASSERT_TRUE(vsl_log_set_file(path.c_str(), nullptr));
        EXPECT_TRUE(vsl_log_available());
        vsl_log("first %d", 1);
        clock.advance_seconds(3600 * 24 * 30 + 1);
        vsl_log("%s", "second %s");
        EXPECT_EQ(file_size(path), 0);

        const std::string two_lines = "[2024-03-05T07:08:09Z] first 1\n"
                                      "[2024-04-04T07:08:10Z] second %s\n";
        vsl_log_start();
        vsl_log_start();
        ASSERT_TRUE(wait_for_size(path, two_lines.size()));
        EXPECT_EQ(vsl_test_read_file(path), two_lines);

        // Pending when close is called: written before it returns.
        vsl_log("third");
        vsl_log_close();
        EXPECT_FALSE(vsl_log_available());
        vsl_log("dropped: closed");
        EXPECT_EQ(vsl_test_read_file(path),
                  two_lines + "[2024-04-04T07:08:10Z] third\n");

        // A new file is appended to, not truncated.
        ASSERT_TRUE(vsl_log_set_file(path.c_str(), nullptr));
        vsl_log("fourth");
        vsl_log_start();
        vsl_log_close();
        EXPECT_EQ(vsl_test_read_file(path),
                  two_lines + "[2024-04-04T07:08:10Z] third\n"
                              "[2024-04-04T07:08:10Z] fourth\n");
}

TEST_F(VslLog, NewFileIsPrivateAndAnOldOneKeepsItsMode)
{
        // Even with no umask to help: the log names addresses and peers.
        mode_t old_umask = umask(0);
        bool opened = vsl_log_set_file(path.c_str(), nullptr);
        umask(old_umask);
        ASSERT_TRUE(opened);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        vsl_log_close();

        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        ASSERT_TRUE(vsl_log_set_file(path.c_str(), nullptr));
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(VslLog, StartWithoutFileDoesNothing)
{
        vsl_log_start();
        vsl_log("nowhere");
        EXPECT_FALSE(vsl_log_available());
        // Closing without a file or thread is harmless.
        vsl_log_close();
}

TEST_F(VslLog, UnopenableFileKeepsTheOldLog)
{
        ASSERT_TRUE(vsl_log_set_file(path.c_str(), nullptr));
        vsl_log_start();

        std::string bad = tmp.file("missing/log");
        vsl_error *error = nullptr;
        EXPECT_FALSE(vsl_log_set_file(bad.c_str(), &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, &vsl_file_error);
        EXPECT_EQ(error->code, VSL_FILE_ERROR_NOENT);
        EXPECT_EQ(std::string(error->message),
                  bad + ": No such file or directory");
        vsl_error_free(error);

        vsl_log("still here");
        vsl_log_close();
        EXPECT_EQ(vsl_test_read_file(path),
                  "[2024-03-05T07:08:09Z] still here\n");
}

TEST_F(VslLog, ReopenSendsLaterLinesToTheNewFile)
{
        std::string moved = path + ".1";

        // Before the thread runs, nothing has been written: what waits goes
        // to the file that is open when it starts.
        ASSERT_TRUE(vsl_log_set_file(path.c_str(), nullptr));
        vsl_log("waiting");
        ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
        ASSERT_TRUE(vsl_log_reopen(nullptr));
        vsl_log_start();
        vsl_log_close();
        EXPECT_EQ(vsl_test_read_file(moved), "");
        EXPECT_EQ(vsl_test_read_file(path), "[2024-03-05T07:08:09Z] waiting\n");
        ASSERT_EQ(unlink(moved.c_str()), 0);

        // With the thread running, a line logged before the reopening goes
        // to the moved file even when the thread has not written it yet.
        ASSERT_TRUE(vsl_log_set_file(path.c_str(), nullptr));
        vsl_log_start();
        ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
        vsl_log("before");
        ASSERT_TRUE(vsl_log_reopen(nullptr));
        vsl_log("after");
        // Again, perhaps before the thread took the first new file: no
        // line is lost or repeated either way.
        ASSERT_TRUE(vsl_log_reopen(nullptr));
        vsl_log("last");
        vsl_log_close();
        EXPECT_EQ(vsl_test_read_file(moved), "[2024-03-05T07:08:09Z] waiting\n"
                                             "[2024-03-05T07:08:09Z] before\n");
        EXPECT_EQ(vsl_test_read_file(path), "[2024-03-05T07:08:09Z] after\n"
                                            "[2024-03-05T07:08:09Z] last\n");
}

TEST_F(VslLog, ReopenFailureKeepsTheOldFile)
{
        std::string moved = path + ".1";
        ASSERT_TRUE(vsl_log_set_file(path.c_str(), nullptr));
        vsl_log_start();
        ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
        // In the way even for root.
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);

        vsl_error *error = nullptr;
        EXPECT_FALSE(vsl_log_reopen(&error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, &vsl_file_error);
        EXPECT_EQ(error->code, VSL_FILE_ERROR_ISDIR);
        EXPECT_EQ(std::string(error->message), path + ": Is a directory");
        vsl_error_free(error);

        vsl_log("still here");
        vsl_log_close();
        EXPECT_EQ(vsl_test_read_file(moved),
                  "[2024-03-05T07:08:09Z] still here\n");
        rmdir(path.c_str());
}

TEST_F(VslLog, ReopenFindsARelativeNameAfterAChangeOfDirectory)
{
        // A detached daemon changes to "/" after opening its log.
        char *cwd = getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        ASSERT_EQ(chdir(tmp.file("").c_str()), 0);
        bool opened = vsl_log_set_file("relative.log", nullptr);
        EXPECT_EQ(chdir("/"), 0);
        ASSERT_TRUE(opened);
        std::string file = tmp.file("relative.log");
        ASSERT_EQ(unlink(file.c_str()), 0);
        EXPECT_TRUE(vsl_log_reopen(nullptr));
        vsl_log("found");
        vsl_log_start();
        vsl_log_close();
        EXPECT_EQ(chdir(cwd), 0);
        free(cwd);
        EXPECT_EQ(vsl_test_read_file(file), "[2024-03-05T07:08:09Z] found\n");
}

TEST_F(VslLog, ShortWriteDropsTheRestWithoutBlocking)
{
        // A full device: every write fails; logging and closing must not
        // hang on it.
        ASSERT_TRUE(vsl_log_set_file("/dev/full", nullptr));
        vsl_log_start();
        for (int i = 0; i < 1000; i++)
                vsl_log("line %d", i);
        vsl_log_close();

        // A file size limit makes one write short; after it the log stays
        // silent even once space is back.
        struct sigaction ignore = {}, old_xfsz;
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old_xfsz);
        struct rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);

        ASSERT_TRUE(vsl_log_set_file(path.c_str(), nullptr));
        vsl_log_start();
        vsl_log("fits");
        const std::string first = "[2024-03-05T07:08:09Z] fits\n";
        ASSERT_TRUE(wait_for_size(path, first.size()));

        struct rlimit low = old_limit;
        low.rlim_cur = first.size() + 10;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        vsl_log("%s", std::string(200, 'x').c_str());
        bool cut = wait_for_size(path, low.rlim_cur);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        ASSERT_TRUE(cut);

        vsl_log("after the error");
        vsl_log_close();
        sigaction(SIGXFSZ, &old_xfsz, nullptr);
        EXPECT_EQ(vsl_test_read_file(path), first + "[2024-03-0");
}

TEST(VslLogClock, UsesSystemTimeWithoutDefaultContext)
{
        ASSERT_EQ(vsl_main_context_peek_default(), nullptr);
        vsl_test_tmpdir tmp;
        std::string path = tmp.file("log");
        ASSERT_TRUE(vsl_log_set_file(path.c_str(), nullptr));
        time_t before = time(nullptr);
        vsl_log("now");
        vsl_log_start();
        vsl_log_close();
        // Logging must not have created a context behind the caller's back.
        EXPECT_EQ(vsl_main_context_peek_default(), nullptr);

        struct tm tm;
        gmtime_r(&before, &tm);
        char year[16];
        snprintf(year, sizeof year, "[%4d-", tm.tm_year + 1900);
        std::string text = vsl_test_read_file(path);
        EXPECT_EQ(text.rfind(year, 0), 0u) << text;
        EXPECT_EQ(text.size(),
                  std::string("[2024-03-05T07:08:09Z] now\n").size());
}
