// Releasing a handle's subtree, for both handle kinds: a work list instead of
// recursion, so a chain of lookups of any depth is released without
// exhausting the stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "ppjson/ppjson.h"

namespace PPJson {
namespace detail {

// Caches whose children are still to be released, last taken first: a
// cache's children's caches come right after it, mostly in the memory next
// to it. Each child's own caches are taken over before the child goes.
template <typename Handle>
struct Release {
    using Names = std::remove_pointer_t<decltype(Handle::key_sons)>;
    using Positions = std::remove_pointer_t<decltype(Handle::idx_sons)>;
    struct Pending {
        Names* names;
        Positions* positions;
    };

    std::vector<Pending> pending;
    static constexpr std::size_t kLong = 64;

    // Takes v's caches over; v is left without any.
    void take(Handle* v) {
        if (v->key_sons) pending.push_back({v->key_sons, nullptr});
        if (v->idx_sons) pending.push_back({nullptr, v->idx_sons});
        v->key_sons = nullptr;
        v->idx_sons = nullptr;
    }
    // Takes the caches of c's children over and drops the children; c
    // stays, empty.
    template <typename Cache>
    void empty(Cache* c) {
        // Grown once for the children of a long array, so that no large
        // block is let go of on the way; short ones may need no room at all.
        std::size_t room = pending.size() + 2 * c->size();
        if (c->size() > kLong && room > pending.capacity())
            pending.reserve(std::max(room, 2 * pending.capacity()));
        c->for_each_child([this](Handle* child) { take(child); });
        c->drop_children();
    }
    void run() {
        while (!pending.empty()) {
            Pending p = pending.back();
            pending.pop_back();
            // The caches of a long array's children lie far apart in
            // memory: the one after the next is fetched while this one and
            // the next are released.
            if (pending.size() >= 2) {
                const Pending& later = pending[pending.size() - 2];
                __builtin_prefetch(later.names ? static_cast<void*>(later.names) : later.positions);
            }
            if (p.names) {
                empty(p.names);
                Names::destroy(p.names);
            } else {
                empty(p.positions);
                Positions::destroy(p.positions);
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
