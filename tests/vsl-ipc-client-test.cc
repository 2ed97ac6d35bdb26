/*
 * Checks the client side of the IPC socket: reading responses, sending commands with file
 * descriptors, connecting to the daemon's socket and the full exchange. Response tests write
 * hand-built frames into a socket pair from a second thread while the client reads the other end.
 * Connection tests put a listening socket into a temporary runtime directory, and the test itself
 * plays the daemon from a thread or a child process. Closing or shutting down a writing end
 * matters throughout, because end of stream is what tells a reader that nothing more will come.
 */
#include "vsl-ipc-client.h"

#include "vsl-file-error.h"
#include "vsl-ipc-proto.h"
#include "vsl-proto.h"
#include "vsl-test-util.h"
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

std::string response(uint32_t status, const std::string &detail,
                     uint32_t request_id = 0)
{
        // The status goes first in the payload as four big-endian bytes, so status 5 becomes 00 00
        // 00 05, and the detail text follows directly.
        std::string status_bytes = {
            static_cast<char>(status >> 24), static_cast<char>(status >> 16),
            static_cast<char>(status >> 8), static_cast<char>(status)};
        return vsl_test_ipc_frame("response", request_id,
                                  status_bytes + detail);
}

struct result {
        bool ok;
        std::string detail;
        vsl_error_ptr error;
};

// Feeds `stream` to vsl_ipc_client_get_response in pieces of `piece`
// bytes from another thread, then closes the writing end.
result get_response(const std::string &stream, size_t piece,
                    uint32_t request_id = 0)
{
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);

        // Writing happens in its own thread because a long stream may not fit into the socket's
        // buffer. On a single thread the write would block before the client had read anything.
        std::thread writer([&] {
                for (size_t pos = 0; pos < stream.size(); pos += piece) {
                        // The last piece may be shorter than the others.
                        size_t n = std::min(piece, stream.size() - pos);
                        EXPECT_EQ(write(fds[1], stream.data() + pos, n),
                                  static_cast<ssize_t>(n));
                }
                // The close gives the client its end of stream; without it the client could wait
                // for more data forever.
                vsl_close(fds[1]);
        });

        vsl_buffer detail;
        vsl_buffer_init(&detail);
        vsl_error *error = nullptr;
        bool ok =
            vsl_ipc_client_get_response(fds[0], &detail, &error, request_id);
        // Join before closing the reading end. A writer still at work would otherwise hit a broken
        // pipe.
        writer.join();
        vsl_close(fds[0]);

        // The detail is copied before its buffer is destroyed, and it is kept on failure too,
        // since a refused command also carries text.
        result r{
            ok,
            std::string(reinterpret_cast<char *>(detail.data), detail.length),
            vsl_error_ptr(error)};
        vsl_buffer_destroy(&detail);
        return r;
}

} // namespace

TEST(VslIpcClient, FindsMatchingResponseHoweverSplit)
{
        // Of the four frames, the first has the right name and the wrong id, the second the right
        // id and the wrong name. The client must pass over both and also accept a further frame
        // after the one it wants.
        std::string stream =
            response(0, "other id", 1) + vsl_test_ipc_frame("noise", 5, "xyz") +
            response(0, "wanted", 5) + vsl_test_ipc_frame("after", 5, "");

        // Pieces of 1 and 3 bytes cut through headers, 20 is exactly one header, and 4096 delivers
        // the 105 bytes in a single write.
        for (size_t piece : {1, 3, 20, 4096}) {
                SCOPED_TRACE(piece);
                result r = get_response(stream, piece, 5);
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.error, nullptr);
                EXPECT_EQ(r.detail, "wanted");
        }

        // A large detail spans many reads.
        std::string big(100000, 'b');
        // The frame is 100024 bytes long, which makes 129 writes of up to 777 bytes.
        result r = get_response(response(0, big), 777);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.detail, big);
}

