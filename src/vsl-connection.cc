/*
 * Runs one Bitmessage peer connection over a non-blocking TCP socket, dialled directly, dialled
 * through a SOCKS proxy, or accepted from a listening socket. The main context calls socket_cb and
 * timer_cb; bytes read go into in_buf, process_commands cuts them into checked frames, and the
 * handlers turn those into events on event_signal or, for a ping, into an answer. In the other
 * direction commands are appended to out_buf, while objects wait in two queues, loaded from the
 * store where needed, and handle_write moves them into out_buf as it drains. A listener may free
 * the connection during an event, so a false result travels up the call chain and the connection
 * is left alone from there on.
 */
#include "vsl-connection.h"

#include "vsl-file-error.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-proxy.h"
#include "vsl-slice.h"
#include "vsl-socket.h"
#include "vsl-store.h"
#include "vsl-util.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

// The domain is identified by its address, which vsl_connection_accept passes along so that a
// caller can tell a temporary accept failure from the file errors reported otherwise.
const vsl_error_domain vsl_connection_error = {0};

namespace
{

// Connections and queue entries have an allocator each; a block must go back to the one it came
// from.
vsl_slice_allocator vsl_connection_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_connection);
vsl_slice_allocator vsl_connection_queue_entry_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_connection_queue_entry);

// The keep-alive and idle rules are checked this often, so each acts
// within a minute of its deadline.
constexpr int KEEP_ALIVE_MINUTES = 1;
// Microsecond differences "greater than" these mean 600 and 300 seconds
// have passed.
constexpr uint64_t IDLE_CLOSE_TIME = 599999999;
constexpr uint64_t KEEP_ALIVE_TIME = 299999999;
// Reads go into at least this much free space, and object commands are
// added to the output only while it holds less than this.
constexpr size_t READ_CHUNK = 1024;
constexpr size_t FILL_THRESHOLD = 1024;
// Output waiting beyond which pings are no longer answered.
constexpr size_t PONG_BACKLOG_LIMIT = 1048576;
// Buffers larger than this are cut back once the frame that needed the
// room is gone, so that an idle connection holds little memory whatever
// came before.
constexpr size_t KEEP_BUFFER_SIZE = 65536;
// Header plus the reserved count byte of a batch command.
constexpr size_t BATCH_HEADER = VSL_PROTO_HEADER_SIZE + 1;
// One addr entry: timestamp 8, stream 4, services 8 and an address with port of 18 bytes, 38 in
// all. batch_count divides by this, so it has to match what vsl_connection_add_addr_address
// appends.
constexpr size_t ADDR_ENTRY_SIZE = 8 + 4 + 8 + VSL_PROTO_NETADDRESS_SIZE;
static_assert(ADDR_ENTRY_SIZE == 38);

// Microseconds on the monotonic clock, so a change of the system time can neither trigger nor
// delay the idle and keep-alive rules.
uint64_t now_us()
{
        return vsl_main_context_get_monotonic_clock(nullptr);
}

// Output written or an object ready to go into it; objects still being
// loaded from the store do not count until they arrive.
bool has_pending_output(vsl_connection *conn)
{
        return conn->out_buf.length > 0 ||
               !vsl_list_empty(&conn->ready_objects);
}

// Has to run after any change that makes output pending or drains it. Asking for POLL_OUT with
// nothing to send would wake the loop again and again, and not asking for it would leave queued
// data unsent.
void update_poll_flags(vsl_connection *conn)
{
        int flags = VSL_MAIN_CONTEXT_POLL_IN;

        if (has_pending_output(conn))
                flags |= VSL_MAIN_CONTEXT_POLL_OUT;

        // The source is gone once the connection is in the error state, yet a store read started
        // earlier can still finish and get here through load_cb, because only vsl_connection_free
        // cancels it.
        if (conn->socket_source)
                vsl_main_context_modify_poll(
                    conn->socket_source,
                    static_cast<vsl_main_context_poll_flags>(flags));
}

// Works for an entry of either queue. The blob is null while the entry waits to be loaded, so the
// byte count changes only for entries that were added to it. The size is read before the reference
// is dropped, as that may free the blob.
void free_queue_entry(vsl_connection *conn, vsl_connection_queue_entry *entry)
{
        vsl_list_remove(&entry->link);
        if (entry->blob)
                conn->ready_object_bytes -= entry->blob->size;
        vsl_blob_unref(entry->blob);
        vsl_slice_free(&vsl_connection_queue_entry_allocator, entry);
        conn->n_queued_objects--;
}

void free_queue(vsl_connection *conn, vsl_list *queue)
{
        vsl_connection_queue_entry *entry, *tmp;

        // The safe form remembers the next entry in tmp, since the body frees the current one.
        vsl_list_for_each_safe(entry, tmp, queue, link)
            free_queue_entry(conn, entry);
}

// Clearing the pointers makes a second call harmless: set_error_state runs this first and
// vsl_connection_free runs it again.
void remove_sources(vsl_connection *conn)
{
        if (conn->socket_source) {
                vsl_main_context_remove_source(conn->socket_source);
                conn->socket_source = nullptr;
        }
        if (conn->timer_source) {
                vsl_main_context_remove_source(conn->timer_source);
                conn->timer_source = nullptr;
        }
}

// After this the connection does nothing more: its owner frees it from
// inside the emission. Always returns false so that callers can pass it
// straight up as "stop".
bool set_error_state(vsl_connection *conn)
{
        // The sources go before the event is emitted. Afterwards the connection may already be
        // freed, and a source still registered would call back with a dangling pointer.
        remove_sources(conn);

        vsl_connection_event event;
        // The same failure is reported in two ways: before the peer was reached it is a failed
        // connect, later it is an error on a working connection.
        event.type = conn->connect_succeeded
                         ? VSL_CONNECTION_EVENT_ERROR
                         : VSL_CONNECTION_EVENT_CONNECT_FAILED;
        event.connection = conn;
        vsl_signal_emit(&conn->event_signal, &event);

        return false;
}

