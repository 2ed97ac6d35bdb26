/*
 * Checks the byte format of the IPC frames that the two ends exchange, from the writing and the
 * reading side. A frame is a 20-byte header, made of a 12-byte zero-padded name, a big-endian
 * 32-bit request id and a big-endian 32-bit payload length, followed by the payload. The tests
 * write frames or entries into a vsl_buffer, compare them with bytes spelled out by hand, and read
 * them back whole, cut short or malformed. Reading takes two stages: vsl_ipc_proto_get_frame finds
 * one frame in the input, then a reader for that command takes the payload apart. The tests share
 * no state, so they can run in any order.
 */
#include "vsl-ipc-proto.h"

#include "vsl-proto.h"
#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::vector<uint8_t> bytes(const vsl_buffer &buf)
{
        return std::vector<uint8_t>(buf.data, buf.data + buf.length);
}

// The name and payload are held as strings of their own, so a record stays valid after take_frames
// has moved the input bytes it was read from. The payload keeps its explicit length, because it
// may contain zero bytes.
struct read_frame {
        std::string name;
        uint32_t request_id;
        std::string payload;

        // Compares member by member, which lets a whole vector of frames be checked with one
        // EXPECT_EQ.
        bool operator==(const read_frame &) const = default;
};

// Takes the whole frames off the front of `in`, as both ends do after
// each read.
std::vector<read_frame> take_frames(vsl_buffer *in)
{
        std::vector<read_frame> frames;
        size_t pos = 0;
        vsl_ipc_proto_frame frame;
        vsl_ipc_proto_read_result result;
        // The loop ends at the first result that is not a whole frame. With nothing left over, the
        // reader is called once more on zero bytes and must answer INCOMPLETE, so an empty rest
        // and a partial frame end the loop in the same way.
        while ((result = vsl_ipc_proto_get_frame(
                    in->data + pos, in->length - pos,
                    VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE, &frame)) ==
               VSL_IPC_PROTO_READ_FRAME) {
                frames.push_back(
                    {frame.name, frame.request_id,
                     std::string(reinterpret_cast<const char *>(frame.payload),
                                 frame.payload_length)});
                // frame.size counts the header as well as the payload, so pos lands on the first
                // byte of the next frame. An "email" frame with no payload moves it by 20.
                pos += frame.size;
        }
        EXPECT_EQ(result, VSL_IPC_PROTO_READ_INCOMPLETE);
        // The unfinished rest moves to the front, so that the next append continues the same
        // frame. The old and new places can overlap, which memmove allows and memcpy does not.
        memmove(in->data, in->data + pos, in->length - pos);
        in->length -= pos;
        return frames;
}

vsl_ipc_proto_read_result read_one(const std::string &bytes,
                                   vsl_ipc_proto_frame *frame)
{
        return vsl_ipc_proto_get_frame(
            reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
            VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE, frame);
}

// A frame header by hand: the name padded with zero bytes to its field.
std::string header(std::string name, uint32_t request_id,
                   uint32_t payload_length)
{
        std::string h = name;
        // A 12-character name fills the field and gets no zero byte after it, which is how the
        // "name without end" case is made. Shorter names are padded, and a zero byte inside the
        // name is kept because the string carries its length.
        h.resize(VSL_IPC_PROTO_NAME_SIZE, '\0');
        // The request id comes first, then the length, each with its highest byte first. A value
        // of 263 is written as 00 00 01 07. The length is whatever the caller claims, so it need
        // not match the bytes appended later.
        for (uint32_t v : {request_id, payload_length})
                for (int shift = 24; shift >= 0; shift -= 8)
                        h += static_cast<char>(v >> shift);
        return h;
}

