#include "command_line.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "kernel_objects.h"
#include "process_enumerator.h"
#include "termination_signals.h"
#include "vell_core.h"
#include "virtual_memory.h"

namespace {

// Long enough for a killed process's holds to clear; only a worker stopped
// by a signal whose watched controller is gone waits, and only while
// something it closed is still held.
constexpr std::uint32_t kDeadControllerGraceMs = 1000;

// Whole decimal text, no sign, within [low, high].
bool parse_number(const char* text, std::uint64_t low, std::uint64_t high, std::uint32_t& out) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// The control thread's watch is set only for a name and an id.
bool watches_a_process(const worker_arguments& args) { return !args.watch_name.empty() && args.watch_id != 0; }

// Asked after closing, as late as can be, so that a controller killed while
// we closed is seen gone: a controller's main thread, the one that starts
// us, is a zombie once its death signals us. A live controller holds what
// we left and removes it as its last holder: only what nobody holds now is
// removed, at once. A controller gone, a zombie or its id taken by another
// program (the watch's own test) gets the grace for its holds to clear.
void remove_what_a_dead_controller_held(const worker_arguments& args) {
    const bool controller_gone = !is_process_running(args.watch_name.c_str(), args.watch_id);
    platform::remove_objects_left_to_others(controller_gone ? kDeadControllerGraceMs : 0);
}

} // namespace

bool parse_worker_arguments(int argc, const char* const* argv, worker_arguments& out, std::string& error) {
    if (argc < 3 || argv[2][0] == '\0') {
        error = "missing channel name";
        return false;
    }
    out.channel_name = argv[2];
    if (argc < 4) {
        error = "missing stream size";
        return false;
    }
    if (!parse_number(argv[3], kMinStreamSize, kMaxStreamSize, out.stream_size)) {
        error = std::string("bad stream size '") + argv[3] + "': expected a decimal number of bytes from " +
                std::to_string(kMinStreamSize) + " to " + std::to_string(kMaxStreamSize);
        return false;
    }
    if (argc == 5) {
        error = "missing process id after the watched process name";
        return false;
    }
    // Arguments past the process id are not read: a controller may pass
    // more than a worker uses.
    if (argc >= 6) {
        out.watch_name = argv[4];
        if (!parse_number(argv[5], 0, 0xffffffffu, out.watch_id)) {
            error = std::string("bad process id '") + argv[5] + "': expected a decimal number";
            return false;
        }
    }
    return true;
}

int RunWorker(int argc, const char* const* argv) {
    worker_arguments args;
    std::string error;
    if (!parse_worker_arguments(argc, argv, args, error)) {
        std::fprintf(stderr, "vellcore: %s\nusage: vellcore <ignored> <channel> <stream size> [<process name> <process id>]\n",
                     error.c_str());
        return 2;
    }
    // Before any thread: the threads every job starts (the module's, the
    // encoder's) then leave their freed memory where the trim after a job
    // finds it.
    platform::share_one_heap();
    // A stream that cannot grow past a file-size limit is an error the worker
    // reports, and a closed standard error no reason to die.
    platform::ignore_write_signals();
    // A termination signal stops the worker as a stop message would, so its
    // named objects are closed; before the host exists it is kept for later.
    std::mutex host_mutex;
    std::condition_variable stop_arrived;
    VellCore* live_host = nullptr;
    bool stop_asked = false;
    platform::termination_watch termination([&] {
        std::lock_guard<std::mutex> lock(host_mutex);
        stop_asked = true;
        if (live_host)
            live_host->RequestStop();
        stop_arrived.notify_all();
    });
    // The start-up pause, cut short by a signal. The host is built all the
    // same, so the controller sees what it always sees, only sooner.
    {
        std::unique_lock<std::mutex> lock(host_mutex);
        stop_arrived.wait_for(lock, std::chrono::milliseconds(VellCore::kStartupDelayMs), [&] { return stop_asked; });
    }
    std::unique_ptr<VellCore> host;
    try {
        host = std::make_unique<VellCore>(args.channel_name, args.stream_size, 0);
    } catch (const channel_stream_error& e) {
        std::fprintf(stderr, "vellcore: cannot open the channel streams of '%s': %s (%s)\n", args.channel_name.c_str(),
                     e.what(), e.cause().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellcore: cannot open the channel streams of '%s': %s\n", args.channel_name.c_str(),
                     e.what());
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(host_mutex);
        live_host = host.get();
        if (stop_asked)
            host->RequestStop();
    }
    if (watches_a_process(args))
        host->SetWatchProcess(args.watch_name, args.watch_id);
    try {
        host->StartControlThread();
    } catch (const std::exception& e) {
        // Without it no stop could reach the worker: it ends at once, its
        // objects closed.
        std::fprintf(stderr, "vellcore: cannot start the control thread: %s\n", e.what());
        std::lock_guard<std::mutex> lock(host_mutex);
        live_host = nullptr;
        return 1;
    }
    host->ServeRequests();
    host->StopControlThread();
    // A termination signal may be the parent-death signal of a controller
    // killed a moment ago, whose holds on our objects can outlast it while
    // we close them; then nobody would remove them. Only a worker that
    // knows its controller can tell; without one a signal is a plain stop.
    const bool stopped_by_signal = [&] {
        std::lock_guard<std::mutex> lock(host_mutex);
        return stop_asked;
    }();
    const bool may_outlive_controller = stopped_by_signal && watches_a_process(args);
    if (may_outlive_controller)
        platform::remember_objects_left_to_others();
    host->ShutdownModules();
    {
        std::lock_guard<std::mutex> lock(host_mutex);
        live_host = nullptr;
    }
    host.reset();
    if (may_outlive_controller)
        remove_what_a_dead_controller_held(args);
    return 0;
}

int worker_main(int argc, const char* const* argv) {
    if (argc <= 1) {
        std::printf("Error: not enough argc, version 20170517 \r\n");
        return 0;
    }
    if (argc == 2)
        return 0;
    return RunWorker(argc, argv);
}
