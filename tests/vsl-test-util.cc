/*
 * Gives tests their shared scaffolding: main loop driving, a settable clock, temporary
 * directories, environment and log capture, and builders for keys, messages and wire data. Most
 * waiting goes through vsl_test_run_until(), which polls a main context until a predicate holds or
 * real time runs out. The classes work by scope: a constructor changes process state or creates
 * something, and the destructor puts it back or removes it, so nested objects must end in reverse
 * order. Log capture keeps its file in a temporary directory of its own and reads it back through
 * vsl_test_read_file(). Problems in the helpers themselves are mostly recorded as test failures,
 * after which a partial or empty result is returned.
 */
#include "vsl-test-util.h"

#include "vsl-buffer.h"
#include "vsl-ipc-proto.h"
#include "vsl-list.h"
#include "vsl-log.h"
#include "vsl-proto.h"
#include "vsl-save-message.h"
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace
{

// Five milliseconds in nanoseconds, which fits tv_nsec because it is below one second. On an
// otherwise quiet loop this is how long vsl_test_run_until() may take to notice a changed
// predicate or a passed deadline.
constexpr long TICK_NS = 5 * 1000 * 1000;

// Reading the timer resets its expiration count, so the descriptor stops being readable until the
// next tick. Left unread, it would keep waking a level-triggered poll. The descriptor is
// non-blocking, so the read cannot hang.
void tick_cb(vsl_main_context_source *, int fd, vsl_main_context_poll_flags,
             void *)
{
        uint64_t expirations;
        if (read(fd, &expirations, sizeof expirations) < 0) {
                // Nothing to do: the descriptor is only there to end poll().
        }
}

// The user data is the vsl_test_clock that install() put into the hook. The value is in
// microseconds, as the scaling in advance_seconds() shows, while the wall clock below counts
// seconds.
uint64_t clock_monotonic(void *user_data)
{
        return static_cast<vsl_test_clock *>(user_data)->monotonic;
}

int64_t clock_wall(void *user_data)
{
        return static_cast<vsl_test_clock *>(user_data)->wall;
}

} // namespace

// Looks at the default context only. The count is taken under idle_mutex, so a thread that queues
// a source under the same mutex cannot change the list while it is walked.
int vsl_test_idle_source_count()
{
        vsl_main_context *mc = vsl_main_context_get_default();
        std::lock_guard lock(mc->idle_mutex);
        return vsl_list_length(&mc->idle_sources);
}

