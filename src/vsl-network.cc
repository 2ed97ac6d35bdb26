#include "vsl-network.h"

#include "vsl-dns-bootstrap.h"
#include "vsl-file-error.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-pow.h"
#include "vsl-slice.h"
#include "vsl-socket.h"
#include "vsl-store.h"
#include "vsl-util.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

const vsl_error_domain vsl_network_error = {0};

namespace
{

vsl_slice_allocator vsl_network_addr_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_network_addr);
vsl_slice_allocator vsl_network_peer_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_network_peer);
vsl_slice_allocator vsl_network_inventory_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_network_inventory);
vsl_slice_allocator vsl_network_announcement_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_network_announcement);

// Long-running nodes of the network that accept connections.
constexpr std::array<const char *, 10> default_addrs = {
    "5.45.99.75:8444",     "75.167.159.54:8444",  "95.165.168.168:8444",
    "85.180.139.241:8444", "178.11.46.221:8444",  "158.222.217.190:8080",
    "178.62.12.187:8448",  "24.188.198.204:8111", "109.147.204.113:1195",
    "79.215.196.101:8444",
};

constexpr int GC_MINUTES = 10;
constexpr int SAVE_ADDR_LIST_MINUTES = 10;
constexpr int LISTEN_BACKLOG = 10;
// Microsecond differences "greater than" these.
constexpr uint64_t RETRY_TIME = 59999999;
// A request is given to the next announcer when it is this old and its
// peer has sent no object for as long: long enough for a slow link, short
// next to the life of an object.
constexpr uint64_t REQUEST_RETRY_TIME = 59999999;
// A request this old goes to the next announcer even when its peer keeps
// delivering others (it may have dropped this one); with nobody else to
// ask it is forgotten.
constexpr uint64_t REQUEST_TIMEOUT = 299999999;
constexpr int REQUEST_CHECK_MINUTES = 1;
// The window in which a peer's rejected objects are counted.
constexpr uint64_t OBJECT_WINDOW_TIME = 599999999;
// Accepted expiry window, in seconds either side of now.
constexpr int64_t MAX_EXPIRES_AHEAD = 2429999;
constexpr int64_t MAX_EXPIRED_AGO = 21599;
// Objects this long expired are forgotten by the garbage collection.
constexpr int64_t EXPIRED_FORGET_TIME = 21600;
constexpr int USER_AGENT_LOG_LENGTH = 63;

uint64_t now_us()
{
        return vsl_main_context_get_monotonic_clock(nullptr);
}

int64_t now_wall()
{
        return vsl_main_context_get_wall_clock(nullptr);
}

// 0 to 2147483647 from the system's cryptographic generator.
uint32_t random_31()
{
        uint32_t value;
        vsl_assert(RAND_bytes(reinterpret_cast<unsigned char *>(&value),
                              sizeof value) == 1);
        return value & 0x7fffffff;
}

// ------------------------------------------------------------------
// Address book

// The table spreads its keys with a keyed hash of all 32 bytes, so the
// address itself, zero-padded, serves as the key.
void make_addr_key(uint8_t *key, const vsl_netaddress *address)
{
        memset(key, 0, VSL_HASH_TABLE_HASH_SIZE);
        memcpy(key, address->host, sizeof address->host);
        key[16] = static_cast<uint8_t>(address->port >> 8);
        key[17] = static_cast<uint8_t>(address->port);
}

vsl_network_addr *find_addr(vsl_network *nw, const vsl_netaddress *address)
{
        uint8_t key[VSL_HASH_TABLE_HASH_SIZE];
        make_addr_key(key, address);
        return static_cast<vsl_network_addr *>(
            vsl_hash_table_get(nw->addr_hash, key));
}

vsl_network_addr *new_addr(vsl_network *nw, const vsl_netaddress *address,
                           vsl_network_addr_type type, int64_t advertise_time,
                           uint32_t stream, uint64_t services)
{
        auto *addr = static_cast<vsl_network_addr *>(
            vsl_slice_alloc(&vsl_network_addr_allocator));

        make_addr_key(addr->key, address);
        addr->address = *address;
        addr->advertise_time = advertise_time;
        addr->stream = stream;
        addr->services = services;
        addr->last_connect_time = 0;
        addr->connected = false;
        addr->type = type;

        // The newest record of an address is the first in list order, so
        // it replaces any older one in the index.
        vsl_list_insert(&nw->addrs, &addr->link);
        if (vsl_hash_table_set(nw->addr_hash, addr))
                nw->n_shadowed_addrs++;
        nw->n_unconnected_addrs++;
        if (type == VSL_NETWORK_ADDR_DISCOVERED)
                nw->n_discovered_addrs++;

        return addr;
}

void free_addr(vsl_network *nw, vsl_network_addr *addr)
{
        vsl_list_remove(&addr->link);

        if (vsl_hash_table_get(nw->addr_hash, addr->key) != addr) {
                nw->n_shadowed_addrs--;
        } else {
                vsl_hash_table_remove(nw->addr_hash, addr);
                // A duplicate named twice by the user takes its place. The
                // search is skipped when there are none, or freeing a full
                // book would cost the square of its size.
                if (nw->n_shadowed_addrs > 0) {
                        vsl_network_addr *other;
                        vsl_list_for_each(other, &nw->addrs, link)
                        {
                                if (!memcmp(other->key, addr->key,
                                            sizeof addr->key)) {
                                        vsl_hash_table_set(nw->addr_hash,
                                                           other);
                                        nw->n_shadowed_addrs--;
                                        break;
                                }
                        }
                }
        }

        if (!addr->connected)
                nw->n_unconnected_addrs--;
        if (addr->type == VSL_NETWORK_ADDR_DISCOVERED)
                nw->n_discovered_addrs--;
        vsl_slice_free(&vsl_network_addr_allocator, addr);
}

vsl_network_addr *add_addr_from_text(vsl_network *nw, const char *text,
                                     vsl_network_addr_type type)
{
        vsl_netaddress address;

        if (!vsl_netaddress_from_string(&address, text,
                                        VSL_NETWORK_DEFAULT_PORT))
                return nullptr;

        return new_addr(nw, &address, type, 0, 1, 1);
}

// Whether `time` lies `age` seconds or more before now, without
// overflowing on hostile values.
bool is_older_than(int64_t time, int64_t now, int64_t age)
{
        return time <= now - age;
}

// Whether the address is recent enough to save or to pass on to a new peer;
// records nobody advertised (time 0) never are.
bool is_shareable(const vsl_network_addr *addr, int64_t now)
{
        return !is_older_than(addr->advertise_time, now,
                              VSL_NETWORK_MAX_ADDR_AGE + 1);
}

// ------------------------------------------------------------------
// Connect queue

void connect_queue_cb(vsl_main_context_source *source, void *user_data);

void remove_connect_queue(vsl_network *nw)
{
        if (nw->connect_queue_source) {
                vsl_main_context_remove_source(nw->connect_queue_source);
                nw->connect_queue_source = nullptr;
        }
}

// An idle queue makes one attempt per main-loop iteration.
void set_connect_queue_idle(vsl_network *nw)
{
        if (nw->connect_queue_source && nw->connect_queue_source_is_idle)
                return;
        remove_connect_queue(nw);
        nw->connect_queue_source =
            vsl_main_context_add_idle(nullptr, connect_queue_cb, nw);
        nw->connect_queue_source_is_idle = true;
}

void queue_connect(vsl_network *nw)
{
        if (nw->n_outgoing_peers >= VSL_NETWORK_MAX_OUTGOING_PEERS ||
            nw->n_unconnected_addrs <= 0)
                return;

        set_connect_queue_idle(nw);
}

bool is_candidate(vsl_network *nw, const vsl_network_addr *addr, uint64_t now)
{
        if (addr->connected)
                return false;
        // A record never tried is ready at once, even on a clock that
        // started less than a minute ago.
        if (addr->last_connect_time != 0 &&
            now - addr->last_connect_time <= RETRY_TIME)
                return false;
        if (nw->only_use_explicit_addresses &&
            addr->type != VSL_NETWORK_ADDR_EXPLICITLY_ADDED)
                return false;
        return true;
}

