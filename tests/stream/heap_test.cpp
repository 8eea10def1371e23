/*
 * Tests SharedHeap, an allocator that keeps its own header and every block header inside the
 * buffer it manages, here a private CStdHeapMemory buffer with a CEmptyLock. HeapFixture formats a
 * heap and walks the block chain directly, checking the on-buffer format after each step. A seeded
 * random run mixes allocations, frees and repeated frees, while fixed cases pin exact offsets,
 * merges and same-size ordering on a 1024-byte buffer. Other cases corrupt the size tree and
 * expect operations to fail rather than loop, and a second SharedHeap attached without formatting
 * shares the same state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "c_lock.h"
#include "c_memory.h"
#include "shared_heap.h"

namespace {

// A heap over a private buffer, with a walker that checks the format.
struct HeapFixture {
    explicit HeapFixture(std::int32_t size) {
        EXPECT_TRUE(memory.Allocate(size));
        // The last argument true formats the buffer; the attach test passes false to use the heap
        // already there.
        heap = std::make_unique<SharedHeap>(&memory, &lock, true);
    }

    unsigned char* base() const { return memory.Ptr(); }
    // Payload offset from the start of the buffer.
    std::uint32_t off(const void* p) const { return heap->OffsetOf(p); }
    // The heap header sits at offset 0.
    const SharedHeapHeader& header() const { return *reinterpret_cast<const SharedHeapHeader*>(base()); }
    const HeapBlockHeader& block(std::uint32_t o) const {
        return *reinterpret_cast<const HeapBlockHeader*>(base() + o);
    }
    std::string stats() {
        // Stats writes its text into this 64-byte buffer.
        char text[64];
        return heap->Stats(text);
    }

    // Walks every block and checks what must hold whatever the history:
    // blocks tile the buffer, no two free blocks touch, free + used is the
    // total, the free sum matches, and used payloads are those in `used`.
    void check(const std::map<std::uint32_t, std::int32_t>& used) const {
        // Each block is a 32-byte header followed by block_size payload bytes, so the next header
        // starts at payload + block_size.
        std::uint32_t o = SharedHeap::kFirstBlock;
        std::uint64_t free_sum = 0;
        std::int32_t free_blocks = 0;
        bool prev_free = false;
        std::size_t used_seen = 0;
        const auto size = static_cast<std::uint32_t>(memory.Size());
        while (o < size) {
            ASSERT_LE(o + 32u, size);
            const HeapBlockHeader& b = block(o);
            // own_offset must equal where the header lies.
            ASSERT_EQ(b.own_offset, o);
            ASSERT_LE(std::uint64_t{o} + 32 + b.block_size, size);
            const std::uint32_t payload = o + 32;
            ASSERT_EQ(payload % 8, 0u);
            const auto it = used.find(payload);
            const bool is_free = it == used.end();
            if (is_free) {
                ASSERT_FALSE(prev_free) << "free blocks touch at " << o;
                free_sum += b.block_size;
                ++free_blocks;
            } else {
                ++used_seen;
                // A used block holds at least the asked size plus one byte.
                ASSERT_GE(b.block_size, static_cast<std::uint32_t>(it->second) + 1);
                // Tree and same-size links are zero in a used block; only free blocks carry them.
                ASSERT_EQ(b.size_left | b.size_right | b.address_left | b.address_right |
                              b.same_size_next | b.same_size_prev,
                          0u);
            }
            prev_free = is_free;
            o = payload + b.block_size;
        }
        // The last block must end exactly at the buffer's end.
        ASSERT_EQ(o, size);
        ASSERT_EQ(used_seen, used.size());
        ASSERT_EQ(header().free_bytes, free_sum);
        ASSERT_EQ(std::uint64_t{header().free_bytes} + header().used_bytes,
                  static_cast<std::uint64_t>(heap->TotalBytes()));
        char text[64];
        // Stats reports total, free bytes and two free-block counts, L and P, which this check
        // expects to be equal.
        const std::string expect = "T=" + std::to_string(heap->TotalBytes()) + ",F=" +
                                   std::to_string(header().free_bytes) + ",L=" + std::to_string(free_blocks) +
                                   ",P=" + std::to_string(free_blocks);
        ASSERT_EQ(std::string(const_cast<SharedHeap&>(*heap).Stats(text)), expect);
    }

    std::uint32_t largest_free(const std::map<std::uint32_t, std::int32_t>& used) const {
        std::uint32_t largest = 0;
        const auto size = static_cast<std::uint32_t>(memory.Size());
        // Same walk as check; a block is free when its payload offset is not in used.
        for (std::uint32_t o = SharedHeap::kFirstBlock; o < size; o += 32 + block(o).block_size) {
            if (used.count(o + 32) == 0)
                largest = std::max(largest, block(o).block_size);
        }
        return largest;
    }

    CStdHeapMemory memory;
    CEmptyLock lock;
    std::unique_ptr<SharedHeap> heap;
};

TEST(SharedHeapModel, RandomAllocAndFreeKeepTheFormat) {
    HeapFixture f(64 * 1024);
    // A fixed seed makes a failure repeat at the same step.
    std::mt19937 rng(20170517);
    std::map<std::uint32_t, std::int32_t> used; // payload offset -> size asked
    std::map<std::uint32_t, unsigned char> fill;
    std::vector<std::uint32_t> freed;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int what = static_cast<int>(rng() % 100);
        // About 55 in 100 steps allocate, as does every step when nothing is in use; 40 free, and
        // the rest free a block again.
        if (what < 55 || used.empty()) {
            // Mostly small, sometimes large, sizes; several repeat exactly.
            std::int32_t n = static_cast<std::int32_t>(rng() % 5 == 0 ? 1 + rng() % 6000 : 1 + rng() % 300);
            if (rng() % 4 == 0)
                n = 64;
            unsigned char* p = f.heap->Alloc(n);
            if (p != nullptr) {
                const std::uint32_t o = f.off(p);
                ASSERT_EQ(used.count(o), 0u);
                // Asked size plus one byte, rounded up to 8: 100 gives 108 & ~7 = 104.
                const std::uint32_t need = (static_cast<std::uint32_t>(n) + 8) & ~7u;
                // The last byte of the rounded payload comes zeroed.
                ASSERT_EQ(p[need - 1], 0);
                ASSERT_EQ(f.heap->BlockSize(p) >= need, true);
                const auto byte = static_cast<unsigned char>(rng());
                // Each payload gets its own fill byte, checked after every step, so any overlap or
                // stray write shows.
                std::memset(p, byte, static_cast<std::size_t>(n));
                used[o] = n;
                fill[o] = byte;
            } else {
                // Best fit: a refusal means no free block is large enough.
                const std::uint32_t need = (static_cast<std::uint32_t>(n) + 8) & ~7u;
                // A refusal says something only when free bytes exceed need by a 32-byte header;
                // then no single free block may reach need.
                if (std::int64_t{need} <= std::int64_t{f.header().free_bytes} - 32) {
                    ASSERT_LT(f.largest_free(used), need);
                }
            }
        } else if (what < 95) {
            auto it = used.begin();
            std::advance(it, static_cast<long>(rng() % used.size()));
            const std::uint32_t o = it->first;
            f.heap->Free(f.base() + o);
            used.erase(it);
            fill.erase(o);
            freed.push_back(o);
        } else if (!freed.empty()) {
            // A repeated free of a block no longer in use changes nothing.
            const std::uint32_t o = freed[rng() % freed.size()];
            // The offset may have been handed out again since; only a block still unused is freed
            // twice.
            if (used.count(o) == 0) {
                const SharedHeapHeader before = f.header();
                f.heap->Free(f.base() + o);
                ASSERT_EQ(f.header().free_bytes, before.free_bytes);
                ASSERT_EQ(f.header().used_bytes, before.used_bytes);
            }
        }
        // Sound is the heap's own consistency check, and check is the independent walk.
        ASSERT_TRUE(f.heap->Sound()) << what;
        ASSERT_NO_FATAL_FAILURE(f.check(used));
        for (const auto& [o, n] : used) {
            const unsigned char* p = f.base() + o;
            const unsigned char want = fill[o];
            ASSERT_TRUE(std::all_of(p, p + n, [want](unsigned char c) { return c == want; })) << "payload " << o;
        }
    }
    // Freeing everything must leave free_bytes equal to TotalBytes, and check forbids touching
    // free blocks, so one block remains.
    for (const auto& [o, n] : used)
        f.heap->Free(f.base() + o);
    used.clear();
    ASSERT_NO_FATAL_FAILURE(f.check(used));
    EXPECT_EQ(f.header().free_bytes, static_cast<std::uint32_t>(f.heap->TotalBytes()));
    EXPECT_EQ(f.header().used_bytes, 0u);
}

struct FixedCase {
    const char* name;
    std::function<void(HeapFixture&)> run;
};

// Each case runs on a fresh 1024-byte fixture: 32 bytes of heap header, the first block's 32-byte
// header, then 960 payload bytes.
const FixedCase kFixedCases[] = {
    {"fresh heap over 1024 bytes",
     [](HeapFixture& f) {
         EXPECT_EQ(f.heap->TotalBytes(), 960);
         EXPECT_EQ(f.block(32).block_size, 960u);
         EXPECT_EQ(f.header().free_bytes, 960u);
         EXPECT_EQ(f.header().used_bytes, 0u);
         EXPECT_EQ(f.stats(), "T=960,F=960,L=1,P=1");
     }},
    {"first allocation's offsets",
     [](HeapFixture& f) {
         // 100 rounds to 104, and the payload starts at 32 + 32 = 64. The split-off header lands
         // at 64 + 104 = 168, leaving 960 - 104 - 32 = 824 free; used counts 104 plus that new
         // header, 136.
         unsigned char* p = f.heap->Alloc(100);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(f.off(p), 64u);
         EXPECT_EQ(f.block(168).own_offset, 168u);
         EXPECT_EQ(f.block(168).block_size, 824u);
         EXPECT_EQ(f.header().free_bytes, 824u);
         EXPECT_EQ(f.header().used_bytes, 136u);
         EXPECT_EQ(p[103], 0);
         EXPECT_EQ(f.heap->BlockSize(p), 104u);
     }},
    {"exact fit takes the whole block",
     [](HeapFixture& f) {
         // 929 rounds to 936 and is refused, and MaxAlloc reports 927, that is 960 - 32 - 1.
         EXPECT_EQ(f.heap->Alloc(929), nullptr);
         EXPECT_EQ(f.heap->MaxAlloc(), 927u);
         // 920 rounds to 928 and leaves 32 bytes, yet the whole block is taken: used becomes 960
         // and no free block remains.
         unsigned char* p = f.heap->Alloc(920);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(f.header().free_bytes, 0u);
         EXPECT_EQ(f.header().used_bytes, 960u);
         EXPECT_EQ(f.stats(), "T=960,F=0,L=0,P=0");
         EXPECT_EQ(f.heap->Alloc(1), nullptr);
     }},
    {"zero and negative sizes",
     [](HeapFixture& f) {
         EXPECT_EQ(f.heap->Alloc(0), nullptr);
         EXPECT_EQ(f.heap->Alloc(-5), nullptr);
         EXPECT_EQ(f.stats(), "T=960,F=960,L=1,P=1");
     }},
    {"three-way merge",
     [](HeapFixture& f) {
         // Each 40 rounds to 48, so blocks lie 80 bytes apart.
         unsigned char* a = f.heap->Alloc(40);
         unsigned char* b = f.heap->Alloc(40);
         unsigned char* c = f.heap->Alloc(40);
         unsigned char* d = f.heap->Alloc(40);
         ASSERT_TRUE(a && b && c && d);
         f.heap->Free(a);
         f.heap->Free(c);
         const std::uint32_t before = f.header().free_bytes;
         const std::uint32_t b_size = f.block(f.off(b) - 32).block_size;
         // Freeing b between free a and c absorbs the headers of b and c: free grows by b_size +
         // 64, and the block at 32 becomes 3 * 48 + 2 * 32 = 208.
         f.heap->Free(b);
         EXPECT_EQ(f.header().free_bytes, before + b_size + 64);
         EXPECT_EQ(f.block(32).block_size, 3 * 48u + 2 * 32u);
         // Two free blocks remain: the merged one and the tail after d.
         EXPECT_EQ(f.stats().substr(f.stats().find(",L=")), ",L=2,P=2");
     }},
    {"last block freed after its free predecessor",
     [](HeapFixture& f) {
         unsigned char* a = f.heap->Alloc(100);
         unsigned char* b = f.heap->Alloc(200);
         // 527 rounds to 528; a, b and c with their headers take 136 + 240 + 560 = 936 of 960.
         unsigned char* c = f.heap->Alloc(f.heap->MaxAlloc() - 400);
         ASSERT_TRUE(a && b && c);
         f.heap->Free(b);
         f.heap->Free(c);
         f.heap->Free(a);
         // Freeing c next to free b, then a, merges everything back into one 960-byte block.
         EXPECT_EQ(f.stats(), "T=960,F=960,L=1,P=1");
         EXPECT_EQ(f.block(32).block_size, 960u);
     }},
    {"same-size blocks share one node; the newest chained comes next",
     [](HeapFixture& f) {
         unsigned char* x[3];
         unsigned char* guard[3];
         for (int i = 0; i < 3; ++i) {
             x[i] = f.heap->Alloc(56);
             // Guards keep the freed blocks (64 bytes after rounding) from merging, so three
             // same-size free blocks plus the tail give L=4.
             guard[i] = f.heap->Alloc(8);
             ASSERT_TRUE(x[i] && guard[i]);
         }
         for (unsigned char* p : x)
             f.heap->Free(p);
         EXPECT_EQ(f.stats().substr(f.stats().find(",L=")), ",L=4,P=4");
         // The first freed comes back first, then the newest chained, x[2], then x[1].
         EXPECT_EQ(f.heap->Alloc(56), x[0]);
         EXPECT_EQ(f.heap->Alloc(56), x[2]);
         EXPECT_EQ(f.heap->Alloc(56), x[1]);
     }},
    {"free of null, of outside pointers and twice changes nothing",
     [](HeapFixture& f) {
         unsigned char* a = f.heap->Alloc(100);
         unsigned char* b = f.heap->Alloc(100);
         ASSERT_TRUE(a && b);
         f.heap->Free(a);
         const std::string before = f.stats();
         unsigned char outside[64];
         // None of these is the payload start of a used block: null, a stack buffer, a block
         // already free, a pointer inside b, and a spot in the heap header.
         f.heap->Free(nullptr);
         f.heap->Free(outside);
         f.heap->Free(a);
         f.heap->Free(b + 8);
         f.heap->Free(f.base() + 16);
         EXPECT_EQ(f.stats(), before);
         // a touched no free neighbour, so freeing it moved only its 104 payload bytes and its
         // header stays in used: 2 * 136 - 104 = 168.
         EXPECT_EQ(f.header().used_bytes, 2 * 136u - 104u);
     }},
    {"a corrupt root makes operations fail, not stray",
     [](HeapFixture& f) {
         unsigned char* a = f.heap->Alloc(100);
         ASSERT_NE(a, nullptr);
         auto& h = *reinterpret_cast<SharedHeapHeader*>(f.base());
         // An offset far past the 1024-byte buffer.
         h.size_root = 0x7ffffff8;
         EXPECT_EQ(f.heap->Alloc(10), nullptr);
         EXPECT_FALSE(f.heap->Sound());
         // Alloc still fails after a valid Free while the root stays broken.
         f.heap->Free(a);
         EXPECT_EQ(f.heap->Alloc(10), nullptr);
     }},
    {"a cycle in the size tree ends the walk",
     [](HeapFixture& f) {
         unsigned char* a = f.heap->Alloc(100);
         unsigned char* b = f.heap->Alloc(100);
         ASSERT_TRUE(a && b);
         f.heap->Free(a);
         auto& blk = *reinterpret_cast<HeapBlockHeader*>(f.base() + 32);
         // The block at 32 is a's, now free; pointing both children at itself makes a cycle.
         blk.size_left = 32;
         blk.size_right = 32;
         // The 688-byte tail (960 - 136 - 136) could hold 300 bytes, but the walk meets the cycle
         // and Alloc returns null.
         EXPECT_EQ(f.heap->Alloc(300), nullptr);
     }},
};

TEST(SharedHeapFixed, KnownOffsetsAndMerges) {
    for (const FixedCase& c : kFixedCases) {
        SCOPED_TRACE(c.name);
        HeapFixture f(1024);
        c.run(f);
    }
}

TEST(SharedHeapFixed, AttachWithoutFormattingSeesTheSameHeap) {
    HeapFixture f(4096);
    unsigned char* a = f.heap->Alloc(300);
    ASSERT_NE(a, nullptr);
    CEmptyLock lock;
    // false attaches to the formatted buffer as it stands; all heap state lives in the buffer, so
    // a Free through second shows in the first heap.
    SharedHeap second(&f.memory, &lock, false);
    EXPECT_TRUE(second.Sound());
    EXPECT_EQ(second.UsedBytes(), f.heap->UsedBytes());
    second.Free(a);
    EXPECT_EQ(f.heap->UsedBytes(), 0u);
}

TEST(SharedHeapFixed, TooSmallBufferServesNothing) {
    HeapFixture f(100);
    EXPECT_EQ(f.heap->Alloc(1), nullptr);
    EXPECT_EQ(f.heap->MaxAlloc(), 0u);
    EXPECT_FALSE(f.heap->Sound());
}

} // namespace
