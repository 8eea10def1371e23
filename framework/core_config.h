#pragma once

#include "message_object.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vazodirud {
class FifoStream;
}

namespace vellcore {

// The configuration shared by the host and every module, held by shared
// pointer. `cancelled` is written by the control thread and read by module
// threads (atomic byte); the other values are written and read on the host's
// main thread only (modules copy what they need when they are made).
class core_config {
public:
    // Bounds of a module's wait time, into which every time-out given is
    // clamped. A module sees the cancel flag only between two waits, so a
    // longer wait would hold up shutdown for as long; a wait of 0 would not
    // wait at all and a module on an empty input would spin a core.
    static constexpr std::uint32_t min_timeout_ms = 1;
    static constexpr std::uint32_t max_timeout_ms = 60000;
    static std::uint32_t clamp_timeout(std::uint32_t ms) noexcept;

    core_config() = default;
    core_config(const core_config&) = delete;
    core_config& operator=(const core_config&) = delete;
    virtual ~core_config();

    // Takes the payload's wait_mode and its two time-outs, each clamped into
    // [min_timeout_ms, max_timeout_ms]; null changes nothing.
    void apply(const mobile::config_payload* payload) noexcept;

    // The fifo_config request as a peer wrote it: a payload_len of 0, of 1 to
    // 11 (too short for a payload) or below 0 changes nothing, and so does a
    // block too short for the 12 bytes; else as apply with those 12 bytes,
    // whatever payload_len says past them. Never an error.
    void apply_request(const mobile::message_object& request);

    // Sets the cancel flag, then interrupts the waits of every stream
    // watched (FifoStream::Interrupt), so that a module waiting on one sees
    // the cancel at once rather than after its time-out. Any thread.
    void cancel() noexcept;
    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire) != 0; }

    // Watches a module stream for the cancel: interrupted by it, or at once
    // when the cancel came first. Held weakly, so its owners alone decide
    // its lifetime. Call once the stream is open. Any thread.
    void interrupt_on_cancel(const std::shared_ptr<vazodirud::FifoStream>& stream);

    std::uint32_t wait_mode() const noexcept { return wait_mode_; }
    std::uint32_t fast_timeout_ms() const noexcept { return fast_timeout_ms_; }
    std::uint32_t slow_timeout_ms() const noexcept { return slow_timeout_ms_; }

private:
    std::atomic<std::uint8_t> cancelled_{0};
    std::mutex watched_lock_;
    std::vector<std::weak_ptr<vazodirud::FifoStream>> watched_; // guarded by watched_lock_
    std::uint32_t wait_mode_ = 1;
    std::uint32_t fast_timeout_ms_ = 200;
    std::uint32_t slow_timeout_ms_ = 1000;
};

} // namespace vellcore
