#ifndef VSL_STORE_H
#define VSL_STORE_H

#include "vsl-blob.h"
#include "vsl-error.h"
#include "vsl-load-keys.h"
#include "vsl-load-outgoings.h"
#include "vsl-load-subscriptions.h"
#include "vsl-netaddress.h"
#include "vsl-util.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The store keeps everything the daemon holds on disk: the data directory
// (network objects, outgoing message contents, "keys.dat",
// "outgoing-messages.dat", "subscriptions.dat", "addr-list.txt",
// "received.dat") and the maildir into which received messages are
// delivered.
//
// All writing, and all reading after start-up, happens in order on the store
// thread. The main thread only queues tasks; loads report back through an
// idle source of the default main context. Before vsl_store_start the
// start-up readers (vsl_store_for_each_*) read the stored state directly on
// the main thread; they must not be used once the thread runs.
//
// Every operation taking a store accepts null for the default store; with no
// default store set the process stops with "default store is missing".

struct vsl_key;
struct vsl_store;
struct vsl_store_cookie;

extern const vsl_error_domain vsl_store_error;

enum vsl_store_error {
        VSL_STORE_ERROR_INVALID_STORE_DIRECTORY = 0,
        VSL_STORE_ERROR_INVALID_MAILDIR = 1,
};

// How far the keyring got with a received msg or broadcast object listed
// in "received.dat".
enum vsl_store_received_state {
        // Not tried with the own keys yet, or decrypted and its mail not yet
        // in the maildir.
        VSL_STORE_RECEIVED_STATE_PENDING = 0,
        // Its mail is in the maildir; its acknowledgement has not gone out.
        VSL_STORE_RECEIVED_STATE_DELIVERED = 1,
};

// One known peer address as written to and read from "addr-list.txt".
struct vsl_store_addr {
        int64_t timestamp;
        uint32_t stream;
        uint64_t services;
        vsl_netaddress address;
};

// Receives the result of a load on the main thread. blob is null when the
// file could not be read; it is borrowed for the call, so a callee that
// keeps it takes its own reference.
using vsl_store_load_callback = void (*)(vsl_blob *blob, void *user_data);

// Receives the outcome of a queued write on the main thread: error is
// null once the file is written and synced, otherwise a file error that
// names the file and the reason (for example "No space left on
// device"); the error is lent for the call.
using vsl_store_write_callback = void (*)(const vsl_error *error,
                                          void *user_data);

// Per kept object file at start-up: its hash and expiry time.
using vsl_store_for_each_blob_func = void (*)(const uint8_t *hash,
                                              int64_t expires_time,
                                              void *user_data);
// Per kept public-key object at start-up, with the whole file as a blob
// that is valid for the call.
using vsl_store_for_each_pubkey_blob_func = void (*)(const uint8_t *hash,
                                                     int64_t expires_time,
                                                     vsl_blob *blob,
                                                     void *user_data);
// Per entry of "received.dat" at start-up.
using vsl_store_for_each_received_func =
    void (*)(const uint8_t *hash, int64_t expires_time,
             vsl_store_received_state state, void *user_data);
// Per valid line of the address list; addr is valid for the call only.
using vsl_store_for_each_addr_func = void (*)(const vsl_store_addr *addr,
                                              void *user_data);

// Lifecycle (main thread)

// Resolves and creates the data directory (store_directory, else
// $XDG_DATA_HOME/vossel, else $HOME/.local/share/vossel) with its "objects"
// and "outgoing" subdirectories, and the maildir (maildir, else
// $HOME/.maildir) with "new", "tmp" and "cur". Either argument may be null.
// The directories it makes are private to the user (0700; their parents
// get ordinary modes); existing ones keep their modes. Returns null with a
// vsl_store_error for unusable environment values, or a file error naming
// the directory when one cannot be created or this process cannot write
// into it.
vsl_store *vsl_store_new(const char *store_directory, const char *maildir,
                         vsl_error **error);

void vsl_store_set_default(vsl_store *store);
// The default store, or null when none is set.
vsl_store *vsl_store_get_default();

// The data directory with its trailing '/'. Owned by the store and valid
// until the store's path buffer is next used (any start-up reader).
const char *vsl_store_get_directory(vsl_store *store);

// With enabled, the mail of each list (a chan's messages, a subscription's
// broadcasts) goes into a Maildir++ folder of its own,
// "<maildir>/.BM-<address>/", made 0700 with its tmp, new and cur and an empty
// "maildirfolder" file on its first delivery; otherwise, as by default, into
// the maildir itself. Before vsl_store_start.
void vsl_store_set_list_folders(vsl_store *store, bool enabled);

