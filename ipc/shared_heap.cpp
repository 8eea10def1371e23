/*
 * Keeps a best-fit allocator inside a shared buffer as two splay trees threaded through block
 * headers: one keyed by payload size, with equal sizes chained behind a single tree node, and one
 * keyed by block offset for finding a freed block's neighbours. Alloc splays the size tree to the
 * smallest fitting block, removes it from both trees and splits off a free tail. Free splays the
 * address tree around the block, rejects repeated or stray frees and merges with free neighbours.
 * Every link is read through Block or NodeAt, which divert failed offsets to scratch storage and
 * set corrupt_, and Step caps every walk.
 */
#include "shared_heap.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "c_lock.h"
#include "c_memory.h"

namespace {

// Word positions inside a tree node: key, larger keys, smaller keys.
constexpr int kKey = 0;
constexpr int kRight = 1;
constexpr int kLeft = 2;

// The size tree's node is a header's first three words, the address tree's
// the next three.
constexpr std::uint32_t kSizeBias = 0;
// 12 is the offset of own_offset in HeapBlockHeader, so an address node's words are own_offset,
// address_right, address_left; NodeAt subtracts the bias again to check the block behind it.
constexpr std::uint32_t kAddressBias = 12;

// Zero can never name a real block, because ValidBlock rejects every offset below kFirstBlock.
constexpr std::uint32_t kNone = 0;

} // namespace

// corrupt_ starts true, so each early return below leaves a heap whose Alloc and Free do nothing.
SharedHeap::SharedHeap(CMemory* memory, CLock* lock, bool initialise)
    : memory_(memory), lock_(lock), base_(nullptr), size_(0), max_steps_(0), corrupt_(true),
      sink_{}, sink_node_{} {
    if (memory_ == nullptr || memory_->Ptr() == nullptr)
        return;
    const std::int32_t size = memory_->Size();
    // A negative size fails this check too.
    if (size < static_cast<std::int32_t>(kMinBufferBytes))
        return;
    base_ = memory_->Ptr();
    // size_ also bounds walks: for a 4096-byte buffer max_steps_ below becomes 4096 / 40 + 8 =
    // 110.
    size_ = static_cast<std::uint32_t>(size);
    // Every block takes at least 40 bytes, so no honest walk is longer.
    max_steps_ = size_ / 40 + 8;
    corrupt_ = false;
    if (initialise)
        Format();
}

void SharedHeap::Format() {
    if (base_ == nullptr)
        return;
    CLocker locker(lock_);
    // Only the two headers written below are committed here.
    memory_->Commit(base_, static_cast<std::int32_t>(kHeaderBytes + kBlockHeaderBytes));
    corrupt_ = false;
    SharedHeapHeader& h = Header();
    std::memset(&h, 0, sizeof h);
    // The first block's header sits at 32 and its payload runs from 64 to the end, so all of
    // TotalBytes starts free and used_bytes stays 0; a 4096-byte buffer gives one free block of
    // 4032 bytes.
    h.free_bytes = static_cast<std::uint32_t>(TotalBytes());
    HeapBlockHeader& first = Block(kFirstBlock);
    std::memset(&first, 0, sizeof first);
    first.own_offset = kFirstBlock;
    first.block_size = h.free_bytes;
    // Both trees are empty, so each insert just makes the block its root; the address node is
    // passed as block offset + 12.
    InsertBySize(kFirstBlock);
    Insert(&h.address_root, kFirstBlock + kAddressBias, kAddressBias);
}

SharedHeap::~SharedHeap() = default;

// No check here: callers test base_ or corrupt_ first, and corrupt_ stays true whenever base_ is
// null.
[[gnu::always_inline]] inline SharedHeapHeader& SharedHeap::Header() const {
    return *reinterpret_cast<SharedHeapHeader*>(base_);
}

