#include "vsl-log.h"

#include "vsl-buffer.h"
#include "vsl-file-error.h"
#include "vsl-main-context.h"
#include "vsl-util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <pthread.h>

namespace
{

// All guarded by vsl_log_mutex. vsl_log_file is only replaced by the main
// thread, and only while the log thread is not running.
FILE *vsl_log_file;
vsl_buffer vsl_log_buffer;
bool vsl_log_finished;
std::mutex vsl_log_mutex;
std::condition_variable vsl_log_cond;

// Main thread only.
pthread_t vsl_log_thread;
bool vsl_log_has_thread;

void *vsl_log_thread_func(void *)
{
        vsl_buffer alternate_buffer;
        vsl_buffer_init(&alternate_buffer);
        bool had_error = false;

        vsl_main_context_block_quit_signals();

        std::unique_lock<std::mutex> lock(vsl_log_mutex);
        for (;;) {
                if (vsl_log_buffer.length == 0) {
                        if (vsl_log_finished)
                                break;
                        vsl_log_cond.wait(lock);
                        continue;
                }

                if (had_error) {
                        vsl_buffer_set_length(&vsl_log_buffer, 0);
                        continue;
                }

                std::swap(vsl_log_buffer, alternate_buffer);
                FILE *file = vsl_log_file;
                lock.unlock();

                // A full disk shows either as a short write or, since the
                // stream buffers, as a failed flush; both end the logging of
                // this run rather than retrying and blocking.
                size_t wrote = fwrite(alternate_buffer.data, 1,
                                      alternate_buffer.length, file);
                if (wrote < alternate_buffer.length || fflush(file) != 0)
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

bool vsl_log_set_file(const char *filename, vsl_error **error)
{
        // The log names addresses and peers, so a new file is the user's
        // alone; an existing one keeps the mode it was given.
        int fd =
            open(filename, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        FILE *file = fd == -1 ? nullptr : fdopen(fd, "a");
        if (file == nullptr) {
                int errnum = errno;
                if (fd != -1)
                        vsl_close(fd);
                vsl_file_error_set(error, errnum, "%s: %s", filename,
                                   strerror(errnum));
                return false;
        }

        vsl_log_close();

        std::lock_guard<std::mutex> lock(vsl_log_mutex);
        vsl_log_file = file;
        vsl_log_finished = false;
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