// Passes on the signal's result: false means that a listener stopped the emission and may have
// freed the connection, so callers return at once without reading conn.
bool emit_event(vsl_connection *conn, vsl_connection_event *event)
{
        return vsl_signal_emit(&conn->event_signal, event);
}

// Used both to answer a ping and, unasked, as the keep-alive that timer_cb sends on a quiet link.
void queue_pong(vsl_connection *conn)
{
        vsl_proto_add_command(&conn->out_buf, "pong", {});
        update_poll_flags(conn);
}

// --------------------------------------------------------------------
// Command handlers. Each returns false when the connection must not be
// touched again (it entered the error state or a listener stopped it).

bool read_hash_list(vsl_connection *conn, const uint8_t *payload,
                    uint32_t length, const char *command, uint64_t *n_hashes,
                    const uint8_t **hashes)
{
        // The count is checked against the bytes that follow it. With 32-byte hashes and 100 bytes
        // left, 100 / 32 allows a count of up to 3; the 4 bytes left over are ignored. The outputs
        // may be used only when this returns true.
        const uint8_t *p = payload;
        uint32_t remaining = length;

        // Dividing instead of multiplying keeps a huge count from
        // overflowing into a small product.
        if (!vsl_proto_get_var_int(&p, &remaining, n_hashes) ||
            *n_hashes > remaining / VSL_PROTO_HASH_SIZE) {
                vsl_log("Invalid %s command received from %s", command,
                        conn->remote_address_string);
                return false;
        }

        *hashes = p;
        return true;
}

// The event's hash pointer leads straight into in_buf. It holds only during the emission, because
// process_commands later moves the buffer's contents, so a listener has to copy what it wants to
// keep. The same goes for getdata.
bool handle_inv(vsl_connection *conn, const uint8_t *payload, uint32_t length)
{
        vsl_connection_inv_event event;

        if (!read_hash_list(conn, payload, length, "inv", &event.n_inventories,
                            &event.inventories))
                return set_error_state(conn);

        event.base.type = VSL_CONNECTION_EVENT_INV;
        event.base.connection = conn;
        return emit_event(conn, &event.base);
}

bool handle_getdata(vsl_connection *conn, const uint8_t *payload,
                    uint32_t length)
{
        vsl_connection_getdata_event event;

        if (!read_hash_list(conn, payload, length, "getdata", &event.n_hashes,
                            &event.hashes))
                return set_error_state(conn);

        event.base.type = VSL_CONNECTION_EVENT_GETDATA;
        event.base.connection = conn;
        return emit_event(conn, &event.base);
}

// Emits one event per address instead of one for the list. Entries before a malformed one have
// therefore been reported by the time the command is rejected: a count of 3 followed by 80 bytes
// gives two events of 38 bytes each, then fails on the remaining 4 bytes.
bool handle_addr(vsl_connection *conn, const uint8_t *payload, uint32_t length)
{
        const uint8_t *p = payload;
        uint32_t remaining = length;
        uint64_t n_addrs;

        if (!vsl_proto_get_var_int(&p, &remaining, &n_addrs))
                goto invalid;

        // The announced count is not checked beforehand. A count larger than the payload ends at
        // the first entry that cannot be read, so the loop is bounded by the data received.
        for (uint64_t i = 0; i < n_addrs; i++) {
                vsl_connection_addr_event event;
                ssize_t got = vsl_proto_get_command(
                    p, remaining,
                    {vsl_proto_field_64(&event.timestamp),
                     vsl_proto_field_32(&event.stream),
                     vsl_proto_field_64(&event.services),
                     vsl_proto_field_netaddress(&event.address)});
                if (got < 0)
                        goto invalid;

                p += got;
                remaining -= static_cast<uint32_t>(got);

                event.base.type = VSL_CONNECTION_EVENT_ADDR;
                event.base.connection = conn;
                // A listener may free the connection in the middle of the list, and p points into
                // its input buffer, so the remaining entries must not be read.
                if (!emit_event(conn, &event.base))
                        return false;
        }

        return true;

invalid:
        vsl_log("Invalid addr command received from %s",
                conn->remote_address_string);
        return set_error_state(conn);
}

bool handle_version(vsl_connection *conn, const uint8_t *payload,
                    uint32_t length)
{
        vsl_connection_version_event event;
        // Read only to step over them: the fields are parsed in wire order, and these two service
        // values are not handed to listeners.
        uint64_t recv_services, from_services;

        ssize_t got = vsl_proto_get_command(
            payload, length,
            {vsl_proto_field_32(&event.version),
             vsl_proto_field_64(&event.services),
             vsl_proto_field_64(&event.timestamp),
             vsl_proto_field_64(&recv_services),
             vsl_proto_field_netaddress(&event.addr_recv),
             vsl_proto_field_64(&from_services),
             vsl_proto_field_netaddress(&event.addr_from),
             vsl_proto_field_64(&event.nonce),
             vsl_proto_field_var_str(&event.user_agent),
             vsl_proto_field_var_int_list(&event.stream_numbers)});

        if (got < 0) {
                vsl_log("Invalid version command received from %s",
                        conn->remote_address_string);
                return set_error_state(conn);
        }

        event.base.type = VSL_CONNECTION_EVENT_VERSION;
        event.base.connection = conn;
        return emit_event(conn, &event.base);
}

bool handle_verack(vsl_connection *conn, const uint8_t *, uint32_t)
{
        vsl_connection_event event;

        event.type = VSL_CONNECTION_EVENT_VERACK;
        event.connection = conn;
        return emit_event(conn, &event);
}

// payload_digest was filled by process_commands for this very payload while checking the checksum,
// so listeners get the whole SHA-512 without hashing again. The digest is overwritten by the next
// command and the data pointer leads into in_buf, so both hold only during the emission.
bool handle_object(vsl_connection *conn, const uint8_t *payload,
                   uint32_t length)
{
        vsl_connection_object_event event;

        event.base.type = VSL_CONNECTION_EVENT_OBJECT;
        event.base.connection = conn;
        event.object_data = payload;
        event.object_data_length = length;
        event.object_digest = conn->payload_digest;
        return emit_event(conn, &event.base);
}