// Accepts an offset on an 8-byte boundary after the heap header where a whole 32-byte header fits
// in the buffer; the 64-bit sum keeps an offset near 2^32 from wrapping. Payload bounds are left
// to callers.
[[gnu::always_inline]] inline bool SharedHeap::ValidBlock(std::uint32_t off) const {
    return off >= kFirstBlock && off % 8 == 0 &&
           static_cast<std::uint64_t>(off) + kBlockHeaderBytes <= size_;
}

// A failed offset sets corrupt_ and yields a zeroed scratch header, so callers can read and write
// through it without leaving the buffer and test corrupt_ once afterwards.
[[gnu::always_inline]] inline HeapBlockHeader& SharedHeap::Block(std::uint32_t off) {
    if (ValidBlock(off))
        return *reinterpret_cast<HeapBlockHeader*>(base_ + off);
    corrupt_ = true;
    sink_ = HeapBlockHeader{};
    return sink_;
}

[[gnu::always_inline]] inline std::uint32_t* SharedHeap::NodeAt(std::uint32_t off, std::uint32_t bias) {
    // An offset below bias can't be an address node, and subtracting first would wrap.
    if (off >= bias && ValidBlock(off - bias))
        return reinterpret_cast<std::uint32_t*>(base_ + off);
    corrupt_ = true;
    // Zeroing the scratch node each time makes its links read as none, so a walk that lands here
    // stops.
    sink_node_[0] = sink_node_[1] = sink_node_[2] = 0;
    return sink_node_;
}

// Counts a step of a walk through links; false once the walk is longer than
// the heap has blocks (a cycle) or a link failed its check.
[[gnu::always_inline]] inline bool SharedHeap::Step(std::uint32_t& steps) {
    // The count runs across one whole walk, and callers start it at 0. Once any check has set
    // corrupt_, the next Step returns false too, so loops guarded by Step end after a failed
    // NodeAt or Block.
    if (++steps > max_steps_)
        corrupt_ = true;
    return !corrupt_;
}

std::int32_t SharedHeap::TotalBytes() const {
    // 64 is the heap header plus the first block's header, so this equals the first block's
    // payload after Format and free_bytes + used_bytes at all times.
    return static_cast<std::int32_t>(size_) - 64;
}

std::uint32_t SharedHeap::UsedBytes() const {
    if (base_ == nullptr)
        return 0;
    // A relaxed atomic load gives a whole word, but it may be stale against a holder of the lock.
    return __atomic_load_n(&Header().used_bytes, __ATOMIC_RELAXED);
}

std::uint32_t SharedHeap::FreeBytes() const {
    if (base_ == nullptr)
        return 0;
    return __atomic_load_n(&Header().free_bytes, __ATOMIC_RELAXED);
}

std::uint32_t SharedHeap::OffsetOf(const void* p) const {
    const auto* c = static_cast<const unsigned char*>(p);
    if (base_ == nullptr || c < base_ || c >= base_ + size_)
        return 0xffffffffu;
    return static_cast<std::uint32_t>(c - base_);
}

unsigned char* SharedHeap::At(std::uint32_t offset) const {
    if (base_ == nullptr || offset < kHeaderBytes || offset >= size_)
        return nullptr;
    return base_ + offset;
}

std::uint32_t SharedHeap::MaxAlloc() const {
    if (base_ == nullptr)
        return 0;
    // Mirrors Alloc on a fresh heap, where need = (n + 8) & ~7 must not exceed free_bytes - 32;
    // the largest need is TotalBytes - 32 rounded down to 8, and n = need - 1. E.g. a 128-byte
    // buffer: TotalBytes 64, room 32, MaxAlloc 31, and Alloc(31) gets need 32.
    const std::int64_t room = (static_cast<std::int64_t>(TotalBytes()) - 32) & ~std::int64_t{7};
    return room >= 8 ? static_cast<std::uint32_t>(room - 1) : 0;
}

