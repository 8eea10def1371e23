#include "fifo_stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "c_lock.h"
#include "c_memory.h"
#include "kernel_objects.h"
#include "logger.h"
#include "module_error.h"
#include "shared_heap.h"
#include "sys_event.h"
#include "sys_lock.h"
#include "sys_mem.h"
#include "thread_services.h"
#include "virtual_memory.h"

namespace vazodirud {

namespace {

constexpr std::uint32_t kPageBytes = 4096;
constexpr std::uint32_t kMaxOpenBytes = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

// Fields that the other process may touch without our mutex (or that a
// reader outside the mutex looks at) are loaded and stored whole.
template <typename T>
T LoadWord(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <typename T>
void StoreWord(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a take or reserve that found nothing watches the header before it
// sleeps on the event: most answers come sooner than a futex sleep and wake
// would take, and a watcher that saw the change needs no event at all.
constexpr auto kSpin = std::chrono::microseconds(40);
constexpr int kSettle = 8;

// Spins until changed() or the spin time is up; true when it changed. The
// change is seen from inside the other side's critical section, so it lets
// that side leave the mutex before the caller asks for it: a contended robust
// mutex costs a futex sleep and wake.
template <typename Changed>
bool SpinUntil(Changed changed) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (changed()) {
                for (int k = 0; k < kSettle; ++k)
                    CpuRelax();
                return true;
            }
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
    }
}

} // namespace

// ---- construction and names ------------------------------------------------

FifoStream::FifoStream(const std::string& name, bool shared)
    : name_(name), shared_(shared), data_(nullptr),
      reservation_offset_(0) {
    // Room for a take of every slot, made and touched here: a take under the
    // mutex then neither allocates nor faults a fresh page in.
    taken_.resize(kFifoMaxSlots);
    taken_.clear();
    const auto note_failure = [this](bool made) {
        if (!made && construct_error_ == 0)
            construct_error_ = platform::last_error();
    };
    mutex_ = std::make_unique<SysLock>(LockName().c_str());
    note_failure(mutex_->Handle() != nullptr);
    read_event_ = std::make_unique<SysEvent>(ReadEventName().c_str());
    note_failure(read_event_->Handle() != nullptr);
    write_event_ = std::make_unique<SysEvent>(WriteEventName().c_str());
    note_failure(write_event_->Handle() != nullptr);
    if (shared_) {
        data_mapping_ = std::make_unique<SysMem>(SharedDataName().c_str(), static_cast<std::int32_t>(kSharedDataSize));
        data_ = static_cast<SharedData*>(data_mapping_->View());
        note_failure(data_ != nullptr);
    } else {
        private_data_ = std::make_unique<SharedData>();
        data_ = private_data_.get();
    }
}

FifoStream::~FifoStream() {
    Close();
    data_ = nullptr;
    data_mapping_.reset();
    private_data_.reset();
    read_event_.reset();
    write_event_.reset();
    mutex_.reset();
}

namespace {

constexpr const char* kLockSuffix = "_Lock";
constexpr const char* kReadEventSuffix = "_ReadEvent";
constexpr const char* kWriteEventSuffix = "_WriteEvent";
constexpr const char* kSharedDataSuffix = "_SharedData";
constexpr const char* kSharedBufferSuffix = "_SharedBuffer";

} // namespace

std::string FifoStream::LockName() const { return name_.empty() ? std::string() : name_ + kLockSuffix; }
std::string FifoStream::ReadEventName() const { return name_.empty() ? std::string() : name_ + kReadEventSuffix; }
std::string FifoStream::WriteEventName() const { return name_.empty() ? std::string() : name_ + kWriteEventSuffix; }
std::string FifoStream::SharedDataName() const { return name_ + kSharedDataSuffix; }
std::string FifoStream::SharedBufferName() const { return name_ + kSharedBufferSuffix; }
std::string FifoStream::Name() const { return name_; }

// Every open of a shared stream holds its control block from construction
// to destruction, so its holders are the stream's.
bool FifoStream::HeldByOthers() const {
    return shared_ && !name_.empty() && data_mapping_ != nullptr && platform::held_by_others(data_mapping_->Handle());
}

bool FifoStream::InUse(const std::string& name) {
    return !name.empty() && platform::object_is_held(platform::ObjectKind::memory, name + kSharedDataSuffix);
}

namespace {

// The five named objects of a shared stream, by kind and suffix.
constexpr std::pair<platform::ObjectKind, const char*> kStreamObjects[] = {
    {platform::ObjectKind::mutex, kLockSuffix},          {platform::ObjectKind::event, kReadEventSuffix},
    {platform::ObjectKind::event, kWriteEventSuffix},    {platform::ObjectKind::memory, kSharedDataSuffix},
    {platform::ObjectKind::memory, kSharedBufferSuffix},
};

} // namespace

int FifoStream::RemoveUnheld(const std::string& name) {
    if (name.empty())
        return 0;
    int removed = 0;
    for (const auto& [kind, suffix] : kStreamObjects)
        removed += platform::remove_unheld_object(kind, name + suffix) ? 1 : 0;
    return removed;
}

platform::ObjectAccess FifoStream::Access(const std::string& name) {
    if (name.empty())
        return platform::ObjectAccess::absent;
    bool any = false;
    for (const auto& [kind, suffix] : kStreamObjects) {
        const platform::ObjectAccess access = platform::object_access(kind, name + suffix);
        if (access == platform::ObjectAccess::other_owner || access == platform::ObjectAccess::refused)
            return access;
        any = any || access == platform::ObjectAccess::allowed;
    }
    return any ? platform::ObjectAccess::allowed : platform::ObjectAccess::absent;
}

// ---- locking and checks ------------------------------------------------------

bool FifoStream::Lock() {
    if (mutex_ == nullptr)
        return false;
    if (!lock_patience_)
        return mutex_->Lock();
    if (mutex_->Lock(0))
        return true;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (mutex_->Lock(kLockStepMs))
            return true;
        if (mutex_->Handle() == nullptr)
            return false;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (!lock_patience_(static_cast<std::uint32_t>(std::min<std::int64_t>(waited, UINT32_MAX)))) {
            lock_given_up_.store(true);
            return false;
        }
    }
}

