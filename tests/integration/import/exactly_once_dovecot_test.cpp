// Re-runs into the private Dovecot: nothing is stored twice, whether the first
// run finished, was stopped, or was killed; identical messages keep their number;
// original dates on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include "cli/cli.h"
#include "core/archive/workdir.h"
#include "core/imap/tls_stream.h"
#include "core/imap/transport.h"
#include "core/import/run.h"
#include "support/cli_run.h"
#ifndef _WIN32
#include "support/delay_proxy.h"
#endif
#include "support/dovecot.h"
#include "unit/import/test_archive.h"

using namespace yantu;
using yantu::testing::mbox;
using yantu::testing::sentBytes;
using yantu::testing::TestMessage;
namespace fs = std::filesystem;

namespace {

class ExactlyOnce : public yantu::test::DovecotTest {
protected:
    void SetUp() override
    {
        DovecotTest::SetUp();
        if (IsSkipped()) return;
        m_dir = fs::temp_directory_path() / ("yantu-once-" + std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        if (!m_dir.empty()) fs::remove_all(m_dir);
        DovecotTest::TearDown();
    }

    std::string archive(const std::string& mboxText)
    {
        auto file = m_dir / ("backup" + std::to_string(++m_archives) + ".tar.gz");
        yantu::testing::writeTarGz(file, {{"Inbox", mboxText}});
        return file.string();
    }

    std::vector<std::string> cliArgs(const std::string& path, std::vector<std::string> extra = {})
    {
        const auto& d = dovecot();
        std::vector<std::string> args{"-json", "-server", d.host, "-port", d.port, "-user", d.user, "-folder", prefix()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path);
        return args;
    }

    yantu::test::JsonCliRun cli(const std::string& path, std::vector<std::string> extra = {})
    {
        return yantu::test::runCliJson(cliArgs(path, std::move(extra)), dovecot().password);
    }

    std::vector<std::string> stored()
    {
        auto msgs = dovecot().fetchMessages(dovecot().user, prefix() + "/Inbox");
        EXPECT_TRUE(msgs) << msgs.error().message();
        return msgs ? *msgs : std::vector<std::string>{};
    }

    void stoppedRunThenAgain(std::size_t pipeline);
#ifndef _WIN32
    void killThenRunAgain(int count, int heldAt, int depth, const std::vector<std::string>& extra = {});
#endif

    fs::path m_dir;
    int m_archives = 0;
};

// Messages with and without Message-ID, and two identical ones without.
std::vector<TestMessage> mixedMessages(int n)
{
    std::vector<TestMessage> messages;
    for (int i = 1; i <= n; ++i) {
        const std::string name = "m" + std::to_string(i);
        if (i % 3 == 0)
            messages.push_back({name, "No id.\n"});
        else
            messages.push_back({name, "Body " + name + ".\n", "Message-ID: <" + name + "@once.test>\n"});
    }
    messages.push_back({"twin", "Same.\n"});
    messages.push_back({"twin", "Same.\n"});
    return messages;
}

std::vector<std::string> sent(const std::vector<TestMessage>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(sentBytes(m));
    return out;
}

} // namespace

TEST_F(ExactlyOnce, ASecondRunAppendsNothing_Dovecot)
{
    const auto messages = mixedMessages(7);
    const auto path = archive(mbox(messages));
    auto first = cli(path);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.last["imported"], 9);
    EXPECT_EQ(first.last["skipped"], 0);
    EXPECT_EQ(stored(), sent(messages));

    auto second = cli(path);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.last["imported"], 0);
    EXPECT_EQ(second.last["skipped"], 9);
    EXPECT_NE(second.out.find("Skipped 9 mails already in \\\"" + prefix() + "/Inbox\\\""), std::string::npos)
        << second.out;
    EXPECT_EQ(stored(), sent(messages));

    // Asked to, it appends everything again.
    auto third = cli(path, {"-skip-existing=false"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(third.last["imported"], 9);
    EXPECT_EQ(stored().size(), 18u);
}

TEST_F(ExactlyOnce, MessagesTheServerRewritesAreRecognised_Dovecot)
{
    // Dovecot stores NUL as 0x80; 8-bit header bytes and a bare CR stay as
    // they are here but not on every server.
    using namespace std::string_literals;
    const std::vector<TestMessage> messages = {
        {"nul\0in the subject"s, "No id.\n"},
        {"nul in the id", "Body.\n", "Message-ID: <a\0b@once.test>\n"s},
        {"caf\xc3\xa9 in eight bits", "No id.\n"},
        {"bare cr", "one\rtwo\n"},
    };
    const auto path = archive(mbox(messages));
    auto first = cli(path);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.last["imported"], 4);
    ASSERT_EQ(stored().size(), 4u);

    auto second = cli(path);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.last["imported"], 0);
    EXPECT_EQ(second.last["skipped"], 4);
    EXPECT_EQ(stored().size(), 4u);
}

