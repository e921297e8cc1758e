// PPJson: the updater's own handle tree over yyjson documents.
//
// Read side: a Document owns a parsed yyjson document; Value handles stand
// for values in it and cache the child handles made by lookups, so chains
// such as root["packages"][i]["version"] never fail on missing data (they
// end at the shared value-less handle _nil_, whose getters give the
// caller's default) and cost no allocation after the first time.
//
// Build side: a MutDocument owns a mutable yyjson document; MutValue handles
// create the containers they are looked up through, and assigning to a
// handle links the new value into its parent at the handle's name or
// position.
#pragma once

#include <yyjson.h>

#include "ppjson/read_ops.h"
#include "ppjson/sons.h"

namespace PPJson {

// Type codes returned by type() and get_value_type().
enum ValueType {
    TYPE_NONE = 0,
    TYPE_NULL = 1,
    TYPE_OBJECT = 2,
    TYPE_ARRAY = 3,
    TYPE_STRING = 4,
    TYPE_BOOL = 5,
    TYPE_INT = 6,
    TYPE_FLOAT = 7,
    TYPE_RAW = 8,
};

// ValueType code of a yyjson tag byte (type and subtype).
int get_value_type(unsigned int tag);

// Structural UTF-8 test of a NUL-terminated text; true for a null pointer.
bool is_valid_utf8_encoding(const char* s);

// Order of member names; a null text is a misuse and throws.
struct cmp_string {
    bool operator()(const char* a, const char* b) const;
    // Whether a and b are the same name, with the same check.
    static bool same(const char* a, const char* b);
};

class Value;
class MutValue;
class MutDocument;

// Walk over the member names of an object value. An iterator whose key is
// null is an end position.
struct Iter {
    union State {
        yyjson_obj_iter imm;
        yyjson_mut_obj_iter mut;
    };
    State iter;
    unsigned int is_mut : 1;
    const char* key;

    Iter();
    void operator++(int);
    bool operator==(const Iter& o) const;
    bool operator!=(const Iter& o) const { return !(*this == o); }
};

// Interface shared by the read-only and the mutable handles. The virtual
// operations keep this order.
class IValue {
public:
    unsigned int is_mut : 1;

    virtual ~IValue() = default;
    virtual operator bool() const = 0;
    virtual IValue& operator[](const char* key) = 0;
    virtual IValue& operator[](unsigned long index) = 0;
    virtual IValue& operator[](long index) = 0;
    virtual IValue& operator[](int index) = 0;
    virtual IValue& operator[](unsigned int index) = 0;
    virtual bool isNull() const = 0;
    virtual bool isObject() const = 0;
    virtual bool isArray() const = 0;
    virtual bool isString() const = 0;
    virtual bool isNum() const = 0;
    virtual bool isInt() const = 0;
    virtual bool isUInt() const = 0;
    virtual bool isInt64() const = 0;
    virtual bool isUInt64() const = 0;
    virtual bool isBool() const = 0;
    virtual bool isFloat() const = 0;
    virtual const char* asCString(const char* def) const = 0;
    virtual int asInt(int def) const = 0;
    virtual unsigned int asUInt(unsigned int def) const = 0;
    virtual long asInt64(long def) const = 0;
    virtual unsigned long asUInt64(unsigned long def) const = 0;
    virtual bool asBool(bool def) const = 0;
    virtual double asFloat(double def) const = 0;
    virtual unsigned long size() const = 0;
    virtual int type() const = 0;
    virtual Iter begin() = 0;
    virtual Iter& end() = 0;

protected:
    constexpr explicit IValue(bool mut) : is_mut(mut ? 1 : 0) {}
    IValue(const IValue&) = delete;
    IValue& operator=(const IValue&) = delete;
};

// Read-only handle on a value of a parsed Document. Child handles belong to
// the handle they were looked up on and live until its clear_data().
class Value : public IValue {
public:
    // Null until the first lookup by name or by position; for a container,
    // the lookup of its own kind fills them.
    ReadSons* key_sons = nullptr;
    ReadSons* idx_sons = nullptr;
    yyjson_val* val = nullptr;

    // constexpr so that _nil_ exists before any other static object.
    constexpr Value() : IValue(false) {}
    ~Value() override;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    // Deletes every cached child handle (recursively) and both caches.
    void clear_data();

