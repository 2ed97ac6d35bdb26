/*
 * Drives whole networks over loopback TCP and checks what they send, remember, log and store. A
 * node bundles a network, its store and a listener that records new objects; scripted_peer plays
 * the other end by sending and reading protocol commands. A typical test completes a handshake,
 * sends a few commands, runs the main loop until a condition holds, and then reads the network's
 * own lists and counters. Time comes from a fake clock installed by the fixture, so timeouts are
 * reached by moving the clock, after which the loop has to run before their effects show.
 */
#include "vsl-network.h"

#include "vsl-connection-test.h"
#include "vsl-dns-bootstrap.h"
#include "vsl-main-context.h"
#include "vsl-socket.h"
#include "vsl-store.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace vsl_peer_test;

namespace
{

// The test clock's default wall time, for which the objects below were
// given their proof of work.
constexpr int64_t NOW = 1767225600;

// Nonces meeting the network's default difficulty for fixture_object(i).
constexpr std::array<uint64_t, 8> fixture_nonces = {
    0x65b71, 0x22f0d, 0xa162e, 0xb4a5d, 0xf9fc3, 0x1416b2, 0x3ca685, 0x5b9a0,
};

// A msg object expiring an hour after NOW, with a 16-byte body that tells
// the fixtures apart; `valid` gives it its proof of work.
bytes fixture_object(int i, bool valid = true, int64_t expires = NOW + 3600)
{
        bytes out;
        // The nonces were found for the exact bytes built here with the default expiry, so a
        // change to the layout, the body or NOW calls for new ones. Only i from 0 to 7 has a
        // nonce.
        vsl_test_append_be(out, valid ? fixture_nonces[i] : 0, 8);
        vsl_test_append_be(out, static_cast<uint64_t>(expires), 8);
        // With the 8 bytes of nonce and 8 of expiry before it, these 4, the two single bytes and
        // the body of 16 make 38 bytes in all. The body starts at i * 31, so fixture 1 holds 31 to
        // 46 and fixture 2 holds 62 to 77.
        vsl_test_append_be(out, 2, 4);
        out.push_back(1);
        out.push_back(1);
        for (int k = 0; k < 16; k++)
                out.push_back(static_cast<uint8_t>(i * 31 + k));
        return out;
}

// Announced hashes spread like real ones.
bytes hash_of_number(int i)
{
        // Four big-endian bytes of i are hashed twice. The same number gives the same hash again,
        // so a test can look up later what it announced earlier.
        bytes number;
        vsl_test_append_be(number, static_cast<uint64_t>(i), 4);
        bytes hash(32);
        vsl_proto_double_hash(number.data(), number.size(), hash.data());
        return hash;
}

// The double hash covers the whole object, nonce included. It is the name used for the object in
// inv and getdata commands and the key in the network's inventory table.
bytes inventory_hash(const bytes &object)
{
        bytes hash(32);
        vsl_proto_double_hash(object.data(), object.size(), hash.data());
        return hash;
}

// One network with its own store and a loopback listen socket.
struct node {
        // Declared first so that the directory is removed last, after the destructor body has
        // freed the network and the store that use it.
        vsl_test_tmpdir dir;
        vsl_store *store = nullptr;
        vsl_network *nw = nullptr;
        uint16_t port = 0;
        std::vector<bytes> new_objects;
        vsl_listener listener;

        // The order of the steps matters: the store is attached and the listen port known before
        // configure runs, so configure may add objects and peers. The listener is registered
        // before that too, which is why objects added in configure appear in new_objects. Loading
        // the store and starting it come last. With listen false there is no listen socket and
        // port stays 0.
        explicit node(std::function<void(node &)> configure = nullptr,
                      bool listen = true)
        {
                store = vsl_store_new(dir.file("data").c_str(),
                                      dir.file("mail").c_str(), nullptr);
                nw = vsl_network_new(false);
                vsl_network_set_store(nw, store);
                if (listen) {
                        vsl_error *error = nullptr;
                        EXPECT_TRUE(vsl_network_add_listen_address(
                            nw, "127.0.0.1:0", &error));
                        vsl_error_free(error);
                        port = listen_socket()->address.port;
                }
                listener.notify = new_object_cb;
                vsl_signal_add(vsl_network_get_new_object_signal(nw),
                               &listener);
                if (configure)
                        configure(*this);
                vsl_network_load_store(nw, false);
                vsl_store_start(store);
        }
        ~node()
        {
                // The network was given the store and may still use it while shutting down, so it
                // goes first.
                vsl_network_free(nw);
                vsl_store_free(store);
        }

        static bool new_object_cb(vsl_listener *l, void *data)
        {
                // The callback receives only the listener and steps back by its offset to reach
                // the node around it. A node must therefore stay at the address where it was
                // constructed.
                auto *self = reinterpret_cast<node *>(
                    reinterpret_cast<char *>(l) - offsetof(node, listener));
                auto *blob = static_cast<vsl_blob *>(data);
                // The bytes are copied, so the record stays valid whatever happens to the blob
                // later.
                self->new_objects.emplace_back(blob->data,
                                               blob->data + blob->size);
                return true;
        }

        // Takes the first list entry without looking whether there is one; call it only on a node
        // created with listen true.
        vsl_network_listen_socket *listen_socket()
        {
                return vsl_container_of(nw->listen_sockets.next,
                                        vsl_network_listen_socket, link);
        }

        // New peers stand at the head of the list, so with several connected this is the latest
        // one. Null when there are none.
        vsl_network_peer *first_peer()
        {
                if (vsl_list_empty(&nw->peers))
                        return nullptr;
                return vsl_container_of(nw->peers.next, vsl_network_peer, link);
        }

        // Runs the loop until the first peer has finished its handshake.
        bool first_peer_connected()
        {
                // The state of the first peer is read on each turn, so a peer has to be in the
                // list when this is called.
                return vsl_test_run_until(
                    nullptr,
                    [&] {
                            return first_peer()->state ==
                                   VSL_NETWORK_PEER_STATE_CONNECTED;
                    },
                    5000);
        }

        // Addresses are held as 16 bytes, IPv4 in mapped form, so the four octets are widened
        // before the comparison. Host and port must both match; null means that the address is not
        // in the book.
        vsl_network_addr *find(uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                               uint16_t port_)
        {
                uint8_t host[16];
                ipv4_host(host, a, b, c, d);
                vsl_network_addr *addr;
                vsl_list_for_each(addr, &nw->addrs, link)
                {
                        if (!memcmp(addr->address.host, host, 16) &&
                            addr->address.port == port_)
                                return addr;
                }
                return nullptr;
        }

        // The last argument is null because only the place is of interest here: memory, store or
        // nowhere.
        vsl_network_object_location location(const bytes &object)
        {
                return vsl_network_get_object(nw, inventory_hash(object).data(),
                                              nullptr);
        }

        // Requests and announcements remembered for all peers.
        int remembered()
        {
                int count = 0;
                vsl_network_peer *p;
                vsl_list_for_each(p, &nw->peers, link)
                {
                        // A request belongs to the peer that was asked, an announcement to a peer
                        // that offered the same object and may be asked later. The sum is the
                        // number of such records still held.
                        count +=
                            p->n_requested_inventories + p->n_announcements;
                }
                return count;
        }

        // The text "test" is the source named in log lines about rejected objects. Unless flags
        // holds VSL_NETWORK_SKIP_VALIDATION, the expiry and the proof of work are checked, so the
        // object must be a valid fixture to be kept.
        void add(const bytes &object, int flags = 0)
        {
                vsl_network_add_object_from_data(nw, object.data(),
                                                 object.size(), flags, "test");
        }
};

// A scripted peer that went through the incoming handshake with `n`.
std::unique_ptr<scripted_peer> connect_peer(node &n, uint64_t nonce = 77,
                                            uint16_t from_port = 1)
{
        auto peer =
            std::make_unique<scripted_peer>(scripted_peer::connect_to(n.port));
        // The timestamp is taken from the clock and not from NOW, because a test may have moved
        // the clock before it connects another peer.
        peer->send_command(
            "version",
            version_payload(3, nonce, "/test/", from_port,
                            vsl_main_context_get_wall_clock(nullptr)));
        EXPECT_TRUE(peer->wait_for("verack"));
        EXPECT_TRUE(peer->wait_for("version"));
        peer->send_command("verack");
        // Every peer in the list has to be connected, not just one, so that the new peer is
        // covered when others were there before. A raw connection still in its handshake would
        // keep this waiting until the timeout.
        EXPECT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    vsl_network_peer *p;
                    int connected = 0;
                    vsl_list_for_each(p, &n.nw->peers, link)
                    {
                            if (p->state == VSL_NETWORK_PEER_STATE_CONNECTED)
                                    connected++;
                    }
                    return connected > 0 &&
                           vsl_list_length(&n.nw->peers) == connected;
            },
            5000));
        peer->settle(20);
        return peer;
}

// The peer announces one object, which nobody else offered before, and is
// asked for it.
bool asked_after_announcing(scripted_peer &peer, const bytes &hash)
{
        // The hash must be new to the node: for an object it already holds, or has requested from
        // somebody else, no getdata follows and this returns false after the wait.
        peer.send_command("inv", hash_list({hash}));
        return peer.wait_for("getdata");
}

// Eight raw connections to `n`, each taking an incoming slot, accepted
// before this returns.
std::vector<std::unique_ptr<scripted_peer>> fill_incoming_slots(node &n)
{
        std::vector<std::unique_ptr<scripted_peer>> peers;
        for (int i = 0; i < VSL_NETWORK_MAX_INCOMING_PEERS; i++)
                peers.push_back(std::make_unique<scripted_peer>(
                    scripted_peer::connect_to(n.port)));
        // A TCP connection is complete for the client before the node accepts it, so the node's
        // counter is awaited and not the connects themselves.
        EXPECT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    return n.nw->n_incoming_peers ==
                           VSL_NETWORK_MAX_INCOMING_PEERS;
            },
            5000));
        return peers;
}

// Every outgoing connection of `n` goes through a SOCKS5 proxy on loopback.
void use_loopback_proxy(node &n, uint16_t port)
{
        // Value-initialised, so that nothing in the structure is left undefined before the host
        // and port are filled in.
        vsl_netaddress proxy{};
        ipv4_host(proxy.host, 127, 0, 0, 1);
        proxy.port = port;
        vsl_network_set_proxy_address(n.nw, &proxy);
}

