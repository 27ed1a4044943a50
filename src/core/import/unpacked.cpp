/*
 * Unpacks the chosen inputs into one working folder, finds the mailbox root and the backup's shape
 * there, and surveys the result ahead of an import. Unpacking comes first and records damage,
 * missing parts and entries not written; the shape is worked out from the finished tree. The
 * survey walks that tree with the archive's own walk options, which turn disk paths back into real
 * names through the name tables filled earlier. Damage inside an archive is recorded and the run
 * goes on, while other errors end it. The report functions turn these records into lines for the
 * user.
 */
#include "core/import/unpacked.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "core/archive/parts.h"
#include "core/archive/platform.h"
#include "core/mail/encoded_word.h"
#include "core/mail/header.h"

#include "core/mail/fingerprint.h"
#include "core/mail/status.h"
#include "core/mbox/reader.h"
#include "core/paths.h"

namespace yantu {

namespace {

// Where the last message of a cut mbox file begins: the last "From " at the
// start of a line (after LF, or a CR alone). Reads the file backwards.
Result<std::optional<std::int64_t>> lastSeparator(std::FILE *file, const std::string &path)
{
    // The file is searched in steps of 1 MiB from its end, so a large mbox costs one buffer and
    // usually few reads.
    constexpr std::int64_t kStep = 1 << 20;
    constexpr std::string_view kFrom = "From ";
    if (!fsplatform::seekFile(file, 0, SEEK_END)) return std::unexpected(fileErrorFromErrno("seek", path));
    std::int64_t end = fsplatform::tellFile(file); // candidates start before `end`
    const std::int64_t size = end;
    std::string buf;
    // Each pass owns the candidates in [start, end). An empty file never enters the loop and gives
    // no separator.
    while (end > 0) {
        const std::int64_t start = std::max<std::int64_t>(0, end - kStep);
        // One byte before, to see the line start; a few after, for a "From " across the step.
        const std::int64_t from = std::max<std::int64_t>(0, start - 1);
        // Four bytes past `end` are enough: with end = 2097152, a "From " that begins at 2097151
        // has its last byte at 2097155, inside the buffer.
        const std::int64_t to = std::min<std::int64_t>(size, end + static_cast<std::int64_t>(kFrom.size()) - 1);
        buf.resize(static_cast<std::size_t>(to - from));
        if (!fsplatform::seekFile(file, from, SEEK_SET) || std::fread(buf.data(), 1, buf.size(), file) != buf.size())
            return std::unexpected(fileErrorFromErrno("read", path));
        // Matches are tried from right to left, so the first one accepted is the last in the file.
        // A match at index 0 ends the loop, since at - 1 would wrap around.
        for (std::size_t at = buf.rfind(kFrom); at != std::string::npos; at = at ? buf.rfind(kFrom, at - 1) : std::string::npos) {
            const std::int64_t offset = from + static_cast<std::int64_t>(at);
            // The bytes read beyond the step belong to its neighbours. This test also keeps buf[at
            // - 1] below in range: a match at index 0 is either the byte before `start`, skipped
            // here, or offset 0, returned next.
            if (offset < start || offset >= end) continue;
            if (offset == 0) return std::optional<std::int64_t>(0);
            const char before = buf[at - 1];
            const bool crAlone = before == '\r' && buf[at] != '\n';
            if (before == '\n' || crAlone) return std::optional<std::int64_t>(offset);
        }
        end = start;
    }
    // No line begins with "From ": the caller then cuts nothing.
    return std::optional<std::int64_t>();
}

// A damaged header may hold anything: a field is named by its beginning only,
// cut before a UTF-8 continuation byte.
std::string shortened(std::string_view text)
{
    constexpr std::size_t kMax = 160;
    if (text.size() <= kMax) return std::string(text);
    // text[cut] is the first byte dropped. If a three-byte character fills bytes 159 to 161,
    // text[160] is a continuation byte, so the cut moves back to 159 and the whole character goes.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

// "From: …, Subject: …, Date: …" of a message's beginning, its separator line first.
std::string describeMessage(std::string_view head)
{
    // Without a line feed the whole text counts as the separator line and no header is read.
    const std::size_t lineEnd = head.find('\n');
    std::string_view separator = head.substr(0, lineEnd);
    if (separator.ends_with('\r')) separator.remove_suffix(1);
    std::string text;
    if (lineEnd != std::string_view::npos) {
        if (auto header = mail::readHeader(head.substr(lineEnd + 1))) {
            for (const char *field : {"From", "Subject", "Date"}) {
                // A field that is absent is left out, and one that cannot be decoded is shown raw,
                // so a damaged header still gives what it can.
                const std::string *value = header->find(field);
                if (!value) continue;
                auto decoded = mail::decodeHeader(*value);
                text += (text.empty() ? "" : ", ") + std::string(field) + ": " + shortened(decoded ? *decoded : *value);
            }
        }
    }
    // The separator line stands in when the header gave none of the three fields.
    return text.empty() ? shortened(separator) : text;
}

// The damage cut `path` (a file of the working folder): an mbox file keeps
// its whole messages, its last one (which may have lost its end) is cut off
// and described. A file that is no mbox file stays as it is.
Result<std::string> keepWholeMessages(const std::string &path)
{
    // An empty string is returned both for a file that is no mbox and for one without a separator;
    // in either case the file is left untouched.
    auto isMbox = beginsAsMbox(path);
    if (!isMbox) return std::unexpected(isMbox.error());
    if (!*isMbox) return std::string();
    std::FILE *raw = openFile(path, "rb");
    if (!raw) return std::unexpected(fileErrorFromErrno("open", path));
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(raw, &std::fclose);
    auto cut = lastSeparator(file.get(), path);
    if (!cut) return std::unexpected(cut.error());
    if (!*cut) return std::string(); // only empty lines: no message
    // Only the first 64 KiB of the cut message are read, as its description needs no more than the
    // header. This has to come before the truncation, which removes those bytes.
    std::string head(64 * 1024, '\0');
    if (!fsplatform::seekFile(file.get(), **cut, SEEK_SET)) return std::unexpected(fileErrorFromErrno("seek", path));
    head.resize(std::fread(head.data(), 1, head.size(), file.get()));
    // Closed before the resize, because some platforms refuse to shorten a file that is still
    // open.
    file.reset();
    std::error_code ec;
    // The separator's offset becomes the new length, so the separator goes with its message. When
    // the only message begins at 0, the file is left empty.
    std::filesystem::resize_file(pathFromUtf8(path), static_cast<std::uintmax_t>(**cut), ec);
    if (ec) return std::unexpected(fileError("truncate", path, ec));
    // The five characters of "From " are dropped, so a description that falls back on the
    // separator line starts with what follows them.
    return describeMessage(head.substr(std::string::size_type(5)));
}

std::string fileNameOf(const std::string &path) { return baseName(path, nativePathStyle()); }

} // namespace

// The cases are tested from the most specific to the least: a missing part has no error text to
// show, a bad checksum at the end lost no file, then come the file that was cut, the last whole
// file, and nothing at all.
std::string damageReport(const UnpackDamage &d)
{
    if (d.missing)
        return "Not imported: part " + fileNameOf(d.part) + " of the export was not found beside the others";
    std::string text = "Damaged archive " + fileNameOf(d.part) + " (" + d.error + "): ";
    if (d.afterEnd)
        return text + "every file was unpacked, but the checksum at its end does not match: a file may hold altered bytes";
    if (!d.cutFile.empty()) {
        text += "\"" + d.cutFile + "\" was damaged";
        if (!d.lostMessage.empty()) text += ", its last message left out (" + d.lostMessage + ")";
        return text + "; nothing after it could be read";
    }
    if (!d.lastWhole.empty()) return text + "nothing after \"" + d.lastWhole + "\" could be read";
    return text + "nothing in it could be read";
}

Result<std::unique_ptr<UnpackedArchive>> UnpackedArchive::unpack(const std::string &chosen,
                                                                 const UnpackOptions &options)
{
    const ExportParts parts = exportParts(splitChosenPaths(chosen));
    if (parts.inputs.empty()) return fail("no archive chosen");
    auto dir = WorkDir::create(parts.inputs.front(), options.tempDir);
    if (!dir) return std::unexpected(dir.error());
    // The constructor is private, which rules out std::make_unique. The object is made on the heap
    // before extraction starts, so the pointers to its members taken below stay valid when the
    // unique_ptr is returned.
    std::unique_ptr<UnpackedArchive> unpacked(new UnpackedArchive(std::move(*dir)));
    unpacked->m_inputs = parts.inputs;
    // Missing parts are recorded before anything is read, so they come first in damage().
    for (const auto &missing : parts.missing) unpacked->m_damage.push_back(UnpackDamage{missing, {}, {}, {}, {}, false, true});
    ExtractOptions extract = options.extract;
    // Replaces whatever name table the caller set: walkOptions() looks real names up in m_names,
    // so the extraction has to fill that one.
    extract.names = &unpacked->m_names;
    UnpackedArchive *self = unpacked.get();
    // Keeps its own record of each skipped entry, then passes it on to the caller's callback, if
    // there is one.
    extract.notWritten = [self, outer = options.extract.notWritten](const std::string &name, const char *kind) {
        self->m_notWritten.push_back(name + " (" + kind + ")");
        if (outer) outer(name, kind);
    };
    const std::string tree = unpacked->m_workDir.treePath();
    // Each error leaves the folder to go with `unpacked`.
    for (const auto &input : parts.inputs) {
        auto kind = inputKind(input);
        if (!kind) return std::unexpected(kind.error());
        if (*kind == InputKind::Folder) {
            if (auto r = copyInput(input, tree, extract); !r) return std::unexpected(r.error());
        } else if (*kind == InputKind::OtherFile) {
            // A plain mbox file is one mailbox, named after the file.
            auto isMbox = beginsAsMbox(input);
            std::error_code ec;
            // A failed probe, an empty file and an unreadable size all end in the same message.
            // `ec` is tested last because file_size sets it, and on failure returns a huge value
            // rather than 0.
            if (!isMbox || !*isMbox || std::filesystem::file_size(pathFromUtf8(input), ec) == 0 || ec)
                return fail("Unrecognized archive format: " + fileNameOf(input) +
                            " is neither a .tar.gz, a .zip nor an mbox file");
            if (auto r = copyInput(input, tree, extract); !r) return std::unexpected(r.error());
        } else {
            auto outcome = extractArchive(input, tree, extract);
            if (!outcome) return std::unexpected(outcome.error());
            // Damage is no failure here: what was unpacked stays, and the loop goes on with the
            // next input.
            if (const auto &d = outcome->damage) {
                UnpackDamage damage{input, d->error, d->cutEntry, {}, d->lastWhole, d->afterEnd, false};
                // cutStored is the path on disk below the tree, while cutEntry is the name kept
                // for the report. Without a stored file there is nothing to trim.
                if (!d->cutStored.empty()) {
                    auto lost = keepWholeMessages(joinPath(tree, d->cutStored, nativePathStyle()));
                    if (!lost) return std::unexpected(lost.error());
                    damage.lostMessage = std::move(*lost);
                }
                unpacked->m_damage.push_back(std::move(damage));
            }
        }
        // The next parts continue a file an earlier one began.
        extract.continueEarlierParts = true;
    }
    // Runs once, after the last input, since the parts of one export share the tree and a single
    // part may not show its shape.
    if (auto r = unpacked->findShape(options.shapes); !r) return std::unexpected(r.error());
    return unpacked;
}

Result<void> UnpackedArchive::findShape(const ShapeOptions &options)
{
    // The root has to be known before shapeTree, which starts from it. m_madeTop is still empty at
    // this point, so real names come from m_names alone.
    m_root = findMailboxRoot(m_workDir.treePath(), walkOptions());
    // Beside the unpacked tree, never inside it: no archive entry can be named like it.
    const std::string made = joinPath(m_workDir.path(), "labels", nativePathStyle());
    // Only what was unpacked here may go once read; never a folder of the user's.
    const bool ours = m_root.path.starts_with(m_workDir.treePath());
    auto shape = shapeTree(m_root, walkOptions(), made, m_madeNames, ours, options);
    if (!shape) return std::unexpected(shape.error());
    m_shape = std::move(*shape);
    // Set only for a Gmail export. From then on walkOptions() resolves paths below this folder
    // through m_madeNames instead of m_names.
    if (m_shape.kind == TreeShape::Kind::GmailExport) m_madeTop = made;
    return {};
}

// The callbacks hold `this` and read the members when they are called, so the options must not
// outlive the archive.
WalkOptions UnpackedArchive::walkOptions(const WalkOptions &leftOut) const
{
    WalkOptions options;
    options.realName = [this](const std::string &diskPath) {
        // The separator is part of the prefix, so a sibling such as "labels2" is not taken for
        // something inside "labels".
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
    // An empty listener stays empty: wrapped, it would look set and throw std::bad_function_call
    // when called. The others are copied into the wrapper, as `leftOut` may be gone by the time of
    // the walk. With the prefix "Backup/", "Inbox" is reported as "Backup/Inbox".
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

// A cancelled survey is returned as a success with partial counts, so the caller has to look at
// the token itself. A failed walk gives an error and no survey.
Result<TreeSurvey> surveyTree(const UnpackedArchive &archive, const SurveyOptions &options)
{
    TreeSurvey survey;
    auto cancelled = [&] { return options.cancel && options.cancel->fired(); };
    std::unordered_map<std::string, int> fingerprints;
    // One pass per file, one message held at a time. A file that cannot be read
    // counts the messages before the failure: the import reports the rest.
    auto countFile = [&](const std::string &path) {
        // After a cancel the walk still lists mailboxes and files, but no further file is opened
        // for counting.
        if (cancelled()) return;
        try {
            // Counted, not kept: past its header a large message is not held.
            (void)readMboxFile(
                path,
                [&](MessageReader &message) {
                    // An exception is the way out from inside the reader's callback; it is caught
                    // just around the read, so it never reaches the walk.
                    if (cancelled()) throw StopCounting{};
                    ++survey.messages;
                    // The message goes to the mailbox pushed last, which relies on the walk giving
                    // a folder before its mbox file.
                    if (!survey.walkOrder.empty()) ++survey.walkOrder.back().messages;
                    std::string fingerprint = mail::fingerprint(message.bytes());
                    // The fingerprint is inserted at the second message that has it, when the
                    // count goes from 1 to 2; a third or fourth adds nothing.
                    if (++fingerprints[fingerprint] == 2) survey.shared.insert(std::move(fingerprint));
                    // Messages that fail this test stay in the message counts and the
                    // fingerprints, but add no bytes.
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
    // Starts from the files the shape already set aside; the listener above appends those met in
    // the walk. Assigned after the walk, it would wipe them out.
    survey.notMail = archive.shape().notMail;
    auto walked = readMboxDir(
        archive.root(),
        [&](const StructuredMboxFile &item) {
            // Counted even without countMessages, so the number of mailboxes is known without
            // reading a single message.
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
    // The rest is counted only when there is one: five names end plainly, seven end in "and 2
    // more".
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

// Returns nothing when no file was left out, so the caller can pass the result on without a test.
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
    // One account needs no line, as there was no choice to tell the user about.
    if (shape.kind == TreeShape::Kind::Profile && shape.accounts.size() > 1)
        reports.push_back("Mail accounts in the backup: " + joined(shape.accounts) + "; importing " + shape.account);
    if (shape.downloadedOnly)
        reports.push_back("Warning: these are the folders of an IMAP account (ImapMail): they may hold only the "
                          "messages that were downloaded");
    if (!shape.leftOutByLabel.empty())
        reports.push_back("Left out of the Gmail export: " + leftOutByLabelText(shape.leftOutByLabel) + " messages");
    // Kept optional because this list names files, while the lines above concern the backup as a
    // whole.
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
