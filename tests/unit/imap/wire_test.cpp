// Wire encodings and the small pure pieces of the session: mailbox names,
// date-times, quoting, base64, tags, the retry notice's durations and the
// error classifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include "core/imap/client.h"
#include "core/imap/datetime.h"
#include "core/imap/error.h"
#include "core/imap/naming.h"
#include "core/imap/parser.h"
#include "core/imap/utf7.h"
#include "core/imap/wire.h"

namespace yantu::imap {
namespace {

TEST(ImapMailboxName, ModifiedUtf7)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"Archives/2019 old", "Archives/2019 old"},
        {"&", "&-"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Envoy\xc3\xa9s", "Envoy&AOk-s"},                               // é
        {"\xc3\xa9t\xc3\xa9", "&AOk-t&AOk-"},                            // été: two runs
        {"\xe5\x8f\xb0\xe5\x8c\x97", "&U,BTFw-"},                        // 台北: the "," of the alphabet
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},                              // RFC 3501 example
        {"\xf0\x9f\x98\x80", "&2D3eAA-"},                                 // 😀: a surrogate pair
        {"a\tb", "a&AAk-b"},                                              // controls are encoded too
        {"\x7f", "&AH8-"},
        {"bad\xff", "bad&,,0-"},                                          // invalid UTF-8: U+FFFD
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encodeMailboxName(c.in), c.out);
    }
}

TEST(ImapMailboxName, ModifiedUtf7Decoded)
{
    // What the server sends comes back out of encodeMailboxName byte for byte.
    for (const char* wire : {"INBOX", "Tom &- Jerry", "Envoy&AOk-s", "&AOk-t&AOk-", "~peter/mail/&U,BTFw-/&ZeVnLIqe-",
                             "&2D3eAA-", "a&AAk-b", "Bo&AO4-te/", ""}) {
        SCOPED_TRACE(wire);
        auto utf8 = decodeMailboxName(wire);
        ASSERT_TRUE(utf8);
        EXPECT_EQ(encodeMailboxName(*utf8), wire);
    }
    EXPECT_EQ(decodeMailboxName("Bo&AO4-te/"), "Bo\xc3\xaete/");
    // Not modified UTF-7: an unclosed run, base64 "/" or padding, a lone or
    // reversed surrogate, an odd byte, raw 8-bit or control bytes.
    for (const char* bad : {"a&AOk", "&AO/-", "&AOk=-", "&2D0-", "&3gDYPQ-", "&AA-", "caf\xc3\xa9", "a\tb"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decodeMailboxName(bad));
    }
}

