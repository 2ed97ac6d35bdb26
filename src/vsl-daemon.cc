#include "vsl-daemon.h"

#include "vsl-file-error.h"
#include "vsl-ipc.h"
#include "vsl-keyring.h"
#include "vsl-log.h"
#include "vsl-main-context.h"
#include "vsl-network.h"
#include "vsl-store.h"
#include "vsl-util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

// An error domain is recognised by its address, as add_listen_address_to_network does with
// vsl_file_error, so this must stay one single object.
const vsl_error_domain arguments_error = {0};

vsl_daemon_address *option_listen_addresses;
vsl_daemon_address *option_peer_addresses;
const char *option_log_file;
bool option_daemonize;
const char *option_user;
const char *option_group;
const char *option_store_directory;
const char *option_maildir;
bool option_only_explicit_addresses;
bool option_allow_private_addresses;
bool option_bootstrap = true;
bool option_use_proxy;
bool option_bootstrap_dns = true;
vsl_netaddress option_proxy_address;
bool option_listen = true;
bool option_delivery_notices;
bool option_list_folders;

namespace
{

// Serves -T as its port and -r as the port handed over for an address that names none.
constexpr int default_proxy_port = 9050;

constexpr const char usage_text[] =
    "Vossel - a Bitmessage \u2192 maildir daemon. Version " VSL_VERSION "\n"
    "usage: vossel [options]...\n"
    " -h                    Show this help message\n"
    " -p <port>             Specifies a port to listen on.\n"
    "                       Equivalent to -a [::]:port.\n"
    " -a <address[:port]>   Add an address to listen on. Can be\n"
    "                       specified multiple times. Defaults to\n"
    "                       [::] to listen on port 8444\n"
    " -P <address[:port]>   Add to the list of initial peers that\n"
    "                       might be connected to.\n"
    " -e                    Only connect to peers specified by -P\n"
    " -l <file>             Specify the pathname for the log file\n"
    "                       Defaults to stdout.\n"
    " -d                    Fork and detach from terminal after\n"
    "                       creating listen socket. (Daemonize)\n"
    " -T                    Use a local Tor server. Equivalent to\n"
    "                       -r 127.0.0.1:9050 -B -i\n"
    " -r <address[:port]>   Specify a SOCKSv5 proxy to use for\n"
    "                       outgoing connections.\n"
    " -u <user>             Specify a user to run as. Used to drop\n"
    "                       privileges.\n"
    " -g <group>            Specify a group to run as.\n"
    " -D <datadir>          Specify an alternate location for the\n"
    "                       object store. Defaults to "
    "$XDG_DATA_HOME/vossel\n"
    " -m <maildir>          Specify the maildir to save messages to.\n"
    " -L                    Allow private addresses for peers\n"
    " -b                    Don't bootstrap with default peers.\n"
    "                       Useful for creating your own private\n"
    "                       network. Note that this requires all\n"
    "                       nodes to be trustworthy\n"
    " -B                    Don't bootstrap with DNS. Useful if\n"
    "                       running under Tor.\n"
    " -i                    Don't listen for incoming connections.\n"
    " -n                    Deliver a notice into the maildir when a\n"
    "                       message is acknowledged.\n"
    " -F, --list-folders    File each chan and subscription into a\n"
    "                       Maildir++ folder of its own, .BM-<address>.\n"
    " -V, --version         Show the program's name and version.";

// The daemon's long options; the other programs have only --version.
constexpr struct option long_options[] = {
    {"list-folders", no_argument, nullptr, 'F'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Puts the new entry at the head, so a list is walked in reverse of the command line: "-P a -P b"
// tries b first. For listening, either the address or the port is null: -a gives an address, while
// -p gives a port that stands for the wildcard address. Peer entries always have an address.
void add_address(vsl_daemon_address **list, const char *address,
                 const char *port)
{
        auto *entry = vsl_new<vsl_daemon_address>();
        entry->address = address;
        entry->port = port;
        entry->next = *list;
        *list = entry;
}

// Leaves the list empty and ready for use, so freeing it twice in a row does no harm.
void free_addresses(vsl_daemon_address **list)
{
        vsl_daemon_address *entry = *list;

        while (entry) {
                // The link is read before the entry that holds it is freed.
                vsl_daemon_address *next = entry->next;
                vsl_free(entry);
                entry = next;
        }

        *list = nullptr;
}

// Ends the process with status 1, so process_arguments needs no break after calling it.
[[noreturn]] void usage()
{
        printf("%s\n", usage_text);
        fflush(stdout);
        exit(1);
}

} // namespace

void vsl_daemon_reset_options()
{
        free_addresses(&option_listen_addresses);
        free_addresses(&option_peer_addresses);
        option_log_file = nullptr;
        option_daemonize = false;
        option_user = nullptr;
        option_group = nullptr;
        option_store_directory = nullptr;
        option_maildir = nullptr;
        option_only_explicit_addresses = false;
        option_allow_private_addresses = false;
        option_bootstrap = true;
        option_use_proxy = false;
        option_bootstrap_dns = true;
        memset(&option_proxy_address, 0, sizeof option_proxy_address);
        option_listen = true;
        option_delivery_notices = false;
        option_list_folders = false;
}

bool process_arguments(int argc, char **argv, vsl_error **error)
{
        vsl_daemon_reset_options();

        // 0 rather than 1 makes getopt start afresh, also when the command
        // line is read a second time in one process.
        optind = 0;
        opterr = 0;

        int opt;

        while ((opt = getopt_long(argc, argv, "-a:l:du:g:D:p:eP:hm:LbBr:iTnFV",
                                  long_options, nullptr)) != -1) {
                switch (opt) {
                case ':':
                case '?':
                        // An unknown long option has no letter; it is named
                        // by its second dash, as before there were long
                        // options.
                        if (optopt == 0)
                                optopt = '-';
                        vsl_set_error(error, &arguments_error,
                                      VSL_ARGUMENTS_ERROR_INVALID,
                                      "invalid option '%c'", optopt);
                        return false;
                case 1:
                        vsl_set_error(error, &arguments_error,
                                      VSL_ARGUMENTS_ERROR_UNKNOWN,
                                      "unexpected argument \"%s\"", optarg);
                        return false;
                case 'h':
                        usage();
                case 'V':
                        vsl_exit_with_version("vossel");
                case 'p':
                        add_address(&option_listen_addresses, nullptr, optarg);
                        break;
                case 'a':
                        add_address(&option_listen_addresses, optarg, nullptr);
                        break;
                case 'P':
                        add_address(&option_peer_addresses, optarg, nullptr);
                        break;
                case 'e':
                        option_only_explicit_addresses = true;
                        break;
                case 'l':
                        option_log_file = optarg;
                        break;
                case 'd':
                        option_daemonize = true;
                        break;
                case 'T':
                        vsl_netaddress_from_string(&option_proxy_address,
                                                   "127.0.0.1",
                                                   default_proxy_port);
                        option_use_proxy = true;
                        option_bootstrap_dns = false;
                        option_listen = false;
                        break;
                case 'r':
                        if (!vsl_netaddress_from_string(&option_proxy_address,
                                                        optarg,
                                                        default_proxy_port)) {
                                vsl_set_error(error, &arguments_error,
                                              VSL_ARGUMENTS_ERROR_INVALID,
                                              "Invalid address: %s", optarg);
                                return false;
                        }
                        option_use_proxy = true;
                        break;
                case 'u':
                        option_user = optarg;
                        break;
                case 'g':
                        option_group = optarg;
                        break;
                case 'D':
                        option_store_directory = optarg;
                        break;
                case 'm':
                        option_maildir = optarg;
                        break;
                case 'L':
                        option_allow_private_addresses = true;
                        break;
                case 'b':
                        option_bootstrap = false;
                        break;
                case 'B':
                        option_bootstrap_dns = false;
                        break;
                case 'i':
                        option_listen = false;
                        break;
                case 'n':
                        option_delivery_notices = true;
                        break;
                case 'F':
                        option_list_folders = true;
                        break;
                default:
                        vsl_set_error(error, &arguments_error,
                                      VSL_ARGUMENTS_ERROR_INVALID,
                                      "invalid option '%c'", opt);
                        return false;
                }
        }

        if (optind < argc) {
                vsl_set_error(error, &arguments_error,
                              VSL_ARGUMENTS_ERROR_UNKNOWN,
                              "unexpected argument \"%s\"", argv[optind]);
                return false;
        }

        if (option_listen_addresses == nullptr)
                add_address(&option_listen_addresses, nullptr, "8444");

        return true;
}

namespace
{

bool add_listen_address_to_network(vsl_network *nw,
                                   const vsl_daemon_address *entry,
                                   vsl_error **error)
{
        if (entry->address)
                return vsl_network_add_listen_address(nw, entry->address,
                                                      error);

        vsl_unique_ptr<char, vsl_free> wildcard(
            vsl_strconcat("[::]:", entry->port, nullptr));
        // The first attempt gets an error variable of its own, so that its failure can be examined
        // and dropped without leaving anything in the caller's `error`. It is either passed on to
        // the caller or freed, depending on the code.
        vsl_error *ipv6_error = nullptr;
        if (vsl_network_add_listen_address(nw, wildcard.get(), &ipv6_error))
                return true;

        // Only a host without IPv6 falls back; any other failure of the
        // wildcard address is the user's to see.
        if (ipv6_error->domain != &vsl_file_error ||
            (ipv6_error->code != VSL_FILE_ERROR_PFNOSUPPORT &&
             ipv6_error->code != VSL_FILE_ERROR_AFNOSUPPORT)) {
                vsl_error_propagate(error, ipv6_error);
                return false;
        }

        vsl_error_free(ipv6_error);
        wildcard.reset(vsl_strconcat("0.0.0.0:", entry->port, nullptr));
        return vsl_network_add_listen_address(nw, wildcard.get(), error);
}

// Chooses the log's place: the -l file if given, otherwise standard output, or vossel.log in the
// store directory when the daemon is to detach. The store must exist by then, since the last case
// asks it for its directory.
bool set_log_file(vsl_store *store, vsl_error **error)
{
        if (option_log_file)
                return vsl_log_set_file(option_log_file, error);

        if (!option_daemonize)
                return vsl_log_set_file("/dev/stdout", error);

        // Standard output is /dev/null once detached.
        const char *dir = vsl_store_get_directory(store);
        size_t len = strlen(dir);
        // Avoids a doubled slash: "/data" becomes "/data/vossel.log", and so does "/data/". The
        // length is tested first because an empty string has no last character to look at.
        const char *sep = len > 0 && dir[len - 1] == '/' ? "" : "/";
        char *path = vsl_strconcat(dir, sep, "vossel.log", nullptr);
        bool ok = vsl_log_set_file(path, error);
        vsl_free(path);

        return ok;
}

// Reads errno, so it must be called straight after the system call that failed. It writes to
// standard error because the log is not open yet at this stage.
[[noreturn]] void privileges_failed(const char *what)
{
        fprintf(stderr, "Error setting %s privileges: %s\n", what,
                strerror(errno));
        exit(1);
}

// Switches to the group and user given on the command line. Supplementary
// groups go too (replaced by the target user's own ones), and -u alone
// brings the user's primary group, so that no group of the starting user
// survives. The switch is then checked to be final.
void set_group_and_user()
{
        gid_t gid = 0;
        // A separate flag is needed because 0 is a real group ID and cannot stand for "no group
        // given".
        bool have_gid = false;

        if (option_group) {
                const group *gr = getgrnam(option_group);
                if (gr == nullptr) {
                        fprintf(stderr, "Unknown group \"%s\"\n", option_group);
                        exit(1);
                }
                gid = gr->gr_gid;
                have_gid = true;
        }

        uid_t uid = 0;
        char *user_name = nullptr;

        if (option_user) {
                const passwd *pw = getpwnam(option_user);
                if (pw == nullptr) {
                        fprintf(stderr, "Unknown user \"%s\"\n", option_user);
                        exit(1);
                }
                uid = pw->pw_uid;
                // Copied because getpwnam returns storage that later lookups may overwrite, and
                // the name is still needed for initgroups.
                user_name = vsl_strdup(pw->pw_name);
                // A group given with -g wins over the user's primary group.
                if (!have_gid) {
                        gid = pw->pw_gid;
                        have_gid = true;
                }
        }

        // Groups are changed before the user: once setuid has given up root, the process would no
        // longer be allowed to change them.
        if (have_gid) {
                // Only root has supplementary groups to give up here; for
                // anyone else the kernel refuses the change, and setgid
                // below decides.
                if (geteuid() == 0) {
                        // With -u the target user's supplementary groups are loaded, together with
                        // gid; with -g alone there is no user to take them from, so the list is
                        // emptied.
                        int r = user_name ? initgroups(user_name, gid)
                                          : setgroups(0, nullptr);
                        if (r == -1)
                                privileges_failed("group");
                }
                if (setgid(gid) == -1)
                        privileges_failed("group");
        }

        vsl_free(user_name);

        if (option_user) {
                if (setuid(uid) == -1)
                        privileges_failed("user");

                // Root's saved IDs must be gone, or a compromised daemon
                // could take them back.
                if (uid != 0 && (setuid(0) != -1 || seteuid(0) != -1)) {
                        fprintf(stderr, "Error setting user privileges: %s\n",
                                "root privileges could be regained");
                        exit(1);
                }
                // gid has been set by now, since -u supplies one when -g does not. If it is 0,
                // group root was the requested result, so being able to set it proves nothing and
                // the test is skipped.
                if (uid != 0 && gid != 0 &&
                    (setgid(0) != -1 || setegid(0) != -1)) {
                        fprintf(stderr, "Error setting group privileges: %s\n",
                                "root group could be regained");
                        exit(1);
                }
        }
}

// Everything the daemon builds before it runs. Freed users first, which is
// the order of shutdown: the control server, the keyring, the log, then
// the network before the store it saves into.
struct components {
        // These members are filled in by run_network one after another, and it may stop at any
        // point; those not reached stay null.
        vsl_store_ptr store;
        vsl_network_ptr nw;
        vsl_keyring_ptr keyring;
        vsl_ipc_ptr ipc;
        // The log is global and has no pointer here, so this flag tells the destructor whether
        // there is one to close.
        bool log_open = false;

        // Written out because the log must be closed between the keyring and the network, which
        // member destruction alone would not do. Resetting a null pointer does nothing, so a
        // half-built set is torn down by the same path.
        ~components()
        {
                ipc.reset();
                keyring.reset();
                if (log_open)
                        vsl_log_close();
                nw.reset();
                store.reset();
        }
};

bool run_network(components *c, vsl_error **error)
{
        c->nw.reset(vsl_network_new(option_bootstrap));
        vsl_network *nw = c->nw.get();

        if (option_use_proxy)
                vsl_network_set_proxy_address(nw, &option_proxy_address);

        if (option_listen) {
                for (auto *entry = option_listen_addresses; entry;
                     entry = entry->next) {
                        if (!add_listen_address_to_network(nw, entry, error))
                                return false;
                }
        }

        for (auto *entry = option_peer_addresses; entry; entry = entry->next) {
                if (!vsl_network_add_peer_address(nw, entry->address, error))
                        return false;
        }

        if (option_only_explicit_addresses)
                vsl_network_set_only_use_explicit_addresses(nw, true);
        if (option_allow_private_addresses)
                vsl_network_set_allow_private_addresses(nw, true);

        // The listen sockets may need root for a low port; everything from
        // here on is a file that the daemon writes for the rest of its
        // life, so it is made by the user it runs as. Made as root, the
        // keys file and the log could never be written again, and the
        // control socket would answer to root alone.
        set_group_and_user();

        c->store.reset(
            vsl_store_new(option_store_directory, option_maildir, error));
        if (!c->store)
                return false;
        vsl_store_set_default(c->store.get());
        vsl_store_set_list_folders(c->store.get(), option_list_folders);
        // Handed over explicitly all the same, so that the daemon runs the
        // path its tests run; the keyring uses the store of its network.
        vsl_network_set_store(nw, c->store.get());

        if (!set_log_file(c->store.get(), error))
                return false;
        c->log_open = true;

        c->keyring.reset(vsl_keyring_new(nw));
        vsl_keyring_set_delivery_notices(c->keyring.get(),
                                         option_delivery_notices);

        c->ipc.reset(vsl_ipc_new(c->keyring.get(), error));
        return c->ipc != nullptr;
}

// Points `fd` at /dev/null. If /dev/null cannot be opened, the descriptor is left as it was.
void reopen_standard_descriptor(int fd, int flags)
{
        int null_fd = open("/dev/null", flags);
        if (null_fd == -1)
                return;
        // open returns the lowest free number, which is `fd` itself if that was closed: with
        // standard input closed, null_fd is 0. It is then already in place, and closing it would
        // undo the work.
        if (null_fd != fd) {
                dup2(null_fd, fd);
                vsl_close(null_fd);
        }
}

// Leaves a child running in a session of its own while the starting process exits with status 0.
// The child inherits the open listen sockets but, of the threads, only the one that called fork;
// hence this comes before the start calls in run_main_loop.
void daemonize()
{
        // Buffered output would be lost otherwise: the parent leaves through _exit, which does not
        // write out stdio buffers, and the child's standard output is about to become /dev/null.
        fflush(stdout);
        fflush(stderr);

        pid_t pid = fork();
        if (pid == -1) {
                vsl_warning("fork failed: %s", strerror(errno));
                exit(1);
        }
        if (pid != 0)
                _exit(0);

        // Separates the daemon from the terminal. setsid refuses a process group leader, which a
        // freshly forked child is not.
        if (setsid() == -1) {
                vsl_warning("setsid failed: %s", strerror(errno));
                exit(1);
        }

        // A working directory elsewhere would keep its file system from being unmounted for as
        // long as the daemon runs.
        if (chdir("/") == -1) {
                vsl_warning("chdir failed: %s", strerror(errno));
                exit(1);
        }

        reopen_standard_descriptor(STDIN_FILENO, O_RDONLY);
        reopen_standard_descriptor(STDOUT_FILENO, O_WRONLY);
        reopen_standard_descriptor(STDERR_FILENO, O_WRONLY);
}

// `user_data` is the `quit` flag in run_main_loop's frame, so this source must be removed before
// that function returns.
void quit_cb(vsl_main_context_source *, void *user_data)
{
        *static_cast<bool *>(user_data) = true;
}

// What logrotate sends once it has moved the log away. A log on standard
// output has no name of its own to reopen.
void hangup_cb(vsl_main_context_source *, void *)
{
        if (!option_log_file && !option_daemonize)
                return;

        vsl_error *error = nullptr;
        // A failed reopen is not fatal. It is reported in the log because standard error leads to
        // /dev/null once the daemon has detached.
        if (!vsl_log_reopen(&error)) {
                vsl_log("Error reopening the log file, logging goes on into "
                        "the old one: %s",
                        error->message);
                vsl_error_free(error);
        }
}

// Detaches if asked to, starts the parts and polls until the quit flag is set. Freeing the parts
// is left to the caller.
void run_main_loop(vsl_network *nw, vsl_keyring *keyring, vsl_store *store)
{
        if (option_daemonize)
                daemonize();

        // Writing to a connection that the other side has closed would otherwise kill the process;
        // with the signal ignored, the write fails with EPIPE instead.
        signal(SIGPIPE, SIG_IGN);

        vsl_keyring_start(keyring);
        vsl_log_start();
        // DNS is used only if neither -b nor -B was given: with -b alone option_bootstrap_dns is
        // still true, but the combined value is false.
        vsl_network_load_store(nw, option_bootstrap && option_bootstrap_dns);
        vsl_keyring_load_store(keyring);
        vsl_store_start(store);

        bool quit = false;
        vsl_main_context_source *quit_source =
            vsl_main_context_add_quit(nullptr, quit_cb, &quit);
        vsl_main_context_source *hangup_source =
            vsl_main_context_add_hangup(nullptr, hangup_cb, nullptr);

        // The flag is set from within a poll and looked at between polls, so the poll in progress
        // returns before the loop ends.
        while (!quit)
                vsl_main_context_poll(nullptr);

        vsl_log("Exiting...");

        vsl_main_context_remove_source(hangup_source);
        vsl_main_context_remove_source(quit_source);
}

// Builds, runs and shuts down the components; returns the exit status.
int run_daemon()
{
        // Lives in this frame so that its destructor runs on both returns, which is also before
        // vsl_daemon frees the main context.
        components c;
        vsl_error *error = nullptr;

        // The daemon has not detached yet, so the message still goes to the standard error it was
        // started with.
        if (!run_network(&c, &error)) {
                fprintf(stderr, "%s\n", error->message);
                vsl_error_clear(&error);
                return 1;
        }

        run_main_loop(c.nw.get(), c.keyring.get(), c.store.get());
        return 0;
}

} // namespace

// Returns the exit status: 1 if the arguments or the start failed, 0 after a normal quit. Some
// paths end the process instead of returning, among them -h, -V and a failed change of user or
// group.
int vsl_daemon(int argc, char **argv)
{
        vsl_error *error = nullptr;

        if (!process_arguments(argc, argv, &error)) {
                // Frees the address entries collected before the bad argument was met.
                vsl_daemon_reset_options();
                fprintf(stderr, "%s\n", error->message);
                vsl_error_free(error);
                return 1;
        }

        // Installs the SIGINT and SIGTERM handlers.
        vsl_main_context *mc = vsl_main_context_get_default();

        int status = run_daemon();

        // Freed only after run_daemon has returned, because the loop and the parts destroyed there
        // use the context up to that point.
        vsl_main_context_free(mc);
        // Comes last because the options are read throughout the run, for instance by hangup_cb.
        vsl_daemon_reset_options();

        return status;
}
