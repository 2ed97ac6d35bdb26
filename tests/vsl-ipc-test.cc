/*
 * Drives a control server through its Unix socket, with the server, its keyring and its store
 * living in the test process itself. A test builds frames, sends them from a client socket, with
 * file descriptors attached where needed, then half-closes the socket and turns the event loop
 * until the server hangs up; what arrived is split back into request id, status and detail. The
 * server accepts and reads connections only while a run helper turns the loop, so sockets, files
 * and limits can be arranged between steps. Outcomes are checked in the answers, in the keyring's
 * and server's own structures and in the files under the data directory.
 */
#include "vsl-ipc.h"

#include "vsl-address.h"
#include "vsl-connection-test.h"
#include "vsl-file-error.h"
#include "vsl-ipc-proto.h"
#include "vsl-ipc-sockaddr.h"
#include "vsl-keyring.h"
#include "vsl-network.h"
#include "vsl-proto.h"
#include "vsl-socket.h"
#include "vsl-store.h"
#include "vsl-test-util.h"
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Encodes a keygen payload: four variable-length integers, one plain byte for zeroes, then the
// label's length and bytes. Small values take one byte each, so version 0, stream 1 and an empty
// label give 6 bytes in all, a size that tests below rely on. Nothing is checked here, which lets
// callers pass versions, streams and labels that the server must refuse.
std::string keygen_payload(uint64_t version, uint64_t stream, uint64_t per_byte,
                           uint64_t extra_bytes, uint8_t zeroes,
                           const std::string &label)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_add_var_int(&buf, version);
        vsl_proto_add_var_int(&buf, stream);
        vsl_proto_add_var_int(&buf, per_byte);
        vsl_proto_add_var_int(&buf, extra_bytes);
        vsl_proto_add_8(&buf, zeroes);
        vsl_proto_add_var_int(&buf, label.size());
        vsl_buffer_append(&buf, label.data(), label.size());
        // Copied with an explicit length, as the payload may hold zero bytes, and before the
        // buffer that owns the bytes is destroyed.
        std::string result(reinterpret_cast<char *>(buf.data), buf.length);
        vsl_buffer_destroy(&buf);
        return result;
}

// One decoded answer. The detail is an error text when the status reports a failure, but may be
// binary on success (a new address, the entries of a list), so it is kept as a counted string that
// can hold zero bytes.
struct response {
        uint32_t request_id;
        uint32_t status;
        std::string detail;
};

// Splits a stream of frames; a leftover partial frame fails the test.
std::vector<response> parse_responses(const std::string &stream)
{
        std::vector<response> out;
        size_t pos = 0;
        // pos stays at or below stream.size(), because the body leaves the loop before stepping
        // past the end; the unsigned subtraction therefore cannot wrap.
        while (stream.size() - pos >= VSL_IPC_PROTO_HEADER_SIZE) {
                auto *p =
                    reinterpret_cast<const uint8_t *>(stream.data()) + pos;
                // A frame is a 12-byte name, the request id at 12, the payload length at 16 and
                // the payload from 20. An answer's payload starts with its 4-byte status, so a
                // detail of 2 bytes gives length 6 and a frame of 26 bytes.
                uint32_t length = vsl_proto_get_32(p + 16);
                EXPECT_STREQ(reinterpret_cast<const char *>(p), "response");
                EXPECT_GE(length, 4u);
                EXPECT_LE(pos + 20 + length, stream.size());
                // The expectations above only record a failure and go on, so the same conditions
                // are tested again here. Without this, a length below 4 would wrap in length - 4,
                // and one that is too large would move pos past the end.
                if (length < 4 || pos + 20 + length > stream.size())
                        break;
                out.push_back({vsl_proto_get_32(p + 12),
                               vsl_proto_get_32(p + 20),
                               stream.substr(pos + 24, length - 4)});
                pos += 20 + length;
        }
        EXPECT_EQ(pos, stream.size()) << "trailing partial frame";
        return out;
}

// A control server over a real keyring, network and store in a temporary
// directory, with the socket under a private XDG_RUNTIME_DIR.
class VslIpc : public testing::Test
{
      protected:
        // Must be declared before runtime_dir, whose initializer calls dir.file(); members are
        // initialized in order of declaration and destroyed in reverse.
        vsl_test_tmpdir dir;
        vsl_test_env runtime_dir{"XDG_RUNTIME_DIR", dir.file("run")};
        vsl_store *store = nullptr;
        vsl_network *nw = nullptr;
        vsl_keyring *keyring = nullptr;
        vsl_ipc *ipc = nullptr;

        void SetUp() override
        {
                // The store comes first and is made the default before the network and keyring
                // exist. The server is created on a keyring that has not been started or loaded
                // yet, and the store is started last.
                store = vsl_store_new(dir.file("data").c_str(),
                                      dir.file("mail").c_str(), nullptr);
                ASSERT_NE(store, nullptr);
                vsl_store_set_default(store);
                nw = vsl_network_new(false);
                vsl_network_set_only_use_explicit_addresses(nw, true);
                keyring = vsl_keyring_new(nw);
                vsl_error *error = nullptr;
                ipc = vsl_ipc_new(keyring, &error);
                // The message operand is evaluated only when the assertion fails, so error is not
                // dereferenced on success.
                ASSERT_NE(ipc, nullptr) << error->message;
                vsl_keyring_start(keyring);
                vsl_network_load_store(nw, false);
                vsl_keyring_load_store(keyring);
                vsl_store_start(store);
        }

        // Frees in the order of dependence: the server was given the keyring, and the keyring the
        // network. gtest also calls this after a fatal failure in SetUp, so some of the pointers
        // may still hold their initial null.
        void TearDown() override
        {
                vsl_ipc_free(ipc);
                vsl_keyring_free(keyring);
                vsl_network_free(nw);
                vsl_store_free(store);
        }

        // The path under XDG_RUNTIME_DIR at which the server listens. Tests that connect by hand,
        // or put a file in the server's way, have to use this same path.
        std::string socket_path() { return dir.file("run/vossel/vossel-ipc"); }

        // Runs the loop until the server has let go of every connection.
        bool connections_closed()
        {
                return vsl_test_run_until(
                    nullptr, [&] { return vsl_list_empty(&ipc->connections); },
                    5000);
        }

        // Returns a blocking client socket that the caller must close, directly or through
        // finish(). connect() succeeds as soon as the connection is in the listen queue, so the
        // server may not have accepted it yet when this returns.
        int connect_client()
        {
                int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un sun{};
                sun.sun_family = AF_UNIX;
                strcpy(sun.sun_path, socket_path().c_str());
                EXPECT_EQ(connect(sock, reinterpret_cast<sockaddr *>(&sun),
                                  sizeof sun),
                          0)
                    << strerror(errno);
                return sock;
        }

        // Sends data with `copies` of the descriptor fd (none for -1).
        static void send_bytes(int sock, const std::string &data, int fd = -1,
                               size_t copies = 1)
        {
                // sendmsg() does not write through the iovec, but iov_base is not const, hence the
                // cast.
                iovec iov{const_cast<char *>(data.data()), data.size()};
                // The parentheses select the constructor that takes a count and a value: fd 5 with
                // 3 copies gives {5, 5, 5}, and fd -1 gives an empty vector.
                std::vector<int> fds(fd == -1 ? 0 : copies, fd);
                // Aligned for the cmsghdr that is laid over it, with room for the 128 descriptors
                // that the assertion below allows.
                alignas(
                    cmsghdr) char control[CMSG_SPACE(128 * sizeof(int))] = {};
                ASSERT_LE(fds.size(), 128u);
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                if (!fds.empty()) {
                        size_t fds_size = fds.size() * sizeof(int);
                        msg.msg_control = control;
                        // CMSG_SPACE counts the padding after the data and sizes the whole buffer,
                        // while CMSG_LEN further down leaves that padding out and sizes the one
                        // header with its data. Swapping them would describe a wrong control
                        // message.
                        msg.msg_controllen = CMSG_SPACE(fds_size);
                        cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
                        cmsg->cmsg_level = SOL_SOCKET;
                        cmsg->cmsg_type = SCM_RIGHTS;
                        cmsg->cmsg_len = CMSG_LEN(fds_size);
                        memcpy(CMSG_DATA(cmsg), fds.data(), fds_size);
                }
                // A short write counts as a failure, so callers may assume the whole string went
                // out. ASSERT_ returns from this helper only; the calling test goes on.
                // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a
                // SIGPIPE that would end the test program.
                ASSERT_EQ(sendmsg(sock, &msg, MSG_NOSIGNAL),
                          static_cast<ssize_t>(data.size()));
        }

