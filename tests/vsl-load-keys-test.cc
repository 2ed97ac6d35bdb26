/*
 * Checks the reader and writer of the keys file and the WIF codec by feeding them text in memory
 * and comparing whole results. Text goes through a memory-backed stream into the loader, whose
 * callback copies what it is handed into plain C++ values, while the log is captured, so that a
 * test can compare keys and messages at once. The opposite path renders keys, with or without
 * sections kept from an earlier read, to a string that is either compared byte for byte or loaded
 * again. Small builders make Base58, WIF and section text, and the line numbers in the expected
 * messages depend on the layout those builders produce.
 */
#include "vsl-load-keys.h"

#include "vsl-address.h"
#include "vsl-base58.h"
#include "vsl-ecc.h"
#include "vsl-key.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/sha.h>

namespace
{

using strings = std::vector<std::string>;

// The keys of the network's well-known chan address, in WIF.
constexpr const char *CHAN_ADDRESS = "BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY";
// The same key as VSL_TEST_CHAN_SIGNING_HEX, as WifCodecRoundTrips pins. The two forms have to
// change together, because keys are built from the hex and then expected in this form in the
// written file.
constexpr const char *CHAN_SIGNING_WIF =
    "5K42shDERM5g7Kbi3JT5vsAWpXMqRhWZpX835M2pdSoqQQpJMYm";
constexpr const char *CHAN_ENCRYPTION_WIF =
    "5HwugVWm31gnxtoYcvcK7oywH2ezYTh6Y4tzRxsndAeMi6NHqpA";
// The address of the VSL_TEST_SAMPLE_PUBLIC keys. Some cases also put it above the chan's private
// keys, as a valid address that does not belong to them.
constexpr const char *SAMPLE_ADDRESS = "BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5";
// The public chan of the passphrase "general", with its keys in WIF.
constexpr const char *GENERAL_ADDRESS = "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r";
constexpr const char *GENERAL_SIGNING_WIF =
    "5Jnbdwc4u4DG9ipJxYLznXSvemkRFueQJNHujAQamtDDoX3N1eQ";
constexpr const char *GENERAL_ENCRYPTION_WIF =
    "5JrDcFtQDv5ydcHRW6dfGUEvThoxCCLNEUaxQfy8LXXgTJzVAcq";

// The buffer is first sized for the longest possible encoding, then cut to the length the encoder
// returns. Without the cut the unused NUL characters would stay part of the string and spoil each
// comparison and each file text built from it.
std::string base58(const std::string &bytes)
{
        std::string out(vsl_base58_max_encoded_length(bytes.size()), '\0');
        out.resize(
            vsl_base58_encode(reinterpret_cast<const uint8_t *>(bytes.data()),
                              bytes.size(), out.data()));
        return out;
}

// Returns the bytes as a string rather than a vector so that they can be joined with prefixes, cut
// with substr and compared directly. Zero bytes are kept, as the string is built from a range and
// not from a C string.
std::string unhex(const char *text)
{
        std::vector<uint8_t> bytes = vsl_test_from_hex(text);
        return std::string(bytes.begin(), bytes.end());
}

// A WIF text of a 32-byte key with the given prefix byte, optionally with a
// broken checksum.
std::string wif(uint8_t prefix, const std::string &key,
                bool good_checksum = true)
{
        // The cast is needed: operator+ joins a string with a char, not with a uint8_t. For a
        // 32-byte key this gives 33 bytes, and the four checksum bytes below bring it to 37 before
        // Base58.
        std::string bytes = static_cast<char>(prefix) + key;
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
               digest);
        // The checksum is the start of a SHA-256 of a SHA-256, so the first digest is hashed in
        // place.
        SHA256(digest, sizeof digest, digest);
        // Flipping one bit of the first checksum byte is certain to make it wrong, while prefix,
        // key and length stay right. A rejected text can then be blamed on the checksum alone.
        if (!good_checksum)
                digest[0] ^= 1;
        return base58(bytes + std::string(reinterpret_cast<char *>(digest), 4));
}

// A copy of the key fields the tests compare, detached from the vsl_key so that it stays valid
// after the callback returns. It is filled by position, in load() and in the expected lists, so a
// new field must go last with a default or all those places must change. The default of chan lets
// a list of eight values stand for a key that is no chan.
struct loaded_key {
        std::string address;
        std::string label;
        bool has_private;
        int pow_per_byte, pow_extra_bytes;
        int64_t last_pubkey_send_time;
        bool enabled, decoy;
        bool chan = false;

