#include "vsl-store.h"

#include "vsl-address.h"
#include "vsl-buffer.h"
#include "vsl-file-error.h"
#include "vsl-key.h"
#include "vsl-list.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-mkdir.h"
#include "vsl-proto.h"
#include "vsl-save-message.h"
#include "vsl-slice.h"
#include "vsl-util.h"
#include "vsl-worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/crypto.h>

const vsl_error_domain vsl_store_error = {0};

namespace
{

constexpr size_t HASH_SIZE = 32;
// An object expired this long ago is deleted at start-up rather than
// announced again.
constexpr int64_t EXPIRED_DELETE_AGE = 21599;
// What start-up reads of an object file: up to its expiry time's end, and
// up to its type's end.
constexpr size_t OBJECT_EXPIRY_HEADER_SIZE = VSL_PROTO_OBJECT_TYPE_OFFSET;
constexpr size_t OBJECT_TYPE_HEADER_SIZE = VSL_PROTO_OBJECT_FIXED_SIZE;

enum vsl_store_task_type {
        VSL_STORE_TASK_TYPE_SAVE_BLOB = 0,
        VSL_STORE_TASK_TYPE_LOAD_BLOB = 1,
        VSL_STORE_TASK_TYPE_SAVE_ADDR_LIST = 2,
        VSL_STORE_TASK_TYPE_SAVE_KEYS = 3,
        VSL_STORE_TASK_TYPE_SAVE_OUTGOINGS = 4,
        VSL_STORE_TASK_TYPE_SAVE_MESSAGE = 5,
        VSL_STORE_TASK_TYPE_SAVE_MESSAGE_CONTENT = 6,
        VSL_STORE_TASK_TYPE_LOAD_MESSAGE_CONTENT = 7,
        VSL_STORE_TASK_TYPE_DELETE_MESSAGE_CONTENT = 8,
        VSL_STORE_TASK_TYPE_DELETE_OBJECT = 9,
        VSL_STORE_TASK_TYPE_FLUSH = 10,
        VSL_STORE_TASK_TYPE_ADD_RECEIVED = 11,
        VSL_STORE_TASK_TYPE_REMOVE_RECEIVED = 12,
        VSL_STORE_TASK_TYPE_FORGET_KEY_SECTION = 13,
        VSL_STORE_TASK_TYPE_SAVE_SUBSCRIPTIONS = 14,
};

// What a SAVE_MESSAGE task renders.
enum mail_kind {
        // A received message (vsl_save_message).
        MAIL_KIND_MESSAGE = 0,
        // A delivery notice: from_address is the recipient, to_key the
        // sender, blob the subject.
        MAIL_KIND_NOTICE = 1,
        // A received broadcast: from_address is the broadcaster, to_key
        // null, blob the plaintext.
        MAIL_KIND_BROADCAST = 2,
};

struct received_entry {
        uint8_t hash[HASH_SIZE];
        int64_t expires_time;
        vsl_store_received_state state;
        // Delivered, acknowledged and taken off the list, but still written
        // as delivered while its object file is not older than the list on
        // disk (see write_received). object_mtime is that file's time.
        bool finished;
        timespec object_mtime;
};

} // namespace

struct vsl_store_task {
        vsl_list link;
        vsl_store_task_type type;
        // Whoever waits for the outcome, with a reference; null when nobody
        // does. A load or flush whose cookie was cancelled is skipped, a
        // write is carried out all the same.
        vsl_store_cookie *cookie;
        union {
                struct {
                        uint8_t hash[HASH_SIZE];
                        vsl_blob *blob;
                } save_blob;
                struct {
                        uint8_t hash[HASH_SIZE];
                } load_blob;
                struct {
                        vsl_store_addr *addrs;
                        size_t n_addrs;
                } save_addr_list;
                struct {
                        vsl_key **keys;
                        size_t n_keys;
                } save_keys;
                struct {
                        vsl_blob *blob;
                } save_outgoings;
                struct {
                        int64_t timestamp;
                        vsl_key *from_key;
                        char from_address[VSL_ADDRESS_MAX_LENGTH];
                        vsl_key *to_key;
                        vsl_blob *blob;
                        // The received object to mark delivered.
                        bool has_hash;
                        uint8_t hash[HASH_SIZE];
                        mail_kind kind;
                        // A notice's email.
                        uint64_t email_id;
                        // A broadcast's subscription label, owned.
                        char *list_label;
                        // The "BM-" text of the list whose folder the mail
                        // goes into; empty for the maildir itself.
                        char folder[VSL_ADDRESS_MAX_LENGTH];
                } save_message;
                struct {
                        uint64_t id;
                        vsl_blob *blob;
                } save_message_content;
                struct {
                        uint64_t id;
                } load_message_content;
                struct {
                        uint64_t id;
                } delete_message_content;
                struct {
                        uint8_t hash[HASH_SIZE];
                } delete_object;
                struct {
                        uint8_t hash[HASH_SIZE];
                        int64_t expires_time;
                } add_received;
                struct {
                        uint8_t hash[HASH_SIZE];
                } remove_received;
                struct {
                        vsl_address address;
                } forget_key_section;
                struct {
                        // Their labels are vsl_strdup copies.
                        vsl_store_subscription *subscriptions;
                        size_t n;
                } save_subscriptions;
        };
};

// The handle of a pending load, write or flush. Exactly one of func and
// write_func is set. References: the caller's, and its task's until the
// store thread is done with the task.
struct vsl_store_cookie {
        vsl_worker_request request;
        vsl_store *store;
        vsl_blob *blob;   // a load's result, once posted
        vsl_error *error; // a write's failure, once posted
        vsl_store_load_callback func;
        vsl_store_write_callback write_func;
        void *user_data;
};

struct vsl_store {
        // The data directory followed by the name being built; the first
        // directory_len bytes are the directory. Owned by the store thread
        // once it runs, by the start-up readers before.
        vsl_buffer filename_buf;
        vsl_buffer tmp_buf;
        int directory_len;
        vsl_buffer maildir_buf;
        int maildir_len;
        // List mail goes into a Maildir++ folder per list. Set before start.
        bool list_folders;

        // Its mutex guards queue, both allocators and the cookies.
        vsl_worker worker;
        // Signalled when a task is queued and when the thread must quit.
        std::condition_variable cond;

        pthread_t thread;
        bool started;

        // Of vsl_store_task, oldest first.
        vsl_list queue;
        vsl_slice_allocator allocator;
        vsl_slice_allocator cookie_allocator;
        // Store thread only.
        uint32_t num_stored_messages;

        // The entries of "received.dat", read on first use. Owned like the
        // path buffers.
        std::vector<received_entry> received;
        bool received_loaded;
        // The file lags behind the entries (a removal, a deferred
        // addition or a failed write).
        bool received_dirty;
        // Additions queued and not yet carried out. Written by both
        // threads, read by the store thread without the mutex: a stale
        // value only moves a write to the next addition.
        std::atomic<int> queued_received_additions;
        // The modification time of "received.dat" as it is on disk, once
        // read or written. Every msg or broadcast object saved before it is
        // listed in the file or done with, because the keyring's addition is
        // queued ahead of the network's save; an unlisted one that is not older
        // was saved after the last write, and a stop came before its listing.
        timespec received_mtime;
        bool received_mtime_known;

        // The sections of "keys.dat" in file order, and whether a file of
        // that name, of "outgoing-messages.dat" or of "subscriptions.dat"
        // was there but could not be read whole. Filled by the start-up
        // readers, then the store thread's: starting the thread orders the
        // two.
        std::vector<vsl_load_keys_kept_section> kept_key_sections;
        bool keys_file_unread;
        bool outgoings_file_unread;
        bool subscriptions_file_unread;
};

