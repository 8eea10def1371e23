#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fifo_stream.h"
#include "module_error.h"
#include "shared_heap.h"
#include "stream_test_util.h"
#include "sys_mem.h"

using namespace vazodirud;
using stream_test::ShmLeftovers;
using stream_test::UniqueName;

namespace {

constexpr std::uint32_t kSize = 1 << 20;

// One shared stream, opened, with a view of its control block for checks.
struct Ring {
    explicit Ring(const std::string& name, std::uint32_t size = kSize)
        : stream(std::make_unique<FifoStream>(name, true)) {
        opened = stream->OpenShared(size, kFifoInitialSlots);
        control = std::make_unique<SysMem>(stream->SharedDataName().c_str(),
                                           static_cast<std::int32_t>(kSharedDataSize));
    }
    const SharedData& data() const { return *static_cast<const SharedData*>(control->View()); }
    const FifoHeader& header() const { return data().header; }
    // For cases that play a peer which broke the stream.
    SharedData& mutable_data() { return *static_cast<SharedData*>(control->View()); }
    SharedHeapHeader& buffer_header() {
        if (!buffer)
            buffer = std::make_unique<SysMem>(stream->SharedBufferName().c_str(), static_cast<std::int32_t>(kSize));
        return *static_cast<SharedHeapHeader*>(buffer->View());
    }
    // The heap is one free block over the whole buffer, as fresh.
    bool HeapFresh() {
        const SharedHeapHeader& h = buffer_header();
        HeapBlockHeader first;
        std::memcpy(&first, reinterpret_cast<const unsigned char*>(&h) + SharedHeap::kFirstBlock, sizeof first);
        const std::uint32_t total = kSize - 64;
        return h.free_bytes == total && h.used_bytes == 0 && h.size_root == SharedHeap::kFirstBlock &&
               first.block_size == total && first.own_offset == SharedHeap::kFirstBlock;
    }