// Gossip in these tests names addresses outside the machine, so the
// network must not act on them: it only dials peers named explicitly.
void explicit_only(node &n)
{
        vsl_network_set_only_use_explicit_addresses(n.nw, true);
}

// Names 127.0.0.1:port as a peer to dial.
void add_loopback_peer(vsl_network *nw, uint16_t port)
{
        std::string text = "127.0.0.1:" + std::to_string(port);
        EXPECT_TRUE(vsl_network_add_peer_address(nw, text.c_str(), nullptr));
}

// A network with one object to announce, told to dial a scripted peer
// listening on loopback; the peer is accepted, its handshake is left to the
// test.
struct dialled_peer {
        // Members are initialised in the order they are declared, and that order matters:
        // listen_loopback fills in port, the node's setup reads it, and only then is there a
        // connection for accept_from to take.
        uint16_t port = 0;
        int lfd = listen_loopback(&port);
        node n{[this](node &self) {
                // Added before the peer is dialled, so the object is waiting to be announced as
                // soon as the handshake is over.
                self.add(fixture_object(0), VSL_NETWORK_SKIP_VALIDATION);
                add_loopback_peer(self.nw, port);
        }};
        scripted_peer peer{scripted_peer::accept_from(lfd)};

        ~dialled_peer() { close(lfd); }
};

// Replaces the loop's clock for the length of each test. Nodes are local to the test bodies, so
// they are created after SetUp and gone before TearDown, and their timers start and end on the
// fake clock.
class VslNetworkTest : public ::testing::Test
{
      protected:
        void SetUp() override { clock.install(nullptr); }
        void TearDown() override { clock.uninstall(nullptr); }

        // Moves the clock a minute at a time, letting the timers run.
        void advance_minutes(int minutes)
        {
                // Small steps with a little running time after each let a repeating timer fire at
                // every minute, where one long jump could make it fire only once.
                for (int i = 0; i < minutes; i++) {
                        clock.advance_minutes(1);
                        vsl_test_run_for(nullptr, 5);
                }
        }

        // Moves the clock a minute at a time until `done` holds (checked
        // first, and then after each minute), at most `limit` times;
        // returns the minutes it took.
        int minutes_until(const std::function<bool()> &done, int limit)
        {
                // Returns 0 when done holds at the start. A return of limit does not tell whether
                // done came to hold, since the count is tested first, so callers compare the
                // result with a bound below limit.
                int minutes = 0;
                while (minutes < limit && !done()) {
                        advance_minutes(1);
                        minutes++;
                }
                return minutes;
        }

        vsl_test_clock clock;
};

TEST_F(VslNetworkTest, IncomingHandshakeRecordsThePeersOwnAddress)
{
        vsl_test_log_capture log;
        node n(explicit_only);
        auto peer =
            std::make_unique<scripted_peer>(scripted_peer::connect_to(n.port));
        // 9999 is the port the peer claims for itself and NOW - 10 the time it reports; both turn
        // up in the address entry checked at the end.
        peer->send_command("version",
                           version_payload(3, 5, "/test/", 9999, NOW - 10));

        command c;
        ASSERT_TRUE(peer->wait_for("verack"));
        ASSERT_TRUE(peer->wait_for("version", &c));
        // The order is part of the check: the peer's version is acknowledged before the node
        // introduces itself.
        EXPECT_EQ(peer->received[0].name, "verack");
        // The payload holds two bytes of port at offset 70 and eight bytes of nonce at 72. Both
        // must be the node's own: the port tells others where to dial it, and the nonce lets it
        // recognise a connection to itself.
        EXPECT_EQ(vsl_proto_get_64(c.payload.data() + 72), n.nw->nonce);
        EXPECT_EQ(vsl_proto_get_16(c.payload.data() + 70), n.port);
        EXPECT_EQ(n.first_peer()->state,
                  VSL_NETWORK_PEER_STATE_AWAITING_VERACK_IN);

        peer->send_command("verack");
        ASSERT_TRUE(n.first_peer_connected());

        // Loopback is not an allowed peer address, but a peer's own
        // address from its version is taken as it is.
        vsl_network_addr *addr = n.find(127, 0, 0, 1, 9999);
        ASSERT_NE(addr, nullptr);
        EXPECT_EQ(addr->type, VSL_NETWORK_ADDR_DISCOVERED);
        EXPECT_EQ(addr->advertise_time, NOW - 10);
        // The entry is marked connected and the peer points at it, although the connection itself
        // came in from another, temporary port.
        EXPECT_TRUE(addr->connected);
        EXPECT_EQ(n.first_peer()->addr, addr);
        EXPECT_TRUE(log.contains(std::string("Received version command from ") +
                                 vsl_connection_get_remote_address_string(
                                     n.first_peer()->connection) +
                                 " with user agent /test/"));
}

// The peer's verack alone must not start the batches: addresses and objects wait until its version
// has come and our verack has gone out. The list of command names below pins that order.
TEST_F(VslNetworkTest, OutgoingPeerSendingVerackFirstGetsBatchesAfterOurVerack)
{
        dialled_peer d;
        command c;
        ASSERT_TRUE(d.peer.wait_for("version", &c));
        EXPECT_EQ(d.n.nw->n_outgoing_peers, 1);
        EXPECT_EQ(d.n.first_peer()->state,
                  VSL_NETWORK_PEER_STATE_AWAITING_VERACK_OUT);

        d.peer.send_command("verack");
        d.peer.send_command("version",
                            version_payload(3, 5, "/test/", d.port, NOW));
        ASSERT_TRUE(d.peer.wait_for("inv", &c));
        // Our verack, then the addresses (the peer's own, now advertised
        // by its version), then the objects.
        std::vector<std::string> names;
        for (const command &r : d.peer.received)
                names.push_back(r.name);
        EXPECT_EQ(names, (std::vector<std::string>{"version", "verack", "addr",
                                                   "inv"}));
        // The only object is the one added while the node was set up, so the inv has a single
        // entry.
        EXPECT_EQ(c.payload, hash_list({inventory_hash(fixture_object(0))}));
        EXPECT_EQ(d.n.first_peer()->state, VSL_NETWORK_PEER_STATE_CONNECTED);
}

TEST_F(VslNetworkTest, OutgoingPeerSendingVersionFirstIsConnectedByItsVerack)
{
        // Some nodes send their version as soon as they accept, before they
        // answer ours: the verack that follows completes the handshake.
        dialled_peer d;
        command c;
        ASSERT_TRUE(d.peer.wait_for("version", &c));
        d.peer.send_command("version",
                            version_payload(3, 5, "/test/", d.port, NOW));
        ASSERT_TRUE(d.peer.wait_for("verack", &c));
        // The peer's version has been answered, but the state stays as it was, because our own
        // version has not been acknowledged yet.
        EXPECT_EQ(d.n.first_peer()->state,
                  VSL_NETWORK_PEER_STATE_AWAITING_VERACK_OUT);

        d.peer.send_command("verack");
        ASSERT_TRUE(d.peer.wait_for("inv", &c));
        EXPECT_EQ(c.payload, hash_list({inventory_hash(fixture_object(0))}));
        EXPECT_EQ(d.n.first_peer()->state, VSL_NETWORK_PEER_STATE_CONNECTED);
}

// One network holds both ends here, an outgoing and an incoming peer, and has to drop both once it
// finds out.
TEST_F(VslNetworkTest, DetectsAConnectionToItself)
{
        vsl_test_log_capture log;
        node n;
        std::string self = "127.0.0.1:" + std::to_string(n.port);
        ASSERT_TRUE(vsl_network_add_peer_address(n.nw, self.c_str(), nullptr));

        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    // Both counters are zero before the dial as well, so the log line is what
                    // shows that the connection took place.
                    return n.nw->n_incoming_peers == 0 &&
                           n.nw->n_outgoing_peers == 0 &&
                           log.text().find("] Connected to self from ") !=
                               std::string::npos;
            },
            5000));
        // The attempt counts like any other: its time is kept on the address, even though no peer
        // came of it.
        EXPECT_TRUE(n.find(127, 0, 0, 1, n.port)->last_connect_time != 0);
}

TEST_F(VslNetworkTest, ClosesPeersOfOtherProtocolVersions)
{
        // The versions just below and just above 3, the one the other tests speak. Each gets its
        // own log and node, so lines from the first round cannot satisfy the second.
        for (uint32_t version : {2u, 4u}) {
                SCOPED_TRACE(version);
                vsl_test_log_capture log;
                node n(explicit_only);
                scripted_peer peer(scripted_peer::connect_to(n.port));
                peer.send_command("version",
                                  version_payload(version, 5, "", 1, NOW));
                ASSERT_TRUE(peer.wait_closed());
                // The connection ends without an answer: neither a verack nor a version was sent.
                EXPECT_EQ(peer.received.size(), 0u);
                EXPECT_NE(log.text().find(" is using unsupported protocol "
                                          "version " +
                                          std::to_string(version) + "\n"),
                          std::string::npos);
        }
}

TEST_F(VslNetworkTest, LogsAPrintableUserAgent)
{
        struct agent_case {
                std::string sent, logged;
        };
        // The newline and the byte 0xc3 are logged as question marks, 0x7f goes through, and 100
        // characters are cut to 63. The first literal is split after \xc3 because the c that
        // follows would otherwise be read as part of the hex escape.
        std::vector<agent_case> cases = {
            {"a\nb\xc3"
             "c\x7f",
             "a?b?c\x7f"},
            {std::string(100, 'x'), std::string(63, 'x')},
        };
        for (const agent_case &a : cases) {
                vsl_test_log_capture log;
                node n(explicit_only);
                scripted_peer peer(scripted_peer::connect_to(n.port));
                peer.send_command("version",
                                  version_payload(3, 5, a.sent, 1, NOW));
                ASSERT_TRUE(peer.wait_for("verack"));
                // The newline in the pattern ties the name to the end of the line, so a name that
                // was cut too late would not match.
                EXPECT_NE(
                    log.text().find(" with user agent " + a.logged + "\n"),
                    std::string::npos)
                    << log.text();
        }
}

