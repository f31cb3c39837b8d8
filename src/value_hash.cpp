// A hash that agrees with structural equality, and the hash index of set arrays built on it.
#include "value_items.h"

#include "bytes_hash.h"
#include "eval.h"
#include "value_text_hash.h"

#include <bit>
#include <functional>

namespace tanvo {

namespace {

// Past these bounds nested contents no longer change the hash; equality still decides.
constexpr int HASH_DEPTH = 3;
constexpr size_t HASH_BREADTH = 16;

uint64_t mix(uint64_t seed, uint64_t value)
{
    // The 64-bit finaliser of MurmurHash3 over the combined word.
    uint64_t h = seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
}

uint64_t text_hash(std::string_view text) { return bytes_hash(text); }

uint64_t i128_hash(i128 n)
{
    auto bits = static_cast<u128>(n);
    return mix(static_cast<uint64_t>(bits), static_cast<uint64_t>(bits >> 64));
}

uint64_t hash_at(Value const& value, int depth);

uint64_t sequence_hash(std::span<Value const> items, int depth)
{
    uint64_t h = mix(11, items.size());
    if (depth >= HASH_DEPTH)
        return h;
    size_t count = std::min(items.size(), HASH_BREADTH);
    for (size_t i = 0; i < count; ++i)
        h = mix(h, hash_at(items[i], depth + 1));
    return h;
}

uint64_t map_hash(ValueMap const& entries, int depth)
{
    uint64_t h = mix(12, entries.size());
    if (depth >= HASH_DEPTH)
        return h;
    size_t seen = 0;
    for (auto const& [key, item] : entries) {
        if (seen++ == HASH_BREADTH)
            break;
        h = mix(mix(h, text_hash(key)), hash_at(item, depth + 1));
    }
    return h;
}

uint64_t hash_at(Value const& value, int depth)
{
    auto kind = static_cast<uint64_t>(value.kind());
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return mix(kind, 0);
    case ValueKind::Bool:
        return mix(kind, value.as_bool());
    case ValueKind::SmallInteger:
        return i128_hash(value.small_integer());
    case ValueKind::Integer: {
        // Both integer kinds are equal when the numbers are, so a fitting number hashes as a small one.
        auto const& big = value.big_integer();
        return big.fits_i128() ? i128_hash(big.to_i128()) : mix(kind, text_hash(big.to_string()));
    }
    case ValueKind::Decimal: {
        double d = value.decimal();
        return mix(kind, d == 0 ? 0 : std::bit_cast<uint64_t>(d));  // 0.0 equals -0.0
    }
    case ValueKind::Date:
        return mix(kind, static_cast<uint64_t>(value.date().timestamp));
    case ValueKind::Duration:
        return mix(kind, 0);
    case ValueKind::String:
    case ValueKind::Bytes:
    case ValueKind::Tag:
        return mix(kind, text_value_hash(value));
    case ValueKind::Array:
        return sequence_hash(value.array_view(), depth);
    case ValueKind::Map:
        return map_hash(value.map_entries(), depth);
    case ValueKind::Object:
        return mix(kind, reinterpret_cast<uintptr_t>(value.object().identity()));
    case ValueKind::Capture:
    case ValueKind::Continuation:
    case ValueKind::Regexp:
    case ValueKind::EachHandler:
        return mix(kind, value.number());
    }
    return 0;
}

bool same_item(Value const& a, Value const& b)
{
    if (a.is(ValueKind::SmallInteger) && b.is(ValueKind::SmallInteger))
        return a.small_integer() == b.small_integer();
    return structurally_equal(a, b);
}

// Open addressing over (hash, position) slots, at most half full. A slot keeps the low half of
// the hash, which places it and screens out most unequal items. Equal hashes may repeat: a
// lookup walks every slot of its hash until an empty one. Positions stay below 2^32 - 1, far
// past any array that fits in memory.
class SetIndex final : public ArrayIndex {
public:
    explicit SetIndex(size_t slots) { m_slots.resize(std::bit_ceil(std::max<size_t>(16, slots))); }

    // Indexes the item at position unless an equal one is indexed already; false then.
    bool insert(std::span<Value const> items, Value const& value, uint64_t hash, size_t position)
    {
        Slot slot { static_cast<uint32_t>(hash), static_cast<uint32_t>(position) };
        size_t mask = m_slots.size() - 1;
        size_t i = slot.hash & mask;
        for (; m_slots[i].position != EMPTY; i = (i + 1) & mask) {
            auto const& seen = m_slots[i];
            if (seen.hash == slot.hash && seen.position < items.size() && same_item(items[seen.position], value))
                return false;
        }
        if ((m_count + 1) * 2 > m_slots.size()) [[unlikely]] {
            grow();
            place(slot);
        } else {
            m_slots[i] = slot;
        }
        ++m_count;
        return true;
    }

    void add(uint64_t hash, size_t position)
    {
        if ((m_count + 1) * 2 > m_slots.size())
            grow();
        place({ static_cast<uint32_t>(hash), static_cast<uint32_t>(position) });
        ++m_count;
    }

private:
    static constexpr uint32_t EMPTY = UINT32_MAX;
    struct Slot {
        uint32_t hash = 0;
        uint32_t position = EMPTY;
    };

    void place(Slot slot)
    {
        size_t mask = m_slots.size() - 1;
        size_t i = slot.hash & mask;
        while (m_slots[i].position != EMPTY)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }

    [[gnu::noinline]] void grow()
    {
        std::vector<Slot> old(m_slots.size() * 2);
        old.swap(m_slots);
        for (auto const& slot : old) {
            if (slot.position != EMPTY)
                place(slot);
        }
    }

    std::vector<Slot> m_slots;
    size_t m_count = 0;
};

SetIndex& ensure_index(Value& array)
{
    if (auto* index = dynamic_cast<SetIndex*>(array.array_index_mut()))
        return *index;
    auto items = array.array_view();
    // Items already unique, and one more on its way: room for all without growing.
    auto index = std::make_unique<SetIndex>((items.size() + 1) * 2);
    for (size_t i = 0; i < items.size(); ++i)
        index->add(value_hash(items[i]), i);
    auto& kept = *index;
    array.set_array_index(std::move(index));
    return kept;
}

}

uint64_t value_hash(Value const& value)
{
    if (value.is(ValueKind::SmallInteger))
        return i128_hash(value.small_integer());
    return hash_at(value, 0);
}

void collection_insert_unique(Value& array, Value value)
{
    SetIndex& index = ensure_index(array);
    if (index.insert(array.array_view(), value, value_hash(value), array.array_size()))
        array.array_push_back_indexed(std::move(value));
}

Value unique_items_array(ValueList items)
{
    // Room for half the items to be kept: repeats are common, and keeping more grows the index
    // once. The kept items are compacted where they lie.
    auto index = std::make_unique<SetIndex>(items.size());
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!index->insert(std::span(items.data(), kept), items[i], value_hash(items[i]), kept))
            continue;
        if (kept != i)
            items[kept] = std::move(items[i]);
        ++kept;
    }
    items.erase(items.begin() + static_cast<ptrdiff_t>(kept), items.end());
    Value array = Value::array(std::move(items));
    array.set_array_index(std::move(index));
    return array;
}

}
