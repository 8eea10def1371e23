/*
 * Tests the memory buffers, the recursive lock, the handle wrapper and thread ids. A heap buffer
 * is checked for its bounds lookups and for the state a failed allocation leaves. Virtual and
 * shared buffers are checked for page-count clamping, for how much a reserve-only buffer commits
 * at first, and for Commit growing the committed prefix [Ptr, CommitEnd) page by page up to the
 * buffer's end. A counting CLock subclass records when the recursive lock really acquires and
 * releases.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "c_handle.h"
#include "c_lock.h"
#include "c_memory.h"
#include "kernel_objects.h"
#include "thread_services.h"
#include "virtual_memory.h"

namespace {

// Read once; sizes and expectations below are in whole pages of this size.
const std::uint32_t kPage = static_cast<std::uint32_t>(platform::page_size());

std::uint32_t committed_bytes(const CVirtualMemory& m) { return static_cast<std::uint32_t>(m.CommitEnd() - m.Ptr()); }

// Rounds up to whole pages: with 4096-byte pages, 5000 gives 8192 and 4096 stays 4096.
std::uint32_t whole_pages(std::uint32_t n) { return (n + kPage - 1) / kPage * kPage; }

TEST(MemoryBuffer, OffsetsAndAtStayInsideTheBuffer) {
    CStdHeapMemory m;
    ASSERT_TRUE(m.Allocate(100));
    unsigned char* p = m.Ptr();
    EXPECT_EQ(m.OffsetOf(p), 0u);
    EXPECT_EQ(m.OffsetOf(p + 99), 99u);
    // One past the end and one before the start both give the all-ones value that marks an outside
    // pointer.
    EXPECT_EQ(m.OffsetOf(p + 100), 0xFFFFFFFFu);
    EXPECT_EQ(m.OffsetOf(p - 1), 0xFFFFFFFFu);
    EXPECT_EQ(m.At(99), p + 99);
    EXPECT_EQ(m.At(100), nullptr);
    // Any offset at or past Size, including the largest, finds nothing.
    EXPECT_EQ(m.At(0xFFFFFFFFu), nullptr);
    EXPECT_TRUE(m.Contains(p));
    EXPECT_FALSE(m.Contains(p + 100));
    m.Free();
    EXPECT_EQ(m.Ptr(), nullptr);
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(m.At(0), nullptr);
}

TEST(MemoryBuffer, AFailedAllocationGivesNoBytes) {
    for (std::int32_t n : {0, -1, INT_MIN}) {
        SCOPED_TRACE(n);
        CStdHeapMemory m;
        EXPECT_FALSE(m.Allocate(n));
        EXPECT_EQ(m.Ptr(), nullptr);
        // Size still reports the requested count after the failure; a null Ptr is what shows
        // nothing is held.
        EXPECT_EQ(m.Size(), n);
        EXPECT_EQ(m.At(0), nullptr);
        EXPECT_EQ(m.OffsetOf(nullptr), 0xFFFFFFFFu);
    }
}

TEST(MemoryBuffer, PageCountsBelowOneGiveOnePageAndOversizedCountsAreRefused) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "virtual");
        for (std::int32_t pages : {0, -5}) {
            CSharedMemory s(false);
            CVirtualMemory v(false);
            bool ok = shared ? s.Create(pages, "") : v.Allocate(pages);
            // Counts of 0 and -5 both give one page.
            EXPECT_TRUE(ok);
            EXPECT_EQ(shared ? s.Size() : v.Size(), static_cast<std::int32_t>(kPage));
        }
        // The smallest count whose bytes exceed INT_MAX. With 4096-byte pages, INT_MAX/4096 is
        // 524287, so 524288 pages make 2^31 bytes.
        const std::int32_t too_many = static_cast<std::int32_t>(INT_MAX / kPage + 1);
        CSharedMemory s(false);
        CVirtualMemory v(true);
        EXPECT_FALSE(shared ? s.Create(too_many, "") : v.Allocate(too_many));
        EXPECT_EQ(shared ? s.Ptr() : v.Ptr(), nullptr);
    }
}

TEST(MemoryBuffer, AReserveOnlyBufferStartsWithItsFirstPiece) {
    struct Case {
        std::int32_t pages;
    };
    for (Case c : {Case{10}, Case{16}, Case{100}}) {
        SCOPED_TRACE(c.pages);
        CVirtualMemory m(true);
        ASSERT_TRUE(m.Allocate(c.pages));
        std::uint32_t size = static_cast<std::uint32_t>(m.Size());
        // The first piece is a twelfth of the size, at least one page, rounded to whole pages.
        // With 4096: 10 pages are 40960 bytes, /12 = 3413, giving 4096; 16 pages are 65536, /12 =
        // 5461, giving 8192.
        EXPECT_EQ(committed_bytes(m), whole_pages(std::max(kPage, size / 12)));
        // Probing the last committed byte and the first byte past it pins the boundary exactly at
        // CommitEnd.
        EXPECT_TRUE(platform::is_committed(m.CommitEnd() - 1));
        EXPECT_FALSE(platform::is_committed(m.CommitEnd()));
    }
    if (kPage == 4096) {
        CVirtualMemory ten(true), sixteen(true);
        ASSERT_TRUE(ten.Allocate(10));
        ASSERT_TRUE(sixteen.Allocate(16));
        EXPECT_EQ(committed_bytes(ten), 4096u);
        EXPECT_EQ(committed_bytes(sixteen), 8192u);
    }
}

TEST(MemoryBuffer, CommitOnDemandCoversTheLastByteAskedFor) {
    CVirtualMemory m(true);
    ASSERT_TRUE(m.Allocate(10));
    unsigned char* p = m.Ptr();
    // Inside the first piece: nothing more.
    EXPECT_TRUE(m.Commit(p, 1));
    EXPECT_EQ(committed_bytes(m), kPage);
    // Ends exactly one page past the committed end: that page too.
    EXPECT_TRUE(m.Commit(p + kPage, static_cast<std::int32_t>(kPage) + 1));
    EXPECT_EQ(committed_bytes(m), 3 * kPage);
    p[2 * kPage] = 1;  // would fault when the last byte were left out
    // Near the end: only up to the end.
    EXPECT_TRUE(m.Commit(p + m.Size() - 10, 5));
    EXPECT_EQ(m.CommitEnd(), p + m.Size());
    p[m.Size() - 1] = 1;
    // A range starting at the end lies outside and fails.
    EXPECT_FALSE(m.Commit(p + m.Size(), 1));
}

TEST(MemoryBuffer, CommitNearTheEndOfALargerBufferStopsAtItsEnd) {
    CVirtualMemory m(true);
    ASSERT_TRUE(m.Allocate(24));
    unsigned char* end = m.Ptr() + m.Size();
    // In 24 pages, a commit in the last page moves CommitEnd to the end, so every page before it
    // is committed too.
    EXPECT_TRUE(m.Commit(end - kPage, 1));
    EXPECT_EQ(m.CommitEnd(), end);
    end[-1] = 1;
}

TEST(MemoryBuffer, ACommittedBufferNeedsNoCommit) {
    CVirtualMemory m(false);
    ASSERT_TRUE(m.Allocate(3));
    EXPECT_EQ(m.CommitEnd(), m.Ptr() + m.Size());
    // A fully committed buffer accepts any range inside it without change.
    EXPECT_TRUE(m.Commit(m.Ptr() + 5, 100));
    m.Ptr()[m.Size() - 1] = 1;
    m.Release();
    EXPECT_EQ(m.Ptr(), nullptr);
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(m.CommitEnd(), nullptr);
}

TEST(MemoryBuffer, AReserveOnlySharedViewCommitsOnDemand) {
    CSharedMemory m(true);
    ASSERT_TRUE(m.Create(16, ""));
    unsigned char* p = m.Ptr();
    std::uint32_t first = committed_bytes(m);
    // Only a lower bound: the first piece of a shared view is not fixed here.
    EXPECT_GE(first, kPage);
    EXPECT_TRUE(m.Commit(p + first, 1));
    EXPECT_GT(committed_bytes(m), first);
    p[first] = 9;
}

// Acquire and Release are counted. The test shows they run only for the outermost Lock and for the
// owner's last Unlock.
class CountingLock : public CLock {
public:
    void Acquire() override { ++acquired; }
    void Release() override { ++released; }
    int acquired = 0, released = 0;
};

TEST(MemoryBuffer, TheRecursiveLockReleasesOnTheLastUnlockOfItsOwner) {
    CountingLock lock;
    lock.Lock();
    lock.Lock();
    EXPECT_EQ(lock.acquired, 1);
    lock.Unlock();
    EXPECT_EQ(lock.released, 0);
    // Unlock from a thread that is not the owner leaves the count at 0.
    std::thread([&] { lock.Unlock(); }).join();  // not the owner: nothing
    EXPECT_EQ(lock.released, 0);
    lock.Unlock();
    EXPECT_EQ(lock.released, 1);
    {
        // CLocker locks on construction and unlocks at scope end, bringing both counts to 2.
        CLocker guard(&lock);
        EXPECT_EQ(lock.acquired, 2);
    }
    EXPECT_EQ(lock.released, 2);
    // Constructed only to show that a null lock and CEmptyLock are accepted.
    CLocker none(nullptr);
    CEmptyLock empty;
    CLocker e(&empty);
}

TEST(MemoryBuffer, HandleCloseActsOnlyOnAValidHandle) {
    CHandle invalid(platform::invalid_handle());
    EXPECT_FALSE(invalid.IsValid());
    invalid.Close();
    EXPECT_EQ(invalid.Get(), platform::invalid_handle());

    CHandle valid(platform::create_event(""));
    EXPECT_TRUE(valid.IsValid());
    valid.Close();
    // A closed valid handle becomes null, not invalid_handle, unlike the invalid one above.
    EXPECT_EQ(valid.Get(), nullptr);
}

}  // namespace

namespace {

TEST(ThreadServices, ThreadIdsAreTheKernelsAndAForkedChildGetsItsOwn) {
    EXPECT_EQ(platform::current_thread_id(), static_cast<std::uint32_t>(::gettid()));
    std::uint32_t other = 0;
    std::thread([&] { other = platform::current_thread_id(); }).join();
    EXPECT_NE(other, platform::current_thread_id());
    EXPECT_NE(other, 0u);
    pid_t child = ::fork();
    // In the child, the only thread's tid equals the child's pid. The result travels in the exit
    // code, since expectations in the child would not reach the parent.
    if (child == 0) _exit(platform::current_thread_id() == static_cast<std::uint32_t>(::getpid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
