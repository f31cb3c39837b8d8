// The dynamic value: a kind byte and a payload; heap kinds share one refcounted,
// copy-on-write box, so copying a value is a tag copy and at most one increment.
#pragma once

#include "bigint.h"
#include "forward.h"
#include "runtime/names.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

// The thread checker's builds witness local count changes (RcHeader).
#if defined(__SANITIZE_THREAD__)
#define TANVO_CHECKS_LOCAL_COUNTS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TANVO_CHECKS_LOCAL_COUNTS 1
#endif
#endif
#ifndef TANVO_CHECKS_LOCAL_COUNTS
#define TANVO_CHECKS_LOCAL_COUNTS 0
#endif

namespace tanvo {

#define TANVO_ENUMERATE_VALUE_KINDS(M)          \
    M(Void, "void")                             \
    M(Null, "null")                             \
    M(Bool, "boolean")                          \
    M(SmallInteger, "integer")                  \
    M(Integer, "integer")                       \
    M(Decimal, "decimal")                       \
    M(Date, "date")                             \
    M(Duration, "duration")                     \
    M(String, "string")                         \
    M(Bytes, "bytes")                           \
    M(Tag, "tag")                               \
    M(Array, "array")                           \
    M(Map, "map")                               \
    M(Object, "object")                         \
    M(Capture, "capture")                       \
    M(Continuation, "continuation")             \
    M(Regexp, "regexp")                         \
    M(EachHandler, "eacher_handler")

enum class ValueKind : uint8_t {
#define M(kind, name) kind,
    TANVO_ENUMERATE_VALUE_KINDS(M)
#undef M
};

std::string_view kind_name(ValueKind);       // "SmallInteger", as the debug form prints it
std::string_view kind_type_name(ValueKind);  // "integer", as scripts see it

// ==== Date and duration records ====

struct DateTimeZone {
    enum class Kind : uint8_t { Local, Utc, Offset };
    Kind kind = Kind::Utc;
    int64_t seconds = 0;                 // Offset only: local time = timestamp + seconds
    std::optional<std::string> label;    // Offset only

    static DateTimeZone local() { return { Kind::Local, 0, {} }; }
    static DateTimeZone utc() { return { Kind::Utc, 0, {} }; }
    static DateTimeZone offset(int64_t seconds, std::optional<std::string> label = {})
    {
        return { Kind::Offset, seconds, std::move(label) };
    }
    bool operator==(DateTimeZone const&) const = default;
};

struct DateValue {
    int64_t timestamp = 0;               // seconds since 1970-01-01 00:00:00 UTC
    DateTimeZone timezone;
    std::optional<std::string> format;
    bool operator==(DateValue const&) const = default;
};

struct DurationParts {
    int64_t years = 0, months = 0, weeks = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
    bool is_zero() const { return !years && !months && !weeks && !days && !hours && !minutes && !seconds; }
    bool operator==(DurationParts const&) const = default;
};

struct DurationValue {
    BigInt seconds;
    DurationParts parts;
    std::optional<DateValue> start;
    std::optional<DateValue> end;
};

// ==== Shared boxes ====

// A box is local to the thread that made it until it is published (publish() below): a local
// box's count changes by a plain load and store, and a local object takes no lock. Publishing
// is for good; a published box's count changes atomically and its object locks. The count
// word is atomic in both cases, so that the one word serves either kind.
struct RcHeader {
    // The mark in gc_marks (cycles.h calls it SHARED: the collector never looks into it).
    static constexpr uint32_t PUBLISHED = 2;

    mutable std::atomic<uint32_t> refs { 1 };
    // The cycle collector's marks and the box's place in its list (cycles.h); they fit where
    // the count's alignment left room.
    mutable std::atomic<uint32_t> gc_marks { 0 };
#if TANVO_CHECKS_LOCAL_COUNTS
    // Written plainly beside every local count change, so that the thread checker reports a box
    // that reached another thread unpublished: relaxed atomics alone would hide the race.
    mutable uint32_t local_count_witness = 0;
#endif

