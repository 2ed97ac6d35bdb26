#include "vsl-cpus.h"

#include "vsl-test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

int count_text(const std::string &text)
{
        vsl_test_tmpdir tmp;
        std::string path = tmp.file("cpuinfo");
        FILE *file = fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr);
        if (file == nullptr)
                return -1;
        EXPECT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
        EXPECT_EQ(fclose(file), 0);
        return vsl_cpus_count_file(path.c_str());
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
