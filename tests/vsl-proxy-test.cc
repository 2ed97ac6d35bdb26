/*
 * Tests the client half of a SOCKS5 negotiation at three levels: on buffers filled by hand, over
 * loopback sockets against a scripted server thread, and through a real microsocks process. The
 * proxy object does no socket work here. It queues what is to be sent in one buffer, consumes
 * replies from another, and leaves whatever follows the negotiation for the caller. In the socket
 * tests the main loop's poll callback moves the bytes, while the other end runs in its own thread.
 * What that thread recorded may be read only after it has been joined.
 */
#include "vsl-proxy.h"

#include "vsl-connection-test.h"
#include "vsl-main-context.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

using bytes = std::vector<uint8_t>;

// A text that fails to parse is recorded as a failure but doesn't stop the test, since gtest's
// ASSERT macros can't be used in a function that returns a value.
vsl_netaddress address_from(const char *text)
{
        vsl_netaddress address;
        EXPECT_TRUE(vsl_netaddress_from_string(&address, text, 8444)) << text;
        return address;
}

bytes contents(const vsl_buffer *buf)
{
        return bytes(buf->data, buf->data + buf->length);
}

bytes concat(std::initializer_list<bytes> parts)
{
        bytes all;
        for (const bytes &p : parts)
                all.insert(all.end(), p.begin(), p.end());
        return all;
}

// Version 5, one method offered, method 0 (no authentication).
const bytes greeting = {0x05, 0x01, 0x00};
const bytes method_ok = {0x05, 0x00};
const bytes ipv4_request = {0x05, 0x01, 0x00, 0x01, 0xc0,
                            0x00, 0x02, 0x07, 0x20, 0xfc};
const bytes ipv4_reply = {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x1f, 0x90};

// A refusal of full length with an all-zero IPv4 address, so the code is the only thing wrong with
// it and the proxy isn't left waiting for more bytes.
bytes reply_with_code(uint8_t code)
{
        return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

using vsl_peer_test::listen_loopback;
using vsl_peer_test::loopback_address;

// One connection within a few seconds, or -1.
int accept_one(int listener)
{
        // The limit keeps a server thread from blocking for good, and with it the join, when no
        // client ever connects.
        pollfd pfd = {listener, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0)
                return -1;
        return accept(listener, nullptr, nullptr);
}

// A blocking connection to a loopback port, or -1.
int connect_loopback(uint16_t port)
{
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = loopback_address(port);
        if (fd >= 0 &&
            connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
                // A failed attempt must not keep its descriptor: port_accepts() may come through
                // here many times while a server starts.
                close(fd);
                fd = -1;
        }
        return fd;
}

// A proxy over two buffers the test fills by hand.
struct buffer_pair {
        // The proxy reads replies from in and queues requests in out. It keeps pointers to both,
        // as later calls pass only the proxy, so this struct must stay where it was built.
        vsl_buffer in, out;
        vsl_proxy *proxy;

        explicit buffer_pair(const char *destination)
        {
                // Both buffers must be ready before vsl_proxy_new(), which already puts the
                // greeting in out.
                vsl_buffer_init(&in);
                vsl_buffer_init(&out);
                vsl_netaddress dst = address_from(destination);
                proxy = vsl_proxy_new(&dst, &in, &out);
        }
        ~buffer_pair()
        {
                // The proxy goes before the buffers it points to.
                vsl_proxy_free(proxy);
                vsl_buffer_destroy(&in);
                vsl_buffer_destroy(&out);
        }
        void feed(const bytes &b)
        {
                vsl_buffer_append(&in, b.data(), b.size());
        }
};

} // namespace

