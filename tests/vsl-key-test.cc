/*
 * Checks that a key built from chosen parameters ends up with the right curve keys, address, tag
 * and settings, and that bad key material gives null. Each test fills a vsl_key_params through the
 * fixture, sets the flag for each field it wants read, passes it to vsl_key_new and inspects the
 * result. Later tests cover deep copying, reference counting across threads and the passphrase
 * drawn from a label. Keys are held in vsl_key_ptr except where a test has to drop a reference at
 * a set moment.
 */
#include "vsl-key.h"

#include "vsl-pow.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Google Test builds a new fixture for each test, so a test may alter these vectors without
// affecting the others.
class VslKey : public testing::Test
{
      protected:
        std::vector<uint8_t> public_key(const EC_KEY *key)
        {
                // The vector is sized first because the call writes through the raw pointer and
                // cannot grow it.
                std::vector<uint8_t> pub(VSL_ECC_PUBLIC_KEY_SIZE);
                vsl_ecc_get_pub_key(ecc.get(), key, pub.data());
                return pub;
        }

        // All four key pointers are filled in whatever the flags say, so a test picks its inputs
        // by flag or by nulling a pointer afterwards. The pointers borrow the fixture's vectors,
        // which must outlive the use of the result.
        vsl_key_params params(unsigned flags)
        {
                // Value initialisation zeroes the fields that are not set below.
                vsl_key_params p{};
                p.flags = flags;
                p.private_signing_key = private_signing_key.data();
                p.private_encryption_key = private_encryption_key.data();
                p.public_signing_key = public_signing_key.data();
                p.public_encryption_key = public_encryption_key.data();
                return p;
        }

        vsl_ecc_ptr ecc{vsl_ecc_new()};
        std::vector<uint8_t> private_signing_key =
            vsl_test_from_hex(VSL_TEST_SAMPLE_SIGNING_HEX);
        std::vector<uint8_t> public_signing_key =
            vsl_test_from_hex(VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX);
        std::vector<uint8_t> private_encryption_key =
            vsl_test_from_hex(VSL_TEST_SAMPLE_ENCRYPTION_HEX);
        std::vector<uint8_t> public_encryption_key =
            vsl_test_from_hex(VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX);
        // These are fixed results for the sample keys. Comparing with constants catches a change
        // in the derivation that would go unnoticed if both sides were computed by the same code.
        std::vector<uint8_t> ripe =
            vsl_test_from_hex("003cd097eb7f35c87b5dc8b4538c22cb55312a9f");
        std::vector<uint8_t> tag = vsl_test_from_hex(
            "e8333f00c3f31be2f8e2e69e09865b06da1ead908ce2e625abd8ccc8f09cb"
            "b4f");
        std::vector<uint8_t> tag_private_key = vsl_test_from_hex(
            "9aa9056c213ecb9f3de83644dea431525e146e88a9ccaf07efc0bfcf08e65"
            "3ee");
};

} // namespace

TEST_F(VslKey, PrivateKeysAloneGiveEverythingElse)
{
        vsl_key_params p = params(VSL_KEY_PARAM_PRIVATE_KEYS);
        vsl_key_ptr key(vsl_key_new(ecc.get(), &p));

        ASSERT_TRUE(key);
        EXPECT_TRUE(vsl_key_has_private(key.get()));
        EXPECT_EQ(public_key(key->signing_key), public_signing_key);
        EXPECT_EQ(public_key(key->encryption_key), public_encryption_key);
        EXPECT_EQ(vsl_test_address_text(&key->address),
                  "BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5");
        EXPECT_EQ(
            std::vector<uint8_t>(key->address.ripe, key->address.ripe + 20),
            ripe);
        EXPECT_EQ(std::vector<uint8_t>(key->tag, key->tag + 32), tag);
        EXPECT_EQ(std::vector<uint8_t>(key->tag_private_key,
                                       key->tag_private_key + 32),
                  tag_private_key);
        // None of these settings was flagged, so the defaults apply. A missing label reads as an
        // empty string, not null.
        EXPECT_STREQ(key->label, "");
        EXPECT_EQ(key->pow_per_byte, VSL_POW_DEFAULT_PER_BYTE);
        EXPECT_EQ(key->pow_extra_bytes, VSL_POW_DEFAULT_EXTRA_BYTES);
        EXPECT_EQ(key->last_pubkey_send_time, 0);
        EXPECT_TRUE(key->enabled);
        EXPECT_FALSE(key->decoy);
}

