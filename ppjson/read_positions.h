// Position cache of the read-only handles: grow-only, like their name cache.
// Readers walk arrays from the start, so the children are kept in the order
// they were made, and as long as that order was position order (the dense
// prefix) a child is found from its position alone: in the block for the
// first positions, further on in equal chunks listed in a table. A child made
// out of order ends the prefix; it and all later ones are filed in a sorted
// index instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ppjson/arena.h"

namespace PPJson {

template <typename H>
class ReadPosMap {
    struct IndexEntry {
        unsigned long pos;
        H* child;
    };

    // First cache line: what a repeated lookup reads.
    uint32_t dense_ = 0;  // positions 0..dense_-1 are cached, in slot order
    uint32_t n_ = 0;
    uint32_t cap_ = 0;
    uint32_t chunk_count_ = 0;
    unsigned char** table_ = nullptr;  // the chunks, in order
    IndexEntry* index_ = nullptr;      // children made out of order
    uint32_t index_n_ = 0;
    uint32_t index_cap_ = 0;
    uint32_t table_cap_ = 0;
    bool own_arena_ = false;
    detail::Arena* arena_ = nullptr;

public:
    // arena: where the caches below the handle come from; null for a root
    // handle's cache, which brings its own. cap: children made room for in
    // the block itself.
    static ReadPosMap* create(std::size_t cap, detail::Arena* arena) {
        std::size_t bytes = block_bytes(cap);
        bool own;
        void* block = detail::take_cache_block(bytes, arena, own);
        ReadPosMap* m = new (block) ReadPosMap;
        m->cap_ = static_cast<uint32_t>(cap);
        m->arena_ = arena;
        m->own_arena_ = own;
        return m;
    }

    // The children must already be destroyed.
    static void destroy(ReadPosMap* m) {
        if (!m) return;
        for (uint32_t c = 0; c < m->chunk_count_; ++c) m->arena_->give(m->table_[c], kChunkBytes);
        free(m->table_);
        free(m->index_);
        std::size_t bytes = block_bytes(m->cap_);
        detail::Arena* arena = m->arena_;
        bool own = m->own_arena_;
        m->~ReadPosMap();
        detail::give_cache_block(m, bytes, arena, own);
    }

    std::size_t size() const { return n_; }

    template <typename F>
    void for_each_child(F f) {
        for (uint32_t i = 0; i < n_; ++i) f(reinterpret_cast<H*>(slot_at(i)));
    }

    // The child for position p when it lies in the dense prefix, else null.
    H* dense(unsigned long p) const {
        return p < dense_ ? reinterpret_cast<H*>(slot_at(static_cast<uint32_t>(p))) : nullptr;
    }
    // The child for position p, or null.
    H* find(unsigned long p) const {
        if (H* c = dense(p)) return c;
        if (!index_n_) return nullptr;
        const IndexEntry* e = index_ + index_n_;
        const IndexEntry* it = lower(p);
        return it != e && it->pos == p ? it->child : nullptr;
    }
    // The cached child at the highest position below p, if any, and that
    // position.
    H* below(unsigned long p, unsigned long& at) const {
        H* best = nullptr;
        if (index_n_) {
            const IndexEntry* it = lower(p);
            if (it != index_) {
                at = (it - 1)->pos;
                best = (it - 1)->child;
            }
        }
        if (!best && dense_ && p > 0) {
            at = std::min<unsigned long>(p - 1, dense_ - 1);
            best = reinterpret_cast<H*>(slot_at(static_cast<uint32_t>(at)));
        }
        return best;
    }

    // Makes the child for position p (not cached yet) with make(memory).
    // Everything that can fail is done before the child is made.
    template <typename Make>
    H* add(unsigned long p, Make make) {
        bool in_order = dense_ == n_ && p == dense_ && p < UINT32_MAX;
        if (!in_order && index_n_ == index_cap_) grow_index();
        unsigned char* slot = next_slot();
        H* child = make(slot);
        detail::file_arena_beside<H>(slot, arena_);
        ++n_;
        if (in_order) {
            ++dense_;
        } else {
            IndexEntry* e = index_ + index_n_;
            IndexEntry* it = const_cast<IndexEntry*>(lower(p));
            std::memmove(it + 1, it, (e - it) * sizeof(IndexEntry));
            *it = IndexEntry{p, child};
            ++index_n_;
        }
        return child;
    }

private:
    static constexpr std::size_t kSlot = detail::slot_bytes<H>();
    // Equal chunks, so that a position beyond the block maps to its chunk by
    // division; 64 slots of a read-only child fill one arena block class.
    static constexpr uint32_t kChunkSlots = 64;
    static constexpr std::size_t kChunkBytes = kChunkSlots * kSlot;

    ReadPosMap() = default;
    ReadPosMap(const ReadPosMap&) = delete;
    ReadPosMap& operator=(const ReadPosMap&) = delete;

    static constexpr std::size_t header_bytes();
    static std::size_t block_bytes(std::size_t cap) { return header_bytes() + cap * kSlot; }
    unsigned char* first_slot() const {
        return reinterpret_cast<unsigned char*>(const_cast<ReadPosMap*>(this)) + header_bytes();
    }
    // The i-th child made.
    unsigned char* slot_at(uint32_t i) const {
        if (i < cap_) return first_slot() + i * kSlot;
        i -= cap_;
        return table_[i / kChunkSlots] + (i % kChunkSlots) * kSlot;
    }

    const IndexEntry* lower(unsigned long p) const {
        return std::lower_bound(index_, index_ + index_n_, p,
                                [](const IndexEntry& e, unsigned long k) { return e.pos < k; });
    }

    // Room for the next child; a fresh chunk when the block and the chunks
    // so far are full.
    unsigned char* next_slot() {
        if (n_ < cap_) return first_slot() + n_ * kSlot;
        uint32_t i = n_ - cap_;
        if (i % kChunkSlots == 0) {
            if (chunk_count_ == table_cap_) grow_table();
            table_[chunk_count_] = static_cast<unsigned char*>(arena_->take(kChunkBytes));
            ++chunk_count_;
        }
        return table_[i / kChunkSlots] + (i % kChunkSlots) * kSlot;
    }

    __attribute__((noinline)) void grow_table() {
        uint32_t cap = std::max<uint32_t>(8, table_cap_ * 2);
        auto* fresh = static_cast<unsigned char**>(malloc(cap * sizeof(unsigned char*)));
        if (!fresh) throw std::bad_alloc();
        if (chunk_count_) std::memcpy(fresh, table_, chunk_count_ * sizeof(unsigned char*));
        free(table_);
        table_ = fresh;
        table_cap_ = cap;
    }
    __attribute__((noinline)) void grow_index() {
        uint32_t cap = std::max<uint32_t>(8, index_cap_ * 2);
        auto* fresh = static_cast<IndexEntry*>(malloc(cap * sizeof(IndexEntry)));
        if (!fresh) throw std::bad_alloc();
        if (index_n_) std::memcpy(fresh, index_, index_n_ * sizeof(IndexEntry));
        free(index_);
        index_ = fresh;
        index_cap_ = cap;
    }
};

template <typename H>
constexpr std::size_t ReadPosMap<H>::header_bytes() {
    return (sizeof(ReadPosMap) + 63) / 64 * 64;
}

}  // namespace PPJson
