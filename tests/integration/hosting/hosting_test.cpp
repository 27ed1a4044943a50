// The CLI against stock Cyrus IMAP 3.6 and Courier-IMAP 5.0 as Debian ships
// them (scripts/test-hosting-server), and a Courier that does not announce
// NAMESPACE: every message stored once under "INBOX.", byte for byte
// up to what the server itself does to bytes, and a run again, after a finished
// run or after the CLI was killed, adds nothing.
//
// What the servers do to bytes (measured): Cyrus stores every 8-bit byte of the
// header as "X" (munge8bit, its default); Courier keeps CR LF messages as sent.
#include <gtest/gtest.h>

#include <optional>

#include <chrono>
#include <future>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "cli/cli.h"
#include "core/archive/workdir.h"
#include "support/cli_run.h"
#include "support/delay_proxy.h"
#include "support/hosting.h"
#include "unit/import/test_archive.h"


using namespace yantu;
using yantu::testing::mbox;
using yantu::testing::sentBytes;
using yantu::testing::TestMessage;
namespace fs = std::filesystem;

namespace {

class HostingImport : public yantu::test::HostingTest {
protected:
    using HostingTest::HostingTest;

    void SetUp() override
    {
        HostingTest::SetUp();
        if (IsSkipped()) return;
        m_dir = fs::temp_directory_path() / ("yantu-hosting-" + std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        if (!m_dir.empty()) fs::remove_all(m_dir);
        HostingTest::TearDown();
    }

    std::string archive(const std::vector<yantu::testing::TarEntry>& entries)
    {
        auto file = m_dir / ("backup" + std::to_string(++m_archives) + ".tar.gz");
        yantu::testing::writeTarGz(file, entries);
        return file.string();
    }

    std::vector<std::string> cliArgs(const std::string& path, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{"-json",  "-server", server().host, "-port", server().port,
                                      "-user",  server().user, "-folder", prefix()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path);
        return args;
    }

    yantu::test::JsonCliRun cli(const std::string& path, const std::vector<std::string>& extra = {})
    {
        return yantu::test::runCliJson(cliArgs(path, extra), server().password);
    }

    // Both servers keep personal folders under "INBOX." with "." between levels.
    std::string onServer(const std::string& path)
    {
        std::string name = "INBOX." + prefix();
        for (std::size_t start = 0; start <= path.size();) {
            const auto slash = path.find('/', start);
            name += "." + path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        return name;
    }

    std::vector<std::string> stored(const std::string& path)
    {
        auto msgs = server().fetchMessages(onServer(path));
        EXPECT_TRUE(msgs) << msgs.error().message();
        return msgs ? *msgs : std::vector<std::string>{};
    }

    // The bytes the server keeps of what the import sent.
    std::vector<std::string> asStored(const std::vector<TestMessage>& messages) const
    {
        std::vector<std::string> out;
        for (const auto& m : messages) {
            std::string bytes = sentBytes(m);
            if (server().kind == "cyrus") {
                const auto headerEnd = bytes.find("\r\n\r\n");
                for (std::size_t i = 0; i < headerEnd && i < bytes.size(); ++i)
                    if (static_cast<unsigned char>(bytes[i]) >= 0x80) bytes[i] = 'X';
            }
            out.push_back(std::move(bytes));
        }
        return out;
    }

    void everyMessageOnce();
    void aRunAgainAddsNothing(const std::vector<TestMessage>& messages);
    void aKilledRunThenAgain(int count, bool oneAtATime = true);

    fs::path m_dir;
    int m_archives = 0;
};

// Messages with and without Message-ID, and two identical ones without: the
// cases a run again must tell apart.
std::vector<TestMessage> asciiMessages(const std::string& tag, int n)
{
    std::vector<TestMessage> messages;
    for (int i = 1; i <= n; ++i) {
        const std::string name = tag + std::to_string(i);
        if (i % 3 == 0)
            messages.push_back({name, "No id " + name + ".\n"});
        else
            messages.push_back({name, "Body " + name + ".\n", "Message-ID: <" + name + "@hosting.test>\n"});
    }
    messages.push_back({"twin", "Same.\n"});
    messages.push_back({"twin", "Same.\n"});
    return messages;
}

// Raw UTF-8 in the header (as old mail clients wrote it) and in the body.
std::vector<TestMessage> eightBitMessages()
{
    return {{"\xc3\x89t\xc3\xa9 \xc3\xa0 Paris", "Caf\xc3\xa9 cr\xc3\xa8me.\n", "Message-ID: <ete@hosting.test>\n"},
            {"Re: \xc3\xa9t\xc3\xa9", "Sans identifiant, d\xc3\xa9j\xc3\xa0.\n"}};
}

void HostingImport::everyMessageOnce()
{
    auto inbox = asciiMessages("in", 5);
    for (auto& m : eightBitMessages()) inbox.push_back(m);
    const auto work = asciiMessages("work", 4);
    const auto path = archive({{"Inbox", mbox(inbox)}, {"Archives.sbd/", ""}, {"Archives.sbd/Work", mbox(work)}});

    auto r = cli(path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.last["imported"], inbox.size() + work.size()) << r.out;
    EXPECT_EQ(r.last["refused"], 0);
    EXPECT_EQ(stored("Inbox"), asStored(inbox));
    EXPECT_EQ(stored("Archives/Work"), asStored(work));
}

void HostingImport::aRunAgainAddsNothing(const std::vector<TestMessage>& messages)
{
    const auto path = archive({{"Inbox", mbox(messages)}});
    auto first = cli(path);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.last["imported"], messages.size());
    EXPECT_EQ(stored("Inbox"), asStored(messages));

    auto second = cli(path);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.last["imported"], 0) << second.out;
    EXPECT_EQ(second.last["skipped"], messages.size());
    EXPECT_EQ(stored("Inbox"), asStored(messages));
}

// The CLI as its own process, killed with SIGKILL once some of about `count`
// messages are on the server, then run again: each message once, in order.
// The killed run goes one message at a time over a 100 ms round trip, so it
// is still going when the watcher sees its first messages, however fast the
// server and however loaded the machine.
void HostingImport::aKilledRunThenAgain(int count, bool oneAtATime)
{
    const auto messages = asciiMessages("k", count);
    const auto path = archive({{"Inbox", mbox(messages)}});
    // One at a time over a slow link, or at the default depth straight to the server.
    std::optional<yantu::test::DelayProxy> slowLink;
    std::vector<std::string> args = cliArgs(path, oneAtATime ? std::vector<std::string>{"-pipeline", "1"}
                                                             : std::vector<std::string>{});
    if (oneAtATime) {
        slowLink.emplace(m_dir, server().port, 100);
        ASSERT_FALSE(slowLink->port().empty()) << "the delaying proxy did not start";
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-port") args[i + 1] = slowLink->port();
    }
    // The watcher signs in first (a second or so on Courier), then the CLI starts.
    const fs::path ready = m_dir / "watching";
    ::setenv("YANTU_PEEK_READY", ready.c_str(), 1);
    auto watcher = std::async(std::launch::async, [&] { return server().waitForMessages(onServer("Inbox"), 5); });
    for (int i = 0; i < 600 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::unsetenv("YANTU_PEEK_READY");
    const pid_t pid = yantu::test::spawnCli(YANTU_CLI_PATH, args, server().password);
    ASSERT_NE(pid, 0) << "the CLI did not start";

    auto before = watcher.get();
    EXPECT_TRUE(before) << before.error().message();
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before it was killed (" << before.value_or(0)
                                     << " messages seen): make the archive larger";

    // As the CLI does when it starts (the run below is in this process): the
    // killed run's folder is found, so the server may still be storing what
    // it sent.
    ASSERT_GT(removeLeftoverWorkDirs(), 0);
    // At once: the server may still be storing what the killed run sent (Cyrus
    // writes each message to disk before it reads the next).
    auto again = cli(path);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    const auto skipped = again.last["skipped"].get<std::size_t>();
    EXPECT_GT(skipped, 0u);
    EXPECT_LT(skipped, messages.size());
    EXPECT_EQ(skipped + again.last["imported"].get<std::size_t>(), messages.size());
    EXPECT_EQ(stored("Inbox"), asStored(messages));
}

class OnCyrus : public HostingImport {
protected:
    OnCyrus() : HostingImport("cyrus") {}
};

class OnCourier : public HostingImport {
protected:
    OnCourier() : HostingImport("courier") {}
};

// Courier set up not to announce NAMESPACE: the run learns "INBOX." from the
// refusal of its first top-level CREATE.
class OnCourierWithoutNamespace : public HostingImport {
protected:
    OnCourierWithoutNamespace() : HostingImport("courier-nonamespace") {}
};

} // namespace

TEST_F(OnCyrus, EveryMessageOnceByteForByte_Cyrus)
{
    everyMessageOnce();
}

TEST_F(OnCyrus, ARunAgainAddsNothing_Cyrus)
{
    aRunAgainAddsNothing(asciiMessages("again", 7));
}

// Cyrus stores 8-bit header bytes as "X": the run again must know those
// messages by what the server made of them.
TEST_F(OnCyrus, ARunAgainAddsNothingWith8bitHeaders_Cyrus)
{
    aRunAgainAddsNothing(eightBitMessages());
}

TEST_F(OnCyrus, AKilledRunThenAgain_Cyrus)
{
    aKilledRunThenAgain(60);
}

TEST_F(OnCyrus, AKilledRunAtTheDefaultDepthThenAgainAtOnce_Cyrus)
{
    // Many APPENDs in flight when it is killed; Cyrus may still be writing them.
    aKilledRunThenAgain(600, false);
}

TEST_F(OnCourier, EveryMessageOnceByteForByte_Courier)
{
    everyMessageOnce();
}

TEST_F(OnCourierWithoutNamespace, EveryMessageOnceUnderInbox_Courier)
{
    everyMessageOnce();
}

// Courier answers CREATE of an existing mailbox with "NO Cannot create this
// folder." and no response code: a LIST after the refusal tells that the
// mailbox is there, and what it holds is read and skipped.
TEST_F(OnCourier, ARunAgainAddsNothing_Courier)
{
    aRunAgainAddsNothing(asciiMessages("again", 7));
}

TEST_F(OnCourier, ARunAgainAddsNothingWith8bitHeaders_Courier)
{
    aRunAgainAddsNothing(eightBitMessages());
}

TEST_F(OnCourier, AKilledRunThenAgain_Courier)
{
    aKilledRunThenAgain(60);
}
