#pragma once

// A shared-memory message ring that two processes open by the same name.
// Writers reserve a block, fill it in place and commit it with a 32-bit tag;
// readers take the oldest ready block with a given tag, read it in place and
// release it by the slot index the take returned. Nothing is copied.
//
// A stream named N is five named objects: N + "_Lock" (mutex), N +
// "_ReadEvent" and N + "_WriteEvent" (manual-reset events), N + "_SharedData"
// (the control block below) and N + "_SharedBuffer" (the payload heap, see
// shared_heap.h). Every change of the ring and the heap is made under the
// mutex; status is stored without it.
//
// Everything read from the mapping is checked before use: a broken or hostile
// peer makes operations fail, never reach outside our mappings.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "c_lock.h"
#include "shared_names.h"

class CMemory;
class SharedHeap;

namespace platform {
class KernelObject;
}

namespace vazodirud {

class SysLock;
class SysEvent;
class SysMem;

constexpr std::uint32_t kFifoMaxSlots = 4096;
constexpr std::uint32_t kFifoInitialSlots = 512;
// Growth moves up to initial_slots - 1 records behind the old end, which must
// stay inside the 4096 records.
constexpr std::uint32_t kFifoMaxInitialSlots = 2048;
constexpr std::uint32_t kSharedDataSize = 49184;

enum FifoFillState : std::int32_t { FillEmpty = 0, FillFull = 1, FillPartial = 2 };

enum FifoSlotState : std::uint32_t {
    SlotFree = 0,
    SlotReserved = 1,
    SlotReady = 2,
    SlotTaken = 3,
    SlotReleased = 4,
};

// FifoHeader, 32 bytes at offset 0 of SharedData, little-endian:
// | off | field          | width | meaning                                     |
// |   0 | buffer_size    | u32   | payload size of the open, as requested;     |
// |     |                |       | 0 after Close                               |
// |   4 | initial_slots  | u32   | ring length given at open (512)             |
// |   8 | slot_count     | u32   | current ring length: initial_slots or 4096  |
// |  12 | read_index     | u32   | oldest entry not yet recycled               |
// |  16 | write_index    | u32   | slot the next reservation and commit use    |
// |  20 | fill_state     | i32   | FifoFillState                               |
// |  24 | reserved_flag  | u8    | 1 while a reservation is held at write_index|
// |  25 | reader_waiting | u8    | 1 while a reader waits on the read event    |
// |  26 | writer_waiting | u8    | 1 while a writer waits on the write event   |
// |  27 | status         | u8    | 1 = the producer ended the stream           |
// |  28 | reset_flag     | u8    | set by Reset, cleared by the next TryReserve|
// |  29 | -              | 3     | zero                                        |
// Under the mutex: read_index, write_index, fill_state, reserved_flag, the
// waiting flags, reset_flag and the slot records. Without it, as whole words
// or bytes: status (any side), buffer_size at open and close; slot_count and
// initial_slots are written at open by the side that formats the stream,
// under the mutex, and read without it by the accessors.
struct FifoHeader {
    std::uint32_t buffer_size;
    std::uint32_t initial_slots;
    std::uint32_t slot_count;
    std::uint32_t read_index;
    std::uint32_t write_index;
    std::int32_t fill_state;
    std::uint8_t reserved_flag;
    std::uint8_t reader_waiting;
    std::uint8_t writer_waiting;
    std::uint8_t status;
    std::uint8_t reset_flag;
    std::uint8_t unused[3];
};

// FifoSlot, 12 bytes; record i at offset 32 + 12 * i of SharedData:
// | off | field          | width | meaning                                     |
// |   0 | payload_offset | u32   | payload's offset in the SharedBuffer; <32 none |
// |   4 | tag            | i32   | tag given at commit or by Retag             |
// |   8 | state          | u32   | FifoSlotState                               |
struct FifoSlot {
    std::uint32_t payload_offset;
    std::int32_t tag;
    std::uint32_t state;
};

// SharedData, kSharedDataSize bytes: the header, then kFifoMaxSlots records.
struct SharedData {
    FifoHeader header;
    FifoSlot slots[kFifoMaxSlots];
};

static_assert(sizeof(FifoHeader) == 32);
static_assert(offsetof(FifoHeader, buffer_size) == 0);
static_assert(offsetof(FifoHeader, initial_slots) == 4);
static_assert(offsetof(FifoHeader, slot_count) == 8);
static_assert(offsetof(FifoHeader, read_index) == 12);
static_assert(offsetof(FifoHeader, write_index) == 16);
static_assert(offsetof(FifoHeader, fill_state) == 20);
static_assert(offsetof(FifoHeader, reserved_flag) == 24);
static_assert(offsetof(FifoHeader, reader_waiting) == 25);
static_assert(offsetof(FifoHeader, writer_waiting) == 26);
static_assert(offsetof(FifoHeader, status) == 27);
static_assert(offsetof(FifoHeader, reset_flag) == 28);
static_assert(sizeof(FifoSlot) == 12);
static_assert(offsetof(FifoSlot, payload_offset) == 0);
static_assert(offsetof(FifoSlot, tag) == 4);
static_assert(offsetof(FifoSlot, state) == 8);
static_assert(offsetof(SharedData, slots) == 32);
static_assert(sizeof(SharedData) == kSharedDataSize);

// Why a reservation came back null.
enum class FifoReserveError {
    None,     // a block was reserved
    NoRoom,   // no room yet (heap, ring or another reservation): wait and retry
    TooLarge, // the size can never fit in this stream: do not wait for it
    BadSize,  // a size of 0 or below
    NotOpen,  // the stream is not open
    NoLock,   // the mutex was not had: its holder kept it past the patience
};

// An event's kernel handle (platform::Handle), as SysEvent::Handle gives it.
using FifoEventHandle = platform::KernelObject*;

class FifoStreamBase {
public:
    virtual ~FifoStreamBase() = default;
    virtual bool OpenLocal(std::uint32_t size, std::uint32_t initial_slots) = 0;
    virtual bool OpenShared(std::uint32_t size, std::uint32_t initial_slots) = 0;
    virtual void Close() = 0;
    virtual void Nop() = 0;
    virtual bool Reset() = 0;
    virtual unsigned char* TryTake(std::uint32_t& index, std::int32_t tag) = 0;
    virtual unsigned char* Take(std::uint32_t timeout_ms, std::uint32_t& index, std::int32_t tag) = 0;
    virtual void Release(std::uint32_t index) = 0;
    virtual void Retag(std::uint32_t index, std::int32_t tag) = 0;
    virtual unsigned char* TryReserve(std::int32_t size) = 0;
    virtual unsigned char* Reserve(std::uint32_t timeout_ms, std::int32_t size) = 0;
    virtual void Commit(std::int32_t tag) = 0;
    virtual void CancelReservation() = 0;
    virtual std::uint32_t UsedSlots() = 0;
    virtual std::uint32_t FreeSlots() = 0;
    virtual std::string Name() const = 0;
    virtual std::uint32_t UsedBytes() = 0;
    virtual std::uint32_t BufferSize() = 0;
    virtual std::uint32_t SlotCount() = 0;
    virtual void SetStatus(std::uint8_t value) = 0;
    virtual std::uint8_t Status() = 0;
    virtual FifoEventHandle ReadEventHandle() = 0;
    virtual FifoEventHandle WriteEventHandle() = 0;
    virtual void CopyHeader(unsigned char* buffer, std::uint32_t length) = 0;
};

// Thread-safe: every ring operation runs under the named mutex, which also
// excludes the threads of this process. Held by shared pointers. No system
// call is made while the mutex is held once the stream is open: a holder is
// stopped by a signal on its way back from the kernel far more often than
// anywhere else, and a holder stopped inside stops every peer.
class FifoStream : public FifoStreamBase {
public:
    // Makes the mutex, the events and, for a shared stream, the control
    // block mapping. An empty name gives unnamed mutex and events. Reports
    // nothing: an object that could not be had makes the open fail.
    FifoStream(const std::string& name, bool shared);
    ~FifoStream() override;
    FifoStream(const FifoStream&) = delete;
    FifoStream& operator=(const FifoStream&) = delete;

