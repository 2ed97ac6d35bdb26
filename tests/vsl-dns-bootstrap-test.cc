/*
 * Runs the DNS bootstrap against a fake resolver and checks which names are asked, which addresses
 * reach the callback and what is logged. vsl_dns_bootstrap gets its lists from fake_resolve, which
 * builds them from the answers table, and returns them through fake_free; lists_out balances the
 * two. The tables are globals because the resolver functions take no user data, so SetUp clears
 * them, and TearDown takes the fake out again.
 */
#include "vsl-dns-bootstrap.h"

#include "vsl-main-context.h"
#include "vsl-test-util.h"
#include "vsl-util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/un.h>

namespace
{

struct fake_entry {
        int family;
        int socktype;
        const char *host;
        // 0: the real size of the family's socket address.
        socklen_t length = 0;
};

struct fake_answer {
        int error = 0;
        std::vector<fake_entry> entries;
};

// What the fake resolver answers, and what it was asked.
std::map<std::string, fake_answer> answers;
std::vector<std::string> asked;
// Goes up for a list handed out and down for one freed. A failed look-up returns before the count,
// so 0 at the end means that the lists were given back.
int lists_out = 0;

// ai has to stay the first member, since fake_free casts the addrinfo pointer back to the node.
// The address lives in the same block, so one delete frees both.
struct fake_node {
        addrinfo ai;
        sockaddr_storage storage;
};

int fake_resolve(const char *node, const char *service, const addrinfo *hints,
                 addrinfo **res)
{
        asked.push_back(node);
        EXPECT_EQ(service, nullptr);
        EXPECT_EQ(hints, nullptr);
        // operator[] adds an empty answer for an unlisted name, which then succeeds with a null
        // list.
        const fake_answer &answer = answers[node];
        if (answer.error)
                return answer.error;

        // tail points at the link to fill next, which keeps the entries in table order.
        addrinfo *head = nullptr, **tail = &head;
        for (const fake_entry &e : answer.entries) {
                // The parentheses zero the node, so ai_next of the last one ends the list.
                auto *n = new fake_node();
                n->ai.ai_family = e.family;
                n->ai.ai_socktype = e.socktype;
                n->ai.ai_addr = reinterpret_cast<sockaddr *>(&n->storage);
                n->storage.ss_family = static_cast<sa_family_t>(e.family);
                if (e.family == AF_INET) {
                        auto *sin =
                            reinterpret_cast<sockaddr_in *>(&n->storage);
                        inet_pton(AF_INET, e.host, &sin->sin_addr);
                        // A port the bootstrap has to replace: the results are expected with 8080
                        // or 8444, not 53.
                        sin->sin_port = htons(53);
                        n->ai.ai_addrlen = sizeof *sin;
                } else if (e.family == AF_INET6) {
                        auto *sin6 =
                            reinterpret_cast<sockaddr_in6 *>(&n->storage);
                        inet_pton(AF_INET6, e.host, &sin6->sin6_addr);
                        n->ai.ai_addrlen = sizeof *sin6;
                } else {
                        n->ai.ai_addrlen = sizeof(sockaddr_un);
                }
                if (e.length)
                        n->ai.ai_addrlen = e.length;
                *tail = &n->ai;
                tail = &n->ai.ai_next;
        }
        lists_out++;
        *res = head;
        return 0;
}

void fake_free(addrinfo *res)
{
        lists_out--;
        while (res) {
                addrinfo *next = res->ai_next;
                delete reinterpret_cast<fake_node *>(res);
                res = next;
        }
}

constexpr vsl_dns_bootstrap_resolver fake_resolver = {fake_resolve, fake_free};

void collect_cb(const vsl_netaddress *address, void *user_data)
{
        char *text = vsl_netaddress_to_string(address);
        static_cast<std::vector<std::string> *>(user_data)->push_back(text);
        vsl_free(text);
}

constexpr char name_8080[] = "bootstrap8080.bitmessage.org";
constexpr char name_8444[] = "bootstrap8444.bitmessage.org";

class VslDnsBootstrap : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                answers.clear();
                asked.clear();
                lists_out = 0;
                vsl_dns_bootstrap_set_resolver(&fake_resolver);
                mc = vsl_main_context_get_default();
                clock.wall = 1709622489; // 2024-03-05T07:08:09Z
                // Fixes the time that the expected log lines start with.
                clock.install(mc);
        }
        void TearDown() override
        {
                vsl_main_context_free(mc);
                vsl_dns_bootstrap_set_resolver(nullptr);
        }

        vsl_main_context *mc = nullptr;
        vsl_test_clock clock;
        vsl_test_log_capture log;
};

} // namespace

TEST_F(VslDnsBootstrap, EveryUsableAddressGetsThePortOfItsName)
{
        answers[name_8080].entries = {
            {AF_INET, SOCK_STREAM, "192.0.2.7"},
            {AF_INET6, SOCK_STREAM, "2001:db8::5"},
        };
        // The same address once per socket type, plus records that are not
        // usable: another family and a truncated length.
        answers[name_8444].entries = {
            {AF_INET, SOCK_STREAM, "198.51.100.1"},
            {AF_INET, SOCK_DGRAM, "198.51.100.1"},
            {AF_UNIX, SOCK_STREAM, ""},
            {AF_INET6, SOCK_STREAM, "2001:db8::6", sizeof(sockaddr_in)},
            {AF_INET, SOCK_RAW, "198.51.100.1"},
        };

        std::vector<std::string> got;
        vsl_dns_bootstrap(collect_cb, &got);

        EXPECT_EQ(asked, (std::vector<std::string>{name_8080, name_8444}));
        EXPECT_EQ(got, (std::vector<std::string>{
                           "192.0.2.7:8080", "[2001:db8::5]:8080",
                           "198.51.100.1:8444", "198.51.100.1:8444",
                           "198.51.100.1:8444"}));
        EXPECT_EQ(lists_out, 0);
        // Skipped records leave no line in the log.
        EXPECT_EQ(log.text(), "[2024-03-05T07:08:09Z] Doing DNS bootstrap\n");
}

TEST_F(VslDnsBootstrap, FailedLookUpIsLoggedAndTheNextNameStillTried)
{
        answers[name_8080].error = EAI_NONAME;
        answers[name_8444].entries = {{AF_INET, SOCK_STREAM, "203.0.113.9"}};

        std::vector<std::string> got;
        vsl_dns_bootstrap(collect_cb, &got);

        EXPECT_EQ(asked, (std::vector<std::string>{name_8080, name_8444}));
        EXPECT_EQ(got, (std::vector<std::string>{"203.0.113.9:8444"}));
        // No list came with the error, so freeing one for the failed name would bring this to -1.
        EXPECT_EQ(lists_out, 0);
        EXPECT_EQ(log.text(),
                  std::string("[2024-03-05T07:08:09Z] Doing DNS bootstrap\n"
                              "[2024-03-05T07:08:09Z] Resolving ") +
                      name_8080 + " failed: " + gai_strerror(EAI_NONAME) +
                      "\n");
}
