/*
 * Checks the Bitmessage wire format in both directions: writers append to a buffer, and readers
 * take bytes with a length and either accept or refuse them. Most tests turn hex text into bytes,
 * read or write it and compare again, first for integers, strings and lists, then for framed
 * commands, objects, and decrypted messages and broadcasts. Small hex builders supply many of the
 * fixtures, so the sizes and offsets expected later follow from what those builders emit. Many
 * results are pointers into the input, which must therefore outlive them.
 */
#include "vsl-proto.h"

#include "vsl-broadcast-vectors.h"
#include "vsl-buffer.h"
#include "vsl-netaddress.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

namespace
{

// Owns a vsl_buffer for one test or loop pass. The destructor matters because a failed ASSERT_
// macro returns from the test at once, past any cleanup written at the end.
struct test_buffer {
        vsl_buffer buf;
        test_buffer() { vsl_buffer_init(&buf); }
        ~test_buffer() { vsl_buffer_destroy(&buf); }
        std::string hex() const
        {
                return vsl_test_to_hex(buf.data, buf.length);
        }
};

// The public keys of the network's published sample key pair, without the
// leading 04.
const std::string signing_key_hex =
    "4a367f049ec16cb6b6118eb734a9962d10b8db59c890cd08f210c43ff08bdf09"
    "d16f502ca26cd0713f38988a1237f1fc8fa07b15653c996dc4013af6d15505ce";
// Each key is 128 hex digits, 64 bytes: the two coordinates of a curve point. Where the 04 that
// marks an uncompressed point is needed, the test adds it.
const std::string encryption_key_hex =
    "4597d59177fc1d89555d38915f581b5ff2286b39d022ca0283d2bdd5c36be5d3"
    "ce7b9b97792327851a562752e4b79475d1f51f5a71352482b241227f45ed36a9";

std::string repeat_hex(const char *byte, size_t n)
{
        std::string s;
        for (size_t i = 0; i < n; i++)
                s += byte;
        return s;
}

// nonce, expires_time 1700000000, type, version, stream 1.
std::string object_header_hex(const char *type, const char *version)
{
        // type must be eight digits and version two, since a var_int below 253 takes one byte.
        // That gives 8 + 8 + 4 + 1 + 1 = 22 bytes, the size below, which does not hold for headers
        // with a longer version or stream.
        return std::string("0000000000000001") + "000000006553f100" + type +
               version + "01";
}

constexpr size_t object_header_size = 22;

// behaviours 1, the two keys.
std::string pubkey_keys_hex()
{
        // 4 + 64 + 64 = 132 bytes, the whole body of a version 2 pubkey and the start of a version
        // 3 one.
        return "00000001" + signing_key_hex + encryption_key_hex;
}

// A version 3 pubkey: difficulties 1000 and 2000, a 71-byte signature.
std::string pubkey_v3_hex()
{
        // 1000 is 0x03e8 and 2000 is 0x07d0, each behind an fd prefix, and 71 is 0x47. The object
        // comes to 22 + 132 + 3 + 3 + 1 + 71 = 232 bytes.
        return object_header_hex("00000001", "03") + pubkey_keys_hex() +
               "fd03e8" + "fd07d0" + "47" + repeat_hex("ab", 71);
}

} // namespace

// Each row is written and then read back. A value up to 252 is its own byte; above that a prefix
// of fd, fe or ff announces 2, 4 or 8 big-endian bytes. 100500 is 0x18894, too big for two bytes,
// so it becomes fe 00 01 88 94.
TEST(VslProto, VarIntKnownForms)
{
        // The smallest form at each size boundary.
        struct {
                uint64_t value;
                const char *hex;
        } cases[] = {
            {0, "00"},
            {42, "2a"},
            {252, "fc"},
            {253, "fd00fd"},
            {65535, "fdffff"},
            {65536, "fe00010000"},
            {100500, "fe00018894"},
            {4294967295, "feffffffff"},
            {4294967296, "ff0000000100000000"},
            {18446744073709551615u, "ffffffffffffffffff"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.hex);
                test_buffer b;
                vsl_proto_add_var_int(&b.buf, c.value);
                EXPECT_EQ(b.hex(), c.hex);

                std::vector<uint8_t> bytes = vsl_test_from_hex(c.hex);
                bytes.push_back(0x99); // must be left alone
                // The reader moves p forward and lowers length by the same amount, so afterwards p
                // must stand on the 99 with one byte left.
                const uint8_t *p = bytes.data();
                uint32_t length = bytes.size();
                uint64_t value = 0;
                ASSERT_TRUE(vsl_proto_get_var_int(&p, &length, &value));
                EXPECT_EQ(value, c.value);
                EXPECT_EQ(p, bytes.data() + bytes.size() - 1);
                EXPECT_EQ(length, 1u);
        }
}

// The writer picks the shortest form, but the reader takes longer ones too: fd 00 05 is 5 in three
// bytes. The refused rows stop at different stages: no input, a bare prefix, or too few bytes
// behind the prefix.
TEST(VslProto, VarIntDecoderAcceptsLongFormsAndRefusesShortInput)
{
        struct {
                const char *hex;
                bool ok;
                uint64_t value;
                uint32_t consumed;
        } cases[] = {
            {"fd0005", true, 5, 3},
            {"fe00000001", true, 1, 5},
            {"ff00000000000000fc", true, 252, 9},
            {"", false, 0, 0},
            {"fd", false, 0, 0},
            {"fd00", false, 0, 0},
            {"fe0000", false, 0, 0},
            {"fe000000", false, 0, 0},
            {"ff00000000000000", false, 0, 0},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.hex);
                std::vector<uint8_t> bytes = vsl_test_from_hex(c.hex);
                const uint8_t *start = bytes.data();
                const uint8_t *p = start;
                uint32_t length = bytes.size();
                // A preset that no row encodes, so the refused rows can show that the output was
                // not touched.
                uint64_t value = 77;
                EXPECT_EQ(vsl_proto_get_var_int(&p, &length, &value), c.ok);
                if (c.ok) {
                        EXPECT_EQ(value, c.value);
                        EXPECT_EQ(p, start + c.consumed);
                        EXPECT_EQ(length, bytes.size() - c.consumed);
                } else {
                        // A refused read must change neither the output nor the position. A reader
                        // that stepped over the prefix before finding the input too short would
                        // fail here.
                        EXPECT_EQ(value, 77u);
                        EXPECT_EQ(p, start);
                        EXPECT_EQ(length, bytes.size());
                }
        }
}

// The byte count goes in front as a var_int, so 300 characters become fd 01 2c and the text, 303
// bytes in all. No terminator is written, and the string read back is a pointer into the buffer
// with a length, so it must not be used as a C string.
TEST(VslProto, VarStrEncodesByteCountAndPointsIntoInput)
{
        test_buffer empty;
        vsl_proto_add_var_str(&empty.buf, "");
        EXPECT_EQ(empty.hex(), "00");

        std::string long_str(300, 'x');
        test_buffer b;
        vsl_proto_add_var_str(&b.buf, long_str.c_str());
        ASSERT_EQ(b.buf.length, 303u);
        EXPECT_EQ(vsl_test_to_hex(b.buf.data, 3), "fd012c");

        const uint8_t *p = b.buf.data;
        uint32_t length = b.buf.length;
        vsl_proto_var_str str;
        ASSERT_TRUE(vsl_proto_get_var_str(&p, &length, &str));
        EXPECT_EQ(str.length, 300u);
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(str.data), b.buf.data + 3);
        EXPECT_EQ(std::string(str.data, str.length), long_str);
        EXPECT_EQ(length, 0u);

        // One byte short, an empty input, and a length past 2^32.
        for (const char *hex : {"0561626364", "", "ff0000000100000000616263"}) {
                // The third row announces 2^32 bytes. Cut down to 32 bits that would be 0 and fit
                // any input, so the reader has to judge the length before narrowing it.
                SCOPED_TRACE(hex);
                std::vector<uint8_t> bytes = vsl_test_from_hex(hex);
                const uint8_t *q = bytes.data();
                uint32_t remaining = bytes.size();
                EXPECT_FALSE(vsl_proto_get_var_str(&q, &remaining, &str));
                EXPECT_EQ(q, bytes.data());
                EXPECT_EQ(remaining, bytes.size());
        }
}

