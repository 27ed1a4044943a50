// The CLI against GNU Mailutils imap4d 3.15 as Debian ships it (mbox files, the
// personal namespace "" with "/"), judged with Python's IMAP client: every
// message of every mailbox there once with its bytes, its INTERNALDATE the
// instant of its Date field whatever the field's zone, and never a run that
// ends well with messages missing. A run that the server shorted must end with
// status 1 and name each mailbox that lacks messages.
//
// What imap4d does (measured): it adds X-IMAPbase, X-UID and Status fields to
// the header it stores; it answers OK to every APPEND into the mailbox it has
// selected read-write, yet keeps only some of them once that mailbox is closed;
// it drops the zone of an APPEND's date (keeping the wall-clock time) and refuses
// zones of 12 hours or more.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/hosting.h"
#include "unit/import/test_archive.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A Date field's wall-clock time and zone.
struct Zoned {
    int year;
    unsigned month, day, hour, minute, second;
    const char* zone; // "+hhmm" or "-hhmm"
};

// Zones either side of UTC, the half and quarter hours, and the extremes, at
// times whose UTC day, month or year differs from the written one.
const Zoned kDates[] = {
    {2015, 3, 5, 9, 7, 33, "+0100"},
    {2019, 7, 14, 23, 30, 0, "-0500"},   // the next day in UTC
    {2012, 1, 1, 0, 30, 0, "+1400"},     // the year before in UTC
    {2016, 12, 31, 23, 59, 59, "-1200"}, // the year after in UTC
    {2020, 2, 29, 12, 0, 0, "+0000"},
    {2018, 6, 15, 3, 0, 0, "+0530"},     // the day before in UTC
    {2017, 10, 29, 2, 30, 0, "+1345"},
    {2014, 11, 2, 20, 15, 0, "-0930"},   // the next day in UTC
    {1999, 12, 31, 19, 0, 0, "-0500"},   // 2000-01-01 00:00 UTC
    {2021, 3, 1, 11, 59, 59, "+1200"},   // the month before in UTC
};

sys_seconds utcInstant(const Zoned& z)
{
    const int sign = z.zone[0] == '-' ? -1 : 1;
    const int hh = (z.zone[1] - '0') * 10 + (z.zone[2] - '0');
    const int mm = (z.zone[3] - '0') * 10 + (z.zone[4] - '0');
    const sys_days day{year{z.year} / month{z.month} / z.day};
    return day + hours{z.hour} + minutes{z.minute} + seconds{z.second} - sign * (hours{hh} + minutes{mm});
}

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string two(unsigned n)
{
    return (n < 10 ? "0" : "") + std::to_string(n);
}

// RFC 5322: "Thu, 5 Mar 2015 09:07:33 +0100".
std::string dateField(const Zoned& z)
{
    const weekday wd{sys_days{year{z.year} / month{z.month} / z.day}};
    return std::string(kWeekdays[wd.c_encoding()]) + ", " + std::to_string(z.day) + " " + kMonths[z.month - 1] + " " +
           std::to_string(z.year) + " " + two(z.hour) + ":" + two(z.minute) + ":" + two(z.second) + " " + z.zone;
}

// The mbox separator's date, asctime in UTC: the same instant as the Date field,
// so whichever the import reads, the right date is one.
std::string separatorDate(sys_seconds t)
{
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    const unsigned d = static_cast<unsigned>(ymd.day());
    return std::string(kWeekdays[weekday{day}.c_encoding()]) + " " + kMonths[static_cast<unsigned>(ymd.month()) - 1] +
           " " + (d < 10 ? " " : "") + std::to_string(d) + " " + two(static_cast<unsigned>(hms.hours().count())) + ":" +
           two(static_cast<unsigned>(hms.minutes().count())) + ":" + two(static_cast<unsigned>(hms.seconds().count())) +
           " " +
           std::to_string(static_cast<int>(ymd.year()));
}

struct Message {
    std::string mbox;     // as the archive holds it, separator line first
    std::string bytes;    // what the server must hold: the lines after the separator, CR LF
    std::int64_t instant; // its date, seconds since 1970 UTC
    std::string subject;
};

Message message(const std::string& subject, const Zoned& when, bool withId)
{
    const sys_seconds instant = utcInstant(when);
    std::string text = "From: Sender <sender@example.org>\n"
                       "To: rcpt@example.org\n"
                       "Subject: " +
                       subject + "\nDate: " + dateField(when) + "\n";
    if (withId) text += "Message-ID: <" + subject + "@imap4d.test>\n";
    text += "\nBody of " + subject + ".\n";
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return {"From sender@example.org " + separatorDate(instant) + "\n" + text + "\n", crlf,
            instant.time_since_epoch().count(), subject};
}

// n messages, every third without Message-ID, their dates going round kDates
// from `first`.
std::vector<Message> messages(const std::string& tag, int n, std::size_t first)
{
    std::vector<Message> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(message(tag + "-" + std::to_string(i), kDates[(first + i) % std::size(kDates)], i % 3 != 0));
    return out;
}