// With no candidate, the queue sleeps until the first address tried in the
// last minute may be tried again, or a minute when none was. A minute
// timer would tick at its own phase, up to two minutes after an attempt
// that failed because the peer was not up yet.
void wait_for_candidate(vsl_network *nw, uint64_t now)
{
        uint64_t wait = RETRY_TIME + 1;
        vsl_network_addr *addr;

        vsl_list_for_each(addr, &nw->addrs, link)
        {
                if (addr->connected || addr->last_connect_time == 0 ||
                    (nw->only_use_explicit_addresses &&
                     addr->type != VSL_NETWORK_ADDR_EXPLICITLY_ADDED))
                        continue;
                uint64_t since = now - addr->last_connect_time;
                if (since <= RETRY_TIME && RETRY_TIME + 1 - since < wait)
                        wait = RETRY_TIME + 1 - since;
        }

        remove_connect_queue(nw);
        nw->connect_queue_source = vsl_main_context_add_timeout(
            nullptr, static_cast<int>((wait + 999) / 1000), connect_queue_cb,
            nw);
        nw->connect_queue_source_is_idle = false;
}

vsl_network_peer *new_peer(vsl_network *nw, vsl_connection *conn,
                           vsl_network_peer_state state,
                           vsl_network_direction direction);
void send_our_version(vsl_network_peer *peer);

void connect_queue_cb(vsl_main_context_source *, void *user_data)
{
        auto *nw = static_cast<vsl_network *>(user_data);

        if (nw->n_outgoing_peers >= VSL_NETWORK_MAX_OUTGOING_PEERS ||
            nw->n_unconnected_addrs <= 0) {
                remove_connect_queue(nw);
                return;
        }

        uint64_t now = now_us();
        int count = 0;
        vsl_network_addr *addr;

        vsl_list_for_each(addr, &nw->addrs, link)
        {
                if (is_candidate(nw, addr, now))
                        count++;
        }

        if (count == 0) {
                wait_for_candidate(nw, now);
                return;
        }

        int index = static_cast<int>(static_cast<uint64_t>(count) *
                                     random_31() / 2147483647);
        if (index > count - 1)
                index = count - 1;

        vsl_network_addr *chosen = nullptr;
        vsl_list_for_each(addr, &nw->addrs, link)
        {
                if (is_candidate(nw, addr, now) && index-- == 0) {
                        chosen = addr;
                        break;
                }
        }
        vsl_assert(chosen);

        // Set before the attempt, so that a failure waits a minute.
        chosen->last_connect_time = now;

        // The next candidate is tried at the next iteration, whatever this
        // attempt gives: a queue left waiting would dial one address per
        // wait once the first round had failed, and eight peers that came
        // up late would take eight minutes to reach. The idle queue goes
        // back to waiting once no candidate remains.
        set_connect_queue_idle(nw);

        vsl_error *error = nullptr;
        vsl_connection *conn =
            nw->use_proxy ? vsl_connection_connect_proxy(
                                &nw->proxy_address, &chosen->address, &error)
                          : vsl_connection_connect(&chosen->address, &error);
        if (!conn) {
                vsl_log("%s", error->message);
                vsl_error_free(error);
                return;
        }

        vsl_network_peer *peer =
            new_peer(nw, conn, VSL_NETWORK_PEER_STATE_AWAITING_VERACK_OUT,
                     VSL_NETWORK_OUTGOING);
        peer->addr = chosen;
        nw->n_outgoing_peers++;
        if (!nw->use_proxy)
                send_our_version(peer);
        chosen->connected = true;
        nw->n_unconnected_addrs--;
}

// ------------------------------------------------------------------
// Address list saving and relay

void save_addr_list(vsl_network *nw)
{
        int64_t now = now_wall();
        size_t n_addrs = 0;
        vsl_network_addr *addr;

        vsl_list_for_each(addr, &nw->addrs, link)
        {
                if (is_shareable(addr, now))
                        n_addrs++;
        }

        auto *addrs = vsl_new<vsl_store_addr>(n_addrs ? n_addrs : 1);
        size_t i = 0;

        vsl_list_for_each(addr, &nw->addrs, link)
        {
                if (!is_shareable(addr, now))
                        continue;
                addrs[i].timestamp = addr->advertise_time;
                addrs[i].stream = addr->stream;
                addrs[i].services = addr->services;
                addrs[i].address = addr->address;
                i++;
        }

        vsl_store_save_addr_list(nw->store, addrs, n_addrs);

        if (nw->save_addr_list_source) {
                vsl_main_context_remove_source(nw->save_addr_list_source);
                nw->save_addr_list_source = nullptr;
        }
}

void save_addr_list_cb(vsl_main_context_source *, void *user_data)
{
        save_addr_list(static_cast<vsl_network *>(user_data));
}

void queue_save_addr_list(vsl_network *nw)
{
        if (!nw->save_addr_list_source)
                nw->save_addr_list_source = vsl_main_context_add_timer(
                    nullptr, SAVE_ADDR_LIST_MINUTES, save_addr_list_cb, nw);
}

void relay_addr(vsl_network *nw, const vsl_network_addr *addr)
{
        vsl_network_peer *peer;

        vsl_list_for_each(peer, &nw->peers, link)
        {
                if (peer->state != VSL_NETWORK_PEER_STATE_CONNECTED)
                        continue;
                vsl_connection_begin_addr(peer->connection);
                vsl_connection_add_addr_address(
                    peer->connection, addr->advertise_time, addr->stream,
                    addr->services, &addr->address);
                vsl_connection_end_addr(peer->connection);
        }
}

// Returns the record of the address, new or known, or null when the offer
// was ignored.
vsl_network_addr *offer_addr(vsl_network *nw, int64_t timestamp,
                             uint32_t stream, uint64_t services,
                             const vsl_netaddress *address)
{
        int64_t now = now_wall();

        if (is_older_than(timestamp, now, VSL_NETWORK_MAX_ADDR_AGE))
                return nullptr;
        if (timestamp > now)
                timestamp = now;

        vsl_network_addr *addr = find_addr(nw, address);

        if (!addr) {
                if (nw->n_discovered_addrs >= VSL_NETWORK_MAX_DISCOVERED_ADDRS)
                        return nullptr;
                addr = new_addr(nw, address, VSL_NETWORK_ADDR_DISCOVERED,
                                timestamp, stream, services);
                queue_save_addr_list(nw);
                relay_addr(nw, addr);
                queue_connect(nw);
        } else if (timestamp > addr->advertise_time) {
                addr->advertise_time = timestamp;
                queue_save_addr_list(nw);
                relay_addr(nw, addr);
        }

        return addr;
}

void dns_bootstrap_cb(const vsl_netaddress *address, void *user_data)
{
        auto *nw = static_cast<vsl_network *>(user_data);

        if (!vsl_netaddress_is_allowed(address, nw->allow_private_addresses) ||
            find_addr(nw, address))
                return;

        new_addr(nw, address, VSL_NETWORK_ADDR_DEFAULT, 0, 1, 1);
}

void load_addr_cb(const vsl_store_addr *addr, void *user_data)
{
        offer_addr(static_cast<vsl_network *>(user_data), addr->timestamp,
                   addr->stream, addr->services, &addr->address);
}

// ------------------------------------------------------------------
// Listen sockets

void listen_socket_cb(vsl_main_context_source *source, int fd,
                      vsl_main_context_poll_flags flags, void *user_data);

void start_listening(vsl_network_listen_socket *ls)
{
        if (!ls->source && !vsl_socket_accept_pause_active(&ls->accept_pause))
                ls->source = vsl_main_context_add_poll(nullptr, ls->sock,
                                                       VSL_MAIN_CONTEXT_POLL_IN,
                                                       listen_socket_cb, ls);
}

void stop_listening(vsl_network_listen_socket *ls)
{
        if (ls->source) {
                vsl_main_context_remove_source(ls->source);
                ls->source = nullptr;
        }
}

void update_listening(vsl_network *nw)
{
        vsl_network_listen_socket *ls;
        bool listen = nw->n_incoming_peers < VSL_NETWORK_MAX_INCOMING_PEERS;

        vsl_list_for_each(ls, &nw->listen_sockets, link)
        {
                if (listen)
                        start_listening(ls);
                else
                        stop_listening(ls);
        }
}

void resume_listening_cb(void *user_data)
{
        auto *ls = static_cast<vsl_network_listen_socket *>(user_data);

        if (ls->nw->n_incoming_peers < VSL_NETWORK_MAX_INCOMING_PEERS)
                start_listening(ls);
}