TEST_F(VslNetworkTest, OffersGossipedAddressesToTheBook)
{
        node n(explicit_only);
        auto a = connect_peer(n, 1);
        auto b = connect_peer(n, 2);
        uint8_t host[16];
        // age is counted back from NOW, so -600 means ten minutes in the future. The host is
        // 192.0.2.last, which tells the entries apart.
        auto entry = [&](int64_t age, uint8_t last, uint32_t stream = 1) {
                ipv4_host(host, 192, 0, 2, last);
                return addr_entry(NOW - age, stream, 1, host, 8444);
        };
        // Lets commands come in, returns the payloads of the addr commands among them and empties
        // the record, so each call reports only what arrived since the one before.
        auto relayed = [&](scripted_peer &p) {
                std::vector<bytes> out;
                p.settle(50);
                for (const command &c : p.received)
                        if (c.name == "addr")
                                out.push_back(c.payload);
                p.received.clear();
                p.taken = 0;
                return out;
        };
        // Drops what was relayed during the handshakes, which would otherwise be mixed with the
        // first batch.
        relayed(*a);
        relayed(*b);

        // 7200 seconds old is too old, 7199 is kept, the future is
        // lowered to now, a private address is refused.
        uint8_t private_host[16];
        ipv4_host(private_host, 192, 168, 1, 1);
        // The first byte is the number of entries that follow; with four entries one byte is
        // enough.
        a->send_command("addr",
                        concat({{4},
                                entry(7200, 1),
                                entry(7199, 2),
                                entry(-600, 3),
                                addr_entry(NOW, 1, 1, private_host, 8444)}));
        std::vector<bytes> got = relayed(*b);
        EXPECT_EQ(n.find(192, 0, 2, 1, 8444), nullptr);
        ASSERT_NE(n.find(192, 0, 2, 2, 8444), nullptr);
        EXPECT_EQ(n.find(192, 0, 2, 2, 8444)->advertise_time, NOW - 7199);
        ASSERT_NE(n.find(192, 0, 2, 3, 8444), nullptr);
        EXPECT_EQ(n.find(192, 0, 2, 3, 8444)->advertise_time, NOW);
        EXPECT_EQ(n.find(192, 168, 1, 1, 8444), nullptr);
        // Each new address is relayed on its own to every established
        // peer, the sender included.
        EXPECT_EQ(got, (std::vector<bytes>{concat({{1}, entry(7199, 2)}),
                                           concat({{1}, entry(0, 3)})}));
        EXPECT_EQ(relayed(*a).size(), 2u);

        // Older news changes nothing; newer updates the time only.
        a->send_command("addr", concat({{1}, entry(7199, 3, 5)}));
        EXPECT_TRUE(relayed(*b).empty());
        a->send_command("addr", concat({{1}, entry(100, 2, 5)}));
        got = relayed(*b);
        EXPECT_EQ(got, (std::vector<bytes>{concat({{1}, entry(100, 2, 1)})}));
        EXPECT_EQ(n.find(192, 0, 2, 2, 8444)->stream, 1u);

        // Acts on addresses offered from here on: the very address refused above is now entered
        // when it is sent again.
        vsl_network_set_allow_private_addresses(n.nw, true);
        a->send_command(
            "addr", concat({{1}, addr_entry(NOW, 1, 1, private_host, 8444)}));
        relayed(*b);
        EXPECT_NE(n.find(192, 168, 1, 1, 8444), nullptr);
}

namespace
{

// Announces hash_of_number(first) onwards in inv commands as long as peers
// may send them.
void announce_numbers(scripted_peer &peer, int first, int count)
{
        for (int start = first; start < first + count;
             start += VSL_CONNECTION_MAX_HASH_LIST_ENTRIES) {
                // The last command takes what is left, so the peer announces exactly count hashes.
                int n = std::min<int>(VSL_CONNECTION_MAX_HASH_LIST_ENTRIES,
                                      first + count - start);
                // 0xfe introduces a count in four big-endian bytes. The top byte is written as 0,
                // so n has to stay below 2 to the power of 24.
                bytes inv = {0xfe, 0, static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n)};
                for (int i = start; i < start + n; i++) {
                        bytes h = hash_of_number(i);
                        inv.insert(inv.end(), h.begin(), h.end());
                }
                peer.send_command("inv", inv);
        }
}

// Hashes the peer was asked for so far.
size_t n_requested(scripted_peer &peer)
{
        peer.pump();
        // A getdata payload is a count followed by 32-byte hashes: 65 bytes hold a one-byte count
        // and (65 - 1) / 32 = 2 hashes. A three-byte count works too, as the division drops the
        // remainder: 300 hashes make 9603 bytes, and 9602 / 32 is 300. The sum runs over the whole
        // record, so it grows during a test.
        size_t n = 0;
        for (const command &c : peer.received)
                if (c.name == "getdata")
                        n += (c.payload.size() - 1) / 32;
        return n;
}

} // namespace

// A flood of addresses or announcements from one peer grows nothing
// without bound.
TEST_F(VslNetworkTest, CapsGossipedAddressesAndRequestsPerPeer)
{
        node n(explicit_only);
        auto peer = connect_peer(n);
        // In commands as long as peers may send them.
        int n_addrs = VSL_NETWORK_MAX_DISCOVERED_ADDRS + 10;
        for (int first = 0; first < n_addrs;
             first += VSL_CONNECTION_MAX_ADDR_ENTRIES) {
                // Inside this loop n is the number of entries in one command and hides the node of
                // the same name. 0xfd introduces a count in two big-endian bytes.
                int n = std::min<int>(VSL_CONNECTION_MAX_ADDR_ENTRIES,
                                      n_addrs - first);
                bytes addrs = {0xfd, static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)};
                for (int i = first; i < first + n; i++) {
                        uint8_t host[16];
                        // i is spread over the last three octets, so each address is different:
                        // 258 gives 1.0.1.2.
                        ipv4_host(host, 1, static_cast<uint8_t>(i >> 16),
                                  static_cast<uint8_t>(i >> 8),
                                  static_cast<uint8_t>(i));
                        bytes e = addr_entry(NOW, 1, 1, host, 8444);
                        addrs.insert(addrs.end(), e.begin(), e.end());
                }
                peer->send_command("addr", addrs);
        }

        announce_numbers(*peer, 0, VSL_NETWORK_MAX_REQUESTED_INVENTORIES + 10);

        // Waits for at least the limit. The settle after it gives a request beyond the limit time
        // to arrive before the exact comparisons.
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    return n_requested(*peer) >=
                           VSL_NETWORK_MAX_REQUESTED_INVENTORIES;
            },
            20000));
        peer->settle(50);
        // The peer's own address from its version is one of them.
        EXPECT_EQ(n.nw->n_discovered_addrs, VSL_NETWORK_MAX_DISCOVERED_ADDRS);
        // The list is counted as well, so an address that was kept without being counted would be
        // noticed.
        EXPECT_EQ(vsl_list_length(&n.nw->addrs),
                  VSL_NETWORK_MAX_DISCOVERED_ADDRS);
        EXPECT_EQ(n.first_peer()->n_requested_inventories,
                  VSL_NETWORK_MAX_REQUESTED_INVENTORIES);
        EXPECT_EQ(n_requested(*peer), VSL_NETWORK_MAX_REQUESTED_INVENTORIES);
}

// Sixteen peers at their own limit would hold far more than all of them
// together may. Once the shared budget is taken, the peer holding the
// most has its announcements ignored, a peer holding fewer still has its
// objects requested in place of the largest holder's newest, and a peer
// that leaves takes its records with it.
TEST_F(VslNetworkTest, PeersShareOneBudgetOfPendingRequests)
{
        node n(explicit_only);
        // Four peers with a quarter each fill the budget exactly, which needs the limit to be
        // divisible by four. A share also has to lie below the limit of a single peer, so that it
        // is the shared budget that stops them and not their own.
        constexpr int share = VSL_NETWORK_MAX_PENDING_INVENTORIES / 4;
        static_assert(share < VSL_NETWORK_MAX_REQUESTED_INVENTORIES);
        std::vector<std::unique_ptr<scripted_peer>> flooders;
        for (int p = 0; p < 4; p++) {
                flooders.push_back(connect_peer(n, 100 + p, p + 1));
                // Each flooder announces its own range of numbers, flooder 1 for example from
                // share to 2 * share - 1, so no object is offered by two of them.
                announce_numbers(*flooders[p], p * share, share);
                ASSERT_TRUE(vsl_test_run_until(
                    nullptr,
                    [&] {
                            return n_requested(*flooders[p]) ==
                                   static_cast<size_t>(share);
                    },
                    20000));
        }
        EXPECT_EQ(n.nw->n_pending_inventories,
                  VSL_NETWORK_MAX_PENDING_INVENTORIES);

        // Full, and every flooder holds as much as the others.
        announce_numbers(*flooders[0], 4 * share, 10);
        flooders[0]->settle(50);
        // Unchanged: none of the ten new hashes was requested, and the first of them did not get
        // an entry in the table either.
        EXPECT_EQ(n_requested(*flooders[0]), static_cast<size_t>(share));
        EXPECT_EQ(vsl_hash_table_get(n.nw->inventory_hash,
                                     hash_of_number(4 * share).data()),
                  nullptr);

        // One of them gives way to a peer that holds fewer; announcers of
        // objects already requested are not remembered meanwhile.
        auto honest = connect_peer(n, 200, 9);
        // Ten new objects, then ten that the first flooder announced at the start. Only the new
        // ones may be requested from this peer.
        announce_numbers(*honest, 5 * share, 10);
        announce_numbers(*honest, 0, 10);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return n_requested(*honest) == 10; }, 5000));
        honest->settle(50);
        EXPECT_EQ(n_requested(*honest), 10u);
        EXPECT_EQ(n.nw->n_pending_inventories,
                  VSL_NETWORK_MAX_PENDING_INVENTORIES);
        // Equal to the number of requests alone, so no announcement was recorded beside them.
        EXPECT_EQ(n.remembered(), VSL_NETWORK_MAX_PENDING_INVENTORIES);
        // The flooders gave way in turn, the largest holder each time.
        vsl_network_peer *p;
        int flooders_hold = 0;
        vsl_list_for_each(p, &n.nw->peers, link)
        {
                // The honest peer connected last and therefore stands at the head of the list.
                if (p == n.first_peer())
                        continue;
                flooders_hold += p->n_requested_inventories;
                // Ten requests were taken from four holders of equal size, from the largest each
                // time. The losses are 3, 3, 2 and 2, so no flooder gives up more than three.
                EXPECT_GE(p->n_requested_inventories, share - 3);
        }
        EXPECT_EQ(flooders_hold, 4 * share - 10);

        // A flooder that leaves takes its requests out of the table.
        auto *first_flooder =
            vsl_container_of(n.nw->peers.prev, vsl_network_peer, link);
        // Noted before the connection is closed, because the peer and its counters are gone once
        // the node has seen the close.
        int held = first_flooder->n_requested_inventories;
        size_t entries = n.nw->inventory_hash->n_entries;
        flooders[0].reset();
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return vsl_list_length(&n.nw->peers) == 4; }, 5000));
        EXPECT_EQ(n.nw->n_pending_inventories,
                  VSL_NETWORK_MAX_PENDING_INVENTORIES - held);
        EXPECT_EQ(n.nw->inventory_hash->n_entries, entries - held);
        EXPECT_EQ(n.remembered(), n.nw->n_pending_inventories);
}