        // Runs the loop until the server closes `sock`; returns what it
        // wrote. Closes the socket.
        std::string finish(int sock, int timeout_ms = 20000)
        {
                // Only the writing side is shut, which tells the server that no more commands
                // follow while its answers can still be read.
                shutdown(sock, SHUT_WR);
                // The read below runs inside the loop's condition. If it blocked, the loop could
                // not turn and the server could not produce what is being waited for.
                fcntl(sock, F_SETFL, O_NONBLOCK);
                std::string received;
                bool closed = vsl_test_run_until(
                    nullptr,
                    [&] {
                            char buf[512];
                            ssize_t got;
                            while ((got = read(sock, buf, sizeof buf)) > 0)
                                    received.append(buf, got);
                            // 0 is end of file, meaning the server closed its end after everything
                            // it wrote was read. With nothing to read yet got is -1, and the loop
                            // goes on until the timeout.
                            return got == 0;
                    },
                    timeout_ms);
                EXPECT_TRUE(closed) << "the server did not close";
                vsl_close(sock);
                return received;
        }

        // Sends everything on a fresh connection and collects the answers until the server closes
        // it. The data is sent before the loop turns, so it has to fit in the socket's buffer. The
        // caller keeps ownership of fd.
        std::vector<response> exchange(const std::string &data, int fd = -1)
        {
                int sock = connect_client();
                send_bytes(sock, data, fd);
                return parse_responses(finish(sock));
        }

        // An email handed over in a file, as the sendmail tool does with
        // its standard input.
        response
        send_email(const std::string &email,
                   const std::string &command = vsl_test_ipc_frame("email", 7))
        {
                std::string path = dir.file("email");
                std::ofstream(path, std::ios::binary) << email;
                // Opened anew for reading, so the descriptor starts at offset 0. The temporary
                // stream above was destroyed at the end of its statement, which flushed the email
                // to the file.
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                EXPECT_NE(fd, -1);
                auto responses = exchange(command, fd);
                vsl_close(fd);
                EXPECT_EQ(responses.size(), 1u);
                // ASSERT_ cannot be used in a function that returns a value. The all-ones status
                // stands for no answer and makes the caller's own status check fail too.
                if (responses.empty())
                        return {0, 0xffffffff, ""};
                // The command passed in must carry request id 7, as the default one and those from
                // email_to_frame() do.
                EXPECT_EQ(responses[0].request_id, 7u);
                return responses[0];
        }

        // The payload of a frame that the writers build into buf.
        static std::string payload_of(vsl_buffer *buf)
        {
                // Cuts the header off, so that the payload can be put into a new frame by
                // vsl_test_ipc_frame() and altered on the way. It takes over buf and destroys it;
                // the caller must not use it again.
                std::string payload(reinterpret_cast<char *>(buf->data) +
                                        VSL_IPC_PROTO_HEADER_SIZE,
                                    buf->length - VSL_IPC_PROTO_HEADER_SIZE);
                vsl_buffer_destroy(buf);
                return payload;
        }

        // A null expected address asks for the chan by passphrase alone; otherwise the command
        // also carries the address that the passphrase should lead to. The request id 0 goes away
        // with the header.
        static std::string chan_join_payload(const std::string &passphrase,
                                             const vsl_address *expected)
        {
                vsl_buffer buf;
                vsl_buffer_init(&buf);
                vsl_ipc_proto_add_chan_join(&buf, 0, passphrase.data(),
                                            passphrase.size(), expected);
                return payload_of(&buf);
        }

        // Length and bytes of the label are passed separately, so a label with a zero byte inside
        // reaches the server whole and its refusal can be tested.
        static std::string sub_add_payload(const vsl_address *address,
                                           const std::string &label)
        {
                vsl_buffer buf;
                vsl_buffer_init(&buf);
                vsl_ipc_proto_add_sub_add(&buf, 0, address, label.data(),
                                          label.size());
                return payload_of(&buf);
        }

        // Serves each command whose payload is a single address. The command name "x" is a filler:
        // it sits in the header, which payload_of() drops.
        static std::string address_payload(const vsl_address *address)
        {
                vsl_buffer buf;
                vsl_buffer_init(&buf);
                vsl_ipc_proto_add_address_command(&buf, "x", 0, address);
                return payload_of(&buf);
        }

        // One command and its one answer.
        response command(const char *name, const std::string &payload = "")
        {
                auto responses = exchange(vsl_test_ipc_frame(name, 5, payload));
                EXPECT_EQ(responses.size(), 1u);
                // Also catches more than one answer, which responses[0] alone would hide.
                if (responses.size() != 1)
                        return {0, 0xffffffff, ""};
                EXPECT_EQ(responses[0].request_id, 5u);
                return responses[0];
        }

        // The entries of a list answer, as "<address> <text>" lines.
        static std::string list_text(const response &r)
        {
                EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
                std::string text;
                auto *p = reinterpret_cast<const uint8_t *>(r.detail.data());
                auto left = static_cast<uint32_t>(r.detail.size());
                vsl_ipc_proto_list_entry entry;
                // Each call reads one entry and moves p and left past it. It stops at the end of
                // the data as well as at an entry it cannot decode; only left == 0 afterwards
                // tells the two apart.
                while (vsl_ipc_proto_get_list_entry(&p, &left, &entry))
                        text +=
                            std::string(entry.address.data,
                                        entry.address.length) +
                            " " +
                            std::string(entry.text.data, entry.text.length) +
                            "\n";
                EXPECT_EQ(left, 0u);
                return text;
        }

        // Has the server generate a key and decodes the address from the answer: version and
        // stream as variable-length integers, the raw ripe, then the same address as text. On an
        // answer too short to decode it returns a zeroed or partly filled address, with the
        // failure already recorded.
        vsl_address create_key(const std::string &payload)
        {
                auto responses =
                    exchange(vsl_test_ipc_frame("keygen", 3, payload));
                vsl_address address{};
                EXPECT_EQ(responses.size(), 1u);
                if (responses.size() != 1)
                        return address;
                EXPECT_EQ(responses[0].status, VSL_IPC_PROTO_STATUS_SUCCESS)
                    << responses[0].detail;
                const auto *p = reinterpret_cast<const uint8_t *>(
                    responses[0].detail.data());
                uint32_t length = responses[0].detail.size();
                uint64_t version, stream;
                vsl_proto_var_str text;
                EXPECT_TRUE(vsl_proto_get_var_int(&p, &length, &version));
                EXPECT_TRUE(vsl_proto_get_var_int(&p, &length, &stream));
                EXPECT_GE(length, VSL_ADDRESS_RIPE_SIZE);
                // Guards the memcpy and the subtraction below: length is unsigned and would wrap
                // if fewer bytes than a ripe were left.
                if (length < VSL_ADDRESS_RIPE_SIZE)
                        return address;
                address.version = static_cast<uint8_t>(version);
                address.stream = static_cast<uint8_t>(stream);
                memcpy(address.ripe, p, VSL_ADDRESS_RIPE_SIZE);
                p += VSL_ADDRESS_RIPE_SIZE;
                length -= VSL_ADDRESS_RIPE_SIZE;
                EXPECT_TRUE(vsl_proto_get_var_str(&p, &length, &text));
                // The answer names the address twice, in binary and as text. Encoding the binary
                // form again and comparing shows that both describe the same key.
                EXPECT_EQ(std::string(text.data, text.length),
                          vsl_test_address_text(&address));
                return address;
        }
};

} // namespace

