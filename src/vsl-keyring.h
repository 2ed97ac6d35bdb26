#ifndef VSL_KEYRING_H
#define VSL_KEYRING_H

// The keyring is the daemon's identity and message engine on the main
// thread: it holds the keys (own and others'), answers getpubkey requests
// for the own keys, indexes the pubkey objects the network holds, turns
// emails into msg objects and sends them again until they are
// acknowledged, and turns the msg objects that an own key decrypts into
// mail. It keeps the subscriptions, whose broadcasts it delivers as list
// mail, and sends the own addresses' broadcasts once each. A chan's key
// (key->chan) is held by every member of the chan: it answers no
// getpubkey, a message it decrypts gets no acknowledgement, and a message
// to it is sent once, with none embedded, and then forgotten.
// Slow work goes to the crypto worker, the proof-of-work pool and the
// store; their results come back through the default main context.
//
// The keyring uses the store of its network (the default store when the
// network has none set), so that two nodes can share one process in tests.

#include "vsl-address.h"
#include "vsl-blob.h"
#include "vsl-buffer.h"
#include "vsl-error.h"
#include "vsl-hash-table.h"
#include "vsl-key.h"
#include "vsl-list.h"
#include "vsl-main-context.h"
#include "vsl-signal.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct vsl_crypto;
struct vsl_crypto_cookie;
struct vsl_network;
struct vsl_pow;
struct vsl_pow_cookie;
struct vsl_store;
struct vsl_store_cookie;

extern const vsl_error_domain vsl_keyring_error;

// Other nodes drop object payloads longer than this, so no msg object of
// ours may be longer: it could never reach its recipient.
constexpr size_t VSL_KEYRING_MAX_OBJECT_SIZE = 262144;
// What a msg object holds besides its content, at most, whatever the keys
// and streams: the object header, the ECIES envelope with its padding, and
// the plaintext's other fields with the embedded acknowledgement and the
// signature. The sum is checked beside the code that builds them.
constexpr size_t VSL_KEYRING_MAX_MSG_OVERHEAD = 502;
// The longest content (subject and body as the keyring is given them) that
// still makes a msg object other nodes relay.
constexpr size_t VSL_KEYRING_MAX_CONTENT_SIZE =
    VSL_KEYRING_MAX_OBJECT_SIZE - VSL_KEYRING_MAX_MSG_OVERHEAD;

enum vsl_keyring_error {
        VSL_KEYRING_ERROR_UNKNOWN_FROM_ADDRESS = 0,
        VSL_KEYRING_ERROR_KEY_NOT_CREATED = 1,
        VSL_KEYRING_ERROR_CHAN_EXISTS = 2,
        VSL_KEYRING_ERROR_CHAN_ADDRESS_MISMATCH = 3,
        VSL_KEYRING_ERROR_NOT_A_CHAN = 4,
        VSL_KEYRING_ERROR_INVALID_PASSPHRASE = 5,
        VSL_KEYRING_ERROR_ALREADY_SUBSCRIBED = 6,
        VSL_KEYRING_ERROR_NOT_SUBSCRIBED = 7,
        VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION = 8,
};

// A chan's passphrase is the rest of its one-line label in "keys.dat"
// ("[chan] <passphrase>"): 1 to this many bytes, none of them NUL, CR or
// LF.
constexpr size_t VSL_KEYRING_MAX_CHAN_PASSPHRASE_SIZE = 1024;

// A subscription's label becomes a mail header's phrase: it is kept to
// this many bytes, on one line.
constexpr size_t VSL_KEYRING_MAX_LABEL_SIZE = 1024;

// Receives a newly created key on the main thread once "keys.dat" holding
// it is written and synced. When the key could not be made or saved, key
// is null and error says why (for a failed write: the file and the
// reason). Both are lent for the call.
using vsl_keyring_create_key_func = void (*)(vsl_key *key,
                                             const vsl_error *error,
                                             void *user_data);

// Told on the main thread that the messages it waited for are saved (error
// null), or why they could not be; error is lent for the call.
using vsl_keyring_saved_func = void (*)(const vsl_error *error,
                                        void *user_data);

enum vsl_keyring_message_state {
        VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA = 0,
        VSL_KEYRING_MESSAGE_STATE_LOADING_PUBKEY_FROM_STORE = 1,
        VSL_KEYRING_MESSAGE_STATE_TRYING_BLOB = 2,
        VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW = 3,
        VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY = 4,
        VSL_KEYRING_MESSAGE_STATE_LOADING_CONTENT = 5,
        VSL_KEYRING_MESSAGE_STATE_CALCULATING_ACKDATA_POW = 6,
        VSL_KEYRING_MESSAGE_STATE_CREATE_MSG_BLOB = 7,
        VSL_KEYRING_MESSAGE_STATE_CALCULATING_MSG_POW = 8,
        VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT = 9,
};

