// Mutable handles, the mutable document, and merge.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "ppjson/ppjson.h"
#include "ppjson/release.h"

namespace PPJson {

namespace {

using R = detail::Read<yyjson_mut_val>;

// A child made by a lookup by name, with its key text in the same block
// right after it: the entry's key goes when the child does.
MutValue* make_named(MutValue* parent, const char* k, size_t len, yyjson_mut_val* found) {
    void* mem = ::operator new(sizeof(MutValue) + len + 1);
    auto* c = new (mem) MutValue(*parent->owner);
    c->key = static_cast<char*>(mem) + sizeof(MutValue);
    memcpy(c->key, k, len + 1);
    c->doc = parent->doc;
    c->parent = parent;
    c->val = found;
    return c;
}

void drop_named(MutValue* c) {
    c->~MutValue();
    ::operator delete(c);
}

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

void MutNames::drop_children() {
    for (MutValue* c : kids_) drop_named(c);
    kids_.clear();
    next_ = 0;
}

void MutPositions::drop_children() {
    for (MutValue* c : at_) delete c;
    at_.clear();
    found_ = 0;
    walk_ = {};
}

MutValue::MutValue(MutDocument& d) : IValue(true), doc(d.doc), owner(&d) {}

MutValue::MutValue(MutValue& o)
    : IValue(true),
      doc(o.doc),
      val(o.val ? yyjson_mut_val_mut_copy(o.doc, o.val) : nullptr),
      owner(o.owner) {}

MutValue::~MutValue() {
    clear_sons();
    delete key_sons;
    delete idx_sons;
}

void MutValue::clear_sons() {
    detail::Release<MutValue> doomed;
    if (key_sons) doomed.empty(key_sons);
    if (idx_sons) doomed.empty(idx_sons);
    doomed.run();
}

void MutValue::set_value() {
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
        if (index < yyjson_mut_arr_size(pv)) {
            if (parent->idx_sons) parent->idx_sons->walk_ = {};
            yyjson_mut_arr_replace(pv, index, val);
        } else {
            yyjson_mut_arr_append(pv, val);
            if (parent->idx_sons) parent->idx_sons->appended(pv);
        }
    }
}

void MutValue::assign(yyjson_mut_val* v) {
    val = v;
    set_value();
}

MutValue& MutValue::operator[](const char* k) {
    if (!k) throw std::runtime_error("key is null!");
    if (!key_sons) {
        key_sons = new MutNames;
        // Room for a child per member a reader of the object may ask for.
        if (R::isObject(val)) key_sons->kids_.reserve(std::min<size_t>(unsafe_yyjson_get_len(val), 16));
    }
    MutNames& s = *key_sons;
    size_t m = s.kids_.size();
    for (size_t n = 0, i = s.next_; n < m; ++n, i = i + 1 < m ? i + 1 : 0) {
        MutValue* c = s.kids_[i];
        if (cmp_string::same(c->key, k)) {
            s.next_ = i + 1 < m ? i + 1 : 0;
            return *c;
        }
    }
    if (!R::isObject(val)) assign(yyjson_mut_obj(doc));
    size_t len = strlen(k);
    // Room first: a child once made is never lost to a failed allocation.
    if (m == s.kids_.capacity()) s.kids_.reserve(std::max<size_t>(4, 2 * m));
    MutValue* c = make_named(this, k, len, val ? yyjson_mut_obj_getn(val, k, len) : nullptr);
    s.kids_.push_back(c);
    s.next_ = 0;
    return *c;
}

// The element at i (below the array's length), stepped to from the walk
// cursor when that stands on it or before it, else from the start. The
// cursor is left on it; with_pre: with the element before it known.
yyjson_mut_val* MutValue::element_at(unsigned long i, bool with_pre) {
    yyjson_mut_arr_iter& w = idx_sons->walk_;
    bool usable = w.arr == val && w.max == unsafe_yyjson_get_len(val) &&
                  (w.idx <= i || (w.idx == i + 1 && (w.pre || !with_pre)));
    if (!usable) yyjson_mut_arr_iter_init(val, &w);
    while (w.idx <= i) yyjson_mut_arr_iter_next(&w);
    return w.cur;
}

MutValue& MutValue::operator[](unsigned long i) {
    if (!idx_sons) {
        idx_sons = new MutPositions;
        if (R::isArray(val)) idx_sons->at_.reserve(unsafe_yyjson_get_len(val));
    }
    MutPositions& s = *idx_sons;
    if (i < s.at_.size() && s.at_[i]) return *s.at_[i];
    if (!R::isArray(val)) assign(yyjson_mut_arr(doc));
    size_t n = R::isArray(val) ? unsafe_yyjson_get_len(val) : 0;
    if (i > n) throw std::runtime_error("array index is out of range!");
    yyjson_mut_val* found = i < n ? element_at(i, false) : nullptr;
    if (s.at_.size() <= i) s.at_.resize(i + 1, nullptr);
    auto* c = new MutValue(*owner);
    c->doc = doc;
    c->parent = this;
    c->index = i;
    c->val = found;
    s.at_[i] = c;
    ++s.found_;
    return *c;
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
    if (!R::isArray(val)) assign(yyjson_mut_arr(doc));
    if (!elem || !R::isArray(val)) return;
    yyjson_mut_arr_append(val, elem);
    if (idx_sons) idx_sons->appended(val);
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
    std::vector<MutValue*>& kids = key_sons->kids_;
    for (size_t i = 0; i < kids.size(); ++i) {
        if (!cmp_string::same(kids[i]->key, k)) continue;
        MutValue* c = kids[i];
        kids.erase(kids.begin() + static_cast<long>(i));
        key_sons->next_ = 0;
        drop_named(c);
        return;
    }
}

void MutValue::remove(unsigned long i) {
    if (!R::isArray(val) || i >= unsafe_yyjson_get_len(val)) return;
    if (!idx_sons) {
        yyjson_mut_arr_remove(val, i);
        return;
    }
    // Stand the cursor on the element and take it out through yyjson's
    // iterator, then stand it on the element before, where the walk goes on
    // to the one that now stands at i (yyjson 0.10 leaves its iterator past
    // that one).
    element_at(i, true);
    yyjson_mut_arr_iter& w = idx_sons->walk_;
    yyjson_mut_val* before = w.pre;
    yyjson_mut_arr_iter_remove(&w);
    w.cur = before;
    w.pre = nullptr;
    std::vector<MutValue*>& at = idx_sons->at_;
    if (i >= at.size()) return;
    if (MutValue* c = at[i]) {
        delete c;
        --idx_sons->found_;
    }
    // Later children follow their elements down by one.
    for (size_t p = i; p + 1 < at.size(); ++p) {
        at[p] = at[p + 1];
        if (at[p]) at[p]->index = p;
    }
    at.pop_back();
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
