// The value model: boxes, construction, copy-on-write and objects.
#include "value.h"

#include "block_pool.h"
#include "bytes_hash.h"
#include "cycles.h"
#include "runtime/names.h"
#include "value_text_hash.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tanvo {

namespace {

struct IntegerBox : RcHeader {
    BigInt number;
};
struct DateBox : RcHeader {
    DateValue date;
};
struct DurationBox : RcHeader {
    DurationValue duration;
};
struct TextBox : RcHeader {
    TextBox() = default;
    // Made in place: a short text goes straight into the string's own buffer.
    explicit TextBox(std::string_view made) : text(made) {}

    std::string text;
    // Set at most once while the box is shared, by whichever reader gets there first; cleared
    // only by a writer, which holds the box alone.
    mutable std::atomic<TextFacts const*> facts { nullptr };
    // The text's hash, as the facts: kept by the first reader who asks, cleared by a writer.
    // 0 stands for not known, so a text whose hash is 0 is hashed on every ask.
    mutable std::atomic<uint64_t> hash { 0 };
    ~TextBox() { delete facts.load(std::memory_order_relaxed); }

    static void* operator new(size_t) { return TextBlocks::allocate(); }
    static void operator delete(void* block) { TextBlocks::release(block); }

private:
    // The box's own size: a block rounded up to a cache line would add a seventh to every text
    // kept. A build that counts more in the box's header takes plain new and the larger size.
    static constexpr size_t BLOCK_BYTES = TANVO_POOLS_BOXES ? 56 : 64;
    using TextBlocks = BlockPool<BLOCK_BYTES, 8192>;

public:
    static constexpr size_t block_bytes() { return BLOCK_BYTES; }
};
static_assert(sizeof(TextBox) <= TextBox::block_bytes());
// The gap: only a holder with the box to itself opens or closes it, so items never move under
// a reader on another thread. 32 bits are enough (an array that long would take 96 GiB) and
// leave room for the group beside it.
struct ArrayBox : ArrayBoxItems {
    uint16_t group = 0;  // cycles_bulk.h
    // The items without the gap, for readers of a shared box who ask for the whole list: built
    // once by whichever gets there first, dropped by the next writer.
    mutable std::atomic<ValueList const*> closed { nullptr };
    std::unique_ptr<ArrayIndex> index;
    ~ArrayBox() { delete closed.load(std::memory_order_relaxed); }
};

void close_gap(ArrayBox* box)
{
    size_t gap = box->gap.load(std::memory_order_relaxed);
    if (gap == 0)
        return;
    box->items.erase(box->items.begin(), box->items.begin() + static_cast<ptrdiff_t>(gap));
    box->gap.store(0, std::memory_order_relaxed);
}

[[gnu::noinline]] ValueList const& gapless_items(ArrayBox const* box)
{
    if (!box->shared()) {
        // One holder: nobody else can be reading through the slots that move.
        auto* alone = const_cast<ArrayBox*>(box);
        close_gap(alone);
        return alone->items;
    }
    if (auto const* closed = box->closed.load(std::memory_order_acquire))
        return *closed;
    auto const from = box->items.begin() + static_cast<ptrdiff_t>(box->gap.load(std::memory_order_relaxed));
    auto fresh = std::make_unique<ValueList const>(from, box->items.end());
    ValueList const* expected = nullptr;
    if (box->closed.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
        return *fresh.release();
    return *expected;
}

ValueList const& read_items(RcHeader const* header)
{
    auto const* box = static_cast<ArrayBox const*>(header);
    if (box->gap.load(std::memory_order_relaxed) == 0) [[likely]]
        return box->items;
    return gapless_items(box);
}

// For a writer that holds the box alone.
void drop_closed(ArrayBox* box)
{
    if (auto const* closed = box->closed.load(std::memory_order_relaxed)) [[unlikely]] {
        box->closed.store(nullptr, std::memory_order_relaxed);
        delete closed;
    }
}

// A hash that matches is almost always the key: a short one is compared by word loads, without
// a call.
[[gnu::always_inline]] inline bool map_key_same(std::string const& held, std::string_view key)
{
    return key.size() <= 16 ? names::same_bytes(held, key) : std::string_view(held) == key;
}

// A hash index over the entries of a large map, beside the tree that keeps them in key order.
// It holds pointers to the tree's entries, which stay put until their entry is erased.
class MapIndex {
public:
    using Entry = ValueMap::value_type;

    explicit MapIndex(ValueMap& entries)
    {
        grow_to(entries.size());
        for (auto& entry : entries)
            place(hash_of(entry.first), &entry);
        m_count = entries.size();
    }

    [[gnu::always_inline]] static uint64_t hash_of(std::string_view key) { return bytes_hash(key); }

    Entry* find(std::string_view key, uint64_t hash) const
    {
        for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            Slot const& slot = m_slots[i];
            if (!slot.entry)
                return nullptr;
            if (slot.hash == hash && map_key_same(slot.entry->first, key))
                return slot.entry;
        }
    }

    void add(uint64_t hash, Entry* entry)
    {
        if ((m_count + 1) * 4 > m_slots.size() * 3)
            rehash();
        place(hash, entry);
        ++m_count;
    }

private:
    struct Slot {
        uint64_t hash = 0;
        Entry* entry = nullptr;
    };

    void grow_to(size_t count)
    {
        size_t size = 64;
        while (size * 3 < count * 4 + 4)
            size *= 2;
        m_slots.assign(size, Slot {});
        m_mask = size - 1;
    }

    void place(uint64_t hash, Entry* entry)
    {
        size_t i = hash & m_mask;
        while (m_slots[i].entry)
            i = (i + 1) & m_mask;
        m_slots[i] = { hash, entry };
    }

    void rehash()
    {
        std::vector<Slot> old = std::move(m_slots);
        grow_to(old.size());
        for (Slot const& slot : old) {
            if (slot.entry)
                place(slot.hash, slot.entry);
        }
    }

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    size_t m_count = 0;
};

// The user addresses of the 64-bit systems this runs on fit in 47 bits; the bits above can hold
// something else beside a pointer.
constexpr unsigned NEAR_ADDRESS_BITS = 47;
constexpr uint64_t NEAR_ADDRESS_MASK = (uint64_t(1) << NEAR_ADDRESS_BITS) - 1;
inline bool near_address(void const* end) { return (reinterpret_cast<uintptr_t>(end) & ~NEAR_ADDRESS_MASK) == 0; }

// Entries in blocks that never move, the first of FIRST and each next one as large as all before
// it: a map growing key by key moves no entry, where a vector moves every key each time it grows.
// The first block lies inside, so a small map makes no more than its store.
template<typename Entry>
class StableEntries {
public:
    static constexpr size_t FIRST = 2;

    StableEntries() = default;
    StableEntries(StableEntries const& other)
    {
        other.for_each([&](Entry const& entry) { emplace_back(entry); });
    }
    StableEntries& operator=(StableEntries const&) = delete;
    ~StableEntries()
    {
        for_each([](Entry& entry) { entry.~Entry(); });
        for (size_t k = 1; k <= m_blocks.size(); ++k)
            std::allocator<Entry>().deallocate(m_blocks[k - 1], FIRST << k);
    }

