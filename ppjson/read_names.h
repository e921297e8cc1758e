// Name cache of the read-only handles. Their caches only ever grow until
// they are dropped whole, so they need no entry list to take things out of:
// one block holds a header, whose first cache line is all a repeated lookup
// reads, and then the children side by side, each with a pointer to its name,
// in the order the names were first looked up. A child finds the arena for
// its own caches through the position of its slot (see arena_of).
//
// A parsed document never changes its member names, so the cache copies
// none: a child's name is the name text of the member it was found at (the
// name node right before its value, H::val, in the document), which lives
// exactly as long as the child's value does. Only names found by a lookup are ever
// cached, so none has a NUL inside.
//
// A lookup first tries the child after the one found last, where a reader
// that asks for the same names in the same order again finds its next name;
// a small cache is otherwise scanned line by line, a large one searched
// through a sorted index that is only made once it grows past the small
// size.
#pragma once

#include <yyjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ppjson/arena.h"
#include "ppjson/name_head.h"

namespace PPJson {

template <typename H>
class ReadNameMap {
    struct IndexEntry {
        uint64_t head;
        H* child;
    };

    // First cache line: what a repeated lookup reads.
    unsigned char* probe_ = nullptr;
    unsigned char* inline_end_ = nullptr;
    uint64_t seen_ = 0;
    IndexEntry* index_ = nullptr;
    uint32_t n_ = 0;
    uint32_t cap_ = 0;
    detail::Arena* arena_ = nullptr;

public:
    // For the lookup of a name not cached yet: every member of the object
    // before position scan_pos (whose name node is scan_key; null past the
    // last member) has its name in this cache, so the search for the first
    // member of an uncached name may start there. Nothing is ever taken out,
    // and a read-only handle keeps its value while its cache lives, so this
    // stays true as long as the cache does.
    const void* scan_key = nullptr;
    uint32_t scan_pos = 0;

    // arena: where the caches below the handle come from; null for a root
    // handle's cache, which brings its own. cap: children made room for in
    // the block itself.
    static ReadNameMap* create(std::size_t cap, detail::Arena* arena) {
        std::size_t bytes = block_bytes(cap);
        bool own;
        void* block = detail::take_cache_block(bytes, arena, own);
        ReadNameMap* m = new (block) ReadNameMap;
        m->cap_ = static_cast<uint32_t>(cap);
        m->inline_end_ = m->first_slot();
        m->probe_ = m->first_slot();
        m->arena_ = arena;
        m->own_arena_ = own;
        return m;
    }

    // The children must already be destroyed.
    static void destroy(ReadNameMap* m) {
        if (!m) return;
        for (Chunk* c = m->chunks_; c;) {
            Chunk* next = c->next;
            free(c);
            c = next;
        }
        free(m->index_);
        std::size_t bytes = block_bytes(m->cap_);
        detail::Arena* arena = m->arena_;
        bool own = m->own_arena_;
        m->~ReadNameMap();
        detail::give_cache_block(m, bytes, arena, own);
    }

    std::size_t size() const { return n_; }

    // The arena of the cache a child lives in, from where its slot is: in a
    // further chunk or in the block, at index at there.
    static detail::Arena* arena_of(const H* child, bool in_chunk, unsigned at) {
        const unsigned char* slot = reinterpret_cast<const unsigned char*>(child) - std::size_t{at} * kSlot;
        if (in_chunk) return reinterpret_cast<const Chunk*>(slot - sizeof(Chunk))->arena;
        return reinterpret_cast<const ReadNameMap*>(slot - header_bytes())->arena_;
    }

    template <typename F>
    void for_each_child(F f) {
        for_each_slot([&f](unsigned char* slot) { f(reinterpret_cast<H*>(slot)); });
    }

    // The child after the one found last, or after the last one the first;
    // null while there is none. The caller tells with is_named whether it
    // is the one it wants.
    H* probe() const {
        unsigned char* p = probe_;
        if (p == inline_end_) p = first_slot();
        return p != inline_end_ ? reinterpret_cast<H*>(p) : nullptr;
    }
    void probe_found(H* child) { probe_ = reinterpret_cast<unsigned char*>(child) + kSlot; }

    // Whether the child's name is the text k.
    static bool is_named(const H* child, const char* k) {
        const char* n = name_of(child);
        if (n[0] != k[0]) return false;
        return !n[0] || std::strcmp(n + 1, k + 1) == 0;
    }

