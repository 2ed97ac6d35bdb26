/*
 * Holds a node's keys, pubkey index, subscriptions and mail, and moves each object between the
 * network, the crypto worker, the proof-of-work pool and the store. An outgoing message is a small
 * state machine: it gets acknowledgement data, finds its recipient's key or asks the network for
 * it, is built, worked on, sent, and repeated until acknowledged. Incoming objects enter through
 * handle_blob; mail is listed on disk, decrypted, delivered and then acknowledged. Work runs
 * asynchronously, so a cookie field marks what is pending and its callback clears that field
 * first. The lists and key array are shared state of the main thread.
 */
#include "vsl-keyring.h"

#include "vsl-crypto.h"
#include "vsl-ecc.h"
#include "vsl-load-outgoings.h"
#include "vsl-log.h"
#include "vsl-network.h"
#include "vsl-pow.h"
#include "vsl-proto.h"
#include "vsl-slice.h"
#include "vsl-store.h"
#include "vsl-util.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <vector>

#include <openssl/rand.h>

const vsl_error_domain vsl_keyring_error = {0};

// Records are made and freed only on the main thread.
static vsl_slice_allocator vsl_keyring_pubkey_blob_allocator =
    VSL_SLICE_ALLOCATOR_STATIC_INIT(vsl_keyring_pubkey_blob);