TEST(ImapDateTime, ImapForm)
{
    struct Case {
        LocalDateTime t;
        const char* out;
    } cases[] = {
        {{2015, 3, 5, 9, 7, 0, 3600}, " 5-Mar-2015 09:07:00 +0100"},
        {{2024, 12, 31, 23, 59, 59, 0}, "31-Dec-2024 23:59:59 +0000"},
        {{2001, 1, 10, 0, 0, 1, -5 * 3600}, "10-Jan-2001 00:00:01 -0500"},
        {{1999, 7, 1, 12, 30, 0, -(3 * 3600 + 1800)}, " 1-Jul-1999 12:30:00 -0330"},
        {{2020, 2, 29, 6, 5, 4, 5 * 3600 + 45 * 60}, "29-Feb-2020 06:05:04 +0545"},
        // Years outside four digits keep the printf widths: padded, or longer.
        {{987, 4, 9, 1, 2, 3, 0}, " 9-Apr-0987 01:02:03 +0000"},
        {{10000, 1, 1, 0, 0, 0, 14 * 3600}, " 1-Jan-10000 00:00:00 +1400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(formatImapDateTime(c.t), c.out);
    }
}

TEST(ImapDateTime, LocalViewIsConsistentWithItsOffset)
{
    // Whatever the machine's zone: wall clock minus offset gives back the moment.
    auto moment = std::chrono::sys_days{std::chrono::year{2023} / 6 / 15} + std::chrono::hours{10} +
                  std::chrono::minutes{20} + std::chrono::seconds{30};
    LocalDateTime t = toLocal(std::chrono::system_clock::time_point(moment));
    auto wall = std::chrono::sys_days{std::chrono::year{t.year} / t.month / t.day} + std::chrono::hours{t.hour} +
                std::chrono::minutes{t.minute} + std::chrono::seconds{t.second};
    EXPECT_EQ(wall - std::chrono::seconds{t.utcOffsetSeconds}, moment);
    EXPECT_EQ(t.utcOffsetSeconds % 60, 0);
}

TEST(ImapQuoting, PrintableAsciiOnly)
{
    EXPECT_TRUE(isQuotable("user@example.com"));
    EXPECT_TRUE(isQuotable(" ~\"\\"));
    EXPECT_TRUE(isQuotable(""));
    EXPECT_FALSE(isQuotable("p\xc3\xa4ss"));
    EXPECT_FALSE(isQuotable("a\r\nb"));
    EXPECT_FALSE(isQuotable(std::string("a\0b", 3)));
    EXPECT_EQ(quote("plain"), "\"plain\"");
    EXPECT_EQ(quote("\"user"), "\"\\\"user\"");
    EXPECT_EQ(quote("sec\"ret{"), "\"sec\\\"ret{\"");
    EXPECT_EQ(quote("back\\slash"), "\"back\\\\slash\"");
    EXPECT_EQ(quote(""), "\"\"");
}

TEST(ImapBase64, RoundTripsAndRejectsMalformedText)
{
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\x00\x01\xfe\xff", 4)}) {
        auto back = base64Decode(base64Encode(s));
        ASSERT_TRUE(back) << s;
        EXPECT_EQ(*back, s);
    }
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zg==Zg==", "Zm=v", "-_8="}) {
        SCOPED_TRACE(bad);
        auto r = base64Decode(bad);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("illegal base64 data"), std::string::npos);
    }
}

TEST(ImapTags, SixFreshBase64UrlCharacters)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string tag = newTag();
        ASSERT_EQ(tag.size(), 6u);
        for (char c : tag) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << tag;
        seen.insert(tag);
    }
    // 32 random bits: 200 draws practically never collide.
    EXPECT_GT(seen.size(), 195u);
}

