/*
 * Drives a connection over real loopback sockets and checks what it reports, sends, buffers and
 * logs. A scripted peer holds the far end and writes raw frames, while a recorder listens to the
 * connection's event signal and copies each event into a list, which the tests compare once the
 * main loop has run for a while. The recorder frees the connection on a failure event and clears
 * its pointer, so anything needed afterwards, such as the remote address, has to be fetched
 * earlier. Timeout tests replace the clock before the connection is made. Store tests free the
 * connection before the store it loads from.
 */
#include "vsl-connection.h"

#include "vsl-connection-test.h"
#include "vsl-file-error.h"
#include "vsl-main-context.h"
#include "vsl-store.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace vsl_peer_test;

namespace
{

// What a listener saw of one event, copied out of the emission.
struct seen_event {
        vsl_connection_event_type type;
        // Shared by several event types: the number of hashes for inv and getdata, the number of
        // stream numbers for version. It stays 0 for the others.
        uint64_t count = 0;
        bytes data;
        bytes digest; // of an object, as the event hands it on
        vsl_netaddress address{};
        int64_t timestamp = 0;
        uint32_t version = 0;
        uint64_t nonce = 0;
        std::string user_agent;
};

// Owns the connection like the network does: frees it on failure.
struct recorder {
        // notify works back from the address of this member to the recorder around it, so it has
        // to be a direct member and the recorder has to stay where it was built.
        vsl_listener listener;
        // Null once a failure event has come. Code that runs after such an event must not reach
        // through it.
        vsl_connection *conn = nullptr;
        std::vector<seen_event> events;

        explicit recorder(vsl_connection *c) : conn(c)
        {
                listener.notify = notify;
                vsl_signal_add(vsl_connection_get_event_signal(conn),
                               &listener);
        }
        // After a failure event conn is already null here, so the same connection is not freed
        // twice.
        ~recorder() { vsl_connection_free(conn); }

        // Copies the event's fields into a seen_event, because the tests look at them long after
        // the emission is over. Returns false in exactly the cases where it has freed the
        // connection, and true otherwise.
        static bool notify(vsl_listener *l, void *data)
        {
                auto *self = reinterpret_cast<recorder *>(
                    reinterpret_cast<char *>(l) - offsetof(recorder, listener));
                auto *event = static_cast<vsl_connection_event *>(data);
                seen_event seen;
                seen.type = event->type;

                switch (event->type) {
                case VSL_CONNECTION_EVENT_CONNECT_FAILED:
                case VSL_CONNECTION_EVENT_ERROR:
                        // The event is recorded before the connection goes, so wait_events and
                        // types still see the failure as the last entry.
                        self->events.push_back(seen);
                        vsl_connection_free(self->conn);
                        self->conn = nullptr;
                        return false;
                case VSL_CONNECTION_EVENT_INV: {
                        auto *e =
                            reinterpret_cast<vsl_connection_inv_event *>(event);
                        seen.count = e->n_inventories;
                        // Hashes lie back to back, 32 bytes each, so two of them give 64 bytes of
                        // data. A count of 0 copies an empty range.
                        seen.data.assign(e->inventories,
                                         e->inventories +
                                             32 * e->n_inventories);
                        break;
                }
                case VSL_CONNECTION_EVENT_GETDATA: {
                        auto *e =
                            reinterpret_cast<vsl_connection_getdata_event *>(
                                event);
                        seen.count = e->n_hashes;
                        seen.data.assign(e->hashes,
                                         e->hashes + 32 * e->n_hashes);
                        break;
                }
                case VSL_CONNECTION_EVENT_ADDR: {
                        auto *e = reinterpret_cast<vsl_connection_addr_event *>(
                            event);
                        seen.address = e->address;
                        seen.timestamp = e->timestamp;
                        break;
                }
                case VSL_CONNECTION_EVENT_OBJECT: {
                        auto *e =
                            reinterpret_cast<vsl_connection_object_event *>(
                                event);
                        seen.data.assign(e->object_data,
                                         e->object_data +
                                             e->object_data_length);
                        seen.digest.assign(e->object_digest,
                                           e->object_digest +
                                               VSL_PROTO_SHA512_SIZE);
                        break;
                }
                case VSL_CONNECTION_EVENT_VERSION: {
                        auto *e =
                            reinterpret_cast<vsl_connection_version_event *>(
                                event);
                        seen.version = e->version;
                        seen.nonce = e->nonce;
                        seen.timestamp = e->timestamp;
                        seen.address = e->addr_from;
                        seen.count = e->stream_numbers.n_ints;
                        seen.user_agent.assign(e->user_agent.data,
                                               e->user_agent.length);
                        break;
                }
                // Events such as verack are recorded by their type alone, and the other fields
                // keep their defaults.
                default:
                        break;
                }
                self->events.push_back(seen);
                return true;
        }

        std::vector<vsl_connection_event_type> types() const
        {
                std::vector<vsl_connection_event_type> t;
                for (const seen_event &e : events)
                        t.push_back(e.type);
                return t;
        }