// A list is a var_int count followed by that many var_ints. The second row has count 3, then 01,
// fd0100 and fe00010000, so 1 + 1 + 3 + 5 = 10 bytes are used and the ee stays. Elements differ in
// size, so the end of the list, or a missing element, is found only by walking them.
TEST(VslProto, VarIntListWalksEveryElement)
{
        struct {
                const char *hex;
                bool ok;
                uint64_t n_ints;
                uint32_t consumed;
        } cases[] = {
            {"00ee", true, 0, 1},
            {"0301fd0100fe00010000ee", true, 3, 10},
            {"030102", false, 0, 0},
            {"0201fd01", false, 0, 0},
            {"", false, 0, 0},
            // A count far beyond what the input could hold.
            {"ffffffffffffffffff0101", false, 0, 0},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.hex);
                std::vector<uint8_t> bytes = vsl_test_from_hex(c.hex);
                const uint8_t *p = bytes.data();
                uint32_t length = bytes.size();
                vsl_proto_var_int_list list{};
                ASSERT_EQ(vsl_proto_get_var_int_list(&p, &length, &list), c.ok);
                if (!c.ok) {
                        EXPECT_EQ(p, bytes.data());
                        EXPECT_EQ(length, bytes.size());
                        continue;
                }
                EXPECT_EQ(list.n_ints, c.n_ints);
                // values points just past the count, a single byte in both accepted rows, and the
                // elements there are still encoded.
                EXPECT_EQ(list.values, bytes.data() + 1);
                EXPECT_EQ(p, bytes.data() + c.consumed);

                // The elements read back from `values`.
                const uint8_t *q = list.values;
                // This includes the trailing ee, so n_ints and not the remaining length says where
                // the list ends.
                uint32_t remaining = bytes.size() - 1;
                std::vector<uint64_t> values;
                for (uint64_t i = 0; i < list.n_ints; i++) {
                        uint64_t v;
                        ASSERT_TRUE(vsl_proto_get_var_int(&q, &remaining, &v));
                        values.push_back(v);
                }
                if (c.n_ints == 3) {
                        EXPECT_EQ(values,
                                  (std::vector<uint64_t>{1, 256, 65536}));
                }
        }
}

// The integers start at offsets 0, 1, 3, 7 and 15, followed by the two flags. -2 is written in
// two's complement, seven ff bytes and fe, and a flag is normalised, so 42 becomes 01.
TEST(VslProto, FixedWidthIntegersAreBigEndian)
{
        test_buffer b;
        vsl_proto_add_8(&b.buf, 0xab);
        vsl_proto_add_16(&b.buf, 0x1234);
        vsl_proto_add_32(&b.buf, 0x89abcdef);
        vsl_proto_add_64(&b.buf, 0x0102030405060708);
        vsl_proto_add_64(&b.buf, static_cast<uint64_t>(int64_t{-2}));
        vsl_proto_add_bool(&b.buf, 0);
        vsl_proto_add_bool(&b.buf, 42);
        EXPECT_EQ(b.hex(), "ab123489abcdef0102030405060708"
                           "fffffffffffffffe0001");

        const uint8_t *p = b.buf.data;
        // These readers take only a pointer, with no length to check against, so the caller must
        // already know that enough bytes are there.
        EXPECT_EQ(vsl_proto_get_8(p), 0xab);
        EXPECT_EQ(vsl_proto_get_16(p + 1), 0x1234);
        EXPECT_EQ(vsl_proto_get_32(p + 3), 0x89abcdefu);
        EXPECT_EQ(vsl_proto_get_64(p + 7), 0x0102030405060708u);
}

// 16 host bytes and a 2-byte port make 18. An IPv4 address takes the mapped form, ten zero bytes,
// ff ff and the four address bytes, and port 8444 is 0x20fc.
TEST(VslProto, NetaddressWireForm)
{
        vsl_netaddress address{};
        const std::vector<uint8_t> host =
            vsl_test_from_hex("00000000000000000000ffff7f000001");
        memcpy(address.host, host.data(), 16);
        address.port = 8444;

        test_buffer b;
        vsl_proto_add_netaddress(&b.buf, &address);
        EXPECT_EQ(b.hex(), "00000000000000000000ffff7f00000120fc");

        vsl_netaddress decoded{};
        EXPECT_EQ(vsl_proto_get_command(b.buf.data, b.buf.length,
                                        {vsl_proto_field_netaddress(&decoded)}),
                  18);
        EXPECT_EQ(memcmp(decoded.host, address.host, 16), 0);
        EXPECT_EQ(decoded.port, 8444);

        EXPECT_EQ(vsl_proto_get_command(b.buf.data, 17,
                                        {vsl_proto_field_netaddress(&decoded)}),
                  -1);
}

// A payload changed in place after framing (an acknowledgement's nonce)
// gets the checksum of its new bytes, and its length stays.
TEST(VslProto, CommandChecksumFollowsAPayloadChangedInPlace)
{
        test_buffer b;
        vsl_proto_begin_command(&b.buf, "addr");
        vsl_proto_add_var_int(&b.buf, 0);
        // The 0 is the offset at which the command begins in the buffer. The length and checksum
        // depend on the finished payload, so they are filled in by this call and not by
        // begin_command.
        vsl_proto_end_command(&b.buf, 0);
        // The payload starts after 4 magic bytes, 12 of name, 4 of length and 4 of checksum, so
        // this turns its one byte from 00 into 01.
        b.buf.data[VSL_PROTO_HEADER_SIZE] = 1;
        // Takes the start of the command and the length of the payload, not of the frame. Without
        // this call the checksum would still be that of the byte 00.
        vsl_proto_set_command_checksum(b.buf.data, 1);

        // Python: hashlib.sha512(b"\x01").digest()[:4].
        EXPECT_EQ(b.hex(), "e9beb4d961646472000000000000000000000001"
                           "7b54b668"
                           "01");
}

// An empty payload still has a checksum: cf83e135 begins the SHA-512 digest of no input.
TEST(VslProto, VerackFrame)
{
        test_buffer b;
        vsl_proto_add_command(&b.buf, "verack", {});
        EXPECT_EQ(b.hex(), "e9beb4d9"
                           "76657261636b000000000000"
                           "00000000"
                           "cf83e135");
}

