// Stream figures, each beside its reference in the same run:
//   bulk     picture-sized blocks producer -> consumer process (filled in
//            place, every byte read) against a single-process memcpy, GB/s;
//   small    64-byte messages across processes against a Boost
//            interprocess message_queue, messages/s;
//   wake-up  ping-pong over two streams against a pipe ping-pong, median
//            round trip.
// Usage: stream_bench [quick]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/ipc/message_queue.hpp>

#include "fifo_stream.h"

using vazodirud::FifoStream;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The name joins the pid with a per-process counter that rises on every call, so the streams and
// queues of different figures in one run get distinct names. For example, the first call in pid
// 4242 with "bulk" gives vcbench-4242-1-bulk.
std::string Unique(const char* what) {
    static int n = 0;
    return "vcbench-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" + what;
}

// Runs body in a child process; returns its pid.
template <typename Body>
pid_t Spawn(Body body) {
    // Flushing before fork keeps text still buffered in stdout from being copied into the child
    // and printed twice.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // rc starts at 1, so an exception escaping body ends the child with status 1.
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
        }
        // _exit skips stdio cleanup, so the child's output has to be flushed here or it is lost.
        std::fflush(stdout);
        ::_exit(rc);
    }
    return pid;
}

int Join(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns the child's exit status, or -1 when it did not exit normally, for example when a
    // signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe the child uses to say that it is ready, so timing starts with both
// sides open.
struct ReadyPipe {
    // fd[0] is the read end and fd[1] the write end. Making the pipe before Spawn gives both
    // processes the same pipe through fork.
    int fd[2];
    ReadyPipe() {
        if (::pipe(fd) != 0)
            std::abort();
    }
    ~ReadyPipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    void Signal() const {
        const char c = 1;
        if (::write(fd[1], &c, 1) != 1)
            std::abort();
    }
    // Blocks in read until the child has written its byte; a failed read aborts rather than timing
    // against a side that is not open.
    void Await() const {
        char c;
        if (::read(fd[0], &c, 1) != 1)
            std::abort();
    }
};

// Every byte is read; the sum keeps the compiler from skipping it.
std::uint64_t ReadAll(const unsigned char* p, std::size_t n) {
    // Four sums side by side let the loads run at the cache's pace.
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    // Example: for n = 100 there are 3 blocks covering 96 bytes, and the last 4 bytes are added
    // one at a time into a below.
    const std::size_t blocks = n / 32;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t w[4];
        // Copying into w reads eight bytes at a time from a byte pointer without an unaligned or
        // type-punned load.
        std::memcpy(w, p + i * 32, 32);
        a += w[0];
        b += w[1];
        c += w[2];
        d += w[3];
    }
    for (std::size_t i = blocks * 32; i < n; ++i)
        a += p[i];
    return a + b + c + d;
}

// ---- bulk -----------------------------------------------------------------

double MemcpyGBs(std::size_t block, int count) {
    std::vector<unsigned char> src(block, 0x5a), dst(block);
    std::vector<unsigned char> src2(block, 0x33), dst2(block);
    // This first copy touches every page of dst before the clock starts, so page faults stay out
    // of the timing.
    std::memcpy(dst.data(), src.data(), block);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Even i copies the first pair and odd i the second; with count 4000, each pair is copied
        // 2000 times.
        if (i & 1)
            std::memcpy(dst2.data(), src2.data(), block);
        else
            std::memcpy(dst.data(), src.data(), block);
    }
    const double s = Seconds(Clock::now() - start);
    // The volatile read makes the copied bytes observable, so the copies cannot be dropped.
    volatile unsigned char keep = dst[block / 2] + dst2[block / 3];
    (void)keep;
    // Bytes per second over 1e9; for example, 1382400 bytes times 4000 copies in 1 s gives about
    // 5.53 GB/s.
    return static_cast<double>(block) * count / s / 1e9;
}