        // Runs the main loop until at least n events have come since the recorder was made; n is a
        // running total, not a number of new events. Since more than n may have arrived, tests
        // that care compare the whole list through types().
        bool wait_events(size_t n, int timeout_ms = 5000)
        {
                return vsl_test_run_until(
                    nullptr, [&] { return events.size() >= n; }, timeout_ms);
        }
};

// An accepted connection with the test holding the other end.
class VslConnectionTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                uint16_t port;
                lfd = listen_loopback(&port);
                // The kernel completes the handshake into the listen backlog, so one thread can
                // connect first and accept afterwards.
                int cfd = scripted_peer::connect_to(port);
                peer = std::make_unique<scripted_peer>(cfd);
                vsl_error *error = nullptr;
                vsl_connection *conn = vsl_connection_accept(lfd, &error);
                ASSERT_NE(conn, nullptr) << error->message;
                rec = std::make_unique<recorder>(conn);
        }
        // The connection is freed while the peer's socket is still open, so the peer's closing
        // cannot show up as one more failure event.
        void TearDown() override
        {
                rec.reset();
                peer.reset();
                close(lfd);
        }

        // Returns a copy that outlives the connection. It needs a live conn, so tests call it
        // before they provoke a failure.
        std::string remote()
        {
                return vsl_connection_get_remote_address_string(rec->conn);
        }

        int lfd = -1;
        std::unique_ptr<scripted_peer> peer;
        std::unique_ptr<recorder> rec;
};

bytes hash_of(int i)
{
        // The index goes into the first two bytes, low byte first, so 258 gives 2 and then 1.
        // Values from 0 to 65535 therefore give distinct hashes.
        bytes h(32, 0);
        h[0] = static_cast<uint8_t>(i);
        h[1] = static_cast<uint8_t>(i >> 8);
        h[31] = 0xaa;
        return h;
}

TEST_F(VslConnectionTest, FramesCommandsInOneReadAndAcrossReads)
{
        // Two commands in one write are both processed.
        peer->send(concat(
            {frame("verack", {}), frame("inv", hash_list({hash_of(1)}))}));
        ASSERT_TRUE(rec->wait_events(2));
        EXPECT_EQ(rec->types(),
                  (std::vector<vsl_connection_event_type>{
                      VSL_CONNECTION_EVENT_VERACK, VSL_CONNECTION_EVENT_INV}));
        EXPECT_EQ(rec->events[1].data, hash_of(1));

        // One byte at a time: nothing happens until the command is whole,
        // including while fewer than 24 header bytes are there.
        bytes inv = frame("getdata", hash_list({hash_of(2), hash_of(3)}));
        for (size_t i = 0; i + 1 < inv.size(); i++) {
                peer->send({inv[i]});
                // The loop is left to run at two telling points: after 11 bytes, with the header
                // still incomplete, and after all but the last byte.
                if (i == 10 || i == inv.size() - 2)
                        peer->settle(20);
        }
        // Still the two events from the first part, so the partial getdata was neither reported
        // nor taken for an error.
        EXPECT_EQ(rec->events.size(), 2u);
        peer->send({inv.back()});
        ASSERT_TRUE(rec->wait_events(3));
        EXPECT_EQ(rec->events[2].type, VSL_CONNECTION_EVENT_GETDATA);
        EXPECT_EQ(rec->events[2].count, 2u);
}

TEST_F(VslConnectionTest, IgnoresUnknownCommandsAndAnswersPing)
{
        // The verack goes last as a marker: once its event is in, the three commands before it
        // have been dealt with.
        peer->send(concat({frame("pong", {}), frame("bogus", {1, 2, 3}),
                           frame("ping", {}), frame("verack", {})}));
        ASSERT_TRUE(rec->wait_events(1));
        EXPECT_TRUE(peer->wait_for("pong"));
        peer->settle();
        // The ping was answered by the connection itself and raised no event, and neither did the
        // pong or the unknown command.
        EXPECT_EQ(rec->types(), (std::vector<vsl_connection_event_type>{
                                    VSL_CONNECTION_EVENT_VERACK}));
}

