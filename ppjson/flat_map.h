// Child caches of the mutable handles; the read-only ones, whose caches
// only grow, keep theirs in read_names.h and read_positions.h. Each cache is
// one block holding its header, its sorted entries and the storage of the
// child handles themselves, sized from the container it caches; it grows in
// further chunks only when more children are made than the first block
// holds. A package entry of a few members therefore costs one allocation for
// all its children and their names instead of three per child. Children
// never move, so the references handed out stay valid until their entry
// goes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "ppjson/arena.h"
#include "ppjson/name_head.h"

namespace PPJson {
namespace detail {

// Storage shared by both cache kinds: H is the child handle type, E the
// trivially copyable entry type, kText the room kept after each child for
// its name (0 for position caches).
template <typename H, typename E, std::size_t kText>
class SonStore {
public:
    using value_type = E;
    using iterator = E*;

    iterator begin() { return ents_; }
    iterator end() { return ents_ + n_; }
    // The entries in whatever order they are kept, for walks that do not
    // care about the order.
    iterator raw_begin() { return ents_; }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    template <typename F>
    void for_each_child(F f) {
        for (E* it = ents_; it != ents_ + n_; ++it) f(it->second);
    }

    // Room for the child handle, the arena its own caches come from, and
    // its name, kept pointer-aligned.
    static constexpr std::size_t slot_size() { return slot_bytes<H>(kText); }

    // The arena for the caches of a handle that lives in a cache slot.
    static Arena* arena_of_slot(const H* h) { return arena_beside(h); }

protected:
    // An extra chunk of child storage; its slots follow the header.
    struct alignas(64) Chunk {
        Chunk* next;
        std::size_t cap;
    };

    SonStore() = default;
    SonStore(const SonStore&) = delete;
    SonStore& operator=(const SonStore&) = delete;

    // Slots of named children start on a cache line: a child, its arena and
    // its name are then read from one line for the small handles. Children
    // by position carry no name; theirs follow the entries directly, so that
    // a short array's entries and children share lines.
    template <typename Map>
    static constexpr std::size_t slots_at(std::size_t cap) {
        constexpr std::size_t align = kText ? 64 : 16;
        return ((sizeof(Map) + 15) / 16 * 16 + cap * sizeof(E) + align - 1) / align * align;
    }
    template <typename Map>
    static constexpr std::size_t block_bytes(std::size_t cap) {
        return slots_at<Map>(cap) + cap * slot_size();
    }

    // One block: the map object, then cap entries, then cap slots, and for
    // a root's cache (arena null) the arena of the caches below it. Caches
    // further down take their block from the given arena.
    template <typename Map>
    static Map* create_block(std::size_t cap, Arena* arena) {
        constexpr std::size_t head = (sizeof(Map) + 15) / 16 * 16;
        std::size_t bytes = block_bytes<Map>(cap);
        bool own;
        void* block = take_cache_block(bytes, arena, own);
        Map* m = new (block) Map;  // no zeroing of the whole object first
        unsigned char* p = static_cast<unsigned char*>(block) + head;
        m->inline_ents_ = m->ents_ = reinterpret_cast<E*>(p);
        m->inline_cap_ = m->ents_cap_ = m->slot_total_ = cap;
        m->inline_slots_ = m->bump_ = static_cast<unsigned char*>(block) + slots_at<Map>(cap);
        m->bump_end_ = m->probe_ = m->bump_ + cap * slot_size();
        m->arena_ = arena;
        m->own_arena_ = own;
        return m;
    }

    // Gives the block back; the map object must already be destroyed.
    template <typename Map>
    static void free_block(Map* m) {
        std::size_t bytes = block_bytes<Map>(m->inline_cap_);
        Arena* arena = m->arena_;
        bool own = m->own_arena_;
        m->~Map();
        give_cache_block(m, bytes, arena, own);
    }

    // Files the arena beside a child just made in slot.
    void mark_slot(void* slot) { file_arena_beside<H>(slot, arena_); }

    // Frees everything but the block itself; the children must be gone.
    void release_extra() {
        for (Chunk* c = chunks_; c;) {
            Chunk* next = c->next;
            free(c);
            c = next;
        }
        chunks_ = nullptr;
        if (ents_ != inline_ents_) free(ents_);
        // Slots handed back were poisoned; the block is reused or freed.
        PPJSON_UNPOISON(inline_slots_, inline_cap_ * slot_size());
    }

    // Back to the state of a fresh block.
    void reset() {
        release_extra();
        ents_ = inline_ents_;
        ents_cap_ = slot_total_ = inline_cap_;
        n_ = 0;
        free_slots_ = nullptr;
        bump_ = inline_slots_;
        bump_end_ = probe_ = inline_slots_ + inline_cap_ * slot_size();
        dense_slots_ = true;
    }

