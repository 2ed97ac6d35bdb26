/*
 * Exercises the daemon's command line reading and then whole daemon runs, from startup to SIGTERM.
 * The parsing tests build an argv, pass it to process_arguments() and inspect the global option_*
 * settings, which the tests share and which are reset after each one. The run tests call
 * vsl_daemon() inside the test process, over a temporary directory, and check that globals and
 * socket files are gone when it returns. The last test forks and executes the real binary instead,
 * because the system call filter it installs can't be taken off a process again.
 */
#include "vsl-daemon.h"

#include "vsl-main-context.h"
#include "vsl-store.h"
#include "vsl-test-util.h"
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Owns a writable argv, as getopt wants one.
class arguments
{
      public:
        // The strings are complete before the first pointer is taken, since a growing vector moves
        // its strings and short ones carry their text inside the object. For the same reason a
        // copy of this object would hold pointers into its source, while a move keeps the buffers
        // and stays valid.
        arguments(std::initializer_list<const char *> args)
        {
                strings.emplace_back("vossel");
                for (const char *a : args)
                        strings.emplace_back(a);
                for (auto &s : strings)
                        pointers.push_back(s.data());
                // argv ends with a null pointer that argc doesn't count: {"-p", "9000"} gives argc
                // 3 and four pointers.
                pointers.push_back(nullptr);
        }

        int argc() const { return static_cast<int>(strings.size()); }
        char **argv() { return pointers.data(); }

      private:
        std::vector<std::string> strings;
        std::vector<char *> pointers;
};

// "address" or ":port" for each entry, in list order.
std::string list_text(const vsl_daemon_address *list)
{
        std::string result;
        for (; list; list = list->next) {
                if (!result.empty())
                        result += ' ';
                if (list->address)
                        result += list->address;
                else
                        result += std::string(":") + list->port;
        }
        return result;
}

std::string proxy_text()
{
        char *text = vsl_netaddress_to_string(&option_proxy_address);
        // Copied first, because the text belongs to the caller and is freed on the next line.
        std::string result = text;
        vsl_free(text);
        return result;
}

class VslDaemon : public testing::Test
{
      protected:
        // The settings are globals, so without this reset one test's options would still be set in
        // the next.
        void TearDown() override { vsl_daemon_reset_options(); }

        // Takes a temporary for tests that look at switches or null settings afterwards. The argv
        // dies at the end of the calling statement, so string settings must not be read after this
        // form; use a named object for those. Inside, args is an lvalue, so the call reaches the
        // other overload and doesn't recurse.
        bool parse(arguments &&args, vsl_error **error = nullptr)
        {
                return parse(args, error);
        }

        bool parse(arguments &args, vsl_error **error = nullptr)
        {
                return process_arguments(args.argc(), args.argv(), error);
        }
};

} // namespace

TEST_F(VslDaemon, DefaultsWithoutOptions)
{
        // The braces build an argv with just the program name, so argc is 1.
        ASSERT_TRUE(parse({}));
        EXPECT_EQ(list_text(option_listen_addresses), ":8444");
        EXPECT_EQ(option_peer_addresses, nullptr);
        EXPECT_EQ(option_log_file, nullptr);
        EXPECT_EQ(option_user, nullptr);
        EXPECT_EQ(option_group, nullptr);
        EXPECT_EQ(option_store_directory, nullptr);
        EXPECT_EQ(option_maildir, nullptr);
        EXPECT_FALSE(option_daemonize);
        EXPECT_FALSE(option_only_explicit_addresses);
        EXPECT_FALSE(option_allow_private_addresses);
        EXPECT_TRUE(option_bootstrap);
        EXPECT_TRUE(option_bootstrap_dns);
        EXPECT_FALSE(option_use_proxy);
        EXPECT_TRUE(option_listen);
        EXPECT_FALSE(option_list_folders);
}