// The refusal has to leave the running server untouched, so after the failed vsl_ipc_new() a
// command is sent to the first server. Any command that gets an answer would do; an unknown one
// changes nothing in the keyring.
TEST_F(VslIpc, SecondServerIsRefusedWhileTheFirstKeepsServing)
{
        vsl_error *error = nullptr;
        EXPECT_EQ(vsl_ipc_new(keyring, &error), nullptr);
        ASSERT_NE(error, nullptr);
        // Errors are told apart by domain and code. The domain is compared by its address, so the
        // pointer itself has to match.
        EXPECT_EQ(error->domain, &vsl_file_error);
        EXPECT_EQ(error->code, VSL_FILE_ERROR_AGAIN);
        EXPECT_STREQ(error->message, "Vossel is already running");
        vsl_error_free(error);

        auto responses = exchange(vsl_test_ipc_frame("bogus", 5));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].request_id, 5u);
        EXPECT_EQ(responses[0].status, VSL_IPC_PROTO_STATUS_INVALID_COMMAND);
        EXPECT_EQ(responses[0].detail, "Unknown command \u201c"
                                       "bogus\u201d");
}

// Covers both ways in which a server can end: freed in order, when the socket and its lock file
// are deleted, and gone without cleaning up, when a socket file is left that nobody listens on.
TEST_F(VslIpc, StaleSocketIsReplacedAndFreeDeletesBothFiles)
{
        struct stat st;
        ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
        ASSERT_EQ(stat((socket_path() + ".lock").c_str(), &st), 0);

        // A daemon that died leaves its socket file but not its lock.
        vsl_ipc_free(ipc);
        // Cleared at once, because the assertions below can end the test early and TearDown would
        // then free the same server a second time.
        ipc = nullptr;
        EXPECT_NE(stat(socket_path().c_str(), &st), 0);
        EXPECT_NE(stat((socket_path() + ".lock").c_str(), &st), 0);
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strcpy(sun.sun_path, socket_path().c_str());
        // Binding creates the socket file, and closing the descriptor does not remove it. That
        // leaves a path on which a plain bind() would fail with EADDRINUSE, so vsl_ipc_new() has
        // to replace the file.
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&sun), sizeof sun),
                  0);
        vsl_close(stale);

        vsl_error *error = nullptr;
        ipc = vsl_ipc_new(keyring, &error);
        ASSERT_NE(ipc, nullptr) << error->message;
        EXPECT_EQ(exchange(vsl_test_ipc_frame("bogus", 1)).size(), 1u);
}

TEST_F(VslIpc, PausesAcceptingWhileDescriptorsRunOut)
{
        vsl_test_log_capture log;
        vsl_test_clock clock;
        clock.install(nullptr);
        // Connected before the limit is lowered, since the client's socket needs a descriptor too.
        // The connection waits in the listen queue until the server can accept it.
        int sock = connect_client();

        // Allow exactly one more descriptor: the loop's own tick takes it,
        // so accepting the client fails with EMFILE. The fixture is
        // reached through references meanwhile, as the sanitizer's check
        // of a member access needs a descriptor of its own.
        vsl_test_clock &fake = clock;
        vsl_ipc *const &server = ipc;
        rlimit old_limit;
        ASSERT_TRUE(vsl_test_allow_more_fds(1, &old_limit));

        // Still short after each pause: it keeps trying, quietly.
        bool paused = vsl_test_run_accept_pauses(
            fake, server->accept_pause, [] { vsl_test_run_for(nullptr, 10); });
        // The state is copied into plain bools and judged only after the limit is back. An
        // assertion failing here would leave the test with the low limit still in force for
        // whatever runs next in the process.
        bool listening = server->listen_source != nullptr;
        bool accepted = !vsl_list_empty(&server->connections);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);

        ASSERT_TRUE(paused);
        // While paused the server has no source on its listening socket. The waiting client keeps
        // that socket readable, so a source left in place would wake the loop again and again.
        EXPECT_FALSE(listening);
        EXPECT_FALSE(accepted);

        // Once descriptors are back, the waiting client is served.
        clock.monotonic += VSL_SOCKET_ACCEPT_PAUSE_MS * 1000ull;
        send_bytes(sock, vsl_test_ipc_frame("bogus", 2));
        auto responses = parse_responses(finish(sock));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].request_id, 2u);
        EXPECT_FALSE(vsl_socket_accept_pause_active(&ipc->accept_pause));
        EXPECT_NE(ipc->listen_source, nullptr);
        // accept() failed several times during the pauses, but the log has to hold a single line
        // about it.
        EXPECT_EQ(vsl_test_count(log.text(), "] Error accepting IPC "
                                             "connection: Too many open "
                                             "files\n"),
                  1);
        clock.uninstall(nullptr);
}

// A client that sends nothing is not an error: the server closes its end without writing a frame
// and drops the connection from its list.
TEST_F(VslIpc, ConnectionWithoutCommandsClosesSilently)
{
        int sock = connect_client();
        EXPECT_EQ(finish(sock), "");
        EXPECT_TRUE(connections_closed());
}

// Sends the same three commands whole, byte by byte and in pieces of 7. The frames take 20, 21 and
// 23 bytes, 64 together, so pieces of 7 cut through names, ids and lengths, and the last piece
// holds a single byte. The answers must not depend on any of this, and each error must leave the
// next frame readable.
TEST_F(VslIpc, FramesAreAnsweredInOrderHoweverTheyAreSplit)
{
        std::string data = vsl_test_ipc_frame("email", 1) +
                           vsl_test_ipc_frame("keygen", 2, "\x01") +
                           vsl_test_ipc_frame("other", 3, "xyz");

        for (size_t piece : {data.size(), size_t{1}, size_t{7}}) {
                SCOPED_TRACE(piece);
                int sock = connect_client();
                for (size_t pos = 0; pos < data.size(); pos += piece) {
                        // The loop runs between pieces so that the server reads each one
                        // separately; sent back to back, they could arrive in a single read.
                        send_bytes(sock, data.substr(pos, piece));
                        vsl_test_run_for(nullptr, 5);
                }
                auto responses = parse_responses(finish(sock));
                ASSERT_EQ(responses.size(), 3u);
                EXPECT_EQ(responses[0].request_id, 1u);
                EXPECT_EQ(responses[0].status,
                          VSL_IPC_PROTO_STATUS_INVALID_COMMAND);
                EXPECT_EQ(responses[0].detail,
                          "email command was sent without a file descriptor "
                          "argument");
                EXPECT_EQ(responses[1].request_id, 2u);
                // The payload is the single byte 1, which ends before the other fields of a keygen
                // command.
                EXPECT_EQ(responses[1].detail, "The keygen command is invalid");
                EXPECT_EQ(responses[2].request_id, 3u);
                EXPECT_EQ(responses[2].detail,
                          "Unknown command \u201cother\u201d");
        }
}

