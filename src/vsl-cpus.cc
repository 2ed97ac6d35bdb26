#include "vsl-cpus.h"

#include <cstdio>

namespace {

int cpus_count_cache;

} // namespace

int vsl_cpus_count_file(const char *path)
{
        FILE *file = fopen(path, "r");
        if (file == nullptr)
                return 0;

        static const char word[] = "processor";
        constexpr int word_length = sizeof word - 1;

        // pos counts matched letters of the word; -1 means the rest of the
        // line cannot count any more.
        int pos = 0;
        int count = 0;
        int c;

        while ((c = fgetc(file)) != EOF) {
                if (c == '\n') {
                        pos = 0;
                } else if (pos < 0) {
                        continue;
                } else if (pos < word_length) {
                        pos = c == word[pos] ? pos + 1 : -1;
                } else if (c == ':') {
                        count++;
                        pos = -1;
                } else if (c != ' ' && c != '\t') {
                        pos = -1;
                }
        }

        fclose(file);

        return count;
}

int vsl_cpus_count()
{
        if (cpus_count_cache)
                return cpus_count_cache;

        int count = vsl_cpus_count_file("/proc/cpuinfo");
        cpus_count_cache = count > 0 ? count : 1;

        return cpus_count_cache;
}