        // Compares every member in turn, so a field added above is checked without further work.
        bool operator==(const loaded_key &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// loaded_key. With it a failed comparison prints readable fields instead of raw bytes.
void PrintTo(const loaded_key &key, std::ostream *os)
{
        *os << key.address << " \"" << key.label << "\" private "
            << key.has_private << " pow " << key.pow_per_byte << "/"
            << key.pow_extra_bytes << " sent " << key.last_pubkey_send_time
            << " enabled " << key.enabled << " decoy " << key.decoy << " chan "
            << key.chan;
}

// Returns the keys in the order the callback receives them and replaces the contents of log, so
// one log variable can serve several loads. The opening log line is checked and removed here,
// which leaves the callers with just the messages their input caused.
std::vector<loaded_key> load(const std::string &text, strings *log)
{
        std::vector<loaded_key> keys;
        *log = vsl_test_capture_log([&] {
                // The size is passed along, so NUL bytes inside the text reach the loader instead
                // of ending the input. The cast is for the signature of fmemopen; the stream is
                // opened for reading.
                FILE *file =
                    fmemopen(const_cast<char *>(text.data()), text.size(), "r");
                // A fatal assertion may only stand in a function returning void, which the lambda
                // is and load() is not. On failure it leaves the lambda alone, and load() goes on
                // with no keys.
                ASSERT_NE(file, nullptr);
                vsl_load_keys(
                    file,
                    [](vsl_key *key, void *data) {
                            // The callback captures nothing, as it has to convert to a plain
                            // function pointer; the vector reaches it through the data pointer.
                            // This buffer ends with the call, but the text is copied into the
                            // string member first.
                            char address[VSL_ADDRESS_MAX_LENGTH];
                            vsl_address_encode(&key->address, address);
                            static_cast<std::vector<loaded_key> *>(data)
                                ->push_back(
                                    {address, key->label,
                                     vsl_key_has_private(key),
                                     key->pow_per_byte, key->pow_extra_bytes,
                                     key->last_pubkey_send_time, key->enabled,
                                     key->decoy, key->chan});
                    },
                    &keys);
                fclose(file);
        });
        // Every load starts with its own line.
        EXPECT_FALSE(log->empty());
        // The expectation above does not stop the function, and front() on an empty vector is
        // undefined, so the check is repeated as a condition.
        if (!log->empty()) {
                EXPECT_EQ(log->front(), "Loading keys");
                log->erase(log->begin());
        }
        return keys;
}

std::string private_section(const std::string &header,
                            const std::string &signing,
                            const std::string &encryption,
                            const std::string &extra = "")
{
        return "[" + header + "]\nprivsigningkey = " + signing +
               "\nprivencryptionkey = " + encryption + "\n" + extra + "\n";
}

// The sections of a keys file as a writer keeps them, and their keys.
std::vector<vsl_load_keys_kept_section>
load_sections(const std::string &text, std::vector<vsl_key_ptr> *keys,
              strings *log)
{
        // The callback gets a single data pointer, so the list of sections and the caller's key
        // list travel together in this struct.
        struct result {
                std::vector<vsl_load_keys_kept_section> kept;
                std::vector<vsl_key_ptr> *keys;
        } out = {{}, keys};
        *log = vsl_test_capture_log([&] {
                FILE *file =
                    fmemopen(const_cast<char *>(text.data()), text.size(), "r");
                ASSERT_NE(file, nullptr);
                vsl_load_keys_sections(
                    file,
                    [](const vsl_load_keys_section *section, void *data) {
                            // This out is the struct seen through the data pointer and hides the
                            // outer variable of the same name, which a lambda without captures
                            // could not use.
                            auto *out = static_cast<result *>(data);
                            vsl_load_keys_kept_section kept;
                            kept.name = section->name;
                            // Names and values are copied in file order, repeats included. The
                            // writer needs that order to put each field back in its place, and a
                            // map would lose both the order and the repeats.
                            for (size_t i = 0; i < section->n_properties; i++)
                                    kept.properties.emplace_back(
                                        section->properties[i].name,
                                        section->properties[i].value);
                            // A section may come without a key, as a settings section does. It is
                            // kept all the same, with has_key false and the address left at its
                            // initial value.
                            kept.has_key = section->key != nullptr;
                            if (section->key) {
                                    kept.address = section->key->address;
                                    // The vector's pointer gets a reference of its own, so the key
                                    // can be used after the callback and the load have ended. Keys
                                    // are appended to the caller's vector, which is not cleared
                                    // first.
                                    out->keys->emplace_back(
                                        vsl_key_ref(section->key));
                            }
                            out->kept.push_back(std::move(kept));
                    },
                    &out, nullptr);
                fclose(file);
        });
        // Unlike load(), this drops the opening line without insisting on it.
        if (!log->empty() && log->front() == "Loading keys")
                log->erase(log->begin());
        return out.kept;
}

// The keys file the writer makes of kept sections and keys.
std::string write(const std::vector<vsl_load_keys_kept_section> &kept,
                  const std::vector<vsl_key *> &keys)
{
        // Either list may be empty. With no kept sections every key gets a new section, in the
        // order of the array.
        return vsl_test_write_string([&](FILE *file) {
                vsl_load_keys_write(file, kept.data(), kept.size(), keys.data(),
                                    keys.size());
        });
}

// The result borrows its pointers: the vector of owners must outlive it and must not drop a key
// while it is in use.
std::vector<vsl_key *> raw(const std::vector<vsl_key_ptr> &keys)
{
        std::vector<vsl_key *> out;
        for (const vsl_key_ptr &key : keys)
                out.push_back(key.get());
        return out;
}

} // namespace

// The count of three keys next to one logged checksum error shows that a bad section is skipped
// and reading goes on after it.
TEST(VslLoadKeys, ReadsTheReferenceClientsKeysFile)
{
        // The same file as an editor of another system saves it, with
        // CR LF line ends, reads the same.
        const std::string &text = vsl_test_reference_keys_file;
        // Each LF becomes CR LF and all other characters are copied, so both variants have the
        // same number of lines.
        std::string crlf;
        for (char c : text)
                crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

        for (const std::string &variant : {text, crlf}) {
                SCOPED_TRACE(variant == text ? "LF" : "CR LF");
                strings log;
                std::vector<loaded_key> keys = load(variant, &log);
                // The same line number is expected for both variants, so CR LF has to count as one
                // line end and the CR must not stick to a value.
                EXPECT_EQ(log, strings({"Checksum does not match for private "
                                        "key on line 66"}));
                // Fatal, because the lines below index the vector.
                ASSERT_EQ(keys.size(), 3u);
                EXPECT_EQ(keys[0].address, CHAN_ADDRESS);
                EXPECT_EQ(keys[0].label, "[chan] bitmessage");
                EXPECT_TRUE(keys[0].has_private);
                EXPECT_EQ(keys[0].pow_per_byte, 1000);
                EXPECT_EQ(keys[0].pow_extra_bytes, 1000);
                EXPECT_EQ(keys[0].last_pubkey_send_time, 1700000000);
                EXPECT_TRUE(keys[0].enabled);
                EXPECT_FALSE(keys[0].decoy);
                EXPECT_TRUE(keys[0].chan);
                EXPECT_EQ(keys[1].address, SAMPLE_ADDRESS);
                EXPECT_FALSE(keys[1].chan);
                EXPECT_EQ(keys[1].label, "list");
                EXPECT_FALSE(keys[1].enabled);
                EXPECT_EQ(keys[1].pow_per_byte, 2000);
                // The second and third key share an address. The loader reports both sections and
                // leaves duplicates to its caller.
                EXPECT_EQ(keys[2].address, SAMPLE_ADDRESS);
                EXPECT_EQ(keys[2].label, "list again");
        }
}

// Each case is one file text with the addresses that must load and the exact messages in order.
// Together they fix which mistakes cost the key, which fall back to other keys in the section and
// which are just reported.
TEST(VslLoadKeys, KeepsWhatIsValidAndLogsTheRest)
{
        std::string signing = unhex(VSL_TEST_CHAN_SIGNING_HEX);
        std::string pub_signing =
            base58(unhex(VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX));
        std::string pub_encryption =
            base58(unhex(VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX));
        // One prefix byte and 64 further bytes, so prefix and length are right for an uncompressed
        // point. The value passes the checks made on its line and fails later, which is why the
        // expected message names the address and not a line.
        std::string off_curve = base58("\x04" + std::string(64, '\x01'));
        // Valid private keys run from 1 to the order minus 1, so zero and this number are the
        // nearest values outside that range. WifCodecRoundTrips covers the largest value inside
        // it.
        std::string order = unhex("fffffffffffffffffffffffffffffffebaaedce6af48"
                                  "a03bbfd25e8cd0364141");

        struct {
                const char *name;
                // Two details of the order of checks show in these texts. A lone "x" is a valid
                // Base58 digit that decodes to the byte 55, not 0x80, and is reported for its
                // prefix before its length or checksum. When all four keys are given, the public
                // pair belongs to another address, yet nothing is logged, since the private pair
                // decides.
                std::string text;
                // The address comes from the keys, not from the header. A header that is no
                // address, or that belongs to other keys, is logged, but the key still loads under
                // its calculated address.
                strings addresses; // of the keys loaded, in order
                // An empty list is an expectation too: a section with one private key loads
                // nothing and logs nothing.
                strings log;
        } cases[] = {
            {"one private key only",
             "[" + std::string(CHAN_ADDRESS) +
                 "]\nprivsigningkey = " + CHAN_SIGNING_WIF + "\n",
             {},
             {}},
            {"wrong WIF prefix",
             private_section(CHAN_ADDRESS, wif(0x81, signing),
                             CHAN_ENCRYPTION_WIF),
             {},
             {"Private key on line 2 does not have the right prefix"}},
            {"wrong WIF checksum",
             private_section(CHAN_ADDRESS, CHAN_SIGNING_WIF,
                             wif(0x80, signing, false)),
             {},
             {"Checksum does not match for private key on line 3"}},
            {"not Base58",
             private_section(CHAN_ADDRESS, "5K42shDERM0O", "x"),
             {},
             {"Invalid private key on line 2",
              "Private key on line 3 does not have the right prefix"}},
            {"longer than a WIF",
             private_section(CHAN_ADDRESS, CHAN_SIGNING_WIF,
                             std::string(CHAN_ENCRYPTION_WIF) + "zz"),
             {},
             {"Invalid private key on line 3"}},
            {"zero and the curve order are no keys",
             private_section(CHAN_ADDRESS, wif(0x80, std::string(32, '\0')),
                             wif(0x80, order)),
             {},
             {"Invalid private key on line 2",
              "Invalid private key on line 3"}},
            {"bad private pair falls back to the public pair",
             private_section(
                 SAMPLE_ADDRESS, wif(0x81, signing), CHAN_ENCRYPTION_WIF,
                 "pubsigningkey = " + pub_signing +
                     "\npubencryptionkey = " + pub_encryption + "\n"),
             {SAMPLE_ADDRESS},
             {"Private key on line 2 does not have the right prefix"}},
            {"all four keys: the private ones win",
             private_section(
                 CHAN_ADDRESS, CHAN_SIGNING_WIF, CHAN_ENCRYPTION_WIF,
                 "pubsigningkey = " + pub_signing +
                     "\npubencryptionkey = " + pub_encryption + "\n"),
             {CHAN_ADDRESS},
             {}},
            {"public keys with a bad prefix, length or point",
             "[" + std::string(SAMPLE_ADDRESS) + "]\npubsigningkey = " +
                 base58("\x05" +
                        unhex(VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX).substr(1)) +
                 "\npubencryptionkey = " + pub_signing.substr(1) + "\n[" +
                 SAMPLE_ADDRESS + "]\npubsigningkey = " + off_curve +
                 "\npubencryptionkey = " + pub_encryption + "\n",
             {},
             {"Public key on line 2 does not have the right prefix",
              "Invalid public key on line 3",
              std::string("Invalid public key for ") + SAMPLE_ADDRESS}},
            {"header that is no address",
             private_section("not an address", CHAN_SIGNING_WIF,
                             CHAN_ENCRYPTION_WIF),
             {CHAN_ADDRESS},
             {"Address is invalid \u201cnot an address\u201d"}},
            {"header of another address",
             private_section(SAMPLE_ADDRESS, CHAN_SIGNING_WIF,
                             CHAN_ENCRYPTION_WIF),
             {CHAN_ADDRESS},
             {std::string("Calculated address for ") + SAMPLE_ADDRESS +
              " does not match"}},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                strings log;
                std::vector<loaded_key> keys = load(c.text, &log);
                // Collecting the addresses and comparing the whole list reports a missing or extra
                // key as a plain difference, with no indexing that a wrong count could break.
                strings addresses;
                for (const auto &key : keys)
                        addresses.push_back(key.address);
                EXPECT_EQ(addresses, c.addresses);
                EXPECT_EQ(log, c.log);
        }
}

// The first section sets every field away from its default. The second leaves the label and decoy
// out and gives bad values for the rest, so anything carried over from the first would show up in
// its key.
TEST(VslLoadKeys, EverySectionStartsFromTheDefaults)
{
        std::string text =
            private_section(CHAN_ADDRESS, CHAN_SIGNING_WIF, CHAN_ENCRYPTION_WIF,
                            "label =   spaced out  \nenabled = false\n"
                            "decoy = true\nnoncetrialsperbyte = 5\n"
                            "payloadlengthextrabytes = -7\n"
                            "lastpubkeysendtime = 9223372036854775807\n") +
            private_section(CHAN_ADDRESS, CHAN_SIGNING_WIF, CHAN_ENCRYPTION_WIF,
                            "enabled = yes\n"
                            "noncetrialsperbyte = 2147483648\n"
                            "payloadlengthextrabytes = -2147483649\n"
                            "lastpubkeysendtime = 1e3\n");

        strings log;
        std::vector<loaded_key> keys = load(text, &log);
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].label, "spaced out");
        EXPECT_FALSE(keys[0].enabled);
        EXPECT_TRUE(keys[0].decoy);
        EXPECT_EQ(keys[0].pow_per_byte, 5);
        // Negative numbers are read as they stand; the reader does not raise them to a minimum.
        EXPECT_EQ(keys[0].pow_extra_bytes, -7);
        // The largest 64-bit value must be read exactly, without being taken for an overflow.
        EXPECT_EQ(keys[0].last_pubkey_send_time, INT64_MAX);

        // The first key had the label "spaced out", so an empty one here shows that the label was
        // reset between sections.
        EXPECT_EQ(keys[1].label, "");
        // "yes" is not accepted as a boolean. The field keeps its default of true, neither the
        // false of the section before nor a false made from the bad value.
        EXPECT_TRUE(keys[1].enabled);
        EXPECT_FALSE(keys[1].decoy);
        EXPECT_EQ(keys[1].pow_per_byte, 1000);
        EXPECT_EQ(keys[1].pow_extra_bytes, 1000);
        EXPECT_EQ(keys[1].last_pubkey_send_time, 0);
        EXPECT_EQ(log, strings({"Invalid boolean value on line 14",
                                "Value too big on line 15",
                                "Invalid integer value on line 16",
                                "Invalid integer value on line 17"}));
}