std::uint32_t FifoStream::LockHolder() const { return mutex_ != nullptr ? mutex_->Holder() : 0; }

void FifoStream::Unlock() { mutex_->Unlock(); }

// The ring's words as a sound peer leaves them. Checked under the mutex
// before every ring operation, so a corrupt header fails the operation.
bool FifoStream::RingSane() const {
    const FifoHeader& h = data_->header;
    const std::uint32_t count = h.slot_count;
    const std::uint32_t r = h.read_index;
    const std::uint32_t w = h.write_index;
    const std::int32_t fill = h.fill_state;
    if (!LengthsSane())
        return false;
    if (r >= count || w >= count)
        return false;
    if (r == w)
        return fill == FillEmpty || fill == FillFull;
    return fill == FillPartial;
}

// The ring's lengths, which only the opens write, each as one whole word: a
// process killed inside the mutex cannot leave them wrong, only a broken
// peer can.
bool FifoStream::LengthsSane() const {
    const FifoHeader& h = data_->header;
    const std::uint32_t initial = h.initial_slots;
    const std::uint32_t count = h.slot_count;
    return initial >= 1 && initial <= kFifoMaxInitialSlots && (count == initial || count == kFifoMaxSlots);
}

bool FifoStream::HeaderSane(std::uint32_t initial_slots) const {
    return RingSane() && data_->header.initial_slots == initial_slots;
}

// Under the mutex: a stream whose payload this process has just created (and
// so whose heap is new) starts with an empty ring; old records would point
// into a heap that no longer exists.
void FifoStream::FormatRing(std::uint32_t size, std::uint32_t initial_slots) {
    FifoHeader& h = data_->header;
    std::memset(data_->slots, 0, sizeof data_->slots);
    h.read_index = 0;
    h.write_index = 0;
    h.fill_state = FillEmpty;
    h.reserved_flag = 0;
    h.reader_waiting = 0;
    h.writer_waiting = 0;
    h.reset_flag = 0;
    StoreWord(h.status, std::uint8_t{0});
    StoreWord(h.initial_slots, initial_slots);
    StoreWord(h.slot_count, initial_slots);
    StoreWord(h.buffer_size, size);
}

[[noreturn]] void FifoStream::ThrowOpenError(std::uint32_t size) const {
    throw smart::module_error("580.00", shared_ ? 1 : 0).append(smart::error_arg(static_cast<std::int32_t>(size)));
}

// ---- opening and closing -------------------------------------------------------