    bool published() const { return gc_marks.load(std::memory_order_relaxed) & PUBLISHED; }
    void ref() const
    {
        if (!published()) [[likely]] {
            uint32_t n = refs.load(std::memory_order_relaxed) + 1;
            refs.store(n, std::memory_order_relaxed);
            witness_local(n);
        } else {
            refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    bool unref() const
    {
        if (!published()) [[likely]] {
            uint32_t n = refs.load(std::memory_order_relaxed) - 1;
            refs.store(n, std::memory_order_relaxed);
            witness_local(n);
            return n == 0;
        }
        return refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    // unref's step for a box its caller saw unpublished, from the count `n` it read.
    void unref_local(uint32_t n) const
    {
        refs.store(n - 1, std::memory_order_relaxed);
        witness_local(n - 1);
    }
    // Whether another holder, or another thread, may be reading the box now.
    bool shared() const { return published() || refs.load(std::memory_order_relaxed) > 1; }
    // Whether this holder is the only one, so that it may write the box in place.
    bool held_alone() const { return refs.load(std::memory_order_acquire) == 1; }

private:
    void witness_local([[maybe_unused]] uint32_t n) const
    {
#if TANVO_CHECKS_LOCAL_COUNTS
        local_count_witness = n;
#endif
    }
};

// The value and everything it reaches (iteratively, cycles included) may be used by other
// threads from now on: counts become atomic and objects lock. Call it before the value is
// handed over, on the thread that owns it.
void publish(Value const&);

using ValueList = std::vector<Value>;
class ValueMap;

struct ObjectBlock;
struct ObjectData;
class ObjectFields;
class ScopeFrame;

// What the cycle collector asks of a holder of values: every value and scope frame it holds a
// count on, once per count held. A holder that shows less keeps what it hides alive; one that
// shows more than it holds gets values freed under it.
class GraphVisitor {
public:
    virtual void value(Value const&) = 0;
    virtual void frame(ScopeFrame const*) = 0;

protected:
    ~GraphVisitor() = default;
};

// What a reader worked out about a text (its character index), kept in the text's box until the
// text is next written, so every value that shares the text shares it.
class TextFacts {
public:
    virtual ~TextFacts() = default;
};

// A value that owns something outside the value model (a capture's record, a compiled
// expression, a queue; files and sockets later). The last value holding it destroys it, and the
// destructor releases the resource. Hidden fields are the family's own: rendering, listing and
// the value graph never see them. The number is the family's identity for the handle.
class NativeHandle : public RcHeader {
public:
    NativeHandle(std::string_view type_name, uint64_t number) : m_type_name(type_name), m_number(number) {}
    NativeHandle(NativeHandle const&) = delete;
    NativeHandle& operator=(NativeHandle const&) = delete;
    virtual ~NativeHandle();

    std::string_view type_name() const { return m_type_name; }
    uint64_t number() const { return m_number; }
    std::map<std::string, Value, std::less<>>& hidden_fields();
    // The same where they were ever made; null, and nothing made, for a handle without any.
    std::map<std::string, Value, std::less<>>* hidden_fields_made() const { return m_hidden.get(); }

    // The values and frames the handle holds besides its hidden fields (which the collector
    // sees itself), for the cycle collector; a handle that holds none keeps the defaults. Only
    // the collector's thread calls them, never while the handle's own code runs.
    virtual void visit(GraphVisitor&) const {}
    // Drops what visit shows, once the collector has found the handle unreachable. The handle
    // is destroyed afterwards, so it need only be left safe to destroy.
    virtual void clear_held() {}

private:
    std::string_view m_type_name;  // static text
    uint64_t m_number;
    std::unique_ptr<std::map<std::string, Value, std::less<>>> m_hidden;
};

// An accelerator that an array keeps beside its items, such as a set's hash index. Its owner
// keeps it in step with the items; every other write to the items drops it.
struct ArrayIndex {
    virtual ~ArrayIndex() = default;
};

// A shared handle to an object behind a reader-writer lock; the block is the object's identity.
// Every operation holds the lock for its own duration only.
class ObjectValue {
public:
    static ObjectValue make(std::string type_name, std::vector<std::string> traits = {},
        std::vector<std::string> parents = {}, std::map<std::string, Value, std::less<>> fields = {});
    // Fields already in their order, as a builder of many objects makes them.
    static ObjectValue make_with_fields(std::string type_name, ObjectFields fields);
    // A copy of a shape's shared-name fields (ObjectFields::share_names) with the overrides that
    // are not void in their slots, made in one allocation with the object.
    static ObjectValue make_shaped(std::string_view type_name, ObjectFields const& shape, std::span<Value> overrides);

    ObjectValue(ObjectValue const& other);
    ObjectValue(ObjectValue&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
    ObjectValue& operator=(ObjectValue const& other);
    ObjectValue& operator=(ObjectValue&& other) noexcept;
    // A lent handle (Value::with_object) holds no block, and going out costs no call.
    ~ObjectValue()
    {
        if (m_block)
            release();
    }

    bool same_object(ObjectValue const& other) const { return m_block == other.m_block; }
    void const* identity() const { return m_block; }

    std::string type_name() const;
    bool type_name_eq_ignore_ascii_case(std::string_view text) const;
    std::vector<std::string> traits() const;
    std::vector<std::string> parents() const;
    std::map<std::string, Value, std::less<>> fields() const;
    size_t fields_len() const;
    std::optional<Value> get_field(std::string_view name) const;
    bool contains_field(std::string_view name) const;
    std::vector<std::pair<std::string, Value>> field_pairs() const;
    void insert_field(std::string name, Value value) const;
    std::optional<Value> remove_field(std::string_view name) const;
    void clear_fields() const;

    // Under the read lock; the function may read this object again. with_field passes
    // a pointer to the field's value, or nullptr when there is no such field.
    template<typename F> auto with_type_name(F&& f) const;
    template<typename F> auto with_field(std::string_view name, F&& f) const;
    // Under the write lock; the function must not touch this object. The handle is const because
    // writing changes the shared object, never the handle.
    template<typename F> auto with_field_mut(std::string_view name, F&& f) const;
    // Whole-data access for the object system; same lock rules as above.
    template<typename F> auto with_data(F&& f) const;
    template<typename F> auto with_data_mut(F&& f) const;

private:
    friend class Value;
    explicit ObjectValue(ObjectBlock* block) : m_block(block) {}
    ObjectData& data() const;
    void release();

    // A local object is read and written without its lock (RcHeader); a local writer only
    // marks the lock word, so that the cycle collector on its thread keeps out.
    // Both guards take a local, unpoisoned object inline and leave every other case to value.cpp.
    struct ReadGuard {
        explicit ReadGuard(ObjectValue const&);
        ~ReadGuard();
        void enter_slow();
        void leave_locked();
        ObjectBlock* block;
        bool locked;
    };
    // Sets the poisoned mark unless the holder marks it finished, so an exception that unwinds
    // through it leaves the object poisoned.
    struct WriteGuard {
        explicit WriteGuard(ObjectValue const&);
        ~WriteGuard();
        void enter_slow();
        void leave_slow();
        ObjectBlock* block;
        bool finished = false;
        bool locked = false;
        uint32_t local_before = 0;  // the lock word a local writer found
    };

    ObjectBlock* m_block;
};

// ==== The value ====

class Value {
public:
    Value() : m_kind(ValueKind::Void) { m.bits[0] = m.bits[1] = 0; }
    Value(Value const& other) : m_kind(other.m_kind)
    {
        m = other.m;
        if (is_heap_kind(m_kind))
            m.box->ref();
    }
    Value(Value&& other) noexcept : m_kind(other.m_kind)
    {
        m = other.m;
        other.m_kind = ValueKind::Void;
    }
    Value& operator=(Value const& other)
    {
        if (this != &other) {
            Value copy(other);
            swap(copy);
        }
        return *this;
    }
    Value& operator=(Value&& other) noexcept
    {
        if (this != &other) {
            Value moved(std::move(other));
            swap(moved);
        }
        return *this;
    }
    ~Value()
    {
        if (is_heap_kind(m_kind))
            release();
    }
    void swap(Value& other) noexcept
    {
        std::swap(m, other.m);
        std::swap(m_kind, other.m_kind);
    }

    // ---- construction ----
    static Value void_value() { return Value(); }
    static Value null() { return Value(ValueKind::Null); }
    static Value boolean(bool b)
    {
        Value v(ValueKind::Bool);
        v.m.boolean = b;
        return v;
    }
    static Value small_integer(i128 n)
    {
        Value v(ValueKind::SmallInteger);
        std::memcpy(v.m.bits, &n, sizeof n);
        return v;
    }
    // Chooses SmallInteger whenever the number fits in 128 bits.
    static Value integer(BigInt n);
    static Value decimal(double d)
    {
        Value v(ValueKind::Decimal);
        v.m.decimal = d;
        return v;
    }
    static Value date(DateValue d);
    static Value duration(DurationValue d);
    static Value string(std::string text);
    static Value string(std::string_view text);
    // `head` followed by `tail`, laid out once in the new box.
    static Value string_joined(std::string_view head, std::string_view tail);
    static Value string(char const* text) { return string(std::string(text)); }
    static Value bytes(std::string data);
    static Value tag(std::string name);
    static Value array(ValueList items = {});
    static Value map();
    static Value map(ValueMap entries);
    // A map whose "first" and "name" hold `first` and whose "second" and "value" hold `second`.
    // It keeps the two parts unexpanded until something reads or writes it as a whole map.
    static Value pair(Value first, Value second);
    static Value object(ObjectValue object);
    // Adopts one count of the handle: `new` a handle and pass it here. The kind is one of the
    // handle kinds (capture, continuation, regexp, each-handler).
    static Value handle(ValueKind kind, NativeHandle* handle) { return boxed(kind, handle); }
    // Bare handles that only carry a number, which no state lists: samples and test values.
    static Value capture(uint64_t n) { return bare_handle(ValueKind::Capture, n); }
    static Value continuation(uint64_t n) { return bare_handle(ValueKind::Continuation, n); }
    static Value regexp(uint64_t n) { return bare_handle(ValueKind::Regexp, n); }
    static Value each_handler(uint64_t n) { return bare_handle(ValueKind::EachHandler, n); }
    // Another handle kind over the same box: one increment.
    Value with_kind(ValueKind kind) const;

    // ---- inspection ----
    ValueKind kind() const { return m_kind; }
    bool is(ValueKind k) const { return m_kind == k; }
    bool is_void() const { return m_kind == ValueKind::Void; }
    bool is_null() const { return m_kind == ValueKind::Null; }
    bool is_void_or_null() const { return m_kind <= ValueKind::Null; }
    bool is_integer() const { return m_kind == ValueKind::SmallInteger || m_kind == ValueKind::Integer; }
    bool is_number() const { return is_integer() || m_kind == ValueKind::Decimal; }
    bool is_text() const { return m_kind == ValueKind::String || m_kind == ValueKind::Tag; }
    std::string_view type_name() const { return kind_type_name(m_kind); }
    bool is_truthy() const;

    // Payload readers; each requires the matching kind.
    bool as_bool() const { return m.boolean; }
    i128 small_integer() const
    {
        i128 n;
        std::memcpy(&n, m.bits, sizeof n);
        return n;
    }
    BigInt const& big_integer() const;
    double decimal() const { return m.decimal; }
    DateValue const& date() const;
    DurationValue const& duration() const;
    std::string const& text() const;           // String, Tag and Bytes
    // Whether two String, Tag or Bytes values hold the same bytes; one box is the same at once.
    bool same_text(Value const& other) const;
    ValueList const& array_items() const;
    ValueMap const& map_entries() const;
    ObjectValue object() const;                // a new handle to the same object: one increment
    // The object's handle lent to f without a count, so a reader walking a tree neither counts
    // nor queues its nodes for the cycle collector. This value must hold the object throughout;
    // a copy of the handle takes its own count.
    template<typename F> auto with_object(F&& f) const
    {
        struct Lent {
            ObjectValue handle;
            ~Lent() { handle.m_block = nullptr; }
        } lent { ObjectValue(object_block()) };
        return f(static_cast<ObjectValue const&>(lent.handle));
    }
    // The handle kinds: Capture, Continuation, Regexp, EachHandler.
    NativeHandle* handle() const { return static_cast<NativeHandle*>(const_cast<RcHeader*>(m.box)); }
    uint64_t number() const { return handle()->number(); }

    // Writers: copy the box first when it is shared, so no other value sees the change.
    std::string& text_mut();  // also drops the text's facts
    ValueList& array_items_mut();
    ValueMap& map_entries_mut();
    // The entry under the key, or nullptr, valid until the map is next written or read whole.
    // A large map answers through a hash index that it builds once lookups have paid for it;
    // map_insert_or_assign keeps the index, a write through map_entries_mut() drops it, so do
    // not look up while holding that reference. A map filled only through
    // map_insert_or_assign keeps its entries unordered until map_entries() orders them.
    Value const* map_find(std::string_view key) const;
    void map_insert_or_assign(std::string key, Value item);
    // The same for a key that lies elsewhere: copied only for a new entry.
    void map_insert_or_assign_view(std::string_view key, Value item);
    // The same under the text of a String or Tag `key`, hashed through its box: the text is
    // copied only for a new entry.
    void map_insert_or_assign_text(Value const& key, Value item);
    // The facts kept with a String, Tag or Bytes box, or nullptr. Keeping takes `facts` unless
    // the box holds some already (another thread may have been first) and answers what it holds.
    TextFacts const* text_facts() const;
    TextFacts const* keep_text_facts(std::unique_ptr<TextFacts const> facts) const;
    // The two parts (first, then second) of a map from pair() that is still unexpanded, else nullptr.
    Value const* unexpanded_pair() const;
    // Collection objects work at both ends of their item array in amortised constant time: the
    // box keeps a gap of spent slots before the first item, which array_items_mut() closes, and
    // array_items() too when its value holds the box alone (a shared box is never moved under
    // another holder's view). The functions below leave the gap open.
    size_t array_size() const;
    std::span<Value const> array_view() const;
    Value array_take_front();                 // both require a non-empty array
    Value array_take_back();
    void array_push_front(Value item);
    void array_push_back(Value item);
    // The index of an unshared array, or nullptr; array_push_back_indexed appends and keeps it.
    ArrayIndex* array_index_mut();
    void set_array_index(std::unique_ptr<ArrayIndex> index);
    void array_push_back_indexed(Value item);
    // The box of a heap kind; the cycle collector tells nodes apart by it.
    RcHeader const* heap_box() const { return m.box; }
    // True when the heap box is held by more than this value.
    bool is_shared() const { return is_heap_kind(m_kind) && !m.box->held_alone(); }
    // True when the heap box has been published to other threads (publish()).
    bool is_published() const { return is_heap_kind(m_kind) && m.box->published(); }
    // The data of the object this value holds where a step that runs no other code may read it
    // (or, `writes`, store into it, letting go of what it replaced only after) with no guard: the
    // object is local to this thread and unpoisoned, and for a write in no collector group. Null
    // where the guards of with_data and with_data_mut must decide. Requires an object.
    ObjectData* unguarded_object_data(bool writes) const;

    static constexpr bool is_heap_kind(ValueKind k)
    {
        return k == ValueKind::Integer || k >= ValueKind::Date;
    }
    static constexpr bool is_handle_kind(ValueKind k) { return k >= ValueKind::Capture; }

private:
    explicit Value(ValueKind kind) : m_kind(kind) { m.bits[0] = m.bits[1] = 0; }
    static Value boxed(ValueKind kind, RcHeader const* box)
    {
        Value v(kind);
        v.m.box = box;
        return v;
    }
    void release();
    static Value bare_handle(ValueKind kind, uint64_t n);
    ObjectBlock* object_block() const;

    union Payload {
        bool boolean;
        double decimal;
        uint64_t bits[2];  // a 128-bit integer as two words, so alignment stays 8
        RcHeader const* box;
    } m;
    ValueKind m_kind;
};

static_assert(sizeof(Value) <= 24);

// ==== Sorted entries ====

// ValueMap and ObjectFields keep their entries in a sorted array while they are few and in a
// tree of the same entries past that. ValueMap walks them with one iterator over either form;
// ObjectFields has a third form (names shared among objects) and an iterator of its own.
using SortedEntry = std::pair<std::string, Value>;

struct ByEntryKey {
    using is_transparent = void;
    bool operator()(SortedEntry const& a, SortedEntry const& b) const { return a.first < b.first; }
    bool operator()(SortedEntry const& a, std::string_view b) const { return std::string_view(a.first) < b; }
    bool operator()(std::string_view a, SortedEntry const& b) const { return a < std::string_view(b.first); }
};
using SortedEntryTree = std::set<SortedEntry, ByEntryKey>;

// Owner is the container, the only one to make these or read their position.
template<typename Owner, bool Const>
class ArrayOrTreeIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = SortedEntry;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, value_type const&, value_type&>;
    using pointer = std::remove_reference_t<reference>*;

    ArrayOrTreeIterator() = default;
    template<bool C = Const, typename = std::enable_if_t<C>>
    ArrayOrTreeIterator(ArrayOrTreeIterator<Owner, false> const& other)
        : m_item(other.m_item), m_node(other.m_node), m_in_tree(other.m_in_tree)
    {
    }

    // Set elements are const only to guard their order; the value beside the key is free.
    reference operator*() const { return m_in_tree ? const_cast<value_type&>(*m_node) : *m_item; }
    pointer operator->() const { return &**this; }
    ArrayOrTreeIterator& operator++()
    {
        if (m_in_tree)
            ++m_node;
        else
            ++m_item;
        return *this;
    }
    ArrayOrTreeIterator operator++(int)
    {
        ArrayOrTreeIterator old = *this;
        ++*this;
        return old;
    }
    ArrayOrTreeIterator& operator--()
    {
        if (m_in_tree)
            --m_node;
        else
            --m_item;
        return *this;
    }
    ArrayOrTreeIterator operator--(int)
    {
        ArrayOrTreeIterator old = *this;
        --*this;
        return old;
    }
    template<bool C>
    bool operator==(ArrayOrTreeIterator<Owner, C> const& other) const
    {
        return m_in_tree ? m_node == other.m_node : m_item == other.m_item;
    }

private:
    friend Owner;
    template<typename, bool>
    friend class ArrayOrTreeIterator;
    explicit ArrayOrTreeIterator(pointer item) : m_item(item) {}
    explicit ArrayOrTreeIterator(SortedEntryTree::const_iterator node) : m_node(node), m_in_tree(true) {}

    pointer m_item = nullptr;
    SortedEntryTree::const_iterator m_node {};
    bool m_in_tree = false;
};

// A map's entries in key order (bytewise, as std::string compares). Most maps hold a few keys,
// which a sorted array keeps in one allocation and finds by a scan; past SMALL_ENTRIES the
// entries move to a tree once, and a copy or clear of a tree that holds few again makes an
// array. The interface is std::map's, with one difference to mind: in the array form an insert
// or erase moves the later entries, so no reference or iterator into the map outlives a change
// (erase answers the next entry in either form).
class ValueMap {
public:
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = std::pair<std::string, Value>;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using key_compare = std::less<>;
    using reference = value_type&;
    using const_reference = value_type const&;

    static constexpr size_t SMALL_ENTRIES = 8;

private:
    using Tree = SortedEntryTree;

public:
    using iterator = ArrayOrTreeIterator<ValueMap, false>;
    using const_iterator = ArrayOrTreeIterator<ValueMap, true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    // An entry taken out of a map, as std::map's node handle gives it.
    class node_type {
    public:
        node_type() = default;
        bool empty() const { return !m_entry; }
        explicit operator bool() const { return m_entry.has_value(); }
        std::string& key() const { return m_entry->first; }
        Value& mapped() const { return m_entry->second; }

    private:
        friend class ValueMap;
        explicit node_type(value_type&& entry) : m_entry(std::move(entry)) {}
        mutable std::optional<value_type> m_entry;
    };

    ValueMap() = default;
    ValueMap(std::initializer_list<value_type> entries) { insert(entries.begin(), entries.end()); }
    template<std::input_iterator It>
    ValueMap(It first, It last)
    {
        insert(first, last);
    }
    ValueMap(std::map<std::string, Value, std::less<>> const& map) : ValueMap(map.begin(), map.end()) {}
    ValueMap(std::map<std::string, Value, std::less<>>&& map)
    {
        reserve(map.size());
        while (!map.empty()) {
            auto node = map.extract(map.begin());
            emplace_hint(end(), std::move(node.key()), std::move(node.mapped()));
        }
    }
    ValueMap(ValueMap const& other)
    {
        if (!other.m_tree)
            m_items = other.m_items;
        else
            copy_tree(*other.m_tree);
    }
    ValueMap(ValueMap&&) noexcept = default;
    ValueMap& operator=(ValueMap const& other)
    {
        if (this != &other) {
            ValueMap copy(other);
            swap(copy);
        }
        return *this;
    }
    ValueMap& operator=(ValueMap&&) noexcept = default;
    ValueMap& operator=(std::initializer_list<value_type> entries) { return *this = ValueMap(entries); }
    operator std::map<std::string, Value, std::less<>>() const { return { begin(), end() }; }

    iterator begin() { return m_tree ? iterator(m_tree->begin()) : iterator(m_items.data()); }
    iterator end() { return m_tree ? iterator(m_tree->end()) : iterator(m_items.data() + m_items.size()); }
    const_iterator begin() const { return const_cast<ValueMap*>(this)->begin(); }
    const_iterator end() const { return const_cast<ValueMap*>(this)->end(); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    const_reverse_iterator crbegin() const { return rbegin(); }
    const_reverse_iterator crend() const { return rend(); }

    size_t size() const { return m_tree ? m_tree->size() : m_items.size(); }
    bool empty() const { return size() == 0; }
    void clear()
    {
        m_items.clear();
        m_tree.reset();
    }
    // Room for `count` entries; a map that will hold more than an array keeps starts as a tree.
    void reserve(size_t count)
    {
        if (m_tree)
            return;
        if (count > SMALL_ENTRIES && m_items.empty())
            m_tree.reset(new_tree());
        else
            m_items.reserve(std::min(count, SMALL_ENTRIES));
    }
    void swap(ValueMap& other) noexcept
    {
        m_items.swap(other.m_items);
        m_tree.swap(other.m_tree);
    }
    // The array form, for tests that watch a map cross SMALL_ENTRIES.
    bool is_compact() const { return !m_tree; }

    iterator find(std::string_view key) { return m_tree ? tree_find(key) : at_index(found(key)); }
    const_iterator find(std::string_view key) const { return const_cast<ValueMap*>(this)->find(key); }
    iterator lower_bound(std::string_view key) { return m_tree ? tree_lower_bound(key) : at_index(place(key)); }
    const_iterator lower_bound(std::string_view key) const { return const_cast<ValueMap*>(this)->lower_bound(key); }
    iterator upper_bound(std::string_view key)
    {
        if (m_tree)
            return tree_upper_bound(key);
        size_t at = place(key);
        return at_index(at != m_items.size() && m_items[at].first == key ? at + 1 : at);
    }
    const_iterator upper_bound(std::string_view key) const { return const_cast<ValueMap*>(this)->upper_bound(key); }
    bool contains(std::string_view key) const { return find(key) != end(); }
    size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
    Value& at(std::string_view key) { return const_cast<Value&>(static_cast<ValueMap const&>(*this).at(key)); }
    Value const& at(std::string_view key) const
    {
        auto it = find(key);
        if (it == end())
            throw std::out_of_range("ValueMap::at");
        return it->second;
    }
    Value& operator[](std::string const& key) { return try_emplace(key).first->second; }
    Value& operator[](std::string&& key) { return try_emplace(std::move(key)).first->second; }

    template<typename... Args>
    std::pair<iterator, bool> try_emplace(std::string const& key, Args&&... args)
    {
        return emplace_key(key, std::forward<Args>(args)...);
    }
    template<typename... Args>
    std::pair<iterator, bool> try_emplace(std::string&& key, Args&&... args)
    {
        return emplace_key(std::move(key), std::forward<Args>(args)...);
    }
    template<typename... Args>
    iterator try_emplace(const_iterator hint, std::string key, Args&&... args)
    {
        return emplace_hint(hint, std::move(key), std::forward<Args>(args)...);
    }
    template<typename K, typename V>
    std::pair<iterator, bool> emplace(K&& key, V&& value)
    {
        return emplace_key(std::forward<K>(key), std::forward<V>(value));
    }
    // Appends to the array form, with room reserved for it, an entry whose key sorts after every
    // key held: for a builder whose keys are known to come in order, and distinct.
    template<typename K, typename... Args>
    void append_in_order(K&& key, Args&&... args)
    {
        m_items.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
            std::forward_as_tuple(std::forward<Args>(args)...));
    }
    // Appends without a search when the key sorts after the last entry and the hint is the end,
    // as a builder that comes in key order gives it.
    template<typename K, typename... Args>
    iterator emplace_hint(const_iterator hint, K&& key, Args&&... args)
    {
        std::string_view name(key);
        if (!m_tree && m_items.size() < SMALL_ENTRIES && hint == end()
            && (m_items.empty() || std::string_view(m_items.back().first) < name)) {
            make_room();
            m_items.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                std::forward_as_tuple(std::forward<Args>(args)...));
            return at_index(m_items.size() - 1);
        }
        if (m_tree) {
            auto placed = tree_try_emplace(hint.m_node, name, movable_key<K>(key));
            if (placed.second)
                set_emplaced(placed.first, std::forward<Args>(args)...);
            return placed.first;
        }
        return emplace_key(std::forward<K>(key), std::forward<Args>(args)...).first;
    }
    template<typename K, typename V>
    std::pair<iterator, bool> insert_or_assign(K&& key, V&& value)
    {
        if (!m_tree) {
            // One pass finds the entry or the place for it.
            std::string_view name(key);
            size_t at = place(name);
            if (at != m_items.size() && m_items[at].first == name) {
                m_items[at].second = std::forward<V>(value);
                return { at_index(at), false };
            }
            if (m_items.size() < SMALL_ENTRIES)
                return { insert_at(at, std::forward<K>(key), std::forward<V>(value)), true };
        }
        auto it = find(std::string_view(key));
        if (it != end()) {
            it->second = std::forward<V>(value);
            return { it, false };
        }
        return emplace_key(std::forward<K>(key), std::forward<V>(value));
    }
    template<typename K, typename V>
    iterator insert_or_assign(const_iterator, K&& key, V&& value)
    {
        return insert_or_assign(std::forward<K>(key), std::forward<V>(value)).first;
    }
    template<typename P>
        requires std::is_constructible_v<value_type, P&&>
    std::pair<iterator, bool> insert(P&& entry)
    {
        return emplace_key(std::forward<P>(entry).first, std::forward<P>(entry).second);
    }
    std::pair<iterator, bool> insert(value_type&& entry) { return emplace_key(std::move(entry.first), std::move(entry.second)); }
    std::pair<iterator, bool> insert(value_type const& entry) { return emplace_key(entry.first, entry.second); }
    template<typename P>
        requires std::is_constructible_v<value_type, P&&>
    iterator insert(const_iterator hint, P&& entry)
    {
        return emplace_hint(hint, std::forward<P>(entry).first, std::forward<P>(entry).second);
    }
    template<std::input_iterator It>
    void insert(It first, It last)
    {
        for (; first != last; ++first)
            emplace_hint(end(), first->first, first->second);
    }
    void insert(std::initializer_list<value_type> entries) { insert(entries.begin(), entries.end()); }
    struct insert_return_type {
        iterator position;
        bool inserted;
        node_type node;
    };
    insert_return_type insert(node_type&& node)
    {
        if (node.empty())
            return { end(), false, {} };
        auto it = find(node.key());
        if (it != end())
            return { it, false, std::move(node) };
        auto placed = emplace_key(std::move(node.key()), std::move(node.mapped()));
        node.m_entry.reset();
        return { placed.first, true, {} };
    }

    iterator erase(const_iterator it)
    {
        if (m_tree)
            return tree_erase(it.m_node, std::next(it.m_node));
        size_t at = size_t(it.m_item - m_items.data());
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(at));
        return at_index(at);
    }
    iterator erase(iterator it) { return erase(const_iterator(it)); }
    iterator erase(const_iterator first, const_iterator last)
    {
        if (m_tree)
            return tree_erase(first.m_node, last.m_node);
        size_t from = size_t(first.m_item - m_items.data());
        size_t to = size_t(last.m_item - m_items.data());
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(from), m_items.begin() + static_cast<std::ptrdiff_t>(to));
        return at_index(from);
    }
    size_t erase(std::string_view key)
    {
        auto it = find(key);
        if (it == end())
            return 0;
        erase(it);
        return 1;
    }
    node_type extract(const_iterator it)
    {
        if (m_tree)
            return tree_extract(it.m_node);
        size_t at = size_t(it.m_item - m_items.data());
        node_type node(std::move(m_items[at]));
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(at));
        return node;
    }
    node_type extract(std::string_view key)
    {
        auto it = find(key);
        return it == end() ? node_type() : extract(it);
    }

private:
    iterator at_index(size_t at) { return iterator(m_items.data() + at); }