bool handle_ping(vsl_connection *conn, const uint8_t *, uint32_t)
{
        // A peer that pings without reading would otherwise grow our
        // output by one pong per ping for as long as it keeps sending;
        // with this much already waiting, the link is busy anyway.
        if (conn->out_buf.length < PONG_BACKLOG_LIMIT)
                queue_pong(conn);
        return true;
}

// max_length is compared with the announced length before the payload is buffered, so it also caps
// the memory a peer can claim with that command. func returns false when the connection must be
// left alone.
struct command_handler {
        const char *name;
        uint32_t max_length;
        bool (*func)(vsl_connection *conn, const uint8_t *payload,
                     uint32_t length);
};

// A count (a var_int of at most 9 bytes) and that many entries.
constexpr uint32_t list_length(uint32_t n_entries, uint32_t entry_size)
{
        // For example, 1000 entries of 38 bytes give 9 + 38000 = 38009. Taking the longest form of
        // the count means that a full list fits however its count is encoded.
        return 9 + n_entries * entry_size;
}

// Searched in this order; object and inv come first because they are by far
// the most frequent.
constexpr std::array<command_handler, 7> command_handlers = {{
    {"object", VSL_CONNECTION_MAX_OBJECT_LENGTH, handle_object},
    {"inv",
     list_length(VSL_CONNECTION_MAX_HASH_LIST_ENTRIES, VSL_PROTO_HASH_SIZE),
     handle_inv},
    {"version", VSL_CONNECTION_MAX_SMALL_COMMAND_LENGTH, handle_version},
    {"addr", list_length(VSL_CONNECTION_MAX_ADDR_ENTRIES, ADDR_ENTRY_SIZE),
     handle_addr},
    {"getdata",
     list_length(VSL_CONNECTION_MAX_HASH_LIST_ENTRIES, VSL_PROTO_HASH_SIZE),
     handle_getdata},
    {"verack", VSL_CONNECTION_MAX_SMALL_COMMAND_LENGTH, handle_verack},
    {"ping", VSL_CONNECTION_MAX_SMALL_COMMAND_LENGTH, handle_ping},
}};
// Keeps a full hash list within the object limit, so that inv and getdata need no larger input
// buffer than the largest object does.
static_assert(list_length(VSL_CONNECTION_MAX_HASH_LIST_ENTRIES,
                          VSL_PROTO_HASH_SIZE) <=
              VSL_CONNECTION_MAX_OBJECT_LENGTH);

// The handler of a name whose 12 bytes passed the name check, or null.
const command_handler *find_command_handler(const char *name)
{
        for (const command_handler &handler : command_handlers) {
                if (!strcmp(handler.name, name))
                        return &handler;
        }
        // A received pong ends up here as well, as the table has no entry for it. Its payload is
        // skipped, but reading it has already renewed last_read_time, which is all a keep-alive
        // has to achieve.
        return nullptr;
}

void format_hex32(char *out, const uint8_t *bytes)
{
        // Eight hex digits and the terminating zero make 9, so out must have room for that many.
        // Only the first four of the bytes are shown.
        snprintf(out, 9, "%08x", vsl_proto_get_32(bytes));
}

void log_too_long(vsl_connection *conn, uint32_t payload_length)
{
        vsl_log("Client %s sent a command that is too long (%u)",
                conn->remote_address_string, payload_length);
}

// Gives the input buffer the room the frame waiting at its start needs
// (`pending`, 0 for none) and a read's worth more: exactly that when it
// must grow for a large frame, so that sixteen peers sending the largest
// objects do not hold twice their size; and no more than that once a
// large frame is gone.
void fit_in_buf(vsl_connection *conn, size_t pending)
{
        // For example, with 1000 bytes held of a frame of 50000, wanted is 51024 and the buffer
        // grows to just that. With an empty buffer of 200000 bytes and nothing pending, wanted is
        // 1024, which is under half the size, so it shrinks. The factor of two avoids resizing for
        // small differences.
        size_t wanted =
            (pending > conn->in_buf.length ? pending : conn->in_buf.length) +
            READ_CHUNK;

        if (wanted > conn->in_buf.size ||
            (conn->in_buf.size > KEEP_BUFFER_SIZE &&
             wanted < conn->in_buf.size / 2))
                vsl_buffer_set_size(&conn->in_buf, wanted);
}

