/*
 * Checks the socket helpers: switching a descriptor to non-blocking mode, telling accept errors
 * that pass from those that last, and pausing accepts while resources are short. The pause test
 * drives a fake monotonic clock. A temporary failure starts a pause, the main loop ends it and
 * calls the resume callback, a success makes the next shortage worth logging again, and a cancel
 * drops the pause without a resume.
 */
#include "vsl-socket.h"

#include "vsl-file-error.h"
#include "vsl-test-util.h"
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(VslSocket, AddsNonBlockKeepingOtherFlags)
{
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Sets another status flag first: a helper that wrote O_NONBLOCK alone, without reading
        // the flags before, would lose it.
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_APPEND), 0);

        EXPECT_TRUE(vsl_socket_set_nonblock(fds[0], nullptr));
        int flags = fcntl(fds[0], F_GETFL);
        EXPECT_TRUE(flags & O_NONBLOCK);
        EXPECT_TRUE(flags & O_APPEND);

        char byte;
        // Nothing has been sent, so a blocking read would hang here; EAGAIN shows that the mode is
        // in force.
        EXPECT_EQ(read(fds[0], &byte, 1), -1);
        EXPECT_EQ(errno, EAGAIN);

        vsl_close(fds[0]);
        vsl_close(fds[1]);
}

TEST(VslSocket, BadDescriptorIsFileError)
{
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        vsl_close(fds[0]);
        vsl_close(fds[1]);

        vsl_error *error = nullptr;
        // The number belongs to a descriptor closed above, so the call fails with EBADF, which is
        // reported under the general code OTHER.
        EXPECT_FALSE(vsl_socket_set_nonblock(fds[0], &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, &vsl_file_error);
        EXPECT_EQ(error->code, VSL_FILE_ERROR_OTHER);
        EXPECT_STREQ(error->message,
                     "Error setting non-blocking mode: Bad file descriptor");
        vsl_error_free(error);
}

TEST(VslSocket, AcceptErrorsOfExhaustedResourcesAreTemporary)
{
        for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
                SCOPED_TRACE(err);
                EXPECT_TRUE(vsl_socket_accept_error_is_temporary(err));
        }
        for (int err : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP}) {
                SCOPED_TRACE(err);
                EXPECT_FALSE(vsl_socket_accept_error_is_temporary(err));
        }
}

TEST(VslSocket, AcceptPauseResumesOnceItIsOverAndLogsALastingShortageOnce)
{
        vsl_test_clock clock;
        clock.install(nullptr);
        const uint64_t pause_us = VSL_SOCKET_ACCEPT_PAUSE_MS * 1000ull;
        auto settle = [] { vsl_test_run_for(nullptr, 10); };

        int resumed = 0;
        vsl_socket_accept_pause pause;
        vsl_socket_accept_pause_init(
            &pause, [](void *n) { ++*static_cast<int *>(n); }, &resumed);
        EXPECT_FALSE(vsl_socket_accept_pause_active(&pause));

        // Descriptors stay short for two pauses: one log line.
        EXPECT_TRUE(vsl_socket_accept_pause_failed(&pause, true));
        for (int i = 0; i < 2; i++) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(vsl_socket_accept_pause_active(&pause));
                // The clock stops 1000 microseconds short of the end, where nothing may have
                // resumed yet; the remaining 1000 then end the pause.
                clock.monotonic += pause_us - 1000;
                settle();
                EXPECT_EQ(resumed, i);
                clock.monotonic += 1000;
                EXPECT_TRUE(vsl_test_run_until(
                    nullptr, [&] { return resumed == i + 1; }, 2000));
                EXPECT_FALSE(vsl_socket_accept_pause_active(&pause));
                // The second shortage follows without a success in between: it starts another
                // pause, as the next round checks, but returns false, so it is not logged.
                if (i == 0) {
                        EXPECT_FALSE(
                            vsl_socket_accept_pause_failed(&pause, true));
                }
        }
        // No pause is active after the second round, so even three more pause lengths must not
        // call back again.
        clock.monotonic += 3 * pause_us;
        settle();
        EXPECT_EQ(resumed, 2);

        // After a success the next shortage is news again; a failure that
        // is not temporary is always logged and starts no pause.
        vsl_socket_accept_pause_succeeded(&pause);
        EXPECT_TRUE(vsl_socket_accept_pause_failed(&pause, false));
        EXPECT_FALSE(vsl_socket_accept_pause_active(&pause));
        EXPECT_TRUE(vsl_socket_accept_pause_failed(&pause, true));

        // An owner going away cancels the pause: no resume afterwards.
        vsl_socket_accept_pause_cancel(&pause);
        EXPECT_FALSE(vsl_socket_accept_pause_active(&pause));
        // Cancelling with no pause active has to be harmless.
        vsl_socket_accept_pause_cancel(&pause);
        clock.monotonic += 2 * pause_us;
        settle();
        EXPECT_EQ(resumed, 2);

        clock.uninstall(nullptr);
}
