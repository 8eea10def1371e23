// The other process of the stream tests. Prints "ready" once its stream is
// open, reports on stdout and by exit code; every wait in it is bounded.
//
//   consume NAME SIZE COUNT SEED   takes COUNT checked messages, then the end
//   produce NAME SIZE COUNT SEED   commits COUNT messages, then sets status 1
//   wake    NAME SIZE              one Take of up to 60 s; prints its ms
//   endwait NAME SIZE              TakeOrEnd until ended; prints the count
//   hold    NAME SIZE              takes the stream's mutex and sleeps
//   stophold NAME SIZE             takes the stream's mutex and stops itself
//                                  (SIGSTOP); once continued, lets go,
//                                  prints "unlocked" and ends cleanly
//   open    NAME SIZE              opens; prints "opened" or the error text
//   wreck   NAME SIZE              takes a block, reserves one, then dies by
//                                  SIGKILL inside the mutex, leaving ring
//                                  and heap half-changed

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "fifo_stream.h"
#include "shared_heap.h"
#include "stream_test_util.h"
#include "sys_lock.h"
#include "sys_mem.h"

using namespace stream_test;
using vazodirud::FifoStream;

namespace {

void Say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Consume(FifoStream& s, std::uint32_t count, std::uint32_t seed) {
    const std::int64_t deadline = NowMs() + 60000;
    std::uint32_t seq = 0;
    while (NowMs() < deadline) {
        std::uint32_t index = 0;
        bool ended = false;
        unsigned char* p = s.TakeOrEnd(200, index, 0, ended);
        if (ended)
            break;
        if (p == nullptr)
            continue;
        const std::uint32_t want = MessageLength(seq, seed);
        if (!CheckMessage(p, s.BlockSize(p), seq) || std::memcmp(p + 4, &want, 4) != 0) {
            std::printf("bad message %u\n", seq);
            return 4;
        }
        s.Release(index);
        ++seq;
    }
    std::printf("got %u\n", seq);
    return seq == count ? 0 : 3;
}

int Produce(FifoStream& s, std::uint32_t count, std::uint32_t seed) {
    if (!ProduceMessages(s, 0, count, seed, 60000))
        return 3;
    s.SetStatus(1);
    return 0;
}

// Dies the way a worker killed in the middle of a ring step would: holding
// a taken block and a reservation, with the mutex held, read_index moved
// onto write_index without the fill state that goes with it, and the heap's
// used bytes counted before its free bytes.
int Wreck(FifoStream& s, std::uint32_t size) {
    for (int i = 0; i < 3; ++i) {
        if (s.Reserve(1000, 64) == nullptr)
            return 3;
        s.Commit(0);
    }
    std::uint32_t index = 0;
    if (s.Take(1000, index, 0) == nullptr || s.Reserve(1000, 64) == nullptr)
        return 3;
    vazodirud::SysMem control(s.SharedDataName().c_str(), static_cast<std::int32_t>(vazodirud::kSharedDataSize));
    vazodirud::SysMem buffer(s.SharedBufferName().c_str(), static_cast<std::int32_t>(size));
    vazodirud::SysLock lock(s.LockName().c_str());
    if (control.View() == nullptr || buffer.View() == nullptr || !lock.Lock())
        return 3;
    auto* data = static_cast<vazodirud::SharedData*>(control.View());
    data->header.read_index = data->header.write_index;
    static_cast<SharedHeapHeader*>(buffer.View())->used_bytes += 64;
    Say("wrecked");
    std::raise(SIGKILL);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 64;
    const std::string mode = argv[1];
    const std::string name = argv[2];
    const auto size = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto count = argc > 4 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 0u;
    const auto seed = argc > 5 ? static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 0u;

    FifoStream s(name, true);
    try {
        if (!s.OpenShared(size, vazodirud::kFifoInitialSlots)) {
            Say("open failed");
            return 1;
        }
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        std::fflush(stdout);
        return 2;
    }
    Say("ready");

    if (mode == "open") {
        Say("opened");
        return 0;
    }
    if (mode == "consume")
        return Consume(s, count, seed);
    if (mode == "produce")
        return Produce(s, count, seed);
    if (mode == "wake") {
        std::uint32_t index = 0;
        const std::int64_t start = NowMs();
        unsigned char* p = s.Take(60000, index, 0);
        std::printf("%s %lld\n", p ? "took" : "none", static_cast<long long>(NowMs() - start));
        std::fflush(stdout);
        if (p)
            s.Release(index);
        return p ? 0 : 1;
    }
    if (mode == "endwait") {
        int blocks = 0;
        const std::int64_t deadline = NowMs() + 20000;
        bool ended = false;
        while (!ended && NowMs() < deadline) {
            std::uint32_t index = 0;
            if (s.TakeOrEnd(10000, index, 0, ended) != nullptr) {
                ++blocks;
                s.Release(index);
            }
        }
        std::printf("blocks %d %s\n", blocks, ended ? "ended" : "timeout");
        std::fflush(stdout);
        return ended ? 0 : 1;
    }
    if (mode == "wreck")
        return Wreck(s, size);
    if (mode == "hold") {
        vazodirud::SysLock lock(s.LockName().c_str());
        if (!lock.Lock())
            return 1;
        Say("locked");
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (mode == "stophold") {
        vazodirud::SysLock lock(s.LockName().c_str());
        if (!lock.Lock())
            return 1;
        Say("locked");
        ::raise(SIGSTOP);
        lock.Unlock();
        Say("unlocked");
        return 0;
    }
    return 64;
}
