// The value-graph reader over maps built from the fuzz bytes. A graph it accepts must write back
// and read back again, and the second writing must equal the first.
#include "bigint.h"
#include "runtime/objects/value_graph.h"
#include "value.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using namespace tanvo;

namespace {

// The words the reader looks for, so that most inputs get past the first checks.
constexpr std::string_view WORDS[] = {
    "__tanvo_serialized", "value_graph", "version", "root", "objects", "kind", "value", "id", "type",
    "traits", "parents", "fields", "items", "entries", "null", "bool", "integer", "decimal", "date",
    "duration", "string", "bytes", "tag", "array", "map", "object_ref", "timezone", "local", "utc",
    "offset", "label", "years", "months", "weeks", "days", "hours", "minutes", "seconds", "0", "1",
    "-1", "255", "256", "+1_000", "18446744073709551615", "170141183460469231731687303715884105728",
};

// Turns the fuzz bytes into values in one forward pass. The same bytes give the same value, and
// bytes that run out read as zeros, so a short input still yields a complete value.
class Decoder {
public:
    Decoder(uint8_t const* data, size_t size) : m_data(data), m_size(size) {}

    bool done() const { return m_at >= m_size; }

    // At the end it returns 0 without moving m_at.
    uint8_t byte() { return done() ? 0 : m_data[m_at++]; }

    uint64_t word()
    {
        // The first byte read becomes the highest: a single remaining byte 01 gives
        // 0x0100000000000000, the rest being filled with zeros.
        uint64_t n = 0;
        for (int i = 0; i < 8; ++i)
            n = n << 8 | byte();
        return n;
    }

    std::string text()
    {
        // Values below 200 choose from WORDS, the others take raw bytes. For example 50 % 46 = 4
        // gives "objects", and the 0 read after the end gives "__tanvo_serialized".
        uint8_t choice = byte();
        if (choice < 200)
            return std::string(WORDS[choice % std::size(WORDS)]);
        size_t length = std::min<size_t>(byte() % 32, m_size - std::min(m_at, m_size));
        std::string raw(reinterpret_cast<char const*>(m_data + m_at), length);
        m_at += length;
        return raw;
    }

    // Each level of nesting costs at least one byte, so depth stays below the input's size.
    Value value()
    {
        // Selectors 9 to 11 fall to the default, so maps come up about three times as often as
        // arrays. After the end the selector is 0, which gives null and ends the recursion.
        switch (byte() % 12) {
        case 0: return Value::null();
        case 1: return Value::boolean(byte() & 1);
        // The remainder keeps the sign of the word, so the range is -309 to 289: a word of 5 gives
        // -5, one of all set bits gives -11. Small numbers have a chance of matching one another
        // as ids.
        case 2: return Value::small_integer(static_cast<int64_t>(word()) % 300 - 10);
        case 3: return Value::small_integer(static_cast<int64_t>(word()));
        case 4: {
            // Every bit pattern is let through, so infinities, NaN and -0.0 occur as well.
            double d;
            uint64_t bits = word();
            std::memcpy(&d, &bits, sizeof d);
            return Value::decimal(d);
        }
        // The digits of two words are joined, 12 and 7 giving "127", so up to 40 digits arise,
        // well beyond 64 bits.
        case 5: return Value::integer(BigInt::parse(std::to_string(word()) + std::to_string(word())).value());
        case 6: return Value::string(text());
        case 7: return Value::void_value();
        case 8: {
            ValueList items;
            // The count, at most 15, is an upper bound; the loop also stops once the input is used
            // up.
            for (size_t n = byte() % 16; n > 0 && !done(); --n)
                items.push_back(value());
            return Value::array(std::move(items));
        }
        default: {
            ValueMap entries;
            for (size_t n = byte() % 16; n > 0 && !done(); --n) {
                // Reading the key in its own statement fixes the byte order, which two calls
                // inside one argument list would leave to the compiler. A repeated key keeps its
                // last value.
                auto key = text();
                entries.insert_or_assign(std::move(key), value());
            }
            return Value::map(std::move(entries));
        }
        }
    }

private:
    uint8_t const* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Graph maps hold only plain kinds, so a plain comparison is enough.
bool plain_equal(Value const& a, Value const& b)
{
    // The kind counts as part of the value: a SmallInteger 1 and an Integer 1 are different here.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::SmallInteger: return a.small_integer() == b.small_integer();
    case ValueKind::Integer: return a.big_integer() == b.big_integer();
    // The sign bit is compared because 0.0 == -0.0 holds; a NaN equals nothing, not even itself.
    case ValueKind::Decimal: return a.decimal() == b.decimal() && std::signbit(a.decimal()) == std::signbit(b.decimal());
    case ValueKind::String: return a.text() == b.text();
    case ValueKind::Array: {
        auto const& x = a.array_items();
        auto const& y = b.array_items();
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!plain_equal(x[i], y[i]))
                return false;
        return true;
    }
    case ValueKind::Map: {
        auto const& x = a.map_entries();
        auto const& y = b.map_entries();
        if (x.size() != y.size())
            return false;
        // Both maps are walked in step, so entries must agree in position too; the size check
        // above keeps j in range.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !plain_equal(i->second, j->second))
                return false;
        return true;
    }
    // Any other kind counts as unequal, so one turning up in a written graph ends in an abort.
    default: return false;
    }
}

