// Mutable handles, the mutable document, and merge.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ppjson/doomed.h"
#include "ppjson/ppjson.h"
#include "ppjson/read_ops.h"

namespace PPJson {

namespace {
using R = detail::Read<yyjson_mut_val>;
constexpr unsigned long kNoIndex = ~0UL;
// Children made room for with the cache itself when the container's size is
// known; more take further chunks.
constexpr size_t kFirstRoom = 16;
}  // namespace

MutDocument::MutDocument() : doc(yyjson_mut_doc_new(nullptr)) {}

MutDocument::~MutDocument() {
    if (doc) yyjson_mut_doc_free(doc);
}

char* MutDocument::write(MutValue& root, unsigned int flags, unsigned long* len) {
    if (!doc) return nullptr;
    yyjson_mut_doc_set_root(doc, root.val);
    if (!root.val) return nullptr;
    return yyjson_mut_write_opts(doc, flags, nullptr, len, nullptr);
}

char* MutDocument::write(MutValue& root, unsigned long* len) { return write(root, 0, len); }

bool MutDocument::write(const char* path, MutValue& root) { return write(path, 0, root); }

bool MutDocument::write(const char* path, unsigned int flags, MutValue& root) {
    if (!doc) return false;
    yyjson_mut_doc_set_root(doc, root.val);
    if (!root.val) return false;
    return yyjson_mut_write_file(path, doc, flags, nullptr, nullptr);
}

MutValue::MutValue(MutDocument& d) : IValue(true), doc(d.doc), owner(&d) {}

MutValue::MutValue(MutValue& o)
    : IValue(true),
      doc(o.doc),
      val(o.val ? yyjson_mut_val_mut_copy(o.doc, o.val) : nullptr),
      owner(o.owner) {}

// Only ever made in a slot of p's cache.
MutValue::MutValue(MutValue* p, char* k, unsigned long i, yyjson_mut_val* v)
    : IValue(true), parent(p), key(k), index(i), doc(p->doc), val(v), owner(p->owner) {
    in_cache_ = 1;
}

MutValue::~MutValue() {
    clear_sons();
    KeyMap::destroy(key_sons);
    IdxMap::destroy(idx_sons);
}

// Work list instead of recursion: a chain of lookups of any depth is
// released without exhausting the stack. Every child is destroyed before the
// cache that holds its storage; this handle's own caches stay, empty.
void MutValue::clear_sons() {
    if ((!key_sons || key_sons->empty()) && (!idx_sons || idx_sons->empty())) return;
    detail::Doomed<MutValue> doomed;
    if (key_sons) {
        doomed.destroy_children(key_sons);
        key_sons->clear();
    }
    if (idx_sons) {
        doomed.destroy_children(idx_sons);
        idx_sons->clear();
    }
    doomed.run();
}

void MutValue::set_value() {
    in_array_ = nullptr;
    if (!parent || !parent->val) return;
    yyjson_mut_val* pv = parent->val;
    if (R::isObject(pv)) {
        if (!key || !val) return;
        size_t n = strlen(key);
        yyjson_mut_obj_iter it;
        yyjson_mut_obj_iter_init(pv, &it);
        size_t pos = 0;
        while (yyjson_mut_val* k = yyjson_mut_obj_iter_next(&it)) {
            if (yyjson_mut_equals_strn(k, key, n)) {
                if (yyjson_mut_obj_iter_get_val(k) == val) return;
                // Take the member out and put it back at the same position
                // with its own name node and the handle's value node.
                yyjson_mut_obj_iter_remove(&it);
                yyjson_mut_obj_insert(pv, k, val, pos);
                return;
            }
            ++pos;
        }
        // The name is copied into the document so that it stays readable and
        // writable after this handle is gone.
        yyjson_mut_val* name = yyjson_mut_strncpy(doc, key, n);
        if (name) yyjson_mut_obj_add(pv, name, val);
        return;
    }
    if (R::isArray(pv)) {
        if (!val) return;
        size_t len = yyjson_mut_arr_size(pv);
        if (index < len) {
            yyjson_mut_arr_replace(pv, index, val);
            in_array_ = pv;
        } else {
            yyjson_mut_arr_append(pv, val);
            if (index == len) in_array_ = pv;
        }
    }
}

void MutValue::assign(yyjson_mut_val* v) {
    val = v;
    set_value();
}

void MutValue::make_container(bool object) { assign(object ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc)); }

