// Writing and reading the value graph.
#include "runtime/objects/value_graph.h"

#include "value.h"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace tanvo::value_graph {

namespace {

// Written under `__tanvo_serialized` and compared by Reader::read before anything else of the
// graph is used, so changing it makes graphs written before the change unreadable.
constexpr std::string_view MARKER = "value_graph";

// Both directions refuse a node only when its depth is greater than MAX_DEPTH. The root counts as
// depth 1, so exactly MAX_DEPTH levels still pass.
TanvoError too_deep(std::string_view operation)
{
    return TanvoError(fmt::format("{} value nests deeper than {} levels", operation, MAX_DEPTH));
}

Value text(std::string_view s) { return Value::string(std::string(s)); }

// Every node is a map whose `kind` entry selects its reader. Callers add the other entries with
// emplace, which keeps an existing key, so no payload can replace `kind`.
ValueMap node(std::string_view kind)
{
    ValueMap m;
    m.emplace("kind", text(kind));
    return m;
}

Value node_with(std::string_view kind, std::string_view key, Value value)
{
    ValueMap m = node(kind);
    m.emplace(std::string(key), std::move(value));
    return Value::map(std::move(m));
}

Value object_ref_node(uint64_t id) { return node_with("object_ref", "id", Value::small_integer(id)); }

Value strings_array(std::vector<std::string> const& list)
{
    ValueList items;
    items.reserve(list.size());
    for (auto const& s : list)
        items.push_back(text(s));
    return Value::array(std::move(items));
}

// Local and UTC zones are written by name alone; only an offset zone adds its seconds and, when it
// has one, its label. read_zone takes the same three names back.
Value date_node(DateValue const& date)
{
    ValueMap m = node("date");
    m.emplace("value", Value::small_integer(date.timestamp));
    auto const& zone = date.timezone;
    switch (zone.kind) {
    case DateTimeZone::Kind::Local: m.emplace("timezone", text("local")); break;
    case DateTimeZone::Kind::Utc: m.emplace("timezone", text("utc")); break;
    case DateTimeZone::Kind::Offset:
        m.emplace("timezone", text("offset"));
        m.emplace("offset", Value::small_integer(zone.seconds));
        if (zone.label)
            m.emplace("label", text(*zone.label));
        break;
    }
    return Value::map(std::move(m));
}

// The total is a big integer and is written as decimal text, which holds any length. The calendar
// parts are plain integers, and read_duration takes a missing one as 0.
Value duration_node(DurationValue const& duration)
{
    ValueMap m = node("duration");
    m.emplace("value", text(duration.seconds.to_string()));
    auto const& p = duration.parts;
    m.emplace("years", Value::small_integer(p.years));
    m.emplace("months", Value::small_integer(p.months));
    m.emplace("weeks", Value::small_integer(p.weeks));
    m.emplace("days", Value::small_integer(p.days));
    m.emplace("hours", Value::small_integer(p.hours));
    m.emplace("minutes", Value::small_integer(p.minutes));
    m.emplace("seconds", Value::small_integer(p.seconds));
    return Value::map(std::move(m));
}

Value bytes_node(std::string const& bytes)
{
    ValueList items;
    items.reserve(bytes.size());
    // The unsigned type matters: where plain char is signed, byte 0xFF would be written as -1,
    // which read_bytes refuses as outside 0 to 255.
    for (unsigned char byte : bytes)
        items.push_back(Value::small_integer(byte));
    return node_with("bytes", "value", Value::array(std::move(items)));
}

// ==== Writing ====

// Walks the value with an explicit stack, so that long chains of objects and deep containers
// never recurse on the machine stack. Objects are numbered when first reached, depth first,
// and their entries are appended once their fields are done.
class Writer {
public:
    // Meant for one call per Writer: the numbering carries on from earlier calls, while the object
    // table is moved out into the result.
    Result<Value> write(Value const& root);

private:
    enum class FrameKind : uint8_t { Array, Map, Object };
    struct Frame {
        FrameKind kind {};
        // The frame owns the value it walks, and `next_entry` points into that value's map, so
        // `source` must not be replaced while the walk goes on.
        Value source;            // the array or map walked; for an object, a copy of its fields
        size_t depth = 0;        // node depth of the container; 0 for an object's fields
        // Empty and ignored when the parent is an array, where the order of delivery alone gives
        // the place.
        std::string key;         // where the finished node goes in a parent map
        // Counts through array frames only; map and object frames advance `next_entry` instead.
        size_t index = 0;
        ValueMap::const_iterator next_entry;
        // Finished child nodes gather here for an array, and in `entries` for a map or an object's
        // fields.
        ValueList items;
        ValueMap entries;
        ValueMap object_entry;   // everything of an object's entry but its fields
    };