bool FifoStream::OpenShared(std::uint32_t size, std::uint32_t initial_slots) {
    Close();
    open_error_ = construct_error_ != 0 ? construct_error_ : EINVAL;
    if (!shared_ || data_ == nullptr)
        return false;
    open_error_ = EINVAL;
    if (initial_slots < 1 || initial_slots > kFifoMaxInitialSlots)
        return false;
    if (size > kMaxOpenBytes || size < SharedHeap::kMinBufferBytes)
        ThrowOpenError(size);

    const std::uint32_t step = (size / 4) & ~(kPageBytes - 1);
    std::uint32_t tried = size;
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        auto memory = std::make_unique<CSharedMemory>(false);
        std::unique_ptr<SharedHeap> heap;
        if (!Lock()) {
            open_error_ = construct_error_ != 0 ? construct_error_ : EINVAL;
            return false;
        }
        // Create-or-open and formatting happen under the mutex, so the other
        // side never sees a half-built heap or ring.
        open_error_ = EINVAL;
        if (!memory->Create(static_cast<std::int32_t>(tried / kPageBytes), SharedBufferName().c_str())) {
            open_error_ = platform::last_error();
        } else {
            if (memory->IsCreated()) {
                heap = std::make_unique<SharedHeap>(memory.get(), &heap_lock_, true);
                FormatRing(tried, initial_slots);
                opened = heap->Sound();
            } else {
                heap = std::make_unique<SharedHeap>(memory.get(), &heap_lock_, false);
                const std::uint32_t existing = LoadWord(data_->header.buffer_size);
                opened = heap->Sound() && HeaderSane(initial_slots) && (existing == 0 || existing == tried);
                if (opened)
                    StoreWord(data_->header.buffer_size, tried);
            }
        }
        Unlock();
        if (opened) {
            platform::lock_pages(memory->Ptr(), static_cast<std::size_t>(memory->Size()));
            payload_ = std::move(memory);
            heap_ = std::move(heap);
            break;
        }
        log_printf("shared fifo stream decreased from %x to %x\n", tried, tried - step);
        tried -= step;
    }
    if (!opened)
        ThrowOpenError(tried);

    const bool events = name_.empty()
                            ? read_event_->CreateAnonymous() && write_event_->CreateAnonymous()
                            : read_event_->Create(ReadEventName().c_str()) &&
                                  write_event_->Create(WriteEventName().c_str());
    if (!events) {
        const int why = platform::last_error();
        Close();
        open_error_ = why;
        return false;
    }
    open_error_ = 0;
    return true;
}

bool FifoStream::OpenLocal(std::uint32_t size, std::uint32_t initial_slots) {
    Close();
    if (shared_ || data_ == nullptr)
        return false;
    if (initial_slots < 1 || initial_slots > kFifoMaxInitialSlots)
        return false;
    if (size > kMaxOpenBytes || size < SharedHeap::kMinBufferBytes)
        ThrowOpenError(size);

    const std::uint32_t step = (size / 4) & ~(kPageBytes - 1);
    std::uint32_t tried = size;
    auto memory = std::make_unique<CStdHeapMemory>();
    bool allocated = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (memory->Allocate(static_cast<std::int32_t>(tried))) {
            allocated = true;
            break;
        }
        log_printf("fifo stream decreased from %x to %x\n", tried, tried - step);
        tried -= step;
    }
    if (!allocated) {
        open_error_ = ENOMEM;
        ThrowOpenError(tried);
    }
    if (!read_event_->CreateAnonymous() || !write_event_->CreateAnonymous() || !Lock())
        return false;
    auto heap = std::make_unique<SharedHeap>(memory.get(), &heap_lock_, true);
    FormatRing(tried, initial_slots);
    payload_ = std::move(memory);
    heap_ = std::move(heap);
    Unlock();
    open_error_ = 0;
    return true;
}

void FifoStream::Close() {
    if (heap_ == nullptr)
        return;
    if (data_ != nullptr)
        StoreWord(data_->header.buffer_size, std::uint32_t{0});
    if (Lock()) {
        taken_.clear();
        reservation_offset_ = 0;
        heap_.reset();
        Unlock();
    } else {
        heap_.reset();
    }
    payload_.reset();
    read_event_->Close();
    write_event_->Close();
}

void FifoStream::Nop() {}

// Flag first, then the events: a waiter resets its event before it looks at
// the flag, so it either sees the flag or is woken by the set that follows.
void FifoStream::Interrupt() {
    interrupted_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (read_event_)
        read_event_->Set();
    if (write_event_)
        write_event_->Set();
}

// After the waiter's reset of its event; pairs with the fence in Interrupt.
bool FifoStream::SawInterrupt() const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return interrupted_.load();
}