    // The array grows by doubling from two, to SMALL_ENTRIES at most.
    void make_room()
    {
        if (m_items.size() == m_items.capacity())
            m_items.reserve(std::min(SMALL_ENTRIES, std::max<size_t>(2, m_items.size() * 2)));
    }

    template<typename K, typename... Args>
    std::pair<iterator, bool> emplace_key(K&& key, Args&&... args)
    {
        std::string_view name(key);
        if (!m_tree) {
            size_t at = place(name);
            if (at != m_items.size() && m_items[at].first == name)
                return { at_index(at), false };
            if (m_items.size() < SMALL_ENTRIES)
                return { insert_at(at, std::forward<K>(key), std::forward<Args>(args)...), true };
            grow_into_tree();
        }
        auto placed = tree_try_emplace(std::nullopt, name, movable_key<K>(key));
        if (placed.second)
            set_emplaced(placed.first, std::forward<Args>(args)...);
        return placed;
    }

    template<typename K, typename... Args>
    iterator insert_at(size_t at, K&& key, Args&&... args)
    {
        // Built before anything moves: the arguments may be entries of this map.
        value_type entry(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
            std::forward_as_tuple(std::forward<Args>(args)...));
        make_room();
        m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
        return at_index(at);
    }

    // A key the tree may take over, or nullptr when it must copy the key's text.
    template<typename K>
    static std::string* movable_key(std::remove_reference_t<K>& key)
    {
        if constexpr (std::is_same_v<K, std::string>)
            return &key;
        else
            return nullptr;
    }
    template<typename... Args>
    static void set_emplaced(iterator placed, Args&&... args)
    {
        // The new entry's node never moves, so arguments that are entries of this map stay valid.
        if constexpr (sizeof...(Args) > 0)
            placed->second = Value(std::forward<Args>(args)...);
    }