// Starts the store thread; later calls do nothing.
void vsl_store_start(vsl_store *store);

// Stops the thread after it has carried out every queued task. Tasks of a
// store that never started are dropped. Reports not yet delivered are
// dropped with their cookies, and no callback runs afterwards; holders of
// cookies cancel them first. Clears the default store if it was this one.
void vsl_store_free(vsl_store *store);
using vsl_store_ptr = vsl_unique_ptr<vsl_store, vsl_store_free>;

// Queued operations (main thread). None waits for the work; blobs and keys
// handed over get their own reference, so the caller may drop its own.
//
// The writes that take a vsl_store_write_callback report their outcome
// through it; func may be null, and then the outcome is only logged (as it
// always is when a write fails) and null is returned. Otherwise the cookie
// stays valid until the callback has run or vsl_store_cancel_task was
// called. A failed write leaves the previous version of the file in place.

void vsl_store_save_blob(vsl_store *store, const uint8_t *hash, vsl_blob *blob);
// The callback runs later on the main thread with the object's bytes, or
// with null when it cannot be read. The cookie stays valid until the
// callback has run or vsl_store_cancel_task was called.
vsl_store_cookie *vsl_store_load_blob(vsl_store *store, const uint8_t *hash,
                                      vsl_store_load_callback func,
                                      void *user_data);
void vsl_store_delete_object(vsl_store *store, const uint8_t *hash);

vsl_store_cookie *vsl_store_save_message_content(vsl_store *store,
                                                 uint64_t content_id,
                                                 vsl_blob *blob,
                                                 vsl_store_write_callback func,
                                                 void *user_data);
vsl_store_cookie *vsl_store_load_message_content(vsl_store *store,
                                                 uint64_t content_id,
                                                 vsl_store_load_callback func,
                                                 void *user_data);
void vsl_store_delete_message_content(vsl_store *store, uint64_t content_id);

// Takes over addrs (allocated with vsl_alloc) and frees it when written.
void vsl_store_save_addr_list(vsl_store *store, vsl_store_addr *addrs,
                              size_t n_addrs);
// Writes "keys.dat" anew with every key. The sections read by
// vsl_store_for_each_key keep their order and whatever in them vossel does
// not write itself (other settings, unknown fields, keys that did not
// load); a section whose key is not in the array is written as it was
// read, unless it was forgotten. Keys that came from no section follow in
// array order.
vsl_store_cookie *vsl_store_save_keys(vsl_store *store, vsl_key *const *keys,
                                      size_t n_keys,
                                      vsl_store_write_callback func,
                                      void *user_data);
// The keys writes queued after this leave out the kept sections whose key
// had this address, so that a key taken away for good (a chan that was
// left) does not come back as the section it was read from.
void vsl_store_forget_key_section(vsl_store *store, const vsl_address *address);
// Writes "subscriptions.dat" anew with the n subscriptions, which are copied
// with their labels.
vsl_store_cookie *vsl_store_save_subscriptions(
    vsl_store *store, const vsl_store_subscription *subscriptions, size_t n,
    vsl_store_write_callback func, void *user_data);
// blob holds vsl_store_outgoing records back to back.
vsl_store_cookie *vsl_store_save_outgoings(vsl_store *store, vsl_blob *blob,
                                           vsl_store_write_callback func,
                                           void *user_data);
// Delivers a decrypted message into the maildir, or a chan's message into
// its folder (see vsl_store_set_list_folders). from_key may be null;
// from_address (at most 39 characters) is copied. A folder that cannot be
// made fails the write with a file error naming the directory or file.
vsl_store_cookie *vsl_store_save_message(vsl_store *store, int64_t timestamp,
                                         vsl_key *from_key,
                                         const char *from_address,
                                         vsl_key *to_key, vsl_blob *blob,
                                         vsl_store_write_callback func,
                                         void *user_data);
// Delivers into the maildir the notice that the message of the email
// `email_id` to `recipient` ("BM-" text, copied) was acknowledged, for the
// own key that sent it; subject holds the email's subject.
vsl_store_cookie *
vsl_store_save_delivery_notice(vsl_store *store, int64_t timestamp,
                               vsl_key *own_key, const char *recipient,
                               uint64_t email_id, vsl_blob *subject,
                               vsl_store_write_callback func, void *user_data);
