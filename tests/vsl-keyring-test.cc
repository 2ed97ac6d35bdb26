#include "vsl-keyring.h"

#include "vsl-crypto.h"
#include "vsl-ecc.h"
#include "vsl-error.h"
#include "vsl-load-outgoings.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-network.h"
#include "vsl-pow.h"
#include "vsl-proto.h"
#include "vsl-store.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace
{

using bytes = std::vector<uint8_t>;

constexpr int quick_ms = 10000;
// Real proof of work at the network's difficulty takes seconds per object.
constexpr int pow_ms = 180000;

struct key_deleter {
        void operator()(vsl_key *k) const { vsl_key_unref(k); }
};
using key_ptr = std::unique_ptr<vsl_key, key_deleter>;

struct ecc_deleter {
        void operator()(vsl_ecc *e) const { vsl_ecc_free(e); }
};

std::string address_text(const vsl_address *address)
{
        char text[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(address, text);
        return text;
}

void append_be(bytes &out, uint64_t value, int n)
{
        for (int i = n - 1; i >= 0; i--)
                out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void append_var_int(bytes &out, uint64_t value)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_add_var_int(&buf, value);
        out.insert(out.end(), buf.data, buf.data + buf.length);
        vsl_buffer_destroy(&buf);
}

void append(bytes &out, const uint8_t *data, size_t n)
{
        out.insert(out.end(), data, data + n);
}

// Collects the log lines written while it is open.
class log_capture
{
      public:
        log_capture()
        {
                EXPECT_TRUE(vsl_log_set_file(dir.file("log").c_str(), nullptr));
                vsl_log_start();
        }
        ~log_capture() { vsl_log_close(); }

        // Everything logged so far; the log thread writes shortly after.
        std::string text()
        {
                std::ifstream in(dir.file("log"));
                std::stringstream s;
                s << in.rdbuf();
                return s.str();
        }
        bool wait_for(const std::string &what, int timeout_ms = quick_ms)
        {
                return vsl_test_run_until(
                    nullptr,
                    [&] { return text().find(what) != std::string::npos; },
                    timeout_ms);
        }
        // Lets queued lines reach the file.
        std::string settled()
        {
                vsl_log_close();
                std::string t = text();
                EXPECT_TRUE(vsl_log_set_file(dir.file("log").c_str(), nullptr));
                vsl_log_start();
                return t;
        }

      private:
        vsl_test_tmpdir dir;
};

int count(const std::string &text, const std::string &what)
{
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos;
             p = text.find(what, p + 1))
                n++;
        return n;
}

// Keys made on the test's thread.
class key_maker
{
      public:
        key_ptr own(int version, int per_byte = 1000, int extra_bytes = 1000,
                    const char *label = "test key", int stream = 1)
        {
                uint8_t signing[32], encryption[32];
                EXPECT_EQ(RAND_bytes(signing, 32), 1);
                EXPECT_EQ(RAND_bytes(encryption, 32), 1);
                vsl_key_params p{};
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

        key_ptr public_only(const vsl_key *key, int per_byte = -1)
        {
                uint8_t signing[VSL_ECC_PUBLIC_KEY_SIZE];
                uint8_t encryption[VSL_ECC_PUBLIC_KEY_SIZE];
                vsl_ecc_get_pub_key(ecc.get(), key->signing_key, signing);
                vsl_ecc_get_pub_key(ecc.get(), key->encryption_key, encryption);
                vsl_key_params p{};
                p.flags = VSL_KEY_PARAM_PUBLIC_KEYS | VSL_KEY_PARAM_VERSION |
                          VSL_KEY_PARAM_STREAM | VSL_KEY_PARAM_POW_DIFFICULTY;
                p.version = key->address.version;
                p.stream = key->address.stream;
                p.public_signing_key = signing;
                p.public_encryption_key = encryption;
                p.pow_per_byte = per_byte < 0 ? key->pow_per_byte : per_byte;
                p.pow_extra_bytes = key->pow_extra_bytes;
                return key_ptr(vsl_key_new(ecc.get(), &p));
        }

        // The 64-byte wire forms of the key's two public keys.
        bytes wire_keys(const vsl_key *key)
        {
                uint8_t k[VSL_ECC_PUBLIC_KEY_SIZE];
                bytes out;
                vsl_ecc_get_pub_key(ecc.get(), key->signing_key, k);
                append(out, k + 1, 64);
                vsl_ecc_get_pub_key(ecc.get(), key->encryption_key, k);
                append(out, k + 1, 64);
                return out;
        }

        vsl_ecc *get() { return ecc.get(); }

      private:
        std::unique_ptr<vsl_ecc, ecc_deleter> ecc{vsl_ecc_new()};
};

// Writes "keys.dat" of a data directory through a store of its own.
void seed_keys(const std::string &data, const std::string &mail,
               std::vector<vsl_key *> keys)
{
        vsl_store *store = vsl_store_new(data.c_str(), mail.c_str(), nullptr);
        ASSERT_NE(store, nullptr);
        vsl_store_save_keys(store, keys.data(), keys.size());
        vsl_store_start(store);
        vsl_store_free(store);
}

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
        uint16_t port = 0;
        std::vector<bytes> objects;
        vsl_listener listener;

        node(const vsl_test_tmpdir &dir, bool listen = false,
             uint16_t peer_port = 0)
            : data(dir.file("data")), mail(dir.file("mail"))
        {
                store = vsl_store_new(data.c_str(), mail.c_str(), nullptr);
                nw = vsl_network_new(false);
                vsl_network_set_store(nw, store);
                vsl_network_set_only_use_explicit_addresses(nw, true);
                if (listen) {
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
                vsl_keyring_start(keyring);
                vsl_network_load_store(nw, false);
                vsl_keyring_load_store(keyring);
                vsl_store_start(store);
        }
        ~node()
        {
                vsl_keyring_free(keyring);
                vsl_list_remove(&listener.link);
                vsl_network_free(nw);
                vsl_store_free(store);
        }

        static bool object_cb(vsl_listener *l, void *data)
        {
                auto *self = reinterpret_cast<node *>(
                    reinterpret_cast<char *>(l) - offsetof(node, listener));
                auto *blob = static_cast<vsl_blob *>(data);
                self->objects.emplace_back(blob->data, blob->data + blob->size);
                return true;
        }

        void add(const bytes &object)
        {
                vsl_network_add_object_from_data(
                    nw, object.data(), object.size(),
                    VSL_NETWORK_SKIP_VALIDATION, "test");
        }

        std::vector<vsl_keyring_message *> messages()
        {
                std::vector<vsl_keyring_message *> out;
                vsl_keyring_message *m;
                vsl_list_for_each(m, &keyring->messages, link)
                {
                        out.push_back(m);
                }
                return out;
        }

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

        size_t n_keys() { return keyring->keys.length / sizeof(vsl_key *); }
        vsl_key *key(size_t i)
        {
                return reinterpret_cast<vsl_key **>(keyring->keys.data)[i];
        }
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

        std::vector<vsl_keyring_pubkey_blob *> records()
        {
                std::vector<vsl_keyring_pubkey_blob *> out;
                vsl_keyring_pubkey_blob *r;
                vsl_list_for_each(r, &keyring->pubkey_blob_list, link)
                {
                        out.push_back(r);
                }
                return out;
        }
};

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
        uint8_t initial[SHA512_DIGEST_LENGTH];
        SHA512(object.data() + 8, object.size() - 8, initial);
        int64_t expires = static_cast<int64_t>(vsl_proto_get_64(&object[8]));
        int remaining = static_cast<int>(expires - now);
        uint64_t target =
            vsl_pow_calculate_target(object.size(), meet ? per_byte : 1,
                                     meet ? extra_bytes : 1, remaining);
        uint64_t nonce = 0;
        for (uint64_t start = 0;; start = nonce + 1) {
                ASSERT_TRUE(vsl_pow_search(VSL_POW_PATH_SCALAR, initial, target,
                                           start, 1, 1u << 30, &nonce));
                for (int i = 0; i < 8; i++)
                        object[i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
                if (meet || !vsl_pow_check(object.data(), object.size(),
                                           per_byte, extra_bytes, remaining))
                        return;
        }
}

class VslKeyringTest : public ::testing::Test
{
      protected:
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
                return vsl_test_run_until(
                    nullptr,
                    [&] {
                            if (ticking)
                                    clock.monotonic += 1000000;
                            return predicate();
                    },
                    ms);
        }

        bool ticking = false;

        // A few iterations for work that is already queued.
        void settle()
        {
                int i = 0;
                run_until([&] { return ++i > 50; }, 200);
        }

        // The object of a msg whose plaintext is `plaintext`, made by a
        // crypto worker of the test's own.
        bytes make_msg(vsl_key *from, vsl_key *to, const bytes &plaintext)
        {
                vsl_crypto *crypto = vsl_crypto_new();
                vsl_blob *content =
                    vsl_blob_new(plaintext.data(), plaintext.size());
                bytes out;
                vsl_crypto_create_msg_blob(
                    crypto, clock.wall, from, to, content,
                    [](vsl_blob *blob, void *user_data) {
                            auto *o = static_cast<bytes *>(user_data);
                            o->assign(blob->data, blob->data + blob->size);
                    },
                    &out);
                vsl_blob_unref(content);
                EXPECT_TRUE(run_until([&] { return !out.empty(); }));
                vsl_crypto_free(crypto);
                return out;
        }

        // A msg plaintext from `from` (a key this test made) for the ripe.
        bytes plaintext(vsl_key *from, const uint8_t *destination_ripe,
                        const bytes &ack, const std::string &text = "hello",
                        uint64_t stream = 1)
        {
                bytes p;
                append_var_int(p, from->address.version);
                append_var_int(p, stream);
                append_be(p, 1, 4);
                bytes wire = keys.wire_keys(from);
                append(p, wire.data(), wire.size());
                if (from->address.version > 2) {
                        append_var_int(p, 1000);
                        append_var_int(p, 1000);
                }
                append(p, destination_ripe, 20);
                append_var_int(p, 1);
                append_var_int(p, text.size());
                append(p, reinterpret_cast<const uint8_t *>(text.data()),
                       text.size());
                append_var_int(p, ack.size());
                append(p, ack.data(), ack.size());
                return p;
        }

        // An embedded acknowledgement: an "object" command around a msg
        // object with a 32-byte body.
        bytes ack_command(size_t length = 0)
        {
                bytes object;
                append_be(object, 0, 8);
                append_be(object, static_cast<uint64_t>(clock.wall + 3600), 8);
                append_be(object, 2, 4);
                object.push_back(1);
                object.push_back(1);
                for (int i = 0; i < 32; i++)
                        object.push_back(static_cast<uint8_t>(0xa0 + i));
                vsl_buffer buf;
                vsl_buffer_init(&buf);
                vsl_proto_begin_command(&buf, "object");
                vsl_buffer_append(&buf, object.data(), object.size());
                vsl_proto_end_command(&buf, 0);
                bytes out(buf.data, buf.data + buf.length);
                vsl_buffer_destroy(&buf);
                if (length)
                        out.resize(length);
                return out;
        }

        vsl_test_clock clock;
        key_maker keys;
};

// ------------------------------------------------------------------
// Two daemons over loopback

TEST_F(VslKeyringTest, MessageTravelsToVersion4AndVersion3RecipientsAndIsAcked)
{
        log_capture log;
        ticking = true;
        vsl_test_tmpdir dir_a, dir_b;
        key_ptr a = keys.own(4, 1000, 1000, "alice");
        key_ptr b4 = keys.own(4, 1000, 1000, "bob four");
        key_ptr b3 = keys.own(3, 1000, 1000, "bob three");
        seed_keys(dir_a.file("data"), dir_a.file("mail"), {a.get()});
        seed_keys(dir_b.file("data"), dir_b.file("mail"), {b4.get(), b3.get()});

        node b(dir_b, true);
        node na(dir_a, false, b.port);
        ASSERT_EQ(na.n_keys(), 1u);
        ASSERT_EQ(b.n_keys(), 2u);

        ASSERT_TRUE(send(na, a.get(), {b4->address, b3->address},
                         "Subject:hi\nBody:hello bob"));
        ASSERT_EQ(na.messages().size(), 2u);
        uint64_t content_id = na.message()->content_id;
        EXPECT_EQ(na.message(1)->content_id, content_id);

        ASSERT_TRUE(run_until(
            [&] {
                    return na.in_state(
                               VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY) &&
                           na.in_state(
                               VSL_KEYRING_MESSAGE_STATE_AWAITING_PUBKEY, 1);
            },
            pow_ms));
        EXPECT_NE(memcmp(na.message()->ackdata, na.message(1)->ackdata, 32), 0);

        // B answers both requests; A builds and sends both messages; B
        // delivers them and sends the acknowledgements back.
        ASSERT_TRUE(
            run_until([&] { return na.messages().size() == 1; }, pow_ms));
        // The content serves the other recipient still.
        settle();
        EXPECT_TRUE(std::filesystem::exists(content_file(na.data, content_id)));
        ASSERT_TRUE(run_until([&] { return na.messages().empty(); }, pow_ms));
        EXPECT_TRUE(run_until([&] {
                return !std::filesystem::exists(
                    content_file(na.data, content_id));
        }));
        EXPECT_TRUE(
            run_until([&] { return count_files(b.mail + "/new") == 2; }));

        // Both sides learned the other's keys.
        EXPECT_NE(na.find_key(&b4->address), nullptr);
        EXPECT_NE(na.find_key(&b3->address), nullptr);
        EXPECT_TRUE(run_until([&] { return b.find_key(&a->address); }));
        EXPECT_TRUE(read_outgoings(na.data).empty() ||
                    run_until([&] { return read_outgoings(na.data).empty(); }));

        std::string text = log.settled();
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
                SCOPED_TRACE(line);
                EXPECT_EQ(count(text, line), 2) << text;
        }
        EXPECT_EQ(
            count(text, "Generating pubkey command for the key \"bob four\""),
            1);
        EXPECT_EQ(
            count(text, "Generating pubkey command for the key \"bob three\""),
            1);
        EXPECT_EQ(count(text, "Accepted message from " +
                                  address_text(&a->address) + "\n"),
                  2);
        EXPECT_EQ(count(text, "Received acknowledgement for message from " +
                                  address_text(&b4->address) + "\n"),
                  1);
        EXPECT_EQ(count(text, "Received acknowledgement for message from " +
                                  address_text(&b3->address) + "\n"),
                  1);
}

} // namespace
