// -dry-run: everything the import does short of the server: the import run's
// own stages with a session that stores nothing. Unpacks into the same private
// working folder, walks and reads every mbox file, and prints each
// mailbox the import would fill with the messages and bytes it would append, and
// every file the import would leave out: passed over, not an mbox file, or a
// mail program's or system's own file. Messages deleted in the mail program are
// counted apart, as the import leaves them out. Several parts are listed, and
// what a damaged archive left out is named, as the import names it at its end.
#include <cstdint>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "core/import/run.h"
#include "core/import/unpacked.h"
#include "core/log.h"

namespace yantu::cli {

namespace {

// Names on disk need not be UTF-8: such bytes become U+FFFD here rather than
// ending the run.
std::string jsonLine(const nlohmann::json &j)
{
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

struct MailboxTotals {
    std::string name;
    std::int64_t messages = 0;
    std::int64_t bytes = 0; // as appended: CR LF line ends
    std::int64_t deleted = 0; // deleted in the mail program: left out
};

class DryRun {
public:
    DryRun(const CliOptions& opts, CliIo& io) : m_opts(opts), m_io(io) {}

    int run()
    {
        ImportOptions options;
        options.values = RunSettings{m_opts.archive, ConnectSettings{}, m_opts.folder};
        // The import's own stages with a session that stores nothing and takes every message.
        options.connect = [](const ConnectSettings&) -> Result<ImportSession> {
            ImportSession session;
            session.createMailbox = [](const std::string&) -> Result<void> { return {}; };
            session.queueAppend = answeredAtOnce(
                [](const std::string&, MessageReader&, const std::optional<std::string>&) -> Result<void> { return {}; });
            return session;
        };
        options.skipExisting = false;
        options.keepDates = false;
        options.keepLargeMessages = false;
        options.includeDeleted = m_opts.includeDeleted;
        options.unpack.shapes.copyPerLabel = m_opts.copyPerLabel;
        options.unpack.shapes.includeSpamTrashChat = m_opts.includeSpamTrash;
        options.unpack.shapes.account = m_opts.mailAccount;
        options.hooks.surveyed = [this](const UnpackedArchive& archive, const TreeSurvey& survey) {
            m_survey = survey;
            m_notWritten = archive.notWritten();
            m_inputs = archive.inputs();
            for (const auto& damage : archive.damage()) m_damage.push_back(damageReport(damage));
        };
        options.hooks.mailbox = [this](const std::string& name) {
            flush();
            m_current = MailboxTotals{name};
        };
        options.hooks.message = [this](std::size_t bytes, bool) {
            ++current().messages;
            current().bytes += static_cast<std::int64_t>(bytes);
        };
        options.hooks.deleted = [this](std::size_t) { ++current().deleted; };
        options.hooks.fileFailed = [this](const Error& why) {
            m_io.err << "Error encountered while processing mbox: " << why.message() << "\n";
            m_failed = true;
        };
        std::optional<Report> last;
        importMbox2Imap(m_io.cancel, [&last](const Report& r) {
            if (r.isFinal()) last = r;
        }, options);
        flush();
        // A stage that failed ends the dry run with the import's own words.
        if (last && last->kind == ReportKind::Failed) {
            m_io.err << last->text << "\n";
            return 1;
        }
        // Each file that is no mailbox, by kind: a JSON key and a text label.
        const struct {
            const std::vector<std::string> &files;
            const char *key;
            const char *label;
        } leftOut[] = {
            {m_survey.passedOver, "passedOver", "Passed over"},
            {m_survey.notMbox, "notMbox", "Not an mbox file"},
            {m_survey.companions, "companion", "Left out, kept by a mail program or system"},
            {m_survey.notMail, "notMail", "Left out, holds no mail"},
        };
        for (const auto &kind : leftOut) {
            for (const auto &file : kind.files) {
                if (m_opts.json)
                    m_io.out << jsonLine({{kind.key, file}});
                else
                    m_io.err << kind.label << ": " << file << "\n";
            }
        }
        // The accounts of a profile, the messages a Gmail export's labels leave out.
        for (const std::string& text : shapeReports(m_survey, false)) {
            if (m_opts.json)
                m_io.out << jsonLine({{"note", text}});
            else
                m_io.err << text << "\n";
        }
        for (const auto &entry : m_notWritten) {
            if (m_opts.json)
                m_io.out << jsonLine({{"notUnpacked", entry}});
            else
                m_io.err << "Not unpacked: " << entry << "\n";
        }
        reportInputs();
        if (m_opts.json) {
            m_io.out << jsonLine({{"mailboxes", m_mailboxes}, {"messages", m_messages}, {"bytes", m_bytes}});
        } else {
            m_io.out << m_mailboxes << " mailboxes, " << m_messages << " messages, " << m_bytes << " bytes\n";
        }
        if (cancelled()) {
            m_io.err << "cancelled: the mailboxes after the interruption were not read\n";
            return 1;
        }
        // A file passed over is a file whose messages were not read.
        return m_failed || !m_damage.empty() || !m_survey.passedOver.empty() || !m_survey.notMbox.empty() || !m_notWritten.empty() ? 1
                                                                                                              : 0;
    }

private:
    // The parts read when there were several, and what damage cost: the
    // import's last report names the same.
    void reportInputs()
    {
        if (m_inputs.size() > 1) {
            for (const auto& input : m_inputs) {
                if (m_opts.json)
                    m_io.out << jsonLine({{"part", input}});
                else
                    m_io.err << "Part: " << input << "\n";
            }
        }
        for (const auto& text : m_damage) {
            if (m_opts.json)
                m_io.out << jsonLine({{"damage", text}});
            else
                m_io.err << text << "\n";
        }
    }

    bool cancelled() const { return m_io.cancel && m_io.cancel->fired(); }

    // The walk names each file's mailbox first; a message without one is counted unnamed.
    MailboxTotals& current()
    {
        if (!m_current) m_current = MailboxTotals{};
        return *m_current;
    }

    void flush()
    {
        if (!m_current)
            return;
        const MailboxTotals& t = *m_current;
        if (m_opts.json) {
            nlohmann::json line{{"mailbox", t.name}, {"messages", t.messages}, {"bytes", t.bytes}};
            if (t.deleted > 0) line["deleted"] = t.deleted;
            m_io.out << jsonLine(line);
        } else {
            m_io.out << t.name << '\t' << t.messages << '\t' << t.bytes << '\n';
            if (t.deleted > 0)
                m_io.err << "Left out " << t.deleted << " messages deleted in the mail program from \"" << t.name
                         << "\"\n";
        }
        m_io.out.flush();
        ++m_mailboxes;
        m_messages += t.messages;
        m_bytes += t.bytes;
        m_current.reset();
    }

    const CliOptions& m_opts;
    CliIo& m_io;
    TreeSurvey m_survey;
    std::vector<std::string> m_notWritten;
    std::vector<std::string> m_inputs;
    std::vector<std::string> m_damage;
    std::optional<MailboxTotals> m_current;
    std::int64_t m_mailboxes = 0, m_messages = 0, m_bytes = 0;
    bool m_failed = false;
};

} // namespace

int runDryRun(const CliOptions& opts, CliIo& io)
{
    // The run's log lines would only repeat, in other words, what the dry run prints.
    const LogLevel level = logLevel();
    if (!opts.debug) setLogLevel(LogLevel::Fatal);
    const int status = DryRun(opts, io).run();
    setLogLevel(level);
    return status;
}

} // namespace yantu::cli