TEST_F(VslNetworkTest, PausesListeningAtEightIncomingPeers)
{
        node n(explicit_only);
        auto peers = fill_incoming_slots(n);
        ASSERT_EQ(n.nw->n_incoming_peers, 8);
        // A full node stops watching its listen socket, so further connections stay in the
        // kernel's backlog instead of being accepted and dropped.
        EXPECT_EQ(n.listen_socket()->source, nullptr);

        // The ninth waits in the backlog until one leaves.
        scripted_peer ninth(scripted_peer::connect_to(n.port));
        ninth.settle(50);
        EXPECT_EQ(n.nw->n_incoming_peers, 8);
        peers[0].reset();
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    return n.listen_socket()->source == nullptr &&
                           n.nw->n_incoming_peers == 8 &&
                           vsl_list_length(&n.nw->peers) == 8;
            },
            5000));
        // Nobody is waiting in the backlog this time, so the count stays at seven and the listen
        // socket is watched again.
        peers[1].reset();
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return n.nw->n_incoming_peers == 7; }, 5000));
        EXPECT_NE(n.listen_socket()->source, nullptr);
}

// Without a deadline, eight connections that never finish their handshake would hold all incoming
// slots for good.
TEST_F(VslNetworkTest, ClosesPeersThatDoNotCompleteTheHandshakeInTime)
{
        vsl_test_log_capture log;
        node n(explicit_only);
        auto silent = fill_incoming_slots(n);
        ASSERT_EQ(n.nw->n_incoming_peers, 8);
        // One of them pings now and then, one sends its version but never
        // its verack: neither completes the handshake.
        silent[0]->send_command("ping");
        // This peer gets further than the others, as its version is answered, but only the missing
        // verack would stop its deadline.
        silent[1]->send_command("version",
                                version_payload(3, 78, "/test/", 1, NOW));
        EXPECT_TRUE(silent[1]->wait_for("verack"));
        // The ninth waits in the backlog for a free slot.
        scripted_peer ninth(scripted_peer::connect_to(n.port));
        ninth.settle(20);
        EXPECT_EQ(n.nw->n_incoming_peers, 8);

        // The monotonic clock counts microseconds. One short of the deadline nobody may be closed
        // yet; the step after this adds the missing one.
        clock.monotonic += VSL_NETWORK_HANDSHAKE_TIMEOUT_MS * 1000ull - 1;
        ninth.settle(20);
        EXPECT_EQ(n.nw->n_incoming_peers, 8);

        clock.monotonic += 1;
        for (auto &peer : silent)
                EXPECT_TRUE(peer->wait_closed());
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return n.nw->n_incoming_peers == 1; }, 5000));
        // One line for each of the eight. The ninth was accepted later and its own deadline has
        // not passed.
        EXPECT_EQ(
            vsl_test_count(log.text(), "within 20 seconds. Closing connection"),
            8);

        // The ninth was accepted meanwhile; once its handshake completes
        // its deadline no longer applies.
        ninth.send_command("version", version_payload(3, 79, "/test/", 2, NOW));
        EXPECT_TRUE(ninth.wait_for("version"));
        ninth.send_command("verack");
        ASSERT_TRUE(n.first_peer_connected());
        EXPECT_EQ(n.first_peer()->handshake_source, nullptr);
        // Three times the 20 seconds allowed for a handshake, and the finished connection stays
        // open.
        clock.advance_seconds(60);
        EXPECT_FALSE(ninth.wait_closed(50));
}

TEST_F(VslNetworkTest, ClosesAnOutgoingPeerThatNeverAnswersOurVersion)
{
        dialled_peer d;
        ASSERT_TRUE(d.peer.wait_for("version"));
        // The address belongs to the network's list and outlives the peer, so it can still be read
        // after the connection is closed.
        vsl_network_addr *addr = d.n.first_peer()->addr;
        ASSERT_NE(addr, nullptr);

        // Here the whole time passes in one step; the exact edge is checked with the incoming
        // peers.
        clock.monotonic += VSL_NETWORK_HANDSHAKE_TIMEOUT_MS * 1000ull;
        EXPECT_TRUE(d.peer.wait_closed());
        EXPECT_EQ(d.n.nw->n_outgoing_peers, 0);
        EXPECT_FALSE(addr->connected);
}

TEST_F(VslNetworkTest, GivesAProxiedPeerItsHandshakeTimeOnceThrough)
{
        uint16_t proxy_port;
        int lfd = listen_loopback(&proxy_port);
        node n([&](node &self) {
                explicit_only(self);
                use_loopback_proxy(self, proxy_port);
                // Without a port the address gets the default 8444, which shows up in the CONNECT
                // exchange further down. Nothing leaves the machine, because the connection itself
                // goes to the proxy on loopback.
                EXPECT_TRUE(vsl_network_add_peer_address(self.nw, "192.0.2.7",
                                                         nullptr));
        });
        scripted_peer proxy(scripted_peer::accept_from(lfd));
        // The greeting has three bytes: the SOCKS version, the number of methods and one method.
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    proxy.pump();
                    return proxy.in.size() == 3;
            },
            5000));

        // Building the circuit does not count against the handshake.
        clock.monotonic += VSL_NETWORK_HANDSHAKE_TIMEOUT_MS * 1000ull;
        // Runs the loop so that a handshake timer started too early would fire and close the peer.
        proxy.settle(20);
        ASSERT_EQ(n.nw->n_outgoing_peers, 1);
        EXPECT_EQ(n.first_peer()->handshake_source, nullptr);

        // Method, then the CONNECT request for 192.0.2.7:8444 and its
        // success; only then does the peer's conversation begin.
        proxy.in.clear();
        // Version 5 and method 0, which stands for no authentication.
        proxy.send({5, 0});
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    proxy.pump();
                    return proxy.in.size() == 10;
            },
            5000));
        // The input is emptied after each step, so that the sizes count one message at a time and
        // the peer commands that follow begin on an empty input.
        proxy.in.clear();
        // A success reply for an IPv4 address. The last two bytes are the port: 0x20fc is 32 * 256
        // + 252 = 8444.
        proxy.send({5, 0, 0, 1, 192, 0, 2, 7, 0x20, 0xfc});
        ASSERT_TRUE(proxy.wait_for("version"));
        EXPECT_NE(n.first_peer()->handshake_source, nullptr);
        // This time the timer is running, so the same step that did nothing during the proxy
        // exchange closes the connection.
        clock.monotonic += VSL_NETWORK_HANDSHAKE_TIMEOUT_MS * 1000ull;
        EXPECT_TRUE(proxy.wait_closed());
        EXPECT_EQ(n.nw->n_outgoing_peers, 0);
        close(lfd);
}

TEST_F(VslNetworkTest, PausesAcceptingWhileDescriptorsRunOut)
{
        vsl_test_log_capture log;
        node n(explicit_only);
        // Connected before the limit is lowered, because the client needs a descriptor of its own.
        scripted_peer client(scripted_peer::connect_to(n.port));

        // Allow exactly one more descriptor: the loop's own tick takes it,
        // so accepting the client fails with EMFILE. Meanwhile the fixture
        // is reached through a reference, as the sanitizer's check of a
        // member access needs a descriptor of its own.
        vsl_test_clock &fake = clock;
        rlimit old_limit;
        ASSERT_TRUE(vsl_test_allow_more_fds(1, &old_limit));

        // Still short after each pause: it keeps trying, quietly.
        bool paused = vsl_test_run_accept_pauses(
            fake, n.listen_socket()->accept_pause, [&] { client.settle(10); });
        // The results go into locals, and the old limit comes back before they are asserted. An
        // ASSERT leaves the test at once, and later tests would then run short of descriptors.
        bool listening = n.listen_socket()->source != nullptr;
        int incoming = n.nw->n_incoming_peers;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);

        ASSERT_TRUE(paused);
        EXPECT_FALSE(listening);
        EXPECT_EQ(incoming, 0);

        // The client has been in the backlog all along, so it is accepted after the pause without
        // connecting again.
        clock.monotonic += VSL_SOCKET_ACCEPT_PAUSE_MS * 1000ull;
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return n.nw->n_incoming_peers == 1; }, 5000));
        EXPECT_FALSE(
            vsl_socket_accept_pause_active(&n.listen_socket()->accept_pause));
        EXPECT_NE(n.listen_socket()->source, nullptr);
        // Several failed attempts make one line, as the pauses in between belong to the same
        // shortage.
        EXPECT_EQ(vsl_test_count(
                      log.text(),
                      "] Error accepting connection: Too many open files\n"),
                  1);
}

