#include "vell_core.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core_config.h"
#include "core_module.h"
#include "fifo_stream.h"
#include "kernel_objects.h"
#include "host_messages.h"
#include "process_enumerator.h"
#include "module_error.h"
#include "sys_event.h"
#include "virtual_memory.h"

namespace {

constexpr std::uint32_t kReplyWaitMs = 1000;
// Shortest pause after a take that came back empty at once.
constexpr std::uint32_t kEmptyTakePauseMs = 20;

// Milliseconds since start, at most limit; after an empty take that did not
// wait, pauses a little first so that the loop does not spin.
std::uint32_t ms_since(std::chrono::steady_clock::time_point start, std::uint32_t limit) {
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    if (elapsed() < kEmptyTakePauseMs)
        boost::this_thread::sleep(boost::posix_time::milliseconds(kEmptyTakePauseMs));
    return static_cast<std::uint32_t>(std::min<long long>(elapsed(), limit));
}

std::shared_ptr<vazodirud::FifoStream> open_channel_stream(const std::string& name, std::uint32_t size) {
    auto stream = std::make_shared<vazodirud::FifoStream>(name, true);
    const auto cause = [&] { return platform::describe_object_error(stream->OpenError()); };
    try {
        if (stream->OpenShared(size, vazodirud::kFifoInitialSlots))
            return stream;
    } catch (const smart::module_error& e) {
        // The stream's memory error goes on as it is; the reason rides beside it.
        throw channel_stream_error(e, cause());
    }
    throw channel_stream_error(smart::module_error("vellcore", ("cannot open channel stream " + name).c_str()), cause());
}

} // namespace

VellCore::VellCore(const std::string& channel, std::uint32_t size, std::uint32_t startup_delay_ms)
    : channel_name(channel), stream_size(size), config(std::make_shared<vellcore::core_config>()) {
    boost::this_thread::sleep(boost::posix_time::milliseconds(startup_delay_ms));
    reply_stream = open_channel_stream(channel_name + "-re", stream_size);
    request_stream = open_channel_stream(channel_name + "-se", stream_size);
    control_stream = open_channel_stream(channel_name + "-ctl", stream_size);
    ready_event = std::make_unique<vazodirud::SysEvent>((channel_name + "_vellcore_ok").c_str());
    if (ready_event->Set() == 0)
        throw smart::module_error("vellcore", "cannot set the ready event");
}

VellCore::~VellCore() {
    // Also when the caller skipped the shutdown: no thread may outlive us.
    StopControlThread();
    ShutdownModules();
    ready_event.reset();
}

void VellCore::SetWatchProcess(const std::string& name, std::uint32_t id) {
    watch_name = name;
    watch_id = id;
}

void VellCore::SetStop(std::uint8_t value) {
    stop_flag.store(value);
    config->cancel();
    if (Stopping())
        WakeForStop();
}

void VellCore::RequestStop() {
    SetStop(1);
}

void VellCore::SetAbort() {
    abort_flag.store(1);
    config->cancel();
    WakeForStop();
}

// The flag is stored before the streams are interrupted and before the
// pause mutex is taken, so a wait that ends here, and a pause or a paused
// loop that takes the mutex after us, sees it.
void VellCore::WakeForStop() {
    request_stream->Interrupt();
    reply_stream->Interrupt();
    control_stream->Interrupt();
    ResumeRequests();
}

bool VellCore::Paused() {
    boost::unique_lock<boost::mutex> lock(pause_mutex);
    return paused != 0;
}

std::uint32_t VellCore::MaxErrorText() const {
    // Half the stream leaves room for the heap's bookkeeping and for other
    // replies the controller has not taken yet.
    std::uint32_t limit = std::min<std::uint32_t>(reply_stream->MaxReserveSize(), stream_size / 2);
    return limit > mobile::header_size + 1 ? limit - mobile::header_size : 1;
}

std::uint32_t VellCore::NextHandle() {
    if (++last_handle == 0)
        ++last_handle;
    return last_handle;
}