// Made with Python's struct and hashlib: a "version" payload of version 3,
// services 1, time 1700000000, services 1 + 127.0.0.1:8444, services 1 +
// [::1]:8445, nonce 0x0123456789abcdef, the var_str "/vossel:0.7/" and the
// stream list {1}, framed with b'\xe9\xbe\xb4\xd9', the name padded to 12,
// struct.pack('>I', len) and hashlib.sha512(payload).digest()[:4].
const char version_frame_hex[] =
    "e9beb4d976657273696f6e00000000000000005f3c0987d00000000300000000"
    "00000001000000006553f100000000000000000100000000000000000000ffff"
    "7f00000120fc00000000000000010000000000000000000000000000000120fd"
    "0123456789abcdef0c2f766f7373656c3a302e372f0101";

// The payload is 4 + 8 + 8 + 8 + 18 + 8 + 18 + 8 + 13 + 2 = 95 bytes, the 5f in the frame's length
// field. The stream list is written as two plain var_ints, its count 1 and then stream 1, since
// the bytes are the same.
TEST(VslProto, VersionCommandMatchesIndependentEncoding)
{
        vsl_netaddress to{}, from{};
        to.host[10] = to.host[11] = 0xff;
        to.host[12] = 127;
        to.host[15] = 1;
        to.port = 8444;
        from.host[15] = 1;
        from.port = 8445;

        test_buffer b;
        vsl_proto_add_command(
            &b.buf, "version",
            {vsl_proto_value_32(3), vsl_proto_value_64(1),
             vsl_proto_value_64(1700000000), vsl_proto_value_64(1),
             vsl_proto_value_netaddress(&to), vsl_proto_value_64(1),
             vsl_proto_value_netaddress(&from),
             vsl_proto_value_64(0x0123456789abcdef),
             vsl_proto_value_var_str("/vossel:0.7/"),
             vsl_proto_value_var_int(1), vsl_proto_value_var_int(1)});
        EXPECT_EQ(b.hex(), version_frame_hex);
}

// Reads the version payload back. vsl_proto_get_command does not look at the command header; it
// fills the targets in the order given and returns how many bytes the fields took, so the caller
// can find what follows.
TEST(VslProto, GetCommandReadsFieldsAndLeavesTheRest)
{
        std::vector<uint8_t> frame = vsl_test_from_hex(version_frame_hex);
        std::vector<uint8_t> payload(frame.begin() + 24, frame.end());
        const size_t fields_length = payload.size();
        payload.push_back(0x55); // trailing bytes are the caller's
        payload.push_back(0x66);

        uint32_t version;
        uint64_t services, nonce;
        int64_t timestamp;
        vsl_netaddress to, from;
        vsl_proto_var_str agent;
        vsl_proto_var_int_list streams;
        // The length is a parameter so that one field list serves for the full payload and for the
        // cuts below. services is filled three times and keeps the last value; all three are 1 in
        // this frame.
        auto read = [&](uint32_t length) {
                return vsl_proto_get_command(
                    payload.data(), length,
                    {vsl_proto_field_32(&version),
                     vsl_proto_field_64(&services),
                     vsl_proto_field_64(&timestamp),
                     vsl_proto_field_64(&services),
                     vsl_proto_field_netaddress(&to),
                     vsl_proto_field_64(&services),
                     vsl_proto_field_netaddress(&from),
                     vsl_proto_field_64(&nonce),
                     vsl_proto_field_var_str(&agent),
                     vsl_proto_field_var_int_list(&streams)});
        };

        ASSERT_EQ(read(payload.size()), static_cast<ssize_t>(fields_length));
        EXPECT_EQ(version, 3u);
        EXPECT_EQ(services, 1u);
        EXPECT_EQ(timestamp, 1700000000);
        EXPECT_EQ(to.port, 8444);
        EXPECT_EQ(to.host[12], 127);
        EXPECT_EQ(from.port, 8445);
        EXPECT_EQ(from.host[15], 1);
        EXPECT_EQ(nonce, 0x0123456789abcdefu);
        EXPECT_EQ(std::string(agent.data, agent.length), "/vossel:0.7/");
        EXPECT_EQ(streams.n_ints, 1u);
        EXPECT_EQ(streams.values[0], 1);

        // Every cut inside the fields fails, whichever field it falls in.
        for (uint32_t length = 0; length < fields_length; length++) {
                SCOPED_TRACE(length);
                EXPECT_EQ(read(length), -1);
        }
}

// The five bytes split into ab, 1234, ff and 00. An empty field list is valid and uses 0 bytes,
// which is different from the -1 of a failure, so a caller has to test for a negative result and
// not for zero.
TEST(VslProto, GetCommandSmallKindsAndEmptyLists)
{
        const std::vector<uint8_t> bytes = vsl_test_from_hex("ab1234ff00");
        uint8_t u8;
        uint16_t u16;
        bool yes, no;
        EXPECT_EQ(vsl_proto_get_command(
                      bytes.data(), bytes.size(),
                      {vsl_proto_field_8(&u8), vsl_proto_field_16(&u16),
                       vsl_proto_field_bool(&yes), vsl_proto_field_bool(&no)}),
                  5);
        EXPECT_EQ(u8, 0xab);
        EXPECT_EQ(u16, 0x1234);
        EXPECT_TRUE(yes); // any non-zero byte
        EXPECT_FALSE(no);

        EXPECT_EQ(vsl_proto_get_command(bytes.data(), bytes.size(), {}), 0);
        EXPECT_EQ(
            vsl_proto_get_command(bytes.data(), 0, {vsl_proto_field_8(&u8)}),
            -1);
        // A field that fails leaves the ones before it stored.
        u8 = 0;
        // Two bytes hold u8 and half of u16. u8 was reset to 0 above, so seeing ab again proves
        // that this failing call stored it.
        EXPECT_EQ(vsl_proto_get_command(
                      bytes.data(), 2,
                      {vsl_proto_field_8(&u8), vsl_proto_field_16(&u16)}),
                  -1);
        EXPECT_EQ(u8, 0xab);
}

TEST(VslProto, CommandsBackToBackCarryTheirOwnHeaders)
{
        test_buffer b;
        vsl_proto_add_8(&b.buf, 0x42); // unrelated bytes before the commands
        vsl_proto_add_command(&b.buf, "verack", {});
        // The offset of the second command, 1 + 24 = 25. It must be read before begin_command
        // appends anything, because end_command uses it to find the header it completes and the
        // payload it measures.
        size_t start = b.buf.length;
        vsl_proto_begin_command(&b.buf, "addr");
        vsl_proto_add_var_int(&b.buf, 0);
        vsl_proto_end_command(&b.buf, start);

        // The second frame from Python as for the version command.
        EXPECT_EQ(b.hex(), std::string("42") +
                               "e9beb4d976657261636b00000000000000000000"
                               "cf83e135" +
                               "e9beb4d961646472000000000000000000000001"
                               "b8244d0200");
}

// The name field holds 12 bytes and must keep at least one zero byte, so 11 characters is the
// limit. The statement runs in a child process that is expected to die, and the empty pattern
// accepts whatever it prints.
TEST(VslProto, CommandNameOfTwelveCharactersAborts)
{
        test_buffer b;
        EXPECT_DEATH(vsl_proto_begin_command(&b.buf, "twelve-chars"), "");
}

