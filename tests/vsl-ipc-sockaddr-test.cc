/*
 * Tests how the control socket's address is derived from XDG_RUNTIME_DIR and how the directory
 * holding the socket is made. The path tests set or unset the variable through runtime_dir_env and
 * compare the string that socket_path() reads back. The tests of the rules for a shared directory
 * unset the variable but use make_address() to point into their own temporary directory, so the
 * real directory in /tmp is not touched. Addresses are heap memory, released with vsl_free.
 */
#include "vsl-ipc-sockaddr.h"

#include "vsl-file-error.h"
#include "vsl-test-util.h"
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Sets or unsets XDG_RUNTIME_DIR for one test.
struct runtime_dir_env : vsl_test_env {
        explicit runtime_dir_env(const std::optional<std::string> &value)
            : vsl_test_env("XDG_RUNTIME_DIR", value)
        {
        }
};

// Builds an address for the current environment, checks its shape and returns its path. The path
// lies inside the address, so it is copied into a string before the address is freed.
std::string socket_path(socklen_t *length_out = nullptr)
{
        struct sockaddr *addr;
        socklen_t length;
        vsl_ipc_sockaddr_create(&addr, &length);
        EXPECT_EQ(addr->sa_family, AF_UNIX);
        std::string path = vsl_ipc_sockaddr_get_path(addr);
        // The length covers the two-byte family and the path, but not the terminating zero:
        // "/vossel/vossel-ipc" has 18 characters and gives 20. The next check shows that the zero
        // is there all the same.
        EXPECT_EQ(length, 2 + path.size());
        EXPECT_EQ(vsl_ipc_sockaddr_get_path(addr)[path.size()], '\0');
        vsl_free(addr);
        if (length_out)
                *length_out = length;
        return path;
}

// An address like the one vsl_ipc_sockaddr_create builds, for any path.
struct sockaddr *make_address(const std::string &path)
{
        // Sized by the path and not by sizeof(sockaddr_un), with one byte for the terminating
        // zero.
        size_t size = offsetof(struct sockaddr_un, sun_path) + path.size() + 1;
        auto *addr = static_cast<struct sockaddr *>(vsl_alloc(size));
        addr->sa_family = AF_UNIX;
        // Writing through the getter puts the path exactly where the code under test will read it.
        memcpy(const_cast<char *>(vsl_ipc_sockaddr_get_path(addr)),
               path.c_str(), path.size() + 1);
        return addr;
}

} // namespace