TEST_F(VslNetworkTest, KeepsAtMostEightOutgoingPeers)
{
        std::vector<int> listeners;
        node n([&](node &self) {
                for (int i = 0; i < 9; i++) {
                        uint16_t port;
                        // The kernel completes connections to a listening socket by itself, so the
                        // node can reach eight peers without an accept on this side.
                        listeners.push_back(listen_loopback(&port));
                        add_loopback_peer(self.nw, port);
                }
        });
        // At eight peers no further dial is allowed, so the queue's source is removed from the
        // loop and the ninth address stays unconnected.
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    return n.nw->n_outgoing_peers == 8 &&
                           !n.nw->connect_queue_source;
            },
            5000));
        EXPECT_EQ(n.nw->n_unconnected_addrs, 1);

        // One peer goes away: the queue comes back and dials the ninth,
        // while the address that failed waits its minute.
        int gone = -1;
        // One listener has not been dialled and has an empty backlog; a blocking accept on it
        // would hang the test.
        for (int fd : listeners)
                set_nonblock(fd);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    for (size_t i = 0; i < listeners.size(); i++) {
                            // The first connection found is accepted and closed at once, which the
                            // node sees as a peer going away.
                            int s = accept(listeners[i], nullptr, nullptr);
                            if (s >= 0) {
                                    close(s);
                                    gone = static_cast<int>(i);
                                    return true;
                            }
                    }
                    return false;
            },
            5000));
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    int connected = 0;
                    vsl_network_addr *addr;
                    vsl_list_for_each(addr, &n.nw->addrs, link)
                    {
                            connected += addr->connected;
                    }
                    return n.nw->n_outgoing_peers == 8 && connected == 8 &&
                           n.nw->n_unconnected_addrs == 1;
            },
            5000));
        EXPECT_GE(gone, 0);
        for (int fd : listeners)
                close(fd);
}

TEST_F(VslNetworkTest, RetriesAnAddressAfterAMinute)
{
        uint16_t port;
        int lfd = listen_loopback(&port);
        set_nonblock(lfd);
        node n([&](node &self) {
                explicit_only(self);
                add_loopback_peer(self.nw, port);
        });
        int attempts = 0;
        // Every attempt is let in and dropped at once.
        auto count = [&] {
                // The listener is non-blocking, so the loop ends when the backlog is empty, and
                // several connections that came in between two calls are all counted.
                int s;
                while ((s = accept(lfd, nullptr, nullptr)) >= 0) {
                        close(s);
                        attempts++;
                }
                return n.nw->n_outgoing_peers == 0 && attempts > 0;
        };
        ASSERT_TRUE(vsl_test_run_until(nullptr, count, 5000));
        // The predicate stays false on purpose: the loop runs for the full 200 ms and goes on
        // counting, so a second dial in that time would be seen.
        vsl_test_run_until(
            nullptr,
            [&] {
                    count();
                    return false;
            },
            200);
        EXPECT_EQ(attempts, 1);
        // The queue waits on its timer now; as an idle source it would dial again on the next turn
        // of the loop.
        EXPECT_FALSE(n.nw->connect_queue_source_is_idle);

        // 59 seconds are one too few. The single second added further down completes the minute
        // and brings the second attempt.
        clock.advance_seconds(59);
        vsl_test_run_until(
            nullptr,
            [&] {
                    count();
                    return false;
            },
            100);
        EXPECT_EQ(attempts, 1);
        clock.advance_seconds(1);
        EXPECT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    count();
                    return attempts == 2;
            },
            5000));
        close(lfd);
}

// Peers that come up after the daemon are all reached at the first retry,
// not one a minute.
TEST_F(VslNetworkTest, ReachesPeersThatCameUpLateAtTheirFirstRetry)
{
        // Half a minute off the phase of the minute timers.
        clock.advance_seconds(30);
        std::vector<uint16_t> ports;
        for (int i = 0; i < 3; i++) {
                uint16_t port;
                // Listening and closing again yields a port that is free for the moment, so the
                // first connection to it is refused.
                close(listen_loopback(&port));
                ports.push_back(port);
        }
        node n([&](node &self) {
                explicit_only(self);
                for (uint16_t port : ports)
                        add_loopback_peer(self.nw, port);
        });
        // Every first attempt is refused.
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    vsl_network_addr *addr;
                    vsl_list_for_each(addr, &n.nw->addrs, link)
                    {
                            // A last_connect_time of 0 marks an address that has not been tried
                            // yet, so the wait goes on until all three have had their first
                            // attempt.
                            if (addr->last_connect_time == 0)
                                    return false;
                    }
                    return n.nw->n_outgoing_peers == 0 &&
                           !n.nw->connect_queue_source_is_idle;
            },
            5000));

        std::vector<int> listeners;
        for (uint16_t port : ports) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                int one = 1;
                // Lets the port be bound again although it was in use moments ago.
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in sin = loopback_address(port);
                ASSERT_EQ(
                    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0)
                    << strerror(errno);
                ASSERT_EQ(listen(fd, 4), 0);
                set_nonblock(fd);
                listeners.push_back(fd);
        }
        std::vector<int> accepted;
        // Each call takes what has arrived and keeps it in accepted, so the three may come in over
        // several turns. The sockets stay open until the end, since closing one would make the
        // node lose a peer that is counted below.
        auto accept_all = [&] {
                for (int fd : listeners) {
                        int s = accept(fd, nullptr, nullptr);
                        if (s >= 0)
                                accepted.push_back(s);
                }
                return accepted.size() == listeners.size();
        };

        // A minute after their first attempts, not at some later tick:
        // all three.
        clock.advance_seconds(59);
        // Expected to run out of time: 59 seconds after the attempts nothing may have arrived.
        vsl_test_run_until(nullptr, accept_all, 200);
        EXPECT_TRUE(accepted.empty());
        clock.advance_seconds(1);
        EXPECT_TRUE(vsl_test_run_until(nullptr, accept_all, 2000));
        EXPECT_EQ(n.nw->n_outgoing_peers, 3);
        for (int fd : accepted)
                close(fd);
        for (int fd : listeners)
                close(fd);
}

TEST_F(VslNetworkTest, ExplicitOnlyWithoutExplicitPeersWaitsOnTheTimer)
{
        // A listener stands at the discovered address, so that a dial which should not happen
        // would leave a connection in its backlog.
        uint16_t port;
        int lfd = listen_loopback(&port);
        node n(explicit_only);
        // A discovered address that must not be dialled.
        auto peer = connect_peer(n, 3, port);
        ASSERT_NE(n.find(127, 0, 0, 1, port), nullptr);
        // The address has to be out of use again, or its being left alone would prove nothing.
        peer.reset();
        // There is nothing to dial, and an idle source would then run on every turn of the loop;
        // the queue must wait on the timer instead.
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    return n.nw->connect_queue_source &&
                           !n.nw->connect_queue_source_is_idle;
            },
            5000));
        set_nonblock(lfd);
        // The listener is non-blocking, so -1 means that the backlog is empty and nobody dialled.
        EXPECT_EQ(accept(lfd, nullptr, nullptr), -1);
        EXPECT_EQ(n.nw->n_outgoing_peers, 0);
        close(lfd);
}

TEST_F(VslNetworkTest, ChecksTheExpiryWindowAndProofOfWork)
{
        struct window_case {
                int64_t expires;
                bool valid;
                const char *line;
        };
        // 2430000 seconds are 28 days and 3 hours, 21600 seconds are 6 hours, and both limits are
        // themselves refused. The objects carry a nonce of 0, so a line about the proof of work
        // shows that the expiry was accepted: the window is checked first.
        std::vector<window_case> cases = {
            {NOW + 2429999, false,
             "Rejecting object from test because the proof-of-work is "
             "too low"},
            {NOW + 2430000, false,
             "Rejecting object from test which expires in 2430000 "
             "seconds"},
            {NOW - 21600, false,
             "Rejecting object from test which already expired 21600 "
             "seconds ago"},
            {NOW - 60, false,
             "Rejecting object from test because the proof-of-work is "
             "too low"},
        };
        vsl_test_log_capture log;
        node n(explicit_only, false);
        for (const window_case &w : cases) {
                SCOPED_TRACE(w.expires - NOW);
                bytes object = fixture_object(0, w.valid, w.expires);
                n.add(object);
                EXPECT_TRUE(log.contains(w.line)) << log.text();
                EXPECT_EQ(n.location(object),
                          VSL_NETWORK_OBJECT_LOCATION_NOWHERE);
        }
        // Each of the four refused objects leaves a record behind.
        EXPECT_EQ(n.nw->n_rejected_inventories, 4);

        n.add({1, 2, 3});
        EXPECT_TRUE(log.contains("Invalid object command received from test"));

        // Our own objects skip the checks; a valid one passes them.
        bytes own = fixture_object(1, false, NOW - 100000);
        // This one would fail on both counts, with an expiry 100000 seconds back, well past the
        // 21600 allowed, and a nonce of 0.
        n.add(own, VSL_NETWORK_SKIP_VALIDATION);
        EXPECT_EQ(n.location(own), VSL_NETWORK_OBJECT_LOCATION_MEMORY);
        // Added twice in a row. The second is known already and raises no signal, so new_objects
        // holds it once.
        n.add(fixture_object(2));
        n.add(fixture_object(2));
        EXPECT_EQ(n.location(fixture_object(2)),
                  VSL_NETWORK_OBJECT_LOCATION_MEMORY);
        EXPECT_EQ(n.new_objects, (std::vector<bytes>{own, fixture_object(2)}));
}