// ---- ring helpers, all under the mutex -----------------------------------------

void FifoStream::AdvanceIndex(bool writing) {
    FifoHeader& h = data_->header;
    const std::uint32_t count = h.slot_count;
    std::uint32_t r = h.read_index;
    std::uint32_t w = h.write_index;
    if (writing)
        w = (w + 1 == count) ? 0 : w + 1;
    else
        r = (r + 1 == count) ? 0 : r + 1;
    h.read_index = r;
    h.write_index = w;
    if (r != w) {
        h.fill_state = FillPartial;
        return;
    }
    const std::uint32_t initial = h.initial_slots;
    if (!writing) {
        h.fill_state = FillEmpty;
        if (count > initial) {
            // Drained: back to the initial length. A reservation held at
            // write_index moves with it to slot 0.
            if (w != 0) {
                data_->slots[0] = data_->slots[w];
                data_->slots[w] = FifoSlot{};
            }
            h.read_index = 0;
            h.write_index = 0;
            StoreWord(h.slot_count, initial);
        }
        return;
    }
    h.fill_state = FillFull;
    if (count < kFifoMaxSlots) {
        // Full: grow to all records. The entries that wrapped past the end
        // move behind the old end, so the ring keeps its order.
        for (std::uint32_t i = 0; i < r; ++i) {
            data_->slots[count + i] = data_->slots[i];
            data_->slots[i] = FifoSlot{};
        }
        h.write_index = count + r;
        h.fill_state = FillPartial;
        StoreWord(h.slot_count, kFifoMaxSlots);
    }
}

std::uint32_t FifoStream::CountSlots(bool free_slots) {
    const FifoHeader& h = data_->header;
    const std::uint32_t count = h.slot_count;
    const std::uint32_t r = h.read_index;
    const std::uint32_t w = h.write_index;
    std::uint32_t free_count;
    if (r == w)
        free_count = h.fill_state == FillEmpty ? count : 0;
    else if (w < r)
        free_count = r - w;
    else
        free_count = count - w + r;
    return free_slots ? free_count : count - free_count;
}

unsigned char* FifoStream::ClaimSlot(std::uint32_t& index, std::int32_t tag) {
    if (!RingSane())
        return nullptr;
    const FifoHeader& h = data_->header;
    if (h.fill_state == FillEmpty)
        return nullptr;
    const std::uint32_t count = h.slot_count;
    const std::uint32_t r = h.read_index;
    const std::uint32_t live = CountSlots(false);
    std::uint32_t i = r;
    for (std::uint32_t k = 0; k < live; ++k) {
        FifoSlot& s = data_->slots[i];
        if (s.tag == tag && s.state == SlotReady) {
            const std::uint32_t offset = s.payload_offset;
            unsigned char* p = heap_->At(offset);
            if (p != nullptr) {
                s.state = SlotTaken;
                index = i;
                ForgetTaken(offset);
                taken_.push_back(TakenBlock{i, offset});
                return p;
            }
        }
        i = (i + 1 == count) ? 0 : i + 1;
    }
    return nullptr;
}

void FifoStream::RecycleSlot() {
    FifoHeader& h = data_->header;
    for (std::uint32_t k = 0; k < kFifoMaxSlots && h.fill_state != FillEmpty; ++k) {
        FifoSlot& s = data_->slots[h.read_index];
        if (s.state != SlotReleased)
            break;
        s.state = SlotFree;
        AdvanceIndex(false);
    }
}

// Position in taken_ of the block this object took at index, or -1.
std::int32_t FifoStream::FindTaken(std::uint32_t index) {
    for (std::size_t k = taken_.size(); k-- > 0;) {
        if (taken_[k].index == index)
            return static_cast<std::int32_t>(k);
    }
    return -1;
}

void FifoStream::ForgetTaken(std::uint32_t payload_offset) {
    for (std::size_t k = 0; k < taken_.size();) {
        if (taken_[k].payload_offset == payload_offset) {
            taken_[k] = taken_.back();
            taken_.pop_back();
        } else {
            ++k;
        }
    }
}