// A name is valid when the field has a zero byte and nothing but zero bytes follow the first one.
// Without the first condition the name would run on into the length field when read as a string;
// without the second, different fields could stand for one name.
TEST(VslProto, CheckCommandString)
{
        struct {
                const char *hex;
                bool ok;
        } cases[] = {
            {"696e76000000000000000000", true},  // "inv"
            {"000000000000000000000000", true},  // empty name
            {"6f626a656374206e616d6500", true},  // 11 characters
            {"616161616161616161616161", false}, // no zero byte
            {"696e76007800000000000000", false}, // "inv", 0, "x"
            {"696e76000000000000000001", false}, // junk in the last byte
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.hex);
                std::vector<uint8_t> name = vsl_test_from_hex(c.hex);
                ASSERT_EQ(name.size(), 12u);
                EXPECT_EQ(vsl_proto_check_command_string(name.data()), c.ok);
        }
}

// The expected texts fix the output sizes too: 32 bytes for the double hash, half of a SHA-512
// digest, and 20 for the address hash.
TEST(VslProto, HashesOfHello)
{
        uint8_t hash[VSL_PROTO_HASH_SIZE];
        vsl_proto_double_hash("hello", 5, hash);
        EXPECT_EQ(vsl_test_to_hex(hash, sizeof hash),
                  "0592a10584ffabf96539f3d780d776828c67da1ab5b169e9e8aed838aa"
                  "ecc9ed");

        uint8_t ripe[VSL_PROTO_ADDRESS_HASH_SIZE];
        vsl_proto_address_hash("hello", 5, ripe);
        EXPECT_EQ(vsl_test_to_hex(ripe, sizeof ripe),
                  "79a324faeebcbf9849f310545ed531556882487e");
}

// Each key goes in with its 04 prefix, 65 + 65 = 130 bytes, signing key first. Keys without
// prefixes, or in the other order, would give a different ripe.
TEST(VslProto, AddressHashOfSampleKeysIsTheirRipe)
{
        std::vector<uint8_t> keys = vsl_test_from_hex(
            "04" + signing_key_hex + "04" + encryption_key_hex);
        uint8_t ripe[VSL_PROTO_ADDRESS_HASH_SIZE];
        vsl_proto_address_hash(keys.data(), keys.size(), ripe);
        EXPECT_EQ(vsl_test_to_hex(ripe, sizeof ripe),
                  "003cd097eb7f35c87b5dc8b4538c22cb55312a9f");
}

// Multiplies the curve's generator by the sample private key to get the public point, and checks
// that the writer turns it into signing_key_hex. Only the public half is set on key, as that is
// all the writer needs.
TEST(VslProto, PublicKeyIsSixtyFourBytesWithoutPrefix)
{
        EC_KEY *key = EC_KEY_new_by_curve_name(NID_secp256k1);
        ASSERT_NE(key, nullptr);
        const EC_GROUP *group = EC_KEY_get0_group(key);
        BIGNUM *priv = nullptr;
        ASSERT_TRUE(BN_hex2bn(&priv, "93d0b61371a54b53df143b954035d612f8efa8a"
                                     "3ed1cf842c2186bfd8f876665"));
        EC_POINT *pub = EC_POINT_new(group);
        ASSERT_TRUE(EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr));
        // EC_KEY_set_public_key copies the point, so pub still has to be freed on its own; group
        // is borrowed from key and must not be freed.
        ASSERT_TRUE(EC_KEY_set_public_key(key, pub));

        test_buffer b;
        // A byte in front shows that the writer appends, and that leaving out the 04 of the
        // encoded point does not disturb what was already there.
        vsl_proto_add_8(&b.buf, 0x11);
        vsl_proto_add_public_key(&b.buf, key);
        EXPECT_EQ(b.hex(), "11" + signing_key_hex);

        EC_POINT_free(pub);
        BN_free(priv);
        EC_KEY_free(key);
}

// The top bit of the nonce is set and fffffffffffffff6 is -10, so mixing up signed and unsigned
// would show. Stream 256 needs three bytes, which makes the header 8 + 8 + 4 + 1 + 3 = 24 bytes;
// the ee behind it is not part of it.
TEST(VslProto, ObjectHeader)
{
        std::vector<uint8_t> bytes = vsl_test_from_hex("fedcba9876543210"
                                                       "fffffffffffffff6"
                                                       "00000002"
                                                       "01"
                                                       "fd0100"
                                                       "ee");
        vsl_proto_object_header header;
        ASSERT_EQ(
            vsl_proto_get_object_header(bytes.data(), bytes.size(), &header),
            24);
        EXPECT_EQ(header.nonce, 0xfedcba9876543210u);
        EXPECT_EQ(header.expires_time, -10);
        EXPECT_EQ(header.type, static_cast<uint32_t>(VSL_PROTO_INV_TYPE_MSG));
        EXPECT_EQ(header.version, 1u);
        EXPECT_EQ(header.stream, 256u);

        for (uint32_t length = 0; length < 24; length++) {
                SCOPED_TRACE(length);
                EXPECT_EQ(
                    vsl_proto_get_object_header(bytes.data(), length, &header),
                    -1);
        }
}

// The argument false means that the object is read as it was sent. A version 3 body is not
// encrypted, so keys, difficulties and signature are there to read, while tag and encrypted_data,
// which belong to version 4, must be null.
TEST(VslProto, PubkeyVersion3)
{
        std::vector<uint8_t> bytes = vsl_test_from_hex(pubkey_v3_hex());
        ASSERT_EQ(bytes.size(), 232u);
        vsl_proto_pubkey pubkey;
        ASSERT_TRUE(
            vsl_proto_get_pubkey(false, bytes.data(), bytes.size(), &pubkey));
        EXPECT_EQ(pubkey.header.version, 3u);
        EXPECT_EQ(pubkey.header.stream, 1u);
        EXPECT_EQ(pubkey.behaviours, 1u);
        EXPECT_EQ(vsl_test_to_hex(pubkey.public_signing_key, 64),
                  signing_key_hex);
        EXPECT_EQ(vsl_test_to_hex(pubkey.public_encryption_key, 64),
                  encryption_key_hex);
        EXPECT_EQ(pubkey.pow_per_byte, 1000u);
        EXPECT_EQ(pubkey.pow_extra_bytes, 2000u);
        // After the nonce up to the difficulties: 14 + 132 + 3 + 3.
        EXPECT_EQ(pubkey.signed_data, bytes.data() + 8);
        EXPECT_EQ(pubkey.signed_data_length, 152u);
        EXPECT_EQ(pubkey.signature_length, 71u);
        // The signed part ends at 8 + 152 = 160, where the signature's length byte stands. The
        // signature starts at 161 and ends at 161 + 71 = 232, the end of the object.
        EXPECT_EQ(pubkey.signature, bytes.data() + 161);
        EXPECT_EQ(pubkey.tag, nullptr);
        EXPECT_EQ(pubkey.encrypted_data, nullptr);

        // The signature must end the object exactly: one byte more or any
        // byte less fails.
        bytes.push_back(0xab);
        // push_back may move the bytes, so the pointers from the first read must not be used from
        // here on.
        EXPECT_FALSE(
            vsl_proto_get_pubkey(false, bytes.data(), bytes.size(), &pubkey));
        for (uint32_t length = 0; length < 232; length++) {
                SCOPED_TRACE(length);
                EXPECT_FALSE(
                    vsl_proto_get_pubkey(false, bytes.data(), length, &pubkey));
        }
}