// Waits for strictly more than count sources: with a count of 2 it returns true once there are 3.
// It does not run the loop, so queued sources stay queued. The timeout is counted in sleeps of at
// least one millisecond, so the real wait can be longer, and a timeout of 0 returns false without
// looking.
bool vsl_test_wait_for_idle_sources(int count, int timeout_ms)
{
        for (int i = 0; i < timeout_ms; i++) {
                if (vsl_test_idle_source_count() > count)
                        return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
}

// Tells whether some thread of this process is inside openat, for instance blocked on a FIFO
// without a peer. The kernel puts the system call number first in each task's syscall file. A
// running thread shows a word there instead, so the extraction fails and the thread is passed
// over, as is one whose file cannot be opened.
bool vsl_test_thread_in_open()
{
        namespace fs = std::filesystem;
        for (const auto &task : fs::directory_iterator("/proc/self/task")) {
                std::ifstream in(task.path() / "syscall");
                long number = -1;
                if (in >> number && number == SYS_openat)
                        return true;
        }
        return false;
}

// Returns whether the predicate held. It is tested before any setup, so a condition that is
// already true costs no loop iteration and dispatches nothing. Otherwise it is tested again after
// each poll.
bool vsl_test_run_until(vsl_main_context *mc, std::function<bool()> predicate,
                        int timeout_ms)
{
        if (predicate())
                return true;

        int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (tfd == -1) {
                ADD_FAILURE() << "timerfd_create failed";
                return false;
        }
        itimerspec spec{};
        spec.it_interval.tv_nsec = TICK_NS;
        spec.it_value.tv_nsec = TICK_NS;
        timerfd_settime(tfd, 0, &spec, nullptr);
        // The periodic tick ends a poll that nothing else would end. Without it, a predicate that
        // depends on another thread, or the deadline itself, might never be looked at.
        vsl_main_context_source *tick = vsl_main_context_add_poll(
            mc, tfd, VSL_MAIN_CONTEXT_POLL_IN, tick_cb, nullptr);

        // The deadline follows the real steady clock, not the context's clock, so the timeout
        // still works while a vsl_test_clock stands still.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms);
        bool held = false;
        for (;;) {
                vsl_main_context_poll(mc);
                // The predicate comes before the deadline, so a condition met by the last poll
                // still counts. Even a timeout of 0 gets one poll and one more test.
                if (predicate()) {
                        held = true;
                        break;
                }
                if (std::chrono::steady_clock::now() >= deadline)
                        break;
        }

        // The source goes before the descriptor is closed. In the other order the context would
        // hold a closed descriptor number, which a later open could reuse.
        vsl_main_context_remove_source(tick);
        close(tfd);
        return held;
}

// The predicate never holds, so the loop runs for the whole time and the result carries no
// information. At least one poll happens, even for 0 ms.
void vsl_test_run_for(vsl_main_context *mc, int ms)
{
        vsl_test_run_until(
            mc, [] { return false; }, ms);
}

// The hook carries a pointer to this object, so the clock must stay alive and must not move until
// uninstall() has been called on the same context.
void vsl_test_clock::install(vsl_main_context *mc)
{
        hook.get_monotonic = clock_monotonic;
        hook.get_wall = clock_wall;
        hook.user_data = this;
        vsl_main_context_set_clock(mc, &hook);
}

void vsl_test_clock::uninstall(vsl_main_context *mc)
{
        vsl_main_context_set_clock(mc, nullptr);
}

// Moves both clocks by the same span in their own units: 3 seconds add 3 to wall and 3000000 to
// monotonic. A negative span also works, because the unsigned product wraps around and the
// addition then steps monotonic back.
void vsl_test_clock::advance_seconds(int64_t seconds)
{
        wall += seconds;
        monotonic += static_cast<uint64_t>(seconds) * 1000000u;
}

// An empty TMPDIR counts as unset, since the template would otherwise point into the root
// directory. mkdtemp() replaces the X characters in place, so the string's own buffer is passed.
// On failure dir stays empty, which tells the destructor that there is nothing to remove.
vsl_test_tmpdir::vsl_test_tmpdir()
{
        const char *base = getenv("TMPDIR");
        if (base == nullptr || *base == '\0')
                base = "/tmp";
        std::string templ = std::string(base) + "/vossel-test-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
                ADD_FAILURE() << "mkdtemp failed for " << templ;
                return;
        }
        dir = templ;
}

vsl_test_tmpdir::~vsl_test_tmpdir()
{
        if (dir.empty())
                return;
        // The error_code overloads keep the filesystem calls from throwing out of a destructor.
        // Permissions are added to a directory before increment() tries to descend into it, so a
        // closed subdirectory is open by the time it is read.
        std::error_code ec;
        // Tests may leave read-only directories behind; open them up so the
        // tree can go.
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator();
             it.increment(ec)) {
                if (it->is_directory(ec))
                        std::filesystem::permissions(
                            it->path(), std::filesystem::perms::owner_all,
                            std::filesystem::perm_options::add, ec);
        }
        // The iterator yields only what lies below dir, so dir needs its own call. Its entries
        // cannot be unlinked without write and search permission on it.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir, ec);
}

std::string vsl_test_tmpdir::file(const std::string &name) const
{
        return dir + "/" + name;
}

// An unset variable leaves saved without a value, which is distinct from a variable set to the
// empty string. The text is copied because a later setenv() may invalidate the pointer from
// getenv().
vsl_test_env::vsl_test_env(const char *name) : name(name)
{
        if (const char *value = getenv(name))
                saved = value;
}

