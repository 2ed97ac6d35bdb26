/*
 * Converts addresses between text, the 16-byte host plus port of vsl_netaddress, and the socket
 * structures of the system, and compares the results with fixed values. IPv4 is expected in mapped
 * form, so text in either notation leads to the same bytes. Two helpers carry the repeated work:
 * parse turns text into an address, and to_string turns it back while releasing the allocated
 * text. The last test checks which address ranges are admitted as peers, with private ranges
 * switched off and on.
 */
#include "vsl-netaddress.h"

#include "vsl-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <arpa/inet.h>

namespace
{

// The library hands over an allocated string; it is copied into result before vsl_free, so callers
// have nothing to release.
std::string to_string(const vsl_netaddress &address)
{
        char *text = vsl_netaddress_to_string(&address);
        std::string result = text;
        vsl_free(text);
        return result;
}

vsl_netaddress parse(const char *text, int default_port = 8444)
{
        vsl_netaddress address;
        bool ok = vsl_netaddress_from_string(&address, text, default_port);
        EXPECT_TRUE(ok) << text;
        return address;
}

} // namespace

TEST(VslNetaddress, ParsesAndFormatsRoundTrip)
{
        // The ports cover both ends of the range, 0 and 65535, and an explicit 0 is kept instead
        // of being replaced by the default. Output is expected in the short lower-case IPv6 form
        // with the port appended.
        struct {
                const char *text;
                int default_port;
                const char *formatted;
                bool ipv6;
                uint16_t port;
        } cases[] = {
            {"192.0.2.7", 8444, "192.0.2.7:8444", false, 8444},
            {"192.0.2.7:0", 8444, "192.0.2.7:0", false, 0},
            {"192.0.2.7:65535", 8444, "192.0.2.7:65535", false, 65535},
            {"127.0.0.1", 9050, "127.0.0.1:9050", false, 9050},
            {"[2001:db8::1]:8080", 8444, "[2001:db8::1]:8080", true, 8080},
            {"[2001:DB8:0:0:0:0:0:1]", 8444, "[2001:db8::1]:8444", true, 8444},
            {"[::1]:1", 8444, "[::1]:1", true, 1},
            // Mapped IPv4 written as IPv6 is IPv4 from then on.
            {"[::ffff:192.0.2.7]:1", 8444, "192.0.2.7:1", false, 1},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                vsl_netaddress address = parse(c.text, c.default_port);
                EXPECT_EQ(vsl_netaddress_is_ipv6(&address), c.ipv6);
                EXPECT_EQ(address.port, c.port);
                EXPECT_EQ(to_string(address), c.formatted);
        }
}

TEST(VslNetaddress, Ipv4IsHeldInMappedForm)
{
        vsl_netaddress address = parse("192.0.2.7");
        const uint8_t expected[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                      0, 0, 0xff, 0xff, 192, 0, 2, 7};
        EXPECT_EQ(memcmp(address.host, expected, 16), 0);
        // The shared prefix is the first 12 bytes, ten zeros and two of 0xff; the four address
        // bytes follow it.
        EXPECT_EQ(memcmp(vsl_netaddress_ipv4_magic, expected, 12), 0);
}

TEST(VslNetaddress, RejectsMalformedText)
{
        const char *cases[] = {
            "",
            "192.0.2.7:",
            "192.0.2.7:65536",
            "192.0.2.7:80x",
            "192.0.2.7:99999999999999999999999",
            "192.0.2.7:-1",
            "192.0.2.7:+80",
            "192.0.2.7: 80",
            "192.0.2.7:80:80",
            "192.0.2.7x",
            "192.0.2",
            "256.0.0.1",
            "[2001:db8::1",
            "2001:db8::1",
            "[2001:db8::1]x",
            "[2001:db8::1]:",
            "[2001:db8::1]8080",
            "[192.0.2.7]",
            "[]",
            "[2001:db8::1]:65536",
            "example.org",
            "example.org:8444",
        };

        for (const char *text : cases) {
                SCOPED_TRACE(text);
                vsl_netaddress address;
                EXPECT_FALSE(vsl_netaddress_from_string(&address, text, 8444));
        }

        // Longer than any address text, in either form: refused without
        // overrunning the copy made for the conversion.
        vsl_netaddress address;
        // Seventy zeros make each text too long by length alone, whatever the rest of it says.
        std::string zeros(70, '0');
        EXPECT_FALSE(vsl_netaddress_from_string(
            &address, ("[" + zeros + "::1]").c_str(), 8444));
        EXPECT_FALSE(vsl_netaddress_from_string(
            &address, (zeros + "1.2.3.4").c_str(), 8444));
}