TEST_F(VslDaemon, AddressListsAreInReverseOrder)
{
        // The argv objects live in the table, so the list entries can still be read after parse()
        // returns.
        struct {
                arguments args;
                const char *listen;
                const char *peers;
        } cases[] = {
            {{"-p", "9000", "-a", "10.0.0.1"}, "10.0.0.1 :9000", ""},
            {{"-a", "[::1]:1", "-a", "0.0.0.0:2", "-p", "3"},
             ":3 0.0.0.0:2 [::1]:1",
             ""},
            {{"-P", "192.0.2.1", "-P", "192.0.2.2:5"},
             ":8444",
             "192.0.2.2:5 192.0.2.1"},
            // Without listening the default entry is still there.
            {{"-i"}, ":8444", ""},
            // Address texts are not checked here but by the network.
            {{"-a", "nonsense", "-P", "junk"}, "nonsense", "junk"},
        };

        for (auto &c : cases) {
                SCOPED_TRACE(c.listen);
                vsl_error *error = nullptr;
                // There is no reset between rounds. Each expected text holds just its own case's
                // entries, so the loop also shows that a new reading drops the lists of the
                // previous one.
                ASSERT_TRUE(parse(c.args, &error));
                EXPECT_EQ(list_text(option_listen_addresses), c.listen);
                EXPECT_EQ(list_text(option_peer_addresses), c.peers);
        }
}

TEST_F(VslDaemon, SwitchesAndStrings)
{
        // The settings point into argv, which must outlive them.
        arguments args{"-l", "first.log", "-l", "log",  "-d", "-u",   "user",
                       "-g", "group",     "-D", "data", "-m", "mail", "-e",
                       "-L", "-b",        "-B", "-i",   "-F"};
        ASSERT_TRUE(parse(args));
        // With -l given twice the later value wins.
        EXPECT_STREQ(option_log_file, "log");
        EXPECT_TRUE(option_daemonize);
        EXPECT_STREQ(option_user, "user");
        EXPECT_STREQ(option_group, "group");
        EXPECT_STREQ(option_store_directory, "data");
        EXPECT_STREQ(option_maildir, "mail");
        EXPECT_TRUE(option_only_explicit_addresses);
        EXPECT_TRUE(option_allow_private_addresses);
        EXPECT_FALSE(option_bootstrap);
        EXPECT_FALSE(option_bootstrap_dns);
        EXPECT_FALSE(option_listen);
        EXPECT_FALSE(option_use_proxy);
        EXPECT_TRUE(option_list_folders);

        // A second reading starts from the defaults again.
        ASSERT_TRUE(parse({"-b"}));
        EXPECT_EQ(option_log_file, nullptr);
        EXPECT_FALSE(option_list_folders);
        EXPECT_FALSE(option_bootstrap);
        EXPECT_TRUE(option_bootstrap_dns);
        EXPECT_TRUE(option_listen);

        ASSERT_TRUE(parse({"--list-folders"}));
        EXPECT_TRUE(option_list_folders);
}

TEST_F(VslDaemon, ProxyOptions)
{
        struct {
                arguments args;
                const char *proxy;
                bool dns;
                bool listen;
        } cases[] = {
            {{"-T"}, "127.0.0.1:9050", false, false},
            {{"-T", "-r", "192.0.2.9:1080"}, "192.0.2.9:1080", false, false},
            {{"-r", "192.0.2.9"}, "192.0.2.9:9050", true, true},
            {{"-r", "[2001:db8::5]"}, "[2001:db8::5]:9050", true, true},
            {{"-r", "192.0.2.9", "-T"}, "127.0.0.1:9050", false, false},
        };

        for (auto &c : cases) {
                SCOPED_TRACE(c.proxy);
                ASSERT_TRUE(parse(c.args));
                EXPECT_TRUE(option_use_proxy);
                EXPECT_EQ(proxy_text(), c.proxy);
                EXPECT_EQ(option_bootstrap_dns, c.dns);
                EXPECT_EQ(option_listen, c.listen);
                EXPECT_TRUE(option_bootstrap);
        }
}