    operator bool() const override { return val != nullptr; }
    Value& operator[](const char* key) final;
    Value& operator[](unsigned long index) override;
    Value& operator[](long index) override { return (*this)[static_cast<unsigned long>(index)]; }
    Value& operator[](int index) override {
        return (*this)[static_cast<unsigned long>(static_cast<long>(index))];
    }
    Value& operator[](unsigned int index) override { return (*this)[static_cast<unsigned long>(index)]; }
    // Predicates and getters are final and inline, so that code holding a
    // Value& reads without a call; through an IValue& they are still
    // reached through the virtual table.
    bool isNull() const final { return detail::Read<yyjson_val>::isNull(val); }
    bool isObject() const final { return detail::Read<yyjson_val>::isObject(val); }
    bool isArray() const final { return detail::Read<yyjson_val>::isArray(val); }
    bool isString() const final { return detail::Read<yyjson_val>::isString(val); }
    bool isNum() const final { return detail::Read<yyjson_val>::isNum(val); }
    bool isInt() const final { return detail::Read<yyjson_val>::isInt(val); }
    bool isUInt() const final { return detail::Read<yyjson_val>::isUInt(val); }
    bool isInt64() const final { return detail::Read<yyjson_val>::isInt(val); }
    bool isUInt64() const final { return detail::Read<yyjson_val>::isUInt(val); }
    bool isBool() const final { return detail::Read<yyjson_val>::isBool(val); }
    bool isFloat() const final { return detail::Read<yyjson_val>::isFloat(val); }
    const char* asCString(const char* def) const final {
        return detail::Read<yyjson_val>::asCString(val, def);
    }
    int asInt(int def) const final { return detail::Read<yyjson_val>::asInt(val, def); }
    unsigned int asUInt(unsigned int def) const final { return detail::Read<yyjson_val>::asUInt(val, def); }
    long asInt64(long def) const final { return detail::Read<yyjson_val>::asInt64(val, def); }
    unsigned long asUInt64(unsigned long def) const final {
        return detail::Read<yyjson_val>::asUInt64(val, def);
    }
    bool asBool(bool def) const final { return detail::Read<yyjson_val>::asBool(val, def); }
    double asFloat(double def) const final { return detail::Read<yyjson_val>::asFloat(val, def); }
    unsigned long size() const final { return detail::Read<yyjson_val>::size(val); }
    int type() const final { return detail::Read<yyjson_val>::type(val); }
    Iter begin() override;
    Iter& end() override;

    // In-place changes of a scalar value of the parsed document; nothing
    // happens without a value or on an array or object. A text is stored by
    // pointer, not copied: it must outlive every use and write of the
    // document.
    void operator=(const char* text);
    void operator=(int v);
    void operator=(unsigned int v);
    void operator=(long v);
    void operator=(unsigned long v);
    void operator=(bool v);
    void operator=(double v);
    void operator=(void* null_marker);
};

// The shared handle without a value that every failed lookup returns.
extern Value _nil_;

// Owner of one parsed yyjson document.
class Document {
public:
    yyjson_doc* doc = nullptr;

    Document() = default;
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Parse len bytes of buf (never modified) or the file at path; root
    // becomes the handle of the document's root. False when nothing was read.
    bool parse(const char* buf, unsigned long len, Value& root, unsigned int flags = 0);
    bool parse(const char* path, Value& root, unsigned int flags = 0);

    // Serialised text in a malloc'd block the caller frees; null on failure.
    char* write(unsigned long* len);
    char* write(unsigned long* len, unsigned int flags);
    bool write(const char* path);
    bool write(const char* path, unsigned int flags);
};

// Owner of one mutable yyjson document.
class MutDocument {
public:
    yyjson_mut_doc* doc = nullptr;

    MutDocument();
    ~MutDocument();
    MutDocument(const MutDocument&) = delete;
    MutDocument& operator=(const MutDocument&) = delete;

    // Make root's value the document root and serialise it; the text is a
    // malloc'd block the caller frees; null on failure or without a value.
    char* write(MutValue& root, unsigned int flags, unsigned long* len);
    char* write(MutValue& root, unsigned long* len = nullptr);
    bool write(const char* path, MutValue& root);
    bool write(const char* path, unsigned int flags, MutValue& root);
};

// Handle on a place in a mutable document. Lookups always make a child
// handle (creating the object or array they go through); assignments put the
// new value into the parent at the handle's name or position.
class MutValue : public IValue {
public:
    MutNames* key_sons = nullptr;
    MutPositions* idx_sons = nullptr;
    MutValue* parent = nullptr;
    char* key = nullptr;  // kept with the child, in the parent's key_sons entry
    unsigned long index = ~0UL;
    yyjson_mut_doc* doc = nullptr;
    yyjson_mut_val* val = nullptr;
    MutDocument* owner = nullptr;