    // One bit of 64 for the name k of len bytes; a name whose bit was never
    // set is not in the cache, found without a search.
    static uint64_t bit_of(const char* k, std::size_t len) {
        unsigned a = static_cast<unsigned char>(k[0]);
        unsigned z = static_cast<unsigned char>(k[len ? len - 1 : 0]);
        return uint64_t{1} << ((a * 7 + z * 13 + static_cast<unsigned>(len) * 5) & 63);
    }

    // Whether a name with this bit may be cached.
    bool maybe_cached(uint64_t bit) const { return (seen_ & bit) != 0; }

    // The cached child named k (len bytes, bit as bit_of gives it), or null.
    H* find(const char* k, std::size_t len, uint64_t bit) {
        if (!(seen_ & bit)) return nullptr;
        H* c = index_ ? find_indexed(k, detail::name_head(k, len)) : find_scanned(k, len);
        if (c) found(c);
        return c;
    }
    // Makes the child with make(memory, in a chunk, index there), which
    // gives it the value of the member named k (len bytes, bit as bit_of
    // gives it), and files it.
    // Everything that can fail is done before the child is made, so a child
    // is never made that is not filed.
    template <typename Make>
    H* add(const char* k, std::size_t len, uint64_t bit, Make make) {
        unsigned char* slot = inline_end_;
        if (n_ >= kLinear || slot == first_slot() + cap_ * kSlot) return add_rare(k, len, bit, make);
        // The usual case: a small cache with room in its block.
        inline_end_ = slot + kSlot;
        H* child = make(slot, false, static_cast<unsigned>((slot - first_slot()) / kSlot));
        file_name(slot, child);
        seen_ |= bit;
        ++n_;
        probe_ = slot + kSlot;
        return child;
    }

private:
    // The child, then the pointer to its name.
    static constexpr std::size_t kSlot = detail::slot_bytes<H>();
    static_assert(kSlot == sizeof(H) + sizeof(const char*), "a name pointer fills the slot");
    static constexpr std::size_t kLinear = 16;

    template <typename Make>
    __attribute__((noinline)) H* add_rare(const char* k, std::size_t len, uint64_t bit, Make make) {
        if (index_ || n_ == kLinear) reserve_index();
        bool in_chunk;
        unsigned at;
        unsigned char* slot = take_slot(in_chunk, at);
        H* child = make(slot, in_chunk, at);
        file_name(slot, child);
        seen_ |= bit;
        ++n_;
        // The index was reserved above once the cache leaves its small size;
        // it is built from all children the first time, then kept up.
        if (n_ == kLinear + 1) {
            build_index();
        } else if (n_ > kLinear + 1) {
            index_insert(detail::name_head(k, len), child);
        }
        found(child);
        return child;
    }

    // Further room for children beyond the block; its slots follow.
    struct alignas(64) Chunk {
        Chunk* next;
        std::size_t cap;
        detail::Arena* arena;
    };

    ReadNameMap() = default;
    ReadNameMap(const ReadNameMap&) = delete;
    ReadNameMap& operator=(const ReadNameMap&) = delete;

    static constexpr std::size_t header_bytes();
    static std::size_t block_bytes(std::size_t cap) { return header_bytes() + cap * kSlot; }
    unsigned char* first_slot() const {
        return reinterpret_cast<unsigned char*>(const_cast<ReadNameMap*>(this)) + header_bytes();
    }

    static yyjson_val* name_node(const H* child) { return child->val - 1; }

public:
    // Kept beside the child, so that comparing a name reads no more than the
    // child's own slot before the text.
    static const char* name_of(const H* child) {
        const char* n;
        std::memcpy(&n, reinterpret_cast<const char*>(child) + sizeof(H), sizeof n);
        return n;
    }

private:
    static void file_name(unsigned char* slot, const H* child) {
        const char* n = unsafe_yyjson_get_str(name_node(child));
        std::memcpy(slot + sizeof(H), &n, sizeof n);
    }

    void found(H* child) {
        unsigned char* c = reinterpret_cast<unsigned char*>(child);
        probe_ = (c >= first_slot() && c < inline_end_) ? c + kSlot : first_slot();
    }

    template <typename F>
    void for_each_slot(F f) {
        for (unsigned char* s = first_slot(); s != inline_end_; s += kSlot) f(s);
        for (Chunk* c = chunks_; c; c = c->next) {
            unsigned char* s = reinterpret_cast<unsigned char*>(c + 1);
            unsigned char* e = c == chunks_ ? chunk_fill_ : s + c->cap * kSlot;
            for (; s != e; s += kSlot) f(s);
        }
    }