void free_listen_socket(vsl_network_listen_socket *ls)
{
        stop_listening(ls);
        vsl_socket_accept_pause_cancel(&ls->accept_pause);
        vsl_list_remove(&ls->link);
        vsl_close(ls->sock);
        vsl_free(ls);
}

void listen_socket_cb(vsl_main_context_source *, int,
                      vsl_main_context_poll_flags, void *user_data)
{
        auto *ls = static_cast<vsl_network_listen_socket *>(user_data);
        vsl_network *nw = ls->nw;
        vsl_error *error = nullptr;

        vsl_connection *conn = vsl_connection_accept(ls->sock, &error);

        if (!conn) {
                if (error->domain == &vsl_file_error &&
                    error->code == VSL_FILE_ERROR_AGAIN) {
                        vsl_error_free(error);
                        return;
                }
                bool temporary =
                    error->domain == &vsl_connection_error &&
                    error->code == VSL_CONNECTION_ERROR_ACCEPT_TEMPORARY;
                stop_listening(ls);
                if (vsl_socket_accept_pause_failed(&ls->accept_pause,
                                                   temporary))
                        vsl_log("%s", error->message);
                vsl_error_free(error);
                if (!temporary)
                        free_listen_socket(ls);
                return;
        }

        vsl_socket_accept_pause_succeeded(&ls->accept_pause);
        vsl_log("Accepted connection from %s",
                vsl_connection_get_remote_address_string(conn));
        new_peer(nw, conn, VSL_NETWORK_PEER_STATE_AWAITING_VERSION_IN,
                 VSL_NETWORK_INCOMING);
        nw->n_incoming_peers++;
        if (nw->n_incoming_peers >= VSL_NETWORK_MAX_INCOMING_PEERS)
                update_listening(nw);
}

// ------------------------------------------------------------------
// Inventory

vsl_network_inventory *new_inventory(vsl_network *nw, const uint8_t *hash)
{
        auto *inv = static_cast<vsl_network_inventory *>(
            vsl_slice_alloc(&vsl_network_inventory_allocator));
        memcpy(inv->hash, hash, VSL_PROTO_HASH_SIZE);
        inv->overdue = false;
        inv->announce_pending = false;
        vsl_hash_table_set(nw->inventory_hash, inv);
        return inv;
}

// Takes the record out of the table and frees it with its blob reference;
// it must be unlinked already. Deletes nothing from the store.
void destroy_inventory(vsl_network *nw, vsl_network_inventory *inv)
{
        vsl_hash_table_remove(nw->inventory_hash, inv);
        if (inv->state == VSL_NETWORK_INV_STATE_IN_MEMORY)
                vsl_blob_unref(inv->object.blob);
        vsl_slice_free(&vsl_network_inventory_allocator, inv);
}

void free_inventory(vsl_network *nw, vsl_network_inventory *inv)
{
        vsl_list_remove(&inv->link);
        destroy_inventory(nw, inv);
}

void free_inventory_list(vsl_network *nw, vsl_list *list)
{
        vsl_network_inventory *inv, *tmp;

        vsl_list_for_each_safe(inv, tmp, list, link) free_inventory(nw, inv);
}

// ------------------------------------------------------------------
// Rejections
//
// Each object a peer sends that fails its checks would log a line; a peer
// that sends a flood of them would fill the disk with the log. Per peer
// and window, the first lines are logged as they come, then only counted,
// and a peer that sends mostly invalid objects is let go.

enum class verdict {
        VALID,
        // Expired, or outside the expiry window: may be a matter of either
        // side's clock.
        STALE,
        INVALID,
};

void remove_peer(vsl_network_peer *peer);

void log_unlogged_rejections(vsl_network_peer *peer)
{
        if (peer->n_unlogged_rejections == 0)
                return;
        vsl_log("Rejected %d more objects from %s", peer->n_unlogged_rejections,
                vsl_connection_get_remote_address_string(peer->connection));
        peer->n_unlogged_rejections = 0;
}

void roll_object_window(vsl_network_peer *peer, uint64_t now)
{
        if (now - peer->object_window_start <= OBJECT_WINDOW_TIME)
                return;
        log_unlogged_rejections(peer);
        peer->object_window_start = now;
        peer->n_invalid_objects = 0;
        peer->n_valid_objects = 0;
        peer->n_logged_rejections = 0;
}

// Whether the rejection of an object from `source` gets its line in the
// log; otherwise it is counted. Our own objects (no source) always do.
bool may_log_rejection(vsl_network_peer *source)
{
        if (!source)
                return true;
        roll_object_window(source, now_us());
        if (source->n_logged_rejections < VSL_NETWORK_MAX_LOGGED_REJECTIONS) {
                source->n_logged_rejections++;
                return true;
        }
        source->n_unlogged_rejections++;
        return false;
}

// Counts a rejected object against the peer that sent it, if any; returns
// false when the peer was removed for it.
bool count_rejection(vsl_network_peer *source, verdict v)
{
        if (!source || v != verdict::INVALID)
                return true;

        source->n_invalid_objects++;
        if (source->n_invalid_objects <= VSL_NETWORK_MAX_INVALID_OBJECTS ||
            source->n_invalid_objects <= source->n_valid_objects)
                return true;

        log_unlogged_rejections(source);
        vsl_log("Client %s sent %d invalid objects and %d valid ones. "
                "Closing connection",
                vsl_connection_get_remote_address_string(source->connection),
                source->n_invalid_objects, source->n_valid_objects);
        remove_peer(source);
        return false;
}

// Checks the expiry window and the proof of work; logs the reason for a
// rejection when the source may log one.
verdict validate_object(const uint8_t *object_data, size_t length,
                        int64_t expires_time, const char *source_note,
                        vsl_network_peer *source)
{
        int64_t now = now_wall();

        // Hostile expiry times may lie anywhere in the 64-bit range, so
        // the differences are only formed once they are known to fit.
        if (expires_time < now - MAX_EXPIRED_AGO) {
                if (may_log_rejection(source))
                        vsl_log(
                            "Rejecting object from %s which already expired "
                            "%li seconds ago",
                            source_note,
                            static_cast<long>(
                                static_cast<uint64_t>(now) -
                                static_cast<uint64_t>(expires_time)));
                return verdict::STALE;
        }

        if (expires_time > now + MAX_EXPIRES_AHEAD) {
                if (may_log_rejection(source))
                        vsl_log("Rejecting object from %s which expires in "
                                "%li seconds",
                                source_note,
                                static_cast<long>(
                                    static_cast<uint64_t>(expires_time) -
                                    static_cast<uint64_t>(now)));
                return verdict::STALE;
        }

        if (!vsl_pow_check(object_data, length, VSL_POW_DEFAULT_PER_BYTE,
                           VSL_POW_DEFAULT_EXTRA_BYTES,
                           static_cast<int>(expires_time - now))) {
                if (may_log_rejection(source))
                        vsl_log("Rejecting object from %s because the "
                                "proof-of-work is too low",
                                source_note);
                // An expired object fails here whatever its nonce.
                return expires_time <= now ? verdict::STALE : verdict::INVALID;
        }

        return verdict::VALID;
}

// ------------------------------------------------------------------
// Requests and their announcers
//
// An object announced by several peers is requested from the first; the
// others are remembered, in order, as its announcers. When the peer asked
// leaves, or does not deliver in time, the next announcer is asked, so a
// peer that announces and never serves (or an honest one that dropped the
// request) cannot keep the object from this node and those behind it.

void request_from(vsl_network_inventory *inv, vsl_network_peer *peer,
                  uint64_t now)
{
        inv->stub.peer = peer;
        inv->stub.last_request_time = now;
        inv->overdue = false;
        vsl_list_insert(&peer->requested_inventories, &inv->link);
        peer->n_requested_inventories++;
        peer->network->n_pending_inventories++;
}

void unlink_request(vsl_network_inventory *inv)
{
        vsl_list_remove(&inv->link);
        inv->stub.peer->n_requested_inventories--;
        inv->stub.peer->network->n_pending_inventories--;
}

int n_held(const vsl_network_peer *peer)
{
        return peer->n_requested_inventories + peer->n_announcements;
}

bool has_room(const vsl_network_peer *peer)
{
        return n_held(peer) < VSL_NETWORK_MAX_REQUESTED_INVENTORIES;
}