    // The tree form, out of line: the array form is what most maps take, and inlining both
    // into every caller spent the compiler's inlining budget on the rare one.
    struct TreeDeleter {
        void operator()(Tree*) const;
    };
    static Tree* new_tree();
    void copy_tree(Tree const& other);
    void grow_into_tree();
    iterator tree_find(std::string_view key);
    iterator tree_lower_bound(std::string_view key);
    iterator tree_upper_bound(std::string_view key);
    // Places a new entry with a void value unless the key is there; takes *owned when given.
    std::pair<iterator, bool> tree_try_emplace(std::optional<Tree::const_iterator> hint, std::string_view key,
        std::string* owned);
    iterator tree_erase(Tree::const_iterator first, Tree::const_iterator last);
    node_type tree_extract(Tree::const_iterator it);

    // The entry's index, or the size; most keys differ in length, which is checked first.
    size_t found(std::string_view key) const
    {
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (names::same_bytes(m_items[i].first, key))
                return i;
        }
        return m_items.size();
    }

    size_t place(std::string_view key) const
    {
        size_t i = 0;
        while (i < m_items.size() && std::string_view(m_items[i].first) < key)
            ++i;
        return i;
    }

    // The array of a few entries comes from blocks kept by its length (value_map.cpp): a keyword
    // map or a record is made and dropped every round of many loops, and malloc costs more than
    // the rest of making it.
    template<typename T>
    struct EntryAllocator {
        using value_type = T;
        EntryAllocator() = default;
        template<typename U>
        EntryAllocator(EntryAllocator<U> const&)
        {
        }
        T* allocate(size_t count) { return static_cast<T*>(allocate_entries(count)); }
        void deallocate(T* entries, size_t count) { release_entries(entries, count); }
        bool operator==(EntryAllocator const&) const = default;
    };
    static void* allocate_entries(size_t count);
    static void release_entries(void* entries, size_t count);

    std::vector<value_type, EntryAllocator<value_type>> m_items;
    std::unique_ptr<Tree, TreeDeleter> m_tree;
};