// Every cut inside the second of the entries in detail fails and moves
// nothing.
template <typename entry>
void expect_cuts_of_second_entry_fail(const vsl_buffer &detail,
                                      bool (*get)(const uint8_t **, uint32_t *,
                                                  entry *))
{
        // The detail must hold exactly two entries. Reading the first one moves second forward and
        // lowers all by the same amount, so all is then the length of the second entry alone. With
        // a third entry behind it, some of the cuts below would leave a complete second entry and
        // succeed.
        const uint8_t *second = detail.data;
        uint32_t all = static_cast<uint32_t>(detail.length);
        entry skip;
        ASSERT_TRUE(get(&second, &all, &skip));
        for (uint32_t n = 0; n < all; n++) {
                SCOPED_TRACE(n);
                // Each round works on fresh copies, because the reader gets the addresses of both
                // variables. That makes it possible to check afterwards that a failed read left
                // the position and the remaining length as they were.
                const uint8_t *q = second;
                uint32_t cut = n;
                entry got;
                EXPECT_FALSE(get(&q, &cut, &got));
                EXPECT_EQ(q, second);
                EXPECT_EQ(cut, n);
        }
}

} // namespace

// With no payload the frame is the header alone: 12 bytes of name, 4 of request id and 4 of
// length, the last two being zero here.
TEST(VslIpcProto, EmailFrameIsTwentyBytes)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_ipc_proto_add_email(&buf, 0);

        std::vector<uint8_t> expected = {'e', 'm', 'a', 'i', 'l', 0, 0,
                                         0,   0,   0,   0,   0,   0, 0,
                                         0,   0,   0,   0,   0,   0};
        EXPECT_EQ(bytes(buf), expected);
        vsl_buffer_destroy(&buf);
}

// The request id 0x01020304 has four different bytes, so a wrong byte order would show. The
// payload length is 6: one byte each for version 0, stream 1, the two proof-of-work values 0 and
// 0, zeroes 0, and the length of the empty label.
TEST(VslIpcProto, KeygenFrameWithDefaults)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_ipc_proto_keygen keygen{};
        keygen.stream = 1;
        keygen.label = {0, ""};
        vsl_ipc_proto_add_keygen(&buf, 0x01020304, &keygen);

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
        // The second argument is the offset at which the frame began, needed to find the length
        // field that belongs to this frame. The first frame starts at 0, and its 4-byte status
        // makes it 20 + 4 = 24 bytes long.
        vsl_ipc_proto_end_command(&buf, 0);
        ASSERT_EQ(buf.length, 24u);

        // A long payload in a second frame, and a name that fills the field.
        size_t second = buf.length;
        // The request id has its top bit set, so it must survive as an unsigned value. The payload
        // of 70000 bytes is 0x11170, which does not fit in 16 bits and so uses more than the two
        // low bytes of the length field.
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
        // The frames lie back to back without padding, so the total is the start of the second
        // frame plus its header and payload.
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
        // Comparing as a C string works because "email-to" has 8 characters, which leaves zero
        // bytes in the 12-byte name field to end it.
        EXPECT_STREQ(reinterpret_cast<char *>(frame.data), "email-to");
        EXPECT_EQ(vsl_proto_get_32(frame.data + VSL_IPC_PROTO_LENGTH_OFFSET),
                  frame.length - VSL_IPC_PROTO_HEADER_SIZE);
        std::string payload(reinterpret_cast<char *>(frame.data) +
                                VSL_IPC_PROTO_HEADER_SIZE,
                            frame.length - VSL_IPC_PROTO_HEADER_SIZE);
        vsl_buffer_destroy(&frame);
        // The payload starts with the flags byte 1, then the number of recipients, 2, then 0x25,
        // which is 37, the length of the first address text.
        EXPECT_EQ(payload.substr(0, 3), std::string("\x01\x02\x25", 3));

        auto decode = [](const std::string &p, uint8_t *flags,
                         std::vector<vsl_address> *out) {
                vsl_buffer got;
                vsl_buffer_init(&got);
                bool ok = vsl_ipc_proto_get_email_to(
                    reinterpret_cast<const uint8_t *>(p.data()), p.size(),
                    flags, &got);
                // The reader fills the buffer with vsl_address structures one after another, so
                // the byte length divided by the structure size gives their number. They are
                // copied into the vector before the buffer is destroyed, and the buffer is
                // destroyed whether or not the read succeeded.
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
        // Flags 0 with a count of 0 is a valid payload: an empty recipient list is accepted and
        // yields no addresses.
        EXPECT_TRUE(decode(std::string("\0\0", 2), &flags, &got));
        EXPECT_TRUE(got.empty());
        // broadcast@bitmessage alone on the command line, or with -t.
        EXPECT_TRUE(decode(std::string("\x02\0", 2), &flags, &got));
        EXPECT_EQ(flags, VSL_IPC_PROTO_EMAIL_BROADCAST);
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(decode(std::string("\x03\0", 2), &flags, &got));
        EXPECT_EQ(flags, VSL_IPC_PROTO_EMAIL_BROADCAST |
                             VSL_IPC_PROTO_EMAIL_HEADER_RECIPIENTS);

        std::string text = "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ";
        // 0x83 has both known flags set along with an unknown bit, so known flags do not excuse an
        // unknown one. The 20-byte cut keeps flags, count and length byte but only 17 of the 37
        // announced characters. The last entry replaces one character with a zero byte and keeps
        // the length at 37, so the text must be refused even though its length fits.
        const std::string malformed[] = {
            "",
            std::string("\x04\x00", 2), // flags this side does not know
            std::string("\x83\x00", 2),
            payload + "x",         // bytes after the last recipient
            payload.substr(0, 20), // cut inside a recipient
            std::string("\0\x01\x04", 3) + "BM-2", // no address
            std::string("\0\x01", 2) + char(text.size()) + text.substr(0, 10) +
                '\0' + text.substr(11),
        };
        for (const auto &p : malformed) {
                SCOPED_TRACE(testing::PrintToString(p));
                EXPECT_FALSE(decode(p, &flags, &got));
        }
}