double StreamBulkGBs(std::size_t block, int count) {
    const std::string name = Unique("bulk");
    // Room for a few blocks in flight: the producer stays ahead, and the
    // blocks come back to the same addresses, as a picture stream's do.
    const double factor = std::getenv("STREAM_BENCH_FACTOR") ? std::atof(std::getenv("STREAM_BENCH_FACTOR")) : 3.5;
    // block times factor plus 64 KiB; for example, 1382400 × 3.5 + 65536 = 4903936 bytes.
    const auto size = static_cast<std::uint32_t>(static_cast<double>(block) * factor + (1 << 16));
    // The warm-up blocks pass through both loops, so producer and consumer each handle count +
    // warm blocks and their totals must agree.
    const int warm = 8;
    ReadyPipe ready;
    const pid_t consumer = Spawn([&] {
        FifoStream s(name, true);
        if (!s.OpenShared(size, vazodirud::kFifoInitialSlots))
            return 2;
        // The signal comes only after the consumer's stream is open, so the parent's Await returns
        // once both sides are open.
        ready.Signal();
        std::uint64_t sum = 0;
        for (int got = 0; got < count + warm;) {
            std::uint32_t index = 0;
            const unsigned char* p = s.Take(1000, index, 0);
            // A null Take is retried without counting, so got counts only blocks actually
            // received.
            if (p == nullptr)
                continue;
            sum += ReadAll(p, block);
            s.Release(index);
            ++got;
        }
        // Printing depends on sum, so the reads cannot be optimized away; a space appears only if
        // sum happens to equal 42.
        std::printf("%s", sum == 42 ? " " : "");
        return 0;
    });
    FifoStream s(name, true);
    if (!s.OpenShared(size, vazodirud::kFifoInitialSlots))
        return 0;
    ready.Await();
    Clock::time_point start;
    for (int i = 0; i < count + warm; ++i) {
        // The clock starts only after the warm-up blocks have drained, so the timed span covers
        // exactly count blocks.
        if (i == warm) {
            // Wait for the consumer to drain the warm-up blocks.
            while (s.UsedSlots() != 0)
                ::usleep(50);
            start = Clock::now();
        }
        unsigned char* p = nullptr;
        while ((p = s.Reserve(1000, static_cast<std::int32_t>(block))) == nullptr) {
        }
        // Every byte of the reserved block is written in place with the low byte of i.
        std::memset(p, i & 0xff, block);
        s.Commit(0);
    }
    // The clock stops once UsedSlots reports 0 after the last commit, and Join follows, so the
    // consumer's exit falls outside the span.
    while (s.UsedSlots() != 0)
        ::usleep(20);
    const double secs = Seconds(Clock::now() - start);
    Join(consumer);
    return static_cast<double>(block) * count / secs / 1e9;
}

// ---- small messages ---------------------------------------------------------

constexpr std::size_t kSmall = 64;

double StreamMessagesPerSecond(int count) {
    const std::string name = Unique("small");
    // A 4 MiB stream for 64-byte messages, with no warm-up on either side.
    const std::uint32_t size = 4u << 20;
    ReadyPipe ready;
    const pid_t consumer = Spawn([&] {
        FifoStream s(name, true);
        if (!s.OpenShared(size, vazodirud::kFifoInitialSlots))
            return 2;
        ready.Signal();
        std::uint64_t sum = 0;
        for (int got = 0; got < count;) {
            std::uint32_t index = 0;
            const unsigned char* p = s.Take(1000, index, 0);
            if (p == nullptr)
                continue;
            sum += ReadAll(p, kSmall);
            s.Release(index);
            ++got;
        }
        std::printf("%s", sum == 42 ? " " : "");
        return 0;
    });
    FifoStream s(name, true);
    if (!s.OpenShared(size, vazodirud::kFifoInitialSlots))
        return 0;
    ready.Await();
    unsigned char message[kSmall];
    std::memset(message, 7, sizeof message);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        unsigned char* p = nullptr;
        while ((p = s.Reserve(1000, kSmall)) == nullptr) {
        }
        std::memcpy(p, message, kSmall);
        // The first sizeof(int) bytes are overwritten with i, so each message differs.
        std::memcpy(p, &i, sizeof i);
        s.Commit(0);
    }
    Join(consumer);
    // Join comes before the clock is read, so this rate spans from the first Reserve until the
    // consumer has exited.
    return count / Seconds(Clock::now() - start);
}

double BoostQueueMessagesPerSecond(int count) {
    namespace bip = boost::interprocess;
    const std::string name = Unique("mq");
    // Removing first keeps a leftover queue with the same name from making create_only throw.
    bip::message_queue::remove(name.c_str());
    // Up to 4096 queued messages of at most 64 bytes each. The queue exists before fork, so the
    // child can open it with open_only.
    bip::message_queue queue(bip::create_only, name.c_str(), 4096, kSmall);
    ReadyPipe ready;
    const pid_t consumer = Spawn([&] {
        bip::message_queue q(bip::open_only, name.c_str());
        ready.Signal();
        unsigned char message[kSmall];
        std::uint64_t sum = 0;
        for (int got = 0; got < count; ++got) {
            std::size_t received = 0;
            unsigned int priority = 0;
            // receive blocks until a message arrives; received holds its length, 64 here.
            q.receive(message, sizeof message, received, priority);
            sum += ReadAll(message, received);
        }
        std::printf("%s", sum == 42 ? " " : "");
        return 0;
    });
    ready.Await();
    unsigned char message[kSmall];
    std::memset(message, 7, sizeof message);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::memcpy(message, &i, sizeof i);
        queue.send(message, sizeof message, 0);
    }
    Join(consumer);
    const double rate = count / Seconds(Clock::now() - start);
    // The queue outlives the processes unless removed, so it is removed after the timing.
    bip::message_queue::remove(name.c_str());
    return rate;
}

// ---- wake-up ------------------------------------------------------------------

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even count this is the upper middle value; of 20000 sorted times it is the one at
    // index 10000.
    return v[v.size() / 2];
}