namespace
{

// A pubkey is announced for 28 days; a getpubkey request lives 5 days and
// a msg 7 days.
constexpr int64_t PUBKEY_LIFETIME = 2419200;
// Five days of 86400 seconds. send_getpubkey_request sets the object's expiry exactly this far
// after the send time it records, so a second request for an address becomes due just when the
// first has left the network.
constexpr int64_t GETPUBKEY_INTERVAL = 432000;
// Seven days of 86400 seconds. A last send time of 0 stands for "not sent": the time since then is
// the whole wall clock, far more than this, so post_message takes such a message as due at once.
constexpr int64_t MSG_RESEND_INTERVAL = 604800;

// The period of the timer that drops expired records from the pubkey index; a record can thus stay
// up to this much longer than its object.
constexpr int GC_MINUTES = 10;
// The timer only looks for messages that are due; the intervals above decide whether one is sent.
// A message can therefore go out up to an hour after its interval has passed.
constexpr int RESEND_MINUTES = 60;
// A full or broken maildir is usually mended by hand; trying more often
// would mostly fill the log.
constexpr int DELIVERY_RETRY_MINUTES = 10;

// The proof of work of the embedded acknowledgement covers its object
// after the nonce.
constexpr size_t ACK_POW_OFFSET =
    VSL_PROTO_ACK_NONCE_OFFSET + VSL_PROTO_OBJECT_NONCE_SIZE;

// Wall clock time in seconds. Send and expiry times are written to disk and carried inside network
// objects, so they have to mean the same after a restart and on other nodes.
int64_t now()
{
        return vsl_main_context_get_wall_clock(nullptr);
}

// 0 to 599: spreads the times of our objects so that they do not reveal
// exactly when they were made.
int64_t random_600()
{
        uint32_t value;
        // RAND_bytes returns 1 on success; with any other result value would be used without
        // having been filled.
        vsl_assert(RAND_bytes(reinterpret_cast<unsigned char *>(&value),
                              sizeof value) == 1);
        // A value of 1234 gives 34. Callers that subtract 300 get a shift of -300 to 299 seconds
        // around the present.
        return value % 600;
}

// Objects are built in our own blobs and written in place (nonce, checksum)
// while no other thread looks at them.
uint8_t *writable(vsl_blob *blob)
{
        return blob->data;
}

// Uses up the buffer: buf is destroyed here, so the caller must neither touch nor destroy it
// afterwards. Offsets noted while filling it stay good in the blob, pointers into it do not.
vsl_blob *blob_from_buffer(vsl_buffer *buf)
{
        vsl_blob *blob = vsl_blob_new(buf->data, buf->length);
        vsl_buffer_destroy(buf);
        return blob;
}

// Clears the caller's pointer along with the reference, so that a later cancel or replacement of
// the same field does not release the blob a second time.
void drop_blob(vsl_blob **blob)
{
        vsl_blob_unref(*blob);
        *blob = nullptr;
}

// The key of the pubkey index for an address: its tag from version 4 on,
// below that its ripe and 12 zero bytes.
void address_ripe_or_tag(const vsl_address *address, uint8_t *ripe_or_tag)
{
        // All 32 bytes are written in either case, because the index and its comparisons read the
        // full 32 bytes whatever the version of the address.
        if (address->version >= 4) {
                vsl_address_get_tag(address, ripe_or_tag, nullptr);
        } else {
                memcpy(ripe_or_tag, address->ripe, VSL_ADDRESS_RIPE_SIZE);
                memset(ripe_or_tag + VSL_ADDRESS_RIPE_SIZE, 0,
                       32 - VSL_ADDRESS_RIPE_SIZE);
        }
}

// The store is reached through the network object, which therefore has to outlive the keyring:
// vsl_keyring_free still queues its last writes here.
vsl_store *keyring_store(vsl_keyring *keyring)
{
        return keyring->nw->store;
}

// ------------------------------------------------------------------
// Keys

size_t n_keys(const vsl_keyring *keyring)
{
        return keyring->keys.length / sizeof(vsl_key *);
}

// The keys buffer is a plain byte buffer filled with key pointers. Ask for the array again after
// add_key, since appending may move the data; the loops here do so on each round.
vsl_key **key_array(vsl_keyring *keyring)
{
        return reinterpret_cast<vsl_key **>(keyring->keys.data);
}

// Queues a write of the complete key list without a callback, so its outcome is not reported here.
// A caller that has to answer someone calls vsl_store_save_keys itself, as keep_created_key does.
void save_keys(vsl_keyring *keyring)
{
        vsl_store_save_keys(keyring_store(keyring), key_array(keyring),
                            n_keys(keyring), nullptr, nullptr);
}

// The array gets a reference of its own and the caller keeps the one it had. There is no check for
// duplicates and no save; both are up to the caller.
void add_key(vsl_keyring *keyring, vsl_key *key)
{
        vsl_key *ref = vsl_key_ref(key);
        vsl_buffer_append(&keyring->keys, &ref, sizeof ref);
}

// The first key whose address equals `address`, own or not.
vsl_key *find_key(vsl_keyring *keyring, const vsl_address *address)
{
        for (size_t i = 0; i < n_keys(keyring); i++) {
                vsl_key *key = key_array(keyring)[i];
                if (vsl_address_equal(&key->address, address))
                        return key;
        }
        return nullptr;
}

// Unlike find_key this passes over public keys, so it answers whether the node can sign and
// decrypt for the address. A joined chan counts too. The result is borrowed from the array: take a
// reference before anything that could remove or replace the key.
vsl_key *find_private_key(vsl_keyring *keyring, const vsl_address *address)
{
        for (size_t i = 0; i < n_keys(keyring); i++) {
                vsl_key *key = key_array(keyring)[i];
                if (vsl_key_has_private(key) &&
                    vsl_address_equal(&key->address, address))
                        return key;
        }
        return nullptr;
}

// Takes `key` out of the array and drops the array's reference.
void remove_key(vsl_keyring *keyring, vsl_key *key)
{
        vsl_key **keys = key_array(keyring);
        size_t n = n_keys(keyring);

        // The key is compared by pointer, not by address. A pointer that is no longer in the array
        // leaves everything as it was.
        for (size_t i = 0; i < n; i++) {
                if (keys[i] != key)
                        continue;
                // Closes the gap: with 5 keys and i = 1 the last 3 pointers move down by one; for
                // the last key nothing moves.
                memmove(keys + i, keys + i + 1, (n - i - 1) * sizeof *keys);
                vsl_buffer_set_length(&keyring->keys,
                                      (n - 1) * sizeof(vsl_key *));
                // This may be the last reference, so a caller that goes on using the key must hold
                // one of its own, as vsl_keyring_leave_chan does through its cookie.
                vsl_key_unref(key);
                // The array has shrunk and n is out of date, so the loop must not go on.
                return;
        }
}

// Takes the own key with this address out of the array (a published key
// has been replaced by a copy, so the address is what identifies it).
void remove_own_key(vsl_keyring *keyring, const vsl_address *address)
{
        vsl_key *key = find_private_key(keyring, address);
        // Finding none is fine: the key may have been removed, by leaving the chan for example,
        // while its write was still under way.
        if (key)
                remove_key(keyring, key);
}

// Keeps a key learned from the network, once. An own key with the same address also counts as
// held, so a public key does not take its place; the list is written only when it has really
// grown.
void add_public_key(vsl_keyring *keyring, vsl_key *key)
{
        if (find_key(keyring, &key->address))
                return;
        add_key(keyring, key);
        save_keys(keyring);
}

// Called for each key read from the store while the keyring is created. Nothing is saved, as the
// key has just come from the file.
void load_key_cb(vsl_key *key, void *user_data)
{
        add_key(static_cast<vsl_keyring *>(user_data), key);
}

// ------------------------------------------------------------------
// Tasks

vsl_keyring_task *new_task(vsl_keyring *keyring)
{
        // A task carries work that belongs to no message, such as answering a getpubkey. It is on
        // the keyring's list from the start, so that vsl_keyring_free can cancel it; the caller
        // then fills in the cookie of the work it begins.
        auto *task = vsl_new<vsl_keyring_task>();
        task->keyring = keyring;
        task->crypto_cookie = nullptr;
        task->pow_cookie = nullptr;
        task->blob = nullptr;
        vsl_list_insert(&keyring->tasks, &task->link);
        return task;
}

// Cancels what is still pending, which is why each callback sets its cookie to null before it
// comes here: finished work must not be cancelled. The work is stopped before the blob it reads is
// dropped.
void free_task(vsl_keyring_task *task)
{
        if (task->crypto_cookie)
                vsl_crypto_cancel_task(task->crypto_cookie);
        if (task->pow_cookie)
                vsl_pow_cancel(task->pow_cookie);
        drop_blob(&task->blob);
        vsl_list_remove(&task->link);
        vsl_free(task);
}

// ------------------------------------------------------------------
// Key creation

// The caller sets the function.
vsl_keyring_cookie *new_cookie(vsl_keyring *keyring, void *user_data)
{
        // The zeroed fields matter: vsl_keyring_cancel_task goes by which of them are set to find
        // out what there is to cancel.
        auto *cookie = vsl_new<vsl_keyring_cookie>();
        *cookie = {};
        cookie->keyring = keyring;
        cookie->user_data = user_data;
        return cookie;
}

// Neither cancels work nor takes the cookie out of a list. Pending work still holds the cookie as
// its user data, so that has to be finished or cancelled first.
void free_cookie(vsl_keyring_cookie *cookie)
{
        if (cookie->key)
                vsl_key_unref(cookie->key);
        vsl_free(cookie);
}

void take_up_messages_to_chan(vsl_keyring *keyring, vsl_key *chan);

// The end of a creation or a join: the store has reported on the key list that keep_created_key
// handed it. Only here does the caller learn of the key.
void key_saved_cb(const vsl_error *error, void *user_data)
{
        auto *cookie = static_cast<vsl_keyring_cookie *>(user_data);
        vsl_keyring *keyring = cookie->keyring;

        cookie->store_cookie = nullptr;
        if (error) {
                // The caller hears that there is no key, so none may stay
                // behind to be published or written by a later save.
                remove_own_key(keyring, &cookie->key->address);
                // The failed write may be followed by others that were queued while the key was in
                // the array; this one holds the list without it.
                save_keys(keyring);
        } else if (cookie->key->chan) {
                // Messages that waited for the chan's pubkey are taken up only now, as a failed
                // write would have taken the chan's key away again.
                take_up_messages_to_chan(keyring, cookie->key);
        }
        // The key is lent to the function through the cookie's reference, so it must take its own
        // to keep it. The cookie is freed right after the call, so the function must not cancel
        // it.
        if (cookie->func)
                cookie->func(error ? nullptr : cookie->key, error,
                             cookie->user_data);
        free_cookie(cookie);
}

// Tells the caller that no key comes of a creation or join, and why.
[[gnu::format(printf, 3, 4)]] void refuse_key(vsl_keyring_cookie *cookie,
                                              int code, const char *format, ...)
{
        // The error lives only as long as the call below; the function has to copy what it wants
        // to keep of it.
        vsl_error *error = nullptr;
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(&error, &vsl_keyring_error, code, format, ap);
        va_end(ap);
        if (cookie->func)
                cookie->func(nullptr, error, cookie->user_data);
        vsl_error_free(error);
        // The cookie is gone after this, so callers return at once without touching it.
        free_cookie(cookie);
}

// In the array at once, so that every later save of the keys holds it
// too; the caller hears of it only once it is on disk.
void keep_created_key(vsl_keyring_cookie *cookie, vsl_key *key)
{
        vsl_keyring *keyring = cookie->keyring;

        // Two references are taken, one by the array and one by the cookie. The cookie's keeps the
        // key alive for key_saved_cb even if the array's entry is meanwhile replaced by a copy in
        // maybe_post_key.
        add_key(keyring, key);
        cookie->key = vsl_key_ref(key);
        cookie->store_cookie =
            vsl_store_save_keys(keyring_store(keyring), key_array(keyring),
                                n_keys(keyring), key_saved_cb, cookie);
}

void create_key_cb(vsl_key *key, void *user_data)
{
        auto *cookie = static_cast<vsl_keyring_cookie *>(user_data);

        // The worker is done with the task: were this left set, a later cancel would go to
        // finished work.
        cookie->crypto_cookie = nullptr;
        if (!key) {
                refuse_key(cookie, VSL_KEYRING_ERROR_KEY_NOT_CREATED,
                           "The key could not be created");
                return;
        }
        keep_created_key(cookie, key);
}

// ------------------------------------------------------------------
// Publishing our pubkeys

void pubkey_pow_cb(uint64_t nonce, void *user_data)
{
        // The last step of answering a getpubkey: the finished object goes to the network and the
        // task ends.
        auto *task = static_cast<vsl_keyring_task *>(user_data);

        task->pow_cookie = nullptr;
        vsl_log("Finished calculating proof-of-work for pubkey command. "
                "Nonce is %lu",
                nonce);
        // The nonce takes the first bytes of the object. The proof of work was computed over what
        // follows them, so writing it does not spoil the proof.
        vsl_proto_put_64(writable(task->blob), nonce);
        // The delay is asked for where the node reacts to someone else, here and for
        // acknowledgements. Its own messages and requests are handed over without it.
        vsl_network_add_blob(task->keyring->nw, task->blob,
                             VSL_NETWORK_SKIP_VALIDATION | VSL_NETWORK_DELAY,
                             "pubkey response");
        // Also releases the task's reference to the blob.
        free_task(task);
}

void create_pubkey_blob_cb(vsl_blob *blob, void *user_data)
{
        auto *task = static_cast<vsl_keyring_task *>(user_data);

        task->crypto_cookie = nullptr;
        if (!blob) {
                // The worker could not build the object. The task holds nothing else, so it simply
                // ends.
                free_task(task);
                return;
        }

        vsl_log("Doing proof-of-work calculation to send pubkey command");
        // The blob is only lent to this callback, while the calculation reads its bytes until
        // pubkey_pow_cb runs: the task's reference keeps them alive.
        task->blob = vsl_blob_ref(blob);
        task->pow_cookie = vsl_pow_calculate(
            task->keyring->pow, blob->data + VSL_PROTO_OBJECT_NONCE_SIZE,
            blob->size - VSL_PROTO_OBJECT_NONCE_SIZE, VSL_POW_DEFAULT_PER_BYTE,
            VSL_POW_DEFAULT_EXTRA_BYTES, pubkey_pow_cb, task);
}

// Answers a request for the own key at this index, unless its pubkey went out in the last 28 days.
// The caller must stop using the old key pointer, as the array entry may be replaced here.
void maybe_post_key(vsl_keyring *keyring, size_t index)
{
        vsl_key *key = key_array(keyring)[index];
        // The recorded time can lie up to 299 seconds ahead, which makes the age negative; that is
        // below the lifetime as well, so the request is ignored as it should be.
        int64_t age = now() - key->last_pubkey_send_time;

        if (age < PUBKEY_LIFETIME) {
                vsl_log("Ignoring getpubkey command for key that was "
                        "broadcast %li seconds ago because it should still "
                        "be in the network",
                        age);
                return;
        }

        // Keys are shared with the store and crypto threads, so the new
        // send time goes into a copy that replaces the key.
        vsl_key *copy = vsl_key_copy(key);
        // With a clock of 1000000 the recorded time falls between 999700 and 1000299.
        copy->last_pubkey_send_time = now() + random_600() - 300;
        // The copy's first reference passes to the array and the array's old one is released
        // below. Messages and cookies that hold the old key keep it, which is why own keys are
        // later looked up by address and not by pointer.
        key_array(keyring)[index] = copy;
        vsl_key_unref(key);
        // The new time reaches the disk without waiting for the object, so after a restart the 28
        // days are still counted.
        save_keys(keyring);

        vsl_log("Generating pubkey command for the key \"%s\"", copy->label);

        vsl_keyring_task *task = new_task(keyring);
        task->crypto_cookie = vsl_crypto_create_pubkey_blob(
            keyring->crypto, copy, create_pubkey_blob_cb, task);
}

// Looks for the own key that a request from the network asks for. Most of the work is in refusing:
// wrong versions, short payloads, chans and keys published lately all end without an answer.
void handle_getpubkey(vsl_keyring *keyring, const vsl_proto_object_header *h,
                      const uint8_t *payload, size_t length)
{
        if (h->version < 2 || h->version > 4) {
                vsl_log("getpubkey with unsupported address version %lu "
                        "received",
                        h->version);
                return;
        }

        // Version 4 requests name the address by its tag, those of versions 2 and 3 by its ripe.
        // Extra bytes after it are ignored.
        size_t needed =
            h->version == 4 ? VSL_ADDRESS_TAG_SIZE : VSL_ADDRESS_RIPE_SIZE;
        // Has to come before the comparisons below, which read this many bytes from the payload.
        if (length < needed) {
                vsl_log("Invalid getpubkey message received");
                return;
        }

        for (size_t i = 0; i < n_keys(keyring); i++) {
                vsl_key *key = key_array(keyring)[i];
                if (!vsl_key_has_private(key))
                        continue;
                // Only the tag or ripe is compared at first. Version and stream are looked at
                // afterwards, so that a request that hits an own key with the wrong ones can be
                // logged instead of being passed over as a stranger's.
                bool match =
                    h->version == 4
                        ? memcmp(key->tag, payload, VSL_ADDRESS_TAG_SIZE) == 0
                        : memcmp(key->address.ripe, payload,
                                 VSL_ADDRESS_RIPE_SIZE) == 0;
                if (!match)
                        continue;

                // Every member of a chan holds its keys, so nobody needs
                // its pubkey; an answer would only tell the network that
                // this node is a member.
                if (key->chan) {
                        char address[VSL_ADDRESS_MAX_LENGTH];
                        vsl_address_encode(&key->address, address);
                        vsl_log("Ignoring getpubkey request for the chan %s",
                                address);
                        return;
                }
                if (key->address.version == h->version &&
                    key->address.stream == h->stream)
                        maybe_post_key(keyring, i);
                else
                        vsl_log("getpubkey requested for key with the wrong "
                                "version or stream number");
                // The first own key that matches settles the request, answered or not. Stopping
                // here also means that the array entry which maybe_post_key replaces is not read
                // again. A request that matches no key ends the loop in silence.
                return;
        }
}

// ------------------------------------------------------------------
// The pubkey index

vsl_keyring_pubkey_blob *pubkey_blob_from_link(vsl_list *link)
{
        // Only for links of real records. The list head is no record, so callers compare with it
        // before they come here.
        return vsl_container_of(link, vsl_keyring_pubkey_blob, link);
}

// A record is held by the index while it is listed and by each message that is trying it. The
// count is a plain number, which is enough because records stay on the main thread.
void unref_pubkey_blob(vsl_keyring_pubkey_blob *record)
{
        if (--record->ref_count > 0)
                return;
        // The index's own reference has to be given up through a removal that clears in_list;
        // otherwise the list would still point at freed memory.
        vsl_assert(!record->in_list);
        vsl_slice_free(&vsl_keyring_pubkey_blob_allocator, record);
}

// Records for one address stand next to each other in the list, and the table points at the first
// of them. This comparison finds where such a group ends.
bool same_group(const vsl_keyring_pubkey_blob *a,
                const vsl_keyring_pubkey_blob *b)
{
        return memcmp(a->ripe_or_tag, b->ripe_or_tag, 32) == 0;
}

// Takes a record out of the index and keeps the table pointing at the first of its group. In a
// list A1 A2 B1, removing A1 makes the table's entry for A point at A2, removing A2 changes no
// entry, and removing B1 deletes the entry for B.
void remove_pubkey_blob(vsl_keyring *keyring, vsl_keyring_pubkey_blob *record)
{
        vsl_list *head = &keyring->pubkey_blob_list;
        vsl_list *prev = record->link.prev;
        vsl_list *next = record->link.next;
        // Has to be worked out while the record is still linked, since it depends on its
        // neighbours.
        bool first =
            prev == head || !same_group(pubkey_blob_from_link(prev), record);

        vsl_list_remove(&record->link);

        // A record further back in its group is not the one the table points at, so the table is
        // left alone.
        if (first) {
                if (next != head &&
                    same_group(pubkey_blob_from_link(next), record))
                        vsl_hash_table_set(keyring->pubkey_blob_table,
                                           pubkey_blob_from_link(next));
                else
                        vsl_hash_table_remove(keyring->pubkey_blob_table,
                                              record);
        }

        // Cleared before the reference goes, as unref_pubkey_blob asserts. A message that is still
        // trying the record keeps it alive and sees from this flag that it must not be removed
        // again.
        record->in_list = false;
        unref_pubkey_blob(record);
}

// Runs every ten minutes and drops the records whose objects have expired, so that no message
// tries a pubkey that has left the network.
void gc_timeout_cb(vsl_main_context_source *, void *user_data)
{
        auto *keyring = static_cast<vsl_keyring *>(user_data);
        int64_t t = now();
        vsl_keyring_pubkey_blob *record, *tmp;

        vsl_list_for_each_safe(record, tmp, &keyring->pubkey_blob_list, link)
        {
                // A record that expires in this very second counts as expired.
                if (record->expires_time <= t)
                        remove_pubkey_blob(keyring, record);
        }
}

// ------------------------------------------------------------------
// Outgoing messages

void load_public_key_for_message(vsl_keyring_message *message);
void post_message(vsl_keyring_message *message);
void chan_post_sent(vsl_keyring_message *message);
void forget_message(vsl_keyring_message *message);

// A message to a chan of ours: its key is at hand, no member acknowledges
// it, and it goes out once. Its ackdata is drawn as for any message, as
// the message's name in the outgoing file, but never leaves the node.
bool is_chan_post(const vsl_keyring_message *message)
{
        // A broadcast has no recipient key, so it is not a chan post. Since to_key is set when a
        // message is made or when its key turns up, the answer can change from false to true while
        // a message waits.
        return message->to_key && message->to_key->chan;
}

// The saved form of every message that has its acknowledgement data; with
// mark, they are noted as held by the write about to be queued.
vsl_blob *outgoings_snapshot(vsl_keyring *keyring, bool mark)
{
        // Two passes over the list: the first counts, the second fills. Both skip the same state,
        // which is what keeps out inside the blob.
        vsl_keyring_message *message;
        size_t n = 0;

        vsl_list_for_each(message, &keyring->messages, link)
        {
                if (message->state !=
                    VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA)
                        n++;
        }

        // With nothing to save this is an empty blob, which still has to be written so that the
        // file loses its old entries.
        vsl_blob *blob = vsl_blob_new(nullptr, n * sizeof(vsl_store_outgoing));
        auto *out = reinterpret_cast<vsl_store_outgoing *>(blob->data);
        // Gives defined bytes to whatever the loop does not set, padding included.
        memset(out, 0, blob->size);

        vsl_list_for_each(message, &keyring->messages, link)
        {
                switch (message->state) {
                case VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA:
                        // Leaves the message's in_write flag alone, so that the report of this
                        // write does not concern it.
                        continue;
                default:
                        break;
                }

                // outgoings_written_cb reads this flag to tell which messages the finished write
                // contained. Messages added while it runs do not have it.
                message->in_write = mark;
                out->broadcast = message->broadcast;
                out->from_address = message->from_key->address;
                out->to_address = message->to_address;
                memcpy(out->ackdata, message->ackdata, sizeof out->ackdata);
                out->content_id = message->content_id;
                out->content_encoding = message->content_encoding;
                out->last_getpubkey_send_time =
                    message->last_getpubkey_send_time;
                out->last_msg_send_time = message->last_msg_send_time;

                // What has not gone out yet goes out at once after a
                // restart.
                switch (message->state) {
                // send_getpubkey_request records the time before the proof of work is done. Saved
                // as it is, the time would make a restarted node believe that the request went
                // out, and wait 5 days for an answer.
                case VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW:
                        out->last_getpubkey_send_time = 0;
                        break;
                // The same for the message itself. A message whose content is still loading needs
                // no such treatment: it got into that state because its old send time was already
                // past the resend interval.
                case VSL_KEYRING_MESSAGE_STATE_CALCULATING_ACKDATA_POW:
                case VSL_KEYRING_MESSAGE_STATE_CREATE_MSG_BLOB:
                case VSL_KEYRING_MESSAGE_STATE_CALCULATING_MSG_POW:
                        out->last_msg_send_time = 0;
                        break;
                default:
                        break;
                }
                out++;
        }

        return blob;
}

void outgoings_written_cb(const vsl_error *error, void *user_data);

// Starts the write; there must be none under way. The ids of unused contents go along with it:
// their messages have left the list, so this snapshot no longer names them and their files may go
// once it is on disk.
void queue_outgoings_write(vsl_keyring *keyring)
{
        vsl_blob *blob = outgoings_snapshot(keyring, true);
        // Anything that changes from here on is not in the snapshot and sets the mark again
        // through save_messages.
        keyring->outgoings_dirty = false;
        vsl_buffer_append(&keyring->contents_to_delete_in_write,
                          keyring->contents_to_delete.data,
                          keyring->contents_to_delete.length);
        // The ids have moved to the other buffer, which finish_contents_to_delete empties when the
        // write reports. Ids that arrive in between gather here for the write after it.
        vsl_buffer_set_length(&keyring->contents_to_delete, 0);
        keyring->outgoings_cookie = vsl_store_save_outgoings(
            keyring_store(keyring), blob, outgoings_written_cb, keyring);
        vsl_blob_unref(blob);
}

// One write at a time, always of the latest state: a full copy for each
// change would, with thousands of messages, fill memory and keep the store
// thread rewriting the file for minutes.
void save_messages(vsl_keyring *keyring)
{
        // Three changes during one write cost a single further write: they only set the mark, and
        // outgoings_written_cb queues the next snapshot, which holds all three.
        if (keyring->outgoings_cookie)
                keyring->outgoings_dirty = true;
        else
                queue_outgoings_write(keyring);
}

// The content file of an email whose messages have all left the list
// goes once the outgoing-messages file no longer names them.
void delete_content_after_write(vsl_keyring *keyring, uint64_t content_id)
{
        // The id is appended before the save, so that a write that starts at once takes it along.
        // If one is already under way the id waits for the next, since the file being written may
        // still name the content.
        vsl_buffer_append(&keyring->contents_to_delete, &content_id,
                          sizeof content_id);
        save_messages(keyring);
}

// The write reported: its file names none of the contents that waited for
// it, unless it failed, and then the next write takes them over.
void finish_contents_to_delete(vsl_keyring *keyring, bool written)
{
        vsl_buffer *in_write = &keyring->contents_to_delete_in_write;

        if (written) {
                // The buffer holds the ids as raw 64-bit numbers, one after the other, just as
                // delete_content_after_write appended them.
                auto *ids = reinterpret_cast<const uint64_t *>(in_write->data);
                for (size_t i = 0; i < in_write->length / sizeof *ids; i++)
                        vsl_store_delete_message_content(keyring_store(keyring),
                                                         ids[i]);
        } else {
                // After a failure the old file is still in place and may name these contents. The
                // ids go back to wait, and the next write carries them.
                vsl_buffer_append(&keyring->contents_to_delete, in_write->data,
                                  in_write->length);
        }
        vsl_buffer_set_length(in_write, 0);
}

// Stops whatever the message has pending and drops the data that belongs to it. The message stays
// in the list with its state unchanged, so the caller must put it into a new state or free it;
// left as it is, nothing would wake it again.
void cancel_message_tasks(vsl_keyring_message *message)
{
        if (message->crypto_cookie) {
                vsl_crypto_cancel_task(message->crypto_cookie);
                message->crypto_cookie = nullptr;
        }
        if (message->pow_cookie) {
                vsl_pow_cancel(message->pow_cookie);
                message->pow_cookie = nullptr;
        }
        if (message->store_cookie) {
                vsl_store_cancel_task(message->store_cookie);
                message->store_cookie = nullptr;
        }
        // After the cancels, because a proof-of-work calculation reads the blob's bytes.
        drop_blob(&message->blob);
        // The reference is given up here but the record stays in the index for others.
        if (message->trying_pubkey_blob) {
                unref_pubkey_blob(message->trying_pubkey_blob);
                message->trying_pubkey_blob = nullptr;
        }
}

// Cancels first, as pending callbacks hold the message as their user data. The outgoing file is
// not written here; callers that want the message gone from disk call save_messages afterwards.
void free_message(vsl_keyring_message *message)
{
        cancel_message_tasks(message);
        vsl_key_unref(message->from_key);
        vsl_key_unref(message->to_key);
        vsl_list_remove(&message->link);
        vsl_free(message->subject);
        vsl_free(message);
}

// Takes the subject and size from the content: with the subject's
// encoding it starts "Subject:", the subject, then a line feed and "Body:".
void set_message_summary(vsl_keyring_message *message, const vsl_blob *content)
{
        static constexpr char prefix[] = "Subject:";
        constexpr size_t prefix_length = sizeof prefix - 1;
        const char *data = reinterpret_cast<const char *>(content->data);
        const char *subject = data;
        size_t length = 0;

        // Only encoding 2 has this layout. The size is checked before the comparison so that it
        // does not read past a short content. In any other case the subject is empty.
        if (message->content_encoding == 2 && content->size >= prefix_length &&
            !memcmp(data, prefix, prefix_length)) {
                subject = data + prefix_length;
                size_t left = content->size - prefix_length;
                const void *end = memchr(subject, '\n', left);
                // "Subject:Hi", a line feed and "Body:x" give a length of 2. Without a line feed
                // all that is left counts as the subject; the search is bounded by left because
                // the content need not end in a NUL.
                length = end ? static_cast<const char *>(end) - subject : left;
        }

        // A message can be summed up more than once, so the earlier subject is released first.
        vsl_free(message->subject);
        message->subject = static_cast<char *>(vsl_alloc(length + 1));
        memcpy(message->subject, subject, length);
        message->subject[length] = '\0';
        message->content_size = content->size;
}

// A null to_address makes a broadcast.
vsl_keyring_message *create_message(vsl_keyring *keyring, vsl_key *from_key,
                                    const vsl_address *to_address,
                                    int content_encoding, uint64_t content_id)
{
        // Makes a message in its first state and links it in, but starts no work and saves
        // nothing. The caller gives it something to do, or it would stay as it is.
        auto *message = vsl_new<vsl_keyring_message>();
        // Any key held for the address will do, own, chan or public. Null means that the pubkey
        // still has to be found through load_public_key_for_message.
        vsl_key *to_key = to_address ? find_key(keyring, to_address) : nullptr;

        message->keyring = keyring;
        message->state = VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA;
        // The message's own reference lets it be sent even if the key leaves the array meanwhile.
        message->from_key = vsl_key_ref(from_key);
        message->broadcast = !to_address;
        if (to_address) {
                message->to_address = *to_address;
                // Worked out once and kept, as it is compared with every pubkey record that
                // arrives.
                address_ripe_or_tag(to_address, message->ripe_or_tag);
        } else {
                message->to_address = {};
                memset(message->ripe_or_tag, 0, sizeof message->ripe_or_tag);
        }
        message->to_key = to_key ? vsl_key_ref(to_key) : nullptr;
        message->content_id = content_id;
        message->content_encoding = content_encoding;
        // Serials only grow and the message goes to the end of the list, so the list is sorted by
        // serial. messages_saved_before relies on that to stop early.
        message->serial = keyring->next_message_serial++;
        message->saved = false;
        message->content_saved = false;
        message->in_write = false;
        // Stays zero until the worker has drawn the data, and for good in a new broadcast;
        // check_msg_acknowledgement passes over both.
        memset(message->ackdata, 0, sizeof message->ackdata);
        message->crypto_cookie = nullptr;
        message->pow_cookie = nullptr;
        message->store_cookie = nullptr;
        message->blob = nullptr;
        message->blob_ackdata_offset = 0;
        message->blob_ackdata_length = 0;
        message->last_getpubkey_send_time = 0;
        message->last_msg_send_time = 0;
        message->trying_pubkey_blob = nullptr;
        message->subject = nullptr;
        message->content_size = 0;
        // Inserting after the last element appends to the list.
        vsl_list_insert(keyring->messages.prev, &message->link);

        return message;
}

// A strict order for the standard algorithms: version first, then stream, then the bytes of the
// ripe. Two addresses of which neither is less are the same address.
bool address_less(const vsl_address *a, const vsl_address *b)
{
        if (a->version != b->version)
                return a->version < b->version;
        if (a->stream != b->stream)
                return a->stream < b->stream;
        return memcmp(a->ripe, b->ripe, sizeof a->ripe) < 0;
}

// Whether addresses[i] is the first of its equals, given `order`, the
// indices sorted by address with equals in their given order.
bool first_of_its_address(const vsl_address *addresses, int i,
                          const std::vector<int> &order)
{
        // Example: the addresses B, A, B give the order 1, 0, 2. For i = 2 the search stops at the
        // first entry that is not less than B, which is index 0, so i = 2 is a repeat; for i = 0
        // it finds itself.
        auto pos =
            std::lower_bound(order.begin(), order.end(), i, [&](int a, int b) {
                    return address_less(addresses + a, addresses + b);
            });
        return pos != order.end() && *pos == i;
}

// The id that the acknowledgement's log line names, and the content
// file's name.
void log_new_message(const vsl_keyring_message *message)
{
        char to[VSL_ADDRESS_MAX_LENGTH], from[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&message->from_key->address, from);
        if (message->broadcast) {
                vsl_log("New broadcast (email %016" PRIx64 ", sent by %s)",
                        message->content_id, from);
                return;
        }
        vsl_address_encode(&message->to_address, to);
        vsl_log("New message to %s (email %016" PRIx64 ", sent by %s)", to,
                message->content_id, from);
}

// Sending the msg object

// Puts the nonce into the message's finished object and hands it to the
// network. The network hands it straight back to us through its new-object
// signal, so the message is settled first.
void send_message_object(vsl_keyring_message *message, uint64_t nonce,
                         vsl_keyring_message_state next_state, const char *note)
{
        vsl_keyring *keyring = message->keyring;
        vsl_blob *blob = message->blob;

        // The caller must have a finished object in the message: its proof of work was computed
        // over the bytes after the nonce, which are left as they were.
        vsl_proto_put_64(writable(blob), nonce);
        // The reference moves to the local variable and is released after the network has taken
        // the object.
        message->blob = nullptr;
        message->state = next_state;
        vsl_network_add_blob(keyring->nw, blob, VSL_NETWORK_SKIP_VALIDATION,
                             note);
        vsl_blob_unref(blob);
        // Written after the state has changed, because the snapshot would otherwise still save the
        // send time as 0 and the message would go out again after a restart.
        save_messages(keyring);
}

// The msg object is finished. An ordinary message now waits for its acknowledgement and is
// repeated by the hourly timer; a chan post is over.
void msg_pow_cb(uint64_t nonce, void *user_data)
{
        auto *message = static_cast<vsl_keyring_message *>(user_data);

        message->pow_cookie = nullptr;
        vsl_log("Finished calculating proof-of-work for msg. Nonce is %lu",
                nonce);
        send_message_object(message, nonce,
                            VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT,
                            "outgoing message");
        // chan_post_sent frees the message, so nothing may follow that uses it.
        if (is_chan_post(message))
                chan_post_sent(message);
}

void broadcast_pow_cb(uint64_t nonce, void *user_data)
{
        auto *message = static_cast<vsl_keyring_message *>(user_data);
        char from[VSL_ADDRESS_MAX_LENGTH];

        message->pow_cookie = nullptr;
        vsl_log("Finished calculating proof-of-work for broadcast. Nonce is "
                "%lu",
                nonce);
        vsl_address_encode(&message->from_key->address, from);
        vsl_log("Sending the broadcast of %s (email %016" PRIx64 ")", from,
                message->content_id);
        // Sent once, as nothing answers a broadcast. The network saves the
        // object before the queue forgets it: a stop in between sends it
        // again rather than never.
        send_message_object(message, nonce,
                            VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT,
                            "outgoing broadcast");
        // Frees the message; the waiting state set by the call above lasts only until here.
        forget_message(message);
}

// The msg object of a message, or the broadcast object of a broadcast.
void create_msg_blob_cb(vsl_blob *blob, void *user_data)
{
        // Where both kinds of message meet again: message->blob held the plaintext until now and
        // holds the object from here on.
        auto *message = static_cast<vsl_keyring_message *>(user_data);

        message->crypto_cookie = nullptr;
        // The worker has read the plaintext, so it can go before its place is taken by the object.
        drop_blob(&message->blob);

        if (!blob) {
                // The worker could not build it; the hourly timer tries
                // again from the content.
                message->last_msg_send_time = 0;
                message->state =
                    VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT;
                // With a send time of 0 the message is due, so the next run of resend_timeout_cb
                // starts again by loading the content.
                return;
        }

        // The blob is lent to the callback; the calculation below reads it until the nonce is
        // found.
        message->blob = vsl_blob_ref(blob);
        vsl_log("Doing proof-of-work calculation for %s",
                message->broadcast ? "broadcast" : "msg");
        message->state = VSL_KEYRING_MESSAGE_STATE_CALCULATING_MSG_POW;

        // Subscribers announce no difficulty: a broadcast meets the
        // network's default, which every node relays.
        int per_byte = VSL_POW_DEFAULT_PER_BYTE;
        int extra_bytes = VSL_POW_DEFAULT_EXTRA_BYTES;
        // A recipient may ask for more work than the default but cannot lower it, since other
        // nodes would not relay an object below the network's minimum. If the key asks for twice
        // the default per byte, twice is used; if half, the default.
        if (message->to_key) {
                per_byte = std::max(per_byte, message->to_key->pow_per_byte);
                extra_bytes =
                    std::max(extra_bytes, message->to_key->pow_extra_bytes);
        }

        // The two kinds differ only in their ending: one waits for an acknowledgement, the other
        // is forgotten.
        message->pow_cookie = vsl_pow_calculate(
            message->keyring->pow, blob->data + VSL_PROTO_OBJECT_NONCE_SIZE,
            blob->size - VSL_PROTO_OBJECT_NONCE_SIZE, per_byte, extra_bytes,
            message->broadcast ? broadcast_pow_cb : msg_pow_cb, message);
}

// Signs and encrypts the finished plaintext in message->blob.
void create_msg_object(vsl_keyring_message *message)
{
        // Between 300 seconds ago and 299 seconds ahead. The same time goes into the object and
        // into the message, so the resend interval is counted from what the network was told.
        int64_t timestamp = now() + random_600() - 300;
        message->state = VSL_KEYRING_MESSAGE_STATE_CREATE_MSG_BLOB;
        // Set before the object exists; until it is sent outgoings_snapshot writes 0 in its place.
        message->last_msg_send_time = timestamp;
        message->crypto_cookie = vsl_crypto_create_msg_blob(
            message->keyring->crypto, timestamp, message->from_key,
            message->to_key, message->blob, create_msg_blob_cb, message);
}

void ackdata_pow_cb(uint64_t nonce, void *user_data)
{
        // The acknowledgement is a complete packet inside the plaintext, ready for the recipient
        // to send. It needs its own proof of work, which must be in place before the plaintext
        // around it is signed and encrypted.
        auto *message = static_cast<vsl_keyring_message *>(user_data);
        uint8_t *ack = writable(message->blob) + message->blob_ackdata_offset;
        // The packet's length without its header, as the checksum covers the payload only.
        size_t payload_length =
            message->blob_ackdata_length - VSL_PROTO_HEADER_SIZE;

        message->pow_cookie = nullptr;
        vsl_log("Finished calculating proof-of-work for acknowledgement "
                "data. Nonce is %lu",
                nonce);

        // The nonce is part of the payload, so it goes in before the checksum is computed.
        vsl_proto_put_64(ack + VSL_PROTO_ACK_NONCE_OFFSET, nonce);
        vsl_proto_set_command_checksum(ack, payload_length);
        create_msg_object(message);
}

void add_ackdata_to_message(vsl_keyring_message *message, vsl_buffer *buf)
{
        static_assert(sizeof message->ackdata == VSL_PROTO_ACK_DATA_SIZE);
        // The checksum is written again once the nonce is known.
        size_t start = vsl_proto_add_msg_ack(buf, now() + 604500 + random_600(),
                                             message->from_key->address.stream,
                                             message->ackdata);

        // Kept as an offset, because the buffer is turned into a blob before the acknowledgement
        // is touched again.
        message->blob_ackdata_offset = start;
        message->blob_ackdata_length =
            static_cast<uint32_t>(buf->length - start);
}

// The most that a msg object holds besides its content, field by field as
// the code here and the crypto worker write them (a chan post, whose
// acknowledgement is the empty var_int, holds less). Values whose size
// varies are counted at their largest: a stream at a full var_int, a
// difficulty at its 32 bits, the content's length below 2^32.
constexpr size_t var_int_max = 9;
// A marker byte and four bytes of value; the full size above is a marker and eight.
constexpr size_t var_int_32 = 5;
// Nonce, expiry time, type, a version of one byte and the stream: 8 + 8 + 4 + 1 + 9 = 30 bytes.
constexpr size_t msg_object_header_max = 8 + 8 + 4 + 1 + var_int_max;
// IV, curve, the ephemeral point as two length-prefixed 32-byte halves,
// up to a block of padding, and the MAC.
constexpr size_t msg_ecies_max =
    VSL_ECC_IV_SIZE + 2 + 2 * (2 + 32) + 16 + VSL_ECC_MAC_SIZE;
// The packet header, then an object header of at most the same 30 bytes, then the data itself.
constexpr size_t msg_ack_max = VSL_PROTO_HEADER_SIZE + 8 + 8 + 4 + 1 +
                               var_int_max + VSL_CRYPTO_ACKDATA_SIZE;
// A DER-encoded signature on the curve is at most 72 bytes.
constexpr size_t msg_signature_max = 1 + 72;
// In order: address version, stream, behaviours, the two public keys, the two difficulties, the
// recipient's ripe, encoding, content length, acknowledgement length, acknowledgement and
// signature. A field added to the plaintext has to be added here as well.
constexpr size_t msg_plaintext_max =
    1 + var_int_max + 4 + 2 * VSL_PROTO_PUBLIC_KEY_SIZE + 2 * var_int_32 +
    VSL_ADDRESS_RIPE_SIZE + 1 + var_int_32 + 1 + msg_ack_max +
    msg_signature_max;
// Ties the public constant to this sum, so that a change to either one alone stops the build.
static_assert(msg_object_header_max + msg_ecies_max + msg_plaintext_max ==
                  VSL_KEYRING_MAX_MSG_OVERHEAD,
              "the msg overhead is the sum of its parts");
// A var_int below 253 takes a single byte, which is how the acknowledgement's length is counted in
// the plaintext above.
static_assert(msg_ack_max < 253, "the ack's length is one var_int byte");
// A broadcast carries a tag where a msg names its recipient and embeds an
// acknowledgement: any content that makes a msg makes a broadcast.
constexpr size_t broadcast_overhead_max =
    msg_object_header_max + VSL_ADDRESS_TAG_SIZE + msg_ecies_max + 1 +
    var_int_max + 4 + 2 * VSL_PROTO_PUBLIC_KEY_SIZE + 2 * var_int_32 + 1 +
    var_int_32 + msg_signature_max;
static_assert(broadcast_overhead_max <= VSL_KEYRING_MAX_MSG_OVERHEAD);

// The sender's fields, which msg and broadcast plaintexts share; the two
// public keys are written into the 64-byte buffers.
template <typename P>
void set_plaintext_sender(P *plaintext, const vsl_key *from,
                          uint8_t *signing_key, uint8_t *encryption_key)
{
        // The plaintext only points at the two buffers, so the caller keeps them alive until it
        // has been written out. Both callers have them on the stack beside it.
        vsl_proto_put_public_key(signing_key, from->signing_key);
        vsl_proto_put_public_key(encryption_key, from->encryption_key);
        plaintext->sender_signing_key = signing_key;
        plaintext->sender_encryption_key = encryption_key;
        plaintext->sender_address_version = from->address.version;
        plaintext->sender_stream_number = from->address.stream;
        // A chan's key sends no acknowledgements.
        plaintext->sender_behaviors = from->chan ? 0 : 1;
        plaintext->pow_per_byte = static_cast<uint64_t>(from->pow_per_byte);
        plaintext->pow_extra_bytes =
            static_cast<uint64_t>(from->pow_extra_bytes);
}

// Sending a broadcast

void build_broadcast(vsl_keyring_message *message, const vsl_blob *content)
{
        // The broadcast's counterpart to the second half of load_message_content_cb. Without an
        // acknowledgement there is just one proof of work, so the plaintext goes straight to the
        // worker.
        uint8_t signing_key[VSL_PROTO_PUBLIC_KEY_SIZE];
        uint8_t encryption_key[VSL_PROTO_PUBLIC_KEY_SIZE];
        vsl_proto_decrypted_broadcast plaintext = {};
        set_plaintext_sender(&plaintext, message->from_key, signing_key,
                             encryption_key);
        plaintext.encoding = static_cast<uint64_t>(message->content_encoding);
        plaintext.message = content->data;
        plaintext.message_length = content->size;
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_add_broadcast_plaintext(&buf, &plaintext);
        message->blob = blob_from_buffer(&buf);

        // While in this state the message is saved with a send time of 0, so a broadcast cut short
        // by a stop is built anew at the next start.
        message->state = VSL_KEYRING_MESSAGE_STATE_CREATE_MSG_BLOB;
        message->crypto_cookie = vsl_crypto_create_broadcast_blob(
            message->keyring->crypto, now() + random_600() - 300,
            message->from_key, message->blob, create_msg_blob_cb, message);
}

// Continues what post_message began: turns the stored content into a plaintext for a msg, a chan
// post or a broadcast. The content is read again for each sending and not kept in memory for the
// days in between.
void load_message_content_cb(vsl_blob *content, void *user_data)
{
        auto *message = static_cast<vsl_keyring_message *>(user_data);
        vsl_keyring *keyring = message->keyring;
        vsl_key *from = message->from_key;

        message->store_cookie = nullptr;

        // Without its content the message cannot be built now or later, so it leaves the list and
        // the outgoing file instead of being tried every hour.
        if (!content) {
                free_message(message);
                save_messages(keyring);
                return;
        }

        drop_blob(&message->blob);
        // A restored message may lack its summary when read_message_summaries could not read the
        // content; it gets one now.
        if (!message->subject)
                set_message_summary(message, content);
        if (message->broadcast) {
                build_broadcast(message, content);
                return;
        }

        uint8_t signing_key[VSL_PROTO_PUBLIC_KEY_SIZE];
        uint8_t encryption_key[VSL_PROTO_PUBLIC_KEY_SIZE];
        vsl_proto_decrypted_msg plaintext = {};
        set_plaintext_sender(&plaintext, from, signing_key, encryption_key);
        // The plaintext only borrows pointers to the ripe and the content. They are used up by
        // vsl_proto_add_msg_plaintext below, while both are still there.
        plaintext.destination_ripe = message->to_address.ripe;
        plaintext.encoding = static_cast<uint64_t>(message->content_encoding);
        plaintext.message = content->data;
        plaintext.message_length = content->size;
        static_assert(VSL_ADDRESS_RIPE_SIZE == VSL_PROTO_ADDRESS_HASH_SIZE);
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_add_msg_plaintext(&buf, &plaintext);
        if (is_chan_post(message)) {
                // A length of 0 says that there is no acknowledgement. Its proof of work falls
                // away with it, and the message goes on to be signed and encrypted.
                vsl_proto_add_var_int(&buf, 0);
                message->blob = blob_from_buffer(&buf);
                create_msg_object(message);
                return;
        }
        // Has to follow the other fields, as the acknowledgement comes last in what is written
        // here and its start is taken from the buffer's length.
        add_ackdata_to_message(message, &buf);
        message->blob = blob_from_buffer(&buf);

        message->state = VSL_KEYRING_MESSAGE_STATE_CALCULATING_ACKDATA_POW;
        vsl_log("Doing proof-of-work calculation for acknowledgement data");
        // Only the object inside the packet is worked on, and of that only what follows its nonce:
        // both offset and length skip the packet header and the nonce.
        message->pow_cookie = vsl_pow_calculate(
            keyring->pow,
            message->blob->data + message->blob_ackdata_offset + ACK_POW_OFFSET,
            message->blob_ackdata_length - ACK_POW_OFFSET,
            VSL_POW_DEFAULT_PER_BYTE, VSL_POW_DEFAULT_EXTRA_BYTES,
            ackdata_pow_cb, message);
}

// Sends the message if it is due, or else leaves it waiting for its acknowledgement. It needs
// to_key to be set, except for a broadcast, and nothing pending on the message.
void post_message(vsl_keyring_message *message)
{
        // A message last sent 3 days ago is left to wait, one sent exactly 7 days ago goes out
        // again, and one with a time of 0 goes out at once.
        if (now() - message->last_msg_send_time >= MSG_RESEND_INTERVAL) {
                message->state = VSL_KEYRING_MESSAGE_STATE_LOADING_CONTENT;
                message->store_cookie = vsl_store_load_message_content(
                    keyring_store(message->keyring), message->content_id,
                    load_message_content_cb, message);
        } else {
                message->state =
                    VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT;
        }
}

// Getpubkey requests

void getpubkey_pow_cb(uint64_t nonce, void *user_data)
{
        // The request for a pubkey is ready. The message waits from now on until offer_pubkey_blob
        // brings a record, or until the hourly timer finds the request expired.
        auto *message = static_cast<vsl_keyring_message *>(user_data);

        message->pow_cookie = nullptr;
        vsl_log("Finished calculating proof-of-work for getpubkey. Nonce is "
                "%lu",
                nonce);

        // The messages that waited for this request take its time now,
        // so that they are saved with it.
        vsl_keyring_message *other;
        vsl_list_for_each(other, &message->keyring->messages, link)
        {
                if (other != message &&
                    other->state == VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY &&
                    vsl_address_equal(&other->to_address, &message->to_address))
                        other->last_getpubkey_send_time =
                            message->last_getpubkey_send_time;
        }

        // Its save at the end writes the times handed to the other messages above along with this
        // one's.
        send_message_object(message, nonce,
                            VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY,
                            "outgoing getpubkey request");
}

// Whether a getpubkey request for the message's recipient is being made
// or went out less than 5 days ago, for this message or another. The
// answer comes to every message awaiting that pubkey, so one request per
// address is enough: 25 emails to an unknown address used to cost 25
// proofs of work. A message that waits on another's request takes its
// time, so that after a restart it does not ask again either.
bool getpubkey_request_outstanding(vsl_keyring_message *message, int64_t t)
{
        vsl_keyring_message *other;
        vsl_list_for_each(other, &message->keyring->messages, link)
        {
                if (other == message ||
                    !vsl_address_equal(&other->to_address,
                                       &message->to_address))
                        continue;
                // The request is still being worked on by another message. This message goes to
                // waiting, and getpubkey_pow_cb gives it the time once the request is sent.
                if (other->state ==
                    VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW)
                        return true;
                // Takes the latest time of all the messages to this address. It does not matter
                // which of them made the request.
                if (other->state !=
                        VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA &&
                    other->last_getpubkey_send_time >
                        message->last_getpubkey_send_time)
                        message->last_getpubkey_send_time =
                            other->last_getpubkey_send_time;
        }
        // A request sent 4 days ago still counts, one sent exactly 5 days ago does not. A time of
        // 0 means that nobody has asked, and the answer is false.
        return t - message->last_getpubkey_send_time < GETPUBKEY_INTERVAL;
}

// Asks the network for the recipient's pubkey, or only sets the message to waiting when a request
// is out already. Called when the index has nothing usable and again every hour for each waiting
// message.
void send_getpubkey_request(vsl_keyring_message *message)
{
        int64_t t = now();

        if (getpubkey_request_outstanding(message, t)) {
                message->state = VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY;
                return;
        }

        drop_blob(&message->blob);

        // One random value serves both times below, which keeps them exactly 432000 seconds apart.
        // With t = 1000000 and r = 100 the request expires at 1431800 and is recorded as sent at
        // 999800.
        int64_t r = random_600();
        const vsl_address *to = &message->to_address;
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_object_header header = {
            .nonce = 0,
            .expires_time = t + r + 431700,
            .type = VSL_PROTO_INV_TYPE_GETPUBKEY,
            .version = to->version,
            .stream = to->stream,
        };
        vsl_proto_add_object_header(&buf, &header);
        // The same split as in handle_getpubkey: below version 4 the ripe is sent, from version 4
        // on the tag that create_message worked out.
        if (to->version < 4)
                vsl_buffer_append(&buf, to->ripe, VSL_ADDRESS_RIPE_SIZE);
        else
                vsl_buffer_append(&buf, message->ripe_or_tag,
                                  VSL_ADDRESS_TAG_SIZE);
        message->blob = blob_from_buffer(&buf);
        // Recorded before the proof of work, so whoever cuts that short has to set it back to 0,
        // as offer_pubkey_blob does.
        message->last_getpubkey_send_time = t + r - 300;

        message->state = VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW;
        vsl_log("Doing proof-of-work calculation to send getpubkey command");
        message->pow_cookie = vsl_pow_calculate(
            message->keyring->pow,
            message->blob->data + VSL_PROTO_OBJECT_NONCE_SIZE,
            message->blob->size - VSL_PROTO_OBJECT_NONCE_SIZE,
            VSL_POW_DEFAULT_PER_BYTE, VSL_POW_DEFAULT_EXTRA_BYTES,
            getpubkey_pow_cb, message);
}

// Trying pubkey records

void check_pubkey_cb(vsl_key *key, void *user_data)
{
        // The worker has tried a pubkey object against the recipient's address. Either it gives
        // the key and the message is built, or the record is useless and the next one is tried.
        auto *message = static_cast<vsl_keyring_message *>(user_data);
        vsl_keyring *keyring = message->keyring;
        vsl_keyring_pubkey_blob *record = message->trying_pubkey_blob;

        message->crypto_cookie = nullptr;

        if (key) {
                add_public_key(keyring, key);
                // The worker's key is used even if the array already held one for this address, in
                // which case add_public_key kept the older.
                message->to_key = vsl_key_ref(key);
                message->trying_pubkey_blob = nullptr;
                // The record stays in the index after this: other messages to the same address may
                // still be trying it, and it goes when it expires.
                unref_pubkey_blob(record);
                post_message(message);
                return;
        }

        // The record may have expired and been removed while the worker was busy; removing it
        // twice would upset the list. The message's own reference keeps it readable until another
        // takes its place.
        if (record->in_list)
                remove_pubkey_blob(keyring, record);
        // The group no longer contains the failed record, so this goes on to the next one, or asks
        // the network when none is left. Each failure shortens the group, so this comes to an end.
        load_public_key_for_message(message);
}

// The record's object has been read from disk. A failure to read is treated like a useless record:
// out of the index, then on to the next.
void load_pubkey_cb(vsl_blob *blob, void *user_data)
{
        auto *message = static_cast<vsl_keyring_message *>(user_data);
        vsl_keyring *keyring = message->keyring;

        message->store_cookie = nullptr;

        if (!blob) {
                if (message->trying_pubkey_blob->in_list)
                        remove_pubkey_blob(keyring,
                                           message->trying_pubkey_blob);
                load_public_key_for_message(message);
                return;
        }

        // Only the state and the cookie change; the record stays referenced in trying_pubkey_blob
        // for check_pubkey_cb.
        message->state = VSL_KEYRING_MESSAGE_STATE_TRYING_BLOB;
        message->crypto_cookie =
            vsl_crypto_check_pubkey(keyring->crypto, &message->to_address, blob,
                                    check_pubkey_cb, message);
}

bool try_pubkey_blob_for_message(vsl_keyring_message *message,
                                 vsl_keyring_pubkey_blob *record)
{
        // Starts checking one record for the message. True means that a load or a check is under
        // way and its callback will go on; false means that the object could not be found and the
        // caller has to try something else.
        vsl_keyring *keyring = message->keyring;

        // Referenced before the old one goes: they may be the same record.
        record->ref_count++;
        if (message->trying_pubkey_blob)
                unref_pubkey_blob(message->trying_pubkey_blob);
        message->trying_pubkey_blob = record;

        vsl_blob *blob = nullptr;
        switch (vsl_network_get_object(keyring->nw, record->hash, &blob)) {
        case VSL_NETWORK_OBJECT_LOCATION_NOWHERE:
                // The record stays noted in trying_pubkey_blob; the next try or a cancel releases
                // it.
                return false;
        case VSL_NETWORK_OBJECT_LOCATION_STORE:
                message->state =
                    VSL_KEYRING_MESSAGE_STATE_LOADING_PUBKEY_FROM_STORE;
                // The object has to be read first; load_pubkey_cb then starts the same check as
                // the case below.
                message->store_cookie =
                    vsl_store_load_blob(keyring_store(keyring), record->hash,
                                        load_pubkey_cb, message);
                return true;
        case VSL_NETWORK_OBJECT_LOCATION_MEMORY:
                message->state = VSL_KEYRING_MESSAGE_STATE_TRYING_BLOB;
                message->crypto_cookie = vsl_crypto_check_pubkey(
                    keyring->crypto, &message->to_address, blob,
                    check_pubkey_cb, message);
                return true;
        }
        return false;
}

void load_public_key_for_message(vsl_keyring_message *message)
{
        // Goes through the known pubkeys of the recipient's address and falls back to asking the
        // network. The message must have nothing pending, as it is given new work here.
        vsl_keyring *keyring = message->keyring;
        vsl_list *head = &keyring->pubkey_blob_list;
        auto *first = static_cast<vsl_keyring_pubkey_blob *>(vsl_hash_table_get(
            keyring->pubkey_blob_table, message->ripe_or_tag));

        if (first) {
                // Starts at the group's first record, which the table gives, and stops where the
                // next address begins. The loop moves on only past records whose object is nowhere
                // to be found.
                for (vsl_list *l = &first->link; l != head; l = l->next) {
                        vsl_keyring_pubkey_blob *record =
                            pubkey_blob_from_link(l);
                        if (!same_group(record, first))
                                break;
                        if (try_pubkey_blob_for_message(message, record))
                                return;
                }
        }

        // Reached when the index has no record of the address, or none whose object still exists.
        send_getpubkey_request(message);
}

// Hands a pubkey that has just arrived to the messages that lack it. Their number does not matter:
// each one checks the record on its own and holds its own reference.
void offer_pubkey_blob(vsl_keyring *keyring, vsl_keyring_pubkey_blob *record)
{
        vsl_keyring_message *message, *tmp;

        vsl_list_for_each_safe(message, tmp, &keyring->messages, link)
        {
                // The two states in which a message has run out of records. One that is still
                // checking another record is left alone: should that fail, it searches the group
                // again and finds this one there.
                if (message->state !=
                        VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW &&
                    message->state != VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY)
                        continue;
                if (memcmp(message->ripe_or_tag, record->ripe_or_tag, 32) != 0)
                        continue;

                // A request whose proof of work is cut short never went
                // out: its time must not hold back the next one should
                // this record prove useless.
                if (message->state ==
                    VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW)
                        message->last_getpubkey_send_time = 0;
                // Stops a request that is no longer needed and frees its blob, so that the new
                // work starts with nothing pending.
                cancel_message_tasks(message);
                if (!try_pubkey_blob_for_message(message, record))
                        load_public_key_for_message(message);
        }
}

// Puts a pubkey object into the index and offers it to waiting messages. The object itself is not
// kept: the record has its hash, by which it is fetched again when a message wants to try it.
void handle_pubkey(vsl_keyring *keyring, vsl_blob *blob,
                   const vsl_proto_object_header *h)
{
        vsl_proto_pubkey pubkey;

        // An object that cannot be parsed is ignored and leaves no record.
        if (!vsl_proto_get_pubkey(false, blob->data,
                                  static_cast<uint32_t>(blob->size), &pubkey))
                return;

        auto *record = static_cast<vsl_keyring_pubkey_blob *>(
            vsl_slice_alloc(&vsl_keyring_pubkey_blob_allocator));
        record->expires_time = h->expires_time;
        // This first reference belongs to the list.
        record->ref_count = 1;
        record->in_list = true;
        vsl_proto_double_hash(blob->data, blob->size, record->hash);
        // A pubkey with a tag hides its keys, so the tag is all there is to go by. The older form
        // shows its keys, and the address worked out from them gives the ripe, padded to the same
        // 32 bytes.
        if (pubkey.tag) {
                memcpy(record->ripe_or_tag, pubkey.tag, VSL_ADDRESS_TAG_SIZE);
        } else {
                vsl_address address;
                vsl_address_from_network_keys(
                    &address, static_cast<int>(h->version),
                    static_cast<int>(h->stream), pubkey.public_signing_key,
                    pubkey.public_encryption_key);
                address_ripe_or_tag(&address, record->ripe_or_tag);
        }

        auto *first = static_cast<vsl_keyring_pubkey_blob *>(vsl_hash_table_get(
            keyring->pubkey_blob_table, record->ripe_or_tag));
        if (first) {
                // Goes in right behind the first record: A1 A2 becomes A1 A3 A2. The group stays
                // together and the table's entry stays right without being touched.
                vsl_list_insert(&first->link, &record->link);
        } else {
                // The first record of its address starts a group at the head of the list, where it
                // cannot split another group.
                vsl_list_insert(&keyring->pubkey_blob_list, &record->link);
                vsl_hash_table_set(keyring->pubkey_blob_table, record);
        }

        // Last, because a message that takes the record up looks into the list and table that have
        // just been completed.
        offer_pubkey_blob(keyring, record);
}

// ------------------------------------------------------------------
// Subscriptions

size_t n_subscriptions(const vsl_keyring *keyring)
{
        return keyring->subscriptions.length /
               sizeof(vsl_keyring_subscription *);
}

vsl_keyring_subscription *const *subscription_array(const vsl_keyring *keyring)
{
        return reinterpret_cast<vsl_keyring_subscription *const *>(
            keyring->subscriptions.data);
}

// The index of the subscription to `address`, or -1.
ssize_t find_subscription(const vsl_keyring *keyring,
                          const vsl_address *address)
{
        for (size_t i = 0; i < n_subscriptions(keyring); i++)
                if (vsl_address_equal(&subscription_array(keyring)[i]->address,
                                      address))
                        return static_cast<ssize_t>(i);
        return -1;
}

// Only changes the list in memory. The caller has checked that the address is not in it yet, and
// sees to the saving.
void add_subscription(vsl_keyring *keyring, const vsl_address *address,
                      const char *label)
{
        auto *s = vsl_new<vsl_keyring_subscription>();
        s->address = *address;
        s->label = vsl_strdup(label ? label : "");
        // The key that opens the address's broadcasts follows from the address alone, so it is
        // derived here and not stored; a restart derives it again.
        vsl_address_get_broadcast_key(address, s->private_key, s->tag);
        vsl_buffer_append(&keyring->subscriptions, &s, sizeof s);
        // Only version 4 has a tag; the tags of different addresses differ.
        if (address->version >= 4)
                vsl_hash_table_set(keyring->subscription_tags, s);
}

void free_subscription(vsl_keyring_subscription *s)
{
        vsl_free(s->label);
        vsl_free(s);
}

// Takes a subscription out of the array and frees it. The indices of all later ones drop by one,
// so an index found earlier is no longer good afterwards.
void remove_subscription(vsl_keyring *keyring, size_t index)
{
        auto **array = reinterpret_cast<vsl_keyring_subscription **>(
            keyring->subscriptions.data);
        size_t n = n_subscriptions(keyring);
        vsl_keyring_subscription *s = array[index];

        // Before the subscription is freed, because its key in the table is the tag inside it.
        if (s->address.version >= 4)
                vsl_hash_table_remove(keyring->subscription_tags, s);
        free_subscription(s);
        memmove(array + index, array + index + 1,
                (n - index - 1) * sizeof *array);
        vsl_buffer_set_length(&keyring->subscriptions,
                              (n - 1) * sizeof(vsl_keyring_subscription *));
}

void subscriptions_written_cb(const vsl_error *error, void *user_data);

// What the file is to hold; the labels are lent.
std::vector<vsl_store_subscription>
subscription_records(const vsl_keyring *keyring)
{
        size_t n = n_subscriptions(keyring);
        // Valid only until a subscription is removed, since that frees its label. The callers pass
        // the records to the store straight away.
        std::vector<vsl_store_subscription> records(n);
        for (size_t i = 0; i < n; i++) {
                const vsl_keyring_subscription *s =
                    subscription_array(keyring)[i];
                records[i].address = s->address;
                records[i].label = s->label;
        }
        return records;
}

// Writes the whole list as it is now. Each change recorded so far is part of it, so all of them
// are marked and will be answered by this write.
void queue_subscriptions_write(vsl_keyring *keyring)
{
        std::vector<vsl_store_subscription> records =
            subscription_records(keyring);

        vsl_keyring_subscription_change *change;
        vsl_list_for_each(change, &keyring->subscription_changes, link)
        {
                change->in_write = true;
        }
        // Later changes set it again through save_subscriptions.
        keyring->subscriptions_dirty = false;
        keyring->subscriptions_cookie = vsl_store_save_subscriptions(
            keyring_store(keyring), records.data(), records.size(),
            subscriptions_written_cb, keyring);
}

void save_subscriptions(vsl_keyring *keyring)
{
        // A change made during a write is not marked as part of it. It is answered by the
        // following write, which this flag brings about.
        if (keyring->subscriptions_cookie)
                keyring->subscriptions_dirty = true;
        else
                queue_subscriptions_write(keyring);
}

// Brings the list back to what the file holds when a write failed: the
// changes it held are undone, the newest first.
void undo_subscription_changes(
    vsl_keyring *keyring,
    const std::vector<vsl_keyring_subscription_change *> &changes)
{
        // Newest first, as one write can hold several changes to one address: after subscribe and
        // then unsubscribe, going back adds the subscription again and then removes it, which
        // leaves the list as the file has it.
        for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
                vsl_keyring_subscription_change *change = *c;
                ssize_t index = find_subscription(keyring, &change->address);
                // The list is looked at before each step, because a change made since the write
                // was queued may have undone this one already; then there is nothing to do.
                if (change->subscribed && index >= 0)
                        remove_subscription(keyring,
                                            static_cast<size_t>(index));
                else if (!change->subscribed && index < 0)
                        add_subscription(keyring, &change->address,
                                         change->label);
        }
}