namespace
{

vsl_store *default_store;

vsl_store *get_store(vsl_store *store)
{
        if (store)
                return store;
        if (!default_store)
                vsl_fatal("default store is missing");
        return default_store;
}

void strip_trailing_slashes(vsl_buffer *buffer)
{
        while (buffer->length > 1 && buffer->data[buffer->length - 1] == '/')
                buffer->length--;
}

void append_cwd(vsl_buffer *buffer)
{
        size_t free_space = 32;

        while (true) {
                vsl_buffer_ensure_size(buffer, buffer->length + free_space);
                char *start =
                    reinterpret_cast<char *>(buffer->data) + buffer->length;
                if (getcwd(start, free_space)) {
                        vsl_buffer_set_length(buffer,
                                              buffer->length + strlen(start));
                        vsl_buffer_append_c(buffer, '/');
                        return;
                }
                // Any other failure leaves the path relative.
                if (errno != ERANGE)
                        return;
                free_space *= 2;
        }
}

void append_absolute_path(vsl_buffer *buffer, const char *path)
{
        if (path[0] != '/')
                append_cwd(buffer);
        vsl_buffer_append_string(buffer, path);
        strip_trailing_slashes(buffer);
}

// Appends $HOME, without its trailing slashes, and then suffix.
bool append_home(vsl_buffer *buf, int code, const char *unset_message,
                 const char *suffix, vsl_error **error)
{
        const char *home = getenv("HOME");
        if (!home) {
                vsl_set_error(error, &vsl_store_error, code, "%s",
                              unset_message);
                return false;
        }
        if (home[0] != '/') {
                vsl_set_error(error, &vsl_store_error, code,
                              "The HOME path is not absolute");
                return false;
        }
        vsl_buffer_append_string(buf, home);
        strip_trailing_slashes(buf);
        vsl_buffer_append_string(buf, suffix);
        return true;
}

// Creates a directory that only its user may enter; an existing directory
// is taken as it is. Then checks that this process may write into it: a
// daemon that cannot would say yes to keys and emails it cannot keep.
bool make_private_directory(const char *path, vsl_error **error)
{
        return vsl_mkdir_private(path, error) &&
               vsl_mkdir_check_writable(path, error);
}

// Creates the directories above path (up to its last '/'), with ordinary
// permissions.
bool make_parent_directories(std::string_view path, vsl_error **error)
{
        size_t slash = path.rfind('/');
        if (slash == std::string_view::npos || slash == 0)
                return true;

        vsl_buffer parent;
        vsl_buffer_init(&parent);
        vsl_buffer_append(&parent, path.data(), slash);
        bool ok = vsl_mkdir_hierarchy(&parent, error);
        vsl_buffer_destroy(&parent);
        return ok;
}

bool init_store_directory(vsl_store *store, const char *store_directory,
                          vsl_error **error)
{
        vsl_buffer *buf = &store->filename_buf;

        if (store_directory) {
                append_absolute_path(buf, store_directory);
                vsl_buffer_append_c(buf, '/');
        } else if (const char *data_home = getenv("XDG_DATA_HOME")) {
                if (data_home[0] != '/') {
                        vsl_set_error(error, &vsl_store_error,
                                      VSL_STORE_ERROR_INVALID_STORE_DIRECTORY,
                                      "The XDG_DATA_HOME path is not absolute");
                        return false;
                }
                vsl_buffer_append_string(buf, data_home);
                strip_trailing_slashes(buf);
                vsl_buffer_append_string(buf, "/vossel/");
        } else if (!append_home(buf, VSL_STORE_ERROR_INVALID_STORE_DIRECTORY,
                                "Neither XDG_DATA_HOME nor HOME is set",
                                "/.local/share/vossel/", error)) {
                return false;
        }

        store->directory_len = static_cast<int>(buf->length);

        // Parents get ordinary permissions; the data directory and the two
        // below it are the user's alone, since even the names of their
        // files tell how many emails wait and which objects are kept. The
        // directory is named without its slash, as messages show it.
        std::string dir(reinterpret_cast<const char *>(buf->data),
                        store->directory_len - 1);
        if (!make_parent_directories(dir, error))
                return false;

        for (const char *sub : {"", "/objects", "/outgoing"}) {
                if (!make_private_directory((dir + sub).c_str(), error))
                        return false;
        }

        // Read at start-up and later replaced whole: one that this user
        // cannot read (root's, from before the daemon switched user first)
        // would be taken as empty and then overwritten.
        for (const char *name :
             {"/keys.dat", "/outgoing-messages.dat", "/subscriptions.dat"}) {
                std::string path = dir + name;
                if (access(path.c_str(), R_OK) == -1 && errno != ENOENT) {
                        int errnum = errno;
                        vsl_file_error_set(error, errnum, "Cannot read %s: %s",
                                           path.c_str(), strerror(errnum));
                        return false;
                }
        }

        return true;
}

bool init_maildir(vsl_store *store, const char *maildir, vsl_error **error)
{
        vsl_buffer *buf = &store->maildir_buf;

        if (maildir) {
                append_absolute_path(buf, maildir);
                vsl_buffer_append_c(buf, '/');
        } else if (!append_home(buf, VSL_STORE_ERROR_INVALID_MAILDIR,
                                "HOME is not set", "/.maildir/", error)) {
                return false;
        }

        store->maildir_len = static_cast<int>(buf->length);

        // Parents of the maildir get ordinary permissions; the maildir and
        // its three subdirectories are the user's alone.
        std::string path(reinterpret_cast<const char *>(buf->data),
                         store->maildir_len - 1);
        if (!make_parent_directories(path, error))
                return false;

        if (!path.empty() && !make_private_directory(path.c_str(), error))
                return false;

        for (const char *sub : {"/new", "/tmp", "/cur"}) {
                if (!make_private_directory((path + sub).c_str(), error))
                        return false;
        }

        return true;
}

// Path building, all into filename_buf.

const char *set_filename(vsl_store *store, const char *name)
{
        vsl_buffer_set_length(&store->filename_buf, store->directory_len);
        vsl_buffer_append_string(&store->filename_buf, name);
        return vsl_buffer_c_str(&store->filename_buf);
}

const char *set_hash_filename(vsl_store *store, const uint8_t *hash,
                              const char *suffix)
{
        set_filename(store, "objects/");
        char hex[HASH_SIZE * 2 + 1];
        vsl_hex_encode(hash, HASH_SIZE, hex);
        vsl_buffer_append_string(&store->filename_buf, hex);
        vsl_buffer_append_string(&store->filename_buf, suffix);
        return vsl_buffer_c_str(&store->filename_buf);
}

const char *set_message_content_filename(vsl_store *store, uint64_t id,
                                         const char *suffix)
{
        set_filename(store, "outgoing/");
        vsl_buffer_append_printf(&store->filename_buf, "%016lx%s",
                                 static_cast<unsigned long>(id), suffix);
        return vsl_buffer_c_str(&store->filename_buf);
}

// Safe replacement of files.

// Logs a failed write and hands it on to whoever waits for it (error may
// be null): both get the same text, which names the file and the
// system's reason.
[[gnu::format(printf, 3, 4)]] void write_failed(vsl_error **error, int errnum,
                                                const char *format, ...)
{
        vsl_error *failure = nullptr;
        va_list ap;
        va_start(ap, format);
        vsl_set_error_va_list(&failure, &vsl_file_error,
                              vsl_file_error_from_errno(errnum), format, ap);
        va_end(ap);
        vsl_log("%s", failure->message);
        vsl_error_propagate(error, failure);
}

// Makes a finished rename survive a crash. A directory that cannot be
// opened is let pass: it has shown up in other errors already, and the new
// file is complete under its name. A failed sync is reported, since the
// rename may then be lost, and whoever waits for the write must not hear
// that it is on disk.
bool sync_directory_of(const char *path, vsl_error **error)
{
        const char *slash = strrchr(path, '/');
        if (!slash)
                return true;
        std::string dir(path, slash == path ? 1 : slash - path);
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd == -1)
                return true;
        bool ok = fsync(fd) == 0;
        if (!ok) {
                int errnum = errno;
                write_failed(error, errnum, "Error syncing %s: %s", dir.c_str(),
                             strerror(errnum));
        }
        vsl_close(fd);
        return ok;
}

// Moves filename_buf (a name ending in ".tmp") over the name without it.
// On failure the temporary file is deleted so that the previous file is
// what stays.
bool rename_tmp_file(vsl_store *store, vsl_error **error)
{
        const char *source = vsl_buffer_c_str(&store->filename_buf);

        vsl_buffer_set_length(&store->tmp_buf, 0);
        vsl_buffer_append(&store->tmp_buf, store->filename_buf.data,
                          store->filename_buf.length - 4);
        const char *target = vsl_buffer_c_str(&store->tmp_buf);

        if (rename(source, target) == -1) {
                int errnum = errno;
                write_failed(error, errnum, "Error renaming %s to %s: %s",
                             source, target, strerror(errnum));
                unlink(source);
                return false;
        }

        return true;
}

FILE *open_sensitive_file(const char *filename, vsl_error **error)
{
        // A leftover temporary file could carry wider permissions, or be a
        // link to somewhere else: start from a fresh file that only the
        // user can read.
        unlink(filename);
        int fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd == -1) {
                int errnum = errno;
                write_failed(error, errnum, "Error opening %s: %s", filename,
                             strerror(errnum));
                return nullptr;
        }

        FILE *file = fdopen(fd, "w");
        if (!file) {
                int errnum = errno;
                write_failed(error, errnum, "Error opening %s: %s", filename,
                             strerror(errnum));
                vsl_close(fd);
                unlink(filename);
        }
        return file;
}

// Puts the stream's data on disk and closes it. Returns 0, or the errno of
// the first failure; a failed write earlier on leaves the stream's error
// flag, which counts too.
int sync_and_close(FILE *file)
{
        int errnum = 0;

        if (fflush(file) == EOF || ferror(file))
                errnum = errno ? errno : EIO;
        else if (fdatasync(fileno(file)) == -1)
                errnum = errno;

        if (fclose(file) == EOF && errnum == 0)
                errnum = errno;
        return errnum;
}

// Flushes, syncs and closes the temporary file in filename_buf, then
// renames it over its final name. Before the rename the data must be on
// disk: otherwise a crash could leave an empty file under the final name
// where a complete old one used to be. error_format takes the path and the
// system's error text. The stream is closed in every case.
bool finish_tmp_file(vsl_store *store, FILE *file, const char *error_format,
                     bool sync_dir, vsl_error **error)
{
        const char *filename = vsl_buffer_c_str(&store->filename_buf);
        int errnum = sync_and_close(file);

        if (errnum) {
                write_failed(error, errnum, error_format, filename,
                             strerror(errnum));
                unlink(filename);
                return false;
        }

        if (!rename_tmp_file(store, error))
                return false;

        return !sync_dir ||
               sync_directory_of(vsl_buffer_c_str(&store->tmp_buf), error);
}

// Writes a blob through a temporary file. filename_buf holds the final path
// followed by ".tmp".
bool save_blob_file(vsl_store *store, FILE *file, const vsl_blob *blob,
                    bool sync_dir, vsl_error **error)
{
        const char *filename = vsl_buffer_c_str(&store->filename_buf);

        errno = 0;
        if (fwrite(blob->data, 1, blob->size, file) != blob->size) {
                int errnum = errno ? errno : EIO;
                write_failed(error, errnum, "Error writing %s: %s", filename,
                             strerror(errnum));
                fclose(file);
                unlink(filename);
                return false;
        }

        return finish_tmp_file(store, file, "Error writing %s: %s", sync_dir,
                               error);
}

// Reading.

bool read_all(const char *filename, uint8_t *data, size_t size, int fd)
{
        size_t got = 0;

        while (got < size) {
                ssize_t n = read(fd, data + got, size - got);
                if (n > 0) {
                        got += n;
                } else if (n == 0) {
                        vsl_log("The object file %s is too short", filename);
                        return false;
                } else if (errno != EINTR) {
                        vsl_log("Error reading %s: %s", filename,
                                strerror(errno));
                        return false;
                }
        }

        return true;
}

vsl_blob *load_blob_from_file(const char *filename, int fd)
{
        struct stat st;

        if (fstat(fd, &st) == -1) {
                vsl_log("Error getting info for %s", filename);
                return nullptr;
        }

        vsl_blob *blob = vsl_blob_new(nullptr, st.st_size);
        if (!read_all(filename, blob->data, blob->size, fd)) {
                vsl_blob_unref(blob);
                return nullptr;
        }
        return blob;
}