namespace {

// The slot holding the taken block, or kFifoMaxSlots. A block taken at index
// stays there unless growth moved it to initial_slots + index; any other
// place is found by a scan of the live entries.
std::uint32_t LocateTaken(SharedData& d, std::uint32_t index, std::uint32_t payload_offset) {
    const FifoHeader& h = d.header;
    const std::uint32_t count = h.slot_count;
    auto holds = [&](std::uint32_t i) {
        return i < count && d.slots[i].state == SlotTaken && d.slots[i].payload_offset == payload_offset;
    };
    if (holds(index))
        return index;
    if (index < h.initial_slots && holds(h.initial_slots + index))
        return h.initial_slots + index;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (holds(i))
            return i;
    }
    return kFifoMaxSlots;
}

} // namespace

// ---- waiting ------------------------------------------------------------------

// Entered with the mutex held, which is let go during the wait; true when it
// is held again, false when its wait was given up (see SetLockPatience).
// Whether the event came is not told: the caller's next try decides. The
// flag goes up in the same hold as the caller's failed try, so a commit or
// release after that try always sets the event. The side that sets the event
// lowers the flag in its hold and sets the event after it, so a sleeper costs
// one wake-up call however many commits or releases come before it runs
// again; a waiter lowers its flag itself only when nobody woke it. A set that
// comes late (its setter was held up between its unlock and the set) finds
// the event reset by a later wait's hold at worst: that waiter wakes early,
// tries again and reports nothing, as on a wake for another tag.
bool FifoStream::WaitReadable(std::uint32_t timeout_ms) {
    read_event_->Reset();
    data_->header.reader_waiting = 1;
    Unlock();
    // The reset above may have swallowed the set of an ended stream's status
    // or of an interrupt; a reader does not sleep on a stream that has
    // already ended, nor once interrupted.
    bool woke = Status() != 0 || SawInterrupt();
    if (!woke) {
        RunWaitHook(WaitStage::BeforeSleep);
        woke = read_event_->Wait(timeout_ms);
    }
    if (!Lock())
        return false;
    if (!woke)
        data_->header.reader_waiting = 0;
    return true;
}

bool FifoStream::WaitWritable(std::uint32_t timeout_ms) {
    write_event_->Reset();
    data_->header.writer_waiting = 1;
    Unlock();
    bool woke = SawInterrupt();
    if (!woke) {
        RunWaitHook(WaitStage::BeforeSleep);
        woke = write_event_->Wait(timeout_ms);
    }
    if (!Lock())
        return false;
    if (!woke)
        data_->header.writer_waiting = 0;
    return true;
}

// Outside the mutex, see the class comment.
void FifoStream::WakeAfterUnlock(SysEvent& event) {
    RunWaitHook(WaitStage::BeforeWake);
    event.Set();
}

// ---- taking ---------------------------------------------------------------------

unsigned char* FifoStream::TryTake(std::uint32_t& index, std::int32_t tag) {
    if (heap_ == nullptr || LoadWord(data_->header.reset_flag) != 0)
        return nullptr;
    if (!Lock())
        return nullptr;
    unsigned char* p = data_->header.reset_flag != 0 ? nullptr : ClaimSlot(index, tag);
    Unlock();
    return p;
}

unsigned char* FifoStream::Take(std::uint32_t timeout_ms, std::uint32_t& index, std::int32_t tag) {
    if (heap_ == nullptr || LoadWord(data_->header.reset_flag) != 0)
        return nullptr;
    if (!Lock())
        return nullptr;
    unsigned char* p = nullptr;
    if (data_->header.reset_flag == 0) {
        p = ClaimSlot(index, tag);
        if (p == nullptr && timeout_ms != 0) {
            // Commits move write_index (or fill the ring); watch for that
            // without the mutex before sleeping.
            const FifoHeader& h = data_->header;
            const std::uint32_t w = h.write_index;
            const std::int32_t fill = h.fill_state;
            Unlock();
            SpinUntil([&] {
                return LoadWord(h.write_index) != w || LoadWord(h.fill_state) != fill ||
                       LoadWord(h.status) != 0 || interrupted_.load(std::memory_order_relaxed);
            });
            RunWaitHook(WaitStage::AfterSpin);
            // Try again whether or not the spin saw the change: a commit
            // between its last look and this lock found no waiting flag, so
            // it set no event, and only this try can see it.
            if (!Lock())
                return nullptr;
            if (data_->header.reset_flag == 0)
                p = ClaimSlot(index, tag);
            if (p == nullptr) {
                if (!WaitReadable(timeout_ms))
                    return nullptr;
                if (data_->header.reset_flag == 0)
                    p = ClaimSlot(index, tag);
            }
        }
    }
    Unlock();
    return p;
}

