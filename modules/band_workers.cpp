/*
 * The owner and the threads claim bands of the open job from next_band_ under lock_, run each with
 * the lock released, and count them in finished_; finish claims whatever is left, then sleeps on
 * done_ until finished_ reaches bands_.
 */
#include "band_workers.h"

namespace vellcore {

band_workers::~band_workers() {
    stop();
}

void band_workers::start(int count) {
    stop();
    try {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back(&band_workers::serve, this);
    } catch (...) {
        stop();
        throw;
    }
}

void band_workers::stop() noexcept {
    finish();
    if (threads_.empty())
        return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
    const std::lock_guard<std::mutex> hold(lock_);
    // Reset so that the threads of a later start wait for work instead of leaving at once.
    stopping_ = false;
}

void band_workers::begin(const job& work, int bands) {
    finish();
    {
        const std::lock_guard<std::mutex> hold(lock_);
        work_ = &work;
        bands_ = bands;
        next_band_ = 0;
        finished_ = 0;
    }
    open_ = true;
    if (!threads_.empty())
        wake_.notify_all();
}

void band_workers::finish() noexcept {
    if (!open_)
        return;
    std::unique_lock<std::mutex> hold(lock_);
    while (run_one_band(hold)) {
    }
    // With zero bands, finished_ and bands_ are both 0, so the wait returns at once.
    done_.wait(hold, [this] { return finished_ == bands_; });
    work_ = nullptr;
    bands_ = next_band_ = finished_ = 0;
    open_ = false;
}

bool band_workers::run_one_band(std::unique_lock<std::mutex>& hold) {
    if (next_band_ >= bands_)
        return false;
    const int band = next_band_++;
    const job* work = work_;
    hold.unlock();
    (*work)(band);
    hold.lock();
    if (++finished_ == bands_)
        done_.notify_all();
    return true;
}

void band_workers::serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // Once finish sets bands_ back to 0 the predicate is false, so threads sleep between jobs.
        wake_.wait(hold, [this] { return stopping_ || next_band_ < bands_; });
        if (stopping_)
            return;
        run_one_band(hold);
    }
}

} // namespace vellcore