void VellCore::StartControlThread() {
    if (control_thread)
        return;
    control_thread = std::make_unique<boost::thread>([this] { ControlLoop(); });
}

void VellCore::StopControlThread() {
    if (!control_thread)
        return;
    control_exit.store(1);
    control_stream->Interrupt();
    control_thread->join();
    control_thread.reset();
}

void VellCore::PauseRequests() {
    boost::unique_lock<boost::mutex> lock(pause_mutex);
    // A stop is final: nothing parks the request loop once it has come.
    if (Stopping())
        return;
    paused = 1;
}

void VellCore::ResumeRequests() {
    boost::unique_lock<boost::mutex> lock(pause_mutex);
    paused = 0;
    resume_condition.notify_all();
}

void VellCore::WaitWhilePaused() {
    boost::unique_lock<boost::mutex> lock(pause_mutex);
    while (paused != 0 && !Stopping())
        resume_condition.wait(lock);
}

void VellCore::ControlLoop() {
    std::shared_ptr<vazodirud::FifoStream> stream = ControlStream();
    const std::string name = watch_name;
    const std::uint32_t id = watch_id;
    // Saturates at the watch threshold: once due, the watch stays due.
    std::uint32_t idle_ms = 0;
    bool done = false;
    std::uint32_t index = 0;
    try {
        for (;;) {
            if (!name.empty() && id != 0 && idle_ms >= kIdleWatchAfterMs &&
                !is_process_running(name.c_str(), id)) {
                SetAbort();
                break;
            }
            // A stop that came from a signal ends this thread as well.
            if (done || Stopping() || control_exit.load() != 0)
                break;
            const auto asked = std::chrono::steady_clock::now();
            unsigned char* block = stream->Take(kControlWaitMs, index, mobile::control_tag);
            if (block == nullptr && (Stopping() || control_exit.load() != 0))
                continue;
            if (block == nullptr) {
                // Idle time is time: a take that returns at once (a stream
                // just reset, or ended by a peer) must neither spin nor make
                // the watch due early.
                idle_ms = std::min(idle_ms + ms_since(asked, kControlWaitMs), kIdleWatchAfterMs);
                continue;
            }
            const std::uint32_t type = copy_header(block, stream->BlockSize(block)).type;
            switch (type) {
            case mobile::fifo_stop:
                SetStop(1);
                done = true;
                break;
            case mobile::fifo_abort:
                SetAbort();
                done = true;
                break;
            case mobile::fifo_pause:
                PauseRequests();
                break;
            case mobile::fifo_resume:
                ResumeRequests();
                break;
            default:
                break;
            }
            stream->Release(index);
        }
    } catch (...) {
        // Nothing here should throw; should it, the worker must not hang.
        SetAbort();
    }
    ResumeRequests();
}

void VellCore::ServeRequests() {
    std::uint32_t index = 0;
    try {
        for (;;) {
            WaitWhilePaused();
            const auto asked = std::chrono::steady_clock::now();
            unsigned char* block = request_stream->Take(5 * wait_quantum, index, mobile::request_tag);
            if (block != nullptr) {
                struct release_slot {
                    vazodirud::FifoStream& stream;
                    std::uint32_t index;
                    ~release_slot() { stream.Release(index); }
                } release{*request_stream, index};
                DispatchRequest(block, request_stream->BlockSize(block));
            } else if (!Stopping()) {
                ms_since(asked, 5 * wait_quantum);
            }
            if (Stopping())
                break;
            if (!module_registry.empty() && !module_threads.empty())
                ReapModuleThreads(false);
            if (!module_registry.empty())
                DropAbandonedModules();
        }
    } catch (...) {
        // A stopping reply reservation (a bool) or a foreign exception ends
        // the loop; the shutdown follows as usual.
    }
}

