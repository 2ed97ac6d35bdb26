#ifndef VSL_FUZZ_UTIL_H
#define VSL_FUZZ_UTIL_H

#include "vsl-util.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// Whether the length bytes at p lie wholly within [start, end). A pointer
// at end itself is inside only for a length of zero. The length is 64-bit
// because decoded lengths come straight from the input and may be far
// larger than anything addressable.
inline bool vsl_fuzz_inside(const uint8_t *start, const uint8_t *end,
                            const void *p, uint64_t length)
{
        const uint8_t *q = static_cast<const uint8_t *>(p);
        return q >= start && q <= end &&
               length <= static_cast<uint64_t>(end - q);
}

// The input as a stream to read, for the file readers; null for an empty
// input, which fmemopen() refuses.
inline FILE *vsl_fuzz_open_input(const uint8_t *data, size_t size)
{
        if (size == 0)
                return nullptr;
        FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
        vsl_assert(file);
        return file;
}

// A directory of the run's own under $TMPDIR (which tools/test points at a
// directory it removes) or /tmp, made on the first call; aborts if it cannot
// be. It goes with everything in it when the process exits, after the exit
// handlers registered later, so a target registers what frees the records
// that write there (a store) after its first call.
inline const std::string &vsl_fuzz_tmpdir()
{
        static std::string dir;
        if (dir.empty()) {
                const char *tmp = getenv("TMPDIR");
                std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") +
                                    "/vossel-fuzz-XXXXXX";
                vsl_assert(mkdtemp(templ.data()));
                dir = templ;
                atexit([] {
                        std::error_code ec;
                        std::filesystem::remove_all(dir, ec);
                });
        }
        return dir;
}

#endif
