/*
 * Lets a test play a Bitmessage peer by hand over loopback. Free functions build payloads as plain
 * byte vectors, frame() wraps one in a command, and the socket class writes it out. What comes
 * back goes from the socket into a raw buffer, from there into a list of complete commands, and
 * the waiting methods consume that list by moving one index forward. The waits run the main loop
 * between attempts, so the code being talked to can live on the same thread as the test.
 */
#ifndef VSL_CONNECTION_TEST_H
#define VSL_CONNECTION_TEST_H

// Scripted Bitmessage peers for the connection and network tests: a raw
// loopback socket driven by hand, with helpers to frame commands and
// collect what vossel sends back.

#include "vsl-buffer.h"
#include "vsl-main-context.h"
#include "vsl-proto.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vsl_peer_test
{

using bytes = std::vector<uint8_t>;

// One complete command taken off the wire: its name without the zero padding and its payload
// without the 24-byte header.
struct command {
        std::string name;
        bytes payload;
};

// The payload goes in between the begin and end calls, and the result is copied out before the
// scratch buffer is destroyed, so the caller owns plain bytes.
inline bytes frame(const char *name, const bytes &payload)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_begin_command(&buf, name);
        vsl_buffer_append(&buf, payload.data(), payload.size());
        vsl_proto_end_command(&buf, 0);
        bytes out(buf.data, buf.data + buf.length);
        vsl_buffer_destroy(&buf);
        return out;
}

// Joins fragments or framed commands in order, so that one send() can deliver several back to
// back.
inline bytes concat(std::initializer_list<bytes> parts)
{
        bytes out;
        for (const bytes &p : parts)
                out.insert(out.end(), p.begin(), p.end());
        return out;
}

// Appends 18 bytes: the host as given, then the port in big-endian order, so port 8444 becomes 20
// fc.
inline void append_netaddress(bytes &out, const uint8_t host[16], uint16_t port)
{
        out.insert(out.end(), host, host + 16);
        vsl_test_append_be(out, port, 2);
}

// Fills in the IPv4-mapped IPv6 form: ten zero bytes, two of 0xff, then the four bytes of the
// address.
inline void ipv4_host(uint8_t host[16], uint8_t a, uint8_t b, uint8_t c,
                      uint8_t d)
{
        memset(host, 0, 16);
        host[10] = host[11] = 0xff;
        host[12] = a;
        host[13] = b;
        host[14] = c;
        host[15] = d;
}

// A version payload as a peer sends it.
inline bytes version_payload(uint32_t version, uint64_t nonce,
                             const std::string &agent, uint16_t from_port,
                             int64_t timestamp, bytes streams = {1, 1})
{
        // The fields before the agent have fixed widths: 4 + 8 + 8 + 8 + 18 + 8 + 18 + 8 = 80
        // bytes. A 10-character agent with the default streams gives 80 + 1 + 10 + 2 = 93.
        bytes out;
        uint8_t host[16];
        ipv4_host(host, 127, 0, 0, 1);
        vsl_test_append_be(out, version, 4);
        vsl_test_append_be(out, 1, 8);
        vsl_test_append_be(out, static_cast<uint64_t>(timestamp), 8);
        vsl_test_append_be(out, 1, 8);
        append_netaddress(out, host, 8444);
        vsl_test_append_be(out, 1, 8);
        append_netaddress(out, host, from_port);
        vsl_test_append_be(out, nonce, 8);
        // A single byte is a whole var_int only up to 252, so the agent must not be longer than
        // that.
        out.push_back(static_cast<uint8_t>(agent.size()));
        out.insert(out.end(), agent.begin(), agent.end());
        // The stream list arrives already encoded, count first: the default {1, 1} means one
        // stream, number 1.
        out.insert(out.end(), streams.begin(), streams.end());
        return out;
}

// The count is one byte here too, which limits a list to 252 hashes. The lengths of the hashes are
// not checked.
inline bytes hash_list(const std::vector<bytes> &hashes)
{
        bytes out;
        out.push_back(static_cast<uint8_t>(hashes.size()));
        for (const bytes &h : hashes)
                out.insert(out.end(), h.begin(), h.end());
        return out;
}

// An entry takes 8 + 4 + 8 + 18 = 38 bytes and has no count in front; whoever builds an addr
// payload adds that.
inline bytes addr_entry(int64_t timestamp, uint32_t stream, uint64_t services,
                        const uint8_t host[16], uint16_t port)
{
        bytes out;
        vsl_test_append_be(out, static_cast<uint64_t>(timestamp), 8);
        vsl_test_append_be(out, stream, 4);
        vsl_test_append_be(out, services, 8);
        append_netaddress(out, host, port);
        return out;
}

inline sockaddr_in loopback_address(uint16_t port)
{
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        return sin;
}

// A listening loopback socket on a port the system chooses.
inline int listen_loopback(uint16_t *port)
{
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = loopback_address(0);
        socklen_t len = sizeof sin;
        // The chain stops at the first call that fails, so errno still belongs to that call when
        // it is reported. getsockname replaces the 0 that bind was given with the port actually
        // chosen.
        if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&sin), len) ||
            listen(fd, 16) ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len)) {
                ADD_FAILURE() << "loopback listen failed: " << strerror(errno);
                if (fd != -1)
                        close(fd);
                return -1;
        }
        *port = ntohs(sin.sin_port);
        return fd;
}

