#pragma once
// A few threads that share the bands of one job at a time. The owner begins
// a job and later finishes it; between the two it may do other work while
// the threads convert. At the finish the owner takes every band no thread
// has claimed yet, so a job completes even when the threads get no core
// (or none run), and then waits for the bands under way.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vellcore {

class band_workers {
public:
    using job = std::function<void(int band)>;

    band_workers() = default;
    // Finishes an open job, then stops and joins the threads.
    ~band_workers();
    band_workers(const band_workers&) = delete;
    band_workers& operator=(const band_workers&) = delete;

    // Makes count threads, after stopping those of an earlier start.
    // Throws std::system_error when a thread cannot be made; the ones made
    // are stopped again.
    void start(int count);
    // Finishes an open job, wakes and joins the threads; nothing when none
    // run. Never throws.
    void stop() noexcept;
    int threads() const noexcept { return static_cast<int>(threads_.size()); }

    // Opens a job: work(b) is to run once for every band b in [0, bands).
    // Returns at once; the threads start on it. work must not throw and
    // must stay valid until finish returns. A job still open is finished
    // first.
    void begin(const job& work, int bands);
    // Runs the bands not claimed yet on this thread, waits for the others,
    // and closes the job. Nothing when no job is open.
    void finish() noexcept;
    bool job_open() const noexcept { return open_; }

    // begin, finish, start and stop are called from one thread (the
    // owner's), never at once.

private:
    void serve();
    // Claims and runs one band with lock_ held by hold; false when none is
    // left to claim.
    bool run_one_band(std::unique_lock<std::mutex>& hold);

    std::vector<std::thread> threads_;
    bool open_ = false; // owner thread only
    std::mutex lock_;
    std::condition_variable wake_; // bands to claim, or stopping
    std::condition_variable done_; // the last band of a job finished
    const job* work_ = nullptr;    // guarded by lock_; valid while a job is open
    int bands_ = 0;                // guarded by lock_; bands of the open job
    int next_band_ = 0;            // guarded by lock_; first band not claimed
    int finished_ = 0;             // guarded by lock_; bands run to their end
    bool stopping_ = false;        // guarded by lock_
};

} // namespace vellcore