// Opens a file of the data directory that is read whole, or returns -1
// after logging error_format with the path and the reason (a missing file
// silently when missing_ok). O_NONBLOCK lets the open of a FIFO, or of a
// link to one, return at once: a plain open would wait for a writer that
// never comes, and hang start-up or the store thread for good. Reads of
// regular files ignore the flag.
int open_nonblocking(const char *filename, const char *error_format,
                     bool missing_ok)
{
        constexpr int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
        int fd = open(filename, flags | O_NONBLOCK);
        // The flag also turns the wait for another holder's lease into
        // EWOULDBLOCK. Only regular files carry leases, so that wait is a
        // short one and is taken as any reader would.
        if (fd == -1 && errno == EWOULDBLOCK)
                fd = open(filename, flags);
        if (fd == -1) {
                int errnum = errno;
                if (errnum == ENOENT && missing_ok)
                        return -1;
                // A socket cannot be opened at all.
                vsl_log(error_format, filename,
                        errnum == ENXIO ? "not a regular file"
                                        : strerror(errnum));
        }
        return fd;
}

// Only regular files are data of ours: a FIFO, a directory or a device is
// refused with a message that says so, rather than read as garbage or
// reported as too short. Closes fd when it is not one.
bool check_regular_file(const char *filename, int fd, const char *error_format)
{
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                return true;
        vsl_log(error_format, filename, "not a regular file");
        vsl_close(fd);
        return false;
}

int open_regular_file(const char *filename, const char *error_format,
                      bool missing_ok)
{
        int fd = open_nonblocking(filename, error_format, missing_ok);
        if (fd == -1 || !check_regular_file(filename, fd, error_format))
                return -1;
        return fd;
}

vsl_blob *load_file(const char *filename)
{
        int fd = open_regular_file(filename, "Error opening %s: %s", false);
        if (fd == -1)
                return nullptr;

        vsl_blob *blob = load_blob_from_file(filename, fd);
        vsl_close(fd);
        return blob;
}

// Handlers, on the store thread.

void handle_save_blob(vsl_store *store, const uint8_t *hash,
                      const vsl_blob *blob)
{
        const char *filename = set_hash_filename(store, hash, ".tmp");
        FILE *file = fopen(filename, "wbe");
        if (!file) {
                vsl_log("Error opening %s: %s", filename, strerror(errno));
                return;
        }
        // Objects come back from the network; losing the latest rename in a
        // crash costs nothing, so the directory is not synced for each one.
        save_blob_file(store, file, blob, false, nullptr);
}

void handle_delete_object(vsl_store *store, const uint8_t *hash)
{
        const char *filename = set_hash_filename(store, hash, "");
        if (unlink(filename) == -1)
                vsl_log("Error deleting %s: %s", filename, strerror(errno));
}

bool handle_save_message_content(vsl_store *store, uint64_t id,
                                 const vsl_blob *blob, vsl_error **error)
{
        const char *filename = set_message_content_filename(store, id, ".tmp");
        FILE *file = open_sensitive_file(filename, error);
        return file && save_blob_file(store, file, blob, true, error);
}

void handle_delete_message_content(vsl_store *store, uint64_t id)
{
        const char *filename = set_message_content_filename(store, id, "");
        if (unlink(filename) == -1)
                vsl_log("Error deleting \u201c%s\u201d: %s", filename,
                        strerror(errno));
}

void write_address_list_line(FILE *file, const vsl_store_addr *addr)
{
        char *text = vsl_netaddress_to_string(&addr->address);
        fprintf(file, "%li,%u,%lu,%s\n", static_cast<long>(addr->timestamp),
                addr->stream, static_cast<unsigned long>(addr->services), text);
        vsl_free(text);
}

void handle_save_addr_list(vsl_store *store, const vsl_store_addr *addrs,
                           size_t n_addrs)
{
        vsl_log("Saving addr list");

        const char *filename = set_filename(store, "addr-list.txt.tmp");
        FILE *file = fopen(filename, "we");
        if (!file) {
                vsl_log("Error opening %s: %s", filename, strerror(errno));
                return;
        }

        for (size_t i = 0; i < n_addrs; i++)
                write_address_list_line(file, addrs + i);

        finish_tmp_file(store, file, "Error writing to %s: %s", false, nullptr);
}

// A section that did not load (a mistyped value in a hand edit) is written
// back by the next save as it was read, but the user has to learn that a
// key is missing; lines the reader skipped (a comment, say) and values it
// could not use are not written back at all. Keep the file as it was
// beside it, and say so.
void back_up_keys_file(vsl_store *store, FILE *keys_file, bool keys_lost)
{
        FILE *file = open_sensitive_file(
            set_filename(store, "keys.dat.bak.tmp"), nullptr);
        if (!file)
                return;

        // A failed write leaves the stream's error flag, which
        // finish_tmp_file reports.
        rewind(keys_file);
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, keys_file)) > 0)
                fwrite(chunk, 1, got, file);

        if (ferror(keys_file)) {
                vsl_log("Error reading keys.dat: %s", strerror(errno));
                fclose(file);
                unlink(vsl_buffer_c_str(&store->filename_buf));
                return;
        }

        if (!finish_tmp_file(store, file, "Error writing to %s: %s", true,
                             nullptr))
                return;
        if (keys_lost)
                vsl_log("Some keys could not be loaded; the keys file as it "
                        "was is kept in %s",
                        vsl_buffer_c_str(&store->tmp_buf));
        else
                vsl_log("Some lines of the keys file could not be read and "
                        "are not written back; the file as it was is kept in "
                        "%s",
                        vsl_buffer_c_str(&store->tmp_buf));
}

// A file of ours that is there but could not be read whole at start-up
// may hold what is not in memory (keys, messages still to be sent), which
// replacing it would lose: every save of it fails instead.
bool refuse_unread_file(vsl_store *store, bool unread, const char *name,
                        vsl_error **error)
{
        if (!unread)
                return false;
        write_failed(error, EIO,
                     "Not replacing %s: it could not be read when the daemon "
                     "started",
                     set_filename(store, name));
        return true;
}

// Replaces the file `name` of the data directory whole with what write
// puts into an open stream: through a temporary file of the user's alone,
// synced with its directory; refused when the file could not be read at
// start-up (unread).
template <typename Write>
bool replace_file(vsl_store *store, const char *name, bool unread,
                  const Write &write, vsl_error **error)
{
        if (refuse_unread_file(store, unread, name, error))
                return false;

        set_filename(store, name);
        vsl_buffer_append_string(&store->filename_buf, ".tmp");
        FILE *file =
            open_sensitive_file(vsl_buffer_c_str(&store->filename_buf), error);
        if (!file)
                return false;

        write(file);

        return finish_tmp_file(store, file, "Error writing to %s: %s", true,
                               error);
}

bool handle_save_keys(vsl_store *store, vsl_key *const *keys, size_t n_keys,
                      vsl_error **error)
{
        vsl_log("Saving keys");
        return replace_file(
            store, "keys.dat", store->keys_file_unread,
            [&](FILE *file) {
                    vsl_load_keys_write(file, store->kept_key_sections.data(),
                                        store->kept_key_sections.size(), keys,
                                        n_keys);
            },
            error);
}

bool handle_save_outgoings(vsl_store *store, const vsl_blob *blob,
                           vsl_error **error)
{
        vsl_log("Saving outgoing messages");
        return replace_file(
            store, "outgoing-messages.dat", store->outgoings_file_unread,
            [&](FILE *file) {
                    vsl_load_outgoings_write(file, blob->data,
                                             blob->size /
                                                 sizeof(vsl_store_outgoing));
            },
            error);
}

bool handle_save_subscriptions(vsl_store *store,
                               const vsl_store_subscription *subscriptions,
                               size_t n, vsl_error **error)
{
        vsl_log("Saving subscriptions");
        return replace_file(
            store, "subscriptions.dat", store->subscriptions_file_unread,
            [&](FILE *file) {
                    vsl_load_subscriptions_write(file, subscriptions, n);
            },
            error);
}

void cleanse_kept_key_section(vsl_load_keys_kept_section *section)
{
        // The values may be private keys.
        for (auto &property : section->properties)
                OPENSSL_cleanse(property.second.data(), property.second.size());
}

// Held on the store thread once it runs, so that it falls between the
// keys writes queued before and after it.
void handle_forget_key_section(vsl_store *store, const vsl_address *address)
{
        auto of_address = [address](const vsl_load_keys_kept_section &section) {
                return section.has_key &&
                       vsl_address_equal(&section.address, address);
        };
        for (auto &section : store->kept_key_sections) {
                if (of_address(section))
                        cleanse_kept_key_section(&section);
        }
        std::erase_if(store->kept_key_sections, of_address);
}

// Received msg and broadcast objects: "received.dat", one line per object, "%s
// %li %s" with the hash in hex, the expiry time and the state's name.

constexpr const char *received_state_names[] = {"pending", "delivered"};
static_assert(std::size(received_state_names) ==
              VSL_STORE_RECEIVED_STATE_DELIVERED + 1);

FILE *open_for_reading(const char *filename);

bool parse_received_line(char *line, received_entry *entry)
{
        line[strcspn(line, "\n")] = '\0';
        if (strlen(line) < HASH_SIZE * 2 + 1 ||
            !vsl_hex_decode(line, HASH_SIZE, entry->hash) ||
            line[HASH_SIZE * 2] != ' ')
                return false;

        const char *p = line + HASH_SIZE * 2 + 1;
        char *tail;
        errno = 0;
        long long expires_time = strtoll(p, &tail, 10);
        if (errno || tail == p || *tail != ' ')
                return false;

        for (size_t i = 0; i < std::size(received_state_names); i++) {
                if (!strcmp(tail + 1, received_state_names[i])) {
                        entry->expires_time = expires_time;
                        entry->state = static_cast<vsl_store_received_state>(i);
                        return true;
                }
        }
        return false;
}

void load_received(vsl_store *store)
{
        if (store->received_loaded)
                return;
        store->received_loaded = true;

        const char *filename = set_filename(store, "received.dat");
        FILE *file = open_for_reading(filename);
        if (!file)
                return;

        struct stat st;
        if (fstat(fileno(file), &st) == 0) {
                store->received_mtime = st.st_mtim;
                store->received_mtime_known = true;
        }

        int64_t now = vsl_main_context_get_wall_clock(nullptr);
        char line[256];
        int line_number = 0;
        while (fgets(line, sizeof line, file)) {
                line_number++;
                received_entry entry = {};
                if (!parse_received_line(line, &entry)) {
                        vsl_log("Ignoring invalid line %i of %s", line_number,
                                filename);
                        store->received_dirty = true;
                } else if (entry.expires_time < now - EXPIRED_DELETE_AGE) {
                        store->received_dirty = true;
                } else {
                        store->received.push_back(entry);
                }
        }
        fclose(file);
}