std::uint32_t SharedHeap::BlockSize(const void* p) const {
    const std::uint32_t payload = OffsetOf(p);
    if (payload == 0xffffffffu || payload < kFirstBlock + kBlockHeaderBytes)
        return 0;
    const std::uint32_t off = payload - kBlockHeaderBytes;
    if (!ValidBlock(off))
        return 0;
    const auto& b = *reinterpret_cast<const HeapBlockHeader*>(base_ + off);
    // Runs without the lock; own_offset must name the header's own offset, which Free zeroes in
    // absorbed headers.
    if (__atomic_load_n(&b.own_offset, __ATOMIC_RELAXED) != off)
        return 0;
    const std::uint32_t size = __atomic_load_n(&b.block_size, __ATOMIC_RELAXED);
    // Cutting the size to what is left of the buffer keeps a damaged size from reaching past the
    // end.
    const std::uint32_t room = size_ - payload;
    return size < room ? size : room;
}

bool SharedHeap::Sound() const {
    if (corrupt_ || base_ == nullptr)
        return false;
    const SharedHeapHeader& h = Header();
    const std::uint32_t size_root = h.size_root;
    const std::uint32_t address_root = h.address_root;
    // Summed in 64 bits so that two large words can't wrap to a match.
    if (static_cast<std::uint64_t>(h.free_bytes) + h.used_bytes != static_cast<std::uint64_t>(TotalBytes()))
        return false;
    if (size_root != kNone && !ValidBlock(size_root))
        return false;
    if (address_root != kNone && (address_root < kAddressBias || !ValidBlock(address_root - kAddressBias)))
        return false;
    // Each free block sits in both trees, so one root empty means the other must be.
    return (size_root == kNone) == (address_root == kNone);
}

// Top-down splay: brings the node with key, or its nearest neighbour, to the
// root and returns its offset (0 for an empty tree).
std::uint32_t SharedHeap::Splay(std::uint32_t* root, std::uint32_t key, std::uint32_t bias) {
    std::uint32_t t = *root;
    if (t == kNone)
        return kNone;
    // scratch[kRight] gathers the tree of smaller keys, scratch[kLeft] that
    // of larger ones.
    std::uint32_t scratch[3] = {0, kNone, kNone};
    // Each hook points at the last node added to its side, and that node's open link takes the
    // next one.
    std::uint32_t* left_hook = scratch;
    std::uint32_t* right_hook = scratch;
    std::uint32_t* tp = NodeAt(t, bias);
    std::uint32_t steps = 0;
    // Step ends the loop on a cycle or a bad link, and the corrupt_ test below then skips
    // reassembly.
    while (Step(steps)) {
        if (key < tp[kKey]) {
            if (tp[kLeft] == kNone)
                break;
            std::uint32_t* lp = NodeAt(tp[kLeft], bias);
            // Zig-zig: key is below the left child too, so rotate right first; searching 5 from 30
            // with left child 20 makes 20 the new top with 30 as its right child.
            if (key < lp[kKey]) {
                const std::uint32_t y = tp[kLeft];
                tp[kLeft] = lp[kRight];
                lp[kRight] = t;
                t = y;
                tp = lp;
                if (tp[kLeft] == kNone)
                    break;
            }
            // Link right: t and everything right of it lie above key, so they join the tree of
            // larger keys through right_hook's open left link; the branch below mirrors this for
            // smaller keys.
            right_hook[kLeft] = t;
            right_hook = tp;
            t = tp[kLeft];
            tp = NodeAt(t, bias);
        } else if (key > tp[kKey]) {
            if (tp[kRight] == kNone)
                break;
            std::uint32_t* rp = NodeAt(tp[kRight], bias);
            if (key > rp[kKey]) {
                const std::uint32_t y = tp[kRight];
                tp[kRight] = rp[kLeft];
                rp[kLeft] = t;
                t = y;
                tp = rp;
                if (tp[kRight] == kNone)
                    break;
            }
            left_hook[kRight] = t;
            left_hook = tp;
            t = tp[kRight];
            tp = NodeAt(t, bias);
        } else {
            break;
        }
    }
    if (corrupt_)
        return kNone;
    // Reassemble: tp's subtrees go to the open ends of the side trees, which then become tp's
    // children. tp is the node with key or the last node on the search path, that is key's
    // predecessor or successor.
    left_hook[kRight] = tp[kLeft];
    right_hook[kLeft] = tp[kRight];
    tp[kLeft] = scratch[kRight];
    tp[kRight] = scratch[kLeft];
    *root = t;
    return t;
}