// Each row is a complete stream that must fail, with the error and the detail left behind. In
// "none" the response has id 9 while 0 is awaited. In "twice" the second answer makes the exchange
// invalid, but the detail of the first stays. In "short" three bytes cannot hold the four-byte
// status. In "name" a letter follows the zero byte that ends the name.
TEST(VslIpcClient, ResponseFailures)
{
        struct {
                const char *name;
                std::string stream;
                int code;
                const char *message;
                const char *detail;
        } cases[] = {
            {"status",
             response(5, "Unknown From address") +
                 vsl_test_ipc_frame("more", 0, ""),
             VSL_IPC_CLIENT_ERROR_COMMAND_FAILED,
             "command failed: Unknown From address", "Unknown From address"},
            {"none", response(0, "", 9), VSL_IPC_CLIENT_ERROR_NO_RESPONSE,
             "No response received from IPC socket", ""},
            {"twice", response(0, "a") + response(0, "b"),
             VSL_IPC_CLIENT_ERROR_INVALID_RESPONSE,
             "Invalid response command received from IPC connection", "a"},
            {"short", vsl_test_ipc_frame("response", 0, "abc"),
             VSL_IPC_CLIENT_ERROR_INVALID_RESPONSE,
             "Invalid response command received from IPC connection", ""},
            {"name", std::string("respons\0e\0\0\0", 12) + std::string(8, '\0'),
             VSL_IPC_CLIENT_ERROR_INVALID_DATA,
             "Invalid data received from IPC connection", ""},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Seven bytes is less than a header, so the faults must be found in frames put
                // together from several pieces.
                result r = get_response(c.stream, 7);
                EXPECT_FALSE(r.ok);
                ASSERT_NE(r.error, nullptr);
                EXPECT_EQ(r.error->domain, &vsl_ipc_client_error);
                EXPECT_EQ(r.error->code, c.code);
                EXPECT_STREQ(r.error->message, c.message);
                EXPECT_EQ(r.detail, c.detail);
        }
}

TEST(VslIpcClient, StreamEndingInsideFrameIsFileError)
{
        // Even after a good response, trailing half frames are reported.
        std::string stream = response(0, "ok") + response(0, "x", 3);
        // Takes the last byte off the second frame. That frame has id 3 and would have been
        // ignored if whole, so the failure comes from the cut alone.
        stream.pop_back();

        result r = get_response(stream, 5);
        EXPECT_FALSE(r.ok);
        ASSERT_NE(r.error, nullptr);
        EXPECT_EQ(r.error->domain, &vsl_file_error);
        EXPECT_STREQ(r.error->message, "Invalid data received from IPC "
                                       "socket: the stream ended inside a "
                                       "frame");
}

// Sends a command with the reading end of a pipe attached and receives it with a plain recvmsg.
// The test then checks the bytes, the control message, that the descriptor works and that the
// stream has ended.
TEST(VslIpcClient, SendAttachesDescriptorsAndShutsDown)
{
        int fds[2], pipe_fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(pipe(pipe_fds), 0);

        std::string data = vsl_test_ipc_frame("email", 0, "");
        ASSERT_TRUE(vsl_ipc_client_send_command(
            fds[0], reinterpret_cast<const uint8_t *>(data.data()), data.size(),
            &pipe_fds[0], 1, nullptr));

        char got[64];
        // CMSG_SPACE includes header and padding, so there is room for the one descriptor that is
        // expected.
        char control[CMSG_SPACE(sizeof(int))];
        struct iovec iov = {got, sizeof got};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fds[1], &msg, 0);
        // A frame without payload is just its header of 20 bytes.
        ASSERT_EQ(n, 20);
        EXPECT_EQ(std::string(got, n), data);

        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        ASSERT_NE(cmsg, nullptr);
        EXPECT_EQ(cmsg->cmsg_level, SOL_SOCKET);
        EXPECT_EQ(cmsg->cmsg_type, SCM_RIGHTS);
        int passed;
        // Copied with memcpy because the data of a control message need not be aligned for an int.
        memcpy(&passed, CMSG_DATA(cmsg), sizeof passed);

        // The passed descriptor reads what goes into the pipe.
        ASSERT_EQ(write(pipe_fds[1], "hi", 2), 2);
        char buf[2];
        EXPECT_EQ(read(passed, buf, 2), 2);
        EXPECT_EQ(std::string(buf, 2), "hi");

        // The writing side was shut down.
        EXPECT_EQ(read(fds[1], got, sizeof got), 0);

        // The received descriptor is a separate one in this process and needs its own close
        // besides that of the pipe end it refers to.
        vsl_close(passed);
        vsl_close(pipe_fds[0]);
        vsl_close(pipe_fds[1]);
        vsl_close(fds[0]);
        vsl_close(fds[1]);
}