bool older_than(const timespec &a, const timespec &b)
{
        return a.tv_sec < b.tv_sec ||
               (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The written list's time, read back from the open file once all of it is
// out. A clock that went back would make it older than the list it
// replaces, and older objects would look saved after it: it is set to that
// list's time instead. false when the time cannot be had.
bool stamp_received(vsl_store *store, FILE *file, timespec *mtime)
{
        struct stat st;
        if (fflush(file) == EOF || fstat(fileno(file), &st) == -1)
                return false;
        *mtime = st.st_mtim;
        if (!store->received_mtime_known ||
            !older_than(*mtime, store->received_mtime))
                return true;
        const timespec times[2] = {{0, UTIME_OMIT}, store->received_mtime};
        if (futimens(fileno(file), times) == -1)
                return false;
        *mtime = store->received_mtime;
        return true;
}

// Store thread only. Failures are logged; the entries stay marked as not
// written.
void write_received(vsl_store *store)
{
        // A finished delivery whose object is not older than the list on
        // disk may have been saved in the same tick of the file system's
        // clock as that list's last write. Dropped now, it would look
        // saved after the list at the next start and be delivered again;
        // so it stays listed as delivered (which costs a decryption at the
        // next start at most) until a list newer than its object is on
        // disk.
        std::erase_if(store->received, [store](const received_entry &entry) {
                return entry.finished && store->received_mtime_known &&
                       older_than(entry.object_mtime, store->received_mtime);
        });

        store->received_dirty = true;
        FILE *file = open_sensitive_file(
            set_filename(store, "received.dat.tmp"), nullptr);
        if (!file)
                return;

        char hex[HASH_SIZE * 2 + 1];
        for (const received_entry &entry : store->received) {
                vsl_hex_encode(entry.hash, HASH_SIZE, hex);
                fprintf(file, "%s %li %s\n", hex,
                        static_cast<long>(entry.expires_time),
                        received_state_names[entry.state]);
        }

        timespec mtime;
        bool stamped = stamp_received(store, file, &mtime);
        if (finish_tmp_file(store, file, "Error writing to %s: %s", true,
                            nullptr)) {
                store->received_dirty = false;
                if (stamped) {
                        store->received_mtime = mtime;
                        store->received_mtime_known = true;
                }
        }
}

received_entry *find_received(vsl_store *store, const uint8_t *hash)
{
        load_received(store);
        for (received_entry &entry : store->received) {
                if (!memcmp(entry.hash, hash, HASH_SIZE))
                        return &entry;
        }
        return nullptr;
}

void list_pending(vsl_store *store, const uint8_t *hash, int64_t expires_time)
{
        received_entry entry = {};
        memcpy(entry.hash, hash, HASH_SIZE);
        entry.expires_time = expires_time;
        entry.state = VSL_STORE_RECEIVED_STATE_PENDING;
        store->received.push_back(entry);
        store->received_dirty = true;
}

void handle_add_received(vsl_store *store, const uint8_t *hash,
                         int64_t expires_time)
{
        bool more = --store->queued_received_additions > 0;

        // An object listed already keeps its state: a delivered message
        // must not turn pending again.
        if (!find_received(store, hash))
                list_pending(store, hash, expires_time);

        // A burst of arriving objects (each saved in between) is listed
        // with one write, after its last addition: a sync per object would
        // make the store several times slower at taking objects in.
        if (!more && store->received_dirty)
                write_received(store);
}

void handle_remove_received(vsl_store *store, const uint8_t *hash)
{
        received_entry *entry = find_received(store, hash);
        if (!entry || entry->finished)
                return;
        if (entry->state == VSL_STORE_RECEIVED_STATE_DELIVERED) {
                // Left to write_received, which compares the object's time
                // with the list's; an object gone from the store counts as
                // old.
                struct stat st;
                entry->finished = true;
                entry->object_mtime =
                    stat(set_hash_filename(store, hash, ""), &st) == 0
                        ? st.st_mtim
                        : timespec{};
                store->received_dirty = true;
                return;
        }
        *entry = store->received.back();
        store->received.pop_back();
        store->received_dirty = true;
}

void mark_received_delivered(vsl_store *store, const uint8_t *hash)
{
        received_entry *entry = find_received(store, hash);
        if (!entry || entry->state == VSL_STORE_RECEIVED_STATE_DELIVERED)
                return;
        entry->state = VSL_STORE_RECEIVED_STATE_DELIVERED;
        write_received(store);
}

void append_host_name(vsl_buffer *buffer)
{
        std::vector<char> name(2);

        while (true) {
                if (gethostname(name.data(), name.size() - 1) == 0)
                        break;
                if (errno != ENAMETOOLONG) {
                        // No host part rather than no delivery.
                        name[0] = '\0';
                        break;
                }
                name.resize(name.size() * 2);
        }
        name.back() = '\0';

        for (const char *p = name.data(); *p; p++) {
                if (*p == '/')
                        vsl_buffer_append_string(buffer, "\\057");
                else if (*p == ':')
                        vsl_buffer_append_string(buffer, "\\072");
                else
                        vsl_buffer_append_c(buffer, *p);
        }
}

void generate_maildir_name(vsl_store *store)
{
        struct timeval tv;
        gettimeofday(&tv, nullptr);

        vsl_buffer_append_printf(
            &store->maildir_buf, "%li.M%liQ%u.", static_cast<long>(tv.tv_sec),
            static_cast<long>(tv.tv_usec), store->num_stored_messages++);
        append_host_name(&store->maildir_buf);
}

// One directory of a list folder, mode 0700 when it is made. made is set
// when this call made it; a file in the way is an error.
bool make_folder_directory(const std::string &path, bool *made,
                           vsl_error **error)
{
        if (mkdir(path.c_str(), 0700) == 0) {
                *made = true;
                return true;
        }
        int errnum = errno;
        struct stat st;
        if (errnum == EEXIST && stat(path.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
                return true;
        write_failed(error, errnum, "Error creating directory %s: %s",
                     path.c_str(), strerror(errnum));
        return false;
}

// Makes the Maildir++ folder `folder` (its path, without the final '/')
// where it is missing: the directory with its tmp, new and cur, and the
// empty "maildirfolder" file that marks it as a folder for mail programs.
// What it made is synced into its parent directories before the first
// mail goes in, so that a crash cannot lose the folder under a mail that
// was reported delivered. An existing folder costs four failed mkdirs and
// an open, nothing beside the syncs of a delivery.
bool make_list_folder(const std::string &folder, vsl_error **error)
{
        bool made = false;
        if (!make_folder_directory(folder, &made, error))
                return false;
        for (const char *sub : {"/tmp", "/new", "/cur"}) {
                if (!make_folder_directory(folder + sub, &made, error))
                        return false;
        }

        std::string marker = folder + "/maildirfolder";
        int fd =
            open(marker.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd != -1) {
                vsl_close(fd);
                made = true;
        } else if (errno != EEXIST) {
                int errnum = errno;
                write_failed(error, errnum, "Error creating %s: %s",
                             marker.c_str(), strerror(errnum));
                return false;
        }

        return !made || (sync_directory_of(marker.c_str(), error) &&
                         sync_directory_of(folder.c_str(), error));
}

// A received message or broadcast, or a delivery notice; the hash of a
// received one, when it has one, is the object to mark delivered once the
// mail has landed. List mail goes into its list's folder when folders are
// on.
bool handle_save_message(vsl_store *store, const vsl_store_task *task,
                         vsl_error **error)
{
        const auto &m = task->save_message;
        const uint8_t *hash = m.has_hash ? m.hash : nullptr;

        vsl_log(m.kind == MAIL_KIND_BROADCAST ? "Saving broadcast"
                                              : "Saving message");

        // The directory the mail goes into: the maildir or a folder in it.
        vsl_buffer *buf = &store->maildir_buf;
        vsl_buffer_set_length(buf, store->maildir_len);
        if (m.folder[0] != '\0') {
                vsl_buffer_append_printf(buf, ".%s", m.folder);
                std::string folder(reinterpret_cast<const char *>(buf->data),
                                   buf->length);
                if (!make_list_folder(folder, error))
                        return false;
                vsl_buffer_append_c(buf, '/');
        }
        size_t mailbox_len = buf->length;

        vsl_buffer_append_string(buf, "tmp/");
        generate_maildir_name(store);
        const char *filename = vsl_buffer_c_str(buf);

        // Mail is private: the file is the user's alone whatever the umask.
        int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE *file = fd == -1 ? nullptr : fdopen(fd, "w");
        if (!file) {
                int errnum = errno;
                write_failed(error, errnum, "Error opening %s: %s", filename,
                             strerror(errnum));
                if (fd != -1) {
                        vsl_close(fd);
                        unlink(filename);
                }
                return false;
        }

        auto timestamp = static_cast<time_t>(m.timestamp);
        switch (m.kind) {
        case MAIL_KIND_MESSAGE:
                vsl_save_message(timestamp, m.from_key, m.from_address,
                                 m.to_key, m.blob, file);
                break;
        case MAIL_KIND_NOTICE:
                vsl_save_delivery_notice(timestamp, m.to_key, m.from_address,
                                         m.email_id, m.blob->data, m.blob->size,
                                         file);
                break;
        case MAIL_KIND_BROADCAST:
                vsl_save_broadcast(timestamp, m.from_key, m.from_address,
                                   m.list_label, m.blob, file);
                break;
        }

        // A reader may pick the message up from "new" at once, so it must
        // be complete on disk before the rename.
        if (int errnum = sync_and_close(file)) {
                write_failed(error, errnum, "Error writing to %s: %s", filename,
                             strerror(errnum));
                // A cut-off message is no mail to keep.
                unlink(filename);
                return false;
        }

        vsl_buffer *target = &store->tmp_buf;
        vsl_buffer_set_length(target, 0);
        vsl_buffer_append(target, buf->data, mailbox_len);
        vsl_buffer_append_string(target, "new");
        vsl_buffer_append_string(target, filename + mailbox_len + 3);
        const char *target_name = vsl_buffer_c_str(target);

        if (rename(filename, target_name) == -1) {
                int errnum = errno;
                write_failed(error, errnum, "Error renaming %s to %s: %s",
                             filename, target_name, strerror(errnum));
                // The message is tried again under a new name; this file
                // would only turn up as a second copy.
                unlink(filename);
                return false;
        }
        sync_directory_of(target_name, nullptr);

        // The mail has landed whatever becomes of the mark: a failure to
        // write it is logged, and only a crash before the list is written
        // again could deliver the message a second time.
        if (hash)
                mark_received_delivered(store, hash);
        return true;
}

vsl_blob *handle_load_blob(vsl_store *store, const uint8_t *hash)
{
        return load_file(set_hash_filename(store, hash, ""));
}

vsl_blob *handle_load_message_content(vsl_store *store, uint64_t id)
{
        return load_file(set_message_content_filename(store, id, ""));
}

// Tasks.

// What a task type does on the store thread. Every type is carried out in
// queue order; one row of `task_operations` per type.
struct task_operation {
        vsl_store_task_type type;
        // The task is there only for its report (a load or a flush): it is
        // skipped when nobody waits for it any more. Any other task is
        // carried out even when its cookie was cancelled; only the report
        // is dropped.
        bool needs_cookie;
        // Without the mutex: carries the task out. A load returns what it
        // read (or null); a write that fails returns false with the error
        // set.
        bool (*run)(vsl_store *store, vsl_store_task *task, vsl_blob **blob,
                    vsl_error **error);
        // Releases what the task owns; null when it owns nothing.
        void (*release)(vsl_store_task *task);
};

constexpr std::array<task_operation, 15> task_operations = {{
    {VSL_STORE_TASK_TYPE_SAVE_BLOB, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **, vsl_error **) {
             handle_save_blob(store, task->save_blob.hash,
                              task->save_blob.blob);
             return true;
     },
     [](vsl_store_task *task) { vsl_blob_unref(task->save_blob.blob); }},
    {VSL_STORE_TASK_TYPE_LOAD_BLOB, true,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **blob, vsl_error **) {
             *blob = handle_load_blob(store, task->load_blob.hash);
             return true;
     },
     nullptr},
    {VSL_STORE_TASK_TYPE_SAVE_ADDR_LIST, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **, vsl_error **) {
             handle_save_addr_list(store, task->save_addr_list.addrs,
                                   task->save_addr_list.n_addrs);
             return true;
     },
     [](vsl_store_task *task) { vsl_free(task->save_addr_list.addrs); }},
    {VSL_STORE_TASK_TYPE_SAVE_KEYS, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **,
        vsl_error **error) {
             return handle_save_keys(store, task->save_keys.keys,
                                     task->save_keys.n_keys, error);
     },
     [](vsl_store_task *task) {
             for (size_t i = 0; i < task->save_keys.n_keys; i++)
                     vsl_key_unref(task->save_keys.keys[i]);
             vsl_free(task->save_keys.keys);
     }},
    {VSL_STORE_TASK_TYPE_SAVE_OUTGOINGS, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **,
        vsl_error **error) {
             return handle_save_outgoings(store, task->save_outgoings.blob,
                                          error);
     },
     [](vsl_store_task *task) { vsl_blob_unref(task->save_outgoings.blob); }},
    {VSL_STORE_TASK_TYPE_SAVE_MESSAGE, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **,
        vsl_error **error) { return handle_save_message(store, task, error); },
     [](vsl_store_task *task) {
             auto &m = task->save_message;
             if (m.from_key)
                     vsl_key_unref(m.from_key);
             if (m.to_key)
                     vsl_key_unref(m.to_key);
             vsl_blob_unref(m.blob);
             vsl_free(m.list_label);
     }},
    {VSL_STORE_TASK_TYPE_SAVE_MESSAGE_CONTENT, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **,
        vsl_error **error) {
             return handle_save_message_content(
                 store, task->save_message_content.id,
                 task->save_message_content.blob, error);
     },
     [](vsl_store_task *task) {
             vsl_blob_unref(task->save_message_content.blob);
     }},
    {VSL_STORE_TASK_TYPE_LOAD_MESSAGE_CONTENT, true,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **blob, vsl_error **) {
             *blob = handle_load_message_content(store,
                                                 task->load_message_content.id);
             return true;
     },
     nullptr},
    {VSL_STORE_TASK_TYPE_DELETE_MESSAGE_CONTENT, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **, vsl_error **) {
             handle_delete_message_content(store,
                                           task->delete_message_content.id);
             return true;
     },
     nullptr},
    {VSL_STORE_TASK_TYPE_DELETE_OBJECT, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **, vsl_error **) {
             handle_delete_object(store, task->delete_object.hash);
             return true;
     },
     nullptr},
    // A flush reads nothing: reaching it means that every task queued
    // before it has been carried out.
    {VSL_STORE_TASK_TYPE_FLUSH, true,
     [](vsl_store *, vsl_store_task *, vsl_blob **, vsl_error **) {
             return true;
     },
     nullptr},
    {VSL_STORE_TASK_TYPE_ADD_RECEIVED, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **, vsl_error **) {
             handle_add_received(store, task->add_received.hash,
                                 task->add_received.expires_time);
             return true;
     },
     nullptr},
    {VSL_STORE_TASK_TYPE_REMOVE_RECEIVED, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **, vsl_error **) {
             handle_remove_received(store, task->remove_received.hash);
             return true;
     },
     nullptr},
    {VSL_STORE_TASK_TYPE_FORGET_KEY_SECTION, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **, vsl_error **) {
             handle_forget_key_section(store,
                                       &task->forget_key_section.address);
             return true;
     },
     nullptr},
    {VSL_STORE_TASK_TYPE_SAVE_SUBSCRIPTIONS, false,
     [](vsl_store *store, vsl_store_task *task, vsl_blob **,
        vsl_error **error) {
             return handle_save_subscriptions(
                 store, task->save_subscriptions.subscriptions,
                 task->save_subscriptions.n, error);
     },
     [](vsl_store_task *task) {
             auto &s = task->save_subscriptions;
             for (size_t i = 0; i < s.n; i++)
                     vsl_free(const_cast<char *>(s.subscriptions[i].label));
             vsl_free(s.subscriptions);
     }},
}};

