#pragma once
#include <atomic>
#include <memory>

namespace yantu {

// A one-shot "done" signal: fired from one thread, polled without blocking from another.
class CancellationToken {
public:
    void fire() noexcept { m_fired.store(true, std::memory_order_release); }
    bool fired() const noexcept { return m_fired.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_fired{false};
};

using CancellationTokenPtr = std::shared_ptr<CancellationToken>;

} // namespace yantu
