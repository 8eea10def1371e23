#include "core_config.h"

#include <algorithm>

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

} // namespace vellcore