    explicit MutValue(MutDocument& d);
    // New root handle of o's document holding a deep copy of o's value.
    MutValue(MutValue& o);
    ~MutValue() override;

    MutDocument* mdoc() { return owner; }

    operator bool() const override { return val != nullptr; }
    MutValue& operator[](const char* key) override;
    MutValue& operator[](unsigned long index) override;
    MutValue& operator[](long index) override { return (*this)[static_cast<unsigned long>(index)]; }
    MutValue& operator[](int index) override {
        return (*this)[static_cast<unsigned long>(static_cast<long>(index))];
    }
    MutValue& operator[](unsigned int index) override { return (*this)[static_cast<unsigned long>(index)]; }
    // Final and inline, as in Value.
    bool isNull() const final { return detail::Read<yyjson_mut_val>::isNull(val); }
    bool isObject() const final { return detail::Read<yyjson_mut_val>::isObject(val); }
    bool isArray() const final { return detail::Read<yyjson_mut_val>::isArray(val); }
    bool isString() const final { return detail::Read<yyjson_mut_val>::isString(val); }
    bool isNum() const final { return detail::Read<yyjson_mut_val>::isNum(val); }
    bool isInt() const final { return detail::Read<yyjson_mut_val>::isInt(val); }
    bool isUInt() const final { return detail::Read<yyjson_mut_val>::isUInt(val); }
    bool isInt64() const final { return detail::Read<yyjson_mut_val>::isInt(val); }
    bool isUInt64() const final { return detail::Read<yyjson_mut_val>::isUInt(val); }
    bool isBool() const final { return detail::Read<yyjson_mut_val>::isBool(val); }
    bool isFloat() const final { return detail::Read<yyjson_mut_val>::isFloat(val); }
    const char* asCString(const char* def) const final {
        return detail::Read<yyjson_mut_val>::asCString(val, def);
    }
    int asInt(int def) const final { return detail::Read<yyjson_mut_val>::asInt(val, def); }
    unsigned int asUInt(unsigned int def) const final {
        return detail::Read<yyjson_mut_val>::asUInt(val, def);
    }
    long asInt64(long def) const final { return detail::Read<yyjson_mut_val>::asInt64(val, def); }
    unsigned long asUInt64(unsigned long def) const final {
        return detail::Read<yyjson_mut_val>::asUInt64(val, def);
    }
    bool asBool(bool def) const final { return detail::Read<yyjson_mut_val>::asBool(val, def); }
    double asFloat(double def) const final { return detail::Read<yyjson_mut_val>::asFloat(val, def); }
    unsigned long size() const final { return detail::Read<yyjson_mut_val>::size(val); }
    int type() const final { return detail::Read<yyjson_mut_val>::type(val); }
    Iter begin() override;
    Iter& end() override;

    // Texts are copied into the document; text that is not valid UTF-8 is
    // ignored, a null text leaves the handle without a value.
    void operator=(const char* text);
    void operator=(int v);
    void operator=(unsigned int v);
    void operator=(long v);
    void operator=(unsigned long v);
    void operator=(bool v);
    void operator=(double v);
    void operator=(void* null_marker);
    void operator=(MutValue& o);
    void operator=(Value& o);
    void operator=(IValue& o);

    void append(const char* text);
    void append(int v);
    void append(unsigned int v);
    void append(long v);
    void append(unsigned long v);
    void append(bool v);
    void append(double v);
    void append(void* null_marker);
    void append(MutValue& o);
    void append(Value& o);
    void append(IValue& o);

    // Removes every member of that name, and its cached child.
    void remove(const char* key);
    // Removes one element; cached children above it move down by one.
    void remove(unsigned long index);
    void remove(long index) { remove(static_cast<unsigned long>(index)); }
    void remove(int index) { remove(static_cast<unsigned long>(static_cast<long>(index))); }
    void remove(unsigned int index) { remove(static_cast<unsigned long>(index)); }

    // Empties an array or object in place and drops every cached child.
    void clear();
    void clear_sons();
    // Links the handle's current value into its parent.
    void set_value();
    // Copies every top-level member of other into this object.
    void merge(IValue& other);

private:
    // Makes v the handle's value and links it; a null v leaves the handle
    // without a value and the document unchanged.
    void assign(yyjson_mut_val* v);
    void append_built(yyjson_mut_val* elem);
    yyjson_mut_val* copy_of(IValue& o);
    yyjson_mut_val* element_at(unsigned long i, bool with_pre);
};

}  // namespace PPJson
