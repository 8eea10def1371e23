// Wake-up and lock costs of the kernel-object layer, each beside the plain
// alternative measured in the same run:
//   - a round trip between two processes over two named events (set one,
//     wait on the other), median, beside one over two pipes;
//   - an uncontended Lock/Unlock of the named mutex beside std::recursive_mutex.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sys_event.h"
#include "sys_lock.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The first kWarmup round trips are run but not recorded, so only kRoundTrips samples reach the
// median.
constexpr int kWarmup = 2000;
constexpr int kRoundTrips = 20000;
constexpr int kLockOps = 5000000;

// Sorts v in place and takes the element at size/2, which for an even count is the upper middle
// value (4 samples give index 2); v must not be empty, and both callers check that first.
double median_ns(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both processes open the two events by names built from the parent's pid; the parent sets ping
// and waits on pong, the child waits on ping and sets pong, so each loop pass is one full round
// trip. Returns the median in ns, or -1 when no timed sample was taken.
double event_ping_pong() {
    std::string base = "kbench" + std::to_string(::getpid());
    std::string ping = base + "-ping", pong = base + "-pong";
    vazodirud::SysEvent a(ping.c_str()), b(pong.c_str());
    pid_t child = ::fork();
    if (child == 0) {
        vazodirud::SysEvent ca(ping.c_str()), cb(pong.c_str());
        for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
            // A failed wait ends the child with status 1; _exit skips destructors and atexit
            // handlers in the forked copy.
            if (!ca.Wait(10000)) _exit(1);
            cb.Set();
        }
        _exit(0);
    }
    std::vector<double> t;
    t.reserve(kRoundTrips);
    for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
        auto s = clock_type::now();
        a.Set();
        // On a stall the loop stops early and the median covers only the samples already taken;
        // the child, no longer set, times out on its own wait and exits, so waitpid returns.
        if (!b.Wait(10000)) {
            std::fprintf(stderr, "event ping-pong stalled\n");
            break;
        }
        if (i >= kWarmup) t.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - s).count());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return t.empty() ? -1 : median_ns(t);
}

// The same one-byte-each-way protocol over two pipes, as the plain baseline for the events.
double pipe_ping_pong() {
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return -1;
    pid_t child = ::fork();
    char c = 0;
    if (child == 0) {
        for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
            if (::read(to_child[0], &c, 1) != 1) _exit(1);
            if (::write(to_parent[1], &c, 1) != 1) _exit(1);
        }
        _exit(0);
    }
    std::vector<double> t;
    t.reserve(kRoundTrips);
    for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
        auto s = clock_type::now();
        // A short write or read ends the timing early, as a stall does above.
        if (::write(to_child[1], &c, 1) != 1 || ::read(to_parent[0], &c, 1) != 1) break;
        if (i >= kWarmup) t.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - s).count());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
    return t.empty() ? -1 : median_ns(t);
}

// 10000 untimed pairs run first, then kLockOps timed ones; each lock is released at once on one
// thread, so nothing contends.
template <typename Lock, typename Unlock>
double ns_per_lock(Lock lock, Unlock unlock) {
    for (int i = 0; i < 10000; ++i) {
        lock();
        unlock();
    }
    auto s = clock_type::now();
    for (int i = 0; i < kLockOps; ++i) {
        lock();
        unlock();
    }
    // One clock reading spans the whole loop, keeping the clock's own cost out of each pair, so
    // this is a mean rather than a median.
    return std::chrono::duration<double, std::nano>(clock_type::now() - s).count() / kLockOps;
}

}  // namespace

int main() {
    double ev = event_ping_pong();
    double pp = pipe_ping_pong();
    std::printf("cross-process round trip, median of %d:\n", kRoundTrips);
    std::printf("  named events  %9.0f ns\n", ev);
    std::printf("  pipes         %9.0f ns\n", pp);
    // A -1 from either run makes this ratio negative.
    std::printf("  events / pipes = %.2f\n", ev / pp);

    std::string name = "kbench" + std::to_string(::getpid()) + "-lock";
    vazodirud::SysLock named(name.c_str());
    vazodirud::SysLock unnamed("");
    std::recursive_mutex std_mutex;
    double n = ns_per_lock([&] { named.Lock(); }, [&] { named.Unlock(); });
    double u = ns_per_lock([&] { unnamed.Lock(); }, [&] { unnamed.Unlock(); });
    double r = ns_per_lock([&] { std_mutex.lock(); }, [&] { std_mutex.unlock(); });
    std::printf("uncontended lock + unlock, mean of %d:\n", kLockOps);
    std::printf("  named mutex           %6.1f ns\n", n);
    std::printf("  unnamed SysLock       %6.1f ns\n", u);
    std::printf("  std::recursive_mutex  %6.1f ns\n", r);
    std::printf("  named / std::recursive_mutex = %.2f\n", n / r);
    return 0;
}