    size_t size() const { return m_size; }
    // Whether some entry lies past the addresses that a slot of UnorderedEntries packs.
    bool far() const { return m_far; }

    // The first entry in order of insertion for which `match` holds, or null.
    template<typename Match>
    [[gnu::always_inline]] Entry* find_first(Match&& match)
    {
        size_t left = m_size;
        for (size_t k = 0; left != 0; ++k) {
            size_t held = std::min(FIRST << k, left);
            Entry* block = block_at(k);
            for (size_t i = 0; i < held; ++i) {
                if (match(block[i]))
                    return &block[i];
            }
            left -= held;
        }
        return nullptr;
    }

    template<typename... Args>
    Entry& emplace_back(Args&&... args)
    {
        if (m_next == m_end) [[unlikely]]
            add_block();
        Entry* made = new (m_next) Entry(std::forward<Args>(args)...);
        ++m_next;
        ++m_size;
        return *made;
    }

    // Each entry in order of insertion.
    template<typename Visit>
    void for_each(Visit&& visit)
    {
        find_first([&](Entry& entry) {
            visit(entry);
            return false;
        });
    }
    template<typename Visit>
    void for_each(Visit&& visit) const
    {
        const_cast<StableEntries&>(*this).find_first([&](Entry const& entry) {
            visit(entry);
            return false;
        });
    }

private:
    Entry* block_at(size_t k) { return k == 0 ? reinterpret_cast<Entry*>(m_first) : m_blocks[k - 1]; }

    [[gnu::noinline]] void add_block()
    {
        if (m_next == nullptr) {
            m_next = reinterpret_cast<Entry*>(m_first);
            m_end = m_next + FIRST;
            m_far = m_far || !near_address(m_end);
            return;
        }
        size_t capacity = FIRST << (m_blocks.size() + 1);
        // Room for the block's pointer first, so that nothing fails once the block is made.
        if (m_blocks.size() == m_blocks.capacity())
            m_blocks.reserve(std::max<size_t>(4, 2 * m_blocks.size()));
        Entry* block = std::allocator<Entry>().allocate(capacity);
        m_blocks.push_back(block);
        m_next = block;
        m_end = block + capacity;
        m_far = m_far || !near_address(m_end);
    }

    alignas(Entry) unsigned char m_first[FIRST * sizeof(Entry)];
    std::vector<Entry*> m_blocks;  // the blocks after the first
    Entry* m_next = nullptr;
    Entry* m_end = nullptr;
    size_t m_size = 0;
    bool m_far = false;
};

// Below this size a tree lookup is as quick as hashing the key.
constexpr size_t MAP_INDEX_MIN_SIZE = 32;

// The entries of a map that has only been written by key and looked up so far, in the order of
// insertion with a hash index over them: a map filled key by key pays no tree descent per key.
// The first read of the whole map puts them in key order.
class UnorderedEntries {
public:

    struct Entry {
        // A constructor rather than an aggregate, for the compilers that build no aggregate in place.
        template<typename Key>
        Entry(Key&& key, Value&& item, uint64_t hash) : key(std::forward<Key>(key)), item(std::move(item)), hash(hash)
        {
        }
        std::string key;
        Value item;
        uint64_t hash;
    };

    UnorderedEntries() = default;
    // The copy's slots point at its own entries.
    UnorderedEntries(UnorderedEntries const& other) : m_entries(other.m_entries)
    {
        if (!other.m_slots.empty())
            reindex();
    }
    UnorderedEntries& operator=(UnorderedEntries const&) = delete;

    // Inlined even when the file's inlining budget is spent: every lookup passes here.
    [[gnu::always_inline]] Entry* find(std::string_view key, uint64_t hash)
    {
        size_t unused;
        return find(key, hash, unused);
    }

    // The same, and where it is missing, the free slot that a new entry of it takes.
    [[gnu::always_inline]] Entry* find(std::string_view key, uint64_t hash, size_t& free)
    {
        if (m_slots.empty())
            return scan(key, hash);
        uint64_t tag = tag_of(hash);
        for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            uint64_t slot = m_slots[i];
            if (slot == 0) {
                free = i;
                return nullptr;
            }
            if ((slot & ~NEAR_ADDRESS_MASK) != tag)
                continue;
            auto* entry = reinterpret_cast<Entry*>(slot & NEAR_ADDRESS_MASK);
            if (entry->hash == hash && map_key_same(entry->key, key))
                return entry;
        }
    }

    // The key must not be there yet, and `free` is what find answered for it. It is built in
    // place, moved or copied once.
    template<typename Key>
    void add(Key&& key, uint64_t hash, Value&& item, size_t free)
    {
        Entry& made = m_entries.emplace_back(std::forward<Key>(key), std::move(item), hash);
        if ((m_entries.size() * 4 > m_slots.size() * 3 && m_entries.size() > LINEAR_SIZE) || m_entries.far())
            reindex();
        else if (!m_slots.empty())
            m_slots[free] = slot_of(&made);
    }

    StableEntries<Entry>& entries() { return m_entries; }
    StableEntries<Entry> const& entries() const { return m_entries; }

private:
    // Up to this many entries a scan comparing hashes beats probing a table.
    static constexpr size_t LINEAR_SIZE = 8;

    // Out of line: its loop over the blocks costs the probe of a larger map registers.
    [[gnu::noinline]] Entry* scan(std::string_view key, uint64_t hash)
    {
        return m_entries.find_first([&](Entry const& entry) { return entry.hash == hash && map_key_same(entry.key, key); });
    }

    // A slot holds the address of its entry, which never moves, and the top bits of the entry's
    // hash above it (0 is free): a probe past other keys' slots reads no entry, which a large map
    // has out of cache, and a slot takes one word. Where an entry lies too far for that, the map
    // keeps no slots and is scanned.
    static uint64_t tag_of(uint64_t hash) { return hash & ~NEAR_ADDRESS_MASK; }
    static uint64_t slot_of(Entry const* entry) { return reinterpret_cast<uintptr_t>(entry) | tag_of(entry->hash); }

    void place(Entry const* entry)
    {
        size_t i = entry->hash & m_mask;
        while (m_slots[i])
            i = (i + 1) & m_mask;
        m_slots[i] = slot_of(entry);
    }

    void reindex()
    {
        if (m_entries.far()) [[unlikely]] {
            m_slots.clear();
            return;
        }
        size_t size = 32;
        while (size * 3 < m_entries.size() * 8)
            size *= 2;
        m_slots.assign(size, 0);
        m_mask = size - 1;
        m_entries.for_each([&](Entry const& entry) { place(&entry); });
    }

    StableEntries<Entry> m_entries;
    std::vector<uint64_t> m_slots;
    size_t m_mask = 0;
};

