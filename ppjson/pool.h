// Storage of the handle objects and cache maps. A document read entry by
// entry makes tens of thousands of small handles at once; taking them from
// per-thread slabs makes that cheap and keeps the handles of one entry side
// by side in memory. Freed blocks go back to the freeing thread's list and
// slabs are kept for reuse while the process runs.
#pragma once

#include <cstddef>

namespace PPJson {
namespace detail {

void* handle_alloc(std::size_t n);
void handle_free(void* p, std::size_t n) noexcept;

// Gives a class its storage from the handle slabs.
struct PooledStorage {
    static void* operator new(std::size_t n) { return handle_alloc(n); }
    static void operator delete(void* p, std::size_t n) noexcept { handle_free(p, n); }
};

}  // namespace detail
}  // namespace PPJson