// A version 2 body is 132 bytes without difficulties or signature, and the reader supplies 1000
// for both difficulties. Bytes behind it are tolerated, unlike in version 3, where the signature
// has to end the object. Versions 1 and 5 are refused for their number, although a body follows
// that would suit version 2 or 3. Taking off two hex digits removes one byte.
TEST(VslProto, PubkeyVersion2AndRefusedKinds)
{
        std::string v2 =
            object_header_hex("00000001", "02") + pubkey_keys_hex();
        struct {
                const char *name;
                std::string hex;
                bool ok;
        } cases[] = {
            {"v2 132-byte body", v2, true},
            {"v2 with trailing bytes", v2 + "0102", true},
            {"v2 131-byte body", v2.substr(0, v2.size() - 2), false},
            {"type 0", object_header_hex("00000000", "02") + pubkey_keys_hex(),
             false},
            {"version 5",
             object_header_hex("00000001", "05") + pubkey_keys_hex() + "0101" +
                 "00",
             false},
            {"version 1",
             object_header_hex("00000001", "01") + pubkey_keys_hex(), false},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                std::vector<uint8_t> bytes = vsl_test_from_hex(c.hex);
                vsl_proto_pubkey pubkey;
                ASSERT_EQ(vsl_proto_get_pubkey(false, bytes.data(),
                                               bytes.size(), &pubkey),
                          c.ok);
                if (!c.ok)
                        continue;
                EXPECT_EQ(pubkey.behaviours, 1u);
                // The signing key follows 22 bytes of header and 4 of behaviours; the encryption
                // key comes 64 bytes later, at 22 + 68.
                EXPECT_EQ(pubkey.public_signing_key,
                          bytes.data() + object_header_size + 4);
                EXPECT_EQ(pubkey.public_encryption_key,
                          bytes.data() + object_header_size + 68);
                EXPECT_EQ(pubkey.pow_per_byte, 1000u);
                EXPECT_EQ(pubkey.pow_extra_bytes, 1000u);
                EXPECT_EQ(pubkey.signature_length, 0u);
                EXPECT_EQ(pubkey.signature, nullptr);
        }
}

// The first argument says whether the body after the tag has been decrypted. As sent, the 32-byte
// tag is readable and the rest is ciphertext; the key pointers must then be null, so that
// ciphertext is not taken for keys.
TEST(VslProto, PubkeyVersion4)
{
        const std::string tag = repeat_hex("5a", 32);
        const std::string header = object_header_hex("00000001", "04");

        // As sent: tag, then the encrypted body, possibly empty.
        for (const std::string &rest : {std::string(), std::string("010203")}) {
                SCOPED_TRACE(rest);
                std::vector<uint8_t> bytes =
                    vsl_test_from_hex(header + tag + rest);
                vsl_proto_pubkey pubkey;
                ASSERT_TRUE(vsl_proto_get_pubkey(false, bytes.data(),
                                                 bytes.size(), &pubkey));
                EXPECT_EQ(pubkey.tag, bytes.data() + object_header_size);
                // With an empty rest this points one past the end of bytes; the length is then 0
                // and nothing may be read through it.
                EXPECT_EQ(pubkey.encrypted_data,
                          bytes.data() + object_header_size + 32);
                EXPECT_EQ(pubkey.encrypted_data_length, rest.size() / 2);
                EXPECT_EQ(pubkey.public_signing_key, nullptr);
                EXPECT_EQ(pubkey.signed_data, nullptr);
        }

        std::vector<uint8_t> short_tag =
            vsl_test_from_hex(header + repeat_hex("5a", 31));
        vsl_proto_pubkey pubkey;
        // The tag comes before the body in both forms, so 31 bytes fail with either flag.
        EXPECT_FALSE(vsl_proto_get_pubkey(false, short_tag.data(),
                                          short_tag.size(), &pubkey));
        EXPECT_FALSE(vsl_proto_get_pubkey(true, short_tag.data(),
                                          short_tag.size(), &pubkey));

        // Decrypted: header, tag, then a version 3 body; the signed data
        // covers the tag too.
        std::vector<uint8_t> bytes =
            vsl_test_from_hex(header + tag + pubkey_keys_hex() + "fd03e8" +
                              "fd03e8" + "02" + "3000");
        ASSERT_TRUE(
            vsl_proto_get_pubkey(true, bytes.data(), bytes.size(), &pubkey));
        EXPECT_EQ(pubkey.tag, bytes.data() + object_header_size);
        EXPECT_EQ(vsl_test_to_hex(pubkey.public_signing_key, 64),
                  signing_key_hex);
        EXPECT_EQ(pubkey.pow_per_byte, 1000u);
        EXPECT_EQ(pubkey.signed_data, bytes.data() + 8);
        // 14 + 32 + 132 + 6 = 184 bytes from offset 8, so the signed part stops at 192, in front
        // of the signature's length byte. The two signature bytes then end the object at 195.
        EXPECT_EQ(pubkey.signed_data_length, 14u + 32 + 132 + 6);
        EXPECT_EQ(pubkey.signature_length, 2u);
        EXPECT_EQ(pubkey.signature, bytes.data() + bytes.size() - 2);
        EXPECT_EQ(pubkey.encrypted_data, nullptr);

        // The same bytes read as sent are only a tag and ciphertext.
        ASSERT_TRUE(
            vsl_proto_get_pubkey(false, bytes.data(), bytes.size(), &pubkey));
        // 195 - 22 - 32 = 141 bytes. Nothing in the object says that it was decrypted, so a wrong
        // flag gives a result that looks valid; the caller has to keep track of which form it
        // holds.
        EXPECT_EQ(pubkey.encrypted_data_length,
                  bytes.size() - object_header_size - 32);
}

namespace
{

// An acknowledgement as a sender embeds it: the "object" command of a msg
// whose body is 32 bytes 00..1f, framed by Python as for the version command.
const char ack_hex[] =
    "e9beb4d96f626a65637400000000000000000036f7a5fee51122334455667788"
    "000000006553f100000000020101000102030405060708090a0b0c0d0e0f1011"
    "12131415161718191a1b1c1d1e1f";

// A msg plaintext from a sender of the given address version; v3 and up
// carry the difficulties 1000 and 1001.
std::string plaintext_hex(const char *version, const std::string &ack)
{
        // 1 + 1 + 4 + 64 + 64 = 134 bytes, and 6 more if difficulties follow, so the ripe starts
        // at 134 or 140. version must be two digits, one byte.
        std::string hex = std::string(version) + "01" + "00000001" +
                          signing_key_hex + encryption_key_hex;
        // Each text other than "02" gets the difficulties. fd03e8 is 1000 and fd03e9 is 1001; they
        // differ so that a reader that swaps them is caught.
        if (strcmp(version, "02") != 0)
                hex += "fd03e8fd03e9";
        hex += repeat_hex("c3", 20);       // destination ripe
        hex += "02";                       // encoding
        hex += "0b68656c6c6f207468657265"; // "hello there"
        // One byte is a valid var_int only up to 252. The sample acknowledgement has 78 bytes, 4e:
        // a 24-byte command header, a 22-byte object header and 32 bytes of data. An empty ack
        // gives 00, which stands for none.
        const uint8_t ack_length = ack.size() / 2;
        hex += vsl_test_to_hex(&ack_length, 1) + ack;
        hex += "03010203"; // signature
        return hex;
}

} // namespace