TEST(VslLoadKeys, SurvivesGarbage)
{
        // Binary noise, a megabyte line, a truncated section, then one good
        // section: only the good one loads.
        std::string text("\0\xff\x01[\n]=\n", 8);
        // A header of 1048576 characters, far more than an address can have, exercises the reading
        // of lines of arbitrary length.
        text += "[" + std::string(1 << 20, 'h') + "]\n";
        // The letter z is a valid Base58 digit, so no bad character gives this value away early.
        text += "privsigningkey = " + std::string(1 << 20, 'z') + "\n";
        text += private_section(CHAN_ADDRESS, CHAN_SIGNING_WIF,
                                CHAN_ENCRYPTION_WIF);
        // The last section ends in the middle of a key and without a line break. Its signing key
        // is valid, but the section must not load without the other one, even though the same
        // address loaded just before.
        text += "[" + std::string(CHAN_ADDRESS) +
                "]\nprivsigningkey = " + CHAN_SIGNING_WIF +
                "\nprivencryptionkey = 5Hwug";

        strings log;
        std::vector<loaded_key> keys = load(text, &log);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].address, CHAN_ADDRESS);
        // The exact messages are left open here; the test asks that the bad input does not pass in
        // silence.
        EXPECT_FALSE(log.empty());
}

TEST(VslLoadKeys, WrittenKeysReadBackTheSame)
{
        // Declared before the keys, so it is destroyed after them.
        vsl_ecc_ptr ecc(vsl_ecc_new());
        // The label holds a line break, which would end the value in the file; the expected text
        // has a space there. The other fields of this key differ from the defaults the reader
        // starts with, so a field lost on the way cannot read back as equal by chance.
        vsl_key_ptr own = vsl_test_key_from_hex(
            ecc.get(), VSL_TEST_CHAN_SIGNING_HEX, VSL_TEST_CHAN_ENCRYPTION_HEX,
            "own\nkey", true);
        // A public-only key: no send time, no flags in the file.
        uint8_t signing[VSL_ECC_PUBLIC_KEY_SIZE];
        uint8_t encryption[VSL_ECC_PUBLIC_KEY_SIZE];
        // The temporary string lives until the end of the full expression, so its data is still
        // there while memcpy runs.
        memcpy(signing, unhex(VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX).data(),
               sizeof signing);
        memcpy(encryption, unhex(VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX).data(),
               sizeof encryption);
        vsl_key_params params = {};
        // The flags go with the fields filled in below. Enabled and decoy have no flag here, and
        // the key reads back as enabled and not a decoy.
        params.flags = VSL_KEY_PARAM_PUBLIC_KEYS | VSL_KEY_PARAM_LABEL |
                       VSL_KEY_PARAM_POW_DIFFICULTY |
                       VSL_KEY_PARAM_LAST_PUBKEY_SEND_TIME;
        params.public_signing_key = signing;
        params.public_encryption_key = encryption;
        params.label = "peer";
        params.pow_per_byte = 1500;
        params.pow_extra_bytes = 2500;
        // Set on purpose although it is not written: the expected text has no send time for a
        // public-only key, and the value reads back as 0, not 99.
        params.last_pubkey_send_time = 99;
        vsl_key_ptr peer(vsl_key_new(ecc.get(), &params));
        // Both pointers are dereferenced by what follows, so a key that could not be made must end
        // the test here.
        ASSERT_TRUE(own && peer);

        std::string text = write({}, {own.get(), peer.get()});
        // Pins the exact text: the order of the fields, the spaces around the equals sign and the
        // blank line that ends a section. The private key is followed by its send time and flags,
        // the public-only key by none of them.
        EXPECT_EQ(text,
                  std::string("[") + CHAN_ADDRESS +
                      "]\n"
                      "label = own key\n"
                      "noncetrialsperbyte = 2000\n"
                      "payloadlengthextrabytes = 3000\n"
                      "privsigningkey = " +
                      CHAN_SIGNING_WIF +
                      "\n"
                      "privencryptionkey = " +
                      CHAN_ENCRYPTION_WIF +
                      "\n"
                      "lastpubkeysendtime = 1700000123\n"
                      "enabled = false\n"
                      "decoy = true\n"
                      "\n"
                      "[" +
                      SAMPLE_ADDRESS +
                      "]\n"
                      "label = peer\n"
                      "noncetrialsperbyte = 1500\n"
                      "payloadlengthextrabytes = 2500\n"
                      "pubsigningkey = " +
                      base58(unhex(VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX)) +
                      "\n"
                      "pubencryptionkey = " +
                      base58(unhex(VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX)) +
                      "\n"
                      "\n");

        strings log;
        std::vector<loaded_key> back = load(text, &log);
        EXPECT_EQ(log, strings());
        // The expected keys are those in the file, not those in memory: "own key" with a space and
        // a send time of 0 for the peer. The chan member is left out and so is expected to be
        // false.
        EXPECT_EQ(back,
                  std::vector<loaded_key>({{CHAN_ADDRESS, "own key", true, 2000,
                                            3000, 1700000123, false, true},
                                           {SAMPLE_ADDRESS, "peer", false, 1500,
                                            2500, 0, true, false}}));
}