TEST_F(VslConnectionTest, StopsAnsweringPingsOfAPeerThatDoesNotRead)
{
        int small = 4096;
        // A small receive buffer on a peer that never reads makes the pongs pile up on the
        // connection's side soon.
        setsockopt(peer->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        bytes ping = frame("ping", {});
        bytes pings;
        // A ping without payload is a bare 24-byte header, so the flood comes to 4,800,000 bytes,
        // well above the output bound checked below.
        for (int i = 0; i < 200000; i++)
                pings.insert(pings.end(), ping.begin(), ping.end());

        size_t most = 0;
        size_t done = 0;
        vsl_test_run_until(
            nullptr,
            [&] {
                    // The flood is written from inside the condition, so writing and the main loop
                    // take turns in one thread. A write that takes nothing leaves done as it was,
                    // and the same bytes are offered on the next call.
                    ssize_t n = write(peer->fd, pings.data() + done,
                                      pings.size() - done);
                    if (n > 0)
                            done += static_cast<size_t>(n);
                    most = std::max(most, rec->conn->out_buf.length);
                    // Both parts are needed: the peer has handed over the last byte, and the
                    // connection has worked off what it had read.
                    return done == pings.size() &&
                           rec->conn->in_buf.length == 0;
            },
            20000);
        EXPECT_EQ(done, pings.size());
        // Output may pass 1 MiB by one reply at most. A pong is as long as a ping here, since both
        // are bare headers.
        EXPECT_LE(most, 1048576 + ping.size());
        // Leaving pings unanswered must not end the connection.
        EXPECT_NE(rec->conn, nullptr);
}

// A header whose length field is set to `length`.
bytes header_with_length(const char *name, uint32_t length)
{
        bytes header = frame(name, {});
        // The length is stored high byte first at offset 16: 1000000 is 0x000f4240 and becomes 00
        // 0f 42 40. The checksum stays that of an empty payload, so such a header suits tests that
        // never get as far as a checksum comparison.
        for (int i = 0; i < 4; i++)
                header[16 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
        return header;
}

TEST_F(VslConnectionTest, WaitsForTheLargestObjectInExactlyItsRoom)
{
        bytes partial =
            header_with_length("object", VSL_CONNECTION_MAX_OBJECT_LENGTH);
        // One byte short of the announced length, so the object stays incomplete and has to be
        // held in the input buffer.
        partial.resize(partial.size() + VSL_CONNECTION_MAX_OBJECT_LENGTH - 1,
                       0x77);
        peer->send(partial);
        vsl_test_run_until(
            nullptr, [&] { return rec->conn->in_buf.length == partial.size(); },
            5000);
        EXPECT_EQ(rec->conn->in_buf.length, partial.size());
        EXPECT_TRUE(rec->events.empty());
        // Not the doubled capacity a growing buffer would take.
        EXPECT_LE(rec->conn->in_buf.size, VSL_PROTO_HEADER_SIZE +
                                              VSL_CONNECTION_MAX_OBJECT_LENGTH +
                                              1024);
}

TEST_F(VslConnectionTest, SkipsUnknownCommandsWithoutBufferingThem)
{
        // The largest length there is, streamed in pieces: it is dropped as
        // it comes, and what follows is read as usual.
        peer->send(
            header_with_length("bogus", VSL_CONNECTION_MAX_PAYLOAD_LENGTH));
        // The loop below sends whole pieces of 1 MiB, so the announced length has to be a multiple
        // of that. Otherwise the last piece would run on into the verack's place and the stream
        // would lose its framing.
        bytes piece(1 << 20, 0xe9);
        size_t most = 0;
        for (uint32_t sent = 0; sent < VSL_CONNECTION_MAX_PAYLOAD_LENGTH;
             sent += piece.size()) {
                peer->send(piece);
                // Capacity is sampled rather than length, because a buffer that grew and was
                // emptied again would show a small length.
                most = std::max(most, rec->conn->in_buf.size);
        }
        peer->send(frame("verack", {}));
        // The verack can be recognized only if exactly the announced number of bytes was skipped
        // before it.
        ASSERT_TRUE(rec->wait_events(1));
        EXPECT_EQ(rec->types(), (std::vector<vsl_connection_event_type>{
                                    VSL_CONNECTION_EVENT_VERACK}));
        EXPECT_LE(most, 65536u);
}

TEST_F(VslConnectionTest, GivesBackBufferRoomAfterLargeFrames)
{
        bytes big(VSL_CONNECTION_MAX_OBJECT_LENGTH, 0x42);
        peer->send(frame("object", big));
        ASSERT_TRUE(rec->wait_events(1));
        EXPECT_EQ(rec->events[0].type, VSL_CONNECTION_EVENT_OBJECT);
        // The room taken for the large object must be gone once its event is out, not kept for the
        // life of the connection.
        EXPECT_LE(rec->conn->in_buf.size, 65536u);

        vsl_blob *blob = vsl_blob_new(big.data(), big.size());
        vsl_connection_send_blob(rec->conn, hash_of(1).data(), blob);
        // The test lets go of its reference before the loop has sent anything, so the connection
        // has to keep the contents alive by itself until they are written.
        vsl_blob_unref(blob);
        command c;
        ASSERT_TRUE(peer->wait_for("object", &c));
        EXPECT_EQ(c.payload, big);
        // The room is checked only after the buffer has drained, because while bytes are still
        // waiting it may rightly be large.
        vsl_test_run_until(
            nullptr, [&] { return rec->conn->out_buf.length == 0; }, 5000);
        EXPECT_LE(rec->conn->out_buf.size, 65536u);
}

// Every framing fault closes the connection with its own log line.
TEST(VslConnection, RejectsBadFraming)
{
        // Each line holds one %s, which the test replaces with the remote address. A line without
        // it would make the replace below throw.
        struct fault {
                const char *what;
                bytes data;
                std::string line; // after the address
        };
        bytes too_long = frame("verack", {});
        // Together with the zero bytes at 17 and 18 this reads 0x08000001, which is 128 MiB plus
        // one.
        too_long[16] = 0x08;
        too_long[19] = 0x01; // 134217729
        too_long[0] = 0;     // the length is looked at before the magic
        bytes bad_magic = frame("verack", {});
        bad_magic[0] = 0xde;
        bad_magic[1] = 0xad;
        bad_magic[2] = 0xbe;
        bad_magic[3] = 0xef;
        // Garbage is known by its header, without waiting for the payload
        // its length field announces.
        bytes garbage = header_with_length("object", 1000000);
        // Only the first two bytes change, so the log line shows 0123 followed by the last two
        // bytes of the real magic, b4d9.
        garbage[0] = 0x01;
        garbage[1] = 0x23;
        bytes bad_name = frame("verack", {});
        // The name field starts at offset 4 and the six letters of verack are followed by zero
        // padding. A letter at position 8 comes after that padding, which makes the name
        // malformed.
        bad_name[4 + 8] = 'x';
        bytes bad_sum = frame("verack", {});
        // The checksum is the start of the payload's SHA-512, and for an empty payload that is
        // cf83e135, the value expected in the log line.
        bad_sum[20] = bad_sum[21] = bad_sum[22] = bad_sum[23] = 0;
        bytes short_version = version_payload(3, 1, "x", 1, 0);
        short_version.pop_back(); // the stream list lacks its element
        // The length cases send a header and no matching payload, so they must be refused from the
        // header alone. The inv count case announces three hashes and carries two. The inv
        // overflow case announces 2^59 + 1 hashes; times 32 that is 2^64 + 32, which wraps to 32
        // in 64 bits.
        std::vector<fault> faults = {
            {"length", too_long,
             "Client %s sent a command that is too long (134217729)"},
            {"magic", bad_magic, "Invalid command magic from %s (deadbeef)"},
            {"garbage", garbage, "Invalid command magic from %s (0123b4d9)"},
            // Each command we read has its own limit.
            {"object length",
             header_with_length("object", VSL_CONNECTION_MAX_OBJECT_LENGTH + 1),
             "Client %s sent a command that is too long (1600101)"},
            {"inv length", header_with_length("inv", 1600010),
             "Client %s sent a command that is too long (1600010)"},
            {"getdata length", header_with_length("getdata", 1600010),
             "Client %s sent a command that is too long (1600010)"},
            {"addr length", header_with_length("addr", 38010),
             "Client %s sent a command that is too long (38010)"},
            {"version length", header_with_length("version", 65537),
             "Client %s sent a command that is too long (65537)"},
            {"ping length", header_with_length("ping", 65537),
             "Client %s sent a command that is too long (65537)"},
            {"name", bad_name, "Invalid command string from %s"},
            {"checksum", bad_sum,
             "Invalid checksum for verack command received from %s "
             "(00000000 != cf83e135)"},
            {"inv count", frame("inv", concat({{3}, hash_of(1), hash_of(2)})),
             "Invalid inv command received from %s"},
            {"inv overflow", frame("inv", {0xff, 0x08, 0, 0, 0, 0, 0, 0, 1}),
             "Invalid inv command received from %s"},
            {"getdata empty", frame("getdata", {}),
             "Invalid getdata command received from %s"},
            {"version short", frame("version", short_version),
             "Invalid version command received from %s"},
        };

        for (const fault &f : faults) {
                SCOPED_TRACE(f.what);
                // A fresh capture for each fault keeps a line logged by an earlier one from
                // satisfying the check.
                vsl_test_log_capture log;
                uint16_t port;
                int lfd = listen_loopback(&port);
                scripted_peer peer(scripted_peer::connect_to(port));
                recorder rec(vsl_connection_accept(lfd, nullptr));
                // Taken now, because the fault frees the connection and its address string is
                // still needed for the expected log line.
                std::string remote =
                    vsl_connection_get_remote_address_string(rec.conn);

                // A good verack follows the fault in the same write. It must not be reported,
                // since nothing after a framing fault may be read.
                peer.send(concat({f.data, frame("verack", {})}));
                ASSERT_TRUE(rec.wait_events(1));
                // Gives a wrongly processed verack time to show up before the event list is
                // compared.
                peer.settle(20);
                EXPECT_EQ(rec.types(), (std::vector<vsl_connection_event_type>{
                                           VSL_CONNECTION_EVENT_ERROR}));
                EXPECT_EQ(rec.conn, nullptr);

                std::string line = f.line;
                line.replace(line.find("%s"), 2, remote);
                EXPECT_TRUE(log.contains(line)) << log.text();
                close(lfd);
        }
}

TEST_F(VslConnectionTest, ReadsHashListsAndAddrEntries)
{
        uint8_t host[16];
        ipv4_host(host, 192, 0, 2, 7);
        // This byte is the entry count. It promises three entries, but only two complete ones
        // follow.
        bytes addrs = {3};
        addrs = concat({addrs, addr_entry(1700000000, 1, 1, host, 8444),
                        addr_entry(1700000001, 1, 1, host, 8445)});
        addrs.resize(addrs.size() + 37); // a truncated third entry

        peer->send(concat({frame("inv", {0}), frame("addr", addrs)}));
        // Entries are reported one by one as they are read, so the two good ones come out before
        // the truncated third ends the connection. The inv with a count of 0 is valid and still
        // raises an event.
        ASSERT_TRUE(rec->wait_events(4));
        EXPECT_EQ(rec->types(),
                  (std::vector<vsl_connection_event_type>{
                      VSL_CONNECTION_EVENT_INV, VSL_CONNECTION_EVENT_ADDR,
                      VSL_CONNECTION_EVENT_ADDR, VSL_CONNECTION_EVENT_ERROR}));
        EXPECT_EQ(rec->events[0].count, 0u);
        EXPECT_EQ(rec->events[1].timestamp, 1700000000);
        EXPECT_EQ(rec->events[2].address.port, 8445);
        EXPECT_EQ(memcmp(rec->events[2].address.host, host, 16), 0);
}

TEST_F(VslConnectionTest, ReadsVersionAndObject)
{
        bytes object = {1, 2, 3, 4, 5};
        // The two extra bytes after the version payload must be tolerated. They are covered by the
        // frame's checksum and lie behind the last field that is read.
        peer->send(
            concat({frame("version",
                          concat({version_payload(3, 0x1122334455667788,
                                                  "/peer:1/", 8555, 1700000000),
                                  {9, 9}})),
                    frame("object", object)}));
        ASSERT_TRUE(rec->wait_events(2));
        const seen_event &v = rec->events[0];
        EXPECT_EQ(v.type, VSL_CONNECTION_EVENT_VERSION);
        EXPECT_EQ(v.version, 3u);
        EXPECT_EQ(v.nonce, 0x1122334455667788u);
        EXPECT_EQ(v.user_agent, "/peer:1/");
        EXPECT_EQ(v.address.port, 8555);
        EXPECT_EQ(v.timestamp, 1700000000);
        EXPECT_EQ(v.count, 1u);
        EXPECT_EQ(rec->events[1].type, VSL_CONNECTION_EVENT_OBJECT);
        EXPECT_EQ(rec->events[1].data, object);
        // The checksum's digest, for the inventory hash.
        bytes digest(VSL_PROTO_SHA512_SIZE);
        vsl_proto_sha512(object.data(), object.size(), digest.data());
        EXPECT_EQ(rec->events[1].digest, digest);
}

TEST_F(VslConnectionTest, SendsVersionVerackAndBatches)
{
        vsl_connection_send_version(rec->conn, 0xabcdef0123456789, 8123);
        vsl_connection_send_verack(rec->conn);

        // 253 hashes make two commands; an empty batch sends nothing.
        vsl_connection_begin_inv(rec->conn);
        for (int i = 0; i < 253; i++)
                vsl_connection_add_inv_hash(rec->conn, hash_of(i).data());
        vsl_connection_end_inv(rec->conn);
        // The main loop does not run between here and the comparison, so nothing can be written
        // out and the length changes only if a batch adds bytes.
        size_t before = rec->conn->out_buf.length;
        vsl_connection_begin_getdata(rec->conn);
        vsl_connection_end_getdata(rec->conn);
        vsl_connection_begin_addr(rec->conn);
        vsl_connection_end_addr(rec->conn);
        EXPECT_EQ(rec->conn->out_buf.length, before);

        vsl_netaddress address{};
        ipv4_host(address.host, 192, 0, 2, 9);
        address.port = 8444;
        // A filled batch right after the empty one also shows that the empty begin and end left
        // nothing behind.
        vsl_connection_begin_addr(rec->conn);
        vsl_connection_add_addr_address(rec->conn, 1700000000, 1, 1, &address);
        vsl_connection_end_addr(rec->conn);

        command c;
        ASSERT_TRUE(peer->wait_for("version", &c));
        // version, services, timestamp, recv services, addr_recv, from
        // services, addr_from, nonce, agent, streams
        ASSERT_EQ(c.payload.size(), 4 + 8 + 8 + 8 + 18 + 8 + 18 + 8 + 13 + 2u);
        // The fields add up to 95 bytes, which gives the offsets used below: services at 4,
        // timestamp at 12, recv services at 20, addr_recv at 28, from services at 46, addr_from at
        // 54, nonce at 72, agent at 80 and streams at 93. The timestamp is not checked, as it
        // depends on the time of the run.
        EXPECT_EQ(vsl_proto_get_32(c.payload.data()), 3u);
        EXPECT_EQ(vsl_proto_get_64(c.payload.data() + 4), 1u);
        EXPECT_EQ(vsl_proto_get_64(c.payload.data() + 20), 1u);
        EXPECT_EQ(c.payload[28 + 15], 1); // addr_recv is 127.0.0.1
        EXPECT_EQ(vsl_proto_get_64(c.payload.data() + 46), 1u);
        // The sender's host is left as zeros and only its port is filled in. The host takes 16
        // bytes from offset 54, which puts the port at 70.
        EXPECT_EQ(bytes(c.payload.begin() + 54, c.payload.begin() + 70),
                  bytes(16, 0));
        EXPECT_EQ(vsl_proto_get_16(c.payload.data() + 70), 8123);
        EXPECT_EQ(vsl_proto_get_64(c.payload.data() + 72), 0xabcdef0123456789u);
        // The byte at 80 is the agent's length, 12, so the text begins at 81 and ends before the
        // two stream bytes.
        EXPECT_EQ(std::string(c.payload.begin() + 81, c.payload.end() - 2),
                  "/vossel:0.7/");
        // One stream in the list, and it is stream 1.
        EXPECT_EQ(bytes(c.payload.end() - 2, c.payload.end()), bytes({1, 1}));

        ASSERT_TRUE(peer->wait_for("verack", &c));
        EXPECT_TRUE(c.payload.empty());
        ASSERT_TRUE(peer->wait_for("inv", &c));
        // 252 is the largest count that fits in a single byte, since higher first bytes introduce
        // the longer forms. The command is therefore 1 + 252 * 32 = 8065 bytes, and the 253rd hash
        // starts a second one.
        EXPECT_EQ(c.payload.size(), 1 + 252 * 32u);
        EXPECT_EQ(c.payload[0], 252);
        EXPECT_EQ(bytes(c.payload.begin() + 1, c.payload.begin() + 33),
                  hash_of(0));
        ASSERT_TRUE(peer->wait_for("inv", &c));
        EXPECT_EQ(c.payload, concat({{1}, hash_of(252)}));
        ASSERT_TRUE(peer->wait_for("addr", &c));
        uint8_t host[16];
        ipv4_host(host, 192, 0, 2, 9);
        EXPECT_EQ(c.payload,
                  concat({{1}, addr_entry(1700000000, 1, 1, host, 8444)}));
        // Nothing else may have arrived, which also rules out an empty getdata or a second addr.
        EXPECT_EQ(peer->settle(), std::vector<std::string>{});
}

TEST_F(VslConnectionTest, SendsQueuedObjectsInOrder)
{
        bytes big(5000, 0x5a);
        vsl_blob *a = vsl_blob_new(big.data(), big.size());
        vsl_blob *b = vsl_blob_new("\x01\x02", 2);
        // The long object is queued first. The short one must wait behind it, though it could be
        // sent sooner.
        vsl_connection_send_blob(rec->conn, hash_of(1).data(), a);
        vsl_connection_send_blob(rec->conn, hash_of(2).data(), b);
        vsl_blob_unref(a);
        vsl_blob_unref(b);

        command c;
        ASSERT_TRUE(peer->wait_for("object", &c));
        EXPECT_EQ(c.payload, big);
        ASSERT_TRUE(peer->wait_for("object", &c));
        EXPECT_EQ(c.payload, bytes({1, 2}));
}

class VslConnectionClock : public VslConnectionTest
{
      protected:
        void SetUp() override
        {
                // The clock has to be in place before the base class accepts the connection,
                // because the keep-alive takes its first time from the connection's creation.
                clock.install(nullptr);
                VslConnectionTest::SetUp();
        }
        void TearDown() override
        {
                // The connection goes first, so its timers are never run against the restored
                // clock.
                VslConnectionTest::TearDown();
                clock.uninstall(nullptr);
        }
        // Moves the clock a minute at a time, letting the timers run, until
        // `done` holds; returns the minutes it took (or `limit` + 1). The
        // keep-alive ticks each minute from the connection's creation.
        int advance_until(const std::function<bool()> &done, int limit)
        {
                for (int m = 1; m <= limit; m++) {
                        clock.advance_minutes(1);
                        peer->settle(5);
                        if (done())
                                return m;
                }
                // One more than the limit cannot be mistaken for a success in the last allowed
                // minute, so the caller's comparison fails plainly.
                return limit + 1;
        }
        vsl_test_clock clock;
};

TEST_F(VslConnectionClock, KeepsAliveThenClosesIdleLink)
{
        vsl_test_log_capture log;
        // Kept for the log check at the end, when the connection is gone.
        std::string address = remote();
        bool pong = false;

        // The first tick 300 seconds or more after the last write sends a pong.
        int minutes = advance_until(
            [&] {
                    for (const command &c : peer->received)
                            pong = pong || c.name == "pong";
                    return pong;
            },
            9);
        // Ticks come at 60, 120, 180, 240 and 300 seconds, and the fifth is the first to reach
        // 300.
        EXPECT_EQ(minutes, 5);

        // Data keeps the link open; the tick 600 seconds after it closes
        // the link.
        peer->send_command("verack");
        ASSERT_TRUE(rec->wait_events(1));
        // The verack is already the first event, so the condition waits for a second one. Counting
        // starts again at the verack, and the tenth minute reaches 600 seconds.
        minutes = advance_until([&] { return rec->events.size() > 1; }, 15);
        EXPECT_EQ(minutes, 10);
        ASSERT_EQ(rec->events.size(), 2u);
        EXPECT_EQ(rec->events[1].type, VSL_CONNECTION_EVENT_ERROR);
        EXPECT_TRUE(log.contains("No data received from " + address +
                                 " for 600 seconds. Closing connection"))
            << log.text();
}

TEST_F(VslConnectionClock, ClosesALinkThatTakesNoData)
{
        vsl_test_log_capture log;
        std::string address = remote();
        int small = 4096;
        setsockopt(peer->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // 16 MiB is meant to be far more than the sockets on both sides take in, so that output is
        // left waiting.
        bytes big(16 << 20, 0x33);
        vsl_blob *blob = vsl_blob_new(big.data(), big.size());
        vsl_connection_send_blob(rec->conn, hash_of(1).data(), blob);
        vsl_blob_unref(blob);
        // Let the kernel's buffers fill up; the peer never reads.
        vsl_test_run_for(nullptr, 100);
        // Without output still waiting, the rule under test could not apply and the minutes below
        // would mean nothing.
        ASSERT_GT(rec->conn->out_buf.length, 0u);

        // The peer keeps talking, so only the output rule can end it: at
        // the first tick 600 seconds or more after the last write.
        int minutes = advance_until(
            [&] {
                    // Pings renew the time of the last received data and so hold off the idle
                    // rule. They stop at the first event, because by then the other end is closed
                    // and a write could fail.
                    if (rec->events.empty()) {
                            bytes ping = frame("ping", {});
                            ssize_t n =
                                write(peer->fd, ping.data(), ping.size());
                            EXPECT_EQ(n, static_cast<ssize_t>(ping.size()));
                    }
                    return rec->events.size() > 0;
            },
            20);
        // The exact minute depends on where the last successful write falls between two ticks,
        // hence a range.
        EXPECT_GE(minutes, 10);
        EXPECT_LE(minutes, 12);
        ASSERT_EQ(rec->types(), (std::vector<vsl_connection_event_type>{
                                    VSL_CONNECTION_EVENT_ERROR}));
        // The number of seconds is left out of the search, since it varies with the time of that
        // last write.
        EXPECT_NE(
            log.text().find("] Unable to send data to " + address + " for "),
            std::string::npos);
}

// A listener whose accept queue is full drops the handshake, so the
// connect neither succeeds nor fails: the idle rule ends it.
TEST(VslConnection, GivesUpOnAConnectThatNeverCompletes)
{
        vsl_test_clock clock;
        clock.install(nullptr);
        vsl_test_log_capture log;
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = loopback_address(0);
        socklen_t len = sizeof sin;
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sin), len), 0);
        // Backlog 0 and a few connects that fill it: the next connect's
        // handshake is never answered.
        ASSERT_EQ(listen(lfd, 0), 0);
        // The socket was bound to port 0, so the kernel chose the port and it has to be read back.
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len);
        std::vector<int> fillers;
        for (int i = 0; i < 3; i++) {
                // Non-blocking, because once the queue is full a blocking connect would hang the
                // test itself.
                int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                connect(f, reinterpret_cast<sockaddr *>(&sin), len);
                fillers.push_back(f);
        }
        // Lets the handshakes that still fit into the queue finish before the connect under test
        // is made.
        usleep(50000);

        vsl_netaddress address{};
        ipv4_host(address.host, 127, 0, 0, 1);
        address.port = ntohs(sin.sin_port);
        recorder rec(vsl_connection_connect(&address, nullptr));
        vsl_connection_send_verack(rec.conn);
        // Copied into a string here, since the failure frees the connection together with its own.
        std::string name = rec.conn->remote_address_string;
        vsl_test_run_for(nullptr, 50);
        // How many connects fit into a backlog of 0 is up to the kernel. If this one got through
        // there is no stalled connect to test. The null check comes first because a failure may
        // already have cleared conn.
        if (rec.conn && rec.conn->connect_succeeded) {
                clock.uninstall(nullptr);
                GTEST_SKIP() << "the system completed the handshake anyway";
        }

        int minutes = 0;
        while (rec.events.empty() && minutes < 20) {
                clock.advance_minutes(1);
                minutes++;
                vsl_test_run_until(
                    nullptr, [&] { return !rec.events.empty(); }, 5);
        }
        // Cleaned up before the checks, so the skip below does not leave sockets open or the clock
        // replaced.
        for (int f : fillers)
                close(f);
        close(lfd);
        clock.uninstall(nullptr);
        std::string text = log.text();
        // The kernel may give up on the connect before the connection does. Then the idle message
        // is missing and the minutes say nothing about the rule.
        if (text.find("] No data received from " + name + " for ") ==
            std::string::npos)
                GTEST_SKIP() << "the system ended the connect itself: " << text;
        EXPECT_GE(minutes, 10);
        EXPECT_LE(minutes, 12);
        // The link was never up, so the same timeout is reported as a failed connect and not as an
        // error.
        EXPECT_EQ(rec.types(), (std::vector<vsl_connection_event_type>{
                                   VSL_CONNECTION_EVENT_CONNECT_FAILED}));
}

