// Equality, identity, ordering and containment of values.
#include "eval.h"
#include "value_items.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tanvo {

namespace {

using PendingPairs = std::vector<std::pair<Value const*, Value const*>>;

// Only an Offset zone carries details that count: two zones of another kind are equal by kind
// alone, whatever their seconds and label hold.
bool same_zone(DateTimeZone const& a, DateTimeZone const& b)
{
    if (a.kind != b.kind)
        return false;
    return a.kind != DateTimeZone::Kind::Offset || (a.seconds == b.seconds && a.label == b.label);
}

// Stricter than ordering: dates of the same instant with different zones or formats are unequal
// here, yet compare_order, which reads only the timestamp, ranks them Equal.
bool same_date(DateValue const& a, DateValue const& b)
{
    return a.timestamp == b.timestamp && same_zone(a.timezone, b.timezone) && a.format == b.format;
}

bool same_optional_date(std::optional<DateValue> const& a, std::optional<DateValue> const& b)
{
    if (a.has_value() != b.has_value())
        return false;
    // Past the check above, both sides are present or both absent, so testing a alone guards both
    // dereferences.
    return !a || same_date(*a, *b);
}

bool same_duration(DurationValue const& a, DurationValue const& b)
{
    return a.seconds == b.seconds && a.parts == b.parts && same_optional_date(a.start, b.start)
        && same_optional_date(a.end, b.end);
}

// The range test must come first: a big integer outside 128 bits is unequal without ever being
// converted.
bool small_equals_big(i128 small, BigInt const& big) { return big.fits_i128() && big.to_i128() == small; }

// Compares all but the elements of arrays and the values of maps, which it queues, so that
// nesting depth costs heap instead of stack.
bool shallow_equal(Value const& a, Value const& b, PendingPairs& pending)
{
    // A true result holds only for this level; the caller must still work through the pairs queued
    // in pending. After false the queue may hold leftovers, so it must be dropped.
    switch (a.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return b.kind() == a.kind();
    case ValueKind::Bool:
        return b.is(ValueKind::Bool) && a.as_bool() == b.as_bool();
    case ValueKind::SmallInteger:
        if (b.is(ValueKind::SmallInteger))
            return a.small_integer() == b.small_integer();
        return b.is(ValueKind::Integer) && small_equals_big(a.small_integer(), b.big_integer());
    case ValueKind::Integer:
        if (b.is(ValueKind::Integer))
            return a.big_integer() == b.big_integer();
        return b.is(ValueKind::SmallInteger) && small_equals_big(b.small_integer(), a.big_integer());
    case ValueKind::Decimal:
        return b.is(ValueKind::Decimal) && a.decimal() == b.decimal();
    case ValueKind::Date:
        return b.is(ValueKind::Date) && same_date(a.date(), b.date());
    case ValueKind::Duration:
        return b.is(ValueKind::Duration) && same_duration(a.duration(), b.duration());
    case ValueKind::String:
    case ValueKind::Bytes:
    case ValueKind::Tag:
        return b.kind() == a.kind() && a.text() == b.text();
    case ValueKind::Array: {
        if (!b.is(ValueKind::Array))
            return false;
        auto const& left = a.array_items();
        auto const& right = b.array_items();
        if (left.size() != right.size())
            return false;
        // The queued pointers lead into the two containers themselves, so neither may change until
        // the caller has drained the queue. The size check above keeps right[i] in range.
        for (size_t i = 0; i < left.size(); ++i)
            pending.emplace_back(&left[i], &right[i]);
        return true;
    }
    case ValueKind::Map: {
        if (!b.is(ValueKind::Map))
            return false;
        auto const& left = a.map_entries();
        auto const& right = b.map_entries();
        if (left.size() != right.size())
            return false;
        // Walks both maps in step, so keys must agree position by position in iteration order.
        // Equal sizes let the loop test only l against its end.
        for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
            if (l->first != r->first)
                return false;
            pending.emplace_back(&l->second, &r->second);
        }
        return true;
    }
    case ValueKind::Object:
        return b.is(ValueKind::Object) && a.object().same_object(b.object());
    case ValueKind::Capture:
    case ValueKind::Continuation:
    case ValueKind::Regexp:
    case ValueKind::EachHandler:
        return b.kind() == a.kind() && a.number() == b.number();
    }
    return false;
}

// The limit is 2^53, up to which a double holds every integer exactly; above it neighbouring
// integers share a double, so nothing there counts as equal. 3 equals 3.0 but not 3.5, and NaN and
// infinities fail before the cast, which they would make undefined.
bool small_integer_decimal_equal(i128 n, double d)
{
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0)
        return false;
    return static_cast<i128>(d) == n;
}