struct MapBox : RcHeader {
    ValueMap entries;
    bool holds_pair = false;  // this is a PairBox
    // Set while the entries are not built yet: they are a PairBox's parts, or `unordered`.
    mutable std::atomic<bool> unexpanded { false };
    // Once the entries are built from it, kept while others may still read it, until the next write.
    mutable std::unique_ptr<UnorderedEntries> unordered;
    // Built by a reader once enough lookups have missed it to pay for it, so it is published
    // atomically; a writer owns the box and drops or updates it.
    mutable std::atomic<MapIndex*> index { nullptr };
    mutable std::atomic<size_t> unindexed_lookups { 0 };

    MapBox() = default;
    MapBox(MapBox const&) = delete;
    MapBox& operator=(MapBox const&) = delete;
    ~MapBox() { delete index.load(std::memory_order_relaxed); }

    // A keyword map or a record is made and dropped every round of many loops.
    static void* operator new(size_t) { return BlockPool<pool_block_bytes<MapBox>>::allocate(); }
    static void operator delete(void* block) { BlockPool<pool_block_bytes<MapBox>>::release(block); }

    void drop_index()
    {
        delete index.exchange(nullptr, std::memory_order_relaxed);
        unindexed_lookups.store(0, std::memory_order_relaxed);
    }

    // The entries, built first if they are kept elsewhere.
    ValueMap const& ready_entries() const
    {
        if (unexpanded.load(std::memory_order_acquire)) [[unlikely]]
            expand();
        return entries;
    }
    ValueMap& ready_entries_mut() { return const_cast<ValueMap&>(ready_entries()); }
    void expand() const;

    // Inlined even when the file's inlining budget is spent: every lookup passes here.
    [[gnu::always_inline]] MapIndex const* index_for_lookup() const
    {
        if (auto* built = index.load(std::memory_order_acquire))
            return built;
        if (entries.size() < MAP_INDEX_MIN_SIZE)
            return nullptr;
        return index_after_miss();
    }

    [[gnu::noinline]] MapIndex const* index_after_miss() const
    {
        // A lost update only delays the build; an atomic increment would cost every lookup.
        size_t seen = unindexed_lookups.load(std::memory_order_relaxed) + 1;
        unindexed_lookups.store(seen, std::memory_order_relaxed);
        if (seen < entries.size() / 4)
            return nullptr;
        auto* built = new MapIndex(const_cast<ValueMap&>(entries));
        MapIndex* expected = nullptr;
        if (index.compare_exchange_strong(expected, built, std::memory_order_acq_rel))
            return built;
        delete built;
        return expected;
    }
};

// A pair keeps its two parts beside the empty entries; most pairs are read through their parts
// and dropped without ever building the four entries.
struct PairBox : MapBox {
    Value parts[2];

    static void* operator new(size_t) { return BlockPool<pool_block_bytes<PairBox>>::allocate(); }
    static void operator delete(void* block) { BlockPool<pool_block_bytes<PairBox>>::release(block); }
};

// Readers on several threads may expand one shared pair at once.
std::mutex EXPAND_LOCK;

void MapBox::expand() const
{
    std::lock_guard lock(EXPAND_LOCK);
    if (!unexpanded.load(std::memory_order_relaxed))
        return;
    auto& built = const_cast<ValueMap&>(entries);
    // The keys come in key order, so each goes at the end without a comparison.
    if (holds_pair) {
        auto const* pair = static_cast<PairBox const*>(this);
        built.reserve(4);
        built.emplace_hint(built.end(), "first", pair->parts[0]);
        built.emplace_hint(built.end(), "name", pair->parts[0]);
        built.emplace_hint(built.end(), "second", pair->parts[1]);
        built.emplace_hint(built.end(), "value", pair->parts[1]);
    } else {
        auto& store = unordered->entries();
        std::vector<UnorderedEntries::Entry*> sorted;
        sorted.reserve(store.size());
        store.for_each([&](UnorderedEntries::Entry& entry) { sorted.push_back(&entry); });
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
        // A holder alone gives its entries up; with other holders, another thread may be
        // reading the store, so it stays until the next write.
        bool alone = !shared();
        built.reserve(sorted.size());
        for (auto* entry : sorted) {
            if (alone)
                built.emplace_hint(built.end(), std::move(entry->key), std::move(entry->item));
            else
                built.emplace_hint(built.end(), entry->key, entry->item);
        }
        if (alone)
            unordered.reset();
    }
    unexpanded.store(false, std::memory_order_release);
}

// An empty map that is written by key keeps its entries unordered until read whole.
[[gnu::noinline]] UnorderedEntries* first_unordered_store(MapBox* box)
{
    if (!box->entries.empty() || box->index.load(std::memory_order_relaxed))
        return nullptr;
    box->unordered = std::make_unique<UnorderedEntries>();
    box->unexpanded.store(true, std::memory_order_relaxed);
    return box->unordered.get();
}

// Inline for the map already filled key by key, which every write after the first finds.
[[gnu::always_inline]] inline UnorderedEntries* unordered_store(MapBox* box)
{
    if (box->unexpanded.load(std::memory_order_relaxed))
        return box->holds_pair ? nullptr : box->unordered.get();
    return first_unordered_store(box);
}

}

// Uncontended, each side of the lock costs one atomic operation; a waiter marks the word and
// sleeps on it, and whoever changes a marked word wakes the sleepers.
void ObjectLock::lock_shared()
{
    uint32_t seen = m_state.load(std::memory_order_relaxed);
    if (!(seen & WRITER) && m_state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) [[likely]]
        return;
    lock_shared_slow();
}

bool ObjectLock::try_lock_shared()
{
    uint32_t seen = m_state.load(std::memory_order_relaxed);
    return !(seen & WRITER) && m_state.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire);
}

void ObjectLock::unlock_shared()
{
    uint32_t before = m_state.fetch_sub(1, std::memory_order_release);
    if ((before & WAITING) && (before & READERS) == 1) [[unlikely]] {
        m_state.fetch_and(~WAITING, std::memory_order_relaxed);
        m_state.notify_all();
    }
}

void ObjectLock::lock()
{
    uint32_t free = 0;
    if (m_state.compare_exchange_strong(free, WRITER, std::memory_order_acquire)) [[likely]]
        return;
    lock_slow();
}

void ObjectLock::unlock()
{
    // Readers never count themselves in while the writer bit is set.
    if (m_state.exchange(0, std::memory_order_release) & WAITING) [[unlikely]]
        m_state.notify_all();
}

[[gnu::noinline]] void ObjectLock::lock_shared_slow()
{
    uint32_t seen = m_state.load(std::memory_order_relaxed);
    for (;;) {
        if (!(seen & WRITER)) {
            if (m_state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire))
                return;
            continue;
        }
        sleep_while(seen);
        seen = m_state.load(std::memory_order_relaxed);
    }
}

[[gnu::noinline]] void ObjectLock::lock_slow()
{
    uint32_t seen = m_state.load(std::memory_order_relaxed);
    for (;;) {
        if (!(seen & ~WAITING)) {
            // The waiting mark stays: other sleepers may still be behind it.
            if (m_state.compare_exchange_weak(seen, seen | WRITER, std::memory_order_acquire))
                return;
            continue;
        }
        sleep_while(seen);
        seen = m_state.load(std::memory_order_relaxed);
    }
}