// In a child whose every accept fails with EPROTO, as when each waiting
// connection failed in the backlog, accepting reports that none is waiting
// rather than a broken listen socket. Skipped where seccomp filters are not
// allowed.
TEST(VslConnection, PassesOverConnectionsThatFailedInTheBacklog)
{
        uint16_t port;
        int lfd = listen_loopback(&port);
        // A real connection waits in the backlog, so accept would succeed if the filter did not
        // make it fail.
        int cfd = scripted_peer::connect_to(port);

        // A seccomp filter cannot be taken off again, so it is confined to a child and the other
        // tests keep a working accept.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
                // Loads the system call number and compares it twice. On accept the first jump
                // skips one instruction and lands on the EPROTO return; on accept4 the second
                // falls through to it. Any other number skips it and is allowed, so the child can
                // still run and exit.
                sock_filter filter[] = {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                             offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 1, 0),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPROTO),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                };
                sock_fprog program = {
                    static_cast<unsigned short>(std::size(filter)), filter};
                // An unprivileged process may install a filter only after giving up new
                // privileges, so the order matters. Exit status 100 tells the parent that filters
                // are unavailable, apart from 0 for a pass and 1 for a wrong result.
                if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) ||
                    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program))
                        _exit(100);
                vsl_error *error = nullptr;
                vsl_connection *conn = vsl_connection_accept(lfd, &error);
                // _exit leaves without the exit handlers and buffered output the child inherited
                // from the test program.
                _exit(!conn && error && error->domain == &vsl_file_error &&
                              error->code == VSL_FILE_ERROR_AGAIN
                          ? 0
                          : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(cfd);
        close(lfd);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 100)
                GTEST_SKIP() << "no seccomp filters here";
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "a failed connection was reported as a broken listen socket";
}