// Settles the changes that the finished write held: all succeeded or all failed together. Later
// changes stay in the list for the next write.
void subscriptions_written_cb(const vsl_error *error, void *user_data)
{
        auto *keyring = static_cast<vsl_keyring *>(user_data);
        std::vector<vsl_keyring_subscription_change *> done;
        vsl_keyring_subscription_change *change, *tmp;

        keyring->subscriptions_cookie = nullptr;
        vsl_list_for_each_safe(change, tmp, &keyring->subscription_changes,
                               link)
        {
                if (!change->in_write)
                        continue;
                // Moved out before the next write is queued below, which would otherwise mark
                // these changes again and answer them twice.
                vsl_list_remove(&change->link);
                done.push_back(change);
        }
        // Comes before the next write is queued, so that the new file does not contain changes
        // whose callers are told that they failed.
        if (error)
                undo_subscription_changes(keyring, done);

        // Queued before anyone is answered: an answer may change the list
        // again, and that change then waits for the following write.
        if (keyring->subscriptions_dirty)
                queue_subscriptions_write(keyring);

        // An answer may cancel a cookie of a change still to be answered;
        // the change then has none.
        for (vsl_keyring_subscription_change *c : done) {
                vsl_keyring_cookie *cookie = c->cookie;
                if (cookie) {
                        // Each side forgets the other before the cookie is freed.
                        c->cookie = nullptr;
                        cookie->subscription_change = nullptr;
                        vsl_keyring_saved_func func = cookie->saved_func;
                        void *func_data = cookie->user_data;
                        // Freed before the function is called, with its function and data copied
                        // out first: the function may do as it likes with the keyring, and the
                        // cookie can no longer be cancelled.
                        free_cookie(cookie);
                        if (func)
                                func(error, func_data);
                }
                vsl_free(c->label);
                vsl_free(c);
        }
}