// Indexed by the task type.
static_assert(vsl_table_in_order(task_operations, &task_operation::type));

vsl_store_task *new_task(vsl_store *store, vsl_store_task_type type)
{
        // Called with the mutex held.
        auto *task =
            static_cast<vsl_store_task *>(vsl_slice_alloc(&store->allocator));
        task->type = type;
        task->cookie = nullptr;
        vsl_list_insert(store->queue.prev, &task->link);
        store->cond.notify_one();
        return task;
}

// With the mutex held: releases what the task owns and its reference to
// the cookie.
void free_task(vsl_store *store, vsl_store_task *task)
{
        if (task_operations[task->type].release)
                task_operations[task->type].release(task);
        if (task->cookie)
                vsl_worker_request_unref_locked(&task->cookie->request);
        vsl_slice_free(&store->allocator, task);
}

void deliver_load(vsl_worker_request *request)
{
        vsl_store_cookie *cookie =
            vsl_worker_cookie_of<vsl_store_cookie>(request);
        cookie->func(cookie->blob, cookie->user_data);
}

void deliver_write(vsl_worker_request *request)
{
        vsl_store_cookie *cookie =
            vsl_worker_cookie_of<vsl_store_cookie>(request);
        cookie->write_func(cookie->error, cookie->user_data);
}

// With the mutex, which guards the cookie allocator: a cookie whose task
// is still running when it is cancelled goes with the task, on the store
// thread.
void free_cookie(vsl_worker_request *request)
{
        vsl_store_cookie *cookie =
            vsl_worker_cookie_of<vsl_store_cookie>(request);
        vsl_blob_unref(cookie->blob);
        if (cookie->error)
                vsl_error_free(cookie->error);
        vsl_slice_free(&cookie->store->cookie_allocator, cookie);
}

constexpr vsl_worker_operation load_operation = {deliver_load, free_cookie};
constexpr vsl_worker_operation write_operation = {deliver_write, free_cookie};

// Carries out the task without the mutex, then hands its outcome to the
// cookie if one still waits for it.
void run_task(vsl_store *store, vsl_store_task *task,
              std::unique_lock<std::mutex> &lock)
{
        const task_operation &operation = task_operations[task->type];
        vsl_store_cookie *cookie = task->cookie;

        if (operation.needs_cookie && (!cookie || cookie->request.cancelled))
                return;

        vsl_blob *blob = nullptr;
        vsl_error *error = nullptr;
        lock.unlock();
        operation.run(store, task, &blob, &error);
        lock.lock();

        if (!cookie) {
                // Nobody waits: a failure has been logged.
                if (error)
                        vsl_error_free(error);
                return;
        }
        // A cookie cancelled meanwhile drops them when it goes.
        cookie->blob = blob;
        cookie->error = error;
        vsl_worker_post_locked(&cookie->request);
}

void *store_thread_func(void *user_data)
{
        auto *store = static_cast<vsl_store *>(user_data);
        std::unique_lock<std::mutex> lock(store->worker.mutex);

        while (true) {
                if (vsl_list_empty(&store->queue)) {
                        // Once: a write that failed waits for the next
                        // change rather than spinning.
                        if (store->received_dirty) {
                                lock.unlock();
                                write_received(store);
                                store->received_dirty = false;
                                lock.lock();
                                continue;
                        }
                        // Only once every queued task is carried out.
                        if (store->worker.quit)
                                break;
                        store->cond.wait(lock);
                        continue;
                }

                vsl_store_task *task =
                    vsl_container_of(store->queue.next, vsl_store_task, link);
                vsl_list_remove(&task->link);
                run_task(store, task, lock);
                free_task(store, task);
        }

        return nullptr;
}

// Queues a task of the given type and, when a callback is given (exactly
// one of func and write_func), a cookie that waits for it. Returns with the
// mutex held through lock, so the caller can fill in the task's data.
vsl_store_cookie *queue_task(vsl_store *store, vsl_store_task_type type,
                             vsl_store_load_callback func,
                             vsl_store_write_callback write_func,
                             void *user_data, vsl_store_task **task_out,
                             std::unique_lock<std::mutex> &lock)
{
        lock.lock();

        vsl_store_cookie *cookie = nullptr;
        if (func || write_func) {
                cookie = static_cast<vsl_store_cookie *>(
                    vsl_slice_alloc(&store->cookie_allocator));
                vsl_worker_request_init_locked(&store->worker, &cookie->request,
                                               func ? &load_operation
                                                    : &write_operation);
                cookie->store = store;
                cookie->blob = nullptr;
                cookie->error = nullptr;
                cookie->func = func;
                cookie->write_func = write_func;
                cookie->user_data = user_data;
                // The task's, until the store thread is done with it.
                vsl_worker_request_ref_locked(&cookie->request);
        }

        vsl_store_task *task = new_task(store, type);
        task->cookie = cookie;
        *task_out = task;
        return cookie;
}