TEST(VslIpcProto, FramesReadBackAsWrittenHoweverTheyAreSplit)
{
        vsl_buffer out;
        vsl_buffer_init(&out);
        vsl_ipc_proto_add_email(&out, 1);
        vsl_ipc_proto_keygen keygen{};
        keygen.stream = 1;
        keygen.label = {2, "hi"};
        vsl_ipc_proto_add_keygen(&out, 2, &keygen);
        // The response is the third frame in the buffer, so its start has to be remembered for
        // vsl_ipc_proto_end_command. The frames before it take 20 and 28 bytes, which puts it at
        // 48.
        size_t start = out.length;
        vsl_ipc_proto_begin_response(&out, 3, VSL_IPC_PROTO_STATUS_FD_ERROR);
        vsl_buffer_append_string(&out, "no");
        vsl_ipc_proto_end_command(&out, start);

        const std::vector<read_frame> expected = {
            {"email", 1, ""},
            {"keygen", 2, std::string("\0\x01\0\0\0\x02hi", 8)},
            {"response", 3, std::string("\0\0\0\x03no", 6)},
        };

        // The three frames take 20, 28 and 26 bytes, 74 in all. Pieces of 1 stop at every possible
        // place, pieces of 7 and 19 do not line up with the frames, and the last size delivers
        // everything in one read. A piece of 19 ends one byte short of the first header.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{19}, out.length}) {
                SCOPED_TRACE(piece);
                vsl_buffer in;
                vsl_buffer_init(&in);
                std::vector<read_frame> got;
                for (size_t sent = 0; sent < out.length; sent += piece) {
                        // The last piece is usually shorter: 74 bytes in pieces of 19 leave 17 for
                        // the fourth read.
                        size_t n = std::min(piece, out.length - sent);
                        vsl_buffer_append(&in, out.data + sent, n);
                        for (auto &f : take_frames(&in))
                                got.push_back(f);
                        // A frame comes out once its last byte is in.
                        size_t whole = 0;
                        // Every byte received so far is either in a frame already taken or still
                        // waiting in the input. With pieces of 19, the second read brings the
                        // total to 38: the 20-byte "email" frame is out and 18 bytes of "keygen"
                        // remain.
                        for (size_t i = 0; i < got.size(); i++)
                                whole += VSL_IPC_PROTO_HEADER_SIZE +
                                         got[i].payload.size();
                        EXPECT_EQ(whole + in.length, sent + n);
                }
                EXPECT_EQ(got, expected);
                EXPECT_EQ(in.length, 0u);
                vsl_buffer_destroy(&in);
        }
        vsl_buffer_destroy(&out);
}

