// The per-thread store of spare arena slabs.
#include <cstddef>
#include <cstdlib>

#include "ppjson/flat_map.h"

namespace PPJson {
namespace detail {

namespace {

// Enough for the caches of a few large documents; beyond it slabs go back to
// the heap.
constexpr std::size_t kMaxSpare = 512;  // 32 MiB of 64 KiB slabs

struct SpareList {
    void* head;
    std::size_t count;
    bool closed;
};

// Plain data, so it stays usable while the thread's other objects are being
// destroyed (a static handle released at exit still gives its slabs back).
thread_local SpareList t_spare = {nullptr, 0, false};

// Frees the spare slabs when the thread ends; from then on slabs given back
// go straight to the heap.
struct SpareCloser {
    bool armed = false;
    ~SpareCloser() {
        t_spare.closed = true;
        while (t_spare.head) {
            void* s = t_spare.head;
            PPJSON_UNPOISON(s, sizeof(void*));
            t_spare.head = *static_cast<void**>(s);
            free(s);
        }
        t_spare.count = 0;
    }
};
thread_local SpareCloser t_closer;

}  // namespace

void* spare_slab_take() {
    void* s = t_spare.head;
    if (!s) return nullptr;
    PPJSON_UNPOISON(s, kSpareSlabBytes);
    t_spare.head = *static_cast<void**>(s);
    --t_spare.count;
    return s;
}

bool spare_slab_keep(void* slab) {
    if (t_spare.closed || t_spare.count >= kMaxSpare) return false;
    t_closer.armed = true;  // makes sure the closer runs at thread end
    *static_cast<void**>(slab) = t_spare.head;
    t_spare.head = slab;
    ++t_spare.count;
    // Nothing may touch a spare slab until it is handed out again.
    PPJSON_POISON(static_cast<unsigned char*>(slab) + sizeof(void*), kSpareSlabBytes - sizeof(void*));
    return true;
}

}  // namespace detail
}  // namespace PPJson