unsigned char* FifoStream::TakeOrEnd(std::uint32_t timeout_ms, std::uint32_t& index, std::int32_t tag,
                                     bool& ended) {
    // A stream that is not open will never deliver: it counts as ended.
    ended = heap_ == nullptr;
    if (ended)
        return nullptr;
    if (Status() == 0) {
        if (unsigned char* p = Take(timeout_ms, index, tag))
            return p;
        if (Status() == 0)
            return nullptr;
    }
    // The producer commits before it sets the status: a block committed
    // between our last try and the status is still there.
    if (unsigned char* p = TryTake(index, tag))
        return p;
    ended = true;
    return nullptr;
}

// The slot that now holds the block a take handed out as index (growth may
// have moved it), forgotten from this object's taken list; kFifoMaxSlots when
// index names no taken block. Under the mutex.
std::uint32_t FifoStream::TakenSlotFor(std::uint32_t index) {
    const std::int32_t mine = FindTaken(index);
    if (mine >= 0) {
        const std::uint32_t slot = LocateTaken(*data_, index, taken_[mine].payload_offset);
        EraseTaken(mine);
        return slot;
    }
    if (index < data_->header.slot_count && data_->slots[index].state == SlotTaken)
        return index;
    return kFifoMaxSlots;
}

// Forgets the entry at position mine of taken_ (none when negative),
// leaving the ring as it is.
void FifoStream::EraseTaken(std::int32_t mine) {
    if (mine < 0)
        return;
    taken_[mine] = taken_.back();
    taken_.pop_back();
}

// A release or retag that cannot act (a reset came first, or a holder killed
// inside the mutex left the ring broken) still ends this object's hold: the
// caller has given the block up, and a later Reset must not take it for a
// block still in use.
void FifoStream::Release(std::uint32_t index) {
    if (heap_ == nullptr || LoadWord(data_->header.reset_flag) != 0)
        return;
    if (!Lock())
        return;
    FifoHeader& h = data_->header;
    bool wake_writer = false;
    if (h.reset_flag == 0 && RingSane()) {
        const std::uint32_t slot = TakenSlotFor(index);
        if (slot < kFifoMaxSlots) {
            FifoSlot& s = data_->slots[slot];
            const std::uint32_t offset = s.payload_offset;
            s.state = SlotReleased;
            heap_->Free(heap_->At(offset));
            s.payload_offset = 0;
            ForgetTaken(offset);
            RecycleSlot();
            if (h.writer_waiting != 0) {
                h.writer_waiting = 0;
                wake_writer = true;
            }
        }
    } else {
        EraseTaken(FindTaken(index));
    }
    Unlock();
    if (wake_writer)
        WakeAfterUnlock(*write_event_);
}

void FifoStream::Retag(std::uint32_t index, std::int32_t tag) {
    if (heap_ == nullptr || LoadWord(data_->header.reset_flag) != 0)
        return;
    if (!Lock())
        return;
    FifoHeader& h = data_->header;
    if (h.reset_flag == 0 && RingSane()) {
        const std::uint32_t slot = TakenSlotFor(index);
        if (slot < kFifoMaxSlots) {
            data_->slots[slot].tag = tag;
            data_->slots[slot].state = SlotReady;
        }
    } else {
        EraseTaken(FindTaken(index));
    }
    Unlock();
}

// ---- reserving --------------------------------------------------------------------

unsigned char* FifoStream::TryReserveLocked(std::int32_t size, FifoReserveError& error) {
    FifoHeader& h = data_->header;
    h.reset_flag = 0;
    if (size <= 0) {
        error = FifoReserveError::BadSize;
        return nullptr;
    }
    if (static_cast<std::uint32_t>(size) > heap_->MaxAlloc()) {
        error = FifoReserveError::TooLarge;
        return nullptr;
    }
    error = FifoReserveError::NoRoom;
    if (!RingSane() || h.fill_state == FillFull || h.reserved_flag != 0)
        return nullptr;
    FifoSlot& s = data_->slots[h.write_index];
    if (s.state != SlotFree)
        return nullptr;
    unsigned char* p = heap_->Alloc(size);
    if (p == nullptr)
        return nullptr;
    const std::uint32_t offset = heap_->OffsetOf(p);
    h.reserved_flag = 1;
    s.payload_offset = offset;
    s.state = SlotReserved;
    reservation_offset_ = offset;
    error = FifoReserveError::None;
    return p;
}

unsigned char* FifoStream::TryReserve(std::int32_t size) {
    FifoReserveError error;
    return TryReserve(size, error);
}

