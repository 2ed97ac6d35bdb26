#ifndef VSL_TEST_UTIL_H
#define VSL_TEST_UTIL_H

#include "vsl-address.h"
#include "vsl-blob.h"
#include "vsl-ecc.h"
#include "vsl-key.h"
#include "vsl-main-context.h"
#include "vsl-socket.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ctime>

#include <sys/resource.h>

// Runs iterations of mc (null: the default context) until predicate holds
// or timeout_ms of real time have passed; returns whether it held. The
// predicate is checked before the first iteration. A private timer
// descriptor wakes the loop every few milliseconds, so the call is bounded
// even when nothing else would end a poll().
bool vsl_test_run_until(vsl_main_context *mc, std::function<bool()> predicate,
                        int timeout_ms);

// Runs iterations of mc (null: the default context) for ms of real time,
// for what may happen meanwhile but has no event to wait for.
void vsl_test_run_for(vsl_main_context *mc, int ms);

// The idle sources of the default context: a worker's result waits for
// delivery in one of them.
int vsl_test_idle_source_count();
// Waits, without running the loop, until the default context has more than
// `count` idle sources; false after timeout_ms.
bool vsl_test_wait_for_idle_sources(int count, int timeout_ms = 20000);

// Whether some thread of this process is blocked in openat().
bool vsl_test_thread_in_open();

// A settable clock for a context. Install it, move the time with the
// advance helpers (or the fields directly) and run iterations. Uninstall it
// (or free the context) before the clock goes away.
struct vsl_test_clock {
        // Defaults: an arbitrary fixed date, 2026-01-01T00:00:00Z, and an
        // arbitrary monotonic origin.
        int64_t wall = 1767225600;
        uint64_t monotonic = 1000000000000ull;

        void install(vsl_main_context *mc);
        void uninstall(vsl_main_context *mc);

        void advance_seconds(int64_t seconds);
        void advance_minutes(int64_t minutes) { advance_seconds(minutes * 60); }
        void advance_days(int64_t days) { advance_seconds(days * 86400); }

      private:
        vsl_main_context_clock hook{};
};

// The bytes of a text of hex digit pairs (either case). Anything else, or
// an odd number of digits, fails the current test; the bytes before the
// fault are returned.
std::vector<uint8_t> vsl_test_from_hex(const char *hex);
inline std::vector<uint8_t> vsl_test_from_hex(const std::string &hex)
{
        return vsl_test_from_hex(hex.c_str());
}

// Lower-case hex digits of length bytes at data.
std::string vsl_test_to_hex(const uint8_t *data, size_t length);

// A keys file of the network's reference client, written the way it
// writes: its settings, address sections with fields that vossel does not
// use, in that client's order, and between them a section of unknown
// purpose, a key that does not load (line 66 is mistyped) and a second
// copy of a key in vossel's own order with a field of its own. It gives
// the chan key, the key "list" and its copy "list again".
extern const std::string vsl_test_reference_keys_file;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class vsl_test_tmpdir
{
      public:
        vsl_test_tmpdir();
        ~vsl_test_tmpdir();
        vsl_test_tmpdir(const vsl_test_tmpdir &) = delete;
        vsl_test_tmpdir &operator=(const vsl_test_tmpdir &) = delete;

        const std::string &path() const { return dir; }
        // path() + "/" + name
        std::string file(const std::string &name) const;

      private:
        std::string dir;
};

// One environment variable for the length of a test: what it held (or
// that it was unset) is put back when the object goes. A value of nullopt
// unsets it.
class vsl_test_env
{
      public:
        // Only remembers the variable; set() changes it.
        explicit vsl_test_env(const char *name);
        vsl_test_env(const char *name, const std::optional<std::string> &value);
        ~vsl_test_env();
        vsl_test_env(const vsl_test_env &) = delete;
        vsl_test_env &operator=(const vsl_test_env &) = delete;

        void set(const std::optional<std::string> &value);

      private:
        std::string name;
        std::optional<std::string> saved;
};

// Sends the log to a file of its own while it lives; the log is closed
// when it goes. Main thread only, like the log's own set-up.
class vsl_test_log_capture
{
      public:
        vsl_test_log_capture();
        ~vsl_test_log_capture();
        vsl_test_log_capture(const vsl_test_log_capture &) = delete;
        vsl_test_log_capture &operator=(const vsl_test_log_capture &) = delete;

        // Everything logged so far, queued lines included: the log is closed,
        // which writes them, and opened again.
        std::string text();
        // What text() would give since the last take(); the file starts anew.
        std::string take();
        // Whether a line was logged that reads `line` after its time stamp.
        bool contains(const std::string &line);
        // Waits, without running any loop, until what the log thread has
        // written so far holds `what`; false after timeout_ms.
        bool wait_for(const std::string &what, int timeout_ms);

      private:
        void open();

        vsl_test_tmpdir dir;
};

// Runs body with the log going to a file of its own and returns the
// messages logged meanwhile, one a line, without their time stamps.
std::vector<std::string>
vsl_test_capture_log(const std::function<void()> &body);

