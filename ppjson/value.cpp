// Read-only handles and the parsed document.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ppjson/ppjson.h"
#include "ppjson/read_ops.h"

namespace PPJson {

Value _nil_;

namespace {
using R = detail::Read<yyjson_val>;
// Cache room taken at once when the container's size is known.
constexpr size_t kReserveMax = 32;
}  // namespace

Value::~Value() { clear_data(); }

namespace {

// Moves v's cached children onto the list and drops its caches and key texts.
void detach_sons(Value* v, std::vector<Value*>& out) {
    if (v->key_sons) {
        for (auto& e : *v->key_sons) {
            out.push_back(e.second);
            free(const_cast<char*>(e.first));
        }
        // The map is dropped without comparing the freed keys again.
        v->key_sons->clear();
        delete v->key_sons;
        v->key_sons = nullptr;
    }
    if (v->idx_sons) {
        for (auto& e : *v->idx_sons) out.push_back(e.second);
        delete v->idx_sons;
        v->idx_sons = nullptr;
    }
}

}  // namespace

// Deletes the subtree with a work list instead of recursion, so a chain of
// lookups of any depth is released without exhausting the stack.
void Value::clear_data() {
    if (!key_sons && !idx_sons) return;
    std::vector<Value*> doomed;
    detach_sons(this, doomed);
    while (!doomed.empty()) {
        Value* v = doomed.back();
        doomed.pop_back();
        detach_sons(v, doomed);
        delete v;
    }
}

Value& Value::operator[](const char* k) {
    if (!k) throw std::runtime_error("key is null!");
    if (!key_sons) {
        key_sons = new KeyMap();
        // The cache never holds more names than the object has members.
        if (R::isObject(val)) key_sons->reserve(std::min<size_t>(yyjson_obj_size(val), kReserveMax));
    }
    bool cached;
    auto hint = key_sons->search(k, cached);
    if (cached) return *hint->second;
    if (!R::isObject(val) || yyjson_obj_size(val) == 0) return _nil_;
    yyjson_val* found = yyjson_obj_getn(val, k, strlen(k));
    if (!found) return _nil_;

    detail::KeyCopy copy(strdup(k));
    if (!copy) throw std::bad_alloc();
    std::unique_ptr<Value> child(new Value());
    child->val = found;
    key_sons->emplace_hint(hint, copy.get(), child.get());
    copy.release();
    return *child.release();
}

namespace {

// Elements of a container array are only reachable one after the other, so
// a walk by position steps on from the nearest cached element below instead
// of counting from the start every time.
constexpr unsigned long kMaxStepsFromCached = 16;

yyjson_val* element_near(yyjson_val* arr, size_t len, unsigned long index,
                         const std::pair<unsigned long, Value*>* below) {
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
    if (!idx_sons) {
        idx_sons = new IdxMap();
        if (R::isArray(val)) idx_sons->reserve(std::min<size_t>(yyjson_arr_size(val), kReserveMax));
    }
    auto dense = idx_sons->dense_slot(index);
    if (dense != idx_sons->end()) return *dense->second;
    auto hint = idx_sons->lower_bound(index);
    if (hint != idx_sons->end() && hint->first == index) return *hint->second;
    size_t len = yyjson_arr_size(val);
    if (!R::isArray(val) || index >= len) return _nil_;
    std::unique_ptr<Value> child(new Value());
    child->val = element_near(val, len, index, hint == idx_sons->begin() ? nullptr : &*std::prev(hint));
    idx_sons->emplace_hint(hint, index, child.get());
    return *child.release();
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