vsl_keyring_cookie *
record_subscription_change(vsl_keyring *keyring, bool subscribed,
                           const vsl_address *address, const char *label,
                           vsl_keyring_saved_func func, void *user_data)
{
        // Notes a change that is already made in the list, so that it can be answered or undone
        // when the write reports. Cookie and change point at each other; either may go first and
        // then clears the other's pointer.
        auto *cookie = vsl_new<vsl_keyring_cookie>();
        *cookie = {};
        cookie->keyring = keyring;
        cookie->saved_func = func;
        cookie->user_data = user_data;

        auto *change = vsl_new<vsl_keyring_subscription_change>();
        change->keyring = keyring;
        change->cookie = cookie;
        change->subscribed = subscribed;
        change->address = *address;
        change->label = vsl_strdup(label ? label : "");
        change->in_write = false;
        // Appended, which keeps the changes in the order they were made; undo_subscription_changes
        // walks them backwards.
        vsl_list_insert(keyring->subscription_changes.prev, &change->link);
        cookie->subscription_change = change;

        // Must follow the insertion, since a write that starts at once marks only the changes it
        // finds in the list.
        save_subscriptions(keyring);
        return cookie;
}

// The line of the subscriptions file is the label's only limit besides its
// size.
bool check_subscription(const vsl_address *address, const char *label,
                        vsl_error **error)
{
        // The limits of what can be read later: versions 2 and 3 are tried one by one, version 4
        // is found by its tag.
        if (address->version < 2 || address->version > 4) {
                vsl_set_error(error, &vsl_keyring_error,
                              VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION,
                              "Only addresses of versions 2 to 4 can be "
                              "subscribed to, not version %i",
                              address->version);
                return false;
        }
        // A label may be left out, which counts as an empty one. The limit is in bytes, not
        // characters.
        if (label && strlen(label) > VSL_KEYRING_MAX_LABEL_SIZE) {
                vsl_set_error(error, &vsl_keyring_error,
                              VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION,
                              "The label is longer than %zu bytes",
                              VSL_KEYRING_MAX_LABEL_SIZE);
                return false;
        }
        // Each subscription takes one line of its file, so a line break would cut the label short
        // and start a bogus line.
        if (label && strpbrk(label, "\r\n")) {
                vsl_set_error(error, &vsl_keyring_error,
                              VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION,
                              "The label contains a line break");
                return false;
        }
        return true;
}