// Delegating first records the old value before set() overwrites it.
vsl_test_env::vsl_test_env(const char *name,
                           const std::optional<std::string> &value)
    : vsl_test_env(name)
{
        set(value);
}

vsl_test_env::~vsl_test_env()
{
        set(saved);
}

// No value removes the variable, while an empty string sets it to empty. The saved value is
// untouched, so a test may call this repeatedly and the destructor still restores the state from
// construction.
void vsl_test_env::set(const std::optional<std::string> &value)
{
        if (value)
                setenv(name.c_str(), value->c_str(), 1);
        else
                unsetenv(name.c_str());
}

vsl_test_log_capture::vsl_test_log_capture()
{
        open();
}

// The log is closed in the body, before the members are destroyed, so the file is no longer in use
// when its directory is removed.
vsl_test_log_capture::~vsl_test_log_capture()
{
        vsl_log_close();
}

void vsl_test_log_capture::open()
{
        vsl_error *error = nullptr;
        EXPECT_TRUE(vsl_log_set_file(dir.file("log").c_str(), &error))
            << (error ? error->message : "");
        vsl_error_free(error);
        vsl_log_start();
}

// The log is closed while the file is read and then reopened on the same path. The file is not
// cleared here, unlike in take().
std::string vsl_test_log_capture::text()
{
        vsl_log_close();
        std::string text = vsl_test_read_file(dir.file("log"));
        open();
        return text;
}

// Truncates the file between closing and reopening the log, so the next read starts with what was
// logged after this call.
std::string vsl_test_log_capture::take()
{
        vsl_log_close();
        std::string text = vsl_test_read_file(dir.file("log"));
        std::ofstream(dir.file("log"), std::ios::trunc).close();
        open();
        return text;
}

// Matches from the "] " that ends a line's prefix up to the newline, so "started" does not match a
// line whose message is "started late".
bool vsl_test_log_capture::contains(const std::string &line)
{
        return text().find("] " + line + "\n") != std::string::npos;
}

// Reads the file while the log stays open, so other threads can go on logging during the wait. It
// matches any substring, not a whole message as contains() does, and looks at least once even when
// the timeout is 0.
bool vsl_test_log_capture::wait_for(const std::string &what, int timeout_ms)
{
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms);
        for (;;) {
                if (vsl_test_read_file(dir.file("log")).find(what) !=
                    std::string::npos)
                        return true;
                if (std::chrono::steady_clock::now() >= deadline)
                        return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
}

// The text is fetched inside the inner scope because the log file disappears with the capture
// object.
std::vector<std::string> vsl_test_capture_log(const std::function<void()> &body)
{
        std::string text;
        {
                vsl_test_log_capture log;
                body();
                text = log.text();
        }
        std::vector<std::string> messages;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
                // Cuts at the first "] ", so "[x] a] b" becomes "a] b". A line without that mark,
                // such as the continuation of a multi-line message, is kept whole.
                size_t end = line.find("] ");
                messages.push_back(
                    end == std::string::npos ? line : line.substr(end + 2));
        }
        return messages;
}

// Turns pairs of digits into bytes, so "0aff" gives 10 and 255. A bad pair records a test failure
// and the bytes decoded before it are returned. Stepping by two cannot pass the terminator,
// because a pair that decodes has two real digits.
std::vector<uint8_t> vsl_test_from_hex(const char *hex)
{
        std::vector<uint8_t> bytes;
        for (const char *p = hex; *p; p += 2) {
                // A lone last digit meets the terminator, which is no digit.
                uint8_t value;
                if (!vsl_hex_decode(p, 1, &value)) {
                        ADD_FAILURE() << "Bad hex text at offset " << p - hex
                                      << ": " << hex;
                        break;
                }
                bytes.push_back(value);
        }
        return bytes;
}