TEST(VslProxy, RequestsCarryTheDestination)
{
        // Nothing drains out in this test, so it collects everything sent so far: the greeting as
        // soon as the proxy exists, then the request right behind it once the method reply has
        // been processed.
        buffer_pair ipv4("192.0.2.7:8444");
        EXPECT_EQ(contents(&ipv4.out), greeting);
        EXPECT_FALSE(vsl_proxy_is_connected(ipv4.proxy));
        ipv4.feed(method_ok);
        ASSERT_TRUE(vsl_proxy_process_commands(ipv4.proxy, nullptr));
        EXPECT_EQ(contents(&ipv4.out), concat({greeting, ipv4_request}));
        EXPECT_EQ(ipv4.in.length, 0u);

        buffer_pair ipv6("[2001:db8::1]:8080");
        ipv6.feed(method_ok);
        ASSERT_TRUE(vsl_proxy_process_commands(ipv6.proxy, nullptr));
        // Address type 4 is followed by 16 address bytes and the port, 0x1f90 = 8080, making 22
        // bytes where the IPv4 request has 10.
        bytes ipv6_request = {0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8,
                              0,    0,    0,    0,    0,    0,    0,    0,
                              0,    0,    0,    0x01, 0x1f, 0x90};
        EXPECT_EQ(contents(&ipv6.out), concat({greeting, ipv6_request}));
}

TEST(VslProxy, WholeNegotiationInOneReadLeavesPeerBytes)
{
        buffer_pair p("192.0.2.7:8444");
        const bytes peer = {0xe9, 0xbe, 0xb4, 0xd9};
        // 2 + 10 + 4 bytes are fed at once. A single call has to work through both replies and
        // stop exactly at the end of the second, leaving the last 4.
        p.feed(concat({method_ok, ipv4_reply, peer}));
        ASSERT_TRUE(vsl_proxy_process_commands(p.proxy, nullptr));
        EXPECT_TRUE(vsl_proxy_is_connected(p.proxy));
        EXPECT_EQ(contents(&p.in), peer);

        // Once connected nothing more is consumed.
        ASSERT_TRUE(vsl_proxy_process_commands(p.proxy, nullptr));
        EXPECT_EQ(contents(&p.in), peer);
}

TEST(VslProxy, PartialRepliesWait)
{
        // Address type 4 with 16 bytes of 0xab and a two-byte port: 22 bytes against 10 for IPv4,
        // so the proxy must take the length from the address type.
        const bytes ipv6_reply =
            concat({{0x05, 0x00, 0x00, 0x04}, bytes(16, 0xab), {0x12, 0x34}});
        for (const bytes *reply : {&ipv4_reply, &ipv6_reply}) {
                SCOPED_TRACE(reply->size());
                buffer_pair p("192.0.2.7:8444");
                const bytes all = concat({method_ok, *reply});
                // Feeds one byte for each call. An incomplete reply has to count as success
                // without being connected. For IPv4 that holds after each of the first 11 bytes,
                // and only the twelfth completes the negotiation.
                for (size_t i = 0; i < all.size(); i++) {
                        ASSERT_FALSE(vsl_proxy_is_connected(p.proxy)) << i;
                        p.feed({all[i]});
                        ASSERT_TRUE(
                            vsl_proxy_process_commands(p.proxy, nullptr));
                }
                EXPECT_TRUE(vsl_proxy_is_connected(p.proxy));
                EXPECT_EQ(p.in.length, 0u);
        }
}