MutValue& MutValue::operator[](const char* k) {
    // Child handles are made in place, at the start of their slot.
    if (k && key_sons) {
        if (void* slot = key_sons->probe_slot()) return probed_or_find(slot, k);
    }
    return find_name(k);
}

// Apart from the lookup itself so that a lookup the probe does not answer
// saves no registers.
__attribute__((noinline)) MutValue& MutValue::probed_or_find(void* slot, const char* k) {
    const char* name = KeyMap::name_in_slot(slot);
    if (name[0] && std::strcmp(name, k) == 0) {
        key_sons->probe_found(slot);
        return *static_cast<MutValue*>(slot);
    }
    return find_name(k);
}

__attribute__((noinline)) MutValue& MutValue::find_name(const char* k) {
    if (!k) throw std::runtime_error("key is null!");
    if (!key_sons)
        key_sons = KeyMap::create(
            R::isObject(val) ? std::min<size_t>(yyjson_mut_obj_size(val), kFirstRoom) : 0, this, in_cache_);
    size_t len = strlen(k);
    bool cached;
    auto hint = key_sons->search(k, len, cached);
    if (cached) {
        key_sons->found_again(hint);
        return *hint->second;
    }
    if (!R::isObject(val)) make_container(true);
    yyjson_mut_val* found = val ? yyjson_mut_obj_getn(val, k, len) : nullptr;
    // The child's name is the entry's key; the entry frees it, the child never does.
    return *key_sons->add(hint, k, len, [this, found](void* mem, char* name) {
        return new (mem) MutValue(this, name, kNoIndex, found);
    });
}

namespace {

// Elements are a linked list, so a walk by position steps on from the
// nearest cached element below when that one is known to still stand in
// this array, instead of counting from the start every time.
constexpr unsigned long kMaxStepsFromCached = 16;

}  // namespace

yyjson_mut_val* MutValue::element_near(yyjson_mut_val* arr, size_t len, unsigned long i, MutValue* below) {
    if (!below || !below->val || below->in_array_ != arr || i - below->index > kMaxStepsFromCached) {
        return yyjson_mut_arr_get(arr, i);
    }
    yyjson_mut_arr_iter it;
    it.idx = below->index;
    it.max = len;
    it.cur = below->val;
    it.pre = nullptr;
    it.arr = arr;
    yyjson_mut_val* e = below->val;
    for (unsigned long n = i - below->index; n > 0; --n) e = yyjson_mut_arr_iter_next(&it);
    return e;
}

MutValue& MutValue::operator[](unsigned long i) {
    if (idx_sons) {
        auto dense = idx_sons->dense_slot(i);
        if (dense != idx_sons->end()) return *dense->second;
    }
    return find_index(i);
}

__attribute__((noinline)) MutValue& MutValue::find_index(unsigned long i) {
    if (!idx_sons)
        idx_sons = IdxMap::create(
            R::isArray(val) ? std::min<size_t>(yyjson_mut_arr_size(val), kFirstRoom) : 0, this, in_cache_);
    auto hint = idx_sons->lower_bound(i);
    if (hint != idx_sons->end() && hint->first == i) return *hint->second;
    if (!R::isArray(val)) make_container(false);
    size_t n = R::isArray(val) ? yyjson_mut_arr_size(val) : 0;
    if (i > n) throw std::runtime_error("array index is out of range!");
    MutValue* below = hint == idx_sons->begin() ? nullptr : (hint - 1)->second;
    yyjson_mut_val* found = i < n ? element_near(val, n, i, below) : nullptr;
    return *idx_sons->add(hint, i, [this, i, found](void* mem) {
        MutValue* child = new (mem) MutValue(this, nullptr, i, found);
        if (found) child->in_array_ = val;
        return child;
    });
}

Iter MutValue::begin() {
    Iter it;
    it.is_mut = 1;
    if (!R::isObject(val)) return it;
    yyjson_mut_obj_iter_init(val, &it.iter.mut);
    it.key = yyjson_mut_get_str(yyjson_mut_obj_iter_next(&it.iter.mut));
    return it;
}

Iter& MutValue::end() {
    static Iter end_iter;
    return end_iter;
}