    // Makes sure one more entry and one more slot can be taken without
    // failing, so that a child is never made that cannot be filed.
    void reserve_one() {
        if (n_ == ents_cap_) grow_ents();
        if (!free_slots_ && bump_ == bump_end_) grow_slots();
    }

    void* take_slot() {
        if (free_slots_) {
            void* s = free_slots_;
            free_slots_ = *static_cast<void**>(s);
            PPJSON_UNPOISON(s, slot_size());
            return s;
        }
        void* s = bump_;
        bump_ += slot_size();
        return s;
    }

    void give_slot(void* s) {
        dense_slots_ = false;
        *static_cast<void**>(s) = free_slots_;
        free_slots_ = s;
        PPJSON_POISON(static_cast<unsigned char*>(s) + sizeof(void*), slot_size() - sizeof(void*));
    }

    E* insert_at(std::size_t i, const E& e) {
        if (n_ - i > kShortMove) {
            std::memmove(ents_ + i + 1, ents_ + i, (n_ - i) * sizeof(E));
        } else {
            // Small caches are filled near their end: a few plain copies
            // beat a call.
            for (std::size_t j = n_; j > i; --j) {
                ents_[j] = ents_[j - 1];
                // Keeps the compiler from turning the loop back into a call.
                __asm__ volatile("" ::: "memory");
            }
        }
        ents_[i] = e;
        ++n_;
        return ents_ + i;
    }

    void erase_at(E* it) {
        std::memmove(it, it + 1, (end() - it - 1) * sizeof(E));
        --n_;
    }

    // What a lookup reads comes first, so that it shares one cache line.
    E* ents_ = nullptr;
    std::size_t n_ = 0;
    // Used by the name caches only. One bit per name head ever filed (never
    // cleared by erase): a name whose bit is clear is not in the cache, found
    // without a scan.
    uint64_t heads_seen_ = 0;
    // Set by the first lookup that finds a cached name again: until then
    // every lookup is a first one and probing for a cached child is wasted.
    bool again_ = false;
    // Whether the entries are in cmp_string order.
    bool sorted_ = true;
    // Whether every slot from inline_slots_ up to bump_ holds a live child:
    // nothing given back and no extra chunk since the cache was fresh.
    bool dense_slots_ = true;
    // Used by the name caches only: the slot after the child found last,
    // where the next lookup looks first (see NameMap::probe_slot).
    unsigned char* probe_ = nullptr;
    unsigned char* bump_ = nullptr;
    unsigned char* inline_slots_ = nullptr;

private:
    static constexpr std::size_t kShortMove = 8;

    void grow_ents() {
        std::size_t cap = std::max<std::size_t>(4, ents_cap_ * 2);
        E* fresh = static_cast<E*>(malloc(cap * sizeof(E)));
        if (!fresh) throw std::bad_alloc();
        if (n_) std::memcpy(fresh, ents_, n_ * sizeof(E));
        if (ents_ != inline_ents_) free(ents_);
        ents_ = fresh;
        ents_cap_ = cap;
    }

    void grow_slots() {
        // Doubling keeps the number of chunks small for big arrays; the cap
        // keeps one sparse lookup in a huge container from reserving much.
        std::size_t cap = std::min<std::size_t>(std::max<std::size_t>(4, slot_total_), 256);
        Chunk* c = static_cast<Chunk*>(aligned_alloc(64, (sizeof(Chunk) + cap * slot_size() + 63) / 64 * 64));
        if (!c) throw std::bad_alloc();
        c->next = chunks_;
        c->cap = cap;
        chunks_ = c;
        dense_slots_ = false;
        bump_ = reinterpret_cast<unsigned char*>(c + 1);
        bump_end_ = bump_ + cap * slot_size();
        slot_total_ += cap;
    }

    std::size_t ents_cap_ = 0;
    E* inline_ents_ = nullptr;
    std::size_t inline_cap_ = 0;
    std::size_t slot_total_ = 0;
    unsigned char* bump_end_ = nullptr;
    void* free_slots_ = nullptr;
    Chunk* chunks_ = nullptr;
    Arena* arena_ = nullptr;
    bool own_arena_ = false;
};

}  // namespace detail

// Cache of children by position, ordered by position.
template <typename H>
struct IdxEntry {
    unsigned long first;
    H* second;
};

template <typename H>
class PosMap : public detail::SonStore<H, IdxEntry<H>, 0> {
    using Base = detail::SonStore<H, IdxEntry<H>, 0>;
    friend Base;

public:
    using iterator = typename Base::iterator;

    // holder: the handle the cache is for; a root handle's cache (holder
    // not in a cache) brings its own arena.
    static PosMap* create(std::size_t cap, const H* holder, bool in_cache) {
        return Base::template create_block<PosMap>(cap, in_cache ? Base::arena_of_slot(holder) : nullptr);
    }
    // The children must already be destroyed.
    static void destroy(PosMap* m) {
        if (!m) return;
        m->release_extra();
        Base::free_block(m);
    }
    void clear() { this->reset(); }