// top is the root just splayed for node's key, so all keys in its left subtree are below that key.
// With node below top, node takes top's left side and top hangs right: top 48 with left subtree
// {16, 32} and node 40 gives 40 with left {16, 32} and right 48. Equal keys take the else branch.
void SharedHeap::LinkAsRoot(std::uint32_t* root, std::uint32_t node, std::uint32_t top, std::uint32_t bias) {
    std::uint32_t* np = NodeAt(node, bias);
    if (top == kNone) {
        np[kLeft] = np[kRight] = kNone;
    } else {
        std::uint32_t* tp = NodeAt(top, bias);
        if (np[kKey] < tp[kKey]) {
            np[kLeft] = tp[kLeft];
            np[kRight] = top;
            tp[kLeft] = kNone;
        } else {
            np[kRight] = tp[kRight];
            np[kLeft] = top;
            tp[kRight] = kNone;
        }
    }
    // After a bad link the root stays as it was.
    if (!corrupt_)
        *root = node;
}

// Used only for address nodes, whose keys are distinct block offsets.
void SharedHeap::Insert(std::uint32_t* root, std::uint32_t node, std::uint32_t bias) {
    const std::uint32_t top = Splay(root, NodeAt(node, bias)[kKey], bias);
    if (!corrupt_)
        LinkAsRoot(root, node, top, bias);
}

void SharedHeap::Unlink(std::uint32_t* root, std::uint32_t node, bool at_root, std::uint32_t bias) {
    std::uint32_t* np = NodeAt(node, bias);
    const std::uint32_t key = np[kKey];
    std::uint32_t v = node;
    // Splaying a copy lifts the node to the top without changing *root, which is overwritten at
    // the end with the joined subtrees; with at_root the caller vouches that the node is already
    // the root.
    if (!at_root) {
        std::uint32_t copy = *root;
        v = Splay(&copy, key, bias);
    }
    if (corrupt_)
        return;
    if (v == kNone || NodeAt(v, bias)[kKey] != key) {
        // The node is not in the tree: a broken invariant.
        corrupt_ = true;
        return;
    }
    // Join: splaying the left subtree for key, which is above all its keys, brings up its maximum
    // with an empty right link, where the right subtree is hung.
    if (np[kLeft] == kNone) {
        v = np[kRight];
    } else {
        v = Splay(&np[kLeft], key, bias);
        if (corrupt_)
            return;
        NodeAt(v, bias)[kRight] = np[kRight];
    }
    if (!corrupt_)
        *root = v;
}

void SharedHeap::InsertBySize(std::uint32_t block) {
    HeapBlockHeader& b = Block(block);
    SharedHeapHeader& h = Header();
    const std::uint32_t top = Splay(&h.size_root, b.block_size, kSizeBias);
    if (corrupt_)
        return;
    // Equal sizes share one tree node: a block whose size matches the root's is pushed into the
    // chain right behind it with its tree links cleared, and the tree keeps its shape. Three free
    // blocks of 64 give one node and a chain of two.
    if (top != kNone && Block(top).block_size == b.block_size) {
        HeapBlockHeader& t = Block(top);
        b.size_left = b.size_right = kNone;
        b.same_size_next = t.same_size_next;
        b.same_size_prev = top;
        t.same_size_next = block;
        if (b.same_size_next != kNone)
            Block(b.same_size_next).same_size_prev = block;
    } else {
        b.same_size_next = b.same_size_prev = kNone;
        LinkAsRoot(&h.size_root, block, top, kSizeBias);
    }
}

