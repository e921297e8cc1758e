// Slab storage for handles and cache maps (see pool.h).
#include "ppjson/pool.h"

#include <new>

// Under AddressSanitizer every handle comes from the ordinary heap, so a use
// after free of a handle is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define PPJSON_PLAIN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PPJSON_PLAIN_HEAP 1
#endif
#endif

namespace PPJson {
namespace detail {

#ifdef PPJSON_PLAIN_HEAP

void* handle_alloc(std::size_t n) { return ::operator new(n); }
void handle_free(void* p, std::size_t) noexcept { ::operator delete(p); }

#else

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 9;  // blocks of up to 128 bytes
constexpr std::size_t kSlabBlocks = 256;

struct FreeBlock {
    FreeBlock* next;
};

// Trivially destructible, so no thread-exit hook; one free list per size.
thread_local FreeBlock* t_free[kClasses];

std::size_t class_of(std::size_t n) { return (n + kGrain - 1) / kGrain; }

FreeBlock* refill(std::size_t cls) {
    std::size_t block = cls * kGrain;
    char* slab = static_cast<char*>(::operator new(block* kSlabBlocks));
    FreeBlock* head = nullptr;
    for (std::size_t i = kSlabBlocks; i-- > 0;) {
        FreeBlock* b = reinterpret_cast<FreeBlock*>(slab + i * block);
        b->next = head;
        head = b;
    }
    return head;
}

}  // namespace

void* handle_alloc(std::size_t n) {
    std::size_t cls = class_of(n);
    if (cls == 0 || cls >= kClasses) return ::operator new(n);
    FreeBlock*& head = t_free[cls];
    if (!head) head = refill(cls);
    FreeBlock* b = head;
    head = b->next;
    return b;
}

void handle_free(void* p, std::size_t n) noexcept {
    if (!p) return;
    std::size_t cls = class_of(n);
    if (cls == 0 || cls >= kClasses) {
        ::operator delete(p);
        return;
    }
    FreeBlock* b = static_cast<FreeBlock*>(p);
    b->next = t_free[cls];
    t_free[cls] = b;
}

#endif

}  // namespace detail
}  // namespace PPJson