// Reference counting never frees a cycle, and a graph may hold many. Emptying every reachable
// object breaks them, so that LeakSanitizer reports only real leaks.
void release_cycles(Value const& root)
{
    // A work list instead of recursion, so deep values cost no stack during the walk.
    std::vector<Value> pending { root };
    std::vector<ObjectValue> objects;
    // Identities of the objects already visited; without them the walk would never leave a cycle.
    std::unordered_set<void const*> seen;
    while (!pending.empty()) {
        Value value = std::move(pending.back());
        pending.pop_back();
        if (value.is(ValueKind::Array)) {
            for (auto const& item : value.array_items())
                pending.push_back(item);
        } else if (value.is(ValueKind::Map)) {
            for (auto const& [key, item] : value.map_entries())
                pending.push_back(item);
        } else if (value.is(ValueKind::Object) && seen.insert(value.object().identity()).second) {
            for (auto& [name, field] : value.object().field_pairs())
                pending.push_back(std::move(field));
            objects.push_back(value.object());
        }
    }
    // Clearing waits until the walk is over, since an emptied object would no longer lead to the
    // ones behind it.
    for (auto const& object : objects)
        object.clear_fields();
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // The size also limits how deep Decoder::value and plain_equal can recurse.
    if (size > 8192)
        return 0;
    Decoder decoder(data, size);
    Value graph;
    // Mostly a well-formed head around fuzzed parts, so the node reader is reached.
    if (decoder.byte() % 4 != 0) {
        // Three of four first bytes lead here. The objects take their bytes before the root, so an
        // input used up by them leaves a null root.
        ValueMap head;
        head["__tanvo_serialized"] = Value::string("value_graph");
        head["version"] = Value::small_integer(1);
        head["objects"] = decoder.value();
        head["root"] = decoder.value();
        graph = Value::map(std::move(head));
    } else {
        graph = decoder.value();
    }

    auto read = value_graph::deserialize(graph);
    // Refusing a graph is an ordinary answer; the checks below apply only to accepted ones.
    if (read.is_error())
        return 0;
    Value value = read.release_value();
    auto written = value_graph::serialize(value);
    // Must come after serialize, which needs the fields, and before the error check, so that the
    // cycles are broken whichever way the writing went.
    release_cycles(value);
    if (written.is_error())
        std::abort();
    auto first = written.release_value();
    auto again = value_graph::deserialize(first);
    if (again.is_error())
        std::abort();
    Value value_again = again.release_value();
    auto second = value_graph::serialize(value_again);
    release_cycles(value_again);
    // The two writings are compared, not the input with the first, so an accepted graph need not
    // be in the form the writer uses. The error test comes first because release_value needs a
    // result.
    if (second.is_error() || !plain_equal(first, second.release_value()))
        std::abort();
    return 0;
}