// Marks the word and sleeps until it changes from the marked value.
void ObjectLock::sleep_while(uint32_t seen)
{
    if (!(seen & WAITING)) {
        if (!m_state.compare_exchange_strong(seen, seen | WAITING, std::memory_order_relaxed))
            return;
        seen |= WAITING;
    }
    m_state.wait(seen, std::memory_order_relaxed);
}


std::string_view kind_name(ValueKind kind)
{
    switch (kind) {
#define M(k, name) \
    case ValueKind::k: return #k;
        TANVO_ENUMERATE_VALUE_KINDS(M)
#undef M
    }
    return "Void";
}

std::string_view kind_type_name(ValueKind kind)
{
    switch (kind) {
#define M(k, name) \
    case ValueKind::k: return name;
        TANVO_ENUMERATE_VALUE_KINDS(M)
#undef M
    }
    return "void";
}

// ==== Construction ====

Value Value::integer(BigInt n)
{
    if (n.fits_i128())
        return small_integer(n.to_i128());
    auto* box = new IntegerBox;
    box->number = std::move(n);
    return boxed(ValueKind::Integer, box);
}

Value Value::date(DateValue d)
{
    auto* box = new DateBox;
    box->date = std::move(d);
    return boxed(ValueKind::Date, box);
}

Value Value::duration(DurationValue d)
{
    auto* box = new DurationBox;
    box->duration = std::move(d);
    return boxed(ValueKind::Duration, box);
}

Value Value::string(std::string text)
{
    auto* box = new TextBox;
    box->text.swap(text);
    return boxed(ValueKind::String, box);
}

Value Value::string(std::string_view text) { return boxed(ValueKind::String, new TextBox(text)); }

Value Value::string_joined(std::string_view head, std::string_view tail)
{
    auto* box = new TextBox;
    box->text.reserve(head.size() + tail.size());
    box->text.append(head).append(tail);
    return boxed(ValueKind::String, box);
}

Value Value::bytes(std::string data)
{
    auto* box = new TextBox;
    box->text = std::move(data);
    return boxed(ValueKind::Bytes, box);
}

Value Value::tag(std::string name)
{
    auto* box = new TextBox;
    box->text = std::move(name);
    return boxed(ValueKind::Tag, box);
}

Value Value::array(ValueList items)
{
    auto* box = new ArrayBox;
    box->items = std::move(items);
    return boxed(ValueKind::Array, box);
}

Value Value::map() { return boxed(ValueKind::Map, new MapBox); }

Value Value::map(ValueMap entries)
{
    auto* box = new MapBox;
    box->entries = std::move(entries);
    return boxed(ValueKind::Map, box);
}

namespace {

PairBox* new_pair_box(Value first, Value second)
{
    auto* box = new PairBox;
    box->holds_pair = true;
    box->parts[0] = std::move(first);
    box->parts[1] = std::move(second);
    box->unexpanded.store(true, std::memory_order_relaxed);
    return box;
}

void delete_map_box(MapBox* box)
{
    if (box->holds_pair)
        delete static_cast<PairBox*>(box);
    else
        delete box;
}

// An unexpanded pair is copied as its parts; only the copy is expanded by the write that follows.
MapBox* copy_map_box(MapBox const* box)
{
    if (box->unexpanded.load(std::memory_order_acquire)) {
        if (box->holds_pair) {
            Value const* parts = static_cast<PairBox const*>(box)->parts;
            return new_pair_box(parts[0], parts[1]);
        }
        auto* copy = new MapBox;
        copy->unordered = std::make_unique<UnorderedEntries>(*box->unordered);
        copy->unexpanded.store(true, std::memory_order_relaxed);
        return copy;
    }
    auto* copy = new MapBox;
    copy->entries = box->entries;
    return copy;
}

}

Value Value::pair(Value first, Value second) { return boxed(ValueKind::Map, new_pair_box(std::move(first), std::move(second))); }

Value Value::object(ObjectValue object)
{
    ObjectBlock* block = object.m_block;
    object.m_block = nullptr;
    return boxed(ValueKind::Object, block);
}

// ==== Payload access ====

BigInt const& Value::big_integer() const { return static_cast<IntegerBox const*>(m.box)->number; }
DateValue const& Value::date() const { return static_cast<DateBox const*>(m.box)->date; }
DurationValue const& Value::duration() const { return static_cast<DurationBox const*>(m.box)->duration; }
std::string const& Value::text() const { return static_cast<TextBox const*>(m.box)->text; }

bool Value::same_text(Value const& other) const
{
    if (m.box == other.m.box)
        return true;
    std::string const& mine = static_cast<TextBox const*>(m.box)->text;
    std::string const& theirs = static_cast<TextBox const*>(other.m.box)->text;
    size_t size = mine.size();
    if (size != theirs.size())
        return false;
    // A character against a literal, the common short case, is cheaper compared here than called.
    if (size <= 4) {
        for (size_t i = 0; i < size; ++i) {
            if (mine[i] != theirs[i])
                return false;
        }
        return true;
    }
    return std::memcmp(mine.data(), theirs.data(), size) == 0;
}
ValueList const& Value::array_items() const { return read_items(m.box); }
ValueMap const& Value::map_entries() const { return static_cast<MapBox const*>(m.box)->ready_entries(); }


ObjectValue Value::object() const
{
    auto* block = object_block();
    block->ref();
    return ObjectValue(block);
}

namespace {
void release_counted(ValueKind kind, RcHeader const* box);
}

template<typename Box>
[[gnu::noinline]] static Box* unshare_held(RcHeader const*& slot)
{
    auto* box = static_cast<Box*>(const_cast<RcHeader*>(slot));
    if (box->held_alone()) {
        if constexpr (std::is_same_v<Box, ArrayBox>) {
            drop_closed(box);
            if (box->group) [[unlikely]]
                cycles::detail::group_written(box->group);
        }
        return box;
    }
    Box* copy;
    if constexpr (std::is_same_v<Box, MapBox>) {
        copy = copy_map_box(box);
    } else {
        copy = new Box;
        if constexpr (std::is_same_v<Box, TextBox>)
            copy->text = box->text;
        else
            copy->items.assign(box->items.begin() + static_cast<ptrdiff_t>(box->gap.load(std::memory_order_relaxed)), box->items.end());
    }
    // Another holder may have let go meanwhile; then this value held the last reference.
    constexpr ValueKind kind = std::is_same_v<Box, MapBox> ? ValueKind::Map
        : std::is_same_v<Box, TextBox>                      ? ValueKind::String
                                                            : ValueKind::Array;
    release_counted(kind, box);
    slot = copy;
    return copy;
}

// Every write in place asks this first: the common case, a box held alone with nothing to
// drop or tell, stays inline at the caller.
template<typename Box>
[[gnu::always_inline]] inline Box* unshare(RcHeader const*& slot)
{
    auto* box = static_cast<Box*>(const_cast<RcHeader*>(slot));
    if constexpr (std::is_same_v<Box, ArrayBox>) {
        if (box->held_alone() && !box->closed.load(std::memory_order_relaxed) && !box->group) [[likely]]
            return box;
    } else if (box->held_alone()) [[likely]] {
        return box;
    }
    return unshare_held<Box>(slot);
}