unsigned char* FifoStream::TryReserve(std::int32_t size, FifoReserveError& error) {
    error = FifoReserveError::NotOpen;
    if (heap_ == nullptr)
        return nullptr;
    if (!Lock()) {
        error = FifoReserveError::NoLock;
        return nullptr;
    }
    unsigned char* p = TryReserveLocked(size, error);
    Unlock();
    return p;
}

unsigned char* FifoStream::Reserve(std::uint32_t timeout_ms, std::int32_t size) {
    FifoReserveError error;
    return Reserve(timeout_ms, size, error);
}

unsigned char* FifoStream::Reserve(std::uint32_t timeout_ms, std::int32_t size, FifoReserveError& error) {
    error = FifoReserveError::NotOpen;
    if (heap_ == nullptr)
        return nullptr;
    if (!Lock()) {
        error = FifoReserveError::NoLock;
        return nullptr;
    }
    unsigned char* p = TryReserveLocked(size, error);
    if (p == nullptr && error == FifoReserveError::NoRoom && timeout_ms != 0) {
        // Room comes from releases (read_index, the heap's used bytes) and
        // from the end of another writer's reservation.
        const FifoHeader& h = data_->header;
        const std::uint32_t r = h.read_index;
        const std::uint8_t reserved = h.reserved_flag;
        const std::uint32_t used = heap_->UsedBytes();
        Unlock();
        SpinUntil([&] {
            return LoadWord(h.read_index) != r || LoadWord(h.reserved_flag) != reserved ||
                   heap_->UsedBytes() != used || interrupted_.load(std::memory_order_relaxed);
        });
        RunWaitHook(WaitStage::AfterSpin);
        // As in Take: a release between the spin's last look and this lock
        // set no event, so always try once more before sleeping.
        if (!Lock()) {
            error = FifoReserveError::NoLock;
            return nullptr;
        }
        p = TryReserveLocked(size, error);
        if (p == nullptr && error == FifoReserveError::NoRoom) {
            if (!WaitWritable(timeout_ms)) {
                error = FifoReserveError::NoLock;
                return nullptr;
            }
            p = TryReserveLocked(size, error);
        }
    }
    Unlock();
    return p;
}

std::uint32_t FifoStream::MaxReserveSize() const { return heap_ == nullptr ? 0 : heap_->MaxAlloc(); }

void FifoStream::Commit(std::int32_t tag) {
    if (heap_ == nullptr || LoadWord(data_->header.reset_flag) != 0)
        return;
    if (!Lock())
        return;
    FifoHeader& h = data_->header;
    const std::uint32_t mine = reservation_offset_;
    reservation_offset_ = 0; // given up even when it cannot be published
    bool wake_reader = false;
    if (h.reset_flag == 0 && mine != 0 && RingSane()) {
        FifoSlot& s = data_->slots[h.write_index];
        if (h.reserved_flag != 0 && s.state == SlotReserved && s.payload_offset == mine) {
            h.reserved_flag = 0;
            s.tag = tag;
            s.state = SlotReady;
            AdvanceIndex(true);
            if (h.reader_waiting != 0) {
                h.reader_waiting = 0;
                wake_reader = true;
            }
        }
    }
    Unlock();
    if (wake_reader)
        WakeAfterUnlock(*read_event_);
}

void FifoStream::CancelReservation() {
    if (heap_ == nullptr || LoadWord(data_->header.reset_flag) != 0)
        return;
    if (!Lock())
        return;
    FifoHeader& h = data_->header;
    const std::uint32_t mine = reservation_offset_;
    reservation_offset_ = 0; // given up even when it cannot be published
    if (h.reset_flag == 0 && mine != 0 && RingSane()) {
        FifoSlot& s = data_->slots[h.write_index];
        if (h.reserved_flag != 0 && s.state == SlotReserved && s.payload_offset == mine) {
            h.reserved_flag = 0;
            heap_->Free(heap_->At(mine));
            s.payload_offset = 0;
            s.state = SlotFree;
        }
    }
    Unlock();
}

std::uint32_t FifoStream::BlockSize(const void* payload) const {
    return heap_ == nullptr ? 0 : heap_->BlockSize(payload);
}

// ---- reset and counters ------------------------------------------------------------

