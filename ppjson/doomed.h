// Releasing a handle's subtree: a work list instead of recursion, so a chain
// of lookups of any depth is released without exhausting the stack.
#pragma once

#include <vector>

namespace PPJson {
namespace detail {

// Caches whose children are still to be destroyed. Every child is destroyed
// before the cache that holds its storage.
template <typename Handle>
struct Doomed {
    std::vector<typename Handle::KeyMap*> names;
    std::vector<typename Handle::IdxMap*> positions;

    // Takes v's caches over; v is left without any.
    void take(Handle* v) {
        if (v->key_sons) names.push_back(v->key_sons);
        if (v->idx_sons) positions.push_back(v->idx_sons);
        v->key_sons = nullptr;
        v->idx_sons = nullptr;
    }
    // The key text of an entry is the child's name; it goes with the entry,
    // never with the child.
    template <typename Map>
    void destroy_children(Map* m) {
        m->for_each_child([this](Handle* child) {
            take(child);
            child->~Handle();
        });
    }
    void run() {
        while (!names.empty() || !positions.empty()) {
            if (!names.empty()) {
                auto* m = names.back();
                names.pop_back();
                destroy_children(m);
                Handle::KeyMap::destroy(m);
            } else {
                auto* m = positions.back();
                positions.pop_back();
                destroy_children(m);
                Handle::IdxMap::destroy(m);
            }
        }
    }
};

}  // namespace detail
}  // namespace PPJson