bool has_announced(const vsl_network_inventory *inv,
                   const vsl_network_peer *peer)
{
        if (inv->stub.peer == peer)
                return true;
        for (auto *a = inv->stub.announcers; a; a = a->next) {
                if (a->peer == peer)
                        return true;
        }
        return false;
}

// Appends the peer to the object's announcers. The lists are short: each
// peer appears once.
void add_announcer(vsl_network_inventory *inv, vsl_network_peer *peer,
                   bool asked)
{
        auto *a = static_cast<vsl_network_announcement *>(
            vsl_slice_alloc(&vsl_network_announcement_allocator));
        a->next = nullptr;
        a->inv = inv;
        a->peer = peer;
        a->asked = asked;
        vsl_list_insert(&peer->announcements, &a->link);
        peer->n_announcements++;
        peer->network->n_pending_inventories++;

        vsl_network_announcement **tail = &inv->stub.announcers;
        while (*tail)
                tail = &(*tail)->next;
        *tail = a;
}

void unlink_announcer(vsl_network_announcement *a)
{
        vsl_network_announcement **p = &a->inv->stub.announcers;
        while (*p != a)
                p = &(*p)->next;
        *p = a->next;
}

// Frees an announcement that is no longer among its object's announcers.
void free_announcement(vsl_network_announcement *a)
{
        vsl_list_remove(&a->link);
        a->peer->n_announcements--;
        a->peer->network->n_pending_inventories--;
        vsl_slice_free(&vsl_network_announcement_allocator, a);
}

void free_announcers(vsl_network_inventory *inv)
{
        vsl_network_announcement *a = inv->stub.announcers;

        while (a) {
                vsl_network_announcement *next = a->next;
                free_announcement(a);
                a = next;
        }
        inv->stub.announcers = nullptr;
}

void free_stub(vsl_network *nw, vsl_network_inventory *inv)
{
        unlink_request(inv);
        free_announcers(inv);
        destroy_inventory(nw, inv);
}

// Takes the announcer to ask next out of the object's list: the first one
// not asked yet, or with `any` the first of all. Null when there is none.
vsl_network_announcement *take_next_announcer(vsl_network_inventory *inv,
                                              bool any)
{
        vsl_network_announcement *a;

        for (a = inv->stub.announcers; a && a->asked; a = a->next) {
        }
        if (!a && any)
                a = inv->stub.announcers;
        if (a)
                unlink_announcer(a);
        return a;
}

// Requests the unlinked object from the announcement's peer instead; the
// getdata goes out with send_moved_requests.
void move_request(vsl_network_inventory *inv, vsl_network_announcement *next,
                  uint64_t now)
{
        vsl_network_peer *peer = next->peer;

        free_announcement(next);
        request_from(inv, peer, now);
        peer->n_unsent_requests++;
}

// One getdata per peer for the requests moved to it.
void send_moved_requests(vsl_network *nw)
{
        vsl_network_peer *peer;

        vsl_list_for_each(peer, &nw->peers, link)
        {
                if (peer->n_unsent_requests == 0)
                        continue;

                vsl_network_inventory *inv;
                int n = peer->n_unsent_requests;
                vsl_connection_begin_getdata(peer->connection);
                vsl_list_for_each(inv, &peer->requested_inventories, link)
                {
                        if (n-- == 0)
                                break;
                        vsl_connection_add_getdata_hash(peer->connection,
                                                        inv->hash);
                }
                vsl_connection_end_getdata(peer->connection);
                peer->n_unsent_requests = 0;
        }
}

// The peer asked did not deliver in time. The next announcer not asked yet
// is asked, and the peer stays among the announcers as one that was (it
// has the object, so it is not announced to it). With nobody new to ask
// the request stays with the peer as overdue.
void request_timed_out(vsl_network_inventory *inv, uint64_t now)
{
        vsl_network_peer *peer = inv->stub.peer;
        vsl_network_announcement *next = take_next_announcer(inv, false);

        if (!next) {
                vsl_list_remove(&inv->link);
                vsl_list_insert(&peer->overdue_inventories, &inv->link);
                inv->overdue = true;
                return;
        }

        unlink_request(inv);
        add_announcer(inv, peer, true);
        move_request(inv, next, now);
}

void check_requests_cb(vsl_main_context_source *, void *user_data)
{
        auto *nw = static_cast<vsl_network *>(user_data);
        uint64_t now = now_us();
        vsl_network_peer *peer;

        vsl_list_for_each(peer, &nw->peers, link)
        {
                // A peer's count of unlogged rejections is logged once its
                // window is over.
                roll_object_window(peer, now);

                uint64_t limit =
                    now - peer->last_delivery_time > REQUEST_RETRY_TIME
                        ? REQUEST_RETRY_TIME
                        : REQUEST_TIMEOUT;

                // Both lists have their oldest request last, and a moved
                // request goes to the front of its new peer's list, so
                // each walk stops at the first request still in time.
                while (!vsl_list_empty(&peer->requested_inventories)) {
                        auto *inv =
                            vsl_container_of(peer->requested_inventories.prev,
                                             vsl_network_inventory, link);
                        if (now - inv->stub.last_request_time <= limit)
                                break;
                        request_timed_out(inv, now);
                }

                while (!vsl_list_empty(&peer->overdue_inventories)) {
                        auto *inv =
                            vsl_container_of(peer->overdue_inventories.prev,
                                             vsl_network_inventory, link);
                        if (now - inv->stub.last_request_time <=
                            REQUEST_TIMEOUT)
                                break;
                        free_stub(nw, inv);
                }
        }

        send_moved_requests(nw);
}

// Gives the peer's requests to their next announcers (with `reassign`) or
// forgets them, and takes the peer out of the announcers of the others.
void forget_peer_requests(vsl_network *nw, vsl_network_peer *peer,
                          bool reassign)
{
        uint64_t now = now_us();
        vsl_list *lists[] = {&peer->requested_inventories,
                             &peer->overdue_inventories};

        for (vsl_list *list : lists) {
                vsl_network_inventory *inv, *tmp;
                vsl_list_for_each_safe(inv, tmp, list, link)
                {
                        vsl_network_announcement *next =
                            reassign ? take_next_announcer(inv, true) : nullptr;
                        if (next) {
                                unlink_request(inv);
                                move_request(inv, next, now);
                        } else {
                                free_stub(nw, inv);
                        }
                }
        }

        vsl_network_announcement *a, *tmp;
        vsl_list_for_each_safe(a, tmp, &peer->announcements, link)
        {
                unlink_announcer(a);
                free_announcement(a);
        }

        if (reassign)
                send_moved_requests(nw);
}

// The peer holding the most requests and announcements.
vsl_network_peer *find_largest_holder(vsl_network *nw)
{
        vsl_network_peer *peer, *largest = nullptr;

        vsl_list_for_each(peer, &nw->peers, link)
        {
                if (!largest || n_held(peer) > n_held(largest))
                        largest = peer;
        }
        return largest;
}

// Frees the newest announcement of `victim`, or else its newest request,
// which goes to its next announcer if it has one. `asking` is the peer
// whose getdata batch is open: a request moved to it joins that batch.
void evict_newest(vsl_network_peer *victim, vsl_network_peer *asking)
{
        if (!vsl_list_empty(&victim->announcements)) {
                auto *a = vsl_container_of(victim->announcements.next,
                                           vsl_network_announcement, link);
                unlink_announcer(a);
                free_announcement(a);
                return;
        }

        vsl_list *list = vsl_list_empty(&victim->requested_inventories)
                             ? &victim->overdue_inventories
                             : &victim->requested_inventories;
        auto *inv = vsl_container_of(list->next, vsl_network_inventory, link);
        vsl_network_announcement *next = take_next_announcer(inv, true);

        if (!next) {
                free_stub(victim->network, inv);
                return;
        }
        unlink_request(inv);
        if (next->peer == asking) {
                free_announcement(next);
                request_from(inv, asking, now_us());
                vsl_connection_add_getdata_hash(asking->connection, inv->hash);
        } else {
                move_request(inv, next, now_us());
        }
}

