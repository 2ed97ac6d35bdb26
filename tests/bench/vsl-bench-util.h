#ifndef VSL_BENCH_UTIL_H
#define VSL_BENCH_UTIL_H

#include <cstdlib>
#include <string>

// A new empty directory under $TMPDIR (else /tmp); the benchmark removes
// it. Aborts when none can be made: there is nothing to measure then.
inline std::string vsl_bench_make_tmpdir()
{
        const char *tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/vossel-bench-XXXXXX";
        if (!mkdtemp(pattern.data()))
                abort();
        return pattern;
}

#endif
