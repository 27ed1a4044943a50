// -dry-run: everything the import does short of the server. Unpacks into the
// same private working folder, walks and reads every mbox file, and prints each
// mailbox the import would fill with the messages and bytes it would append, and
// every file the import would leave out: passed over, not an mbox file, or a
// mail program's or system's own file. Messages deleted in the mail program are
// counted apart, as the import leaves them out.
#include <cstdint>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "core/import/unpacked.h"
#include "core/mail/status.h"
#include "core/mbox/reader.h"
#include "core/mbox/walk.h"
#include "core/paths.h"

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
        // Removed with everything in it on every way out.
        auto unpacked = UnpackedArchive::unpack(m_opts.archive);
        if (!unpacked) {
            m_io.err << "Error encountered while decompressing: " << unpacked.error().message() << "\n";
            return 1;
        }
        const UnpackedArchive &archive = **unpacked;
        auto survey = surveyTree(archive);
        if (survey && survey->mailboxes == 0) survey = std::unexpected(Error("no mailbox found in the archive"));
        if (!survey) {
            m_io.err << "Error encountered while importing: " << survey.error().message() << "\n";
            return 1;
        }
        auto walked = readMboxDir(
            archive.root(), [this](const StructuredMboxFile &item) { onItem(item); }, archive.walkOptions());
        flush();
        if (!walked) {
            m_io.err << "Error encountered while importing: " << walked.error().message() << "\n";
            return 1;
        }
        // Each file that is no mailbox, by kind: a JSON key and a text label.
        const struct {
            const std::vector<std::string> &files;
            const char *key;
            const char *label;
        } leftOut[] = {
            {survey->passedOver, "passedOver", "Passed over"},
            {survey->notMbox, "notMbox", "Not an mbox file"},
            {survey->companions, "companion", "Left out, kept by a mail program or system"},
        };
        for (const auto &kind : leftOut) {
            for (const auto &file : kind.files) {
                if (m_opts.json)
                    m_io.out << jsonLine({{kind.key, file}});
                else
                    m_io.err << kind.label << ": " << file << "\n";
            }
        }
        for (const auto &entry : archive.notWritten()) {
            if (m_opts.json)
                m_io.out << jsonLine({{"notUnpacked", entry}});
            else
                m_io.err << "Not unpacked: " << entry << "\n";
        }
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
        return m_failed || !survey->passedOver.empty() || !survey->notMbox.empty() || !archive.notWritten().empty()
                   ? 1
                   : 0;
    }

private:
    bool cancelled() const { return m_io.cancel && m_io.cancel->fired(); }

    // Like the import run, an interruption is looked at between items only.
    void onItem(const StructuredMboxFile& item)
    {
        if (cancelled())
            return;
        if (item.Type == FolderType) {
            flush(); // a mailbox without an mbox file of its own (the "/" case)
            m_current = MailboxTotals{mailboxName(m_opts.folder, item.Path), 0, 0};
            return;
        }
        if (!m_current) // cannot happen: the walk gives each file's mailbox first
            m_current = MailboxTotals{};
        auto read = readMboxFile(item.Path, [this](MessageReader& message) {
            if (!mail::takeMessageState(message, m_opts.includeDeleted)) {
                ++m_current->deleted;
                return;
            }
            ++m_current->messages;
            m_current->bytes += static_cast<std::int64_t>(message.remaining());
        });
        if (!read) {
            m_io.err << "Error encountered while processing mbox: " << read.error().message() << "\n";
            m_failed = true;
        }
        flush();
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
    std::optional<MailboxTotals> m_current;
    std::int64_t m_mailboxes = 0, m_messages = 0, m_bytes = 0;
    bool m_failed = false;
};

} // namespace

int runDryRun(const CliOptions& opts, CliIo& io) { return DryRun(opts, io).run(); }

} // namespace yantu::cli
