// The CLI program against Gmail's and Outlook's behaviour, played by
// tests/support/provider_proxy.py in front of the private Dovecot from the
// providers' own texts: Gmail's daily upload limit, an Outlook session ended
// because its access token ran out, "Too many simultaneous connections" at
// sign-in, and Gmail ending a session under the run. Each case is judged on
// what Dovecot holds (every message once, byte for byte) and on the CLI's exit
// status and last JSON line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/delay_proxy.h"
#include "support/dovecot.h"
#include "unit/import/test_archive.h"

using yantu::testing::sentBytes;
using yantu::testing::TestMessage;
namespace fs = std::filesystem;

namespace {

// Inbox: small messages, sent with a non-synchronizing literal where the
// server allows one, and the sixth larger than LITERAL- lets such a literal
// be (4096 bytes), so always synchronizing with Gmail; then a second mailbox.
std::vector<TestMessage> inboxMessages()
{
    std::vector<TestMessage> messages;
    for (int i = 1; i <= 9; ++i) {
        const std::string name = "in" + std::to_string(i);
        std::string body = i == 6 ? std::string(6000, 'b') + "\n" : "Body " + name + ".\n";
        messages.push_back({name, body, "Message-ID: <" + name + "@providers.test>\n"});
    }
    messages.push_back({"no id", "Without Message-ID.\n"});
    return messages;
}

std::vector<TestMessage> sentMessages()
{
    return {{"sent1", "One.\n", "Message-ID: <sent1@providers.test>\n"},
            {"sent2", "Two.\n", "Message-ID: <sent2@providers.test>\n"}};
}

std::vector<std::string> sent(const std::vector<TestMessage>& messages, std::size_t n = SIZE_MAX)
{
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (out.size() < n) out.push_back(sentBytes(m));
    return out;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool says(const nlohmann::json& line, const std::string& words)
{
    return line.value("text", "").find(words) != std::string::npos;
}

class ProviderProfiles : public yantu::test::DovecotTest {
protected:
    void SetUp() override
    {
        DovecotTest::SetUp();
        if (IsSkipped()) return;
        if (auto python = yantu::test::runProgram({"python3", "-c", "import asyncio, ssl"}); !python)
            GTEST_SKIP() << "the provider proxy needs python3 with asyncio and ssl: " << python.error().message();
        m_dir = fs::temp_directory_path() / ("yantu-providers-" + std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
        m_archive = m_dir / "backup.tar.gz";
        yantu::testing::writeTarGz(m_archive, {{"Inbox", yantu::testing::mbox(inboxMessages())},
                                               {"Sent", yantu::testing::mbox(sentMessages())}});
    }
    void TearDown() override
    {
        for (const auto& token : m_tokens) (void)dovecot().grantToken(token, "");
        if (!m_dir.empty()) fs::remove_all(m_dir);
        DovecotTest::TearDown();
    }

    // An access token the private Dovecot accepts for its user until revoked.
    std::string grantedToken()
    {
        std::string token = "ya29.test-" + std::to_string(std::random_device{}()) + std::to_string(m_tokens.size());
        auto granted = dovecot().grantToken(token, dovecot().user);
        EXPECT_TRUE(granted) << granted.error().message();
        m_tokens.push_back(token);
        return token;
    }

    std::unique_ptr<yantu::test::ProviderProxy> proxy(const std::string& profile, std::vector<std::string> options = {})
    {
        auto p = std::make_unique<yantu::test::ProviderProxy>(m_dir, dovecot().port, profile, std::move(options));
        if (p->port().empty()) ADD_FAILURE() << "the provider proxy did not start (python3 " << profile << ")";
        return p;
    }

    // The CLI program through the proxy into folder; account "gmail" or
    // "outlook" with an access token as the secret, "plain" with the password.
    yantu::test::JsonCliRun cli(const yantu::test::ProviderProxy& through, const std::string& account,
                                const std::string& secret, const std::string& folder)
    {
        if (through.port().empty()) return {-1, {}, "no proxy", {}};
        const std::vector<std::string> args{"-json",   "-server", "127.0.0.1", "-port",    through.port(),
                                            "-user",   dovecot().user,         "-folder",  folder,
                                            "-account", account,               m_archive.string()};
        auto run = yantu::test::runCliProgramJson(YANTU_CLI_PATH, args, secret, m_dir);
        // Gmail answers BAD to a non-synchronizing literal over 4096 bytes: the run must not send one.
        for (const auto& event : through.events()) EXPECT_FALSE(event.starts_with("LITERAL- broken")) << event;
        return run;
    }

    std::vector<std::string> stored(const std::string& folder, const std::string& box)
    {
        auto msgs = dovecot().fetchMessages(dovecot().user, folder + "/" + box);
        EXPECT_TRUE(msgs) << msgs.error().message();
        return msgs ? *msgs : std::vector<std::string>{};
    }

    void expectEveryMessageOnce(const std::string& folder)
    {
        EXPECT_EQ(stored(folder, "Inbox"), sent(inboxMessages()));
        EXPECT_EQ(stored(folder, "Sent"), sent(sentMessages()));
    }

    const std::size_t m_total = inboxMessages().size() + sentMessages().size();
    fs::path m_dir;
    fs::path m_archive;
    std::vector<std::string> m_tokens;
};

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

// Gmail's daily upload limit reached in the middle of Inbox: the run stops at
// the first refusal, counts nothing as refused, and says to run again
// tomorrow; the next day (a fresh proxy) the run again stores the rest, each
// message once. Refused at a small message (its literal read and thrown away)
// and at the large one (refused in place of the "+").
TEST_F(ProviderProfiles, GmailDailyLimitStopsAndTheNextDayCompletes_Dovecot)
{
    struct Case {
        const char* name;
        std::size_t limit;
        const char* refusal; // how the proxy refused the first APPEND over the limit
    };
    for (const Case c : {Case{"small", 3, "refused APPEND after its non-synchronizing literal"},
                         Case{"large", 5, "refused APPEND before its synchronizing literal"}}) {
        SCOPED_TRACE(c.name);
        const std::string folder = prefix() + "/" + c.name;
        const std::string token = grantedToken();
        {
            auto day = proxy("gmail", {"--append-limit", std::to_string(c.limit)});
            const auto started = Clock::now();
            auto first = cli(*day, "gmail", token, folder);
            std::cout << c.name << ": first run " << seconds(Clock::now() - started) << " s\n";
            EXPECT_EQ(first.status, 1) << first.out << first.err;
            EXPECT_TRUE(first.last.value("finished", false)) << first.out;
            EXPECT_EQ(first.last["imported"], c.limit) << first.out;
            EXPECT_EQ(first.last["refused"], 0) << first.out;
            EXPECT_EQ(first.last["not_tried"], m_total - c.limit) << first.out;
            EXPECT_TRUE(says(first.last, "Import stopped: the server's daily upload limit was reached (")) << first.last;
            EXPECT_TRUE(says(first.last, "[OVERQUOTA] Account exceeded command or bandwidth limits. (Failure))"))
                << first.last;
            EXPECT_TRUE(says(first.last, "Run the import again later (tomorrow): the messages already stored are "
                                         "skipped"))
                << first.last;
            // Refused once, or a few times with APPENDs pipelined behind the first refusal.
            const auto events = day->events();
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.front(), c.refusal);
            EXPECT_LE(events.size(), 4u);
            for (const auto& event : events) EXPECT_TRUE(event.starts_with("refused APPEND")) << event;
            EXPECT_EQ(stored(folder, "Inbox"), sent(inboxMessages(), c.limit));
        }
        auto nextDay = proxy("gmail");
        auto second = cli(*nextDay, "gmail", token, folder);
        EXPECT_EQ(second.status, 0) << second.out << second.err;
        EXPECT_EQ(second.last["imported"], m_total - c.limit) << second.out;
        EXPECT_EQ(second.last["skipped"], c.limit);
        EXPECT_EQ(second.last["refused"], 0);
        EXPECT_TRUE(nextDay->events().empty()) << nextDay->events().front();
        expectEveryMessageOnce(folder);
    }
}

// Outlook ends the session with "BYE Session invalidated - AccessTokenExpired"
// after four messages and refuses the token from then on; the CLI, given the
// access token alone, cannot renew it: the run ends at once saying the sign-in
// expired, with what was imported and what was not tried. With a new token the
// run again completes, each message once.
TEST_F(ProviderProfiles, OutlookExpiredTokenStopsAndANewTokenCompletes_Dovecot)
{
    constexpr std::size_t kBefore = 4;
    const std::string folder = prefix();
    const std::string first = grantedToken();
    {
        auto outlook = proxy("outlook", {"--expire-after-appends", std::to_string(kBefore)});
        const auto started = Clock::now();
        auto run = cli(*outlook, "outlook", first, folder);
        const auto took = Clock::now() - started;
        std::cout << "expired run: " << seconds(took) << " s\n";
        // A bound, not a speed: a run that waited out retries for a token that cannot come back.
        EXPECT_LT(took, std::chrono::seconds(90));
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(run.last["imported"], kBefore) << run.out;
        EXPECT_EQ(run.last["refused"], 0) << run.out;
        EXPECT_EQ(run.last["not_tried"], m_total - kBefore) << run.out;
        EXPECT_TRUE(says(run.last, "Import stopped: the sign-in expired")) << run.last;
        EXPECT_TRUE(says(run.last, std::to_string(kBefore) + " imported, 0 refused, " +
                                       std::to_string(m_total - kBefore) + " not tried"))
            << run.last;
        EXPECT_TRUE(says(run.last, "Sign in again and run the import again: it continues where it stopped"))
            << run.last;
        const auto events = outlook->events();
        EXPECT_EQ(count(events, "BYE access token expired"), 1u);
        // One sign-in with the old token, refused; no retries of it.
        EXPECT_EQ(count(events, "refused AUTHENTICATE"), 1u);
        EXPECT_EQ(stored(folder, "Inbox"), sent(inboxMessages(), kBefore));
    }
    ASSERT_TRUE(dovecot().grantToken(first, "")); // the old token is no more
    auto outlook = proxy("outlook");
    auto again = cli(*outlook, "outlook", grantedToken(), folder);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.last["imported"], m_total - kBefore) << again.out;
    EXPECT_EQ(again.last["skipped"], kBefore);
    expectEveryMessageOnce(folder);
}

// "Too many simultaneous connections" (Gmail counts the account's connections
// from every device) answered to the first two sign-ins: waited out, 1 s then
// 2 s, and the import completes; through OAUTHBEARER and through LOGIN with
// an app password.
TEST_F(ProviderProfiles, TooManyConnectionsAtSignInIsWaitedOut_Dovecot)
{
    struct Case {
        const char* name;
        const char* account;
    };
    for (const Case c : {Case{"oauthbearer", "gmail"}, Case{"login", "plain"}}) {
        SCOPED_TRACE(c.name);
        const std::string folder = prefix() + "/" + c.name;
        auto gmail = proxy("gmail", {"--busy-signins", "2"});
        const std::string secret = std::string(c.account) == "plain" ? dovecot().password : grantedToken();
        const auto started = Clock::now();
        auto run = cli(*gmail, c.account, secret, folder);
        const auto took = Clock::now() - started;
        std::cout << c.name << ": " << seconds(took) << " s\n";
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.last["imported"], m_total) << run.out;
        EXPECT_EQ(count(gmail->events(), "busy sign-in"), 2u);
        for (const char* wait : {"1", "2"})
            EXPECT_NE(run.out.find("The server is busy ([ALERT] Too many simultaneous connections. (Failure)): next "
                                   "try in " + std::string(wait)),
                      std::string::npos)
                << run.out;
        // Waited 1 s, then 2 s (plus up to half a second each): not tried again at once.
        EXPECT_GE(took, std::chrono::seconds(3));
        expectEveryMessageOnce(folder);
    }
}

// Gmail ends a session with "BYE Session expired, please login again" (here
// every eight commands): each time the run signs in again with the same token,
// finds that the APPEND the BYE cut off was not stored, and sends it again.
TEST_F(ProviderProfiles, GmailSessionExpiringUnderTheRunIsReconnected_Dovecot)
{
    auto gmail = proxy("gmail", {"--bye-after-commands", "8"});
    auto run = cli(*gmail, "gmail", grantedToken(), prefix());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.last["imported"], m_total) << run.out;
    const auto ended = count(gmail->events(), "BYE session expired");
    std::cout << ended << " sessions ended\n";
    EXPECT_GE(ended, 2u);
    expectEveryMessageOnce(prefix());
}