std::string vsl_test_to_hex(const uint8_t *data, size_t length)
{
        std::string hex(2 * length, '\0');
        // The string's own terminator takes the encoder's.
        vsl_hex_encode(data, length, hex.data());
        return hex;
}

// Builds a key from the public halves of another, with the same version, stream and extra bytes. A
// negative pow_per_byte keeps the original's value, while 0 is passed on as a real setting. The
// label and private keys are not carried over.
vsl_key_ptr vsl_test_public_key(vsl_ecc *ecc, const vsl_key *key,
                                int pow_per_byte)
{
        uint8_t signing[VSL_ECC_PUBLIC_KEY_SIZE];
        uint8_t encryption[VSL_ECC_PUBLIC_KEY_SIZE];
        vsl_ecc_get_pub_key(ecc, key->signing_key, signing);
        vsl_ecc_get_pub_key(ecc, key->encryption_key, encryption);
        vsl_key_params p{};
        p.flags = VSL_KEY_PARAM_PUBLIC_KEYS | VSL_KEY_PARAM_VERSION |
                  VSL_KEY_PARAM_STREAM | VSL_KEY_PARAM_POW_DIFFICULTY;
        p.version = key->address.version;
        p.stream = key->address.stream;
        p.public_signing_key = signing;
        p.public_encryption_key = encryption;
        p.pow_per_byte = pow_per_byte < 0 ? key->pow_per_byte : pow_per_byte;
        p.pow_extra_bytes = key->pow_extra_bytes;
        return vsl_key_ptr(vsl_key_new(ecc, &p));
}

// Both hex strings are private keys in either mode. Without with_private, only the public keys
// derived from them reach vsl_key_new(). The remaining parameters are fixed, so tests can compare
// against them.
vsl_key_ptr vsl_test_key_from_hex(vsl_ecc *ecc, const char *signing,
                                  const char *encryption, const char *label,
                                  bool with_private)
{
        std::vector<uint8_t> private_signing = vsl_test_from_hex(signing);
        std::vector<uint8_t> private_encryption = vsl_test_from_hex(encryption);
        uint8_t public_signing[65], public_encryption[65];

        vsl_key_params params = {};
        // The flags name the fields filled in below. Without its flag, enabled = false would look
        // the same as the zero the struct starts with.
        params.flags = VSL_KEY_PARAM_LABEL | VSL_KEY_PARAM_POW_DIFFICULTY |
                       VSL_KEY_PARAM_LAST_PUBKEY_SEND_TIME |
                       VSL_KEY_PARAM_ENABLED | VSL_KEY_PARAM_DECOY;
        params.label = label;
        params.pow_per_byte = 2000;
        params.pow_extra_bytes = 3000;
        params.last_pubkey_send_time = 1700000123;
        params.enabled = false;
        params.decoy = true;
        if (with_private) {
                params.flags |= VSL_KEY_PARAM_PRIVATE_KEYS;
                params.private_signing_key = private_signing.data();
                params.private_encryption_key = private_encryption.data();
        } else {
                vsl_ecc_make_pub_key_bin(ecc, private_signing.data(),
                                         public_signing);
                vsl_ecc_make_pub_key_bin(ecc, private_encryption.data(),
                                         public_encryption);
                params.flags |= VSL_KEY_PARAM_PUBLIC_KEYS;
                params.public_signing_key = public_signing;
                params.public_encryption_key = public_encryption;
        }
        return vsl_key_ptr(vsl_key_new(ecc, &params));
}

// Collects what the callback writes to a stdio stream. The callback must leave the stream open,
// since it is checked and closed here.
std::string vsl_test_write_string(const std::function<void(FILE *)> &write)
{
        char *data = nullptr;
        size_t size = 0;
        FILE *file = open_memstream(&data, &size);
        EXPECT_NE(file, nullptr);
        if (!file)
                return "";
        write(file);
        // The error state must be read before fclose() ends the stream. The close must in turn
        // come before data and size are used, since open_memstream() only guarantees them after a
        // flush or close. Passing the size keeps embedded zero bytes, and the buffer is the
        // caller's to free.
        EXPECT_FALSE(ferror(file));
        fclose(file);
        std::string text(data, size);
        free(data);
        return text;
}

