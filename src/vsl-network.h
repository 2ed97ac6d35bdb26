#ifndef VSL_NETWORK_H
#define VSL_NETWORK_H

#include "vsl-blob.h"
#include "vsl-connection.h"
#include "vsl-error.h"
#include "vsl-hash-table.h"
#include "vsl-list.h"
#include "vsl-netaddress.h"
#include "vsl-proto.h"
#include "vsl-signal.h"
#include "vsl-socket.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The daemon's view of the Bitmessage network. The peer side: the book of
// known peer addresses, the choice of peers to connect to, the listen
// sockets, the version/verack handshake and the relay of addresses. The
// object side: the inventory of every object the node knows, which
// announced objects to request, the acceptance of arriving objects (expiry
// window and proof of work), the in-memory cache, getdata service, the
// announcement of new objects and the new-object signal. Main thread only;
// driven by the default main context.

struct vsl_main_context_source;
struct vsl_store;

extern const vsl_error_domain vsl_network_error;

enum vsl_network_error {
        VSL_NETWORK_ERROR_INVALID_ADDRESS = 0,
};

constexpr int VSL_NETWORK_DEFAULT_PORT = 8444;
constexpr int VSL_NETWORK_MAX_OUTGOING_PEERS = 8;
// Listening pauses at this many incoming peers and resumes below it.
constexpr int VSL_NETWORK_MAX_INCOMING_PEERS = 8;
constexpr int VSL_NETWORK_MAX_PEERS =
    VSL_NETWORK_MAX_OUTGOING_PEERS + VSL_NETWORK_MAX_INCOMING_PEERS;
// Gossiped addresses older than this are neither stored nor advertised.
constexpr int64_t VSL_NETWORK_MAX_ADDR_AGE = 7200;
// Bytes of objects held in memory; older ones are served from the store.
constexpr size_t VSL_NETWORK_MAX_IN_MEMORY_CACHE_SIZE = 67108864;
// Failed objects remembered so that they are not requested again.
constexpr int VSL_NETWORK_MAX_REJECTED_INVENTORIES = 16384;
// Addresses learned from the network kept at once. Gossip beyond it is
// ignored until old records expire, so a peer cannot grow the book (and
// the relay traffic it causes) without bound.
constexpr int VSL_NETWORK_MAX_DISCOVERED_ADDRS = 16384;
// Announcements remembered for one peer: objects requested from it and
// not yet received, and those it announced while another peer was asked.
// Announcements beyond it are ignored; another peer's announcement, or a
// later one once requests have arrived or timed out, brings them in. A
// real peer announces up to 50,000 objects when it connects, which fit.
constexpr int VSL_NETWORK_MAX_REQUESTED_INVENTORIES = 65536;
// The same records of all peers together: about 14 MiB at most, where
// sixteen peers at their own limit would hold 100 MiB. When they are all
// taken, a peer that holds fewer than another takes the place of that
// one's newest request, while the peer holding the most (a flooder, as an
// honest peer's requests are served and leave) has its new announcements
// ignored; extra announcers of an object already requested are then not
// remembered.
constexpr int VSL_NETWORK_MAX_PENDING_INVENTORIES = 131072;

// A peer (incoming, or outgoing once connected directly or through the
// proxy) that has not completed the version/verack handshake in this time
// is closed, so that silent connections cannot hold the peer slots.
constexpr int VSL_NETWORK_HANDSHAKE_TIMEOUT_MS = 20000;

// Rejection lines logged for one peer in a window of ten minutes; further
// rejections are counted, and the count is logged when the window ends or
// the peer leaves.
constexpr int VSL_NETWORK_MAX_LOGGED_REJECTIONS = 10;
// A peer that sends more invalid objects than this in a window of ten
// minutes, and more invalid than valid ones, is disconnected. Invalid here
// means malformed, or unexpired with too little proof of work: an honest
// peer checks the same before it relays, so it sends almost none, while
// objects that expired on the way or lie outside the expiry window depend
// on either side's clock and do not count.
constexpr int VSL_NETWORK_MAX_INVALID_OBJECTS = 50;