// A peer flooding us with objects that fail their checks gets a few log
// lines and then a count; one that sends mostly invalid objects is let go,
// while stale ones (expired on the way) cost it nothing but the count.
TEST_F(VslNetworkTest, BoundsRejectionLinesAndClosesPeersSendingInvalidObjects)
{
        struct flood_case {
                const char *what;
                std::function<bytes(int)> object;
                const char *line;
                bool closed;
        };
        // Cases run one after another on the same clock.
        int64_t now = NOW;
        // Four bytes on the end give each object its own hash, so none is dropped as a duplicate.
        // They also change what the fixture's nonce has to fit, and so the expired case fails on
        // its proof of work.
        auto numbered = [](bytes object, int i) {
                vsl_test_append_be(object, static_cast<uint64_t>(i), 4);
                return object;
        };
        std::vector<flood_case> cases = {
            {"too little proof of work",
             [&](int i) { return numbered(fixture_object(0, false), i); },
             "because the proof-of-work is too low", true},
            {"malformed",
             [](int i) {
                     return bytes{1, 2, 3, static_cast<uint8_t>(i)};
             },
             "Invalid object command received from ", true},
            {"expired a minute ago",
             [&](int i) {
                     return numbered(fixture_object(0, true, now - 60), i);
             },
             "because the proof-of-work is too low", false},
            {"expiring too late",
             [&](int i) {
                     return numbered(fixture_object(0, true, now + 2430000), i);
             },
             "which expires in 2430000 seconds", false},
        };
        constexpr int N_OBJECTS = 200;
        for (const flood_case &f : cases) {
                SCOPED_TRACE(f.what);
                // The clock moves on in the cases that wait for the count, so the expiries are
                // computed afresh for each case. The lambdas hold now by reference and see the new
                // value.
                now = vsl_main_context_get_wall_clock(nullptr);
                vsl_test_log_capture log;
                node n(explicit_only);
                auto peer = connect_peer(n);
                std::string remote = vsl_connection_get_remote_address_string(
                    n.first_peer()->connection);
                bytes stream;
                for (int i = 0; i < N_OBJECTS; i++) {
                        bytes c = frame("object", f.object(i));
                        stream.insert(stream.end(), c.begin(), c.end());
                }
                // Sent in one piece, so the objects after the limit are already on their way when
                // the node closes the connection.
                peer->send(stream);

                // The limit itself is tolerated and one more closes the connection, so the
                // remaining objects of the 200 do not enter the counts below.
                int invalid = VSL_NETWORK_MAX_INVALID_OBJECTS + 1;
                if (f.closed) {
                        ASSERT_TRUE(peer->wait_closed());
                        // Closing writes out the count that is still pending: the objects rejected
                        // so far, less the lines already logged in full.
                        EXPECT_TRUE(log.contains(
                            "Rejected " +
                            std::to_string(invalid -
                                           VSL_NETWORK_MAX_LOGGED_REJECTIONS) +
                            " more objects from " + remote));
                        EXPECT_TRUE(log.contains(
                            "Client " + remote + " sent " +
                            std::to_string(invalid) +
                            " invalid objects and 0 valid ones. Closing "
                            "connection"));
                } else {
                        ASSERT_TRUE(vsl_test_run_until(
                            nullptr,
                            [&] {
                                    return n.nw->n_rejected_inventories ==
                                           N_OBJECTS;
                            },
                            5000));
                        // The count comes once the window is over.
                        std::string more =
                            "Rejected " +
                            std::to_string(N_OBJECTS -
                                           VSL_NETWORK_MAX_LOGGED_REJECTIONS) +
                            " more objects from " + remote;
                        EXPECT_FALSE(log.contains(more));
                        // The ping on each check keeps the connection from going idle. The count
                        // appears after exactly ten minutes, the length of the window; 12 is only
                        // the stop for a failing run.
                        EXPECT_EQ(minutes_until(
                                      [&] {
                                              peer->send_command("ping");
                                              return log.contains(more);
                                      },
                                      12),
                                  10);
                        // The objects were refused, but a stale object is not held against its
                        // sender, so the peer is still there after all 200.
                        EXPECT_EQ(n.nw->n_incoming_peers, 1);
                }
                std::string text = log.text();
                EXPECT_EQ(vsl_test_count(text, f.line),
                          VSL_NETWORK_MAX_LOGGED_REJECTIONS);
                // Bounds the whole log and not just the rejection lines, which leaves some room
                // for the connection's other messages.
                EXPECT_LE(vsl_test_count(text, "\n"), 20);
        }
}

TEST_F(VslNetworkTest, RemembersAtMostSoManyRejectedObjects)
{
        node n(explicit_only, false);
        bytes first;
        // The bound is inclusive, so one object more than the limit is rejected. The number on the
        // end gives each its own hash.
        for (int i = 0; i <= VSL_NETWORK_MAX_REJECTED_INVENTORIES; i++) {
                bytes object = fixture_object(0, false);
                vsl_test_append_be(object, static_cast<uint64_t>(i), 4);
                if (i == 0)
                        first = object;
                n.add(object);
        }
        EXPECT_EQ(n.nw->n_rejected_inventories,
                  VSL_NETWORK_MAX_REJECTED_INVENTORIES);
        EXPECT_EQ(vsl_list_length(&n.nw->rejected_inventories),
                  VSL_NETWORK_MAX_REJECTED_INVENTORIES);
        // The oldest record made way for the newest, and it has to be gone from the hash table as
        // well as from the list.
        EXPECT_EQ(vsl_hash_table_get(n.nw->inventory_hash,
                                     inventory_hash(first).data()),
                  nullptr);
}

TEST_F(VslNetworkTest, EvictsOldObjectsToDiskAndServesThemFromThere)
{
        node n(explicit_only);
        // The object is the fixture of 38 bytes filled up with tag. A size of 30 cuts the fixture
        // short instead, so c carries no tag and differs from the others by its length.
        auto big = [](uint8_t tag, size_t size) {
                bytes object = fixture_object(0, false);
                object.resize(size, tag);
                return object;
        };
        bytes a = big(1, VSL_NETWORK_MAX_IN_MEMORY_CACHE_SIZE / 2);
        bytes b = big(2, VSL_NETWORK_MAX_IN_MEMORY_CACHE_SIZE / 2);
        bytes c = big(3, 30);
        n.add(a, VSL_NETWORK_SKIP_VALIDATION);
        n.add(b, VSL_NETWORK_SKIP_VALIDATION);
        // The two halves fill the cache exactly, and a full cache evicts nothing yet.
        EXPECT_EQ(n.nw->in_memory_cache_size,
                  VSL_NETWORK_MAX_IN_MEMORY_CACHE_SIZE);
        EXPECT_EQ(n.location(a), VSL_NETWORK_OBJECT_LOCATION_MEMORY);

        // 30 bytes more push out the oldest object and no other, since removing one half is
        // already enough.
        n.add(c, VSL_NETWORK_SKIP_VALIDATION);
        EXPECT_EQ(n.location(a), VSL_NETWORK_OBJECT_LOCATION_STORE);
        EXPECT_EQ(n.location(b), VSL_NETWORK_OBJECT_LOCATION_MEMORY);
        EXPECT_EQ(n.location(c), VSL_NETWORK_OBJECT_LOCATION_MEMORY);

        // An object larger than the cache stays, alone.
        bytes huge = big(4, VSL_NETWORK_MAX_IN_MEMORY_CACHE_SIZE + 1);
        n.add(huge, VSL_NETWORK_SKIP_VALIDATION);
        EXPECT_EQ(n.location(huge), VSL_NETWORK_OBJECT_LOCATION_MEMORY);
        EXPECT_EQ(n.location(b), VSL_NETWORK_OBJECT_LOCATION_STORE);
        EXPECT_EQ(n.location(c), VSL_NETWORK_OBJECT_LOCATION_STORE);
        EXPECT_EQ(n.nw->in_memory_cache_size, huge.size());

        auto peer = connect_peer(n);
        // Both objects have left the memory, so they are read back from the store. They are
        // expected in the order of the request.
        peer->send_command("getdata",
                           hash_list({inventory_hash(a), inventory_hash(c)}));
        command got;
        ASSERT_TRUE(peer->wait_for("object", &got, 20000));
        // Compared with == inside EXPECT_TRUE, so that a mismatch does not print objects of this
        // size.
        EXPECT_TRUE(got.payload == a);
        ASSERT_TRUE(peer->wait_for("object", &got, 20000));
        EXPECT_TRUE(got.payload == c);
}

// Relayed objects are announced to the peers that do not have them: never
// back to the one that sent it or to those that announced it.
TEST_F(VslNetworkTest, RequestsAnnouncedObjectsOnceAndRelaysThemToTheOthers)
{
        node n(explicit_only);
        auto a = connect_peer(n, 1);
        auto b = connect_peer(n, 2);
        auto other = connect_peer(n, 3);
        bytes known = fixture_object(0);
        // Added once all three are connected, so each is told of it. The settle calls take that
        // inv in, and it cannot be mistaken for a later one.
        n.add(known);
        for (auto *p : {a.get(), b.get(), other.get()})
                p->settle();

        bytes x = inventory_hash(fixture_object(1));
        bytes y = inventory_hash(fixture_object(2));
        // One object the node has, one listed twice and one more that is new: the request names x
        // once and then y.
        a->send_command("inv", hash_list({inventory_hash(known), x, x, y}));
        command c;
        ASSERT_TRUE(a->wait_for("getdata", &c));
        EXPECT_EQ(c.payload, hash_list({x, y}));

        // Announced by another peer too: requested from the first only;
        // and a getdata for it is skipped while it has not arrived.
        b->send_command("inv", hash_list({x}));
        b->send_command("getdata", hash_list({x}));
        EXPECT_EQ(b->settle(), std::vector<std::string>{});
        // The entries are known, x and y. The second announcer of x did not lead to a second
        // entry.
        EXPECT_EQ(n.nw->inventory_hash->n_entries, 3u);

        // a delivers x and b has announced it, so both are known to have it and only the third
        // peer is told.
        a->send_command("object", fixture_object(1));
        ASSERT_TRUE(other->wait_for("inv", &c));
        EXPECT_EQ(c.payload, hash_list({x}));
        EXPECT_EQ(a->settle(), std::vector<std::string>{});
        EXPECT_EQ(b->settle(), std::vector<std::string>{});
        EXPECT_EQ(n.new_objects.size(), 2u);
        // Only y is still awaited.
        EXPECT_EQ(n.remembered(), 1);

        // An object nobody announced goes to everyone but its sender.
        bytes unsolicited = fixture_object(3);
        other->send_command("object", unsolicited);
        for (auto *p : {a.get(), b.get()}) {
                ASSERT_TRUE(p->wait_for("inv", &c));
                EXPECT_EQ(c.payload, hash_list({inventory_hash(unsolicited)}));
        }
        EXPECT_EQ(other->settle(), std::vector<std::string>{});

        // The object that came from a is now served to another peer, byte for byte as it arrived.
        other->send_command("getdata", hash_list({x}));
        ASSERT_TRUE(other->wait_for("object", &c));
        EXPECT_EQ(c.payload, fixture_object(1));
}