    Result<std::optional<Value>> visit(Value const& value, size_t depth, std::string key);
    Value visit_object(ObjectValue object);
    void push(FrameKind kind, Value source, size_t depth, std::string key, ValueMap object_entry = {});
    void deliver(Frame& parent, std::string key, Value node);
    std::optional<Value> finish(Frame& frame);

    std::vector<Frame> m_frames;
    // Entries stand in the order the objects are finished, not in number order: if object 0 has a
    // field holding object 1, entry 1 is appended first. The reader goes by `id`, so the order
    // carries no meaning.
    ValueList m_objects;
    std::unordered_map<void const*, uint64_t> m_numbers;
    // Holds every numbered object, so that no address in m_numbers is freed and reused by
    // another object while the write goes on.
    std::vector<ObjectValue> m_reached;
};

// Each turn takes one child from the top frame, or finishes that frame when it has none left. For
// `[1, [2]]` the outer frame receives the node of 1, the inner array gets a frame of its own,
// receives 2, finishes, and its node goes to the outer frame, which then finishes as the root.
Result<Value> Writer::write(Value const& root)
{
    // Starts at depth 1, as Reader::read does, so both sides count levels alike. A leaf or an
    // object gives its node at once; an array or map leaves this empty until its frame finishes.
    std::optional<Value> root_node = TRY(visit(root, 1, {}));
    while (!m_frames.empty()) {
        size_t parent = m_frames.size() - 1;
        Frame& frame = m_frames.back();
        // Copies, not references into the frame: visit() may grow m_frames and move the frame they
        // came from.
        Value child;
        std::string key;
        // An array with no items left fails this test and the next one too, since the next
        // excludes arrays, and so ends in the finishing branch. Objects take the map branch
        // because their source is a map of fields.
        if (frame.kind == FrameKind::Array && frame.index < frame.source.array_items().size()) {
            child = frame.source.array_items()[frame.index++];
        } else if (frame.kind != FrameKind::Array && frame.next_entry != frame.source.map_entries().end()) {
            key = frame.next_entry->first;
            child = frame.next_entry->second;
            ++frame.next_entry;
        } else {
            // Finishing moves the collected children out of the frame, and the key is taken as
            // well before pop_back() destroys it.
            std::optional<Value> done = finish(frame);
            std::string slot = std::move(frame.key);
            m_frames.pop_back();
            // An object frame yields no node: visit_object already handed out its reference, and
            // finishing only adds the table entry.
            if (!done)
                continue;
            // With no frame left, the finished container was the root itself. An object root never
            // comes here, as its reference was stored by the first visit.
            if (m_frames.empty())
                root_node = std::move(done);
            else
                deliver(m_frames.back(), std::move(slot), std::move(*done));
            continue;
        }
        // visit() may push a frame, which moves the frames; only the index stays valid.
        std::optional<Value> ready = TRY(visit(child, frame.depth + 1, key));
        // This must be the saved index and not back(): a newly met object both returns its
        // reference and pushes a frame, so back() would be that object's own frame and the
        // reference would land among its own fields.
        if (ready)
            deliver(m_frames[parent], std::move(key), std::move(*ready));
    }

    // By now root_node is set on every path: by the first visit for leaves and objects, or by the
    // last finished frame for arrays and maps.
    ValueMap graph;
    graph.emplace("__tanvo_serialized", text(MARKER));
    graph.emplace("objects", Value::array(std::move(m_objects)));
    graph.emplace("root", std::move(*root_node));
    // Reader::read accepts exactly 1, so a change of the node format has to change both places.
    graph.emplace("version", Value::small_integer(1));
    return Value::map(std::move(graph));
}

// The node of a value when it is ready at once; nothing when a container frame was pushed
// and will deliver the node when it is finished.
Result<std::optional<Value>> Writer::visit(Value const& value, size_t depth, std::string key)
{
    // Leaves are counted too: a plain integer inside MAX_DEPTH nested arrays sits at MAX_DEPTH + 1
    // and fails the whole write.
    if (depth > MAX_DEPTH)
        return too_deep("object_serialize");
    switch (value.kind()) {
    case ValueKind::Null: return Value::map(node("null"));
    case ValueKind::Bool: return node_with("bool", "value", value);
    // Small and big integers share one kind and are both written as decimal text, so a graph does
    // not show which representation the value had.
    case ValueKind::SmallInteger: return node_with("integer", "value", Value::string(i128_text(value.small_integer())));
    case ValueKind::Integer: return node_with("integer", "value", Value::string(value.big_integer().to_string()));
    case ValueKind::Decimal:
        // read_decimal refuses infinities and NaN, so such a value is stopped here instead of
        // giving a graph that cannot be read back.
        if (!std::isfinite(value.decimal()))
            return TanvoError("object_serialize cannot serialize non-finite decimal");
        return node_with("decimal", "value", value);
    case ValueKind::Date: return date_node(value.date());
    case ValueKind::Duration: return duration_node(value.duration());
    case ValueKind::String: return node_with("string", "value", value);
    case ValueKind::Bytes: return bytes_node(value.text());
    case ValueKind::Tag: return node_with("tag", "value", text(value.text()));
    case ValueKind::Array:
        push(FrameKind::Array, value, depth, std::move(key));
        return std::optional<Value>();
    case ValueKind::Map:
        push(FrameKind::Map, value, depth, std::move(key));
        return std::optional<Value>();
    case ValueKind::Object: return visit_object(value.object());
    // These kinds have no node form, and one of them anywhere in the value fails the whole write.
    // They are listed without a default label, so that a compiler can warn when a new kind is left
    // out.
    case ValueKind::Void:
    case ValueKind::Capture:
    case ValueKind::Continuation:
    case ValueKind::Regexp:
    case ValueKind::EachHandler: break;
    }
    return TanvoError(std::string("object_serialize is not defined for ").append(value.type_name()));
}

// Returns a reference node in either case; the object's contents go to the `objects` table through
// a frame of their own. Shared objects are thus written once.
Value Writer::visit_object(ObjectValue object)
{
    // The number is recorded before the fields are walked, which is what ends cycles: an object 0
    // holding itself is met again, found here, and written as a reference to 0. m_reached grows by
    // one per new object, so the numbers run 0, 1, 2 without gaps.
    auto [it, first_time] = m_numbers.try_emplace(object.identity(), m_reached.size());
    if (!first_time)
        return object_ref_node(it->second);
    uint64_t number = m_reached.size();
    // One short read lock; nodes are made after it is released, so a cycle never meets it.
    auto [fields, entry] = object.with_data([number](ObjectData const& data) {
        ValueMap entry;
        entry.emplace("id", Value::small_integer(number));
        entry.emplace("type", text(data.type_name));
        entry.emplace("traits", strings_array(data.traits));
        entry.emplace("parents", strings_array(data.parents));
        // Secrets never reach a serialized form; other hidden fields (links, handles) must.
        ValueMap fields = data.fields;
        // erase returns the iterator after the removed entry, so the loop steps forward itself
        // only when it keeps one. Only the copy is changed; the live object keeps its secret
        // fields.
        for (auto it = fields.begin(); it != fields.end();)
            it = it->first.starts_with(SECRET_FIELD_PREFIX) ? fields.erase(it) : std::next(it);
        return std::pair(Value::map(std::move(fields)), std::move(entry));
    });
    m_reached.push_back(std::move(object));
    // Depth 0 puts the fields at depth 1 wherever the object was met, as fill_objects reads them.
    // A long chain of objects therefore never reaches MAX_DEPTH, while containers nested within
    // one field still count. The key stays empty because the reference is delivered separately.
    push(FrameKind::Object, std::move(fields), 0, {}, std::move(entry));
    return object_ref_node(number);
}

// May reallocate m_frames, so a Frame reference held by the caller is not to be used after this
// call.
void Writer::push(FrameKind kind, Value source, size_t depth, std::string key, ValueMap object_entry)
{
    Frame frame;
    frame.kind = kind;
    frame.source = std::move(source);
    frame.depth = depth;
    frame.key = std::move(key);
    // The iterator is taken from the frame's own source, after the move into it. For an object the
    // source is the filtered map of fields, so it is walked like any map.
    if (kind == FrameKind::Array)
        frame.items.reserve(frame.source.array_items().size());
    else
        frame.next_entry = frame.source.map_entries().begin();
    frame.object_entry = std::move(object_entry);
    m_frames.push_back(std::move(frame));
}

// Children come in the order their container is walked, each finished before its next sibling is
// started. Array items can therefore just be appended, and the end of the map is the fitting hint
// for the next key.
void Writer::deliver(Frame& parent, std::string key, Value node)
{
    if (parent.kind == FrameKind::Array)
        parent.items.push_back(std::move(node));
    else
        parent.entries.emplace_hint(parent.entries.end(), std::move(key), std::move(node));
}

// Empties the frame it is given, so it may be called once per frame, just before the pop.
std::optional<Value> Writer::finish(Frame& frame)
{
    switch (frame.kind) {
    case FrameKind::Array: return node_with("array", "items", Value::array(std::move(frame.items)));
    case FrameKind::Map: return node_with("map", "entries", Value::map(std::move(frame.entries)));
    case FrameKind::Object:
        frame.object_entry.emplace("fields", Value::map(std::move(frame.entries)));
        m_objects.push_back(Value::map(std::move(frame.object_entry)));
        return std::nullopt;
    }
    return std::nullopt;
}

// ==== Reading ====

TanvoError fail(std::string message) { return TanvoError(std::move(message)); }

// The pointer leads into the map and holds only as long as the map does. Null stands for a missing
// key, and the helpers below accept it, so a look-up can be passed straight to them.
Value const* find(ValueMap const& map, std::string_view key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

bool is_string(Value const* value) { return value && value->is(ValueKind::String); }

// The range is checked before the cast, as an id of -1 would otherwise wrap to
// 18446744073709551615 and could match another entry.
std::optional<uint64_t> object_number(Value const* value)
{
    auto n = value ? as_integer(*value) : std::nullopt;
    if (!n || *n < 0 || *n > i128(std::numeric_limits<uint64_t>::max()))
        return std::nullopt;
    return static_cast<uint64_t>(*n);
}

// Out of range gives none instead of a wrapped number, unlike the parts in read_duration, which
// keep their low 64 bits.
std::optional<int64_t> as_int64(Value const* value)
{
    auto n = value ? as_integer(*value) : std::nullopt;
    if (!n || *n < std::numeric_limits<int64_t>::min() || *n > std::numeric_limits<int64_t>::max())
        return std::nullopt;
    return static_cast<int64_t>(*n);
}

// An optional sign, then decimal digits of any length; underscores after the first digit are skipped.
std::optional<BigInt> parse_integer_text(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A digit must come directly after the sign, so an empty text, `-`, `+-1` and `_1` are all
    // refused.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (c == '_')
            continue;
        if (c < '0' || c > '9')
            return std::nullopt;
        digits.push_back(c);
    }
    // Only bare digits reach the parser, and the sign is applied afterwards: `-1_000` is parsed as
    // 1000 and then negated.
    auto n = BigInt::parse(digits);
    if (n && negative)
        *n = -*n;
    return n;
}

// A missing key gives an empty list, so `traits` and `parents` are optional in an entry; one that
// is present must be an array holding nothing but strings.
Result<std::vector<std::string>> name_list(ValueMap const& entry, std::string_view key)
{
    std::vector<std::string> names;
    Value const* list = find(entry, key);
    if (!list)
        return names;
    if (!list->is(ValueKind::Array))
        return fail(fmt::format("object_deserialize `{}` must be an array", key));
    names.reserve(list->array_items().size());
    for (auto const& item : list->array_items()) {
        if (!item.is(ValueKind::String))
            return fail(fmt::format("object_deserialize `{}` entries must be strings", key));
        names.push_back(item.text());
    }
    return names;
}

// ---- leaf nodes ----

Result<Value> read_null(ValueMap const&) { return Value::null(); }

Result<Value> read_bool(ValueMap const& node)
{
    Value const* value = find(node, "value");
    if (!value || !value->is(ValueKind::Bool))
        return fail("object_deserialize bool node missing value");
    return *value;
}

// The value has to be text, the form both integer kinds are written in; a node holding a number
// directly is refused.
Result<Value> read_integer(ValueMap const& node)
{
    Value const* value = find(node, "value");
    if (!is_string(value))
        return fail("object_deserialize integer node missing value");
    auto n = parse_integer_text(value->text());
    if (!n)
        return fail("object_deserialize invalid integer value");
    return integer_bigint(std::move(*n));
}

Result<Value> read_decimal(ValueMap const& node)
{
    Value const* value = find(node, "value");
    if (value && value->is(ValueKind::Decimal) && std::isfinite(value->decimal()))
        return *value;
    // An integer is accepted as well and converted, so 3 reads as the decimal 3.0. A non-finite
    // decimal passes neither test and ends in the error below.
    if (value && value->is_integer()) {
        auto d = as_decimal(*value);
        if (!d)
            return fail("object_deserialize invalid decimal value");
        return Value::decimal(*d);
    }
    return fail("object_deserialize decimal node missing value");
}

// Never fails: a zone entry that is missing, not a string or of an unknown name is read as local
// time.
DateTimeZone read_zone(ValueMap const& node)
{
    Value const* zone = find(node, "timezone");
    if (!is_string(zone))
        return DateTimeZone::local();
    if (zone->text() == "utc")
        return DateTimeZone::utc();
    if (zone->text() != "offset")
        return DateTimeZone::local();
    auto seconds = as_int64(find(node, "offset"));
    // An offset that is missing, outside 64 bits or 0 becomes UTC, and its label is not looked at.
    // An offset zone of 0 seconds therefore comes back as UTC.
    if (!seconds || *seconds == 0)
        return DateTimeZone::utc();
    Value const* label = find(node, "label");
    return DateTimeZone::offset(*seconds, is_string(label) ? std::optional(label->text()) : std::nullopt);
}

Result<Value> read_date(ValueMap const& node)
{
    auto timestamp = as_int64(find(node, "value"));
    if (!timestamp)
        return fail("object_deserialize date node missing value");
    return Value::date(DateValue { *timestamp, read_zone(node), std::nullopt });
}

// Only the total in `value` is required, and it may be of any length.
Result<Value> read_duration(ValueMap const& node)
{
    Value const* value = find(node, "value");
    if (!is_string(value))
        return fail("object_deserialize duration node missing value");
    auto seconds = parse_integer_text(value->text());
    if (!seconds)
        return fail("object_deserialize invalid duration value");
    // A part keeps the low 64 bits of its integer, as a wrapping conversion gives them.
    auto part = [&](std::string_view key) -> int64_t {
        Value const* v = find(node, key);
        auto n = v ? as_integer(*v) : std::nullopt;
        // An integer of 2^64 + 5 gives 5; a part that is missing or not an integer gives 0 without
        // an error.
        return n ? static_cast<int64_t>(*n) : 0;
    };
    // The parts are matched by position, so this order has to follow the member order of
    // DurationParts.
    DurationParts parts { part("years"), part("months"), part("weeks"), part("days"), part("hours"),
        part("minutes"), part("seconds") };
    return Value::duration(DurationValue { std::move(*seconds), parts, std::nullopt, std::nullopt });
}

Result<Value> read_string(ValueMap const& node)
{
    Value const* value = find(node, "value");
    if (!is_string(value))
        return fail("object_deserialize string node missing value");
    return *value;
}

Result<Value> read_bytes(ValueMap const& node)
{
    Value const* value = find(node, "value");
    if (!value || !value->is(ValueKind::Array))
        return fail("object_deserialize bytes node missing value");
    std::string bytes;
    bytes.reserve(value->array_items().size());
    for (auto const& item : value->array_items()) {
        auto n = as_integer(item);
        if (!n)
            return fail("object_deserialize bytes entries must be integers");
        // Checked before the narrowing cast, which would otherwise turn 256 into the byte 0.
        if (*n < 0 || *n > 255)
            return fail("object_deserialize bytes entry outside byte range");
        bytes.push_back(static_cast<char>(*n));
    }
    return Value::bytes(std::move(bytes));
}

Result<Value> read_tag(ValueMap const& node)
{
    Value const* value = find(node, "value");
    if (!is_string(value))
        return fail("object_deserialize tag node missing value");
    return Value::tag(value->text());
}

// Leaf readers take no depth because they never read a child node; array and map nodes are handled
// in read_node for that reason.
struct LeafKind {
    std::string_view name;
    Result<Value> (*read)(ValueMap const& node);
};

// The names must equal those the Writer passes to node() and node_with(). A new leaf kind needs a
// case in Writer::visit and a row here.
constexpr LeafKind LEAF_KINDS[] = {
    { "null", read_null },
    { "bool", read_bool },
    { "integer", read_integer },
    { "decimal", read_decimal },
    { "date", read_date },
    { "duration", read_duration },
    { "string", read_string },
    { "bytes", read_bytes },
    { "tag", read_tag },
};

// ---- the graph ----

class Reader {
public:
    ~Reader();
    Result<Value> read(Value const& graph);

private:
    // Makes every object without fields before fill_objects reads the first field, so a reference
    // may point to a later entry, or back to its own, and still be resolved.
    Result<void> create_objects(ValueList const& entries);
    Result<void> fill_objects(ValueList const& entries);
    Result<Value> read_node(Value const& node, size_t depth);
    Result<Value> read_array(ValueMap const& node, size_t depth);
    Result<Value> read_map(ValueMap const& node, size_t depth);
    Result<Value> read_object_ref(ValueMap const& node);
    void empty_unreached(Value const& result);

