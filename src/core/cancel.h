#pragma once
#include <atomic>
#include <chrono>
#include <memory>

namespace yantu {

// A one-shot "done" signal: fired from one thread (or a signal handler: firing
// is one atomic store), polled without blocking from another.
class CancellationToken {
public:
    CancellationToken() = default;
    // Fired as well once parent is: a part of the run that can also be stopped on its own.
    explicit CancellationToken(std::shared_ptr<const CancellationToken> parent) : m_parent(std::move(parent)) {}

    void fire() noexcept { m_fired.store(true, std::memory_order_release); }
    bool fired() const noexcept
    {
        return m_fired.load(std::memory_order_acquire) || (m_parent && m_parent->fired());
    }

private:
    const std::shared_ptr<const CancellationToken> m_parent;
    std::atomic<bool> m_fired{false};
};

using CancellationTokenPtr = std::shared_ptr<CancellationToken>;

// Sleeps for `wait`, or less once `token` (may be null) fires: it is looked at
// every few milliseconds, since a signal handler cannot wake a condition variable.
// True when the whole wait passed.
bool sleepUnlessCancelled(std::chrono::milliseconds wait, const CancellationToken* token);

} // namespace yantu
