#pragma once
// Byte buffers behind a FIFO stream's payload: on the C heap, in reserved or
// committed pages, or in a view of a named mapping that another process opens
// by the same name. Nothing here throws; failures are false or null results.

#include <cstdint>

#include "c_handle.h"

template <typename T>
class CPtr {
public:
    CPtr() = default;
    CPtr(const CPtr&) = delete;
    CPtr& operator=(const CPtr&) = delete;
    virtual ~CPtr() = default;

    T* Ptr() const { return ptr; }
    std::int32_t Size() const { return size; }

    // ptr <= p < ptr + size; false while there is no buffer.
    bool Contains(const void* p) const {
        if (!ptr || size <= 0) return false;
        auto a = reinterpret_cast<std::uintptr_t>(p);
        auto b = reinterpret_cast<std::uintptr_t>(ptr);
        return a >= b && a - b < static_cast<std::uintptr_t>(size);
    }

    // Byte offset of p from ptr, or 0xFFFFFFFF when p lies outside.
    std::uint32_t OffsetOf(const void* p) const {
        if (!Contains(p)) return 0xFFFFFFFFu;
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) -
                                          reinterpret_cast<std::uintptr_t>(ptr));
    }

    // ptr + offset when offset < size; null otherwise and while there is no buffer.
    T* At(std::uint32_t offset) const {
        if (!ptr || size <= 0 || offset >= static_cast<std::uint32_t>(size)) return nullptr;
        return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(ptr) + offset);
    }

protected:
    std::int32_t size = 0;
    T* ptr = nullptr;
};

class CMemory : public CPtr<unsigned char> {
public:
    // Called before writing into [p, p + length). True when the range may be
    // written. The plain buffers are always committed.
    virtual bool Commit(unsigned char* p, std::int32_t length);
};

// A block on the C heap.
class CStdHeapMemory : public CMemory {
public:
    ~CStdHeapMemory() override;

    // Sets Size() to n, also when the allocation fails; a size of 0 or below
    // is refused. Call only on an object without a buffer.
    bool Allocate(std::int32_t n);
    void Free();
};

// Page-granular buffer, committed at once or reserved and committed on demand.
class CVirtualMemory : public CMemory {
public:
    explicit CVirtualMemory(bool reserve_only);
    ~CVirtualMemory() override;

    // `pages` below 1 counts as 1; a size beyond the 32-bit range is refused.
    // Call only on an object without a buffer.
    bool Allocate(std::int32_t pages);

    // Commit on demand for a reserve-only buffer: makes sure the bytes from p
    // to the end of the step that covers [p, p + length) are committed. False
    // when the system refuses (the committed part then stays as it was) or p
    // lies outside the buffer.
    bool Commit(unsigned char* p, std::int32_t length) override;
    virtual void Release();

    void ResetCommitEnd();
    std::uint32_t CommitChunk(std::uint32_t length) const;

    unsigned char* CommitEnd() const { return commit_end; }
    bool IsReserveOnly() const { return reserve_only; }

    // The process-wide page size that every page computation uses.
    static std::uint32_t PageSize() { return system_page_size; }

protected:
    // pages * page size, or -1 when that leaves the 32-bit range.
    static std::int32_t PagesToBytes(std::int32_t pages);

    unsigned char* commit_end = nullptr;  // first byte not yet committed
    bool reserve_only;
    bool owns = true;

    static std::uint32_t system_page_size;
};

// A view of a named mapping; an empty name gives an unnamed one.
class CSharedMemory : public CVirtualMemory {
public:
    explicit CSharedMemory(bool reserve_only);
    ~CSharedMemory() override;

    // `pages` below 1 counts as 1; a size beyond the 32-bit range is refused.
    // May be called again after a failure.
    bool Create(std::int32_t pages, const char* name);
    bool CreateMapping(const char* name);

    // 1 when this process created the mapping, 0 when it opened an existing
    // one; meaningful after a successful Create.
    bool IsCreated() const { return created; }

    void Release() override;

private:
    CHandle mapping{platform::invalid_handle()};
    bool created = false;
};
