#include "vsl-load-outgoings.h"

#include "vsl-base58.h"
#include "vsl-key-value.h"
#include "vsl-log.h"
#include "vsl-util.h"

#include <climits>
#include <cstring>

namespace
{

struct vsl_load_outgoings_data {
        vsl_load_outgoings_func func;
        void *user_data;
        vsl_store_outgoing outgoing;
        // The section read so far is a broadcast's.
        bool broadcast;
        bool has_from_address;
        bool has_to_address;
        bool has_ackdata;
        bool has_content_id;
};

void reset_data(vsl_load_outgoings_data *data)
{
        data->outgoing.content_encoding = 1;
        data->outgoing.last_getpubkey_send_time = 0;
        data->outgoing.last_msg_send_time = 0;
        data->broadcast = false;
        data->has_from_address = false;
        data->has_to_address = false;
        data->has_ackdata = false;
        data->has_content_id = false;
}

void flush_outgoing(vsl_load_outgoings_data *data)
{
        vsl_store_outgoing *outgoing = &data->outgoing;

        if (data->broadcast) {
                // What a hand edit may have added means nothing here.
                if (data->has_from_address && data->has_content_id) {
                        vsl_store_outgoing broadcast = {};
                        broadcast.from_address = outgoing->from_address;
                        broadcast.content_id = outgoing->content_id;
                        broadcast.content_encoding = outgoing->content_encoding;
                        broadcast.broadcast = true;
                        data->func(&broadcast, data->user_data);
                }
        } else if (data->has_from_address && data->has_to_address &&
                   data->has_ackdata && data->has_content_id) {
                outgoing->broadcast = false;
                data->func(outgoing, data->user_data);
        }
        reset_data(data);
}

bool parse_address(int line, const char *value, vsl_address *address)
{
        if (vsl_address_decode(address, value))
                return true;
        vsl_log("Invalid address on line %i", line);
        return false;
}

bool parse_ackdata(int line, const char *value, uint8_t *ackdata)
{
        constexpr size_t size = sizeof(vsl_store_outgoing::ackdata);
        uint8_t bytes[size];
        ssize_t got = vsl_base58_decode(value, strlen(value), bytes, size);
        if (got < 0) {
                vsl_log("Invalid ackdata on line %i", line);
                return false;
        }
        // Base58 text may decode to fewer than 32 bytes, and these are aligned to the end: 30
        // decoded bytes go to ackdata[2] up to ackdata[31], after two zero bytes.
        memset(ackdata, 0, size - got);
        memcpy(ackdata + size - got, bytes, got);
        return true;
}

void process_property(vsl_load_outgoings_data *data, int line, const char *key,
                      const char *value)
{
        vsl_store_outgoing *outgoing = &data->outgoing;
        int64_t number;

        if (!strcmp(key, "fromaddress")) {
                if (parse_address(line, value, &outgoing->from_address))
                        data->has_from_address = true;
        } else if (!strcmp(key, "toaddress")) {
                if (parse_address(line, value, &outgoing->to_address))
                        data->has_to_address = true;
        } else if (!strcmp(key, "ackdata")) {
                if (parse_ackdata(line, value, outgoing->ackdata))
                        data->has_ackdata = true;
        } else if (!strcmp(key, "contentid")) {
                // Content ids are never negative: "-1" would name a file
                // that cannot exist.
                if (vsl_key_value_parse_int_range(line, value, 0, INT_MAX,
                                                  &number)) {
                        outgoing->content_id = number;
                        data->has_content_id = true;
                }
        } else if (!strcmp(key, "contentencoding")) {
                // This and the two times are optional and set no flag: a missing or unparsable
                // value leaves what reset_data put there, and the section is still delivered.
                if (vsl_key_value_parse_int_range(line, value, INT_MIN, INT_MAX,
                                                  &number))
                        outgoing->content_encoding = static_cast<int>(number);
        } else if (!strcmp(key, "lastgetpubkeysendtime")) {
                if (vsl_key_value_parse_int_value(line, value, INT64_MAX,
                                                  &number))
                        outgoing->last_getpubkey_send_time = number;
        } else if (!strcmp(key, "lastmsgsendtime")) {
                if (vsl_key_value_parse_int_value(line, value, INT64_MAX,
                                                  &number))
                        outgoing->last_msg_send_time = number;
        }
}

void key_value_event_cb(vsl_key_value_event event, int line_number,
                        const char *key, const char *value, void *user_data)
{
        auto *data = static_cast<vsl_load_outgoings_data *>(user_data);

        if (event == VSL_KEY_VALUE_EVENT_HEADER) {
                flush_outgoing(data);
                data->broadcast = !strcmp(value, "broadcast");
        } else {
                process_property(data, line_number, key, value);
        }
}

} // namespace

void vsl_load_outgoings(FILE *file, vsl_load_outgoings_func func,
                        void *user_data)
{
        vsl_load_outgoings_data data = {};

        vsl_log("Loading outgoing messages");

        data.func = func;
        data.user_data = user_data;
        reset_data(&data);

        vsl_key_value_load(file, key_value_event_cb, &data);
        flush_outgoing(&data);
}

namespace
{

void write_outgoing(FILE *file, const vsl_store_outgoing *outgoing)
{
        char from[VSL_ADDRESS_MAX_LENGTH];
        char to[VSL_ADDRESS_MAX_LENGTH];
        char ackdata[vsl_base58_max_encoded_length(sizeof outgoing->ackdata) +
                     1];

        vsl_address_encode(&outgoing->from_address, from);
        if (outgoing->broadcast) {
                fprintf(file,
                        "[broadcast]\nfromaddress = %s\ncontentid = %lu\n"
                        "contentencoding = %i\n\n",
                        from, static_cast<unsigned long>(outgoing->content_id),
                        outgoing->content_encoding);
                return;
        }

        vsl_address_encode(&outgoing->to_address, to);
        size_t length = vsl_base58_encode(outgoing->ackdata,
                                          sizeof outgoing->ackdata, ackdata);
        vsl_assert(length <= VSL_STORE_MAX_ACKDATA_LENGTH);
        ackdata[length] = '\0';

        fprintf(file,
                "[message]\nfromaddress = %s\ntoaddress = %s\nackdata = %s\n"
                "contentid = %lu\ncontentencoding = %i\n"
                "lastgetpubkeysendtime = %li\nlastmsgsendtime = %li\n\n",
                from, to, ackdata,
                static_cast<unsigned long>(outgoing->content_id),
                outgoing->content_encoding,
                static_cast<long>(outgoing->last_getpubkey_send_time),
                static_cast<long>(outgoing->last_msg_send_time));
}

} // namespace

void vsl_load_outgoings_write(FILE *file, const uint8_t *records,
                              size_t n_records)
{
        for (size_t i = 0; i < n_records; i++) {
                vsl_store_outgoing outgoing;
                // Copied out rather than read through a cast pointer, because a record inside the
                // blob need not be aligned for its 64-bit fields.
                memcpy(&outgoing, records + i * sizeof outgoing,
                       sizeof outgoing);
                write_outgoing(file, &outgoing);
        }
}
