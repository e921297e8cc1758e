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

// The member at pos (name node key) of an object of n members is about to be
// cached: the part known to be cached grows by one.
inline void step_scan(Value::KeyMap* m, yyjson_val* key, size_t pos, size_t n) {
    m->scan_pos = static_cast<uint32_t>(pos + 1);
    m->scan_key = pos + 1 < n ? unsafe_yyjson_get_next(key + 1) : nullptr;
}

// The value of the first member named k (len bytes) of obj, as
// yyjson_obj_getn finds it, for a name not in the cache m. The scan starts
// where every member before is known to carry a cached name (see
// ReadNameMap::scan_pos); callers reading the members of an entry in document
// order thus never pass a member twice, and a missing name costs a scan of
// the members not read yet only. A document is never changed in its names,
// so the knowledge holds as long as the cache does.
yyjson_val* first_member(Value::KeyMap* m, yyjson_val* obj, const char* k, size_t len) {
    size_t n = unsafe_yyjson_get_len(obj);
    size_t pos = m->scan_pos;
    yyjson_val* key = static_cast<yyjson_val*>(const_cast<void*>(m->scan_key));
    if (!key) return nullptr;
    size_t start = pos;
    for (; pos < n; ++pos) {
        if (unsafe_yyjson_get_len(key) == len && detail::same_bytes(unsafe_yyjson_get_str(key), k, len)) {
            if (pos == start) step_scan(m, key, pos, n);
            return key + 1;
        }
        key = unsafe_yyjson_get_next(key + 1);
    }
    return nullptr;
}

// Whether k is exactly the name of the name node key. A name without
// escapes has no NUL in it, so strcmp decides alone; one with escapes is
// compared byte for byte, never reading k past its end.
inline bool is_name_of(const char* k, yyjson_val* key) {
    const char* s = unsafe_yyjson_get_str(key);
    if (unsafe_yyjson_get_tag(key) & YYJSON_SUBTYPE_NOESC) return std::strcmp(k, s) == 0;
    size_t len = unsafe_yyjson_get_len(key);
    for (size_t i = 0; i < len; ++i)
        if (k[i] != s[i] || k[i] == '\0') return false;
    return k[len] == '\0';
}

}  // namespace

detail::Arena* Value::arena_for_caches() const {
    if (!in_cache_) return nullptr;
    if (in_names_) return KeyMap::arena_of(this, in_chunk_, slot_);
    return detail::arena_beside(this);
}

// Once per handle, so apart from the lookups.
__attribute__((noinline)) void Value::make_name_cache() {
    bool obj = R::isObject(val) && unsafe_yyjson_get_len(val) > 0;
    key_sons = KeyMap::create(obj ? std::min<size_t>(unsafe_yyjson_get_len(val), kFirstRoom) : 0,
                              arena_for_caches());
    if (obj) {
        key_sons->scan_key = unsafe_yyjson_get_first(val);
        key_sons->scan_pos = 0;
    }
}

__attribute__((noinline)) Value& Value::find_name(const char* k) {
    if (!k) throw std::runtime_error("key is null!");
    if (!key_sons) make_name_cache();
    KeyMap* m = key_sons;
    auto make = [](yyjson_val* found) {
        return [found](void* mem, bool in_chunk, unsigned at) {
            Value* child = new (mem) Value();
            child->val = found;
            child->in_cache_ = 1;
            child->in_names_ = 1;
            child->in_chunk_ = in_chunk;
            child->slot_ = at;
            return child;
        };
    };
    // Readers mostly ask for an object's members in document order, so the
    // first member not cached yet is tried first; it needs no count of k's
    // length. Its name may still be cached when an earlier member has the
    // same name; the bit tells when that cannot be.
    if (m->scan_key) {
        yyjson_val* key = static_cast<yyjson_val*>(const_cast<void*>(m->scan_key));
        if (is_name_of(k, key)) {
            size_t len = unsafe_yyjson_get_len(key);
            const char* s = unsafe_yyjson_get_str(key);
            uint64_t bit = KeyMap::bit_of(s, len);
            if (!m->maybe_cached(bit)) {
                step_scan(m, key, m->scan_pos, unsafe_yyjson_get_len(val));
                return *m->add(s, len, bit, make(key + 1));
            }
        }
    }
    size_t len = strlen(k);
    uint64_t bit = KeyMap::bit_of(k, len);
    if (Value* c = m->find(k, len, bit)) return *c;
    if (!R::isObject(val)) return _nil_;
    yyjson_val* found = first_member(m, val, k, len);
    if (!found) return _nil_;
    return *m->add(k, len, bit, make(found));
}

namespace {

// Elements of a container array are only reachable one after the other, so
// a walk by position steps on from the nearest cached element below instead
// of counting from the start every time.
constexpr unsigned long kMaxStepsFromCached = 16;

yyjson_val* element_near(yyjson_val* arr, size_t len, unsigned long index, const Value* below,
                         unsigned long at) {
    if (!below || index - at > kMaxStepsFromCached) return yyjson_arr_get(arr, index);
    yyjson_arr_iter it;
    it.idx = at;
    it.max = len;
    it.cur = below->val;
    for (unsigned long n = index - at; n > 0; --n) yyjson_arr_iter_next(&it);
    return it.cur;
}

}  // namespace

Value& Value::operator[](unsigned long index) {
    if (idx_sons) {
        if (Value* c = idx_sons->dense(index)) return *c;
    }
    return find_index(index);
}

__attribute__((noinline)) Value& Value::find_index(unsigned long index) {
    if (!idx_sons)
        idx_sons = IdxMap::create(R::isArray(val) ? std::min<size_t>(yyjson_arr_size(val), kFirstRoom) : 0,
                                  arena_for_caches());
    if (Value* c = idx_sons->find(index)) return *c;
    size_t len = yyjson_arr_size(val);
    if (!R::isArray(val) || index >= len) return _nil_;
    unsigned long at = 0;
    Value* below = idx_sons->below(index, at);
    yyjson_val* found = element_near(val, len, index, below, at);
    return *idx_sons->add(index, [found](void* mem) {
        Value* child = new (mem) Value();
        child->val = found;
        child->in_cache_ = 1;
        return child;
    });
}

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