std::string mboxOf(const std::vector<Message>& messages)
{
    std::string out;
    for (const auto& m : messages) out += m.mbox;
    return out;
}

// The stored bytes without the fields imap4d adds to every header it keeps.
std::string withoutServerFields(const std::string& stored)
{
    const auto headerEnd = stored.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return stored;
    std::string out;
    for (std::size_t pos = 0; pos < headerEnd + 2;) {
        const auto eol = stored.find("\r\n", pos) + 2;
        const std::string line = stored.substr(pos, eol - pos);
        if (line.rfind("X-IMAPbase:", 0) != 0 && line.rfind("X-UID:", 0) != 0 && line.rfind("Status:", 0) != 0)
            out += line;
        pos = eol;
    }
    return out + stored.substr(headerEnd + 2);
}

struct Mailbox {
    std::string path; // in the archive, "/" between levels, as the import names it
    std::vector<Message> messages;
};

// What the server holds of one mailbox against what the archive has.
struct Holding {
    std::size_t held = 0;
    std::vector<std::size_t> missing;  // indexes into the mailbox's messages
    std::vector<std::string> faults;   // a message twice, bytes not from the archive, a wrong date, out of order
    std::string summary;
};

Holding judge(const yantu::test::HostingServer& server, const std::string& serverName, const Mailbox& box,
             bool archiveOrder)
{
    Holding h;
    std::vector<yantu::test::StoredMessage> stored;
    std::string fetchError;
    if (auto fetched = server.fetchDatedMessages(serverName)) stored = std::move(*fetched);
    else fetchError = " (" + fetched.error().message() + ")";

    std::multimap<std::string, std::size_t> byBytes;
    for (std::size_t i = 0; i < box.messages.size(); ++i) byBytes.emplace(box.messages[i].bytes, i);
    std::vector<int> seen(box.messages.size(), 0);
    std::map<std::int64_t, int> offsets; // date error in seconds -> messages
    std::size_t last = 0;
    bool inOrder = true;
    for (const auto& s : stored) {
        const std::string bytes = withoutServerFields(s.bytes);
        auto [first, end] = byBytes.equal_range(bytes);
        if (first == end) {
            h.faults.push_back("a message that is not the archive's:\n" + bytes);
            continue;
        }
        // Of identical messages, the first not yet seen.
        auto slot = first;
        while (std::next(slot) != end && seen[slot->second] > 0) ++slot;
        const std::size_t i = slot->second;
        if (++seen[i] > 1) h.faults.push_back("\"" + box.messages[i].subject + "\" stored twice or more");
        if (i < last) inOrder = false;
        last = i;
        const std::int64_t off = s.internalDate - box.messages[i].instant;
        if (off != 0) ++offsets[off];
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] > 0) ++h.held;
        else h.missing.push_back(i);
    }
    if (archiveOrder && !inOrder) h.faults.push_back("the messages are not in the archive's order");
    for (auto [off, n] : offsets)
        h.faults.push_back(std::to_string(n) + " INTERNALDATE(s) off by " + std::to_string(off) + " s (" +
                           std::to_string(off / 60) + " min)");
    h.summary = box.path + ": " + std::to_string(h.held) + " of " + std::to_string(box.messages.size()) +
                " held, " + std::to_string(stored.size()) + " stored" + fetchError;
    return h;
}

// Whether `text` holds `word` with no letter, digit or "-" either side (so
// "in-1" is not found in "in-12").
bool holdsWord(const std::string& text, const std::string& word)
{
    const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        if ((at == 0 || !part(text[at - 1])) && (at + word.size() == text.size() || !part(text[at + word.size()])))
            return true;
    return false;
}

// The run's error reports, and its last line, for a failure's message.
struct Outcome {
    std::vector<std::string> errors; // each error report's text and long text
    std::string digest;
};

Outcome outcome(const yantu::test::JsonCliRun& r)
{
    Outcome o;
    std::map<std::string, int> texts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.value("error", false)) continue;
        o.errors.push_back(j.value("text", "") + "\n" + j.value("longtext", ""));
        ++texts[j.value("text", "")];
    }
    o.digest = "status " + std::to_string(r.status) + "; its error reports:\n";
    for (const auto& [text, n] : texts) o.digest += "  " + std::to_string(n) + " x " + text + "\n";
    o.digest += "its last line: " + r.last.dump() + "\n";
    return o;
}

class OnImap4d : public yantu::test::HostingTest {
protected:
    OnImap4d() : HostingTest("imap4d") {}

