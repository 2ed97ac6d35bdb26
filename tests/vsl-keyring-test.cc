/*
 * Runs store, network and keyring together inside the test process and checks what they write to
 * disk, log and hand to the network. The seed functions write a data directory before a node opens
 * it, and node wires the components up on the default main loop. The fixture puts a test clock on
 * that loop, drives it with run_until until a condition holds, and builds the encrypted objects
 * that other clients would send. Destroying a node and making another over the same directory
 * stands for a stop and a restart. Many tests break a file on purpose, by putting a directory in
 * its way, to see what the keyring undoes.
 */
#include "vsl-keyring.h"

#include "vsl-broadcast-vectors.h"
#include "vsl-crypto.h"
#include "vsl-ecc.h"
#include "vsl-error.h"
#include "vsl-load-keys.h"
#include "vsl-load-outgoings.h"
#include "vsl-load-subscriptions.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-network.h"
#include "vsl-pow.h"
#include "vsl-proto.h"
#include "vsl-store.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace
{

using bytes = std::vector<uint8_t>;

// The longest wait in milliseconds for work that needs no proof of work at full difficulty. It is
// a limit and not a delay: a wait ends as soon as its condition holds.
constexpr int quick_ms = 10000;
// Real proof of work at the network's difficulty takes seconds per object.
constexpr int pow_ms = 180000;

using key_ptr = vsl_key_ptr;

void append(bytes &out, const uint8_t *data, size_t n)
{
        out.insert(out.end(), data, data + n);
}

// The store thread logs its writes ("Saving keys") whenever it gets to
// them; what is left is what the keyring said.
std::string without_store_lines(const std::string &lines)
{
        std::stringstream in(lines);
        std::string line, out;
        // getline drops the line feed, so it is put back. Text that holds nothing but store lines
        // comes out empty, which is what the getpubkey test compares with when it expects silence.
        while (std::getline(in, line))
                if (line.find("] Saving ") == std::string::npos)
                        out += line + "\n";
        return out;
}

// The records of a keyring list, in order.
template <typename T> std::vector<T *> entries(vsl_list *list)
{
        // The pointers are to the keyring's own records and last only as long as it keeps them, so
        // a list should be fetched again after the main loop has run.
        std::vector<T *> out;
        T *e;
        vsl_list_for_each(e, list, link)
        {
                out.push_back(e);
        }
        return out;
}

// Keys made on the test's thread.
class key_maker
{
      public:
        // Both private halves come fresh from RAND_bytes, so two calls give unrelated addresses.
        // The default difficulty of 1000 and 1000 is the one that these tests check as the
        // network's own; a key made with 1 and 1 takes objects whose nonce set_nonce finds almost
        // at once.
        key_ptr own(int version, int per_byte = 1000, int extra_bytes = 1000,
                    const char *label = "test key", int stream = 1)
        {
                uint8_t signing[32], encryption[32];
                EXPECT_EQ(RAND_bytes(signing, 32), 1);
                EXPECT_EQ(RAND_bytes(encryption, 32), 1);
                vsl_key_params p{};
                // Names the groups of fields filled in below. The two proof-of-work numbers share
                // one flag, and both private keys share another.
                p.flags = VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_VERSION |
                          VSL_KEY_PARAM_STREAM | VSL_KEY_PARAM_POW_DIFFICULTY |
                          VSL_KEY_PARAM_LABEL;
                p.version = version;
                p.stream = stream;
                p.private_signing_key = signing;
                p.private_encryption_key = encryption;
                p.pow_per_byte = per_byte;
                p.pow_extra_bytes = extra_bytes;
                p.label = label;
                return key_ptr(vsl_key_new(ecc.get(), &p));
        }

        // What a node knows of a correspondent: the same address without the private halves. A
        // node seeded with it can send to the key but not from it.
        key_ptr public_only(const vsl_key *key, int per_byte = -1)
        {
                return vsl_test_public_key(ecc.get(), key, per_byte);
        }

        // The 64-byte wire forms of the key's two public keys.
        bytes wire_keys(const vsl_key *key)
        {
                // The signing key comes first and the encryption key second, 64 bytes each, so the
                // result is 128 bytes. Starting at k + 1 leaves out the byte that tells the form
                // of the point, which the wire format does not carry.
                uint8_t k[VSL_ECC_PUBLIC_KEY_SIZE];
                bytes out;
                vsl_ecc_get_pub_key(ecc.get(), key->signing_key, k);
                append(out, k + 1, 64);
                vsl_ecc_get_pub_key(ecc.get(), key->encryption_key, k);
                append(out, k + 1, 64);
                return out;
        }

        // The same key, disabled, as a keys file can hold it.
        key_ptr disabled(const vsl_key *key)
        {
                // The flag is cleared on a copy, so the key passed in stays enabled for other uses
                // in the test.
                vsl_key *copy = vsl_key_copy(key);
                copy->enabled = false;
                return key_ptr(copy);
        }

        // A chan's key as "keys.dat" holds it: any key pair, marked.
        key_ptr chan(int per_byte = 1000, int extra_bytes = 1000)
        {
                // The key from own is a temporary that lives until the end of this statement, long
                // enough to be copied. The mark is then set on the copy.
                vsl_key *copy = vsl_key_copy(
                    own(4, per_byte, extra_bytes, "[chan] test").get());
                copy->chan = true;
                return key_ptr(copy);
        }

        vsl_ecc *get() { return ecc.get(); }

      private:
        vsl_ecc_ptr ecc{vsl_ecc_new()};
};

// Carries out the writes that `queue` asks of a store of its own over a
// data directory.
void seed_store(const std::string &data, const std::string &mail,
                const std::function<void(vsl_store *)> &queue)
{
        vsl_store *store = vsl_store_new(data.c_str(), mail.c_str(), nullptr);
        ASSERT_NE(store, nullptr);
        queue(store);
        // The queue is filled before the thread starts, and callers open the files straight after
        // this function returns, so freeing the store has to see the queued writes through first.
        vsl_store_start(store);
        vsl_store_free(store);
}

// Writes "keys.dat" of a data directory.
void seed_keys(const std::string &data, const std::string &mail,
               std::vector<vsl_key *> keys)
{
        seed_store(data, mail, [&](vsl_store *store) {
                // The pointers only have to last until seed_store returns, since the store is
                // freed by then. No callback is given because nobody waits for the answer.
                vsl_store_save_keys(store, keys.data(), keys.size(), nullptr,
                                    nullptr);
        });
}

// Writes "outgoing-messages.dat" of a data directory, and with `content`
// a content file holding it for each record.
void seed_outgoings(const std::string &data, const std::string &mail,
                    const std::vector<vsl_store_outgoing> &records,
                    const char *content = nullptr)
{
        seed_store(data, mail, [&](vsl_store *store) {
                vsl_blob *blob = vsl_blob_new(
                    records.data(), records.size() * sizeof records[0]);
                vsl_store_save_outgoings(store, blob, nullptr, nullptr);
                // The write is only queued at this point, so the store must hold a reference of
                // its own when this one is dropped.
                vsl_blob_unref(blob);
                // Without content the records name content files that do not exist. That is how a
                // test makes a node restore messages it has to give up.
                if (!content)
                        return;
                blob = vsl_blob_new(content, strlen(content));
                for (const vsl_store_outgoing &r : records)
                        vsl_store_save_message_content(store, r.content_id,
                                                       blob, nullptr, nullptr);
                vsl_blob_unref(blob);
        });
}

// Reads the file with the program's own loader. The store writes a ".tmp" file and renames it into
// place, so polling this while a node runs sees either the old list or the new one, not half of
// one. No file at all gives an empty list, the same as a file without records.
std::vector<vsl_store_outgoing> read_outgoings(const std::string &data)
{
        std::vector<vsl_store_outgoing> out;
        FILE *f = fopen((data + "/outgoing-messages.dat").c_str(), "r");
        if (!f)
                return out;
        vsl_load_outgoings(
            f,
            [](const vsl_store_outgoing *o, void *user_data) {
                    static_cast<std::vector<vsl_store_outgoing> *>(user_data)
                        ->push_back(*o);
            },
            &out);
        fclose(f);
        return out;
}

// With the error code passed in, a directory that does not exist gives an empty iteration instead
// of an exception, so it counts as 0. Tests rely on this when they count mails before any was
// delivered.
int count_files(const std::string &dir)
{
        int n = 0;
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(dir, ec)) {
                (void)e;
                n++;
        }
        return n;
}

// The name is the identifier as 16 hexadecimal digits, so content 7 is
// "/outgoing/0000000000000007" below the data directory. With its ending NUL that takes 27 of the
// 32 bytes.
std::string content_file(const std::string &data, uint64_t id)
{
        char name[32];
        snprintf(name, sizeof name, "/outgoing/%016lx", id);
        return data + name;
}

// One daemon's worth of components on the default main loop: store,
// network and keyring over their own directories, in the daemon's order
// of start-up.
struct node {
        std::string data, mail;
        vsl_store *store = nullptr;
        vsl_network *nw = nullptr;
        vsl_keyring *keyring = nullptr;
        // Stays 0 unless the node was asked to listen; a second node takes it as its peer_port.
        uint16_t port = 0;
        // Every object that the network announced as new, copied by object_cb in order of arrival:
        // those a test adds as well as those the keyring sends. Tests that restart a node count on
        // objects loaded from the store not turning up here, so the list shows what went out since
        // the start.
        std::vector<bytes> objects;
        vsl_listener listener;

        // before_start runs once everything is loaded, just before the
        // store thread starts to carry out the queued work.
        node(const vsl_test_tmpdir &dir, bool listen = false,
             uint16_t peer_port = 0,
             std::function<void(node &)> before_start = nullptr)
            : data(dir.file("data")), mail(dir.file("mail"))
        {
                store = vsl_store_new(data.c_str(), mail.c_str(), nullptr);
                nw = vsl_network_new(false);
                vsl_network_set_store(nw, store);
                // Keeps the node to the addresses given below, all on loopback, so that a test
                // talks to its own peer only.
                vsl_network_set_only_use_explicit_addresses(nw, true);
                if (listen) {
                        // Port 0 lets the system choose a free port, so parallel runs do not
                        // collide. The real number is read back from the one listening socket in
                        // the list.
                        EXPECT_TRUE(vsl_network_add_listen_address(
                            nw, "127.0.0.1:0", nullptr));
                        auto *ls =
                            vsl_container_of(nw->listen_sockets.next,
                                             vsl_network_listen_socket, link);
                        port = ls->address.port;
                }
                if (peer_port) {
                        std::string a =
                            "127.0.0.1:" + std::to_string(peer_port);
                        EXPECT_TRUE(vsl_network_add_peer_address(nw, a.c_str(),
                                                                 nullptr));
                }
                keyring = vsl_keyring_new(nw);
                listener.notify = object_cb;
                vsl_signal_add(vsl_network_get_new_object_signal(nw),
                               &listener);
                // Loading happens on this thread: once vsl_keyring_load_store returns, saved
                // messages are already in the keyring's list. Tests therefore look at a new node's
                // messages and their states without running the loop first.
                vsl_keyring_start(keyring);
                vsl_network_load_store(nw, false);
                vsl_keyring_load_store(keyring);
                if (before_start)
                        before_start(*this);
                vsl_store_start(store);
        }
        ~node()
        {
                // Taken down in the reverse of the order of use: the keyring works through the
                // network, and the network through the store. The listener leaves the signal's
                // list before the network that owns the signal goes. The store goes last, and
                // writes queued before the stop are still carried out, which the restart tests
                // depend on.
                vsl_keyring_free(keyring);
                vsl_list_remove(&listener.link);
                vsl_network_free(nw);
                vsl_store_free(store);
        }

        static bool object_cb(vsl_listener *l, void *data)
        {
                // The node is found from the address of its listener member, so a node must not be
                // moved or copied once built. Tests that replace one hold it in a unique_ptr.
                auto *self = vsl_container_of(l, node, listener);
                auto *blob = static_cast<vsl_blob *>(data);
                self->objects.emplace_back(blob->data, blob->data + blob->size);
                return true;
        }

        void add(const bytes &object)
        {
                // Skipping validation lets tests add objects with an unsolved nonce or a broken
                // header. The listeners have run by the time this returns, so the effect of an
                // acknowledgement or a pubkey can be checked on the next line.
                vsl_network_add_object_from_data(
                    nw, object.data(), object.size(),
                    VSL_NETWORK_SKIP_VALIDATION, "test");
        }

        std::vector<vsl_keyring_message *> messages()
        {
                return entries<vsl_keyring_message>(&keyring->messages);
        }

        // Gives null past the end, so a wait can ask about a message before it exists or after it
        // is gone.
        vsl_keyring_message *message(size_t i = 0)
        {
                auto all = messages();
                return i < all.size() ? all[i] : nullptr;
        }

        bool in_state(vsl_keyring_message_state state, size_t i = 0)
        {
                vsl_keyring_message *m = message(i);
                return m && m->state == state;
        }

        // Exactly n messages, all sent and waiting for acknowledgements.
        bool all_awaiting_acknowledgement(size_t n)
        {
                std::vector<vsl_keyring_message *> all = messages();
                // The count has to be compared as well, because all_of holds for an empty list.
                return all.size() == n &&
                       std::all_of(all.begin(), all.end(), [](auto *m) {
                               return m->state ==
                                      VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT;
                       });
        }

        // The keys are kept as pointers in a byte buffer, so its length in bytes is divided by the
        // size of a pointer.
        size_t n_keys() { return keyring->keys.length / sizeof(vsl_key *); }
        vsl_key *key(size_t i)
        {
                return reinterpret_cast<vsl_key **>(keyring->keys.data)[i];
        }
        // Returns the keyring's current record for the address, or null. The keyring may replace a
        // record by a changed copy, so look it up again after anything that alters the key.
        vsl_key *find_key(const vsl_address *address)
        {
                for (size_t i = 0; i < n_keys(); i++)
                        if (vsl_address_equal(&key(i)->address, address))
                                return key(i);
                return nullptr;
        }

        // Objects of one type that went into the network.
        std::vector<bytes> objects_of_type(uint32_t type)
        {
                // The numbers used in the tests are 0 for getpubkey, 1 for pubkey and 2 for msg.
                // Objects whose header does not parse are left out.
                std::vector<bytes> out;
                for (const bytes &o : objects) {
                        vsl_proto_object_header h;
                        if (vsl_proto_get_object_header(
                                o.data(), static_cast<uint32_t>(o.size()),
                                &h) >= 0 &&
                            h.type == type)
                                out.push_back(o);
                }
                return out;
        }

        // Lists the pubkey index in its own order, in which the records of one address stand
        // together.
        std::vector<vsl_keyring_pubkey_blob *> records()
        {
                return entries<vsl_keyring_pubkey_blob>(
                    &keyring->pubkey_blob_list);
        }
};

// Queues one message per recipient, all sharing one content. The blob is released right after the
// call, so the keyring has to keep its own reference. On refusal it returns false, and error tells
// why if the caller passed one.
bool send(node &n, const vsl_key *from, std::vector<vsl_address> to,
          const std::string &content, vsl_error **error = nullptr)
{
        vsl_blob *blob = vsl_blob_new(content.data(), content.size());
        bool ok = vsl_keyring_send_message(n.keyring, &from->address, to.data(),
                                           static_cast<int>(to.size()), 1, blob,
                                           error);
        vsl_blob_unref(blob);
        return ok;
}

// Fills in a nonce meeting the given difficulty, or with `meet` false one
// that fails it while meeting 1 trial per byte.
void set_nonce(bytes &object, int64_t now, int per_byte, int extra_bytes,
               bool meet = true)
{
        uint8_t initial[VSL_PROTO_SHA512_SIZE];
        // The first 8 bytes are the nonce itself, so the hash covers only what follows them. The
        // next 8 are the expiry time, read below.
        vsl_proto_sha512(object.data() + 8, object.size() - 8, initial);
        int64_t expires = static_cast<int64_t>(vsl_proto_get_64(&object[8]));
        // The difficulty depends on how long the object still has to live, so now must come from
        // the test clock that the node under test uses too.
        int remaining = static_cast<int>(expires - now);
        uint64_t target =
            vsl_pow_calculate_target(object.size(), meet ? per_byte : 1,
                                     meet ? extra_bytes : 1, remaining);
        uint64_t nonce = 0;
        // Each search goes on after the last nonce found; starting at the same place would find
        // the same nonce for ever. With meet true the first hit is enough. With meet false the
        // target is the easy one, and the loop goes on until a hit fails the real demand, so the
        // object is valid in every way but this.
        for (uint64_t start = 0;; start = nonce + 1) {
                ASSERT_TRUE(vsl_pow_search(VSL_POW_PATH_SCALAR, initial, target,
                                           start, 1, 1u << 30, &nonce));
                vsl_proto_put_64(object.data(), nonce);
                if (meet || !vsl_pow_check(object.data(), object.size(),
                                           per_byte, extra_bytes, remaining))
                        return;
        }
}

// What a wait for saved emails answered.
struct wait_result {
        bool called = false;
        bool failed = false;
        std::string message;
};

// Records the answer of a wait. A second answer fails the test, since callers are promised exactly
// one; a null error means that everything was written.
void wait_cb(const vsl_error *error, void *user_data)
{
        auto *r = static_cast<wait_result *>(user_data);
        EXPECT_FALSE(r->called) << "wait answered twice";
        r->called = true;
        r->failed = error != nullptr;
        if (error)
                r->message = error->message;
}

// Gives each test its own clock and key maker, and the helpers that run the main loop and build
// objects. The test's nodes are locals of the test body, so they are gone before TearDown takes
// the clock away.
class VslKeyringTest : public ::testing::Test
{
      protected:
        // Installed before any node exists, because the nodes take the time from the default main
        // context.
        void SetUp() override { clock.install(vsl_main_context_get_default()); }
        void TearDown() override
        {
                clock.uninstall(vsl_main_context_get_default());
        }

        // With `ticking` set, each iteration moves the monotonic clock by a
        // second, so that the network's delayed announcements (one to three
        // minutes) go out without moving the wall clock that expiry and
        // proof of work are measured by.
        bool run_until(std::function<bool()> predicate, int ms = quick_ms)
        {
                // The null context is the default one, on which the nodes live. The predicate is
                // evaluated over and over, so it should be cheap, and settle makes use of this to
                // count iterations.
                return vsl_test_run_until(
                    nullptr,
                    [&] {
                            if (ticking)
                                    clock.monotonic += 1000000;
                            return predicate();
                    },
                    ms);
        }

        // Sends an email and runs until the keyring's wait for it to be on
        // disk has answered into r; false if either fails.
        bool send_and_wait(node &n, const vsl_key *from,
                           std::vector<vsl_address> to,
                           const std::string &content, wait_result &r)
        {
                // A write that fails still returns true here: the wait was answered, and r.failed
                // and r.message say how. Callers have to check both.
                if (!send(n, from, std::move(to), content))
                        return false;
                vsl_keyring_when_saved(n.keyring, wait_cb, &r);
                return run_until([&] { return r.called; });
        }

        // Only needed where two nodes talk to each other. A test with one node moves the clock
        // itself with the advance functions.
        bool ticking = false;

        // A few iterations for work that is already queued.
        void settle()
        {
                // Ends after about 50 iterations or 200 milliseconds, whichever comes first, and
                // ignores the result. Its use is to give something unwanted time to happen before
                // a test checks that it did not.
                int i = 0;
                run_until([&] { return ++i > 50; }, 200);
        }

        // The blob that a crypto worker of the test's own makes: `submit`
        // hands the request to it with blob_cb and the output.
        template <typename Submit> bytes from_worker(Submit submit)
        {
                // The worker answers through the main loop, so the loop runs until blob_cb has
                // filled out. An empty blob would look like no answer. The worker is freed before
                // out is returned, so that nothing can write to it any more.
                vsl_crypto *crypto = vsl_crypto_new();
                bytes out;
                submit(crypto, &out);
                EXPECT_TRUE(run_until([&] { return !out.empty(); }));
                vsl_crypto_free(crypto);
                return out;
        }
        static void blob_cb(vsl_blob *blob, void *user_data)
        {
                // The bytes are copied because the blob belongs to the caller of this callback.
                static_cast<bytes *>(user_data)->assign(
                    blob->data, blob->data + blob->size);
        }