// A peer that announces an object and never serves it cannot keep it from
// us: once it has been silent a minute, the next announcer is asked.
TEST_F(VslNetworkTest, AsksTheNextAnnouncerWhenOneNeverServes)
{
        node n(explicit_only);
        auto silent = connect_peer(n, 1);
        auto honest = connect_peer(n, 2);
        auto other = connect_peer(n, 3);
        bytes object = fixture_object(1);
        bytes hash = inventory_hash(object);

        ASSERT_TRUE(asked_after_announcing(*silent, hash));
        // Not asked while the first announcer has its chance, but remembered as the next in line.
        honest->send_command("inv", hash_list({hash}));
        EXPECT_EQ(honest->settle(), std::vector<std::string>{});

        command c;
        // The condition itself waits 20 ms for the request. The check for silent peers need not
        // fall on the very minute, so one or two minutes are accepted.
        int minutes = minutes_until(
            [&] { return honest->wait_for("getdata", &c, 20); }, 5);
        EXPECT_GE(minutes, 1);
        EXPECT_LE(minutes, 2);
        EXPECT_EQ(c.payload, hash_list({hash}));

        honest->send_command("object", object);
        ASSERT_TRUE(other->wait_for("inv", &c));
        EXPECT_EQ(c.payload, hash_list({hash}));
        EXPECT_EQ(n.location(object), VSL_NETWORK_OBJECT_LOCATION_MEMORY);
        // Both announced it: neither hears of it again.
        EXPECT_EQ(silent->settle(), std::vector<std::string>{});
        EXPECT_EQ(honest->settle(), std::vector<std::string>{});
        // The object has arrived, so the request and the other announcement are both dropped.
        EXPECT_EQ(n.remembered(), 0);
}

// A peer working through our requests keeps them longer: asking another
// for what it is about to send would fetch everything twice.
TEST_F(VslNetworkTest, GivesAnAnnouncerThatKeepsSendingFiveMinutes)
{
        node n(explicit_only);
        auto busy = connect_peer(n, 1);
        auto other = connect_peer(n, 2);
        bytes hash = inventory_hash(fixture_object(1));
        ASSERT_TRUE(asked_after_announcing(*busy, hash));
        other->send_command("inv", hash_list({hash}));

        int seconds = 0;
        command c;
        // Each round, busy sends the same object again. It is not the one asked for, and after the
        // first time it is a duplicate, yet it still counts as a sign that the peer is working.
        while (seconds < 420 && !other->wait_for("getdata", &c, 20)) {
                busy->send_command("object", fixture_object(2));
                clock.advance_seconds(30);
                seconds += 30;
        }
        // The checks fall on multiples of 30, so the end of the five minutes is seen at 300 or 330
        // seconds. The 420 in the loop is only a stop for a failing run.
        EXPECT_GE(seconds, 300);
        EXPECT_LE(seconds, 330);
        EXPECT_EQ(c.payload, hash_list({hash}));
}

TEST_F(VslNetworkTest, AsksTheNextAnnouncerAtOnceWhenOneLeaves)
{
        node n(explicit_only);
        auto first = connect_peer(n, 1);
        auto second = connect_peer(n, 2);
        bytes hash = inventory_hash(fixture_object(1));
        ASSERT_TRUE(asked_after_announcing(*first, hash));
        second->send_command("inv", hash_list({hash}));
        EXPECT_EQ(second->settle(), std::vector<std::string>{});

        // The clock stands still here, so the request that follows comes from the disconnect and
        // not from a timer.
        first.reset();
        command c;
        ASSERT_TRUE(second->wait_for("getdata", &c));
        EXPECT_EQ(c.payload, hash_list({hash}));
        EXPECT_EQ(n.nw->n_incoming_peers, 1);
        // The request now held by the second peer is the only record; nothing remains of the
        // first.
        EXPECT_EQ(n.remembered(), 1);

        // A request its only announcer let go overdue goes to the next
        // peer to announce it, at once.
        bytes late = inventory_hash(fixture_object(2));
        ASSERT_TRUE(asked_after_announcing(*second, late));
        // Two minutes take the request past the one minute a silent peer is given, and no other
        // announcer was there to take it over.
        advance_minutes(2);
        second->send_command("ping");
        auto third = connect_peer(n, 3);
        third->send_command("inv", hash_list({late}));
        ASSERT_TRUE(third->wait_for("getdata", &c));
        EXPECT_EQ(c.payload, hash_list({late}));

        // The last announcer leaving forgets what only it could give.
        second.reset();
        third.reset();
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return n.nw->n_incoming_peers == 0; }, 5000));
        // Neither object was ever delivered, so with the last announcer gone both entries have to
        // disappear.
        EXPECT_EQ(n.nw->inventory_hash->n_entries, 0u);
}

// Our own objects are announced after a delay, and not to the peers that
// announced them to us before or meanwhile.
TEST_F(VslNetworkTest, DelaysAnnouncementsWhenAsked)
{
        node n(explicit_only);
        auto peer = connect_peer(n, 1);
        auto before = connect_peer(n, 2);
        auto meanwhile = connect_peer(n, 3);
        bytes object = fixture_object(3);
        bytes hash = inventory_hash(object);
        // This peer has been asked for the object before it is added locally, so it is known to
        // have it and must not be told later.
        ASSERT_TRUE(asked_after_announcing(*before, hash));

        n.add(object, VSL_NETWORK_DELAY);
        EXPECT_EQ(n.new_objects.size(), 1u);
        EXPECT_EQ(peer->settle(), std::vector<std::string>{});
        meanwhile->send_command("inv", hash_list({hash}));
        // No getdata comes back, because the object is held already although it has not been
        // announced. The announcement is still noted, as the last check of the test shows.
        EXPECT_EQ(meanwhile->settle(), std::vector<std::string>{});

        command c;
        // The delay ends on a timer whose phase is not fixed here, hence a range of one to three
        // minutes. Each check waits 10 ms for the inv.
        int minutes =
            minutes_until([&] { return peer->wait_for("inv", &c, 10); }, 4);
        EXPECT_GE(minutes, 1);
        EXPECT_LE(minutes, 3);
        EXPECT_EQ(c.payload, hash_list({hash}));
        EXPECT_TRUE(vsl_list_empty(&n.nw->delayed_broadcasts));
        EXPECT_EQ(before->settle(), std::vector<std::string>{});
        EXPECT_EQ(meanwhile->settle(), std::vector<std::string>{});
}

TEST_F(VslNetworkTest, CollectsTimedOutRequestsExpiredObjectsAndOldAddresses)
{
        node n(explicit_only);
        bytes object = fixture_object(4, true, NOW + 60);
        n.add(object);
        auto peer = connect_peer(n, 1, 4321);
        ASSERT_NE(n.find(127, 0, 0, 1, 4321), nullptr);
        peer->send_command("inv",
                           hash_list({inventory_hash(fixture_object(5))}));
        ASSERT_TRUE(peer->wait_for("getdata"));
        peer.reset();
        // The peer has to be gone first, so that the request has lost its announcer and the
        // address is no longer in use when the clock moves on.
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return n.nw->n_incoming_peers == 0; }, 5000));

        // Past two hours and six hours and a minute after the expiry:
        // everything goes at the next collection.
        advance_minutes(6 * 60 + 10);
        EXPECT_EQ(n.location(object), VSL_NETWORK_OBJECT_LOCATION_NOWHERE);
        EXPECT_EQ(n.nw->in_memory_cache_size, 0u);
        EXPECT_EQ(n.find(127, 0, 0, 1, 4321), nullptr);
        EXPECT_EQ(n.nw->n_unconnected_addrs, 0);
}

TEST_F(VslNetworkTest, ForgetsRequestsNotAnsweredInFiveMinutes)
{
        node n(explicit_only);
        auto peer = connect_peer(n);
        bytes hash = inventory_hash(fixture_object(5));
        ASSERT_TRUE(asked_after_announcing(*peer, hash));
        EXPECT_EQ(n.first_peer()->n_requested_inventories, 1);

        // The collection runs every ten minutes with an unknown phase; a
        // ping every three minutes keeps the link from going idle.
        int minutes = 0;
        // Ends when the request is gone, or after 25 minutes in a failing run. The first peer is
        // read on each round, so it must stay connected throughout, which the pings see to.
        while (minutes < 25 && n.first_peer()->n_requested_inventories) {
                advance_minutes(1);
                if (++minutes % 3 == 0)
                        peer->send_command("ping");
        }
        // A request is old enough after 5 minutes and may then wait up to 10 more for the next
        // collection, so 5 to 15 minutes are allowed.
        EXPECT_GE(minutes, 5);
        EXPECT_LE(minutes, 15);
        EXPECT_EQ(n.first_peer()->n_requested_inventories, 0);
        EXPECT_EQ(vsl_hash_table_get(n.nw->inventory_hash, hash.data()),
                  nullptr);
        // A request that is forgotten leaves no trace: announcing the same object again leads to a
        // new getdata.
        peer->send_command("inv", hash_list({hash}));
        EXPECT_TRUE(peer->wait_for("getdata"));
}

TEST_F(VslNetworkTest, SavesTheAddressListAndLoadsItBack)
{
        std::string data;
        bytes object = fixture_object(6);
        {
                node first(explicit_only);
                data = first.dir.file("data");
                first.add(object);
                auto peer = connect_peer(first, 1, 5555);
                // Saved ten minutes after the first change, and again when
                // the network is freed.
                advance_minutes(10);
                // Null means that no save is pending any more: the timer has fired and was not
                // started again.
                EXPECT_EQ(first.nw->save_addr_list_source, nullptr);
                ASSERT_TRUE(vsl_test_run_until(
                    nullptr,
                    [&] {
                            // The file is read afresh on each turn until its first line names the
                            // peer, since the write need not be finished when the timer has run.
                            std::ifstream in(data + "/addr-list.txt");
                            std::string line;
                            return std::getline(in, line) &&
                                   line.find("127.0.0.1:5555") !=
                                       std::string::npos;
                    },
                    5000));

                // A second store over the same directory sees the object
                // and the address at start-up.
                vsl_store *store = vsl_store_new(
                    data.c_str(), first.dir.file("mail").c_str(), nullptr);
                vsl_network *nw = vsl_network_new(false);
                vsl_network_set_store(nw, store);
                // Keeps the second network from dialling the address it is about to load.
                vsl_network_set_only_use_explicit_addresses(nw, true);
                // The loaded address is relayed and counted like gossip.
                vsl_network_load_store(nw, false);
                // Found on disk only, as this network never held the object in memory.
                EXPECT_EQ(vsl_network_get_object(
                              nw, inventory_hash(object).data(), nullptr),
                          VSL_NETWORK_OBJECT_LOCATION_STORE);
                EXPECT_EQ(vsl_list_length(&nw->addrs), 1);
                // Network before store, the same order as in the destructor of node.
                vsl_network_free(nw);
                vsl_store_free(store);
        }
}

