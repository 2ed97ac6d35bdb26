#ifndef VSL_SAVE_MESSAGE_H
#define VSL_SAVE_MESSAGE_H

#include <cstdio>
#include <ctime>

struct vsl_key;
struct vsl_blob;

// Writes a received message as the text of one email file: the header
// block (From, To, Date in local time, Content-Type,
// Content-Transfer-Encoding and Subject when the message carries one), an
// empty line and the body. Lines end in a bare line feed.
//
// from_key is the sender's key when the keyring holds it, otherwise null;
// from_address is then the sender's "BM-" text. to_key is the own key that
// decrypted the message and blob the decrypted payload, which must already
// have parsed. Errors of `out` are left for the caller to find when it
// closes the stream.
void vsl_save_message(time_t timestamp, const vsl_key *from_key,
                      const char *from_address, const vsl_key *to_key,
                      const vsl_blob *blob, FILE *out);

#endif