        // The object of a msg whose plaintext is `plaintext`.
        bytes make_msg(vsl_key *from, vsl_key *to, const bytes &plaintext)
        {
                // The content is released only after from_worker has returned, when the worker is
                // done with it. The object still needs a nonce that the recipient takes, which
                // msg_object adds.
                vsl_blob *content =
                    vsl_blob_new(plaintext.data(), plaintext.size());
                bytes out = from_worker([&](vsl_crypto *crypto, bytes *o) {
                        vsl_crypto_create_msg_blob(crypto, clock.wall, from, to,
                                                   content, blob_cb, o);
                });
                vsl_blob_unref(content);
                return out;
        }

        // The pubkey object of `key` as its owner publishes it now.
        bytes make_pubkey(const vsl_key *key)
        {
                // The send time is set on a copy, so the caller's key is unchanged and can be
                // published again at another time.
                vsl_key *copy = vsl_key_copy(key);
                copy->last_pubkey_send_time = clock.wall;
                bytes out = from_worker([&](vsl_crypto *crypto, bytes *o) {
                        vsl_crypto_create_pubkey_blob(crypto, copy, blob_cb, o);
                });
                vsl_key_unref(copy);
                return out;
        }

        // A msg plaintext from `from` (a key this test made) for the ripe.
        bytes plaintext(vsl_key *from, const uint8_t *destination_ripe,
                        const bytes &ack, const std::string &text = "hello",
                        uint64_t stream = 1, int version = -1)
        {
                // A negative version stands for the sender's own. Passing another one lets a test
                // claim a version, such as 0 or 256, that no key of the sender has.
                uint64_t v = version < 0 ? from->address.version : version;
                // The fields follow the order of the wire format and must not be rearranged:
                // version, stream, behaviour bits, the two public keys, the demanded difficulty,
                // the destination, then encoding, text and acknowledgement, the last two each with
                // their length in front.
                bytes p;
                vsl_test_append_var_int(p, v);
                vsl_test_append_var_int(p, stream);
                // The behaviour bits take four bytes, here with only the lowest set. A post to a
                // chan is checked further down to carry 0 in this place.
                vsl_test_append_be(p, 1, 4);
                bytes wire = keys.wire_keys(from);
                append(p, wire.data(), wire.size());
                // Only versions above 2 carry a difficulty, so a text that claims version 0 goes
                // without these two numbers and one that claims 256 has them.
                if (v > 2) {
                        vsl_test_append_var_int(p, 1000);
                        vsl_test_append_var_int(p, 1000);
                }
                // The ripe of the key that the text is meant for. A value that differs from the
                // key it is encrypted to makes the message look forwarded.
                append(p, destination_ripe, 20);
                vsl_test_append_var_int(p, 1);
                vsl_test_append_var_int(p, text.size());
                append(p, reinterpret_cast<const uint8_t *>(text.data()),
                       text.size());
                vsl_test_append_var_int(p, ack.size());
                append(p, ack.data(), ack.size());
                return p;
        }

        // An embedded acknowledgement: an "object" command around a msg
        // object with a 32-byte body.
        bytes ack_command(size_t length = 0, uint8_t seed = 0xa0)
        {
                // The object header takes 22 bytes and the body 32, and the command header in
                // front adds 24, so the whole command is 78 bytes. It expires an hour from the
                // test clock's present.
                bytes object =
                    vsl_test_object_header(clock.wall + 3600, 2, 1, 1);
                // The body counts up from the seed, so different seeds make different objects that
                // a test can tell apart: 0x10 gives 0x10 to 0x2f, and 0x40 gives 0x40 to 0x5f.
                for (int i = 0; i < 32; i++)
                        object.push_back(static_cast<uint8_t>(seed + i));
                vsl_buffer buf;
                vsl_buffer_init(&buf);
                vsl_proto_begin_command(&buf, "object");
                vsl_buffer_append(&buf, object.data(), object.size());
                vsl_proto_end_command(&buf, 0);
                bytes out(buf.data, buf.data + buf.length);
                vsl_buffer_destroy(&buf);
                // A length other than 0 cuts the finished command. 23 bytes leave it one short of
                // a full command header.
                if (length)
                        out.resize(length);
                return out;
        }

        // An embedded acknowledgement whose object the network accepts.
        bytes acceptable_ack(uint8_t seed = 0xa0)
        {
                // The object starts after the 24 bytes of the command header. Its nonce is solved
                // at the difficulty of 1000 and 1000 and written back in place, which works
                // because solving does not change the size.
                bytes ack = ack_command(0, seed);
                bytes object(ack.begin() + 24, ack.end());
                set_nonce(object, clock.wall, 1000, 1000);
                std::copy(object.begin(), object.end(), ack.begin() + 24);
                return ack;
        }

        // The msg object from `from` to `to`, with a nonce that `to` takes.
        bytes msg_object(vsl_key *from, vsl_key *to, const bytes &plain,
                         bool meet = true)
        {
                // The nonce has to be found last, since it covers all the other bytes of the
                // object. It meets the recipient's own demand, or with meet false fails just that.
                bytes object = make_msg(from, to, plain);
                set_nonce(object, clock.wall, to->pow_per_byte,
                          to->pow_extra_bytes, meet);
                return object;
        }

        // The same for a message to `to` itself with the given
        // acknowledgement and text.
        bytes message_to(vsl_key *from, vsl_key *to, const bytes &ack,
                         const char *text)
        {
                // The ripe inside the plaintext is that of the key it is encrypted to, so the
                // message passes the check against forwarding.
                return msg_object(from, to,
                                  plaintext(from, to->address.ripe, ack, text));
        }

        vsl_test_clock clock;
        key_maker keys;
};

// ------------------------------------------------------------------
// Two daemons over loopback

TEST_F(VslKeyringTest, MessageTravelsToVersion4AndVersion3RecipientsAndIsAcked)
{
        // Declared first, so it is there before either node logs anything. It collects the lines
        // of both, which is why the counts at the end cover the two daemons together.
        vsl_test_log_capture log;
        // The nodes announce objects to each other with a delay of minutes, which would outlast
        // the waits below without a moving clock.
        ticking = true;
        vsl_test_tmpdir dir_a, dir_b;
        key_ptr a = keys.own(4, 1000, 1000, "alice");
        key_ptr b4 = keys.own(4, 1000, 1000, "bob four");
        key_ptr b3 = keys.own(3, 1000, 1000, "bob three");
        seed_keys(dir_a.file("data"), dir_a.file("mail"), {a.get()});
        seed_keys(dir_b.file("data"), dir_b.file("mail"), {b4.get(), b3.get()});

        // The listening node has to come first, as its port is known only once it is built and the
        // other node connects to it.
        node b(dir_b, true);
        node na(dir_a, false, b.port);
        ASSERT_EQ(na.n_keys(), 1u);
        ASSERT_EQ(b.n_keys(), 2u);

        ASSERT_TRUE(send(na, a.get(), {b4->address, b3->address},
                         "Subject:hi\nBody:hello bob"));
        ASSERT_EQ(na.messages().size(), 2u);
        // The two messages are one email and share its content file, which may go only when both
        // have been acknowledged.
        uint64_t content_id = na.message()->content_id;
        EXPECT_EQ(na.message(1)->content_id, content_id);

        // Acknowledgement data are drawn in the background. Before both messages have left this
        // state, comparing the two would say nothing.
        ASSERT_TRUE(run_until([&] {
                return !na.in_state(
                           VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA) &&
                       !na.in_state(
                           VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA, 1);
        }));
        // The data must differ, because they are all that tells which recipient an arriving
        // acknowledgement belongs to.
        EXPECT_NE(memcmp(na.message()->ackdata, na.message(1)->ackdata, 32), 0);

        // B answers both requests; A builds and sends both messages; B
        // delivers them and sends the acknowledgements back.
        ASSERT_TRUE(run_until([&] { return na.messages().empty(); }, pow_ms));
        EXPECT_TRUE(run_until([&] {
                return !std::filesystem::exists(
                    content_file(na.data, content_id));
        }));
        EXPECT_TRUE(
            run_until([&] { return count_files(b.mail + "/new") == 2; }));

        // Both sides learned the other's keys.
        EXPECT_NE(na.find_key(&b4->address), nullptr);
        // Alice's node knew only the addresses at first. It learned the keys from the pubkey
        // objects that answered its requests.
        EXPECT_NE(na.find_key(&b3->address), nullptr);
        // Nobody sent a pubkey for alice: her public keys travel inside the messages, and the
        // other node takes them from there.
        EXPECT_TRUE(run_until([&] { return b.find_key(&a->address); }));
        EXPECT_TRUE(read_outgoings(na.data).empty() ||
                    run_until([&] { return read_outgoings(na.data).empty(); }));

        std::string text = log.text();
        for (const char *line : {
                 "Doing proof-of-work calculation to send getpubkey command",
                 "Finished calculating proof-of-work for getpubkey. Nonce is ",
                 "Doing proof-of-work calculation to send pubkey command",
                 "Finished calculating proof-of-work for pubkey command. "
                 "Nonce is ",
                 "Doing proof-of-work calculation for acknowledgement data",
                 "Finished calculating proof-of-work for acknowledgement "
                 "data. Nonce is ",
                 "Doing proof-of-work calculation for msg",
                 "Finished calculating proof-of-work for msg. Nonce is ",
             }) {
                // Each step happens once per recipient, so each line comes twice. A higher count
                // would mean that work was repeated, a lower one that a step was shared or
                // skipped.
                SCOPED_TRACE(line);
                EXPECT_EQ(vsl_test_count(text, line), 2) << text;
        }
        EXPECT_EQ(
            vsl_test_count(
                text, "Generating pubkey command for the key \"bob four\""),
            1);
        EXPECT_EQ(
            vsl_test_count(
                text, "Generating pubkey command for the key \"bob three\""),
            1);
        EXPECT_EQ(vsl_test_count(text, "Accepted message from " +
                                           vsl_test_address_text(&a->address) +
                                           "\n"),
                  2);
        // Each acknowledgement names the recipient and the email, as its
        // queueing did.
        char id[17];
        // The log writes the identifier as 16 hexadecimal digits, as the name of the content file
        // does.
        snprintf(id, sizeof id, "%016" PRIx64, content_id);
        for (const vsl_key *to : {b4.get(), b3.get()}) {
                std::string names = vsl_test_address_text(&to->address) +
                                    " (email " + id + ", sent by " +
                                    vsl_test_address_text(&a->address) + ")\n";
                EXPECT_EQ(vsl_test_count(text, "New message to " + names), 1);
                EXPECT_EQ(
                    vsl_test_count(text, "Received acknowledgement for message "
                                         "from " +
                                             names),
                    1);
        }
}

// ------------------------------------------------------------------
// Received msg objects

// Reads the log as it grows: each call returns what came since the last.
class log_reader
{
      public:
        // Holds a reference, so the capture has to outlive the reader. A new reader starts at the
        // beginning of the log.
        explicit log_reader(vsl_test_log_capture &log) : log(log) {}
        std::string next()
        {
                std::string t = log.text();
                // Taking the smaller of the two keeps substr from throwing if the text should ever
                // be shorter than what was read before.
                std::string out = t.substr(std::min(seen, t.size()));
                seen = t.size();
                return out;
        }

      private:
        vsl_test_log_capture &log;
        size_t seen = 0;
};

TEST_F(VslKeyringTest, ReceivedMessagesAreCheckedDeliveredAndAcknowledged)
{
        vsl_test_log_capture log;
        log_reader reader(log);
        vsl_test_tmpdir dir;
        // Low difficulties keep the nonces of the test's objects cheap.
        key_ptr bob = keys.own(4, 1, 1, "bob");
        key_ptr other = keys.own(4, 1, 1, "other");
        key_ptr off = keys.disabled(keys.own(4, 1, 1, "off").get());
        // The one key here with a demand of 1000 and 1000, so that a nonce can meet 1 trial per
        // byte and still fail it.
        key_ptr hard = keys.own(4, 1000, 1000, "hard");
        key_ptr sender = keys.own(4, 1000, 1000, "sender");
        // The sender's key is left out on purpose: the node has to learn it from the first
        // message.
        seed_keys(dir.file("data"), dir.file("mail"),
                  {bob.get(), other.get(), off.get(), hard.get()});
        node b(dir);
        std::string sender_text = vsl_test_address_text(&sender->address);
        std::string new_dir = b.mail + "/new";

        auto msg_to = [&](vsl_key *to, const bytes &plain, bool meet = true) {
                return msg_object(sender.get(), to, plain, meet);
        };
        // An object stays in the received list until the keyring is done with it, so an empty list
        // means that it was delivered or refused for good.
        auto deliver = [&](const bytes &object) {
                b.add(object);
                EXPECT_TRUE(run_until(
                    [&] { return vsl_list_empty(&b.keyring->received); }));
        };

        bytes ack = acceptable_ack();
        // What the node should hand to the network: the object inside the command, without the 24
        // bytes of command header.
        bytes ack_object(ack.begin() + 24, ack.end());

        // Junk first: none of it may keep the next message from arriving.
        bytes junk_header = {0, 0, 0};
        bytes short_msg = vsl_test_object_header(clock.wall + 3600, 2, 1, 1);
        // Copied before the extra byte is added to short_msg further down. The 32 bytes of 0x55
        // that follow give it the size of an acknowledgement that answers no message of this node.
        bytes unmatched_ack = short_msg;
        for (int i = 0; i < 32; i++)
                unmatched_ack.push_back(0x55);
        short_msg.push_back(7);
        for (const bytes &o : {junk_header, short_msg, unmatched_ack}) {
                vsl_network_add_object_from_data(b.nw, o.data(), o.size(),
                                                 VSL_NETWORK_SKIP_VALIDATION,
                                                 "test");
                EXPECT_TRUE(run_until(
                    [&] { return vsl_list_empty(&b.keyring->received); }));
        }
        // Reading the log here also moves the reader past the lines about the junk, so the next
        // check sees only its own.
        EXPECT_EQ(reader.next().find("Accepted"), std::string::npos);

        // Accepted: delivered, acknowledged, sender learned.
        deliver(
            msg_to(bob.get(), plaintext(sender.get(), bob->address.ripe, ack)));
        EXPECT_TRUE(run_until([&] { return count_files(new_dir) == 1; }));
        EXPECT_TRUE(run_until([&] { return b.find_key(&sender->address); }));
        // The acknowledgement is sent by adding the embedded object to the network unchanged, so
        // it must be found byte for byte.
        EXPECT_NE(std::find(b.objects.begin(), b.objects.end(), ack_object),
                  b.objects.end());
        EXPECT_NE(
            reader.next().find("Accepted message from " + sender_text + "\n"),
            std::string::npos);
        // Counted now that the sender has been learned, to compare with at the end, when many more
        // messages from the same sender have come.
        size_t n_keys = b.n_keys();
        EXPECT_FALSE(vsl_key_has_private(b.find_key(&sender->address)));

        struct {
                const char *name;
                vsl_key *to;
                bytes plain;
                // False gives the object a nonce that falls short of the recipient's demand.
                bool meet;
                // How many mails the row adds to the maildir, 0 or 1. A message whose
                // acknowledgement is absent or unusable still counts as 1: only the
                // acknowledgement is lost.
                int delivered;
                // Text that must be in the log, or null where the row claims nothing beyond the
                // absence of an accepted message.
                const char *line;
        } cases[] = {
            {"second message, sender known", bob.get(),
             plaintext(sender.get(), bob->address.ripe, ack, "again"), true, 1,
             "Accepted message from "},
            {"no acknowledgement", bob.get(),
             plaintext(sender.get(), bob->address.ripe, {}), true, 1,
             "The decrypted message contains no acknowledgement data\n"},
            {"acknowledgement too short", bob.get(),
             plaintext(sender.get(), bob->address.ripe, ack_command(23)), true,
             1,
             "The acknowledgement message in the decrypted message is "
             "invalid\n"},
            {"acknowledgement with a bad command name", bob.get(),
             [&] {
                     bytes bad = ack_command();
                     // Offset 4 skips the magic. "object" fills bytes 0 to 5 of the name and byte
                     // 6 ends it, so byte 8 lies in the padding: the name still reads as "object",
                     // but its field is not filled up with zeros.
                     bad[4 + 8] = 'x'; // after the name's zero byte
                     return plaintext(sender.get(), bob->address.ripe, bad);
             }(),
             true, 1,
             "The acknowledgement message in the decrypted message is "
             "invalid\n"},
            {"forwarded from another key", bob.get(),
             plaintext(sender.get(), other->address.ripe, ack), true, 0,
             "The key that was used to encrypt the message does not match "
             "the destination address embedded in the message. This could "
             "be a surreptitious forwarding attack\n"},
            // The worker refuses these itself before they come back.
            {"sender stream out of range", bob.get(),
             plaintext(sender.get(), bob->address.ripe, ack, "x", 256), true, 0,
             nullptr},
            {"sender version out of range", bob.get(),
             plaintext(sender.get(), bob->address.ripe, ack, "x", 1, 256), true,
             0, nullptr},
            // No address has version 0.
            {"sender version 0", bob.get(),
             plaintext(sender.get(), bob->address.ripe, ack, "x", 1, 0), true,
             0, "Decrypted message is invalid\n"},
            {"disabled key", off.get(),
             plaintext(sender.get(), off->address.ripe, ack), true, 0, nullptr},
            {"proof of work below the key's demand", hard.get(),
             plaintext(sender.get(), hard->address.ripe, ack), false, 0,
             nullptr},
        };
        // Starts at 1 for the mail that the first message has already left there.
        int expected_files = 1;
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                deliver(msg_to(c.to, c.plain, c.meet));
                expected_files += c.delivered;
                // For a row that delivers nothing this holds at once, so the settling afterwards
                // is what gives a wrong delivery time to show. For the others it catches a second
                // copy.
                EXPECT_TRUE(run_until(
                    [&] { return count_files(new_dir) == expected_files; }));
                settle();
                EXPECT_EQ(count_files(new_dir), expected_files);
                std::string lines = reader.next();
                if (c.line) {
                        EXPECT_NE(lines.find(c.line), std::string::npos)
                            << lines;
                }
                // The line must be there when a mail was delivered and absent when none was, so
                // the log and the maildir tell the same story.
                EXPECT_EQ(lines.find("Accepted message from ") !=
                              std::string::npos,
                          c.delivered == 1)
                    << lines;
        }
        // The sender was learned once.
        EXPECT_EQ(b.n_keys(), n_keys);
}

// The keyring's list of objects it is not done with. A line begins with the object's hash, so an
// object that was delivered and acknowledged is no longer found in it.
std::string received_list(const node &n)
{
        return vsl_test_read_file(n.data + "/received.dat");
}

// The hexadecimal name under which an object appears in "received.dat" and as a file in the
// "objects" directory.
std::string inventory_hash(const bytes &object)
{
        uint8_t hash[32];
        vsl_proto_double_hash(object.data(), object.size(), hash);
        return vsl_test_to_hex(hash, 32);
}

// Fills the file system of `dir` to the last byte; the file to delete to
// make room again is returned.
std::string fill_file_system(const std::string &dir)
{
        // Nothing but the size of the file system limits this, so it must only be used on a small
        // one that the test mounted itself.
        std::string path = dir + "/filler";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_NE(fd, -1);
        char chunk[512] = {};
        // A write fails once there is no room for the whole of a chunk or any part of it, which
        // ends the loop.
        while (write(fd, chunk, sizeof chunk) > 0)
                ;
        // Whatever is left is too small for a chunk; take it byte by byte.
        while (write(fd, chunk, 1) > 0)
                ;
        close(fd);
        return path;
}