// The length is judged as soon as the header is complete. The first part has a payload just
// announced, the second one of exactly the largest size allowed, which shows on which side of the
// limit the refusal starts.
TEST_F(VslIpc, OverlongCommandIsRefusedFromItsHeader)
{
        // A payload declared at 300 MB is never waited for; the start of
        // it that came along is dropped with the rest of the input.
        std::string frame = vsl_test_ipc_frame("keygen", 6);
        // Bytes 16 to 19 hold the payload length, most significant byte first: 0x11e1a300 is
        // 300000000, the number that the answer quotes.
        frame[16] = 0x11;
        frame[17] = (char)0xe1;
        frame[18] = (char)0xa3;
        frame[19] = 0;
        int sock = connect_client();
        send_bytes(sock, frame + std::string(1000, 'x'));
        auto responses = parse_responses(finish(sock));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].request_id, 6u);
        EXPECT_EQ(responses[0].status, VSL_IPC_PROTO_STATUS_INVALID_COMMAND);
        EXPECT_EQ(responses[0].detail, "The command is too long: its payload "
                                       "of 300000000 bytes is over 65536");

        // At the limit a command is still read and carried out.
        responses = exchange(vsl_test_ipc_frame(
            "keygen", 7,
            keygen_payload(9, 1, 0, 0, 0, "") +
                std::string(VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE - 6, 'y')));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].detail,
                  "The requested key version is not supported");
}

// A name that fills all 12 bytes has no terminating zero, so it cannot be treated as a string. The
// valid frame behind it stays unanswered as well, which shows that the connection is given up and
// not just the one frame.
TEST_F(VslIpc, InvalidNameDropsTheConnectionWithoutAnswer)
{
        std::string bad = vsl_test_ipc_frame("email", 1);
        memset(bad.data(), 'x', 12); // no terminating zero
        EXPECT_TRUE(exchange(bad + vsl_test_ipc_frame("other", 2)).empty());
}

// Each case spoils one parameter and leaves the others acceptable, so the message shows which
// check refused it. 4294968000 is 2^32 + 704 and would turn into 704 if cut to 32 bits; UINT64_MAX
// - 999 would turn into -1000. In the last case the payload is cut to 7 bytes: the label's length
// says 3, but one byte of it is left.
TEST_F(VslIpc, KeygenRefusesUnsupportedParameters)
{
        struct {
                std::string payload;
                vsl_ipc_proto_status status;
                const char *message;
        } cases[] = {
            {keygen_payload(5, 1, 0, 0, 0, ""),
             VSL_IPC_PROTO_STATUS_UNSUPPORTED,
             "The requested key version is not supported"},
            {keygen_payload(1, 1, 0, 0, 0, ""),
             VSL_IPC_PROTO_STATUS_UNSUPPORTED,
             "The requested key version is not supported"},
            {keygen_payload(4, 2, 0, 0, 0, ""),
             VSL_IPC_PROTO_STATUS_UNSUPPORTED,
             "The requested stream is not supported"},
            {keygen_payload(0, 1, 0, 0, 3, ""),
             VSL_IPC_PROTO_STATUS_UNSUPPORTED,
             "The requested number of zeroes is not supported"},
            // Difficulties that would not survive as the key's 32 bits,
            // or that lie below the network's minimum.
            {keygen_payload(0, 1, 4294968000, 0, 0, ""),
             VSL_IPC_PROTO_STATUS_UNSUPPORTED,
             "The requested proof-of-work difficulty 4294968000 is not "
             "supported: it must be 0 for the default or from 1000 to "
             "2147483647"},
            {keygen_payload(0, 1, 0, UINT64_MAX - 999, 0, ""),
             VSL_IPC_PROTO_STATUS_UNSUPPORTED,
             "The requested proof-of-work difficulty 18446744073709550616 is "
             "not supported: it must be 0 for the default or from 1000 to "
             "2147483647"},
            {keygen_payload(0, 1, 704, 0, 0, ""),
             VSL_IPC_PROTO_STATUS_UNSUPPORTED,
             "The requested proof-of-work difficulty 704 is not supported: "
             "it must be 0 for the default or from 1000 to 2147483647"},
            {keygen_payload(0, 1, 0, 0, 0, "a\tb"),
             VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
             "The new key label contains invalid characters"},
            {keygen_payload(0, 1, 0, 0, 0, std::string("a\0b", 3)),
             VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
             "The new key label contains invalid characters"},
            // The label's length runs past the payload.
            {keygen_payload(0, 1, 0, 0, 0, "abc").substr(0, 7),
             VSL_IPC_PROTO_STATUS_INVALID_COMMAND,
             "The keygen command is invalid"},
        };

        for (const auto &c : cases) {
                // Names the failing case in gtest's output, as all cases share the same
                // assertions.
                SCOPED_TRACE(c.message);
                auto responses =
                    exchange(vsl_test_ipc_frame("keygen", 9, c.payload));
                ASSERT_EQ(responses.size(), 1u);
                EXPECT_EQ(responses[0].status, c.status);
                EXPECT_EQ(responses[0].detail, c.message);
        }
        // No refused command may leave a key behind, not even for a moment that the answer would
        // hide.
        EXPECT_EQ(keyring->keys.length, 0u);
}

// Follows each parameter from the command into the keyring: the version and stream in the address,
// one zero byte at the start of the ripe, the label in UTF-8, and the two difficulties. 3000 is
// kept as given, while the 0 for the extra bytes is replaced by the default of 1000.
TEST_F(VslIpc, KeygenCreatesTheRequestedKey)
{
        vsl_address address =
            create_key(keygen_payload(3, 1, 3000, 0, 1, "caf\xc3\xa9"));
        EXPECT_EQ(address.version, 3);
        EXPECT_EQ(address.stream, 1);
        EXPECT_EQ(address.ripe[0], 0);

        // keys is a byte buffer that holds vsl_key pointers, so its length counts bytes: one key
        // is sizeof(vsl_key *), not 1. The same holds wherever the tests below check the number of
        // keys.
        ASSERT_EQ(keyring->keys.length, sizeof(vsl_key *));
        vsl_key *key = *reinterpret_cast<vsl_key **>(keyring->keys.data);
        EXPECT_TRUE(vsl_address_equal(&key->address, &address));
        EXPECT_STREQ(key->label, "caf\xc3\xa9");
        EXPECT_EQ(key->pow_per_byte, 3000);
        EXPECT_EQ(key->pow_extra_bytes, 1000);
}

// A key search that nobody waits for any more has to be dropped, or the connection would stay in
// the server's list until the search ends. Two given zero bytes turn up about once in 65536 tries.
TEST_F(VslIpc, ClientLeavingDuringKeygenCancelsIt)
{
        // Two zero bytes take a while, so the client is gone long before.
        int sock = connect_client();
        send_bytes(sock, vsl_test_ipc_frame("keygen", 1,
                                            keygen_payload(0, 1, 0, 0, 2, "")));
        // Shutting the writing side alone must not cancel the work, since clients do so to mark
        // the end of their commands. The wait below therefore expects the connection to be there
        // with its task still pending.
        shutdown(sock, SHUT_WR);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    // The connection may not have been accepted yet. On an empty list next points
                    // back at the list head, so vsl_container_of() would yield a bogus connection.
                    if (vsl_list_empty(&ipc->connections))
                            return false;
                    auto *conn = vsl_container_of(ipc->connections.next,
                                                  vsl_ipc_connection, link);
                    return !vsl_list_empty(&conn->tasks);
            },
            5000));
        // Now the client is gone for good, and the connection has to disappear within the timeout
        // of connections_closed().
        vsl_close(sock);
        EXPECT_TRUE(connections_closed());
}