    // First entry not ordered before k.
    iterator lower_bound(unsigned long k) {
        return std::lower_bound(this->begin(), this->end(), k,
                                [](const IdxEntry<H>& e, unsigned long key) { return e.first < key; });
    }
    iterator find(unsigned long k) {
        iterator it = lower_bound(k);
        return (it != this->end() && it->first == k) ? it : this->end();
    }
    // A cache filled from position 0 up holds position p at slot p, found
    // without a search.
    iterator dense_slot(unsigned long p) {
        if (p < this->n_ && this->ents_[p].first == p) return this->ents_ + p;
        return this->end();
    }
    // Makes the child in the cache's storage with make(memory) and files it
    // before hint, which must be the lower bound of k.
    template <typename Make>
    H* add(iterator hint, unsigned long k, Make make) {
        std::size_t i = hint - this->begin();
        this->reserve_one();
        void* slot = this->take_slot();
        H* child = make(slot);
        this->mark_slot(slot);
        this->insert_at(i, IdxEntry<H>{k, child});
        return child;
    }
    // The entry's child must already be destroyed.
    iterator erase(iterator it) {
        this->give_slot(it->second);
        this->erase_at(it);
        return it;
    }

private:
    PosMap() = default;
};

// Cache of children by name, in strcmp order of the names (the order of
// cmp_string). Each entry also keeps the name's first eight bytes as a
// big-endian number: two names whose numbers differ are ordered by them
// exactly as strcmp orders the names, so most comparisons never touch the
// texts. The name copy lives beside its child when it is short, else in its
// own heap block; either way it belongs to the entry and goes with it.
template <typename H>
struct NameEntry {
    uint64_t head;
    const char* first;
    H* second;
};

namespace detail {
// Room for a name beside a child: at least 16 bytes, more when the slot has
// to be padded to whole cache lines anyway.
template <typename H>
constexpr std::size_t name_room() {
    return (sizeof(H) + sizeof(Arena*) + 16 + 63) / 64 * 64 - sizeof(H) - sizeof(Arena*);
}
}  // namespace detail

template <typename H, typename Cmp>
class NameMap : public detail::SonStore<H, NameEntry<H>, detail::name_room<H>()> {
    using Base = detail::SonStore<H, NameEntry<H>, detail::name_room<H>()>;
    friend Base;
    static constexpr std::size_t kText = detail::name_room<H>();

public:
    using value_type = NameEntry<H>;
    using iterator = typename Base::iterator;

    // holder: the handle the cache is for; a root handle's cache (holder
    // not in a cache) brings its own arena.
    static NameMap* create(std::size_t cap, const H* holder, bool in_cache) {
        return Base::template create_block<NameMap>(cap, in_cache ? Base::arena_of_slot(holder) : nullptr);
    }
    // The children must already be destroyed.
    static void destroy(NameMap* m) {
        if (!m) return;
        m->drop_keys();
        m->release_extra();
        Base::free_block(m);
    }
    // The children must already be destroyed.
    void clear() {
        drop_keys();
        this->reset();
        this->sorted_ = true;
        this->heads_seen_ = 0;
    }
    // Notes that the entry at it was found again.
    void found_again(iterator it) {
        this->again_ = true;
        this->probe_ = reinterpret_cast<unsigned char*>(it->second) + Base::slot_size();
    }

    // The slot of the child made right after the one found last, where a
    // caller that reads the same names in the same order again finds its
    // next name: children are stored in the order their names were first
    // looked up. The caller still has to compare the name (name_in_slot)
    // with its text; the probe reads neither the entries nor anything but
    // the child itself. Only while every slot below bump_ holds a live
    // child.
    void* probe_slot() {
        if (!this->again_ || !this->dense_slots_) return nullptr;
        unsigned char* p = this->probe_;
        // After the last child, a new round of the same lookups begins.
        if (p >= this->bump_) p = this->inline_slots_;
        return p < this->bump_ ? p : nullptr;
    }
    // Notes that the child in slot was found by the probe.
    void probe_found(void* slot) { this->probe_ = static_cast<unsigned char*>(slot) + Base::slot_size(); }
    // The name of the child in slot when it is kept there; empty when the
    // name lives in its own block.
    static const char* name_in_slot(const void* slot) {
        return static_cast<const char*>(slot) + sizeof(H) + sizeof(detail::Arena*);
    }

    // Entries in cmp_string order.
    iterator begin() {
        if (!this->sorted_) sort_entries();
        return this->ents_;
    }