TEST_F(ExactlyOnce, IdenticalMessagesKeepTheirNumber_Dovecot)
{
    // The mailbox holds two identical copies; the archive holds the same message n times.
    const TestMessage twin{"twin", "Same.\n"};
    struct Case {
        int inArchive;
        std::size_t after;
    };
    const Case cases[] = {{1, 2}, {2, 2}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inArchive);
        const std::string box = prefix() + "/Inbox";
        ASSERT_TRUE(dovecot().deleteMailbox(dovecot().user, box));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(dovecot().saveMessage(dovecot().user, box, sentBytes(twin)));
        auto r = cli(archive(mbox(std::vector<TestMessage>(static_cast<std::size_t>(c.inArchive), twin))));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stored(), std::vector<std::string>(c.after, sentBytes(twin)));
    }
}

// Stopped after the fourth message's answer (the cancel a closed window or
// Ctrl-C gives), then run again: each message once, in order. Pipelined, the
// messages still in flight at the cancel are answered and counted first.
void ExactlyOnce::stoppedRunThenAgain(std::size_t pipeline)
{
    const auto messages = mixedMessages(10);
    const auto path = archive(mbox(messages));
    const auto& d = dovecot();

    ImportOptions options;
    options.values = RunSettings{path, ConnectSettings{d.host, d.port, d.user, d.password, AuthModePlain}, prefix()};
    options.pipeline = pipeline;
    auto token = std::make_shared<CancellationToken>();
    int done = 0;
    options.hooks.message = [&](std::size_t, bool) {
        if (++done == 4) token->fire();
    };
    std::string last;
    importMbox2Imap(token, [&](const Report& r) { last = r.text; }, options);
    const std::size_t held = stored().size();
    EXPECT_EQ(last, "Import cancelled: " + std::to_string(held) + " mails imported");
    if (pipeline == 1) {
        EXPECT_EQ(held, 4u);
    }
    EXPECT_GE(held, 4u);

    const std::string depth = std::to_string(pipeline);
    auto again = cli(path, {"-pipeline", depth});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.last["skipped"], held);
    EXPECT_EQ(again.last["imported"], 12 - held);
    EXPECT_EQ(stored(), sent(messages));
}

TEST_F(ExactlyOnce, AStoppedRunThenAgain_Dovecot)
{
    stoppedRunThenAgain(1);
}

TEST_F(ExactlyOnce, AStoppedPipelinedRunThenAgain_Dovecot)
{
    stoppedRunThenAgain(16);
}

#ifndef _WIN32
// The CLI as its own process, killed with SIGKILL at a known point, then run
// again: each message once, in order. The link goes silent at APPEND number
// heldAt (the fault proxy swallows it and all that follows, and answers nothing
// more), so the run is still going, waiting, when it is killed: the APPENDs
// before it reached the server, up to `depth` of them unanswered as far as the
// killed run knew.
void ExactlyOnce::killThenRunAgain(int count, int heldAt, int depth, const std::vector<std::string>& extra)
{
    std::vector<TestMessage> messages;
    for (int i = 1; i <= count; ++i) {
        const std::string name = "k" + std::to_string(i);
        messages.push_back(i % 5 == 0 ? TestMessage{name, "No id " + name + ".\n"}
                                      : TestMessage{name, "Body.\n", "Message-ID: <" + name + "@kill.test>\n"});
    }
    const auto path = archive(mbox(messages));
    const auto& d = dovecot();

    yantu::test::FaultProxy link(m_dir, d.port, {"hold:append:" + std::to_string(heldAt)});
    ASSERT_FALSE(link.port().empty()) << "the fault proxy did not start";
    auto args = cliArgs(path, extra);
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-port") args[i + 1] = link.port();
    const pid_t pid = yantu::test::spawnCli(YANTU_CLI_PATH, args, d.password);
    ASSERT_NE(pid, 0) << "the CLI did not start";
    // The wait is only a bound for a run that never gets there.
    const bool held = link.waitForEvent("\"fired\"", std::chrono::seconds(120));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(held) << "the run never sent APPEND " << heldAt;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the CLI ended on its own while the link was silent";

    // As the CLI does when it starts (the run below is in this process): the
    // killed run's folder is found, so the server may still be storing what
    // it sent.
    ASSERT_GT(removeLeftoverWorkDirs(), 0);
    // At once, straight to the server: it may still be storing what the killed run sent.
    auto again = cli(path, extra);
    EXPECT_EQ(again.status, 0) << again.err;
    const auto skipped = again.last["skipped"].get<std::size_t>();
    // What was answered is stored; the held APPEND and those after it never reached the server.
    EXPECT_GE(skipped, static_cast<std::size_t>(heldAt - depth));
    EXPECT_LE(skipped, static_cast<std::size_t>(heldAt - 1));
    EXPECT_EQ(skipped + again.last["imported"].get<std::size_t>(), messages.size());
    EXPECT_EQ(stored(), sent(messages));
}

