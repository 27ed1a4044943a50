// Test-only helpers around the private Dovecot. They run on Linux next to the
// server, so they use POSIX directly (spawning doveadm, locking the tokens file).
#include "support/dovecot.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// runProgram hands this to posix_spawnp, which takes the child's environment as an argument, so
// that doveadm runs with the test's own variables.
extern char** environ;

namespace yantu::test {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, not as an error. Callers count on this:
// load() takes an empty pid file for a stopped server, and grantToken starts a new table when
// there is no tokens file yet.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old bytes or the new ones, never half of them. Staying in the same directory keeps the rename
// within one file system.
Result<void> writeFileAtomically(const fs::path& p, const std::string& bytes)
{
    const fs::path tmp = p.string() + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        // Flushing brings a failed write, such as a full disk, to light here, before the rename
        // replaces a good file.
        if (!out.flush())
            return fail("cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec)
        return fail("cannot replace " + p.string() + ": " + ec.message());
    return {};
}

// A newline at the very end adds no empty line, but blank lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// substr stops at the end of s, so an s shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

} // namespace

// The child reads a file or /dev/null, both its outputs are collected until they end, and only
// then is it waited for. argv needs at least the program's name, which is looked up on PATH. A
// failed start, a non-zero exit and death by a signal all come back as errors.
Result<std::string> runProgram(const std::vector<std::string>& argv, const std::string& input)
{
    // Input goes through a file: no third pipe to keep flowing while reading.
    fs::path inputFile = "/dev/null";
    // Without input the child gets /dev/null and sees the end at once, rather than reading the
    // test's own standard input.
    if (!input.empty()) {
        static std::atomic<unsigned> seq{0};
        inputFile = fs::temp_directory_path() /
                    ("yantu-input-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child opens it.
        std::ofstream(inputFile, std::ios::binary) << input;
    }
    // Removes the input file on every way out, the early failures below included. It holds a
    // reference, so inputFile must be declared before it and not change afterwards.
    struct RemoveInput {
        const fs::path& p;
        ~RemoveInput()
        {
            if (p != "/dev/null") {
                std::error_code ec;
                fs::remove(p, ec);
            }
        }
    } removeInput{inputFile};

    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies dup2 makes on 1
    // and 2 lose the flag and stay open. A write end leaked into another child would keep the pipe
    // from ever ending.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char*> args;
    // The pointers lead into argv's strings, which outlive the spawn; posix_spawnp only wants them
    // non-const. The list must end with a null pointer.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so the message below is made from rc and not
    // from errno.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write ends are closed next, whether or not the spawn worked. A pipe ends only
    // when its last writer is gone, so the loop below would otherwise wait forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return fail("cannot run " + argv[0] + ": " + std::strerror(rc));
    }

    // Both pipes at once: a large fetch must not block on a full stderr pipe.
    std::string out;
    std::string err;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    // Counts the pipes that have not ended yet. A finished one has its descriptor set to -1, which
    // poll skips.
    int open = 2;
    char buf[65536];
    while (open > 0) {
        // There is no time limit: the loop lasts as long as the child, or anything that inherited
        // its outputs, keeps one of them open.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a hang-up is also reported here, and the read
            // then returns 0 and closes this pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);

    // Waiting comes after the reading: a child blocked on a full pipe would never exit if it were
    // waited for first.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and is reported as -1. What it wrote to stdout
    // is dropped on failure; its stderr goes into the message, where saveMessage looks for a known
    // text.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const auto& a : argv)
            cmd += (cmd.empty() ? "" : " ") + a;
        return fail(cmd + " failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                    "): " + err);
    }
    return out;
}

// YANTU_DOVECOT_ENV wins over YANTU_TEST_DIR, and a variable set to nothing counts as not set. The
// file is then parsed, checked for the values nothing works without, and matched against a running
// process.
Result<DovecotServer> DovecotServer::load()
{
    fs::path envFile;
    if (const char* e = std::getenv("YANTU_DOVECOT_ENV"); e && *e)
        envFile = e;
    else if (const char* t = std::getenv("YANTU_TEST_DIR"); t && *t)
        envFile = fs::path(t) / "dovecot" / "env";
    else
        return fail("YANTU_TEST_DIR is not set (run the test through CTest)");
    if (!fs::exists(envFile))
        return fail("no private Dovecot: " + envFile.string() +
                    " is missing (fixture_dovecot_start did not run or failed; see scripts/test-server)");

    DovecotServer s;
    // Splits at the first "=" only, so a value may hold more of them: "KEY=a=b" gives "KEY" and
    // "a=b". Lines without one are ignored, and a repeated key keeps its last value.
    for (const auto& line : splitLines(readFile(envFile))) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            s.vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A missing key reads as an empty string, so a new field needs its own check if tests cannot
    // do without it.
    auto get = [&](const char* key) -> std::string {
        auto it = s.vars.find(key);
        return it == s.vars.end() ? std::string() : it->second;
    };
    s.host = get("YANTU_IMAP_HOST");
    s.port = get("YANTU_IMAP_PORT");
    s.user = get("YANTU_IMAP_USER");
    s.password = get("YANTU_IMAP_PASSWORD");
    s.quotaUser = get("YANTU_IMAP_QUOTA_USER");
    s.quotaPassword = get("YANTU_IMAP_QUOTA_PASSWORD");
    // A missing or non-numeric limit becomes 0, the same as the field's default.
    s.quotaLimit = static_cast<std::size_t>(std::strtoull(get("YANTU_IMAP_QUOTA_LIMIT").c_str(), nullptr, 10));
    s.nocreateUser = get("YANTU_IMAP_NOCREATE_USER");
    s.nocreatePassword = get("YANTU_IMAP_NOCREATE_PASSWORD");
    s.quotedUser = get("YANTU_IMAP_QUOTED_USER");
    s.quotedPassword = get("YANTU_IMAP_QUOTED_PASSWORD");
    s.utf8User = get("YANTU_IMAP_UTF8_USER");
    s.utf8Password = get("YANTU_IMAP_UTF8_PASSWORD");
    s.dottedUser = get("YANTU_IMAP_DOTTED_USER");
    s.dottedPassword = get("YANTU_IMAP_DOTTED_PASSWORD");
    s.tokensFile = get("YANTU_OAUTH_TOKENS_FILE");
    s.introspectUrl = get("YANTU_OAUTH_INTROSPECT_URL");
    s.conf = get("YANTU_DOVECOT_CONF");
    s.log = get("YANTU_DOVECOT_LOG");
    s.mailRoot = get("YANTU_DOVECOT_MAIL");
    s.caFile = get("YANTU_TEST_CA");
    s.untrustedCert = get("YANTU_TEST_UNTRUSTED_CERT");
    // Just these four are required. The other accounts may be empty, and TearDown skips an empty
    // user name.
    if (s.host.empty() || s.port.empty() || s.user.empty() || s.conf.empty())
        return fail("incomplete " + envFile.string());

    // The env file outlives a crashed server: make sure this one still answers.
    const fs::path pidFile = s.conf.parent_path() / "run" / "master.pid";
    const std::string pid = readFile(pidFile);
    // Signal 0 is not delivered; kill only reports whether the process exists and may be
    // signalled. atoi stops at the newline after the number.
    if (pid.empty() || ::kill(static_cast<pid_t>(std::atoi(pid.c_str())), 0) != 0)
        return fail("the private Dovecot of " + envFile.string() + " is not running");
    return s;
}

Result<std::vector<std::string>> DovecotServer::listMailboxes(const std::string& forUser) const
{
    auto out = runProgram({"doveadm", "-c", conf.string(), "mailbox", "list", "-u", forUser});
    if (!out)
        return std::unexpected(out.error());
    auto names = splitLines(*out);
    // Blank lines would otherwise count as mailboxes with an empty name. The sort is by bytes, so
    // accented letters come after all of ASCII.
    std::erase(names, std::string());
    std::sort(names.begin(), names.end());
    return names;
}

// Joins two views of a mailbox: doveadm tells which messages it has, by UID and GUID, and the
// Maildir files give their bytes. The result is in UID order whatever order doveadm printed.
Result<std::vector<std::string>> DovecotServer::fetchMessages(const std::string& forUser,
                                                              const std::string& mailbox) const
{
    // A search of a missing mailbox finds nothing and succeeds: ask for it first.
    auto names = listMailboxes(forUser);
    if (!names)
        return std::unexpected(names.error());
    if (std::find(names->begin(), names->end(), mailbox) == names->end())
        return fail("no mailbox " + mailbox + " for " + forUser);
    auto out = runProgram({"doveadm", "-c", conf.string(), "fetch", "-u", forUser, "uid guid", "mailbox", mailbox, "all"});
    if (!out)
        return std::unexpected(out.error());
    std::vector<std::pair<unsigned long, std::string>> guids;
    unsigned long uid = 0;
    // The uid line of a message comes before its guid line, as asked for in the fetch, so the
    // number is held until the guid arrives to be paired with it.
    for (const auto& line : splitLines(*out)) {
        if (startsWith(line, "uid: "))
            uid = std::stoul(line.substr(5));
        else if (startsWith(line, "guid: "))
            guids.emplace_back(uid, line.substr(6));
    }
    std::sort(guids.begin(), guids.end());

    // In a Maildir the GUID is the file's base name (the part before ":2,flags"),
    // and with mail_save_crlf the file holds exactly the bytes that were appended.
    std::map<std::string, fs::path> files;
    std::error_code ec;
    // Walks all of the user's mailboxes, not just the one asked for; the GUIDs pick the right
    // files afterwards. The error_code forms end the walk instead of throwing, and a file missed
    // that way shows up below as "no file for message".
    for (fs::recursive_directory_iterator it(mailRoot / forUser, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        const auto dirName = it->path().parent_path().filename();
        // A Maildir keeps its messages in "cur" and "new"; "tmp" holds files still being written.
        if (dirName != "cur" && dirName != "new")
            continue;
        const std::string name = it->path().filename().string();
        // A name without a colon is taken whole, because find then returns npos. "17.M1.host:2,S"
        // is stored under "17.M1.host".
        files[name.substr(0, name.find(':'))] = it->path();
    }
    std::vector<std::string> messages;
    for (const auto& [u, guid] : guids) {
        auto it = files.find(guid);
        if (it == files.end())
            return fail("no file for message " + std::to_string(u) + " (" + guid + ") of " + mailbox);
        messages.push_back(readFile(it->second));
    }
    return messages;
}

// Does not look for the mailbox first as fetchMessages does, so an empty result does not prove
// that the mailbox exists.
Result<std::vector<long long>> DovecotServer::receivedDates(const std::string& forUser,
                                                            const std::string& mailbox) const
{
    auto out = runProgram(
        {"doveadm", "-c", conf.string(), "fetch", "-u", forUser, "uid date.received.unixtime", "mailbox", mailbox, "all"});
    if (!out)
        return std::unexpected(out.error());
    std::vector<std::pair<unsigned long, long long>> dates;
    unsigned long uid = 0;
    for (const auto& line : splitLines(*out)) {
        if (startsWith(line, "uid: "))
            uid = std::stoul(line.substr(5));
        else if (startsWith(line, "date.received.unixtime: "))
            dates.emplace_back(uid, std::stoll(line.substr(24)));
    }
    std::sort(dates.begin(), dates.end());
    std::vector<long long> result;
    for (const auto& d : dates) result.push_back(d.second);
    return result;
}

Result<std::vector<std::vector<std::string>>> DovecotServer::messageFlags(const std::string& forUser,
                                                                          const std::string& mailbox) const
{
    auto out = runProgram({"doveadm", "-c", conf.string(), "fetch", "-u", forUser, "uid flags", "mailbox", mailbox, "all"});
    if (!out)
        return std::unexpected(out.error());
    std::vector<std::pair<unsigned long, std::vector<std::string>>> flags;
    unsigned long uid = 0;
    for (const auto& line : splitLines(*out)) {
        if (startsWith(line, "uid: ")) {
            uid = std::stoul(line.substr(5));
        } else if (startsWith(line, "flags:")) {
            // The prefix is matched without a space so that a message with no flags still adds an
            // empty list. Without that entry, later messages would move up and no longer line up
            // with fetchMessages.
            std::vector<std::string> one;
            std::istringstream words(line.substr(6));
            for (std::string w; words >> w;)
                if (w != "\\Recent") one.push_back(w); // the server's, whoever stored the message
            // Sorting lets a test compare lists without depending on the order the server gives
            // flags in.
            std::sort(one.begin(), one.end());
            flags.emplace_back(uid, std::move(one));
        }
    }
    std::sort(flags.begin(), flags.end());
    std::vector<std::vector<std::string>> result;
    for (auto& f : flags) result.push_back(std::move(f.second));
    return result;
}

Result<void> DovecotServer::saveMessage(const std::string& forUser, const std::string& mailbox,
                                        const std::string& bytes) const
{
    auto out = runProgram({"doveadm", "-c", conf.string(), "mailbox", "create", "-u", forUser, mailbox});
    // Creating is tried every time, and the error for an existing mailbox is recognised by
    // doveadm's text, which runProgram put into its message. Any other failure ends the save.
    if (!out && out.error().message().find("already exists") == std::string::npos)
        return std::unexpected(out.error());
    out = runProgram({"doveadm", "-c", conf.string(), "save", "-u", forUser, "-m", mailbox}, bytes);
    if (!out)
        return std::unexpected(out.error());
    return {};
}

Result<void> DovecotServer::deleteMailbox(const std::string& forUser, const std::string& mailbox) const
{
    auto names = listMailboxes(forUser);
    if (!names)
        return std::unexpected(names.error());
    // A parent may be absent from the list while its children are there, so a child alone counts
    // as present. The added "/" keeps "yt-1" from matching "yt-10/box".
    const bool present = std::any_of(names->begin(), names->end(), [&](const std::string& n) {
        return n == mailbox || startsWith(n, mailbox + "/");
    });
    if (!present)
        return {};
    // -r takes the children along and -s drops the subscriptions too.
    auto out = runProgram({"doveadm", "-c", conf.string(), "mailbox", "delete", "-u", forUser, "-r", "-s", mailbox});
    if (!out)
        return std::unexpected(out.error());
    return {};
}

// INBOX stays and is only emptied. Of the rest just the top-level names are passed, since -r
// removes what lies below them: with "A", "A/B" and "INBOX" listed, the command gets "A".
Result<void> DovecotServer::resetUser(const std::string& forUser) const
{
    auto names = listMailboxes(forUser);
    if (!names)
        return std::unexpected(names.error());
    std::vector<std::string> args = {"doveadm", "-c", conf.string(), "mailbox", "delete", "-u", forUser, "-r", "-s"};
    for (const auto& n : *names)
        if (n != "INBOX" && n.find('/') == std::string::npos)
            args.push_back(n);
    // The fixed part of the command is nine arguments; no more than that means there is no mailbox
    // to delete, and doveadm is not run.
    if (args.size() > 9)
        if (auto out = runProgram(args); !out)
            return std::unexpected(out.error());
    auto out = runProgram({"doveadm", "-c", conf.string(), "expunge", "-u", forUser, "mailbox", "INBOX", "all"});
    if (!out)
        return std::unexpected(out.error());
    return {};
}

Result<void> DovecotServer::grantToken(const std::string& token, const std::string& forUser,
                                       std::optional<std::chrono::system_clock::time_point> expires) const
{
    // Several test processes may grant tokens at once: read-modify-write under a lock.
    const std::string lockPath = tokensFile.string() + ".lock";
    // The lock is on a file of its own because the tokens file is replaced by a rename: a lock on
    // it would stay with the old file while another process locked the new one.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return fail("cannot open " + lockPath + ": " + std::strerror(errno));
    ::flock(lock, LOCK_EX);
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an object. An absent, empty or broken file therefore starts a fresh table.
    nlohmann::json tokens = nlohmann::json::parse(readFile(tokensFile), nullptr, false);
    if (!tokens.is_object())
        tokens = nlohmann::json::object();
    // A token is stored as the plain user name, or with an expiry as an object whose "exp" is in
    // seconds since the epoch, fractions kept: 90500 ms becomes 90.5. Erasing an unknown token
    // does nothing.
    if (forUser.empty())
        tokens.erase(token);
    else if (expires)
        tokens[token] = {{"username", forUser},
                         {"exp", std::chrono::duration<double>(expires->time_since_epoch()).count()}};
    else
        tokens[token] = forUser;
    // The result is kept until the lock is released, so a failed write does not leave it held.
    auto written = writeFileAtomically(tokensFile, tokens.dump());
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return written;
}

// A skip leaves m_server empty; GoogleTest then omits the test body but still calls TearDown,
// which checks for that. dovecot() may only be used once this has succeeded.
void DovecotTest::SetUp()
{
    auto s = DovecotServer::load();
    if (!s)
        GTEST_SKIP() << s.error().message();
    m_server = std::move(*s);
}

// Made on first use and then kept, so each name of a test shares one prefix. While it is empty,
// TearDown knows that the test asked for no mailbox.
const std::string& DovecotTest::prefix()
{
    if (m_prefix.empty()) {
        static std::atomic<unsigned> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        // A "/" from a parameterized test's name would add mailbox levels, so it becomes "-".
        // Suite "Box/Import", test "Append/0", process 4711 and counter 0 give
        // "yt-Box-Import.Append-0-4711-0".
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
                c = '-';
        m_prefix = "yt-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
    return m_prefix;
}

std::string DovecotTest::mailbox(const std::string& leaf) { return prefix() + "/" + leaf; }

void DovecotTest::TearDown()
{
    if (!m_server || m_prefix.empty())
        return;
    for (const auto* u : {&m_server->user, &m_server->quotaUser, &m_server->nocreateUser, &m_server->quotedUser,
                          &m_server->utf8User}) {
        if (u->empty())
            continue;
        // Accounts the test never touched pass, as a missing mailbox is no error. EXPECT rather
        // than ASSERT lets the loop go on to the other users after a failure.
        auto r = m_server->deleteMailbox(*u, m_prefix);
        EXPECT_TRUE(r) << "clean-up of " << m_prefix << " for " << *u << ": " << r.error().message();
    }
}

} // namespace yantu::test
