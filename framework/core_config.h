#pragma once

#include "message_object.h"

#include <atomic>
#include <cstdint>

namespace vellcore {

// The configuration shared by the host and every module, held by shared
// pointer. `cancelled` is written by the control thread and read by module
// threads (atomic byte); the other values are written and read on the host's
// main thread only (modules copy what they need when they are made).
class core_config {
public:
    // Largest wait time a set-configuration request may give: a module sees
    // the cancel flag only between two waits, so a longer one would hold up
    // shutdown for as long.
    static constexpr std::uint32_t max_timeout_ms = 60000;

    core_config() = default;
    core_config(const core_config&) = delete;
    core_config& operator=(const core_config&) = delete;
    virtual ~core_config();

    // Takes the payload's three values; null changes nothing.
    void apply(const mobile::config_payload* payload) noexcept;

    // The fifo_config request as a peer wrote it: no payload changes nothing;
    // a payload shorter than 12 bytes or past its block, or a time-out above
    // max_timeout_ms, throws smart::module_error and changes nothing.
    void apply_request(const mobile::message_object& request);

    void cancel() noexcept { cancelled_.store(1, std::memory_order_release); }
    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire) != 0; }

    std::uint32_t wait_mode() const noexcept { return wait_mode_; }
    std::uint32_t fast_timeout_ms() const noexcept { return fast_timeout_ms_; }
    std::uint32_t slow_timeout_ms() const noexcept { return slow_timeout_ms_; }

private:
    std::atomic<std::uint8_t> cancelled_{0};
    std::uint32_t wait_mode_ = 1;
    std::uint32_t fast_timeout_ms_ = 200;
    std::uint32_t slow_timeout_ms_ = 1000;
};

} // namespace vellcore
