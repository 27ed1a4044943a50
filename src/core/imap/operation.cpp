#include "core/imap/client.h"
#include "core/imap/datetime.h"
#include "core/imap/error.h"
#include "core/log.h"

namespace yantu::imap {

std::string formatWait(std::chrono::milliseconds wait)
{
    long long ms = wait.count();
    if (ms == 0) return "0s";
    std::string out;
    if (ms < 0) {
        out.push_back('-');
        ms = -ms;
    }
    if (ms < 1000) return out + std::to_string(ms) + "ms";
    long long hours = ms / 3'600'000;
    long long minutes = ms / 60'000 % 60;
    long long seconds = ms / 1000 % 60;
    long long fraction = ms % 1000;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += std::to_string(seconds);
    if (fraction > 0) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03lld", fraction);
        std::string f(digits);
        while (f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "s";
}

Result<void> Client::doOperation(const std::function<Result<void>()>& operation)
{
    Error last;
    for (int attempt = 0; attempt < maxRetries; ++attempt) {
        auto outcome = operation();
        if (outcome) return {};
        last = outcome.error();
        // A cancelled run tries nothing more: its last report follows at once.
        if (cancelled()) break;
        const std::string prefix = "Attempt " + std::to_string(attempt) + " failed: " + last.message();
        if (isRetryableError(&last)) {
            // Waiting after the last attempt would only delay the failure.
            if (attempt + 1 == maxRetries) break;
            auto wait = std::chrono::milliseconds(1000LL << attempt) + std::chrono::milliseconds(m_env.random(500));
            // A throttling server names the wait it wants; never less than that.
            if (auto asked = suggestedWait(&last); asked && *asked > wait) wait = *asked;
            logInfo(prefix + ". Retrying in " + formatWait(wait) + "...");
            m_env.sleep(wait);
            if (cancelled()) break;
            continue;
        }
        if (isConnectionResetError(&last)) {
            logInfo(prefix + ". Reconnecting...");
            auto reconnected = initializeImapClient();
            if (!reconnected) return reconnected;
            continue;
        }
        break;
    }
    return std::unexpected(Error::wrap("Failed to execute operation: ", last));
}

Result<void> Client::CreateMailbox(const std::string& mailbox)
{
    return doOperation([&]() -> Result<void> {
        auto created = imapClient->create(mailbox);
        if (!created) {
            const std::string& text = created.error().message();
            // A mailbox that is already there is as good as a new one.
            if (text.find("Mailbox already exists") == std::string::npos &&
                text.find("Duplicate folder name") == std::string::npos)
                return created;
        }
        return imapClient->select(mailbox);
    });
}

Result<void> Client::AppendToMailbox(const std::string& mailbox, MessageReader& reader)
{
    // A message larger than the announced limit would be sent whole only to be refused.
    reader.rewind();
    if (auto limit = imapClient->appendLimit(); limit && reader.remaining() > *limit)
        return fail("message of " + std::to_string(reader.remaining()) + " bytes exceeds the server's limit of " +
                    std::to_string(*limit) + " bytes");
    return doOperation([&]() -> Result<void> {
        // Every attempt sends the whole message, stamped with the time of that attempt.
        reader.rewind();
        const std::string dateTime = formatImapDateTime(toLocal(m_env.now()));
        auto appended = imapClient->append(mailbox, dateTime, reader.unread());
        reader.skip(reader.remaining());
        return appended;
    });
}

Result<MailboxNaming> Client::PersonalNamespace()
{
    MailboxNaming naming;
    auto learned = doOperation([&]() -> Result<void> {
        auto found = imapClient->personalNamespace();
        if (!found) return std::unexpected(found.error());
        naming = std::move(*found);
        return {};
    });
    if (!learned) return std::unexpected(learned.error());
    return naming;
}

} // namespace yantu::imap
