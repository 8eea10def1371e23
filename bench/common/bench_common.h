#pragma once
// Shared by the benches that drive the real worker.

#include <string>
#include <vector>

#include "channel_client.h"
#include "worker_process.h"

namespace bench {

// The median of a sample and its first and third quartiles.
struct spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

spread spread_of(std::vector<double> v);

// A worker started on a channel of its own, for jobs that attach to it;
// stopped when this goes. env_assignment ("NAME=value", or empty) is put in
// the worker's environment only.
class standing_worker {
public:
    standing_worker(const std::string& worker_path, const std::string& channel,
                    const std::string& env_assignment = "");
    ~standing_worker();
    standing_worker(const standing_worker&) = delete;
    standing_worker& operator=(const standing_worker&) = delete;

    bool ok() const { return ok_; }
    bool running() { return worker_.running(); }
    const std::string& channel() const { return channel_; }
    int pid() const { return worker_.pid(); }

    // One request answered: the worker's request loop has gone round once
    // since whatever came before (after a job's wait, the turn that drops
    // that job's module). False with a message on standard error.
    bool answer_one_request();

private:
    static constexpr std::uint32_t kChannelSize = 1u << 20;
    std::string channel_;
    vctl::channel_client client_;
    vctl::worker_process worker_;
    bool ok_ = false;
};

} // namespace bench
