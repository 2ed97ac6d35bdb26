#include "vsl-cpus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace
{

int count_text(const std::string &text)
{
        const char *tmp = getenv("TMPDIR");
        std::string path =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/vsl-cpus-XXXXXX";
        int fd = mkstemp(path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        close(fd);
        int count = vsl_cpus_count_file(path.c_str());
        unlink(path.c_str());
        return count;
}

} // namespace

TEST(VslCpus, CountsProcessorLines)
{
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

        int count = vsl_cpus_count();
        EXPECT_GE(count, 1);
        EXPECT_EQ(vsl_cpus_count(), count);
}