void SharedHeap::RemoveBySize(std::uint32_t block, bool at_root) {
    HeapBlockHeader& b = Block(block);
    SharedHeapHeader& h = Header();
    // Three cases: a chained block leaves the chain; a tree node with a chain hands its tree
    // position to the first chained block; a lone tree node is unlinked from the tree.
    if (b.same_size_prev != kNone) {
        Block(b.same_size_prev).same_size_next = b.same_size_next;
        if (b.same_size_next != kNone)
            Block(b.same_size_next).same_size_prev = b.same_size_prev;
    } else if (b.same_size_next != kNone) {
        const std::uint32_t r = b.same_size_next;
        std::uint32_t v = block;
        // The node must be at the root for the assignment to h.size_root to replace it; at_root
        // says Alloc's splay already put it there.
        if (!at_root) {
            std::uint32_t copy = h.size_root;
            v = Splay(&copy, b.block_size, kSizeBias);
        }
        if (corrupt_)
            return;
        if (v == kNone || Block(v).block_size != b.block_size) {
            corrupt_ = true;
            return;
        }
        HeapBlockHeader& rb = Block(r);
        const HeapBlockHeader& vb = Block(v);
        // r inherits the node's subtrees and keeps its same_size_next, so the rest of the chain
        // follows it.
        rb.size_left = vb.size_left;
        rb.size_right = vb.size_right;
        rb.same_size_prev = kNone;
        if (!corrupt_)
            h.size_root = r;
    } else {
        Unlink(&h.size_root, block, false, kSizeBias);
    }
}

unsigned char* SharedHeap::Alloc(std::int32_t n) {
    if (n <= 0 || corrupt_)
        return nullptr;
    // need is n + 1 rounded up to a multiple of 8 (n = 7 gives 8, n = 8 gives 16); the extra byte
    // holds the zero written at the end.
    const std::uint32_t need = (static_cast<std::uint32_t>(n) + 8) & ~std::uint32_t{7};

    CLocker locker(lock_);
    SharedHeapHeader& h = Header();
    const std::uint32_t free_bytes = h.free_bytes;
    // Compared in 64 bits, since free_bytes may be below 32.
    if (static_cast<std::int64_t>(need) > static_cast<std::int64_t>(free_bytes) - 32)
        return nullptr;

    const std::uint32_t top = Splay(&h.size_root, need, kSizeBias);
    if (top == kNone || corrupt_)
        return nullptr;
    std::uint32_t chosen = top;
    bool at_root = true;
    // The splay leaves the smallest block of at least need at the root, or else the largest
    // smaller one; in that case the best fit is the leftmost node of the root's right subtree,
    // whose sizes all exceed need.
    if (Block(top).block_size < need) {
        chosen = Block(top).size_right;
        if (chosen == kNone)
            return nullptr;
        at_root = false;
        std::uint32_t steps = 0;
        while (Block(chosen).size_left != kNone && Step(steps))
            chosen = Block(chosen).size_left;
    }
    HeapBlockHeader& c = Block(chosen);
    const std::uint32_t block_size = c.block_size;
    const std::uint64_t payload = static_cast<std::uint64_t>(chosen) + kBlockHeaderBytes;
    // Re-checked before either tree changes, so a bad size fails with both trees intact.
    if (corrupt_ || block_size < need || payload + block_size > size_) {
        corrupt_ = true;
        return nullptr;
    }

    RemoveBySize(chosen, at_root);
    Unlink(&h.address_root, chosen + kAddressBias, false, kAddressBias);
    if (corrupt_)
        return nullptr;

    std::uint32_t consumed = block_size;
    // rest is what remains after the payload and a new header for the tail; under 8 bytes nothing
    // is split off. A 200-byte block and n = 20 give need 24, a free tail of 144 at payload + 24
    // and consumed 56; a 56-byte block would be given whole.
    const std::int64_t rest = static_cast<std::int64_t>(block_size) - (need + kBlockHeaderBytes);
    unsigned char* p = base_ + payload;
    if (rest >= 8) {
        const std::uint32_t split = static_cast<std::uint32_t>(payload) + need;
        memory_->Commit(base_ + split, static_cast<std::int32_t>(kBlockHeaderBytes));
        c.block_size = need;
        HeapBlockHeader& s = Block(split);
        std::memset(&s, 0, sizeof s);
        s.block_size = static_cast<std::uint32_t>(rest);
        s.own_offset = split;
        InsertBySize(split);
        Insert(&h.address_root, split + kAddressBias, kAddressBias);
        // The tail's header leaves free payload for used bookkeeping, so consumed counts it.
        consumed = need + kBlockHeaderBytes;
    } else {
        memory_->Commit(p, static_cast<std::int32_t>(block_size));
    }
    if (corrupt_ || consumed > h.free_bytes) {
        corrupt_ = true;
        return nullptr;
    }
    h.free_bytes -= consumed;
    h.used_bytes += consumed;

    // The block keeps own_offset but has all six links at 0, as blocks in use must.
    c.size_right = c.size_left = kNone;
    c.address_right = c.address_left = kNone;
    c.same_size_next = c.same_size_prev = kNone;
    p[need - 1] = 0;
    return p;
}