namespace {

// A published box that its one holder writes in place: whoever gets the whole list may put
// local values in it, which the next publish() that reaches the box publishes.
void note_changed_in_place(RcHeader const* box)
{
    if (box->published()) [[unlikely]]
        box->gc_marks.fetch_or(cycles::CHANGED, std::memory_order_relaxed);
}

// What goes into a published box is published with it.
void publish_into(RcHeader const* box, Value const& item)
{
    if (box->published()) [[unlikely]]
        cycles::mark_shared(item);
}

}

void publish(Value const& value) { cycles::mark_shared(value); }

std::string& Value::text_mut()
{
    auto* box = unshare<TextBox>(m.box);
    // Held alone now, so no reader sets either meanwhile: plain loads, not a locked exchange per
    // append.
    if (auto const* facts = box->facts.load(std::memory_order_relaxed)) {
        box->facts.store(nullptr, std::memory_order_relaxed);
        delete facts;
    }
    if (box->hash.load(std::memory_order_relaxed) != 0)
        box->hash.store(0, std::memory_order_relaxed);
    return box->text;
}

namespace {

thread_local size_t t_text_hashes = 0;

// Out of line: a text is hashed once, and read from its box at every other ask.
[[gnu::noinline]] uint64_t first_text_hash(TextBox const* box)
{
    uint64_t hash = bytes_hash(box->text);
    ++t_text_hashes;
    box->hash.store(hash, std::memory_order_relaxed);
    return hash;
}

[[gnu::always_inline]] inline uint64_t kept_text_hash(Value const& text_value)
{
    auto const* box = static_cast<TextBox const*>(text_value.heap_box());
    uint64_t hash = box->hash.load(std::memory_order_relaxed);
    return hash != 0 ? hash : first_text_hash(box);
}

}

uint64_t text_value_hash(Value const& text_value) { return kept_text_hash(text_value); }

size_t text_hashes_computed() { return t_text_hashes; }

TextFacts const* Value::text_facts() const
{
    return static_cast<TextBox const*>(m.box)->facts.load(std::memory_order_acquire);
}

TextFacts const* Value::keep_text_facts(std::unique_ptr<TextFacts const> facts) const
{
    auto const* box = static_cast<TextBox const*>(m.box);
    TextFacts const* expected = nullptr;
    if (box->facts.compare_exchange_strong(expected, facts.get(), std::memory_order_acq_rel))
        return facts.release();
    return expected;
}
ValueList& Value::array_items_mut()
{
    auto* box = unshare<ArrayBox>(m.box);
    note_changed_in_place(box);
    close_gap(box);
    box->index.reset();
    return box->items;
}

// ==== Both ends of an array ====

Value Value::array_take_front()
{
    auto* box = unshare<ArrayBox>(m.box);
    box->index.reset();
    auto& items = box->items;
    size_t gap = box->gap.load(std::memory_order_relaxed);
    Value first = std::move(items[gap++]);
    if (gap == items.size()) {
        items.clear();
        gap = 0;
    } else if (gap >= 64 && gap * 2 >= items.size()) {
        // Closing costs no more than the removals that opened the gap.
        items.erase(items.begin(), items.begin() + static_cast<ptrdiff_t>(gap));
        gap = 0;
    }
    box->gap.store(uint32_t(gap), std::memory_order_release);
    return first;
}

Value Value::array_take_back()
{
    auto* box = unshare<ArrayBox>(m.box);
    box->index.reset();
    auto& items = box->items;
    Value last = std::move(items.back());
    items.pop_back();
    if (items.size() == box->gap.load(std::memory_order_relaxed)) {
        items.clear();
        box->gap.store(0, std::memory_order_release);
    }
    return last;
}

void Value::array_push_front(Value item)
{
    auto* box = unshare<ArrayBox>(m.box);
    publish_into(box, item);
    box->index.reset();
    auto& items = box->items;
    size_t gap = box->gap.load(std::memory_order_relaxed);
    if (gap == 0) {
        // Room for as many items again as the array holds, so the shift is paid once per doubling.
        gap = std::max<size_t>(4, items.size());
        items.insert(items.begin(), gap, Value());
    }
    items[--gap] = std::move(item);
    box->gap.store(uint32_t(gap), std::memory_order_release);
}

ArrayIndex* Value::array_index_mut()
{
    auto* box = unshare<ArrayBox>(m.box);
    close_gap(box);
    return box->index.get();
}

void Value::set_array_index(std::unique_ptr<ArrayIndex> index)
{
    auto* box = unshare<ArrayBox>(m.box);
    close_gap(box);
    box->index = std::move(index);
}

void Value::array_push_back(Value item)
{
    auto* box = unshare<ArrayBox>(m.box);
    publish_into(box, item);
    box->index.reset();
    box->items.push_back(std::move(item));
}

void Value::array_push_back_indexed(Value item)
{
    auto* box = unshare<ArrayBox>(m.box);
    publish_into(box, item);
    box->items.push_back(std::move(item));
}

ValueMap& Value::map_entries_mut()
{
    auto* box = unshare<MapBox>(m.box);
    note_changed_in_place(box);
    box->drop_index();
    ValueMap& entries = box->ready_entries_mut();
    box->unordered.reset();
    return entries;
}

Value const* Value::unexpanded_pair() const
{
    auto const* box = static_cast<MapBox const*>(m.box);
    if (!box->holds_pair || !box->unexpanded.load(std::memory_order_acquire))
        return nullptr;
    return static_cast<PairBox const*>(box)->parts;
}

namespace {

// The key's hash is asked for only where the entries are hashed.
template<typename Hash>
[[gnu::always_inline]] inline Value const* find_in_map(Value const& map, std::string_view key, Hash hash_of_key)
{
    auto const* box = static_cast<MapBox const*>(map.heap_box());
    if (Value const* parts = map.unexpanded_pair()) {
        if (key == "first" || key == "name")
            return &parts[0];
        if (key == "second" || key == "value")
            return &parts[1];
        return nullptr;
    }
    if (box->unexpanded.load(std::memory_order_acquire)) {
        auto* entry = box->unordered->find(key, hash_of_key());
        return entry ? &entry->item : nullptr;
    }
    if (auto const* index = box->index_for_lookup()) {
        auto const* entry = index->find(key, hash_of_key());
        return entry ? &entry->second : nullptr;
    }
    auto it = box->entries.find(key);
    return it == box->entries.end() ? nullptr : &it->second;
}

}

Value const* Value::map_find(std::string_view key) const
{
    return find_in_map(*this, key, [key]() __attribute__((always_inline)) { return MapIndex::hash_of(key); });
}

size_t map_entry_count(Value const& map)
{
    auto const* box = static_cast<MapBox const*>(map.heap_box());
    if (box->unexpanded.load(std::memory_order_acquire))
        return box->holds_pair ? 4 : box->unordered->entries().size();
    return box->entries.size();
}

namespace {

[[gnu::noinline]] Value const* find_text_beyond_unordered(Value const& map, Value const& key)
{
    return find_in_map(map, key.text(), [&key] { return kept_text_hash(key); });
}

}