// Returns false when the connection must not be touched again.
bool process_commands(vsl_connection *conn)
{
        // pos is how far the input has been consumed and pending is the full size of a frame that
        // is still incomplete. Consumed bytes stay in place until the loop ends, so that several
        // small commands cost a single memmove.
        size_t pos = 0;
        size_t pending = 0;

        for (;;) {
                size_t available = conn->in_buf.length - pos;

                // Drops what is left of an unknown command's payload, possibly over many reads. If
                // 5000 bytes are to be skipped and 1000 are here, all 1000 are consumed and 4000
                // remain for the next call; only at zero can the next header begin.
                if (conn->skip_length > 0) {
                        size_t n = conn->skip_length < available
                                       ? conn->skip_length
                                       : available;
                        pos += n;
                        available -= n;
                        conn->skip_length -= n;
                        if (conn->skip_length > 0)
                                break;
                }

                if (available < VSL_PROTO_HEADER_SIZE)
                        break;

                const uint8_t *header = conn->in_buf.data + pos;
                uint32_t payload_length =
                    vsl_proto_get_32(header + VSL_PROTO_HEADER_LENGTH_OFFSET);

                // Holds for unknown commands too, which have no limit of their own, and so bounds
                // how much skip_length can be set to.
                if (payload_length > VSL_CONNECTION_MAX_PAYLOAD_LENGTH) {
                        log_too_long(conn, payload_length);
                        return set_error_state(conn);
                }

                // The header alone tells garbage, so a stream of it is
                // closed at its first 24 bytes instead of being buffered up
                // to the length it happens to announce.
                if (memcmp(header, vsl_proto_magic, sizeof vsl_proto_magic)) {
                        char magic[9];
                        format_hex32(magic, header);
                        vsl_log("Invalid command magic from %s (%s)",
                                conn->remote_address_string, magic);
                        return set_error_state(conn);
                }

                // Must come before the name is used as a C string: strcmp and the %s in the
                // checksum message read on until they meet a zero byte.
                if (!vsl_proto_check_command_string(
                        header + VSL_PROTO_HEADER_NAME_OFFSET)) {
                        vsl_log("Invalid command string from %s",
                                conn->remote_address_string);
                        return set_error_state(conn);
                }

                const char *name = reinterpret_cast<const char *>(
                    header + VSL_PROTO_HEADER_NAME_OFFSET);
                const command_handler *handler = find_command_handler(name);

                // Ignored anyway, so neither buffered nor checked.
                if (!handler) {
                        // Only the header is consumed here. The next round of the loop takes the
                        // payload through skip_length, whether it is already here in full, in part
                        // or not at all.
                        pos += VSL_PROTO_HEADER_SIZE;
                        conn->skip_length = payload_length;
                        continue;
                }

                // Checked before waiting for the payload; otherwise a small command announcing a
                // huge length would make fit_in_buf reserve room for it.
                if (payload_length > handler->max_length) {
                        log_too_long(conn, payload_length);
                        return set_error_state(conn);
                }

                // The header stays in the buffer and is parsed again on the next read, so no
                // parsing state has to be kept between calls. pending tells fit_in_buf how much
                // room the whole frame needs.
                if (available < VSL_PROTO_HEADER_SIZE + payload_length) {
                        pending = VSL_PROTO_HEADER_SIZE + payload_length;
                        break;
                }

                const uint8_t *payload = header + VSL_PROTO_HEADER_SIZE;
                uint8_t *digest = conn->payload_digest;

                // The complete digest is kept in the connection for handle_object, while the
                // comparison uses only its first bytes, as many as the header carries.
                vsl_proto_sha512(payload, payload_length, digest);
                if (memcmp(digest, header + VSL_PROTO_HEADER_CHECKSUM_OFFSET,
                           VSL_PROTO_CHECKSUM_SIZE)) {
                        char received[9], computed[9];
                        format_hex32(received,
                                     header + VSL_PROTO_HEADER_CHECKSUM_OFFSET);
                        format_hex32(computed, digest);
                        vsl_log("Invalid checksum for %s command received "
                                "from %s (%s != %s)",
                                name, conn->remote_address_string, received,
                                computed);
                        return set_error_state(conn);
                }

                // On false the connection may already be freed, so this returns without even
                // removing the consumed bytes from in_buf.
                if (!handler->func(conn, payload, payload_length))
                        return false;

                pos += VSL_PROTO_HEADER_SIZE + payload_length;
        }

        // Moves the unconsumed rest to the front, so that the next call again finds a header, or
        // bytes to skip, at offset 0. The regions can overlap, hence memmove.
        if (pos > 0) {
                memmove(conn->in_buf.data, conn->in_buf.data + pos,
                        conn->in_buf.length - pos);
                conn->in_buf.length -= pos;
        }
        // An unknown command being skipped is read in larger pieces.
        if (conn->skip_length > 0)
                pending = conn->skip_length < KEEP_BUFFER_SIZE - READ_CHUNK
                              ? conn->skip_length
                              : KEEP_BUFFER_SIZE - READ_CHUNK;
        // While skipping, pending is at most 65536 - 1024 = 64512 and in_buf is empty, so with the
        // read's worth added the buffer is asked to hold no more than KEEP_BUFFER_SIZE, however
        // long the skipped payload is.
        fit_in_buf(conn, pending);

        return true;
}

void maybe_start_load(vsl_connection *conn);

// Finishes the read begun by maybe_start_load. The entry being loaded is still the first in
// objects_to_load, because new entries join at the tail and only one read runs at a time.
void load_cb(vsl_blob *blob, void *user_data)
{
        auto *conn = static_cast<vsl_connection *>(user_data);
        vsl_assert(!vsl_list_empty(&conn->objects_to_load));
        auto *entry = vsl_container_of(conn->objects_to_load.next,
                                       vsl_connection_queue_entry, link);

        // Cleared first: the failure branch calls maybe_start_load, which does nothing while a
        // cookie is set.
        conn->load_cookie = nullptr;

        if (blob) {
                vsl_list_remove(&entry->link);
                entry->blob = vsl_blob_ref(blob);
                conn->ready_object_bytes += blob->size;
                // No further read is started here, as this object is now waiting; fill_out_buf
                // starts the next one after taking it.
                vsl_list_insert(conn->ready_objects.prev, &entry->link);
                update_poll_flags(conn);
        } else {
                // An object the store could not deliver is dropped without telling the peer, and
                // the next one in the queue gets its turn.
                free_queue_entry(conn, entry);
                update_poll_flags(conn);
                maybe_start_load(conn);
        }
}

// At most one store read in flight and one loaded object waiting, so a
// peer asking for many stored objects costs one object's memory at a time.
void maybe_start_load(vsl_connection *conn)
{
        if (conn->load_cookie || !vsl_list_empty(&conn->ready_objects) ||
            vsl_list_empty(&conn->objects_to_load))
                return;

        auto *entry = vsl_container_of(conn->objects_to_load.next,
                                       vsl_connection_queue_entry, link);
        // load_cb clears the cookie, so this relies on the callback running only after
        // vsl_store_load_blob has returned; run earlier, its null would be overwritten by the
        // cookie of a finished read.
        conn->load_cookie =
            vsl_store_load_blob(conn->store, entry->hash, load_cb, conn);
}