TEST(VslLoadKeys, KeptSectionsComeBackInTheirPlaces)
{
        vsl_ecc_ptr ecc(vsl_ecc_new());
        std::vector<vsl_key_ptr> keys;
        keys.push_back(
            vsl_test_key_from_hex(ecc.get(), VSL_TEST_CHAN_SIGNING_HEX,
                                  VSL_TEST_CHAN_ENCRYPTION_HEX, "new", true));
        // Swapping the chan's two private keys gives a second valid key with another address,
        // without more constants. Its empty label checks that "label = " is written even with
        // nothing after it.
        keys.push_back(
            vsl_test_key_from_hex(ecc.get(), VSL_TEST_CHAN_ENCRYPTION_HEX,
                                  VSL_TEST_CHAN_SIGNING_HEX, "", true));
        ASSERT_TRUE(keys[0] && keys[1]);
        char added[VSL_ADDRESS_MAX_LENGTH];
        // No constant holds the address of the swapped pair, so it is calculated for the expected
        // text.
        vsl_address_encode(&keys[1]->address, added);
        vsl_address gone;
        ASSERT_TRUE(vsl_address_decode(&gone, SAMPLE_ADDRESS));

        // Settings; the first key's section in an order of its own, with a
        // field vossel does not write and a repeated key field; a section
        // whose key is not in the array.
        std::vector<vsl_load_keys_kept_section> kept = {
            {"bitmessagesettings", {{"settingsversion", "10"}}, false, {}},
            {CHAN_ADDRESS,
             {{"mailinglist", "false"},
              {"label", "old"},
              {"privsigningkey", "stale"},
              {"enabled", "true"},
              {"privsigningkey", "staler"}},
             true,
             keys[0]->address},
            {SAMPLE_ADDRESS, {{"label", "gone"}}, true, gone},
        };

        // Known fields are replaced where they stand, so "old" becomes "new" and enabled turns to
        // false in its old place. The unknown mailinglist stays as it was. The first
        // privsigningkey takes the current key and the repeat disappears. Fields the section
        // lacked follow at its end in the writer's own order. The section without a matching key
        // is copied unchanged, and the key without a section comes last in a new one.
        EXPECT_EQ(write(kept, raw(keys)),
                  std::string("[bitmessagesettings]\n"
                              "settingsversion = 10\n"
                              "\n"
                              "[") +
                      CHAN_ADDRESS +
                      "]\n"
                      "mailinglist = false\n"
                      "label = new\n"
                      "privsigningkey = " +
                      CHAN_SIGNING_WIF +
                      "\n"
                      "enabled = false\n"
                      "noncetrialsperbyte = 2000\n"
                      "payloadlengthextrabytes = 3000\n"
                      "privencryptionkey = " +
                      CHAN_ENCRYPTION_WIF +
                      "\n"
                      "lastpubkeysendtime = 1700000123\n"
                      "decoy = true\n"
                      "\n"
                      "[" +
                      SAMPLE_ADDRESS +
                      "]\n"
                      "label = gone\n"
                      "\n"
                      "[" +
                      added + "]\nlabel = \n" +
                      "noncetrialsperbyte = 2000\n"
                      "payloadlengthextrabytes = 3000\n"
                      "privsigningkey = " +
                      CHAN_ENCRYPTION_WIF +
                      "\n"
                      "privencryptionkey = " +
                      CHAN_SIGNING_WIF +
                      "\n"
                      "lastpubkeysendtime = 1700000123\n"
                      "enabled = false\n"
                      "decoy = true\n"
                      "\n");
}