void load_subscription_cb(const vsl_store_subscription *subscription,
                          void *user_data)
{
        // A bad or repeated line costs only that one subscription and is logged, while the start
        // goes on. Of two lines for one address the first counts.
        auto *keyring = static_cast<vsl_keyring *>(user_data);
        char text[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&subscription->address, text);

        vsl_error *error = nullptr;
        if (!check_subscription(&subscription->address, subscription->label,
                                &error)) {
                vsl_log("Skipping the subscription to %s: %s", text,
                        error->message);
                vsl_error_free(error);
                return;
        }
        if (find_subscription(keyring, &subscription->address) >= 0) {
                vsl_log("Skipping the second subscription to %s", text);
                return;
        }
        add_subscription(keyring, &subscription->address, subscription->label);
}

// ------------------------------------------------------------------
// Received msg objects

// Done with a message for good: it leaves the outgoing file, and its
// content file goes with the last message of its email.
void forget_message(vsl_keyring_message *message)
{
        vsl_keyring *keyring = message->keyring;
        // Copied out together with the keyring, as both are needed after the message is freed.
        uint64_t content_id = message->content_id;
        // Freed before the search, so that the search finds only the other messages of the email.
        // With three recipients the first two acknowledgements keep the content and the third
        // deletes it.
        free_message(message);

        bool content_used = false;
        vsl_keyring_message *other;
        vsl_list_for_each(other, &keyring->messages, link)
        {
                if (other->content_id == content_id)
                        content_used = true;
        }
        // The file is written in both cases; the second call does it too, and adds the content's
        // id to those that go after the write.
        if (content_used)
                save_messages(keyring);
        else
                delete_content_after_write(keyring, content_id);
}

// A recipient has confirmed a message: it is logged, noted for the user if that is wanted, and
// forgotten. The message is freed here, so the caller must not go on with its walk of the list.
void message_acknowledged(vsl_keyring_message *message)
{
        vsl_keyring *keyring = message->keyring;
        char address[VSL_ADDRESS_MAX_LENGTH];

        vsl_address_encode(&message->to_address, address);
        // The email is named by its queue id, as when it was queued: the
        // recipient alone does not tell one email from the next, and a
        // subject has no place in a log that users paste when asking for
        // help.
        char sender[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&message->from_key->address, sender);
        vsl_log("Received acknowledgement for message from %s (email "
                "%016" PRIx64 ", sent by %s)",
                address, message->content_id, sender);

        // Queued before forget_message deletes the content, which the
        // store carries out after it.
        if (keyring->delivery_notices) {
                const char *subject = message->subject ? message->subject : "";
                vsl_blob_ptr subject_blob(
                    vsl_blob_new(subject, strlen(subject)));
                vsl_store_save_delivery_notice(
                    keyring_store(keyring), now(), message->from_key, address,
                    message->content_id, subject_blob.get(), nullptr, nullptr);
        }

        forget_message(message);
}

// Looks for an own message whose acknowledgement data is the body of an arrived object. False
// sends the caller on to treat the object as mail.
bool check_msg_acknowledgement(vsl_keyring *keyring, const uint8_t *body)
{
        vsl_keyring_message *message;

        vsl_list_for_each(message, &keyring->messages, link)
        {
                // These have no data yet, just 32 zero bytes, so a body of zeros would match them.
                // Chan posts take part in the comparison, though their data is not sent.
                if (message->broadcast ||
                    message->state ==
                        VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA)
                        continue;
                if (memcmp(message->ackdata, body, 32) == 0) {
                        message_acknowledged(message);
                        // Returning at once is needed: the message and its link are gone.
                        return true;
                }
        }
        return false;
}

void create_public_key_cb(vsl_key *key, void *user_data)
{
        auto *task = static_cast<vsl_keyring_task *>(user_data);
        vsl_keyring *keyring = task->keyring;

        // The work is done, so free_task below must find nothing to cancel.
        task->crypto_cookie = nullptr;
        // The keyring was copied out above, as the task is gone after this.
        free_task(task);
        if (key)
                add_public_key(keyring, key);
}

// Builds the sender's public key from the fields of a decrypted message, so that a reply needs no
// getpubkey. The worker does this on the side: the mail that is being delivered does not wait and
// goes on without a sender key.
void learn_sender_key(vsl_keyring *keyring, const vsl_proto_decrypted_msg *m)
{
        vsl_crypto_network_keys keys;
        vsl_crypto_network_keys_init(
            &keys, m->sender_address_version, m->sender_stream_number,
            m->sender_signing_key, m->sender_encryption_key, m->pow_per_byte,
            m->pow_extra_bytes);

        vsl_keyring_task *task = new_task(keyring);
        task->crypto_cookie = vsl_crypto_create_public_key(
            keyring->crypto, &keys.params, create_public_key_cb, task);
}

// `to_key` is the own key that decrypted the message.
void send_acknowledgement(vsl_keyring *keyring, const vsl_key *to_key,
                          const vsl_proto_decrypted_msg *m)
{
        // Every member of a chan decrypts its posts: acknowledgements
        // would tell the network who they are, and the sender expects
        // none.
        if (to_key->chan)
                return;
        if (m->ack_length == 0) {
                vsl_log("The decrypted message contains no acknowledgement "
                        "data");
                return;
        }
        // The length is tested first, as the command name lies inside the header and could not be
        // read from anything shorter.
        if (m->ack_length < VSL_PROTO_HEADER_SIZE ||
            !vsl_proto_check_command_string(m->ack +
                                            VSL_PROTO_HEADER_NAME_OFFSET)) {
                vsl_log("The acknowledgement message in the decrypted "
                        "message is invalid");
                return;
        }
        // The packet header is stripped and only the object goes out. As its bytes come from the
        // sender of the message, VSL_NETWORK_SKIP_VALIDATION is not passed.
        vsl_network_add_object_from_data(
            keyring->nw, m->ack + VSL_PROTO_HEADER_SIZE,
            m->ack_length - VSL_PROTO_HEADER_SIZE, VSL_NETWORK_DELAY,
            "acknowledgement data");
}

vsl_keyring_received *new_received(vsl_keyring *keyring, const uint8_t *hash,
                                   int64_t expires_time, bool delivered,
                                   vsl_keyring_received_kind kind)
{
        // Follows one received object until its mail is delivered or given up. While plaintext is
        // null the object is still being read or decrypted; once it is set, the delivery can be
        // repeated.
        auto *received = vsl_new<vsl_keyring_received>();
        *received = {};
        received->keyring = keyring;
        memcpy(received->hash, hash, sizeof received->hash);
        received->expires_time = expires_time;
        received->delivered = delivered;
        received->kind = kind;
        vsl_list_insert(keyring->received.prev, &received->link);
        return received;
}

// Its entry in "received.dat" stays, so that the next start takes the
// object up again.
void free_received(vsl_keyring_received *received)
{
        // A read, decryption or delivery that is still running would come back to freed memory, so
        // it is cancelled first.
        if (received->crypto_cookie)
                vsl_crypto_cancel_task(received->crypto_cookie);
        if (received->store_cookie)
                vsl_store_cancel_task(received->store_cookie);
        vsl_blob_unref(received->plaintext);
        vsl_key_unref(received->from_key);
        vsl_key_unref(received->to_key);
        vsl_free(received->list_label);
        vsl_list_remove(&received->link);
        vsl_free(received);
}

// Done with the object for good: nothing for the own keys or
// subscriptions, or its mail delivered (and acknowledged), or given up.
void finish_received(vsl_keyring_received *received)
{
        // Before the free below, which takes the hash with it.
        vsl_store_remove_received(keyring_store(received->keyring),
                                  received->hash);
        free_received(received);
}

// What the log calls the object's mail.
const char *received_noun(const vsl_keyring_received *received)
{
        return received->kind == VSL_KEYRING_RECEIVED_KIND_BROADCAST
                   ? "broadcast"
                   : "message";
}

// The store has tried to deliver the mail. Only after a success is the sender told, so a message
// that could not be stored is not lost: its sender goes on repeating it.
void delivered_cb(const vsl_error *error, void *user_data)
{
        auto *received = static_cast<vsl_keyring_received *>(user_data);

        received->store_cookie = nullptr;
        if (error) {
                vsl_log("The %s from %s could not be delivered, trying "
                        "again within %i minutes: %s",
                        received_noun(received), received->from_address,
                        DELIVERY_RETRY_MINUTES, error->message);
                // The object is kept with its plaintext and without a store cookie. That is the
                // mark by which delivery_timeout_cb knows what to try again.
                return;
        }
        // Nobody waits for a broadcast's acknowledgement.
        if (received->kind == VSL_KEYRING_RECEIVED_KIND_BROADCAST) {
                finish_received(received);
                return;
        }

        // Only now may the sender forget the message. The plaintext parsed
        // when it was decrypted.
        vsl_proto_decrypted_msg m;
        vsl_blob *plaintext = received->plaintext;
        // The parsed fields point into the plaintext, so they are used up before finish_received
        // releases it.
        bool parsed = vsl_proto_get_decrypted_msg(
            plaintext->data, static_cast<uint32_t>(plaintext->size), &m);
        vsl_assert(parsed);
        // Queued before the entry leaves "received.dat": a stop in between finds the object there
        // as delivered, and the acknowledgement is made up for at the next start.
        send_acknowledgement(received->keyring, received->to_key, &m);
        finish_received(received);
}

// Hands the mail to the store. All it needs is kept in the record, so the timer can call it again
// and the mail keeps the time of its first attempt. No delivery may be pending.
void deliver(vsl_keyring_received *received)
{
        vsl_store *store = keyring_store(received->keyring);

        if (received->kind == VSL_KEYRING_RECEIVED_KIND_BROADCAST)
                received->store_cookie = vsl_store_save_received_broadcast(
                    store, received->hash, received->timestamp,
                    received->from_key, received->from_address,
                    received->list_label, received->plaintext, delivered_cb,
                    received);
        else
                received->store_cookie = vsl_store_save_received_message(
                    store, received->hash, received->timestamp,
                    received->from_key, received->from_address,
                    received->to_key, received->plaintext, delivered_cb,
                    received);
}

// The result of trying an object with the own keys. key is the one that opened it and blob the
// plaintext, both lent to this callback.
void decrypt_msg_cb(vsl_key *key, vsl_blob *blob, void *user_data)
{
        auto *received = static_cast<vsl_keyring_received *>(user_data);
        vsl_keyring *keyring = received->keyring;

        received->crypto_cookie = nullptr;
        // None of the own keys opened it: the message is for somebody else, which is the usual
        // case.
        if (!key) {
                finish_received(received);
                return;
        }

        vsl_proto_decrypted_msg m;
        // Version and stream are read from the plaintext as wide numbers. Keeping them to 255 and
        // the version to at least 1 makes the conversions to int below exact.
        if (!vsl_proto_get_decrypted_msg(
                blob->data, static_cast<uint32_t>(blob->size), &m) ||
            m.sender_stream_number > 255 || m.sender_address_version > 255 ||
            m.sender_address_version < 1) {
                vsl_log("Decrypted message is invalid");
                finish_received(received);
                return;
        }

        if (memcmp(m.destination_ripe, key->address.ripe,
                   VSL_ADDRESS_RIPE_SIZE) != 0) {
                vsl_log("The key that was used to encrypt the message does "
                        "not match the destination address embedded in the "
                        "message. This could be a surreptitious forwarding "
                        "attack");
                finish_received(received);
                return;
        }

        // Its mail landed before a restart; the acknowledgement had not
        // gone out yet.
        if (received->delivered) {
                // No second copy of the mail is delivered; only the part that was cut off is made
                // up for.
                send_acknowledgement(keyring, key, &m);
                finish_received(received);
                return;
        }

        vsl_address sender;
        vsl_address_from_network_keys(
            &sender, static_cast<int>(m.sender_address_version),
            static_cast<int>(m.sender_stream_number), m.sender_signing_key,
            m.sender_encryption_key);
        vsl_address_encode(&sender, received->from_address);

        // Only a known sender goes along as a key. For a new one from_key stays null in this
        // delivery, and the key being learned serves later messages.
        vsl_key *sender_key = find_key(keyring, &sender);
        if (!sender_key)
                learn_sender_key(keyring, &m);

        vsl_log("Accepted message from %s", received->from_address);

        // Setting the plaintext marks the decryption as finished, so from here on the delivery
        // timer may look after the object.
        received->plaintext = vsl_blob_ref(blob);
        received->timestamp = now();
        received->from_key = sender_key ? vsl_key_ref(sender_key) : nullptr;
        // The reference keeps the key for the acknowledgement even if the own key is removed
        // before the delivery succeeds.
        received->to_key = vsl_key_ref(key);
        deliver(received);
}

// Every key is handed over, and decrypt_msg_cb learns which one fitted. The object must already be
// in "received.dat", so that a stop during the decryption does not lose it.
void try_msg(vsl_keyring_received *received, vsl_blob *blob)
{
        vsl_keyring *keyring = received->keyring;
        received->crypto_cookie = vsl_crypto_decrypt_msg(
            keyring->crypto, blob, key_array(keyring),
            static_cast<int>(n_keys(keyring)), decrypt_msg_cb, received);
}

// Broadcasts