TEST_F(VslDaemon, ArgumentErrors)
{
        // A missing option value is reported like an unknown option, as "-l" at the end of the
        // line shows. Of several stray words the first is named, and "--" ends the options without
        // being counted as a stray word itself.
        struct {
                arguments args;
                int code;
                const char *message;
        } cases[] = {
            {{"foo"},
             VSL_ARGUMENTS_ERROR_UNKNOWN,
             "unexpected argument \"foo\""},
            {{"-d", "foo", "bar"},
             VSL_ARGUMENTS_ERROR_UNKNOWN,
             "unexpected argument \"foo\""},
            {{"--", "bar", "baz"},
             VSL_ARGUMENTS_ERROR_UNKNOWN,
             "unexpected argument \"bar\""},
            {{"-x"}, VSL_ARGUMENTS_ERROR_INVALID, "invalid option 'x'"},
            {{"-l"}, VSL_ARGUMENTS_ERROR_INVALID, "invalid option 'l'"},
            {{"-d", "-a"}, VSL_ARGUMENTS_ERROR_INVALID, "invalid option 'a'"},
            {{"--long"}, VSL_ARGUMENTS_ERROR_INVALID, "invalid option '-'"},
            {{"-r", "localhost:9050"},
             VSL_ARGUMENTS_ERROR_INVALID,
             "Invalid address: localhost:9050"},
            {{"-r", "127.0.0.1:70000"},
             VSL_ARGUMENTS_ERROR_INVALID,
             "Invalid address: 127.0.0.1:70000"},
            // The first error ends the reading.
            {{"-x", "foo"}, VSL_ARGUMENTS_ERROR_INVALID, "invalid option 'x'"},
        };

        for (auto &c : cases) {
                SCOPED_TRACE(c.message);
                vsl_error *error = nullptr;
                EXPECT_FALSE(parse(c.args, &error));
                // Stops the test here, as the checks below dereference the error.
                ASSERT_NE(error, nullptr);
                // Error domains are told apart by the address of a variable, not by its contents.
                EXPECT_EQ(error->domain, &arguments_error);
                EXPECT_EQ(error->code, c.code);
                EXPECT_STREQ(error->message, c.message);
                // The caller owns the error that a failed reading hands out.
                vsl_error_free(error);
        }
}

