#ifndef VSL_FUZZ_UTIL_H
#define VSL_FUZZ_UTIL_H

#include <cstdint>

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

#endif