enum vsl_network_addr_type {
        // A built-in peer or one found by DNS bootstrap.
        VSL_NETWORK_ADDR_DEFAULT = 0,
        // A peer named by the user.
        VSL_NETWORK_ADDR_EXPLICITLY_ADDED = 1,
        // Learned from the network: gossip, a peer's version, the saved
        // list.
        VSL_NETWORK_ADDR_DISCOVERED = 2,
};

// One known peer address.
struct vsl_network_addr {
        vsl_list link; // in the network's addrs, newest first
        // The key of addr_hash: the host, the port (big-endian), then
        // zeros. Equal keys mean equal addresses.
        uint8_t key[VSL_HASH_TABLE_HASH_SIZE];
        vsl_netaddress address;
        // The newest time the address was advertised at; 0 for built-in
        // and explicit records.
        int64_t advertise_time;
        uint32_t stream;
        uint64_t services;
        // Monotonic microseconds of the last outgoing attempt; 0 at first.
        uint64_t last_connect_time;
        // A peer currently uses this record.
        bool connected;
        vsl_network_addr_type type;
};

enum vsl_network_peer_state {
        // Outgoing; our version is sent (or will be, once the proxy is
        // through); waiting for the verack.
        VSL_NETWORK_PEER_STATE_AWAITING_VERACK_OUT = 0,
        // Outgoing; verack received; waiting for the peer's version.
        VSL_NETWORK_PEER_STATE_AWAITING_VERSION_OUT = 1,
        // Incoming; waiting for the peer's version.
        VSL_NETWORK_PEER_STATE_AWAITING_VERSION_IN = 2,
        // Incoming; answered with verack and our version; waiting for the
        // verack.
        VSL_NETWORK_PEER_STATE_AWAITING_VERACK_IN = 3,
        VSL_NETWORK_PEER_STATE_CONNECTED = 4,
};

enum vsl_network_direction {
        VSL_NETWORK_OUTGOING = 0,
        VSL_NETWORK_INCOMING = 1,
};

struct vsl_network;
struct vsl_network_inventory;

// One connection the network owns.
struct vsl_network_peer {
        vsl_list link; // in the network's peers, newest first
        vsl_connection *connection;
        // The address record this peer occupies, or null (an incoming peer
        // until its version names one).
        vsl_network_addr *addr;
        vsl_listener event_listener;
        vsl_network *network;
        // Inventory records (STUB) requested from this peer, newest
        // request first.
        vsl_list requested_inventories;
        // Those it did not serve in time while nobody else announced them:
        // the next peer to announce one is asked at once.
        vsl_list overdue_inventories;
        int n_requested_inventories; // in both lists
        // Requests moved to this peer from another and not yet sent: the
        // first this many of requested_inventories.
        int n_unsent_requests;
        // Its announcements of objects requested from other peers.
        vsl_list announcements;
        int n_announcements;
        // Monotonic µs when it last sent an object (at first, when it
        // came). A peer still sending is busy, not silent, and its
        // requests are given longer before another announcer is asked.
        uint64_t last_delivery_time;
        // Its objects in the current rejection window: since when
        // (monotonic µs), how many were invalid and valid, how many
        // rejection lines were logged and how many rejections were only
        // counted.
        uint64_t object_window_start;
        int n_invalid_objects;
        int n_valid_objects;
        int n_logged_rejections;
        int n_unlogged_rejections;
        vsl_network_peer_state state;
        vsl_network_direction direction;
        // An outgoing peer's version came before its verack; the verack
        // then completes the handshake instead of waiting for a second one.
        bool version_received;
        // Closes the peer when the handshake takes too long; null once it
        // is complete (or before a proxied connection is through).
        vsl_main_context_source *handshake_source;
};

// A peer's announcement of an object requested from another peer: whom
// to ask next if that one does not deliver.
struct vsl_network_announcement {
        vsl_list link; // in its peer's announcements
        // The object's next announcer, in the order they came.
        vsl_network_announcement *next;
        vsl_network_inventory *inv;
        vsl_network_peer *peer;
        // Asked before, without delivering in time: tried again only when
        // no other announcer is left.
        bool asked;
};