void SharedHeap::Free(void* payload) {
    if (payload == nullptr || corrupt_)
        return;
    const std::uint32_t poff = OffsetOf(payload);
    // Pointers outside any payload are ignored without marking the heap corrupt.
    if (poff == 0xffffffffu || poff < kFirstBlock + kBlockHeaderBytes)
        return;
    const std::uint32_t blk = poff - kBlockHeaderBytes;
    if (!ValidBlock(blk))
        return;

    CLocker locker(lock_);
    HeapBlockHeader& b = Block(blk);
    const std::uint32_t block_size = b.block_size;
    const std::uint64_t end = static_cast<std::uint64_t>(poff) + block_size;
    // own_offset must match, so a header zeroed by an earlier merge is ignored.
    if (b.own_offset != blk || end > size_)
        return;
    const std::uint32_t next = static_cast<std::uint32_t>(end);
    // The following block starts right at the payload's end; the last block has none.
    const bool next_inside = end < size_;
    if (next_inside && !ValidBlock(next)) {
        corrupt_ = true;
        return;
    }

    SharedHeapHeader& h = Header();
    // Splaying for the next block's offset puts that block at the root if it is free; for the last
    // block, blk itself is the key.
    const std::uint32_t key = next_inside ? next : blk;
    const std::uint32_t s = Splay(&h.address_root, key, kAddressBias);
    if (corrupt_)
        return;

    std::uint32_t pred = kNone; // the free block with the largest offset below key
    std::uint32_t skey = 0;
    if (s != kNone) {
        skey = NodeAt(s, kAddressBias)[kKey];
        if (skey < key) {
            pred = skey;
        } else {
            // The root is at or above key, so the predecessor is the rightmost node of its left
            // subtree.
            std::uint32_t c = NodeAt(s, kAddressBias)[kLeft];
            std::uint32_t steps = 0;
            while (c != kNone && NodeAt(c, kAddressBias)[kRight] != kNone && Step(steps))
                c = NodeAt(c, kAddressBias)[kRight];
            if (c != kNone)
                pred = NodeAt(c, kAddressBias)[kKey];
        }
        if (corrupt_)
            return;
        // A block that is free or lies inside a free block (a repeated or
        // stray free) changes nothing.
        if (!next_inside && skey >= blk)
            return;
        // A free predecessor that reaches past blk means blk lies inside it; a repeated free of a
        // block with a successor finds blk itself as pred, which ends at next > blk.
        if (pred != kNone) {
            const std::uint64_t pred_end = static_cast<std::uint64_t>(pred) + kBlockHeaderBytes +
                                           Block(pred).block_size;
            if (pred_end > blk || corrupt_)
                return;
        }
    }
    // Only the payload moves to free_bytes; the header stays counted as used until a merge absorbs
    // it.
    if (h.used_bytes < block_size) {
        corrupt_ = true;
        return;
    }
    h.free_bytes += block_size;
    h.used_bytes -= block_size;

    if (s != kNone) {
        // The next block is free exactly when the splay found it as the root, so it is unlinked
        // with at_root; its 32-byte header becomes payload of blk.
        if (next_inside && skey == next) {
            HeapBlockHeader& nb = Block(next);
            const std::uint32_t next_size = nb.block_size;
            if (static_cast<std::uint64_t>(next) + kBlockHeaderBytes + next_size > size_ ||
                h.used_bytes < kBlockHeaderBytes) {
                corrupt_ = true;
                return;
            }
            RemoveBySize(next, false);
            Unlink(&h.address_root, next + kAddressBias, true, kAddressBias);
            // An absorbed header must not pass for a block any more.
            nb.own_offset = kNone;
            b.block_size += next_size + kBlockHeaderBytes;
            h.free_bytes += kBlockHeaderBytes;
            h.used_bytes -= kBlockHeaderBytes;
        }
        if (pred != kNone && !corrupt_) {
            HeapBlockHeader& pb = Block(pred);
            // Merging into the predecessor keeps its offset, so only its size-tree entry changes,
            // and blk, already grown by any next block, is never inserted.
            if (static_cast<std::uint64_t>(pred) + kBlockHeaderBytes + pb.block_size == blk) {
                if (h.used_bytes < kBlockHeaderBytes) {
                    corrupt_ = true;
                    return;
                }
                RemoveBySize(pred, false);
                pb.block_size += b.block_size + kBlockHeaderBytes;
                b.own_offset = kNone;
                h.free_bytes += kBlockHeaderBytes;
                h.used_bytes -= kBlockHeaderBytes;
                InsertBySize(pred);
                return;
            }
        }
    }
    if (corrupt_)
        return;
    // Reached when no free predecessor touches blk, so blk enters both trees on its own.
    InsertBySize(blk);
    Insert(&h.address_root, blk + kAddressBias, kAddressBias);
}

