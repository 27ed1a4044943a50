/*
 * Reads back what an already running IMAP server stores, so that tests can compare it with what
 * they sent. load() turns the env file of one server kind into connection values, and the fixture
 * calls it in SetUp(), where an error becomes a skipped test. The fetch and wait methods pass
 * those values to a Python helper through peek() and parse its output. Failures travel up as
 * Result errors, so the caller gets the reason as text.
 */
#include "support/hosting.h"

#include "support/dovecot.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

namespace yantu::test {
namespace fs = std::filesystem;

namespace {

Result<std::string> peek(const HostingServer& s, const char* mode, const std::string& mailbox,
                         const std::string& n = {})
{
    const char* source = std::getenv("YANTU_SOURCE_DIR");
    if (!source) return fail("YANTU_SOURCE_DIR is not set (run the test through CTest)");
    // The password goes through the environment, never on a command line.
    ::setenv("YANTU_PEEK_PASSWORD", s.password.c_str(), 1);
    std::vector<std::string> argv{"python3", (fs::path(source) / "tests/support/imap_peek.py").string(), mode, s.host,
                                  s.port, s.user, mailbox};
    if (!n.empty()) argv.push_back(n);
    return runProgram(argv);
}

} // namespace

Result<HostingServer> HostingServer::load(const std::string& kind)
{
    const char* dir = std::getenv("YANTU_TEST_DIR");
    if (!dir || !*dir) return fail("YANTU_TEST_DIR is not set (run the test through CTest)");
    const fs::path envFile = fs::path(dir) / kind / "env";
    std::ifstream in(envFile);
    if (!in)
        return fail("no " + kind + " server: " + envFile.string() + " is missing (fixture_" + kind +
                    "_start did not run or failed; see scripts/test-hosting-server)");
    std::map<std::string, std::string> vars;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        // Splits at the first "=" only, so a value may contain more of them: "A=b=c" gives "b=c"
        // for A. Lines without "=" are ignored, and a repeated key keeps its last value.
        if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (auto skip = vars.find("YANTU_HOSTING_SKIP"); skip != vars.end())
        return fail(kind + " cannot run here: " + skip->second);
    HostingServer s{kind, vars["YANTU_IMAP_HOST"], vars["YANTU_IMAP_PORT"], vars["YANTU_IMAP_USER"],
                    vars["YANTU_IMAP_PASSWORD"]};
    if (s.port.empty() || s.user.empty()) return fail(envFile.string() + " lacks the port or the user");
    return s;
}

Result<std::vector<StoredMessage>> HostingServer::fetchDatedMessages(const std::string& serverMailbox) const
{
    auto out = peek(*this, "dated", serverMailbox);
    if (!out) return std::unexpected(out.error());
    std::vector<StoredMessage> messages;
    std::size_t pos = 0;
    while (pos < out->size()) {
        const auto eol = out->find('\n', pos);
        if (eol == std::string::npos) return fail("imap_peek.py: truncated output");
        std::istringstream head(out->substr(pos, eol - pos));
        std::size_t size = 0;
        std::int64_t date = 0;
        if (!(head >> size >> date)) return fail("imap_peek.py: a message without its size and date");
        // The size decides where a message ends, because its bytes may contain newlines. With "5
        // 0\n" at position 0, eol is 3, the body takes bytes 4 to 8 and the next header starts at
        // 9.
        if (eol + 1 + size > out->size()) return fail("imap_peek.py: truncated message");
        messages.push_back({out->substr(eol + 1, size), date});
        pos = eol + 1 + size;
    }
    return messages;
}

Result<std::vector<std::string>> HostingServer::fetchMessages(const std::string& serverMailbox) const
{
    auto out = peek(*this, "fetch", serverMailbox);
    if (!out) return std::unexpected(out.error());
    std::vector<std::string> messages;
    std::size_t pos = 0;
    while (pos < out->size()) {
        const auto eol = out->find('\n', pos);
        if (eol == std::string::npos) return fail("imap_peek.py: truncated output");
        const std::size_t size = std::stoul(out->substr(pos, eol - pos));
        if (eol + 1 + size > out->size()) return fail("imap_peek.py: truncated message");
        messages.push_back(out->substr(eol + 1, size));
        pos = eol + 1 + size;
    }
    return messages;
}

Result<std::size_t> HostingServer::waitForMessages(const std::string& serverMailbox, std::size_t n) const
{
    auto out = peek(*this, "wait", serverMailbox, std::to_string(n));
    if (!out) return std::unexpected(out.error());
    return static_cast<std::size_t>(std::stoul(*out));
}

void HostingTest::SetUp()
{
    auto s = HostingServer::load(m_kind);
    // GTEST_SKIP returns from SetUp() and keeps the test body from running. That matters because
    // m_server stays empty here and server() dereferences it unchecked.
    if (!s) GTEST_SKIP() << s.error().message();
    m_server = std::move(*s);
}

const std::string& HostingTest::prefix()
{
    // Built on the first call and then kept, so a test gets the same name each time it asks. The
    // process id separates parallel runs, and the counter separates fixtures within one process,
    // such as repeats of the same test. Replacing everything but letters and digits also removes
    // the "/" of parameterised test names.
    if (m_prefix.empty()) {
        static std::atomic<unsigned> counter{0};
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        m_prefix = "yt-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
    return m_prefix;
}

} // namespace yantu::test
