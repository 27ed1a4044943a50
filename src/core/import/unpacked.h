#pragma once
// The chosen backup unpacked for one run, import or dry run alike: the files the
// user chose are the files read, into a private working folder that goes away
// with the UnpackedArchive, whatever way the run ends. A backup is a .tar.gz, a
// .zip, a plain mbox file or a folder, or several of these (the parts of one
// export), all into the one folder.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/archive/extract.h"
#include "core/archive/stored_names.h"
#include "core/archive/workdir.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/import/shapes.h"
#include "core/mbox/walk.h"

namespace yantu {

struct UnpackOptions {
    ExtractOptions extract; // its `names` is the archive's own
    std::string tempDir;    // empty: the system's temporary folder
    ShapeOptions shapes;    // a Gmail export's folders, a profile's account
};

// What a damaged archive cost: the files written whole before the damage are
// there; the file it cut keeps its whole messages only.
struct UnpackDamage {
    std::string part;        // the archive's path
    std::string error;       // the reader's own words
    std::string cutFile;     // the file the damage cut, from the archive's top; empty: none
    std::string lostMessage; // that file's last message, left out: its sender, subject, date
    std::string lastWhole;   // the last file unpacked whole before the damage; empty: none
    bool afterEnd = false;   // everything was read, but a checksum at the end did not match
    bool missing = false;    // a part of a numbered series that is not there
};
// One line naming what was lost.
std::string damageReport(const UnpackDamage &damage);

class UnpackedArchive {
  public:
    // Unpacks what `chosen` names (one path, or several joined by
    // joinChosenPaths), by its content whatever its extension, with the other
    // numbered parts of a split export found beside it.
    static Result<std::unique_ptr<UnpackedArchive>> unpack(const std::string &chosen,
                                                           const UnpackOptions &options = {});
    // The paths read, in order.
    const std::vector<std::string> &inputs() const { return m_inputs; }
    // What damaged archives (or missing parts) left out; empty: nothing.
    const std::vector<UnpackDamage> &damage() const { return m_damage; }

    // Where the mailbox walk starts: the unpacked top, or inside its one wrapping folder.
    const std::string &root() const { return m_root.path; }
    // The real path of the wrapping folders entered, each followed by "/".
    const std::string &realPrefix() const { return m_root.realPrefix; }
    // A private folder beside the unpacked tree, for the run's own files; it
    // goes with the rest.
    const std::string &scratchDir() const { return m_workDir.path(); }
    // Entries not unpacked because they are not files or folders: "name (kind)".
    const std::vector<std::string> &notWritten() const { return m_notWritten; }
    // What kind of backup it is, and what that made of it (see shapes.h).
    const TreeShape &shape() const { return m_shape; }

    // Walk options that give the real names back; the files left out (the
    // callbacks of `leftOut`) are handed on with their real path from the archive's top.
    WalkOptions walkOptions(const WalkOptions &leftOut = {}) const;

  private:
    explicit UnpackedArchive(WorkDir dir) : m_workDir(std::move(dir)) {}
    // Finds where the walk starts and the backup's shape (after unpacking).
    Result<void> findShape(const ShapeOptions &options);

    WorkDir m_workDir;
    StoredNames m_names;
    MailboxRoot m_root;
    TreeShape m_shape;
    // A tree the run wrote itself (a Gmail export's folders), and its names.
    std::string m_madeTop;
    StoredNames m_madeNames;
    std::vector<std::string> m_notWritten;
    std::vector<std::string> m_inputs;
    std::vector<UnpackDamage> m_damage;
};

// What a walk of the tree finds before anything is imported; files by their
// real paths from the archive's top.
struct TreeSurvey {
    std::int64_t mailboxes = 0;
    // With SurveyOptions::countMessages: the messages of the mbox files, and the
    // bytes of those to send (as appended: CR LF line ends).
    std::int64_t messages = 0;
    std::int64_t bytes = 0;
    // With countMessages: every mailbox in walk order (its path as the walk
    // gives it) and the messages of its mbox file, none when it has no file.
    struct Mailbox {
        std::string path;
        std::int64_t messages = 0;
    };
    std::vector<Mailbox> walkOrder;
    // With countMessages: the fingerprints (mail/fingerprint.h) that more than
    // one message of the archive has; those messages are told apart by their bodies too.
    std::unordered_set<std::string> shared;
    std::vector<std::string> passedOver; // outside any ".sbd" folder
    std::vector<std::string> notMbox;    // where a mailbox could be, but no mbox file
    std::vector<std::string> companions; // a mail program's or a system's own files
    // Files that hold no mail: readpst's calendars, contacts and journals, a
    // Gmail export's other services.
    std::vector<std::string> notMail;
    // The backup's shape: its accounts, the messages left out by label.
    TreeShape shape;
};
struct SurveyOptions {
    // Splits every mbox file as the import does, so the counts agree with it.
    bool countMessages = false;
    // Deleted messages are sent too (their bytes count).
    bool includeDeleted = false;
    // Fired: the count stops where it is.
    CancellationTokenPtr cancel;
};
Result<TreeSurvey> surveyTree(const UnpackedArchive &archive, const SurveyOptions &options = {});

// One line naming the first few passed-over files and their count.
std::string passedOverReport(const std::vector<std::string> &files);
// The error reports of the end of a run about files that were not imported:
// passed over, not mbox files. Companion files are not among them.
std::vector<std::string> leftOutReports(const TreeSurvey &survey);
// The reports about what the backup's shape leaves out or warns of, given
// before the import: the accounts and the one imported, an IMAP account's
// copy, the messages left out by label, and (withFiles) the files that hold no mail.
std::vector<std::string> shapeReports(const TreeSurvey &survey, bool withFiles = true);
// The log line about the companion files left out.
std::string companionsReport(const std::vector<std::string> &files);
// The same for archive entries that were not unpacked (links, devices).
std::string notWrittenReport(const std::vector<std::string> &entries);

} // namespace yantu
