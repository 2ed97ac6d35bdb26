#ifndef VSL_LOAD_OUTGOINGS_H
#define VSL_LOAD_OUTGOINGS_H

#include "vsl-address.h"

#include <cstdint>
#include <cstdio>

// One message being sent, as the keyring hands it to the store and gets it
// back at start-up. The keyring saves its list as one blob holding these
// records back to back.
struct vsl_store_outgoing {
        vsl_address from_address;
        vsl_address to_address;
        uint8_t ackdata[32];
        // Names the content file "outgoing/%016lx".
        uint64_t content_id;
        int content_encoding;
        int64_t last_getpubkey_send_time; // seconds, 0 if never
        int64_t last_msg_send_time;       // seconds, 0 if never
};

// Called once per complete message section; the record is valid for the
// call only.
using vsl_load_outgoings_func = void (*)(const vsl_store_outgoing *outgoing,
                                         void *user_data);

// Reads an outgoing-messages file from an open stream (left open). Bad
// values are logged with their line numbers; incomplete sections are
// dropped.
void vsl_load_outgoings(FILE *file, vsl_load_outgoings_func func,
                        void *user_data);

#endif