TEST_F(VslKey, EveryParameterIsTaken)
{
        std::vector<uint8_t> other_ripe(20, 0x5a);
        vsl_key_params p = params(
            VSL_KEY_PARAM_LABEL | VSL_KEY_PARAM_VERSION | VSL_KEY_PARAM_STREAM |
            VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_POW_DIFFICULTY |
            VSL_KEY_PARAM_LAST_PUBKEY_SEND_TIME | VSL_KEY_PARAM_ENABLED |
            VSL_KEY_PARAM_DECOY);
        // The text sits in a string the test can overwrite after the key is made. The key must
        // still say "work", which shows that it took its own copy.
        std::string label = "work";
        p.label = label.c_str();
        p.version = 3;
        p.stream = 1;
        p.pow_per_byte = 2000;
        p.pow_extra_bytes = 3000;
        p.last_pubkey_send_time = 1767225600;
        p.enabled = false;
        p.decoy = true;
        vsl_key_ptr key(vsl_key_new(ecc.get(), &p));
        label = "changed";

        ASSERT_TRUE(key);
        EXPECT_EQ(vsl_test_address_text(&key->address),
                  "BM-2D8MV1Jc2WVMPv1x6u9ze3oZU8Jbc63RY8");
        EXPECT_STREQ(key->label, "work");
        EXPECT_EQ(key->pow_per_byte, 2000);
        EXPECT_EQ(key->pow_extra_bytes, 3000);
        EXPECT_EQ(key->last_pubkey_send_time, 1767225600);
        EXPECT_FALSE(key->enabled);
        EXPECT_TRUE(key->decoy);

        // A given ripe is kept, and the tag follows from it.
        p.flags |= VSL_KEY_PARAM_RIPE;
        p.ripe = other_ripe.data();
        p.version = 4;
        key.reset(vsl_key_new(ecc.get(), &p));
        ASSERT_TRUE(key);
        // The expected address is put together by hand: version 4, stream 1 carried over from the
        // first half, and twenty bytes of 0x5a. Those bytes do not belong to the sample keys, so a
        // ripe recomputed from the keys would fail the comparison.
        vsl_address expected{4, 1, {}};
        memcpy(expected.ripe, other_ripe.data(), 20);
        EXPECT_TRUE(vsl_address_equal(&key->address, &expected));
        uint8_t expected_tag[32];
        vsl_address_get_tag(&expected, expected_tag, nullptr);
        EXPECT_EQ(memcmp(key->tag, expected_tag, 32), 0);
}

TEST_F(VslKey, PublicKeysWithOrWithoutPrivateNumbers)
{
        // The two mixed rows pass both flags but null one private pointer, so one half of the key
        // is public only.
        struct {
                const char *what;
                unsigned flags;
                bool signing_private, encryption_private;
        } cases[] = {
            {"public only", VSL_KEY_PARAM_PUBLIC_KEYS, false, false},
            {"both", VSL_KEY_PARAM_PUBLIC_KEYS | VSL_KEY_PARAM_PRIVATE_KEYS,
             true, true},
            {"signing private only",
             VSL_KEY_PARAM_PUBLIC_KEYS | VSL_KEY_PARAM_PRIVATE_KEYS, true,
             false},
            {"encryption private only",
             VSL_KEY_PARAM_PUBLIC_KEYS | VSL_KEY_PARAM_PRIVATE_KEYS, false,
             true},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                vsl_key_params p = params(c.flags);
                if (!c.signing_private)
                        p.private_signing_key = nullptr;
                if (!c.encryption_private)
                        p.private_encryption_key = nullptr;
                vsl_key_ptr key(vsl_key_new(ecc.get(), &p));
                ASSERT_TRUE(key);
                // Having only one private number counts as having none: the mixed rows expect
                // false, and only "both" expects true.
                EXPECT_EQ(vsl_key_has_private(key.get()),
                          c.signing_private && c.encryption_private);
                EXPECT_EQ(public_key(key->signing_key), public_signing_key);
                EXPECT_EQ(public_key(key->encryption_key),
                          public_encryption_key);
                // The address is the same in all four cases, as it depends on the public keys and
                // not on which private numbers are known.
                EXPECT_EQ(vsl_test_address_text(&key->address),
                          "BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5");
        }
}

TEST_F(VslKey, RefusesPublicKeysOffTheCurve)
{
        for (auto *which : {&public_signing_key, &public_encryption_key}) {
                // One flipped bit keeps the length valid, so only the check of the point itself
                // can refuse it. The saved bytes go back before the next round, so that the
                // encryption key is then tested beside a good signing key.
                std::vector<uint8_t> saved = *which;
                (*which)[40] ^= 1;
                vsl_key_params p = params(VSL_KEY_PARAM_PUBLIC_KEYS);
                EXPECT_EQ(vsl_key_new(ecc.get(), &p), nullptr);
                *which = saved;
        }

        // And a private number that has no public point.
        std::vector<uint8_t> zero(32, 0);
        vsl_key_params p = params(VSL_KEY_PARAM_PRIVATE_KEYS);
        // The signing number stays valid, so the refusal has to come from the encryption one. Zero
        // times the generator is the point at infinity, which is no usable public key.
        p.private_encryption_key = zero.data();
        EXPECT_EQ(vsl_key_new(ecc.get(), &p), nullptr);
}