bool is_decimal(Value const& v) { return v.is(ValueKind::Decimal); }

// The text itself for strings and tags, without a copy; the rendering otherwise.
std::string_view text_or_render(Value const& value, std::string& storage)
{
    // The view returned points either into the value or into storage, so both must outlive it.
    // Callers therefore declare storage beside the view and use it for one value only.
    if (value.is_text())
        return value.text();
    storage = render(value);
    return storage;
}

Ordering order_of(auto const& a, auto const& b)
{
    // Needs nothing but the less-than operator, so it serves 128-bit integers, big integers and
    // timestamps alike.
    return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal;
}

Ordering bytewise(std::string_view a, std::string_view b)
{
    // char_traits<char> compares as unsigned char, so bytes above 0x7F sort last.
    int c = a.compare(b);
    // Only the sign of c has meaning, not its size. A prefix sorts first: "ab" comes before "abc".
    return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
}

Ordering small_against_big(i128 small, BigInt const& big)
{
    if (big.fits_i128())
        return order_of(small, big.to_i128());
    // A big integer outside the 128-bit range lies beyond every small one, so its sign decides:
    // against 2^200 any small integer is Less, against -2^200 it is Greater.
    return big.sign() > 0 ? Ordering::Less : Ordering::Greater;
}

Ordering invert(Ordering o) { return static_cast<Ordering>(-static_cast<int8_t>(o)); }

Ordering by_decimal_or_text(Value const& left, Value const& right)
{
    auto a = as_decimal(left);
    auto b = as_decimal(right);
    // Both sides must convert; if only one does, both are compared as text.
    if (a && b) {
        if (*a < *b)
            return Ordering::Less;
        // A NaN is neither less nor greater, so it falls through to Equal.
        return *a > *b ? Ordering::Greater : Ordering::Equal;
    }
    std::string left_storage, right_storage;
    return bytewise(text_or_render(left, left_storage), text_or_render(right, right_storage));
}

// Whether the value's text, read without rendering a string or tag, equals the given text.
bool renders_as(Value const& value, std::string_view text)
{
    std::string storage;
    return text_or_render(value, storage) == text;
}

bool list_contains(ValueList const& items, Value const& sought)
{
    // Rendered at most once, and only when the list holds a pair map; other lists never pay for
    // it.
    std::optional<std::string> sought_text;
    for (auto const& item : items) {
        // Structural equality, without the widening of "==": an integer 3 in the list does not
        // match a sought decimal 3.0.
        if (structurally_equal(item, sought))
            return true;
        // A pair is also found by its name alone, whatever its other entry holds.
        if (Value const* name = pair_name_value(item)) {
            if (!sought_text)
                sought_text = render(sought);
            if (renders_as(*name, *sought_text))
                return true;
        }
    }
    return false;
}

bool map_contains(ValueMap const& entries, Value const& sought)
{
    std::string storage;
    std::string_view key = text_or_render(sought, storage);
    // Keys come before values, and a key counts even when its value is null.
    if (entries.find(key) != entries.end())
        return true;
    for (auto const& [_, value] : entries) {
        // Without this skip, seeking null would match any entry whose value is null.
        if (value.is_void_or_null())
            continue;
        if (structurally_equal(value, sought) || renders_as(value, key))
            return true;
    }
    return false;
}

bool object_contains(ObjectValue const& object, Value const& sought)
{
    if (object.with_type_name(is_collection_object_type)) {
        // A copy of the field is one increment, and lets rendering run outside the lock.
        auto values = object.get_field("__values");
        // When the list is present it alone decides, and field names are not consulted. A
        // collection without an array there falls through to the field test below.
        if (values && values->is(ValueKind::Array))
            return list_contains(values->array_items(), sought);
    }
    std::string storage;
    return object.contains_field(text_or_render(sought, storage));
}

}

// ==== Equality and identity ====

bool structurally_equal(Value const& a, Value const& b)
{
    // Pairs still to compare, taken from the back. For [1, [2, 3]] against [1, [2, 4]], the inner
    // arrays are popped first and queue (2, 2) and (3, 4); the latter fails and ends the walk with
    // (1, 1) never visited. The order cannot change the result, since every pair has to match.
    PendingPairs pending;
    Value const* left = &a;
    Value const* right = &b;
    for (;;) {
        if (!shallow_equal(*left, *right, pending))
            return false;
        if (pending.empty())
            return true;
        // The pointers are copied out before pop_back destroys the pair that holds them.
        std::tie(left, right) = pending.back();
        pending.pop_back();
    }
}