std::string vsl_test_render_message(time_t timestamp, const vsl_key *from_key,
                                    const char *from_address,
                                    const vsl_key *to_key, const vsl_blob *blob)
{
        std::string result = vsl_test_write_string([&](FILE *out) {
                vsl_save_message(timestamp, from_key, from_address, to_key,
                                 blob, out);
        });
        EXPECT_FALSE(result.empty());
        return result;
}

// Builds the decrypted form of a version 4, stream 1 broadcast around the given message. The two
// 64-byte public keys are filler, taken from the halves of one array.
vsl_blob_ptr vsl_test_broadcast_plaintext(uint64_t encoding,
                                          const std::string &message)
{
        uint8_t keys[128];
        memset(keys, 0x11, sizeof keys);
        vsl_proto_decrypted_broadcast b = {};
        b.sender_address_version = 4;
        b.sender_stream_number = 1;
        b.sender_signing_key = keys;
        b.sender_encryption_key = keys + 64;
        b.pow_per_byte = VSL_PROTO_DEFAULT_DIFFICULTY;
        b.pow_extra_bytes = VSL_PROTO_DEFAULT_DIFFICULTY;
        b.encoding = encoding;
        b.message = reinterpret_cast<const uint8_t *>(message.data());
        b.message_length = message.size();
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_add_broadcast_plaintext(&buf, &b);
        // A length of 2 and then two bytes follow the encoded broadcast. The count is given
        // explicitly because the second byte is zero.
        vsl_proto_add_var_int(&buf, 2);
        vsl_buffer_append(&buf, "\x30\x00", 2);
        // The blob is made before the buffer is destroyed, because it is built from the buffer's
        // data.
        vsl_blob_ptr blob(vsl_blob_new(buf.data, buf.length));
        vsl_buffer_destroy(&buf);
        return blob;
}

std::string vsl_test_render_broadcast(time_t timestamp, const vsl_key *from_key,
                                      const char *from_address,
                                      const char *list_label,
                                      const vsl_blob *plaintext)
{
        std::string result = vsl_test_write_string([&](FILE *out) {
                vsl_save_broadcast(timestamp, from_key, from_address,
                                   list_label, plaintext, out);
        });
        EXPECT_FALSE(result.empty());
        return result;
}

// Returning converts the local array to a std::string, so no pointer to the stack escapes.
std::string vsl_test_address_text(const vsl_address *address)
{
        char text[VSL_ADDRESS_MAX_LENGTH];
        vsl_address_encode(address, text);
        return text;
}

// A file that cannot be opened reads as an empty string, with no test failure, so callers cannot
// tell it from an empty file. Binary mode keeps the bytes as they are.
std::string vsl_test_read_file(const std::string &path)
{
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
}

void vsl_test_write_file(const std::string &path, const std::string &data)
{
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << data;
        // Closing explicitly flushes the buffered data, so a late write error shows in fail(). The
        // destructor would drop it silently.
        out.close();
        EXPECT_FALSE(out.fail()) << path;
}

// Advances by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa". An empty search text matches at each position including the end, giving the length plus
// one.
int vsl_test_count(const std::string &text, const std::string &what)
{
        int n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos;
             pos = text.find(what, pos + 1))
                n++;
        return n;
}

// The listing includes the descriptor the iterator itself holds open, so the result suits
// comparing two counts, not reading as an exact total. An unreadable directory gives 0.
size_t vsl_test_count_open_fds()
{
        std::error_code ec;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
             !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
                n++;
        return n;
}

