// Read-only handles and the parsed document.
#include <cstring>
#include <new>
#include <stdexcept>

#include "ppjson/ppjson.h"
#include "ppjson/release.h"

namespace PPJson {

Value _nil_;

namespace {

using R = detail::Read<yyjson_val>;

// Whether k is exactly the name of the name node key (whose text may hold
// an escaped NUL), without a count of k's length and never reading k past
// its end.
inline bool is_name_of(const char* k, yyjson_val* key) {
    const char* s = unsafe_yyjson_get_str(key);
    size_t len = unsafe_yyjson_get_len(key);
    for (size_t i = 0; i < len; ++i)
        if (k[i] != s[i] || k[i] == '\0') return false;
    return k[len] == '\0';
}

}  // namespace

ReadSons::ReadSons(size_t n) : slot_(reinterpret_cast<Value*>(this + 1)), n_(n), last_(n) {}

static_assert(sizeof(ReadSons) % alignof(Value) == 0, "the slots follow the header");

inline Value& ReadSons::fill(size_t i, yyjson_val* v) {
    Value& c = slot_[i];
    if (!c.val) {
        c.val = v;
        ++found_;
    }
    last_ = i;
    return c;
}

ReadSons* ReadSons::make(size_t n) {
    ReadSons* s = new (::operator new(sizeof(ReadSons) + n * sizeof(Value))) ReadSons(n);
    for (size_t i = 0; i < n; ++i) new (&s->slot_[i]) Value();
    return s;
}

// Only the work list destroys a cache, after it has taken every child's own
// caches over; the children's destructors would have nothing left to do.
void ReadSons::destroy(ReadSons* s) {
    s->~ReadSons();
    ::operator delete(s);
}

Value::~Value() { clear_data(); }

void Value::clear_data() {
    if (!key_sons && !idx_sons) return;
    detail::Release<Value> doomed;
    doomed.take(this);
    doomed.run();
}

// The children are kept in member order, so the name is looked for the way
// yyjson_obj_getn looks for it, and the slot of the member found is the
// child. A reader asking for the members in document order finds its next
// name in the member after the last one found; that member is the first of
// its name when it stands before distinct_.
Value& Value::operator[](const char* k) {
    if (!k) throw std::runtime_error("key is null!");
    if (!key_sons) key_sons = ReadSons::make(R::isObject(val) ? unsafe_yyjson_get_len(val) : 0);
    ReadSons& s = *key_sons;
    if (s.n_ == 0) return _nil_;
    if (s.last_ < s.n_) {
        yyjson_val* v = s.slot_[s.last_].val;
        if (is_name_of(k, v - 1)) return s.slot_[s.last_];
        size_t next = s.last_ + 1;
        if (next < s.distinct_) {
            yyjson_val* key = unsafe_yyjson_get_next(v);
            if (is_name_of(k, key)) return s.fill(next, key + 1);
        }
    }
    // Every name text ends in a NUL, so its first byte can be read even
    // when it is empty.
    yyjson_val* key = unsafe_yyjson_get_first(val);
    for (size_t i = 0; i < s.n_; ++i, key = unsafe_yyjson_get_next(key + 1)) {
        if (unsafe_yyjson_get_str(key)[0] != k[0] || !is_name_of(k, key)) continue;
        // No member before i has this name, so when those before it differ
        // from each other, all up to i do.
        if (s.distinct_ == i) s.distinct_ = i + 1;
        return s.fill(i, key + 1);
    }
    return _nil_;
}

// Elements of an array holding containers are only reachable one after the
// other, so a missing child is stepped to from the nearest one below.
Value& Value::operator[](unsigned long index) {
    if (!idx_sons) idx_sons = ReadSons::make(R::isArray(val) ? unsafe_yyjson_get_len(val) : 0);
    ReadSons& s = *idx_sons;
    if (index >= s.n_) return _nil_;
    Value& c = s.slot_[index];
    if (c.val) return c;
    yyjson_val* e;
    if (unsafe_yyjson_arr_is_flat(val)) {
        e = unsafe_yyjson_get_first(val) + index;
    } else {
        size_t from = index;
        while (from > 0 && !s.slot_[from - 1].val) --from;
        if (from == 0) {
            e = unsafe_yyjson_get_first(val);
        } else {
            e = unsafe_yyjson_get_next(s.slot_[from - 1].val);
        }
        for (; from < index; ++from) e = unsafe_yyjson_get_next(e);
    }
    c.val = e;
    ++s.found_;
    return c;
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
