#include "core_config.h"

#include "module_error.h"

namespace vellcore {

core_config::~core_config() = default;

void core_config::apply(const mobile::config_payload* payload) noexcept {
    if (!payload)
        return;
    wait_mode_ = payload->wait_mode;
    fast_timeout_ms_ = payload->fast_timeout_ms;
    slow_timeout_ms_ = payload->slow_timeout_ms;
}

void core_config::apply_request(const mobile::message_object& request) {
    const auto payload = mobile::read_config_payload(request);
    if (!payload)
        return;
    if (payload->fast_timeout_ms > max_timeout_ms || payload->slow_timeout_ms > max_timeout_ms)
        throw smart::module_error("vellcore", "config timeout out of range");
    apply(&*payload);
}

} // namespace vellcore