    // Small caches: every child is in the block itself.
    H* find_scanned(const char* k, std::size_t len) {
        for (unsigned char* s = first_slot(); s != inline_end_; s += kSlot) {
            yyjson_val* name = name_node(reinterpret_cast<H*>(s));
            if (unsafe_yyjson_get_len(name) == len && detail::same_bytes(unsafe_yyjson_get_str(name), k, len))
                return reinterpret_cast<H*>(s);
        }
        return nullptr;
    }

    // The index is in strcmp order: by head, then by the rest of the name.
    static bool before(const IndexEntry& e, const char* k, uint64_t head) {
        if (e.head != head) return e.head < head;
        return std::strcmp(name_of(e.child), k) < 0;
    }
    __attribute__((noinline)) H* find_indexed(const char* k, uint64_t head) {
        IndexEntry* e = index_ + n_;
        IndexEntry* it = std::lower_bound(
            index_, e, k, [head](const IndexEntry& x, const char* key) { return before(x, key, head); });
        if (it != e && it->head == head && std::strcmp(name_of(it->child), k) == 0) return it->child;
        return nullptr;
    }

    __attribute__((noinline)) void reserve_index() {
        if (index_ && n_ < index_cap_) return;
        std::size_t cap = std::max<std::size_t>(2 * kLinear, std::size_t{index_cap_} * 2);
        IndexEntry* fresh = static_cast<IndexEntry*>(malloc(cap * sizeof(IndexEntry)));
        if (!fresh) throw std::bad_alloc();
        if (index_) std::memcpy(fresh, index_, n_ * sizeof(IndexEntry));
        free(index_);
        index_ = fresh;
        index_cap_ = static_cast<uint32_t>(cap);
    }
    __attribute__((noinline)) void build_index() {
        // Room was reserved by add; the children so far are all in the block.
        std::size_t i = 0;
        for_each_slot([this, &i](unsigned char* s) {
            yyjson_val* name = name_node(reinterpret_cast<H*>(s));
            index_[i++] =
                IndexEntry{detail::name_head(unsafe_yyjson_get_str(name), unsafe_yyjson_get_len(name)),
                           reinterpret_cast<H*>(s)};
        });
        std::sort(index_, index_ + i, [](const IndexEntry& a, const IndexEntry& b) {
            if (a.head != b.head) return a.head < b.head;
            return std::strcmp(name_of(a.child), name_of(b.child)) < 0;
        });
    }
    void index_insert(uint64_t head, H* child) {
        // The new child is counted in n_ already; it is not in the index yet.
        IndexEntry* e = index_ + n_ - 1;
        const char* k = name_of(child);
        IndexEntry* it = std::lower_bound(
            index_, e, k, [head](const IndexEntry& x, const char* key) { return before(x, key, head); });
        std::memmove(it + 1, it, (e - it) * sizeof(IndexEntry));
        *it = IndexEntry{head, child};
    }

    unsigned char* take_slot(bool& in_chunk, unsigned& at) {
        if (inline_end_ != first_slot() + cap_ * kSlot) {
            unsigned char* s = inline_end_;
            inline_end_ += kSlot;
            in_chunk = false;
            at = static_cast<unsigned>((s - first_slot()) / kSlot);
            return s;
        }
        if (chunk_fill_ == chunk_end_) grow_chunk();
        unsigned char* s = chunk_fill_;
        chunk_fill_ += kSlot;
        in_chunk = true;
        at = static_cast<unsigned>((s - reinterpret_cast<unsigned char*>(chunks_ + 1)) / kSlot);
        return s;
    }
    __attribute__((noinline)) void grow_chunk() {
        // Doubling keeps the number of chunks small for big objects; the cap
        // keeps one lookup in a huge object from reserving much.
        std::size_t cap = std::min<std::size_t>(std::max<std::size_t>(4, n_), 256);
        Chunk* c = static_cast<Chunk*>(aligned_alloc(64, sizeof(Chunk) + cap * kSlot));
        if (!c) throw std::bad_alloc();
        c->next = chunks_;
        c->cap = cap;
        c->arena = arena_;
        // The chunk before is full: its end follows from its cap.
        chunks_ = c;
        chunk_fill_ = reinterpret_cast<unsigned char*>(c + 1);
        chunk_end_ = chunk_fill_ + cap * kSlot;
    }

    // What only a first lookup and the release need (and the scan fields
    // above).
    uint32_t index_cap_ = 0;
    bool own_arena_ = false;
    unsigned char* chunk_fill_ = nullptr;
    unsigned char* chunk_end_ = nullptr;
    Chunk* chunks_ = nullptr;
};

template <typename H>
constexpr std::size_t ReadNameMap<H>::header_bytes() {
    return (sizeof(ReadNameMap) + 63) / 64 * 64;
}

}  // namespace PPJson
