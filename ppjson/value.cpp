// Read-only handles and the parsed document.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "ppjson/doomed.h"
#include "ppjson/ppjson.h"
#include "ppjson/read_ops.h"

namespace PPJson {

Value _nil_;

namespace {
using R = detail::Read<yyjson_val>;
// Children made room for with the cache itself when the container's size is
// known; more take further chunks.
constexpr size_t kFirstRoom = 16;
}  // namespace

Value::~Value() { clear_data(); }

// Deletes the subtree with a work list instead of recursion, so a chain of
// lookups of any depth is released without exhausting the stack. Every child
// is destroyed before the cache that holds its storage, and a root's caches,
// which hold the arena of all the caches below, go last.
void Value::clear_data() {
    if (!key_sons && !idx_sons) return;
    detail::Doomed<Value> doomed;
    KeyMap* own_names = nullptr;
    IdxMap* own_positions = nullptr;
    if (in_cache_) {
        doomed.take(this);
    } else {
        own_names = key_sons;
        own_positions = idx_sons;
        key_sons = nullptr;
        idx_sons = nullptr;
        if (own_names) doomed.destroy_children(own_names);
        if (own_positions) doomed.destroy_children(own_positions);
    }
    doomed.run();
    KeyMap::destroy(own_names);
    IdxMap::destroy(own_positions);
}

namespace {

// The value of the first member named k (len bytes) of obj, as
// yyjson_obj_getn finds it, for a name not in the cache m. The scan starts
// where every member before is known to carry a cached name (see
// NameMap::scan_pos); callers reading the members of an entry in document
// order thus never pass a member twice, and a missing name costs a scan of
// the members not read yet only. A document is never changed in its names,
// so the knowledge holds as long as the cache does.
yyjson_val* first_member(Value::KeyMap* m, yyjson_val* obj, const char* k, size_t len) {
    size_t n = unsafe_yyjson_get_len(obj);
    size_t pos = 0;
    yyjson_val* key = unsafe_yyjson_get_first(obj);
    if (m->scan_obj == obj) {
        pos = m->scan_pos;
        key = static_cast<yyjson_val*>(const_cast<void*>(m->scan_key));
    }
    size_t start = pos;
    for (; pos < n; ++pos) {
        if (unsafe_yyjson_get_len(key) == len &&
            Value::KeyMap::same_bytes(unsafe_yyjson_get_str(key), k, len)) {
            if (pos == start) {
                // k is about to be cached: the known part grows by one.
                m->scan_obj = obj;
                m->scan_pos = pos + 1;
                m->scan_key = pos + 1 < n ? unsafe_yyjson_get_next(key + 1) : nullptr;
            }
            return key + 1;
        }
        key = unsafe_yyjson_get_next(key + 1);
    }
    return nullptr;
}

}  // namespace

Value& Value::operator[](const char* k) {
    // Child handles are made in place, at the start of their slot.
    if (k && key_sons) {
        if (void* slot = key_sons->probe_slot()) return probed_or_find(slot, k);
    }
    return find_name(k);
}

// Apart from the lookup itself so that a lookup the probe does not answer
// saves no registers.
__attribute__((noinline)) Value& Value::probed_or_find(void* slot, const char* k) {
    const char* name = KeyMap::name_in_slot(slot);
    if (name[0] && std::strcmp(name, k) == 0) {
        key_sons->probe_found(slot);
        return *static_cast<Value*>(slot);
    }
    return find_name(k);
}

__attribute__((noinline)) Value& Value::find_name(const char* k) {
    if (!k) throw std::runtime_error("key is null!");
    // The cache never holds more names than the object has members.
    if (!key_sons)
        key_sons = KeyMap::create(R::isObject(val) ? std::min<size_t>(yyjson_obj_size(val), kFirstRoom) : 0,
                                  this, in_cache_);
    size_t len = strlen(k);
    bool cached;
    auto hint = key_sons->search(k, len, cached);
    if (cached) {
        key_sons->found_again(hint);
        return *hint->second;
    }
    if (!R::isObject(val) || yyjson_obj_size(val) == 0) return _nil_;
    yyjson_val* found = first_member(key_sons, val, k, len);
    if (!found) return _nil_;
    return *key_sons->add(hint, k, len, [found](void* mem, char*) {
        Value* child = new (mem) Value();
        child->val = found;
        child->in_cache_ = 1;
        return child;
    });
}

namespace {

// Elements of a container array are only reachable one after the other, so
// a walk by position steps on from the nearest cached element below instead
// of counting from the start every time.
constexpr unsigned long kMaxStepsFromCached = 16;

yyjson_val* element_near(yyjson_val* arr, size_t len, unsigned long index, const IdxEntry<Value>* below) {
    if (!below || !below->second->val || index - below->first > kMaxStepsFromCached) {
        return yyjson_arr_get(arr, index);
    }
    yyjson_arr_iter it;
    it.idx = below->first;
    it.max = len;
    it.cur = below->second->val;
    for (unsigned long n = index - below->first; n > 0; --n) yyjson_arr_iter_next(&it);
    return it.cur;
}

}  // namespace

Value& Value::operator[](unsigned long index) {
    if (idx_sons) {
        auto dense = idx_sons->dense_slot(index);
        if (dense != idx_sons->end()) return *dense->second;
    }
    return find_index(index);
}

__attribute__((noinline)) Value& Value::find_index(unsigned long index) {
    if (!idx_sons)
        idx_sons = IdxMap::create(R::isArray(val) ? std::min<size_t>(yyjson_arr_size(val), kFirstRoom) : 0,
                                  this, in_cache_);
    auto hint = idx_sons->lower_bound(index);
    if (hint != idx_sons->end() && hint->first == index) return *hint->second;
    size_t len = yyjson_arr_size(val);
    if (!R::isArray(val) || index >= len) return _nil_;
    yyjson_val* found = element_near(val, len, index, hint == idx_sons->begin() ? nullptr : hint - 1);
    return *idx_sons->add(hint, index, [found](void* mem) {
        Value* child = new (mem) Value();
        child->val = found;
        child->in_cache_ = 1;
        return child;
    });
}

bool Value::isNull() const { return R::isNull(val); }
bool Value::isObject() const { return R::isObject(val); }
bool Value::isArray() const { return R::isArray(val); }
bool Value::isString() const { return R::isString(val); }
bool Value::isNum() const { return R::isNum(val); }
bool Value::isInt() const { return R::isInt(val); }
bool Value::isUInt() const { return R::isUInt(val); }
bool Value::isInt64() const { return R::isInt(val); }
bool Value::isUInt64() const { return R::isUInt(val); }
bool Value::isBool() const { return R::isBool(val); }
bool Value::isFloat() const { return R::isFloat(val); }
const char* Value::asCString(const char* def) const { return R::asCString(val, def); }
int Value::asInt(int def) const { return R::asInt(val, def); }
unsigned int Value::asUInt(unsigned int def) const { return R::asUInt(val, def); }
long Value::asInt64(long def) const { return R::asInt64(val, def); }
unsigned long Value::asUInt64(unsigned long def) const { return R::asUInt64(val, def); }
bool Value::asBool(bool def) const { return R::asBool(val, def); }
double Value::asFloat(double def) const { return R::asFloat(val, def); }
unsigned long Value::size() const { return R::size(val); }
int Value::type() const { return R::type(val); }

Iter Value::begin() {
    Iter it;
    if (!R::isObject(val)) return it;
    yyjson_obj_iter_init(val, &it.iter.imm);
    it.key = yyjson_get_str(yyjson_obj_iter_next(&it.iter.imm));
    return it;
}

Iter& Value::end() {
    static Iter end_iter;
    return end_iter;
}

// yyjson's set functions refuse a missing value and containers themselves.
void Value::operator=(const char* text) { yyjson_set_str(val, text); }
void Value::operator=(int v) { yyjson_set_int(val, v); }
void Value::operator=(unsigned int v) { yyjson_set_sint(val, static_cast<int64_t>(v)); }
void Value::operator=(long v) { yyjson_set_sint(val, v); }
void Value::operator=(unsigned long v) { yyjson_set_uint(val, v); }
void Value::operator=(bool v) { yyjson_set_bool(val, v); }
void Value::operator=(double v) { yyjson_set_real(val, v); }
void Value::operator=(void*) { yyjson_set_null(val); }

Document::~Document() {
    if (doc) yyjson_doc_free(doc);
}

namespace {

bool take_root(yyjson_doc*& held, yyjson_doc* read, Value& root) {
    held = read;
    if (!read) return false;
    root.val = yyjson_doc_get_root(read);
    return root.val != nullptr;
}

}  // namespace

bool Document::parse(const char* buf, unsigned long len, Value& root, unsigned int flags) {
    root.clear_data();
    root.val = nullptr;
    if (doc) {
        yyjson_doc_free(doc);
        doc = nullptr;
    }
    // Without the in-situ flag yyjson only reads the buffer.
    yyjson_read_flag f = static_cast<yyjson_read_flag>(flags) & ~YYJSON_READ_INSITU;
    return take_root(doc, yyjson_read_opts(const_cast<char*>(buf), len, f, nullptr, nullptr), root);
}

bool Document::parse(const char* path, Value& root, unsigned int flags) {
    root.clear_data();
    root.val = nullptr;
    if (doc) {
        yyjson_doc_free(doc);
        doc = nullptr;
    }
    return take_root(doc, yyjson_read_file(path, flags, nullptr, nullptr), root);
}

char* Document::write(unsigned long* len) { return write(len, 0); }

char* Document::write(unsigned long* len, unsigned int flags) {
    if (!doc) return nullptr;
    return yyjson_write_opts(doc, flags, nullptr, len, nullptr);
}

bool Document::write(const char* path) { return write(path, 0); }

bool Document::write(const char* path, unsigned int flags) {
    if (!doc) return false;
    return yyjson_write_file(path, doc, flags, nullptr, nullptr);
}

}  // namespace PPJson