// The threshold is tested before each object, not after, so a single object of any size still goes
// in whole. Starting empty, 300-byte objects with 24-byte headers take 324 bytes each: after three
// there are 972, so a fourth is added, and at 1296 the loop stops.
void fill_out_buf(vsl_connection *conn)
{
        while (conn->out_buf.length < FILL_THRESHOLD &&
               !vsl_list_empty(&conn->ready_objects)) {
                auto *entry = vsl_container_of(
                    conn->ready_objects.next, vsl_connection_queue_entry, link);
                size_t command_start = conn->out_buf.length;

                vsl_proto_begin_command(&conn->out_buf, "object");
                vsl_buffer_append(&conn->out_buf, entry->blob->data,
                                  entry->blob->size);
                vsl_proto_end_command(&conn->out_buf, command_start);

                // The entry has to leave ready_objects before maybe_start_load runs, since that
                // starts a read only when the queue is empty. The blob's data has been copied into
                // out_buf by then.
                free_queue_entry(conn, entry);
                maybe_start_load(conn);
        }
}

// Returns false when the connection must not be touched again.
bool handle_write(vsl_connection *conn)
{
        fill_out_buf(conn);

        ssize_t wrote;
        do {
                wrote =
                    write(conn->sock, conn->out_buf.data, conn->out_buf.length);
        } while (wrote == -1 && errno == EINTR);

        if (wrote == -1) {
                // The socket took nothing. last_write_time is deliberately left as it is, so that
                // timer_cb can measure how long the peer has not been reading.
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                        return true;
                vsl_log("Error writing to socket for %s: %s",
                        conn->remote_address_string, strerror(errno));
                return set_error_state(conn);
        }

        // A write may take only part of the output. The rest moves to the front and goes out the
        // next time the socket is writable.
        size_t written = static_cast<size_t>(wrote);
        memmove(conn->out_buf.data, conn->out_buf.data + written,
                conn->out_buf.length - written);
        conn->out_buf.length -= written;
        if (conn->out_buf.length == 0 && conn->out_buf.size > KEEP_BUFFER_SIZE)
                vsl_buffer_set_size(&conn->out_buf, 0);
        // Any progress, even a single byte, restarts both the stalled-output and the keep-alive
        // deadline.
        conn->last_write_time = now_us();
        update_poll_flags(conn);

        return true;
}

// Returns true once the proxy has connected and what is left in the input
// is the peer's; false while the proxy is still answering, or when the
// connection must not be touched again.
bool handle_proxy_data(vsl_connection *conn)
{
        vsl_error *error = nullptr;

        if (!vsl_proxy_process_commands(conn->proxy, &error)) {
                vsl_log("Connect failed for %s: %s",
                        conn->remote_address_string, error->message);
                // Freed before the error state is entered, after which this function only passes
                // the result up.
                vsl_error_free(error);
                return set_error_state(conn);
        }

        // The proxy works directly on in_buf and out_buf, so handling a reply may have left its
        // next request waiting to be sent.
        update_poll_flags(conn);

        if (!vsl_proxy_is_connected(conn->proxy))
                return false;

        // With proxy null, input is treated as peer commands. connect_succeeded is still false
        // here; socket_cb sets it when the socket is next reported writable, and until then a
        // failure counts as a failed connect.
        vsl_proxy_free(conn->proxy);
        conn->proxy = nullptr;

        vsl_connection_event event;
        event.type = VSL_CONNECTION_EVENT_PROXY_CONNECTED;
        event.connection = conn;
        return emit_event(conn, &event);
}

void handle_read(vsl_connection *conn)
{
        // Processing leaves room for the frame it waits for; this is for
        // the proxy's replies and the first read.
        if (conn->in_buf.size - conn->in_buf.length < READ_CHUNK)
                vsl_buffer_ensure_size(&conn->in_buf,
                                       conn->in_buf.length + READ_CHUNK);

        ssize_t got;
        do {
                got = read(conn->sock, conn->in_buf.data + conn->in_buf.length,
                           conn->in_buf.size - conn->in_buf.length);
        } while (got == -1 && errno == EINTR);

        // The code above guarantees at least 1024 free bytes, so a result of 0 can only mean that
        // the peer closed its side, not that there was no room to read into.
        if (got == 0) {
                vsl_log("Connection closed for %s",
                        conn->remote_address_string);
                set_error_state(conn);
                return;
        }

        if (got == -1) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                        return;
                vsl_log("Error reading from socket for %s: %s",
                        conn->remote_address_string, strerror(errno));
                set_error_state(conn);
                return;
        }

        // Set for any bytes at all, before they are parsed, so proxy replies and skipped commands
        // also count as signs of life.
        conn->last_read_time = now_us();
        conn->in_buf.length += static_cast<size_t>(got);

        // The bytes after the proxy's final reply are the peer's and are
        // processed as commands in the same call.
        if (conn->proxy && !handle_proxy_data(conn))
                return;

        // The result can be ignored because nothing here touches the connection afterwards.
        process_commands(conn);
}

void handle_socket_error(vsl_connection *conn)
{
        int value = 0;
        socklen_t value_length = sizeof value;

        // SO_ERROR holds the reason for an asynchronous failure, including that of a connect which
        // returned EINPROGRESS. It is fetched only for the log; the connection is given up
        // whatever the answer is.
        if (getsockopt(conn->sock, SOL_SOCKET, SO_ERROR, &value,
                       &value_length) == -1 ||
            value_length != sizeof value || value == 0) {
                vsl_log("Unknown error on socket for %s",
                        conn->remote_address_string);
        } else if (conn->connect_succeeded) {
                vsl_log("Error on socket for %s: %s",
                        conn->remote_address_string, strerror(value));
        } else if (conn->proxy_address_string) {
                // With -T and no Tor running this is the usual failure, and
                // not the peer's.
                vsl_log("Error connecting to the SOCKS proxy %s (to reach "
                        "%s): %s",
                        conn->proxy_address_string, conn->remote_address_string,
                        strerror(value));
        } else {
                vsl_log("Error connecting to %s: %s",
                        conn->remote_address_string, strerror(value));
        }

        set_error_state(conn);
}

