// Releasing a handle's subtree, for both handle kinds: a work list instead of
// recursion, so a chain of lookups of any depth is released without
// exhausting the stack.
#pragma once

#include <type_traits>
#include <vector>

#include "ppjson/ppjson.h"

namespace PPJson {
namespace detail {

// Caches whose children are still to be released. Each child's own caches
// are taken over before the child goes.
template <typename Handle>
struct Release {
    using Names = std::remove_pointer_t<decltype(Handle::key_sons)>;
    using Positions = std::remove_pointer_t<decltype(Handle::idx_sons)>;

    std::vector<Names*> names;
    std::vector<Positions*> positions;

    // Takes v's caches over; v is left without any.
    void take(Handle* v) {
        if (v->key_sons) names.push_back(v->key_sons);
        if (v->idx_sons) positions.push_back(v->idx_sons);
        v->key_sons = nullptr;
        v->idx_sons = nullptr;
    }
    // Releases the children of c; c stays, empty.
    template <typename Cache>
    void empty(Cache* c) {
        c->for_each_child([this](Handle* child) { take(child); });
        c->drop_children();
    }
    void run() {
        while (!names.empty() || !positions.empty()) {
            if (!names.empty()) {
                Names* c = names.back();
                names.pop_back();
                empty(c);
                Names::destroy(c);
            } else {
                Positions* c = positions.back();
                positions.pop_back();
                empty(c);
                Positions::destroy(c);
            }
        }
    }
};

}  // namespace detail

template <typename F>
void ReadSons::for_each_child(F f) {
    for (std::size_t i = 0; i < n_; ++i)
        if (slot_[i].val) f(&slot_[i]);
}

template <typename F>
void MutNames::for_each_child(F f) {
    for (MutValue* c : kids_) f(c);
}

template <typename F>
void MutPositions::for_each_child(F f) {
    for (MutValue* c : at_)
        if (c) f(c);
}

}  // namespace PPJson