// Depth-first count with one step budget for the whole tree, so a cycle stops it after max_steps_
// nodes with corrupt_ set.
std::int32_t SharedHeap::CountNodes(std::uint32_t root, std::uint32_t bias) {
    std::vector<std::uint32_t> pending;
    if (root != kNone)
        pending.push_back(root);
    std::int32_t count = 0;
    std::uint32_t steps = 0;
    while (!pending.empty() && Step(steps)) {
        const std::uint32_t n = pending.back();
        pending.pop_back();
        ++count;
        const std::uint32_t* np = NodeAt(n, bias);
        if (np[kLeft] != kNone)
            pending.push_back(np[kLeft]);
        if (np[kRight] != kNone)
            pending.push_back(np[kRight]);
    }
    return count;
}

std::int32_t SharedHeap::CountFreeBlocks() {
    std::vector<std::uint32_t> pending;
    if (Header().size_root != kNone)
        pending.push_back(Header().size_root);
    std::int32_t count = 0;
    std::uint32_t steps = 0;
    while (!pending.empty() && Step(steps)) {
        const std::uint32_t n = pending.back();
        pending.pop_back();
        const HeapBlockHeader& b = Block(n);
        ++count;
        // Chain walks draw on the same budget as the tree walk.
        for (std::uint32_t c = b.same_size_next; c != kNone && Step(steps); c = Block(c).same_size_next)
            ++count;
        if (b.size_left != kNone)
            pending.push_back(b.size_left);
        if (b.size_right != kNone)
            pending.push_back(b.size_right);
    }
    return count;
}

// L counts free blocks through the size tree and P the address tree's nodes, so on a sound heap
// they match. On a heap already marked corrupt both walks stop before their first node and report
// 0.
char* SharedHeap::Stats(char* text) {
    if (text == nullptr)
        return text;
    if (base_ == nullptr) {
        std::snprintf(text, 56, "T=0,F=0,L=0,P=0");
        return text;
    }
    CLocker locker(lock_);
    const std::int32_t free_blocks = CountFreeBlocks();
    const std::int32_t nodes = CountNodes(Header().address_root, kAddressBias);
    std::snprintf(text, 56, "T=%d,F=%d,L=%d,P=%d", TotalBytes(),
                  static_cast<std::int32_t>(Header().free_bytes), free_blocks, nodes);
    return text;
}
