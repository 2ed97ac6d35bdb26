#ifndef VSL_UTIL_H
#define VSL_UTIL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>

#include <pthread.h>

// Allocation never fails visibly: exhaustion ends the process with
// "Memory exhausted". Callers never test for null.
void *vsl_alloc(size_t size);
void *vsl_realloc(void *ptr, size_t size);
void vsl_free(void *ptr);
void *vsl_memdup(const void *data, size_t size);
char *vsl_strdup(const char *str);
// Concatenates the strings up to a null argument into a new string.
char *vsl_strconcat(const char *string1, ...) __attribute__((sentinel));

// Typed allocation of one record or an array of them (contents undefined).
// No constructor runs, so only records whose construction does nothing may
// come from here; a record holding an atomic, a mutex or a class member is
// constructed in place with new and destroyed before vsl_free, as vsl_blob
// and vsl_key are, or made with new and released with delete.
template <typename T> T *vsl_new(size_t n = 1)
{
        static_assert(std::is_trivially_default_constructible_v<T>,
                      "vsl_new runs no constructor");
        return static_cast<T *>(vsl_alloc(sizeof(T) * n));
}

// An owning pointer that releases with the record's own free or unref, so a
// function that holds records for a while frees them in reverse order on
// every failure path. Each record declares its alias beside its free or
// unref function, as in
//   using vsl_key_ptr = vsl_unique_ptr<vsl_key, vsl_key_unref>;
// Memory from vsl_alloc is held the same way:
//   vsl_unique_ptr<char, vsl_free> path(vsl_strconcat(...));
template <auto release> struct vsl_deleter {
        template <typename T> void operator()(T *ptr) const { release(ptr); }
};
template <typename T, auto release>
using vsl_unique_ptr = std::unique_ptr<T, vsl_deleter<release>>;

[[noreturn]] [[gnu::format(printf, 1, 2)]] void vsl_fatal(const char *format,
                                                          ...);
[[gnu::format(printf, 1, 2)]] void vsl_warning(const char *format, ...);

// VSL_VERSION, the version text, is defined by the build from the project's
// version, so the programs, their usage texts and the manual pages agree.

// What -V and --version do: prints the program's name and the version on
// standard output and ends the process with status 0.
[[noreturn]] void vsl_exit_with_version(const char *program);

// getopt_long's table for the programs' one long option, --version, which
// it returns as 'V'.
struct option;
extern const struct option *const vsl_version_long_options;

// Closes fd, retrying on EINTR; returns the result of the last attempt.
int vsl_close(int fd);

// An owned descriptor, closed with vsl_close when it goes out of scope
// unless released; -1 owns nothing. For the failure paths between opening
// a descriptor and handing it to the record that keeps it.
class vsl_unique_fd
{
      public:
        vsl_unique_fd() = default;
        explicit vsl_unique_fd(int owned) : fd(owned) {}
        vsl_unique_fd(const vsl_unique_fd &) = delete;
        vsl_unique_fd &operator=(const vsl_unique_fd &) = delete;
        ~vsl_unique_fd()
        {
                if (fd != -1)
                        vsl_close(fd);
        }

        int get() const { return fd; }
        // Hands the descriptor over; this owns nothing afterwards.
        int release()
        {
                int owned = fd;
                fd = -1;
                return owned;
        }

      private:
        int fd = -1;
};

// Starts a joinable thread; failure is fatal.
pthread_t vsl_create_thread(void *(*thread_func)(void *), void *user_data);

int vsl_ascii_tolower(int c);

// The value of a hexadecimal digit of either case, or -1 for any other
// character.
int vsl_hex_digit_value(int c);
// Reads 2 * size hexadecimal digits of either case from text into size
// bytes. Returns false at the first character that is no digit, reading
// nothing after it (so a terminator ends the read); out is then partly
// written.
bool vsl_hex_decode(const char *text, size_t size, uint8_t *out);
// Writes the size bytes at data as 2 * size lower-case hexadecimal digits
// and a terminating zero into text.
void vsl_hex_encode(const uint8_t *data, size_t size, char *text);

// Installs the new-handler that makes operator new end the process with
// "Memory exhausted" instead of throwing. Called early by main and tests.
void vsl_install_new_handler();

// Misuse by a caller: warn with the expression text and return.
#define vsl_return_if_fail(expr)                                               \
        do {                                                                   \
                if (!(expr)) {                                                 \
                        vsl_warning("assertion '%s' failed", #expr);           \
                        return;                                                \
                }                                                              \
        } while (0)

#define vsl_return_val_if_fail(expr, val)                                      \
        do {                                                                   \
                if (!(expr)) {                                                 \
                        vsl_warning("assertion '%s' failed", #expr);           \
                        return (val);                                          \
                }                                                              \
        } while (0)

// A broken internal invariant: always on, aborts.
#define vsl_assert(expr)                                                       \
        do {                                                                   \
                if (!(expr))                                                   \
                        vsl_fatal("%s:%d: assertion '%s' failed", __FILE__,    \
                                  __LINE__, #expr);                            \
        } while (0)

// Recovers the record that embeds `member` from a pointer to it.
template <typename Outer, typename Member>
inline Outer *vsl_container_of_impl(Member *ptr, size_t offset)
{
        static_assert(std::is_standard_layout_v<Outer>,
                      "container_of needs a standard-layout record");
        return reinterpret_cast<Outer *>(reinterpret_cast<char *>(ptr) -
                                         offset);
}

#define vsl_container_of(ptr, type, member)                                    \
        vsl_container_of_impl<type>((ptr), offsetof(type, member))

#define VSL_N_ELEMENTS(array) (sizeof(array) / sizeof((array)[0]))

// Whether every row of a table indexed by an enumeration names its own
// index in `field`, for a static_assert beside the table.
template <typename Table, typename Field>
constexpr bool vsl_table_in_order(const Table &table, Field field)
{
        for (size_t i = 0; i < std::size(table); i++)
                if (static_cast<size_t>(table[i].*field) != i)
                        return false;
        return true;
}

#endif