struct vsl_keyring;
struct vsl_keyring_cookie;

// An address whose broadcasts are delivered, with what finds and opens
// them: the private key they are encrypted to and, for version 4, the tag
// they carry (zero below).
struct vsl_keyring_subscription {
        vsl_address address;
        char *label; // owned, "" for none
        uint8_t tag[VSL_ADDRESS_TAG_SIZE];
        uint8_t private_key[VSL_ADDRESS_BROADCAST_KEY_SIZE];
};

// One subscribe or unsubscribe whose write of "subscriptions.dat" has not
// reported yet. A change whose write fails is undone, so that the list
// goes back to what the file holds.
struct vsl_keyring_subscription_change {
        vsl_keyring *keyring;
        // To answer once the write reports, or null once cancelled.
        vsl_keyring_cookie *cookie;
        bool subscribed; // false: unsubscribed
        vsl_address address;
        char *label; // owned: what an undone unsubscribe restores
        // The write in the store's queue holds the change.
        bool in_write;
        vsl_list link; // in keyring->subscription_changes, oldest first
};

// A background job that belongs to no message: publishing a pubkey,
// decrypting a received msg, building a sender's public key.
struct vsl_keyring_task {
        vsl_keyring *keyring;
        vsl_crypto_cookie *crypto_cookie;
        vsl_pow_cookie *pow_cookie;
        vsl_blob *blob;
        vsl_list link; // in keyring->tasks
};

enum vsl_keyring_received_kind {
        VSL_KEYRING_RECEIVED_KIND_MSG = 0,
        VSL_KEYRING_RECEIVED_KIND_BROADCAST = 1,
};

// A received msg or broadcast object from its arrival (or its entry in
// "received.dat" at start-up) until the keyring is done with it: tried
// with the own keys or the subscriptions, its mail in the maildir and, for
// a msg, its acknowledgement sent. Its entry in "received.dat" goes only
// then, so that a stop at any point is resumed.
struct vsl_keyring_received {
        vsl_keyring *keyring;
        vsl_list link;    // in keyring->received, oldest first
        uint8_t hash[32]; // inventory hash of the object
        int64_t expires_time;
        // A broadcast has no acknowledgement; after a restart the kind is
        // known once the object is loaded.
        vsl_keyring_received_kind kind;
        // The mail landed before a restart: only the acknowledgement is
        // left to send.
        bool delivered;
        vsl_crypto_cookie *crypto_cookie;
        // Loading the object at start-up, or delivering its mail.
        vsl_store_cookie *store_cookie;
        // Once decrypted for an own key: the plaintext and who the mail is
        // from and to, kept while its delivery is retried.
        vsl_blob *plaintext;
        int64_t timestamp;
        vsl_key *from_key; // referenced or null
        char from_address[VSL_ADDRESS_MAX_LENGTH];
        vsl_key *to_key;  // referenced; null for a broadcast
        char *list_label; // a broadcast's subscription label, owned
};

// One pubkey object that the network holds. Nothing about the object is
// checked until a message needs the key.
struct vsl_keyring_pubkey_blob {
        vsl_list link; // in keyring->pubkey_blob_list
        int64_t expires_time;
        // The tag of a version-4 pubkey; for versions 2 and 3 the ripe of
        // its keys followed by 12 zero bytes. The key of the index.
        uint8_t ripe_or_tag[32];
        uint8_t hash[32]; // inventory hash of the object
        // One while listed, one for each message trying the record.
        int ref_count;
        bool in_list;
};

