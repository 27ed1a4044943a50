#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/import/run.h"
#include "core/import/unpacked.h"
#include "core/paths.h"

namespace yantu {

// Where the walk is in the survey's walk order, so that the next mailboxes are
// made ready while the messages before them go out: about two pipelines'
// worth ahead, no round trip between mailboxes on a long link however few
// messages each holds.
class MailboxLookAhead {
public:
    static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

    explicit MailboxLookAhead(const TreeSurvey& survey) : m_order(survey.walkOrder) {}

    // The walk came to the mailbox of `path`: its place in the order, if found there.
    std::size_t enter(const std::string& path)
    {
        m_here = m_walkAt < m_order.size() && m_order[m_walkAt].path == path ? m_walkAt++ : kNowhere;
        m_leftInFile = m_here != kNowhere ? m_order[m_here].messages : -1;
        return m_here;
    }

    // One more message of the current file was read.
    void messageRead()
    {
        if (m_leftInFile > 0) --m_leftInFile;
    }

    // Gives the session the mailboxes that come within reach, each once, in order.
    void prepare(const ImportSession& session, const std::string& folder)
    {
        if (!session.prepareMailbox || m_here == kNowhere || m_leftInFile < 0) return;
        const auto within = static_cast<std::int64_t>(2 * session.prepareWithin());
        std::int64_t before = m_leftInFile; // messages that go out before those of the mailbox at next
        for (std::size_t next = m_here + 1; next < m_order.size() && before < within; ++next) {
            if (m_prepared == kNowhere || next > m_prepared) {
                if (!session.prepareMailbox(mailboxName(folder, m_order[next].path))) return;
                m_prepared = next;
            }
            before += m_order[next].messages;
        }
    }

private:
    const std::vector<TreeSurvey::Mailbox>& m_order;
    std::size_t m_walkAt = 0;          // the next mailbox of the order
    std::size_t m_here = kNowhere;     // the current one, if found there
    std::int64_t m_leftInFile = -1;    // messages of the current file still to read; -1: not known
    std::size_t m_prepared = kNowhere; // the last one made ready ahead
};

} // namespace yantu
