#ifndef VSL_LOAD_OUTGOINGS_H
#define VSL_LOAD_OUTGOINGS_H

#include <cstdio>

struct vsl_store_outgoing;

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