// The control server's handle for a key being created or a chan joined
// or left, or for a wait until the messages handed over so far are saved.
struct vsl_keyring_cookie {
        vsl_keyring *keyring;
        vsl_keyring_create_key_func func;  // a key creation or chan join
        vsl_keyring_saved_func saved_func; // a wait or chan leave
        void *user_data;
        vsl_crypto_cookie *crypto_cookie;
        // A new key already in the keyring while "keys.dat" holding it is
        // written, or the key of a chan left while "keys.dat" without it
        // is written (referenced); or null.
        vsl_key *key;
        // A wait stays in keyring->save_waits until every message created
        // before it is saved. It fails when a content accepted since the
        // wait before it, or else the content accepted last, is withdrawn
        // (ids first_content_id to content_id, if has_content): an email
        // that is both a broadcast and messages has a content for each.
        uint64_t message_serial_limit;
        uint64_t first_content_id;
        uint64_t content_id;
        bool has_content;
        // A chan being joined: the address its passphrase must give.
        vsl_address expected_address;
        bool has_expected_address;
        vsl_list link;
        bool in_save_waits;
        // The keys write of a creation, or the flush that defers a wait
        // with nothing to wait for.
        vsl_store_cookie *store_cookie;
        // A subscribe or unsubscribe waiting for its write, or null.
        vsl_keyring_subscription_change *subscription_change;
};

// The write of one accepted email's content, while it is in the store's
// queue.
struct vsl_keyring_content_write {
        vsl_keyring *keyring;
        uint64_t content_id;
        vsl_store_cookie *store_cookie;
        // The email was withdrawn meanwhile: a written file is deleted.
        bool withdrawn;
        vsl_list link; // in keyring->content_writes
};

// One message to one recipient, alive until it is acknowledged, or for a
// post to a chan of ours until it is sent; or one broadcast, alive until
// its object is handed to the network.
struct vsl_keyring_message {
        vsl_keyring *keyring;
        vsl_keyring_message_state state;
        vsl_key *from_key; // referenced own key
        // A broadcast of from_key's address: no recipient (to_address,
        // ripe_or_tag and ackdata are zero), built once and sent once.
        bool broadcast;
        vsl_address to_address;
        // The recipient's tag for address version 4 and above, its ripe
        // and 12 zero bytes below: the key of the pubkey index.
        uint8_t ripe_or_tag[32];
        vsl_key *to_key; // referenced, null until known
        uint64_t content_id;
        int content_encoding;
        uint64_t serial; // order of creation
        // Whether a written outgoing-messages file holds the message and
        // its content file is written; both hold for restored messages.
        bool saved;
        bool content_saved;
        // The outgoing-messages write in the store's queue holds it.
        bool in_write;
        uint8_t ackdata[32];
        vsl_crypto_cookie *crypto_cookie;
        vsl_pow_cookie *pow_cookie;
        vsl_store_cookie *store_cookie;
        // The object being built: getpubkey request, plaintext with the
        // acknowledgement, or msg object.
        vsl_blob *blob;
        size_t blob_ackdata_offset;
        uint32_t blob_ackdata_length;
        int64_t last_getpubkey_send_time;            // 0 = never
        int64_t last_msg_send_time;                  // 0 = never
        vsl_keyring_pubkey_blob *trying_pubkey_blob; // referenced or null
        vsl_list link; // in keyring->messages, in order of creation
        // What the queue listing and the delivery notice say of the
        // content, taken when it was handed over or first read: its
        // subject (owned, empty without one) and its size. The subject is
        // null while the content has not been seen (its file was missing).
        char *subject;
        size_t content_size;
};

// Where a message stands, in its sender's terms.
enum vsl_keyring_message_progress {
        VSL_KEYRING_MESSAGE_PROGRESS_AWAITING_PUBKEY = 0,
        VSL_KEYRING_MESSAGE_PROGRESS_CALCULATING_POW = 1,
        VSL_KEYRING_MESSAGE_PROGRESS_AWAITING_ACKNOWLEDGEMENT = 2,
};