std::shared_ptr<mobile::message_object> VellCore::ReserveReply(std::int32_t size, std::uint32_t type,
                                                               std::uint32_t reply_tag) {
    for (;;) {
        if (Stopping())
            throw static_cast<bool>(stop_flag.load() != 0);
        vazodirud::FifoReserveError why = vazodirud::FifoReserveError::None;
        unsigned char* block = reply_stream->Reserve(kReplyWaitMs, size, why);
        if (block != nullptr) {
            try {
                auto reply = std::make_shared<mobile::message_object>(block, size);
                reply->clear_as_reply(type, reply_tag);
                return reply;
            } catch (...) {
                reply_stream->CancelReservation();
                throw;
            }
        }
        // Only a lack of room passes with time; anything else never will.
        if (why != vazodirud::FifoReserveError::NoRoom)
            throw smart::module_error("vellcore", "reply does not fit the reply stream");
    }
}

void VellCore::SendReply(std::int32_t size, std::uint32_t type, std::uint32_t reply_tag,
                         const std::function<void(mobile::message_object&)>& fill) {
    std::shared_ptr<mobile::message_object> reply = ReserveReply(size, type, reply_tag);
    try {
        fill(*reply);
    } catch (...) {
        reply_stream->CancelReservation();
        throw;
    }
    reply_stream->Commit(static_cast<std::int32_t>(reply_tag));
}

void VellCore::ModuleThreadMain(vellcore::core_module* module) {
    if (module == nullptr)
        return;
    try {
        module->run();
        module->close();
    } catch (...) {
        // A failing module ends its output stream itself; nobody waits for
        // its exception.
    }
}

std::shared_ptr<vellcore::core_module> VellCore::FindModule(std::int32_t module_type,
                                                            std::uint32_t module_handle) const {
    if (module_handle == 0)
        return nullptr;
    auto range = module_registry.equal_range(module_type);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.module && it->second.handle == module_handle)
            return it->second.module;
    return nullptr;
}

void VellCore::RemoveModule(const std::shared_ptr<vellcore::core_module>& module) {
    if (!module)
        return;
    for (auto it = module_registry.begin(); it != module_registry.end(); ++it) {
        if (it->second.module == module) {
            module_registry.erase(it);
            return;
        }
    }
}

bool VellCore::ReapModuleThreads(bool final) {
    if (module_threads.empty())
        return true;
    bool dropped = false;
    for (auto it = module_threads.begin(); it != module_threads.end();) {
        if (!it->second->joinable()) {
            RemoveModule(it->first);
            it = module_threads.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (dropped && !final)
        ModulesDropped();
    if (final) {
        for (auto it = module_threads.begin(); it != module_threads.end();) {
            if (it->second->joinable()) {
                it->second->interrupt();
                it->second->join();
            }
            RemoveModule(it->first);
            it = module_threads.erase(it);
        }
    }
    return module_registry.empty() && module_threads.empty();
}

void VellCore::DropAbandonedModules() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_sweep)
        return;
    next_sweep = now + std::chrono::milliseconds(kAbandonedSweepMs);
    bool dropped = false;
    // A thread whose run is still going ends by itself once it sees its
    // peers gone; only an ended one is joined here, without waiting.
    for (auto it = module_threads.begin(); it != module_threads.end();) {
        boost::thread& thread = *it->second;
        if (thread.joinable() && it->first->peers_gone() && thread.timed_join(boost::posix_time::milliseconds(0))) {
            RemoveModule(it->first);
            it = module_threads.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (!ChannelHeldByOthers()) {
        for (auto it = module_registry.begin(); it != module_registry.end();) {
            const vellcore::module_ptr& module = it->second.module;
            if (module && module_threads.count(module) == 0 && !module->streams_held_by_others()) {
                it = module_registry.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
    }
    if (dropped)
        ModulesDropped();
}

void VellCore::ModulesDropped() {
    // An encoder's buffers are large and freed all at once; without this
    // the heap would keep them for a job that may never come.
    platform::release_free_heap_memory();
}

bool VellCore::ChannelHeldByOthers() const {
    return request_stream->HeldByOthers() || reply_stream->HeldByOthers() || control_stream->HeldByOthers();
}

void VellCore::ShutdownModules() {
    // A module still waiting for input only ends once its waits see the
    // cancel flag; joining before cancelling could wait for ever.
    config->cancel();
    ReapModuleThreads(true);
}