void decrypt_broadcast_cb(int index, vsl_key *sender, vsl_blob *plaintext,
                          void *user_data)
{
        // The counterpart of decrypt_msg_cb for broadcasts. There is nobody to acknowledge to, so
        // a successful delivery ends it.
        auto *received = static_cast<vsl_keyring_received *>(user_data);
        vsl_keyring *keyring = received->keyring;

        received->crypto_cookie = nullptr;
        // The worker has logged why none of the keys opened it.
        if (index < 0) {
                finish_received(received);
                return;
        }

        // The worker checked that the sender is the subscribed address.
        vsl_address_encode(&sender->address, received->from_address);
        // Looked up again by address: the worker's index counts the keys it was given, not the
        // subscriptions, and the list may have changed in the meantime.
        ssize_t subscription = find_subscription(keyring, &sender->address);
        if (subscription < 0) {
                vsl_log("Dropping the broadcast from %s, which is no longer "
                        "subscribed to",
                        received->from_address);
                finish_received(received);
                return;
        }

        vsl_key *from_key = find_key(keyring, &sender->address);
        // The sender's key came with the broadcast, so it can be kept at once and needs no task,
        // unlike in learn_sender_key.
        if (!from_key)
                add_public_key(keyring, sender);

        vsl_log("Accepted broadcast from %s", received->from_address);

        received->plaintext = vsl_blob_ref(plaintext);
        received->timestamp = now();
        received->from_key = from_key ? vsl_key_ref(from_key) : nullptr;
        // Copied, as the subscription and its label may be gone by the time a delivery is
        // repeated.
        received->list_label = vsl_strdup(
            subscription_array(keyring)[static_cast<size_t>(subscription)]
                ->label);
        deliver(received);
}

// The keys of the subscriptions that may have sent the broadcast object:
// for version 5 the one whose tag it carries, for version 4 each one of
// versions 2 and 3. False, logged, for an object that is not a broadcast
// this node can read.
bool broadcast_keys(vsl_keyring *keyring, const vsl_blob *blob,
                    std::vector<vsl_crypto_broadcast_key> *keys)
{
        vsl_proto_broadcast broadcast;
        if (!vsl_proto_get_broadcast(
                blob->data, static_cast<uint32_t>(blob->size), &broadcast)) {
                vsl_proto_object_header header;
                // Parsed once more only to tell two cases apart in the log: a well-formed object
                // of a version not handled here, and a broken one.
                if (vsl_proto_get_object_header(
                        blob->data, static_cast<uint32_t>(blob->size),
                        &header) >= 0 &&
                    header.version != 4 && header.version != 5)
                        vsl_log("Ignoring a broadcast of unknown version %lu",
                                header.version);
                else
                        vsl_log("Ignoring an invalid broadcast");
                return false;
        }

        auto add = [keys](const vsl_keyring_subscription *s) {
                vsl_crypto_broadcast_key key;
                key.address = s->address;
                memcpy(key.private_key, s->private_key, sizeof key.private_key);
                keys->push_back(key);
        };
        // A tag is looked up directly and gives at most one subscription. An unknown tag leaves
        // the keys empty and still returns true, so callers test for both.
        if (broadcast.tag) {
                auto *s =
                    static_cast<vsl_keyring_subscription *>(vsl_hash_table_get(
                        keyring->subscription_tags, broadcast.tag));
                if (s)
                        add(s);
        } else {
                // Without a tag the object does not say whose it is, so each subscription of an
                // older version is a candidate for the worker to try.
                for (size_t i = 0; i < n_subscriptions(keyring); i++) {
                        const vsl_keyring_subscription *s =
                            subscription_array(keyring)[i];
                        if (s->address.version < 4)
                                add(s);
                }
        }
        return true;
}

void decrypt_broadcast(vsl_keyring_received *received, vsl_blob *blob,
                       const std::vector<vsl_crypto_broadcast_key> &keys)
{
        received->crypto_cookie = vsl_crypto_decrypt_broadcast(
            received->keyring->crypto, blob, keys.data(),
            static_cast<int>(keys.size()), decrypt_broadcast_cb, received);
}

// A newly arrived object to try: listed in "received.dat" before it is
// tried, so that a stop before the end of the try (or of the delivery) is
// taken up at the next start.
vsl_keyring_received *list_received(vsl_keyring *keyring, vsl_blob *blob,
                                    int64_t expires_time,
                                    vsl_keyring_received_kind kind)
{
        uint8_t hash[VSL_PROTO_HASH_SIZE];
        vsl_proto_double_hash(blob->data, blob->size, hash);
        // Under the same double hash the store can load the object again, which is how
        // for_each_received_cb resumes it.
        vsl_store_add_received(keyring_store(keyring), hash, expires_time);
        return new_received(keyring, hash, expires_time, false, kind);
}

void handle_broadcast(vsl_keyring *keyring, vsl_blob *blob,
                      const vsl_proto_object_header *header)
{
        // The crypto worker exists only after vsl_keyring_start.
        if (!keyring->started)
                return;

        // An object no subscription can open is never listed: most
        // broadcasts of the network are for others.
        std::vector<vsl_crypto_broadcast_key> keys;
        if (!broadcast_keys(keyring, blob, &keys) || keys.empty())
                return;

        decrypt_broadcast(list_received(keyring, blob, header->expires_time,
                                        VSL_KEYRING_RECEIVED_KIND_BROADCAST),
                          blob, keys);
}

// An object listed in "received.dat", of either kind, once loaded.
void try_received(vsl_keyring_received *received, vsl_blob *blob)
{
        // An object from the last run is sorted here, because its entry on disk does not say which
        // kind it is. Whatever does not parse as a broadcast is tried as a msg; if it is none, the
        // decryption fails and the entry goes.
        vsl_proto_object_header header;
        if (vsl_proto_get_object_header(
                blob->data, static_cast<uint32_t>(blob->size), &header) < 0 ||
            header.type != VSL_PROTO_INV_TYPE_BROADCAST) {
                try_msg(received, blob);
                return;
        }

        // new_received was told MSG for want of knowing better; deliver and delivered_cb go by
        // this.
        received->kind = VSL_KEYRING_RECEIVED_KIND_BROADCAST;
        std::vector<vsl_crypto_broadcast_key> keys;
        // A delivered broadcast has nothing left to do.
        if (received->delivered ||
            !broadcast_keys(received->keyring, blob, &keys) || keys.empty()) {
                finish_received(received);
                return;
        }
        decrypt_broadcast(received, blob, keys);
}

// An arrived msg object is either the acknowledgement of an own message or possibly mail. The
// order matters: an acknowledgement is settled without decrypting anything or listing it on disk.
void handle_msg(vsl_keyring *keyring, vsl_blob *blob,
                const vsl_proto_object_header *header, size_t header_length)
{
        size_t body_length = blob->size - header_length;

        // Acknowledgement objects carry exactly 32 bytes. A body of that size that matches no own
        // message goes on and is tried like any other.
        if (body_length == 32 &&
            check_msg_acknowledgement(keyring, blob->data + header_length))
                return;

        if (!keyring->started)
                return;

        try_msg(list_received(keyring, blob, header->expires_time,
                              VSL_KEYRING_RECEIVED_KIND_MSG),
                blob);
}

// Repeats failed deliveries every ten minutes until they succeed or the object expires.
void delivery_timeout_cb(vsl_main_context_source *, void *user_data)
{
        auto *keyring = static_cast<vsl_keyring *>(user_data);
        vsl_keyring_received *received, *tmp;

        vsl_list_for_each_safe(received, tmp, &keyring->received, link)
        {
                // Still being tried or delivered.
                if (!received->plaintext || received->store_cookie)
                        continue;
                // The sender has stopped expecting an answer to this object by then. Finishing
                // without an acknowledgement leaves the sender free to send the message again.
                if (now() > received->expires_time) {
                        vsl_log("Giving up delivering the %s from %s, "
                                "as its object has expired",
                                received_noun(received),
                                received->from_address);
                        finish_received(received);
                        continue;
                }
                vsl_log("Trying again to deliver the %s from %s",
                        received_noun(received), received->from_address);
                // Sets the store cookie, so the next run leaves this one alone while it is
                // pending.
                deliver(received);
        }
}

void received_loaded_cb(vsl_blob *blob, void *user_data)
{
        auto *received = static_cast<vsl_keyring_received *>(user_data);

        received->store_cookie = nullptr;
        // The store has logged why the object cannot be read; without it
        // there is nothing left to try.
        if (!blob) {
                finish_received(received);
                return;
        }
        try_received(received, blob);
}

// Takes up one entry of "received.dat". An entry marked as delivered is decrypted again too,
// because its acknowledgement is inside the plaintext.
void for_each_received_cb(const uint8_t *hash, int64_t expires_time,
                          vsl_store_received_state state, void *user_data)
{
        auto *keyring = static_cast<vsl_keyring *>(user_data);
        vsl_keyring_received *received =
            new_received(keyring, hash, expires_time,
                         state == VSL_STORE_RECEIVED_STATE_DELIVERED,
                         VSL_KEYRING_RECEIVED_KIND_MSG);
        // The load is asynchronous; the record waits in the list with just this cookie until
        // received_loaded_cb runs.
        received->store_cookie = vsl_store_load_blob(
            keyring_store(keyring), hash, received_loaded_cb, received);
}

// The one entrance for objects, from the network and from the store at start-up, the node's own
// included. It reads the header and passes the object on by type.
void handle_blob(vsl_keyring *keyring, vsl_blob *blob)
{
        vsl_proto_object_header header;

        // Sizes are narrowed to 32 bits throughout the handlers, which is exact only because
        // larger blobs are turned away here.
        if (blob->size > UINT32_MAX)
                return;
        ssize_t header_length = vsl_proto_get_object_header(
            blob->data, static_cast<uint32_t>(blob->size), &header);
        // A negative length means that the header could not be read.
        if (header_length < 0)
                return;

        switch (header.type) {
        case VSL_PROTO_INV_TYPE_GETPUBKEY:
                // Answers need the crypto worker and the proof-of-work
                // pool, which exist only once started.
                if (keyring->started)
                        handle_getpubkey(keyring, &header,
                                         blob->data + header_length,
                                         blob->size - header_length);
                break;
        case VSL_PROTO_INV_TYPE_PUBKEY:
                // Needs no started keyring: at start-up the index is filled from the store by this
                // same path.
                handle_pubkey(keyring, blob, &header);
                break;
        case VSL_PROTO_INV_TYPE_MSG:
                handle_msg(keyring, blob, &header,
                           static_cast<size_t>(header_length));
                break;
        case VSL_PROTO_INV_TYPE_BROADCAST:
                handle_broadcast(keyring, blob, &header);
                break;
        default:
                break;
        }
}

bool new_object_cb(vsl_listener *listener, void *data)
{
        vsl_keyring *keyring =
            vsl_container_of(listener, vsl_keyring, new_object_listener);
        handle_blob(keyring, static_cast<vsl_blob *>(data));
        return true;
}

// Acknowledgement data and sending

// Waiting until messages are saved

// A wait whose messages were all saved already when it began ends through
// this flush, so that its function never runs inside the call.
void saved_flush_cb(vsl_blob *, void *user_data)
{
        // Its function gets a null error: when the wait began, all the messages it covers were on
        // disk.
        auto *cookie = static_cast<vsl_keyring_cookie *>(user_data);
        vsl_keyring_saved_func func = cookie->saved_func;
        void *func_data = cookie->user_data;

        free_cookie(cookie);
        func(nullptr, func_data);
}

// Whether every message with a serial below the limit is on disk together with its content.
// Messages that have left the list, sent or withdrawn, do not count against it.
bool messages_saved_before(vsl_keyring *keyring, uint64_t serial_limit)
{
        vsl_keyring_message *message;
        vsl_list_for_each(message, &keyring->messages, link)
        {
                // The list is in serial order. With a limit of 5 the messages 3 and 4 are looked
                // at and the walk ends at 5.
                if (message->serial >= serial_limit)
                        break;
                // Two separate writes have to be through: the outgoing file that names the
                // message, and the file with its content. They can finish in either order.
                if (!message->saved || !message->content_saved)
                        return false;
        }
        return true;
}

// Takes the first wait that match accepts out of the list and answers it;
// false when there is none. The function may cancel other waits (the
// control server drops a connection with all its work), so a walk of the
// list starts again after each answer.
template <typename M>
bool answer_first_wait(vsl_keyring *keyring, M match, const vsl_error *error)
{
        // Unlinks and frees the wait before calling its function, so that whatever the function
        // cancels, this wait cannot be among it.
        vsl_keyring_cookie *cookie;
        vsl_list_for_each(cookie, &keyring->save_waits, link)
        {
                if (!match(cookie))
                        continue;
                vsl_list_remove(&cookie->link);
                vsl_keyring_saved_func func = cookie->saved_func;
                void *func_data = cookie->user_data;
                free_cookie(cookie);
                func(error, func_data);
                // The walk ends here, since the list may look quite different after the call.
                return true;
        }
        return false;
}

// Answers the waits whose messages are all on disk now. Runs whenever a
// write of contents or messages has reported, and after a withdrawal.
void check_save_waits(vsl_keyring *keyring)
{
        auto saved = [keyring](const vsl_keyring_cookie *cookie) {
                return messages_saved_before(keyring,
                                             cookie->message_serial_limit);
        };
        // Repeats until no wait matches; each round removes one, so it ends unless the functions
        // keep adding waits that are already fulfilled.
        while (answer_first_wait(keyring, saved, nullptr)) {
        }
}

// Finds the pending write of a content. Null means that the write has reported, or that the
// content comes from an earlier run.
vsl_keyring_content_write *find_content_write(vsl_keyring *keyring,
                                              uint64_t content_id)
{
        vsl_keyring_content_write *write;
        vsl_list_for_each(write, &keyring->content_writes, link)
        {
                if (write->content_id == content_id)
                        return write;
        }
        return nullptr;
}

// Drops the messages of one content of a withdrawn email, and the content
// file when content_written says it may be on disk. True when the
// outgoing-messages file held some of those messages.
bool withdraw_content(vsl_keyring *keyring, uint64_t content_id,
                      bool content_written)
{
        bool was_saved = false;
        vsl_keyring_message *message, *tmp;
        vsl_list_for_each_safe(message, tmp, &keyring->messages, link)
        {
                if (message->content_id != content_id)
                        continue;
                // Read before the message is freed. It tells whether the file on disk names the
                // content, which decides below when the content may go.
                was_saved = was_saved || message->saved;
                free_message(message);
        }

        // Three cases. A write still under way is marked, and content_written_cb deletes the file
        // when it reports. If the outgoing file names the content, the deletion waits for a file
        // that does not. Otherwise the content can go at once.
        if (content_written) {
                vsl_keyring_content_write *write =
                    find_content_write(keyring, content_id);
                if (write)
                        write->withdrawn = true;
                else if (was_saved)
                        delete_content_after_write(keyring, content_id);
                else
                        vsl_store_delete_message_content(keyring_store(keyring),
                                                         content_id);
        }
        return was_saved;
}

// Gives up an accepted email that could not be written whole: whoever
// handed it over is told it failed and will send it again, so none of its
// messages may go out later as well, nor those of the other contents its
// wait covers (a broadcast's beside the messages'). content_written says
// whether the failed content's file may be on disk, to be deleted.
void withdraw_email(vsl_keyring *keyring, uint64_t content_id,
                    bool content_written, const vsl_error *error)
{
        auto of_email = [content_id](const vsl_keyring_cookie *cookie) {
                return cookie->has_content &&
                       content_id >= cookie->first_content_id &&
                       content_id <= cookie->content_id;
        };
        // Without a wait that covers the content, only this one content is withdrawn.
        uint64_t first = content_id, last = content_id;
        vsl_keyring_cookie *cookie;
        vsl_list_for_each(cookie, &keyring->save_waits, link)
        {
                if (of_email(cookie)) {
                        first = cookie->first_content_id;
                        last = cookie->content_id;
                        break;
                }
        }

        bool was_saved = false;
        // Example: an email made content 7 for its messages and content 8 for a broadcast, and its
        // wait covers 7 to 8. If writing 8 fails, 7 goes as well.
        for (uint64_t id = first; id <= last; id++) {
                // Nothing is known to have failed for the other contents, so their files are taken
                // to exist.
                bool written = id == content_id ? content_written : true;
                // The call stands first so that it is made in each round; the other way round it
                // would be skipped as soon as was_saved is true.
                was_saved = withdraw_content(keyring, id, written) || was_saved;
        }

        // A file that holds some of its messages must lose them again.
        if (was_saved)
                save_messages(keyring);

        // Every wait that covers the email hears of the failure, and only after its messages are
        // gone.
        while (answer_first_wait(keyring, of_email, error)) {
        }
}

// The report of an outgoing-messages write. It settles the deletions that waited for it, then
// marks its messages as saved or withdraws their emails, starts the next write if one is wanted,
// and answers waits.
void outgoings_written_cb(const vsl_error *error, void *user_data)
{
        auto *keyring = static_cast<vsl_keyring *>(user_data);

        // First of all, since the steps below may call save_messages, which would otherwise take
        // this write for a pending one.
        keyring->outgoings_cookie = nullptr;
        finish_contents_to_delete(keyring, !error);

        // The emails whose messages were in this write for the first time
        // are not on disk: they are withdrawn. Messages saved before stay
        // in the previous file, and the next change writes them again.
        std::vector<uint64_t> failed;
        vsl_keyring_message *message;
        vsl_list_for_each(message, &keyring->messages, link)
        {
                if (!message->in_write)
                        continue;
                // Cleared for each message of this write, so that the next report starts afresh.
                message->in_write = false;
                if (!error)
                        message->saved = true;
                else if (!message->saved &&
                         std::find(failed.begin(), failed.end(),
                                   message->content_id) == failed.end())
                        failed.push_back(message->content_id);
        }
        // After the walk, as a withdrawal frees messages. Each content is listed once however many
        // recipients it had; one that has gone with an earlier id is simply not found again.
        for (uint64_t content_id : failed)
                withdraw_email(keyring, content_id, true, error);

        // A withdrawal may have started a write already. It holds the latest state, and a second
        // one beside it would break the rule of one at a time.
        if (keyring->outgoings_dirty && !keyring->outgoings_cookie)
                queue_outgoings_write(keyring);
        check_save_waits(keyring);
}