TEST(VslIpcProto, ReaderRefusesOverlongPayloadsAndInvalidNames)
{
        // The limit itself is allowed. A header announcing max bytes is waited for, while max + 1
        // is refused.
        const uint32_t max = VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE;
        const struct {
                const char *what;
                std::string bytes;
                vsl_ipc_proto_read_result result;
        } cases[] = {
            {"less than a header", header("email", 0, 0).substr(0, 19),
             VSL_IPC_PROTO_READ_INCOMPLETE},
            {"payload still to come", header("keygen", 0, 6) + "abc",
             VSL_IPC_PROTO_READ_INCOMPLETE},
            {"longest payload, still to come", header("email", 0, max),
             VSL_IPC_PROTO_READ_INCOMPLETE},
            // Known from the header alone, before any payload is kept.
            {"payload over the limit", header("email", 9, max + 1),
             VSL_IPC_PROTO_READ_TOO_LONG},
            {"largest length", header("email", 9, UINT32_MAX) + "x",
             VSL_IPC_PROTO_READ_TOO_LONG},
            {"bytes after the name's end",
             header(std::string("em\0il", 5), 0, 0),
             VSL_IPC_PROTO_READ_INVALID_NAME},
            {"name without end", header("twelve-chars", 0, 0),
             VSL_IPC_PROTO_READ_INVALID_NAME},
            // The name is judged once the frame is whole, like the
            // server always did.
            {"invalid name, payload to come",
             header(std::string("em\0il", 5), 0, 1),
             VSL_IPC_PROTO_READ_INCOMPLETE},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                // Cleared before each read, so the request id 9 checked below can only have come
                // from the reader.
                vsl_ipc_proto_frame frame{};
                EXPECT_EQ(read_one(c.bytes, &frame), c.result);
                // A frame refused for its length still reports its request id and the length it
                // claimed, so the caller knows which request was meant although the payload has
                // not arrived.
                if (c.result == VSL_IPC_PROTO_READ_TOO_LONG) {
                        EXPECT_EQ(frame.request_id, 9u);
                        EXPECT_EQ(
                            frame.payload_length,
                            vsl_proto_get_32(reinterpret_cast<const uint8_t *>(
                                                 c.bytes.data()) +
                                             VSL_IPC_PROTO_LENGTH_OFFSET));
                }
        }

        // The client takes any length the daemon sends.
        std::string longer = header("response", 0, max + 1);
        // The added bytes are zeros and fill the announced payload exactly. The limit is a
        // parameter of the reader, so the length refused above under the command limit is read as
        // a whole frame when UINT32_MAX is passed.
        longer.resize(longer.size() + max + 1);
        vsl_ipc_proto_frame frame;
        EXPECT_EQ(vsl_ipc_proto_get_frame(
                      reinterpret_cast<const uint8_t *>(longer.data()),
                      longer.size(), UINT32_MAX, &frame),
                  VSL_IPC_PROTO_READ_FRAME);
        EXPECT_EQ(frame.size, longer.size());
}

