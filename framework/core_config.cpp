#include "core_config.h"

#include <algorithm>

#include "fifo_stream.h"

namespace vellcore {

core_config::~core_config() = default;

std::uint32_t core_config::clamp_timeout(std::uint32_t ms) noexcept {
    return std::clamp(ms, min_timeout_ms, max_timeout_ms);
}

void core_config::apply(const mobile::config_payload* payload) noexcept {
    if (!payload)
        return;
    wait_mode_ = payload->wait_mode;
    fast_timeout_ms_ = clamp_timeout(payload->fast_timeout_ms);
    slow_timeout_ms_ = clamp_timeout(payload->slow_timeout_ms);
}

void core_config::apply_request(const mobile::message_object& request) {
    const auto payload = mobile::read_config_payload(request);
    if (payload)
        apply(&*payload);
}

void core_config::cancel() noexcept {
    cancelled_.store(1, std::memory_order_release);
    try {
        const std::lock_guard<std::mutex> lock(watched_lock_);
        for (const std::weak_ptr<vazodirud::FifoStream>& watched : watched_)
            if (const std::shared_ptr<vazodirud::FifoStream> stream = watched.lock())
                stream->Interrupt();
    } catch (...) {
        // A mutex the system will not lock leaves the waits to their
        // time-outs, after which they see the flag all the same.
    }
}

void core_config::interrupt_on_cancel(const std::shared_ptr<vazodirud::FifoStream>& stream) {
    if (!stream)
        return;
    const std::lock_guard<std::mutex> lock(watched_lock_);
    // The flag is read under the lock that cancel takes after setting it,
    // so a stream added at the same time is interrupted by one or the other.
    if (is_cancelled()) {
        stream->Interrupt();
        return;
    }
    watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                  [](const std::weak_ptr<vazodirud::FifoStream>& w) { return w.expired(); }),
                   watched_.end());
    watched_.push_back(stream);
}

} // namespace vellcore