namespace
{

// One negotiation that must fail: what the server sends at each step, and the error the client
// must end up with.
struct refusal {
        const char *name;
        bytes method_reply;
        bytes reply; // empty when the method reply already fails
        enum vsl_proxy_error code;
        const char *message;
};

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Codes 1 to 8 each have their own error, and 9 is the first that falls through to the
// unknown one. Messages are compared character for character, so rewording one in the proxy means
// changing it here too.
const std::vector<refusal> &refusals()
{
        static const std::vector<refusal> cases = {
            {"method version",
             {0x04, 0x00},
             {},
             VSL_PROXY_ERROR_BAD_PROTOCOL,
             "Proxy server replied with an invalid version"},
            {"method FF",
             {0x05, 0xff},
             {},
             VSL_PROXY_ERROR_NO_AUTHENTICATION_UNSUPPORTED,
             "Proxy server doesn't support no authentication"},
            {"method 02",
             {0x05, 0x02},
             {},
             VSL_PROXY_ERROR_BAD_PROTOCOL,
             "Invalid authentication method selected by proxy server"},
            {"reply version",
             method_ok,
             {0x04, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
             VSL_PROXY_ERROR_BAD_PROTOCOL,
             "Proxy server replied with an invalid version"},
            {"code 1", method_ok, reply_with_code(1),
             VSL_PROXY_ERROR_GENERAL_SOCKS_SERVER_FAILURE,
             "General SOCKS server failure"},
            {"code 2", method_ok, reply_with_code(2),
             VSL_PROXY_ERROR_CONNECTION_NOT_ALLOWED_BY_RULESET,
             "Connection not allowed by ruleset"},
            {"code 3", method_ok, reply_with_code(3),
             VSL_PROXY_ERROR_NETWORK_UNREACHABLE, "Network unreachable"},
            {"code 4", method_ok, reply_with_code(4),
             VSL_PROXY_ERROR_HOST_UNREACHABLE, "Host unreachable"},
            {"code 5", method_ok, reply_with_code(5),
             VSL_PROXY_ERROR_CONNECTION_REFUSED, "Connection refused"},
            {"code 6", method_ok, reply_with_code(6),
             VSL_PROXY_ERROR_TTL_EXPIRED, "TTL expired"},
            {"code 7", method_ok, reply_with_code(7),
             VSL_PROXY_ERROR_COMMAND_NOT_SUPPORTED, "Command not supported"},
            {"code 8", method_ok, reply_with_code(8),
             VSL_PROXY_ERROR_ADDRESS_TYPE_NOT_SUPPORTED,
             "Address type not supported"},
            {"code 9", method_ok, reply_with_code(9), VSL_PROXY_ERROR_UNKNOWN,
             "Proxy reported an unknown error code"},
            // A domain name as bound address: 4 header bytes and the
            // port are all that is waited for.
            {"domain bound address",
             method_ok,
             {0x05, 0x00, 0x00, 0x03, 0x00, 0x00},
             VSL_PROXY_ERROR_BAD_PROTOCOL,
             "Proxy replied wit an unknown address type"},
        };
        return cases;
}

// A proxy on a loopback socket that checks what it is sent and answers
// from a script.
struct scripted_proxy {
        int listener = -1;
        uint16_t port = 0;
        std::thread thread;
        // Written by the server thread without a lock. Read them only after stop() has joined it.
        bytes got_greeting, got_request;

        // The socket is listening before the thread starts, so a client may connect right after
        // this returns, even if the thread hasn't reached accept yet.
        void start(const bytes &method_reply, const bytes &reply,
                   const bytes &after)
        {
                listener = listen_loopback(&port);
                ASSERT_GE(listener, 0);
                // The byte vectors are captured by copy, because the caller's may be temporaries
                // that are gone before the thread uses them. The object itself is captured by
                // pointer and must not move while the thread runs.
                thread = std::thread(
                    [=, this] { serve(method_reply, reply, after); });
        }

        // Reads exactly n bytes, giving up after a few seconds.
        static bytes read_n(int fd, size_t n)
        {
                // A result shorter than n means a timeout, the end of the stream or a read error.
                // The time limit applies to each wait, not to the whole read.
                bytes got;
                while (got.size() < n) {
                        pollfd pfd = {fd, POLLIN, 0};
                        if (poll(&pfd, 1, 5000) <= 0)
                                break;
                        uint8_t buf[64];
                        // Never asks for more than is still missing, so bytes of the next message
                        // stay in the socket for the next call.
                        ssize_t r =
                            read(fd, buf, std::min(sizeof buf, n - got.size()));
                        if (r <= 0)
                                break;
                        got.insert(got.end(), buf, buf + r);
                }
                return got;
        }

        void serve(const bytes &method_reply, const bytes &reply,
                   const bytes &after)
        {
                int fd = accept_one(listener);
                if (fd < 0)
                        return;
                got_greeting = read_n(fd, greeting.size());
                (void)!write(fd, method_reply.data(), method_reply.size());
                // After a bad method reply the client sends no request, so waiting for one would
                // only run into the timeout. got_request then stays empty.
                if (!reply.empty()) {
                        got_request = read_n(fd, ipv4_request.size());
                        // Sent in one write so that the peer's bytes can reach the client together
                        // with the end of the reply.
                        bytes out = concat({reply, after});
                        (void)!write(fd, out.data(), out.size());
                }
                // Hold the line until the client has made up its mind.
                read_n(fd, 1);
                close(fd);
        }

        // Joins before closing, because the thread may still be polling the listener. A second
        // call does nothing, which lets a test stop the server early and the destructor run
        // afterwards. The destructor has to join: destroying a std::thread that is still joinable
        // ends the process.
        void stop()
        {
                if (thread.joinable())
                        thread.join();
                if (listener >= 0)
                        close(listener);
                listener = -1;
        }
        ~scripted_proxy() { stop(); }
};

// The client half: what a connection does with the proxy over a socket,
// driven by a real main loop.
struct client {
        int fd = -1;
        vsl_buffer in, out;
        vsl_proxy *proxy = nullptr;
        vsl_main_context_source *source = nullptr;
        vsl_error *error = nullptr;
        // Means only that the negotiation is over: connected, refused, or cut off by the end of
        // the stream or a read error. Look at error and the proxy to tell which.
        bool done = false;

        client() { vsl_buffer_init(&in), vsl_buffer_init(&out); }
        ~client()
        {
                // The source goes first, since its callback uses this object and the descriptor,
                // which is closed last.
                if (source)
                        vsl_main_context_remove_source(source);
                vsl_proxy_free(proxy);
                vsl_buffer_destroy(&in);
                vsl_buffer_destroy(&out);
                vsl_error_free(error);
                if (fd >= 0)
                        close(fd);
        }

        // Asks for writability only while something is queued. An idle socket is nearly always
        // writable, so asking all the time would keep the loop spinning. Call this after anything
        // that may add to out.
        void update_flags()
        {
                int flags = VSL_MAIN_CONTEXT_POLL_IN;
                if (out.length)
                        flags |= VSL_MAIN_CONTEXT_POLL_OUT;
                vsl_main_context_modify_poll(
                    source, static_cast<vsl_main_context_poll_flags>(flags));
        }

        static void poll_cb(vsl_main_context_source *, int fd,
                            vsl_main_context_poll_flags flags, void *user_data)
        {
                auto *c = static_cast<client *>(user_data);
                if ((flags & VSL_MAIN_CONTEXT_POLL_OUT) && c->out.length) {
                        ssize_t w = write(fd, c->out.data, c->out.length);
                        if (w > 0) {
                                // A write may take only part of the queue: with 10 bytes queued
                                // and 4 written, the other 6 move to the front and wait for the
                                // next round.
                                memmove(c->out.data, c->out.data + w,
                                        c->out.length - w);
                                c->out.length -= w;
                        }
                }
                // An error condition also goes through read(), so that a broken connection shows
                // up as a result of 0 or less and ends the wait.
                if (flags &
                    (VSL_MAIN_CONTEXT_POLL_IN | VSL_MAIN_CONTEXT_POLL_ERROR)) {
                        uint8_t buf[256];
                        ssize_t r = read(fd, buf, sizeof buf);
                        if (r <= 0) {
                                c->done = true;
                                return;
                        }
                        vsl_buffer_append(&c->in, buf, r);
                        // Once connected this call consumes nothing, so tunnelled data simply
                        // piles up in in for the test to inspect.
                        if (!vsl_proxy_process_commands(c->proxy, &c->error) ||
                            vsl_proxy_is_connected(c->proxy))
                                c->done = true;
                }
                // Processing the method reply queues the request, and without new flags the loop
                // would never be told to send it.
                c->update_flags();
        }

        // On failure proxy and source stay null, so callers must not go on to use them.
        bool connect_to(vsl_main_context *mc, uint16_t port,
                        const vsl_netaddress &dst)
        {
                fd = connect_loopback(port);
                if (fd < 0)
                        return false;
                // Set only after the blocking connect has finished, so the callback never meets a
                // half-open connection.
                fcntl(fd, F_SETFL, O_NONBLOCK);
                proxy = vsl_proxy_new(&dst, &in, &out);
                source = vsl_main_context_add_poll(
                    mc, fd, VSL_MAIN_CONTEXT_POLL_IN, poll_cb, this);
                // The greeting is already queued but the source was added for input only. Without
                // this it would never be sent, and both sides would wait for each other.
                update_flags();
                return true;
        }
};

} // namespace

TEST(VslProxy, ScriptedProxyOverLoopback)
{
        vsl_main_context *mc = vsl_main_context_new();
        const vsl_netaddress dst = address_from("192.0.2.7:8444");

        {
                SCOPED_TRACE("success");
                const bytes peer = {'v', 'e', 'r'};
                scripted_proxy server;
                server.start(method_ok, ipv4_reply, peer);
                // Declared after the server and so destroyed before it. If an assertion leaves the
                // block early, the client's socket is closed first, which releases the server
                // thread before it is joined.
                client c;
                ASSERT_TRUE(c.connect_to(mc, server.port, dst));
                EXPECT_TRUE(vsl_test_run_until(
                    mc, [&] { return c.done; }, 5000));
                EXPECT_EQ(c.error, nullptr);
                EXPECT_TRUE(vsl_proxy_is_connected(c.proxy));
                // The peer's bytes may come in the same read or the next.
                EXPECT_TRUE(vsl_test_run_until(
                    mc, [&] { return c.in.length >= peer.size(); }, 5000));
                EXPECT_EQ(contents(&c.in), peer);
                vsl_main_context_remove_source(c.source);
                // Keeps the destructor from removing the source a second time.
                c.source = nullptr;
                // Ends the server's last read at once. Otherwise the join in stop() would last
                // until that read times out.
                shutdown(c.fd, SHUT_RDWR);
                server.stop();
                EXPECT_EQ(server.got_greeting, greeting);
                EXPECT_EQ(server.got_request, ipv4_request);
        }

        for (const refusal &r : refusals()) {
                SCOPED_TRACE(r.name);
                scripted_proxy server;
                server.start(r.method_reply, r.reply, {});
                client c;
                ASSERT_TRUE(c.connect_to(mc, server.port, dst));
                EXPECT_TRUE(vsl_test_run_until(
                    mc, [&] { return c.done; }, 5000));
                // Has to be an ASSERT, as the error is dereferenced below.
                ASSERT_NE(c.error, nullptr);
                // Error domains are told apart by address, not by content.
                EXPECT_EQ(c.error->domain, &vsl_proxy_error);
                EXPECT_EQ(c.error->code, r.code);
                EXPECT_STREQ(c.error->message, r.message);
                EXPECT_FALSE(vsl_proxy_is_connected(c.proxy));
                vsl_main_context_remove_source(c.source);
                c.source = nullptr;
                shutdown(c.fd, SHUT_RDWR);
                server.stop();
                EXPECT_EQ(server.got_greeting, greeting);
                if (!r.reply.empty()) {
                        EXPECT_EQ(server.got_request, ipv4_request);
                }
        }

        vsl_main_context_free(mc);
}

namespace
{

// Takes a port by listening on it, then lets it go again so that the server about to be started
// can bind it.
uint16_t free_loopback_port()
{
        uint16_t port = 0;
        int fd = listen_loopback(&port);
        if (fd >= 0)
                close(fd);
        return port;
}

// Uses up a connection on the other side, so it doesn't suit scripted_proxy, which accepts only
// one.
bool port_accepts(uint16_t port)
{
        int fd = connect_loopback(port);
        if (fd >= 0)
                close(fd);
        return fd >= 0;
}

} // namespace

TEST(VslProxy, TunnelThroughARealSocksServer)
{
        const char *server_path = "/usr/bin/microsocks";
        if (access(server_path, X_OK) != 0)
                GTEST_SKIP() << "microsocks is not installed";

        uint16_t port = free_loopback_port();
        std::string port_text = std::to_string(port);
        // The array borrows the characters of port_text, which must therefore outlive the spawn
        // call.
        const char *argv[] = {server_path,       "-i",   "127.0.0.1", "-p",
                              port_text.c_str(), nullptr};
        pid_t pid;
        // posix_spawn() returns the error number itself, hence the comparison with 0. Past this
        // point the test uses only non-fatal checks, so that it always gets to stopping the child
        // and joining the thread.
        ASSERT_EQ(posix_spawn(&pid, server_path, nullptr, nullptr,
                              const_cast<char **>(argv), environ),
                  0);
        bool up = false;
        // The spawn returns before the child is listening, so this tries up to 200 times with 10
        // ms pauses, about two seconds.
        for (int i = 0; i < 200 && !up; i++) {
                up = port_accepts(port);
                if (!up)
                        std::this_thread::sleep_for(
                            std::chrono::milliseconds(10));
        }

        // The destination: a loopback listener that answers "pong" to
        // "ping".
        uint16_t dst_port = 0;
        int listener = listen_loopback(&dst_port);
        bool listening = listener >= 0;
        std::string dst_text = "127.0.0.1:" + std::to_string(dst_port);
        bytes got_at_destination;
        // Captures locals by reference, which works because the thread is joined before the test
        // returns.
        std::thread destination([&] {
                int fd = listening ? accept_one(listener) : -1;
                if (fd < 0)
                        return;
                got_at_destination = scripted_proxy::read_n(fd, 4);
                (void)!write(fd, "pong", 4);
                scripted_proxy::read_n(fd, 1);
                close(fd);
        });

        EXPECT_TRUE(up);
        EXPECT_TRUE(listening);
        vsl_main_context *mc = vsl_main_context_new();
        {
                client c;
                // connect_to() runs only if both servers are ready. Otherwise the test skips the
                // tunnel but still cleans up.
                bool connected =
                    up && listening &&
                    c.connect_to(mc, port, address_from(dst_text.c_str()));
                EXPECT_TRUE(connected);
                if (connected) {
                        EXPECT_TRUE(vsl_test_run_until(
                            mc, [&] { return c.done; }, 5000));
                }
                if (connected && vsl_proxy_is_connected(c.proxy)) {
                        EXPECT_EQ(c.error, nullptr);
                        // With the negotiation over, out is just a send queue. The poll asks only
                        // for input by now, so the flags must be updated for the ping to leave.
                        vsl_buffer_append(&c.out, "ping", 4);
                        c.update_flags();
                        EXPECT_TRUE(vsl_test_run_until(
                            mc, [&] { return c.in.length >= 4; }, 5000));
                        EXPECT_EQ(
                            std::string(reinterpret_cast<char *>(c.in.data),
                                        c.in.length),
                            "pong");
                } else {
                        ADD_FAILURE() << "no tunnel";
                }
                if (c.fd >= 0)
                        shutdown(c.fd, SHUT_RDWR);
        }
        vsl_main_context_free(mc);

        // When the child ends, its connection to the destination closes too, which ends that
        // thread's last read. If no tunnel was made, the thread's accept gives up by itself, so
        // the join returns either way.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        destination.join();
        if (listening)
                close(listener);
        EXPECT_EQ(got_at_destination, (bytes{'p', 'i', 'n', 'g'}));
}