// Lowers the soft limit so that about spare more descriptors can be opened. The previous limits go
// to old for the caller to restore, which works without privileges because the hard limit is
// unchanged.
bool vsl_test_allow_more_fds(int spare, rlimit *old)
{
        if (getrlimit(RLIMIT_NOFILE, old) != 0)
                return false;
        // dup() returns the lowest free number and needs descriptor 0 to be open. The limit is one
        // above the highest number allowed: with 7 free and a spare of 3 it becomes 10, leaving 7,
        // 8 and 9. Descriptors already open in that range use up part of the spare.
        int lowest_free = dup(0);
        if (lowest_free < 0)
                return false;
        close(lowest_free);
        rlimit low = *old;
        low.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
        return setrlimit(RLIMIT_NOFILE, &low) == 0;
}

// Waits up to two seconds of real time for the pause to begin, and returns false with the clock
// untouched if it does not. The clock should be the one installed on the context that times the
// pause, or moving it has no effect there.
bool vsl_test_run_accept_pauses(vsl_test_clock &clock,
                                const vsl_socket_accept_pause &pause,
                                const std::function<void()> &settle)
{
        if (!vsl_test_run_until(
                nullptr, [&] { return vsl_socket_accept_pause_active(&pause); },
                2000))
                return false;
        for (int i = 0; i < 3; i++) {
                // Monotonic time is in microseconds, hence the factor of 1000. Each round moves it
                // by one full pause and then lets the caller's settle() process what became due.
                // Wall time stays put.
                clock.monotonic += VSL_SOCKET_ACCEPT_PAUSE_MS * 1000ull;
                settle();
        }
        return true;
}

// Appends the low size bytes, highest first: 0x1234 with size 2 gives 0x12, 0x34. Higher bytes are
// dropped without notice, and size must not exceed 8, since a shift by 64 or more is undefined.
void vsl_test_append_be(std::vector<uint8_t> &out, uint64_t value, int size)
{
        for (int i = size - 1; i >= 0; i--)
                out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void vsl_test_append_var_int(std::vector<uint8_t> &out, uint64_t value)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_add_var_int(&buf, value);
        out.insert(out.end(), buf.data, buf.data + buf.length);
        vsl_buffer_destroy(&buf);
}

// Returns just the encoded header, with a nonce of 0 and no proof of work done. Tests append the
// object's payload to it.
std::vector<uint8_t> vsl_test_object_header(int64_t expires, uint32_t type,
                                            uint64_t version, uint64_t stream)
{
        vsl_proto_object_header header = {
            .nonce = 0,
            .expires_time = expires,
            .type = type,
            .version = version,
            .stream = stream,
        };
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_proto_add_object_header(&buf, &header);
        std::vector<uint8_t> o(buf.data, buf.data + buf.length);
        vsl_buffer_destroy(&buf);
        return o;
}

// The payload must go between the begin and end calls, which frame it. The string is built with an
// explicit length, so zero bytes in the frame survive.
std::string vsl_test_ipc_frame(const char *name, uint32_t request_id,
                               const std::string &payload)
{
        vsl_buffer buf;
        vsl_buffer_init(&buf);
        vsl_ipc_proto_begin_command(&buf, name, request_id);
        vsl_buffer_append(&buf, payload.data(), payload.size());
        vsl_ipc_proto_end_command(&buf, 0);
        std::string result(reinterpret_cast<char *>(buf.data), buf.length);
        vsl_buffer_destroy(&buf);
        return result;
}

