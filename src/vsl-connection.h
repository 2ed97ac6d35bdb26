#ifndef VSL_CONNECTION_H
#define VSL_CONNECTION_H

#include "vsl-blob.h"
#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-list.h"
#include "vsl-netaddress.h"
#include "vsl-proto.h"
#include "vsl-signal.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// One TCP connection to a Bitmessage peer: outgoing (direct or through a
// SOCKS5 proxy) or accepted from a listen socket. It frames and checks
// every received command, turns the commands it knows into events on its
// event signal, answers ping itself, keeps the link alive, closes idle
// links, and sends what its owner asks for. It makes no protocol decision:
// the owner drives the handshake from the events and frees the connection,
// normally from inside an event. Main thread only.

struct vsl_main_context_source;
struct vsl_proxy;
struct vsl_store;
struct vsl_store_cookie;

extern const vsl_error_domain vsl_connection_error;

enum vsl_connection_error {
        // accept failed because descriptors or memory ran short for a
        // moment; the listen socket itself is fine and a later accept may
        // succeed.
        VSL_CONNECTION_ERROR_ACCEPT_TEMPORARY = 0,
};

// A payload longer than this closes the connection before anything else of
// the command is looked at. Commands we do not know are skipped as they
// arrive, never buffered, so this is only a sanity bound for them.
constexpr uint32_t VSL_CONNECTION_MAX_PAYLOAD_LENGTH = 134217728;
// The commands we read are buffered whole and may be no longer than their
// own maximum; a longer one closes the connection. Objects: the largest
// frame other nodes read at all (their objects are at most 2^18 bytes), so
// every object the network relays fits with room to spare.
constexpr uint32_t VSL_CONNECTION_MAX_OBJECT_LENGTH = 1600100;
// Entries of an inv or getdata, and of an addr command, that other nodes
// send or accept at most.
constexpr uint32_t VSL_CONNECTION_MAX_HASH_LIST_ENTRIES = 50000;
constexpr uint32_t VSL_CONNECTION_MAX_ADDR_ENTRIES = 1000;
// version, verack and ping: a version is about a hundred bytes, the others
// are empty.
constexpr uint32_t VSL_CONNECTION_MAX_SMALL_COMMAND_LENGTH = 65536;
// Hashes or addresses per inv, getdata or addr command: the count then fits
// in the single var_int byte reserved for it.
constexpr int VSL_CONNECTION_MAX_BATCH_ENTRIES = 252;
// Objects a peer may have waiting to be sent on one connection. Requests
// beyond it are dropped, so repeated getdata floods cannot grow the queues
// without bound; a peer asks again for what it still lacks.
constexpr size_t VSL_CONNECTION_MAX_QUEUED_OBJECTS = 16384;
// Bytes of objects held for sending on one connection. An object requested
// beyond it is read back from the store when its turn comes, so a peer that
// asks for much and reads slowly cannot keep objects alive that the
// in-memory cache has let go.
constexpr size_t VSL_CONNECTION_MAX_READY_OBJECT_BYTES = 1048576;

enum vsl_connection_event_type {
        VSL_CONNECTION_EVENT_CONNECT_FAILED = 0,
        VSL_CONNECTION_EVENT_ERROR = 1,
        VSL_CONNECTION_EVENT_PROXY_CONNECTED = 2,
        VSL_CONNECTION_EVENT_VERSION = 3,
        VSL_CONNECTION_EVENT_INV = 4,
        VSL_CONNECTION_EVENT_ADDR = 5,
        VSL_CONNECTION_EVENT_OBJECT = 6,
        VSL_CONNECTION_EVENT_GETDATA = 7,
        VSL_CONNECTION_EVENT_VERACK = 8,
};

struct vsl_connection;

// Every event record begins with this one. Pointers in the records point
// into the received bytes and are valid only during the emission.
struct vsl_connection_event {
        vsl_connection_event_type type;
        vsl_connection *connection;
};

struct vsl_connection_version_event {
        vsl_connection_event base;
        uint32_t version;
        uint64_t services;
        int64_t timestamp;
        vsl_netaddress addr_recv;
        vsl_netaddress addr_from;
        uint64_t nonce;
        vsl_proto_var_str user_agent;
        vsl_proto_var_int_list stream_numbers;
};

struct vsl_connection_inv_event {
        vsl_connection_event base;
        uint64_t n_inventories;
        const uint8_t *inventories; // n_inventories * 32 bytes
};

struct vsl_connection_getdata_event {
        vsl_connection_event base;
        uint64_t n_hashes;
        const uint8_t *hashes; // n_hashes * 32 bytes
};

// Emitted once per entry of an addr command.
struct vsl_connection_addr_event {
        vsl_connection_event base;
        int64_t timestamp;
        uint32_t stream;
        uint64_t services;
        vsl_netaddress address;
};

struct vsl_connection_object_event {
        vsl_connection_event base;
        // The whole payload: the object starting with its nonce.
        const uint8_t *object_data;
        size_t object_data_length;
        // SHA-512 of object_data (the first half of its inventory hash).
        const uint8_t *object_digest;
};

// One object to send.
struct vsl_connection_queue_entry {
        vsl_list link; // in ready_objects or objects_to_load
        uint8_t hash[VSL_PROTO_HASH_SIZE];
        // One reference; null while the entry waits in objects_to_load.
        vsl_blob *blob;
};

