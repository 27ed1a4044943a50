#pragma once
// How a refused message reads in the window and in the saved report: its sender
// decoded, its date in French, the reason in French beside the server's own words.
#include <string>

#include <QString>

#include "core/diagnosis.h"
#include "core/progress.h"

namespace yantu::app {

// What the refusal was, from its error (the text of older reports otherwise).
Fact refusalFact(const RefusedMessage& m);

// A message that failed for a reason of the archive's own (empty, unreadable).
bool isArchiveSide(const RefusedMessage& m);

// "05 Mar 2019 14:03" as "5 mars 2019 à 14:03"; a date of another form as it is.
QString frenchDate(const std::string& date);

// The server's own words in a refusal, without the layers around them and
// without Dovecot's timing note.
QString serverText(const std::string& reason);

// How the dialog lists a refused message: sender, subject, date, the reason in
// French with the server's own words under it.
QString refusedEntryText(const RefusedMessage& m);

// One line of the saved report: mailbox, sender, subject, date, reason.
QString refusedReportLine(const RefusedMessage& m);

} // namespace yantu::app
