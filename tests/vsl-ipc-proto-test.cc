#include "vsl-ipc-proto.h"

#include "vsl-proto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

std::vector<uint8_t> bytes(const vsl_buffer &buf)
{
        return std::vector<uint8_t>(buf.data, buf.data + buf.length);
}

} // namespace

TEST(VslIpcProto, EmailFrameIsTwentyBytes)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_ipc_proto_begin_command(&buf, "email", 0);
        vsl_ipc_proto_end_command(&buf, 0);

        std::vector<uint8_t> expected = {'e', 'm', 'a', 'i', 'l', 0, 0,
                                         0,   0,   0,   0,   0,   0, 0,
                                         0,   0,   0,   0,   0,   0};
        EXPECT_EQ(bytes(buf), expected);
        vsl_buffer_destroy(&buf);
}

TEST(VslIpcProto, KeygenFrameWithDefaults)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_ipc_proto_begin_command(&buf, "keygen", 0x01020304);
        vsl_proto_add_var_int(&buf, 0);
        vsl_proto_add_var_int(&buf, 1);
        vsl_proto_add_var_int(&buf, 0);
        vsl_proto_add_var_int(&buf, 0);
        vsl_proto_add_8(&buf, 0);
        vsl_proto_add_var_str(&buf, "");
        vsl_ipc_proto_end_command(&buf, 0);

        std::vector<uint8_t> expected = {'k', 'e', 'y', 'g', 'e', 'n', 0, 0, 0,
                                         0,   0,   0,   1,   2,   3,   4, 0, 0,
                                         0,   6,   0,   1,   0,   0,   0, 0};
        EXPECT_EQ(bytes(buf), expected);
        vsl_buffer_destroy(&buf);
}

TEST(VslIpcProto, FramesFollowEachOther)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);

        vsl_ipc_proto_begin_command(&buf, "response", 7);
        vsl_proto_add_32(&buf, VSL_IPC_PROTO_STATUS_SUCCESS);
        vsl_ipc_proto_end_command(&buf, 0);
        ASSERT_EQ(buf.length, 24u);

        // A long payload in a second frame, and a name that fills the field.
        size_t second = buf.length;
        vsl_ipc_proto_begin_command(&buf, "twelve-chars", 0xfffffffe);
        std::vector<uint8_t> payload(70000, 0xab);
        vsl_buffer_append(&buf, payload.data(), payload.size());
        vsl_ipc_proto_end_command(&buf, second);

        const uint8_t response_name[12] = {'r', 'e', 's', 'p', 'o', 'n',
                                           's', 'e', 0,   0,   0,   0};
        EXPECT_EQ(memcmp(buf.data, response_name, 12), 0);
        EXPECT_TRUE(vsl_proto_check_command_string(buf.data));
        EXPECT_EQ(vsl_proto_get_32(buf.data + 12), 7u);
        EXPECT_EQ(vsl_proto_get_32(buf.data + 16), 4u);
        EXPECT_EQ(vsl_proto_get_32(buf.data + 20), 0u);

        const uint8_t *f = buf.data + second;
        EXPECT_EQ(memcmp(f, "twelve-chars", 12), 0);
        EXPECT_EQ(vsl_proto_get_32(f + 12), 0xfffffffeu);
        EXPECT_EQ(vsl_proto_get_32(f + 16), 70000u);
        EXPECT_EQ(buf.length, second + 20 + 70000);

        vsl_buffer_destroy(&buf);
}

TEST(VslIpcProto, StatusValuesAreFixed)
{
        // Both ends agree on these numbers over the socket.
        EXPECT_EQ(VSL_IPC_PROTO_STATUS_SUCCESS, 0);
        EXPECT_EQ(VSL_IPC_PROTO_STATUS_GENERIC_ERROR, 1);
        EXPECT_EQ(VSL_IPC_PROTO_STATUS_INVALID_COMMAND, 2);
        EXPECT_EQ(VSL_IPC_PROTO_STATUS_FD_ERROR, 3);
        EXPECT_EQ(VSL_IPC_PROTO_STATUS_INVALID_EMAIL, 4);
        EXPECT_EQ(VSL_IPC_PROTO_STATUS_UNKNOWN_FROM_ADDRESS, 5);
        EXPECT_EQ(VSL_IPC_PROTO_STATUS_UNSUPPORTED, 6);
}

TEST(VslIpcProto, EmailToRecipientsRoundTripAndMalformedPayloadsFail)
{
        vsl_address to[2];
        ASSERT_TRUE(vsl_address_decode(
            &to[0], "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"));
        ASSERT_TRUE(vsl_address_decode(
            &to[1], "BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY"));

        vsl_buffer frame;
        vsl_buffer_init(&frame);
        vsl_ipc_proto_add_email_to(
            &frame, 9, VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS, to, 2);
        ASSERT_GT(frame.length, VSL_IPC_PROTO_HEADER_SIZE);
        EXPECT_STREQ(reinterpret_cast<char *>(frame.data), "email-to");
        EXPECT_EQ(vsl_proto_get_32(frame.data + VSL_IPC_PROTO_LENGTH_OFFSET),
                  frame.length - VSL_IPC_PROTO_HEADER_SIZE);
        std::string payload(reinterpret_cast<char *>(frame.data) +
                                VSL_IPC_PROTO_HEADER_SIZE,
                            frame.length - VSL_IPC_PROTO_HEADER_SIZE);
        vsl_buffer_destroy(&frame);
        EXPECT_EQ(payload.substr(0, 3), std::string("\x01\x02\x25", 3));

        auto decode = [](const std::string &p, uint8_t *flags,
                         std::vector<vsl_address> *out) {
                vsl_buffer got;
                vsl_buffer_init(&got);
                bool ok = vsl_ipc_proto_get_email_to(
                    reinterpret_cast<const uint8_t *>(p.data()), p.size(),
                    flags, &got);
                auto *a = reinterpret_cast<vsl_address *>(got.data);
                out->assign(a, a + got.length / sizeof *a);
                vsl_buffer_destroy(&got);
                return ok;
        };

        uint8_t flags = 0;
        std::vector<vsl_address> got;
        ASSERT_TRUE(decode(payload, &flags, &got));
        EXPECT_EQ(flags, VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(vsl_address_equal(&got[0], &to[0]));
        EXPECT_TRUE(vsl_address_equal(&got[1], &to[1]));
        EXPECT_TRUE(decode(std::string("\0\0", 2), &flags, &got));
        EXPECT_TRUE(got.empty());

        std::string text = "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ";
        const std::string malformed[] = {
            "",
            std::string("\x02\x00", 2), // a flag this side does not know
            payload + "x",              // bytes after the last recipient
            payload.substr(0, 20),      // cut inside a recipient
            std::string("\0\x01\x04", 3) + "BM-2", // no address
            std::string("\0\x01", 2) + char(text.size()) + text.substr(0, 10) +
                '\0' + text.substr(11),
        };
        for (const auto &p : malformed) {
                SCOPED_TRACE(testing::PrintToString(p));
                EXPECT_FALSE(decode(p, &flags, &got));
        }
}