TEST_F(ExactlyOnce, AKilledRunThenAgain_Dovecot)
{
    // One at a time: exactly the 59 before the held one are on the server.
    killThenRunAgain(120, 60, 1, {"-pipeline", "1"});
}

TEST_F(ExactlyOnce, AKilledPipelinedRunThenAgain_Dovecot)
{
    // Killed with up to 16 APPENDs in flight.
    killThenRunAgain(300, 150, 16, {"-pipeline", "16"});
}

TEST_F(ExactlyOnce, AKilledRunAtTheDefaultDepthThenAgain_Dovecot)
{
    // As many in flight as the link takes (up to 64) when it is killed.
    killThenRunAgain(300, 150, 64);
}
#endif

// A moment without network, mid-import: the connection in use is cut in the
// middle of a write, and the next dials find nobody listening (a dropped Wi-Fi).
struct Outage {
    std::size_t cutAfter = 0; // bytes written over all connections before the cut
    int refusals = 0;         // dials refused after the cut
    std::size_t written = 0;
    bool cut = false;
    int refused = 0;
};

class CutLink : public imap::Transport {
public:
    CutLink(std::unique_ptr<imap::Transport> inner, Outage& outage) : m_inner(std::move(inner)), m_outage(outage) {}
    Result<void> write(std::string_view bytes, imap::StreamWait wait) override
    {
        if (!m_outage.cut && m_outage.written + bytes.size() > m_outage.cutAfter) {
            m_outage.cut = true;
            (void)m_inner->write(bytes.substr(0, bytes.size() / 2), wait);
            m_inner->close();
            return fail("write tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer");
        }
        m_outage.written += bytes.size();
        return m_inner->write(bytes, wait);
    }
    Result<std::size_t> readSome(char* out, std::size_t size, imap::StreamWait wait) override
    {
        return m_inner->readSome(out, size, wait);
    }
    void close() override { m_inner->close(); }
    imap::StreamFailure lastFailure() const override { return m_inner->lastFailure(); }

private:
    std::unique_ptr<imap::Transport> m_inner;
    Outage& m_outage;
};