Value const* map_find_text(Value const& map, Value const& key)
{
    // A map filled key by key is searched here, with no register kept for the other forms.
    auto const* box = static_cast<MapBox const*>(map.heap_box());
    if (!box->holds_pair && box->unexpanded.load(std::memory_order_acquire)) [[likely]] {
        auto* entry = box->unordered->find(key.text(), kept_text_hash(key));
        return entry ? &entry->item : nullptr;
    }
    return find_text_beyond_unordered(map, key);
}

namespace {

// Out of line, so that the fill key by key in map_insert_or_assign stays small enough to inline
// what it calls.
[[gnu::noinline]] void insert_into_entries(MapBox* box, std::string key, Value item)
{
    ValueMap& entries = box->ready_entries_mut();
    box->unordered.reset();
    auto* index = box->index.load(std::memory_order_relaxed);
    if (!index) {
        // One search: try_emplace finds the key or places it.
        entries.try_emplace(std::move(key)).first->second = std::move(item);
        return;
    }
    uint64_t hash = MapIndex::hash_of(key);
    if (auto* entry = index->find(key, hash)) {
        entry->second = std::move(item);
        return;
    }
    auto placed = entries.try_emplace(std::move(key), std::move(item)).first;
    index->add(hash, &*placed);
}

// The entry of `key` takes `item`; a new entry's key is made by `own_key`, only then.
// The item is moved once, into its entry: every hop by value would cost a move and a release.
template<typename OwnKey>
void put_unordered(UnorderedEntries& store, std::string_view key, uint64_t hash, OwnKey&& own_key, Value&& item)
{
    size_t free = 0;
    if (auto* entry = store.find(key, hash, free))
        entry->item = std::move(item);
    else
        store.add(own_key(), hash, std::move(item), free);
}

}

void Value::map_insert_or_assign(std::string key, Value item)
{
    auto* box = unshare<MapBox>(m.box);
    publish_into(box, item);
    if (auto* store = unordered_store(box))
        return put_unordered(*store, key, MapIndex::hash_of(key), [&]() -> std::string&& { return std::move(key); }, std::move(item));
    insert_into_entries(box, std::move(key), std::move(item));
}

void Value::map_insert_or_assign_view(std::string_view key, Value item)
{
    auto* box = unshare<MapBox>(m.box);
    publish_into(box, item);
    if (auto* store = unordered_store(box))
        return put_unordered(*store, key, MapIndex::hash_of(key), [&] { return key; }, std::move(item));
    insert_into_entries(box, std::string(key), std::move(item));
}

void Value::map_insert_or_assign_text(Value const& key, Value item)
{
    auto* box = unshare<MapBox>(m.box);
    publish_into(box, item);
    std::string const& text = key.text();
    if (auto* store = unordered_store(box))
        return put_unordered(*store, text, kept_text_hash(key), [&]() -> std::string const& { return text; }, std::move(item));
    insert_into_entries(box, text, std::move(item));
}

// ==== Release ====

namespace {

void destroy_box(ValueKind kind, RcHeader const* header)
{
    // Queued as a cycle candidate: unless it leaves this thread's list now, the collector frees
    // it when it reaches it.
    if (header->gc_marks.load(std::memory_order_relaxed) & cycles::QUEUED) [[unlikely]] {
        if (cycles::detail::defer_free(header))
            return;
    }
    auto* box = const_cast<RcHeader*>(header);
    switch (kind) {
    case ValueKind::Integer: delete static_cast<IntegerBox*>(box); break;
    case ValueKind::Date: delete static_cast<DateBox*>(box); break;
    case ValueKind::Duration: delete static_cast<DurationBox*>(box); break;
    case ValueKind::String:
    case ValueKind::Bytes:
    case ValueKind::Tag: delete static_cast<TextBox*>(box); break;
    case ValueKind::Array: {
        auto* array = static_cast<ArrayBox*>(box);
        uint16_t group = array->group;
        delete array;
        if (group) [[unlikely]]
            cycles::detail::group_member_gone(group);
        break;
    }
    case ValueKind::Map: delete_map_box(static_cast<MapBox*>(box)); break;
    case ValueKind::Object: {
        auto* block = static_cast<ObjectBlock*>(box);
        uint16_t group = block->group;
        if (block->placed)
            block->~ObjectBlock();
        else
            delete block;
        if (group) [[unlikely]]
            cycles::detail::group_member_gone(group);
        break;
    }
    case ValueKind::Capture:
    case ValueKind::Continuation:
    case ValueKind::Regexp:
    case ValueKind::EachHandler: delete static_cast<NativeHandle*>(box); break;
    default: break;
    }
}

struct PendingBox {
    ValueKind kind;
    RcHeader const* box;
};

// Set while this thread destroys a container; boxes freed meanwhile wait here.
thread_local std::vector<PendingBox>* t_pending = nullptr;

// Destroying an array, map or object drops its elements, which may free further containers.
// Those are queued and destroyed in a loop instead of recursing, so that a deeply nested value
// cannot exhaust the machine stack.
void destroy_container(ValueKind kind, RcHeader const* box)
{
    if (t_pending) {
        t_pending->push_back({ kind, box });
        return;
    }
    std::vector<PendingBox> pending;
    t_pending = &pending;
    destroy_box(kind, box);
    while (!pending.empty()) {
        PendingBox next = pending.back();
        pending.pop_back();
        destroy_box(next.kind, next.box);
    }
    t_pending = nullptr;
}

// A string is the box dropped most often (a split's words, a round's keys): freed here, without
// destroy_box's switch and the registers it saves.
[[gnu::noinline]] void destroy_string_box(RcHeader const* header)
{
    if (header->gc_marks.load(std::memory_order_relaxed) & cycles::QUEUED) [[unlikely]] {
        if (cycles::detail::defer_free(header))
            return;
    }
    delete static_cast<TextBox*>(const_cast<RcHeader*>(header));
}

void drop_box(ValueKind kind, RcHeader const* box)
{
    if (kind == ValueKind::String)
        return destroy_string_box(box);
    // A handle may hold values too (a capture its frames).
    if (kind == ValueKind::Array || kind == ValueKind::Map || Value::is_handle_kind(kind) || kind == ValueKind::Object)
        destroy_container(kind, box);
    else
        destroy_box(kind, box);
}

// A count that stays above zero may now come from a cycle only. The box is queued before the
// count drops, while this holder still keeps it alive.
void release_counted(ValueKind kind, RcHeader const* box)
{
    // note_box's own first test asked here: a box already queued, shared or marked is most of
    // those seen, and the call saved its registers before it returned.
    if (cycles::is_node_kind(kind) && box->refs.load(std::memory_order_relaxed) != 1
        && !(box->gc_marks.load(std::memory_order_relaxed) & ~uint32_t(cycles::GROUPED)))
        cycles::note_box(kind, box);
    if (box->unref())
        drop_box(kind, box);
}

}

void Value::release() { release_counted(m_kind, m.box); }