// A maildir that cannot take the mail holds back the mail and the
// acknowledgement, which both go out once it is mended, once; a message
// whose object expires first is given up.
TEST_F(VslKeyringTest, BrokenOrFullMaildirDelaysDeliveryAndAcknowledgement)
{
        // One way to break a maildir. prepare runs once before the node exists, while on and off
        // are each called twice per row and so have to work repeatedly.
        struct breakage {
                const char *name;
                // Before the daemon starts; false when it cannot be done
                // here.
                std::function<bool(const std::string &mail)> prepare;
                std::function<void(const std::string &mail)> on, off;
                // How the failure begins, and the system's reason.
                const char *error;
                const char *reason;
        };
        // Set by on and read by off in the second row. Both hold it by reference, so it is
        // declared before the table and outlives it.
        std::string filler;
        const breakage breakages[] = {
            {"missing tmp directory", [](const std::string &) { return true; },
             [](const std::string &mail) {
                     std::filesystem::remove_all(mail + "/tmp");
             },
             [](const std::string &mail) {
                     std::filesystem::create_directory(mail + "/tmp");
             },
             "Error opening ", ": No such file or directory"},
            // Root writes past permissions, so a small file system of its
            // own is filled.
            {"full file system",
             [](const std::string &mail) {
                     // Mounting needs root. 64 KiB are filled in a moment, and a mount of its own
                     // keeps the rest of the machine out of it.
                     std::filesystem::create_directories(mail);
                     return geteuid() == 0 &&
                            mount("tmpfs", mail.c_str(), "tmpfs", 0,
                                  "size=64k") == 0;
             },
             [&](const std::string &mail) { filler = fill_file_system(mail); },
             [&](const std::string &) { unlink(filler.c_str()); },
             "Error writing to ", ": No space left on device"},
        };

        for (const breakage &c : breakages) {
                SCOPED_TRACE(c.name);
                vsl_test_log_capture log;
                vsl_test_tmpdir dir;
                std::string mail = dir.file("mail");
                if (!c.prepare(mail)) {
                        std::cout << "skipped \"" << c.name
                                  << "\": needs root and tmpfs\n";
                        continue;
                }
                // Declared after the temporary directory and before the node, and locals go in
                // reverse: the node stops first, then the file system is detached, then the
                // directory is removed. In the first row nothing is mounted and the call just
                // fails.
                struct unmount {
                        std::string path;
                        ~unmount() { umount2(path.c_str(), MNT_DETACH); }
                } unmount_guard{mail};

                key_ptr bob = keys.own(4, 1, 1, "bob");
                key_ptr sender = keys.own(4, 1000, 1000, "sender");
                seed_keys(dir.file("data"), mail, {bob.get()});
                node b(dir);
                std::string new_dir = mail + "/new";
                std::string sender_text =
                    vsl_test_address_text(&sender->address);
                bytes ack = acceptable_ack();
                bytes ack_object(ack.begin() + 24, ack.end());
                // Counts how often the acknowledgement went to the network; the test wants it at 0
                // while the maildir is broken and at 1 ever after.
                auto acks = [&] {
                        return std::count(b.objects.begin(), b.objects.end(),
                                          ack_object);
                };
                // The keyring's lines: the store's own may be lost while
                // the log is reopened under it.
                auto failures = [&] {
                        std::string head = "The message from " + sender_text +
                                           " could not be delivered, trying "
                                           "again within 10 minutes: " +
                                           c.error + mail + "/tmp/";
                        std::stringstream lines(log.text());
                        int n = 0;
                        // The line contains the name of the temporary file, which is not known
                        // here. Only the part before it and the system's reason at the end are
                        // compared.
                        for (std::string line; std::getline(lines, line);)
                                n += line.find(head) != std::string::npos &&
                                     line.ends_with(c.reason);
                        return n;
                };

                // Broken only after the node has started.
                c.on(mail);
                bytes object =
                    msg_object(sender.get(), bob.get(),
                               plaintext(sender.get(), bob->address.ripe, ack,
                                         "Subject:hi\nBody:there"));
                b.add(object);
                ASSERT_TRUE(run_until([&] { return failures() == 1; }));
                // The failure is logged by now. Settling gives an acknowledgement that was sent
                // regardless time to appear before it is counted.
                settle();
                EXPECT_EQ(count_files(new_dir), 0);
                EXPECT_EQ(acks(), 0);
                // Only the filler is left in the file system.
                EXPECT_EQ(count_files(mail + "/tmp"), 0);
                // The object is kept as "pending" with its hash and expiry time, so that a restart
                // would go on trying as well.
                EXPECT_EQ(received_list(b), inventory_hash(object) + " " +
                                                std::to_string(vsl_proto_get_64(
                                                    object.data() + 8)) +
                                                " pending\n");

                // Still broken ten minutes later.
                clock.advance_minutes(10);
                // The second failure shows that the first attempt was not the last and that the
                // wait between the two is ten minutes.
                ASSERT_TRUE(run_until([&] { return failures() == 2; }));
                EXPECT_EQ(acks(), 0);

                c.off(mail);
                clock.advance_minutes(10);
                // The mail is written before the acknowledgement goes out. Once the
                // acknowledgement is seen, the mail can be counted without another wait.
                ASSERT_TRUE(run_until([&] { return acks() == 1; }));
                EXPECT_EQ(count_files(new_dir), 1);
                // The acknowledgement is a msg object too, tried like any
                // other.
                EXPECT_TRUE(run_until(
                    [&] { return vsl_list_empty(&b.keyring->received); }));
                // Another round of the retry timer must find nothing left to do.
                clock.advance_minutes(10);
                settle();
                EXPECT_EQ(count_files(new_dir), 1);
                EXPECT_EQ(acks(), 1);
                // Only the two repeats are logged this way: the one that failed again and the one
                // that succeeded. The first attempt is not a repeat.
                EXPECT_EQ(vsl_test_count(log.text(),
                                         "Trying again to deliver the message "
                                         "from " +
                                             sender_text + "\n"),
                          2);
                EXPECT_EQ(failures(), 2);

                // Given up once its object has expired; nothing goes out.
                c.on(mail);
                // Another seed gives this message an acknowledgement of its own, so it cannot be
                // mistaken for the one already sent.
                bytes late =
                    msg_object(sender.get(), bob.get(),
                               plaintext(sender.get(), bob->address.ripe,
                                         acceptable_ack(0x10), "late"));
                b.add(late);
                ASSERT_TRUE(run_until([&] { return failures() == 3; }));
                // One second past the time in the object's header, which starts at byte 8. The ten
                // minutes that follow bring the retry, and that is when the expiry is noticed.
                clock.wall =
                    static_cast<int64_t>(vsl_proto_get_64(late.data() + 8)) + 1;
                clock.advance_minutes(10);
                ASSERT_TRUE(run_until(
                    [&] { return vsl_list_empty(&b.keyring->received); }));
                EXPECT_EQ(
                    vsl_test_count(log.text(),
                                   "Giving up delivering the message from " +
                                       sender_text +
                                       ", as its object has expired\n"),
                    1);
                // The last object the network saw is the message itself, so no acknowledgement
                // followed it.
                EXPECT_EQ(b.objects.back(), late);
                EXPECT_EQ(count_files(new_dir), 1);
                // Undone so that the next row and the removal of the directory start from an
                // intact maildir.
                c.off(mail);
        }
}

// Bob's data directory across restarts, and the sender of his messages.
struct restarted_node {
        // The log belongs to this struct and not to a node, so its counts run across all the
        // restarts of a test.
        vsl_test_log_capture log;
        // new_dir is worked out from dir in the initialiser list, and members are initialised in
        // the order of declaration, so dir has to stay ahead of it.
        vsl_test_tmpdir dir;
        key_ptr bob, sender;
        std::string new_dir;

        explicit restarted_node(key_maker &keys)
            : bob(keys.own(4, 1, 1, "bob")),
              sender(keys.own(4, 1000, 1000, "sender")),
              new_dir(dir.file("mail") + "/new")
        {
                seed_keys(dir.file("data"), dir.file("mail"), {bob.get()});
        }

        // Times the node sent the acknowledgement object of ack.
        static long sent(node &n, const bytes &ack)
        {
                // The network sees the embedded object without the 24-byte command header around
                // it.
                bytes object(ack.begin() + 24, ack.end());
                return std::count(n.objects.begin(), n.objects.end(), object);
        }
};

// A stop before the keys were tried, or after the mail landed but before
// the acknowledgement went out, is taken up at the next start: tried,
// delivered and acknowledged once. Objects done with are not tried again.
TEST_F(VslKeyringTest, ReceivedObjectsAreTakenUpAfterAStop)
{
        restarted_node r(keys);
        vsl_test_tmpdir &dir = r.dir;
        const std::string &new_dir = r.new_dir;
        auto sent = restarted_node::sent;
        // Two seeds, so that the acknowledgements of the two messages can be counted apart.
        bytes first_ack = acceptable_ack(0x10),
              second_ack = acceptable_ack(0x40);
        bytes untried =
            message_to(r.sender.get(), r.bob.get(), first_ack, "untried");
        bytes unacked =
            message_to(r.sender.get(), r.bob.get(), second_ack, "unacked");

        {
                // The end of this block is the stop: the node is destroyed without having run the
                // main loop since the object came.
                node b(dir);
                // Stopped before the worker's answer is back.
                b.add(untried);
                // The worker's answer can only arrive through the main loop, which has not run, so
                // the object must still be waiting in the list.
                EXPECT_FALSE(vsl_list_empty(&b.keyring->received));
        }
        EXPECT_EQ(count_files(new_dir), 0);
        {
                node b(dir);
                // No object is added to this node. The one it acknowledges comes from what the
                // first node left on disk.
                ASSERT_TRUE(run_until([&] { return sent(b, first_ack) == 1; }));
                EXPECT_EQ(count_files(new_dir), 1);

                // Stopped once the delivery is queued.
                b.add(unacked);
                // A cookie on the record means that the delivery has been handed to the store and
                // not answered yet. Stopping now lets the store finish the mail while the keyring
                // no longer hears of it.
                ASSERT_TRUE(run_until([&] {
                        return !vsl_list_empty(&b.keyring->received) &&
                               vsl_container_of(b.keyring->received.next,
                                                vsl_keyring_received, link)
                                   ->store_cookie;
                }));
                // The acknowledgement waits for the store's answer, so it cannot have gone out
                // yet.
                EXPECT_EQ(sent(b, second_ack), 0);
        }
        // The second mail landed during the stop, when the store carried out what was queued.
        EXPECT_EQ(count_files(new_dir), 2);
        {
                node b(dir);
                // The object whose acknowledgement is outstanding is still listed, the one that is
                // finished is not. This is what keeps the first from being tried a second time.
                EXPECT_NE(received_list(b).find(inventory_hash(unacked)),
                          std::string::npos);
                EXPECT_EQ(received_list(b).find(inventory_hash(untried)),
                          std::string::npos);
                // Only the acknowledgement was outstanding. The mail count below stays at 2, so
                // the mail was not written twice.
                ASSERT_TRUE(
                    run_until([&] { return sent(b, second_ack) == 1; }));
                // The acknowledgement is a msg object too, tried like any
                // other.
                EXPECT_TRUE(run_until(
                    [&] { return vsl_list_empty(&b.keyring->received); }));
        }
        {
                node b(dir);
                // Checked before the loop runs: with nothing listed, a start takes up nothing.
                EXPECT_TRUE(vsl_list_empty(&b.keyring->received));
                EXPECT_EQ(received_list(b), "");
        }
        EXPECT_EQ(count_files(new_dir), 2);
        // Two messages over four starts give two lines, so taking an object up again does not
        // accept it again.
        EXPECT_EQ(vsl_test_count(r.log.text(), "Accepted message from "), 2);
}

// A kill after the network saved a msg object but before its listing
// reached "received.dat" leaves the object out of the list: the next start
// takes it up since its file is not older than the list, and delivers it
// once. The objects done with before, older than the list, are not tried
// again.
TEST_F(VslKeyringTest, ObjectSavedButNotListedIsTakenUpAfterAKill)
{
        restarted_node r(keys);
        auto sent = restarted_node::sent;
        bytes done_ack = acceptable_ack(0x10),
              unlisted_ack = acceptable_ack(0x40);
        bytes done = message_to(r.sender.get(), r.bob.get(), done_ack, "done");
        bytes unlisted =
            message_to(r.sender.get(), r.bob.get(), unlisted_ack, "unlisted");

        {
                node b(r.dir);
                b.add(done);
                ASSERT_TRUE(run_until([&] { return sent(b, done_ack) == 1; }));
                // Waits until the keyring is done with the acknowledgement object too, so that the
                // list on disk gets its last write before its time is read below.
                EXPECT_TRUE(run_until(
                    [&] { return vsl_list_empty(&b.keyring->received); }));
        }
        EXPECT_EQ(count_files(r.new_dir), 1);

        // The objects saved so far went before the list's last write; the
        // unlisted one came within the same tick of the clock after it.
        std::string objects = r.dir.file("data") + "/objects/";
        struct stat list;
        // The time of the list is the dividing line at the next start: object files that are older
        // count as dealt with, others are looked at.
        ASSERT_EQ(stat((r.dir.file("data") + "/received.dat").c_str(), &list),
                  0);
        for (const auto &entry : std::filesystem::directory_iterator(objects)) {
                // Leaves the access time alone and sets the change time ten seconds before the
                // list's, so every object so far is clearly older.
                const timespec times[2] = {
                    {0, UTIME_OMIT},
                    {list.st_mtim.tv_sec - 10, list.st_mtim.tv_nsec}};
                EXPECT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, 0),
                          0);
        }
        // The file is named by the object's hash and holds the bare object, which is how the
        // network would have saved it.
        std::string path = objects + inventory_hash(unlisted);
        {
                std::ofstream out(path, std::ios::binary);
                out.write(reinterpret_cast<const char *>(unlisted.data()),
                          static_cast<std::streamsize>(unlisted.size()));
        }
        // Exactly the list's own time is the edge case. An object from the same tick must be taken
        // up, as it may have come after the list was written.
        const timespec same[2] = {{0, UTIME_OMIT}, list.st_mtim};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), same, 0), 0);

        {
                node b(r.dir);
                ASSERT_TRUE(
                    run_until([&] { return sent(b, unlisted_ack) == 1; }));
                EXPECT_TRUE(run_until(
                    [&] { return vsl_list_empty(&b.keyring->received); }));
                // Two mails in all: the one from before the kill and the one just taken up. Trying
                // the finished object again would have made a third.
                EXPECT_EQ(count_files(r.new_dir), 2);
        }
        {
                // The node before has rewritten the list, so the object that was added by hand is
                // now older than the list and is left alone.
                node b(r.dir);
                EXPECT_TRUE(vsl_list_empty(&b.keyring->received));
                settle();
        }
        EXPECT_EQ(count_files(r.new_dir), 2);
        EXPECT_EQ(vsl_test_count(r.log.text(), "Accepted message from "), 2);
}

// ------------------------------------------------------------------
// The getpubkey service

TEST_F(VslKeyringTest, GetpubkeyRequestsAreAnsweredOnceEvery28Days)
{
        vsl_test_log_capture log;
        log_reader reader(log);
        vsl_test_tmpdir dir;
        key_ptr four = keys.own(4, 1000, 1000, "four");
        key_ptr three = keys.own(3, 1000, 1000, "three");
        key_ptr stranger = keys.own(4);
        // A key the keyring knows without its private parts. A request for it must stay
        // unanswered, as only the owner can publish it.
        key_ptr foreign = keys.public_only(stranger.get());
        key_ptr chan = keys.chan();
        seed_keys(dir.file("data"), dir.file("mail"),
                  {four.get(), three.get(), foreign.get(), chan.get()});
        node n(dir);

        // Moves the expiry on by a second per request, so no two requests are the same object,
        // even for the same key. An object the network already has would not be announced as new.
        int serial = 0;
        auto request = [&](uint64_t version, uint64_t stream, const uint8_t *id,
                           size_t length) {
                bytes o = vsl_test_object_header(clock.wall + 3600 + serial++,
                                                 0, version, stream);
                append(o, id, length);
                n.add(o);
                // The keyring logs its decision while the object is being added, so the line is
                // there without running the loop.
                return reader.next();
        };
        std::string generated = "Generating pubkey command for the key ";
        std::string wrong = "getpubkey requested for key with the wrong "
                            "version or stream number\n";
        std::string invalid = "Invalid getpubkey message received\n";

        struct {
                const char *name;
                uint64_t version, stream;
                const uint8_t *id;
                size_t length;
                // A row gives the start of the expected message and not the whole log line.
                std::string line; // empty: nothing at all
        } cases[] = {
            {"tag of an own version-4 key", 4, 1, four->tag, 32,
             generated + "\"four\"\n"},
            {"ripe of an own version-3 key", 3, 1, three->address.ripe, 20,
             generated + "\"three\"\n"},
            {"version 3 for the version-4 key", 3, 1, four->address.ripe, 20,
             wrong},
            {"version-3 key on another stream", 3, 2, three->address.ripe, 20,
             wrong},
            {"unknown tag", 4, 1, stranger->address.ripe, 32, ""},
            {"tag of a key without private parts", 4, 1, foreign->tag, 32, ""},
            {"tag of a chan", 4, 1, chan->tag, 32,
             "Ignoring getpubkey request for the chan " +
                 vsl_test_address_text(&chan->address) + "\n"},
            {"31-byte tag", 4, 1, four->tag, 31, invalid},
            {"19-byte ripe", 3, 1, three->address.ripe, 19, invalid},
            {"version 1", 1, 1, three->address.ripe, 20,
             "getpubkey with unsupported address version 1 received\n"},
            {"version 5", 5, 1, four->tag, 32,
             "getpubkey with unsupported address version 5 received\n"},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::string lines =
                    request(c.version, c.stream, c.id, c.length);
                // Lines of the store thread can turn up at any moment, so they are filtered out
                // before silence is claimed.
                if (c.line.empty())
                        EXPECT_EQ(without_store_lines(lines), "");
                else
                        EXPECT_NE(lines.find("] " + c.line), std::string::npos)
                            << lines;
        }

        // The answered key was replaced by a copy with the time it goes
        // out, and the keys file says so.
        vsl_key *sent = n.find_key(&four->address);
        ASSERT_NE(sent, nullptr);
        EXPECT_NE(sent, four.get());
        // The recorded time need not be the present exactly. These checks leave five minutes to
        // either side of it.
        EXPECT_GE(sent->last_pubkey_send_time, clock.wall - 300);
        EXPECT_LT(sent->last_pubkey_send_time, clock.wall + 300);
        // Kept as a number because the keyring replaces the key's record when it answers again,
        // which leaves the pointer behind.
        int64_t sent_time = sent->last_pubkey_send_time;

        // Within 28 days the request is ignored, with the age.
        clock.advance_days(27);
        // The age in the log is measured from the recorded send time and not from the moment the
        // request was answered, so it is worked out from sent_time.
        std::string lines = request(4, 1, four->tag, 32);
        EXPECT_NE(lines.find("Ignoring getpubkey command for key that was "
                             "broadcast " +
                             std::to_string(clock.wall - sent_time) +
                             " seconds ago because it should still be in "
                             "the network\n"),
                  std::string::npos)
            << lines;
        // The sum comes to 2419200 minus the present age, which makes the age exactly 28 days. If
        // it is 2332800 seconds, or 27 days, the clock moves on by 86400. The request is answered
        // at the limit itself, not only after it.
        clock.advance_seconds(86400 - (clock.wall - sent_time) + 2419200 -
                              86400);
        lines = request(4, 1, four->tag, 32);
        EXPECT_NE(lines.find(generated + "\"four\"\n"), std::string::npos)
            << lines;
        EXPECT_GE(n.find_key(&four->address)->last_pubkey_send_time,
                  clock.wall - 300);

        // The keys file holds the newest send time.
        int64_t latest = n.find_key(&four->address)->last_pubkey_send_time;
        // The file is rewritten by the store thread, so it is read again until the newest time
        // shows. While the file or the key is not found, found stays at -1 and the wait goes on.
        EXPECT_TRUE(run_until([&] {
                FILE *f = fopen((n.data + "/keys.dat").c_str(), "r");
                if (!f)
                        return false;
                int64_t found = -1;
                // The loader passes a single pointer to its callback, so the key to look for and
                // the place for the answer travel together.
                std::pair<const vsl_key *, int64_t *> ctx{four.get(), &found};
                vsl_load_keys(
                    f,
                    [](vsl_key *key, void *user_data) {
                            auto *c = static_cast<
                                std::pair<const vsl_key *, int64_t *> *>(
                                user_data);
                            if (vsl_address_equal(&key->address,
                                                  &c->first->address))
                                    *c->second = key->last_pubkey_send_time;
                    },
                    &ctx);
                fclose(f);
                return found == latest;
        }));
}

// ------------------------------------------------------------------
// Outgoing messages

struct decrypted {
        // msg points into plaintext, so the two belong together. A copy of the struct would have a
        // msg that still points into the original's bytes.
        bytes plaintext;
        vsl_proto_decrypted_msg msg;
};