    // Opens (after closing an open stream) with a payload of size bytes and
    // a ring of initial_slots (1 to 2048). False for the wrong kind of stream,
    // a bad slot count, a missing mutex, event or control block, or a control
    // block that fails its checks. Throws smart::module_error ("580.00", 0
    // private / 1 shared, size) when no memory can be had after three tries,
    // and at once for a size over INT32_MAX or too small for the heap. A
    // shared open that finds the stream already there attaches to it, and
    // refuses (a failed try) a mapping or buffer_size of another size; it
    // never rewrites the ring of a stream in use.
    bool OpenLocal(std::uint32_t size, std::uint32_t initial_slots) override;
    bool OpenShared(std::uint32_t size, std::uint32_t initial_slots) override;
    // Drops heap, payload buffer and events; the ring stays.
    void Close() override;
    void Nop() override;
    // Empties ring and heap (formatted afresh) and sets reset_flag, whatever
    // other objects or processes held: the caller vouches that no live peer
    // uses the stream (a dead one may have left anything). Refused (false,
    // nothing changes) while this object holds a taken block or a
    // reservation, when not open, or when the ring's lengths are broken.
    bool Reset() override;

    // Claims the oldest ready entry with tag: its payload, index set to its
    // slot. Null when none (index unchanged), in the reset period, or when
    // not open.
    unsigned char* TryTake(std::uint32_t& index, std::int32_t tag) override;
    // A try, one wait of up to timeout_ms on the read event, one more try.
    unsigned char* Take(std::uint32_t timeout_ms, std::uint32_t& index, std::int32_t tag) override;
    // Take with the end-of-stream rule: after a null take it reads the
    // status and, when the stream has ended, tries once more so the last
    // block is never lost. ended is true only when that last try found
    // nothing, or at once on a stream that is not open.
    unsigned char* TakeOrEnd(std::uint32_t timeout_ms, std::uint32_t& index, std::int32_t tag, bool& ended);
    // Frees the taken block that the take returning index handed out, found
    // again by its payload offset when growth moved its record. An index
    // that names no taken block changes nothing (no double free).
    void Release(std::uint32_t index) override;
    // Makes that taken block ready again under tag; nothing for an index
    // that names no taken block.
    void Retag(std::uint32_t index, std::int32_t tag) override;