// An object's fields, sorted by name in the map's order. Objects have few fields, so one
// contiguous array costs a fraction of a tree's node per field and its allocation; the interface
// is the part of the map's that objects use. A builder of many objects with the same names (a
// parser's nodes) shares one immutable list of names among them with share_names(): each copy
// then holds only its values, and goes back to its own array of pairs when a name is added or
// removed. An object used as a dictionary grows past what an array inserts into cheaply (each
// insert moves the later fields), so past LISTED_FIELDS the fields move to a tree once.
// Inserting or erasing may move fields: no reference into it outlives a change. Iterators yield
// a pair of references (`first`, `second`), not a pair.
class ObjectFields {
public:
    using value_type = std::pair<std::string, Value>;

private:
    using Tree = SortedEntryTree;
    // Never changed once made, so sharing it across objects and threads needs only the count.
    struct SharedNames {
        mutable std::atomic<uint32_t> refs { 1 };
        std::vector<std::string> names;
    };
    enum class Mode : uint8_t { Pairs, Shared, Tree };

public:
    template<bool Const>
    struct Entry {
        std::string const& first;
        std::conditional_t<Const, Value const&, Value&> second;
        template<typename First, typename Second>
        operator std::pair<First, Second>() const { return { first, second }; }
    };

private:
    template<bool Const>
    class Iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = ObjectFields::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = Entry<Const>;
        struct pointer {
            reference entry;
            reference const* operator->() const { return &entry; }
        };
        using PairPointer = std::conditional_t<Const, value_type const*, value_type*>;
        using ValuePointer = std::conditional_t<Const, Value const*, Value*>;

        Iterator() = default;
        template<bool C = Const, typename = std::enable_if_t<C>>
        Iterator(Iterator<false> const& other)
            : m_item(other.m_item), m_name(other.m_name), m_value(other.m_value), m_node(other.m_node), m_mode(other.m_mode)
        {
        }