TEST(VslIpcSockaddr, PathFromRuntimeDirectory)
{
        // Trailing slashes collapse into one separator. A variable that is set but empty still
        // counts as set and gives a path under the root, unlike an unset one, which leads to /tmp.
        struct {
                const char *value;
                const char *path;
        } cases[] = {
            {"/run/user/1000/", "/run/user/1000/vossel/vossel-ipc"},
            {"/run/user/1000", "/run/user/1000/vossel/vossel-ipc"},
            {"/run/user/1000///", "/run/user/1000/vossel/vossel-ipc"},
            {"/", "/vossel/vossel-ipc"},
            {"///", "/vossel/vossel-ipc"},
            {"", "/vossel/vossel-ipc"},
            {"relative", "relative/vossel/vossel-ipc"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                runtime_dir_env env{std::string(c.value)};
                EXPECT_EQ(socket_path(), c.path);
        }
}

TEST(VslIpcSockaddr, PathInTmpWithoutRuntimeDirectory)
{
        // For the user 1000 the expected path is /tmp/vossel-1000/vossel-ipc.
        runtime_dir_env env{std::nullopt};
        EXPECT_EQ(socket_path(),
                  "/tmp/vossel-" + std::to_string(getuid()) + "/vossel-ipc");
}

TEST(VslIpcSockaddr, RuntimeDirectoryIsCreatedWithParents)
{
        vsl_test_tmpdir tmp;
        // Neither "run" nor "run/vossel" has been made yet, so one call has to create both levels.
        runtime_dir_env env{tmp.path() + "/run/"};

        struct sockaddr *addr;
        socklen_t length;
        vsl_ipc_sockaddr_create(&addr, &length);
        ASSERT_TRUE(vsl_ipc_sockaddr_create_directory(addr, nullptr));
        vsl_free(addr);

        struct stat st;
        ASSERT_EQ(stat((tmp.path() + "/run/vossel").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(VslIpcSockaddr, SharedTmpDirectoryMustBePrivate)
{
        runtime_dir_env env{std::nullopt};
        vsl_test_tmpdir tmp;
        std::string dir = tmp.file("vossel-test");
        struct sockaddr *addr = make_address(dir + "/vossel-ipc");

        // Created private, then accepted again as it is.
        ASSERT_TRUE(vsl_ipc_sockaddr_create_directory(addr, nullptr));
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 077 selects the permissions of group and others; all of them must be off.
        EXPECT_EQ(st.st_mode & 077, 0u);
        EXPECT_TRUE(vsl_ipc_sockaddr_create_directory(addr, nullptr));

        struct {
                const char *name;
                std::string message;
        } cases[] = {
            {"group-writable",
             "The IPC directory " + dir + " is writable by other users"},
            {"other-writable",
             "The IPC directory " + dir + " is writable by other users"},
            {"symlink", "The IPC directory " + dir + " is not a directory"},
            {"file", "The IPC directory " + dir + " is not a directory"},
        };

        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // One of the two calls removes what the previous round left, a directory or a link
                // or file. The other fails, which is expected and not checked.
                rmdir(dir.c_str());
                unlink(dir.c_str());
                std::string name = c.name;
                if (name == "group-writable") {
                        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
                        // A separate chmod is needed because the umask may strip the group's write
                        // bit from the mode given to mkdir.
                        ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
                } else if (name == "other-writable") {
                        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
                        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
                } else if (name == "symlink") {
                        // The link leads to a real directory, so a check that followed links would
                        // accept it.
                        ASSERT_EQ(symlink(tmp.path().c_str(), dir.c_str()), 0);
                } else {
                        FILE *f = fopen(dir.c_str(), "w");
                        ASSERT_NE(f, nullptr);
                        fclose(f);
                }

                vsl_error *error = nullptr;
                EXPECT_FALSE(vsl_ipc_sockaddr_create_directory(addr, &error));
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->domain, &vsl_file_error);
                EXPECT_EQ(error->message, c.message);
                vsl_error_free(error);
        }

        unlink(dir.c_str());
        vsl_free(addr);
}

TEST(VslIpcSockaddr, SharedTmpDirectoryOfAnotherUserIsRefused)
{
        if (getuid() != 0)
                GTEST_SKIP() << "needs root to give a directory away";

        runtime_dir_env env{std::nullopt};
        vsl_test_tmpdir tmp;
        std::string dir = tmp.file("vossel-test");
        // Mode 0700 passes the permission check, which leaves the owner as the only reason to
        // refuse.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        struct sockaddr *addr = make_address(dir + "/vossel-ipc");

        vsl_error *error = nullptr;
        EXPECT_FALSE(vsl_ipc_sockaddr_create_directory(addr, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, VSL_FILE_ERROR_PERM);
        // The message names the user who should own the directory, here root, not the one who
        // does.
        EXPECT_EQ(std::string(error->message),
                  "The IPC directory " + dir + " is not owned by the user 0");
        vsl_error_free(error);
        vsl_free(addr);
}

TEST(VslIpcSockaddr, MissingParentInTmpFails)
{
        runtime_dir_env env{std::nullopt};
        vsl_test_tmpdir tmp;
        // "missing" is never created. With the variable unset, parents are not made, in contrast
        // to the runtime directory.
        std::string dir = tmp.file("missing/vossel-test");
        struct sockaddr *addr = make_address(dir + "/vossel-ipc");

        vsl_error *error = nullptr;
        EXPECT_FALSE(vsl_ipc_sockaddr_create_directory(addr, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, VSL_FILE_ERROR_NOENT);
        EXPECT_EQ(std::string(error->message),
                  "Error creating IPC directory " + dir +
                      ": No such file or directory");
        vsl_error_free(error);
        vsl_free(addr);
}
