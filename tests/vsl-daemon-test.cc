#include "vsl-daemon.h"

#include "vsl-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace
{

// Owns a writable argv, as getopt wants one.
class arguments
{
      public:
        arguments(std::initializer_list<const char *> args)
        {
                strings.emplace_back("vossel");
                for (const char *a : args)
                        strings.emplace_back(a);
                for (auto &s : strings)
                        pointers.push_back(s.data());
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
        std::string result = text;
        vsl_free(text);
        return result;
}

class VslDaemon : public testing::Test
{
      protected:
        void TearDown() override { vsl_daemon_reset_options(); }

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
}

TEST_F(VslDaemon, AddressListsAreInReverseOrder)
{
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
                ASSERT_TRUE(parse(c.args, &error));
                EXPECT_EQ(list_text(option_listen_addresses), c.listen);
                EXPECT_EQ(list_text(option_peer_addresses), c.peers);
        }
}

TEST_F(VslDaemon, SwitchesAndStrings)
{
        // The settings point into argv, which must outlive them.
        arguments args{"-l",   "first.log", "-l",    "log", "-d",   "-u",
                       "user", "-g",        "group", "-D",  "data", "-m",
                       "mail", "-e",        "-L",    "-b",  "-B",   "-i"};
        ASSERT_TRUE(parse(args));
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

        // A second reading starts from the defaults again.
        ASSERT_TRUE(parse({"-b"}));
        EXPECT_EQ(option_log_file, nullptr);
        EXPECT_FALSE(option_bootstrap);
        EXPECT_TRUE(option_bootstrap_dns);
        EXPECT_TRUE(option_listen);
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
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->domain, &arguments_error);
                EXPECT_EQ(error->code, c.code);
                EXPECT_STREQ(error->message, c.message);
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
        EXPECT_EQ(option_peer_addresses, nullptr);
}

TEST_F(VslDaemon, HelpExitsWithStatusOne)
{
        EXPECT_EXIT(parse({"-d", "-h", "foo"}), testing::ExitedWithCode(1), "");
}