TEST(VslIpcClient, SendFailureIsFileError)
{
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // With the peer gone the send fails with EPIPE. The checks below are reached only if no
        // SIGPIPE ends the process first.
        vsl_close(fds[1]);

        const uint8_t data[20] = {'k'};
        vsl_error *error = nullptr;
        EXPECT_FALSE(vsl_ipc_client_send_command(fds[0], data, sizeof data,
                                                 nullptr, 0, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, &vsl_file_error);
        EXPECT_STREQ(error->message, "Error sending IPC command: Broken pipe");
        vsl_error_free(error);
        vsl_close(fds[0]);
}

namespace
{

// Gives each test its own runtime directory, so the client looks for its socket there and not at
// that of a real daemon. Creating the socket is left to the tests, because one needs it missing
// and another needs it made by a different user.
class VslIpcClientConnect : public testing::Test
{
      protected:
        void SetUp() override
        {
                dir = tmp.file("vossel");
                path = dir + "/vossel-ipc";
                ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        }

        // A listening socket at the control path, made by the caller's
        // process.
        int listen_here()
        {
                int sock = socket(AF_UNIX, SOCK_STREAM, 0);
                struct sockaddr_un addr = {};
                addr.sun_family = AF_UNIX;
                // Copies at most one byte less than the field holds. The structure was zeroed, so
                // the path stays terminated even if it is cut.
                strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
                if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr),
                         sizeof addr) == -1 ||
                    listen(sock, 1) == -1) {
                        // Returns -1 instead of using a test assertion, because a forked child
                        // calls this too and reports through its exit code.
                        close(sock);
                        return -1;
                }
                return sock;
        }

        // Must stay declared before runtime_dir. Members are initialised in order of declaration,
        // and the variable's value is taken from tmp.
        vsl_test_tmpdir tmp;
        vsl_test_env runtime_dir{"XDG_RUNTIME_DIR", tmp.path()};
        std::string dir, path;
};

} // namespace

TEST_F(VslIpcClientConnect, ConnectsToOwnUsersDaemon)
{
        int server = listen_here();
        ASSERT_GE(server, 0);

        vsl_error *error = nullptr;
        // Succeeds without an accept, since the kernel completes the connection as soon as the
        // socket is listening.
        int sock = vsl_ipc_client_connect(&error);
        EXPECT_GE(sock, 0);
        EXPECT_EQ(error, nullptr);

        vsl_close(sock);
        vsl_close(server);
}

// The directory exists but holds no socket, so connecting fails with ENOENT. The message has to
// name the full path and say that the daemon may not be running.
TEST_F(VslIpcClientConnect, MissingSocket)
{
        vsl_error *error = nullptr;
        EXPECT_EQ(vsl_ipc_client_connect(&error), -1);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, &vsl_file_error);
        EXPECT_EQ(error->code, VSL_FILE_ERROR_NOENT);
        std::string expected = "The vossel daemon is not running or not "
                               "reachable: cannot connect to " +
                               dir + "/vossel-ipc: No such file or directory";
        EXPECT_EQ(error->message, expected);
        vsl_error_free(error);
}