// Whether `peer` may add one request or announcement. With every pending
// record taken it may if it holds fewer than the largest holder, whose
// newest one then gives way.
bool make_pending_room(vsl_network *nw, vsl_network_peer *peer)
{
        if (nw->n_pending_inventories < VSL_NETWORK_MAX_PENDING_INVENTORIES)
                return true;

        vsl_network_peer *largest = find_largest_holder(nw);
        // Equal holders would only trade places.
        if (n_held(largest) <= n_held(peer) + 1)
                return false;
        evict_newest(largest, peer);
        return true;
}

// ------------------------------------------------------------------
// Announcements

bool peer_set_contains(const vsl_network_peer_set *set,
                       const vsl_network_peer *peer)
{
        for (int i = 0; i < set->n_peers; i++) {
                if (set->peers[i] == peer)
                        return true;
        }
        return false;
}

void peer_set_add(vsl_network_peer_set *set, vsl_network_peer *peer)
{
        if (peer && set->n_peers < VSL_NETWORK_MAX_PEERS &&
            !peer_set_contains(set, peer))
                set->peers[set->n_peers++] = peer;
}

void peer_set_remove(vsl_network_peer_set *set, const vsl_network_peer *peer)
{
        for (int i = 0; i < set->n_peers; i++) {
                if (set->peers[i] == peer) {
                        set->peers[i] = set->peers[--set->n_peers];
                        return;
                }
        }
}

// Announces the hash to every established peer except those in `skip`:
// a peer that sent or announced an object to us would only request it
// back, and seeing its own object return tells it where it went.
void announce_hash(vsl_network *nw, const uint8_t *hash,
                   const vsl_network_peer_set *skip)
{
        vsl_network_peer *peer;

        vsl_list_for_each(peer, &nw->peers, link)
        {
                if (peer->state != VSL_NETWORK_PEER_STATE_CONNECTED ||
                    peer_set_contains(skip, peer))
                        continue;
                vsl_connection_begin_inv(peer->connection);
                vsl_connection_add_inv_hash(peer->connection, hash);
                vsl_connection_end_inv(peer->connection);
        }
}

void free_delayed_broadcast(vsl_network_delayed_broadcast *db)
{
        vsl_list_remove(&db->link);
        vsl_main_context_remove_source(db->source);
        vsl_free(db);
}

void delayed_broadcast_cb(vsl_main_context_source *, void *user_data)
{
        auto *db = static_cast<vsl_network_delayed_broadcast *>(user_data);
        auto *inv = static_cast<vsl_network_inventory *>(
            vsl_hash_table_get(db->nw->inventory_hash, db->hash));

        // The collection may have forgotten an object that was expired
        // already; it is announced all the same, as before.
        if (inv)
                inv->announce_pending = false;
        announce_hash(db->nw, db->hash, &db->skip);
        free_delayed_broadcast(db);
}

vsl_network_delayed_broadcast *find_delayed_broadcast(vsl_network *nw,
                                                      const uint8_t *hash)
{
        vsl_network_delayed_broadcast *db;

        vsl_list_for_each(db, &nw->delayed_broadcasts, link)
        {
                if (!memcmp(db->hash, hash, VSL_PROTO_HASH_SIZE))
                        return db;
        }
        return nullptr;
}

void add_delayed_broadcast(vsl_network *nw, vsl_network_inventory *inv,
                           const vsl_network_peer_set *skip)
{
        auto *db = vsl_new<vsl_network_delayed_broadcast>();

        memcpy(db->hash, inv->hash, VSL_PROTO_HASH_SIZE);
        db->skip = *skip;
        inv->announce_pending = true;
        db->nw = nw;
        db->source = vsl_main_context_add_timer(
            nullptr, static_cast<int>(random_31() % 3) + 1,
            delayed_broadcast_cb, db);
        vsl_list_insert(&nw->delayed_broadcasts, &db->link);
}

void reject_inventory(vsl_network *nw, vsl_network_inventory *inv)
{
        inv->state = VSL_NETWORK_INV_STATE_REJECTED;

        if (nw->n_rejected_inventories >=
            VSL_NETWORK_MAX_REJECTED_INVENTORIES) {
                auto *oldest = vsl_container_of(nw->rejected_inventories.prev,
                                                vsl_network_inventory, link);
                free_inventory(nw, oldest);
        } else {
                nw->n_rejected_inventories++;
        }

        vsl_list_insert(&nw->rejected_inventories, &inv->link);
}

void evict_to_disk(vsl_network *nw, vsl_network_inventory *just_added)
{
        while (nw->in_memory_cache_size >
               VSL_NETWORK_MAX_IN_MEMORY_CACHE_SIZE) {
                auto *oldest = vsl_container_of(nw->in_memory_inventories.prev,
                                                vsl_network_inventory, link);
                if (oldest == just_added)
                        break;

                nw->in_memory_cache_size -= oldest->object.blob->size;
                vsl_blob_unref(oldest->object.blob);
                oldest->object.blob = nullptr;
                vsl_list_remove(&oldest->link);
                vsl_list_insert(&nw->on_disk_inventories, &oldest->link);
                oldest->state = VSL_NETWORK_INV_STATE_ON_DISK;
        }
}

// `source` is the peer that sent the object, or null for our own. Returns
// false when the source was removed for sending it. `digest`, when known,
// is the SHA-512 of the object that the connection computed for the
// command's checksum: the inventory hash then needs one more block instead
// of a second pass over the object.
bool add_object(vsl_network *nw, const uint8_t *object_data, size_t length,
                vsl_blob *blob, int flags, const char *source_note,
                vsl_network_peer *source, const uint8_t *digest = nullptr)
{
        vsl_proto_object_header header;

        // A payload longer than the wire's 32-bit lengths cannot come from
        // a peer; refuse it rather than let the parser see a cut-off size.
        if (length > UINT32_MAX ||
            vsl_proto_get_object_header(
                object_data, static_cast<uint32_t>(length), &header) < 0) {
                if (may_log_rejection(source))
                        vsl_log("Invalid object command received from %s",
                                source_note);
                return count_rejection(source, verdict::INVALID);
        }

        // Whatever it is, the peer is sending: one working through a long
        // queue of our requests must not look silent because the one in
        // hand was given to another announcer meanwhile.
        if (source)
                source->last_delivery_time = now_us();

        uint8_t hash[VSL_PROTO_HASH_SIZE];
        if (digest)
                vsl_proto_double_hash_of_digest(digest, hash);
        else
                vsl_proto_double_hash(object_data, length, hash);

        auto *inv = static_cast<vsl_network_inventory *>(
            vsl_hash_table_get(nw->inventory_hash, hash));
        vsl_network_peer_set skip = {};

        peer_set_add(&skip, source);

        if (inv) {
                if (inv->state != VSL_NETWORK_INV_STATE_STUB)
                        return true;
                // The object we requested: the record is reused, and every
                // peer that announced it has it already.
                peer_set_add(&skip, inv->stub.peer);
                for (auto *a = inv->stub.announcers; a; a = a->next)
                        peer_set_add(&skip, a->peer);
                unlink_request(inv);
                free_announcers(inv);
                inv->overdue = false;
        } else {
                inv = new_inventory(nw, hash);
        }

        inv->object.expires_time = header.expires_time;
        inv->object.blob = nullptr;

        if (!(flags & VSL_NETWORK_SKIP_VALIDATION)) {
                verdict v =
                    validate_object(object_data, length, header.expires_time,
                                    source_note, source);
                if (v != verdict::VALID) {
                        reject_inventory(nw, inv);
                        return count_rejection(source, v);
                }
        }
        if (source) {
                roll_object_window(source, now_us());
                source->n_valid_objects++;
        }

        blob = blob ? vsl_blob_ref(blob) : vsl_blob_new(object_data, length);
        inv->object.blob = blob;

        nw->in_memory_cache_size += blob->size;
        vsl_list_insert(&nw->in_memory_inventories, &inv->link);
        inv->state = VSL_NETWORK_INV_STATE_IN_MEMORY;
        evict_to_disk(nw, inv);

        if (flags & VSL_NETWORK_DELAY)
                add_delayed_broadcast(nw, inv, &skip);
        else
                announce_hash(nw, hash, &skip);

        // A listener may add objects of its own and so push this one out
        // of the cache; the emission keeps the blob alive for the others.
        // The save comes after it, so that the keyring's listing of a msg
        // object is queued ahead of the object's file: at start-up the
        // store takes an unlisted msg object not older than
        // "received.dat" for one saved after the list. No peer can ask
        // for the object before the save is queued.
        vsl_blob_ref(blob);
        vsl_signal_emit(&nw->new_object_signal, blob);
        vsl_store_save_blob(nw->store, hash, blob);
        vsl_blob_unref(blob);
        return true;
}