void socket_cb(vsl_main_context_source *, int,
               vsl_main_context_poll_flags flags, void *user_data)
{
        auto *conn = static_cast<vsl_connection *>(user_data);

        // A non-blocking connect has succeeded when the socket becomes writable without an error.
        // With a proxy still set, writable only means that the proxy was reached. POLL_OUT is
        // requested only while output is pending, so success is noticed once something has been
        // queued.
        if ((flags & VSL_MAIN_CONTEXT_POLL_OUT) &&
            !(flags & VSL_MAIN_CONTEXT_POLL_ERROR) && !conn->proxy &&
            !conn->connect_succeeded) {
                conn->connect_succeeded = true;
                vsl_log("Connected to %s", conn->remote_address_string);
        }

        // One branch per call, because each can end with the connection freed. Errors come first;
        // a socket that is both readable and writable is read now and written on a later call.
        if (flags & VSL_MAIN_CONTEXT_POLL_ERROR)
                handle_socket_error(conn);
        else if (flags & VSL_MAIN_CONTEXT_POLL_IN)
                handle_read(conn);
        else if (flags & VSL_MAIN_CONTEXT_POLL_OUT)
                handle_write(conn);
}

void timer_cb(vsl_main_context_source *, void *user_data)
{
        auto *conn = static_cast<vsl_connection *>(user_data);
        uint64_t now = now_us();

        // Both times start at the connection's creation, so a connect or proxy handshake that gets
        // no answer at all is also ended by this rule after ten minutes.
        if (now - conn->last_read_time > IDLE_CLOSE_TIME) {
                vsl_log("No data received from %s for %lu seconds. Closing "
                        "connection",
                        conn->remote_address_string,
                        static_cast<unsigned long>(
                            (now - conn->last_read_time) / 1000000));
                set_error_state(conn);
                return;
        }

        // The twin of the idle rule: a peer that keeps sending but stops
        // reading would make everything queued for it pile up here.
        if (has_pending_output(conn) &&
            now - conn->last_write_time > IDLE_CLOSE_TIME) {
                vsl_log("Unable to send data to %s for %lu seconds. Closing "
                        "connection",
                        conn->remote_address_string,
                        static_cast<unsigned long>(
                            (now - conn->last_write_time) / 1000000));
                set_error_state(conn);
                return;
        }

        // Output that is already waiting makes a pong needless, and during the proxy handshake it
        // would land in the middle of the SOCKS exchange. The check runs once a minute, so a quiet
        // link gets its pong after five to about six minutes, well inside the ten-minute limit.
        if (now - conn->last_write_time > KEEP_ALIVE_TIME &&
            !has_pending_output(conn) && !conn->proxy)
                queue_pong(conn);
}

// Errors accept reports for the connection it was about to take, which
// failed while it waited in the backlog (reset, unreachable, refused by a
// firewall rule): they say nothing about the listen socket, so the next
// connection is taken instead of giving the socket up.
bool is_failed_connection_error(int err)
{
        switch (err) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case ENONET:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
                return true;
        default:
                return false;
        }
}

// Skipped in one accept, as many as a backlog holds; should accept go on
// failing so, the caller is told that none is waiting and polls again.
constexpr int MAX_FAILED_CONNECTIONS = 16;

// Takes over `sock`, which must already be non-blocking.
vsl_connection *new_for_socket(int sock, const vsl_netaddress *remote_address)
{
        auto *conn = static_cast<vsl_connection *>(
            vsl_slice_alloc(&vsl_connection_allocator));

        conn->remote_address = *remote_address;
        conn->remote_address_string = vsl_netaddress_to_string(remote_address);
        conn->proxy_address_string = nullptr;
        conn->sock = sock;
        conn->proxy = nullptr;
        vsl_buffer_init(&conn->in_buf);
        conn->skip_length = 0;
        vsl_buffer_init(&conn->out_buf);
        vsl_signal_init(&conn->event_signal);
        conn->connect_succeeded = false;
        conn->command_start = 0;
        conn->store = nullptr;
        conn->load_cookie = nullptr;
        vsl_list_init(&conn->ready_objects);
        vsl_list_init(&conn->objects_to_load);
        conn->n_queued_objects = 0;
        conn->ready_object_bytes = 0;
        // Counting from now rather than from zero keeps the first timer call from seeing an
        // enormous idle time.
        conn->last_write_time = conn->last_read_time = now_us();
        // Only input is watched at first; update_poll_flags adds output as soon as something is
        // queued, which for an outgoing connection is also what reveals that the connect has
        // finished.
        conn->socket_source = vsl_main_context_add_poll(
            nullptr, sock, VSL_MAIN_CONTEXT_POLL_IN, socket_cb, conn);
        conn->timer_source = vsl_main_context_add_timer(
            nullptr, KEEP_ALIVE_MINUTES, timer_cb, conn);

        return conn;
}

int connect_socket(const vsl_netaddress *address, const char *address_text,
                   vsl_error **error)
{
        vsl_netaddress_native native;
        vsl_netaddress_to_native(address, &native);

        int sock = socket(native.sockaddr.generic.sa_family, SOCK_STREAM, 0);
        if (sock == -1) {
                vsl_file_error_set(error, errno, "Failed to create socket: %s",
                                   strerror(errno));
                return -1;
        }

        if (!vsl_socket_set_nonblock(sock, error)) {
                vsl_close(sock);
                return -1;
        }

        // EINPROGRESS is the normal result on a non-blocking socket: the outcome arrives later
        // through socket_cb. Only failures known at once are returned as an error from here.
        if (connect(sock, &native.sockaddr.generic, native.length) == -1 &&
            errno != EINPROGRESS) {
                vsl_file_error_set(error, errno, "Failed to connect to %s: %s",
                                   address_text, strerror(errno));
                vsl_close(sock);
                return -1;
        }

        return sock;
}

// `socket_address` is a SOCKS proxy when it is not `remote_address`.
vsl_connection *connect_to(const vsl_netaddress *socket_address,
                           const vsl_netaddress *remote_address,
                           vsl_error **error)
{
        char *text = vsl_netaddress_to_string(socket_address);
        // The pointers are compared, not the addresses: vsl_connection_connect passes the same one
        // twice. The longer text makes an immediate failure name the proxy as the party that could
        // not be reached.
        if (socket_address != remote_address) {
                char *peer = vsl_netaddress_to_string(remote_address);
                char *proxy = vsl_strconcat("the SOCKS proxy ", text,
                                            " (to reach ", peer, ")", nullptr);
                vsl_free(peer);
                vsl_free(text);
                text = proxy;
        }
        int sock = connect_socket(socket_address, text, error);
        vsl_free(text);

        if (sock == -1)
                return nullptr;

        return new_for_socket(sock, remote_address);
}

