#ifndef VSL_LOAD_SUBSCRIPTIONS_H
#define VSL_LOAD_SUBSCRIPTIONS_H

#include "vsl-address.h"

#include <cstddef>
#include <cstdio>

// The subscriptions file ("subscriptions.dat"): one section per subscribed
// address, headed by it, in the key-value syntax, with the subscription's
// label, which is quoted as the labels of the keys file are:
//
//   [BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r]
//   label = General
//
// This component reads it and writes it.

// One subscription. The label is borrowed and never null.
struct vsl_store_subscription {
        vsl_address address;
        const char *label;
};

// Called once per subscription in file order; the record and its label are
// valid for the call only.
using vsl_load_subscriptions_func =
    void (*)(const vsl_store_subscription *subscription, void *user_data);

// Reads a subscriptions file from an open stream (left open). Malformed
// lines, headers that are no address and sections that repeat an address
// read before are logged with their line numbers and left out. A section
// without a label gives the empty one; properties other than the label are
// ignored.
void vsl_load_subscriptions(FILE *file, vsl_load_subscriptions_func func,
                            void *user_data);

// Writes a whole subscriptions file to an open stream (left open): one
// section per subscription, in array order. No subscriptions write
// nothing. A failed write leaves the stream's error flag set.
void vsl_load_subscriptions_write(FILE *file,
                                  const vsl_store_subscription *subscriptions,
                                  size_t n);

#endif
