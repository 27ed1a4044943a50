#pragma once
// How the CLI shows a run: JSON lines, plain report lines, or on a terminal a
// live progress line (mailbox, messages done of the total and the share, MB,
// rate, time left) with the other reports printed above it. The total, the
// counts and the mailbox come with the run's reports; the bytes of each message
// from the run's hooks (message).
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "core/mode.h"
#include "core/progress.h"

namespace yantu::cli {

// A refused message's details, as the JSON lines' "longtext" has always carried
// them (Markdown, the labels in French): sender, recipient, subject, date.
std::string refusalDetails(const RefusedMessage& message);

// The refused message named on the terminal, in English: sender, recipient,
// subject and date, exactly as written in the message.
std::string refusalLines(const RefusedMessage& message);

class ProgressDisplay {
public:
    enum class Mode { Json, Plain, Live };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ProgressDisplay(std::ostream& out, std::ostream& err, Mode mode, Clock clock = {});

    // One report of the run.
    void report(const Report& r);
    // Who the run signs in as, to word the advice after an error.
    void setAdviceContext(AuthMode authMode, std::string server);
    // A message sent (stored or refused) or found on the server already: its bytes are done.
    void message(std::size_t bytes);

    bool sawError() const { return m_sawError; }

    // The live line as it would be drawn now (without the terminal controls).
    std::string liveLine();

private:
    void drawLive(bool force);
    void clearLive();
    // One line of advice after an error, when its fact is known.
    void writeAdvice(const Report& r);
    static std::size_t width(const std::string& text);

    std::ostream& m_out;
    std::ostream& m_err;
    Mode m_mode;
    Clock m_clock;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
    bool m_drawn = false;
    std::size_t m_drawnWidth = 0;
    bool m_sawError = false;
    std::string m_mailbox;
    std::int64_t m_done = 0;      // messages handled, whatever became of them
    std::int64_t m_doneBytes = 0;
    std::int64_t m_totalMessages = -1;
    std::int64_t m_totalBytes = -1;
    AuthMode m_authMode = AuthModePlain;
    std::string m_server;
};

} // namespace yantu::cli