// Opens a msg object the way its recipient would.
bool open_msg(vsl_ecc *ecc, const bytes &object, vsl_key *to, int64_t now,
              decrypted *out)
{
        // The key is offered as a list of one. If it does not open the object there is no blob,
        // and the function returns false without touching out.
        vsl_key *chosen = nullptr;
        vsl_blob *blob = vsl_crypto_handle_decrypt_msg(
            ecc, object.data(), object.size(), &to, 1, now, &chosen);
        if (!blob)
                return false;
        out->plaintext.assign(blob->data, blob->data + blob->size);
        vsl_blob_unref(blob);
        // The worker function hands back a reference to the key that fitted, which has to be
        // released here.
        vsl_key_unref(chosen);
        return vsl_proto_get_decrypted_msg(
            out->plaintext.data(), static_cast<uint32_t>(out->plaintext.size()),
            &out->msg);
}

// The acknowledgement object that a recipient sends back.
bytes ack_of(const uint8_t *ackdata, int64_t expires)
{
        // The same shape as the object that the sender embedded: a msg of version 1 on stream 1
        // with the 32 bytes as its body. The nonce is left unsolved, since node::add skips
        // validation.
        bytes o = vsl_test_object_header(expires, 2, 1, 1);
        append(o, ackdata, 32);
        return o;
}

TEST_F(VslKeyringTest, MessageToAKnownKeyIsSentResentAfterSevenDaysAndAcked)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        // A recipient that asks for twice the network's proof of work.
        key_ptr rcpt = keys.own(4, 2000, 1000);
        key_ptr rcpt_public = keys.public_only(rcpt.get());
        seed_keys(dir.file("data"), dir.file("mail"),
                  {alice.get(), rcpt_public.get()});

        // Held by pointer because the node is stopped and replaced halfway through the test.
        std::unique_ptr<node> n = std::make_unique<node>(dir);
        ASSERT_TRUE(send(*n, alice.get(), {rcpt->address}, "hello"));
        // The key is known: no search, no getpubkey request.
        ASSERT_TRUE(run_until([&] {
                return n->in_state(VSL_KEYRING_MESSAGE_STATE_LOADING_CONTENT) ||
                       n->in_state(
                           VSL_KEYRING_MESSAGE_STATE_CALCULATING_ACKDATA_POW);
        }));
        ASSERT_TRUE(run_until(
            [&] {
                    return n->in_state(
                        VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT);
            },
            pow_ms));
        // The key was in the keys file, so nothing was asked of the network and no pubkey was
        // looked for.
        EXPECT_TRUE(n->objects_of_type(0).empty());
        EXPECT_TRUE(vsl_list_empty(&n->keyring->pubkey_blob_list));

        // Copied out, as the record goes with the node at the restart, and the data must still be
        // the same after it.
        uint8_t ackdata[32];
        memcpy(ackdata, n->message()->ackdata, 32);
        int64_t sent_time = n->message()->last_msg_send_time;
        EXPECT_GE(sent_time, clock.wall - 300);
        EXPECT_LT(sent_time, clock.wall + 300);

        // Used for the first sending and for the repeat a week later, so both are held to the same
        // demands. The clock is read at each call, because the time left to live goes into the
        // proof of work.
        auto check_sent = [&](const bytes &object) {
                vsl_proto_object_header h;
                ASSERT_GT(vsl_proto_get_object_header(
                              object.data(),
                              static_cast<uint32_t>(object.size()), &h),
                          0);
                // The recipient's demand, above the network's minimum.
                EXPECT_TRUE(vsl_pow_check(object.data(), object.size(), 2000,
                                          1000, h.expires_time - clock.wall));
                decrypted d;
                ASSERT_TRUE(
                    open_msg(keys.get(), object, rcpt.get(), clock.wall, &d));
                EXPECT_EQ(
                    std::string(reinterpret_cast<const char *>(d.msg.message),
                                d.msg.message_length),
                    "hello");
                EXPECT_EQ(
                    memcmp(d.msg.destination_ripe, rcpt->address.ripe, 20), 0);
                // The embedded acknowledgement: an "object" command whose
                // payload carries the ackdata and its own proof of work.
                ASSERT_EQ(d.msg.ack_length, 78u);
                // Offsets in the command: 0 the magic, 4 the name, 16 the length, 20 the checksum,
                // 24 the object. The object's expiry time is 8 bytes into it, at 32, and the
                // ackdata are the last 32 of the 78 bytes.
                const uint8_t *ack = d.msg.ack;
                EXPECT_EQ(memcmp(ack, vsl_proto_magic, 4), 0);
                EXPECT_STREQ(reinterpret_cast<const char *>(ack + 4), "object");
                EXPECT_EQ(vsl_proto_get_32(ack + 16), 54u);
                // The checksum is the first four bytes of the SHA-512 of the 54 bytes of payload.
                uint8_t digest[VSL_PROTO_SHA512_SIZE];
                vsl_proto_sha512(ack + 24, 54, digest);
                EXPECT_EQ(memcmp(ack + 20, digest, 4), 0);
                EXPECT_EQ(memcmp(ack + 78 - 32, ackdata, 32), 0);
                int64_t ack_expires =
                    static_cast<int64_t>(vsl_proto_get_64(ack + 32));
                EXPECT_TRUE(vsl_pow_check(ack + 24, 54, 1000, 1000,
                                          ack_expires - clock.wall));
                return;
        };
        ASSERT_EQ(n->objects_of_type(2).size(), 1u);
        check_sent(n->objects_of_type(2)[0]);

        std::vector<vsl_store_outgoing> saved;
        // The file is written first when the email is accepted and again after sending. Only a
        // send time other than 0 shows that the second write has been made.
        ASSERT_TRUE(run_until([&] {
                saved = read_outgoings(n->data);
                return saved.size() == 1 && saved[0].last_msg_send_time != 0;
        }));
        EXPECT_EQ(saved[0].last_msg_send_time, sent_time);
        EXPECT_EQ(saved[0].last_getpubkey_send_time, 0);
        EXPECT_EQ(memcmp(saved[0].ackdata, ackdata, 32), 0);
        EXPECT_TRUE(vsl_address_equal(&saved[0].from_address, &alice->address));
        EXPECT_TRUE(vsl_address_equal(&saved[0].to_address, &rcpt->address));
        EXPECT_EQ(saved[0].content_encoding, 1);
        // The content's identifier is needed after the restart, to find its file.
        uint64_t content_id = saved[0].content_id;

        // After a restart within the week it just waits.
        n.reset();
        n = std::make_unique<node>(dir);
        ASSERT_EQ(n->messages().size(), 1u);
        EXPECT_TRUE(
            n->in_state(VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT));
        // Numbering goes on after the highest identifier on disk, so a new email cannot take over
        // the content file of a saved one.
        EXPECT_EQ(n->keyring->next_message_content_id, content_id + 1);
        // Six days and 61 minutes: the hourly check has run at least once and found less than a
        // week gone by.
        clock.advance_days(6);
        clock.advance_minutes(61);
        settle();
        EXPECT_TRUE(
            n->in_state(VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT));
        EXPECT_TRUE(n->objects_of_type(2).empty());

        // A week after the last one it is rebuilt: same ackdata, new
        // acknowledgement and msg objects.
        clock.wall = sent_time + 604800;
        // 604800 seconds are seven days. The send time alone does not start anything, so another
        // 61 minutes bring the hourly check that compares it.
        clock.advance_minutes(61);
        ASSERT_TRUE(run_until(
            [&] {
                    return n->objects_of_type(2).size() == 1 &&
                           n->in_state(
                               VSL_KEYRING_MESSAGE_STATE_AWAITING_ACKNOWLEDGEMENT);
            },
            pow_ms));
        check_sent(n->objects_of_type(2)[0]);
        // The repeat is recorded like the first sending, so the next week counts from here.
        EXPECT_GE(n->message()->last_msg_send_time, clock.wall - 300);

        // The acknowledgement ends it and its content.
        ASSERT_TRUE(std::filesystem::exists(content_file(n->data, content_id)));
        // The message goes while the acknowledgement is being added. Its content file and its
        // record on disk follow later, from the store thread.
        n->add(ack_of(ackdata, clock.wall + 3600));
        EXPECT_TRUE(n->messages().empty());
        EXPECT_TRUE(run_until([&] {
                return !std::filesystem::exists(
                           content_file(n->data, content_id)) &&
                       read_outgoings(n->data).empty();
        }));
        EXPECT_NE(log.text().find("Received acknowledgement for message from " +
                                  vsl_test_address_text(&rcpt->address) +
                                  " (email "),
                  std::string::npos);
}

// A restart saves what has not gone out as never sent, so it goes out at
// once afterwards.
TEST_F(VslKeyringTest, SharedContentGoesWithTheLastAcknowledgement)
{
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        // The second asks for less than the network's minimum, which it
        // gets all the same.
        key_ptr r1 = keys.own(4), r2 = keys.own(3, 500, 500);
        key_ptr p1 = keys.public_only(r1.get()),
                p2 = keys.public_only(r2.get());
        seed_keys(dir.file("data"), dir.file("mail"),
                  {alice.get(), p1.get(), p2.get()});
        node n(dir);
        ASSERT_TRUE(send(n, alice.get(), {r1->address, r2->address}, "both"));
        // The full wait is needed because two acknowledgements and two messages are solved at the
        // network's difficulty.
        ASSERT_TRUE(run_until([&] { return n.all_awaiting_acknowledgement(2); },
                              pow_ms));
        ASSERT_EQ(n.objects_of_type(2).size(), 2u);
        // Both objects meet 1000 and 1000, including the one for the recipient that asked for 500
        // and 500. The network would not pass on less.
        for (const bytes &object : n.objects_of_type(2)) {
                int64_t expires =
                    static_cast<int64_t>(vsl_proto_get_64(&object[8]));
                EXPECT_TRUE(vsl_pow_check(object.data(), object.size(), 1000,
                                          1000, expires - clock.wall));
        }
        uint8_t first[32], second[32];
        // Copied while both messages exist; the record of one goes as soon as it is acknowledged.
        memcpy(first, n.message(0)->ackdata, 32);
        memcpy(second, n.message(1)->ackdata, 32);
        std::string content = content_file(n.data, n.message()->content_id);

        // The second recipient answers first, so the content is shown to depend on the count of
        // messages left and not on the first of them.
        n.add(ack_of(second, clock.wall + 3600));
        ASSERT_EQ(n.messages().size(), 1u);
        EXPECT_TRUE(vsl_address_equal(&n.message()->to_address, &r1->address));
        EXPECT_TRUE(
            run_until([&] { return read_outgoings(n.data).size() == 1; }));
        EXPECT_TRUE(std::filesystem::exists(content));

        // No message names the content any more, so its file goes as well.
        n.add(ack_of(first, clock.wall + 3600));
        EXPECT_TRUE(n.messages().empty());
        EXPECT_TRUE(
            run_until([&] { return !std::filesystem::exists(content); }));
}

// "outgoing-messages.dat" on disk never names a content file that is
// gone, or a kill would restore messages without their content: the
// content goes only once a write without its messages has reported. Here
// every rewrite fails, so it must stay.
TEST_F(VslKeyringTest, ContentGoesOnlyOnceTheFileNoLongerNamesIt)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4), r1 = keys.own(4), r2 = keys.own(4);
        key_ptr p1 = keys.public_only(r1.get());
        key_ptr p2 = keys.public_only(r2.get());
        seed_keys(dir.file("data"), dir.file("mail"),
                  {alice.get(), p1.get(), p2.get()});
        node n(dir);
        ASSERT_TRUE(send(n, alice.get(), {r1->address, r2->address}, "both"));
        ASSERT_TRUE(run_until(
            [&] {
                    // Waiting for the cookie to clear makes sure that no write is under way when
                    // the path is blocked. The file on disk then names both messages.
                    return n.all_awaiting_acknowledgement(2) &&
                           !n.keyring->outgoings_cookie;
            },
            pow_ms));
        ASSERT_EQ(read_outgoings(n.data).size(), 2u);
        uint8_t first[32], second[32];
        memcpy(first, n.message(0)->ackdata, 32);
        memcpy(second, n.message(1)->ackdata, 32);
        std::string content = content_file(n.data, n.message()->content_id);

        // A directory in the way makes every rewrite fail.
        std::filesystem::create_directories(n.data +
                                            "/outgoing-messages.dat.tmp/x");
        n.add(ack_of(second, clock.wall + 3600));
        n.add(ack_of(first, clock.wall + 3600));
        EXPECT_TRUE(n.messages().empty());
        // The rewrite has now reported its failure. Only after this could the keyring have asked
        // for the content to be removed.
        ASSERT_TRUE(run_until([&] { return !n.keyring->outgoings_cookie; }));
        bool flushed = false;
        // The flush is answered after the work that was queued before it. If the content's removal
        // had been queued, it would have been carried out by the time flushed is set.
        vsl_store_flush(
            n.store,
            [](vsl_blob *, void *user_data) {
                    *static_cast<bool *>(user_data) = true;
            },
            &flushed);
        ASSERT_TRUE(run_until([&] { return flushed; }));
        // The old file is still in place and names both messages, so the content they need after a
        // restart has to be there too.
        EXPECT_EQ(read_outgoings(n.data).size(), 2u);
        EXPECT_TRUE(std::filesystem::exists(content));
}

// Stops a node in each state on the way to a sent message and starts another over the same
// directory. The states themselves are not saved, only the record, so every row has to come back
// at loading its content and go on from there.
TEST_F(VslKeyringTest, RestartsResumeEveryStateOfBuildingAMessage)
{
        key_ptr alice = keys.own(4);
        key_ptr rcpt = keys.own(3);
        key_ptr rcpt_public = keys.public_only(rcpt.get());

        struct {
                const char *name;
                vsl_keyring_message_state stop_in;
        } cases[] = {
            {"generating ackdata",
             VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA},
            {"loading content", VSL_KEYRING_MESSAGE_STATE_LOADING_CONTENT},
            {"acknowledgement proof of work",
             VSL_KEYRING_MESSAGE_STATE_CALCULATING_ACKDATA_POW},
            {"creating the msg", VSL_KEYRING_MESSAGE_STATE_CREATE_MSG_BLOB},
            {"msg proof of work",
             VSL_KEYRING_MESSAGE_STATE_CALCULATING_MSG_POW},
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                vsl_test_tmpdir dir;
                seed_keys(dir.file("data"), dir.file("mail"),
                          {alice.get(), rcpt_public.get()});
                // Filled by the first node and compared after it is gone, hence declared outside
                // its block.
                uint8_t ackdata[32];
                {
                        node n(dir);
                        ASSERT_TRUE(
                            send(n, alice.get(), {rcpt->address}, "text"));
                        // The longer limit is for the last states, which come after the
                        // acknowledgement's own proof of work.
                        ASSERT_TRUE(run_until(
                            [&] { return n.in_state(c.stop_in); }, pow_ms));
                        memcpy(ackdata, n.message()->ackdata, 32);
                }
                std::vector<vsl_store_outgoing> saved =
                    read_outgoings(dir.file("data"));
                ASSERT_EQ(saved.size(), 1u);
                // 0 stands for not sent yet. It is what makes the next start build the message at
                // once instead of waiting for an acknowledgement.
                EXPECT_EQ(saved[0].last_msg_send_time, 0);
                // Stopped in the first state, the bytes copied above were not drawn yet, so they
                // prove nothing. The comparison with the restarted message further down covers
                // that row too.
                if (c.stop_in != VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA) {
                        EXPECT_EQ(memcmp(saved[0].ackdata, ackdata, 32), 0);
                }

                node n(dir);
                ASSERT_EQ(n.messages().size(), 1u);
                EXPECT_TRUE(
                    n.in_state(VSL_KEYRING_MESSAGE_STATE_LOADING_CONTENT));
                EXPECT_EQ(memcmp(n.message()->ackdata, saved[0].ackdata, 32),
                          0);
                // Reaching this state shows that the content was read and that the work goes on,
                // without waiting for the proof of work itself.
                EXPECT_TRUE(run_until([&] {
                        return n.in_state(
                            VSL_KEYRING_MESSAGE_STATE_CALCULATING_ACKDATA_POW);
                }));
        }
}

// Acknowledgement data not yet drawn matches no acknowledgement, not even
// one of 32 zero bytes.
TEST_F(VslKeyringTest, MessageWithoutAckdataIsNotAcknowledged)
{
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        key_ptr rcpt = keys.own(4);
        seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
        node n(dir);
        ASSERT_TRUE(send(n, alice.get(), {rcpt->address}, "text"));
        // The loop has not run since the email was accepted, so the drawn data cannot have arrived
        // and the message is sure to be without them.
        ASSERT_TRUE(n.in_state(VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA));
        uint8_t zero[32] = {};
        n.add(ack_of(zero, clock.wall + 3600));
        EXPECT_EQ(n.messages().size(), 1u);
}

TEST_F(VslKeyringTest, MessageWhoseContentIsGoneIsGivenUp)
{
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        key_ptr rcpt = keys.own(4);
        key_ptr rcpt_public = keys.public_only(rcpt.get());
        seed_keys(dir.file("data"), dir.file("mail"),
                  {alice.get(), rcpt_public.get()});
        {
                node n(dir);
                // The node goes out of scope right after this. The stop carries out the queued
                // writes, which leaves a saved message and its content on disk.
                ASSERT_TRUE(send(n, alice.get(), {rcpt->address}, "text"));
        }
        ASSERT_EQ(read_outgoings(dir.file("data")).size(), 1u);

        // Content identifiers start at 0, so this is the file of the only email. It is removed
        // after the message was loaded and before the store thread reads the content that the
        // message has asked for.
        node n(dir, false, 0, [](node &self) {
                std::filesystem::remove(content_file(self.data, 0));
        });
        EXPECT_TRUE(n.in_state(VSL_KEYRING_MESSAGE_STATE_LOADING_CONTENT));
        EXPECT_TRUE(run_until([&] { return n.messages().empty(); }));
        // The message leaves the file too, or every later start would take it up and give it up
        // again.
        EXPECT_TRUE(run_until([&] { return read_outgoings(n.data).empty(); }));
}

TEST_F(VslKeyringTest, SendingNeedsAPrivateKeyAndARecipient)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        key_ptr stranger = keys.own(4);
        key_ptr known = keys.public_only(stranger.get());
        seed_keys(dir.file("data"), dir.file("mail"),
                  {alice.get(), known.get()});
        node n(dir);

        // The first key is not in the keyring as an own key, the second is there as a public key
        // only. Both must give the same error, since neither can sign.
        for (const vsl_key *from : {stranger.get(), known.get()}) {
                vsl_error *error = nullptr;
                EXPECT_FALSE(send(n, from, {alice->address}, "x", &error));
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->domain, &vsl_keyring_error);
                EXPECT_EQ(error->code, VSL_KEYRING_ERROR_UNKNOWN_FROM_ADDRESS);
                EXPECT_STREQ(error->message,
                             "The private key for the from address is not "
                             "available");
                vsl_error_free(error);
        }
        vsl_error *error = nullptr;
        // An empty recipient list breaks a precondition of the call. It is reported on stderr as a
        // failed assertion and returns false, and the caller's error stays null.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(send(n, alice.get(), {}, "x", &error));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "assertion 'n_to_addresses >= 1' failed"),
                  std::string::npos);
        EXPECT_EQ(error, nullptr);

        // Nothing was stored and no identifier used.
        EXPECT_TRUE(n.messages().empty());
        // The refused calls must not use up an identifier, so the next email would still get 0.
        EXPECT_EQ(n.keyring->next_message_content_id, 0u);
        settle();
        EXPECT_EQ(count_files(n.data + "/outgoing"), 0);
}