// The same for the message of the received msg object `hash`: once the
// mail is in "new" and synced, the object is marked delivered in
// "received.dat" before func hears of it, so that no restart delivers it
// again.
vsl_store_cookie *vsl_store_save_received_message(
    vsl_store *store, const uint8_t *hash, int64_t timestamp, vsl_key *from_key,
    const char *from_address, vsl_key *to_key, vsl_blob *blob,
    vsl_store_write_callback func, void *user_data);

// Delivers the decrypted broadcast `plaintext` of the received broadcast
// object `hash` (may be null) as list mail (vsl_save_broadcast): from the
// subscribed address from_address ("BM-" text, copied), with from_key its
// key when known (may be null), under the subscription's label list_label
// (copied). Into the maildir, or into the broadcaster's folder with list
// folders on; marked delivered in "received.dat" once in "new", as
// vsl_store_save_received_message does.
vsl_store_cookie *vsl_store_save_received_broadcast(
    vsl_store *store, const uint8_t *hash, int64_t timestamp, vsl_key *from_key,
    const char *from_address, const char *list_label, vsl_blob *plaintext,
    vsl_store_write_callback func, void *user_data);

// "received.dat" lists the received msg and broadcast objects (by
// inventory hash) that the keyring has not finished with, so that a
// restart neither forgets nor repeats them: those not yet tried or
// delivered, and those delivered but not yet acknowledged. Objects absent
// from it are done with, except one of those types saved after its last
// write: a stop before the object's listing reached the file leaves it
// out, and the start-up scan lists it as pending (see
// vsl_store_for_each_pubkey_blob). With no file, nothing is taken up.
// Entries of objects that expired six hours ago or more are dropped when
// it is read, as their objects are gone by then.

// Lists the object as pending. The file is written and synced once no
// further addition is queued: a burst of arriving objects is listed with
// one write, before the store goes idle or delivers anything.
void vsl_store_add_received(vsl_store *store, const uint8_t *hash,
                            int64_t expires_time);
// Takes the object off the list. Written when the queue runs dry: losing
// a removal to a crash only means one more try after the restart. A
// delivered object stays listed as delivered while its file is not older
// than the list on disk, so that it cannot pass for one saved after it.
void vsl_store_remove_received(vsl_store *store, const uint8_t *hash);

// The callback runs later on the main thread, with null, once every task
// queued before this call has been carried out: what they wrote is then on
// disk. The cookie is held like a load's.
vsl_store_cookie *vsl_store_flush(vsl_store *store,
                                  vsl_store_load_callback func,
                                  void *user_data);

// Cancels a pending load, write or flush whose callback has not run yet:
// the callback will never run and the cookie is freed. A cancelled write
// is still carried out; only its report is dropped.
void vsl_store_cancel_task(vsl_store_cookie *cookie);

// Start-up readers (main thread, before vsl_store_start)

// Scans "objects": leftover ".tmp" files and objects expired six hours or
// more ago are deleted, names that are not 64 hex digits are ignored.
void vsl_store_for_each_blob(vsl_store *store,
                             vsl_store_for_each_blob_func func,
                             void *user_data);
// The same pass reads "received.dat" and lists as pending every msg or
// broadcast object it does not list whose file is not older than it: saved
// after the list's last write (the keyring lists an object before the
// network saves it), so not yet tried. vsl_store_for_each_received then reports
// them.
void vsl_store_for_each_pubkey_blob(vsl_store *store,
                                    vsl_store_for_each_pubkey_blob_func func,
                                    void *user_data);
// The three readers below leave a file that is there but cannot be read
// whole (not a regular file, not readable, a read error) as it is, and
// every later save of it then fails rather than replace it.
//
// Also keeps every section as it was read, for the next vsl_store_save_keys.
void vsl_store_for_each_key(vsl_store *store, vsl_load_keys_func func,
                            void *user_data);
void vsl_store_for_each_subscription(vsl_store *store,
                                     vsl_load_subscriptions_func func,
                                     void *user_data);
// Also deletes the content files that no loaded message refers to, unless
// the file could not be read whole.
void vsl_store_for_each_outgoing(vsl_store *store, vsl_load_outgoings_func func,
                                 void *user_data);
// The bytes of a message content file, or null (logged) when it cannot be
// read. Before vsl_store_start, like the loaders above; afterwards the
// contents come through vsl_store_load_message_content.
vsl_blob *vsl_store_read_message_content(vsl_store *store, uint64_t content_id);
void vsl_store_for_each_addr(vsl_store *store,
                             vsl_store_for_each_addr_func func,
                             void *user_data);
// Reads "received.dat"; a line that does not parse is logged and dropped.
void vsl_store_for_each_received(vsl_store *store,
                                 vsl_store_for_each_received_func func,
                                 void *user_data);

#endif