    // Where k (len bytes) is or would be filed, and whether it is there.
    // Small caches are kept in the order their names came (the order is
    // made when someone walks them, or when they grow large) and scanned
    // whole: most caches are filled once and small, and filing a name at its
    // place would cost more than it saves.
    inline iterator search(const char* k, std::size_t len, bool& found) {
        found = false;
        iterator b = this->raw_begin(), e = this->end();
        uint64_t h = head_of(k, len);
        bool tail = len >= 8;  // no NUL in the first eight bytes
        if (this->n_ <= kLinear) {
            if (!(this->heads_seen_ & head_bit(h))) return e;
            for (iterator it = b; it != e; ++it) {
                if (it->head == h && (!tail || std::strcmp(it->first + 8, k + 8) == 0)) {
                    found = true;
                    return it;
                }
            }
            return e;
        }
        return search_sorted(k, h, tail, found);
    }
    iterator find(const char* k) {
        // A null name is the comparator's to refuse.
        if (!k) {
            Cmp less;
            for (iterator it = this->raw_begin(); it != this->end(); ++it) less(it->first, k);
            return this->end();
        }
        bool found;
        iterator it = search(k, std::strlen(k), found);
        return found ? it : this->end();
    }

    // Copies the name k (len bytes), makes the child in the cache's storage
    // with make(memory, name copy) and files it at hint, which search gave
    // for k.
    template <typename Make>
    H* add(iterator hint, const char* k, std::size_t len, Make make) {
        std::size_t i = hint - this->raw_begin();
        this->reserve_one();
        char* name;
        void* slot;
        if (len < kText) {
            slot = this->take_slot();
            name = text_of(slot);
            copy_short(name, k, len + 1);
        } else {
            name = static_cast<char*>(malloc(len + 1));
            if (!name) throw std::bad_alloc();
            std::memcpy(name, k, len + 1);
            slot = this->take_slot();
            // The probe by slot must never take this for the name.
            text_of(slot)[0] = '\0';
        }
        H* child = make(slot, name);
        this->mark_slot(slot);
        value_type e{head_of(name, len), name, child};
        this->heads_seen_ |= head_bit(e.head);
        if (this->n_ < kLinear) {
            // Still small: appended; one entry alone is in order.
            this->ents_[this->n_++] = e;
            this->sorted_ = this->n_ == 1;
        } else if (this->n_ == kLinear) {
            this->ents_[this->n_++] = e;
            sort_entries();
        } else {
            this->insert_at(i, e);
        }
        return child;
    }
    // The entry's child must already be destroyed.
    iterator erase(iterator it) {
        drop_key(*it);
        this->give_slot(it->second);
        this->erase_at(it);
        return it;
    }

    static bool same_bytes(const char* a, const char* b, std::size_t len) {
        return detail::same_bytes(a, b, len);
    }
    static uint64_t head_of(const char* s, std::size_t len) { return detail::name_head(s, len); }

private:
    static constexpr std::size_t kLinear = 16;

    static uint64_t head_bit(uint64_t h) { return detail::head_bit(h); }

    NameMap() = default;

    // Kept out of line so that the small-cache path of search stays cheap.
    __attribute__((noinline)) iterator search_sorted(const char* k, uint64_t h, bool tail, bool& found) {
        if (!this->sorted_) sort_entries();
        iterator b = this->raw_begin(), e = this->end();
        iterator it = std::lower_bound(b, e, k, [h, tail](const value_type& x, const char* key) {
            if (x.head != h) return x.head < h;
            return tail && std::strcmp(x.first + 8, key + 8) < 0;
        });
        found = it != e && it->head == h && (!tail || std::strcmp(it->first + 8, k + 8) == 0);
        return it;
    }

    __attribute__((noinline)) void sort_entries() {
        std::sort(this->raw_begin(), this->end(), [](const value_type& a, const value_type& b) {
            if (a.head != b.head) return a.head < b.head;
            return std::strcmp(a.first, b.first) < 0;
        });
        this->sorted_ = true;
    }

    static char* text_of(void* slot) { return static_cast<char*>(slot) + sizeof(H) + sizeof(detail::Arena*); }

    // Copies n bytes (n <= kText) with fixed-size moves that the compiler
    // inlines; the overlapping halves never read outside the n bytes.
    static void copy_short(char* d, const char* s, std::size_t n) {
        if (n >= 16) {
            std::memcpy(d, s, 16);
            std::memcpy(d + n - 16, s + n - 16, 16);
        } else if (n >= 8) {
            std::memcpy(d, s, 8);
            std::memcpy(d + n - 8, s + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(d, s, 4);
            std::memcpy(d + n - 4, s + n - 4, 4);
        } else {
            for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
        }
    }

    static void drop_key(const value_type& e) {
        if (e.first != text_of(e.second)) free(const_cast<char*>(e.first));
    }
    void drop_keys() {
        for (iterator it = this->raw_begin(); it != this->end(); ++it) drop_key(*it);
    }
};

}  // namespace PPJson
