/*
 * Starts a worker on a channel of its own and keeps it for attached jobs, and sums up samples as a
 * median with quartiles. The constructor opens the channel and prepares it before starting the
 * worker, then waits for the worker's ready. The destructor stops the worker through the same
 * client.
 */
#include "bench_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {
constexpr std::uint32_t kReadyMs = 15000;
constexpr std::uint32_t kReplyMs = 20000;
} // namespace

// Takes the sample by value, so the caller's vector stays unsorted. With n = 8 it gives v[4] as
// the median, v[2] as low and v[5] as high.
spread spread_of(std::vector<double> v) {
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {v[n / 2], v[n / 4], v[n - 1 - n / 4]};
}

standing_worker::standing_worker(const std::string& worker_path, const std::string& channel,
                                 const std::string& env_assignment)
    : channel_(channel) {
    std::string error;
    if (!client_.open(channel, kChannelSize, error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return;
    }
    client_.prepare_for_new_worker();
    const std::string name = env_assignment.substr(0, env_assignment.find('='));
    // The variable is set only while the worker is started, so the child inherits it and this
    // process drops it again afterwards.
    if (!env_assignment.empty())
        ::setenv(name.c_str(), env_assignment.substr(name.size() + 1).c_str(), 1);
    ok_ = worker_.start(worker_path, {worker_path, "x", channel, std::to_string(kChannelSize)}, error, "",
                        "/dev/null");
    if (!env_assignment.empty())
        ::unsetenv(name.c_str());
    // The readiness wait also checks that the worker is still running, so a worker that dies early
    // ends the wait with an error.
    ok_ = ok_ && client_.wait_ready(kReadyMs, [&] { return worker_.running(); }, error);
    if (!ok_)
        std::fprintf(stderr, "bench: %s\n", error.c_str());
}

standing_worker::~standing_worker() {
    std::string error;
    if (worker_.running())
        client_.send_control(mobile::fifo_stop, 2000, error);
    worker_.wait_exit(10000);
}

// A config call that gets a reply means the worker's request loop has gone round once.
bool standing_worker::answer_one_request() {
    const mobile::config_payload defaults{1, 200, 1000};
    vctl::reply_message reply;
    std::string error;
    if (client_.call(mobile::fifo_config, 0, 0, 0, &defaults, sizeof defaults, reply, kReplyMs, error))
        return true;
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
}

} // namespace bench
