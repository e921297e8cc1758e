// The child caches behind key_sons and idx_sons. Outside the handles only
// their size() is read: the number of children they hold.
#pragma once

#include <yyjson.h>

#include <cstddef>
#include <vector>

namespace PPJson {

class Value;
class MutValue;

namespace detail {
template <typename Handle>
struct Release;
}

// Children of a read-only handle, in one array sized from its container,
// which never changes size: slot i holds the child for member or element i
// once a lookup has found it (its val is set then), members before
// distinct_ have pairwise different names, and last_ is the slot found most
// recently (n_ when none).
class ReadSons {
public:
    unsigned long size() const { return found_; }

private:
    friend class Value;
    friend struct detail::Release<Value>;

    // The array follows the header in the same block.
    static ReadSons* make(std::size_t n);
    static void destroy(ReadSons* s);
    explicit ReadSons(std::size_t n);
    ReadSons(const ReadSons&) = delete;
    ReadSons& operator=(const ReadSons&) = delete;
    // Slot i, filled with the value node v if it was not, and found last.
    Value& fill(std::size_t i, yyjson_val* v);
    template <typename F>
    void for_each_child(F f);
    // The children go with the array.
    void drop_children() {}

    Value* slot_;
    std::size_t n_;
    std::size_t found_ = 0;
    std::size_t last_;
    std::size_t distinct_ = 0;
};

// Children of a mutable handle made by lookups by name, in the order they
// were made, each under its own key; next_ is where the next scan starts,
// just after the child found last.
class MutNames {
public:
    unsigned long size() const { return kids_.size(); }

private:
    friend class MutValue;
    friend struct detail::Release<MutValue>;

    static void destroy(MutNames* s) { delete s; }
    template <typename F>
    void for_each_child(F f);
    void drop_children();

    std::vector<MutValue*> kids_;
    std::size_t next_ = 0;
};

// Children of a mutable handle made by lookups by position: at_[p] is the
// child for position p, null where none was made. While walk_.arr is the
// handle's array and walk_.max its length, walk_ is an iterator of that
// array standing on element walk_.idx - 1 (on the last element when idx is
// 0); its pre is the element before that when walk_.pre is set. Every
// change of the array through the handles either keeps that true or resets
// walk_.
class MutPositions {
public:
    unsigned long size() const { return found_; }

private:
    friend class MutValue;
    friend struct detail::Release<MutValue>;

    static void destroy(MutPositions* s) { delete s; }
    template <typename F>
    void for_each_child(F f);
    void drop_children();
    // arr has one element more at its end: every other element stays where
    // it was, so the cursor does too, unless it stands before the first.
    void appended(yyjson_mut_val* arr) {
        if (walk_.arr == arr && walk_.idx > 0 && walk_.max + 1 == unsafe_yyjson_get_len(arr)) {
            ++walk_.max;
        } else {
            walk_ = {};
        }
    }

    std::vector<MutValue*> at_;
    std::size_t found_ = 0;
    yyjson_mut_arr_iter walk_{};
};

}  // namespace PPJson