    // Reserves size bytes at write_index; clears reset_flag. Null when there
    // is no room, a reservation is held, or the size can never fit.
    unsigned char* TryReserve(std::int32_t size) override;
    // The same, telling why it came back null.
    unsigned char* TryReserve(std::int32_t size, FifoReserveError& error);
    // A try, one wait of up to timeout_ms on the write event, one more try.
    // A size that can never fit returns null at once without waiting.
    unsigned char* Reserve(std::uint32_t timeout_ms, std::int32_t size) override;
    // The same, telling why it came back null.
    unsigned char* Reserve(std::uint32_t timeout_ms, std::int32_t size, FifoReserveError& error);
    // Largest size a reservation on this stream can ever get; 0 when not open.
    std::uint32_t MaxReserveSize() const;
    // Publishes the reservation this object holds under tag; nothing when it
    // holds none (a ready block is never overwritten).
    void Commit(std::int32_t tag) override;
    // Frees the reservation this object holds; nothing when it holds none.
    void CancelReservation() override;

    // Usable bytes of the block at payload (a pointer a take or reserve
    // returned), from the heap's block header and cut to the buffer's end;
    // 0 for anything else. Lets readers check lengths a peer wrote.
    std::uint32_t BlockSize(const void* payload) const;

    // Committed entries not yet recycled; slot_count minus those.
    std::uint32_t UsedSlots() override;
    std::uint32_t FreeSlots() override;
    std::string Name() const override;
    // The heap's used_bytes; 0 when not open.
    std::uint32_t UsedBytes() override;
    std::uint32_t BufferSize() override;
    std::uint32_t SlotCount() override;
    // Stores status and sets both events, waking every waiter.
    void SetStatus(std::uint8_t value) override;
    std::uint8_t Status() override;
    FifoEventHandle ReadEventHandle() override;
    FifoEventHandle WriteEventHandle() override;
    // Copies the 32-byte header when buffer is given and length >= 32.
    void CopyHeader(unsigned char* buffer, std::uint32_t length) override;
    bool IsOpen() const { return heap_ != nullptr; }
    // Why the last open failed, as an errno value (platform::
    // describe_object_error words it): the system's reason for a named
    // object or the payload that could not be had (EFBIG under a file-size
    // limit, EMFILE with too many open files), EINVAL for a stream of
    // another size or a broken one. 0 after a successful open.
    int OpenError() const { return open_error_; }

    // True while a FifoStream object other than this one holds the stream:
    // its peer, in another process or this one. False for an unnamed stream.
    // Asks the lock that decides the objects' lifetime; takes no lock.
    bool HeldByOthers() const;
    // True while some process holds the shared stream of that name; false
    // when there is none or its holders are all gone.
    static bool InUse(const std::string& name);
    // Removes those of the shared stream's five objects that nobody holds,
    // what holders that were killed left behind; an opener at that moment
    // is not disturbed. The number removed.
    static int RemoveUnheld(const std::string& name);
    // Whether this process may hold the shared stream of that name: the
    // first of its objects that it may not (platform::object_access, with
    // the reason in platform::last_error()), else allowed when any of them
    // is there and absent when none is. Opens nothing that stays.
    static platform::ObjectAccess Access(const std::string& name);

    // Makes this object's waits in Take and Reserve end at once, the one in
    // progress and every later one, so a process that is stopping never
    // sleeps out a time-out. The tries go on as before. Only this object is
    // affected; waiters elsewhere see at most one early wake-up. Any thread,
    // but not while another thread opens or closes the stream.
    void Interrupt();
    bool Interrupted() const { return interrupted_.load(); }

