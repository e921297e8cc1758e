// Ordered maps kept as sorted vectors: the child caches of the handles are
// small, filled mostly in ascending order and searched far more often than
// they change, so one contiguous block beats a node per entry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace PPJson {

// Map from positions (or any totally ordered key).
template <typename K, typename V, typename Cmp>
class FlatMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;

    iterator begin() { return v_.begin(); }
    iterator end() { return v_.end(); }
    std::size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    Cmp key_comp() const { return cmp_; }

    // First entry not ordered before k.
    iterator lower_bound(const K& k) {
        return std::lower_bound(v_.begin(), v_.end(), k,
                                [this](const value_type& e, const K& key) { return cmp_(e.first, key); });
    }
    iterator find(const K& k) {
        iterator it = lower_bound(k);
        return (it != v_.end() && !cmp_(k, it->first)) ? it : v_.end();
    }
    // For position keys: a cache filled from position 0 up holds position p
    // at slot p, found without a search.
    iterator dense_slot(std::size_t p) {
        if (p < v_.size() && v_[p].first == p) return v_.begin() + p;
        return v_.end();
    }
    // Inserts before hint, which must be the lower bound of k.
    iterator emplace_hint(iterator hint, K k, V v) { return v_.emplace(hint, std::move(k), std::move(v)); }
    iterator erase(iterator it) { return v_.erase(it); }
    void clear() { v_.clear(); }
    void reserve(std::size_t n) { v_.reserve(n); }

private:
    std::vector<value_type> v_;
    Cmp cmp_;
};

// Map from NUL-terminated names, ordered as Cmp orders them (strcmp order).
// Each entry also keeps the name's first eight bytes as a big-endian number:
// two names whose numbers differ are ordered by them exactly as strcmp
// orders the names, so most comparisons never touch the texts.
template <typename V, typename Cmp>
class NameMap {
public:
    struct value_type {
        const char* first;
        V second;
        uint64_t head;
    };
    using iterator = typename std::vector<value_type>::iterator;

    iterator begin() { return v_.begin(); }
    iterator end() { return v_.end(); }
    std::size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    void reserve(std::size_t n) { v_.reserve(n); }
    Cmp key_comp() const { return cmp_; }

    // Lower bound of k, and whether the entry there holds k itself.
    iterator search(const char* k, bool& found) {
        found = false;
        // A null name is the comparator's to refuse.
        if (!k)
            return std::lower_bound(v_.begin(), v_.end(), k, [this](const value_type& e, const char* key) {
                return cmp_(e.first, key);
            });
        uint64_t h = head_of(k);
        bool tail = (h & 0xFF) != 0;  // no NUL in the first eight bytes
        if (v_.size() <= kLinear) {
            // Small caches: one predictable scan that counts the entries
            // before k beats the branches of a binary search.
            std::size_t before = 0;
            for (iterator it = v_.begin(); it != v_.end(); ++it) {
                if (it->head == h) {
                    int r = tail ? strcmp(it->first + 8, k + 8) : 0;
                    if (r == 0) {
                        found = true;
                        return it;
                    }
                    before += r < 0;
                } else {
                    before += it->head < h;
                }
            }
            return v_.begin() + before;
        }
        iterator it =
            std::lower_bound(v_.begin(), v_.end(), k, [h, tail](const value_type& e, const char* key) {
                if (e.head != h) return e.head < h;
                return tail && strcmp(e.first + 8, key + 8) < 0;
            });
        found = it != v_.end() && it->head == h && (!tail || strcmp(it->first + 8, k + 8) == 0);
        return it;
    }
    iterator find(const char* k) {
        bool found;
        iterator it = search(k, found);
        return found ? it : v_.end();
    }
    iterator emplace_hint(iterator hint, const char* k, V v) {
        return v_.insert(hint, value_type{k, std::move(v), head_of(k)});
    }
    iterator erase(iterator it) { return v_.erase(it); }
    void clear() { v_.clear(); }

    static uint64_t head_of(const char* s) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
        uint64_t h = 0;
        for (int i = 0; i < 8; ++i) {
            uint64_t c = p[i];
            h |= c << (56 - 8 * i);
            if (!c) break;
        }
        return h;
    }

private:
    static constexpr std::size_t kLinear = 16;
    std::vector<value_type> v_;
    Cmp cmp_;
};

}  // namespace PPJson
