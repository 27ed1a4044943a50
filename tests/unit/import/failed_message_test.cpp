/*
 * Runs raw message texts through treatMailImportError together with an error and checks the single
 * report handed to the callback: its kind, text, flags and the fields of the message it carries.
 * Expected and actual fields are both joined by details(), so a table row and a report compare as
 * one string. The MessageReader passed in supplies the header, and header failures show up as
 * error-level log lines, not as further reports.
 */
#include <gtest/gtest.h>

#include "core/import/failed_message.h"
#include "core/log.h"

using namespace yantu;

namespace {

// One report as the test looks at it.
struct SeenReport {
    std::string text, longtext;
    bool error, finished;
};

// The refused message's fields as the report carries them, in one line to compare.
std::string details(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& date)
{
    return from + " | " + to + " | " + subject + " | " + date;
}

std::string detailsOf(const Report& r)
{
    // A report without a message yields text with no " | " in it, so it can never equal a
    // details() result and the comparison fails visibly.
    if (!r.message) return "no message";
    return details(r.message->from, r.message->to, r.message->subject, r.message->date);
}

} // namespace

TEST(FailedMessageReport, DescribesTheRefusedMessage)
{
    struct Case {
        const char* name;
        std::string message;
        std::string longtext;
        std::vector<std::string> errors; // error-level log entries of its own, in order
    };
    // The date is shown as the message's own wall clock: "09:07:33 +0100" becomes "09:07", with
    // seconds and offset dropped and no shift to UTC. Where no date can be had the report still
    // comes, with "01 Jan 0001 00:00", and the log line tells a missing field from an unreadable
    // one. A malformed header line also empties the fields read before it, as in the last row.
    const Case cases[] = {
        {"plain fields",
         "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Lunch\r\n"
         "Date: Thu, 5 Mar 2015 09:07:33 +0100\r\n\r\nHi\r\n",
         details("Alice <alice@example.org>", "bob@example.org", "Lunch", "05 Mar 2015 09:07"),
         {}},
        {"encoded subject decoded, encoded sender kept",
         "From: =?UTF-8?Q?Ren=C3=A9?= <r@x>\r\nTo: b@y\r\nSubject: Re: =?UTF-8?B?w6nDqMOg?=\r\n"
         "Date: 5 Mar 98 09:07 GMT\r\n\r\n",
         details("=?UTF-8?Q?Ren=C3=A9?= <r@x>", "b@y", "Re: éèà", "05 Mar 1998 09:07"),
         {}},
        {"adjacent encoded words joined",
         "Subject: =?UTF-8?Q?a?= =?UTF-8?Q?b?=\r\nDate: 1 Jan 2020 00:00 +0000\r\n\r\n",
         details("", "", "ab", "01 Jan 2020 00:00"),
         {}},
        {"unhandled charset empties the subject",
         "From: a\r\nTo: b\r\nSubject: Hello =?windows-1252?Q?caf=E9?=\r\nDate: 1 Jan 2020 00:00 +0000\r\n\r\n",
         details("a", "b", "", "01 Jan 2020 00:00"),
         {"mime: unhandled charset \"windows-1252\""}},
        {"no date", "From: a\r\nTo: b\r\nSubject: s\r\n\r\n", details("a", "b", "s", "01 Jan 0001 00:00"),
         {"mail: header not in message"}},
        {"unreadable date", "From: a\r\nDate: someday\r\n\r\n", details("a", "", "", "01 Jan 0001 00:00"),
         {"mail: header could not be parsed"}},
        {"two To fields, the first one shown", "To: first@x\r\nTo: second@x\r\nDate: 1 Jan 2020 00:00 UT\r\n\r\n",
         details("", "first@x", "", "01 Jan 2020 00:00"),
         {}},
        {"markdown in values left as is", "Subject: *bold* _it_\r\nDate: 1 Jan 2020 00:00 UT\r\n\r\n",
         details("", "", "*bold* _it_", "01 Jan 2020 00:00"),
         {}},
        {"subject and date failures, in order", "Subject: =?koi8-r?Q?x?=\r\nDate: nope\r\n\r\n",
         details("", "", "", "01 Jan 0001 00:00"),
         {"mime: unhandled charset \"koi8-r\"", "mail: header could not be parsed"}},
        {"empty message", "", details("", "", "", "01 Jan 0001 00:00"),
         {"mail: message ends before any header line", "mail: header not in message"}},
        {"broken header: fields dropped",
         " From: a\r\nSubject: s\r\n\r\n",
         details("", "", "", "01 Jan 0001 00:00"),
         {"mail: malformed header initial line: \" From: a\"", "mail: header not in message"}},
        {"header line without colon",
         "From: a\r\nno colon\r\n\r\n",
         details("", "", "", "01 Jan 0001 00:00"),
         {"mail: malformed header line: \"no colon\"", "mail: header not in message"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, because the whole list of error entries is compared below.
        LogCapture log;
        std::vector<SeenReport> reports;
        MessageReader reader(c.message);
        treatMailImportError(Error("Failed to execute operation: imap: NO [LIMIT] too big"),
                             [&](const Report& r) {
                                 EXPECT_EQ(r.kind, ReportKind::MessageRefused);
                                 reports.push_back({r.text, detailsOf(r), r.isError(), r.isFinal()});
                             },
                             reader);
        // Stops here unless there is exactly one report, since reports[0] is read next.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].text, "Error encountered while processing mails: Failed to execute operation: imap: NO "
                                   "[LIMIT] too big");
        EXPECT_EQ(reports[0].longtext, c.longtext);
        // Refusing one message is an error but not the end of the run, so the report must not be
        // marked final.
        EXPECT_TRUE(reports[0].error);
        EXPECT_FALSE(reports[0].finished);
        EXPECT_EQ(log.messages(LogLevel::Error), c.errors);
    }
}

TEST(FailedMessageReport, ReadsFromTheReadersPosition)
{
    // The caller rewinds; a reader left elsewhere is read from where it stands.
    MessageReader reader("X-Skip: 1\r\nFrom: a\r\nDate: 1 Jan 2020 00:00 UT\r\n\r\n");
    // The first line is 9 characters plus CR LF, 11 bytes, so the reader now stands at "From: a".
    reader.skip(11);
    std::string longtext;
    treatMailImportError(Error("e"), [&](const Report& r) { longtext = detailsOf(r); },
                         reader);
    EXPECT_EQ(longtext, details("a", "", "", "01 Jan 2020 00:00"));
}