struct vsl_keyring {
        vsl_network *nw;
        vsl_crypto *crypto; // null until started
        vsl_pow *pow;       // null until started
        vsl_buffer keys;    // vsl_key pointers, each referenced
        vsl_list tasks;
        vsl_listener new_object_listener;
        bool started;
        // First record of each group of pubkey_blob_list, by ripe_or_tag.
        vsl_hash_table *pubkey_blob_table;
        // Records with equal ripe_or_tag are adjacent.
        vsl_list pubkey_blob_list;
        vsl_main_context_source *gc_source;     // every 10 minutes
        vsl_main_context_source *resend_source; // every 60 minutes
        // Retries the deliveries that failed, every 10 minutes.
        vsl_main_context_source *delivery_source;
        vsl_list received; // vsl_keyring_received
        uint64_t next_message_content_id;
        uint64_t next_message_serial;
        // The content accepted last, for the waits that follow it, and the
        // first content id after the last wait began.
        uint64_t last_content_id;
        bool has_last_content;
        uint64_t wait_content_start;
        vsl_list messages;
        vsl_list save_waits; // vsl_keyring_cookie, oldest first
        // At most one write of "outgoing-messages.dat" is in the store's
        // queue, so that thousands of changes cost a few rewrites rather
        // than a full copy each. A change meanwhile only sets
        // outgoings_dirty; the next write, of the state at that time, is
        // queued when this one reports.
        vsl_store_cookie *outgoings_cookie;
        bool outgoings_dirty;
        // Content files (uint64_t ids) of emails done with whose messages
        // the outgoing-messages file on disk may still name: each is
        // deleted only once a write that no longer names it has reported,
        // so that a stop in between never leaves the file naming a content
        // that is gone. Those of the write in the queue are in
        // contents_to_delete_in_write.
        vsl_buffer contents_to_delete;
        vsl_buffer contents_to_delete_in_write;
        vsl_list content_writes; // vsl_keyring_content_write
        // vsl_keyring_subscription pointers, in order of subscribing.
        vsl_buffer subscriptions;
        // The version-4 subscriptions by tag, so that a version-5
        // broadcast is tried with the one key it can be for.
        vsl_hash_table *subscription_tags;
        // One write of "subscriptions.dat" at a time, as for the outgoing
        // messages; the changes it holds are answered when it reports.
        vsl_store_cookie *subscriptions_cookie;
        bool subscriptions_dirty;
        vsl_list subscription_changes; // vsl_keyring_subscription_change
        // Deliver a notice into the maildir when a message is acknowledged.
        bool delivery_notices;
};

// Creates the keyring on the network `nw`: listens for its new objects,
// reads the keys and subscriptions files at once and starts the collection and
// resend timers. Never null.
vsl_keyring *vsl_keyring_new(vsl_network *nw);

// With `enabled`, every acknowledgement of one of our messages also puts a
// notice into the maildir ("Delivered: <subject> to <recipient>"). Off at
// creation; the log names the acknowledged message either way.
void vsl_keyring_set_delivery_notices(vsl_keyring *keyring, bool enabled);

// Creates the crypto worker and the proof-of-work pool; later calls do
// nothing. Before vsl_keyring_load_store and before the network delivers
// objects.
void vsl_keyring_start(vsl_keyring *keyring);

// At start-up, after vsl_keyring_start and before the store thread runs:
// records the stored pubkey objects, restores the saved outgoing messages,
// and takes up again the received msg objects it had not finished with.
void vsl_keyring_load_store(vsl_keyring *keyring);

// Starts creating a key (params as for vsl_crypto_create_key). When it
// exists it joins the keyring and the keys file, and func (may be null) is
// called once with it when "keys.dat" holding it is on disk. If the worker
// could make none, or the file could not be written, func gets null and
// the error, and the key is not kept. The cookie is valid until then or
// vsl_keyring_cancel_task. The keyring must be started; otherwise a
// warning and null.
vsl_keyring_cookie *vsl_keyring_create_key(vsl_keyring *keyring,
                                           const vsl_key_params *params,
                                           int leading_zeroes,
                                           vsl_keyring_create_key_func func,
                                           void *user_data);

// Chans are the keys of keyring->keys with key->chan set.

// Joins the chan of `passphrase` (length bytes): its key (version 4,
// stream 1) is derived on the crypto worker, joins the keyring and
// "keys.dat" as a chan's, and func (may be null) gets it once the file is
// on disk, as for vsl_keyring_create_key. A passphrase that is empty,
// too long or holds NUL, CR or LF is refused at once: null and
// VSL_KEYRING_ERROR_INVALID_PASSPHRASE. Later refusals reach func with a
// null key: VSL_KEYRING_ERROR_CHAN_ADDRESS_MISMATCH when `expected` (may be
// null) is not the chan's address, VSL_KEYRING_ERROR_CHAN_EXISTS when the
// chan is joined already or its address is an own key; the messages name
// the addresses. A public key held for the chan's address gives way to the
// chan's. The keyring must be started.
vsl_keyring_cookie *vsl_keyring_join_chan(vsl_keyring *keyring,
                                          const uint8_t *passphrase,
                                          size_t length,
                                          const vsl_address *expected,
                                          vsl_keyring_create_key_func func,
                                          void *user_data, vsl_error **error);

// Leaves the chan at `address`: its key leaves the keyring at once and
// its section "keys.dat", and func (may be null) is told once the file is
// written. Should the write fail, func gets the error and the key is back
// in the keyring. Null and VSL_KEYRING_ERROR_NOT_A_CHAN when the keyring
// holds no chan at that address. Cancelling leaves the key out.
vsl_keyring_cookie *vsl_keyring_leave_chan(vsl_keyring *keyring,
                                           const vsl_address *address,
                                           vsl_keyring_saved_func func,
                                           void *user_data, vsl_error **error);

