#pragma once

#include "core_config.h"
#include "message_object.h"

#include <cstdint>
#include <memory>

namespace vellcore {

// A unit of work the host creates, connects, opens and runs on a thread of
// its own. open and connect_streams run on the host's main thread, run and
// close on the module thread; the host never runs both at once for a module.
class core_module {
public:
    // Without a configuration the module waits in steps of 10 ms and is
    // never cancelled.
    static constexpr std::uint32_t unconfigured_timeout_ms = 10;

    // The wait time is taken from the configuration here, once: later
    // set-configuration requests do not change it.
    core_module(std::int32_t module_type, std::shared_ptr<core_config> config);
    core_module(const core_module&) = delete;
    core_module& operator=(const core_module&) = delete;
    virtual ~core_module();

    // request views the request block and is valid until the call returns;
    // reply starts empty and is set to the message to send back. Errors are
    // thrown as smart::module_error.
    virtual void open(const mobile::message_ptr& request, mobile::message_ptr& reply) = 0;
    virtual void connect_streams(const mobile::message_ptr& request, mobile::message_ptr& reply) = 0;
    virtual void run() = 0;
    virtual void close() = 0;

    // Whether the processes that fed and read the module are gone, asked of
    // the holding locks of its streams (cheap, no stream lock taken).
    // streams_held_by_others: some other holder has one of its streams now.
    // peers_gone: one had them once (at connect, at a later look, or by a
    // block it fed) and none holds either now, so nobody can feed or read
    // the module any more. Both false for a module without streams. Any
    // thread, but not while a connect replaces the streams.
    virtual bool streams_held_by_others() const { return false; }
    virtual bool peers_gone() { return false; }

    std::int32_t module_type() const noexcept { return module_type_; }
    const std::shared_ptr<core_config>& config() const noexcept { return config_; }
    std::uint32_t wait_mode() const noexcept { return wait_mode_; }
    std::uint32_t timeout_ms() const noexcept { return timeout_ms_; }
    bool is_cancelled() const noexcept { return config_ && config_->is_cancelled(); }

private:
    std::int32_t module_type_;
    std::shared_ptr<core_config> config_;
    std::uint32_t wait_mode_ = 1;
    std::uint32_t timeout_ms_ = unconfigured_timeout_ms;
};

using module_ptr = std::shared_ptr<core_module>;

} // namespace vellcore