        // Set elements are const only to guard their order; the value beside the name is free.
        reference operator*() const
        {
            switch (m_mode) {
            case Mode::Pairs: return { m_item->first, m_item->second };
            case Mode::Shared: return { *m_name, *m_value };
            case Mode::Tree: break;
            }
            return { m_node->first, const_cast<Value&>(m_node->second) };
        }
        pointer operator->() const { return { **this }; }
        Iterator& operator++()
        {
            if (m_mode == Mode::Pairs) {
                ++m_item;
            } else if (m_mode == Mode::Shared) {
                ++m_name;
                ++m_value;
            } else {
                ++m_node;
            }
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator old = *this;
            ++*this;
            return old;
        }
        Iterator& operator--()
        {
            if (m_mode == Mode::Pairs) {
                --m_item;
            } else if (m_mode == Mode::Shared) {
                --m_name;
                --m_value;
            } else {
                --m_node;
            }
            return *this;
        }
        Iterator operator--(int)
        {
            Iterator old = *this;
            --*this;
            return old;
        }
        Iterator operator+(size_t count) const
        {
            Iterator out = *this;
            if (m_mode == Mode::Pairs) {
                out.m_item += count;
            } else if (m_mode == Mode::Shared) {
                out.m_name += count;
                out.m_value += count;
            } else {
                std::advance(out.m_node, ptrdiff_t(count));
            }
            return out;
        }
        template<bool C>
        bool operator==(Iterator<C> const& other) const
        {
            switch (m_mode) {
            case Mode::Pairs: return m_item == other.m_item;
            case Mode::Shared: return m_value == other.m_value;
            case Mode::Tree: break;
            }
            return m_node == other.m_node;
        }

    private:
        friend class ObjectFields;
        template<bool>
        friend class Iterator;
        explicit Iterator(PairPointer item) : m_item(item) {}
        Iterator(std::string const* name, ValuePointer value) : m_name(name), m_value(value), m_mode(Mode::Shared) {}
        explicit Iterator(Tree::const_iterator node) : m_node(node), m_mode(Mode::Tree) {}

        PairPointer m_item = nullptr;
        std::string const* m_name = nullptr;
        ValuePointer m_value = nullptr;
        Tree::const_iterator m_node {};
        Mode m_mode = Mode::Pairs;
    };