// Start-up scans.

// Called with the open file positioned after its first 16 bytes.
using process_file_func = void (*)(const uint8_t *hash, int64_t expires_time,
                                   const uint8_t *header, const char *filename,
                                   int fd, void *data);

void delete_scanned_file(const char *filename)
{
        if (unlink(filename) == -1)
                vsl_log("Error deleting %s: %s", filename, strerror(errno));
}

void process_file(vsl_store *store, const dirent *entry, process_file_func func,
                  void *data)
{
        const char *name = entry->d_name;
        uint8_t hash[HASH_SIZE];

        if (strlen(name) < HASH_SIZE * 2 ||
            !vsl_hex_decode(name, HASH_SIZE, hash))
                return;

        const char *rest = name + HASH_SIZE * 2;
        set_filename(store, "objects/");
        vsl_buffer_append_string(&store->filename_buf, name);
        const char *filename = vsl_buffer_c_str(&store->filename_buf);

        if (!strcmp(rest, ".tmp")) {
                // Left by a write that was interrupted.
                delete_scanned_file(filename);
                return;
        }
        if (*rest)
                return;

        // The directory tells the type of most entries, which spares a
        // stat of each of many thousand files; links and file systems that
        // do not tell are asked. A FIFO that takes a file's place in
        // between still cannot block the nonblocking open.
        const char *error_format = "Error reading %s: %s";
        int fd = open_nonblocking(filename, error_format, false);
        if (fd == -1 || (entry->d_type != DT_REG &&
                         !check_regular_file(filename, fd, error_format)))
                return;

        uint8_t header[OBJECT_EXPIRY_HEADER_SIZE];
        if (read_all(filename, header, sizeof header, fd)) {
                int64_t expires_time = static_cast<int64_t>(vsl_proto_get_64(
                    header + VSL_PROTO_OBJECT_EXPIRES_TIME_OFFSET));
                int64_t now = vsl_main_context_get_wall_clock(nullptr);

                if (expires_time < now - EXPIRED_DELETE_AGE)
                        delete_scanned_file(filename);
                else
                        func(hash, expires_time, header, filename, fd, data);
        }

        vsl_close(fd);
}

void for_each_blob_internal(vsl_store *store, process_file_func func,
                            void *data)
{
        const char *dirname = set_filename(store, "objects");
        DIR *dir = opendir(dirname);
        if (!dir) {
                vsl_log("Error listing %s: %s", dirname, strerror(errno));
                return;
        }

        while (struct dirent *entry = readdir(dir))
                process_file(store, entry, func, data);

        closedir(dir);
}

struct for_each_blob_data {
        vsl_store_for_each_blob_func func;
        void *user_data;
};

void for_each_blob_cb(const uint8_t *hash, int64_t expires_time,
                      const uint8_t *, const char *, int, void *data)
{
        auto *d = static_cast<for_each_blob_data *>(data);
        d->func(hash, expires_time, d->user_data);
}

struct for_each_pubkey_blob_data {
        vsl_store *store;
        vsl_store_for_each_pubkey_blob_func func;
        void *user_data;
};

// A msg or broadcast object that "received.dat" does not list and that is
// not older than it was saved after its last write, and the stop came
// before the object's listing: it is listed as pending, so that the
// keyring tries it. Objects that the list does not cover (there was none)
// are left alone.
void note_unlisted_object(vsl_store *store, const uint8_t *hash,
                          int64_t expires_time, int fd)
{
        struct stat st;
        if (!store->received_mtime_known || fstat(fd, &st) == -1 ||
            older_than(st.st_mtim, store->received_mtime) ||
            find_received(store, hash))
                return;
        list_pending(store, hash, expires_time);
}

void for_each_pubkey_blob_cb(const uint8_t *hash, int64_t expires_time,
                             const uint8_t *header, const char *filename,
                             int fd, void *data)
{
        auto *d = static_cast<for_each_pubkey_blob_data *>(data);
        uint8_t type[4];

        // Files too short to carry a type are no objects to take up: skipped
        // without a word, as are the getpubkey objects.
        if (read(fd, type, sizeof type) != sizeof type)
                return;
        if (vsl_proto_get_32(type) == VSL_PROTO_INV_TYPE_MSG ||
            vsl_proto_get_32(type) == VSL_PROTO_INV_TYPE_BROADCAST) {
                note_unlisted_object(d->store, hash, expires_time, fd);
                return;
        }
        if (vsl_proto_get_32(type) != VSL_PROTO_INV_TYPE_PUBKEY)
                return;

        struct stat st;
        if (fstat(fd, &st) == -1 ||
            st.st_size < static_cast<off_t>(OBJECT_TYPE_HEADER_SIZE))
                return;

        vsl_blob *blob = vsl_blob_new(nullptr, st.st_size);
        memcpy(blob->data, header, OBJECT_EXPIRY_HEADER_SIZE);
        memcpy(blob->data + OBJECT_EXPIRY_HEADER_SIZE, type, sizeof type);
        if (read_all(filename, blob->data + OBJECT_TYPE_HEADER_SIZE,
                     blob->size - OBJECT_TYPE_HEADER_SIZE, fd))
                d->func(hash, expires_time, blob, d->user_data);
        vsl_blob_unref(blob);
}

FILE *open_for_reading(const char *filename)
{
        int fd = open_regular_file(filename, "Error opening %s: %s", true);
        if (fd == -1)
                return nullptr;
        FILE *file = fdopen(fd, "r");
        if (!file) {
                vsl_log("Error opening %s: %s", filename, strerror(errno));
                vsl_close(fd);
        }
        return file;
}

void clear_kept_key_sections(vsl_store *store)
{
        for (auto &section : store->kept_key_sections)
                cleanse_kept_key_section(&section);
        store->kept_key_sections.clear();
}

struct for_each_key_data {
        vsl_store *store;
        vsl_load_keys_func func;
        void *user_data;
};

void for_each_key_cb(const vsl_load_keys_section *section, void *data)
{
        auto *d = static_cast<for_each_key_data *>(data);

        vsl_load_keys_kept_section kept;
        kept.name = section->name;
        for (size_t i = 0; i < section->n_properties; i++)
                kept.properties.emplace_back(section->properties[i].name,
                                             section->properties[i].value);
        kept.has_key = section->key != nullptr;
        if (section->key)
                kept.address = section->key->address;
        d->store->kept_key_sections.push_back(std::move(kept));

        if (section->key)
                d->func(section->key, d->user_data);
}

// Opens name in the data directory for a start-up reader. No file means
// nothing stored yet; *unread tells whether something of that name is
// there all the same (one the daemon may not read, a FIFO, a link to a
// volume not mounted), which has been logged and is left as it is.
FILE *open_startup_file(vsl_store *store, const char *name, bool *unread)
{
        const char *filename = set_filename(store, name);
        FILE *file = open_for_reading(filename);
        struct stat st;
        *unread = !file && lstat(filename, &st) == 0;
        return file;
}

// After a start-up read: whether it stopped at a read error, so that what
// came after is missing (logged, and *unread set).
bool startup_file_read_failed(vsl_store *store, FILE *file, const char *name,
                              bool *unread)
{
        if (!ferror(file))
                return false;
        vsl_log("Error reading %s", set_filename(store, name));
        *unread = true;
        return true;
}

struct for_each_outgoing_data {
        vsl_load_outgoings_func func;
        void *user_data;
        std::vector<uint64_t> used_ids;
};

void for_each_outgoing_cb(const vsl_store_outgoing *outgoing, void *data)
{
        auto *d = static_cast<for_each_outgoing_data *>(data);
        d->used_ids.push_back(outgoing->content_id);
        d->func(outgoing, d->user_data);
}

void maybe_delete_outgoing(vsl_store *store, const char *name,
                           const std::vector<uint64_t> &used_ids)
{
        char *tail;
        errno = 0;
        long long id = strtoll(name, &tail, 16);
        if (errno || id < 0 || tail == name)
                return;

        if (*tail) {
                if (strcmp(tail, ".tmp"))
                        return;
        } else if (std::binary_search(used_ids.begin(), used_ids.end(),
                                      static_cast<uint64_t>(id))) {
                return;
        }

        set_filename(store, "outgoing/");
        vsl_buffer_append_string(&store->filename_buf, name);
        delete_scanned_file(vsl_buffer_c_str(&store->filename_buf));
}

void delete_unused_outgoings(vsl_store *store, std::vector<uint64_t> &used_ids)
{
        const char *dirname = set_filename(store, "outgoing");
        DIR *dir = opendir(dirname);
        if (!dir) {
                vsl_log("Error listing %s: %s", dirname, strerror(errno));
                return;
        }

        std::sort(used_ids.begin(), used_ids.end());
        while (struct dirent *entry = readdir(dir))
                maybe_delete_outgoing(store, entry->d_name, used_ids);

        closedir(dir);
}

bool parse_field(const char **p, bool is_signed, uint64_t *result)
{
        char *tail;
        errno = 0;
        *result = is_signed ? static_cast<uint64_t>(strtoll(*p, &tail, 10))
                            : strtoull(*p, &tail, 10);
        if (tail == *p || *tail != ',')
                return false;
        *p = tail + 1;
        return true;
}

bool process_addr_line(char *line, vsl_store_addr *addr)
{
        const char *p = line;
        uint64_t timestamp, stream, services;

        line[strcspn(line, "\n")] = '\0';

        if (!parse_field(&p, true, &timestamp) ||
            !parse_field(&p, false, &stream) ||
            !parse_field(&p, false, &services))
                return false;

        if (!vsl_netaddress_from_string(&addr->address, p, 8444))
                return false;

        addr->timestamp = static_cast<int64_t>(timestamp);
        addr->stream = static_cast<uint32_t>(stream);
        addr->services = services;
        return true;
}

} // namespace