bool Value::is_truthy() const
{
    switch (m_kind) {
    case ValueKind::Void:
    case ValueKind::Null: return false;
    case ValueKind::Bool: return m.boolean;
    case ValueKind::SmallInteger: return small_integer() != 0;
    case ValueKind::Integer: return !big_integer().is_zero();
    case ValueKind::Decimal: return m.decimal != 0 && m.decimal == m.decimal;  // NaN is false
    case ValueKind::Duration: return !duration().seconds.is_zero() || !duration().parts.is_zero();
    case ValueKind::String:
    case ValueKind::Bytes:
    case ValueKind::Tag: return !text().empty();
    case ValueKind::Array: return array_size() != 0;
    case ValueKind::Map: {
        // An unexpanded map holds at least one entry.
        auto const* box = static_cast<MapBox const*>(m.box);
        return box->unexpanded.load(std::memory_order_acquire) || !box->entries.empty();
    }
    default: return true;  // dates, objects and the numbered kinds
    }
}

// ==== Native handles ====

NativeHandle::~NativeHandle() = default;

std::map<std::string, Value, std::less<>>& NativeHandle::hidden_fields()
{
    if (!m_hidden)
        m_hidden = std::make_unique<std::map<std::string, Value, std::less<>>>();
    return *m_hidden;
}

Value Value::bare_handle(ValueKind kind, uint64_t n) { return handle(kind, new NativeHandle(kind_type_name(kind), n)); }

Value Value::with_kind(ValueKind kind) const
{
    m.box->ref();
    return boxed(kind, m.box);
}

// ==== Objects ====

ObjectValue ObjectValue::make(std::string type_name, std::vector<std::string> traits,
    std::vector<std::string> parents, std::map<std::string, Value, std::less<>> fields)
{
    auto* block = new ObjectBlock;
    block->data.type_name = std::move(type_name);
    block->data.collection_tag = collection_type_tag(block->data.type_name);
    block->data.traits = std::move(traits);
    block->data.parents = std::move(parents);
    block->data.fields = std::move(fields);
    return ObjectValue(block);
}

ObjectValue ObjectValue::make_with_fields(std::string type_name, ObjectFields fields)
{
    auto* block = new ObjectBlock;
    block->data.type_name = std::move(type_name);
    block->data.collection_tag = collection_type_tag(block->data.type_name);
    block->data.fields = std::move(fields);
    return ObjectValue(block);
}

namespace {
// The group whose memory make_shaped places the next block in (make_shaped_in_group).
thread_local uint16_t t_placing_group = 0;
}

ObjectValue ObjectValue::make_shaped(std::string_view type_name, ObjectFields const& shape, std::span<Value> overrides)
{
    size_t count = shape.shared_names_count();
    if (!count) {
        ObjectFields fields = shape;
        for (size_t i = 0; i < overrides.size(); ++i) {
            if (!overrides[i].is_void())
                fields.at_slot(i) = std::move(overrides[i]);
        }
        return make_with_fields(std::string(type_name), std::move(fields));
    }
    size_t bytes = sizeof(ObjectBlock) + count * sizeof(Value);
    uint16_t group = t_placing_group;
    void* storage = group ? cycles::detail::group_allocate(group, bytes) : ::operator new(bytes);
    auto* block = new (storage) ObjectBlock;
    block->placed = group != 0;
    block->data.type_name = type_name;
    block->data.collection_tag = collection_type_tag(type_name);
    block->data.fields.place_shared_values(shape, block + 1, overrides);
    return ObjectValue(block);
}

ObjectValue::ObjectValue(ObjectValue const& other) : m_block(other.m_block)
{
    if (m_block)
        m_block->ref();
}

ObjectValue& ObjectValue::operator=(ObjectValue const& other)
{
    ObjectValue copy(other);
    std::swap(m_block, copy.m_block);
    return *this;
}

ObjectValue& ObjectValue::operator=(ObjectValue&& other) noexcept
{
    std::swap(m_block, other.m_block);
    return *this;
}

void ObjectValue::release() { release_counted(ValueKind::Object, m_block); }

[[noreturn]] static void poisoned_lock()
{
    std::fputs("tanvo: object lock poisoned\n", stderr);
    std::abort();
}

void ObjectValue::ReadGuard::enter_slow()
{
    if (locked)
        block->lock.lock_shared();
    if (block->poisoned.load(std::memory_order_relaxed)) {
        if (locked)
            block->lock.unlock_shared();
        poisoned_lock();
    }
}

void ObjectValue::ReadGuard::leave_locked() { block->lock.unlock_shared(); }

void ObjectValue::WriteGuard::enter_slow()
{
    if (block->published()) {
        block->lock.lock();
        locked = true;
    } else {
        local_before = block->lock.mark_local_writer();
    }
    if (block->group)
        cycles::detail::group_written(block->group);
    if (block->poisoned.load(std::memory_order_relaxed)) {
        if (locked)
            block->lock.unlock();
        else
            block->lock.restore_local(local_before);
        poisoned_lock();
    }
}

void ObjectValue::WriteGuard::leave_slow()
{
    if (!finished)
        block->poisoned.store(true, std::memory_order_relaxed);
    if (!block->published()) {
        block->lock.restore_local(local_before);
        return;
    }
    // What is stored into an object another thread reads becomes readable there too.
    cycles::detail::mark_object_fields_shared(block);
    // Published while a local writer held it: others who came meanwhile wait on the mark.
    if (locked || !ObjectLock::writer_in(local_before))
        block->lock.unlock();
}

std::string ObjectValue::type_name() const
{
    ReadGuard guard(*this);
    return data().type_name;
}

bool ObjectValue::type_name_eq_ignore_ascii_case(std::string_view text) const
{
    ReadGuard guard(*this);
    auto const& name = data().type_name;
    if (name.size() != text.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(name[i]) != lower(text[i]))
            return false;
    }
    return true;
}

std::vector<std::string> ObjectValue::traits() const
{
    ReadGuard guard(*this);
    return data().traits;
}

std::vector<std::string> ObjectValue::parents() const
{
    ReadGuard guard(*this);
    return data().parents;
}

std::map<std::string, Value, std::less<>> ObjectValue::fields() const
{
    ReadGuard guard(*this);
    auto const& fields = data().fields;
    return { fields.begin(), fields.end() };
}

size_t ObjectValue::fields_len() const
{
    ReadGuard guard(*this);
    return data().fields.size();
}

std::optional<Value> ObjectValue::get_field(std::string_view name) const
{
    ReadGuard guard(*this);
    auto it = data().fields.find(name);
    if (it == data().fields.end())
        return std::nullopt;
    return it->second;
}

bool ObjectValue::contains_field(std::string_view name) const
{
    ReadGuard guard(*this);
    return data().fields.contains(name);
}

std::vector<std::pair<std::string, Value>> ObjectValue::field_pairs() const
{
    ReadGuard guard(*this);
    return { data().fields.begin(), data().fields.end() };
}

void ObjectValue::insert_field(std::string name, Value value) const
{
    Value old;
    WriteGuard guard(*this);
    auto [it, inserted] = data().fields.try_emplace(std::move(name));
    // The old value may hold the last handle to other objects; drop it after the lock.
    old = std::move(it->second);
    it->second = std::move(value);
    guard.finished = true;
}