void announce_inventory(vsl_network *nw, vsl_network_peer *peer)
{
        int64_t now = now_wall();
        vsl_list *lists[] = {&nw->in_memory_inventories,
                             &nw->on_disk_inventories};
        vsl_network_inventory *inv;

        vsl_connection_begin_inv(peer->connection);
        for (vsl_list *list : lists) {
                vsl_list_for_each(inv, list, link)
                {
                        if (inv->object.expires_time > now)
                                vsl_connection_add_inv_hash(peer->connection,
                                                            inv->hash);
                }
        }
        vsl_connection_end_inv(peer->connection);
}

void handle_inv(vsl_network_peer *peer, const vsl_connection_inv_event *event)
{
        vsl_network *nw = peer->network;
        uint64_t now = now_us();

        vsl_connection_begin_getdata(peer->connection);

        for (uint64_t i = 0; i < event->n_inventories; i++) {
                const uint8_t *hash =
                    event->inventories + i * VSL_PROTO_HASH_SIZE;

                auto *inv = static_cast<vsl_network_inventory *>(
                    vsl_hash_table_get(nw->inventory_hash, hash));

                if (inv && inv->state != VSL_NETWORK_INV_STATE_STUB) {
                        // Known already. Our own object still waiting for
                        // its delayed announcement is not announced to
                        // this peer, which has it.
                        vsl_network_delayed_broadcast *db =
                            inv->announce_pending
                                ? find_delayed_broadcast(nw, hash)
                                : nullptr;
                        if (db)
                                peer_set_add(&db->skip, peer);
                        continue;
                }
                if (inv && has_announced(inv, peer))
                        continue;
                if (!has_room(peer))
                        break;
                // Announcers besides the peer asked are only remembered
                // while there is room: they are the fallback.
                bool room = nw->n_pending_inventories <
                            VSL_NETWORK_MAX_PENDING_INVENTORIES;
                if (inv && !inv->overdue) {
                        if (room)
                                add_announcer(inv, peer, false);
                        continue;
                }

                if (inv) {
                        // The peer asked had its time: this one is asked
                        // at once.
                        vsl_network_peer *asked = inv->stub.peer;
                        unlink_request(inv);
                        if (room)
                                add_announcer(inv, asked, true);
                } else {
                        if (!make_pending_room(nw, peer))
                                break;
                        inv = new_inventory(nw, hash);
                        inv->state = VSL_NETWORK_INV_STATE_STUB;
                        inv->stub.announcers = nullptr;
                }
                request_from(inv, peer, now);
                vsl_connection_add_getdata_hash(peer->connection, hash);
        }

        vsl_connection_end_getdata(peer->connection);
        // Requests of other peers that gave way went to their next
        // announcers.
        send_moved_requests(nw);
}

void handle_getdata(vsl_network_peer *peer,
                    const vsl_connection_getdata_event *event)
{
        vsl_network *nw = peer->network;

        for (uint64_t i = 0; i < event->n_hashes; i++) {
                const uint8_t *hash = event->hashes + i * VSL_PROTO_HASH_SIZE;
                auto *inv = static_cast<vsl_network_inventory *>(
                    vsl_hash_table_get(nw->inventory_hash, hash));

                if (!inv)
                        continue;

                switch (inv->state) {
                case VSL_NETWORK_INV_STATE_STUB:
                case VSL_NETWORK_INV_STATE_REJECTED:
                        break;
                case VSL_NETWORK_INV_STATE_IN_MEMORY:
                        vsl_list_remove(&inv->link);
                        vsl_list_insert(&nw->in_memory_inventories, &inv->link);
                        vsl_connection_send_blob(peer->connection, hash,
                                                 inv->object.blob);
                        break;
                case VSL_NETWORK_INV_STATE_ON_DISK:
                        vsl_connection_send_blob(peer->connection, hash,
                                                 nullptr);
                        break;
                }
        }
}

void load_blob_cb(const uint8_t *hash, int64_t expires_time, void *user_data)
{
        auto *nw = static_cast<vsl_network *>(user_data);

        if (vsl_hash_table_get(nw->inventory_hash, hash))
                return;

        vsl_network_inventory *inv = new_inventory(nw, hash);
        inv->state = VSL_NETWORK_INV_STATE_ON_DISK;
        inv->object.expires_time = expires_time;
        inv->object.blob = nullptr;
        vsl_list_insert(&nw->on_disk_inventories, &inv->link);
}

void gc_inventory_list(vsl_network *nw, vsl_list *list, int64_t now)
{
        vsl_network_inventory *inv, *tmp;

        vsl_list_for_each_safe(inv, tmp, list, link)
        {
                if (!is_older_than(inv->object.expires_time, now,
                                   EXPIRED_FORGET_TIME))
                        continue;

                if (inv->state == VSL_NETWORK_INV_STATE_REJECTED) {
                        nw->n_rejected_inventories--;
                } else {
                        vsl_store_delete_object(nw->store, inv->hash);
                        if (inv->state == VSL_NETWORK_INV_STATE_IN_MEMORY)
                                nw->in_memory_cache_size -=
                                    inv->object.blob->size;
                }
                free_inventory(nw, inv);
        }
}

void gc_cb(vsl_main_context_source *, void *user_data)
{
        auto *nw = static_cast<vsl_network *>(user_data);
        int64_t wall = now_wall();

        gc_inventory_list(nw, &nw->in_memory_inventories, wall);
        gc_inventory_list(nw, &nw->on_disk_inventories, wall);
        gc_inventory_list(nw, &nw->rejected_inventories, wall);

        vsl_network_addr *addr, *tmp;
        vsl_list_for_each_safe(addr, tmp, &nw->addrs, link)
        {
                if (addr->type == VSL_NETWORK_ADDR_DISCOVERED &&
                    !addr->connected &&
                    is_older_than(addr->advertise_time, wall,
                                  VSL_NETWORK_MAX_ADDR_AGE))
                        free_addr(nw, addr);
        }
}

// ------------------------------------------------------------------
// Peers and the handshake

uint16_t get_local_port(vsl_network *nw)
{
        if (vsl_list_empty(&nw->listen_sockets))
                return VSL_NETWORK_DEFAULT_PORT;

        auto *ls = vsl_container_of(nw->listen_sockets.next,
                                    vsl_network_listen_socket, link);
        return ls->address.port;
}

void send_our_version(vsl_network_peer *peer)
{
        vsl_connection_send_version(peer->connection, peer->network->nonce,
                                    get_local_port(peer->network));
}

void stop_handshake_timeout(vsl_network_peer *peer)
{
        if (peer->handshake_source) {
                vsl_main_context_remove_source(peer->handshake_source);
                peer->handshake_source = nullptr;
        }
}

// Frees the peer and its connection and gives back its address record;
// the caller restarts the connect queue and listening as it needs.
void free_peer(vsl_network_peer *peer, bool reassign)
{
        vsl_network *nw = peer->network;
        vsl_network_delayed_broadcast *db;

        forget_peer_requests(nw, peer, reassign);
        log_unlogged_rejections(peer);
        vsl_list_for_each(db, &nw->delayed_broadcasts, link)
            peer_set_remove(&db->skip, peer);

        stop_handshake_timeout(peer);
        vsl_connection_free(peer->connection);

        if (peer->addr) {
                peer->addr->connected = false;
                nw->n_unconnected_addrs++;
        }

        if (peer->direction == VSL_NETWORK_OUTGOING)
                nw->n_outgoing_peers--;
        else
                nw->n_incoming_peers--;

        vsl_list_remove(&peer->link);
        vsl_slice_free(&vsl_network_peer_allocator, peer);
}

void remove_peer(vsl_network_peer *peer)
{
        vsl_network *nw = peer->network;

        free_peer(peer, true);
        queue_connect(nw);
        if (nw->n_incoming_peers < VSL_NETWORK_MAX_INCOMING_PEERS)
                update_listening(nw);
}