// The report of one content's write. It may have been withdrawn in the meantime, because another
// part of its email failed.
void content_written_cb(const vsl_error *error, void *user_data)
{
        auto *write = static_cast<vsl_keyring_content_write *>(user_data);
        vsl_keyring *keyring = write->keyring;
        uint64_t content_id = write->content_id;
        bool withdrawn = write->withdrawn;

        // Out of the list before anything else: withdraw_content takes a write that it finds there
        // for one still under way and would leave the deletion to this callback.
        vsl_list_remove(&write->link);
        vsl_free(write);

        if (error) {
                // The false says that there is no file to delete for this content.
                if (!withdrawn)
                        withdraw_email(keyring, content_id, false, error);
                return;
        }
        if (withdrawn) {
                // The withdrawal could not delete what was not written yet, so it is done now.
                vsl_store_delete_message_content(keyring_store(keyring),
                                                 content_id);
                return;
        }

        vsl_keyring_message *message;
        vsl_list_for_each(message, &keyring->messages, link)
        {
                // An email's recipients share one content, so all its messages are marked
                // together.
                if (message->content_id == content_id)
                        message->content_saved = true;
        }
        check_save_waits(keyring);
}

// Writes an accepted email's content; the messages made of it next count
// as saved once it is on disk. Returns the content's id.
uint64_t save_content(vsl_keyring *keyring, vsl_blob *content)
{
        // Each content gets a new number. for_each_outgoing_cb has raised the counter above the
        // restored ones, so no file that is still in use is overwritten.
        uint64_t content_id = keyring->next_message_content_id++;
        auto *write = vsl_new<vsl_keyring_content_write>();
        write->keyring = keyring;
        write->content_id = content_id;
        write->withdrawn = false;
        // Linked before the write is started, so that a withdrawal can find it at any time until
        // it reports.
        vsl_list_insert(&keyring->content_writes, &write->link);
        write->store_cookie =
            vsl_store_save_message_content(keyring_store(keyring), content_id,
                                           content, content_written_cb, write);
        // Remembered for vsl_keyring_when_saved, which covers the contents up to this one.
        keyring->last_content_id = content_id;
        keyring->has_last_content = true;
        return content_id;
}

// The own key that an email is sent from, or null with
// VSL_KEYRING_ERROR_UNKNOWN_FROM_ADDRESS.
vsl_key *find_sender_key(vsl_keyring *keyring, const vsl_address *address,
                         vsl_error **error)
{
        vsl_key *key = find_private_key(keyring, address);
        if (!key)
                vsl_set_error(error, &vsl_keyring_error,
                              VSL_KEYRING_ERROR_UNKNOWN_FROM_ADDRESS,
                              "The private key for the from address is not "
                              "available");
        return key;
}

// The message now has its data and thereby a name in the outgoing file. This is the point where it
// first becomes part of a snapshot.
void generate_ackdata_cb(const uint8_t *ackdata, void *user_data)
{
        auto *message = static_cast<vsl_keyring_message *>(user_data);

        memcpy(message->ackdata, ackdata, sizeof message->ackdata);
        message->crypto_cookie = nullptr;
        if (message->to_key)
                post_message(message);
        else
                load_public_key_for_message(message);
        // Must come after the state has changed above: the snapshot leaves out messages that are
        // still waiting for their data.
        save_messages(message->keyring);
}

// The hourly look at messages that nothing else will wake. Those in other states have work pending
// whose callback carries them on.
void resend_timeout_cb(vsl_main_context_source *, void *user_data)
{
        auto *keyring = static_cast<vsl_keyring *>(user_data);
        vsl_keyring_message *message, *tmp;

        vsl_list_for_each_safe(message, tmp, &keyring->messages, link)
        {
                if (message->state == VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY)
                        send_getpubkey_request(message);
                else if (message->state ==
                         VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT)
                        post_message(message);
        }
}

// Restoring at start-up

void for_each_outgoing_cb(const vsl_store_outgoing *outgoing, void *user_data)
{
        // Rebuilds one message from its saved form and starts it where it can go on: sending if
        // the recipient's key is known, looking for the pubkey if not.
        auto *keyring = static_cast<vsl_keyring *>(user_data);

        // Done before anything is skipped, so the number of a skipped message is not given out
        // again either. Saved ids 4, 9 and 6 make the next one 10.
        if (keyring->next_message_content_id <= outgoing->content_id)
                keyring->next_message_content_id = outgoing->content_id + 1;

        vsl_key *from_key = find_private_key(keyring, &outgoing->from_address);
        if (!from_key) {
                char address[VSL_ADDRESS_MAX_LENGTH];
                vsl_address_encode(&outgoing->from_address, address);
                vsl_log("Skipping saved message from %s because the private "
                        "key is no longer available",
                        address);
                return;
        }

        vsl_keyring_message *message = create_message(
            keyring, from_key,
            outgoing->broadcast ? nullptr : &outgoing->to_address,
            outgoing->content_encoding, outgoing->content_id);
        // Set before the calls below, which decide by these times whether a request or the message
        // itself is due.
        message->last_getpubkey_send_time = outgoing->last_getpubkey_send_time;
        message->last_msg_send_time = outgoing->last_msg_send_time;
        memcpy(message->ackdata, outgoing->ackdata, sizeof message->ackdata);
        // It comes from the file, so it counts as saved: a later write that fails leaves it in the
        // queue and does not withdraw it.
        message->saved = true;
        message->content_saved = true;

        // A broadcast left here was never sent.
        if (message->to_key || message->broadcast)
                post_message(message);
        else
                load_public_key_for_message(message);
}

// The restored messages learn their subjects and sizes now rather than
// when they are next sent, which may be days away. The messages of one
// email follow each other and share their content.
void read_message_summaries(vsl_keyring *keyring)
{
        // Holds the content of the previous message, so an email to 20 recipients reads its file
        // once.
        vsl_blob_ptr content;
        uint64_t content_id = 0;
        vsl_keyring_message *message;

        vsl_list_for_each(message, &keyring->messages, link)
        {
                if (message->subject)
                        continue;
                // A content that could not be read leaves this empty, and the next message of the
                // same email tries again.
                if (!content || content_id != message->content_id) {
                        content_id = message->content_id;
                        content.reset(vsl_store_read_message_content(
                            keyring_store(keyring), content_id));
                }
                if (content)
                        set_message_summary(message, content.get());
        }
}

void for_each_pubkey_blob_cb(const uint8_t *, int64_t, vsl_blob *blob,
                             void *user_data)
{
        handle_blob(static_cast<vsl_keyring *>(user_data), blob);
}

// ------------------------------------------------------------------
// Chans

// A chan post is not resent: no acknowledgement will ever say it arrived.
void chan_post_sent(vsl_keyring_message *message)
{
        // The addresses are written out before forget_message frees the message that they come
        // from.
        char chan[VSL_ADDRESS_MAX_LENGTH], from[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&message->to_address, chan);
        vsl_address_encode(&message->from_key->address, from);
        vsl_log("Posted message to the chan %s (email %016" PRIx64
                ", sent by %s)",
                chan, message->content_id, from);
        forget_message(message);
}

// The passphrase becomes the rest of the chan's label, a line of
// "keys.dat".
bool check_passphrase(const uint8_t *passphrase, size_t length,
                      vsl_error **error)
{
        const char *problem = nullptr;

        // The passphrase is bytes with a length, not a C string, which is why a NUL inside has to
        // be looked for. It would cut the label short, and a line break would split the line.
        if (length == 0)
                problem = "is empty";
        else if (length > VSL_KEYRING_MAX_CHAN_PASSPHRASE_SIZE)
                problem = "is longer than 1024 bytes";
        else if (memchr(passphrase, '\0', length) ||
                 memchr(passphrase, '\r', length) ||
                 memchr(passphrase, '\n', length))
                problem = "contains a NUL, carriage return or line feed";
        // The limit is spelt out in the text of the error, so a changed constant stops the build
        // until that text is changed too.
        static_assert(VSL_KEYRING_MAX_CHAN_PASSPHRASE_SIZE == 1024);

        if (!problem)
                return true;
        vsl_set_error(error, &vsl_keyring_error,
                      VSL_KEYRING_ERROR_INVALID_PASSPHRASE,
                      "The chan passphrase %s", problem);
        return false;
}

// Messages queued to a chan's address before it was joined wait for a
// pubkey that no member publishes: with the chan's key at hand they go out
// as posts.
void take_up_messages_to_chan(vsl_keyring *keyring, vsl_key *chan)
{
        vsl_keyring_message *message;
        vsl_list_for_each(message, &keyring->messages, link)
        {
                if (message->broadcast || message->to_key ||
                    message->state ==
                        VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA ||
                    !vsl_address_equal(&message->to_address, &chan->address))
                        continue;
                // Ends a search for the pubkey in whatever stage it is, so that its callback does
                // not later set a key or send a request for this message.
                cancel_message_tasks(message);
                message->to_key = vsl_key_ref(chan);
                // A message that waited for a pubkey has not been sent, so with its send time of 0
                // it goes out now.
                post_message(message);
        }
}

// The checks that need the chan's address run here, on the main thread,
// so that two joins of one chan at once cannot both succeed.
void join_chan_cb(vsl_key *key, void *user_data)
{
        auto *cookie = static_cast<vsl_keyring_cookie *>(user_data);
        vsl_keyring *keyring = cookie->keyring;

        cookie->crypto_cookie = nullptr;
        if (!key) {
                refuse_key(cookie, VSL_KEYRING_ERROR_KEY_NOT_CREATED,
                           "The chan's key could not be created");
                return;
        }

        char address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&key->address, address);
        // The passphrase alone decides the address. An expected one only guards against a mistyped
        // passphrase, which would otherwise join some other chan without notice.
        if (cookie->has_expected_address &&
            !vsl_address_equal(&key->address, &cookie->expected_address)) {
                char expected[VSL_ADDRESS_MAX_LENGTH];
                vsl_address_encode(&cookie->expected_address, expected);
                refuse_key(cookie, VSL_KEYRING_ERROR_CHAN_ADDRESS_MISMATCH,
                           "The passphrase is that of the chan %s, not %s",
                           address, expected);
                return;
        }

        vsl_key *held = find_key(keyring, &key->address);
        // Refused before anything is changed: a joined chan stays as it is, and so does an own
        // address that the passphrase happens to give.
        if (held && vsl_key_has_private(held)) {
                if (held->chan)
                        refuse_key(cookie, VSL_KEYRING_ERROR_CHAN_EXISTS,
                                   "The chan %s is joined already", address);
                else
                        refuse_key(cookie, VSL_KEYRING_ERROR_CHAN_EXISTS,
                                   "The passphrase gives %s, which is an "
                                   "own address and not a chan",
                                   address);
                return;
        }
        // A public key learned from a message sent from the chan's
        // address gives way, section and all: the chan's is a new one.
        if (held) {
                // May free held, which is not used after this. Removing it keeps the address in
                // the array once, so find_key finds the chan's key and not the public one.
                remove_key(keyring, held);
                vsl_store_forget_key_section(keyring_store(keyring),
                                             &key->address);
        }

        // From here a join runs like the creation of a key: the caller hears of it in
        // key_saved_cb.
        keep_created_key(cookie, key);
}

// The report of the write that leaves a chan. The cookie still holds the key, which makes it
// possible to go back.
void chan_left_cb(const vsl_error *error, void *user_data)
{
        auto *cookie = static_cast<vsl_keyring_cookie *>(user_data);
        vsl_keyring *keyring = cookie->keyring;

        cookie->store_cookie = nullptr;
        // The caller hears that the chan is still joined, and the file
        // still holds it: so does the keyring, unless it was joined again
        // meanwhile.
        if (error && !find_key(keyring, &cookie->key->address))
                add_key(keyring, cookie->key);
        if (cookie->saved_func)
                cookie->saved_func(error, cookie->user_data);
        free_cookie(cookie);
}

} // namespace

vsl_keyring *vsl_keyring_new(vsl_network *nw)
{
        // Sets up an empty keyring, connects it to the network and loads keys and subscriptions.
        // The usual order is this, then vsl_keyring_start, then vsl_keyring_load_store; until the
        // start there is neither crypto worker nor proof-of-work pool.
        auto *keyring = vsl_new<vsl_keyring>();

        keyring->nw = nw;
        keyring->crypto = nullptr;
        keyring->pow = nullptr;
        vsl_buffer_init(&keyring->keys);
        vsl_list_init(&keyring->tasks);
        keyring->started = false;
        // The table reads its key inside the record at this offset, so ripe_or_tag must be filled
        // in before a record is entered and must not change while it is there.
        keyring->pubkey_blob_table =
            vsl_hash_table_new(offsetof(vsl_keyring_pubkey_blob, ripe_or_tag));
        vsl_list_init(&keyring->pubkey_blob_list);
        keyring->next_message_content_id = 0;
        keyring->next_message_serial = 0;
        keyring->last_content_id = 0;
        keyring->has_last_content = false;
        keyring->wait_content_start = 0;
        vsl_list_init(&keyring->messages);
        vsl_list_init(&keyring->save_waits);
        keyring->outgoings_cookie = nullptr;
        keyring->outgoings_dirty = false;
        vsl_buffer_init(&keyring->contents_to_delete);
        vsl_buffer_init(&keyring->contents_to_delete_in_write);
        vsl_list_init(&keyring->content_writes);
        keyring->delivery_notices = false;
        vsl_list_init(&keyring->received);
        vsl_buffer_init(&keyring->subscriptions);
        keyring->subscription_tags =
            vsl_hash_table_new(offsetof(vsl_keyring_subscription, tag));
        keyring->subscriptions_cookie = nullptr;
        keyring->subscriptions_dirty = false;
        vsl_list_init(&keyring->subscription_changes);

        // From here on each new object of the network reaches handle_blob, where what needs the
        // worker is turned away until the keyring is started.
        keyring->new_object_listener.notify = new_object_cb;
        vsl_signal_add(vsl_network_get_new_object_signal(nw),
                       &keyring->new_object_listener);

        vsl_store_for_each_key(keyring_store(keyring), load_key_cb, keyring);
        vsl_store_for_each_subscription(keyring_store(keyring),
                                        load_subscription_cb, keyring);

        keyring->gc_source = vsl_main_context_add_timer(nullptr, GC_MINUTES,
                                                        gc_timeout_cb, keyring);
        keyring->resend_source = vsl_main_context_add_timer(
            nullptr, RESEND_MINUTES, resend_timeout_cb, keyring);
        keyring->delivery_source = vsl_main_context_add_timer(
            nullptr, DELIVERY_RETRY_MINUTES, delivery_timeout_cb, keyring);

        return keyring;
}

// Looked at when an acknowledgement arrives, so a change also applies to messages that are already
// on their way.
void vsl_keyring_set_delivery_notices(vsl_keyring *keyring, bool enabled)
{
        keyring->delivery_notices = enabled;
}

// Creates the worker and the proof-of-work pool. A second call does nothing, so the first ones are
// not replaced while work is running on them.
void vsl_keyring_start(vsl_keyring *keyring)
{
        if (keyring->started)
                return;
        keyring->crypto = vsl_crypto_new();
        keyring->pow = vsl_pow_new();
        keyring->started = true;
}

void vsl_keyring_load_store(vsl_keyring *keyring)
{
        vsl_store *store = keyring_store(keyring);

        // Pubkeys come before messages: a restored message then finds its recipient's pubkey in
        // the index and need not ask the network for it.
        vsl_store_for_each_pubkey_blob(store, for_each_pubkey_blob_cb, keyring);
        vsl_store_for_each_outgoing(store, for_each_outgoing_cb, keyring);
        // Only when all messages are in the list, so that those of one email stand together and
        // share one reading of the content.
        read_message_summaries(keyring);
        // Trying them needs the crypto worker.
        if (!keyring->started)
                return;
        vsl_store_for_each_received(store, for_each_received_cb, keyring);
        int n_received = vsl_list_length(&keyring->received);
        if (n_received > 0)
                vsl_log("Taking up the received objects left unfinished at "
                        "the last stop: %i",
                        n_received);
}

vsl_keyring_cookie *vsl_keyring_create_key(vsl_keyring *keyring,
                                           const vsl_key_params *params,
                                           int leading_zeroes,
                                           vsl_keyring_create_key_func func,
                                           void *user_data)
{
        // The worker does not exist before the start.
        vsl_return_val_if_fail(keyring->started, nullptr);

        // The cookie returned is good for cancelling until func has been called. Success and
        // failure both come through func, after the worker and, for a key that was made, the
        // store.
        vsl_keyring_cookie *cookie = new_cookie(keyring, user_data);
        cookie->func = func;
        cookie->crypto_cookie = vsl_crypto_create_key(
            keyring->crypto, params, leading_zeroes, create_key_cb, cookie);
        return cookie;
}