struct vsl_connection {
        // For a proxied connection the final destination, not the proxy.
        vsl_netaddress remote_address;
        // Made once at creation; names the peer in every log line.
        char *remote_address_string;
        vsl_main_context_source *socket_source;
        vsl_main_context_source *timer_source; // the 1-minute keep-alive
        int sock;
        // Present while a SOCKS5 negotiation is in progress.
        vsl_proxy *proxy;
        // The proxy's address text for a proxied connection, else null:
        // a failure to reach the proxy itself names it, not the peer.
        char *proxy_address_string;
        vsl_buffer in_buf;
        // Payload bytes of an unknown command still to be dropped as they
        // arrive.
        size_t skip_length;
        // SHA-512 of the payload of the command being handled, computed
        // for its checksum; an object event hands it on.
        uint8_t payload_digest[VSL_PROTO_SHA512_SIZE];
        vsl_buffer out_buf;
        vsl_signal event_signal;
        // The TCP connection is known to be established.
        bool connect_succeeded;
        // Offset in out_buf of the inv, getdata or addr command being
        // batched.
        size_t command_start;
        // Where objects without a blob are loaded from; null is the
        // default store.
        vsl_store *store;
        vsl_store_cookie *load_cookie;
        // Objects whose bytes are at hand, in sending order.
        vsl_list ready_objects;
        // Objects still to be read from the store, in request order.
        vsl_list objects_to_load;
        size_t n_queued_objects;   // entries in both lists together
        size_t ready_object_bytes; // blob sizes in ready_objects
        // Microseconds of the main loop's monotonic clock.
        uint64_t last_write_time;
        uint64_t last_read_time;
};

// Creation. Each returns the new connection, watched for input and with its
// keep-alive timer running, or null with a file error set ("Failed to
// create socket: %s", "Failed to connect to %s: %s" and the like). The
// caller owns the connection and frees it with vsl_connection_free.

// A direct outgoing connection; the outcome of the connect arrives later as
// the first writable event or as CONNECT_FAILED.
vsl_connection *vsl_connection_connect(const vsl_netaddress *address,
                                       vsl_error **error);
// A connection to the SOCKS5 proxy at `proxy` asking it for `address`. The
// greeting is queued at once; PROXY_CONNECTED tells when the tunnel is
// open.
vsl_connection *vsl_connection_connect_proxy(const vsl_netaddress *proxy,
                                             const vsl_netaddress *address,
                                             vsl_error **error);
// Accepts one connection from a listening socket, passing over those that
// failed while they waited. A file error with the code
// VSL_FILE_ERROR_AGAIN means that none was waiting; a
// vsl_connection_error VSL_CONNECTION_ERROR_ACCEPT_TEMPORARY (same message,
// "Error accepting connection: %s") that the process or the system is out
// of descriptors or memory for now. Any other file error means the listen
// socket is broken.
vsl_connection *vsl_connection_accept(int server_sock, vsl_error **error);

// Removes the sources, drops every queued object, cancels a pending store
// load and closes the socket. Null does nothing.
void vsl_connection_free(vsl_connection *conn);
using vsl_connection_ptr = vsl_unique_ptr<vsl_connection, vsl_connection_free>;

vsl_signal *vsl_connection_get_event_signal(vsl_connection *conn);
const vsl_netaddress *vsl_connection_get_remote_address(vsl_connection *conn);
// Owned by the connection.
const char *vsl_connection_get_remote_address_string(vsl_connection *conn);

// Objects queued without a blob are loaded from `store` (null, the
// default, until this is called).
void vsl_connection_set_store(vsl_connection *conn, vsl_store *store);

// Sending. Each appends to the output buffer and watches the socket for
// writability until everything is written.

// Our version: protocol 3, services 1, stream 1, and `local_port` as the
// port we listen on.
void vsl_connection_send_version(vsl_connection *conn, uint64_t nonce,
                                 uint16_t local_port);
void vsl_connection_send_verack(vsl_connection *conn);

// Hash batches: begin, any number of adds, end. A batch is split into
// commands of at most 252 hashes; an empty batch sends nothing. One batch
// at a time per connection, with nothing else sent in between.
void vsl_connection_begin_inv(vsl_connection *conn);
void vsl_connection_add_inv_hash(vsl_connection *conn, const uint8_t *hash);
void vsl_connection_end_inv(vsl_connection *conn);
void vsl_connection_begin_getdata(vsl_connection *conn);
void vsl_connection_add_getdata_hash(vsl_connection *conn, const uint8_t *hash);
void vsl_connection_end_getdata(vsl_connection *conn);

// Address batches, the same scheme with 38-byte entries.
void vsl_connection_begin_addr(vsl_connection *conn);
void vsl_connection_add_addr_address(vsl_connection *conn, int64_t timestamp,
                                     uint32_t stream, uint64_t services,
                                     const vsl_netaddress *address);
void vsl_connection_end_addr(vsl_connection *conn);

// Queues one object for sending. With a blob the connection takes its own
// reference, while it holds less than VSL_CONNECTION_MAX_READY_OBJECT_BYTES
// of them; with null, or past that, the object is read from the store when
// its turn comes, one at a time, and skipped if the store no longer has it.
// Past VSL_CONNECTION_MAX_QUEUED_OBJECTS waiting the request is dropped.
void vsl_connection_send_blob(vsl_connection *conn, const uint8_t *hash,
                              vsl_blob *blob);

#endif
