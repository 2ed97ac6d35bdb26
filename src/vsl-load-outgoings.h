#ifndef VSL_LOAD_OUTGOINGS_H
#define VSL_LOAD_OUTGOINGS_H

#include "vsl-address.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The outgoing-messages file ("outgoing-messages.dat"): one "[message]"
// section per message being sent and one "[broadcast]" section per
// broadcast whose object is not built yet, in the key-value syntax. A
// broadcast's section holds only its sender, content id and encoding:
//
//   [broadcast]
//   fromaddress = BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r
//   contentid = 12
//   contentencoding = 2
//
// A daemon from before broadcasts reads such a section as a message that
// lacks its recipient and drops it. This component reads the file and
// writes it.

// Longest text of the file: Base58 of 32 bytes of acknowledgement data.
constexpr size_t VSL_STORE_MAX_ACKDATA_LENGTH = 44;

// One message or broadcast being sent, as the keyring hands it to the
// store and gets it back at start-up. The keyring saves its list as one
// blob holding these records back to back, zeroed before they are filled.
struct vsl_store_outgoing {
        vsl_address from_address;
        vsl_address to_address;
        uint8_t ackdata[32];
        // Names the content file "outgoing/%016lx".
        uint64_t content_id;
        int content_encoding;
        int64_t last_getpubkey_send_time; // seconds, 0 if never
        int64_t last_msg_send_time;       // seconds, 0 if never
        // A broadcast of from_address: to_address, ackdata and the two
        // send times are not written, and read back as zeros.
        bool broadcast;
};

// Called once per complete section; the record is valid for the call
// only.
using vsl_load_outgoings_func = void (*)(const vsl_store_outgoing *outgoing,
                                         void *user_data);

// Reads an outgoing-messages file from an open stream (left open). Bad
// values are logged with their line numbers; incomplete sections are
// dropped. A section headed "[broadcast]" is a broadcast, any other a
// message.
void vsl_load_outgoings(FILE *file, vsl_load_outgoings_func func,
                        void *user_data);

// Writes a whole outgoing-messages file to an open stream (left open): one
// section per record of the n_records at records, which lie back to back
// at any alignment, as in the keyring's blob. No records write nothing. A
// failed write leaves the stream's error flag set.
void vsl_load_outgoings_write(FILE *file, const uint8_t *records,
                              size_t n_records);

#endif