bool integer_decimal_equal(BigInt const& integer, double d)
{
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0)
        return false;
    // Also takes in -0.0, which compares equal to 0.
    if (d == 0)
        return integer.is_zero();
    // The bound of 2^53 above keeps this cast within 64 bits.
    return integer == BigInt(static_cast<int64_t>(d));
}

bool values_equal(Value const& a, Value const& b)
{
    // The widened cases are tried first, each mixed one in both orders so that swapping the
    // operands cannot change the answer.
    if (a.is_void_or_null() && b.is_void_or_null())
        return true;
    if (a.is(ValueKind::SmallInteger) && is_decimal(b))
        return small_integer_decimal_equal(a.small_integer(), b.decimal());
    if (is_decimal(a) && b.is(ValueKind::SmallInteger))
        return small_integer_decimal_equal(b.small_integer(), a.decimal());
    if (a.is(ValueKind::Integer) && is_decimal(b))
        return integer_decimal_equal(a.big_integer(), b.decimal());
    if (is_decimal(a) && b.is(ValueKind::Integer))
        return integer_decimal_equal(b.big_integer(), a.decimal());
    // Only emptiness counts, not the wording: the text "false" equals true, and "" equals false.
    if (a.is_text() && b.is(ValueKind::Bool))
        return !a.text().empty() == b.as_bool();
    if (a.is(ValueKind::Bool) && b.is_text())
        return !b.text().empty() == a.as_bool();
    if (a.is_text() && b.is_text())
        return a.text() == b.text();
    // Widening stops at the top level: 1 equals 1.0, but [1] does not equal [1.0], as elements are
    // compared structurally.
    return structurally_equal(a, b);
}

bool values_identical(Value const& a, Value const& b)
{
    // Type names are unique per kind, except that both integer kinds are "integer".
    bool same_type = a.kind() == b.kind() || (a.is_integer() && b.is_integer());
    return same_type && structurally_equal(a, b);
}

// ==== Ordering ====

Ordering compare_order(Value const& left, Value const& right)
{
    // Pairs of matching kinds are settled here without conversion; a mixed pair breaks out to the
    // decimal or text comparison at the end.
    switch (left.kind()) {
    case ValueKind::SmallInteger:
        if (right.is(ValueKind::SmallInteger))
            return order_of(left.small_integer(), right.small_integer());
        if (right.is(ValueKind::Integer))
            return small_against_big(left.small_integer(), right.big_integer());
        break;
    case ValueKind::Integer:
        if (right.is(ValueKind::Integer))
            return order_of(left.big_integer(), right.big_integer());
        // The operands go in swapped, so the result is turned round: for 2^200 against 5 the
        // helper says Less for the 5, which becomes Greater.
        if (right.is(ValueKind::SmallInteger))
            return invert(small_against_big(right.small_integer(), left.big_integer()));
        break;
    case ValueKind::Date:
        if (right.is(ValueKind::Date))
            return order_of(left.date().timestamp, right.date().timestamp);
        break;
    case ValueKind::String:
    case ValueKind::Tag:
        // Two strings are ordered as bytes even when both look like numbers, so "10" sorts before
        // "9".
        if (right.kind() == left.kind())
            return bytewise(left.text(), right.text());
        break;
    default:
        break;
    }
    return by_decimal_or_text(left, right);
}

Value compare(Value left, Value right, OrderingTest test)
{
    return Value::boolean(test(compare_order(left, right)));
}

// ==== Containment ====

Value const* pair_name_value(Value const& value)
{
    if (!value.is(ValueKind::Map))
        return nullptr;
    auto const& entries = value.map_entries();
    auto name = entries.find(std::string_view("name"));
    auto first = entries.find(std::string_view("first"));
    bool named_pair = name != entries.end() && entries.contains(std::string_view("value"));
    bool ordered_pair = first != entries.end() && entries.contains(std::string_view("second"));
    if (!named_pair && !ordered_pair)
        return nullptr;
    // With no "name" entry, only the ordered pair can have passed the check above, so first is
    // known to be valid here.
    return name != entries.end() ? &name->second : &first->second;
}

bool contains(Value const& container, Value const& sought)
{
    switch (container.kind()) {
    case ValueKind::String:
    case ValueKind::Tag: {
        std::string storage;
        // A substring search, so a sought value whose text is empty is found in every string and
        // tag.
        return container.text().find(text_or_render(sought, storage)) != std::string::npos;
    }
    case ValueKind::Array:
        return list_contains(container.array_items(), sought);
    case ValueKind::Map:
        return map_contains(container.map_entries(), sought);
    case ValueKind::Object:
        return object_contains(container.object(), sought);
    // Other kinds, bytes among them, contain nothing; asking is not an error.
    default:
        return false;
    }
}

}