// Three networks in one process: B in the middle, A and C dial it.
TEST_F(VslNetworkTest, ObjectsAddedOnOneNodeReachTheOthers)
{
        // b comes first because the other two need its port. They end before it, as locals are
        // destroyed in reverse order.
        node b(explicit_only);
        std::string to_b = "127.0.0.1:" + std::to_string(b.port);
        auto dial_b = [&](node &self) {
                explicit_only(self);
                EXPECT_TRUE(vsl_network_add_peer_address(self.nw, to_b.c_str(),
                                                         nullptr));
        };
        node a(dial_b);
        node c(dial_b);
        auto all_connected = [&] {
                for (node *x : {&a, &b, &c}) {
                        vsl_network_peer *p;
                        int connected = 0;
                        vsl_list_for_each(p, &x->nw->peers, link)
                        {
                                connected += p->state ==
                                             VSL_NETWORK_PEER_STATE_CONNECTED;
                        }
                        // b has to see both of the others, while a and c see only b. Since a and c
                        // share no connection, an object added on a can reach c only by way of b.
                        if (connected != (x == &b ? 2 : 1))
                                return false;
                }
                return true;
        };
        ASSERT_TRUE(vsl_test_run_until(nullptr, all_connected, 5000));

        bytes object = fixture_object(7);
        a.add(object);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    return c.location(object) ==
                           VSL_NETWORK_OBJECT_LOCATION_MEMORY;
            },
            5000));
        EXPECT_EQ(b.location(object), VSL_NETWORK_OBJECT_LOCATION_MEMORY);
        // Exactly one entry: each receiving node signals the object a single time.
        EXPECT_EQ(b.new_objects, std::vector<bytes>{object});
        EXPECT_EQ(c.new_objects, std::vector<bytes>{object});

        // A received object is not requested back by the node it came
        // from, and each node announced it once.
        EXPECT_EQ(a.new_objects.size(), 1u);
        EXPECT_EQ(b.nw->n_rejected_inventories, 0);
}

// The same through a SOCKS5 server on loopback.
TEST_F(VslNetworkTest, ConnectsThroughASocksProxy)
{
        if (access("/usr/bin/microsocks", X_OK) != 0)
                GTEST_SKIP() << "microsocks is not installed";

        uint16_t proxy_port;
        // Reserves a free port number and lets go of it at once, so that the proxy can take it.
        int probe = listen_loopback(&proxy_port);
        close(probe);
        std::string port_text = std::to_string(proxy_port);
        const char *argv[] = {"microsocks",      "-i",   "127.0.0.1", "-p",
                              port_text.c_str(), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, "/usr/bin/microsocks", nullptr, nullptr,
                              const_cast<char **>(argv), environ),
                  0);
        // Wait until it listens.
        ASSERT_TRUE(vsl_test_run_until(
            nullptr,
            [&] {
                    // Each try uses a new socket, as one whose connect has failed cannot be
                    // counted on for another attempt.
                    int s = socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in sin = loopback_address(proxy_port);
                    bool up = connect(s, reinterpret_cast<sockaddr *>(&sin),
                                      sizeof sin) == 0;
                    close(s);
                    return up;
            },
            5000));

        {
                // The block ends both networks while the proxy is still running, so their
                // connections do not break underneath them.
                node b(explicit_only);
                std::string to_b = "127.0.0.1:" + std::to_string(b.port);
                node a([&](node &self) {
                        explicit_only(self);
                        use_loopback_proxy(self, proxy_port);
                        EXPECT_TRUE(vsl_network_add_peer_address(
                            self.nw, to_b.c_str(), nullptr));
                });
                bytes object = fixture_object(7);
                b.add(object);
                // The object exists on b alone, so its arrival at a shows that the handshake and
                // the commands pass through the proxy.
                EXPECT_TRUE(vsl_test_run_until(
                    nullptr,
                    [&] {
                            return a.location(object) ==
                                   VSL_NETWORK_OBJECT_LOCATION_MEMORY;
                    },
                    5000));
                // The peer's address is the destination, not the proxy.
                ASSERT_NE(a.first_peer(), nullptr);
                EXPECT_EQ(vsl_connection_get_remote_address(
                              a.first_peer()->connection)
                              ->port,
                          b.port);
        }

        // A destination nobody listens on: the proxy's refusal fails the
        // attempt, and the address waits its minute.
        {
                vsl_test_log_capture log;
                uint16_t closed_port;
                // A port that was free a moment ago and has no listener: a reaches the proxy, and
                // it is the proxy's connection that is refused.
                close(listen_loopback(&closed_port));
                std::string dead = "127.0.0.1:" + std::to_string(closed_port);
                node a([&](node &self) {
                        explicit_only(self);
                        use_loopback_proxy(self, proxy_port);
                        EXPECT_TRUE(vsl_network_add_peer_address(
                            self.nw, dead.c_str(), nullptr));
                });
                EXPECT_TRUE(vsl_test_run_until(
                    nullptr,
                    [&] {
                            // The two counters can look the same before the first dial, so the log
                            // line is needed to show that the attempt was made and failed.
                            return a.nw->n_outgoing_peers == 0 &&
                                   a.nw->n_unconnected_addrs == 1 &&
                                   log.text().find("] Connect failed for " +
                                                   dead + ": ") !=
                                       std::string::npos;
                    },
                    5000));
        }

        // Stopped and then waited for, so that no zombie process stays behind.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
}

// Every name resolves to the same three addresses, the first one twice.
int fake_resolve(const char *, const char *, const addrinfo *, addrinfo **res)
{
        static const uint8_t addresses[][4] = {
            {192, 0, 2, 10}, {192, 0, 2, 10}, {10, 1, 2, 3}, {127, 0, 0, 1}};
        addrinfo *list = nullptr;
        // The list is built from the back, each entry put in front of the ones before it, so it
        // comes out in the order of the table. calloc leaves the port at 0; the ports in the
        // test's result do not come from here.
        for (int i = 3; i >= 0; i--) {
                auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
                auto *sin =
                    static_cast<sockaddr_in *>(calloc(1, sizeof(sockaddr_in)));
                sin->sin_family = AF_INET;
                memcpy(&sin->sin_addr, addresses[i], 4);
                ai->ai_family = AF_INET;
                ai->ai_addrlen = sizeof *sin;
                ai->ai_addr = reinterpret_cast<sockaddr *>(sin);
                ai->ai_next = list;
                list = ai;
        }
        *res = list;
        // 0 reports success, as with getaddrinfo.
        return 0;
}

// Counterpart of fake_resolve, which makes two allocations for each entry. The next pointer is
// read before the entry is freed, and an empty list is accepted.
void fake_free(addrinfo *res)
{
        while (res) {
                addrinfo *next = res->ai_next;
                free(res->ai_addr);
                free(res);
                res = next;
        }
}

TEST_F(VslNetworkTest, TakesUsableBootstrapAddressesOnce)
{
        static const vsl_dns_bootstrap_resolver resolver = {fake_resolve,
                                                            fake_free};
        // Has to be in place before the store is loaded, which is when the names are looked up.
        vsl_dns_bootstrap_set_resolver(&resolver);
        vsl_store *store = nullptr;
        vsl_test_tmpdir dir;
        store = vsl_store_new(dir.file("data").c_str(),
                              dir.file("mail").c_str(), nullptr);
        vsl_network *nw = vsl_network_new(false);
        vsl_network_set_store(nw, store);
        // The addresses to be found lie outside the machine, so the network must not dial them.
        vsl_network_set_only_use_explicit_addresses(nw, true);
        // true asks for the bootstrap lookup, which the other tests leave off.
        vsl_network_load_store(nw, true);
        vsl_dns_bootstrap_set_resolver(nullptr);

        // Both names give 192.0.2.10, once on each port; the private and
        // loopback addresses are refused.
        std::vector<std::string> found;
        vsl_network_addr *addr;
        vsl_list_for_each(addr, &nw->addrs, link)
        {
                char *text = vsl_netaddress_to_string(&addr->address);
                found.push_back(text);
                vsl_free(text);
                // Bootstrap addresses are told apart from gossip by their type, and their
                // advertise time is 0 because no peer has reported them yet.
                EXPECT_EQ(addr->type, VSL_NETWORK_ADDR_DEFAULT);
                EXPECT_EQ(addr->advertise_time, 0);
        }
        // Each name yields four results: two are refused and one is a repeat, which leaves one
        // address for each of the two ports.
        EXPECT_EQ(found, (std::vector<std::string>{"192.0.2.10:8444",
                                                   "192.0.2.10:8080"}));
        vsl_network_free(nw);
        vsl_store_free(store);
}

TEST(VslNetwork, RejectsMalformedAddressTexts)
{
        // No store is attached and the loop is not run, so the explicit peers added at the end are
        // only entered and never dialled.
        vsl_network_ptr nw(vsl_network_new(false));
        vsl_error *error = nullptr;

        EXPECT_FALSE(vsl_network_add_peer_address(nw.get(), "1.2.3", &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, &vsl_network_error);
        EXPECT_EQ(error->code, VSL_NETWORK_ERROR_INVALID_ADDRESS);
        EXPECT_STREQ(error->message, "Peer address 1.2.3 is invalid");
        // The same pointer is passed again below, so the first error has to be released and must
        // not satisfy the next check.
        vsl_error_clear(&error);

        EXPECT_FALSE(vsl_network_add_listen_address(nw.get(), "[::1", &error));
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error->message, "The listen address [::1 is invalid");
        vsl_error_clear(&error);
        // A text that is refused leaves no half-made entry in either list.
        EXPECT_TRUE(vsl_list_empty(&nw->addrs));
        EXPECT_TRUE(vsl_list_empty(&nw->listen_sockets));

        // Explicit peers are not deduplicated.
        vsl_network_set_only_use_explicit_addresses(nw.get(), true);
        EXPECT_TRUE(
            vsl_network_add_peer_address(nw.get(), "127.0.0.1:9", nullptr));
        EXPECT_TRUE(
            vsl_network_add_peer_address(nw.get(), "127.0.0.1:9", nullptr));
        // Both entries stay in the list. One of them counts as shadowed, because the other has the
        // same host and port.
        EXPECT_EQ(vsl_list_length(&nw->addrs), 2);
        EXPECT_EQ(nw->n_shadowed_addrs, 1);
}

} // namespace