// Peers an object is not announced to, because they sent or announced it
// to us. More than there can be peers are never needed; a set that is full
// takes no more.
struct vsl_network_peer_set {
        vsl_network_peer *peers[VSL_NETWORK_MAX_PEERS];
        int n_peers;
};

struct vsl_network_listen_socket {
        vsl_list link; // newest first
        // The address the socket is bound to (with the port the system
        // chose when it was opened with port 0).
        vsl_netaddress address;
        int sock;
        // Null while listening is paused.
        vsl_main_context_source *source;
        // Active after a temporary accept failure (descriptors or memory
        // short); listening resumes when it ends, if peers are wanted.
        vsl_socket_accept_pause accept_pause;
        vsl_network *nw;
};

enum vsl_network_inv_state {
        // Announced by a peer and requested from it; not arrived yet.
        VSL_NETWORK_INV_STATE_STUB = 0,
        // Arrived and failed validation; kept so it is not requested
        // again.
        VSL_NETWORK_INV_STATE_REJECTED = 1,
        // Accepted; its bytes are only in the store.
        VSL_NETWORK_INV_STATE_ON_DISK = 2,
        // Accepted; its bytes are in memory (and in the store).
        VSL_NETWORK_INV_STATE_IN_MEMORY = 3,
};

// One known object, keyed in inventory_hash by its inventory hash.
struct vsl_network_inventory {
        uint8_t hash[VSL_PROTO_HASH_SIZE];
        // STUB: in its peer's requested_inventories or
        // overdue_inventories; the others: in the network's list of their
        // state.
        vsl_list link;
        union {
                struct {
                        uint64_t last_request_time; // monotonic µs
                        // The peer it is requested from.
                        vsl_network_peer *peer;
                        // The other peers that announced it, in order.
                        vsl_network_announcement *announcers;
                } stub;
                struct {
                        int64_t expires_time;
                        // One reference, IN_MEMORY only.
                        vsl_blob *blob;
                } object;
        };
        vsl_network_inv_state state;
        // STUB: in its peer's overdue_inventories.
        bool overdue;
        // IN_MEMORY, ON_DISK: a delayed announcement of it is pending.
        bool announce_pending;
};

enum vsl_network_object_location {
        VSL_NETWORK_OBJECT_LOCATION_NOWHERE = 0,
        VSL_NETWORK_OBJECT_LOCATION_STORE = 1,
        VSL_NETWORK_OBJECT_LOCATION_MEMORY = 2,
};

// Flags of vsl_network_add_blob and vsl_network_add_object_from_data.
enum vsl_network_add_object_flags {
        // Accept without the expiry and proof-of-work checks: the daemon's
        // own objects.
        VSL_NETWORK_SKIP_VALIDATION = 1,
        // Announce after a random delay of 1 to 3 minutes instead of at
        // once.
        VSL_NETWORK_DELAY = 2,
};

struct vsl_network_delayed_broadcast {
        vsl_list link; // in delayed_broadcasts
        uint8_t hash[VSL_PROTO_HASH_SIZE];
        // Peers that announced the object meanwhile, or before it came.
        vsl_network_peer_set skip;
        vsl_main_context_source *source;
        vsl_network *nw;
};

struct vsl_network {
        vsl_main_context_source *gc_source; // every 10 minutes
        // Every minute: requests not delivered in time go to the next
        // announcer.
        vsl_main_context_source *request_check_source;

        vsl_list listen_sockets;
        int n_outgoing_peers;
        int n_incoming_peers;
        vsl_list peers;

        int n_unconnected_addrs;
        int n_discovered_addrs;
        vsl_list addrs;
        // The first record of addrs for each address key.
        vsl_hash_table *addr_hash;
        // Records a newer one of the same address hides from addr_hash
        // (an address the user named twice).
        int n_shadowed_addrs;
        bool only_use_explicit_addresses;
        bool allow_private_addresses;