// The key as a peer knows it: the public halves of its two keys, with its
// version, stream and difficulty (pow_per_byte instead of its own when not
// negative).
vsl_key_ptr vsl_test_public_key(vsl_ecc *ecc, const vsl_key *key,
                                int pow_per_byte = -1);

// Private keys in hex: the signing and encryption keys of the network's
// well-known chan address, BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY, and of a
// sample address, BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5.
inline constexpr const char *VSL_TEST_CHAN_SIGNING_HEX =
    "a2e8b841a531c1c558ee0680c396789c7a2ea3ac4795ae3f000caf9fe367d144";
inline constexpr const char *VSL_TEST_CHAN_ENCRYPTION_HEX =
    "114ec0e2dca24a826a0eed064b0405b0ac148abc3b1d52729697f4d7b873fdc6";
inline constexpr const char *VSL_TEST_SAMPLE_SIGNING_HEX =
    "93d0b61371a54b53df143b954035d612f8efa8a3ed1cf842c2186bfd8f876665";
inline constexpr const char *VSL_TEST_SAMPLE_ENCRYPTION_HEX =
    "4b0b73a54e19b059dc274ab69df095fe699f43b17397bca26fdf40f4d7400a3a";
// The sample address's public keys, uncompressed.
inline constexpr const char *VSL_TEST_SAMPLE_PUBLIC_SIGNING_HEX =
    "044a367f049ec16cb6b6118eb734a9962d10b8db59c890cd08f210c43ff08bdf09d16"
    "f502ca26cd0713f38988a1237f1fc8fa07b15653c996dc4013af6d15505ce";
inline constexpr const char *VSL_TEST_SAMPLE_PUBLIC_ENCRYPTION_HEX =
    "044597d59177fc1d89555d38915f581b5ff2286b39d022ca0283d2bdd5c36be5d3ce7"
    "b9b97792327851a562752e4b79475d1f51f5a71352482b241227f45ed36a9";

// A key made from two private keys in hex, with every value unlike its
// default: the label, difficulty 2000 and 3000, last pubkey send time
// 1700000123, disabled, a decoy. Without with_private, the public-only key
// of the same two.
vsl_key_ptr vsl_test_key_from_hex(vsl_ecc *ecc, const char *signing,
                                  const char *encryption, const char *label,
                                  bool with_private);

// What `write` writes to a memory stream. A stream error fails the
// current test.
std::string vsl_test_write_string(const std::function<void(FILE *)> &write);

// The mail that the maildir gets for a decrypted message: what
// vsl_save_message writes, which is never empty.
std::string vsl_test_render_message(time_t timestamp, const vsl_key *from_key,
                                    const char *from_address,
                                    const vsl_key *to_key,
                                    const vsl_blob *blob);

// A decrypted broadcast from a version 4 sender (stream 1, keys of 0x11
// bytes, the default difficulty) with the message in `encoding`, ending in
// a two-byte signature: a plaintext that vsl_proto_get_decrypted_broadcast
// takes.
vsl_blob_ptr vsl_test_broadcast_plaintext(uint64_t encoding,
                                          const std::string &message);
// The mail that the maildir gets for a broadcast: what vsl_save_broadcast
// writes, which is never empty.
std::string vsl_test_render_broadcast(time_t timestamp, const vsl_key *from_key,
                                      const char *from_address,
                                      const char *list_label,
                                      const vsl_blob *plaintext);

// The address in its text form, "BM-" and the rest.
std::string vsl_test_address_text(const vsl_address *address);

// The whole content of a file; empty when it cannot be read.
std::string vsl_test_read_file(const std::string &path);
// Replaces the file with data; a failure fails the current test.
void vsl_test_write_file(const std::string &path, const std::string &data);

// How often `what` occurs in `text`, overlapping occurrences included.
int vsl_test_count(const std::string &text, const std::string &what);

// How many descriptors this process has open (the one that reads the
// count included), for tests that nothing is kept.
size_t vsl_test_count_open_fds();

// Lowers the soft limit of descriptors so that only `spare` more can be
// opened (the lowest free numbers), storing the limits it replaced in
// *old for setrlimit to give back. False if it could not.
bool vsl_test_allow_more_fds(int spare, rlimit *old);

// A shortage of descriptors that lasts, as a listening socket's owner
// sees it: runs the default context until `pause` is active, then moves
// `clock` through three more pauses, calling settle() after each. Returns
// whether it paused at all.
bool vsl_test_run_accept_pauses(vsl_test_clock &clock,
                                const vsl_socket_accept_pause &pause,
                                const std::function<void()> &settle);

// One control-protocol frame with the given payload, as the tools and the
// daemon exchange them.
std::string vsl_test_ipc_frame(const char *name, uint32_t request_id,
                               const std::string &payload = "");

// Building objects: `size` big-endian bytes of `value`, a var_int, and the
// start of an object (a nonce of zeroes, expiry, type, version, stream).
void vsl_test_append_be(std::vector<uint8_t> &out, uint64_t value, int size);
void vsl_test_append_var_int(std::vector<uint8_t> &out, uint64_t value);
std::vector<uint8_t> vsl_test_object_header(int64_t expires, uint32_t type,
                                            uint64_t version, uint64_t stream);

#endif
