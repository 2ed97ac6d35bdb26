#include "vsl-load-subscriptions.h"

#include "vsl-address.h"
#include "vsl-key-value.h"
#include "vsl-log.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct vsl_load_subscriptions_data {
        vsl_load_subscriptions_func func;
        void *user_data;
        // The section being read is a subscription: its header was an
        // address not read before.
        bool in_section;
        vsl_address address;
        std::string label;
        // The addresses of the sections read so far.
        std::vector<vsl_address> seen;
};

void flush_subscription(vsl_load_subscriptions_data *data)
{
        if (data->in_section) {
                vsl_store_subscription subscription = {data->address,
                                                       data->label.c_str()};
                data->func(&subscription, data->user_data);
        }
        data->in_section = false;
        data->label.clear();
}

void process_header(vsl_load_subscriptions_data *data, int line,
                    const char *value)
{
        vsl_address address;
        if (!vsl_address_decode(&address, value)) {
                vsl_log("Invalid address on line %i", line);
                return;
        }
        // A second section of an address would make it two subscriptions:
        // the first one read stands.
        if (std::any_of(data->seen.begin(), data->seen.end(),
                        [&](const vsl_address &seen) {
                                return vsl_address_equal(&seen, &address);
                        })) {
                vsl_log("Ignoring repeated subscription on line %i", line);
                return;
        }
        data->seen.push_back(address);
        data->address = address;
        data->in_section = true;
}

void key_value_event_cb(vsl_key_value_event event, int line_number,
                        const char *key, const char *value, void *user_data)
{
        auto *data = static_cast<vsl_load_subscriptions_data *>(user_data);

        if (event == VSL_KEY_VALUE_EVENT_HEADER) {
                flush_subscription(data);
                process_header(data, line_number, value);
        } else if (data->in_section && !strcmp(key, "label")) {
                std::string unquoted;
                data->label = vsl_key_value_unquote(value, &unquoted);
        }
}

} // namespace

void vsl_load_subscriptions(FILE *file, vsl_load_subscriptions_func func,
                            void *user_data)
{
        vsl_load_subscriptions_data data;

        vsl_log("Loading subscriptions");

        data.func = func;
        data.user_data = user_data;
        data.in_section = false;

        vsl_key_value_load(file, key_value_event_cb, &data);
        flush_subscription(&data);
}

void vsl_load_subscriptions_write(FILE *file,
                                  const vsl_store_subscription *subscriptions,
                                  size_t n)
{
        for (size_t i = 0; i < n; i++) {
                char address[VSL_ADDRESS_MAX_LENGTH];
                vsl_address_encode(&subscriptions[i].address, address);
                fprintf(file, "[%s]\nlabel = ", address);
                vsl_key_value_write_text(file, subscriptions[i].label);
                fputs("\n\n", file);
        }
}