TEST_F(VslKey, CopyIsIndependent)
{
        vsl_key_params p =
            params(VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_LABEL |
                   VSL_KEY_PARAM_LAST_PUBKEY_SEND_TIME);
        p.label = "mine";
        p.last_pubkey_send_time = 12345;
        // A raw pointer is used because the original is released halfway through, before the copy
        // is examined again.
        vsl_key *key = vsl_key_new(ecc.get(), &p);
        ASSERT_NE(key, nullptr);
        vsl_key_ptr copy(vsl_key_copy(key));

        EXPECT_TRUE(vsl_address_equal(&copy->address, &key->address));
        EXPECT_EQ(memcmp(copy->tag, key->tag, 32), 0);
        EXPECT_EQ(memcmp(copy->tag_private_key, key->tag_private_key, 32), 0);
        EXPECT_STREQ(copy->label, "mine");
        // EXPECT_NE compares the pointers here, not the text, so this asks for separate storage.
        // The curve keys below are compared in the same way.
        EXPECT_NE(copy->label, key->label);
        EXPECT_EQ(copy->last_pubkey_send_time, 12345);
        EXPECT_NE(copy->signing_key, key->signing_key);
        EXPECT_NE(copy->encryption_key, key->encryption_key);
        copy->last_pubkey_send_time = 99;
        EXPECT_EQ(key->last_pubkey_send_time, 12345);

        // The test's only reference to the original goes here. The checks after it would touch
        // released memory if the copy still shared anything with it.
        vsl_key_unref(key);

        EXPECT_TRUE(vsl_key_has_private(copy.get()));
        EXPECT_EQ(public_key(copy->signing_key), public_signing_key);
        EXPECT_EQ(public_key(copy->encryption_key), public_encryption_key);
        // The copied encryption key still decrypts.
        vsl_buffer payload, plaintext;
        vsl_buffer_init(&payload);
        vsl_buffer_init(&plaintext);
        // Encrypting to the copy's public point and decrypting with its private number shows that
        // the two halves still belong together. The length 2 leaves out the terminating zero.
        vsl_ecc_encrypt_with_point(
            ecc.get(), EC_KEY_get0_public_key(copy->encryption_key),
            reinterpret_cast<const uint8_t *>("hi"), 2, &payload);
        EXPECT_TRUE(vsl_ecc_decrypt(ecc.get(), copy->encryption_key,
                                    payload.data, payload.length, &plaintext));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(plaintext.data),
                              plaintext.length),
                  "hi");
        vsl_buffer_destroy(&plaintext);
        vsl_buffer_destroy(&payload);
}

TEST_F(VslKey, ReferencesFromSeveralThreads)
{
        vsl_key_params p = params(VSL_KEY_PARAM_PUBLIC_KEYS);
        vsl_key *key = vsl_key_new(ecc.get(), &p);
        ASSERT_NE(key, nullptr);

        // Each thread takes and drops its references; the creator's one
        // keeps the key alive to the end.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
                threads.emplace_back([key] {
                        for (int i = 0; i < 10000; i++) {
                                // Taking a reference returns the same pointer. The four threads
                                // make 40000 balanced pairs in all, so the net change must be
                                // zero.
                                EXPECT_EQ(vsl_key_ref(key), key);
                                vsl_key_unref(key);
                        }
                });
        }
        // Joining comes first because the count is only settled once the threads are done, and
        // destroying a joinable std::thread ends the program.
        for (auto &thread : threads)
                thread.join();

        // A lost update in a count that was not atomic would show up as a value other than 1.
        EXPECT_EQ(key->ref_count.count.load(), 1);
        vsl_key_unref(key);
}

TEST_F(VslKey, ChanPassphraseIsTheLabelAfterItsPrefix)
{
        // The prefix is "[chan] " with its trailing space, and it is removed once. "[chan] [chan]
        // x" therefore gives "[chan] x", while "[chan]general" lacks the space and comes back
        // whole.
        const struct {
                const char *label;
                const char *passphrase;
        } cases[] = {
            {"[chan] general", "general"},
            {"[chan] [chan] x", "[chan] x"},
            // A keys file may carry a label of its own.
            {"[chan]general", "[chan]general"},
            {"general", "general"},
            {"", ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.label);
                vsl_key_params p =
                    params(VSL_KEY_PARAM_PRIVATE_KEYS | VSL_KEY_PARAM_LABEL |
                           VSL_KEY_PARAM_CHAN);
                p.label = c.label;
                p.chan = true;
                vsl_key_ptr key(vsl_key_new(ecc.get(), &p));
                ASSERT_NE(key, nullptr);
                EXPECT_STREQ(vsl_key_get_chan_passphrase(key.get()),
                             c.passphrase);
        }
}
