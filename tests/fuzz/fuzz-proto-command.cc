/*
 * Builds a field list from the input's leading bytes, decodes the remainder with it and checks
 * what came out. Each field writes to the slot of the same index, which is how a decoded value is
 * found again afterwards. Numbers and addresses are only decoded, while strings and lists point
 * into the payload and are checked against the bytes consumed. The command name test at the end
 * takes the raw input from its first byte and is reached only if the decoding succeeded.
 */
#include "vsl-proto.h"

#include "fuzz-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{

constexpr size_t max_fields = 8;

} // namespace

// The first byte gives the number of fields, the next ones their kinds;
// the rest is decoded with that list. Whatever decodes must lie inside what
// was consumed, and the elements of a list must read back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        if (size < 1)
                return 0;
        // Gives 0 to 8 fields: a first byte of 20 gives 20 % 9 = 2, so bytes 1 and 2 are kinds and
        // the payload starts at byte 3.
        size_t n_fields = data[0] % (max_fields + 1);
        if (size < 1 + n_fields)
                return 0;

        const uint8_t *payload = data + 1 + n_fields;
        uint32_t length = size - 1 - n_fields;

        struct {
                uint8_t u8;
                uint16_t u16;
                uint32_t u32;
                uint64_t u64;
                bool boolean;
                vsl_netaddress netaddress;
                vsl_proto_var_str var_str;
                vsl_proto_var_int_list list;
        } slots[max_fields];
        // The fields hold pointers into slots, a fixed array, so growing this vector leaves them
        // valid.
        std::vector<vsl_proto_field> fields;

        for (size_t i = 0; i < n_fields; i++) {
                switch (data[1 + i] % 9) {
                case 0:
                        fields.push_back(vsl_proto_field_8(&slots[i].u8));
                        break;
                case 1:
                        fields.push_back(vsl_proto_field_16(&slots[i].u16));
                        break;
                case 2:
                        fields.push_back(vsl_proto_field_32(&slots[i].u32));
                        break;
                case 3:
                        fields.push_back(vsl_proto_field_64(&slots[i].u64));
                        break;
                case 4:
                        fields.push_back(
                            vsl_proto_field_bool(&slots[i].boolean));
                        break;
                case 5:
                        fields.push_back(
                            vsl_proto_field_var_int(&slots[i].u64));
                        break;
                case 6:
                        fields.push_back(
                            vsl_proto_field_netaddress(&slots[i].netaddress));
                        break;
                case 7:
                        fields.push_back(
                            vsl_proto_field_var_str(&slots[i].var_str));
                        break;
                default:
                        fields.push_back(
                            vsl_proto_field_var_int_list(&slots[i].list));
                        break;
                }
        }

        ssize_t consumed =
            vsl_proto_get_command_va_list(payload, length, fields);
        if (consumed == -1)
                return 0;
        if (consumed < 0 || static_cast<uint64_t>(consumed) > length)
                abort();

        const uint8_t *end = payload + consumed;
        for (size_t i = 0; i < n_fields; i++) {
                if (fields[i].kind == VSL_PROTO_ARGUMENT_VAR_STR &&
                    !vsl_fuzz_inside(payload, end, slots[i].var_str.data,
                                     slots[i].var_str.length))
                        abort();
                if (fields[i].kind != VSL_PROTO_ARGUMENT_VAR_INT_LIST)
                        continue;
                const uint8_t *p = slots[i].list.values;
                // The list records a count of integers and no byte length, so only its start can
                // be checked here; an empty list may start right at end.
                if (!vsl_fuzz_inside(payload, end, p, 0))
                        abort();
                // Counted up to end rather than to the end of the payload, so a list that needs
                // bytes beyond those consumed fails to read back.
                uint32_t remaining = end - p;
                for (uint64_t j = 0; j < slots[i].list.n_ints; j++) {
                        uint64_t value;
                        if (!vsl_proto_get_var_int(&p, &remaining, &value))
                                abort();
                }
        }

        // The size test comes first because the last byte of the name is read below; an accepted
        // name must have a zero there.
        if (size >= VSL_PROTO_COMMAND_NAME_SIZE &&
            vsl_proto_check_command_string(data) &&
            data[VSL_PROTO_COMMAND_NAME_SIZE - 1] != 0)
                abort();

        return 0;
}