// The plaintext is 140 + 20 + 1 + 12 + 1 + 78 + 4 = 256 bytes. The last 4 are the signature with
// its length byte, and the 252 before them are signed, the embedded acknowledgement included, so
// that has to be final before signing.
TEST(VslProto, DecryptedMsgWithAck)
{
        std::vector<uint8_t> bytes =
            vsl_test_from_hex(plaintext_hex("04", ack_hex));
        vsl_proto_decrypted_msg msg;
        ASSERT_TRUE(
            vsl_proto_get_decrypted_msg(bytes.data(), bytes.size(), &msg));
        EXPECT_EQ(msg.sender_address_version, 4u);
        EXPECT_EQ(msg.sender_stream_number, 1u);
        EXPECT_EQ(msg.sender_behaviors, 1u);
        EXPECT_EQ(msg.sender_signing_key, bytes.data() + 6);
        EXPECT_EQ(msg.sender_encryption_key, bytes.data() + 70);
        EXPECT_EQ(msg.pow_per_byte, 1000u);
        EXPECT_EQ(msg.pow_extra_bytes, 1001u);
        EXPECT_EQ(msg.destination_ripe, bytes.data() + 140);
        EXPECT_EQ(msg.encoding, 2u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(msg.message),
                              msg.message_length),
                  "hello there");
        EXPECT_EQ(msg.ack_length, 78u);
        EXPECT_EQ(vsl_test_to_hex(msg.ack, msg.ack_length), ack_hex);
        EXPECT_EQ(msg.signed_data_length, bytes.size() - 4);
        EXPECT_EQ(msg.sig_length, 3u);
        EXPECT_EQ(vsl_test_to_hex(msg.sig, msg.sig_length), "010203");

        // The signature must end the plaintext: every shorter cut and one
        // extra byte fail.
        for (uint32_t length = 0; length < bytes.size(); length++) {
                SCOPED_TRACE(length);
                EXPECT_FALSE(
                    vsl_proto_get_decrypted_msg(bytes.data(), length, &msg));
        }
        bytes.push_back(0);
        EXPECT_FALSE(
            vsl_proto_get_decrypted_msg(bytes.data(), bytes.size(), &msg));
}

// Version 2 has no difficulty fields: the reader supplies 1000 for both, and the ripe follows the
// keys directly at 6 + 128 = 134.
TEST(VslProto, DecryptedMsgFromVersion2SenderHasDefaultDifficulty)
{
        std::vector<uint8_t> bytes = vsl_test_from_hex(plaintext_hex("02", ""));
        vsl_proto_decrypted_msg msg;
        ASSERT_TRUE(
            vsl_proto_get_decrypted_msg(bytes.data(), bytes.size(), &msg));
        EXPECT_EQ(msg.pow_per_byte, 1000u);
        EXPECT_EQ(msg.pow_extra_bytes, 1000u);
        EXPECT_EQ(msg.destination_ripe, bytes.data() + 134);
        EXPECT_EQ(msg.ack_length, 0u);
        // Ends just after the ack length byte.
        EXPECT_EQ(msg.signed_data_length, bytes.size() - 4);
        EXPECT_EQ(msg.signed_data_length, 134u + 20 + 1 + 12 + 1);

        // The same bytes from a version 3 sender take two var_ints after
        // the keys, which shifts everything after them.
        bytes[0] = 3;
        // The two var_ints swallow two c3 bytes, so the 20 bytes of the ripe extend over the 02
        // and the 0b. The h then becomes the encoding and the e, 0x65, a message length of 101,
        // while only 14 bytes are left, so the read fails.
        EXPECT_FALSE(
            vsl_proto_get_decrypted_msg(bytes.data(), bytes.size(), &msg));
}

// Each writer against its reader, on small fixtures: the offsets and field
// orders of the two sides must agree.

TEST(VslProto, CommandHeaderRoundTrip)
{
        const struct {
                const char *name;
                std::string payload;
        } cases[] = {
            {"verack", ""},
            {"inv", std::string(1, '\x01') + std::string(32, '\xaa')},
            // The longest name that leaves its terminator.
            {"abcdefghijk", std::string(300, 'x')},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                test_buffer b;
                // Something before the command, which its offsets skip.
                vsl_proto_add_8(&b.buf, 0x5a);
                vsl_proto_begin_command(&b.buf, c.name);
                vsl_buffer_append(&b.buf, c.payload.data(), c.payload.size());
                vsl_proto_end_command(&b.buf, 1);

                const uint8_t *header = b.buf.data + 1;
                ASSERT_EQ(b.buf.length,
                          1 + VSL_PROTO_HEADER_SIZE + c.payload.size());
                EXPECT_EQ(memcmp(header, vsl_proto_magic, 4), 0);
                const uint8_t *name = header + VSL_PROTO_HEADER_NAME_OFFSET;
                // The comparison below reads name as a C string and so relies on the zero byte
                // that this check looks for.
                EXPECT_TRUE(vsl_proto_check_command_string(name));
                EXPECT_STREQ(reinterpret_cast<const char *>(name), c.name);
                EXPECT_EQ(
                    vsl_proto_get_32(header + VSL_PROTO_HEADER_LENGTH_OFFSET),
                    c.payload.size());
                uint8_t digest[VSL_PROTO_SHA512_SIZE];
                // The checksum is the first four bytes of the payload's SHA-512 digest; the header
                // is not covered.
                vsl_proto_sha512(c.payload.data(), c.payload.size(), digest);
                EXPECT_EQ(
                    vsl_test_to_hex(header + VSL_PROTO_HEADER_CHECKSUM_OFFSET,
                                    VSL_PROTO_CHECKSUM_SIZE),
                    vsl_test_to_hex(digest, VSL_PROTO_CHECKSUM_SIZE));
        }
}

// The initialisers follow the wire order: nonce, expiry, type, version, stream. The rows take 22,
// 24 and 30 bytes. The last one uses extreme values: 0xfc is the largest version that fits in one
// byte, and the stream needs nine.
TEST(VslProto, ObjectHeaderRoundTrip)
{
        const struct {
                vsl_proto_object_header header;
                const char *hex;
        } cases[] = {
            // Built before its proof of work: nonce 0.
            {{0, 1700000000, VSL_PROTO_INV_TYPE_GETPUBKEY, 4, 1},
             "0000000000000000000000006553f100000000000401"},
            {{0xfedcba9876543210, -10, VSL_PROTO_INV_TYPE_MSG, 1, 256},
             "fedcba9876543210fffffffffffffff60000000201fd0100"},
            {{UINT64_MAX, INT64_MIN, UINT32_MAX, 0xfc, UINT64_MAX},
             "ffffffffffffffff8000000000000000fffffffffc"
             "ffffffffffffffffff"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.hex);
                test_buffer b;
                vsl_proto_add_object_header(&b.buf, &c.header);
                EXPECT_EQ(b.hex(), c.hex);

                vsl_proto_object_header read;
                ASSERT_EQ(vsl_proto_get_object_header(b.buf.data, b.buf.length,
                                                      &read),
                          static_cast<ssize_t>(b.buf.length));
                EXPECT_EQ(read.nonce, c.header.nonce);
                EXPECT_EQ(read.expires_time, c.header.expires_time);
                EXPECT_EQ(read.type, c.header.type);
                EXPECT_EQ(read.version, c.header.version);
                EXPECT_EQ(read.stream, c.header.stream);
                // The fixed-width fields where readers of stored files and
                // the proof of work look for them without parsing.
                EXPECT_EQ(vsl_proto_get_64(b.buf.data), c.header.nonce);
                // 8 bytes of nonce and 8 of expiry come first, so expiry and type sit at fixed
                // offsets, 8 and 16. The size of version varies, so stream has no fixed place and
                // must be parsed.
                EXPECT_EQ(
                    static_cast<int64_t>(vsl_proto_get_64(
                        b.buf.data + VSL_PROTO_OBJECT_EXPIRES_TIME_OFFSET)),
                    c.header.expires_time);
                EXPECT_EQ(
                    vsl_proto_get_32(b.buf.data + VSL_PROTO_OBJECT_TYPE_OFFSET),
                    c.header.type);
        }
}

