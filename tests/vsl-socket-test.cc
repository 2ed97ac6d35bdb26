#include "vsl-socket.h"

#include "vsl-file-error.h"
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
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_APPEND), 0);

        EXPECT_TRUE(vsl_socket_set_nonblock(fds[0], nullptr));
        int flags = fcntl(fds[0], F_GETFL);
        EXPECT_TRUE(flags & O_NONBLOCK);
        EXPECT_TRUE(flags & O_APPEND);

        char byte;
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