TEST(VslIpcProto, ResponseSplitsIntoStatusAndDetailAndShortOnesAreRefused)
{
        vsl_buffer out;
        vsl_buffer_init(&out);
        vsl_ipc_proto_begin_response(&out, 7, VSL_IPC_PROTO_STATUS_SUCCESS);
        vsl_ipc_proto_end_command(&out, 0);
        // A successful "email" is answered with exactly these 24 bytes.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), out.length),
                  header("response", 7, 4) + std::string(4, '\0'));

        // The second case has a 9-byte payload: the first four bytes, 00 00 01 07, are status 263
        // and the other five are the detail. A status without a named constant is passed on
        // unchanged. The last two cases are well-formed frames whose payload is too short for the
        // 4-byte status, so the refusal must come from vsl_ipc_proto_get_response.
        const struct {
                std::string bytes;
                bool ok;
                uint32_t status;
                std::string detail;
        } cases[] = {
            {std::string(reinterpret_cast<char *>(out.data), out.length), true,
             0, ""},
            {header("response", 0, 9) + std::string("\0\0\x01\x07oops", 8) +
                 "!",
             true, 263, "oops!"},
            {header("response", 0, 3) + std::string(3, '\0'), false, 0, ""},
            {header("response", 0, 0), false, 0, ""},
        };
        vsl_buffer_destroy(&out);

        for (const auto &c : cases) {
                SCOPED_TRACE(testing::PrintToString(c.bytes));
                vsl_ipc_proto_frame frame;
                ASSERT_EQ(read_one(c.bytes, &frame), VSL_IPC_PROTO_READ_FRAME);
                uint32_t status;
                const uint8_t *detail;
                uint32_t detail_length;
                ASSERT_EQ(vsl_ipc_proto_get_response(&frame, &status, &detail,
                                                     &detail_length),
                          c.ok);
                // The three outputs start uninitialized and are looked at only after a successful
                // read.
                if (c.ok) {
                        EXPECT_EQ(status, c.status);
                        EXPECT_EQ(
                            std::string(reinterpret_cast<const char *>(detail),
                                        detail_length),
                            c.detail);
                }
        }
}

TEST(VslIpcProto, KeygenRequestAndAnswerRoundTripAndCutOnesFail)
{
        vsl_ipc_proto_keygen sent;
        // All 64 bits end up set, so the value reads back as UINT64_MAX.
        sent.version = static_cast<int64_t>(-1); // sign-extended by the tool
        sent.stream = 1;
        sent.pow_per_byte = 3000;
        // This value needs more than 32 bits, so a field narrowed on the way would be noticed.
        sent.pow_extra_bytes = 0x123456789;
        sent.zeroes = 2;
        // The length counts bytes, not characters: the second letter takes two, which makes 6. The
        // literal is split because "b" and "e" are hex digits and would otherwise be read as part
        // of the \xa4 escape.
        sent.label = {6, "l\xc3\xa4"
                         "bel"};

        vsl_buffer frame_bytes;
        vsl_buffer_init(&frame_bytes);
        vsl_ipc_proto_add_keygen(&frame_bytes, 5, &sent);
        vsl_ipc_proto_frame frame;
        ASSERT_EQ(vsl_ipc_proto_get_frame(
                      frame_bytes.data, frame_bytes.length,
                      VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE, &frame),
                  VSL_IPC_PROTO_READ_FRAME);
        EXPECT_STREQ(frame.name, "keygen");
        EXPECT_EQ(frame.request_id, 5u);
        EXPECT_EQ(frame.size, frame_bytes.length);

        std::string payload(reinterpret_cast<const char *>(frame.payload),
                            frame.payload_length);
        vsl_buffer_destroy(&frame_bytes);
        auto get = [](const std::string &p, vsl_ipc_proto_keygen *k) {
                return vsl_ipc_proto_get_keygen(
                    reinterpret_cast<const uint8_t *>(p.data()), p.size(), k);
        };

        // Bytes after the label are left for later versions.
        for (const std::string &p : {payload, payload + "later"}) {
                vsl_ipc_proto_keygen got;
                ASSERT_TRUE(get(p, &got));
                EXPECT_EQ(got.version, UINT64_MAX);
                EXPECT_EQ(got.stream, 1u);
                EXPECT_EQ(got.pow_per_byte, 3000u);
                EXPECT_EQ(got.pow_extra_bytes, 0x123456789u);
                EXPECT_EQ(got.zeroes, 2);
                EXPECT_EQ(std::string(got.label.data, got.label.length),
                          "l\xc3\xa4"
                          "bel");
        }
        // The label is the last field, so each shorter payload lacks at least its final byte and
        // must fail. The full length is left out because it succeeds, as checked above.
        for (size_t n = 0; n < payload.size(); n++) {
                SCOPED_TRACE(n);
                vsl_ipc_proto_keygen got;
                EXPECT_FALSE(get(payload.substr(0, n), &got));
        }

        vsl_address address;
        ASSERT_TRUE(vsl_address_decode(
            &address, "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"));
        vsl_buffer detail;
        vsl_buffer_init(&detail);
        vsl_ipc_proto_add_keygen_address(&detail, &address);
        // Makes sure the version byte, the stream byte and the whole ripe are there before they
        // are compared, with the address text still to follow.
        ASSERT_GT(detail.length, 2 + VSL_ADDRESS_RIPE_SIZE);
        EXPECT_EQ(detail.data[0], address.version);
        EXPECT_EQ(detail.data[1], address.stream);
        EXPECT_EQ(memcmp(detail.data + 2, address.ripe, VSL_ADDRESS_RIPE_SIZE),
                  0);
        // The loop includes the full length, the one value of n at which the read must succeed. A
        // detail that ends inside the binary part or inside the text is refused.
        for (size_t n = 0; n <= detail.length; n++) {
                SCOPED_TRACE(n);
                vsl_proto_var_str text;
                bool ok =
                    vsl_ipc_proto_get_keygen_address(detail.data, n, &text);
                EXPECT_EQ(ok, n == detail.length);
                if (ok) {
                        EXPECT_EQ(std::string(text.data, text.length),
                                  "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ");
                }
        }
        vsl_buffer_destroy(&detail);
}