// A child process gives up root, listens at the control path and waits, while the parent, still
// root, tries to connect. The client must see the foreign owner and hang up without sending
// anything; the child confirms the silence with exit code 0.
TEST_F(VslIpcClientConnect, RefusesDaemonOfAnotherUser)
{
        if (getuid() != 0)
                GTEST_SKIP() << "needs root to listen as another user";

        constexpr uid_t other = 65534;
        // The other user has to pass through the outer directory and create the socket in the
        // inner one, which the default modes would prevent.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);

        // The child writes one byte here once it is listening. Without this the parent could
        // connect too early and get a missing socket instead of a refusal.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                // Bounded: the child ends by itself if the parent never
                // comes.
                alarm(10);
                // The group is changed first, because after setuid the process no longer has the
                // right to change it. Each failure in the child has its own exit code, which shows
                // up in the last check of the test.
                if (setgid(other) == -1 || setuid(other) == -1)
                        _exit(2);
                int server = listen_here();
                if (server == -1)
                        _exit(3);
                char c = 1;
                if (write(ready[1], &c, 1) != 1)
                        _exit(4);
                int conn = accept(server, nullptr, nullptr);
                if (conn >= 0) {
                        // A read of 0 bytes means the client closed without writing, and the child
                        // exits with 0. Any data or a read error gives 5.
                        char buf[16];
                        // Nothing must arrive before the client gives up.
                        _exit(read(conn, buf, sizeof buf) == 0 ? 0 : 5);
                }
                _exit(6);
        }

        // The parent drops its copy of the writing end, so the read below sees end of file instead
        // of blocking if the child dies early.
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);

        vsl_error *error = nullptr;
        EXPECT_EQ(vsl_ipc_client_connect(&error), -1);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, &vsl_file_error);
        EXPECT_EQ(error->code, VSL_FILE_ERROR_PERM);
        EXPECT_STREQ(error->message,
                     "Refusing IPC socket owned by another user (65534)");
        vsl_error_free(error);

        int status;
        // Collects the child, so no zombie is left, and fetches the verdict from its side of the
        // connection.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The whole exchange a tool makes: the daemon sees the command up to the
// end of the stream and its answer comes back, failures included.
TEST_F(VslIpcClientConnect, RunCommandExchangesOneFrame)
{
        const struct {
                uint32_t status;
                bool ok;
        } cases[] = {{0, true}, {1, false}};

        // One listening socket serves both rounds; each run of the command makes a new connection
        // to it.
        int server = listen_here();
        ASSERT_GE(server, 0);
        const std::string command = vsl_test_ipc_frame("keygen", 0, "args");

        for (const auto &c : cases) {
                std::string received;
                std::thread daemon([&] {
                        int conn = accept(server, nullptr, nullptr);
                        if (conn < 0)
                                return;
                        char buf[64];
                        ssize_t got;
                        // Ends only when the client shuts down its writing side. If it did not,
                        // daemon and client would wait for each other.
                        while ((got = read(conn, buf, sizeof buf)) > 0)
                                received.append(buf, got);
                        std::string answer = response(c.status, "detail");
                        EXPECT_EQ(write(conn, answer.data(), answer.size()),
                                  static_cast<ssize_t>(answer.size()));
                        // The close marks the end of the response stream for the client.
                        close(conn);
                });

                vsl_buffer detail;
                vsl_buffer_init(&detail);
                vsl_error *error = nullptr;
                bool ok = vsl_ipc_client_run_command(
                    reinterpret_cast<const uint8_t *>(command.data()),
                    command.size(), nullptr, 0, &detail, &error);
                // The thread writes to received, so the string may be read only after the join.
                daemon.join();

                EXPECT_EQ(ok, c.ok);
                EXPECT_EQ(received, command);
                // The detail is delivered for status 0 and status 1 alike; on failure it also
                // becomes part of the error message.
                EXPECT_EQ(std::string(reinterpret_cast<char *>(detail.data),
                                      detail.length),
                          "detail");
                if (c.ok) {
                        EXPECT_EQ(error, nullptr);
                } else {
                        ASSERT_NE(error, nullptr);
                        EXPECT_STREQ(error->message, "command failed: detail");
                        vsl_error_free(error);
                }
                vsl_buffer_destroy(&detail);
        }

        vsl_close(server);
}