void handshake_timeout_cb(vsl_main_context_source *, void *user_data)
{
        auto *peer = static_cast<vsl_network_peer *>(user_data);

        vsl_log("No handshake completed with %s within %d seconds. Closing "
                "connection",
                vsl_connection_get_remote_address_string(peer->connection),
                VSL_NETWORK_HANDSHAKE_TIMEOUT_MS / 1000);
        remove_peer(peer);
}

void start_handshake_timeout(vsl_network_peer *peer)
{
        stop_handshake_timeout(peer);
        peer->handshake_source = vsl_main_context_add_timeout(
            nullptr, VSL_NETWORK_HANDSHAKE_TIMEOUT_MS, handshake_timeout_cb,
            peer);
}

void connection_established(vsl_network_peer *peer)
{
        vsl_network *nw = peer->network;
        int64_t now = now_wall();
        vsl_network_addr *addr;

        peer->state = VSL_NETWORK_PEER_STATE_CONNECTED;
        stop_handshake_timeout(peer);

        vsl_connection_begin_addr(peer->connection);
        vsl_list_for_each(addr, &nw->addrs, link)
        {
                if (is_shareable(addr, now))
                        vsl_connection_add_addr_address(
                            peer->connection, addr->advertise_time,
                            addr->stream, addr->services, &addr->address);
        }
        vsl_connection_end_addr(peer->connection);

        announce_inventory(nw, peer);
}

// Returns false when the peer was removed.
bool handle_version(vsl_network_peer *peer,
                    const vsl_connection_version_event *event)
{
        vsl_network *nw = peer->network;
        const char *remote =
            vsl_connection_get_remote_address_string(peer->connection);
        char agent[USER_AGENT_LOG_LENGTH + 1];
        size_t agent_length = event->user_agent.length < USER_AGENT_LOG_LENGTH
                                  ? event->user_agent.length
                                  : USER_AGENT_LOG_LENGTH;

        for (size_t i = 0; i < agent_length; i++) {
                auto c = static_cast<unsigned char>(event->user_agent.data[i]);
                agent[i] = c < 32 || c > 127 ? '?' : static_cast<char>(c);
        }
        agent[agent_length] = '\0';

        vsl_log("Received version command from %s with user agent %s", remote,
                agent);

        if (event->nonce == nw->nonce) {
                vsl_log("Connected to self from %s", remote);
                remove_peer(peer);
                return false;
        }

        if (event->version != 3) {
                vsl_log("Client %s is using unsupported protocol version %u",
                        remote, event->version);
                remove_peer(peer);
                return false;
        }

        uint64_t stream = 1;
        if (event->stream_numbers.n_ints > 0) {
                // The list was checked whole when the version was read, so
                // its first element is all there.
                const uint8_t *p = event->stream_numbers.values;
                uint32_t remaining = 9;
                vsl_proto_get_var_int(&p, &remaining, &stream);
        }

        vsl_netaddress own_address =
            *vsl_connection_get_remote_address(peer->connection);
        own_address.port = event->addr_from.port;

        vsl_network_addr *addr =
            offer_addr(nw, event->timestamp, static_cast<uint32_t>(stream),
                       event->services, &own_address);
        if (addr && !peer->addr && !addr->connected) {
                peer->addr = addr;
                addr->connected = true;
                nw->n_unconnected_addrs--;
        }

        vsl_connection_send_verack(peer->connection);
        peer->version_received = true;

        switch (peer->state) {
        case VSL_NETWORK_PEER_STATE_AWAITING_VERSION_OUT:
                connection_established(peer);
                break;
        case VSL_NETWORK_PEER_STATE_AWAITING_VERSION_IN:
                send_our_version(peer);
                peer->state = VSL_NETWORK_PEER_STATE_AWAITING_VERACK_IN;
                break;
        default:
                break;
        }

        return true;
}

void handle_verack(vsl_network_peer *peer)
{
        switch (peer->state) {
        case VSL_NETWORK_PEER_STATE_AWAITING_VERACK_OUT:
                // Peers that send their version as soon as they accept,
                // before answering ours, have nothing more to send.
                if (peer->version_received)
                        connection_established(peer);
                else
                        peer->state =
                            VSL_NETWORK_PEER_STATE_AWAITING_VERSION_OUT;
                break;
        case VSL_NETWORK_PEER_STATE_AWAITING_VERACK_IN:
                connection_established(peer);
                break;
        default:
                break;
        }
}

bool connection_event_cb(vsl_listener *listener, void *data)
{
        auto *peer =
            vsl_container_of(listener, vsl_network_peer, event_listener);
        auto *event = static_cast<vsl_connection_event *>(data);
        vsl_network *nw = peer->network;

        switch (event->type) {
        case VSL_CONNECTION_EVENT_CONNECT_FAILED:
        case VSL_CONNECTION_EVENT_ERROR:
                remove_peer(peer);
                return false;
        case VSL_CONNECTION_EVENT_PROXY_CONNECTED:
                // Building the proxy's circuit does not count against the
                // peer's handshake.
                start_handshake_timeout(peer);
                send_our_version(peer);
                return true;
        case VSL_CONNECTION_EVENT_VERSION:
                return handle_version(
                    peer,
                    reinterpret_cast<vsl_connection_version_event *>(event));
        case VSL_CONNECTION_EVENT_VERACK:
                handle_verack(peer);
                return true;
        case VSL_CONNECTION_EVENT_ADDR: {
                auto *addr_event =
                    reinterpret_cast<vsl_connection_addr_event *>(event);
                if (vsl_netaddress_is_allowed(&addr_event->address,
                                              nw->allow_private_addresses))
                        offer_addr(nw, addr_event->timestamp,
                                   addr_event->stream, addr_event->services,
                                   &addr_event->address);
                return true;
        }
        case VSL_CONNECTION_EVENT_INV:
                handle_inv(peer,
                           reinterpret_cast<vsl_connection_inv_event *>(event));
                return true;
        case VSL_CONNECTION_EVENT_GETDATA:
                handle_getdata(
                    peer,
                    reinterpret_cast<vsl_connection_getdata_event *>(event));
                return true;
        case VSL_CONNECTION_EVENT_OBJECT: {
                auto *object_event =
                    reinterpret_cast<vsl_connection_object_event *>(event);
                return add_object(
                    nw, object_event->object_data,
                    object_event->object_data_length, nullptr, 0,
                    vsl_connection_get_remote_address_string(peer->connection),
                    peer, object_event->object_digest);
        }
        }

        return true;
}

vsl_network_peer *new_peer(vsl_network *nw, vsl_connection *conn,
                           vsl_network_peer_state state,
                           vsl_network_direction direction)
{
        auto *peer = static_cast<vsl_network_peer *>(
            vsl_slice_alloc(&vsl_network_peer_allocator));

        vsl_list_insert(&nw->peers, &peer->link);
        peer->connection = conn;
        peer->addr = nullptr;
        peer->event_listener.notify = connection_event_cb;
        vsl_signal_add(vsl_connection_get_event_signal(conn),
                       &peer->event_listener);
        peer->network = nw;
        vsl_list_init(&peer->requested_inventories);
        vsl_list_init(&peer->overdue_inventories);
        peer->n_requested_inventories = 0;
        peer->n_unsent_requests = 0;
        vsl_list_init(&peer->announcements);
        peer->n_announcements = 0;
        peer->last_delivery_time = now_us();
        peer->object_window_start = peer->last_delivery_time;
        peer->n_invalid_objects = 0;
        peer->n_valid_objects = 0;
        peer->n_logged_rejections = 0;
        peer->n_unlogged_rejections = 0;
        peer->state = state;
        peer->direction = direction;
        peer->version_received = false;
        peer->handshake_source = nullptr;
        if (direction == VSL_NETWORK_INCOMING || !nw->use_proxy)
                start_handshake_timeout(peer);
        vsl_connection_set_store(conn, nw->store);

        return peer;
}

} // namespace