TEST(VslLoadKeys, LabelsKeepTheirSpacesThroughTheFile)
{
        // Reading cuts the spaces around every value; quotes keep them, and
        // must never take away quotes that belong to the label.
        strings labels = {"",         "  both  ",    " lead",    "trail ",
                          "\"Work\"", "\" quoted\"", "\"",       "\"\"",
                          "in side",  "\"x \"",      "\"\"x\"\""};
        // Every label of up to four of the characters that matter.
        for (size_t length = 1; length <= 4; length++) {
                // Four places with three characters each give 3 to the power 4, or 81,
                // combinations. Shorter lengths run through the same 81 numbers and repeat labels,
                // which does no harm as the results are compared by position.
                for (int n = 0; n < 81; n++) {
                        std::string label;
                        // Reads n as a number in base 3, lowest digit first, each digit picking a
                        // space, a quote or an "a". For length 2 and n = 5 the digits are 2 and 1,
                        // which gives an "a" followed by a quote.
                        for (int i = 0, rest = n; i < static_cast<int>(length);
                             i++, rest /= 3)
                                label += " \"a"[rest % 3];
                        labels.push_back(label);
                }
        }

        vsl_ecc_ptr ecc(vsl_ecc_new());
        std::vector<vsl_key_ptr> keys;
        // All these keys have the same key material and so the same address. They are still
        // written as separate sections and read back one by one, in order, which lets the labels
        // be matched by position.
        for (const std::string &label : labels)
                keys.push_back(vsl_test_key_from_hex(
                    ecc.get(), VSL_TEST_CHAN_SIGNING_HEX,
                    VSL_TEST_CHAN_ENCRYPTION_HEX, label.c_str(), true));
        // A line break still becomes a space, which is then kept.
        keys.push_back(vsl_test_key_from_hex(
            ecc.get(), VSL_TEST_CHAN_SIGNING_HEX, VSL_TEST_CHAN_ENCRYPTION_HEX,
            "line\n", true));

        strings log;
        std::vector<loaded_key> back = load(write({}, raw(keys)), &log);
        EXPECT_EQ(log, strings());
        strings expected = labels, got;
        expected.push_back("line ");
        for (const loaded_key &key : back)
                got.push_back(key.label);
        // Comparing whole lists also catches a section that was lost or added, not just a changed
        // label.
        EXPECT_EQ(got, expected);
}

