/*
 * Small helpers for memory, strings, hex text, threads and process exit. Allocation here does not
 * report failure to the caller: the copying and joining functions get their memory from vsl_alloc,
 * which ends in vsl_fatal when malloc fails, and operator new takes the same route once
 * vsl_install_new_handler has run. Warnings and fatal messages share one line printer on standard
 * error.
 */
#include "vsl-util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <getopt.h>
#include <unistd.h>

namespace
{

[[noreturn]] void memory_exhausted()
{
        vsl_fatal("Memory exhausted");
}

// One line on standard error: the formatted text and a line feed.
[[gnu::format(printf, 1, 0)]] void print_line(const char *format, va_list ap)
{
        vfprintf(stderr, format, ap);
        fputc('\n', stderr);
}

} // namespace

void *vsl_alloc(size_t size)
{
        // malloc(0) may return null, which the check below would take for exhaustion, so an empty
        // request asks for one byte.
        void *ptr = malloc(size ? size : 1);
        if (ptr == nullptr)
                memory_exhausted();
        return ptr;
}

void *vsl_realloc(void *ptr, size_t size)
{
        void *result = realloc(ptr, size ? size : 1);
        if (result == nullptr)
                memory_exhausted();
        return result;
}

void vsl_free(void *ptr)
{
        free(ptr);
}

// With size 0 the data is not touched and may be null; the result is still a block to free.
void *vsl_memdup(const void *data, size_t size)
{
        void *result = vsl_alloc(size);
        if (size)
                memcpy(result, data, size);
        return result;
}

char *vsl_strdup(const char *str)
{
        return static_cast<char *>(vsl_memdup(str, strlen(str) + 1));
}

// The argument list must end with a null char pointer, which stops both passes: the first adds up
// the lengths, the second copies. "ab", "c", null gives total 3 and a block of 4 bytes. A null
// string1 gives an empty string.
char *vsl_strconcat(const char *string1, ...)
{
        size_t total = 0;
        va_list ap;

        va_start(ap, string1);
        for (const char *s = string1; s; s = va_arg(ap, const char *))
                total += strlen(s);
        va_end(ap);

        char *result = static_cast<char *>(vsl_alloc(total + 1));
        char *p = result;

        // The first pass used up the list, so it has to be started again.
        va_start(ap, string1);
        for (const char *s = string1; s; s = va_arg(ap, const char *)) {
                size_t len = strlen(s);
                memcpy(p, s, len);
                p += len;
        }
        va_end(ap);

        *p = '\0';
        return result;
}

void vsl_fatal(const char *format, ...)
{
        va_list ap;
        va_start(ap, format);
        print_line(format, ap);
        va_end(ap);
        fflush(stderr);
        abort();
}

namespace
{

// getopt_long returns 'V' for "--version"; the zeroed entry marks the table's end.
constexpr struct option version_long_options[] = {
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

const struct option *const vsl_version_long_options = version_long_options;

void vsl_exit_with_version(const char *program)
{
        printf("%s %s\n", program, VSL_VERSION);
        fflush(stdout);
        exit(0);
}

void vsl_warning(const char *format, ...)
{
        va_list ap;
        va_start(ap, format);
        print_line(format, ap);
        va_end(ap);
}

int vsl_close(int fd)
{
        int ret;
        do
                ret = close(fd);
        while (ret == -1 && errno == EINTR);
        return ret;
}

pthread_t vsl_create_thread(void *(*thread_func)(void *), void *user_data)
{
        pthread_t thread;
        int result = pthread_create(&thread, nullptr, thread_func, user_data);
        // pthread_create returns its error number rather than setting errno.
        if (result != 0)
                vsl_fatal("Error creating thread: %s", strerror(result));
        return thread;
}

int vsl_ascii_tolower(int c)
{
        if (c >= 'A' && c <= 'Z')
                return c - 'A' + 'a';
        return c;
}

int vsl_hex_digit_value(int c)
{
        if (c >= '0' && c <= '9')
                return c - '0';
        if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
        return -1;
}

// Reads two digits for each of the size output bytes: "3f" gives 3 << 4 | 15 = 63. On failure, the
// bytes before the bad pair are already written to out. A terminating NUL is no digit, so short
// text fails there.
bool vsl_hex_decode(const char *text, size_t size, uint8_t *out)
{
        for (size_t i = 0; i < size; i++) {
                int high = vsl_hex_digit_value(text[i * 2]);
                if (high < 0)
                        return false;
                int low = vsl_hex_digit_value(text[i * 2 + 1]);
                if (low < 0)
                        return false;
                out[i] = static_cast<uint8_t>(high << 4 | low);
        }
        return true;
}

// text needs room for size * 2 + 1 characters, the last for the NUL.
void vsl_hex_encode(const uint8_t *data, size_t size, char *text)
{
        static constexpr char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < size; i++) {
                text[i * 2] = digits[data[i] >> 4];
                text[i * 2 + 1] = digits[data[i] & 0xf];
        }
        text[size * 2] = '\0';
}

void vsl_install_new_handler()
{
        // A new handler must not return without freeing memory, or operator new would keep
        // retrying; this one aborts.
        std::set_new_handler(memory_exhausted);
}