TEST(VslConnection, ReportsRefusedConnect)
{
        uint16_t port;
        int lfd = listen_loopback(&port);
        // Binding and closing again yields a port number that was free a moment ago, so the
        // connect is refused.
        close(lfd); // nothing listens there now

        vsl_netaddress address{};
        ipv4_host(address.host, 127, 0, 0, 1);
        address.port = port;
        vsl_error *error = nullptr;
        vsl_connection *conn = vsl_connection_connect(&address, &error);
        // The refusal is not reported here: the call still returns a connection, and the failure
        // arrives later as an event.
        ASSERT_NE(conn, nullptr) << error->message;
        recorder rec(conn);
        // Output queued before the outcome is known must not turn the failure into another kind of
        // event.
        vsl_connection_send_verack(conn);

        ASSERT_TRUE(rec.wait_events(1));
        EXPECT_EQ(rec.types(), (std::vector<vsl_connection_event_type>{
                                   VSL_CONNECTION_EVENT_CONNECT_FAILED}));
}

TEST(VslConnection, ConnectsAndReportsEstablished)
{
        vsl_test_log_capture log;
        uint16_t port;
        int lfd = listen_loopback(&port);
        vsl_netaddress address{};
        ipv4_host(address.host, 127, 0, 0, 1);
        address.port = port;

        recorder rec(vsl_connection_connect(&address, nullptr));
        // Queued while the connect may still be under way. The peer receiving it below shows that
        // the bytes were kept until the link was up.
        vsl_connection_send_verack(rec.conn);
        scripted_peer peer(scripted_peer::accept_from(lfd));
        ASSERT_TRUE(peer.wait_for("verack"));
        EXPECT_TRUE(rec.conn->connect_succeeded);

        peer.close_socket();
        ASSERT_TRUE(rec.wait_events(1));
        // The connect had succeeded, so the peer's closing counts as an error and not as a failed
        // connect.
        EXPECT_EQ(rec.types(), (std::vector<vsl_connection_event_type>{
                                   VSL_CONNECTION_EVENT_ERROR}));
        std::string text = log.text();
        std::string name = "127.0.0.1:" + std::to_string(port);
        // The line end is part of the search, so the message must stop right after the address.
        EXPECT_NE(text.find("] Connected to " + name + "\n"),
                  std::string::npos);
        EXPECT_NE(text.find("] Connection closed for " + name + "\n"),
                  std::string::npos);
        close(lfd);
}