void begin_batch(vsl_connection *conn, const char *command)
{
        // An offset and not a pointer, since appending may move the data. It is not adjusted when
        // handle_write shifts out_buf, so a batch has to be begun, filled and ended without
        // returning to the main loop and without adding other commands in between.
        conn->command_start = conn->out_buf.length;
        vsl_proto_begin_command(&conn->out_buf, command);
        // Placeholder for the entry count, which is known only when the batch is finished.
        vsl_buffer_append_c(&conn->out_buf, 0);
}

size_t batch_count(vsl_connection *conn, size_t entry_size)
{
        // The count is derived from the bytes added instead of being kept separately. With a
        // 24-byte header and a batch starting at offset 100, three 32-byte hashes bring the length
        // to 221, and (221 - 100 - 25) / 32 is 3.
        return (conn->out_buf.length - conn->command_start - BATCH_HEADER) /
               entry_size;
}

void finish_batch(vsl_connection *conn, size_t count)
{
        // Only one byte was reserved, and a var_int fits in one byte only below 253, so
        // VSL_CONNECTION_MAX_BATCH_ENTRIES must stay under that. The count has to be in place
        // before the command is ended, being part of the payload that the header describes.
        conn->out_buf.data[conn->command_start + VSL_PROTO_HEADER_SIZE] =
            static_cast<uint8_t>(count);
        vsl_proto_end_command(&conn->out_buf, conn->command_start);
}

// Starts a new command of the same name once the current one is full.
void prepare_batch_entry(vsl_connection *conn, const char *command,
                         size_t entry_size)
{
        // Tested before an entry is added, not after, so a new command is begun only when there is
        // something to put in it. One entry more than the limit gives a full command and a second
        // one holding a single entry.
        size_t count = batch_count(conn, entry_size);

        if (count >= VSL_CONNECTION_MAX_BATCH_ENTRIES) {
                finish_batch(conn, count);
                begin_batch(conn, command);
        }
}

void add_batch_hash(vsl_connection *conn, const char *command,
                    const uint8_t *hash)
{
        prepare_batch_entry(conn, command, VSL_PROTO_HASH_SIZE);
        vsl_buffer_append(&conn->out_buf, hash, VSL_PROTO_HASH_SIZE);
}

// An empty batch is dropped rather than sent.
void end_batch(vsl_connection *conn, size_t entry_size)
{
        size_t count = batch_count(conn, entry_size);

        // Cutting the length back to command_start removes the header and count byte again and
        // leaves the commands queued earlier untouched.
        if (count == 0)
                conn->out_buf.length = conn->command_start;
        else
                finish_batch(conn, count);

        // Polling is updated only here, when the command is complete, and not for each entry.
        update_poll_flags(conn);
}

} // namespace

vsl_connection *vsl_connection_connect(const vsl_netaddress *address,
                                       vsl_error **error)
{
        return connect_to(address, address, error);
}

vsl_connection *vsl_connection_connect_proxy(const vsl_netaddress *proxy,
                                             const vsl_netaddress *address,
                                             vsl_error **error)
{
        vsl_connection *conn = connect_to(proxy, address, error);

        if (!conn)
                return nullptr;

        // The proxy shares the connection's own buffers, so it can be created only after the
        // connection. The main loop cannot run in between, so socket_cb does not see the
        // connection without its proxy.
        conn->proxy = vsl_proxy_new(address, &conn->in_buf, &conn->out_buf);
        conn->proxy_address_string = vsl_netaddress_to_string(proxy);
        // Setting up the proxy may already have placed its first request in out_buf.
        update_poll_flags(conn);

        return conn;
}

vsl_connection *vsl_connection_accept(int server_sock, vsl_error **error)
{
        vsl_netaddress_native native;
        int sock;

        int failed_connections = 0;
        do {
                // accept overwrites the length with the size of the address it returns, so it has
                // to be reset for each attempt.
                native.length = sizeof native.sockaddr;
                sock = accept(server_sock, &native.sockaddr.generic,
                              &native.length);
        } while (sock == -1 &&
                 (errno == EINTR ||
                  (is_failed_connection_error(errno) &&
                   ++failed_connections < MAX_FAILED_CONNECTIONS)));
        // Reached after the sixteenth such failure: the counter lets the first fifteen be retried,
        // while interrupted calls are retried without being counted.
        if (sock == -1 && is_failed_connection_error(errno))
                errno = EAGAIN;

        if (sock == -1) {
                // Saved because the calls that follow may change errno before the message is
                // built.
                int err = errno;
                if (vsl_socket_accept_error_is_temporary(err))
                        vsl_set_error(error, &vsl_connection_error,
                                      VSL_CONNECTION_ERROR_ACCEPT_TEMPORARY,
                                      "Error accepting connection: %s",
                                      strerror(err));
                else
                        vsl_file_error_set(error, err,
                                           "Error accepting connection: %s",
                                           strerror(err));
                return nullptr;
        }

        if (!vsl_socket_set_nonblock(sock, error)) {
                vsl_close(sock);
                return nullptr;
        }

        vsl_netaddress address;
        vsl_netaddress_from_native(&address, &native);

        vsl_connection *conn = new_for_socket(sock, &address);
        // An accepted socket is connected from the start, so a later failure is reported as an
        // error and not as a failed connect.
        conn->connect_succeeded = true;

        return conn;
}

