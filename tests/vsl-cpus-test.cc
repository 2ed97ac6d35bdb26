/*
 * Checks how the number of usable processors is worked out from three sources: the processor lines
 * of a cpuinfo file, the thread's affinity mask and the cgroup v2 CPU quota. The file-based parts
 * read small files written to a temporary directory, so their results do not depend on the
 * machine. The affinity test compares with the kernel's own answer instead.
 */
#include "vsl-cpus.h"

#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/stat.h>

namespace
{

int count_text(const std::string &text)
{
        // The directory object has to live until the count is done, since the file lies inside it.
        vsl_test_tmpdir tmp;
        std::string path = tmp.file("cpuinfo");
        vsl_test_write_file(path, text);
        return vsl_cpus_count_file(path.c_str());
}

} // namespace

TEST(VslCpus, CountsProcessorLines)
{
        // A line counts when it begins with exactly "processor", followed by nothing but blanks or
        // tabs up to a colon. What comes after the colon does not matter, and the last line needs
        // no newline.
        struct {
                const char *text;
                int count;
        } cases[] = {
            {"processor\t: 0\n", 1},
            {"processor : 0\n", 1},
            {"processor:0\n", 1},
            {"processor \t \t: 3", 1},
            {"processor\t: 0\nvendor_id\t: x\n\nprocessor\t: 1\n"
             "model name\t: processor: fast\n",
             2},
            {"my processor\t: 0\n", 0},
            {" processor\t: 0\n", 0},
            {"processorx\t: 0\n", 0},
            {"processor x: 0\n", 0},
            {"Processor\t: 0\n", 0},
            {"process\n", 0},
            {"processor\t: 0 : 1\n", 1},
            {"", 0},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                EXPECT_EQ(count_text(c.text), c.count);
        }
}

TEST(VslCpus, MissingFileCountsNothingAndSystemCountIsCached)
{
        EXPECT_EQ(vsl_cpus_count_file("/nonexistent/cpuinfo"), 0);

        // The count of the system has a floor of 1, unlike that of a file, where 0 stands for
        // nothing found.
        int count = vsl_cpus_count();
        EXPECT_GE(count, 1);
        EXPECT_EQ(vsl_cpus_count(), count);
}

TEST(VslCpus, CountsOnlyTheProcessorsOfTheAffinityMask)
{
        cpu_set_t set;
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(vsl_cpus_count_affinity(), CPU_COUNT(&set));

        // As under taskset -c: one allowed processor counts as one, however
        // many the machine has. The mask is the thread's own.
        int first = 0;
        while (!CPU_ISSET(first, &set))
                first++;
        // Stays -1 when the mask cannot be set, which tells that failure apart from a wrong count.
        int counted = -1;
        std::thread pinned([&] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(first, &one);
                if (sched_setaffinity(0, sizeof one, &one) == 0)
                        counted = vsl_cpus_count_affinity();
        });
        // Joining first makes it valid to read counted here, which the other thread wrote.
        pinned.join();
        EXPECT_EQ(counted, 1);
}

TEST(VslCpus, QuotaOfTheGroupOrAnAncestorLimitsTheCount)
{
        // The limit is quota divided by period, rounded up, and the smallest one on the path from
        // the group to the root wins: 150000 / 100000 gives 2, while 800000 outside and 300000
        // inside give 3. A limit of 0 means none. With mount root /x, group /x/a/b is looked up as
        // a/b below the mount point.
        struct {
                const char *name;
                const char *mount_root; // the mounted subtree
                const char *group;      // the 0:: line of /proc/self/cgroup
                const char *outer_max;  // cpu.max of /a, or none
                const char *inner_max;  // cpu.max of /a/b, or none
                int limit;
        } cases[] = {
            {"no cpu.max files", "/", "0::/a/b\n", nullptr, nullptr, 0},
            {"unlimited", "/", "0::/a/b\n", "max 100000\n", "max 100000\n", 0},
            {"whole processors", "/", "0::/a/b\n", nullptr, "200000 100000\n",
             2},
            {"a fraction rounds up", "/", "0::/a/b\n", nullptr,
             "150000 100000\n", 2},
            {"the tighter ancestor", "/", "0::/a/b\n", "100000 100000\n",
             "400000 100000\n", 1},
            {"the tighter group", "/", "0::/a/b\n", "800000 100000\n",
             "300000 100000\n", 3},
            {"a group above the quota", "/", "0::/a\n", "50000 100000\n",
             "10000 100000\n", 1},
            {"cgroup v1 only", "/", "4:cpu:/a/b\n", nullptr, "100000 100000\n",
             0},
            {"a mounted subtree", "/x", "1:cpu:/\n0::/x/a/b\n", nullptr,
             "100000 100000\n", 1},
            {"a subtree that does not hold the group", "/y", "0::/x/a/b\n",
             nullptr, "100000 100000\n", 0},
            {"garbage", "/", "0::/a/b\n", nullptr, "lots\n", 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                vsl_test_tmpdir tmp;
                // A mount point with a space, escaped in mountinfo.
                std::string mount = tmp.file("cgroup 2");
                ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
                ASSERT_EQ(mkdir((mount + "/a").c_str(), 0700), 0);
                ASSERT_EQ(mkdir((mount + "/a/b").c_str(), 0700), 0);
                if (c.outer_max)
                        vsl_test_write_file(mount + "/a/cpu.max", c.outer_max);
                if (c.inner_max)
                        vsl_test_write_file(mount + "/a/b/cpu.max",
                                            c.inner_max);
                // The file gets a backslash and the digits 0402. Only three octal digits belong to
                // the escape, so it decodes to a space followed by 2.
                std::string escaped = tmp.file("cgroup\\0402");
                // The proc line comes first so that the reader has to pass over a mount of another
                // type.
                vsl_test_write_file(
                    tmp.file("mountinfo"),
                    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
                    "30 22 0:26 " +
                        std::string(c.mount_root) + " " + escaped +
                        " rw,nosuid shared:4 - cgroup2 cgroup2 rw\n");
                vsl_test_write_file(tmp.file("cgroup"), c.group);
                EXPECT_EQ(vsl_cpus_quota_limit(tmp.file("mountinfo").c_str(),
                                               tmp.file("cgroup").c_str()),
                          c.limit);
        }
        EXPECT_EQ(vsl_cpus_quota_limit("/nonexistent/mountinfo",
                                       "/nonexistent/cgroup"),
                  0);
}
