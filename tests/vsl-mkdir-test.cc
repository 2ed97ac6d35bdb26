/*
 * Creates directories under a fresh temporary root and checks both the result on disk and the
 * vsl_error handed back. vsl_mkdir is called on single paths, while vsl_mkdir_hierarchy goes
 * through a fixture helper that wraps the path in a vsl_buffer and looks at the buffer afterwards.
 * Paths are built from the fixture's root, so tests do not meet each other's files. A test that
 * expects a failure owns the error it receives and frees it.
 */
#include "vsl-mkdir.h"

#include "vsl-file-error.h"
#include "vsl-test-util.h"
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

class VslMkdir : public testing::Test
{
      protected:
        bool is_dir(const std::string &path)
        {
                struct stat st;
                return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }

        // Runs vsl_mkdir_hierarchy on path without a terminator in the
        // buffer and checks that the buffer comes back unchanged.
        bool hierarchy(const std::string &path, vsl_error **error)
        {
                vsl_buffer buf;
                vsl_buffer_init(&buf);
                vsl_buffer_append(&buf, path.data(), path.size());
                bool ok = vsl_mkdir_hierarchy(&buf, error);
                // The comparison runs before the destroy below, while buf.data is still valid, and
                // uses the length so that no terminator is needed.
                EXPECT_EQ(
                    std::string(reinterpret_cast<char *>(buf.data), buf.length),
                    path);
                vsl_buffer_destroy(&buf);
                return ok;
        }

        vsl_test_tmpdir tmp;
        // Initialised from tmp, so it has to stay declared after it.
        const std::string root = tmp.path();
};

} // namespace

TEST_F(VslMkdir, CreatesAndAcceptsExistingDirectory)
{
        std::string dir = root + "/d";
        EXPECT_TRUE(vsl_mkdir(dir.c_str(), nullptr));
        EXPECT_TRUE(is_dir(dir));
        EXPECT_TRUE(vsl_mkdir(dir.c_str(), nullptr));
}

TEST_F(VslMkdir, ReportsFileErrors)
{
        std::string file = root + "/file";
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);

        struct {
                std::string path;
                int code;
                const char *text;
        } cases[] = {
            {root + "/missing/d", VSL_FILE_ERROR_NOENT,
             "No such file or directory"},
            {file + "/d", VSL_FILE_ERROR_NOTDIR, "Not a directory"},
            // A file where the directory should be is not a directory
            // that already exists.
            {file, VSL_FILE_ERROR_EXIST, "File exists"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.path);
                // Reset for each case, so that an error left by the one before cannot satisfy the
                // check below.
                vsl_error *error = nullptr;
                EXPECT_FALSE(vsl_mkdir(c.path.c_str(), &error));
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->domain, &vsl_file_error);
                EXPECT_EQ(error->code, c.code);
                EXPECT_EQ(std::string(error->message),
                          "Error creating directory " + c.path + ": " + c.text);
                vsl_error_free(error);
        }
}

TEST_F(VslMkdir, HierarchyCreatesEveryComponent)
{
        EXPECT_TRUE(hierarchy(root + "/a/b/c", nullptr));
        EXPECT_TRUE(is_dir(root + "/a/b/c"));

        // An existing tree, doubled and trailing slashes.
        EXPECT_TRUE(hierarchy(root + "/a/b/c", nullptr));
        // Comes down to root/a/x: a exists already, x is new, and the empty components are passed
        // over.
        EXPECT_TRUE(hierarchy(root + "//a//x/", nullptr));
        EXPECT_TRUE(is_dir(root + "/a/x"));

        EXPECT_TRUE(hierarchy("", nullptr));
}

TEST_F(VslMkdir, HierarchyRelativePathWithTrailingSlash)
{
        char old_cwd[4096];
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(root.c_str()), 0);

        // The working directory belongs to the whole process, so the result is kept and checked
        // only after the old directory is back.
        bool ok = hierarchy("a/b/", nullptr);

        ASSERT_EQ(chdir(old_cwd), 0);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(is_dir(root + "/a/b"));
}

TEST_F(VslMkdir, HierarchyStopsAtFileComponent)
{
        std::string file = root + "/f";
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);

        vsl_error *error = nullptr;
        EXPECT_FALSE(hierarchy(file + "/sub/dir", &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, &vsl_file_error);
        // The message names the component that failed, root/f, and not the full path
        // root/f/sub/dir.
        EXPECT_EQ(std::string(error->message),
                  "Error creating directory " + file + ": File exists");
        vsl_error_free(error);
        EXPECT_FALSE(is_dir(file + "/sub"));
}