        // An idle source while candidates remain, otherwise a timeout for
        // the first address that may be tried again.
        vsl_main_context_source *connect_queue_source;
        bool connect_queue_source_is_idle;

        // Sent in every version; a version carrying it is from ourselves.
        uint64_t nonce;

        // Every inventory record of every state.
        vsl_hash_table *inventory_hash;
        // Requests and announcements of all peers together.
        int n_pending_inventories;
        // Sum of the blob sizes of the IN_MEMORY records.
        size_t in_memory_cache_size;
        // Newest (or most recently used) first.
        vsl_list in_memory_inventories;
        vsl_list on_disk_inventories;
        vsl_list rejected_inventories;
        int n_rejected_inventories;
        vsl_signal new_object_signal;
        vsl_list delayed_broadcasts;

        vsl_main_context_source *save_addr_list_source;

        vsl_netaddress proxy_address;
        bool use_proxy;

        // Where objects and the address list are kept; null is the default
        // store.
        vsl_store *store;
};

// Creates the network: draws the nonce, adds the built-in peers when
// add_default_nodes is set and queues the first connection attempt. Never
// null.
vsl_network *vsl_network_new(bool add_default_nodes);

// Opens a listen socket on "a.b.c.d[:port]" or "[ipv6][:port]" (default
// port 8444). Sets a vsl_network_error for malformed text, or a file error
// when the socket cannot be made, bound or put to listen (an unsupported
// address family gives VSL_FILE_ERROR_AFNOSUPPORT or PFNOSUPPORT).
bool vsl_network_add_listen_address(vsl_network *nw, const char *address,
                                    vsl_error **error);
// Adds a peer named by the user (default port 8444). Sets a
// vsl_network_error for malformed text. The same text twice makes two
// records.
bool vsl_network_add_peer_address(vsl_network *nw, const char *address,
                                  vsl_error **error);
void vsl_network_set_only_use_explicit_addresses(vsl_network *nw, bool value);
void vsl_network_set_allow_private_addresses(vsl_network *nw, bool value);
// From now on every outgoing connection goes through the SOCKS5 proxy at
// `address`.
void vsl_network_set_proxy_address(vsl_network *nw,
                                   const vsl_netaddress *address);
// Uses `store` instead of the default store; before vsl_network_load_store.
void vsl_network_set_store(vsl_network *nw, vsl_store *store);

// At start-up, once the store exists and before its thread runs: reads the
// stored object index and the saved addresses, runs the DNS bootstrap when
// asked and starts connecting.
void vsl_network_load_store(vsl_network *nw, bool bootstrap);

// Saves a pending address list, then frees every peer, address, listen
// socket, inventory record and delayed announcement. Deletes nothing from
// the store. Null does nothing.
void vsl_network_free(vsl_network *nw);
using vsl_network_ptr = vsl_unique_ptr<vsl_network, vsl_network_free>;

// Offers an object (its bytes start with the nonce). Unless the flags say
// otherwise it is checked, and if accepted it is stored, announced to every
// established peer except those that announced it to us, and emitted on
// the new-object signal. source_note names its origin in log lines. add_blob
// takes its own reference to the blob; add_object_from_data copies the bytes.
void vsl_network_add_blob(vsl_network *nw, vsl_blob *blob, int flags,
                          const char *source_note);
void vsl_network_add_object_from_data(vsl_network *nw,
                                      const uint8_t *object_data,
                                      size_t object_data_length, int flags,
                                      const char *source_note);

// Where the accepted object with `hash` is. For MEMORY, *blob is set to
// the object's blob without a new reference; for the others to null. blob
// may be null.
vsl_network_object_location
vsl_network_get_object(vsl_network *nw, const uint8_t *hash, vsl_blob **blob);

// Emitted once per accepted object with its vsl_blob as the data. The
// object's save is queued once the listeners have returned, so whatever
// they queue in the store comes first.
vsl_signal *vsl_network_get_new_object_signal(vsl_network *nw);

#endif