// Refusals that depend on the email's content, at different stages of reading it. An email with
// one of these errors must get exactly one answer and leave no message in the keyring.
TEST_F(VslIpc, EmailFailures)
{
        vsl_address own = create_key(keygen_payload(0, 1, 0, 0, 0, ""));
        vsl_address stranger = own;
        // Changing one bit of the ripe gives an address that is well formed but has no key in the
        // keyring.
        stranger.ripe[19] ^= 1;
        std::string own_text = vsl_test_address_text(&own);
        std::string stranger_text = vsl_test_address_text(&stranger);

        struct {
                std::string email;
                vsl_ipc_proto_status status;
                const char *message_start;
        } cases[] = {
            {"From: " + stranger_text + "@bitmessage\nTo: " + own_text +
                 "@bitmessage\n\nHi\n",
             VSL_IPC_PROTO_STATUS_UNKNOWN_FROM_ADDRESS,
             "The private key for the from address is not available"},
            // Fails in the middle of the input.
            {"From: nobody@example.com\nTo: " + own_text + "@bitmessage\n\n",
             VSL_IPC_PROTO_STATUS_INVALID_EMAIL, "Error parsing email: "},
            // Fails only at its end: the parser's message stands alone.
            {"From: " + own_text + "@bitmessage\n",
             VSL_IPC_PROTO_STATUS_INVALID_EMAIL, ""},
            {"From: " + own_text +
                 "@bitmessage\nTo: undisclosed-recipients:;\n\nHi\n",
             VSL_IPC_PROTO_STATUS_INVALID_EMAIL, "The email has no recipients"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.email);
                response r = send_email(c.email);
                EXPECT_EQ(r.status, c.status) << r.detail;
                // rfind() with position 0 looks for a match at the very start only, so this is a
                // test for a prefix. The empty prefix of the third case matches anything, which is
                // why the detail is also required not to be empty.
                EXPECT_EQ(r.detail.rfind(c.message_start, 0), 0u) << r.detail;
                EXPECT_FALSE(r.detail.empty());
        }
        // The end-of-input message is not prefixed.
        EXPECT_EQ(send_email("From: " + own_text + "@bitmessage\n")
                      .detail.find("Error parsing email"),
                  std::string::npos);
        // Covers all emails above at once, as the list was empty when the test began.
        EXPECT_TRUE(vsl_list_empty(&keyring->messages));
}

// A server that took its own connection for the email would wait for input from itself. A kept
// copy of the client's end would also hold the connection open after the client closed it, so the
// test counts connections and descriptors once the answers are in.
TEST_F(VslIpc, ControlConnectionPassedAsTheEmailIsRefusedAndNotKept)
{
        size_t fds_before = vsl_test_count_open_fds();

        // What a tool with a closed standard input would send: its socket
        // took descriptor 0.
        int sock = connect_client();
        // The socket is sent through itself, so the server receives a second descriptor for the
        // client's end of this very connection.
        send_bytes(sock, vsl_test_ipc_frame("email", 4), sock);
        auto responses = parse_responses(finish(sock));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].request_id, 4u);
        EXPECT_EQ(responses[0].status, VSL_IPC_PROTO_STATUS_FD_ERROR);
        EXPECT_EQ(responses[0].detail, "The email file descriptor is a "
                                       "connection to the control socket");

        // Another client's connection is no better.
        int other = connect_client();
        responses = exchange(vsl_test_ipc_frame("email", 5), other);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, VSL_IPC_PROTO_STATUS_FD_ERROR);
        vsl_close(other);

        // other has been closed by the test. Its connection can end only if the server kept no
        // copy of that descriptor, because a copy would hold the client's end open.
        EXPECT_TRUE(connections_closed());
        EXPECT_EQ(vsl_test_count_open_fds(), fds_before);
}

// A client may attach descriptors to every byte it sends, while the command they belong to is
// still incomplete. The server has to limit how many it holds, and yet keep the first one, which
// the email command will use.
TEST_F(VslIpc, DescriptorsWaitingForCommandsAreFew)
{
        size_t fds_before = vsl_test_count_open_fds();
        std::string path = dir.file("email");
        std::ofstream(path) << "";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1);

        // A frame that comes a byte at a time, each with a hundred
        // descriptors.
        std::string frame = vsl_test_ipc_frame("email", 3);
        int sock = connect_client();
        // Stops one byte short of the frame, so the command cannot run and use up a descriptor
        // before they are counted.
        for (size_t i = 0; i + 1 < frame.size(); i++) {
                send_bytes(sock, frame.substr(i, 1), fd, 100);
                vsl_test_run_for(nullptr, 2);
        }
        // The test's own file, both ends of the connection and the
        // queue's sixteen; not 2200.
        EXPECT_LE(vsl_test_count_open_fds(), fds_before + 3 + 16);

        // The first is still the email's: an empty file, refused as such.
        send_bytes(sock, frame.substr(frame.size() - 1));
        auto responses = parse_responses(finish(sock));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, VSL_IPC_PROTO_STATUS_INVALID_EMAIL);
        vsl_close(fd);
        EXPECT_TRUE(connections_closed());
        EXPECT_EQ(vsl_test_count_open_fds(), fds_before);
}

// Checks two separate limits: one on the content that would be sent, met exactly and then passed
// by one byte, and one on the raw input, which also stops an email whose content does not grow.
// The numbers in the messages are 261642 and 1046568, which is four times the first.
TEST_F(VslIpc, EmailIsReadOnlyAsFarAsItCouldBeSent)
{
        vsl_address own = create_key(keygen_payload(0, 1, 0, 0, 0, ""));
        std::string head = "From: " + vsl_test_address_text(&own) +
                           "@bitmessage\nTo: " + vsl_test_address_text(&own) +
                           "@bitmessage\n\n";

        // Without a subject the body is the whole content.
        std::string body(VSL_KEYRING_MAX_CONTENT_SIZE, 'x');
        // Breaks the body into lines of 76 characters and a newline, replacing bytes instead of
        // inserting them, so that the total stays at the limit.
        for (size_t i = 76; i < body.size(); i += 77)
                body[i] = '\n';
        response r = send_email(head + body);
        EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
        EXPECT_EQ(vsl_list_length(&keyring->messages), 1u);

        r = send_email(head + body + "x");
        EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_INVALID_EMAIL);
        EXPECT_EQ(r.detail, "The email is too large: a Bitmessage message "
                            "carries at most 261642 bytes of subject and "
                            "body");
        // Still the one message from the email that just fitted; the refused one added nothing.
        EXPECT_EQ(vsl_list_length(&keyring->messages), 1u);

        // Input without end that adds nothing to the content (soft line
        // breaks) is cut off too, and its writer learns it from the
        // closed descriptor.
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::string qp_head = head;
        // head ends with two newlines, the second being the empty line before the body. Inserting
        // before that last character puts the new header after To and still ahead of the empty
        // line.
        qp_head.insert(qp_head.size() - 1,
                       "Content-Transfer-Encoding: quoted-printable\n");
        // Writing needs a thread of its own. The email has no end, so send() blocks whenever the
        // buffer is full, and the server empties it only while this thread turns the loop in
        // exchange().
        std::thread writer([&] {
                // Fills the block with "=" and newline in turn, 2048 soft line breaks that decode
                // to nothing.
                std::string soft_breaks(4096, '=');
                for (size_t i = 1; i < soft_breaks.size(); i += 2)
                        soft_breaks[i] = '\n';
                if (send(pair[1], qp_head.data(), qp_head.size(),
                         MSG_NOSIGNAL) < 0)
                        return;
                while (send(pair[1], soft_breaks.data(), soft_breaks.size(),
                            MSG_NOSIGNAL) > 0) {
                }
        });
        auto responses = exchange(vsl_test_ipc_frame("email", 8), pair[0]);
        // The test's own copy of the reading end has to be closed before the join. While it is
        // open, send() would wait on a full buffer instead of failing, and the writer would not
        // return. No assertion may end the test before the join either: destroying a joinable
        // std::thread terminates the program.
        vsl_close(pair[0]);
        writer.join();
        vsl_close(pair[1]);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, VSL_IPC_PROTO_STATUS_INVALID_EMAIL);
        EXPECT_EQ(responses[0].detail,
                  "The email is too large: it is longer than 1046568 bytes");
        EXPECT_EQ(vsl_list_length(&keyring->messages), 1u);
}