yyjson_mut_val* MutValue::copy_of(IValue& o) {
    // Deep copies bring their own copies of every text.
    if (o.is_mut) {
        MutValue& m = static_cast<MutValue&>(o);
        return m.val ? yyjson_mut_val_mut_copy(doc, m.val) : nullptr;
    }
    Value& v = static_cast<Value&>(o);
    return v.val ? yyjson_val_mut_copy(doc, v.val) : nullptr;
}

void MutValue::operator=(const char* text) {
    if (text && !is_valid_utf8_encoding(text)) return;
    if (!text) {
        val = nullptr;
        in_array_ = nullptr;
        return;
    }
    assign(yyjson_mut_strcpy(doc, text));
}
void MutValue::operator=(int v) { assign(yyjson_mut_sint(doc, v)); }
void MutValue::operator=(unsigned int v) { assign(yyjson_mut_sint(doc, static_cast<int64_t>(v))); }
void MutValue::operator=(long v) { assign(yyjson_mut_sint(doc, v)); }
void MutValue::operator=(unsigned long v) { assign(yyjson_mut_uint(doc, v)); }
void MutValue::operator=(bool v) { assign(yyjson_mut_bool(doc, v)); }
void MutValue::operator=(double v) { assign(yyjson_mut_real(doc, v)); }
void MutValue::operator=(void*) { assign(yyjson_mut_null(doc)); }
void MutValue::operator=(MutValue& o) { assign(copy_of(o)); }
void MutValue::operator=(Value& o) { assign(copy_of(o)); }
void MutValue::operator=(IValue& o) { assign(copy_of(o)); }

void MutValue::append_built(yyjson_mut_val* elem) {
    if (!R::isArray(val)) make_container(false);
    if (elem && R::isArray(val)) yyjson_mut_arr_append(val, elem);
}

void MutValue::append(const char* text) {
    if (text && !is_valid_utf8_encoding(text)) return;
    append_built(text ? yyjson_mut_strcpy(doc, text) : nullptr);
}
void MutValue::append(int v) { append_built(yyjson_mut_sint(doc, v)); }
void MutValue::append(unsigned int v) { append_built(yyjson_mut_sint(doc, static_cast<int64_t>(v))); }
void MutValue::append(long v) { append_built(yyjson_mut_sint(doc, v)); }
void MutValue::append(unsigned long v) { append_built(yyjson_mut_uint(doc, v)); }
void MutValue::append(bool v) { append_built(yyjson_mut_bool(doc, v)); }
void MutValue::append(double v) { append_built(yyjson_mut_real(doc, v)); }
void MutValue::append(void*) { append_built(yyjson_mut_null(doc)); }
// The copy is taken before this handle may turn into an array, so appending
// a handle to itself or to a relative copies what it held.
void MutValue::append(MutValue& o) { append_built(copy_of(o)); }
void MutValue::append(Value& o) { append_built(copy_of(o)); }
void MutValue::append(IValue& o) { append_built(copy_of(o)); }

void MutValue::remove(const char* k) {
    if (!k || !R::isObject(val) || yyjson_mut_obj_size(val) == 0) return;
    if (!yyjson_mut_obj_remove_keyn(val, k, strlen(k))) return;
    if (!key_sons) return;
    auto it = key_sons->find(k);
    if (it == key_sons->end()) return;
    it->second->~MutValue();
    key_sons->erase(it);
}

void MutValue::remove(unsigned long i) {
    if (!R::isArray(val) || i >= yyjson_mut_arr_size(val)) return;
    yyjson_mut_arr_remove(val, i);
    if (!idx_sons) return;
    auto it = idx_sons->find(i);
    if (it != idx_sons->end()) {
        it->second->~MutValue();
        it = idx_sons->erase(it);
    } else {
        it = idx_sons->lower_bound(i);
    }
    // Later children follow their elements down by one; the order of the
    // cache is unchanged.
    for (; it != idx_sons->end(); ++it) {
        it->first -= 1;
        it->second->index = it->first;
    }
}

void MutValue::clear() {
    if (!val) return;
    if (R::isArray(val)) {
        yyjson_mut_arr_clear(val);
    } else if (R::isObject(val)) {
        yyjson_mut_obj_clear(val);
    }
    clear_sons();
}

void MutValue::merge(IValue& other) {
    if (!other.isObject()) return;
    Iter& stop = other.end();
    for (Iter it = other.begin(); it != stop; it++) {
        IValue& src = other[it.key];
        MutValue& dst = (*this)[it.key];
        dst = src;
    }
}

}  // namespace PPJson