TEST(ImapRetryNotice, WaitDurations)
{
    using std::chrono::milliseconds;
    struct Case {
        long long ms;
        const char* out;
    } cases[] = {
        {1234, "1.234s"}, {2000, "2s"},       {64005, "1m4.005s"}, {512499, "8m32.499s"},
        {1500, "1.5s"},   {60000, "1m0s"},    {4010, "4.01s"},     {3600000, "1h0m0s"},
        {0, "0s"},        {499, "499ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(formatWait(milliseconds(c.ms)), c.out);
    }
}

// What a server's refusal means is read once, from its response code (or the
// known words of servers that send none), and travels with the error.
TEST(ImapClassifiers, RefusalsSortedByTheirCode)
{
    using std::chrono::milliseconds;
    constexpr auto Final = ErrorKind::Final;
    constexpr auto Wait = ErrorKind::RetryAfterWait;
    constexpr auto Now = ErrorKind::RetryNow;
    struct Case {
        const char* response;
        ErrorKind kind;
        ErrorScope scope;
        const char* code;
        std::optional<milliseconds> wait;
        bool retryable;
        bool reset;
    } cases[] = {
        {"a1 NO Server Unavailable. 15", Wait, ErrorScope::Account, "", std::nullopt, true, false},
        {"a1 NO [UNAVAILABLE] Try again later", Wait, ErrorScope::Account, "UNAVAILABLE", std::nullopt, true, false},
        {"a1 NO server unavailable. 15", Final, ErrorScope::Message, "", std::nullopt, false, false},
        {"a1 NO Server Unavailable. 16", Final, ErrorScope::Message, "", std::nullopt, false, false},
        {"a1 NO Request is throttled. Suggested Backoff Time: 1500 milliseconds", Wait, ErrorScope::Account, "",
         milliseconds(1500), true, false},
        {"a1 NO Request is throttled. Suggested Backoff Time: 1 millisecond", Wait, ErrorScope::Account, "",
         milliseconds(1), true, false},
        // A server asking for hours is waited for ten minutes at most.
        {"a1 NO Request is throttled. Suggested Backoff Time: 99999999 milliseconds", Wait, ErrorScope::Account, "",
         milliseconds(600'000), true, false},
        {"a1 NO Request is throttled. Suggested Backoff Time: 15 seconds", Wait, ErrorScope::Account, "",
         std::nullopt, true, false},
        {"a1 NO [OVERQUOTA] Quota exceeded", Final, ErrorScope::Account, "OVERQUOTA", std::nullopt, false, false},
        {"a1 NO [TRYCREATE] No such mailbox", Final, ErrorScope::Mailbox, "TRYCREATE", std::nullopt, false, false},
        {"a1 NO [ALREADYEXISTS] Mailbox already exists", Final, ErrorScope::Mailbox, "ALREADYEXISTS",
         std::nullopt, false, false},
        {"a1 NO [LIMIT] Message too large", Final, ErrorScope::Message, "LIMIT", std::nullopt, false, false},
        // The words alone decide nothing: Dovecot's text without its code is an ordinary refusal.
        {"a1 NO Mailbox already exists", Final, ErrorScope::Message, "", std::nullopt, false, false},
        {"a1 BAD Command line too long", Final, ErrorScope::Message, "", std::nullopt, false, false},
        {"* BYE Server shutting down", Now, ErrorScope::Connection, "", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        auto r = parseResponse(c.response);
        ASSERT_TRUE(r.has_value());
        const Error e = responseError(*r);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.scope(), c.scope);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(suggestedWait(&e), c.wait);
        EXPECT_EQ(isRetryableError(&e), c.retryable);
        EXPECT_EQ(isConnectionResetError(&e), c.reset);
        // Wrapped for a report, it means the same.
        const Error wrapped = Error::wrap("Failed to execute operation: ", e);
        EXPECT_EQ(wrapped.kind(), c.kind);
        EXPECT_EQ(wrapped.code(), c.code);
        EXPECT_EQ(isRetryableError(&wrapped), c.retryable);
    }
    EXPECT_FALSE(isRetryableError(nullptr));
    EXPECT_FALSE(isConnectionResetError(nullptr));
    // A text that reads like a fault is not one: only where the fact is known is a kind set.
    const Error text("read tcp 127.0.0.1:5000->127.0.0.1:993: connection reset by peer");
    EXPECT_FALSE(isConnectionResetError(&text));
}

TEST(ImapMailboxName, TheServersWay)
{
    const MailboxNaming slash{"", "/"}, dotted{"INBOX.", "."}, dottedNoPrefix{"", "."}, flat{"", ""};
    struct Case {
        const char* name;
        const MailboxNaming& naming;
        const char* wire;
    } cases[] = {
        // Gmail, Microsoft 365, Dovecot's default: nothing changes, not even odd names.
        {"Archives/Inbox/Work.2019", slash, "Archives/Inbox/Work.2019"},
        {"/Sent", slash, "/Sent"},
        {"Archives/Inbox/Work", dotted, "INBOX.Archives.Inbox.Work"},
        // A "." inside a level keeps the level whole.
        {"Archives/Work.2019", dotted, "INBOX.Archives.Work_2019"},
        {"Archives/Work.2019", dottedNoPrefix, "Archives.Work_2019"},
        {"/Archives//Sent", dotted, "INBOX.Archives.Sent"},
        // The inbox itself, and "INBOX/..." under an "INBOX." prefix, are not doubled.
        {"INBOX", dotted, "INBOX"},
        {"Inbox/Work", dotted, "INBOX.Work"},
        {"Inbox", slash, "Inbox"},
        {"Été/Reçus", dotted, "INBOX.Été.Reçus"},
        {"a/b", flat, "a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serverMailboxName(c.name, c.naming), c.wire);
    }
}

TEST(ImapMailboxName, NamespaceAndListResponses)
{
    struct Case {
        const char* response;
        std::optional<std::pair<std::string, std::string>> naming; // prefix (UTF-8), delimiter
        bool prefixUnknown = false;
    } cases[] = {
        {"* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL", std::pair<std::string, std::string>{"INBOX.", "."}},
        {"* NAMESPACE ((\"\" \"/\")) ((\"Other Users/\" \"/\")) NIL", std::pair<std::string, std::string>{"", "/"}},
        {"* NAMESPACE ((\"\" NIL)) NIL NIL", std::pair<std::string, std::string>{"", ""}},
        // Courier: descriptions side by side without a space.
        {"* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\")(\"shared.\" \".\"))",
         std::pair<std::string, std::string>{"INBOX.", "."}},
        // Cyrus.
        {"* NAMESPACE ((\"INBOX.\" \".\")) ((\"user.\" \".\")) ((\"\" \".\"))",
         std::pair<std::string, std::string>{"INBOX.", "."}},
        // Several personal namespaces, side by side: the first one.
        {"* NAMESPACE ((\"\" \"/\")(\"#mh/\" \"/\" \"X-PARAM\" (\"FLAG1\" \"FLAG2\"))) NIL NIL",
         std::pair<std::string, std::string>{"", "/"}},
        // An extension inside the personal description, and the prefix as a literal.
        {"* NAMESPACE ((\"INBOX.\" \".\" \"X-PARAM\" (\"A\" \"B\"))) NIL NIL",
         std::pair<std::string, std::string>{"INBOX.", "."}},
        {"* NAMESPACE (({6}\r\nINBOX. \".\")) NIL NIL", std::pair<std::string, std::string>{"INBOX.", "."}},
        {"* NAMESPACE ((\"Mail\\\\\" \"\\\\\")) NIL NIL", std::pair<std::string, std::string>{"Mail\\", "\\"}},
        // The prefix in modified UTF-7 is kept in the form that encodes back to it.
        {"* NAMESPACE ((\"A&-B.\" \".\")) NIL NIL", std::pair<std::string, std::string>{"A&B.", "."}},
        {"* NAMESPACE ((\"Bo&AO4-te/\" \"/\")) NIL NIL", std::pair<std::string, std::string>{"Bo\xc3\xaete/", "/"}},
        {"* NAMESPACE NIL NIL NIL", std::nullopt},
        {"* NAMESPACE NIL ((\"Other Users/\" \"/\")) NIL", std::nullopt},
        {"* NAMESPACE ((\"INBOX.\" \"..\")) NIL NIL", std::nullopt},
        {"* LIST (\\Noselect) \".\" \"\"", std::pair<std::string, std::string>{"", "."}, true},
        {"* LIST (\\Noselect) NIL \"\"", std::pair<std::string, std::string>{"", ""}, true},
        {"* 3 EXISTS", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        auto r = parseResponse(c.response);
        ASSERT_TRUE(r) << r.error().message();
        auto naming = std::string_view(c.response).find("LIST") != std::string_view::npos ? namingFromList(*r)
                                                                                          : namingFromNamespace(*r);
        ASSERT_EQ(naming.has_value(), c.naming.has_value());
        if (!naming) continue;
        EXPECT_EQ(naming->prefix, c.naming->first);
        EXPECT_EQ(naming->delimiter, c.naming->second);
        EXPECT_EQ(naming->prefixUnknown, c.prefixUnknown);
    }
}

TEST(ImapMailboxName, NamespacePrefixGoesOutAsSent)
{
    struct Case {
        const char* response;
        const char* name;
        const char* wire; // after encodeMailboxName, as the server gets it
    } cases[] = {
        {"* NAMESPACE ((\"Bo&AO4-te/\" \"/\")) NIL NIL", "Archives/\xc3\x89t\xc3\xa9", "Bo&AO4-te/Archives/&AMk-t&AOk-"},
        {"* NAMESPACE ((\"A&-B.\" \".\")) NIL NIL", "Tom & Jerry", "A&-B.Tom &- Jerry"},
        {"* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\")(\"shared.\" \".\"))", "Imp/Plain",
         "INBOX.Imp.Plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        auto r = parseResponse(c.response);
        ASSERT_TRUE(r) << r.error().message();
        auto naming = namingFromNamespace(*r);
        ASSERT_TRUE(naming);
        EXPECT_EQ(encodeMailboxName(serverMailboxName(c.name, *naming)), c.wire);
    }
}

TEST(ImapMailboxName, CreateTriesUnderInboxWhenThePrefixIsUnknown)
{
    const MailboxNaming fromList{"", ".", true}, fromNamespace{"", ".", false}, slashFromList{"", "/", true},
        flatFromList{"", "", true};
    struct Case {
        const char* what;
        MailboxNaming naming;
        std::vector<std::string> refused;   // server names the fake server refuses
        std::vector<const char*> names;     // created one after the other
        std::vector<std::string> sent;      // every CREATE, in order
        std::vector<bool> outcomes;         // one per name
        const char* prefixAfter;
    } cases[] = {
        {"Courier without NAMESPACE", fromList, {"Imp", "Imp.Plain", "Imp.Other"}, {"Imp", "Imp/Plain", "Imp/Other"},
         {"Imp", "INBOX.Imp", "INBOX.Imp.Plain", "INBOX.Imp.Other"}, {true, true, true}, "INBOX."},
        {"a \"/\" server", slashFromList, {"Imp"}, {"Imp"}, {"Imp", "INBOX/Imp"}, {true}, "INBOX/"},
        // The first name taken at the top level settles it: a later refusal is about that mailbox.
        {"top level taken", fromList, {"Imp.Bad"}, {"Imp", "Imp/Bad", "Imp/Good"},
         {"Imp", "Imp.Bad", "Imp.Good"}, {true, false, true}, ""},
        // Refused both ways: the first refusal stands and the prefix stays unknown.
        {"refused both ways", fromList, {"Imp", "INBOX.Imp"}, {"Imp", "Imp"},
         {"Imp", "INBOX.Imp", "Imp", "INBOX.Imp"}, {false, false}, ""},
        {"NAMESPACE named no prefix", fromNamespace, {"Imp"}, {"Imp"}, {"Imp"}, {false}, ""},
        {"flat server", flatFromList, {"Imp"}, {"Imp"}, {"Imp"}, {false}, ""},
        {"the inbox itself", fromList, {"INBOX"}, {"INBOX", "Imp"}, {"INBOX", "Imp"}, {false, true}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> sent;
        auto create = [&](const std::string& serverName) -> Result<void> {
            sent.push_back(serverName);
            if (std::ranges::find(c.refused, serverName) != c.refused.end())
                return fail("Failed to execute operation: Invalid mailbox name. (" + serverName + ")");
            return {};
        };
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            SCOPED_TRACE(c.names[i]);
            const std::size_t first = sent.size();
            auto created = createMailbox(c.naming, c.names[i], create);
            EXPECT_EQ(created.has_value(), bool(c.outcomes[i]));
            // A refusal shown is the server's answer to the name as first sent.
            if (!created && first < sent.size()) {
                EXPECT_EQ(created.error().message(),
                          "Failed to execute operation: Invalid mailbox name. (" + sent[first] + ")");
            }
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(c.naming.prefix, c.prefixAfter);
    }
}

} // namespace
} // namespace yantu::imap
