#pragma once

// Best-fit heap whose whole bookkeeping lives inside the buffer it manages.
// Two processes map the same buffer at different addresses, each with a
// SharedHeap of its own; blocks name one another by byte offsets from the
// buffer's start, never by pointers.
//
// Buffer format (all fields little-endian u32; an offset below 32 means none,
// 0 is written for none; TotalBytes = buffer size - 64):
//
//   SharedHeapHeader, offset 0, 32 bytes
//   | off | field        | meaning                                           |
//   |   0 | size_root    | block at the root of the size tree, 0 = none      |
//   |   4 | address_root | address node at the root of the address tree      |
//   |     |              | (block offset + 12), 0 = none                     |
//   |   8 | free_bytes   | payload bytes of all free blocks                  |
//   |  12 | used_bytes   | TotalBytes - free_bytes                           |
//   |  16 | -            | 16 bytes, zero                                    |
//
//   Blocks tile [32, size): a HeapBlockHeader, then block_size payload bytes.
//   HeapBlockHeader, 32 bytes
//   | off | field          | meaning                                         |
//   |   0 | block_size     | payload bytes; key of the size tree             |
//   |   4 | size_right     | size tree: subtree of larger sizes              |
//   |   8 | size_left      | size tree: subtree of smaller sizes             |
//   |  12 | own_offset     | the block's offset; key of the address tree     |
//   |  16 | address_right  | address tree: subtree of higher addresses       |
//   |  20 | address_left   | address tree: subtree of lower addresses        |
//   |  24 | same_size_next | next free block of this size behind the node    |
//   |  28 | same_size_prev | previous block in that chain; 0 for the node    |
//
// Blocks in use are in neither tree and have their six link fields at 0.
// No two free blocks are adjacent; payload offsets are multiples of 8.
//
// Everything read from the buffer is checked before use: a heap corrupted by
// a broken or hostile peer makes the operation fail (and this object refuse
// further work), never an access outside the buffer.

#include <cstddef>
#include <cstdint>

class CMemory;
class CLock;

struct SharedHeapHeader {
    std::uint32_t size_root;
    std::uint32_t address_root;
    std::uint32_t free_bytes;
    std::uint32_t used_bytes;
    std::uint32_t unused[4];
};

struct HeapBlockHeader {
    std::uint32_t block_size;
    std::uint32_t size_right;
    std::uint32_t size_left;
    std::uint32_t own_offset;
    std::uint32_t address_right;
    std::uint32_t address_left;
    std::uint32_t same_size_next;
    std::uint32_t same_size_prev;
};

static_assert(sizeof(SharedHeapHeader) == 32);
static_assert(offsetof(SharedHeapHeader, size_root) == 0);
static_assert(offsetof(SharedHeapHeader, address_root) == 4);
static_assert(offsetof(SharedHeapHeader, free_bytes) == 8);
static_assert(offsetof(SharedHeapHeader, used_bytes) == 12);
static_assert(sizeof(HeapBlockHeader) == 32);
static_assert(offsetof(HeapBlockHeader, block_size) == 0);
static_assert(offsetof(HeapBlockHeader, size_right) == 4);
static_assert(offsetof(HeapBlockHeader, size_left) == 8);
static_assert(offsetof(HeapBlockHeader, own_offset) == 12);
static_assert(offsetof(HeapBlockHeader, address_right) == 16);
static_assert(offsetof(HeapBlockHeader, address_left) == 20);
static_assert(offsetof(HeapBlockHeader, same_size_next) == 24);
static_assert(offsetof(HeapBlockHeader, same_size_prev) == 28);

class SharedHeap {
public:
    static constexpr std::uint32_t kHeaderBytes = 32;
    static constexpr std::uint32_t kBlockHeaderBytes = 32;
    static constexpr std::uint32_t kFirstBlock = 32;
    // Smallest buffer the heap accepts: room for one 8-byte allocation.
    static constexpr std::uint32_t kMinBufferBytes = 128;

    // Attaches to memory's buffer (neither is owned). With initialise the
    // buffer is formatted under lock; otherwise it is used as another process
    // left it, and Sound() tells whether its header is consistent. A buffer
    // smaller than kMinBufferBytes or over INT32_MAX gives a heap that
    // serves nothing.
    SharedHeap(CMemory* memory, CLock* lock, bool initialise);
    ~SharedHeap();
    SharedHeap(const SharedHeap&) = delete;
    SharedHeap& operator=(const SharedHeap&) = delete;

    // Makes the buffer one free block again, whatever it held: every block
    // in use is gone, and a heap found corrupt serves again. The caller
    // excludes every other user, and no block handed out before is touched
    // after.
    void Format();

    // A payload of at least n + 1 bytes (the byte at payload + need - 1 is 0),
    // aligned to 8; null for n <= 0, when no free block fits, or on a heap
    // found corrupt.
    unsigned char* Alloc(std::int32_t n);
    // Returns a block and merges it with its free neighbours. Null, pointers
    // that are not the payload of a block in use (a repeated free included)
    // and pointers outside the buffer change nothing.
    void Free(void* payload);
    // "T=..,F=..,L=..,P=.." into text (at least 56 bytes); returns text.
    char* Stats(char* text);

    // used_bytes, read without the lock.
    std::uint32_t UsedBytes() const;
    // free_bytes, read without the lock.
    std::uint32_t FreeBytes() const;
    // Offset of p from the buffer's start, 0xffffffff outside the buffer.
    std::uint32_t OffsetOf(const void* p) const;
    // Pointer at offset; null below 32 or at or beyond the buffer's end.
    unsigned char* At(std::uint32_t offset) const;
    // Buffer size minus 64.
    std::int32_t TotalBytes() const;

    // Usable payload bytes of the block in use whose payload is p, cut to
    // the buffer's end; 0 when p is not such a payload.
    std::uint32_t BlockSize(const void* p) const;
    // Largest n that Alloc can ever serve here (on an empty heap); 0 when none.
    std::uint32_t MaxAlloc() const;
    // The header is consistent (sizes add up, roots inside the buffer) and
    // nothing found so far was corrupt.
    bool Sound() const;

private:
    std::uint32_t Splay(std::uint32_t* root, std::uint32_t key, std::uint32_t bias);
    void LinkAsRoot(std::uint32_t* root, std::uint32_t node, std::uint32_t top, std::uint32_t bias);
    void Insert(std::uint32_t* root, std::uint32_t node, std::uint32_t bias);
    void Unlink(std::uint32_t* root, std::uint32_t node, bool at_root, std::uint32_t bias);
    void InsertBySize(std::uint32_t block);
    void RemoveBySize(std::uint32_t block, bool at_root);
    std::int32_t CountNodes(std::uint32_t root, std::uint32_t bias);
    std::int32_t CountFreeBlocks();

    bool ValidBlock(std::uint32_t off) const;
    // Three consecutive words key, right, left of the node at off (block
    // offset + bias), or of a scratch node when off fails its check.
    std::uint32_t* NodeAt(std::uint32_t off, std::uint32_t bias);
    HeapBlockHeader& Block(std::uint32_t off);
    SharedHeapHeader& Header() const;
    bool Step(std::uint32_t& steps);

    CMemory* memory_;
    CLock* lock_;
    unsigned char* base_;
    std::uint32_t size_;
    // Bound on any walk through links: more steps than blocks means a cycle.
    std::uint32_t max_steps_;
    // Set once a corrupt link or size was met; the heap then serves nothing.
    bool corrupt_;
    // Absorb reads and writes through links that failed their check.
    HeapBlockHeader sink_;
    std::uint32_t sink_node_[3];
};