// The control server answers an email only when the wait says its
// messages are on disk: by then the outgoing file names every recipient and
// the content is written. A wait that is withdrawn never calls back.
TEST_F(VslKeyringTest, WaitEndsOnceAcceptedMessagesAreOnDisk)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        key_ptr bob = keys.own(4);
        key_ptr carol = keys.own(3);
        seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
        node n(dir);

        // What the disk held at the moment the wait was answered. Looking only after the wait
        // would also pass if the files came later.
        struct seen {
                bool called = false;
                std::vector<vsl_store_outgoing> outgoings;
                std::string content;
                const node *n = nullptr;
        };
        // Captures nothing, so that it converts to the plain function pointer the keyring takes.
        // All it needs comes in through user_data.
        auto saved_cb = [](const vsl_error *error, void *user_data) {
                auto *s = static_cast<seen *>(user_data);
                EXPECT_EQ(error, nullptr);
                s->called = true;
                s->outgoings = read_outgoings(s->n->data);
                if (!s->outgoings.empty())
                        s->content = vsl_test_read_file(content_file(
                            s->n->data, s->outgoings[0].content_id));
        };

        // Nothing accepted yet: the wait still ends, but never inside the
        // call.
        seen idle, after_send, withdrawn;
        idle.n = after_send.n = withdrawn.n = &n;
        // Asked before any email exists. Answering inside the call would surprise callers that set
        // up their own state afterwards, so it must come through the main loop.
        vsl_keyring_when_saved(n.keyring, saved_cb, &idle);
        EXPECT_FALSE(idle.called);

        ASSERT_TRUE(send(n, alice.get(), {bob->address, carol->address},
                         "the content"));
        vsl_keyring_when_saved(n.keyring, saved_cb, &after_send);
        // Withdrawn right after it was asked for, with the same writes outstanding as the wait
        // before it, so it would have been answered at the same time.
        vsl_keyring_cancel_task(
            vsl_keyring_when_saved(n.keyring, saved_cb, &withdrawn));
        EXPECT_FALSE(after_send.called);

        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return after_send.called; }, 10000));
        // Asked first, so it has to be answered by the time the later one is.
        EXPECT_TRUE(idle.called);
        ASSERT_EQ(after_send.outgoings.size(), 2u);
        // The records are in the order in which the recipients were given.
        EXPECT_TRUE(vsl_address_equal(&after_send.outgoings[0].to_address,
                                      &bob->address));
        EXPECT_TRUE(vsl_address_equal(&after_send.outgoings[1].to_address,
                                      &carol->address));
        EXPECT_EQ(after_send.content, "the content");

        // Gives a withdrawn wait that was still alive time to call back before its silence is
        // checked.
        settle();
        EXPECT_FALSE(withdrawn.called);
}

// An email whose content or messages cannot be written is reported to the
// wait with the store's error and withdrawn, so that none of its messages
// goes out after the sender was told it failed. Emails saved before stay.
TEST_F(VslKeyringTest, EmailsThatCannotBeWrittenAreWithdrawn)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        key_ptr bob = keys.own(4);
        key_ptr carol = keys.own(3);
        seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
        node n(dir);
        namespace fs = std::filesystem;

        // A directory in the way makes the content file's rename fail.
        fs::create_directories(content_file(n.data, 0) + "/in-the-way");
        // The first email has identifier 0, the one whose content file is blocked.
        wait_result no_content;
        ASSERT_TRUE(send_and_wait(
            n, alice.get(), {bob->address, carol->address}, "a", no_content));
        // The wait itself succeeded, in that it was answered. The failure of the write is in the
        // result, with the store's own words.
        EXPECT_TRUE(no_content.failed);
        EXPECT_EQ(no_content.message,
                  "Error renaming " + content_file(n.data, 0) + ".tmp to " +
                      content_file(n.data, 0) + ": Is a directory");
        // Both messages of the email are withdrawn although it was the content that failed, since
        // neither could be built after a restart.
        EXPECT_TRUE(n.messages().empty());
        fs::remove_all(content_file(n.data, 0));

        // An email saved before a failure keeps its messages.
        wait_result kept;
        ASSERT_TRUE(
            send_and_wait(n, alice.get(), {bob->address}, "kept", kept));
        EXPECT_FALSE(kept.failed) << kept.message;

        // Now the outgoing-messages file cannot be replaced.
        std::string outgoings = n.data + "/outgoing-messages.dat";
        // The kept email's messages go on changing, and a rewrite of theirs
        // may put the file back between removing it and making the
        // directory: repeat until the directory stands.
        while (!fs::is_directory(outgoings + "/in-the-way")) {
                // Each step may fail when the store thread is faster, which is why errors are
                // ignored and only the state of the directory ends the loop.
                std::error_code ignored;
                fs::remove(outgoings, ignored);
                fs::create_directories(outgoings + "/in-the-way", ignored);
        }
        wait_result no_messages;
        ASSERT_TRUE(send_and_wait(n, alice.get(), {carol->address}, "lost",
                                  no_messages));
        EXPECT_TRUE(no_messages.failed);
        EXPECT_EQ(no_messages.message, "Error renaming " + outgoings +
                                           ".tmp to " + outgoings +
                                           ": Is a directory");
        // Only the message of the email saved before is left. Its identifier is 1, because the
        // failed first email has used up 0.
        ASSERT_EQ(n.messages().size(), 1u);
        EXPECT_EQ(n.message()->content_id, 1u);
        // The lost email's content file goes again.
        EXPECT_TRUE(
            run_until([&] { return !fs::exists(content_file(n.data, 2)); }));
        EXPECT_TRUE(fs::exists(content_file(n.data, 1)));

        // Once the way is clear, the next email is saved with the kept one.
        fs::remove_all(outgoings);
        wait_result later;
        ASSERT_TRUE(
            send_and_wait(n, alice.get(), {carol->address}, "later", later));
        EXPECT_FALSE(later.failed) << later.message;
        std::vector<vsl_store_outgoing> saved = read_outgoings(n.data);
        // Identifier 2 went with the lost email and is not given out again, so the two saved
        // messages carry 1 and 3.
        ASSERT_EQ(saved.size(), 2u);
        EXPECT_EQ(saved[0].content_id, 1u);
        EXPECT_EQ(saved[1].content_id, 3u);
}

// However many messages change, one rewrite of the outgoing-messages file
// is queued at a time, of the latest state: an email to many recipients
// costs a few rewrites rather than one full copy per recipient.
TEST_F(VslKeyringTest, OutgoingRewritesAreCoalesced)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
        constexpr size_t n_recipients = 300;
        std::vector<vsl_address> to(n_recipients, alice->address);
        // 300 recipients do not fit in one byte, so the index is spread over two: 299 becomes 43
        // and 1. The rest of the address is alice's, which keeps version and stream valid.
        for (size_t i = 0; i < n_recipients; i++) {
                to[i].ripe[0] = static_cast<uint8_t>(i);
                to[i].ripe[1] = static_cast<uint8_t>(i >> 8);
        }
        wait_result done;

        // All acknowledgement data arrive while the store thread waits.
        node n(dir, false, 0, [&](node &self) {
                // Runs before the store thread starts, so nothing can be written while the changes
                // pile up. The lambda uses the outer test's fixture to run the loop.
                ASSERT_TRUE(send(self, alice.get(), to, "to many"));
                vsl_keyring_when_saved(self.keyring, wait_cb, &done);
                ASSERT_TRUE(run_until([&] {
                        auto all = self.messages();
                        return std::none_of(all.begin(), all.end(), [](auto *m) {
                                return m->state ==
                                       VSL_KEYRING_MESSAGE_STATE_GENERATING_ACKDATA;
                        });
                }));
                // One write is queued and has not been answered, and the flag notes that the state
                // has changed since it was asked for. Later changes only set the flag again, and
                // one more write covers them all.
                EXPECT_NE(self.keyring->outgoings_cookie, nullptr);
                EXPECT_TRUE(self.keyring->outgoings_dirty);
        });
        ASSERT_TRUE(run_until([&] { return done.called; }));
        EXPECT_FALSE(done.failed) << done.message;
        // The wait is answered only when a write that includes the email has succeeded, so all the
        // recipients are on disk here.
        EXPECT_EQ(read_outgoings(n.data).size(), n_recipients);
        // The first write, then one of all; a third only if some proof of
        // work already finished.
        EXPECT_LE(vsl_test_count(log.text(), "] Saving outgoing messages\n"),
                  3);
}

// At start-up, messages whose content is gone are given up one by one; the
// rewrites that follow are coalesced too.
TEST_F(VslKeyringTest, GivingUpManyRestoredMessagesCostsFewRewrites)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
        // Messages to alice herself, whose key is known, so each one goes
        // for its (missing) content at once.
        std::vector<vsl_store_outgoing> records(2000);
        for (size_t i = 0; i < records.size(); i++) {
                // Zeroes the record first: not sent, nothing requested, no acknowledgement data.
                // Only the fields a restored message needs are set after that.
                records[i] = {};
                records[i].from_address = alice->address;
                records[i].to_address = alice->address;
                records[i].content_id = i;
                records[i].content_encoding = 1;
        }
        seed_outgoings(dir.file("data"), dir.file("mail"), records);
        ASSERT_EQ(read_outgoings(dir.file("data")).size(), 2000u);

        node n(dir);
        ASSERT_TRUE(run_until([&] { return n.messages().empty(); }));
        // The list in memory empties first. The cookie shows that no rewrite is under way, and the
        // file that the last one has caught up.
        ASSERT_TRUE(run_until([&] {
                return !n.keyring->outgoings_cookie &&
                       read_outgoings(n.data).empty();
        }));
        // How many depends on how the main loop and the store thread
        // interleave (four were seen on a loaded machine); without
        // coalescing it is one per message.
        EXPECT_LT(vsl_test_count(log.text(), "] Saving outgoing messages\n"),
                  static_cast<int>(records.size() / 10));
}

// Saved messages from a key that is gone are skipped, but their
// identifiers stay taken.
TEST_F(VslKeyringTest, SavedMessagesFromMissingKeysAreSkipped)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        key_ptr gone = keys.own(4);
        key_ptr rcpt = keys.own(4);
        seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
        // The sender's key is in no keys file, while the content file exists, so the only thing
        // absent is the key.
        vsl_store_outgoing o{};
        o.from_address = gone->address;
        o.to_address = rcpt->address;
        o.content_id = 7;
        o.content_encoding = 1;
        seed_outgoings(dir.file("data"), dir.file("mail"), {o}, "x");
        node n(dir);
        EXPECT_TRUE(n.messages().empty());
        // Taken from the skipped record, 7 plus 1. Starting at 0 could give a new email the number
        // of a content file that is still on disk.
        EXPECT_EQ(n.keyring->next_message_content_id, 8u);
        EXPECT_NE(log.text().find("Skipping saved message from " +
                                  vsl_test_address_text(&gone->address) +
                                  " because the private key is no longer "
                                  "available\n"),
                  std::string::npos);
}

// ------------------------------------------------------------------
// Finding the recipient's key

std::string object_file(const std::string &data, const bytes &object)
{
        // Where the store keeps an object; a test removes the file here to let a read fail.
        return data + "/objects/" + inventory_hash(object);
}

// A version-4 pubkey object for the tag that nobody can decrypt.
bytes bogus_v4_pubkey(const uint8_t *tag, int64_t expires)
{
        // The tag is that of a real address, so the keyring connects the object with the waiting
        // message. The 200 bytes after it are no valid encryption, so trying it fails.
        bytes o = vsl_test_object_header(expires, 1, 4, 1);
        append(o, tag, 32);
        for (int i = 0; i < 200; i++)
                o.push_back(static_cast<uint8_t>(i));
        return o;
}

TEST_F(VslKeyringTest, GetpubkeyRequestsWaitFiveDaysAndArrivingPubkeysAreTried)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        key_ptr rcpt = keys.own(4);
        seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
        // The node is restarted twice, with the same directory holding its state.
        auto n = std::make_unique<node>(dir);
        ASSERT_TRUE(send(*n, alice.get(), {rcpt->address}, "hi"));
        ASSERT_TRUE(run_until([&] {
                return n->in_state(
                    VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW);
        }));

        // A restart before the request went out sends it at once.
        n.reset();
        ASSERT_EQ(read_outgoings(dir.file("data")).size(), 1u);
        // The request's proof of work was not done at the stop, so no send time may be on disk.
        // With one, the next start would wait five days for an answer to a request that never
        // left.
        EXPECT_EQ(read_outgoings(dir.file("data"))[0].last_getpubkey_send_time,
                  0);
        n = std::make_unique<node>(dir);
        EXPECT_TRUE(
            n->in_state(VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW));
        ASSERT_TRUE(run_until(
            [&] {
                    return n->in_state(
                        VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY);
            },
            pow_ms));

        // The request: version, stream and tag of the recipient, living
        // five days from its recorded time.
        ASSERT_EQ(n->objects_of_type(0).size(), 1u);
        bytes request = n->objects_of_type(0)[0];
        vsl_proto_object_header h;
        // The length of the header; what follows it is the body of the request, just the 32 bytes
        // of the tag.
        ssize_t hl = vsl_proto_get_object_header(
            request.data(), static_cast<uint32_t>(request.size()), &h);
        ASSERT_GT(hl, 0);
        EXPECT_EQ(h.version, 4u);
        EXPECT_EQ(h.stream, 1u);
        ASSERT_EQ(request.size() - hl, 32u);
        EXPECT_EQ(memcmp(request.data() + hl, rcpt->tag, 32), 0);
        int64_t sent = n->message()->last_getpubkey_send_time;
        // 432000 seconds are five days. The expiry is counted from the recorded time, so the
        // request leaves the network at the moment when it may be sent again.
        EXPECT_EQ(h.expires_time - sent, 432000);
        EXPECT_TRUE(vsl_pow_check(request.data(), request.size(), 1000, 1000,
                                  h.expires_time - clock.wall));
        // The restart below depends on this time being on disk: it is what makes the new node wait
        // instead of asking again.
        EXPECT_TRUE(run_until([&] {
                auto saved = read_outgoings(n->data);
                return saved.size() == 1 &&
                       saved[0].last_getpubkey_send_time == sent;
        }));

        // Not again within five days, across a restart and the hourly
        // timer.
        n.reset();
        n = std::make_unique<node>(dir);
        EXPECT_TRUE(n->in_state(VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY));
        // Four days and 61 minutes let the hourly check run without reaching five days.
        clock.advance_days(4);
        clock.advance_minutes(61);
        settle();
        EXPECT_TRUE(n->in_state(VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY));
        EXPECT_TRUE(n->objects_of_type(0).empty());
        // Exactly five days after the recorded time, followed by the 61 minutes that bring the
        // next hourly check.
        clock.wall = sent + 432000;
        clock.advance_minutes(61);
        EXPECT_TRUE(run_until([&] {
                return n->in_state(
                    VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW);
        }));

        // A pubkey object for the tag interrupts the request; one that
        // proves useless leaves the index, and the request starts over.
        n->add(bogus_v4_pubkey(rcpt->tag, clock.wall + 86400));
        // The state changes while the object is being added, so it is seen without running the
        // loop.
        EXPECT_TRUE(n->in_state(VSL_KEYRING_MESSAGE_STATE_TRYING_BLOB));
        ASSERT_EQ(n->records().size(), 1u);
        EXPECT_EQ(n->message()->trying_pubkey_blob, n->records()[0]);
        // The worker's failure comes back through the loop. It takes the record out of the index,
        // and with nothing left to try the message returns to its request.
        EXPECT_TRUE(run_until([&] {
                return n->records().empty() &&
                       n->in_state(
                           VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW);
        }));
        // The message may hold the record still, but it is out of the
        // index.
        if (n->message()->trying_pubkey_blob) {
                EXPECT_FALSE(n->message()->trying_pubkey_blob->in_list);
        }

        // The real one gives the key, which joins the keyring, and the
        // message goes on.
        n->add(make_pubkey(rcpt.get()));
        // The proof of work for the request was still running. A pubkey that arrives is tried at
        // once and does not wait for it.
        EXPECT_TRUE(n->in_state(VSL_KEYRING_MESSAGE_STATE_TRYING_BLOB));
        EXPECT_TRUE(run_until([&] {
                // The comparison uses the order of the states: those from loading the content
                // onwards are the ones that follow a known key.
                return n->message()->to_key != nullptr &&
                       n->message()->state >=
                           VSL_KEYRING_MESSAGE_STATE_LOADING_CONTENT;
        }));
        vsl_key *learned = n->find_key(&rcpt->address);
        ASSERT_NE(learned, nullptr);
        EXPECT_FALSE(vsl_key_has_private(learned));
        // A pubkey that proved useful stays in the index, unlike the one before it.
        EXPECT_EQ(n->records().size(), 1u);
}

// Every message waiting for an address's pubkey hears the answer to one
// request, so a batch of emails to unknown addresses asks once for each.
TEST_F(VslKeyringTest, OneGetpubkeyRequestPerAddressWhileItIsOutstanding)
{
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        key_ptr bob = keys.own(4);
        key_ptr carol = keys.own(3);
        seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
        auto n = std::make_unique<node>(dir);
        auto all_awaiting = [&] {
                // An empty list would pass this too, so the number of messages is checked
                // separately.
                auto messages = n->messages();
                return std::all_of(
                    messages.begin(), messages.end(), [](auto m) {
                            return m->state ==
                                   VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY;
                    });
        };

        // Four emails to two recipients each make eight messages, four for each address.
        for (int i = 0; i < 4; i++)
                ASSERT_TRUE(send(*n, alice.get(),
                                 {bob->address, carol->address}, "hi"));
        ASSERT_EQ(n->messages().size(), 8u);
        ASSERT_TRUE(run_until(all_awaiting, pow_ms));
        // One request for each of the two addresses, not one for each of the eight messages.
        EXPECT_EQ(n->objects_of_type(0).size(), 2u);

        // The waiting messages are saved with the request's time, so a
        // restart asks nobody again, whatever order they come back in.
        EXPECT_TRUE(run_until([&] {
                // The time is recorded with every message that waits for the answer, not only with
                // the one that sent the request. If one of them still had 0, it would ask again
                // after the restart.
                auto saved = read_outgoings(n->data);
                return saved.size() == 8u &&
                       std::all_of(saved.begin(), saved.end(), [](auto &o) {
                               return o.last_getpubkey_send_time != 0;
                       });
        }));
        n.reset();
        // The settling gives a request that should not be made time to show.
        n = std::make_unique<node>(dir);
        settle();
        EXPECT_TRUE(all_awaiting());
        EXPECT_TRUE(n->objects_of_type(0).empty());

        // After five days one request per address goes out again, and
        // the answer to it reaches every message to that address.
        clock.advance_days(5);
        clock.advance_minutes(61);
        ASSERT_TRUE(run_until(
            [&] { return n->objects_of_type(0).size() == 2 && all_awaiting(); },
            pow_ms));
        // The count is taken once more after a pause, in case one of the other messages sends a
        // request of its own late.
        settle();
        EXPECT_EQ(n->objects_of_type(0).size(), 2u);
        // Only bob's key is published, so exactly his four messages get their key and carol's go
        // on waiting.
        n->add(make_pubkey(bob.get()));
        EXPECT_TRUE(run_until([&] {
                size_t known = 0;
                for (auto m : n->messages())
                        known += m->to_key != nullptr;
                return known == 4;
        }));
}

TEST_F(VslKeyringTest, StoredPubkeysAreTriedBeforeAnyRequest)
{
        key_ptr alice = keys.own(4);
        key_ptr rcpt = keys.own(3);
        // Made once and used for all the rows, before any node exists. Only the way the store
        // loses or keeps it differs between them.
        bytes pubkey = make_pubkey(rcpt.get());

        enum { KEEP, DELETE, EXPIRE };
        struct {
                const char *name;
                int meanwhile; // before the store reads it
        } cases[] = {{"readable", KEEP},
                     {"deleted meanwhile", DELETE},
                     {"expired meanwhile", EXPIRE}};
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                vsl_test_tmpdir dir;
                std::string data = dir.file("data");
                seed_keys(data, dir.file("mail"), {alice.get()});
                {
                        node n(dir);
                        ASSERT_TRUE(
                            send(n, alice.get(), {rcpt->address}, "hi"));
                        // In this state the message has found no pubkey and is about to ask for
                        // one; the stop saves it with nothing sent.
                        ASSERT_TRUE(run_until([&] {
                                return n.in_state(
                                    VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW);
                        }));
                        // The network keeps the pubkey in the store.
                        seed_store(
                            data, dir.file("mail"), [&](vsl_store *store) {
                                    // Saved by a second store over the same directory, under the
                                    // object's hash. The running node hears nothing of it, so only
                                    // the next one finds the pubkey, when it loads its objects.
                                    uint8_t hash[32];
                                    vsl_proto_double_hash(pubkey.data(),
                                                          pubkey.size(), hash);
                                    vsl_blob *blob = vsl_blob_new(
                                        pubkey.data(), pubkey.size());
                                    vsl_store_save_blob(store, hash, blob);
                                    vsl_blob_unref(blob);
                            });
                }

                // The state has to be caught before the store thread starts, because it changes as
                // soon as the pubkey has been read.
                bool loading = false;
                node n(dir, false, 0, [&](node &self) {
                        loading = self.in_state(
                            VSL_KEYRING_MESSAGE_STATE_LOADING_PUBKEY_FROM_STORE);
                        if (c.meanwhile == DELETE)
                                std::filesystem::remove(
                                    object_file(self.data, pubkey));
                        if (c.meanwhile == EXPIRE) {
                                // Collected although the message holds it.
                                clock.advance_days(29);
                                // 29 days put the object past its expiry, and the ten minutes
                                // bring the collection that clears expired records.
                                clock.advance_minutes(10);
                                settle();
                                EXPECT_TRUE(self.records().empty());
                                // The message holds on to the record while the store is reading
                                // it, so the record lives on but is marked as no longer in the
                                // index.
                                ASSERT_NE(self.message()->trying_pubkey_blob,
                                          nullptr);
                                EXPECT_FALSE(self.message()
                                                 ->trying_pubkey_blob->in_list);
                        }
                });
                EXPECT_TRUE(loading);
                if (c.meanwhile == EXPIRE) {
                        // The trial goes on with what the store reads.
                        EXPECT_TRUE(run_until([&] {
                                // Both ends are accepted: the pubkey opened and gave the key, or
                                // it was refused and a request is being prepared. What counts is
                                // that the message does not get stuck.
                                return n.message()->to_key ||
                                       n.in_state(
                                           VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW);
                        }));
                        EXPECT_TRUE(n.records().empty());
                } else if (c.meanwhile == KEEP) {
                        EXPECT_TRUE(run_until(
                            [&] { return n.message()->to_key != nullptr; }));
                        EXPECT_NE(n.find_key(&rcpt->address), nullptr);
                        EXPECT_EQ(n.records().size(), 1u);
                } else {
                        EXPECT_TRUE(run_until([&] {
                                return n.in_state(
                                    VSL_KEYRING_MESSAGE_STATE_CALCULATING_GETPUBKEY_POW);
                        }));
                        // The record whose object cannot be read is dropped, so it is not tried
                        // again for the next message.
                        EXPECT_TRUE(n.records().empty());
                        EXPECT_EQ(n.find_key(&rcpt->address), nullptr);
                }
        }
}