// Calls func (on the main thread, never before returning) once every
// message that vsl_keyring_send_message accepted before this call has its
// acknowledgement data and is written out with its content, so that a
// crash from then on cannot lose it. If the content or the messages of the
// email accepted last could not be written, func gets the store's error
// instead, and that email is withdrawn: none of its messages is sent, and
// its content is deleted. The cookie is valid until then or
// vsl_keyring_cancel_task.
vsl_keyring_cookie *vsl_keyring_when_saved(vsl_keyring *keyring,
                                           vsl_keyring_saved_func func,
                                           void *user_data);

// Withdraws a key creation or chan join (a search that is running stops),
// a chan leave, a wait, or the answer to a subscribe or unsubscribe (the
// change itself stays); its function is never called.
void vsl_keyring_cancel_task(vsl_keyring_cookie *cookie);

// Queues one message per distinct recipient with the content
// (referenced); an address named twice gets one. Fails
// with VSL_KEYRING_ERROR_UNKNOWN_FROM_ADDRESS when the keyring has no
// private key for from_address; nothing is stored then. The keyring must
// be started.
bool vsl_keyring_send_message(vsl_keyring *keyring,
                              const vsl_address *from_address,
                              const vsl_address *to_addresses,
                              int n_to_addresses, int content_encoding,
                              vsl_blob *content, vsl_error **error);

// The outgoing messages are keyring->messages, in order of creation; the
// two below read one of them.

// A message still drawing its acknowledgement data counts as waiting for
// the key when it has none yet, and as computing otherwise: that is what
// it does next.
vsl_keyring_message_progress
vsl_keyring_message_get_progress(const vsl_keyring_message *message);

// When the hourly resend will send the message again (seconds since the
// epoch, at most an hour early), or 0 while it waits for the key or its
// proof of work rather than for a time.
int64_t
vsl_keyring_message_get_next_send_time(const vsl_keyring_message *message);

// Queues a broadcast of from_address's key with the content (referenced):
// saved like a message (vsl_keyring_when_saved covers it), built and sent
// once with the network's default proof of work, then dropped with its
// content. Fails with VSL_KEYRING_ERROR_UNKNOWN_FROM_ADDRESS when the
// keyring has no private key for from_address; nothing is stored then.
// The keyring must be started.
bool vsl_keyring_send_broadcast(vsl_keyring *keyring,
                                const vsl_address *from_address,
                                int content_encoding, vsl_blob *content,
                                vsl_error **error);

// Subscriptions

size_t vsl_keyring_get_n_subscriptions(const vsl_keyring *keyring);
// In order of subscribing; owned by the keyring and valid until the next
// subscribe or unsubscribe.
const vsl_keyring_subscription *
vsl_keyring_get_subscription(const vsl_keyring *keyring, size_t index);

// Subscribes to the broadcasts of `address` (versions 2 to 4) under
// `label` (may be null for none; at most VSL_KEYRING_MAX_LABEL_SIZE
// bytes, no line break). Delivery starts at once; func (may be null)
// hears once "subscriptions.dat" holding it is on disk, or gets the
// write's error, and then the subscription is gone again. Fails with
// VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION or
// VSL_KEYRING_ERROR_ALREADY_SUBSCRIBED; nothing changes then. The cookie
// is valid until func runs or vsl_keyring_cancel_task.
vsl_keyring_cookie *vsl_keyring_subscribe(vsl_keyring *keyring,
                                          const vsl_address *address,
                                          const char *label,
                                          vsl_keyring_saved_func func,
                                          void *user_data, vsl_error **error);
// The same for ending a subscription; fails with
// VSL_KEYRING_ERROR_NOT_SUBSCRIBED. A failed write subscribes again.
vsl_keyring_cookie *vsl_keyring_unsubscribe(vsl_keyring *keyring,
                                            const vsl_address *address,
                                            vsl_keyring_saved_func func,
                                            void *user_data, vsl_error **error);

// Saves the outgoing messages and the keys, cancels everything pending and
// stops the workers it started. Holders of cookies cancel them first. Null
// does nothing.
void vsl_keyring_free(vsl_keyring *keyring);
using vsl_keyring_ptr = vsl_unique_ptr<vsl_keyring, vsl_keyring_free>;

#endif