// Encodes each key, compares the text with a known one or with one built independently by wif(),
// and decodes it again. The second half feeds the decoder texts that must fail and checks both the
// result code and the untouched output.
TEST(VslLoadKeys, WifCodecRoundTrips)
{
        // The chan key's known text; a key with leading zero bytes, which
        // Base58 alone would drop; the largest key, one below the order.
        struct {
                const char *hex;
                const char *wif; // null: not pinned
        } cases[] = {
            {VSL_TEST_CHAN_SIGNING_HEX, CHAN_SIGNING_WIF},
            {VSL_TEST_CHAN_ENCRYPTION_HEX, CHAN_ENCRYPTION_WIF},
            {"0000000000000000000000000000000000000000000000000000000000000001",
             nullptr},
            {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
             nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.hex);
                std::string key = unhex(c.hex);
                // One more than the longest text, for the terminating NUL.
                char text[VSL_STORE_MAX_WIF_LENGTH + 1];
                // Filled with a character other than NUL, so that a terminator found below must
                // have been written by the encoder.
                memset(text, 'x', sizeof text);
                vsl_load_keys_encode_wif(
                    reinterpret_cast<const uint8_t *>(key.data()), text);
                // Must come before the string comparisons and be fatal: without a terminator they
                // would read past the end of the buffer.
                ASSERT_NE(memchr(text, '\0', sizeof text), nullptr);
                if (c.wif) {
                        EXPECT_STREQ(text, c.wif);
                }
                // Also covers the rows without a pinned text, since wif() computes prefix,
                // checksum and Base58 on its own path through the SHA-256 library.
                EXPECT_EQ(text, wif(0x80, key));

                uint8_t back[VSL_ECC_PRIVATE_KEY_SIZE] = {};
                EXPECT_EQ(vsl_load_keys_decode_wif(text, back),
                          VSL_LOAD_KEYS_WIF_RESULT_OK);
                // Compares by length and not as C strings, since a key may contain zero bytes. The
                // key with the value 1 starts with 31 of them, and each has to come back in its
                // place.
                EXPECT_EQ(
                    std::string(reinterpret_cast<char *>(back), sizeof back),
                    key);
        }

        // What is not a key leaves the output alone.
        std::string key = unhex(VSL_TEST_CHAN_SIGNING_HEX);
        // The two lengthened texts fail in different ways: "0" is not in the Base58 alphabet,
        // while "zz" consists of valid digits and just makes the text too long.
        struct {
                std::string text;
                vsl_load_keys_wif_result result;
        } bad[] = {
            {wif(0x81, key), VSL_LOAD_KEYS_WIF_RESULT_BAD_PREFIX},
            {wif(0x80, key, false), VSL_LOAD_KEYS_WIF_RESULT_BAD_CHECKSUM},
            {std::string(CHAN_SIGNING_WIF) + "0",
             VSL_LOAD_KEYS_WIF_RESULT_INVALID},
            {std::string(CHAN_SIGNING_WIF) + "zz",
             VSL_LOAD_KEYS_WIF_RESULT_INVALID},
            {wif(0x80, std::string(32, '\0')),
             VSL_LOAD_KEYS_WIF_RESULT_INVALID},
        };
        for (const auto &c : bad) {
                SCOPED_TRACE(c.text);
                uint8_t out[VSL_ECC_PRIVATE_KEY_SIZE];
                // A recognisable fill, so that a decoder which wrote part of a key before failing
                // would be noticed. An all-zero buffer could hide written zeros, above all for the
                // row with the zero key.
                memset(out, 0xa5, sizeof out);
                EXPECT_EQ(vsl_load_keys_decode_wif(c.text.c_str(), out),
                          c.result);
                EXPECT_EQ(
                    std::string(reinterpret_cast<char *>(out), sizeof out),
                    std::string(sizeof out, '\xa5'));
        }
}