// ------------------------------------------------------------------
// The pubkey index

bytes v3_pubkey(const bytes &wire_keys, int64_t expires)
{
        // A pubkey of version 3 is not encrypted, so it can be put together by hand: behaviour
        // bits, the two keys, the two difficulty numbers and a signature with its length. The
        // signature is an empty DER sequence of two bytes, which is enough for the index, as it
        // records an object without verifying it.
        bytes o = vsl_test_object_header(expires, 1, 3, 1);
        vsl_test_append_be(o, 1, 4);
        append(o, wire_keys.data(), wire_keys.size());
        vsl_test_append_var_int(o, 1000);
        vsl_test_append_var_int(o, 1000);
        vsl_test_append_var_int(o, 2);
        o.push_back(0x30);
        o.push_back(0x00);
        return o;
}

TEST_F(VslKeyringTest, PubkeyRecordsFormGroupsAndExpire)
{
        vsl_test_tmpdir dir;
        node n(dir);
        key_ptr k1 = keys.own(3), k2 = keys.own(3), k4 = keys.own(4);
        bytes w1 = keys.wire_keys(k1.get()), w2 = keys.wire_keys(k2.get());
        int64_t t = clock.wall;

        // Four of the six objects make records. The expiry times are chosen so that each later
        // step of the clock removes a known part of them.
        n.add(v3_pubkey(w1, t + 1000)); // group 1, first
        n.add(v3_pubkey(w2, t + 5000)); // group 2
        n.add(v3_pubkey(w1, t + 2000)); // group 1, second
        n.add(bogus_v4_pubkey(k4->tag, t + 1000));
        bytes truncated = v3_pubkey(w2, t + 3000);
        // Three bytes are the signature and the single byte of its length, so the text ends where
        // a length is expected.
        truncated.resize(truncated.size() - 3);
        n.add(truncated); // does not parse: no record
        n.add({0, 1, 2});

        // The index has keys of 32 bytes. A tag fills them, while a ripe of 20 bytes is followed
        // by 12 zeros, which the initialisers provide.
        uint8_t g1[32] = {}, g2[32] = {};
        memcpy(g1, k1->address.ripe, 20);
        memcpy(g2, k2->address.ripe, 20);
        // The table leads to the first record of a group; the others are reached from there
        // through the list.
        auto first_of = [&](const uint8_t *key) {
                return static_cast<vsl_keyring_pubkey_blob *>(
                    vsl_hash_table_get(n.keyring->pubkey_blob_table, key));
        };
        auto records = n.records();
        ASSERT_EQ(records.size(), 4u);
        // New groups go to the front; a later member follows its group's
        // first.
        EXPECT_EQ(memcmp(records[0]->ripe_or_tag, k4->tag, 32), 0);
        EXPECT_EQ(memcmp(records[1]->ripe_or_tag, g2, 32), 0);
        EXPECT_EQ(memcmp(records[2]->ripe_or_tag, g1, 32), 0);
        EXPECT_EQ(records[2]->expires_time, t + 1000);
        EXPECT_EQ(memcmp(records[3]->ripe_or_tag, g1, 32), 0);
        EXPECT_EQ(records[3]->expires_time, t + 2000);
        EXPECT_EQ(first_of(k4->tag), records[0]);
        EXPECT_EQ(first_of(g2), records[1]);
        EXPECT_EQ(first_of(g1), records[2]);
        // Kept to show later that the table moves on to this very record and not to a new one.
        vsl_keyring_pubkey_blob *g1_second = records[3];
        uint8_t hash[32];
        // The function gives the same bytes for the same arguments, so the object can be built
        // again to work out its hash.
        vsl_proto_double_hash(v3_pubkey(w1, t + 2000).data(),
                              v3_pubkey(w1, t + 2000).size(), hash);
        EXPECT_EQ(memcmp(g1_second->hash, hash, 32), 0);

        // Collection every ten minutes: removing a group's first moves
        // the table to the next, removing the last drops the entry.
        clock.advance_seconds(1000);
        // The clock is now at t + 1600. The records that expired at t + 1000 go, the first of
        // group 1 and the version-4 one. Those for t + 2000 and t + 5000 stay.
        clock.advance_minutes(10);
        settle();
        records = n.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(first_of(g1), g1_second);
        EXPECT_EQ(first_of(k4->tag), nullptr);
        // Brings the clock to t + 3200, past the last record of group 1, so the group leaves the
        // table as well.
        clock.advance_seconds(1000);
        clock.advance_minutes(10);
        settle();
        ASSERT_EQ(n.records().size(), 1u);
        EXPECT_EQ(first_of(g1), nullptr);
        EXPECT_EQ(first_of(g2), n.records()[0]);
        // At t + 6800 the record for t + 5000 goes too.
        clock.advance_seconds(3000);
        clock.advance_minutes(10);
        settle();
        EXPECT_TRUE(n.records().empty());
        // An empty list is not enough: an entry left in the table would point to a record that no
        // longer exists.
        EXPECT_EQ(n.keyring->pubkey_blob_table->n_entries, 0u);
}

// ------------------------------------------------------------------
// Key creation

// A created key is reported only once "keys.dat" holding it is on disk; a
// key whose file cannot be written is reported as failed and not kept.
TEST_F(VslKeyringTest, CreatedKeysJoinTheKeyringAndTheKeysFile)
{
        vsl_test_tmpdir dir;
        node n(dir);
        std::string keys_file = n.data + "/keys.dat";
        // One struct per call to the keyring, so the answers cannot be mixed up. path lets the
        // callback read the file without capturing anything.
        struct result {
                int calls = 0;
                vsl_address address{};
                std::string error;
                std::string file; // keys.dat when the answer came
                const std::string *path = nullptr;
        } done, cancelled, failed;
        done.path = cancelled.path = failed.path = &keys_file;
        auto cb = [](vsl_key *key, const vsl_error *error, void *user_data) {
                auto *r = static_cast<result *>(user_data);
                r->calls++;
                // Exactly one of the two is given: a key on success or an error on failure.
                EXPECT_EQ(key == nullptr, error != nullptr);
                if (key)
                        r->address = key->address;
                if (error)
                        r->error = error->message;
                // Read inside the callback, because the claim is about the file at the time of the
                // answer and not some time later.
                r->file = vsl_test_read_file(*r->path);
        };
        vsl_key_params p{};
        // No private keys are passed, so the keyring makes new ones.
        p.flags = VSL_KEY_PARAM_LABEL | VSL_KEY_PARAM_VERSION |
                  VSL_KEY_PARAM_STREAM | VSL_KEY_PARAM_POW_DIFFICULTY;
        p.label = "made";
        p.version = 4;
        p.stream = 1;
        p.pow_per_byte = 1000;
        p.pow_extra_bytes = 1000;

        // Started first and cancelled before the loop has run, so its key may already be in the
        // making when nobody wants it any more.
        vsl_keyring_cookie *c1 =
            vsl_keyring_create_key(n.keyring, &p, 0, cb, &cancelled);
        vsl_keyring_create_key(n.keyring, &p, 0, cb, &done);
        vsl_keyring_cancel_task(c1);
        ASSERT_TRUE(run_until([&] { return done.calls == 1; }));
        settle();
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(cancelled.calls, 0);
        EXPECT_EQ(done.error, "");
        // Only the key that was waited for has joined. The cancelled one is neither reported nor
        // kept.
        ASSERT_EQ(n.n_keys(), 1u);
        EXPECT_TRUE(vsl_address_equal(&n.key(0)->address, &done.address));
        EXPECT_TRUE(vsl_key_has_private(n.key(0)));
        EXPECT_STREQ(n.key(0)->label, "made");
        EXPECT_NE(
            done.file.find("[" + vsl_test_address_text(&done.address) + "]"),
            std::string::npos);

        // A directory in the way of the keys file.
        std::filesystem::remove(keys_file);
        std::filesystem::create_directories(keys_file + "/in-the-way");
        vsl_keyring_create_key(n.keyring, &p, 0, cb, &failed);
        ASSERT_TRUE(run_until([&] { return failed.calls == 1; }));
        EXPECT_EQ(failed.error, "Error renaming " + keys_file + ".tmp to " +
                                    keys_file + ": Is a directory");
        // The key was made but could not be saved, so it is not in the keyring. A node that used
        // it would lose the address at its next stop.
        ASSERT_EQ(n.n_keys(), 1u);
        EXPECT_TRUE(vsl_address_equal(&n.key(0)->address, &done.address));

        // Once the way is clear, the next save holds only the first key.
        std::filesystem::remove_all(keys_file);
        result again;
        again.path = &keys_file;
        vsl_keyring_create_key(n.keyring, &p, 0, cb, &again);
        ASSERT_TRUE(run_until([&] { return again.calls == 1; }));
        EXPECT_EQ(again.error, "");
        EXPECT_EQ(n.n_keys(), 2u);
        EXPECT_NE(
            again.file.find("[" + vsl_test_address_text(&done.address) + "]"),
            std::string::npos);
        EXPECT_NE(
            again.file.find("[" + vsl_test_address_text(&again.address) + "]"),
            std::string::npos);
        // Each section of the file starts with a bracket, so two of them mean the two reported
        // keys and neither the failed nor the cancelled one.
        EXPECT_EQ(std::count(again.file.begin(), again.file.end(), '['), 2);
}

// ------------------------------------------------------------------
// Chans

// Every member of a chan holds its keys: a post needs no getpubkey,
// carries no acknowledgement, goes out once, and nobody acknowledges it,
// not even when a sender embeds an acknowledgement all the same.
TEST_F(VslKeyringTest, ChanPostsGoOutOnceAndAreNeverAcknowledged)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        // Low difficulties keep the test's own object cheap; the post
        // still gets the network's.
        key_ptr chan = keys.chan(1, 1);
        key_ptr sender = keys.own(4);
        seed_keys(dir.file("data"), dir.file("mail"), {chan.get()});
        node n(dir);
        std::string new_dir = n.mail + "/new";
        std::string chan_text = vsl_test_address_text(&chan->address);

        bytes ack = acceptable_ack();
        bytes ack_object(ack.begin() + 24, ack.end());
        // The sender embeds an acknowledgement that the network would take, so its absence below
        // is the node's decision and not due to a bad object.
        n.add(message_to(sender.get(), chan.get(), ack, "to the chan"));
        EXPECT_TRUE(run_until([&] {
                return vsl_list_empty(&n.keyring->received) &&
                       count_files(new_dir) == 1;
        }));
        EXPECT_EQ(std::find(n.objects.begin(), n.objects.end(), ack_object),
                  n.objects.end());
        // The message just added is a msg object as well, so later counts are compared with this
        // number and not with 0.
        size_t n_msgs = n.objects_of_type(2).size();

        wait_result r;
        // Sent from the chan to itself, the way a member posts.
        ASSERT_TRUE(send_and_wait(n, chan.get(), {chan->address},
                                  "Subject:hi\nBody:posted", r));
        EXPECT_FALSE(r.failed) << r.message;
        ASSERT_EQ(n.messages().size(), 1u);
        uint64_t content_id = n.message()->content_id;
        // For a chan the message is gone once it has been sent, since no acknowledgement will come
        // to end it.
        ASSERT_TRUE(run_until([&] { return n.messages().empty(); }, pow_ms));

        std::vector<bytes> msgs = n.objects_of_type(2);
        ASSERT_EQ(msgs.size(), n_msgs + 1);
        const bytes &post = msgs.back();
        EXPECT_TRUE(n.objects_of_type(0).empty());
        int64_t expires = static_cast<int64_t>(vsl_proto_get_64(&post[8]));
        EXPECT_TRUE(vsl_pow_check(post.data(), post.size(), 1000, 1000,
                                  expires - clock.wall));
        decrypted d;
        ASSERT_TRUE(open_msg(keys.get(), post, chan.get(), clock.wall, &d));
        // Neither an acknowledgement nor the behaviour bit that a sender with its own address
        // sets.
        EXPECT_EQ(d.msg.ack_length, 0u);
        EXPECT_EQ(d.msg.sender_behaviors, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.msg.message),
                              d.msg.message_length),
                  "Subject:hi\nBody:posted");

        // Gone from the queue and its files at once; the post itself comes
        // back to the member that sent it, as to every other.
        EXPECT_TRUE(run_until([&] {
                return read_outgoings(n.data).empty() &&
                       !std::filesystem::exists(
                           content_file(n.data, content_id)) &&
                       count_files(new_dir) == 2 &&
                       vsl_list_empty(&n.keyring->received);
        }));
        char id[17];
        snprintf(id, sizeof id, "%016" PRIx64, content_id);
        std::string text = log.text();
        EXPECT_EQ(vsl_test_count(text, "Posted message to the chan " +
                                           chan_text + " (email " + id +
                                           ", sent by " + chan_text + ")\n"),
                  1)
            << text;
        // Proof of work for an acknowledgement would be wasted here, so it must not even have been
        // started.
        EXPECT_EQ(vsl_test_count(text, "Doing proof-of-work calculation for "
                                       "acknowledgement data"),
                  0);

        // Nothing is resent a week later.
        clock.advance_days(7);
        clock.advance_minutes(61);
        settle();
        EXPECT_EQ(n.objects_of_type(2).size(), n_msgs + 1);
}

// What a chan join or leave answered, with "keys.dat" as it was then.
struct chan_answer {
        int calls = 0;
        // Holds a reference of its own, so the key can be compared with the keyring's after the
        // callback has returned.
        key_ptr key;
        const vsl_error_domain *domain = nullptr;
        // Stays at -1 when there is no error.
        int code = -1;
        std::string error;
        std::string file;
        std::string path;
};

void record_chan_answer(chan_answer *a, vsl_key *key, const vsl_error *error)
{
        // Shared by the join and the leave callbacks, and used by answer for refusals that come
        // without a callback. The path has to be set beforehand, as the file is read here.
        a->calls++;
        a->key.reset(key ? vsl_key_ref(key) : nullptr);
        a->code = error ? error->code : -1;
        a->error = error ? error->message : "";
        a->domain = error ? error->domain : nullptr;
        a->file = vsl_test_read_file(a->path);
}

void chan_joined_cb(vsl_key *key, const vsl_error *error, void *user_data)
{
        // A join answers with a key or an error, never both and never neither. A leave has no key
        // to give.
        EXPECT_EQ(key == nullptr, error != nullptr);
        record_chan_answer(static_cast<chan_answer *>(user_data), key, error);
}

void chan_left_cb(const vsl_error *error, void *user_data)
{
        record_chan_answer(static_cast<chan_answer *>(user_data), nullptr,
                           error);
}

// The keys that a keys file's text holds.
std::vector<key_ptr> keys_in(const std::string &text)
{
        std::vector<key_ptr> out;
        // Reads the text from memory with the program's own loader. An empty text may not open as
        // a stream, and then there are no keys in it.
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        if (!f)
                return out;
        vsl_load_keys(
            f,
            [](vsl_key *key, void *user_data) {
                    // The key passed to the callback is the loader's, so a reference is taken to
                    // keep it beyond the call.
                    static_cast<std::vector<key_ptr> *>(user_data)
                        ->emplace_back(vsl_key_ref(key));
            },
            &out);
        fclose(f);
        return out;
}

// The pointer belongs to the list, so the list has to be kept in a variable for as long as the key
// is looked at.
const vsl_key *key_of(const std::vector<key_ptr> &keys,
                      const vsl_address *address)
{
        for (const key_ptr &k : keys)
                if (vsl_address_equal(&k->address, address))
                        return k.get();
        return nullptr;
}

class VslKeyringChanTest : public VslKeyringTest
{
      protected:
        // Joins and runs until the answer, which a refusal at once gives
        // too (calls stays 0 then).
        chan_answer join(node &n, const std::string &passphrase,
                         const vsl_address *expected = nullptr)
        {
                // The passphrase goes in with its length and not as a C string, so that a NUL
                // inside it reaches the check that refuses it.
                return answer(n, [&](chan_answer *a, vsl_error **error) {
                        return vsl_keyring_join_chan(
                            n.keyring,
                            reinterpret_cast<const uint8_t *>(
                                passphrase.data()),
                            passphrase.size(), expected, chan_joined_cb, a,
                            error);
                });
        }

        chan_answer leave(node &n, const vsl_address *address)
        {
                return answer(n, [&](chan_answer *a, vsl_error **error) {
                        return vsl_keyring_leave_chan(n.keyring, address,
                                                      chan_left_cb, a, error);
                });
        }

        // Both ways to be refused meet here. If start returns no cookie, the error is there at
        // once and no callback follows; otherwise the loop runs until the callback has come.
        template <typename Start> chan_answer answer(node &n, Start start)
        {
                // The keyring keeps the address of this local until it answers, so the function
                // must not return before the loop has delivered the answer.
                chan_answer a;
                a.path = n.data + "/keys.dat";
                vsl_error *error = nullptr;
                vsl_keyring_cookie *c = start(&a, &error);
                EXPECT_EQ(c == nullptr, error != nullptr);
                if (!c) {
                        record_chan_answer(&a, nullptr, error);
                        // Recording the error counted as a call. Setting it back to 0 lets tests
                        // tell a refusal at once from one that came later.
                        a.calls = 0;
                        vsl_error_free(error);
                        return a;
                }
                EXPECT_TRUE(run_until([&] { return a.calls == 1; }));
                return a;
        }

        key_ptr chan_key(const char *passphrase)
        {
                // The key depends on the passphrase alone, so this gives the same address as
                // joining with that passphrase.
                return key_ptr(vsl_crypto_handle_create_chan_key(
                    keys.get(), reinterpret_cast<const uint8_t *>(passphrase),
                    strlen(passphrase)));
        }
};

// The network's well-known public chan.
constexpr char general_text[] = "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r";

