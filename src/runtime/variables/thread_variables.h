// The thread variables of one state: a name map that remembers, per asking site, the entry it
// last found, so a hot `$x` hashes no name.
#pragma once

#include "runtime/names.h"
#include "value.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tanvo {

class ThreadVariables : public names::NameMap<Value> {
    using Map = names::NameMap<Value>;

public:
    ThreadVariables() = default;
    // A copy's entries are its own, so it remembers none of the original's.
    ThreadVariables(ThreadVariables const& other) : Map(other) { }
    ThreadVariables& operator=(ThreadVariables const& other)
    {
        Map::operator=(other);
        forget();
        return *this;
    }

    // The entry `find(folded)` gives, null where there is none. An entry of the map lives until it
    // is erased, whatever is inserted beside it, so a remembered entry holds while nothing has been
    // erased since; its name is compared, because another node may come to lie at a site's address.
    [[gnu::always_inline]] value_type* find_at(void const* site, std::string_view folded)
    {
        return const_cast<value_type*>(std::as_const(*this).find_at(site, folded));
    }
    [[gnu::always_inline]] value_type const* find_at(void const* site, std::string_view folded) const
    {
        Line* set = &m_lines[2 * set_of(site)];
        if (set[0].generation == m_generation && names::same_bytes(set[0].entry->first, folded))
            return set[0].entry;
        return find_past_first(set, folded);
    }

    value_type* find_entry(std::string_view folded)
    {
        auto it = Map::find(folded);
        return it == Map::end() ? nullptr : &*it;
    }

    // Every way out of the map moves the generation, which every remembered entry names.
    size_type erase(std::string const& key)
    {
        forget();
        return Map::erase(key);
    }
    iterator erase(const_iterator at)
    {
        forget();
        return Map::erase(at);
    }
    void clear() noexcept
    {
        forget();
        Map::clear();
    }
    void swap(ThreadVariables&) = delete;
    void merge(ThreadVariables&) = delete;
    node_type extract(const_iterator) = delete;

private:
    struct Line {
        value_type const* entry = nullptr;
        uint64_t generation = 0;
    };
    // Two lines a set, so that two hot sites whose addresses pick one set both stay. A loop body
    // names a dozen sites or more; with few sets, some pair of them shares one nearly always and
    // the second pays the out-of-line ask every round.
    static constexpr unsigned SET_BITS = 8;
    static constexpr size_t SETS = size_t(1) << SET_BITS;
    static constexpr size_t LINES = 2 * SETS;

    static size_t set_of(void const* site)
    {
        // Nodes are at least 16 bytes apart; the multiply spreads the bits above that.
        return size_t((uintptr_t(site) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - SET_BITS));
    }
    void forget() noexcept { ++m_generation; }
    // Out of line, so that the first line's test is all that the readers inline. A miss puts the
    // newest first and the older of the two goes.
    [[gnu::noinline]] value_type const* find_past_first(Line* set, std::string_view folded) const
    {
        if (set[1].generation == m_generation && names::same_bytes(set[1].entry->first, folded))
            return set[1].entry;
        auto it = Map::find(folded);
        if (it == Map::end())
            return nullptr;
        set[1] = set[0];
        set[0] = { &*it, m_generation };
        return &*it;
    }

    // Starts past every line's generation, so an empty line never matches.
    uint64_t m_generation = 1;
    // What was found, not what is held: a reader of a const map may remember.
    mutable std::array<Line, LINES> m_lines {};
};

}
