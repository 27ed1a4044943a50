#include "core/import/failed_message.h"

#include <memory>

#include "core/log.h"
#include "core/mail/date.h"
#include "core/mail/encoded_word.h"
#include "core/mail/header.h"

namespace yantu {

void treatMailImportError(const Error& err, const ProgressCallback& cb, const MessageReader& reader,
                          const std::string& mailbox)
{
    const std::string& errorMessage = err.message();

    // From the reader's position (the caller rewinds). A message too large to
    // hold is read back from its file, whole: the report keeps its bytes.
    const std::string_view held =
        std::string_view(reader.bytes()).substr(reader.spooled() ? 0 : reader.size() - reader.remaining());
    mail::Header msg;
    if (auto parsed = mail::readHeader(held))
        msg = std::move(*parsed);
    else
        logError(parsed.error().message()); // go on with no fields: the report still goes out

    // Sender and recipient stay raw: addresses and encoded names exactly as written.
    std::string from = msg.get("From");
    std::string to = msg.get("To");
    std::string subject = msg.get("Subject");

    std::string decodedSubject;
    if (auto decoded = mail::decodeHeader(subject))
        decodedSubject = std::move(*decoded);
    else
        logError(decoded.error().message());

    mail::DateTime date; // the zero date unless the field parses
    if (const std::string* field = msg.find("Date")) {
        if (auto parsed = mail::parseDate(*field))
            date = *parsed;
        else
            logError(parsed.error().message());
    } else {
        logError("mail: header not in message");
    }

    Result<std::string> bytes = reader.spooled() ? reader.whole() : std::string(held);
    if (!bytes) {
        logError(bytes.error().message());
        bytes = std::string(held);
    }

    // The facts only: each front end words them.
    Report report{ReportKind::MessageRefused, "Error encountered while processing mails: " + errorMessage};
    report.error = err;
    report.message = std::make_shared<const RefusedMessage>(RefusedMessage{
        from, to, decodedSubject, mail::shortDate(date), errorMessage, std::move(*bytes), mailbox,
        reader.envelope(), err});
    cb(report);
}

} // namespace yantu