    // How long a wait for the stream's mutex may last. None set: as long as
    // it takes, which is what a peer whose holds are short needs. Set: the
    // wait asks patience(waited_ms) every kLockStepMs and gives up once it
    // answers false; the operation then fails as on a stream that cannot be
    // locked (a take or reserve gives null, NoLock for a reserve; a commit,
    // cancel, release or retag does nothing and this object keeps what it
    // held) and LockGivenUp() turns true for good. For a process that must
    // stay in charge when its peer is stopped, traced or frozen inside the
    // mutex. Any thread may be the one that asks. Set before the stream is
    // used by other threads.
    using LockPatience = std::function<bool(std::uint32_t waited_ms)>;
    static constexpr std::uint32_t kLockStepMs = 50;
    void SetLockPatience(LockPatience patience) { lock_patience_ = std::move(patience); }
    bool LockGivenUp() const { return lock_given_up_.load(); }
    // The thread that holds the stream's mutex now, 0 when none (a snapshot).
    std::uint32_t LockHolder() const;

    // Test hook, run on the thread of a Take or Reserve whose try found
    // nothing: AfterSpin once its spin has ended, before it takes the mutex
    // again; BeforeSleep with its waiting flag up, just before it sleeps on
    // the event. Lets a test commit or release in the gap between the two.
    // BeforeWake runs on the thread of a Commit or Release that found a
    // waiter's flag up, once the mutex is released, just before it sets the
    // event: lets a test hold the wake-up back. Set before the stream is
    // used by other threads; empty removes it.
    enum class WaitStage { AfterSpin, BeforeSleep, BeforeWake };
    using WaitHook = std::function<void(WaitStage)>;
    void TEST_SetWaitHook(WaitHook hook) { wait_hook_ = std::move(hook); }

    // Waits for a ready tag-0 entry on any of streams (handles[i] being
    // streams[i]'s read event) for up to timeout_ms: which = its position,
    // index = its slot; null when none came.
    static unsigned char* WaitAny(const std::vector<FifoStream*>& streams,
                                  const std::vector<FifoEventHandle>& handles, std::uint32_t timeout_ms,
                                  std::uint32_t& which, std::uint32_t& index);

    std::string LockName() const;
    std::string ReadEventName() const;
    std::string WriteEventName() const;
    std::string SharedDataName() const;
    std::string SharedBufferName() const;

private:
    struct TakenBlock {
        std::uint32_t index;
        std::uint32_t payload_offset;
    };
    class Guard;

    bool Lock();
    void Unlock();
    bool RingSane() const;
    bool LengthsSane() const;
    bool HoldsBlock() const;
    bool HeaderSane(std::uint32_t initial_slots) const;
    void FormatRing(std::uint32_t size, std::uint32_t initial_slots);
    unsigned char* ClaimSlot(std::uint32_t& index, std::int32_t tag);
    void RecycleSlot();
    bool WaitReadable(std::uint32_t timeout_ms);
    bool WaitWritable(std::uint32_t timeout_ms);
    void WakeAfterUnlock(SysEvent& event);
    bool SawInterrupt() const;
    void RunWaitHook(WaitStage stage) {
        if (wait_hook_)
            wait_hook_(stage);
    }
    void AdvanceIndex(bool writing);
    std::uint32_t CountSlots(bool free_slots);
    std::int32_t FindTaken(std::uint32_t index);
    std::uint32_t TakenSlotFor(std::uint32_t index);
    void ForgetTaken(std::uint32_t payload_offset);
    void EraseTaken(std::int32_t mine);
    unsigned char* TryReserveLocked(std::int32_t size, FifoReserveError& error);
    [[noreturn]] void ThrowOpenError(std::uint32_t size) const;

    std::string name_;
    bool shared_;
    // The heap's own lock does nothing: the named mutex excludes both
    // processes around every Alloc and Free.
    CEmptyLock heap_lock_;
    std::unique_ptr<SharedHeap> heap_;
    std::unique_ptr<CMemory> payload_;
    std::unique_ptr<SysLock> mutex_;
    std::unique_ptr<SysEvent> read_event_;
    std::unique_ptr<SysEvent> write_event_;
    SharedData* data_;
    std::unique_ptr<SharedData> private_data_;
    std::unique_ptr<SysMem> data_mapping_;
    // This object's own view of what it holds, guarded by the mutex: the
    // payload offset of its reservation (0 = none) and the blocks it took.
    std::uint32_t reservation_offset_;
    std::vector<TakenBlock> taken_;
    // The first failure of the constructor's objects, and the last open's.
    int construct_error_ = 0;
    int open_error_ = 0;
    // Set once by Interrupt; read by the waits outside the mutex.
    std::atomic<bool> interrupted_{false};
    LockPatience lock_patience_;
    std::atomic<bool> lock_given_up_{false};
    WaitHook wait_hook_;
};

} // namespace vazodirud