// Objects queued without a blob come from the store, one at a time.
class VslConnectionStore : public VslConnectionTest
{
      protected:
        void SetUp() override
        {
                VslConnectionTest::SetUp();
                store = vsl_store_new(dir.file("data").c_str(),
                                      dir.file("mail").c_str(), nullptr);
                ASSERT_NE(store, nullptr);
                vsl_connection_set_store(rec->conn, store);
        }
        void TearDown() override
        {
                // The connection may still have a load pending in the store, so it has to be freed
                // while the store exists.
                VslConnectionTest::TearDown();
                vsl_store_free(store);
        }
        // Files the object under hash_of(i), the same key the tests later pass when they queue it
        // for sending.
        void save(int i, const bytes &data)
        {
                vsl_blob *blob = vsl_blob_new(data.data(), data.size());
                vsl_store_save_blob(store, hash_of(i).data(), blob);
                vsl_blob_unref(blob);
        }
        vsl_test_tmpdir dir;
        vsl_store *store = nullptr;
};

TEST_F(VslConnectionStore, StreamsStoredObjectsAndSkipsMissingOnes)
{
        // Number 2 is left out on purpose, so its load finds nothing.
        save(1, {1, 1, 1});
        save(3, {3, 3, 3});
        vsl_store_start(store);

        // A null blob gives the connection the hash alone and leaves it to fetch the contents from
        // the store.
        vsl_connection_send_blob(rec->conn, hash_of(1).data(), nullptr);
        vsl_connection_send_blob(rec->conn, hash_of(2).data(), nullptr);
        vsl_connection_send_blob(rec->conn, hash_of(3).data(), nullptr);

        command c;
        ASSERT_TRUE(peer->wait_for("object", &c));
        EXPECT_EQ(c.payload, bytes({1, 1, 1}));
        ASSERT_TRUE(peer->wait_for("object", &c));
        EXPECT_EQ(c.payload, bytes({3, 3, 3}));
        // The missing object has to be counted off as well, or it would take up a place in the
        // queue for good.
        EXPECT_EQ(rec->conn->n_queued_objects, 0u);
}