    // Reserves, writes value into the first 4 bytes and commits with tag.
    bool Put(std::uint32_t value, std::int32_t tag = 0, std::int32_t size = 16) {
        unsigned char* p = stream->TryReserve(size);
        if (p == nullptr)
            return false;
        std::memcpy(p, &value, 4);
        stream->Commit(tag);
        return true;
    }
    // Takes with tag, returns the value (or -1) and the slot index.
    std::int64_t Get(std::int32_t tag, std::uint32_t& index) {
        unsigned char* p = stream->TryTake(index, tag);
        if (p == nullptr)
            return -1;
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    std::int64_t GetRelease(std::int32_t tag = 0) {
        std::uint32_t index = 0;
        const std::int64_t v = Get(tag, index);
        if (v >= 0)
            stream->Release(index);
        return v;
    }

    std::unique_ptr<FifoStream> stream;
    std::unique_ptr<SysMem> control;
    std::unique_ptr<SysMem> buffer;
    bool opened = false;
};

struct RingCase {
    const char* name;
    std::function<void(Ring&)> run;
};

// Whether a call on the stream came to any stage of a wait (its spin or
// its sleep): what tells a call that returns at once from one that waits,
// however fast the machine.
bool Waited(Ring& r, const std::function<void()>& call) {
    bool waited = false;
    r.stream->TEST_SetWaitHook([&](FifoStream::WaitStage) { waited = true; });
    call();
    r.stream->TEST_SetWaitHook({});
    return waited;
}

// Far longer than any machine takes for what these waits wait for, and
// short enough that a wait that is never ended fails the test in its time.
constexpr std::uint32_t kLongWaitMs = 60000;

const RingCase kRingCases[] = {
    {"fresh stream",
     [](Ring& r) {
         EXPECT_EQ(r.stream->UsedSlots(), 0u);
         EXPECT_EQ(r.stream->FreeSlots(), 512u);
         EXPECT_EQ(r.stream->SlotCount(), 512u);
         EXPECT_EQ(r.stream->Status(), 0);
         EXPECT_EQ(r.stream->BufferSize(), kSize);
         std::uint32_t index = 77;
         EXPECT_FALSE(Waited(r, [&] { EXPECT_EQ(r.stream->Take(0, index, 0), nullptr); }))
             << "a take with no time-out only tries";
         EXPECT_EQ(index, 77u);
     }},
    {"out-of-order tags",
     [](Ring& r) {
         ASSERT_TRUE(r.Put(50, 5));
         ASSERT_TRUE(r.Put(70, 7));
         std::uint32_t i7 = 0, i5 = 0;
         EXPECT_EQ(r.Get(7, i7), 70);
         EXPECT_EQ(i7, 1u);
         EXPECT_EQ(r.Get(7, i7), -1);
         r.stream->Release(i7);
         EXPECT_EQ(r.header().read_index, 0u);
         EXPECT_EQ(r.stream->UsedSlots(), 2u);
         EXPECT_EQ(r.Get(5, i5), 50);
         r.stream->Release(i5);
         EXPECT_EQ(r.header().fill_state, FillEmpty);
         EXPECT_EQ(r.stream->UsedSlots(), 0u);
         EXPECT_EQ(r.stream->UsedBytes(), 0u);
     }},
    {"growth past 512 keeps the order",
     [](Ring& r) {
         for (std::uint32_t i = 0; i < 512; ++i)
             ASSERT_TRUE(r.Put(i));
         EXPECT_EQ(r.stream->SlotCount(), 4096u);
         EXPECT_EQ(r.stream->UsedSlots(), 512u);
         EXPECT_EQ(r.stream->FreeSlots(), 3584u);
         for (std::uint32_t i = 512; i < 600; ++i)
             ASSERT_TRUE(r.Put(i));
         for (std::uint32_t i = 0; i < 600; ++i)
             ASSERT_EQ(r.GetRelease(), i);
         EXPECT_EQ(r.stream->SlotCount(), 512u);
         EXPECT_EQ(r.header().read_index, 0u);
         EXPECT_EQ(r.header().write_index, 0u);
     }},
    {"growth with a non-zero read index",
     [](Ring& r) {
         for (std::uint32_t i = 0; i < 10; ++i) {
             ASSERT_TRUE(r.Put(i));
             ASSERT_EQ(r.GetRelease(), i);
         }
         ASSERT_EQ(r.header().read_index, 10u);
         for (std::uint32_t i = 0; i < 512; ++i)
             ASSERT_TRUE(r.Put(1000 + i));
         EXPECT_EQ(r.header().slot_count, 4096u);
         EXPECT_EQ(r.header().read_index, 10u);
         EXPECT_EQ(r.header().write_index, 522u);
         EXPECT_EQ(r.header().fill_state, FillPartial);
         EXPECT_EQ(r.data().slots[0].state, SlotFree);
         EXPECT_EQ(r.data().slots[512].state, SlotReady);
         for (std::uint32_t i = 0; i < 512; ++i)
             ASSERT_EQ(r.GetRelease(), 1000 + i);
     }},
    {"a block taken before growth moved it is still released by its index",
     [](Ring& r) {
         for (std::uint32_t i = 0; i < 10; ++i) {
             ASSERT_TRUE(r.Put(i));
             ASSERT_EQ(r.GetRelease(), i);
         }
         // Slots 10..511 then 0..3; the entry in slot 3 has tag 9.
         for (std::uint32_t i = 0; i < 505; ++i)
             ASSERT_TRUE(r.Put(i));
         ASSERT_TRUE(r.Put(9999, 9));
         std::uint32_t taken = 0;
         ASSERT_EQ(r.Get(9, taken), 9999);
         ASSERT_EQ(taken, 3u);
         for (std::uint32_t i = 0; i < 6; ++i)
             ASSERT_TRUE(r.Put(600 + i));
         ASSERT_EQ(r.header().slot_count, 4096u);
         ASSERT_EQ(r.data().slots[515].state, SlotTaken);
         ASSERT_EQ(r.data().slots[3].state, SlotFree);
         r.stream->Release(taken);
         EXPECT_EQ(r.data().slots[515].state, SlotReleased);
         const std::uint32_t used = r.stream->UsedBytes();
         r.stream->Release(taken); // a second release changes nothing
         EXPECT_EQ(r.stream->UsedBytes(), used);
         int drained = 0;
         while (r.GetRelease() >= 0)
             ++drained;
         EXPECT_EQ(drained, 511);
         EXPECT_EQ(r.stream->UsedSlots(), 0u);
         EXPECT_EQ(r.stream->UsedBytes(), 0u);
     }},
    {"release of a slot not taken or past the ring changes nothing",
     [](Ring& r) {
         ASSERT_TRUE(r.Put(1));
         const std::uint32_t used = r.stream->UsedBytes();
         r.stream->Release(0);
         r.stream->Release(4095);
         r.stream->Release(100000);
         r.stream->Retag(0, 3);
         EXPECT_EQ(r.stream->UsedBytes(), used);
         EXPECT_EQ(r.GetRelease(), 1);
         EXPECT_EQ(r.stream->UsedBytes(), 0u);
     }},
    {"commit and cancel without a reservation change nothing",
     [](Ring& r) {
         r.stream->Commit(0);
         r.stream->CancelReservation();
         EXPECT_EQ(r.stream->UsedSlots(), 0u);
         unsigned char* p = r.stream->TryReserve(8);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(r.stream->TryReserve(8), nullptr);
         EXPECT_GE(r.stream->BlockSize(p), 9u);
         r.stream->CancelReservation();
         EXPECT_EQ(r.stream->UsedBytes(), 0u);
         r.stream->Commit(0);
         EXPECT_EQ(r.stream->UsedSlots(), 0u);
         ASSERT_TRUE(r.Put(5));
         r.stream->Commit(0); // a second commit does not publish a ready slot again
         EXPECT_EQ(r.stream->UsedSlots(), 1u);
         EXPECT_EQ(r.header().write_index, 1u);
     }},
    {"drain and shrink while a reservation is held",
     [](Ring& r) {
         for (std::uint32_t i = 0; i < 520; ++i)
             ASSERT_TRUE(r.Put(i));
         std::vector<std::uint32_t> held;
         for (std::uint32_t i = 0; i < 520; ++i) {
             std::uint32_t index = 0;
             ASSERT_EQ(r.Get(0, index), i);
             held.push_back(index);
         }
         unsigned char* p = r.stream->TryReserve(16);
         ASSERT_NE(p, nullptr);
         ASSERT_EQ(r.header().write_index, 520u);
         for (std::uint32_t index : held)
             r.stream->Release(index);
         EXPECT_EQ(r.stream->SlotCount(), 512u);
         EXPECT_EQ(r.header().write_index, 0u);
         EXPECT_EQ(r.data().slots[0].state, SlotReserved);
         EXPECT_EQ(r.data().slots[520].state, SlotFree);
         const std::uint32_t v = 4242;
         std::memcpy(p, &v, 4);
         r.stream->Commit(0);
         std::uint32_t index = 9;
         EXPECT_EQ(r.Get(0, index), 4242);
         EXPECT_EQ(index, 0u);
     }},
    {"a full ring of 4096",
     [](Ring& r) {
         for (std::uint32_t i = 0; i < 4096; ++i)
             ASSERT_TRUE(r.Put(i, 0, 8));
         EXPECT_EQ(r.header().fill_state, FillFull);
         EXPECT_EQ(r.stream->FreeSlots(), 0u);
         FifoReserveError why = FifoReserveError::None;
         EXPECT_EQ(r.stream->TryReserve(8, why), nullptr);
         EXPECT_EQ(why, FifoReserveError::NoRoom);
         EXPECT_EQ(r.GetRelease(), 0);
         EXPECT_TRUE(r.Put(4096, 0, 8));
         for (std::uint32_t i = 1; i <= 4096; ++i)
             ASSERT_EQ(r.GetRelease(), i);
         EXPECT_EQ(r.stream->SlotCount(), 512u);
     }},
    {"too large is told from no room",
     [](Ring& r) {
         FifoReserveError why = FifoReserveError::None;
         const std::uint32_t max = r.stream->MaxReserveSize();
         EXPECT_GT(max, kSize - 200);
         EXPECT_FALSE(Waited(r, [&] {
             EXPECT_EQ(r.stream->Reserve(kLongWaitMs, static_cast<std::int32_t>(max + 1), why), nullptr);
         })) << "a block that can never fit is refused without a wait";
         EXPECT_EQ(why, FifoReserveError::TooLarge);
         EXPECT_EQ(r.stream->TryReserve(0, why), nullptr);
         EXPECT_EQ(why, FifoReserveError::BadSize);
         unsigned char* p = r.stream->TryReserve(static_cast<std::int32_t>(max), why);
         ASSERT_NE(p, nullptr);
         r.stream->Commit(0);
         EXPECT_EQ(r.stream->TryReserve(16, why), nullptr);
         EXPECT_EQ(why, FifoReserveError::NoRoom);
     }},
    {"reset refuses while this object holds a taken block or a reservation",
     [](Ring& r) {
         ASSERT_TRUE(r.Put(1));
         ASSERT_TRUE(r.Put(2));
         std::uint32_t index = 0;
         ASSERT_EQ(r.Get(0, index), 1);
         EXPECT_FALSE(r.stream->Reset());
         r.stream->Release(index);
         ASSERT_NE(r.stream->TryReserve(8), nullptr);
         EXPECT_FALSE(r.stream->Reset());
         r.stream->CancelReservation();
         r.stream->SetStatus(1);
         EXPECT_TRUE(r.stream->Reset());
         EXPECT_EQ(r.stream->UsedSlots(), 0u);
         EXPECT_EQ(r.stream->UsedBytes(), 0u);
         EXPECT_EQ(r.stream->Status(), 0);
         EXPECT_EQ(r.header().reset_flag, 1);
         ASSERT_TRUE(r.Put(3)); // the reservation ends the reset period
         EXPECT_EQ(r.header().reset_flag, 0);
         EXPECT_EQ(r.GetRelease(), 3);
     }},
    {"reset drops what another holder took or reserved",
     [](Ring& r) {
         FifoStream other(r.stream->Name(), true);
         ASSERT_TRUE(other.OpenShared(kSize, kFifoInitialSlots));
         for (std::uint32_t i = 0; i < 3; ++i)
             ASSERT_TRUE(r.Put(i));
         std::uint32_t held = 0;
         ASSERT_NE(other.TryTake(held, 0), nullptr);
         ASSERT_NE(other.TryReserve(100), nullptr);
         ASSERT_TRUE(r.stream->Reset());
         EXPECT_EQ(r.stream->UsedSlots(), 0u);
         EXPECT_EQ(r.stream->UsedBytes(), 0u);
         EXPECT_EQ(r.header().reserved_flag, 0);
         EXPECT_TRUE(r.HeapFresh());
         // The other holder's late steps fall in the reset period.
         other.Release(held);
         other.Commit(0);
         EXPECT_EQ(r.stream->UsedSlots(), 0u);
         EXPECT_EQ(r.stream->UsedBytes(), 0u);
         // And its dropped holdings do not stop it from resetting in turn.
         EXPECT_TRUE(other.Reset());
         ASSERT_TRUE(r.Put(7));
         EXPECT_EQ(r.GetRelease(), 7);
     }},
    {"reset mends a ring and heap left half-changed by a killed holder",
     [](Ring& r) {
         for (std::uint32_t i = 0; i < 600; ++i)
             ASSERT_TRUE(r.Put(i));
         // Indexes equal but the ring neither empty nor full, as a kill in
         // the middle of an index step leaves it; counters that do not add
         // up, as a kill in the middle of an allocation leaves them.
         r.mutable_data().header.read_index = r.header().write_index;
         r.buffer_header().used_bytes += 8;
         std::string refused;
         {
             FifoStream late(r.stream->Name(), true);
             try {
                 late.OpenShared(kSize, kFifoInitialSlots);
             } catch (const smart::module_error& e) {
                 refused = e.what();
             }
         }
         EXPECT_EQ(refused, "580.00 1 262144"); // the size asked for, less three steps
         ASSERT_TRUE(r.stream->Reset());
         EXPECT_EQ(r.stream->UsedSlots(), 0u);
         EXPECT_TRUE(r.HeapFresh());
         FifoStream late(r.stream->Name(), true);
         ASSERT_TRUE(late.OpenShared(kSize, kFifoInitialSlots));
         ASSERT_TRUE(r.Put(5));
         std::uint32_t index = 0;
         ASSERT_NE(late.TryTake(index, 0), nullptr);
         late.Release(index);
         EXPECT_EQ(late.UsedBytes(), 0u);
     }},
    {"a hold given up on a ring a killed holder broke does not stop a reset",
     [](Ring& r) {
         for (std::uint32_t i = 0; i < 3; ++i)
             ASSERT_TRUE(r.Put(i));
         std::uint32_t taken = 0;
         ASSERT_EQ(r.Get(0, taken), 0);
         ASSERT_NE(r.stream->TryReserve(16), nullptr);
         // Indexes equal with the ring neither empty nor full: every ring
         // operation now fails, the release and the commit as well.
         r.mutable_data().header.read_index = r.header().write_index;
         r.stream->Release(taken);
         r.stream->Commit(0);
         EXPECT_EQ(r.data().slots[taken].state, SlotTaken);
         EXPECT_EQ(r.header().reserved_flag, 1);
         // The caller holds nothing any more, so the reset mends the ring.
         ASSERT_TRUE(r.stream->Reset());
         EXPECT_TRUE(r.HeapFresh());
         ASSERT_TRUE(r.Put(9));
         EXPECT_EQ(r.GetRelease(), 9);
     }},
    {"reset refuses a ring whose lengths are broken",
     [](Ring& r) {
         ASSERT_TRUE(r.Put(1));
         r.mutable_data().header.slot_count = 100;
         EXPECT_FALSE(r.stream->Reset());
         r.mutable_data().header.slot_count = kFifoInitialSlots;
         EXPECT_TRUE(r.stream->Reset());
     }},
    {"end of stream: the last block is still taken",
     [](Ring& r) {
         ASSERT_TRUE(r.Put(11));
         r.stream->SetStatus(1);
         std::uint32_t index = 0;
         bool ended = true;
         unsigned char* p = r.stream->TakeOrEnd(0, index, 0, ended);
         ASSERT_NE(p, nullptr);
         EXPECT_FALSE(ended);
         r.stream->Release(index);
         EXPECT_EQ(r.stream->TakeOrEnd(0, index, 0, ended), nullptr);
         EXPECT_TRUE(ended);
     }},
    {"a status set ends a waiting take early",
     [](Ring& r) {
         bool was_waiting = false;
         std::thread setter([&] {
             was_waiting = stream_test::WaitFor([&] { return r.header().reader_waiting == 1; }, kLongWaitMs / 2);
             r.stream->SetStatus(1);
         });
         std::uint32_t index = 0;
         const auto start = std::chrono::steady_clock::now();
         EXPECT_EQ(r.stream->Take(kLongWaitMs, index, 0), nullptr);
         EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLongWaitMs / 2));
         setter.join();
         EXPECT_TRUE(was_waiting) << "the take never went to sleep";
         EXPECT_EQ(r.stream->Status(), 1);
     }},
    {"a take or a reserve that nothing ends waits out its time-out",
     [](Ring& r) {
         using clock = std::chrono::steady_clock;
         constexpr std::uint32_t kTimeoutMs = 60;
         std::uint32_t index = 0;
         auto start = clock::now();
         EXPECT_EQ(r.stream->Take(kTimeoutMs, index, 0), nullptr);
         // Only the lower bound: a busy machine may wake it late, never early.
         EXPECT_GE(clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
         ASSERT_NE(r.stream->TryReserve(16), nullptr); // the one reservation a stream holds
         start = clock::now();
         EXPECT_EQ(r.stream->Reserve(kTimeoutMs, 16), nullptr);
         EXPECT_GE(clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
         r.stream->CancelReservation();
     }},
    {"copy header needs 32 bytes",
     [](Ring& r) {
         unsigned char buffer[40];
         std::memset(buffer, 0xab, sizeof buffer);
         r.stream->CopyHeader(buffer, 31);
         EXPECT_EQ(buffer[0], 0xab);
         r.stream->CopyHeader(buffer, 32);
         FifoHeader h;
         std::memcpy(&h, buffer, sizeof h);
         EXPECT_EQ(h.buffer_size, kSize);
         EXPECT_EQ(h.slot_count, 512u);
         EXPECT_EQ(buffer[32], 0xab);
     }},
    {"a second opener attaches without rewriting the ring",
     [](Ring& r) {
         for (std::uint32_t i = 0; i < 600; ++i)
             ASSERT_TRUE(r.Put(i));
         FifoStream second(r.stream->Name(), true);
         ASSERT_TRUE(second.OpenShared(kSize, kFifoInitialSlots));
         EXPECT_EQ(second.SlotCount(), 4096u);
         EXPECT_EQ(second.UsedSlots(), 600u);
         std::uint32_t index = 0;
         unsigned char* p = second.TryTake(index, 0);
         ASSERT_NE(p, nullptr);
         std::uint32_t v;
         std::memcpy(&v, p, 4);
         EXPECT_EQ(v, 0u);
         second.Release(index);
         EXPECT_THROW(second.OpenShared(kSize, 256), smart::module_error); // another initial count
     }},
};

TEST(FifoRing, Cases) {
    for (const RingCase& c : kRingCases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueName("ring");
        {
            Ring r(name);
            ASSERT_TRUE(r.opened);
            c.run(r);
        }
        EXPECT_TRUE(ShmLeftovers(name).empty());
    }
}

TEST(FifoRing, PrivateStreamWorksAlone) {
    FifoStream s("", false);
    EXPECT_EQ(s.LockName(), "");
    EXPECT_EQ(s.SharedDataName(), "_SharedData");
    EXPECT_EQ(s.SharedBufferName(), "_SharedBuffer");
    EXPECT_FALSE(s.OpenShared(kSize, kFifoInitialSlots));
    ASSERT_TRUE(s.OpenLocal(kSize, kFifoInitialSlots));
    unsigned char* p = s.TryReserve(100);
    ASSERT_NE(p, nullptr);
    s.Commit(4);
    std::uint32_t index = 0;
    EXPECT_EQ(s.TryTake(index, 4), p);
    s.Release(index);
    EXPECT_EQ(s.UsedBytes(), 0u);
}

TEST(FifoRing, NotOpenFailsQuietly) {
    const std::string name = UniqueName("closed");
    {
        FifoStream s(name, true);
        std::uint32_t index = 0;
        bool ended = false;
        EXPECT_EQ(s.TryTake(index, 0), nullptr);
        EXPECT_EQ(s.Take(10, index, 0), nullptr);
        EXPECT_EQ(s.TakeOrEnd(10, index, 0, ended), nullptr);
        EXPECT_TRUE(ended);
        EXPECT_EQ(s.TryReserve(10), nullptr);
        FifoReserveError why = FifoReserveError::None;
        EXPECT_EQ(s.Reserve(10, 10, why), nullptr);
        EXPECT_EQ(why, FifoReserveError::NotOpen);
        s.Commit(0);
        s.CancelReservation();
        s.Release(0);
        s.Retag(0, 1);
        EXPECT_FALSE(s.Reset());
        EXPECT_EQ(s.UsedBytes(), 0u);
        EXPECT_EQ(s.MaxReserveSize(), 0u);
        EXPECT_FALSE(s.OpenLocal(kSize, kFifoInitialSlots));
        ASSERT_TRUE(s.OpenShared(kSize, kFifoInitialSlots));
        s.Close();
        EXPECT_EQ(s.BufferSize(), 0u);
        EXPECT_EQ(s.TryReserve(10), nullptr);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

struct OpenErrorCase {
    const char* name;
    bool shared;
    std::uint32_t size;
    std::uint32_t initial_slots;
    const char* text; // null: the open answers false
};

TEST(FifoRing, OpenRefusals) {
    const OpenErrorCase cases[] = {
        {"size over the 32-bit signed range", true, 0xffffffffu, 512, "580.00 1 -1"},
        {"size too small for the heap", false, 10, 512, "580.00 0 10"},
        {"no slots", true, kSize, 0, nullptr},
        {"more initial slots than growth allows", false, kSize, 2049, nullptr},
    };
    for (const OpenErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueName("refuse");
        {
            FifoStream s(name, c.shared);
            std::string text;
            bool result = true;
            try {
                result = c.shared ? s.OpenShared(c.size, c.initial_slots) : s.OpenLocal(c.size, c.initial_slots);
            } catch (const smart::module_error& e) {
                text = e.what();
            }
            if (c.text != nullptr) {
                EXPECT_EQ(text, c.text);
            } else {
                EXPECT_TRUE(text.empty());
                EXPECT_FALSE(result);
            }
            EXPECT_FALSE(s.IsOpen());
        }
        EXPECT_TRUE(ShmLeftovers(name).empty());
    }
}

TEST(FifoRing, ReductionLadderAgainstAnExistingSmallerMapping) {
    const std::string name = UniqueName("ladder");
    {
        FifoStream first(name, true);
        ASSERT_TRUE(first.OpenShared(1 << 20, kFifoInitialSlots));
        FifoStream second(name, true);
        std::string text;
        try {
            second.OpenShared(16u << 20, kFifoInitialSlots);
        } catch (const smart::module_error& e) {
            text = e.what();
        }
        // 16, 12 and 8 MiB are tried; the error carries 4 MiB.
        EXPECT_EQ(text, "580.00 1 4194304");
        EXPECT_FALSE(second.IsOpen());
        EXPECT_EQ(first.BufferSize(), 1u << 20);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

// A commit or release that lands after a waiter's spin has given up and
// before it takes the mutex again sets no event (nobody waits yet): the
// waiter must see it in one more try instead of sleeping out its time-out.
// The hook puts the peer's step exactly there; a sleep is a failure.
struct LateChangeCase {
    const char* name;
    // Makes the waiter find nothing; returns the peer's step.
    std::function<std::function<void()>(Ring&, FifoStream& peer)> arrange;
    // The wait under test, on the waiter's stream; true when it got a block.
    std::function<bool(Ring&)> wait;
};

constexpr std::uint32_t kLateWaitMs = kLongWaitMs;

const LateChangeCase kLateChangeCases[] = {
    {"a commit after a take's spin",
     [](Ring&, FifoStream& peer) -> std::function<void()> {
         EXPECT_NE(peer.TryReserve(16), nullptr);
         return [&peer] { peer.Commit(0); };
     },
     [](Ring& r) {
         std::uint32_t index = 0;
         unsigned char* p = r.stream->Take(kLateWaitMs, index, 0);
         if (p != nullptr)
             r.stream->Release(index);
         return p != nullptr;
     }},
    {"a release after a reserve's spin",
     [](Ring& r, FifoStream& peer) -> std::function<void()> {
         // One block that leaves no room for a second of its size.
         const auto big = static_cast<std::int32_t>(r.stream->MaxReserveSize() / 2 + 64);
         EXPECT_NE(peer.TryReserve(big), nullptr);
         peer.Commit(0);
         auto index = std::make_shared<std::uint32_t>(0);
         EXPECT_NE(peer.TryTake(*index, 0), nullptr);
         return [&peer, index] { peer.Release(*index); };
     },
     [](Ring& r) {
         const auto big = static_cast<std::int32_t>(r.stream->MaxReserveSize() / 2 + 64);
         if (r.stream->Reserve(kLateWaitMs, big) == nullptr)
             return false;
         r.stream->CancelReservation();
         return true;
     }},
    {"another writer's commit after a reserve's spin",
     [](Ring&, FifoStream& peer) -> std::function<void()> {
         EXPECT_NE(peer.TryReserve(16), nullptr); // one reservation per stream at a time
         return [&peer] { peer.Commit(0); };
     },
     [](Ring& r) {
         if (r.stream->Reserve(kLateWaitMs, 16) == nullptr)
             return false;
         r.stream->CancelReservation();
         return true;
     }},
};

TEST(FifoRing, AChangeBetweenSpinAndSleepIsSeenWithoutSleeping) {
    for (const LateChangeCase& c : kLateChangeCases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueName("late");
        {
            Ring r(name, 64 << 10);
            ASSERT_TRUE(r.opened);
            FifoStream peer(name, true);
            ASSERT_TRUE(peer.OpenShared(64 << 10, kFifoInitialSlots));
            std::function<void()> step = c.arrange(r, peer);
            bool stepped = false;
            bool slept = false;
            r.stream->TEST_SetWaitHook([&](FifoStream::WaitStage stage) {
                if (stage == FifoStream::WaitStage::AfterSpin && !stepped) {
                    stepped = true;
                    step();
                } else if (stage == FifoStream::WaitStage::BeforeSleep) {
                    slept = true;
                }
            });
            EXPECT_TRUE(c.wait(r));
            EXPECT_TRUE(stepped);
            EXPECT_FALSE(slept) << "went to sleep with the change already made";
            r.stream->TEST_SetWaitHook({});
        }
        EXPECT_TRUE(ShmLeftovers(name).empty());
    }
}

// A commit or release sets its waiter's event only after it has let go of
// the mutex, so the set may come late: after the waiter's time-out ended,
// or even during a later wait. The hook holds the peer's wake-up back
// there. Nothing is lost: the waiter whose time-out ended takes the entry in
// its last try; a late set wakes a later waiter that then only looks again
// and finds nothing; and the next commit still wakes the waiter after it.
TEST(FifoRing, AWakeUpHeldBackPastTheWaitersTimeOutLosesNothing) {
    using clock = std::chrono::steady_clock;
    const std::string name = UniqueName("latewake");
    {
        Ring r(name, 64 << 10);
        ASSERT_TRUE(r.opened);
        FifoStream peer(name, true);
        ASSERT_TRUE(peer.OpenShared(64 << 10, kFifoInitialSlots));
        std::atomic<bool> hook_reached{false};
        std::atomic<bool> let_wake{false};
        peer.TEST_SetWaitHook([&](FifoStream::WaitStage stage) {
            if (stage != FifoStream::WaitStage::BeforeWake || hook_reached.exchange(true))
                return;
            while (!let_wake.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        const auto reader_asleep = [&] { return r.header().reader_waiting == 1; };

        // 1. The waiter sleeps only once the commit has let go of the mutex
        // and holds its set back, so its wait can end by its time-out alone.
        std::atomic<bool> at_sleep{false};
        r.stream->TEST_SetWaitHook([&](FifoStream::WaitStage stage) {
            if (stage != FifoStream::WaitStage::BeforeSleep || at_sleep.exchange(true))
                return;
            while (!hook_reached.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        constexpr std::uint32_t kShortMs = 200;
        std::uint32_t index = 0;
        unsigned char* got = nullptr;
        std::thread waiter([&] { got = r.stream->Take(kShortMs, index, 0); });
        ASSERT_TRUE(stream_test::WaitFor([&] { return at_sleep.load(); }, kLongWaitMs / 2));
        ASSERT_NE(peer.TryReserve(16), nullptr);
        std::thread committer([&] { peer.Commit(0); });
        waiter.join();
        r.stream->TEST_SetWaitHook({});
        ASSERT_TRUE(hook_reached.load()) << "the commit found no waiter";
        ASSERT_NE(got, nullptr) << "the entry committed during the wait was lost";
        r.stream->Release(index);

        // 2. The late set lands during the next wait: that waiter wakes, looks
        // again and, finding nothing, returns well before its time-out.
        const auto start = clock::now();
        std::thread second([&] { got = r.stream->Take(kLongWaitMs, index, 0); });
        ASSERT_TRUE(stream_test::WaitFor(reader_asleep, kLongWaitMs / 2));
        let_wake.store(true);
        committer.join();
        second.join();
        EXPECT_EQ(got, nullptr);
        EXPECT_LT(clock::now() - start, std::chrono::milliseconds(kLongWaitMs / 2));

        // 3. The next commit wakes the next waiter as ever.
        std::thread third([&] { got = r.stream->Take(kLongWaitMs, index, 0); });
        ASSERT_TRUE(stream_test::WaitFor(reader_asleep, kLongWaitMs / 2));
        const auto put_at = clock::now();
        ASSERT_NE(peer.TryReserve(16), nullptr);
        peer.Commit(0);
        third.join();
        EXPECT_NE(got, nullptr);
        EXPECT_LT(clock::now() - put_at, std::chrono::milliseconds(kLongWaitMs / 2));
        r.stream->Release(index);
        peer.TEST_SetWaitHook({});
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

// A stopping process interrupts its streams: a take or reserve that is
// waiting returns without sleeping out its time-out, and later ones do not
// wait at all. Timings are far apart, so load cannot blur them.
TEST(FifoRing, InterruptEndsWaitsNowAndLater) {
    using clock = std::chrono::steady_clock;
    const std::string name = UniqueName("interrupt");
    {
        Ring r(name, 64 << 10);
        ASSERT_TRUE(r.opened);
        bool was_waiting = false;
        std::thread waker([&] {
            was_waiting = stream_test::WaitFor([&] { return r.header().reader_waiting == 1; }, kLongWaitMs / 2);
            r.stream->Interrupt();
        });
        const auto start = clock::now();
        std::uint32_t index = 0;
        EXPECT_EQ(r.stream->Take(kLongWaitMs, index, 0), nullptr);
        waker.join();
        EXPECT_LT(clock::now() - start, std::chrono::milliseconds(kLongWaitMs / 2));
        EXPECT_TRUE(was_waiting) << "the take never went to sleep";
        EXPECT_TRUE(r.stream->Interrupted());

        const auto later = clock::now();
        EXPECT_EQ(r.stream->Take(kLongWaitMs, index, 0), nullptr);
        // One reservation is held, so a second would wait for it to end.
        ASSERT_NE(r.stream->TryReserve(16), nullptr);
        EXPECT_EQ(r.stream->Reserve(kLongWaitMs, 16), nullptr);
        EXPECT_LT(clock::now() - later, std::chrono::milliseconds(kLongWaitMs / 2));
        // Tries still work: the held reservation commits and is taken.
        r.stream->Commit(3);
        EXPECT_NE(r.stream->Take(kLongWaitMs, index, 3), nullptr);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

// Resident shared memory of this process, in KiB ("RssShmem" of its status):
// the pages of shared mappings that its page tables map.
long ResidentSharedKib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "RssShmem: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// The payload buffer is locked as its pages come into use: an open maps
// next to none of a large buffer, a block written maps its own pages, and
// the buffer stays whole for the reservations.
TEST(FifoRing, PagesComeInAsTheyAreUsed) {
    constexpr std::uint32_t kLarge = 64u << 20;
    constexpr std::int32_t kBlock = 4 << 20;
    constexpr long kOpenAllowanceKib = 1024;
    const std::string name = UniqueName("onuse");
    {
        const long before = ResidentSharedKib();
        ASSERT_GE(before, 0) << "no RssShmem in /proc/self/status";
        Ring r(name, kLarge);
        ASSERT_TRUE(r.opened);
        const long opened = ResidentSharedKib();
        EXPECT_LT(opened - before, kOpenAllowanceKib) << "the open faulted in the buffer";
        unsigned char* block = r.stream->TryReserve(kBlock);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5a, kBlock);
        EXPECT_GE(ResidentSharedKib() - opened, kBlock / 1024);
        r.stream->Commit(0);
        EXPECT_GE(r.stream->MaxReserveSize(), kLarge / 2);
    }
    EXPECT_TRUE(ShmLeftovers(name).empty());
}

} // namespace