// Failed writes reach the tools: the answer carries the store's message,
// which names the file and the reason, and the server keeps serving.
TEST_F(VslIpc, FailedWritesAreAnsweredWithTheirReason)
{
        vsl_address own = create_key(keygen_payload(0, 1, 0, 0, 0, ""));
        std::string own_text = vsl_test_address_text(&own);
        std::string keys_file = dir.file("data/keys.dat");
        std::string outgoings = dir.file("data/outgoing-messages.dat");

        // Directories in the way of both files.
        ASSERT_EQ(unlink(keys_file.c_str()), 0);
        ASSERT_EQ(mkdir(keys_file.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((keys_file + "/x").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(outgoings.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((outgoings + "/x").c_str(), 0700), 0);

        auto responses = exchange(
            vsl_test_ipc_frame("keygen", 3, keygen_payload(0, 1, 0, 0, 0, "")));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, VSL_IPC_PROTO_STATUS_GENERIC_ERROR);
        EXPECT_EQ(responses[0].detail, "Error renaming " + keys_file +
                                           ".tmp to " + keys_file +
                                           ": Is a directory");
        // Only the first key is there: a key that could not be saved is not kept in memory either,
        // so the keyring and its file do not drift apart.
        EXPECT_EQ(keyring->keys.length, sizeof(vsl_key *));

        std::string email = "From: " + own_text +
                            "@bitmessage\nTo: " + own_text +
                            "@bitmessage\n\nHi\n";
        response r = send_email(email);
        EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_GENERIC_ERROR);
        EXPECT_EQ(r.detail, "Error renaming " + outgoings + ".tmp to " +
                                outgoings + ": Is a directory");
        EXPECT_TRUE(vsl_list_empty(&keyring->messages));

        // With the way clear both work again.
        for (const std::string &path : {keys_file, outgoings}) {
                // The inner directory goes first, because rmdir() refuses a directory that is not
                // empty.
                ASSERT_EQ(rmdir((path + "/x").c_str()), 0);
                ASSERT_EQ(rmdir(path.c_str()), 0);
        }
        create_key(keygen_payload(0, 1, 0, 0, 0, ""));
        EXPECT_EQ(keyring->keys.length, 2 * sizeof(vsl_key *));
        r = send_email(email);
        EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
        EXPECT_FALSE(vsl_list_empty(&keyring->messages));
}

// Follows an email from its headers to the queue and the files. With a subject the content is
// stored under encoding 2 with "Subject:" and "Body:" parts, without one as the bare body under
// encoding 1. The order of the messages must be that of the recipients, To before Cc.
TEST_F(VslIpc, EmailBecomesOneMessagePerRecipient)
{
        vsl_address own = create_key(keygen_payload(0, 1, 0, 0, 0, ""));
        vsl_address to[3] = {own, own, own};
        // Three different changes of the first byte give three distinct addresses, none of them
        // the sender's own, so no recipient can be taken for a duplicate. There are no keys for
        // them, so their messages stay in the queue.
        to[0].ripe[0] ^= 1;
        to[1].ripe[0] ^= 2;
        to[2].ripe[0] ^= 3;

        struct {
                std::string subject_header;
                int encoding;
                std::string content;
        } cases[] = {
            {"Subject: Hi\n", 2, "Subject:Hi\nBody:Hello\n"},
            {"", 1, "Hello\n"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.encoding);
                // The messages of the first case are still queued in the second, so before is 0
                // and then 3. New ones are added at the end, which is why the first entries are
                // cut off below.
                size_t before = vsl_list_length(&keyring->messages);
                std::string email =
                    "From: " + vsl_test_address_text(&own) +
                    "@bitmessage\nTo: " + vsl_test_address_text(&to[0]) +
                    "@bitmessage, " + vsl_test_address_text(&to[1]) +
                    "@bitmessage\nCc: " + vsl_test_address_text(&to[2]) +
                    "@bitmessage\n" + c.subject_header + "\nHello\n";
                response r = send_email(email);
                EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
                EXPECT_EQ(r.detail, "");

                std::vector<vsl_keyring_message *> added;
                vsl_keyring_message *m;
                vsl_list_for_each(m, &keyring->messages, link)
                {
                        added.push_back(m);
                }
                ASSERT_EQ(added.size(), before + 3);
                added.erase(added.begin(), added.begin() + before);
                for (size_t i = 0; i < 3; i++) {
                        EXPECT_TRUE(
                            vsl_address_equal(&added[i]->to_address, &to[i]))
                            << i;
                        EXPECT_EQ(added[i]->content_encoding, c.encoding);
                }

                // The answer comes only once the messages are on disk:
                // the mail program forgets the email when it hears it.
                char name[32];
                // The file is named after the content id in 16 hex digits. With the 14 characters
                // of the directory and the final zero that makes 31 bytes of the 32 in name.
                snprintf(name, sizeof name, "data/outgoing/%016lx",
                         static_cast<unsigned long>(added[0]->content_id));
                EXPECT_EQ(vsl_test_read_file(dir.file(name)), c.content);
                std::string outgoings =
                    vsl_test_read_file(dir.file("data/outgoing-messages.dat"));
                for (const vsl_address &a : to)
                        EXPECT_NE(outgoings.find("toaddress = " +
                                                 vsl_test_address_text(&a) +
                                                 "\n"),
                                  std::string::npos)
                            << outgoings;
        }
}

// What the sendmail tool sends when recipients are named as arguments.
std::string email_to_frame(uint8_t flags, std::vector<vsl_address> to)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        // Request id 7 is the one that send_email() expects in the answer.
        vsl_ipc_proto_add_email_to(&buf, 7, flags, to.data(), to.size());
        std::string frame(reinterpret_cast<char *>(buf.data), buf.length);
        vsl_buffer_destroy(&buf);
        return frame;
}

// The command's flags decide whether the recipients in the headers count beside those given as
// arguments. Arguments come first and later repeats are dropped: c and a from the command with a,
// a and b from the headers give c, a, b. The headers also vary the form of an address, with angle
// brackets and a domain in capitals.
TEST_F(VslIpc, ArgumentRecipientsReplaceOrJoinThoseOfTheHeaders)
{
        vsl_address own = create_key(keygen_payload(0, 1, 0, 0, 0, ""));
        vsl_address a = own, b = own, c = own;
        a.ripe[0] ^= 1;
        b.ripe[0] ^= 2;
        c.ripe[0] ^= 3;
        std::string from =
            "From: " + vsl_test_address_text(&own) + "@bitmessage\n";
        // a is in To and in Cc: one message all the same.
        std::string headers = from + "To: " + vsl_test_address_text(&a) +
                              "@bitmessage\nCc: <" + vsl_test_address_text(&a) +
                              "@BITMESSAGE>, " + vsl_test_address_text(&b) +
                              "@bitmessage\n";
        constexpr uint8_t with_headers = VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS;

        struct {
                const char *what;
                std::string email;
                std::string command;
                std::vector<vsl_address> expected;
        } cases[] = {
            {"headers",
             headers + "\nHi\n",
             vsl_test_ipc_frame("email", 7),
             {a, b}},
            {"arguments only",
             headers + "\nHi\n",
             email_to_frame(0, {c, c}),
             {c}},
            {"arguments and headers",
             headers + "\nHi\n",
             email_to_frame(with_headers, {c, a}),
             {c, a, b}},
            {"no recipient headers",
             from + "\nHi\n",
             email_to_frame(0, {b}),
             {b}},
        };

        for (const auto &t : cases) {
                SCOPED_TRACE(t.what);
                size_t before = vsl_list_length(&keyring->messages);
                response r = send_email(t.email, t.command);
                EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;

                std::vector<vsl_keyring_message *> added;
                vsl_keyring_message *m;
                vsl_list_for_each(m, &keyring->messages, link)
                {
                        added.push_back(m);
                }
                // Leaves only what this case queued, since the messages of earlier cases are still
                // in the list.
                added.erase(added.begin(), added.begin() + before);
                // Fatal, because the loop below indexes expected by the size of added.
                ASSERT_EQ(added.size(), t.expected.size());
                for (size_t i = 0; i < added.size(); i++)
                        EXPECT_TRUE(vsl_address_equal(&added[i]->to_address,
                                                      &t.expected[i]))
                            << i;
        }

        // Without the headers' recipients and with none of its own, the
        // email names nobody; a command that does not decode is refused.
        response r = send_email(headers + "\nHi\n", email_to_frame(0, {}));
        EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_INVALID_EMAIL);
        EXPECT_EQ(r.detail, "The email has no recipients");
        r = send_email(
            headers + "\nHi\n",
            vsl_test_ipc_frame("email-to", 7, std::string("\4\0", 2)));
        EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_INVALID_COMMAND);
        EXPECT_EQ(r.detail, "The email-to command is invalid");
}