// A sample keys file with settings, addresses and a section of unknown name whose keys and values
// contain comment characters. The entry labelled mistyped has the first address's signing key with
// only the last character changed. This is no format string, so "%%c" keeps both percent signs.
// The string is built during dynamic initialization, so static initializers in other source files
// must not rely on it.
const std::string vsl_test_reference_keys_file =
    "[bitmessagesettings]\n"
    "settingsversion = 10\n"
    "port = 8444\n"
    "timeformat = %%c\n"
    "blackwhitelist = black\n"
    "startonlogon = false\n"
    "minimizetotray = false\n"
    "showtraynotifications = true\n"
    "startintray = false\n"
    "socksproxytype = SOCKS5\n"
    "sockshostname = localhost\n"
    "socksport = 9050\n"
    "socksauthentication = false\n"
    "sockslisten = false\n"
    "socksusername = \n"
    "sockspassword = \n"
    "keysencrypted = false\n"
    "messagesencrypted = false\n"
    "defaultnoncetrialsperbyte = 1000\n"
    "defaultpayloadlengthextrabytes = 1000\n"
    "minimizeonclose = false\n"
    "maxacceptablenoncetrialsperbyte = 20000000000\n"
    "maxacceptablepayloadlengthextrabytes = 20000000000\n"
    "userlocale = system\n"
    "useidenticons = True\n"
    "identiconsuffix = qdVhKm0gSkVb\n"
    "replybelow = False\n"
    "maxdownloadrate = 0\n"
    "maxuploadrate = 0\n"
    "maxoutboundconnections = 8\n"
    "ttl = 367200\n"
    "stopresendingafterxdays = \n"
    "stopresendingafterxmonths = \n"
    "namecoinrpctype = namecoind\n"
    "namecoinrpchost = localhost\n"
    "namecoinrpcport = 8336\n"
    "sendoutgoingconnections = True\n"
    "onionhostname = \n"
    "onionport = 8444\n"
    "onionbindip = 127.0.0.1\n"
    "hidetrayconnectionnotifications = false\n"
    "trayonclose = false\n"
    "willinglysendtoimportantlisting = True\n"
    "apienabled = false\n"
    "apiport = 8442\n"
    "apiinterface = 127.0.0.1\n"
    "\n"
    "[BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY]\n"
    "label = [chan] bitmessage\n"
    "enabled = true\n"
    "decoy = false\n"
    "chan = true\n"
    "noncetrialsperbyte = 1000\n"
    "payloadlengthextrabytes = 1000\n"
    "privsigningkey = 5K42shDERM5g7Kbi3JT5vsAWpXMqRhWZpX835M2pdSoqQQpJMYm\n"
    "privencryptionkey = 5HwugVWm31gnxtoYcvcK7oywH2ezYTh6Y4tzRxsndAeMi6NHqpA\n"
    "lastpubkeysendtime = 1700000000\n"
    "\n"
    "[unknown section]\n"
    "seed = host=a;b #c\n"
    "# = not a comment here\n"
    "; = nor here\n"
    "\n"
    "[BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ]\n"
    "label = mistyped\n"
    "privsigningkey = 5K42shDERM5g7Kbi3JT5vsAWpXMqRhWZpX835M2pdSoqQQpJMYX\n"
    "privencryptionkey = 5HwugVWm31gnxtoYcvcK7oywH2ezYTh6Y4tzRxsndAeMi6NHqpA\n"
    "\n"
    "[BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5]\n"
    "label = list\n"
    "enabled = false\n"
    "decoy = false\n"
    "noncetrialsperbyte = 2000\n"
    "payloadlengthextrabytes = 3000\n"
    "privsigningkey = 5JwPKmYdPHNbaGvtdJ8K3Ho3tLeQDCX6t9ukM9XbGiPcMaCWbk2\n"
    "privencryptionkey = 5JPLVsDSikx9DbhCE9twsToDQErszjmiRZiCQUNcXVzwQKffwzS\n"
    "lastpubkeysendtime = 0\n"
    "mailinglist = false\n"
    "mailinglistname = \n"
    "\n"
    // The same address again, in vossel's own order and with a field of
    // its own: a copy the user made.
    "[BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5]\n"
    "label = list again\n"
    "noncetrialsperbyte = 1000\n"
    "payloadlengthextrabytes = 1000\n"
    "privsigningkey = 5JwPKmYdPHNbaGvtdJ8K3Ho3tLeQDCX6t9ukM9XbGiPcMaCWbk2\n"
    "privencryptionkey = 5JPLVsDSikx9DbhCE9twsToDQErszjmiRZiCQUNcXVzwQKffwzS\n"
    "lastpubkeysendtime = 0\n"
    "enabled = true\n"
    "decoy = false\n"
    "note = second copy\n"
    "\n";