public:
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    // The fields by position while they are held as a list (not yet grown into a tree).
    class Listed {
    public:
        size_t size() const { return m_fields ? m_fields->listed_size() : 0; }
        Entry<true> operator[](size_t at) const { return *(m_fields->list_begin() + at); }

    private:
        friend class ObjectFields;
        explicit Listed(ObjectFields const* fields) : m_fields(fields) {}
        ObjectFields const* m_fields;
    };

    ObjectFields() = default;
    ObjectFields(ValueMap&& map)
    {
        if (map.size() > LISTED_FIELDS) {
            m_tree = std::make_unique<Tree>();
            while (!map.empty()) {
                auto node = map.extract(map.begin());
                m_tree->emplace_hint(m_tree->end(), std::move(node.key()), std::move(node.mapped()));
            }
            return;
        }
        m_items.reserve(map.size());
        while (!map.empty()) {
            auto node = map.extract(map.begin());
            m_items.emplace_back(std::move(node.key()), std::move(node.mapped()));
        }
    }
    ObjectFields(ValueMap const& map)
    {
        if (map.size() > LISTED_FIELDS)
            m_tree = std::make_unique<Tree>(map.begin(), map.end());
        else
            m_items.assign(map.begin(), map.end());
    }
    ObjectFields(ObjectFields const& other)
        : m_items(other.m_items), m_tree(other.m_tree ? std::make_unique<Tree>(*other.m_tree) : nullptr),
          m_layout(other.m_layout)
    {
        if (other.m_names) {
            size_t count = other.m_names->names.size();
            Value* values = allocate_values(count);
            std::uninitialized_copy_n(other.values(), count, values);
            m_values = values;
            m_names = other.m_names;
            m_names->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    ObjectFields(ObjectFields&& other) noexcept
        : m_items(std::move(other.m_items)), m_tree(std::move(other.m_tree)), m_names(other.m_names),
          m_values(other.m_values), m_layout(other.m_layout)
    {
        other.m_items.clear();
        other.m_names = nullptr;
        other.m_values = nullptr;
        other.m_layout = 0;
        // Values in their object's block stay there: this copy may outlive the block.
        if (m_names && values_in_place())
            move_values_to_heap();
    }
    ~ObjectFields() { drop_shared(); }
    ObjectFields& operator=(ObjectFields const& other)
    {
        ObjectFields copy(other);
        swap(copy);
        return *this;
    }
    ObjectFields& operator=(ObjectFields&& other) noexcept
    {
        ObjectFields moved(std::move(other));
        swap(moved);
        return *this;
    }
    ObjectFields& operator=(ValueMap&& map) { return *this = ObjectFields(std::move(map)); }
    operator ValueMap() const
    {
        ValueMap map;
        for (auto const& [name, value] : *this)
            map.emplace(name, value);
        return map;
    }

    iterator begin() { return m_tree ? iterator(m_tree->begin()) : list_begin(); }
    iterator end() { return m_tree ? iterator(m_tree->end()) : list_begin() + listed_size(); }
    const_iterator begin() const { return const_cast<ObjectFields*>(this)->begin(); }
    const_iterator end() const { return const_cast<ObjectFields*>(this)->end(); }
    size_t size() const { return m_tree ? m_tree->size() : listed_size(); }
    bool empty() const { return size() == 0; }
    // Empty before any value goes, so that what a dropped value releases never sees these half
    // cleared.
    void clear()
    {
        ObjectFields gone;
        gone.m_items.swap(m_items);
        gone.m_tree.swap(m_tree);
        std::swap(gone.m_names, m_names);
        std::swap(gone.m_values, m_values);
        m_layout = 0;
    }
    void reserve(size_t count)
    {
        if (!m_tree && !m_names)
            m_items.reserve(std::min(count, LISTED_FIELDS));
    }
    void swap(ObjectFields& other) noexcept
    {
        if (m_names && values_in_place())
            move_values_to_heap();
        if (other.m_names && other.values_in_place())
            other.move_values_to_heap();
        m_items.swap(other.m_items);
        m_tree.swap(other.m_tree);
        std::swap(m_names, other.m_names);
        std::swap(m_values, other.m_values);
        std::swap(m_layout, other.m_layout);
    }
    // The names move into a list that every copy from now on shares; the fields read and
    // iterate as before.
    void share_names()
    {
        if (m_tree || m_names || m_items.empty())
            return;
        auto* shared = new SharedNames;
        shared->names.reserve(m_items.size());
        Value* values = allocate_values(m_items.size());
        for (size_t i = 0; i < m_items.size(); ++i) {
            shared->names.push_back(std::move(m_items[i].first));
            new (values + i) Value(std::move(m_items[i].second));
        }
        m_items = {};
        m_names = shared;
        m_values = values;
    }
    // The number of values a copy of these shared-name fields holds, or 0 when the names are
    // not shared.
    size_t shared_names_count() const { return m_names ? m_names->names.size() : 0; }
    // Becomes a copy of the shape's shared-name fields (this must be empty) whose values lie in
    // `storage`, room for shared_names_count() values that its owner keeps and frees after these
    // fields: an override that is not void takes its slot's place. An object's block holds them
    // so, saving the values their own allocation; once the names are no longer shared, or the
    // fields move out, the values go where fields keep them otherwise.
    void place_shared_values(ObjectFields const& shape, void* storage, std::span<Value> overrides)
    {
        size_t count = shape.m_names->names.size();
        auto* values = static_cast<Value*>(storage);
        Value const* from = shape.values();
        for (size_t i = 0; i < count; ++i) {
            if (i < overrides.size() && !overrides[i].is_void())
                new (values + i) Value(std::move(overrides[i]));
            else
                new (values + i) Value(from[i]);
        }
        m_names = shape.m_names;
        m_names->refs.fetch_add(1, std::memory_order_relaxed);
        m_values = reinterpret_cast<Value*>(reinterpret_cast<uintptr_t>(values) | IN_PLACE);
    }
    // Every value in the fields' order, without an iterator's dispatch: the cycle collector's walk.
    template<typename F>
    void for_each_value(F&& f) const
    {
        if (m_tree) {
            for (auto const& item : *m_tree)
                f(item.second);
        } else if (m_names) {
            Value const* values = this->values();
            for (size_t i = 0, count = m_names->names.size(); i < count; ++i)
                f(values[i]);
        } else {
            for (auto const& item : m_items)
                f(item.second);
        }
    }
    // Both share one list of names, so a slot holds the same name in each.
    bool shares_names_with(ObjectFields const& other) const { return m_names && m_names == other.m_names; }

    // The field layout these fields have exactly (a type's declared fields, each at its slot), or
    // 0. Layout numbers are unique in the process and never reused, so a number names one list of
    // names for good; whoever makes fields from a layout sets it, and adding or removing a field
    // drops it.
    uint64_t layout() const { return m_layout; }
    void set_layout(uint64_t layout)
    {
        if (!m_tree)
            m_layout = layout;
    }
    // The field at a slot of the layout the fields have; only while layout() is that layout's.
    Value& at_slot(size_t slot) { return m_names ? values()[slot] : m_items[slot].second; }
    Value const& at_slot(size_t slot) const { return m_names ? values()[slot] : m_items[slot].second; }
    Listed listed() const { return Listed(m_tree ? nullptr : this); }

    iterator lower_bound(std::string_view name) { return m_tree ? iterator(m_tree->lower_bound(name)) : list_begin() + place(name); }
    const_iterator lower_bound(std::string_view name) const { return const_cast<ObjectFields*>(this)->lower_bound(name); }
    iterator find(std::string_view name) { return m_tree ? iterator(m_tree->find(name)) : list_begin() + found(name); }
    const_iterator find(std::string_view name) const { return const_cast<ObjectFields*>(this)->find(name); }
    bool contains(std::string_view name) const { return find(name) != end(); }
    Value& at(std::string_view name) { return const_cast<Value&>(static_cast<ObjectFields const&>(*this).at(name)); }
    Value const& at(std::string_view name) const
    {
        auto it = find(name);
        if (it == end())
            throw std::out_of_range("no such field");
        return it->second;
    }

    template<typename... Args>
    std::pair<iterator, bool> try_emplace(std::string name, Args&&... args)
    {
        if (!m_tree) {
            size_t at = place(name);
            if (at != listed_size() && name_at(at) == name)
                return { list_begin() + at, false };
            if (m_names) {
                // The arguments may refer to a value that owning the names moves.
                Value value(std::forward<Args>(args)...);
                own_names();
                return try_emplace(std::move(name), std::move(value));
            }
            m_layout = 0;
            if (m_items.size() < LISTED_FIELDS) {
                s_moved += m_items.size() - at;
                m_items.emplace(m_items.begin() + ptrdiff_t(at), std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                    std::forward_as_tuple(std::forward<Args>(args)...));
                return { list_begin() + at, true };
            }
            grow_into_tree();
        }
        auto hint = m_tree->lower_bound(name);
        if (hint != m_tree->end() && hint->first == name)
            return { iterator(hint), false };
        return { iterator(m_tree->emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                     std::forward_as_tuple(std::forward<Args>(args)...))),
            true };
    }
    std::pair<iterator, bool> emplace(std::string name, Value value) { return try_emplace(std::move(name), std::move(value)); }
    std::pair<iterator, bool> insert_or_assign(std::string name, Value value)
    {
        auto result = try_emplace(std::move(name));
        result.first->second = std::move(value);
        return result;
    }
    Value& operator[](std::string_view name) { return try_emplace(std::string(name)).first->second; }
    iterator erase(iterator it)
    {
        m_layout = 0;
        if (m_tree)
            return iterator(m_tree->erase(it.m_node));
        size_t at = it.m_mode == Mode::Shared ? size_t(it.m_value - values()) : size_t(it.m_item - m_items.data());
        own_names();
        s_moved += m_items.size() - at - 1;
        m_items.erase(m_items.begin() + ptrdiff_t(at));
        return list_begin() + at;
    }
    size_t erase(std::string_view name)
    {
        auto it = find(name);
        if (it == end())
            return 0;
        erase(it);
        return 1;
    }

    // Fields moved to make room or close a gap on this thread, for tests that check the cost of
    // filling an object stays linear.
    static size_t moves_for_testing() { return s_moved; }

private:
    // Most objects have a handful of fields, which a scan that compares lengths first passes
    // quicker than a search that compares bytes at every step.
    static constexpr size_t SCANNED_FIELDS = 12;
    // Past this many, inserting into the array costs more than a tree's node.
    static constexpr size_t LISTED_FIELDS = 64;

    static inline thread_local size_t s_moved = 0;

    size_t listed_size() const { return m_names ? m_names->names.size() : m_items.size(); }
    std::string const& name_at(size_t at) const { return m_names ? m_names->names[at] : m_items[at].first; }
    iterator list_begin() { return m_names ? iterator(m_names->names.data(), values()) : iterator(m_items.data()); }
    const_iterator list_begin() const { return const_cast<ObjectFields*>(this)->list_begin(); }

    // Shared-name values are made in raw storage, as copies of a shape's, rather than made
    // empty and then assigned.
    static Value* allocate_values(size_t count) { return static_cast<Value*>(::operator new(count * sizeof(Value))); }
    // The low bit of m_values: the values lie in storage their object's block owns.
    static constexpr uintptr_t IN_PLACE = 1;
    bool values_in_place() const { return reinterpret_cast<uintptr_t>(m_values) & IN_PLACE; }
    Value* values() const { return reinterpret_cast<Value*>(reinterpret_cast<uintptr_t>(m_values) & ~IN_PLACE); }
    void move_values_to_heap()
    {
        size_t count = m_names->names.size();
        Value* from = values();
        Value* to = allocate_values(count);
        for (size_t i = 0; i < count; ++i) {
            new (to + i) Value(std::move(from[i]));
            from[i].~Value();
        }
        m_values = to;
    }
    void drop_shared()
    {
        if (!m_names)
            return;
        Value* values = this->values();
        std::destroy_n(values, m_names->names.size());
        if (!values_in_place())
            ::operator delete(values);
        if (m_names->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete m_names;
        m_names = nullptr;
        m_values = nullptr;
    }
    // Back to an array of pairs of its own, before a name is added or removed.
    void own_names()
    {
        if (!m_names)
            return;
        size_t count = m_names->names.size();
        std::vector<value_type> items;
        items.reserve(count + 1);
        Value* values = this->values();
        for (size_t i = 0; i < count; ++i)
            items.emplace_back(m_names->names[i], std::move(values[i]));
        drop_shared();
        m_items = std::move(items);
    }

    void grow_into_tree()
    {
        auto tree = std::make_unique<Tree>();
        for (auto& item : m_items)
            tree->emplace_hint(tree->end(), std::move(item));
        s_moved += m_items.size();
        m_items = {};
        m_tree = std::move(tree);
    }

    size_t found(std::string_view name) const
    {
        size_t count = listed_size();
        if (count <= SCANNED_FIELDS) {
            for (size_t i = 0; i < count; ++i) {
                std::string const& own = name_at(i);
                if (own.size() == name.size() && std::string_view(own) == name)
                    return i;
            }
            return count;
        }
        size_t at = place(name);
        return at != count && name_at(at) == name ? at : count;
    }

    size_t place(std::string_view name) const
    {
        size_t low = 0, high = listed_size();
        while (low < high) {
            size_t mid = (low + high) / 2;
            if (std::string_view(name_at(mid)) < name)
                low = mid + 1;
            else
                high = mid;
        }
        return low;
    }

    std::vector<value_type> m_items;
    std::unique_ptr<Tree> m_tree;
    // Shared names, or null: then the values lie beside them, one per name, and m_items is empty.
    SharedNames const* m_names = nullptr;
    Value* m_values = nullptr;  // tagged with IN_PLACE; read through values()
    uint64_t m_layout = 0;
};

struct ObjectData {
    std::string type_name;
    std::vector<std::string> traits;
    std::vector<std::string> parents;
    ObjectFields fields;
    // Which collection type the type name names (value_items.h), judged once where the object
    // is made: the name never changes after, and every collection member asks.
    uint8_t collection_tag = 0;
};

// The tag that ObjectData keeps for a type name.
uint8_t collection_type_tag(std::string_view type_name);
// The tag of `array` objects, which the element reads compare on every read.
inline constexpr uint8_t ARRAY_COLLECTION_TAG = 3;

// A read/write lock in one word that prefers readers, so a nested read on one thread never
// waits behind a writer (value.cpp).
class ObjectLock {
public:
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();
    void lock();
    void unlock();
    // A writer of an object local to its thread marks the word without a read-modify-write
    // (nobody else reads it) and puts back what it found.
    uint32_t mark_local_writer()
    {
        uint32_t before = m_state.load(std::memory_order_relaxed);
        m_state.store(before | WRITER, std::memory_order_relaxed);
        return before;
    }
    void restore_local(uint32_t before) { m_state.store(before, std::memory_order_relaxed); }
    bool has_writer() const { return writer_in(m_state.load(std::memory_order_relaxed)); }
    static bool writer_in(uint32_t word) { return word & WRITER; }

private:
    static constexpr uint32_t WRITER = 1u << 31;
    static constexpr uint32_t WAITING = 1u << 30;
    static constexpr uint32_t READERS = WAITING - 1;

    void lock_shared_slow();
    void lock_slow();
    void sleep_while(uint32_t seen);

    std::atomic<uint32_t> m_state { 0 };
};

// The part of an array's box that readers see inline; value.cpp's ArrayBox holds the rest.
struct ArrayBoxItems : RcHeader {
    ValueList items;
    // Spent (void) slots before the first item (value.cpp).
    std::atomic<uint32_t> gap { 0 };
};

[[gnu::always_inline]] inline size_t Value::array_size() const
{
    auto const* box = static_cast<ArrayBoxItems const*>(m.box);
    return box->items.size() - box->gap.load(std::memory_order_relaxed);
}

[[gnu::always_inline]] inline std::span<Value const> Value::array_view() const
{
    auto const* box = static_cast<ArrayBoxItems const*>(m.box);
    return std::span<Value const>(box->items).subspan(box->gap.load(std::memory_order_relaxed));
}

struct ObjectBlock : RcHeader {
    ObjectLock lock;
    std::atomic<bool> poisoned { false };
    bool placed = false; // in its group's memory, which frees it with the group
    uint16_t group = 0;  // cycles_bulk.h; both in room the alignment leaves
    ObjectData data;
    // A block may be made longer, to hold its fields' values after it (make_shaped): it goes
    // back whole, whatever its size.
    static void operator delete(void* block) { ::operator delete(block); }
};
static_assert(sizeof(ObjectBlock) % alignof(Value) == 0);

inline ObjectBlock* Value::object_block() const { return static_cast<ObjectBlock*>(const_cast<RcHeader*>(m.box)); }
inline ObjectData& ObjectValue::data() const { return m_block->data; }

[[gnu::always_inline]] inline ObjectData* Value::unguarded_object_data(bool writes) const
{
    ObjectBlock* block = object_block();
    if (block->published() || block->poisoned.load(std::memory_order_relaxed) || (writes && block->group)) [[unlikely]]
        return nullptr;
    return &block->data;
}

inline ObjectValue::ReadGuard::ReadGuard(ObjectValue const& object) : block(object.m_block), locked(block->published())
{
    if (locked || block->poisoned.load(std::memory_order_relaxed)) [[unlikely]]
        enter_slow();
}

inline ObjectValue::ReadGuard::~ReadGuard()
{
    if (locked) [[unlikely]]
        leave_locked();
}

inline ObjectValue::WriteGuard::WriteGuard(ObjectValue const& object) : block(object.m_block)
{
    if (block->published() || block->group || block->poisoned.load(std::memory_order_relaxed)) [[unlikely]] {
        enter_slow();
        return;
    }
    local_before = block->lock.mark_local_writer();
}

inline ObjectValue::WriteGuard::~WriteGuard()
{
    if (finished && !block->published()) [[likely]] {
        block->lock.restore_local(local_before);
        return;
    }
    leave_slow();
}

template<typename F>
auto ObjectValue::with_type_name(F&& f) const
{
    ReadGuard guard(*this);
    return f(std::string_view(data().type_name));
}

template<typename F>
auto ObjectValue::with_field(std::string_view name, F&& f) const
{
    ReadGuard guard(*this);
    auto const& fields = data().fields;
    auto it = fields.find(name);
    return f(it == fields.end() ? static_cast<Value const*>(nullptr) : &it->second);
}

template<typename F>
auto ObjectValue::with_field_mut(std::string_view name, F&& f) const
{
    return with_data_mut([&](ObjectData& data) {
        auto it = data.fields.find(name);
        return f(it == data.fields.end() ? static_cast<Value*>(nullptr) : &it->second);
    });
}

template<typename F>
auto ObjectValue::with_data(F&& f) const
{
    ReadGuard guard(*this);
    return f(static_cast<ObjectData const&>(data()));
}

template<typename F>
auto ObjectValue::with_data_mut(F&& f) const
{
    WriteGuard guard(*this);
    if constexpr (std::is_void_v<decltype(f(data()))>) {
        f(data());
        guard.finished = true;
    } else {
        auto answer = f(data());
        guard.finished = true;
        return answer;
    }
}


// ==== Coercions ====
// None of them fails: a value that does not read as a number gives the empty result.

std::optional<i128> as_integer(Value const&);
std::optional<BigInt> as_bigint(Value const&);
std::optional<double> as_decimal(Value const&);
std::optional<BigInt> as_integer_bigint(Value const&);
inline Value integer_bigint(BigInt n) { return Value::integer(std::move(n)); }

// The text rules behind the coercions; each trims Unicode white space first.
std::optional<i128> integer_from_text(std::string_view);     // [+-]digits, within 128 bits
std::optional<BigInt> bigint_from_text(std::string_view);    // [-][+]digits with '_' separators
std::optional<double> decimal_from_text(std::string_view);   // decimal, exponent, inf, infinity, nan
// Truncates toward zero, saturating at the 128-bit limits; NaN gives 0.
i128 decimal_to_i128(double);

// ==== Text ====

std::string render(Value const&);
void render_into(std::string& out, Value const&);
// Renders of collections and objects on this thread, for tests that a member answers without one.
size_t compound_renders();
std::string render_values(ValueList const&);                 // joined by ", "
std::string render_values_join(ValueList const&, std::string_view separator);
// Texts and the separator between them, joined into `out` (empty before); false, with `out` still
// empty, where a value is not a text or the result would pass the size bound.
bool join_texts(std::span<Value const> values, std::string_view separator, std::string& out);
std::string decimal_text(double);                             // the rendering of a decimal
void append_decimal_text(std::string& out, double);
std::string decimal_debug_text(double);                       // the debug form's payload of a decimal
void append_i128(std::string& out, i128);
std::string i128_text(i128);

// ==== Unicode helpers ====

bool is_white_space(char32_t);                                // the White_Space property
std::string_view trim_white_space(std::string_view);
struct Utf8Char {
    char32_t code_point;  // U+FFFD when not valid
    size_t length;        // the sequence, or the maximal invalid subpart (the Unicode recommendation)
    bool valid;
};
// `i` must lie before the end.
Utf8Char decode_utf8(std::string_view bytes, size_t i);
void append_utf8(std::string& out, char32_t code_point);
// Appends the bytes decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}