    std::unordered_map<uint64_t, ObjectValue> m_objects;
    // Set only at the very end of a successful read. Each earlier return leaves it false, and the
    // destructor then empties the objects.
    bool m_done = false;
};

// On a failed read the objects made so far may refer to each other in cycles, which would
// keep them alive for ever; emptying them breaks every cycle before they are dropped.
Reader::~Reader()
{
    if (m_done)
        return;
    for (auto& [number, object] : m_objects)
        object.clear_fields();
}

Result<Value> Reader::read(Value const& graph)
{
    if (!graph.is(ValueKind::Map))
        return fail("object_deserialize requires a serialized map");
    auto const& top = graph.map_entries();
    Value const* marker = find(top, "__tanvo_serialized");
    if (!is_string(marker) || marker->text() != MARKER)
        return fail("object_deserialize requires a Tanvo value graph");
    Value const* version = find(top, "version");
    // A version that is not an integer gives none, which compares unequal to 1 and is refused the
    // same way.
    if (!version || as_integer(*version) != i128(1))
        return fail("object_deserialize unsupported value graph version");
    Value const* objects = find(top, "objects");
    if (!objects || !objects->is(ValueKind::Array))
        return fail("object_deserialize requires an objects table");
    // The order is fixed: fill_objects uses the ids checked here, and the root is read last
    // because it may refer to any object in the table.
    TRY(create_objects(objects->array_items()));
    TRY(fill_objects(objects->array_items()));
    Value const* root = find(top, "root");
    if (!root)
        return fail("object_deserialize missing root");
    Value result = TRY(read_node(*root, 1));
    empty_unreached(result);
    m_done = true;
    return result;
}

// Entries that the root does not reach are dropped with the table, and one that refers to
// itself would live for ever: empty them. Nothing reached refers to them, or they were reached.
void Reader::empty_unreached(Value const& result)
{
    std::unordered_set<void const*> reached;
    std::vector<Value> pending { result };
    while (!pending.empty()) {
        // Taken out of the stack before anything is pushed, since a push may move the stack's
        // storage.
        Value value = std::move(pending.back());
        pending.pop_back();
        if (value.is(ValueKind::Array)) {
            pending.insert(pending.end(), value.array_items().begin(), value.array_items().end());
        } else if (value.is(ValueKind::Map)) {
            for (auto const& [key, item] : value.map_entries())
                pending.push_back(item);
        } else if (value.is(ValueKind::Object) && reached.insert(value.object().identity()).second) {
            for (auto& [name, field] : value.object().field_pairs())
                pending.push_back(std::move(field));
        }
    }
    // Two entries that refer only to each other are the typical case: neither is in `reached`, and
    // clearing their fields lets both go when the table does.
    for (auto& [number, object] : m_objects)
        if (!reached.contains(object.identity()))
            object.clear_fields();
}

Result<void> Reader::create_objects(ValueList const& entries)
{
    for (auto const& entry_value : entries) {
        if (!entry_value.is(ValueKind::Map))
            return fail("object_deserialize object entry must be a map");
        auto const& entry = entry_value.map_entries();
        auto number = object_number(find(entry, "id"));
        if (!number)
            return fail("object_deserialize object entry missing id");
        // Without this check emplace would keep the first object and ignore the second, and
        // fill_objects would then put the fields of both entries into one object.
        if (m_objects.contains(*number))
            return fail("object_deserialize encountered duplicate object id");
        Value const* type = find(entry, "type");
        auto traits = TRY(name_list(entry, "traits"));
        auto parents = TRY(name_list(entry, "parents"));
        // A type that is missing or not a string is no error; the object is made with an empty
        // type name.
        m_objects.emplace(*number,
            ObjectValue::make(is_string(type) ? type->text() : std::string(), std::move(traits), std::move(parents)));
    }
    return {};
}

// Must run after create_objects on the same list: that pass has refused entries that are not maps
// or lack a valid id, which is why the entry, its number and its object are used here without a
// check.
Result<void> Reader::fill_objects(ValueList const& entries)
{
    for (auto const& entry_value : entries) {
        auto const& entry = entry_value.map_entries();
        ObjectValue const& object = m_objects.at(*object_number(find(entry, "id")));
        Value const* fields = find(entry, "fields");
        if (!fields || !fields->is(ValueKind::Map))
            return fail("object_deserialize object entry missing fields");
        // Read first: a TRY among the arguments could leave the copied name unfreed.
        for (auto const& [name, field_node] : fields->map_entries()) {
            // Each field starts again at depth 1, matching the writer, so what the Writer accepted
            // does not exceed the limit here.
            auto value = TRY(read_node(field_node, 1));
            object.insert_field(name, std::move(value));
        }
    }
    return {};
}

// Reading recurses through read_array and read_map, so the depth check also bounds the use of the
// machine stack. Object references are looked up, not followed, and add no recursion.
Result<Value> Reader::read_node(Value const& node_value, size_t depth)
{
    if (depth > MAX_DEPTH)
        return too_deep("object_deserialize");
    if (!node_value.is(ValueKind::Map))
        return fail("object_deserialize node must be a map");
    auto const& node = node_value.map_entries();
    Value const* kind = find(node, "kind");
    if (!is_string(kind))
        return fail("object_deserialize node missing kind");
    std::string_view name = kind->text();
    for (auto const& leaf : LEAF_KINDS) {
        if (leaf.name == name)
            return leaf.read(node);
    }
    if (name == "array")
        return read_array(node, depth);
    if (name == "map")
        return read_map(node, depth);
    if (name == "object_ref")
        return read_object_ref(node);
    return fail(fmt::format("object_deserialize unknown node kind `{}`", name));
}

Result<Value> Reader::read_array(ValueMap const& node, size_t depth)
{
    Value const* items = find(node, "items");
    if (!items || !items->is(ValueKind::Array))
        return fail("object_deserialize array node missing items");
    ValueList result;
    result.reserve(items->array_items().size());
    for (auto const& item : items->array_items())
        result.push_back(TRY(read_node(item, depth + 1)));
    return Value::array(std::move(result));
}

// The keys arrive in the order of a map of the same type, so the end is the right hint for each
// insertion.
Result<Value> Reader::read_map(ValueMap const& node, size_t depth)
{
    Value const* entries = find(node, "entries");
    if (!entries || !entries->is(ValueKind::Map))
        return fail("object_deserialize map node missing entries");
    ValueMap result;
    for (auto const& [key, entry] : entries->map_entries())
        result.emplace_hint(result.end(), key, TRY(read_node(entry, depth + 1)));
    return Value::map(std::move(result));
}

// Hands out the object from the table itself, so two references with the same id give one shared
// object, as it was before writing. The object may still lack some or all of its fields while
// fill_objects is running.
Result<Value> Reader::read_object_ref(ValueMap const& node)
{
    auto number = object_number(find(node, "id"));
    if (!number)
        return fail("object_deserialize object ref missing id");
    auto it = m_objects.find(*number);
    if (it == m_objects.end())
        return fail("object_deserialize unknown object id");
    return Value::object(it->second);
}

}

// Each call gets a fresh Writer, so object numbers start at 0 in every graph.
Result<Value> serialize(Value const& value) { return Writer().write(value); }

// The Reader is destroyed when the statement ends, after the result is made; on success its
// destructor leaves the objects as they are.
Result<Value> deserialize(Value const& graph) { return Reader().read(graph); }

}