TEST_F(ExactlyOnce, AShortOutageMidImportIsWaitedOut_Dovecot)
{
    std::vector<TestMessage> messages;
    for (int i = 1; i <= 120; ++i) {
        const std::string name = "o" + std::to_string(i);
        messages.push_back(i % 4 == 0 ? TestMessage{name, "No id " + name + ".\n" + std::string(600, 'x') + "\n"}
                                      : TestMessage{name, "Body.\n" + std::string(600, 'y') + "\n",
                                                    "Message-ID: <" + name + "@outage.test>\n"});
    }
    const auto path = archive(mbox(messages));
    const auto& d = dovecot();
    // One at a time and pipelined; then pipelined with every message sent from
    // its spool file, so what a cut leaves in flight is sent again from there.
    struct Way {
        std::size_t depth;
        std::size_t spoolAbove;
    };
    for (const Way way : {Way{1, ImportOptions{}.spoolAbove}, Way{16, ImportOptions{}.spoolAbove}, Way{16, 300}}) {
        const std::size_t depth = way.depth;
        SCOPED_TRACE("depth " + std::to_string(depth) + ", spooled above " + std::to_string(way.spoolAbove));
        const std::string box = prefix() + "/Inbox";
        (void)d.deleteMailbox(d.user, box);
        Outage outage;
        outage.cutAfter = 40'000; // about halfway through
        outage.refusals = 2;      // waited out in 1 s + 2 s
        ImportOptions options;
        options.values = RunSettings{path, ConnectSettings{d.host, d.port, d.user, d.password, AuthModePlain}, prefix()};
        options.pipeline = depth;
        options.spoolAbove = way.spoolAbove;
        options.imapEnv.dial = [&outage](const std::string& address) -> Result<std::unique_ptr<imap::Transport>> {
            if (outage.cut && outage.refused < outage.refusals) {
                ++outage.refused;
                return fail("dial tcp " + address + ": connect: Connection refused");
            }
            auto link = imap::dialTls(address, nullptr, currentTimeouts());
            if (!link) return std::unexpected(link.error());
            return std::unique_ptr<imap::Transport>(std::make_unique<CutLink>(std::move(*link), outage));
        };
        std::vector<Report> reports;
        importMbox2Imap(std::make_shared<CancellationToken>(), [&](const Report& r) { reports.push_back(r); },
                        options);
        ASSERT_FALSE(reports.empty());
        EXPECT_TRUE(outage.cut) << "the archive is too small for the cut";
        EXPECT_EQ(outage.refused, 2);
        const Report& last = reports.back();
        EXPECT_EQ(last.kind, ReportKind::Finished) << last.text;
        EXPECT_EQ(last.refused, 0);
        EXPECT_EQ(last.imported, static_cast<std::int64_t>(messages.size()));
        for (const auto& r : reports) EXPECT_NE(r.kind, ReportKind::MessageRefused) << r.text;
        const auto told = std::count_if(reports.begin(), reports.end(), [](const Report& r) {
            return r.text.starts_with("Connection to the server lost (");
        });
        EXPECT_EQ(told, 2) << "each wait is on the status line";
        EXPECT_EQ(stored(), sent(messages));
    }
}

TEST_F(ExactlyOnce, OriginalDatesByDefault_Dovecot)
{
    // Each message: its Date field (or none) and its separator line.
    struct Case {
        const char* date; // nullptr: no Date field
        const char* separator;
        long long want;   // seconds since 1970; 0: the import time
    };
    const Case cases[] = {
        {"Thu, 5 Mar 2015 09:07:33 +0100", "From a@b Thu Mar  5 09:07:33 2015", 1425542853},
        {"5 Mar 98 09:07 GMT", "From a@b Thu Mar  5 09:07:33 2015", 889088820},                   // two-digit year
        {"Fri, 21 Nov 1997 09:55:06 -0600 (MDT)", "From a@b Thu Mar  5 09:07:33 2015", 880127706}, // comment
        {"Thu, 20 Nov 1997 09:55:06 EST", "From a@b Thu Mar  5 09:07:33 2015", 880037706},         // obsolete zone
        {nullptr, "From a@b Tue Jul  1 10:52:37 2003", 1057056757},                                // the separator's, UTC
        {"yesterday", "From a@b Tue Jul  1 10:52:37 2003", 1057056757},
        {nullptr, "From a@b", 0},
    };
    std::string text;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        text += std::string(cases[i].separator) + "\nSubject: d" + std::to_string(i) + "\n";
        if (cases[i].date) text += std::string("Date: ") + cases[i].date + "\n";
        text += "\nBody.\n\n";
    }
    const auto path = archive(text);
    const auto start = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    auto r = cli(path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto dates = dovecot().receivedDates(dovecot().user, prefix() + "/Inbox");
    ASSERT_TRUE(dates) << dates.error().message();
    ASSERT_EQ(dates->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].date ? cases[i].date : cases[i].separator);
        if (cases[i].want == 0)
            EXPECT_NEAR((*dates)[i], start, 120);
        else
            EXPECT_EQ((*dates)[i], cases[i].want);
    }

    // Asked for, every message gets the import time.
    ASSERT_TRUE(dovecot().deleteMailbox(dovecot().user, prefix() + "/Inbox"));
    ASSERT_EQ(cli(path, {"-keep-dates=false"}).status, 0);
    dates = dovecot().receivedDates(dovecot().user, prefix() + "/Inbox");
    ASSERT_TRUE(dates);
    for (long long t : *dates) EXPECT_NEAR(t, start, 120);
}
