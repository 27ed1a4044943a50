#include "core/import/unpacked.h"

#include <algorithm>
#include <unordered_map>

#include "core/mail/fingerprint.h"
#include "core/mail/status.h"
#include "core/mbox/reader.h"
#include "core/paths.h"

namespace yantu {

Result<std::unique_ptr<UnpackedArchive>> UnpackedArchive::unpack(const std::string &archivePath,
                                                                 const UnpackOptions &options)
{
    auto dir = WorkDir::create(archivePath, options.tempDir);
    if (!dir) return std::unexpected(dir.error());
    std::unique_ptr<UnpackedArchive> unpacked(new UnpackedArchive(std::move(*dir)));
    ExtractOptions extract = options.extract;
    extract.names = &unpacked->m_names;
    UnpackedArchive *self = unpacked.get();
    extract.notWritten = [self, outer = options.extract.notWritten](const std::string &name, const char *kind) {
        self->m_notWritten.push_back(name + " (" + kind + ")");
        if (outer) outer(name, kind);
    };
    if (auto r = extractTarGz(archivePath, unpacked->m_workDir.treePath(), extract); !r)
        return std::unexpected(r.error()); // the folder goes with `unpacked`
    if (auto r = unpacked->findShape(options.shapes); !r) return std::unexpected(r.error());
    return unpacked;
}

Result<void> UnpackedArchive::findShape(const ShapeOptions &options)
{
    m_root = findMailboxRoot(m_workDir.treePath(), walkOptions());
    // Beside the unpacked tree, never inside it: no archive entry can be named like it.
    const std::string made = joinPath(m_workDir.path(), "labels", nativePathStyle());
    // Only what was unpacked here may go once read; never a folder of the user's.
    const bool ours = m_root.path.starts_with(m_workDir.treePath());
    auto shape = shapeTree(m_root, walkOptions(), made, m_madeNames, ours, options);
    if (!shape) return std::unexpected(shape.error());
    m_shape = std::move(*shape);
    if (m_shape.kind == TreeShape::Kind::GmailExport) m_madeTop = made;
    return {};
}

WalkOptions UnpackedArchive::walkOptions(const WalkOptions &leftOut) const
{
    WalkOptions options;
    options.realName = [this](const std::string &diskPath) {
        const std::string madeTop = m_madeTop + separatorOf(nativePathStyle());
        if (!m_madeTop.empty() && diskPath.starts_with(madeTop)) {
            std::string rel = diskPath.substr(madeTop.size());
            std::replace(rel.begin(), rel.end(), separatorOf(nativePathStyle()), '/');
            return m_madeNames.realName(rel);
        }
        // The stored path below the unpacked top, "/" between levels: stored names
        // never hold a separator of either kind.
        std::string rel = diskPath.substr(std::min(diskPath.size(), m_workDir.treePath().size() + 1));
        std::replace(rel.begin(), rel.end(), separatorOf(nativePathStyle()), '/');
        return m_names.realName(rel);
    };
    using Listener = std::function<void(const std::string &relPath)>;
    auto fromTop = [this](const Listener &listener) -> Listener {
        if (!listener) return {};
        return [this, listener](const std::string &rel) { listener(m_root.realPrefix + rel); };
    };
    options.passedOver = fromTop(leftOut.passedOver);
    options.companion = fromTop(leftOut.companion);
    options.notMbox = fromTop(leftOut.notMbox);
    options.notMail = fromTop(leftOut.notMail);
    return options;
}

namespace {
// Thrown from the count's message handler once the run is cancelled.
struct StopCounting {};
} // namespace

Result<TreeSurvey> surveyTree(const UnpackedArchive &archive, const SurveyOptions &options)
{
    TreeSurvey survey;
    auto cancelled = [&] { return options.cancel && options.cancel->fired(); };
    std::unordered_map<std::string, int> fingerprints;
    // One pass per file, one message held at a time. A file that cannot be read
    // counts the messages before the failure: the import reports the rest.
    auto countFile = [&](const std::string &path) {
        if (cancelled()) return;
        try {
            // Counted, not kept: past its header a large message is not held.
            (void)readMboxFile(
                path,
                [&](MessageReader &message) {
                    if (cancelled()) throw StopCounting{};
                    ++survey.messages;
                    if (!survey.walkOrder.empty()) ++survey.walkOrder.back().messages;
                    std::string fingerprint = mail::fingerprint(message.bytes());
                    if (++fingerprints[fingerprint] == 2) survey.shared.insert(std::move(fingerprint));
                    if (mail::takeMessageState(message, options.includeDeleted))
                        survey.bytes += static_cast<std::int64_t>(message.size());
                },
                SpoolOptions{{}, 1u << 20, true});
        } catch (const StopCounting &) {
        }
    };
    WalkOptions leftOut;
    leftOut.passedOver = [&](const std::string &rel) { survey.passedOver.push_back(rel); };
    leftOut.notMbox = [&](const std::string &rel) { survey.notMbox.push_back(rel); };
    leftOut.companion = [&](const std::string &rel) { survey.companions.push_back(rel); };
    leftOut.notMail = [&](const std::string &rel) { survey.notMail.push_back(rel); };
    survey.shape = archive.shape();
    survey.notMail = archive.shape().notMail;
    auto walked = readMboxDir(
        archive.root(),
        [&](const StructuredMboxFile &item) {
            if (item.Type == FolderType) {
                ++survey.mailboxes;
                if (options.countMessages) survey.walkOrder.push_back({item.Path, 0});
            }
            if (item.Type == MboxType && options.countMessages) countFile(item.Path);
        },
        archive.walkOptions(leftOut));
    if (!walked) return std::unexpected(walked.error());
    return survey;
}

namespace {

// "<head>: a, b, c, d, e and 2 more"
std::string firstFew(std::string text, const std::vector<std::string> &names)
{
    constexpr std::size_t kNamed = 5;
    for (std::size_t i = 0; i < names.size() && i < kNamed; ++i)
        text += (i ? ", " : "") + names[i];
    if (names.size() > kNamed) text += " and " + std::to_string(names.size() - kNamed) + " more";
    return text;
}

} // namespace

std::string passedOverReport(const std::vector<std::string> &files)
{
    return firstFew("Passed over " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") +
                        " outside any \".sbd\" folder: ",
                    files);
}

std::vector<std::string> leftOutReports(const TreeSurvey &survey)
{
    std::vector<std::string> reports;
    if (!survey.passedOver.empty()) reports.push_back(passedOverReport(survey.passedOver));
    if (!survey.notMbox.empty())
        reports.push_back(firstFew("Not imported: " + std::to_string(survey.notMbox.size()) +
                                       (survey.notMbox.size() == 1 ? " file that is not an mbox file: "
                                                                   : " files that are not mbox files: "),
                                   survey.notMbox));
    return reports;
}

std::vector<std::string> shapeReports(const TreeSurvey &survey, bool withFiles)
{
    const TreeShape &shape = survey.shape;
    std::vector<std::string> reports;
    if (shape.kind == TreeShape::Kind::Profile && shape.accounts.size() > 1)
        reports.push_back("Mail accounts in the backup: " + joined(shape.accounts) + "; importing " + shape.account);
    if (shape.downloadedOnly)
        reports.push_back("Warning: these are the folders of an IMAP account (ImapMail): they may hold only the "
                          "messages that were downloaded");
    if (!shape.leftOutByLabel.empty())
        reports.push_back("Left out of the Gmail export: " + leftOutByLabelText(shape.leftOutByLabel) + " messages");
    if (withFiles && !survey.notMail.empty())
        reports.push_back(firstFew("Left out " + std::to_string(survey.notMail.size()) +
                                       (survey.notMail.size() == 1 ? " file that holds" : " files that hold") +
                                       " no mail: ",
                                   survey.notMail));
    return reports;
}

std::string companionsReport(const std::vector<std::string> &files)
{
    return firstFew("Left out " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") +
                        " that mail programs and systems keep beside the mailboxes: ",
                    files);
}

std::string notWrittenReport(const std::vector<std::string> &entries)
{
    return firstFew("Not unpacked: " + std::to_string(entries.size()) +
                        (entries.size() == 1 ? " archive entry that is" : " archive entries that are") +
                        " neither a file nor a folder: ",
                    entries);
}

} // namespace yantu