// The plaintext fixtures above, written by the sender's side: the
// acknowledgement gets its nonce and checksum in place afterwards, as the
// sender does once the proof of work is done.
TEST(VslProto, MsgPlaintextRoundTrip)
{
        std::vector<uint8_t> keys =
            vsl_test_from_hex(signing_key_hex + encryption_key_hex);
        uint8_t ack_data[VSL_PROTO_ACK_DATA_SIZE];
        for (size_t i = 0; i < sizeof ack_data; i++)
                ack_data[i] = static_cast<uint8_t>(i);
        const uint8_t ripe[VSL_PROTO_ADDRESS_HASH_SIZE] = {
            0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3,
            0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3};
        const char text[] = "hello there";

        const struct {
                uint64_t version;
                const char *version_hex;
                bool with_ack;
        } cases[] = {{4, "04", true}, {2, "02", false}, {3, "03", false}};
        for (const auto &c : cases) {
                SCOPED_TRACE(c.version);
                vsl_proto_decrypted_msg plaintext = {};
                plaintext.sender_signing_key = keys.data();
                plaintext.sender_encryption_key = keys.data() + 64;
                plaintext.sender_address_version = c.version;
                plaintext.sender_stream_number = 1;
                plaintext.sender_behaviors = 1;
                plaintext.pow_per_byte = 1000;
                plaintext.pow_extra_bytes = 1001;
                plaintext.destination_ripe = ripe;
                plaintext.encoding = 2;
                plaintext.message = reinterpret_cast<const uint8_t *>(text);
                plaintext.message_length = sizeof text - 1;
                test_buffer b;
                // Writes from the sender version through the message and stops there. The
                // acknowledgement, or a zero length for none, has to come next, or the reader
                // would take the following bytes for it.
                vsl_proto_add_msg_plaintext(&b.buf, &plaintext);
                if (c.with_ack) {
                        // Writes the acknowledgement's length byte and its command, and returns
                        // the offset of the command itself, where the header begins.
                        size_t start = vsl_proto_add_msg_ack(&b.buf, 1700000000,
                                                             1, ack_data);
                        uint8_t *ack = b.buf.data + start;
                        // The nonce has to go in before the checksum, which covers it; the other
                        // way round the result would not match ack_hex. The payload to be hashed
                        // is 78 - 24 = 54 bytes.
                        vsl_proto_put_64(ack + VSL_PROTO_ACK_NONCE_OFFSET,
                                         0x1122334455667788);
                        vsl_proto_set_command_checksum(
                            ack, b.buf.length - start - VSL_PROTO_HEADER_SIZE);
                } else {
                        vsl_proto_add_8(&b.buf, 0);
                }
                // A signature covers what has been written so far, so the length is taken before
                // the signature is appended.
                size_t signed_length = b.buf.length;
                vsl_proto_add_var_int(&b.buf, 3);
                vsl_buffer_append(&b.buf, "\x01\x02\x03", 3);
                EXPECT_EQ(b.hex(), plaintext_hex(c.version_hex,
                                                 c.with_ack ? ack_hex : ""));

                vsl_proto_decrypted_msg msg;
                ASSERT_TRUE(vsl_proto_get_decrypted_msg(b.buf.data,
                                                        b.buf.length, &msg));
                const vsl_proto_decrypted_msg &w = plaintext;
                EXPECT_EQ(msg.sender_address_version, w.sender_address_version);
                EXPECT_EQ(msg.sender_stream_number, w.sender_stream_number);
                EXPECT_EQ(msg.sender_behaviors, w.sender_behaviors);
                // One comparison over 128 bytes covers both keys, because the encryption key
                // follows the signing key directly, as the next check confirms.
                EXPECT_EQ(memcmp(msg.sender_signing_key, keys.data(), 128), 0);
                EXPECT_EQ(msg.sender_encryption_key,
                          msg.sender_signing_key + 64);
                // A version 2 sender has no room for its own difficulty.
                EXPECT_EQ(msg.pow_per_byte, w.pow_per_byte);
                // 1001 was set for each version, but the version 2 form leaves it out and the
                // reader supplies 1000. pow_per_byte was set to 1000, so it cannot show this
                // difference.
                EXPECT_EQ(msg.pow_extra_bytes,
                          c.version > 2 ? w.pow_extra_bytes : 1000u);
                EXPECT_EQ(memcmp(msg.destination_ripe, ripe, sizeof ripe), 0);
                EXPECT_EQ(msg.encoding, w.encoding);
                EXPECT_EQ(
                    std::string(reinterpret_cast<const char *>(msg.message),
                                msg.message_length),
                    text);
                EXPECT_EQ(vsl_test_to_hex(msg.ack, msg.ack_length),
                          c.with_ack ? ack_hex : "");
                EXPECT_EQ(msg.signed_data_length, signed_length);
                EXPECT_EQ(vsl_test_to_hex(msg.sig, msg.sig_length), "010203");
        }
}

// A broadcast object is encrypted after the header, or in version 5 after the header and a 32-byte
// tag, so the reader has to find where the ciphertext begins without knowing what is in it.
TEST(VslProto, BroadcastObjectsOfTheReferenceClient)
{
        for (const vsl_test_broadcast_vector &v : vsl_test_broadcast_vectors) {
                SCOPED_TRACE(v.name);
                std::vector<uint8_t> object = vsl_test_from_hex(v.object_hex);
                vsl_proto_broadcast broadcast;
                ASSERT_TRUE(vsl_proto_get_broadcast(object.data(),
                                                    object.size(), &broadcast));
                EXPECT_EQ(broadcast.header.type, VSL_PROTO_INV_TYPE_BROADCAST);
                EXPECT_EQ(broadcast.header.version, v.broadcast_version);
                EXPECT_EQ(broadcast.header.stream, 1u);
                EXPECT_EQ(broadcast.header.expires_time, v.expires_time);

                // Expiry, type, version and stream, then the tag of
                // version 5.
                size_t tag_size = v.broadcast_version == 5 ? 32 : 0;
                // Counted from byte 8, because the nonce is not part of what is signed: 14 bytes
                // without a tag and 46 with one. Version and stream take one byte each here.
                EXPECT_EQ(broadcast.signed_header_length, 8 + 4 + 2 + tag_size);
                if (tag_size) {
                        EXPECT_EQ(broadcast.tag, object.data() + 22);
                        EXPECT_EQ(vsl_test_to_hex(broadcast.tag, 32),
                                  v.tag_hex);
                } else {
                        EXPECT_EQ(broadcast.tag, nullptr);
                }
                const uint8_t *payload =
                    object.data() + 8 + broadcast.signed_header_length;
                EXPECT_EQ(broadcast.encrypted_data, payload);
                EXPECT_EQ(broadcast.encrypted_data_length,
                          object.data() + object.size() - payload);
        }
}