vsl_keyring_cookie *vsl_keyring_join_chan(vsl_keyring *keyring,
                                          const uint8_t *passphrase,
                                          size_t length,
                                          const vsl_address *expected,
                                          vsl_keyring_create_key_func func,
                                          void *user_data, vsl_error **error)
{
        vsl_return_val_if_fail(keyring->started, nullptr);

        // A bad passphrase is refused here through error, and func is not called. What needs the
        // chan's address, a mismatch or a chan already joined, comes later through func.
        if (!check_passphrase(passphrase, length, error))
                return nullptr;

        vsl_keyring_cookie *cookie = new_cookie(keyring, user_data);
        cookie->func = func;
        if (expected) {
                // Copied, so the caller's address need not outlast this call.
                cookie->expected_address = *expected;
                cookie->has_expected_address = true;
        }
        cookie->crypto_cookie = vsl_crypto_create_chan_key(
            keyring->crypto, passphrase, length, join_chan_cb, cookie);
        return cookie;
}

vsl_keyring_cookie *vsl_keyring_leave_chan(vsl_keyring *keyring,
                                           const vsl_address *address,
                                           vsl_keyring_saved_func func,
                                           void *user_data, vsl_error **error)
{
        // Looked up as a private key, so a public key held for the address does not count; an own
        // address that is not a chan is refused as well.
        vsl_key *key = find_private_key(keyring, address);
        if (!key || !key->chan) {
                char text[VSL_ADDRESS_MAX_LENGTH];
                vsl_address_encode(address, text);
                vsl_set_error(
                    error, &vsl_keyring_error, VSL_KEYRING_ERROR_NOT_A_CHAN,
                    "%s is not a chan that this node has joined", text);
                return nullptr;
        }

        vsl_store *store = keyring_store(keyring);
        vsl_keyring_cookie *cookie = new_cookie(keyring, user_data);
        cookie->saved_func = func;
        // This reference outlives the removal below and lets chan_left_cb put the key back if the
        // write fails.
        cookie->key = vsl_key_ref(key);
        // The chan is left at once and not when the write reports: new messages are no longer
        // tried with its key. Posts already queued have references of their own.
        remove_key(keyring, key);
        vsl_store_forget_key_section(store, address);
        cookie->store_cookie = vsl_store_save_keys(
            store, key_array(keyring), n_keys(keyring), chan_left_cb, cookie);
        return cookie;
}

vsl_keyring_cookie *vsl_keyring_when_saved(vsl_keyring *keyring,
                                           vsl_keyring_saved_func func,
                                           void *user_data)
{
        // Calls func once everything accepted so far is on disk, or with an error when its email
        // had to be withdrawn. func is called without a test for null, so there must be one.
        vsl_keyring_cookie *cookie = new_cookie(keyring, user_data);
        cookie->saved_func = func;
        // Covers the messages with lower serials; those accepted later do not hold the wait up.
        cookie->message_serial_limit = keyring->next_message_serial;
        cookie->content_id = keyring->last_content_id;
        // The contents accepted since the previous wait belong to this one. With contents 7 and 8
        // the range is 7 to 8 and the next start is 9; a further wait without new content gets
        // min(9, 8), thus 8 to 8.
        cookie->first_content_id =
            std::min(keyring->wait_content_start, keyring->last_content_id);
        // Keeps a wait on a fresh keyring from being taken for one that covers content 0.
        cookie->has_content = keyring->has_last_content;
        keyring->wait_content_start = keyring->next_message_content_id;

        if (messages_saved_before(keyring, cookie->message_serial_limit)) {
                // Nothing is left to wait for, but func must not run before the caller has the
                // cookie in hand.
                cookie->store_cookie = vsl_store_flush(keyring_store(keyring),
                                                       saved_flush_cb, cookie);
        } else {
                vsl_list_insert(keyring->save_waits.prev, &cookie->link);
                // Tells vsl_keyring_cancel_task that the cookie is linked; its link is not set
                // otherwise.
                cookie->in_save_waits = true;
        }
        return cookie;
}

// Ends the caller's interest in an operation: its function is not called any more. It must not be
// used once the function has been called, as the cookie is freed by then.
void vsl_keyring_cancel_task(vsl_keyring_cookie *cookie)
{
        if (cookie->crypto_cookie)
                vsl_crypto_cancel_task(cookie->crypto_cookie);
        if (cookie->in_save_waits)
                vsl_list_remove(&cookie->link);
        // The change stays, and is still undone should its write fail.
        if (cookie->subscription_change)
                cookie->subscription_change->cookie = nullptr;
        // A key being written stays in the keyring: nobody is told either
        // way, and it is in the file unless the write fails.
        if (cookie->store_cookie)
                vsl_store_cancel_task(cookie->store_cookie);
        // After the cancels above no callback and no list refers to the cookie any longer.
        free_cookie(cookie);
}

bool vsl_keyring_send_message(vsl_keyring *keyring,
                              const vsl_address *from_address,
                              const vsl_address *to_addresses,
                              int n_to_addresses, int content_encoding,
                              vsl_blob *content, vsl_error **error)
{
        vsl_return_val_if_fail(n_to_addresses >= 1, false);
        vsl_return_val_if_fail(keyring->started, false);

        // Checked before anything is written, so a refusal leaves nothing behind.
        vsl_key *from_key = find_sender_key(keyring, from_address, error);
        if (!from_key)
                return false;

        // An address in both To and Cc, or named twice by a mail program,
        // gets one message: each costs a proof of work, and the
        // recipient would read the email twice.
        std::vector<int> order(n_to_addresses);
        for (int i = 0; i < n_to_addresses; i++)
                order[i] = i;
        // Stable, so equal addresses keep the order they were given in; first_of_its_address
        // counts on the first of them having the lowest index.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return address_less(to_addresses + a, to_addresses + b);
        });

        // One file for all recipients. Each message refers to it by id, and the last one to leave
        // has it deleted.
        uint64_t content_id = save_content(keyring, content);
        for (int i = 0; i < n_to_addresses; i++) {
                if (!first_of_its_address(to_addresses, i, order))
                        continue;
                vsl_keyring_message *message =
                    create_message(keyring, from_key, to_addresses + i,
                                   content_encoding, content_id);
                set_message_summary(message, content);
                log_new_message(message);
                message->state = VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA;
                // The worker draws the data. Until generate_ackdata_cb runs the message is only in
                // memory and not yet in the outgoing file.
                message->crypto_cookie = vsl_crypto_generate_ackdata(
                    keyring->crypto, generate_ackdata_cb, message);
        }

        // True means accepted, not yet saved or sent. vsl_keyring_when_saved tells when the email
        // is on disk.
        return true;
}

bool vsl_keyring_send_broadcast(vsl_keyring *keyring,
                                const vsl_address *from_address,
                                int content_encoding, vsl_blob *content,
                                vsl_error **error)
{
        vsl_return_val_if_fail(keyring->started, false);

        vsl_key *from_key = find_sender_key(keyring, from_address, error);
        if (!from_key)
                return false;

        // The broadcast has a content of its own, even if the same email also goes to other
        // addresses.
        uint64_t content_id = save_content(keyring, content);
        vsl_keyring_message *message = create_message(
            keyring, from_key, nullptr, content_encoding, content_id);
        set_message_summary(message, content);
        log_new_message(message);
        // With its content loading it is in the next write of the queue.
        post_message(message);
        // Unlike an ordinary message, a broadcast needs no acknowledgement data, so it can be
        // saved right away.
        save_messages(keyring);
        return true;
}

vsl_keyring_message_progress
vsl_keyring_message_get_progress(const vsl_keyring_message *message)
{
        // Built once, and gone when sent.
        if (message->broadcast)
                return VSL_KEYRING_MESSAGE_PROGRESS_CALCULATING_POW;
        // Folds the inner states into what a user is shown. Each state is listed, with no default
        // label, so that a new one has to be thought about here.
        switch (message->state) {
        case VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA:
                // The data is still being drawn, so what counts is the step after it, which
                // depends on whether the recipient's key is known.
                return message->to_key
                           ? VSL_KEYRING_MESSAGE_PROGRESS_CALCULATING_POW
                           : VSL_KEYRING_MESSAGE_PROGRESS_AWAITING_PUBKEY;
        case VSL_KEYRING_MESSAGE_STATE_LOADING_PUBKEY_FROM_STORE:
        case VSL_KEYRING_MESSAGE_STATE_TRYING_BLOB:
        case VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW:
        case VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY:
                return VSL_KEYRING_MESSAGE_PROGRESS_AWAITING_PUBKEY;
        case VSL_KEYRING_MESSAGE_STATE_LOADING_CONTENT:
        case VSL_KEYRING_MESSAGE_STATE_CALCULATING_ACKDATA_POW:
        case VSL_KEYRING_MESSAGE_STATE_CREATE_MSG_BLOB:
        case VSL_KEYRING_MESSAGE_STATE_CALCULATING_MSG_POW:
                return VSL_KEYRING_MESSAGE_PROGRESS_CALCULATING_POW;
        case VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT:
                break;
        }
        return VSL_KEYRING_MESSAGE_PROGRESS_AWAITING_ACKNOWLEDGEMENT;
}

int64_t
vsl_keyring_message_get_next_send_time(const vsl_keyring_message *message)
{
        // 0 stands for "no time set": the message is still being prepared, or it is a broadcast,
        // which is not repeated.
        if (message->broadcast ||
            message->state !=
                VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT)
                return 0;
        // The earliest time; the hourly timer may take up to an hour longer. After a failed build
        // the last send time is 0 and the result lies far in the past, which means the next run of
        // the timer.
        return message->last_msg_send_time + MSG_RESEND_INTERVAL;
}

size_t vsl_keyring_get_n_subscriptions(const vsl_keyring *keyring)
{
        return n_subscriptions(keyring);
}

// The result stays in the keyring's hands and is good until that subscription is removed. Indices
// shift with each removal, so a walk over them must not be mixed with changes.
const vsl_keyring_subscription *
vsl_keyring_get_subscription(const vsl_keyring *keyring, size_t index)
{
        vsl_return_val_if_fail(index < n_subscriptions(keyring), nullptr);
        return subscription_array(keyring)[index];
}

// Subscribes at once in memory and has the list written. func hears the outcome; if the write
// fails the subscription is taken back. Refusals are returned through error, with no call of func.
vsl_keyring_cookie *vsl_keyring_subscribe(vsl_keyring *keyring,
                                          const vsl_address *address,
                                          const char *label,
                                          vsl_keyring_saved_func func,
                                          void *user_data, vsl_error **error)
{
        if (!check_subscription(address, label, error))
                return nullptr;
        if (find_subscription(keyring, address) >= 0) {
                char text[VSL_ADDRESS_MAX_LENGTH];
                vsl_address_encode(address, text);
                vsl_set_error(error, &vsl_keyring_error,
                              VSL_KEYRING_ERROR_ALREADY_SUBSCRIBED,
                              "Already subscribed to %s", text);
                return nullptr;
        }

        // Broadcasts of this address are accepted from now on, even before the list is on disk.
        add_subscription(keyring, address, label);
        return record_subscription_change(keyring, true, address, label, func,
                                          user_data);
}

vsl_keyring_cookie *vsl_keyring_unsubscribe(vsl_keyring *keyring,
                                            const vsl_address *address,
                                            vsl_keyring_saved_func func,
                                            void *user_data, vsl_error **error)
{
        // The reverse of subscribing, with the same rules: it takes effect at once and is undone
        // if the write fails.
        ssize_t index = find_subscription(keyring, address);
        if (index < 0) {
                char text[VSL_ADDRESS_MAX_LENGTH];
                vsl_address_encode(address, text);
                vsl_set_error(error, &vsl_keyring_error,
                              VSL_KEYRING_ERROR_NOT_SUBSCRIBED,
                              "Not subscribed to %s", text);
                return nullptr;
        }

        // Kept for the change, should its write fail.
        vsl_keyring_subscription *s =
            subscription_array(keyring)[static_cast<size_t>(index)];
        // A copy, since the removal below frees the subscription together with its label.
        vsl_unique_ptr<char, vsl_free> label(vsl_strdup(s->label));
        remove_subscription(keyring, static_cast<size_t>(index));
        return record_subscription_change(keyring, false, address, label.get(),
                                          func, user_data);
}

// Saves the final state and then takes everything down. The order counts: queue the writes, cut
// the keyring off from timers and network, free what has work pending, and free the proof-of-work
// pool and the worker last.
void vsl_keyring_free(vsl_keyring *keyring)
{
        if (!keyring)
                return;

        // A message still waiting for its acknowledgement data would not be
        // saved, and its content would be deleted at the next start as
        // unused: it gets its data here instead, so that it survives.
        vsl_keyring_message *message, *tmp;
        vsl_list_for_each(message, &keyring->messages, link)
        {
                if (message->state !=
                    VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA)
                        continue;
                // Its result would come too late and would write into a message that is about to
                // be freed.
                if (message->crypto_cookie) {
                        vsl_crypto_cancel_task(message->crypto_cookie);
                        message->crypto_cookie = nullptr;
                }
                vsl_assert(
                    RAND_bytes(message->ackdata, sizeof message->ackdata) == 1);
                // Any state past the first will do for the snapshot to include the message; these
                // two say truthfully what it would wait for. Its times of 0 make it go on at once
                // after the next start.
                message->state =
                    message->to_key
                        ? VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT
                        : VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY;
        }

        // The writes in the queue are still carried out, and this last one
        // after them holds the final state.
        if (keyring->outgoings_cookie)
                vsl_store_cancel_task(keyring->outgoings_cookie);
        vsl_keyring_content_write *write, *next_write;
        vsl_list_for_each_safe(write, next_write, &keyring->content_writes,
                               link)
        {
                // Nobody is left to hear the report, and the record that it would come to is freed
                // below.
                vsl_store_cancel_task(write->store_cookie);
                vsl_list_remove(&write->link);
                vsl_free(write);
        }
        // No marking this time, as no callback will ask which messages this write held.
        vsl_blob *blob = outgoings_snapshot(keyring, false);
        vsl_store_save_outgoings(keyring_store(keyring), blob, nullptr,
                                 nullptr);
        vsl_blob_unref(blob);
        save_keys(keyring);
        // A write in the queue is carried out; only a change since needs
        // one more.
        if (keyring->subscriptions_cookie)
                vsl_store_cancel_task(keyring->subscriptions_cookie);
        if (keyring->subscriptions_dirty)
                vsl_store_save_subscriptions(
                    keyring_store(keyring),
                    subscription_records(keyring).data(),
                    n_subscriptions(keyring), nullptr, nullptr);

        // Timers and the listener go before the lists they walk are taken apart.
        vsl_main_context_remove_source(keyring->gc_source);
        vsl_main_context_remove_source(keyring->resend_source);
        vsl_main_context_remove_source(keyring->delivery_source);
        vsl_list_remove(&keyring->new_object_listener.link);

        // Messages go before the pubkey records, so that the references they hold through
        // trying_pubkey_blob are given back first.
        vsl_list_for_each_safe(message, tmp, &keyring->messages, link)
        {
                free_message(message);
        }

        vsl_keyring_pubkey_blob *record, *next_record;
        vsl_list_for_each_safe(record, next_record, &keyring->pubkey_blob_list,
                               link)
        {
                // Unlinked directly, without keeping the table in step, since it is freed right
                // after the loop.
                vsl_list_remove(&record->link);
                record->in_list = false;
                unref_pubkey_blob(record);
        }
        vsl_hash_table_free(keyring->pubkey_blob_table);

        vsl_keyring_task *task, *next_task;
        vsl_list_for_each_safe(task, next_task, &keyring->tasks, link)
        {
                // Cancels its pending work, which needs the worker and the pool to be there still.
                free_task(task);
        }

        vsl_keyring_received *received, *next_received;
        vsl_list_for_each_safe(received, next_received, &keyring->received,
                               link)
        {
                // The entries in "received.dat" are left as they are, which is how unfinished mail
                // is taken up again by vsl_keyring_load_store.
                free_received(received);
        }

        for (size_t i = 0; i < n_keys(keyring); i++)
                vsl_key_unref(key_array(keyring)[i]);
        vsl_buffer_destroy(&keyring->keys);
        // Contents still waiting for a write stay on disk: the next start
        // deletes those that the file it reads no longer names.
        vsl_buffer_destroy(&keyring->contents_to_delete);
        vsl_buffer_destroy(&keyring->contents_to_delete_in_write);

        vsl_keyring_subscription_change *change, *next_change;
        vsl_list_for_each_safe(change, next_change,
                               &keyring->subscription_changes, link)
        {
                // The caller may still hold the cookie; with this pointer cleared, cancelling it
                // later does not reach for the freed change.
                if (change->cookie)
                        change->cookie->subscription_change = nullptr;
                vsl_free(change->label);
                vsl_free(change);
        }
        for (size_t i = 0; i < n_subscriptions(keyring); i++)
                free_subscription(subscription_array(keyring)[i]);
        vsl_buffer_destroy(&keyring->subscriptions);
        vsl_hash_table_free(keyring->subscription_tags);

        // Both exist only if the keyring was started. They come last because the frees above
        // cancel work in them.
        if (keyring->pow)
                vsl_pow_free(keyring->pow);
        if (keyring->crypto)
                vsl_crypto_free(keyring->crypto);
        vsl_free(keyring);
}