vsl_network *vsl_network_new(bool add_default_nodes)
{
        auto *nw = vsl_new<vsl_network>();

        vsl_list_init(&nw->listen_sockets);
        nw->n_outgoing_peers = 0;
        nw->n_incoming_peers = 0;
        vsl_list_init(&nw->peers);
        nw->n_unconnected_addrs = 0;
        nw->n_discovered_addrs = 0;
        vsl_list_init(&nw->addrs);
        nw->addr_hash = vsl_hash_table_new(offsetof(vsl_network_addr, key));
        nw->n_shadowed_addrs = 0;
        nw->only_use_explicit_addresses = false;
        nw->allow_private_addresses = false;
        nw->connect_queue_source = nullptr;
        nw->connect_queue_source_is_idle = false;
        vsl_assert(RAND_bytes(reinterpret_cast<unsigned char *>(&nw->nonce),
                              sizeof nw->nonce) == 1);
        nw->inventory_hash =
            vsl_hash_table_new(offsetof(vsl_network_inventory, hash));
        nw->n_pending_inventories = 0;
        nw->in_memory_cache_size = 0;
        vsl_list_init(&nw->in_memory_inventories);
        vsl_list_init(&nw->on_disk_inventories);
        vsl_list_init(&nw->rejected_inventories);
        nw->n_rejected_inventories = 0;
        vsl_signal_init(&nw->new_object_signal);
        vsl_list_init(&nw->delayed_broadcasts);
        nw->save_addr_list_source = nullptr;
        memset(&nw->proxy_address, 0, sizeof nw->proxy_address);
        nw->use_proxy = false;
        nw->store = nullptr;

        if (add_default_nodes) {
                for (const char *text : default_addrs)
                        vsl_assert(add_addr_from_text(
                            nw, text, VSL_NETWORK_ADDR_DEFAULT));
        }

        queue_connect(nw);
        nw->gc_source =
            vsl_main_context_add_timer(nullptr, GC_MINUTES, gc_cb, nw);
        nw->request_check_source = vsl_main_context_add_timer(
            nullptr, REQUEST_CHECK_MINUTES, check_requests_cb, nw);

        return nw;
}

bool vsl_network_add_listen_address(vsl_network *nw, const char *address,
                                    vsl_error **error)
{
        vsl_netaddress netaddress;

        if (!vsl_netaddress_from_string(&netaddress, address,
                                        VSL_NETWORK_DEFAULT_PORT)) {
                vsl_set_error(error, &vsl_network_error,
                              VSL_NETWORK_ERROR_INVALID_ADDRESS,
                              "The listen address %s is invalid", address);
                return false;
        }

        vsl_netaddress_native native;
        vsl_netaddress_to_native(&netaddress, &native);

        vsl_unique_fd sock(
            socket(native.sockaddr.generic.sa_family, SOCK_STREAM, 0));
        if (sock.get() == -1) {
                vsl_file_error_set(error, errno, "Failed to create socket: %s",
                                   strerror(errno));
                return false;
        }

        int reuse = 1;
        setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

        if (!vsl_socket_set_nonblock(sock.get(), error))
                return false;

        if (bind(sock.get(), &native.sockaddr.generic, native.length) == -1) {
                vsl_file_error_set(error, errno, "Failed to bind socket: %s",
                                   strerror(errno));
                return false;
        }

        if (listen(sock.get(), LISTEN_BACKLOG) == -1) {
                vsl_file_error_set(error, errno,
                                   "Failed to make socket listen: %s",
                                   strerror(errno));
                return false;
        }

        // With port 0 the system chose one; peers must be told that one.
        vsl_netaddress_native bound;
        bound.length = sizeof bound.sockaddr;
        if (getsockname(sock.get(), &bound.sockaddr.generic, &bound.length) ==
            0)
                vsl_netaddress_from_native(&netaddress, &bound);

        auto *ls = vsl_new<vsl_network_listen_socket>();
        ls->address = netaddress;
        ls->sock = sock.release();
        ls->source = nullptr;
        vsl_socket_accept_pause_init(&ls->accept_pause, resume_listening_cb,
                                     ls);
        ls->nw = nw;
        vsl_list_insert(&nw->listen_sockets, &ls->link);

        if (nw->n_incoming_peers < VSL_NETWORK_MAX_INCOMING_PEERS)
                start_listening(ls);

        return true;
}

bool vsl_network_add_peer_address(vsl_network *nw, const char *address,
                                  vsl_error **error)
{
        if (!add_addr_from_text(nw, address,
                                VSL_NETWORK_ADDR_EXPLICITLY_ADDED)) {
                vsl_set_error(error, &vsl_network_error,
                              VSL_NETWORK_ERROR_INVALID_ADDRESS,
                              "Peer address %s is invalid", address);
                return false;
        }

        queue_connect(nw);
        return true;
}

void vsl_network_set_only_use_explicit_addresses(vsl_network *nw, bool value)
{
        nw->only_use_explicit_addresses = value;
        queue_connect(nw);
}

void vsl_network_set_allow_private_addresses(vsl_network *nw, bool value)
{
        nw->allow_private_addresses = value;
        queue_connect(nw);
}

void vsl_network_set_proxy_address(vsl_network *nw,
                                   const vsl_netaddress *address)
{
        nw->proxy_address = *address;
        nw->use_proxy = true;
}

void vsl_network_set_store(vsl_network *nw, vsl_store *store)
{
        nw->store = store;
}

void vsl_network_load_store(vsl_network *nw, bool bootstrap)
{
        vsl_store_for_each_blob(nw->store, load_blob_cb, nw);
        vsl_store_for_each_addr(nw->store, load_addr_cb, nw);
        if (bootstrap)
                vsl_dns_bootstrap(dns_bootstrap_cb, nw);
        queue_connect(nw);
}

void vsl_network_free(vsl_network *nw)
{
        if (!nw)
                return;

        if (nw->save_addr_list_source)
                save_addr_list(nw);

        vsl_main_context_remove_source(nw->gc_source);
        vsl_main_context_remove_source(nw->request_check_source);

        vsl_network_peer *peer, *peer_tmp;
        vsl_list_for_each_safe(peer, peer_tmp, &nw->peers, link)
            free_peer(peer, false);

        vsl_network_addr *addr, *addr_tmp;
        vsl_list_for_each_safe(addr, addr_tmp, &nw->addrs, link)
            free_addr(nw, addr);

        vsl_network_listen_socket *ls, *ls_tmp;
        vsl_list_for_each_safe(ls, ls_tmp, &nw->listen_sockets, link)
            free_listen_socket(ls);

        free_inventory_list(nw, &nw->in_memory_inventories);
        free_inventory_list(nw, &nw->on_disk_inventories);
        free_inventory_list(nw, &nw->rejected_inventories);

        vsl_network_delayed_broadcast *db, *db_tmp;
        vsl_list_for_each_safe(db, db_tmp, &nw->delayed_broadcasts, link)
            free_delayed_broadcast(db);

        vsl_hash_table_free(nw->inventory_hash);
        vsl_hash_table_free(nw->addr_hash);
        remove_connect_queue(nw);

        vsl_assert(nw->n_outgoing_peers == 0);
        vsl_assert(nw->n_incoming_peers == 0);
        vsl_assert(nw->n_unconnected_addrs == 0);
        vsl_assert(nw->n_shadowed_addrs == 0);

        vsl_free(nw);
}

void vsl_network_add_blob(vsl_network *nw, vsl_blob *blob, int flags,
                          const char *source_note)
{
        add_object(nw, blob->data, blob->size, blob, flags, source_note,
                   nullptr);
}

void vsl_network_add_object_from_data(vsl_network *nw,
                                      const uint8_t *object_data,
                                      size_t object_data_length, int flags,
                                      const char *source_note)
{
        add_object(nw, object_data, object_data_length, nullptr, flags,
                   source_note, nullptr);
}

vsl_network_object_location
vsl_network_get_object(vsl_network *nw, const uint8_t *hash, vsl_blob **blob)
{
        auto *inv = static_cast<vsl_network_inventory *>(
            vsl_hash_table_get(nw->inventory_hash, hash));

        if (blob)
                *blob = nullptr;

        if (!inv)
                return VSL_NETWORK_OBJECT_LOCATION_NOWHERE;

        switch (inv->state) {
        case VSL_NETWORK_INV_STATE_ON_DISK:
                return VSL_NETWORK_OBJECT_LOCATION_STORE;
        case VSL_NETWORK_INV_STATE_IN_MEMORY:
                if (blob)
                        *blob = inv->object.blob;
                return VSL_NETWORK_OBJECT_LOCATION_MEMORY;
        default:
                return VSL_NETWORK_OBJECT_LOCATION_NOWHERE;
        }
}

vsl_signal *vsl_network_get_new_object_signal(vsl_network *nw)
{
        return &nw->new_object_signal;
}