TEST_F(VslConnectionStore, LeavesObjectsBeyondItsBudgetToTheStore)
{
        // Objects the network holds in memory, and has saved as well.
        std::vector<bytes> objects;
        for (int i = 0; i < 3; i++) {
                objects.emplace_back(600000, static_cast<uint8_t>(i));
                save(i, objects.back());
        }
        vsl_store_start(store);
        for (int i = 0; i < 3; i++) {
                vsl_blob *blob =
                    vsl_blob_new(objects[i].data(), objects[i].size());
                vsl_connection_send_blob(rec->conn, hash_of(i).data(), blob);
                vsl_blob_unref(blob);
        }
        // The loop has not run since the sends, so these are the counts at queueing time. The
        // first object is kept in memory with its 600000 bytes; the other two, though handed over
        // as blobs, are only noted for loading.
        EXPECT_EQ(rec->conn->ready_object_bytes, 600000u);
        EXPECT_EQ(vsl_list_length(&rec->conn->objects_to_load), 2);

        for (int i = 0; i < 3; i++) {
                SCOPED_TRACE(i);
                command c;
                ASSERT_TRUE(peer->wait_for("object", &c));
                // The order must hold although the first object comes from memory and the others
                // from the store.
                EXPECT_EQ(c.payload, objects[i]);
        }
        EXPECT_EQ(rec->conn->ready_object_bytes, 0u);
}

TEST_F(VslConnectionStore, FreeingCancelsAPendingLoad)
{
        save(1, {1, 1, 1});
        vsl_connection_send_blob(rec->conn, hash_of(1).data(), nullptr);
        // The store has not been started, so the load cannot have finished, and a cookie proves
        // that there is something to cancel.
        ASSERT_NE(rec->conn->load_cookie, nullptr);
        vsl_connection_free(rec->conn);
        // The recorder clears this pointer only on a failure event. After a direct free it has to
        // be done by hand, or TearDown would free the connection again.
        rec->conn = nullptr;

        // The store would now deliver the load to a freed connection; the
        // cancelled cookie must keep it from doing so.
        vsl_store_start(store);
        EXPECT_TRUE(peer->wait_closed());
}

} // namespace