// May be called by a listener from inside an event, which is why the code that emits events leaves
// the connection alone when told to stop. Null is accepted.
void vsl_connection_free(vsl_connection *conn)
{
        if (!conn)
                return;

        remove_sources(conn);
        free_queue(conn, &conn->ready_objects);
        free_queue(conn, &conn->objects_to_load);
        // A read still running holds conn as its callback data and would otherwise finish on freed
        // memory.
        if (conn->load_cookie)
                vsl_store_cancel_task(conn->load_cookie);
        vsl_free(conn->remote_address_string);
        vsl_free(conn->proxy_address_string);
        vsl_buffer_destroy(&conn->in_buf);
        vsl_buffer_destroy(&conn->out_buf);
        vsl_close(conn->sock);
        if (conn->proxy)
                vsl_proxy_free(conn->proxy);
        vsl_slice_free(&vsl_connection_allocator, conn);
}

vsl_signal *vsl_connection_get_event_signal(vsl_connection *conn)
{
        return &conn->event_signal;
}

const vsl_netaddress *vsl_connection_get_remote_address(vsl_connection *conn)
{
        // This pointer and the address string belong to the connection and are valid until it is
        // freed.
        return &conn->remote_address;
}

const char *vsl_connection_get_remote_address_string(vsl_connection *conn)
{
        return conn->remote_address_string;
}

void vsl_connection_set_store(vsl_connection *conn, vsl_store *store)
{
        // The store is null until this is called, and maybe_start_load passes it on as it is, so
        // it has to be set before an object is queued that must be loaded.
        conn->store = store;
}

void vsl_connection_send_version(vsl_connection *conn, uint64_t nonce,
                                 uint16_t local_port)
{
        vsl_netaddress addr_from;

        // All sixteen bytes zero, not the IPv4-mapped form.
        memset(addr_from.host, 0, sizeof addr_from.host);
        addr_from.port = local_port;

        // Wall-clock time, unlike the deadlines, because the peer has to be able to interpret the
        // timestamp.
        int64_t now = vsl_main_context_get_wall_clock(nullptr);

        // The fields must stay in the order in which handle_version reads them. The last two
        // values form a single list: a count of 1 followed by stream number 1.
        vsl_proto_add_command(
            &conn->out_buf, "version",
            {vsl_proto_value_32(3), vsl_proto_value_64(1),
             vsl_proto_value_64(static_cast<uint64_t>(now)),
             vsl_proto_value_64(1),
             vsl_proto_value_netaddress(&conn->remote_address),
             vsl_proto_value_64(1), vsl_proto_value_netaddress(&addr_from),
             vsl_proto_value_64(nonce), vsl_proto_value_var_str("/vossel:0.7/"),
             vsl_proto_value_var_int(1), vsl_proto_value_var_int(1)});
        update_poll_flags(conn);
}

void vsl_connection_send_verack(vsl_connection *conn)
{
        vsl_proto_add_command(&conn->out_buf, "verack", {});
        update_poll_flags(conn);
}

void vsl_connection_begin_inv(vsl_connection *conn)
{
        begin_batch(conn, "inv");
}

// Valid only between begin and end. The hash is copied into out_buf, so the caller's memory is not
// needed afterwards.
void vsl_connection_add_inv_hash(vsl_connection *conn, const uint8_t *hash)
{
        add_batch_hash(conn, "inv", hash);
}

void vsl_connection_end_inv(vsl_connection *conn)
{
        end_batch(conn, VSL_PROTO_HASH_SIZE);
}

void vsl_connection_begin_getdata(vsl_connection *conn)
{
        begin_batch(conn, "getdata");
}

void vsl_connection_add_getdata_hash(vsl_connection *conn, const uint8_t *hash)
{
        add_batch_hash(conn, "getdata", hash);
}

void vsl_connection_end_getdata(vsl_connection *conn)
{
        end_batch(conn, VSL_PROTO_HASH_SIZE);
}

void vsl_connection_begin_addr(vsl_connection *conn)
{
        begin_batch(conn, "addr");
}

void vsl_connection_add_addr_address(vsl_connection *conn, int64_t timestamp,
                                     uint32_t stream, uint64_t services,
                                     const vsl_netaddress *address)
{
        // Makes room first, as this may close a full command and begin another; the four appends
        // below must then stay together in one command.
        prepare_batch_entry(conn, "addr", ADDR_ENTRY_SIZE);
        vsl_proto_add_64(&conn->out_buf, static_cast<uint64_t>(timestamp));
        vsl_proto_add_32(&conn->out_buf, stream);
        vsl_proto_add_64(&conn->out_buf, services);
        vsl_proto_add_netaddress(&conn->out_buf, address);
}

void vsl_connection_end_addr(vsl_connection *conn)
{
        end_batch(conn, ADDR_ENTRY_SIZE);
}

void vsl_connection_send_blob(vsl_connection *conn, const uint8_t *hash,
                              vsl_blob *blob)
{
        // The limit counts both queues together. A request beyond it is dropped silently, which
        // bounds the entries a peer can pile up by asking faster than it reads.
        if (conn->n_queued_objects >= VSL_CONNECTION_MAX_QUEUED_OBJECTS)
                return;

        auto *entry = static_cast<vsl_connection_queue_entry *>(
            vsl_slice_alloc(&vsl_connection_queue_entry_allocator));
        memcpy(entry->hash, hash, VSL_PROTO_HASH_SIZE);
        conn->n_queued_objects++;

        // Past the budget the object is left to the store, which has it: the
        // network saves every object it accepts before anyone can ask.
        if (blob && (conn->ready_object_bytes == 0 ||
                     conn->ready_object_bytes + blob->size <=
                         VSL_CONNECTION_MAX_READY_OBJECT_BYTES)) {
                // The first ready object is taken whatever its size; without that exception, one
                // larger than the whole budget would always need a store read. The reference keeps
                // the data alive until the object has been copied into out_buf.
                entry->blob = vsl_blob_ref(blob);
                conn->ready_object_bytes += blob->size;
                vsl_list_insert(conn->ready_objects.prev, &entry->link);
                update_poll_flags(conn);
        } else {
                // A null blob marks an entry that does not count towards ready_object_bytes.
                // Objects that need loading may go out after ones requested later whose data was
                // at hand, so the order of requests is not kept.
                entry->blob = nullptr;
                vsl_list_insert(conn->objects_to_load.prev, &entry->link);
                maybe_start_load(conn);
        }
}