TEST(VslIpcProto, QueueEntriesRoundTripAndCutOnesFail)
{
        vsl_buffer frame_bytes;
        vsl_buffer_init(&frame_bytes);
        vsl_ipc_proto_add_queue(&frame_bytes, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(frame_bytes.data),
                              frame_bytes.length),
                  std::string("queue\0\0\0\0\0\0\0", 12) +
                      std::string(8, '\0'));
        vsl_buffer_destroy(&frame_bytes);

        // The first entry uses zero and empty values. The second goes to the other end, with the
        // largest id, a size above 16 bits, and a subject with a zero byte inside, so its text
        // must be carried by length: "Hi", the zero and "!" make 4.
        vsl_ipc_proto_queue_entry sent[2] = {
            {3, {3, "BM-"}, {0, ""}, 21, 0, 0, 0},
            {UINT64_MAX,
             {5, "BM-xy"},
             {4, "Hi\0!"},
             300000,
             VSL_IPC_PROTO_QUEUE_STATE_AWAITING_ACKNOWLEDGEMENT,
             1797642000,
             1797642000 + 604800},
        };
        vsl_buffer detail;
        vsl_buffer_init(&detail);
        for (const auto &entry : sent)
                vsl_ipc_proto_add_queue_entry(&detail, &entry);

        const uint8_t *p = detail.data;
        // p and left are updated together by the reader, one entry per call. This is how a detail
        // without an entry count is walked: reading goes on until left is 0.
        auto left = static_cast<uint32_t>(detail.length);
        for (const auto &want : sent) {
                vsl_ipc_proto_queue_entry got;
                ASSERT_TRUE(vsl_ipc_proto_get_queue_entry(&p, &left, &got));
                EXPECT_EQ(got.id, want.id);
                EXPECT_EQ(
                    std::string(got.recipient.data, got.recipient.length),
                    std::string(want.recipient.data, want.recipient.length));
                EXPECT_EQ(std::string(got.subject.data, got.subject.length),
                          std::string(want.subject.data, want.subject.length));
                EXPECT_EQ(got.size, want.size);
                EXPECT_EQ(got.state, want.state);
                EXPECT_EQ(got.last_send_time, want.last_send_time);
                EXPECT_EQ(got.next_send_time, want.next_send_time);
        }
        // Nothing may remain, which shows that the reader consumes exactly what the writer
        // produced for the two entries.
        EXPECT_EQ(left, 0u);

        expect_cuts_of_second_entry_fail(detail, vsl_ipc_proto_get_queue_entry);
        vsl_buffer_destroy(&detail);
}

