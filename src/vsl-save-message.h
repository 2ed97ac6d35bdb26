#ifndef VSL_SAVE_MESSAGE_H
#define VSL_SAVE_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct vsl_key;
struct vsl_blob;

// Writes a received message as the text of one email file: the header
// block (From, To, Date in local time, Content-Type,
// Content-Transfer-Encoding and Subject when the message carries one), an
// empty line and the body. Lines end in a bare line feed. Addresses are
// "BM-...@bitmessage", after the key's label when it has one (a chan's
// key: the passphrase in its label).
//
// from_key is the sender's key when the keyring holds it, otherwise null;
// from_address is then the sender's "BM-" text. to_key is the own key that
// decrypted the message and blob the decrypted payload, which must already
// have parsed. When to_key is a chan's, the mail is the chan's list mail:
// To the chan, with "List-Id: <passphrase> <BM-....bitmessage>" and
// "List-Post: <mailto:BM-...@bitmessage>". Errors of `out` are left for
// the caller to find when it closes the stream.
void vsl_save_message(time_t timestamp, const vsl_key *from_key,
                      const char *from_address, const vsl_key *to_key,
                      const vsl_blob *blob, FILE *out);

// Writes a received broadcast as list mail in the same form: From the
// broadcaster (from_address, its "BM-" text) under the label of its key
// when the keyring holds one with a label (from_key, else null), otherwise
// under list_label, the label of the subscription; To the broadcaster's
// address under list_label; "List-Id: <list_label> <BM-....bitmessage>"
// (the address alone for an empty label). plaintext is the decrypted
// broadcast, which must already have parsed; its subject and body are
// written as those of a message in the same encoding.
void vsl_save_broadcast(time_t timestamp, const vsl_key *from_key,
                        const char *from_address, const char *list_label,
                        const vsl_blob *plaintext, FILE *out);

// Writes the notice that a message was acknowledged: from and to own_key,
// with the subject "Delivered: <subject> to <recipient>@bitmessage" and a
// line naming the email's queue id. The original email's Message-ID is not
// kept, so the notice names no message it would reply to.
void vsl_save_delivery_notice(time_t timestamp, const vsl_key *own_key,
                              const char *recipient, uint64_t email_id,
                              const uint8_t *subject, size_t subject_length,
                              FILE *out);

#endif
