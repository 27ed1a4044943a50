#include "cli/progress_display.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/advice.h"

namespace yantu::cli {

namespace {

constexpr auto redrawEvery = std::chrono::milliseconds(100);

std::string megabytes(std::int64_t bytes)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e6);
    return buf;
}

std::string duration(double seconds)
{
    auto s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

} // namespace

std::string refusalDetails(const RefusedMessage& m)
{
    return "**Erreur d'importation**\n"
           "\n"
           "Suite à une erreur, le mail suivant n'a pas pu être importé :\n"
           "- *De :* " +
           m.from + "\n- *À :* " + m.to + "\n- *Sujet :* " + m.subject + "\n- *Date :* " + m.date;
}

std::string refusalLines(const RefusedMessage& m)
{
    return "The following message could not be imported:\n- From: " + m.from + "\n- To: " + m.to +
           "\n- Subject: " + m.subject + "\n- Date: " + m.date;
}

ProgressDisplay::ProgressDisplay(std::ostream& out, std::ostream& err, Mode mode, Clock clock)
    : m_out(out), m_err(err), m_mode(mode), m_clock(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); })
{
    m_start = m_clock();
    m_lastDraw = m_start;
}

void ProgressDisplay::report(const Report& r)
{
    const std::string& text = r.text;
    // The JSON lines keep the window's details for scripts that read them; the terminal gets English.
    const std::string longtext = r.message && m_mode == Mode::Json ? refusalDetails(*r.message) : std::string();
    const std::string details = r.message ? refusalLines(*r.message) : std::string();
    const bool error = r.isError();
    const bool finished = r.isFinal();
    if (error) m_sawError = true;
    if (r.total) {
        m_totalMessages = *r.total;
        m_totalBytes = r.totalBytes;
    }
    m_done = r.handled();
    if (!r.mailbox.empty()) m_mailbox = r.mailbox;
    switch (m_mode) {
    case Mode::Json: {
        // Every line carries the run's counts so far, for scripts.
        nlohmann::json line{{"text", text},         {"longtext", longtext},   {"error", error},
                            {"finished", finished}, {"imported", r.imported}, {"refused", r.refused},
                            {"skipped", r.skipped}, {"deleted", r.deleted}};
        if (finished) {
            line["not_tried"] = r.notTried;
            // Each mailbox's account, those never reached included: its counts add up to its messages.
            if (r.summary) {
                nlohmann::json boxes = nlohmann::json::array();
                for (const MailboxTally& t : r.summary->mailboxes)
                    boxes.push_back({{"mailbox", t.mailbox},       {"imported", t.imported},
                                     {"skipped", t.skipped},       {"refused", t.refused},
                                     {"deleted", t.deleted},       {"not_imported", t.notImported},
                                     {"not_tried", t.notTried}});
                line["mailboxes"] = std::move(boxes);
            }
        }
        // From the count before connecting on: every message ends up in one of the counts.
        if (r.total) line["total"] = *r.total;
        m_out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
        return;
    }
    case Mode::Plain:
        if (error) {
            m_err << text << "\n";
            if (!details.empty()) m_err << details << "\n";
            writeAdvice(r);
            m_err << std::flush;
        } else {
            m_out << text << "\n" << std::flush;
        }
        return;
    case Mode::Live:
        // The running total is what the live line shows; every other report gets a line of its own.
        if (r.kind == ReportKind::MessageStored) {
            drawLive(false);
            return;
        }
        clearLive();
        if (error) {
            m_out << std::flush;
            m_err << text << "\n";
            if (!details.empty()) m_err << details << "\n";
            writeAdvice(r);
            m_err << std::flush;
        } else {
            m_out << text << "\n";
        }
        if (finished) {
            m_out << liveLine() << "\n" << std::flush;
        } else if (m_totalMessages >= 0 || m_done > 0) {
            drawLive(true);
        }
        return;
    }
}

void ProgressDisplay::setAdviceContext(AuthMode authMode, std::string server)
{
    m_authMode = authMode;
    m_server = std::move(server);
}

void ProgressDisplay::writeAdvice(const Report& r)
{
    // The failure's own facts where the run gave them; a report without one is only its text.
    const Diagnosis d = r.error ? diagnose(*r.error) : diagnose(r.text);
    const std::string advice = englishAdvice(d, m_authMode, m_server);
    if (!advice.empty()) m_err << "What to do: " << advice << "\n";
}

void ProgressDisplay::message(std::size_t bytes) { m_doneBytes += static_cast<std::int64_t>(bytes); }

std::string ProgressDisplay::liveLine()
{
    double elapsed = std::chrono::duration<double>(m_clock() - m_start).count();
    std::string line = m_mailbox.empty() ? std::string() : m_mailbox + "  ";
    line += std::to_string(m_done);
    if (m_totalMessages >= 0) line += "/" + std::to_string(m_totalMessages);
    line += " msgs";
    if (m_totalMessages >= 0) {
        // Whole percents, 100 only once every message is done.
        const std::int64_t percent =
            m_totalMessages == 0 ? 100 : std::min<std::int64_t>(100, m_done * 100 / m_totalMessages);
        line += " (" + std::to_string(percent) + "%)";
    }
    line += "  " + megabytes(m_doneBytes);
    if (m_totalBytes >= 0) line += "/" + megabytes(m_totalBytes);
    line += " MB";
    if (elapsed > 0 && m_done > 0) {
        double rate = static_cast<double>(m_done) / elapsed;
        char buf[64];
        std::snprintf(buf, sizeof buf, rate < 10 ? "  %.1f msg/s  %.2f MB/s" : "  %.0f msg/s  %.2f MB/s", rate,
                      static_cast<double>(m_doneBytes) / 1e6 / elapsed);
        line += buf;
        // Time left from the byte rate: message sizes vary far more than their
        // count; from the message rate when there are no bytes to go by.
        if (m_totalBytes > 0 && m_doneBytes > 0 && m_doneBytes <= m_totalBytes) {
            double left = static_cast<double>(m_totalBytes - m_doneBytes) * elapsed / static_cast<double>(m_doneBytes);
            line += "  " + duration(left) + " left";
        } else if (m_totalMessages >= m_done && m_totalBytes <= 0) {
            line += "  " + duration(static_cast<double>(m_totalMessages - m_done) / rate) + " left";
        }
    }
    return line;
}

// Columns a UTF-8 text takes, near enough: one per character.
std::size_t ProgressDisplay::width(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Plain carriage returns and blanks rather than terminal escape sequences, which
// not every Windows console interprets.
void ProgressDisplay::drawLive(bool force)
{
    auto now = m_clock();
    if (!force && m_drawn && now - m_lastDraw < redrawEvery) return;
    m_lastDraw = now;
    std::string line = liveLine();
    std::size_t w = width(line);
    m_out << "\r" << line;
    if (m_drawn && w < m_drawnWidth) m_out << std::string(m_drawnWidth - w, ' ') << "\r" << line;
    m_out << std::flush;
    m_drawn = true;
    m_drawnWidth = w;
}

void ProgressDisplay::clearLive()
{
    if (!m_drawn) return;
    m_out << "\r" << std::string(m_drawnWidth, ' ') << "\r";
    m_drawn = false;
}

} // namespace yantu::cli