TEST_F(VslKeyringChanTest, JoinedAndLeftChansAreInKeysDatWhenAnswered)
{
        vsl_test_tmpdir dir;
        key_ptr own = keys.own(4);
        // An own address that a passphrase happens to give, and a public
        // key learned for a chan's address before joining it.
        key_ptr taken(vsl_key_copy(chan_key("taken").get()));
        // The same key pair as the chan's but without the mark, so the keyring has to treat it as
        // an ordinary own address.
        taken->chan = false;
        key_ptr learned = keys.public_only(chan_key("learned").get());
        seed_keys(dir.file("data"), dir.file("mail"),
                  {own.get(), taken.get(), learned.get()});
        auto n = std::make_unique<node>(dir);
        vsl_address general;
        ASSERT_TRUE(vsl_address_decode(&general, general_text));

        // The expected address is a fixed text from outside the program, so this also shows that
        // the key is derived as other clients do it.
        chan_answer a = join(*n, "general", &general);
        ASSERT_EQ(a.calls, 1);
        ASSERT_EQ(a.error, "");
        EXPECT_TRUE(vsl_address_equal(&a.key->address, &general));
        EXPECT_TRUE(a.key->chan);
        EXPECT_STREQ(a.key->label, "[chan] general");
        // The answer carries the keyring's own record and not a copy.
        EXPECT_EQ(n->find_key(&general), a.key.get());
        // Parsed from the text that was on disk when the answer came, which proves that the file
        // was complete by then.
        std::vector<key_ptr> on_disk = keys_in(a.file);
        const vsl_key *saved = key_of(on_disk, &general);
        ASSERT_NE(saved, nullptr) << a.file;
        EXPECT_TRUE(saved->chan);
        EXPECT_TRUE(vsl_key_has_private(saved));
        EXPECT_STREQ(saved->label, "[chan] general");
        EXPECT_NE(a.file.find("\nchan = true\n"), std::string::npos);

        std::string general_name = std::string(general_text);
        std::string own_text = vsl_test_address_text(&own->address);
        std::string taken_text = vsl_test_address_text(&taken->address);
        struct {
                const char *name;
                std::string passphrase;
                const vsl_address *expected;
                // True for passphrases that are refused before any key is derived, so there is no
                // callback. The other refusals need the address, which is known only after the
                // worker has made the key.
                bool at_once;
                int code;
                std::string message;
        } refusals[] = {
            {"empty passphrase", "", nullptr, true,
             VSL_KEYRING_ERROR_INVALID_PASSPHRASE,
             "The chan passphrase is empty"},
            {"1025 bytes", std::string(1025, 'x'), nullptr, true,
             VSL_KEYRING_ERROR_INVALID_PASSPHRASE,
             "The chan passphrase is longer than 1024 bytes"},
            {"NUL", std::string("a\0b", 3), nullptr, true,
             VSL_KEYRING_ERROR_INVALID_PASSPHRASE,
             "The chan passphrase contains a NUL, carriage return or line "
             "feed"},
            {"carriage return", "a\rb", nullptr, true,
             VSL_KEYRING_ERROR_INVALID_PASSPHRASE,
             "The chan passphrase contains a NUL, carriage return or line "
             "feed"},
            {"line feed", "general\n", nullptr, true,
             VSL_KEYRING_ERROR_INVALID_PASSPHRASE,
             "The chan passphrase contains a NUL, carriage return or line "
             "feed"},
            {"joined already", "general", nullptr, false,
             VSL_KEYRING_ERROR_CHAN_EXISTS,
             "The chan " + general_name + " is joined already"},
            {"another address expected", "general", &own->address, false,
             VSL_KEYRING_ERROR_CHAN_ADDRESS_MISMATCH,
             "The passphrase is that of the chan " + general_name + ", not " +
                 own_text},
            {"an own address that is no chan", "taken", nullptr, false,
             VSL_KEYRING_ERROR_CHAN_EXISTS,
             "The passphrase gives " + taken_text +
                 ", which is an own address and not a chan"},
        };
        // The file and the number of keys before the refusals. Each row compares with both, so a
        // refused join has to leave no trace.
        std::string file = vsl_test_read_file(n->data + "/keys.dat");
        size_t n_keys = n->n_keys();
        for (auto &c : refusals) {
                SCOPED_TRACE(c.name);
                chan_answer r = join(*n, c.passphrase, c.expected);
                // A refusal at once must not come a second time through the callback, and one that
                // comes later must come once.
                EXPECT_EQ(r.calls, c.at_once ? 0 : 1);
                EXPECT_EQ(r.domain, &vsl_keyring_error);
                EXPECT_EQ(r.code, c.code);
                EXPECT_EQ(r.error, c.message);
                EXPECT_EQ(r.key, nullptr);
                settle();
                EXPECT_EQ(n->n_keys(), n_keys);
                EXPECT_EQ(vsl_test_read_file(n->data + "/keys.dat"), file);
        }

        // The longest passphrase is taken; the chan's key replaces the
        // public key of its address, and its section.
        chan_answer longest = join(*n, std::string(1024, 'y'));
        ASSERT_EQ(longest.error, "");
        // "[chan] " has 7 characters and the passphrase 1024, so the label is 1031 long and was
        // not cut.
        EXPECT_EQ(strlen(longest.key->label), 7u + 1024u);
        a = join(*n, "learned");
        ASSERT_EQ(a.error, "");
        std::string learned_text = vsl_test_address_text(&learned->address);
        EXPECT_EQ(n->find_key(&learned->address), a.key.get());
        // Two joins and only one key more: the chan of the longest passphrase is new, while the
        // other takes the place of the public key that was there.
        EXPECT_EQ(n->n_keys(), n_keys + 1);
        // One section for the address, not the old one beside the new one.
        EXPECT_EQ(vsl_test_count(a.file, "[" + learned_text + "]"), 1);
        on_disk = keys_in(a.file);
        saved = key_of(on_disk, &learned->address);
        ASSERT_NE(saved, nullptr) << a.file;
        EXPECT_TRUE(saved->chan && vsl_key_has_private(saved)) << a.file;

        // Left after a restart, so that the chan's section is one read
        // from the file: it goes, and stays gone.
        n.reset();
        n = std::make_unique<node>(dir);
        ASSERT_NE(n->find_key(&general), nullptr);
        EXPECT_TRUE(n->find_key(&general)->chan);
        a = leave(*n, &general);
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.error, "");
        // By the time of the answer the key is gone from the keyring, and a.file shows that it was
        // gone from disk too.
        EXPECT_EQ(n->find_key(&general), nullptr);
        EXPECT_EQ(a.file.find(general_name), std::string::npos) << a.file;
        // The other sections must survive the rewrite, the own address as well as the other chan.
        EXPECT_NE(a.file.find(own_text), std::string::npos);
        EXPECT_NE(a.file.find(learned_text), std::string::npos);
        n.reset();
        n = std::make_unique<node>(dir);
        // Read from disk again: a chan that had only been dropped in memory would be back here.
        EXPECT_EQ(n->find_key(&general), nullptr);
        EXPECT_NE(n->find_key(&own->address), nullptr);

        struct {
                const char *name;
                const vsl_address *address;
        } not_chans[] = {
            {"a chan left", &general},
            {"an own address", &own->address},
            {"an own address a passphrase gives", &taken->address},
        };
        for (auto &c : not_chans) {
                SCOPED_TRACE(c.name);
                a = leave(*n, c.address);
                // These refusals need no work, so they come from the call itself.
                EXPECT_EQ(a.calls, 0);
                EXPECT_EQ(a.code, VSL_KEYRING_ERROR_NOT_A_CHAN);
                EXPECT_EQ(a.error, vsl_test_address_text(c.address) +
                                       " is not a chan that this node has "
                                       "joined");
        }
        // A leave that was refused must not have removed the key it named. For an own address that
        // would lose the private key.
        EXPECT_NE(n->find_key(&own->address), nullptr);

        // A leave that cannot be written keeps the chan.
        std::string keys_file = n->data + "/keys.dat";
        std::filesystem::remove(keys_file);
        std::filesystem::create_directories(keys_file + "/in-the-way");
        a = leave(*n, &learned->address);
        EXPECT_EQ(a.error, "Error renaming " + keys_file + ".tmp to " +
                               keys_file + ": Is a directory");
        // The chan's key is back or was never taken out, so memory agrees with the file, which
        // still could not be replaced.
        ASSERT_NE(n->find_key(&learned->address), nullptr);
        EXPECT_TRUE(n->find_key(&learned->address)->chan);
}

// Two joins of one chan at once: the first wins. A cancelled join is
// never answered and leaves nothing behind.
// A message queued to a chan's address before joining it waits for a
// pubkey no member publishes; joining posts it.
TEST_F(VslKeyringChanTest, MessagesQueuedBeforeJoiningGoOutAsPosts)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr own = keys.own(4);
        seed_keys(dir.file("data"), dir.file("mail"), {own.get()});
        node n(dir);
        vsl_address general;
        ASSERT_TRUE(vsl_address_decode(&general, general_text));

        // The node has no key for this address yet and does not know that it is a chan, so the
        // message starts out like any other and asks for a pubkey.
        ASSERT_TRUE(send(n, own.get(), {general}, "Subject:early\nBody:b"));
        ASSERT_TRUE(run_until(
            [&] {
                    return n.in_state(
                        VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY);
            },
            pow_ms));
        // Counted before the join, so that the difference below is the post alone.
        size_t n_msgs = n.objects_of_type(2).size();

        ASSERT_EQ(join(n, "general", &general).calls, 1);
        // The message goes without an acknowledgement ever arriving, which shows that joining
        // turned it into a post.
        ASSERT_TRUE(run_until([&] { return n.messages().empty(); }, pow_ms));
        // It went out once and not again.
        EXPECT_EQ(n.objects_of_type(2).size(), n_msgs + 1);
        EXPECT_NE(log.text().find(std::string("Posted message to the chan ") +
                                  general_text),
                  std::string::npos);
}

TEST_F(VslKeyringChanTest, ConcurrentJoinsOfAChanAndACancelledJoin)
{
        vsl_test_tmpdir dir;
        node n(dir);
        chan_answer first, second, cancelled;
        // The callback reads the file named here, so all three paths are set before the first join
        // starts.
        for (chan_answer *a : {&first, &second, &cancelled})
                a->path = n.data + "/keys.dat";
        auto start = [&](const char *passphrase, chan_answer *a) {
                return vsl_keyring_join_chan(
                    n.keyring, reinterpret_cast<const uint8_t *>(passphrase),
                    strlen(passphrase), nullptr, chan_joined_cb, a, nullptr);
        };
        ASSERT_NE(start("general", &first), nullptr);
        // The keyring does not have the chan yet when this starts, so the join is accepted and can
        // only be refused when its key comes back.
        ASSERT_NE(start("general", &second), nullptr);
        vsl_keyring_cookie *c = start("cancelled", &cancelled);
        ASSERT_NE(c, nullptr);
        vsl_keyring_cancel_task(c);
        ASSERT_TRUE(
            run_until([&] { return first.calls == 1 && second.calls == 1; }));
        // The cancelled join has no answer to wait for, so time is given for one that should not
        // come.
        settle();
        EXPECT_EQ(first.error, "");
        EXPECT_EQ(second.code, VSL_KEYRING_ERROR_CHAN_EXISTS);
        EXPECT_EQ(cancelled.calls, 0);
        ASSERT_EQ(n.n_keys(), 1u);
        // The key in the keyring is the one reported to the first caller.
        EXPECT_EQ(n.key(0), first.key.get());
        std::string file = vsl_test_read_file(n.data + "/keys.dat");
        // Counts the sections named by an address. One section means that neither the second nor
        // the cancelled join wrote a key.
        EXPECT_EQ(vsl_test_count(file, "[BM-"), 1) << file;
        EXPECT_EQ(vsl_test_count(file, general_text), 1);
}

// ------------------------------------------------------------------
// Subscriptions and broadcasts

// The subscriptions file of a data directory: address text and label.
using subscription_list = std::vector<std::pair<std::string, std::string>>;

// No file gives an empty list, which is also what a node without subscriptions has.
subscription_list read_subscriptions(const std::string &data)
{
        subscription_list out;
        FILE *f = fopen((data + "/subscriptions.dat").c_str(), "r");
        if (!f)
                return out;
        vsl_load_subscriptions(
            f,
            [](const vsl_store_subscription *s, void *user_data) {
                    static_cast<subscription_list *>(user_data)->emplace_back(
                        vsl_test_address_text(&s->address), s->label);
            },
            &out);
        fclose(f);
        return out;
}

// In the keyring's own order, which is the order in which the addresses were subscribed to and the
// one the file has to keep.
subscription_list keyring_subscriptions(const node &n)
{
        subscription_list out;
        for (size_t i = 0; i < vsl_keyring_get_n_subscriptions(n.keyring);
             i++) {
                const vsl_keyring_subscription *s =
                    vsl_keyring_get_subscription(n.keyring, i);
                out.emplace_back(vsl_test_address_text(&s->address), s->label);
        }
        return out;
}

// What a subscribe or unsubscribe answered, with the file at that moment.
struct change_result {
        // data points to the node's directory so that the callback can read the file as it is when
        // the answer comes.
        int calls = 0;
        std::string error;
        subscription_list file;
        const std::string *data = nullptr;
};

void change_cb(const vsl_error *error, void *user_data)
{
        auto *r = static_cast<change_result *>(user_data);
        r->calls++;
        r->error = error ? error->message : "";
        r->file = read_subscriptions(*r->data);
}

// Changes only the version and keeps the hash. The result is another address in its own right:
// versions 3 and 2 of one hash can both be subscribed to.
vsl_address address_of_version(const vsl_address &address, int version)
{
        vsl_address out = address;
        out.version = static_cast<uint8_t>(version);
        return out;
}

TEST_F(VslKeyringTest, SubscriptionsAreCheckedKeptInOrderAndOnDiskWhenAnswered)
{
        vsl_test_tmpdir dir;
        key_ptr four = keys.own(4), three = keys.own(3), other = keys.own(4);
        vsl_address two = address_of_version(three->address, 2);
        std::string t4 = vsl_test_address_text(&four->address),
                    t3 = vsl_test_address_text(&three->address),
                    t2 = vsl_test_address_text(&two),
                    tother = vsl_test_address_text(&other->address);
        // A label of exactly the greatest size. One letter more makes the label that is refused
        // below.
        std::string longest(VSL_KEYRING_MAX_LABEL_SIZE, 'l');
        {
                node n(dir);
                change_result r[5];
                for (auto &x : r)
                        x.data = &n.data;
                ASSERT_NE(vsl_keyring_subscribe(n.keyring, &four->address,
                                                "four", change_cb, &r[0],
                                                nullptr),
                          nullptr);
                // No label is given here; it shows up as an empty one in the list.
                ASSERT_NE(vsl_keyring_subscribe(n.keyring, &three->address,
                                                nullptr, change_cb, &r[1],
                                                nullptr),
                          nullptr);
                ASSERT_NE(vsl_keyring_subscribe(n.keyring, &two, "Grüße",
                                                change_cb, &r[2], nullptr),
                          nullptr);
                // Delivery starts at once, before the file is written.
                EXPECT_EQ(r[0].calls, 0);
                // All three are in the list although none has been answered.
                EXPECT_EQ(
                    keyring_subscriptions(n),
                    (subscription_list{{t4, "four"}, {t3, ""}, {t2, "Grüße"}}));
                ASSERT_TRUE(run_until([&] { return r[2].calls == 1; }));
                // The first write holds the first; the next, all three.
                subscription_list all = keyring_subscriptions(n);
                for (size_t i = 0; i < 3; i++) {
                        SCOPED_TRACE(i);
                        EXPECT_EQ(r[i].calls, 1);
                        EXPECT_EQ(r[i].error, "");
                        // File i must hold at least the first i + 1 entries, as its answer says
                        // that subscription i is on disk. It may hold more when several changes
                        // went out in one write.
                        ASSERT_GT(r[i].file.size(), i);
                        EXPECT_EQ(r[i].file,
                                  subscription_list(
                                      all.begin(),
                                      all.begin() +
                                          static_cast<long>(r[i].file.size())));
                }
                EXPECT_EQ(r[2].file, all);

                // Each carries the key its broadcasts are encrypted to,
                // and version 4 its tag.
                for (size_t i = 0; i < 3; i++) {
                        const vsl_keyring_subscription *s =
                            vsl_keyring_get_subscription(n.keyring, i);
                        uint8_t key[32], tag[32];
                        // Worked out again from the address and compared with what the keyring
                        // keeps, for versions 2, 3 and 4 alike.
                        vsl_address_get_broadcast_key(&s->address, key, tag);
                        EXPECT_EQ(memcmp(s->private_key, key, 32), 0);
                        EXPECT_EQ(memcmp(s->tag, tag, 32), 0);
                }

                struct {
                        const char *name;
                        vsl_address address;
                        std::string label;
                        int code;
                        std::string message;
                } refused[] = {
                    {"version 1", address_of_version(other->address, 1), "",
                     VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION,
                     "Only addresses of versions 2 to 4 can be subscribed "
                     "to, not version 1"},
                    {"version 5", address_of_version(other->address, 5), "",
                     VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION,
                     "Only addresses of versions 2 to 4 can be subscribed "
                     "to, not version 5"},
                    {"label too long", other->address, longest + "l",
                     VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION,
                     "The label is longer than 1024 bytes"},
                    {"line feed", other->address, "a\nb",
                     VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION,
                     "The label contains a line break"},
                    {"carriage return", other->address, "a\rb",
                     VSL_KEYRING_ERROR_INVALID_SUBSCRIPTION,
                     "The label contains a line break"},
                    {"twice", three->address, "again",
                     VSL_KEYRING_ERROR_ALREADY_SUBSCRIBED,
                     "Already subscribed to " + t3},
                };
                for (auto &c : refused) {
                        SCOPED_TRACE(c.name);
                        vsl_error *error = nullptr;
                        // A refusal returns no cookie, and the callback must not be used for it.
                        // The result r[3] is shared by all the rows, so a single call would show
                        // in the check after the loop.
                        EXPECT_EQ(vsl_keyring_subscribe(
                                      n.keyring, &c.address, c.label.c_str(),
                                      change_cb, &r[3], &error),
                                  nullptr);
                        ASSERT_NE(error, nullptr);
                        EXPECT_EQ(error->domain, &vsl_keyring_error);
                        EXPECT_EQ(error->code, c.code);
                        EXPECT_EQ(error->message, c.message);
                        vsl_error_free(error);
                }
                settle();
                EXPECT_EQ(r[3].calls, 0);
                EXPECT_EQ(keyring_subscriptions(n).size(), 3u);

                // The longest label is taken.
                ASSERT_NE(vsl_keyring_subscribe(n.keyring, &other->address,
                                                longest.c_str(), change_cb,
                                                &r[3], nullptr),
                          nullptr);
                ASSERT_NE(vsl_keyring_unsubscribe(n.keyring, &three->address,
                                                  change_cb, &r[4], nullptr),
                          nullptr);
                // The one in the middle has gone and the new one is at the end. The others have
                // not changed places.
                EXPECT_EQ(keyring_subscriptions(n),
                          (subscription_list{
                              {t4, "four"}, {t2, "Grüße"}, {tother, longest}}));
                ASSERT_TRUE(run_until([&] { return r[4].calls == 1; }));
                EXPECT_EQ(r[3].error, "");
                EXPECT_EQ(r[4].error, "");
                EXPECT_EQ(r[4].file, keyring_subscriptions(n));

                vsl_error *error = nullptr;
                EXPECT_EQ(vsl_keyring_unsubscribe(n.keyring, &three->address,
                                                  change_cb, &r[4], &error),
                          nullptr);
                ASSERT_NE(error, nullptr);
                // The address was removed from the list at once by the call above, so a second try
                // finds nothing to remove.
                EXPECT_EQ(error->code, VSL_KEYRING_ERROR_NOT_SUBSCRIBED);
                EXPECT_EQ(error->message, "Not subscribed to " + t3);
                vsl_error_free(error);
        }

        // Read back at the next start, in their order.
        node n(dir);
        EXPECT_EQ(keyring_subscriptions(n),
                  (subscription_list{
                      {t4, "four"}, {t2, "Grüße"}, {tother, longest}}));
        uint8_t tag[32];
        // Only the tag is wanted here, so no place for the key is given.
        vsl_address_get_broadcast_key(&four->address, nullptr, tag);
        EXPECT_EQ(
            memcmp(vsl_keyring_get_subscription(n.keyring, 0)->tag, tag, 32),
            0);
}

