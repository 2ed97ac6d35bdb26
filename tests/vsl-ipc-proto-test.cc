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