// Under the mutex: this object still has a reservation at write_index or a
// block it took in the ring. What another object's reset has already dropped
// does not count.
bool FifoStream::HoldsBlock() const {
    const FifoHeader& h = data_->header;
    const std::uint32_t w = h.write_index;
    if (reservation_offset_ != 0 && h.reserved_flag != 0 && w < h.slot_count &&
        data_->slots[w].state == SlotReserved && data_->slots[w].payload_offset == reservation_offset_)
        return true;
    for (const TakenBlock& t : taken_) {
        if (LocateTaken(*data_, t.index, t.payload_offset) < kFifoMaxSlots)
            return true;
    }
    return false;
}

// The caller vouches that no live peer uses the stream, so everything that
// another object or process holds is dropped: a dead process's taken block
// or reservation, and a ring or heap it left half-changed when it was killed
// inside the mutex (the robust mutex hands it on as taken). The heap is
// formatted afresh instead of freeing payload by payload: on a sound heap
// that ends in the same single free block, and on a broken one (a walk that
// would fail, a block allocated but not yet in a slot) it is the only way to
// a sound heap. Only a caller resetting under its own feet is refused.
bool FifoStream::Reset() {
    if (heap_ == nullptr || !Lock())
        return false;
    if (!LengthsSane() || HoldsBlock()) {
        Unlock();
        return false;
    }
    FifoHeader& h = data_->header;
    h.reset_flag = 1;
    heap_->Format();
    read_event_->Reset();
    write_event_->Reset();
    h.read_index = 0;
    h.write_index = 0;
    h.fill_state = FillEmpty;
    h.reserved_flag = 0;
    __atomic_store_n(&h.status, std::uint8_t{0}, __ATOMIC_RELEASE);
    std::memset(data_->slots, 0, sizeof data_->slots);
    taken_.clear();
    reservation_offset_ = 0;
    Unlock();
    return true;
}

std::uint32_t FifoStream::UsedSlots() {
    if (data_ == nullptr || !Lock())
        return 0;
    const std::uint32_t n = RingSane() ? CountSlots(false) : 0;
    Unlock();
    return n;
}

std::uint32_t FifoStream::FreeSlots() {
    if (data_ == nullptr || !Lock())
        return 0;
    const std::uint32_t n = RingSane() ? CountSlots(true) : 0;
    Unlock();
    return n;
}

std::uint32_t FifoStream::UsedBytes() { return heap_ == nullptr ? 0 : heap_->UsedBytes(); }

std::uint32_t FifoStream::BufferSize() { return data_ == nullptr ? 0 : LoadWord(data_->header.buffer_size); }

std::uint32_t FifoStream::SlotCount() { return data_ == nullptr ? 0 : LoadWord(data_->header.slot_count); }

void FifoStream::SetStatus(std::uint8_t value) {
    if (data_ == nullptr)
        return;
    // Release order: a consumer that reads the new status also sees every
    // commit made before it.
    __atomic_store_n(&data_->header.status, value, __ATOMIC_RELEASE);
    read_event_->Set();
    write_event_->Set();
}

std::uint8_t FifoStream::Status() {
    return data_ == nullptr ? 0 : __atomic_load_n(&data_->header.status, __ATOMIC_ACQUIRE);
}

FifoEventHandle FifoStream::ReadEventHandle() { return read_event_->Handle(); }

FifoEventHandle FifoStream::WriteEventHandle() { return write_event_->Handle(); }

void FifoStream::CopyHeader(unsigned char* buffer, std::uint32_t length) {
    if (buffer == nullptr || length < sizeof(FifoHeader) || data_ == nullptr)
        return;
    std::memcpy(buffer, &data_->header, sizeof(FifoHeader));
}

unsigned char* FifoStream::WaitAny(const std::vector<FifoStream*>& streams,
                                   const std::vector<FifoEventHandle>& handles, std::uint32_t timeout_ms,
                                   std::uint32_t& which, std::uint32_t& index) {
    if (streams.empty() || streams.size() != handles.size())
        return nullptr;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        platform::reset_event(handles[i]);
        if (streams[i]->data_ != nullptr && streams[i]->Lock()) {
            streams[i]->data_->header.reader_waiting = 1;
            streams[i]->Unlock();
        }
    }
    const int got = platform::wait_for_any(handles.data(), handles.size(), timeout_ms);
    for (FifoStream* s : streams) {
        if (s->data_ != nullptr && s->Lock()) {
            s->data_->header.reader_waiting = 0;
            s->Unlock();
        }
    }
    if (got < 0)
        return nullptr;
    which = static_cast<std::uint32_t>(got);
    return streams[which]->TryTake(index, 0);
}

} // namespace vazodirud