double StreamPingPongUs(int rounds) {
    const std::string ping = Unique("ping");
    const std::string pong = Unique("pong");
    const std::uint32_t size = 1u << 20;
    ReadyPipe ready;
    const pid_t echo = Spawn([&] {
        FifoStream in(ping, true);
        FifoStream out(pong, true);
        if (!in.OpenShared(size, vazodirud::kFifoInitialSlots) || !out.OpenShared(size, vazodirud::kFifoInitialSlots))
            return 2;
        ready.Signal();
        for (int i = 0; i < rounds;) {
            std::uint32_t index = 0;
            const unsigned char* p = in.Take(1000, index, 0);
            if (p == nullptr)
                continue;
            unsigned char* q = nullptr;
            while ((q = out.Reserve(1000, kSmall)) == nullptr) {
            }
            std::memcpy(q, p, kSmall);
            // Input is released only after its 64 bytes are copied, since p points into the
            // stream's memory.
            in.Release(index);
            out.Commit(0);
            ++i;
        }
        return 0;
    });
    // The parent opens ping as its output and pong as its input, the reverse of the echo child.
    FifoStream out(ping, true);
    FifoStream in(pong, true);
    if (!out.OpenShared(size, vazodirud::kFifoInitialSlots) || !in.OpenShared(size, vazodirud::kFifoInitialSlots))
        return 0;
    ready.Await();
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        // Each round runs from the Reserve until the echo is taken, so it includes a wake-up on
        // both sides. The echoed content is not checked.
        const auto start = Clock::now();
        unsigned char* p = nullptr;
        while ((p = out.Reserve(1000, kSmall)) == nullptr) {
        }
        std::memcpy(p, &i, sizeof i);
        out.Commit(0);
        std::uint32_t index = 0;
        const unsigned char* q = nullptr;
        while ((q = in.Take(1000, index, 0)) == nullptr) {
        }
        in.Release(index);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Join(echo);
    return Median(times);
}

double PipePingPongUs(int rounds) {
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0)
        return 0;
    const pid_t echo = Spawn([&] {
        unsigned char message[kSmall];
        for (int i = 0; i < rounds; ++i) {
            // A short read or error ends the child with status 1.
            if (::read(to_child[0], message, sizeof message) != static_cast<ssize_t>(sizeof message))
                return 1;
            if (::write(to_parent[1], message, sizeof message) != static_cast<ssize_t>(sizeof message))
                return 1;
        }
        return 0;
    });
    unsigned char message[kSmall] = {};
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        std::memcpy(message, &i, sizeof i);
        if (::write(to_child[1], message, sizeof message) != static_cast<ssize_t>(sizeof message))
            break;
        if (::read(to_parent[0], message, sizeof message) != static_cast<ssize_t>(sizeof message))
            break;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Join(echo);
    // After fork the parent also holds the child's ends, so it closes all four.
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
        ::close(fd);
    return Median(times);
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
    // quick divides every count by 10: the bulk counts become 400 and 30, small 200000 and wake
    // 2000.
    const int scale = quick ? 10 : 1;
    // "only NAME" runs one figure (bulk, small, wake), for profiling.
    const std::string only = argc > 2 ? argv[2] : "";

    std::printf("%-34s %12s %12s %8s %s\n", "figure", "stream", "reference", "ratio", "target");
    for (const std::size_t block : {std::size_t{1382400}, std::size_t{24883200}}) {
        if (!only.empty() && only != "bulk")
            break;
        // The smaller block runs 4000 times and the larger one, at or above 4000000 bytes, runs
        // 300 times.
        const int count = static_cast<int>((block < 4000000 ? 4000 : 300) / scale);
        const double ref = MemcpyGBs(block, count);
        const double got = StreamBulkGBs(block, count);
        const std::string label = "bulk " + std::to_string(block) + " B (GB/s)";
        // Bulk passes when the stream reaches at least 0.7 of memcpy's rate.
        std::printf("%-34s %12.2f %12.2f %8.2f %s\n", label.c_str(), got, ref, got / ref,
                    got / ref >= 0.7 ? ">= 0.7 met" : ">= 0.7 MISSED");
    }
    if (only.empty() || only == "small") {
        const int count = 2000000 / scale;
        const double got = StreamMessagesPerSecond(count);
        // STREAM_BENCH_NO_REF skips the queue and uses 1 as the reference, so the ratio shown
        // equals the stream's own rate.
        const double ref = std::getenv("STREAM_BENCH_NO_REF") ? 1 : BoostQueueMessagesPerSecond(count);
        std::printf("%-34s %12.0f %12.0f %8.2f %s\n", "64 B messages (msg/s)", got, ref, got / ref,
                    got > ref ? "> 1 met" : "> 1 MISSED");
    }
    if (only.empty() || only == "wake") {
        const int rounds = 20000 / scale;
        const double got = StreamPingPongUs(rounds);
        const double ref = PipePingPongUs(rounds);
        // For round trips lower is better, so the target is met when the stream's median is at
        // most the pipe's.
        std::printf("%-34s %12.2f %12.2f %8.2f %s\n", "ping-pong median (us)", got, ref, got / ref,
                    got <= ref ? "<= 1 met" : "<= 1 MISSED");
    }
    return 0;
}