vsl_store *vsl_store_new(const char *store_directory, const char *maildir,
                         vsl_error **error)
{
        vsl_store_ptr store(new vsl_store);

        vsl_buffer_init(&store->filename_buf);
        vsl_buffer_init(&store->tmp_buf);
        vsl_buffer_init(&store->maildir_buf);
        vsl_list_init(&store->queue);
        vsl_worker_init(&store->worker);
        vsl_slice_allocator_init(&store->allocator, sizeof(vsl_store_task), 8);
        vsl_slice_allocator_init(&store->cookie_allocator,
                                 sizeof(vsl_store_cookie),
                                 alignof(vsl_store_cookie));
        store->directory_len = 0;
        store->maildir_len = 0;
        store->list_folders = false;
        store->started = false;
        store->num_stored_messages = 0;
        store->keys_file_unread = false;
        store->outgoings_file_unread = false;
        store->subscriptions_file_unread = false;
        store->received_loaded = false;
        store->received_dirty = false;
        store->queued_received_additions = 0;
        store->received_mtime = {};
        store->received_mtime_known = false;

        if (!init_store_directory(store.get(), store_directory, error) ||
            !init_maildir(store.get(), maildir, error))
                return nullptr;

        return store.release();
}

void vsl_store_set_default(vsl_store *store)
{
        default_store = store;
}

vsl_store *vsl_store_get_default()
{
        return default_store;
}

const char *vsl_store_get_directory(vsl_store *store)
{
        store = get_store(store);
        vsl_buffer_set_length(&store->filename_buf, store->directory_len);
        return vsl_buffer_c_str(&store->filename_buf);
}

void vsl_store_set_list_folders(vsl_store *store, bool enabled)
{
        store = get_store(store);
        vsl_return_if_fail(!store->started);
        store->list_folders = enabled;
}

void vsl_store_start(vsl_store *store)
{
        store = get_store(store);
        if (store->started)
                return;

        // SIGINT and SIGTERM belong to the main loop; the thread inherits a
        // mask that keeps them away from it.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        store->thread = vsl_create_thread(store_thread_func, store);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);

        store->started = true;
}

void vsl_store_free(vsl_store *store)
{
        if (!store)
                return;

        if (store->started) {
                {
                        std::lock_guard<std::mutex> lock(store->worker.mutex);
                        vsl_worker_quit_locked(&store->worker);
                        store->cond.notify_one();
                }
                pthread_join(store->thread, nullptr);
        }

        {
                // Only a store that never started has tasks left.
                std::lock_guard<std::mutex> lock(store->worker.mutex);
                vsl_store_task *task, *tmp;
                vsl_list_for_each_safe(task, tmp, &store->queue, link)
                {
                        vsl_list_remove(&task->link);
                        free_task(store, task);
                }
        }
        // The cookies of those tasks, and the reports of the tasks that the
        // thread carried out while it finished the queue.
        vsl_worker_destroy(&store->worker);

        clear_kept_key_sections(store);
        vsl_buffer_destroy(&store->filename_buf);
        vsl_buffer_destroy(&store->tmp_buf);
        vsl_buffer_destroy(&store->maildir_buf);
        vsl_slice_allocator_destroy(&store->allocator);
        vsl_slice_allocator_destroy(&store->cookie_allocator);

        if (default_store == store)
                default_store = nullptr;

        delete store;
}

void vsl_store_save_blob(vsl_store *store, const uint8_t *hash, vsl_blob *blob)
{
        store = get_store(store);
        std::lock_guard<std::mutex> lock(store->worker.mutex);
        vsl_store_task *task = new_task(store, VSL_STORE_TASK_TYPE_SAVE_BLOB);
        memcpy(task->save_blob.hash, hash, HASH_SIZE);
        task->save_blob.blob = vsl_blob_ref(blob);
}

vsl_store_cookie *vsl_store_load_blob(vsl_store *store, const uint8_t *hash,
                                      vsl_store_load_callback func,
                                      void *user_data)
{
        store = get_store(store);
        vsl_return_val_if_fail(func != nullptr, nullptr);
        std::unique_lock<std::mutex> lock(store->worker.mutex, std::defer_lock);
        vsl_store_task *task;
        vsl_store_cookie *cookie =
            queue_task(store, VSL_STORE_TASK_TYPE_LOAD_BLOB, func, nullptr,
                       user_data, &task, lock);
        memcpy(task->load_blob.hash, hash, HASH_SIZE);
        return cookie;
}

void vsl_store_delete_object(vsl_store *store, const uint8_t *hash)
{
        store = get_store(store);
        std::lock_guard<std::mutex> lock(store->worker.mutex);
        vsl_store_task *task =
            new_task(store, VSL_STORE_TASK_TYPE_DELETE_OBJECT);
        memcpy(task->delete_object.hash, hash, HASH_SIZE);
}

vsl_store_cookie *vsl_store_save_message_content(vsl_store *store,
                                                 uint64_t content_id,
                                                 vsl_blob *blob,
                                                 vsl_store_write_callback func,
                                                 void *user_data)
{
        store = get_store(store);
        std::unique_lock<std::mutex> lock(store->worker.mutex, std::defer_lock);
        vsl_store_task *task;
        vsl_store_cookie *cookie =
            queue_task(store, VSL_STORE_TASK_TYPE_SAVE_MESSAGE_CONTENT, nullptr,
                       func, user_data, &task, lock);
        task->save_message_content.id = content_id;
        task->save_message_content.blob = vsl_blob_ref(blob);
        return cookie;
}

vsl_store_cookie *vsl_store_load_message_content(vsl_store *store,
                                                 uint64_t content_id,
                                                 vsl_store_load_callback func,
                                                 void *user_data)
{
        store = get_store(store);
        vsl_return_val_if_fail(func != nullptr, nullptr);
        std::unique_lock<std::mutex> lock(store->worker.mutex, std::defer_lock);
        vsl_store_task *task;
        vsl_store_cookie *cookie =
            queue_task(store, VSL_STORE_TASK_TYPE_LOAD_MESSAGE_CONTENT, func,
                       nullptr, user_data, &task, lock);
        task->load_message_content.id = content_id;
        return cookie;
}

void vsl_store_delete_message_content(vsl_store *store, uint64_t content_id)
{
        store = get_store(store);
        std::lock_guard<std::mutex> lock(store->worker.mutex);
        vsl_store_task *task =
            new_task(store, VSL_STORE_TASK_TYPE_DELETE_MESSAGE_CONTENT);
        task->delete_message_content.id = content_id;
}

void vsl_store_save_addr_list(vsl_store *store, vsl_store_addr *addrs,
                              size_t n_addrs)
{
        store = get_store(store);
        std::lock_guard<std::mutex> lock(store->worker.mutex);
        vsl_store_task *task =
            new_task(store, VSL_STORE_TASK_TYPE_SAVE_ADDR_LIST);
        task->save_addr_list.addrs = addrs;
        task->save_addr_list.n_addrs = n_addrs;
}

vsl_store_cookie *vsl_store_save_keys(vsl_store *store, vsl_key *const *keys,
                                      size_t n_keys,
                                      vsl_store_write_callback func,
                                      void *user_data)
{
        store = get_store(store);

        auto **copy = vsl_new<vsl_key *>(n_keys ? n_keys : 1);
        for (size_t i = 0; i < n_keys; i++)
                copy[i] = vsl_key_ref(keys[i]);

        std::unique_lock<std::mutex> lock(store->worker.mutex, std::defer_lock);
        vsl_store_task *task;
        vsl_store_cookie *cookie =
            queue_task(store, VSL_STORE_TASK_TYPE_SAVE_KEYS, nullptr, func,
                       user_data, &task, lock);
        task->save_keys.keys = copy;
        task->save_keys.n_keys = n_keys;
        return cookie;
}

void vsl_store_forget_key_section(vsl_store *store, const vsl_address *address)
{
        store = get_store(store);
        std::lock_guard<std::mutex> lock(store->worker.mutex);
        vsl_store_task *task =
            new_task(store, VSL_STORE_TASK_TYPE_FORGET_KEY_SECTION);
        task->forget_key_section.address = *address;
}

vsl_store_cookie *vsl_store_save_subscriptions(
    vsl_store *store, const vsl_store_subscription *subscriptions, size_t n,
    vsl_store_write_callback func, void *user_data)
{
        store = get_store(store);

        auto *copy = vsl_new<vsl_store_subscription>(n ? n : 1);
        for (size_t i = 0; i < n; i++) {
                copy[i].address = subscriptions[i].address;
                copy[i].label = vsl_strdup(subscriptions[i].label);
        }

        std::unique_lock<std::mutex> lock(store->worker.mutex, std::defer_lock);
        vsl_store_task *task;
        vsl_store_cookie *cookie =
            queue_task(store, VSL_STORE_TASK_TYPE_SAVE_SUBSCRIPTIONS, nullptr,
                       func, user_data, &task, lock);
        task->save_subscriptions.subscriptions = copy;
        task->save_subscriptions.n = n;
        return cookie;
}

vsl_store_cookie *vsl_store_save_outgoings(vsl_store *store, vsl_blob *blob,
                                           vsl_store_write_callback func,
                                           void *user_data)
{
        store = get_store(store);
        std::unique_lock<std::mutex> lock(store->worker.mutex, std::defer_lock);
        vsl_store_task *task;
        vsl_store_cookie *cookie =
            queue_task(store, VSL_STORE_TASK_TYPE_SAVE_OUTGOINGS, nullptr, func,
                       user_data, &task, lock);
        task->save_outgoings.blob = vsl_blob_ref(blob);
        return cookie;
}

vsl_store_cookie *vsl_store_save_message(vsl_store *store, int64_t timestamp,
                                         vsl_key *from_key,
                                         const char *from_address,
                                         vsl_key *to_key, vsl_blob *blob,
                                         vsl_store_write_callback func,
                                         void *user_data)
{
        return vsl_store_save_received_message(store, nullptr, timestamp,
                                               from_key, from_address, to_key,
                                               blob, func, user_data);
}

