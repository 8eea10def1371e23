/*
 * Fixes a module's wait mode and per-step timeout when it is built.
 */
#include "core_module.h"

#include <utility>

namespace vellcore {

core_module::core_module(std::int32_t module_type, std::shared_ptr<core_config> config)
    : module_type_(module_type), config_(std::move(config)) {
    if (config_) {
        wait_mode_ = config_->wait_mode();
        // Mode 1 takes the fast timeout, any other mode the slow one.
        timeout_ms_ = wait_mode_ == 1 ? config_->fast_timeout_ms() : config_->slow_timeout_ms();
    }
}

core_module::~core_module() = default;

} // namespace vellcore