TEST(VslLoadKeys, ChanSectionsComeBackAsTheyWere)
{
        // A chan joined in the reference client, in its layout: the label
        // names the passphrase and "chan = true" marks it. Then an own key
        // whose section states the default.
        const std::string header = std::string("[") + GENERAL_ADDRESS + "]\n";
        // Shared by the input and both expected texts, so the keys cannot differ between them by a
        // typing error.
        const std::string private_keys =
            std::string("privsigningkey = ") + GENERAL_SIGNING_WIF +
            "\nprivencryptionkey = " + GENERAL_ENCRYPTION_WIF + "\n";
        // The order differs from the writer's own, which puts the keys before the flags and chan
        // last. Writing it back unchanged therefore shows that the order of the file was followed.
        // The one field it lacks, the send time, is expected after the keys.
        const std::string chan_section = header +
                                         "label = [chan] general\n"
                                         "enabled = true\n"
                                         "decoy = false\n"
                                         "chan = true\n"
                                         "noncetrialsperbyte = 1000\n"
                                         "payloadlengthextrabytes = 1000\n" +
                                         private_keys;
        // The second section states just its keys and "chan = false". When it is written again,
        // the missing fields are added even where they equal the defaults, whereas chan is written
        // for a true value alone.
        const std::string text =
            chan_section + "\n" +
            private_section(CHAN_ADDRESS, CHAN_SIGNING_WIF, CHAN_ENCRYPTION_WIF,
                            "chan = false\n");

        std::vector<vsl_key_ptr> keys;
        strings log;
        // Sections and keys are both collected in file order, so keys[0] is the chan and keys[1]
        // the own key.
        std::vector<vsl_load_keys_kept_section> kept =
            load_sections(text, &keys, &log);
        EXPECT_EQ(log, strings());
        ASSERT_EQ(keys.size(), 2u);
        char address[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(&keys[0]->address, address);
        EXPECT_STREQ(address, GENERAL_ADDRESS);
        EXPECT_STREQ(keys[0]->label, "[chan] general");
        EXPECT_TRUE(keys[0]->chan);
        EXPECT_FALSE(keys[1]->chan);

        // The chan's marker is written once, where it was; the stated
        // default goes, as the writer does not write it.
        EXPECT_EQ(write(kept, raw(keys)),
                  chan_section + "lastpubkeysendtime = 0\n\n[" + CHAN_ADDRESS +
                      "]\nprivsigningkey = " + CHAN_SIGNING_WIF +
                      "\nprivencryptionkey = " + CHAN_ENCRYPTION_WIF +
                      "\n"
                      "label = \n"
                      "noncetrialsperbyte = 1000\n"
                      "payloadlengthextrabytes = 1000\n"
                      "lastpubkeysendtime = 0\n"
                      "enabled = true\n"
                      "decoy = false\n\n");

        // A chan's new section carries the marker too, and it reads back.
        std::string written = write({}, raw(keys));
        // The first blank line ends the first section. The position found is that of the line
        // break after the last property, so adding 2 takes in both line breaks.
        EXPECT_EQ(written.substr(0, written.find("\n\n") + 2),
                  header +
                      "label = [chan] general\n"
                      "noncetrialsperbyte = 1000\n"
                      "payloadlengthextrabytes = 1000\n" +
                      private_keys +
                      "lastpubkeysendtime = 0\n"
                      "enabled = true\n"
                      "decoy = false\n"
                      "chan = true\n"
                      "\n");
        // Equal first and last positions mean a single occurrence. That there is one at all
        // follows from the comparison above, so this adds that the second key's section has no
        // marker.
        EXPECT_EQ(written.find("chan = true"), written.rfind("chan = true"));
        std::vector<loaded_key> back = load(written, &log);
        EXPECT_EQ(log, strings());
        ASSERT_EQ(back.size(), 2u);
        EXPECT_TRUE(back[0].chan);
        EXPECT_FALSE(back[1].chan);

        // A marker that is no boolean is logged and makes no chan.
        back = load(private_section(CHAN_ADDRESS, CHAN_SIGNING_WIF,
                                    CHAN_ENCRYPTION_WIF, "chan = maybe\n"),
                    &log);
        EXPECT_EQ(log, strings({"Invalid boolean value on line 4"}));
        ASSERT_EQ(back.size(), 1u);
        EXPECT_FALSE(back[0].chan);
}