namespace
{

// A mail to deliver, as the queued operations hand it over; pointers are
// borrowed for the call. Fields a kind does not use are null or zero.
struct mail_request {
        mail_kind kind;
        int64_t timestamp;
        vsl_key *from_key = nullptr;
        const char *from_address;
        vsl_key *to_key = nullptr;
        vsl_blob *blob;
        const uint8_t *hash = nullptr;
        uint64_t email_id = 0;
        const char *list_label = nullptr;
};

// The "BM-" text of the list whose folder the mail goes into, or "" for
// the maildir itself: a chan's message is its chan's, a broadcast its
// broadcaster's. The folder is named by the address alone, as a label
// could hold a '/' or "..", and a broadcaster's text is decoded first so
// that nothing else can reach the path.
void get_list_folder(const vsl_store *store, const mail_request &r,
                     char *folder)
{
        folder[0] = '\0';
        if (!store->list_folders)
                return;
        vsl_address address;
        if (r.kind == MAIL_KIND_MESSAGE && r.to_key->chan)
                vsl_address_encode(&r.to_key->address, folder);
        else if (r.kind == MAIL_KIND_BROADCAST &&
                 vsl_address_decode(&address, r.from_address))
                vsl_address_encode(&address, folder);
}

// Queues a SAVE_MESSAGE task. Every field is set before the lock is let
// go: the store thread may take the task at once.
vsl_store_cookie *queue_save_message(vsl_store *store, const mail_request &r,
                                     vsl_store_write_callback func,
                                     void *user_data)
{
        std::unique_lock<std::mutex> lock(store->worker.mutex, std::defer_lock);
        vsl_store_task *task;
        vsl_store_cookie *cookie =
            queue_task(store, VSL_STORE_TASK_TYPE_SAVE_MESSAGE, nullptr, func,
                       user_data, &task, lock);
        auto &m = task->save_message;
        m.kind = r.kind;
        m.timestamp = r.timestamp;
        m.from_key = r.from_key ? vsl_key_ref(r.from_key) : nullptr;
        snprintf(m.from_address, sizeof m.from_address, "%s", r.from_address);
        m.to_key = r.to_key ? vsl_key_ref(r.to_key) : nullptr;
        m.blob = vsl_blob_ref(r.blob);
        m.has_hash = r.hash != nullptr;
        if (r.hash)
                memcpy(m.hash, r.hash, HASH_SIZE);
        m.email_id = r.email_id;
        m.list_label = r.list_label ? vsl_strdup(r.list_label) : nullptr;
        get_list_folder(store, r, m.folder);
        return cookie;
}

} // namespace

vsl_store_cookie *vsl_store_save_received_message(
    vsl_store *store, const uint8_t *hash, int64_t timestamp, vsl_key *from_key,
    const char *from_address, vsl_key *to_key, vsl_blob *blob,
    vsl_store_write_callback func, void *user_data)
{
        vsl_return_val_if_fail(from_address != nullptr && to_key != nullptr &&
                                   blob != nullptr,
                               nullptr);
        return queue_save_message(get_store(store),
                                  {.kind = MAIL_KIND_MESSAGE,
                                   .timestamp = timestamp,
                                   .from_key = from_key,
                                   .from_address = from_address,
                                   .to_key = to_key,
                                   .blob = blob,
                                   .hash = hash},
                                  func, user_data);
}

vsl_store_cookie *vsl_store_save_received_broadcast(
    vsl_store *store, const uint8_t *hash, int64_t timestamp, vsl_key *from_key,
    const char *from_address, const char *list_label, vsl_blob *plaintext,
    vsl_store_write_callback func, void *user_data)
{
        vsl_return_val_if_fail(from_address != nullptr &&
                                   list_label != nullptr &&
                                   plaintext != nullptr,
                               nullptr);
        return queue_save_message(get_store(store),
                                  {.kind = MAIL_KIND_BROADCAST,
                                   .timestamp = timestamp,
                                   .from_key = from_key,
                                   .from_address = from_address,
                                   .blob = plaintext,
                                   .hash = hash,
                                   .list_label = list_label},
                                  func, user_data);
}

vsl_store_cookie *
vsl_store_save_delivery_notice(vsl_store *store, int64_t timestamp,
                               vsl_key *own_key, const char *recipient,
                               uint64_t email_id, vsl_blob *subject,
                               vsl_store_write_callback func, void *user_data)
{
        vsl_return_val_if_fail(own_key != nullptr && recipient != nullptr &&
                                   subject != nullptr,
                               nullptr);
        return queue_save_message(get_store(store),
                                  {.kind = MAIL_KIND_NOTICE,
                                   .timestamp = timestamp,
                                   .from_address = recipient,
                                   .to_key = own_key,
                                   .blob = subject,
                                   .email_id = email_id},
                                  func, user_data);
}

vsl_store_cookie *vsl_store_flush(vsl_store *store,
                                  vsl_store_load_callback func, void *user_data)
{
        store = get_store(store);
        vsl_return_val_if_fail(func != nullptr, nullptr);
        std::unique_lock<std::mutex> lock(store->worker.mutex, std::defer_lock);
        vsl_store_task *task;
        return queue_task(store, VSL_STORE_TASK_TYPE_FLUSH, func, nullptr,
                          user_data, &task, lock);
}

void vsl_store_cancel_task(vsl_store_cookie *cookie)
{
        vsl_return_if_fail(cookie != nullptr);
        // A task being carried out keeps the cookie until it is done; a
        // posted result (blob or error) goes with it.
        vsl_worker_cancel(&cookie->request);
}

void vsl_store_for_each_blob(vsl_store *store,
                             vsl_store_for_each_blob_func func, void *user_data)
{
        store = get_store(store);
        // They share the path buffer with the thread.
        vsl_return_if_fail(!store->started);
        for_each_blob_data data = {func, user_data};

        vsl_log("Loading saved object store");
        for_each_blob_internal(store, for_each_blob_cb, &data);
        vsl_log("Finished loading object store");
}

void vsl_store_for_each_pubkey_blob(vsl_store *store,
                                    vsl_store_for_each_pubkey_blob_func func,
                                    void *user_data)
{
        store = get_store(store);
        // They share the path buffer with the thread.
        vsl_return_if_fail(!store->started);
        for_each_pubkey_blob_data data = {store, func, user_data};
        // Before the walk, which needs the path buffer for itself.
        load_received(store);

        vsl_log("Loading pubkey objects");
        for_each_blob_internal(store, for_each_pubkey_blob_cb, &data);
        vsl_log("Finished loading pubkey objects");
}

void vsl_store_for_each_key(vsl_store *store, vsl_load_keys_func func,
                            void *user_data)
{
        store = get_store(store);
        // They share the path buffer with the thread.
        vsl_return_if_fail(!store->started);
        clear_kept_key_sections(store);
        FILE *file =
            open_startup_file(store, "keys.dat", &store->keys_file_unread);
        if (!file)
                return;
        for_each_key_data data = {store, func, user_data};
        int n_bad;
        int n_lost =
            vsl_load_keys_sections(file, for_each_key_cb, &data, &n_bad);
        if (!startup_file_read_failed(store, file, "keys.dat",
                                      &store->keys_file_unread) &&
            (n_lost > 0 || n_bad > 0))
                back_up_keys_file(store, file, n_lost > 0);
        fclose(file);
}

void vsl_store_for_each_subscription(vsl_store *store,
                                     vsl_load_subscriptions_func func,
                                     void *user_data)
{
        store = get_store(store);
        // They share the path buffer with the thread.
        vsl_return_if_fail(!store->started);
        FILE *file = open_startup_file(store, "subscriptions.dat",
                                       &store->subscriptions_file_unread);
        if (!file)
                return;
        vsl_load_subscriptions(file, func, user_data);
        startup_file_read_failed(store, file, "subscriptions.dat",
                                 &store->subscriptions_file_unread);
        fclose(file);
}

void vsl_store_for_each_outgoing(vsl_store *store, vsl_load_outgoings_func func,
                                 void *user_data)
{
        store = get_store(store);
        // They share the path buffer with the thread.
        vsl_return_if_fail(!store->started);
        FILE *file = open_startup_file(store, "outgoing-messages.dat",
                                       &store->outgoings_file_unread);
        if (!file)
                return;

        for_each_outgoing_data data;
        data.func = func;
        data.user_data = user_data;
        vsl_load_outgoings(file, for_each_outgoing_cb, &data);

        // The contents of messages that were not read are not unused.
        if (!startup_file_read_failed(store, file, "outgoing-messages.dat",
                                      &store->outgoings_file_unread))
                delete_unused_outgoings(store, data.used_ids);
        fclose(file);
}

void vsl_store_add_received(vsl_store *store, const uint8_t *hash,
                            int64_t expires_time)
{
        store = get_store(store);
        std::lock_guard<std::mutex> lock(store->worker.mutex);
        vsl_store_task *task =
            new_task(store, VSL_STORE_TASK_TYPE_ADD_RECEIVED);
        store->queued_received_additions++;
        memcpy(task->add_received.hash, hash, HASH_SIZE);
        task->add_received.expires_time = expires_time;
}

void vsl_store_remove_received(vsl_store *store, const uint8_t *hash)
{
        store = get_store(store);
        std::lock_guard<std::mutex> lock(store->worker.mutex);
        vsl_store_task *task =
            new_task(store, VSL_STORE_TASK_TYPE_REMOVE_RECEIVED);
        memcpy(task->remove_received.hash, hash, HASH_SIZE);
}

void vsl_store_for_each_received(vsl_store *store,
                                 vsl_store_for_each_received_func func,
                                 void *user_data)
{
        store = get_store(store);
        // They share the path buffer with the thread.
        vsl_return_if_fail(!store->started);
        load_received(store);
        for (const received_entry &entry : store->received)
                func(entry.hash, entry.expires_time, entry.state, user_data);
}

vsl_blob *vsl_store_read_message_content(vsl_store *store, uint64_t content_id)
{
        store = get_store(store);
        // It shares the path buffer with the thread.
        vsl_return_val_if_fail(!store->started, nullptr);
        return handle_load_message_content(store, content_id);
}

void vsl_store_for_each_addr(vsl_store *store,
                             vsl_store_for_each_addr_func func, void *user_data)
{
        store = get_store(store);
        // They share the path buffer with the thread.
        vsl_return_if_fail(!store->started);

        vsl_log("Loading saved address list");

        FILE *file = open_for_reading(set_filename(store, "addr-list.txt"));
        if (!file)
                return;

        char line[1024];
        while (fgets(line, sizeof line, file)) {
                vsl_store_addr addr;
                if (process_addr_line(line, &addr))
                        func(&addr, user_data);
        }

        fclose(file);
}
