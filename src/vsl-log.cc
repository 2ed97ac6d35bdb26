#include "vsl-log.h"

#include "vsl-buffer.h"
#include "vsl-file-error.h"
#include "vsl-main-context.h"
#include "vsl-util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace
{

// All guarded by vsl_log_mutex. vsl_log_file is replaced by the main thread
// while the log thread is not running, and by the log thread when it takes
// vsl_log_next_file.
FILE *vsl_log_file;
vsl_buffer vsl_log_buffer;
bool vsl_log_finished;
// A reopened file that the log thread has yet to switch to, once it has
// written the first vsl_log_next_offset bytes of vsl_log_buffer (the lines
// logged before the reopening) to the old one.
FILE *vsl_log_next_file;
size_t vsl_log_next_offset;
std::mutex vsl_log_mutex;
std::condition_variable vsl_log_cond;

// Main thread only.
pthread_t vsl_log_thread;
bool vsl_log_has_thread;
// The file's absolute name, for reopening it (owned), or null.
char *vsl_log_path;

// Writes the bytes and flushes; false on a short write or a failed flush.
// A full disk shows either way, since the stream buffers.
bool write_all(FILE *file, const uint8_t *data, size_t length)
{
        // An empty buffer may have no storage at all.
        if (length > 0 && fwrite(data, 1, length, file) != length)
                return false;
        return fflush(file) == 0;
}

void *vsl_log_thread_func(void *)
{
        vsl_buffer alternate_buffer;
        vsl_buffer_init(&alternate_buffer);
        bool had_error = false;

        vsl_main_context_block_quit_signals();

        std::unique_lock<std::mutex> lock(vsl_log_mutex);
        for (;;) {
                if (vsl_log_buffer.length == 0 && !vsl_log_next_file) {
                        if (vsl_log_finished)
                                break;
                        vsl_log_cond.wait(lock);
                        continue;
                }

                if (had_error && !vsl_log_next_file) {
                        vsl_buffer_set_length(&vsl_log_buffer, 0);
                        continue;
                }

                std::swap(vsl_log_buffer, alternate_buffer);
                FILE *file = vsl_log_file;
                FILE *next_file = vsl_log_next_file;
                size_t split = next_file ? vsl_log_next_offset : 0;
                vsl_log_next_file = nullptr;
                if (next_file)
                        vsl_log_file = next_file;
                lock.unlock();

                // A failed write ends the logging into that file rather than
                // retrying and blocking; a reopened file starts afresh.
                if (next_file) {
                        if (!had_error)
                                write_all(file, alternate_buffer.data, split);
                        fclose(file);
                        file = next_file;
                        had_error = false;
                }
                if (!write_all(file, alternate_buffer.data + split,
                               alternate_buffer.length - split))
                        had_error = true;

                vsl_buffer_set_length(&alternate_buffer, 0);
                lock.lock();
        }
        lock.unlock();

        vsl_buffer_destroy(&alternate_buffer);
        return nullptr;
}

int64_t log_time()
{
        // The default context's clock keeps the time stamps in step with the
        // rest of the daemon (and lets tests set it). Creating the context
        // here is not an option: the caller may be any thread.
        vsl_main_context *mc = vsl_main_context_peek_default();
        if (mc)
                return vsl_main_context_get_wall_clock(mc);
        return static_cast<int64_t>(time(nullptr));
}

} // namespace

void vsl_log(const char *format, ...)
{
        std::lock_guard<std::mutex> lock(vsl_log_mutex);
        if (vsl_log_file == nullptr)
                return;

        time_t now = static_cast<time_t>(log_time());
        struct tm tm;
        gmtime_r(&now, &tm);
        vsl_buffer_append_printf(&vsl_log_buffer,
                                 "[%4d-%02d-%02dT%02d:%02d:%02dZ] ",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);

        va_list ap;
        va_start(ap, format);
        vsl_buffer_append_vprintf(&vsl_log_buffer, format, ap);
        va_end(ap);
        vsl_buffer_append_c(&vsl_log_buffer, '\n');

        vsl_log_cond.notify_one();
}

namespace
{

// The log names addresses and peers, so a new file is the user's alone;
// an existing one keeps the mode it was given.
FILE *open_log_file(const char *filename, vsl_error **error)
{
        int fd =
            open(filename, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        FILE *file = fd == -1 ? nullptr : fdopen(fd, "a");
        if (file == nullptr) {
                int errnum = errno;
                if (fd != -1)
                        vsl_close(fd);
                vsl_file_error_set(error, errnum, "%s: %s", filename,
                                   strerror(errnum));
        }
        return file;
}

// A detached daemon changes to "/", where a relative name would be
// reopened.
char *absolute_path(const char *filename)
{
        if (filename[0] == '/')
                return vsl_strdup(filename);
        char *cwd = getcwd(nullptr, 0);
        if (cwd == nullptr)
                return vsl_strdup(filename);
        char *path = vsl_strconcat(cwd, "/", filename, nullptr);
        free(cwd);
        return path;
}

} // namespace

bool vsl_log_set_file(const char *filename, vsl_error **error)
{
        FILE *file = open_log_file(filename, error);
        if (file == nullptr)
                return false;

        vsl_log_close();

        vsl_free(vsl_log_path);
        vsl_log_path = absolute_path(filename);

        std::lock_guard<std::mutex> lock(vsl_log_mutex);
        vsl_log_file = file;
        vsl_log_finished = false;
        return true;
}

bool vsl_log_reopen(vsl_error **error)
{
        vsl_return_val_if_fail(vsl_log_path != nullptr, false);

        FILE *file = open_log_file(vsl_log_path, error);
        if (file == nullptr)
                return false;

        std::lock_guard<std::mutex> lock(vsl_log_mutex);
        if (vsl_log_has_thread) {
                // A second reopening before the thread took the first: the
                // first file gets nothing, so it can go.
                if (vsl_log_next_file)
                        fclose(vsl_log_next_file);
                else
                        vsl_log_next_offset = vsl_log_buffer.length;
                vsl_log_next_file = file;
                vsl_log_cond.notify_one();
        } else {
                // Nothing has been written since the file was set: what is
                // buffered goes to the new one.
                fclose(vsl_log_file);
                vsl_log_file = file;
        }
        return true;
}

void vsl_log_start()
{
        if (vsl_log_has_thread)
                return;

        if (!vsl_log_available())
                return;

        vsl_log_thread = vsl_create_thread(vsl_log_thread_func, nullptr);
        vsl_log_has_thread = true;
}

void vsl_log_close()
{
        if (vsl_log_has_thread) {
                {
                        std::lock_guard<std::mutex> lock(vsl_log_mutex);
                        vsl_log_finished = true;
                        vsl_log_cond.notify_one();
                }
                pthread_join(vsl_log_thread, nullptr);
                vsl_log_has_thread = false;
        }

        std::lock_guard<std::mutex> lock(vsl_log_mutex);
        vsl_buffer_destroy(&vsl_log_buffer);
        vsl_buffer_init(&vsl_log_buffer);
        if (vsl_log_next_file) {
                fclose(vsl_log_next_file);
                vsl_log_next_file = nullptr;
        }
        vsl_free(vsl_log_path);
        vsl_log_path = nullptr;
        if (vsl_log_file) {
                fclose(vsl_log_file);
                vsl_log_file = nullptr;
        }
}

bool vsl_log_available()
{
        std::lock_guard<std::mutex> lock(vsl_log_mutex);
        return vsl_log_file != nullptr;
}