namespace
{

// The name and payload of the one frame in buf, which must read back.
std::pair<std::string, std::string> only_frame(const vsl_buffer &buf)
{
        vsl_ipc_proto_frame frame;
        // The function returns a value, so the non-fatal EXPECT_EQ is used here. The ASSERT macros
        // return without a value and work only in functions returning void.
        EXPECT_EQ(vsl_ipc_proto_get_frame(
                      buf.data, buf.length,
                      VSL_IPC_PROTO_MAX_COMMAND_PAYLOAD_SIZE, &frame),
                  VSL_IPC_PROTO_READ_FRAME);
        // Equal sizes mean that nothing follows the frame. The request id is fixed at 4, so every
        // command checked through this helper has to be written with that id.
        EXPECT_EQ(frame.size, buf.length);
        EXPECT_EQ(frame.request_id, 4u);
        return {frame.name,
                std::string(reinterpret_cast<const char *>(frame.payload),
                            frame.payload_length)};
}

const uint8_t *u8(const std::string &s)
{
        return reinterpret_cast<const uint8_t *>(s.data());
}

} // namespace

TEST(VslIpcProto, SubscriptionAndChanCommandsRoundTripAndMalformedOnesFail)
{
        const std::string text = "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ";
        vsl_address address;
        ASSERT_TRUE(vsl_address_decode(&address, text.c_str()));
        // One byte is enough for the length, since a var_int below 0xfd is stored as a single byte
        // and the text has 37 characters.
        const std::string var_text = char(text.size()) + text;
        const std::string label = "l\xc3\xa4"
                                  "bel\x01";
        // The explicit length of 11 keeps the part after the zero byte. Built from the literal
        // alone, the string would end after "pass".
        const std::string passphrase = std::string("pass\0phrase", 11);

        vsl_buffer buf;
        vsl_buffer_init(&buf);

        struct written {
                std::string name, payload;
        };
        std::vector<written> frames;
        // Takes the single frame out and empties the buffer, so that the next command starts at
        // offset 0 and only_frame again finds one frame.
        auto take = [&] {
                auto [name, payload] = only_frame(buf);
                frames.push_back({name, payload});
                vsl_buffer_set_length(&buf, 0);
        };
        vsl_ipc_proto_add_sub_add(&buf, 4, &address, label.data(),
                                  label.size());
        take();
        vsl_ipc_proto_add_address_command(&buf, VSL_IPC_PROTO_SUB_REMOVE, 4,
                                          &address);
        take();
        vsl_ipc_proto_add_address_command(&buf, VSL_IPC_PROTO_CHAN_LEAVE, 4,
                                          &address);
        take();
        vsl_ipc_proto_add_chan_join(&buf, 4, passphrase.data(),
                                    passphrase.size(), &address);
        take();
        // Without an expected address the field is still written, as an empty text: one zero byte
        // after the passphrase.
        vsl_ipc_proto_add_chan_join(&buf, 4, passphrase.data(),
                                    passphrase.size(), nullptr);
        take();
        for (const char *name :
             {VSL_IPC_PROTO_SUB_LIST, VSL_IPC_PROTO_CHAN_LIST}) {
                vsl_ipc_proto_add_empty_command(&buf, name, 4);
                take();
        }
        vsl_buffer_destroy(&buf);

        const std::string var_label = char(label.size()) + label;
        const std::string var_passphrase = char(passphrase.size()) + passphrase;
        const written expected[] = {
            {"sub-add", var_text + var_label},
            {"sub-remove", var_text},
            {"chan-leave", var_text},
            {"chan-join", var_passphrase + var_text},
            {"chan-join", var_passphrase + std::string(1, '\0')},
            {"sub-list", ""},
            {"chan-list", ""},
        };
        // The order of the writes above is the order of this table, and read below picks its
        // reader by the same index.
        ASSERT_EQ(frames.size(), std::size(expected));
        for (size_t i = 0; i < frames.size(); i++) {
                EXPECT_EQ(frames[i].name, expected[i].name);
                EXPECT_EQ(frames[i].payload, expected[i].payload);
        }

        // Each reader over its payload, and over every shorter one.
        auto read = [&](size_t i, const std::string &p) {
                vsl_address got{};
                vsl_proto_var_str str{};
                bool has_expected = false;
                bool ok;
                // Index 0 is "sub-add", 1 and 2 are the two commands that carry just an address,
                // and 3 and 4 are "chan-join" with and without an expected address. The checks
                // inside apply only when the read succeeds, so the same function serves for
                // malformed payloads.
                if (i == 0) {
                        ok = vsl_ipc_proto_get_sub_add(u8(p), p.size(), &got,
                                                       &str);
                        if (ok) {
                                EXPECT_EQ(std::string(str.data, str.length),
                                          label);
                        }
                } else if (i < 3) {
                        ok = vsl_ipc_proto_get_address_command(u8(p), p.size(),
                                                               &got);
                } else {
                        ok = vsl_ipc_proto_get_chan_join(u8(p), p.size(), &str,
                                                         &got, &has_expected);
                        if (ok) {
                                EXPECT_EQ(std::string(str.data, str.length),
                                          passphrase);
                                EXPECT_EQ(has_expected, i == 3);
                        }
                }
                // Index 4 is left out because that payload names no address to compare with.
                if (ok && i < 4) {
                        EXPECT_TRUE(vsl_address_equal(&got, &address));
                }
                return ok;
        };
        // Stops before the two list commands, whose payloads are empty and leave nothing to read.
        for (size_t i = 0; i < 5; i++) {
                SCOPED_TRACE(expected[i].payload);
                const std::string &p = frames[i].payload;
                EXPECT_TRUE(read(i, p));
                for (size_t n = 0; n < p.size(); n++)
                        EXPECT_FALSE(read(i, p.substr(0, n))) << n;
                // A field this side does not know would be dropped.
                EXPECT_FALSE(read(i, p + '\0'));
        }

        // Texts that are no address, in each place an address goes.
        const std::string bad_addresses[] = {
            "\x04"
            "BM-2",
            char(text.size()) + text.substr(0, 10) + '\0' + text.substr(11),
            std::string(1, char(text.size())) + text.substr(0, 36) + "C",
            std::string("\x60") + std::string(0x60, '2'),
        };
        // Each text has a length byte that matches it, so the refusal has to come from the address
        // itself: too short, a zero byte inside, a changed last character that breaks the
        // checksum, and 96 characters where 37 are usual.
        for (const auto &bad : bad_addresses) {
                SCOPED_TRACE(testing::PrintToString(bad));
                // The other fields are valid in all three payloads, which leaves the address as
                // the sole reason to fail.
                EXPECT_FALSE(read(0, bad + var_label));
                EXPECT_FALSE(read(1, bad));
                EXPECT_FALSE(read(3, var_passphrase + bad));
        }
        // The empty expected address in its longer var_int forms too.
        EXPECT_TRUE(read(4, var_passphrase + std::string("\xfd\0\0", 3)));
}

