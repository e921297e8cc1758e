// Arena storage for the child caches of the handles below one root handle,
// and the poisoning hooks that let the address sanitizer see slots and
// blocks that were given back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PPJSON_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define PPJSON_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define PPJSON_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define PPJSON_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#endif
#endif
#ifndef PPJSON_POISON
#define PPJSON_POISON(p, n) ((void)(p), (void)(n))
#define PPJSON_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace PPJson {
namespace detail {

// Full-size arena slabs no longer in use, kept per thread up to a bound for
// the next tree: a document's caches are typically dropped all at once and
// built again for the next document, and handing megabytes back to the heap
// only to take them again makes the system return and re-fault the pages
// every time. spare_slab_take gives null when there is none; spare_slab_keep
// refuses (false) when the bound is reached or the thread is ending.
void* spare_slab_take();
bool spare_slab_keep(void* slab);
constexpr std::size_t kSpareSlabBytes = 65536;

// Storage for the caches of the handles below one root handle. A root's own
// caches are ordinary heap blocks, each holding one of these; every cache
// made further down the tree takes its block from the arena of the cache its
// handle lives in, so the many small caches of a big document cost a few
// slabs instead of one heap block each. Blocks given back are reused by size;
// when none is in use any more the slabs go back to the heap, and whatever
// is left goes with the root's cache.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { release(); }

    void* take(std::size_t n) {
        std::size_t c = (n + kGrain - 1) / kGrain;
        if (c > kClasses) {
            void* p = malloc(n);
            if (!p) throw std::bad_alloc();
            return p;
        }
        void* p = free_[c - 1];
        if (p) {
            PPJSON_UNPOISON(p, c * kGrain);
            free_[c - 1] = *static_cast<void**>(p);
        } else {
            std::size_t bytes = c * kGrain;
            if (static_cast<std::size_t>(end_ - bump_) < bytes) new_slab(bytes);
            p = bump_;
            bump_ += bytes;
        }
        ++live_;
        return p;
    }

    void give(void* p, std::size_t n) {
        std::size_t c = (n + kGrain - 1) / kGrain;
        if (c > kClasses) {
            free(p);
            return;
        }
        if (--live_ == 0) {
            release();
            return;
        }
        *static_cast<void**>(p) = free_[c - 1];
        free_[c - 1] = p;
        PPJSON_POISON(static_cast<unsigned char*>(p) + sizeof(void*), c * kGrain - sizeof(void*));
    }

private:
    static constexpr std::size_t kGrain = 64;
    static constexpr std::size_t kClasses = 48;
    static constexpr std::size_t kFirstSlab = 4096;
    static constexpr std::size_t kMaxSlab = kSpareSlabBytes;

    struct alignas(64) Slab {
        Slab* next;
        std::size_t size;
    };

    void new_slab(std::size_t bytes) {
        // Slabs double from small so that a root with a few lookups below it
        // stays small; full-size ones come from the thread's spare slabs
        // when there are any.
        std::size_t size = std::min(kMaxSlab, std::max(kFirstSlab, slab_bytes_ * 2));
        size = std::max(size, bytes + sizeof(Slab));
        Slab* s = size == kMaxSlab ? static_cast<Slab*>(spare_slab_take()) : nullptr;
        if (!s) s = static_cast<Slab*>(aligned_alloc(64, (size + 63) / 64 * 64));
        if (!s) throw std::bad_alloc();
        s->next = slabs_;
        s->size = size;
        slabs_ = s;
        slab_bytes_ = size;
        bump_ = reinterpret_cast<unsigned char*>(s + 1);
        end_ = reinterpret_cast<unsigned char*>(s) + size;
    }

    void release() {
        for (Slab* s = slabs_; s;) {
            Slab* next = s->next;
            if (s->size != kMaxSlab || !spare_slab_keep(s)) free(s);
            s = next;
        }
        slabs_ = nullptr;
        slab_bytes_ = 0;
        bump_ = end_ = nullptr;
        live_ = 0;
        std::fill(free_, free_ + kClasses, nullptr);
    }

    void* free_[kClasses] = {};
    Slab* slabs_ = nullptr;
    std::size_t slab_bytes_ = 0;
    unsigned char* bump_ = nullptr;
    unsigned char* end_ = nullptr;
    std::size_t live_ = 0;
};

// A child handle made in a cache slot has the arena for its own caches filed
// right after it, so that a handle finds its arena without knowing its
// parent. (The read-only name cache keeps the child's name there instead;
// its children find the arena from where their slot is.)
template <typename H>
inline Arena* arena_beside(const H* h) {
    Arena* a;
    std::memcpy(&a, reinterpret_cast<const char*>(h) + sizeof(H), sizeof a);
    return a;
}
template <typename H>
inline void file_arena_beside(void* slot, Arena* a) {
    std::memcpy(static_cast<char*>(slot) + sizeof(H), &a, sizeof a);
}
// Room a child and its arena pointer take in a slot, kept aligned for H.
template <typename H>
constexpr std::size_t slot_bytes(std::size_t extra = 0) {
    return (sizeof(H) + sizeof(Arena*) + extra + alignof(H) - 1) / alignof(H) * alignof(H);
}

// A cache block of the given size: from the arena when there is one (a cache
// below a root), else a heap block with a fresh arena at its end, for all the
// caches below (a root's own cache). *own tells which.
inline void* take_cache_block(std::size_t bytes, Arena*& arena, bool& own) {
    own = arena == nullptr;
    if (!own) return arena->take(bytes);
    void* block = aligned_alloc(64, (bytes + sizeof(Arena) + 63) / 64 * 64);
    if (!block) throw std::bad_alloc();
    arena = new (static_cast<unsigned char*>(block) + bytes) Arena();
    return block;
}
// Gives back what take_cache_block gave; the object in it is already gone.
inline void give_cache_block(void* block, std::size_t bytes, Arena* arena, bool own) {
    if (own) {
        arena->~Arena();
        free(block);
    } else {
        arena->give(block, bytes);
    }
}

}  // namespace detail
}  // namespace PPJson