// broadcast@bitmessage adds a broadcast of the From address to the
// messages for the other recipients, wherever the command takes its
// recipients from.
TEST_F(VslIpc, BroadcastRecipientQueuesABroadcastBesideTheMessages)
{
        vsl_test_log_capture log;
        vsl_address own = create_key(keygen_payload(0, 1, 0, 0, 0, ""));
        vsl_address other = own;
        other.ripe[0] ^= 1;
        std::string from =
            "From: " + vsl_test_address_text(&own) + "@bitmessage\n";
        std::string to_other =
            "To: " + vsl_test_address_text(&other) + "@bitmessage\n";
        constexpr uint8_t broadcast = VSL_IPC_PROTO_EMAIL_BROADCAST;
        constexpr uint8_t with_headers = VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS;
        // A broadcast leaves the queue once built, messages wait for their
        // keys: the log counts the one, the queue the others.
        auto messages = [this] {
                std::vector<vsl_address> to;
                vsl_keyring_message *m;
                vsl_list_for_each(m, &keyring->messages, link)
                {
                        if (!m->broadcast)
                                to.push_back(m->to_address);
                }
                return to;
        };

        struct {
                const char *what;
                std::string email;
                std::string command;
                int broadcasts;
                size_t messages;
        } cases[] = {
            {"header alone", from + "To: broadcast@bitmessage\n\nHi\n",
             vsl_test_ipc_frame("email", 7), 1, 0},
            {"header among others, named twice",
             from + to_other +
                 "Cc: broadcast@bitmessage\nBcc: Broadcast@Bitmessage\n\nHi\n",
             vsl_test_ipc_frame("email", 7), 1, 1},
            {"argument alone", from + "\nHi\n", email_to_frame(broadcast, {}),
             1, 0},
            {"argument and headers", from + to_other + "\nHi\n",
             email_to_frame(broadcast | with_headers, {}), 1, 1},
            {"header that the command leaves out",
             from + "To: broadcast@bitmessage\n\nHi\n",
             email_to_frame(0, {other}), 0, 1},
        };

        for (const auto &t : cases) {
                SCOPED_TRACE(t.what);
                // Discards what key creation and earlier cases logged, so the count below covers
                // this email alone.
                log.take();
                size_t before = messages().size();
                response r = send_email(t.email, t.command);
                EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
                EXPECT_EQ(vsl_test_count(log.take(), "New broadcast (email "),
                          t.broadcasts);
                std::vector<vsl_address> to = messages();
                ASSERT_EQ(to.size(), before + t.messages);
                // Each case names at most one ordinary recipient, other, so every message beyond
                // the earlier ones has to be addressed to it.
                for (size_t i = before; i < to.size(); i++)
                        EXPECT_TRUE(vsl_address_equal(&to[i], &other));
        }

        // From an address without its private key nothing is queued, as
        // for messages.
        response r =
            send_email("From: " + vsl_test_address_text(&other) +
                           "@bitmessage\nTo: broadcast@bitmessage\n\nHi\n",
                       vsl_test_ipc_frame("email", 7));
        EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_UNKNOWN_FROM_ADDRESS);
        EXPECT_EQ(r.detail, "The private key for the from address is not "
                            "available");
        // The log was last emptied in the final round of the loop, so any line about a new
        // broadcast or message here would come from the refused email.
        EXPECT_EQ(vsl_test_count(log.take(), "New "), 0);
}

// Acts as a second user in a forked child while the parent keeps running the server's loop. The
// child reports through its exit code: 0 for a rejection, 2 if it could not change user, 3 if it
// could not connect and 4 if it got an answer.
TEST_F(VslIpc, OtherUsersAreRejectedAndRootIsNot)
{
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root to act as another user";

        // Let another user reach the socket, so that only the server's
        // check stands in the way.
        chmod(dir.path().c_str(), 0755);
        chmod(dir.file("run").c_str(), 0755);
        chmod(dir.file("run/vossel").c_str(), 0755);
        chmod(socket_path().c_str(), 0777);

        // Worker threads run, so the child only makes system calls.
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strcpy(sun.sun_path, socket_path().c_str());
        // Built before the fork: allocating in the child could wait forever for a lock that
        // another thread held at that moment.
        std::string data = vsl_test_ipc_frame("bogus", 1);

        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
                // The group has to change first, as the process may no longer do so once it has
                // given up the root user.
                if (setgid(65534) != 0 || setuid(65534) != 0)
                        _exit(2);
                int sock = socket(AF_UNIX, SOCK_STREAM, 0);
                if (connect(sock, reinterpret_cast<sockaddr *>(&sun),
                            sizeof sun) != 0)
                        _exit(3);
                // A reset from the server is a rejection too, and must
                // not end the child by SIGPIPE.
                if (send(sock, data.data(), data.size(), MSG_NOSIGNAL) < 0) {
                }
                shutdown(sock, SHUT_WR);
                char buf[64];
                ssize_t got = read(sock, buf, sizeof buf);
                // End of file and a read error both count as a rejection; any byte received is an
                // answer. _exit() skips the exit handlers and buffered output that the child
                // inherited from the test program.
                _exit(got <= 0 ? 0 : 4);
        }

        int status = -1;
        // WNOHANG keeps the check from blocking. The child waits in read() for the server, and the
        // server acts only while this loop turns, so a blocking waitpid() would stop both.
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return waitpid(pid, &status, WNOHANG) == pid; },
            30000));
        // Fails if a signal ended the child, in which case WEXITSTATUS has no meaning.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer";

        // The test runs as root, which is always let in.
        EXPECT_EQ(exchange(vsl_test_ipc_frame("bogus", 1)).size(), 1u);
}