// Reads the flags first so that the others are kept; a second call on the same descriptor changes
// nothing.
inline void set_nonblock(int fd)
{
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A raw socket driven by the test. Reading runs the default main loop so
// that vossel's side makes progress meanwhile.
class scripted_peer
{
      public:
        // Takes ownership of the descriptor. It has to be non-blocking because reads and writes
        // happen inside main loop predicates, where a blocking call would also stop the side being
        // waited for.
        explicit scripted_peer(int fd_ = -1) : fd(fd_)
        {
                if (fd >= 0)
                        set_nonblock(fd);
        }
        ~scripted_peer() { close_socket(); }
        // Two copies would both close the same descriptor.
        scripted_peer(const scripted_peer &) = delete;
        scripted_peer &operator=(const scripted_peer &) = delete;

        // Connects to 127.0.0.1:port.
        static int connect_to(uint16_t port)
        {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in sin = loopback_address(port);
                // The socket still blocks here, but the kernel completes a loopback connection
                // through the listener's backlog, without waiting for the other side to call
                // accept.
                if (connect(s, reinterpret_cast<sockaddr *>(&sin),
                            sizeof sin)) {
                        ADD_FAILURE() << "connect failed: " << strerror(errno);
                        close(s);
                        return -1;
                }
                return s;
        }

        // Waits (running the main loop) for a connection on lfd.
        static int accept_from(int lfd, int timeout_ms = 5000)
        {
                int s = -1;
                // A blocking accept would stall the predicate, and the loop could not make the
                // connection that is awaited.
                set_nonblock(lfd);
                vsl_test_run_until(
                    nullptr,
                    [&] {
                            s = accept(lfd, nullptr, nullptr);
                            return s >= 0;
                    },
                    timeout_ms);
                return s;
        }

        // Resetting fd makes a second call do nothing, so a test may close early and leave the
        // rest to the destructor.
        void close_socket()
        {
                if (fd >= 0)
                        close(fd);
                fd = -1;
        }

        // Writes everything, running the main loop while the socket is
        // full.
        void send(const bytes &data)
        {
                // Kept outside the predicate so that each attempt resumes where the last one
                // stopped: if 600 of 1000 bytes were taken, the next write starts at offset 600.
                size_t done = 0;
                vsl_test_run_until(
                    nullptr,
                    [&] {
                            while (done < data.size()) {
                                    ssize_t n = write(fd, data.data() + done,
                                                      data.size() - done);
                                    // A full socket and a broken one both end up here and are
                                    // tried again, so a lasting error shows up as the size
                                    // mismatch below once the time is over.
                                    if (n <= 0)
                                            return false;
                                    done += static_cast<size_t>(n);
                            }
                            return true;
                    },
                    10000);
                EXPECT_EQ(done, data.size());
        }

        void send_command(const char *name, const bytes &payload = {})
        {
                send(frame(name, payload));
        }

        // Reads what is there without blocking and splits off complete
        // commands. Returns false once the other side has closed.
        bool pump()
        {
                uint8_t chunk[65536];
                for (;;) {
                        ssize_t n = read(fd, chunk, sizeof chunk);
                        if (n > 0) {
                                in.insert(in.end(), chunk, chunk + n);
                                continue;
                        }
                        // Only an orderly end of stream marks the peer closed. A read error,
                        // including the usual one for no data, just ends the reading.
                        if (n == 0)
                                closed = true;
                        break;
                }
                size_t pos = 0;
                // The header is magic (4), name (12), length (4) and checksum (4). The subtraction
                // cannot wrap, because pos only moves past commands that have arrived whole.
                while (in.size() - pos >= 24) {
                        const uint8_t *h = in.data() + pos;
                        uint32_t length = vsl_proto_get_32(h + 16);
                        if (in.size() - pos < 24 + length)
                                break;
                        command c;
                        // A 12-character name fills its field and has no terminating zero, so the
                        // search for the end is bounded.
                        c.name.assign(
                            reinterpret_cast<const char *>(h + 4),
                            strnlen(reinterpret_cast<const char *>(h + 4), 12));
                        c.payload.assign(h + 24, h + 24 + length);
                        received.push_back(std::move(c));
                        pos += 24 + length;
                }
                // What is left is the start of an incomplete command, which the next call
                // continues.
                in.erase(in.begin(), in.begin() + pos);
                return !closed;
        }

        // Runs the loop until a command called `name` has arrived and hands
        // over the first one not taken yet.
        bool wait_for(const std::string &name, command *out = nullptr,
                      int timeout_ms = 5000)
        {
                bool found = vsl_test_run_until(
                    nullptr,
                    [&] {
                            pump();
                            for (size_t i = taken; i < received.size(); i++)
                                    if (received[i].name == name)
                                            return true;
                            return false;
                    },
                    timeout_ms);
                if (!found)
                        return false;
                for (size_t i = taken; i < received.size(); i++) {
                        if (received[i].name == name) {
                                if (out)
                                        *out = received[i];
                                // Commands passed over on the way are taken as well: after inv,
                                // addr, object, a wait for object means that inv can no longer be
                                // waited for.
                                taken = i + 1;
                                return true;
                        }
                }
                return false;
        }

        bool wait_closed(int timeout_ms = 5000)
        {
                return vsl_test_run_until(
                    nullptr, [&] { return !pump(); }, timeout_ms);
        }

        // Runs the loop a little and returns the names that arrived.
        std::vector<std::string> settle(int timeout_ms = 100)
        {
                // The predicate never holds, so this lasts the full timeout, which lets a test
                // show that something did not arrive.
                vsl_test_run_until(
                    nullptr,
                    [&] {
                            pump();
                            return false;
                    },
                    timeout_ms);
                std::vector<std::string> names;
                for (size_t i = taken; i < received.size(); i++)
                        names.push_back(received[i].name);
                taken = received.size();
                return names;
        }

        int fd;
        bytes in;
        // Everything received so far, in order; nothing is removed, so a test can look back behind
        // taken.
        std::vector<command> received;
        size_t taken = 0;
        bool closed = false;
};

} // namespace vsl_peer_test

#endif