TEST(VslNetaddress, NativeConversion)
{
        vsl_netaddress_native native;

        vsl_netaddress v4 = parse("[::ffff:192.0.2.7]:1");
        vsl_netaddress_to_native(&v4, &native);
        ASSERT_EQ(native.sockaddr.generic.sa_family, AF_INET);
        // 16 is the size of sockaddr_in, and the 28 further down that of sockaddr_in6: the length
        // has to fit the family that was chosen.
        EXPECT_EQ(native.length, 16u);
        EXPECT_EQ(native.sockaddr.ipv4.sin_port, htons(1));
        EXPECT_EQ(native.sockaddr.ipv4.sin_addr.s_addr, htonl(0xc0000207));

        vsl_netaddress back;
        // Filled with a pattern so that a byte the conversion leaves unwritten shows up in the
        // comparison.
        memset(&back, 0xaa, sizeof back);
        vsl_netaddress_from_native(&back, &native);
        EXPECT_EQ(memcmp(back.host, v4.host, 16), 0);
        EXPECT_EQ(back.port, 1);

        vsl_netaddress v6 = parse("[2001:db8::1]:8080");
        vsl_netaddress_to_native(&v6, &native);
        ASSERT_EQ(native.sockaddr.generic.sa_family, AF_INET6);
        EXPECT_EQ(native.length, 28u);
        EXPECT_EQ(native.sockaddr.ipv6.sin6_port, htons(8080));
        EXPECT_EQ(native.sockaddr.ipv6.sin6_flowinfo, 0u);
        EXPECT_EQ(native.sockaddr.ipv6.sin6_scope_id, 0u);
        EXPECT_EQ(memcmp(&native.sockaddr.ipv6.sin6_addr, v6.host, 16), 0);

        memset(&back, 0xaa, sizeof back);
        vsl_netaddress_from_native(&back, &native);
        EXPECT_EQ(memcmp(back.host, v6.host, 16), 0);
        EXPECT_EQ(back.port, 8080);
}

TEST(VslNetaddress, OtherFamilyGivesZeroAddress)
{
        vsl_netaddress_native native;
        // The pattern takes the place of another family's data: none of it may reach the address.
        memset(&native, 0x55, sizeof native);
        native.sockaddr.generic.sa_family = AF_UNIX;

        vsl_netaddress address;
        memset(&address, 0xaa, sizeof address);
        vsl_netaddress_from_native(&address, &native);

        const uint8_t zero[16] = {};
        EXPECT_EQ(memcmp(address.host, zero, 16), 0);
        EXPECT_EQ(address.port, 0);
}

TEST(VslNetaddress, PeerAdmission)
{
        struct {
                const char *text;
                bool allowed_public;
                bool allowed_private;
        } cases[] = {
            {"10.1.2.3", false, true},
            {"172.16.0.1", false, true},
            {"172.31.255.255", false, true},
            {"192.168.1.1", false, true},
            {"127.0.0.1", false, false},
            {"127.255.0.9", false, false},
            {"172.15.0.1", true, true},
            {"172.32.0.1", true, true},
            {"192.169.0.1", true, true},
            {"11.0.0.1", true, true},
            {"0.0.0.0", true, true},
            {"169.254.1.1", true, true},
            {"[::1]", false, false},
            {"[fe80::1]", false, false},
            {"[febf::1]", false, false},
            {"[fec0::1]", true, true},
            {"[fd00::1]", false, true},
            {"[fc00::1]", false, true},
            {"[fe00::1]", true, true},
            {"[2001:db8::1]", true, true},
            {"[::]", true, true},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                vsl_netaddress address = parse(c.text);
                EXPECT_EQ(vsl_netaddress_is_allowed(&address, false),
                          c.allowed_public);
                EXPECT_EQ(vsl_netaddress_is_allowed(&address, true),
                          c.allowed_private);
        }
}