// Takes two chans through their whole life beside an ordinary key: one joined with the address it
// should have, one by passphrase alone. The answers, the list and keys.dat have to agree after
// each change, and the refused commands in between must change nothing.
TEST_F(VslIpc, ChansAreJoinedListedAndLeft)
{
        const std::string general = "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r";
        vsl_address general_address, other;
        ASSERT_TRUE(vsl_address_decode(&general_address, general.c_str()));
        vsl_address own = create_key(keygen_payload(0, 1, 0, 0, 0, ""));
        ASSERT_TRUE(vsl_address_decode(
            &other, "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"));

        EXPECT_EQ(list_text(command("chan-list")), "");

        // The answer comes once keys.dat holds the chan.
        response r = command("chan-join",
                             chan_join_payload("general", &general_address));
        ASSERT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
        vsl_proto_var_str text;
        // The answer to a join has the layout of a keygen answer, so the same reader extracts the
        // address text from it.
        ASSERT_TRUE(vsl_ipc_proto_get_keygen_address(
            reinterpret_cast<const uint8_t *>(r.detail.data()), r.detail.size(),
            &text));
        EXPECT_EQ(std::string(text.data, text.length), general);
        std::ifstream keys_file(dir.file("data/keys.dat"));
        // The extra parentheses around the first iterator are needed: without them this line would
        // declare a function named keys.
        std::string keys((std::istreambuf_iterator<char>(keys_file)),
                         std::istreambuf_iterator<char>());
        EXPECT_NE(keys.find("[" + general + "]"), std::string::npos) << keys;
        EXPECT_NE(keys.find("chan = true"), std::string::npos) << keys;

        r = command("chan-join", chan_join_payload("bitmessage", nullptr));
        ASSERT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
        // Skips the binary part of the answer by hand: one byte each for version and stream, the
        // ripe, and one byte for the length of the text. What remains is the address as text.
        std::string second = r.detail.substr(2 + VSL_ADDRESS_RIPE_SIZE + 1);
        // Own keys that are no chans are not listed.
        EXPECT_EQ(list_text(command("chan-list")),
                  general + " general\n" + second + " bitmessage\n");

        // The keyring's refusals, with its messages, and malformed
        // commands.
        const struct {
                const char *name;
                std::string payload;
                vsl_ipc_proto_status status;
        } refused[] = {
            {"chan-join", chan_join_payload("general", nullptr),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"chan-join", chan_join_payload("generak", &general_address),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"chan-join", chan_join_payload("", nullptr),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"chan-join", chan_join_payload(std::string(1025, 'x'), nullptr),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"chan-leave", address_payload(&other),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"chan-leave", address_payload(&own),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"chan-join", chan_join_payload("general", nullptr) + "x",
             VSL_IPC_PROTO_STATUS_INVALID_COMMAND},
            {"chan-leave", address_payload(&other).substr(1),
             VSL_IPC_PROTO_STATUS_INVALID_COMMAND},
        };
        for (const auto &c : refused) {
                SCOPED_TRACE(testing::PrintToString(c.payload));
                r = command(c.name, c.payload);
                EXPECT_EQ(r.status, c.status);
                EXPECT_FALSE(r.detail.empty());
        }
        // The ordinary key and the two chans; none of the refused joins added a key and none of
        // the refused leaves removed one.
        EXPECT_EQ(keyring->keys.length, 3 * sizeof(vsl_key *));

        r = command("chan-leave", address_payload(&general_address));
        EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
        EXPECT_EQ(r.detail, "");
        EXPECT_EQ(list_text(command("chan-list")), second + " bitmessage\n");
        // A new stream, as the first one has been read to its end and may still refer to the
        // previous file.
        std::ifstream again(dir.file("data/keys.dat"));
        keys.assign((std::istreambuf_iterator<char>(again)),
                    std::istreambuf_iterator<char>());
        EXPECT_EQ(keys.find(general), std::string::npos) << keys;
}

// Two subscriptions, one with a UTF-8 label and one without a label, are added, listed in the
// order of adding, and one of them is removed. subscriptions.dat is read directly as well, since a
// list answered from memory would not show whether the change was saved.
TEST_F(VslIpc, SubscriptionsAreAddedListedAndRemoved)
{
        vsl_address weather, news, v5, fresh;
        ASSERT_TRUE(vsl_address_decode(
            &weather, "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"));
        ASSERT_TRUE(
            vsl_address_decode(&news, "BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY"));
        v5 = news;
        v5.version = 5;
        // An address that is not subscribed, so that the refusals of bad labels below cannot be
        // mistaken for the refusal of a duplicate.
        fresh = news;
        fresh.ripe[19] ^= 1;
        const std::string weather_text = vsl_test_address_text(&weather);
        const std::string news_text = vsl_test_address_text(&news);

        EXPECT_EQ(list_text(command("sub-list")), "");
        for (const auto &[address, label] :
             {std::pair{&weather, std::string("Weather \xc3\xa9")},
              std::pair{&news, std::string()}}) {
                response r =
                    command("sub-add", sub_add_payload(address, label));
                EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
                EXPECT_EQ(r.detail, "");
        }
        // Answered once the file holds them, in order of subscribing.
        const std::string listed =
            weather_text + " Weather \xc3\xa9\n" + news_text + " \n";
        EXPECT_EQ(list_text(command("sub-list")), listed);
        std::ifstream file(dir.file("data/subscriptions.dat"));
        std::string saved((std::istreambuf_iterator<char>(file)),
                          std::istreambuf_iterator<char>());
        EXPECT_NE(saved.find("[" + weather_text + "]"), std::string::npos);
        EXPECT_NE(saved.find("[" + news_text + "]"), std::string::npos);

        // A repeated address, version 5, a label of two lines, one of 1025 bytes and removing what
        // is not subscribed are decoded and then refused with a generic error. A zero byte in the
        // label, a missing first byte and a trailing byte already make the command invalid.
        const struct {
                const char *name;
                std::string payload;
                vsl_ipc_proto_status status;
        } refused[] = {
            {"sub-add", sub_add_payload(&weather, "again"),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"sub-add", sub_add_payload(&v5, ""),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"sub-add", sub_add_payload(&fresh, "two\nlines"),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"sub-add", sub_add_payload(&fresh, std::string(1025, 'x')),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"sub-add", sub_add_payload(&fresh, std::string("a\0b", 3)),
             VSL_IPC_PROTO_STATUS_INVALID_COMMAND},
            {"sub-add", sub_add_payload(&v5, "").substr(1),
             VSL_IPC_PROTO_STATUS_INVALID_COMMAND},
            {"sub-remove", address_payload(&v5),
             VSL_IPC_PROTO_STATUS_GENERIC_ERROR},
            {"sub-remove", address_payload(&news) + "x",
             VSL_IPC_PROTO_STATUS_INVALID_COMMAND},
        };
        for (const auto &c : refused) {
                SCOPED_TRACE(testing::PrintToString(c.payload));
                response r = command(c.name, c.payload);
                EXPECT_EQ(r.status, c.status);
                EXPECT_FALSE(r.detail.empty());
        }
        // The whole list is compared again, so a refused command that changed a label or the order
        // would be noticed too.
        EXPECT_EQ(list_text(command("sub-list")), listed);

        response r = command("sub-remove", address_payload(&news));
        EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_SUCCESS) << r.detail;
        EXPECT_EQ(list_text(command("sub-list")),
                  weather_text + " Weather \xc3\xa9\n");
        std::ifstream again(dir.file("data/subscriptions.dat"));
        saved.assign((std::istreambuf_iterator<char>(again)),
                     std::istreambuf_iterator<char>());
        EXPECT_EQ(saved.find(news_text), std::string::npos) << saved;
}

// Subscriptions and chans change only when their files say so; the tool
// hears why not otherwise.
TEST_F(VslIpc, ChangesWhoseWritesFailAreAnsweredWithTheirReason)
{
        vsl_address address;
        ASSERT_TRUE(vsl_address_decode(
            &address, "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"));
        const struct {
                const char *file;
                const char *command;
                std::string payload;
                const char *list;
        } cases[] = {
            {"keys.dat", "chan-join", chan_join_payload("general", nullptr),
             "chan-list"},
            {"subscriptions.dat", "sub-add", sub_add_payload(&address, ""),
             "sub-list"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.command);
                std::string path = dir.file(std::string("data/") + c.file);
                // Needs the path to be free: the test creates no key and no subscription
                // beforehand, so neither file exists yet. The later rename() onto the directory
                // then fails, as the answer has to report.
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                ASSERT_EQ(mkdir((path + "/x").c_str(), 0700), 0);

                response r = command(c.command, c.payload);
                EXPECT_EQ(r.status, VSL_IPC_PROTO_STATUS_GENERIC_ERROR);
                EXPECT_EQ(r.detail, "Error renaming " + path + ".tmp to " +
                                        path + ": Is a directory");
                // The list is empty again after the failed write, so the change was not kept in
                // memory alone.
                EXPECT_EQ(list_text(command(c.list)), "");
        }
}
