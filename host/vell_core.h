#pragma once

// The worker host: three channel streams named after the channel, the ready
// event, the request loop on the calling thread, a control thread for stop,
// abort, pause, resume and the process watch, and the modules with their
// threads.
//
// Threads: the main thread builds the host, runs ServeRequests (every request
// handler) and the shutdown; the control thread runs ControlLoop; every
// started module runs ModuleThreadMain on a thread of its own. The registry
// and the thread map are touched by the main thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace vazodirud {
class FifoStream;
class SysEvent;
} // namespace vazodirud

namespace mobile {
class message_object;
struct fifo_message_header;
} // namespace mobile

namespace vellcore {
class core_config;
class core_module;
} // namespace vellcore

#include "module_error.h"

// A channel stream that could not be opened: the stream's own error, as it
// gave it, and the system's reason in words when it gave one.
class channel_stream_error : public smart::module_error {
public:
    channel_stream_error(const smart::module_error& error, std::string cause)
        : smart::module_error(error), cause_(std::move(cause)) {}
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

class VellCore {
public:
    static constexpr std::uint32_t kIdleWatchAfterMs = 60000;
    static constexpr std::uint32_t kControlWaitMs = 2000;
    static constexpr std::uint32_t kStartupDelayMs = 1000;
    static constexpr std::uint32_t kAbandonedSweepMs = 1000;

    // Opens "-re", "-se" and "-ctl" (each stream_size bytes, 512 slots) after
    // a pause of startup_delay_ms, then creates and sets the ready event.
    // Throws channel_stream_error when a stream cannot be opened; the ready
    // event then does not exist.
    VellCore(const std::string& channel_name, std::uint32_t stream_size,
             std::uint32_t startup_delay_ms = kStartupDelayMs);
    virtual ~VellCore();
    VellCore(const VellCore&) = delete;
    VellCore& operator=(const VellCore&) = delete;

    void SetWatchProcess(const std::string& name, std::uint32_t id);
    void StartControlThread();
    // Ends the control thread and joins it at once; a no-op when none runs.
    void StopControlThread();
    // The request loop; returns once a stop or an abort has come, or an
    // exception not derived from std::exception reached it.
    void ServeRequests();
    // Cancels the configuration, then joins and drops every module thread.
    void ShutdownModules();

    // Handles one request lying in a block of block_size bytes. Replies go to
    // "-re". Throws a bool only while the worker stops.
    void DispatchRequest(const unsigned char* block, std::uint32_t block_size);

    // Set the flag and cancel the configuration. A set flag is final: the
    // waits of the request loop, the reply reservation and the control
    // thread end at once from then on, a paused request loop goes on, and
    // no pause holds it again. Any thread.
    void SetStop(std::uint8_t value);
    void SetAbort();
    // What a stop message does, for a stop that comes from outside the
    // channel (a termination signal).
    void RequestStop();
    bool Stopping() const { return stop_flag.load() != 0 || abort_flag.load() != 0; }
    std::string WatchProcessName() const { return watch_name; }
    std::uint32_t WatchProcessId() const { return watch_id; }
    std::shared_ptr<vazodirud::FifoStream> ControlStream() const { return control_stream; }
    std::shared_ptr<vazodirud::FifoStream> ReplyStream() const { return reply_stream; }
    std::shared_ptr<vazodirud::FifoStream> RequestStream() const { return request_stream; }
    bool Paused();
    std::size_t ModuleCount() const { return module_registry.size(); }
    std::size_t RunningModuleCount() const { return module_threads.size(); }

    // Longest error text a reply carries; longer ones are cut.
    std::uint32_t MaxErrorText() const;

private:
    struct registered_module {
        std::uint32_t handle;
        std::shared_ptr<vellcore::core_module> module;
    };

    // A zero-filled reply block of size bytes on "-re" whose header carries
    // type and reply_tag. Throws a bool once a stop or an abort has come.
    std::shared_ptr<mobile::message_object> ReserveReply(std::int32_t size, std::uint32_t type,
                                                         std::uint32_t reply_tag);
    // Reserves, fills and commits one reply; a fill that throws gives the
    // reservation back, so the next reply can be had.
    void SendReply(std::int32_t size, std::uint32_t type, std::uint32_t reply_tag,
                   const std::function<void(mobile::message_object&)>& fill);
    void SendError(const std::string& text, const mobile::fifo_message_header& request);

    void HandleRequest(const std::shared_ptr<mobile::message_object>& request);
    void CreateModule(const std::shared_ptr<mobile::message_object>& request);
    void WaitForModule(const std::shared_ptr<vellcore::core_module>& module);
    std::shared_ptr<vellcore::core_module> FindModule(std::int32_t module_type, std::uint32_t module_handle) const;
    void RemoveModule(const std::shared_ptr<vellcore::core_module>& module);
    // Drops the modules whose threads a wait joined; with final, ends and
    // joins every module thread first. True when there was no module thread
    // to reap, or when both maps end empty (nobody uses the result).
    bool ReapModuleThreads(bool final);
    // Drops, at most once per kAbandonedSweepMs, the modules nobody can use
    // any more: a started one once its thread has ended with its peers gone
    // (core_module::peers_gone), and one never started once no other
    // process holds its streams nor any channel stream, so no peer is left
    // that could still connect, open or start it. A later request naming a
    // dropped module is met as one naming no module.
    void DropAbandonedModules();
    bool ChannelHeldByOthers() const;
    // After modules were dropped while serving: their memory goes back.
    void ModulesDropped();
    std::uint32_t NextHandle();

    void ControlLoop();
    // The part of a stop or an abort after its flag is set.
    void WakeForStop();
    void WaitWhilePaused();
    void PauseRequests();
    void ResumeRequests();
    static void ModuleThreadMain(vellcore::core_module* module);

    std::string channel_name;
    std::uint32_t stream_size;
    std::uint32_t wait_quantum = 200;
    std::shared_ptr<vazodirud::FifoStream> reply_stream;
    std::shared_ptr<vazodirud::FifoStream> request_stream;
    std::shared_ptr<vazodirud::FifoStream> control_stream;
    std::unique_ptr<vazodirud::SysEvent> ready_event;
    // Written by the control thread, read by the main thread.
    std::atomic<std::uint8_t> stop_flag{0};
    std::atomic<std::uint8_t> abort_flag{0};
    // Tells the control thread to end at shutdown; written by the main thread.
    std::atomic<std::uint8_t> control_exit{0};
    std::multimap<std::int32_t, registered_module> module_registry;
    std::map<std::shared_ptr<vellcore::core_module>, std::unique_ptr<boost::thread>> module_threads;
    std::shared_ptr<vellcore::core_config> config;
    std::string watch_name;
    std::uint32_t watch_id = 0;
    // Handles are counted, never reused while the worker runs; 0 is no module.
    std::uint32_t last_handle = 0;
    std::uint8_t paused = 0; // guarded by pause_mutex
    boost::mutex pause_mutex;
    boost::condition_variable resume_condition;
    std::unique_ptr<boost::thread> control_thread;
    std::chrono::steady_clock::time_point next_sweep{}; // main thread only
};