TEST_F(VslDaemon, EntryReportsErrorOnStderr)
{
        arguments args{"-P", "192.0.2.1", "stray"};
        testing::internal::CaptureStderr();
        EXPECT_EQ(vsl_daemon(args.argc(), args.argv()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "unexpected argument \"stray\"\n");
        // The peer was given before the stray word, so the empty list shows that vsl_daemon()
        // drops the settings itself on failure, before TearDown() runs.
        EXPECT_EQ(option_peer_addresses, nullptr);
}

TEST_F(VslDaemon, HelpExitsWithStatusOne)
{
        // The statement runs in a child process, so the exit doesn't end the test program. The
        // empty pattern matches whatever is printed. Were "foo" reported as an error first,
        // parse() would return instead of exiting and the test would fail.
        EXPECT_EXIT(parse({"-d", "-h", "foo"}), testing::ExitedWithCode(1), "");
}

namespace
{

bool exists(const std::string &path)
{
        struct stat st;
        return stat(path.c_str(), &st) == 0;
}

// Runs the whole daemon in this process, over a temporary directory and
// control socket.
class VslDaemonRun : public VslDaemon
{
      protected:
        vsl_test_tmpdir dir;
        // Must stay declared after dir: members are initialised in order of declaration, and this
        // one needs the directory's path.
        vsl_test_env runtime_dir{"XDG_RUNTIME_DIR", dir.file("run")};

        std::string data() { return dir.file("data"); }
        std::string log() { return dir.file("vossel.log"); }
        std::string socket_path() { return dir.file("run/vossel/vossel-ipc"); }

        // Blocks until the daemon ends and returns its exit status. Bootstrapping is switched off,
        // and port 0 lets the kernel choose a free loopback port, so runs don't collide with other
        // listeners. The extra options come after the fixed ones.
        int run(std::initializer_list<const char *> extra)
        {
                std::vector<std::string> strings = {
                    "-b", "-B",         "-D", data(), "-m", dir.file("mail"),
                    "-a", "127.0.0.1:0"};
                for (const char *e : extra)
                        strings.emplace_back(e);
                // Pointers are taken only after the last string was added, as growth would
                // invalidate them. The strings outlive the call to vsl_daemon().
                std::vector<char *> argv = {const_cast<char *>("vossel")};
                for (auto &s : strings)
                        argv.push_back(s.data());
                argv.push_back(nullptr);
                return vsl_daemon(static_cast<int>(argv.size() - 1),
                                  argv.data());
        }
};

} // namespace

TEST_F(VslDaemonRun, FailuresFreeWhatWasBuilt)
{
        // The lock of a daemon that is already running.
        std::string lock_dir = dir.file("run/vossel");
        ASSERT_EQ(mkdir(dir.file("run").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(lock_dir.c_str(), 0700), 0);
        int lock = open((lock_dir + "/vossel-ipc.lock").c_str(),
                        O_CREAT | O_RDONLY, 0600);
        ASSERT_NE(lock, -1);
        // flock() locks belong to the open file description, so this one conflicts with a later
        // open of the same file even within the same process. That lets the test play the other
        // daemon without a second process.
        ASSERT_EQ(flock(lock, LOCK_EX), 0);

        std::string log_arg = log();
        std::string bad_log = dir.file("missing/vossel.log");
        // The cases fail at successively later stages: peer check, log file, lock. Their order
        // matters, because they share one data directory: once the second case has created the
        // store, its directory stays, so the case expecting none must come first.
        struct {
                std::vector<std::string> args;
                std::string message;
                bool store_created;
        } cases[] = {
            {{"-P", "not a peer"},
             "Peer address not a peer is invalid\n",
             false},
            {{"-l", bad_log}, bad_log + ": No such file or directory\n", true},
            {{"-l", log_arg}, "Vossel is already running\n", true},
        };

        for (auto &c : cases) {
                SCOPED_TRACE(c.message);
                testing::internal::CaptureStderr();
                int status;
                // An initializer_list can't be built from a vector at run time, so the two
                // arguments are spelled out.
                if (c.args.size() == 2)
                        status = run({c.args[0].c_str(), c.args[1].c_str()});
                else
                        status = run({});
                EXPECT_EQ(status, 1);
                EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
                EXPECT_EQ(exists(data() + "/objects"), c.store_created);
                // Nothing of the failed daemon is left behind.
                EXPECT_EQ(vsl_main_context_peek_default(), nullptr);
                EXPECT_EQ(vsl_store_get_default(), nullptr);
                EXPECT_EQ(option_listen_addresses, nullptr);
                EXPECT_FALSE(exists(socket_path()));
        }

        vsl_close(lock);
}

TEST_F(VslDaemonRun, RunsUntilTerminatedAndShutsDown)
{
        // Sent once the control socket exists, the last thing built.
        std::thread killer([this] {
                // Waits at most 2000 rounds of 5 ms, about 10 s, and then sends the signal even if
                // no socket has appeared. The polling needs its own thread because run() blocks
                // this one.
                for (int i = 0; i < 2000 && !exists(socket_path()); i++)
                        std::this_thread::sleep_for(
                            std::chrono::milliseconds(5));
                kill(getpid(), SIGTERM);
        });

        int status = run({"-l", log().c_str()});
        killer.join();

        EXPECT_EQ(status, 0);
        std::string text = vsl_test_read_file(log());
        EXPECT_NE(text.find("] Exiting...\n"), std::string::npos) << text;
        EXPECT_FALSE(exists(socket_path()));
        // The lock file has to go as well as the socket.
        EXPECT_FALSE(exists(socket_path() + ".lock"));
        EXPECT_EQ(vsl_main_context_peek_default(), nullptr);
        EXPECT_EQ(vsl_store_get_default(), nullptr);
}

namespace
{

#if defined(__x86_64__)
constexpr uint32_t native_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t native_audit_arch = AUDIT_ARCH_AARCH64;
#else
// Zero marks a machine the filter doesn't know; the test that needs the filter skips itself then.
constexpr uint32_t native_audit_arch = 0;
#endif

// Makes socket(AF_INET6, ...) fail with EAFNOSUPPORT from now on, as on a
// host without IPv6. Inherited across exec.
bool forbid_ipv6()
{
        // Jump offsets count from the following instruction. Numbering from 0, a foreign
        // architecture falls through 1 to the allow at 2, since call numbers differ between
        // architectures. Calls other than socket() jump from 4 to the allow at 8. socket(AF_INET)
        // runs 0, 1, 3, 4, 5, 6 and jumps to 8, while AF_INET6 falls through 6 to the error at 7.
        // Adding an instruction means recounting the offsets that cross it.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_audit_arch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog = {static_cast<unsigned short>(VSL_N_ELEMENTS(filter)),
                           filter};
        // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
        // process.
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Binds to port 0, left by the zero initialisation, so that the kernel picks a port, and reads the
// choice back with getsockname(). The socket is closed so that the daemon can bind the port
// itself.
int free_tcp_port()
{
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        getsockname(sock, reinterpret_cast<sockaddr *>(&sin), &len);
        vsl_close(sock);
        return ntohs(sin.sin_port);
}

// Tries IPv4 loopback only, so success means that something accepts IPv4 connections on the port.
// A fresh socket is used per attempt, since one whose connect() failed can't portably be reused.
bool can_connect(int port)
{
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok =
            connect(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
        vsl_close(sock);
        return ok;
}

} // namespace

TEST_F(VslDaemonRun, PortAloneFallsBackToIpv4WithoutIpv6)
{
        if (native_audit_arch == 0)
                GTEST_SKIP() << "no system call filter for this machine";

        std::string port = std::to_string(free_tcp_port());
        // Named strings keep the c_str() pointers in argv and envp valid until execve().
        std::string data_dir = data(), mail_dir = dir.file("mail");
        std::string log_file = log(), output = dir.file("output");
        std::string runtime = "XDG_RUNTIME_DIR=" + dir.file("run");
        std::string home = "HOME=" + dir.path();
        const char *argv[] = {"vossel",
                              "-b",
                              "-B",
                              "-p",
                              port.c_str(),
                              "-D",
                              data_dir.c_str(),
                              "-m",
                              mail_dir.c_str(),
                              "-l",
                              log_file.c_str(),
                              nullptr};
        // Replaces the whole environment, so nothing else from the test's own environment reaches
        // the daemon.
        const char *envp[] = {runtime.c_str(), home.c_str(), nullptr};

        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
                int fd = open(output.c_str(), O_WRONLY | O_CREAT, 0600);
                // Both streams share one descriptor's file offset, so their output is appended in
                // turn and doesn't overwrite itself.
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
                // Installed in the child only, after the fork, so the test process keeps its IPv6.
                // _exit() skips the exit handlers and stdio buffers inherited from the parent.
                if (!forbid_ipv6())
                        _exit(99);
                // Any IPv6 socket attempt is refused from here on.
                execve(VSL_TEST_BINARY, const_cast<char **>(argv),
                       const_cast<char **>(envp));
                // Reached only if execve() failed. Status 98 then shows up in the exit status
                // check below.
                _exit(98);
        }

        // Until it listens, or ends without doing so; at most 15 s.
        int status = 0;
        bool exited = false, listening = false;
        for (int i = 0; i < 1500 && !exited && !listening; i++) {
                listening = can_connect(std::stoi(port));
                // With WNOHANG, waitpid() returns 0 while the child still runs. Once it returns
                // the pid the child is reaped, so exited must keep the code below from signalling
                // or waiting for that pid again.
                exited = waitpid(pid, &status, WNOHANG) == pid;
                if (!exited && !listening)
                        std::this_thread::sleep_for(
                            std::chrono::milliseconds(10));
        }
        if (!exited) {
                kill(pid, SIGTERM);
                waitpid(pid, &status, 0);
        }

        EXPECT_TRUE(listening) << vsl_test_read_file(output);
        // A wait status holds the exit code in its second byte, so _exit(99) arrives as 99 << 8.
        // Checked apart from the rest to tell a failed filter setup from a failing daemon.
        ASSERT_NE(status, 99 << 8) << "the filter could not be installed";
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << vsl_test_read_file(output);
        EXPECT_NE(vsl_test_read_file(log_file).find("] Exiting...\n"),
                  std::string::npos);
}