// A full tag is required but ciphertext is not: the row with only a tag passes with an empty
// payload, and 31 tag bytes fail. The row without a stream keeps 42 digits, 21 of the header's 22
// bytes.
TEST(VslProto, BroadcastObjectRefusesOtherKindsAndShortTags)
{
        const std::string payload = repeat_hex("5a", 40);
        const struct {
                const char *what;
                std::string hex;
                bool ok;
        } cases[] = {
            {"version 4", object_header_hex("00000003", "04") + payload, true},
            // Nothing after the header is left to ECIES to refuse.
            {"version 4, no payload", object_header_hex("00000003", "04"),
             true},
            {"version 5, tag only",
             object_header_hex("00000003", "05") + repeat_hex("77", 32), true},
            {"version 5, short tag",
             object_header_hex("00000003", "05") + repeat_hex("77", 31), false},
            // Versions 2 and 3 are the forms from before objects had an
            // expiry time; no client sends them any more.
            {"version 3", object_header_hex("00000003", "03") + payload, false},
            {"version 6", object_header_hex("00000003", "06") + payload, false},
            {"a msg", object_header_hex("00000002", "04") + payload, false},
            {"no stream", object_header_hex("00000003", "04").substr(0, 42),
             false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                std::vector<uint8_t> bytes = vsl_test_from_hex(c.hex);
                vsl_proto_broadcast broadcast;
                EXPECT_EQ(vsl_proto_get_broadcast(bytes.data(), bytes.size(),
                                                  &broadcast),
                          c.ok);
        }
}

// Unlike a msg, a broadcast plaintext has neither destination ripe nor acknowledgement, so its
// signed part ends with the message.
TEST(VslProto, DecryptedBroadcastOfTheReferenceClient)
{
        for (const vsl_test_broadcast_vector &v : vsl_test_broadcast_vectors) {
                SCOPED_TRACE(v.name);
                std::vector<uint8_t> bytes =
                    vsl_test_from_hex(vsl_test_broadcast_plaintext_hex(v));
                vsl_proto_decrypted_broadcast b;
                ASSERT_TRUE(vsl_proto_get_decrypted_broadcast(
                    bytes.data(), bytes.size(), &b));
                EXPECT_EQ(b.sender_address_version, v.sender_version);
                EXPECT_EQ(b.sender_stream_number, 1u);
                EXPECT_EQ(b.sender_behaviors, 1u);
                EXPECT_EQ(vsl_test_to_hex(b.sender_signing_key, 64),
                          v.public_signing_key_hex);
                EXPECT_EQ(vsl_test_to_hex(b.sender_encryption_key, 64),
                          v.public_encryption_key_hex);
                EXPECT_EQ(b.pow_per_byte, 1000u);
                EXPECT_EQ(b.pow_extra_bytes, 1000u);
                EXPECT_EQ(b.encoding, 2u);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.message),
                                      b.message_length),
                          vsl_test_broadcast_message(v));
                EXPECT_EQ(vsl_test_to_hex(b.sig, b.sig_length),
                          v.signature_hex);
                EXPECT_EQ(b.signed_data_length,
                          b.message + b.message_length - bytes.data());
                // The 1 is the signature's length byte, which is enough for signatures of up to
                // 252 bytes.
                EXPECT_EQ(b.signed_data_length + 1 + b.sig_length,
                          bytes.size());

                // The signature must end it: every cut and one byte more
                // fail.
                for (uint32_t length = 0; length < bytes.size(); length++) {
                        // A plain if, so that failure text is built only for a length that wrongly
                        // parses; the loop makes one pass for each byte of the plaintext.
                        if (vsl_proto_get_decrypted_broadcast(bytes.data(),
                                                              length, &b))
                                ADD_FAILURE() << "parsed at " << length;
                }
                bytes.push_back(0);
                EXPECT_FALSE(vsl_proto_get_decrypted_broadcast(
                    bytes.data(), bytes.size(), &b));
        }
}

// The writer against the reader, for each sender version: version 2
// senders carry no difficulty and are read as demanding the minimum.
TEST(VslProto, BroadcastPlaintextRoundTrip)
{
        std::vector<uint8_t> keys =
            vsl_test_from_hex(signing_key_hex + encryption_key_hex);
        // Long enough for a three-byte length.
        const std::string text(300, 'm');

        for (uint64_t version : {2, 3, 4}) {
                SCOPED_TRACE(version);
                vsl_proto_decrypted_broadcast w = {};
                w.sender_address_version = version;
                // The stream and the difficulties need more than one byte each, and the top bit of
                // the 32-bit behaviours is set, so a field that is truncated or sign-extended on
                // the way would not come back the same.
                w.sender_stream_number = 300;
                w.sender_behaviors = 0x80000001;
                w.sender_signing_key = keys.data();
                w.sender_encryption_key = keys.data() + 64;
                w.pow_per_byte = 1001;
                w.pow_extra_bytes = 70000;
                w.encoding = 3;
                w.message = reinterpret_cast<const uint8_t *>(text.data());
                w.message_length = text.size();
                test_buffer buf;
                vsl_proto_add_broadcast_plaintext(&buf.buf, &w);
                // 440 bytes for version 2 and 448 for versions 3 and 4. The writer stops before
                // the signature, which is appended by hand below.
                size_t signed_length = buf.buf.length;
                // Stream 300 takes three bytes, the difficulties four and
                // five, the message's length three.
                EXPECT_EQ(signed_length, 1 + 3 + 4 + 128 +
                                             (version > 2 ? 3 + 5 : 0) + 1 + 3 +
                                             text.size());
                vsl_proto_add_var_int(&buf.buf, 2);
                // The size is given because the second byte is zero and would end a C string.
                vsl_buffer_append(&buf.buf, "\x30\x00", 2);

                vsl_proto_decrypted_broadcast r;
                ASSERT_TRUE(vsl_proto_get_decrypted_broadcast(
                    buf.buf.data, buf.buf.length, &r));
                EXPECT_EQ(r.sender_address_version, version);
                EXPECT_EQ(r.sender_stream_number, 300u);
                EXPECT_EQ(r.sender_behaviors, 0x80000001u);
                EXPECT_EQ(memcmp(r.sender_signing_key, keys.data(), 128), 0);
                // The difficulties set for version 2 are lost in writing, so the reader's 1000
                // comes back for both.
                EXPECT_EQ(r.pow_per_byte, version > 2 ? 1001u : 1000u);
                EXPECT_EQ(r.pow_extra_bytes, version > 2 ? 70000u : 1000u);
                EXPECT_EQ(r.encoding, 3u);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.message),
                                      r.message_length),
                          text);
                EXPECT_EQ(r.signed_data_length, signed_length);
                EXPECT_EQ(vsl_test_to_hex(r.sig, r.sig_length), "3000");
        }

        // The reference client's plaintext, written from its fields.
        const vsl_test_broadcast_vector &v = vsl_test_broadcast_vectors[0];
        // r will hold pointers into real, so real must stay alive and unchanged until the writer
        // has used them.
        std::vector<uint8_t> real =
            vsl_test_from_hex(vsl_test_broadcast_plaintext_hex(v));
        vsl_proto_decrypted_broadcast r;
        ASSERT_TRUE(
            vsl_proto_get_decrypted_broadcast(real.data(), real.size(), &r));
        test_buffer buf;
        // The struct just read is the writer's input. The output must equal the plaintext up to
        // signed_data_length and no further, as the writer does not produce the signature.
        vsl_proto_add_broadcast_plaintext(&buf.buf, &r);
        EXPECT_EQ(buf.hex(),
                  vsl_test_to_hex(real.data(), r.signed_data_length));
}