TEST(VslIpcProto, ListEntriesRoundTripAndCutOnesFail)
{
        vsl_address address[2];
        ASSERT_TRUE(vsl_address_decode(
            &address[0], "BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ"));
        ASSERT_TRUE(vsl_address_decode(
            &address[1], "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r"));
        // One empty text and one with a zero byte inside, 8 bytes in all, so neither case can rely
        // on a terminator.
        const std::string texts[] = {"", std::string("gen\0eral", 8)};

        vsl_buffer detail;
        vsl_buffer_init(&detail);
        for (int i = 0; i < 2; i++)
                vsl_ipc_proto_add_list_entry(&detail, &address[i],
                                             texts[i].data(), texts[i].size());

        const uint8_t *p = detail.data;
        auto left = static_cast<uint32_t>(detail.length);
        for (int i = 0; i < 2; i++) {
                vsl_ipc_proto_list_entry got;
                ASSERT_TRUE(vsl_ipc_proto_get_list_entry(&p, &left, &got));
                // The entry carries the address as text, so it is compared with the text form of
                // the structure that was written.
                EXPECT_EQ(std::string(got.address.data, got.address.length),
                          vsl_test_address_text(&address[i]));
                EXPECT_EQ(std::string(got.text.data, got.text.length),
                          texts[i]);
        }
        // Both entries together use up the detail exactly. The helper below also relies on the
        // detail holding these two entries and nothing more.
        EXPECT_EQ(left, 0u);

        expect_cuts_of_second_entry_fail(detail, vsl_ipc_proto_get_list_entry);
        vsl_buffer_destroy(&detail);
}
