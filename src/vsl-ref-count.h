#ifndef VSL_REF_COUNT_H
#define VSL_REF_COUNT_H

#include <atomic>

// Shared by the main thread and the workers, hence atomic.
struct vsl_ref_count {
        std::atomic<int> count;
};

inline void vsl_ref_count_init(vsl_ref_count *ref_count)
{
        ref_count->count.store(1, std::memory_order_relaxed);
}

inline void vsl_ref_count_ref(vsl_ref_count *ref_count)
{
        ref_count->count.fetch_add(1, std::memory_order_relaxed);
}

// True when the caller dropped the last reference and must free the object.
inline bool vsl_ref_count_unref(vsl_ref_count *ref_count)
{
        return ref_count->count.fetch_sub(1, std::memory_order_acq_rel) <= 1;
}

#endif