    void SetUp() override
    {
        HostingTest::SetUp();
        if (IsSkipped()) return;
        m_dir = fs::temp_directory_path() / ("yantu-imap4d-" + std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        if (!m_dir.empty()) fs::remove_all(m_dir);
        HostingTest::TearDown();
    }

    // The archive's mbox files, a ".sbd" directory above each nested one.
    std::string archive(const std::vector<Mailbox>& boxes)
    {
        std::vector<yantu::testing::TarEntry> entries;
        for (const auto& box : boxes) {
            std::string name;
            for (std::size_t start = 0;;) {
                const auto slash = box.path.find('/', start);
                if (slash == std::string::npos) {
                    name += box.path.substr(start);
                    break;
                }
                name += box.path.substr(start, slash - start) + ".sbd/";
                entries.push_back({name, ""});
                start = slash + 1;
            }
            entries.push_back({name, mboxOf(box.messages)});
        }
        const auto file = m_dir / ("backup" + std::to_string(++m_archives) + ".tar.gz");
        yantu::testing::writeTarGz(file, entries);
        return file.string();
    }

    yantu::test::JsonCliRun cli(const std::string& path)
    {
        return yantu::test::runCliJson({"-json", "-server", server().host, "-port", server().port, "-user",
                                        server().user, "-folder", prefix(), path},
                                       server().password);
    }

    // imap4d's personal namespace is "" with "/" between levels.
    std::string onServer(const std::string& path) { return prefix() + "/" + path; }

    // The run against what the server holds: each message there once, with its
    // bytes and its date, in the archive's order. A message missing must have
    // been told: refused by its own report (naming its subject), or else lost
    // in a report naming its mailbox; and the run ends with status 1 exactly
    // when one is missing. Returns whether every message is there. A run
    // again after a short one appends what was missing after what is there, so
    // then the order is not the archive's.
    bool judgeRun(const yantu::test::JsonCliRun& r, const std::vector<Mailbox>& boxes, bool archiveOrder = true)
    {
        const Outcome o = outcome(r);
        std::string held;
        std::size_t missing = 0, sent = 0, untold = 0;
        std::vector<std::string> unnamed; // mailboxes with messages missing that no report tells of
        for (const auto& box : boxes) {
            const Holding h = judge(server(), onServer(box.path), box, archiveOrder);
            held += "  " + h.summary + "\n";
            sent += box.messages.size();
            missing += h.missing.size();
            for (const auto& f : h.faults) ADD_FAILURE() << box.path << ": " << f;
            std::size_t here = 0;
            for (std::size_t i : h.missing) {
                bool told = false;
                for (const auto& e : o.errors) told = told || holdsWord(e, box.messages[i].subject);
                if (!told) ++here;
            }
            bool named = false;
            for (const auto& e : o.errors) named = named || e.find(box.path) != std::string::npos;
            if (here > 0 && !named) unnamed.push_back(box.path);
            untold += here;
        }
        // A run that stopped counts what it did not try: those may go unnamed.
        const std::size_t notTried = r.last.value("not_tried", std::size_t{0});
        if (untold > notTried && !unnamed.empty()) {
            std::string paths;
            for (const auto& path : unnamed) paths += (paths.empty() ? "" : ", ") + path;
            ADD_FAILURE() << untold << " messages missing (" << notTried << " counted as not tried) with no "
                          << "report naming them or their mailbox (" << paths << "):\n"
                          << held << "the run's " << o.digest;
        }
        std::cout << "held:\n" << held;
        if (missing == 0)
            EXPECT_EQ(r.status, 0) << "every message is there, yet the run's " << o.digest;
        else
            EXPECT_EQ(r.status, 1) << missing << " of " << sent << " messages missing:\n" << held << "yet the run's "
                                   << o.digest;
        return missing == 0;
    }

    fs::path m_dir;
    int m_archives = 0;
};

TEST_F(OnImap4d, EveryMessageOnceWithItsDate_Imap4d)
{
    const std::vector<Mailbox> boxes{
        {"Inbox", messages("in", 60, 0)}, {"Sent", messages("sent", 35, 3)}, {"Lists/Debian", messages("deb", 20, 7)}};
    const auto r = cli(archive(boxes));
    judgeRun(r, boxes);
}

// imap4d's added fields are in every header a run again reads: it must still
// know each message, including two identical ones, and add none twice.
TEST_F(OnImap4d, ARunAgainAddsNothing_Imap4d)
{
    auto inbox = messages("again", 25, 1);
    inbox.push_back(message("twin", kDates[2], false));
    inbox.push_back(message("twin", kDates[2], false));
    const std::vector<Mailbox> boxes{{"Inbox", inbox}, {"Sent", messages("again-sent", 15, 5)}};
    const auto path = archive(boxes);
    std::size_t total = 0;
    for (const auto& box : boxes) total += box.messages.size();

    const auto first = cli(path);
    const bool firstWhole = judgeRun(first, boxes);
    // After a short run, a run again is what the user is told to do: it must
    // fill the gaps; after a whole one it adds nothing.
    const auto second = cli(path);
    judgeRun(second, boxes, firstWhole);
    if (firstWhole) {
        EXPECT_EQ(second.last.value("imported", -1), 0) << second.out;
        EXPECT_EQ(second.last.value("skipped", std::size_t{0}), total) << second.out;
    }
}

} // namespace