// A write that fails undoes the changes it held and tells each caller; a
// cancelled caller hears nothing, but its change is undone or kept with
// the others.
TEST_F(VslKeyringTest, FailedSubscriptionWritesUndoTheirChanges)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        key_ptr a = keys.own(4), b = keys.own(3), c = keys.own(4),
                d = keys.own(4);
        std::string ta = vsl_test_address_text(&a->address),
                    td = vsl_test_address_text(&d->address);
        node n(dir);
        std::string file = n.data + "/subscriptions.dat";
        // One result per change: 0 is saved, 1, 2 and 4 fail, 3 is cancelled, and 5 is cancelled
        // but kept.
        change_result r[6];
        for (auto &x : r)
                x.data = &n.data;

        vsl_keyring_subscribe(n.keyring, &a->address, "a", change_cb, &r[0],
                              nullptr);
        ASSERT_TRUE(run_until([&] { return r[0].calls == 1; }));
        EXPECT_EQ(r[0].error, "");

        // A directory in the way of the file.
        std::filesystem::remove(file);
        std::filesystem::create_directories(file + "/in-the-way");
        vsl_keyring_subscribe(n.keyring, &b->address, "b", change_cb, &r[1],
                              nullptr);
        // These three wait for the next write, behind the first.
        vsl_keyring_unsubscribe(n.keyring, &a->address, change_cb, &r[2],
                                nullptr);
        vsl_keyring_cookie *cancelled = vsl_keyring_subscribe(
            n.keyring, &c->address, "c", change_cb, &r[3], nullptr);
        // The address was removed two calls before, so it can be added again, with another label.
        // Undoing must bring back the old entry with the old label.
        vsl_keyring_subscribe(n.keyring, &a->address, "a again", change_cb,
                              &r[4], nullptr);
        vsl_keyring_cancel_task(cancelled);
        // The list now has b, c and a again. The changes count at once, although none of them can
        // be written.
        EXPECT_EQ(keyring_subscriptions(n).size(), 3u);
        ASSERT_TRUE(run_until([&] { return r[4].calls == 1; }));
        settle();
        std::string reason =
            "Error renaming " + file + ".tmp to " + file + ": Is a directory";
        // Number 3 is left out because it was cancelled. All the others are told the same reason,
        // even though they were waiting for different writes.
        for (int i : {1, 2, 4}) {
                SCOPED_TRACE(i);
                EXPECT_EQ(r[i].calls, 1);
                EXPECT_EQ(r[i].error, reason);
        }
        EXPECT_EQ(r[3].calls, 0);
        // Back to the state that is known to have been saved, with the first label. The changes
        // are undone from the last to the first, or the two changes to one address would not
        // cancel out.
        EXPECT_EQ(keyring_subscriptions(n), (subscription_list{{ta, "a"}}));

        // Once the way is clear, a change writes what the list holds.
        std::filesystem::remove_all(file);
        vsl_keyring_cookie *kept = vsl_keyring_subscribe(
            n.keyring, &d->address, "d", change_cb, &r[5], nullptr);
        vsl_keyring_cancel_task(kept);
        // The caller cancelled, so there is no answer to wait for and the file itself is watched.
        // Cancelling gives up the answer, not the subscription.
        ASSERT_TRUE(
            run_until([&] { return read_subscriptions(n.data).size() == 2; }));
        settle();
        EXPECT_EQ(r[5].calls, 0);
        EXPECT_EQ(read_subscriptions(n.data),
                  (subscription_list{{ta, "a"}, {td, "d"}}));
}

// The reference client's two broadcasts, with their senders' addresses.
struct reference_broadcast {
        // text is the sender's address as it appears in the log and in the mails, and address is
        // the same thing decoded.
        const vsl_test_broadcast_vector *vector;
        bytes object;
        vsl_address address;
        std::string text;
};

std::vector<reference_broadcast> reference_broadcasts()
{
        std::vector<reference_broadcast> out;
        for (const vsl_test_broadcast_vector &v : vsl_test_broadcast_vectors) {
                reference_broadcast b{
                    &v, vsl_test_from_hex(v.object_hex), {}, v.sender_address};
                // An address that does not decode would make the tests subscribe to the wrong
                // thing, so it is checked here.
                EXPECT_TRUE(vsl_address_decode(&b.address, v.sender_address));
                out.push_back(b);
        }
        return out;
}

// The mails in a maildir's "new", in no order.
std::vector<std::string> new_mails(const std::string &mail)
{
        // The store delivers from its own thread, so callers wait for the count of files before
        // reading them. No directory gives no mails.
        std::vector<std::string> out;
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(mail + "/new", ec))
                out.push_back(vsl_test_read_file(e.path()));
        return out;
}

void subscribe_and_wait(node &n, const vsl_address *address, const char *label)
{
        // r is a local that the keyring writes to when it answers, so the loop runs here until it
        // has.
        change_result r;
        r.data = &n.data;
        ASSERT_NE(vsl_keyring_subscribe(n.keyring, address, label, change_cb,
                                        &r, nullptr),
                  nullptr);
        ASSERT_TRUE(vsl_test_run_until(
            nullptr, [&] { return r.calls == 1; }, quick_ms));
        ASSERT_EQ(r.error, "");
}

// Version 5 found by its tag, version 4 among the subscriptions of
// versions 2 and 3: each delivered once as list mail, its sender's key
// learned. Objects no subscription can open are not even listed, and a
// broadcast that does not decrypt delivers nothing.
TEST_F(VslKeyringTest, BroadcastsOfSubscriptionsAreDeliveredOnce)
{
        vsl_test_log_capture log;
        std::vector<reference_broadcast> refs = reference_broadcasts();
        ASSERT_EQ(refs.size(), 2u);
        {
                // Subscribed to neither: a version 5 with a tag of no
                // subscription, a version 4 with no version 2 or 3
                // subscription.
                vsl_test_tmpdir dir;
                // A subscription of version 4 only. It gives the node a tag to compare with, but
                // not the one in the broadcast, and there is nothing of version 2 or 3 to try.
                key_ptr other = keys.own(4);
                node n(dir);
                subscribe_and_wait(n, &other->address, "other");
                for (const reference_broadcast &b : refs)
                        n.add(b.object);
                // Objects that are no broadcast of a known version.
                struct {
                        uint64_t version;
                        size_t payload;
                        const char *line;
                } bad[] = {
                    {3, 100, "Ignoring a broadcast of unknown version 3\n"},
                    {6, 100, "Ignoring a broadcast of unknown version 6\n"},
                    {5, 20, "Ignoring an invalid broadcast\n"},
                };
                for (auto &c : bad) {
                        bytes object = vsl_test_object_header(
                            clock.wall + 3600, VSL_PROTO_INV_TYPE_BROADCAST,
                            c.version, 1);
                        // The body is filler. The first two rows are long enough and fail by their
                        // version; the last has a known version but only 20 bytes, too few for the
                        // tag of 32.
                        object.resize(object.size() + c.payload, 0x42);
                        log_reader lines(log);
                        // A new reader starts at the beginning of the log, so the first call
                        // throws away what was there before the object is added.
                        lines.next();
                        n.add(object);
                        EXPECT_EQ(vsl_test_count(lines.next(), c.line), 1)
                            << c.line;
                }
                settle();
                // An object that waits for nobody must not stay in the list, or it would be tried
                // again at every start.
                EXPECT_TRUE(vsl_list_empty(&n.keyring->received));
                // Never written: nothing was listed.
                EXPECT_FALSE(std::filesystem::exists(n.data + "/received.dat"));
                EXPECT_EQ(n.n_keys(), 0u);
        }
        EXPECT_EQ(vsl_test_count(log.text(), "Accepted broadcast"), 0);
        {
                // Unsubscribed while the worker opens it.
                vsl_test_tmpdir dir;
                node n(dir);
                subscribe_and_wait(n, &refs[0].address, "soon gone");
                n.add(refs[0].object);
                // The loop has not run since the broadcast was added, so the subscription goes
                // while the worker still has the object. The keyring has to look again when the
                // answer comes.
                ASSERT_NE(vsl_keyring_unsubscribe(n.keyring, &refs[0].address,
                                                  nullptr, nullptr, nullptr),
                          nullptr);
                ASSERT_TRUE(run_until(
                    [&] { return vsl_list_empty(&n.keyring->received); }));
                settle();
                EXPECT_EQ(count_files(n.mail + "/new"), 0);
                EXPECT_TRUE(log.contains("Dropping the broadcast from " +
                                         refs[0].text +
                                         ", which is no longer subscribed to"));
        }

        vsl_test_tmpdir dir;
        key_ptr three = keys.own(3);
        node n(dir);
        // Another version 3 subscription is tried on the version 4
        // broadcast as well, and does not open it.
        subscribe_and_wait(n, &three->address, "not this one");
        for (const reference_broadcast &b : refs)
                subscribe_and_wait(n, &b.address, b.vector->name);

        // A byte of the encrypted payload changed: its MAC fails.
        bytes tampered = refs[0].object;
        // The MAC takes the last 32 bytes, so 40 from the end is inside the encrypted part before
        // it. The header and the tag are intact, and the object is still matched with the
        // subscription.
        tampered[tampered.size() - 40] ^= 1;
        n.add(tampered);
        // The list empties although nothing was delivered, so a broadcast that fails is finished
        // with and not kept for another try.
        ASSERT_TRUE(
            run_until([&] { return vsl_list_empty(&n.keyring->received); }));
        settle();
        EXPECT_EQ(count_files(n.mail + "/new"), 0);

        for (const reference_broadcast &b : refs)
                n.add(b.object);
        // Both conditions are needed: the mail is written first, and the object leaves the list
        // only when the store has reported it.
        ASSERT_TRUE(run_until([&] {
                return count_files(n.mail + "/new") == 2 &&
                       vsl_list_empty(&n.keyring->received);
        }));
        settle();
        EXPECT_EQ(received_list(n), "");
        std::vector<std::string> mails = new_mails(n.mail);
        for (const reference_broadcast &b : refs) {
                SCOPED_TRACE(b.vector->name);
                EXPECT_EQ(
                    vsl_test_count(log.text(),
                                   "Accepted broadcast from " + b.text + "\n"),
                    1);
                int found = 0;
                // The label and the sender's address are both in the List-Id, so a mail can be
                // matched with its subscription. Exactly one must match.
                for (const std::string &m : mails)
                        found +=
                            m.find("List-Id: " + std::string(b.vector->name) +
                                   " <" + b.text + ".bitmessage>") !=
                            std::string::npos;
                EXPECT_EQ(found, 1);
                // The sender's public key comes with the broadcast, so it is learned without
                // asking for it.
                vsl_key *learned = n.find_key(&b.address);
                ASSERT_NE(learned, nullptr);
                EXPECT_FALSE(vsl_key_has_private(learned));
        }
        EXPECT_EQ(vsl_test_count(log.text(), "Accepted broadcast"), 2);
}

// A stop before the broadcast was tried, or once its mail was being
// delivered, is taken up at the next start; each is delivered once.
TEST_F(VslKeyringTest, ReceivedBroadcastsAreTakenUpAfterAStop)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        std::vector<reference_broadcast> refs = reference_broadcasts();
        std::string new_dir = dir.file("mail") + "/new";
        {
                node n(dir);
                for (const reference_broadcast &b : refs)
                        subscribe_and_wait(n, &b.address, "list");
                // Stopped before the worker's answer is back.
                n.add(refs[0].object);
                // The worker's answer needs the main loop, so the broadcast is certain to be
                // untried at the stop.
                EXPECT_FALSE(vsl_list_empty(&n.keyring->received));
        }
        EXPECT_EQ(count_files(new_dir), 0);
        {
                node n(dir);
                ASSERT_TRUE(run_until([&] {
                        return count_files(new_dir) == 1 &&
                               vsl_list_empty(&n.keyring->received);
                }));
                // Stopped once the delivery is queued.
                n.add(refs[1].object);
                // The cookie shows that the mail is in the store's queue. The stop writes it, but
                // the keyring is gone before it can strike the object from its list.
                ASSERT_TRUE(run_until([&] {
                        return !vsl_list_empty(&n.keyring->received) &&
                               vsl_container_of(n.keyring->received.next,
                                                vsl_keyring_received, link)
                                   ->store_cookie;
                }));
        }
        EXPECT_EQ(count_files(new_dir), 2);
        {
                node n(dir);
                // Still listed when this node starts, although its mail is there. The keyring has
                // to find out that it was delivered instead of writing it again.
                EXPECT_NE(
                    received_list(n).find(inventory_hash(refs[1].object) + " "),
                    std::string::npos);
                ASSERT_TRUE(run_until(
                    [&] { return vsl_list_empty(&n.keyring->received); }));
        }
        // By now nothing is listed, so a last start shows that nothing comes back either.
        node n(dir);
        EXPECT_EQ(received_list(n), "");
        settle();
        EXPECT_EQ(count_files(new_dir), 2);
        EXPECT_EQ(vsl_test_count(log.text(), "Accepted broadcast from "), 2);
}

// The counterpart of send for a broadcast: there is no list of recipients, and one call makes one
// message.
bool send_broadcast(node &n, const vsl_key *from, const std::string &content,
                    vsl_error **error = nullptr)
{
        vsl_blob *blob = vsl_blob_new(content.data(), content.size());
        bool ok = vsl_keyring_send_broadcast(n.keyring, &from->address, 2, blob,
                                             error);
        vsl_blob_unref(blob);
        return ok;
}

// An email that is both a broadcast and messages has a content for each:
// its wait fails, and none of it goes out, when either cannot be written.
TEST_F(VslKeyringTest, BroadcastAndMessagesOfAnEmailFailTogether)
{
        // The broadcast is queued first and has content 0, the message has content 1. Blocking one
        // at a time shows that either failure takes the other with it.
        for (uint64_t failing : {0u, 1u}) {
                SCOPED_TRACE(failing);
                vsl_test_log_capture log;
                vsl_test_tmpdir dir;
                key_ptr alice = keys.own(4), bob = keys.own(4);
                seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
                node n(dir);
                std::string in_the_way = content_file(n.data, failing);
                std::filesystem::create_directories(in_the_way + "/x");

                ASSERT_TRUE(send_broadcast(n, alice.get(), "to all"));
                ASSERT_TRUE(send(n, alice.get(), {bob->address}, "to all"));
                wait_result r;
                // One wait covers everything accepted so far, so a caller that made both from one
                // email asks only once.
                vsl_keyring_when_saved(n.keyring, wait_cb, &r);
                ASSERT_TRUE(run_until([&] { return r.called; }));
                EXPECT_TRUE(r.failed);
                EXPECT_EQ(r.message, "Error renaming " + in_the_way +
                                         ".tmp to " + in_the_way +
                                         ": Is a directory");
                // Neither part may stay, or half of the email would go out after its sender was
                // told that it had failed.
                EXPECT_TRUE(run_until([&] { return n.messages().empty(); }));
        }
}

// Version 5 from a version 4 address, 4 from version 3: saved like a
// message until built, sent once with the network's default proof of work,
// then forgotten with its content. Subscribed to themselves, the senders
// read what they sent.
TEST_F(VslKeyringTest, BroadcastsAreSavedSentOnceAndForgotten)
{
        vsl_test_log_capture log;
        vsl_test_tmpdir dir;
        // Demands more than the network's default from those who write to it. Its own broadcast
        // must not be held to that.
        key_ptr four = keys.own(4, 2000, 2000, "four");
        key_ptr three = keys.own(3, 1000, 1000, "three");
        key_ptr stranger = keys.own(4);
        seed_keys(dir.file("data"), dir.file("mail"),
                  {four.get(), three.get()});
        node n(dir);
        subscribe_and_wait(n, &four->address, "self four");
        subscribe_and_wait(n, &three->address, "self three");

        vsl_error *error = nullptr;
        // The sender must be an own key, as with a message. The refused call leaves nothing in the
        // queue.
        EXPECT_FALSE(send_broadcast(n, stranger.get(), "x", &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, VSL_KEYRING_ERROR_UNKNOWN_FROM_ADDRESS);
        vsl_error_free(error);
        EXPECT_TRUE(n.messages().empty());

        std::vector<vsl_store_outgoing> on_disk;
        // Used to pass the node and the place for the records through the one pointer that the
        // callback gets.
        struct saved {
                node *n;
                std::vector<vsl_store_outgoing> *out;
                bool called = false;
        } answer{&n, &on_disk};
        ASSERT_TRUE(send_broadcast(n, four.get(), "Subject:to all\nBody:4"));
        ASSERT_TRUE(send_broadcast(n, three.get(), "Subject:to all\nBody:3"));
        ASSERT_EQ(n.messages().size(), 2u);
        for (vsl_keyring_message *m : n.messages()) {
                EXPECT_TRUE(m->broadcast);
                EXPECT_STREQ(m->subject, "to all");
                EXPECT_EQ(vsl_keyring_message_get_progress(m),
                          VSL_KEYRING_MESSAGE_PROGRESS_CALCULATING_POW);
                // 0 because no repeat is planned: a broadcast has no recipient whose
                // acknowledgement could be overdue.
                EXPECT_EQ(vsl_keyring_message_get_next_send_time(m), 0);
        }
        vsl_keyring_when_saved(
            n.keyring,
            [](const vsl_error *e, void *user_data) {
                    auto *a = static_cast<saved *>(user_data);
                    EXPECT_EQ(e, nullptr);
                    // The file is read inside the callback, while the proof of work is still to be
                    // done. Later the records will be gone again.
                    a->called = true;
                    *a->out = read_outgoings(a->n->data);
            },
            &answer);
        ASSERT_TRUE(run_until([&] { return answer.called; }));
        ASSERT_EQ(on_disk.size(), 2u);
        for (const vsl_store_outgoing &o : on_disk)
                EXPECT_TRUE(o.broadcast);
        EXPECT_TRUE(
            vsl_address_equal(&on_disk[0].from_address, &four->address));

        // The mails show that the broadcasts came back through the node's own subscriptions, so
        // they were well formed and could be opened.
        ASSERT_TRUE(run_until(
            [&] {
                    return n.objects_of_type(VSL_PROTO_INV_TYPE_BROADCAST)
                                   .size() == 2 &&
                           count_files(n.mail + "/new") == 2;
            },
            pow_ms));
        EXPECT_TRUE(n.messages().empty());
        // The record and the content are removed by the store thread, some time after the message
        // has left the list in memory.
        EXPECT_TRUE(run_until([&] {
                return read_outgoings(n.data).empty() &&
                       count_files(n.data + "/outgoing") == 0;
        }));
        for (const bytes &o : n.objects_of_type(VSL_PROTO_INV_TYPE_BROADCAST)) {
                vsl_proto_broadcast b;
                ASSERT_TRUE(vsl_proto_get_broadcast(
                    o.data(), static_cast<uint32_t>(o.size()), &b));
                // A tag is present only in version 5, which is what a version 4 address sends. The
                // version 3 address sends version 4, without a tag.
                EXPECT_EQ(b.header.version, b.tag ? 5u : 4u);
                // The network's default, whatever the sender asks of others.
                int64_t remaining = b.header.expires_time -
                                    vsl_main_context_get_wall_clock(nullptr);
                EXPECT_TRUE(vsl_pow_check(o.data(), o.size(), 1000, 1000,
                                          static_cast<int>(remaining)));
        }
        EXPECT_EQ(vsl_test_count(log.text(), "Accepted broadcast from "), 2);
        for (const std::string &m : new_mails(n.mail))
                EXPECT_NE(m.find("to all"), std::string::npos);

        // Never sent again.
        clock.advance_days(8);
        clock.advance_minutes(60);
        settle();
        EXPECT_EQ(n.objects_of_type(VSL_PROTO_INV_TYPE_BROADCAST).size(), 2u);
}

// A broadcast not yet sent at a stop is built and sent at the next start.
TEST_F(VslKeyringTest, UnsentBroadcastIsSentAfterARestart)
{
        vsl_test_tmpdir dir;
        key_ptr alice = keys.own(4);
        seed_keys(dir.file("data"), dir.file("mail"), {alice.get()});
        {
                node n(dir);
                ASSERT_TRUE(send_broadcast(n, alice.get(), "Subject:s\nBody:"));
                // Stopped during the proof of work: the broadcast has been built but has not gone
                // out.
                ASSERT_TRUE(run_until([&] {
                        return n.in_state(
                            VSL_KEYRING_MESSAGE_STATE_CALCULATING_MSG_POW);
                }));
        }
        std::vector<vsl_store_outgoing> saved =
            read_outgoings(dir.file("data"));
        ASSERT_EQ(saved.size(), 1u);
        // The record has to say that it is a broadcast, as the restarted node has nothing else to
        // tell it from a message.
        EXPECT_TRUE(saved[0].broadcast);

        node n(dir);
        ASSERT_EQ(n.messages().size(), 1u);
        EXPECT_TRUE(n.message()->broadcast);
        ASSERT_TRUE(run_until(
            [&] {
                    return n.objects_of_type(VSL_PROTO_INV_TYPE_BROADCAST)
                               .size() == 1;
            },
            pow_ms));
        // Sent once after the restart, it is forgotten like one that was never interrupted.
        EXPECT_TRUE(run_until([&] {
                return n.messages().empty() &&
                       count_files(n.data + "/outgoing") == 0;
        }));
}

} // namespace