std::optional<Value> ObjectValue::remove_field(std::string_view name) const
{
    WriteGuard guard(*this);
    std::optional<Value> removed;
    if (auto it = data().fields.find(name); it != data().fields.end()) {
        removed = std::move(it->second);
        data().fields.erase(it);
    }
    guard.finished = true;
    return removed;
}

void ObjectValue::clear_fields() const
{
    WriteGuard guard(*this);
    data().fields.clear();
    guard.finished = true;
}

// ==== Cycle collector access ====

namespace cycles::detail {

bool map_holds_no_node(RcHeader const* header)
{
    auto const* box = static_cast<MapBox const*>(header);
    if (box->unexpanded.load(std::memory_order_acquire)) {
        if (!box->holds_pair)
            return false;
        Value const* parts = static_cast<PairBox const*>(box)->parts;
        return !is_node_kind(parts[0].kind()) && !is_node_kind(parts[1].kind());
    }
    if (!box->entries.is_compact())
        return false;
    for (auto const& entry : box->entries) {
        if (is_node_kind(entry.second.kind()))
            return false;
    }
    return true;
}

bool visit_box(ValueKind kind, RcHeader const* header, GraphVisitor& visitor)
{
    switch (kind) {
    case ValueKind::Array: {
        // The gap's slots are void, which the visitor passes over. The gapless copy holds
        // counts of its own.
        auto const* box = static_cast<ArrayBox const*>(header);
        for (Value const& item : box->items)
            visitor.value(item);
        if (auto const* closed = box->closed.load(std::memory_order_acquire)) {
            for (Value const& item : *closed)
                visitor.value(item);
        }
        return true;
    }
    case ValueKind::Map: {
        // Every copy the box keeps counts: the built entries, a pair's parts, an unordered
        // store kept beside the entries for readers on other threads.
        auto const* box = static_cast<MapBox const*>(header);
        for (auto const& [key, item] : box->entries)
            visitor.value(item);
        if (box->holds_pair) {
            auto const* pair = static_cast<PairBox const*>(box);
            visitor.value(pair->parts[0]);
            visitor.value(pair->parts[1]);
        }
        if (box->unordered) {
            box->unordered->entries().for_each([&](auto const& entry) { visitor.value(entry.item); });
        }
        return true;
    }
    case ValueKind::Object: {
        auto* block = static_cast<ObjectBlock*>(const_cast<RcHeader*>(header));
        // A local object is read only on this thread, where a writer leaves its mark.
        bool locked = block->published();
        if (locked ? !block->lock.try_lock_shared() : block->lock.has_writer())
            return false;
        block->data.fields.for_each_value([&](Value const& item) { visitor.value(item); });
        if (locked)
            block->lock.unlock_shared();
        return true;
    }
    default:
        if (Value::is_handle_kind(kind)) {
            auto* handle = static_cast<NativeHandle*>(const_cast<RcHeader*>(header));
            if (auto const* hidden = handle->hidden_fields_made()) {
                for (auto const& [name, item] : *hidden)
                    visitor.value(item);
            }
            handle->visit(visitor);
        }
        return true;
    }
}

void clear_box(ValueKind kind, RcHeader const* header)
{
    if (kind == ValueKind::Object) {
        auto* block = static_cast<ObjectBlock*>(const_cast<RcHeader*>(header));
        block->data.fields.clear();
    } else if (Value::is_handle_kind(kind)) {
        auto* handle = static_cast<NativeHandle*>(const_cast<RcHeader*>(header));
        handle->clear_held();
        if (auto* hidden = handle->hidden_fields_made()) {
            std::map<std::string, Value, std::less<>> gone;
            gone.swap(*hidden);
        }
    }
    // Arrays and maps go with the holders that reach them.
}

void destroy_box(ValueKind kind, RcHeader const* header) { drop_box(kind, header); }

void release_box(ValueKind kind, RcHeader const* header)
{
    if (header->unref())
        drop_box(kind, header);
}

RcHeader const* object_box(ObjectValue const& object) { return static_cast<ObjectBlock const*>(object.identity()); }

ObjectValue make_shaped_in_group(uint16_t group, std::string_view type_name, ObjectFields const& shape,
    std::span<Value> overrides, RcHeader const*& box)
{
    t_placing_group = group;
    ObjectValue object = ObjectValue::make_shaped(type_name, shape, overrides);
    t_placing_group = 0;
    auto* block = static_cast<ObjectBlock*>(const_cast<void*>(object.identity()));
    block->group = group;
    // A new block: nothing else reads its marks yet.
    block->gc_marks.store(block->gc_marks.load(std::memory_order_relaxed) | GROUPED, std::memory_order_relaxed);
    box = block;
    return object;
}

uint16_t group_of(ValueKind kind, RcHeader const* header)
{
    if (kind == ValueKind::Object)
        return static_cast<ObjectBlock const*>(header)->group;
    if (kind == ValueKind::Array)
        return static_cast<ArrayBox const*>(header)->group;
    return 0;
}

void join_group(ValueKind kind, RcHeader const* header, uint16_t group)
{
    if (kind == ValueKind::Object)
        static_cast<ObjectBlock*>(const_cast<RcHeader*>(header))->group = group;
    else if (kind == ValueKind::Array)
        static_cast<ArrayBox*>(const_cast<RcHeader*>(header))->group = group;
    else
        return;
    header->gc_marks.fetch_or(GROUPED, std::memory_order_relaxed);
}

namespace {

// Links out of a group are few next to those inside it, so their bookkeeping stays out of the loop.
[[gnu::noinline]] void count_outside_link(GroupLinks& links, ValueKind kind, RcHeader const* box)
{
    if (!links.outside.empty() && links.outside.back().box == box)
        ++links.outside.back().links;
    else
        links.outside.push_back({ box, kind, 1 });
}

}

[[gnu::flatten]] bool count_group_links(ValueKind kind, RcHeader const* header, GroupLinks& links)
{
    auto count = [&](Value const& item) {
        ++links.held;
        ValueKind item_kind = item.kind();
        if (!cycles::is_node_kind(item_kind))
            return;
        RcHeader const* box = item.heap_box();
        if ((box->gc_marks.load(std::memory_order_relaxed) & GROUPED) && group_of(item_kind, box) == links.group)
            ++links.internal;
        else
            count_outside_link(links, item_kind, box);
    };
    if (kind == ValueKind::Object) {
        auto const* block = static_cast<ObjectBlock const*>(header);
        if (block->published() || block->lock.has_writer())
            return false;
        block->data.fields.for_each_value(count);
        return true;
    }
    if (kind == ValueKind::Array) {
        auto const* box = static_cast<ArrayBox const*>(header);
        for (Value const& item : box->items)
            count(item);
        if (auto const* closed = box->closed.load(std::memory_order_acquire)) {
            for (Value const& item : *closed)
                count(item);
        }
        return true;
    }
    return false;
}

void mark_object_fields_shared(RcHeader const* header)
{
    auto const* block = static_cast<ObjectBlock const*>(header);
    block->data.fields.for_each_value([](Value const& item) { mark_shared(item); });
}

}

}
