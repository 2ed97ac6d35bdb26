#include "vsl-cpus.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sched.h>

namespace
{

int cpus_count_cache;

// The largest mask the kernel could hand back; sched_getaffinity fails
// with EINVAL on a smaller one, so the set grows until it fits.
constexpr int MAX_CPUS = 1 << 16;

// Reads the first line of a file without its newline; false if the file
// cannot be read.
bool read_line(const char *path, std::string *line)
{
        FILE *file = fopen(path, "r");
        if (file == nullptr)
                return false;
        char *text = nullptr;
        size_t size = 0;
        ssize_t length = getline(&text, &size, file);
        fclose(file);
        if (length >= 0) {
                line->assign(text, size_t(length));
                if (!line->empty() && line->back() == '\n')
                        line->pop_back();
        }
        free(text);
        return length >= 0;
}

// The processors that one cpu.max file allows ("max 100000" or "150000
// 100000": quota and period in microseconds), rounded up; 0 for none.
int quota_of_file(const std::string &path)
{
        std::string line;
        if (!read_line(path.c_str(), &line))
                return 0;
        long long quota, period;
        if (sscanf(line.c_str(), "%lld %lld", &quota, &period) != 2 ||
            quota <= 0 || period <= 0)
                return 0; // "max", or nothing we understand
        long long cpus = (quota + period - 1) / period;
        return cpus > INT_MAX ? INT_MAX : int(cpus);
}

// Mount points in mountinfo escape space, tab, newline and backslash as
// three octal digits.
std::string unescape(const char *field)
{
        std::string out;
        for (const char *p = field; *p; p++) {
                if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' &&
                    p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
                        out += char((p[1] - '0') * 64 + (p[2] - '0') * 8 +
                                    (p[3] - '0'));
                        p += 3;
                } else {
                        out += *p;
                }
        }
        return out;
}

// The directory of the cgroup v2 hierarchy that holds `group` (its path
// from the hierarchy's root as /proc/self/cgroup gives it), through the
// first cgroup2 mount that covers it; the mount point in `mount`. A line is
// "id parent dev root mountpoint options [optional...] - type source ...".
bool find_cgroup_dir(const char *mountinfo, const std::string &group,
                     std::string *mount, std::string *dir)
{
        FILE *file = fopen(mountinfo, "r");
        if (file == nullptr)
                return false;
        char *line = nullptr;
        size_t size = 0;
        bool found = false;
        while (!found && getline(&line, &size, file) >= 0) {
                const char *fields[6] = {};
                int n = 0;
                char *save = nullptr;
                char *type = nullptr;
                for (char *f = strtok_r(line, " \n", &save); f;
                     f = strtok_r(nullptr, " \n", &save)) {
                        if (n < 6)
                                fields[n] = f;
                        n++;
                        if (n > 6 && !strcmp(f, "-")) {
                                type = strtok_r(nullptr, " \n", &save);
                                break;
                        }
                }
                if (n < 6 || type == nullptr || strcmp(type, "cgroup2"))
                        continue;
                // A mount of a subtree serves only the groups inside it.
                std::string root = unescape(fields[3]);
                if (root == "/")
                        root.clear();
                if (group.compare(0, root.size(), root) ||
                    (group.size() > root.size() && group[root.size()] != '/' &&
                     !root.empty()))
                        continue;
                *mount = unescape(fields[4]);
                *dir = *mount + group.substr(root.size());
                found = true;
        }
        free(line);
        fclose(file);
        return found;
}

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

int vsl_cpus_count_affinity()
{
        for (int n = 1024; n <= MAX_CPUS; n *= 2) {
                cpu_set_t *set = CPU_ALLOC(n);
                if (set == nullptr)
                        return 0;
                size_t size = CPU_ALLOC_SIZE(n);
                int count = 0;
                bool fits = sched_getaffinity(0, size, set) == 0;
                if (fits)
                        count = CPU_COUNT_S(size, set);
                int error = errno;
                CPU_FREE(set);
                if (fits)
                        return count;
                if (error != EINVAL)
                        return 0;
        }
        return 0;
}

int vsl_cpus_quota_limit(const char *mountinfo, const char *cgroup)
{
        // The v2 hierarchy's line is "0::/path"; v1 lines carry a
        // controller list between the colons.
        FILE *file = fopen(cgroup, "r");
        if (file == nullptr)
                return 0;
        char *line = nullptr;
        size_t size = 0;
        std::string group;
        bool have_group = false;
        while (!have_group && getline(&line, &size, file) >= 0) {
                if (strncmp(line, "0::/", 4))
                        continue;
                group = line + 3;
                if (!group.empty() && group.back() == '\n')
                        group.pop_back();
                have_group = true;
        }
        free(line);
        fclose(file);
        if (!have_group)
                return 0;
        if (group == "/")
                group.clear();

        std::string mount, dir;
        if (!find_cgroup_dir(mountinfo, group, &mount, &dir))
                return 0;

        // Every ancestor's quota holds for its descendants; the root of
        // the hierarchy has no cpu.max.
        int limit = 0;
        for (;;) {
                int quota = quota_of_file(dir + "/cpu.max");
                if (quota > 0 && (limit == 0 || quota < limit))
                        limit = quota;
                if (dir.size() <= mount.size())
                        break;
                dir.resize(dir.rfind('/'));
        }
        return limit;
}

int vsl_cpus_count()
{
        if (cpus_count_cache)
                return cpus_count_cache;

        // The affinity mask is what the scheduler lets us run on (taskset,
        // a cpuset cgroup); the processor list only says what exists.
        int count = vsl_cpus_count_affinity();
        if (count <= 0)
                count = vsl_cpus_count_file("/proc/cpuinfo");
        int quota =
            vsl_cpus_quota_limit("/proc/self/mountinfo", "/proc/self/cgroup");
        if (quota > 0 && quota < count)
                count = quota;
        cpus_count_cache = count > 0 ? count : 1;

        return cpus_count_cache;
}
