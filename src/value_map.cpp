// The tree form of ValueMap, kept out of the header so only maps past the array's size pay for it.
#include "value.h"

#include "block_pool.h"

namespace tanvo {

namespace {

// Each count has a pool of its own block size, so a block must go back to the pool of the count it
// was taken with.
template<size_t Count>
using EntryPool = BlockPool<sizeof(ValueMap::value_type) * Count>;

}

static_assert(alignof(ValueMap::value_type) <= alignof(void*));

// Answers raw storage with no entries constructed in it. Counts 1 to 8 are pooled; 0 and anything
// from 9 up go to the general heap.
void* ValueMap::allocate_entries(size_t count)
{
    switch (count) {
    case 1: return EntryPool<1>::allocate();
    case 2: return EntryPool<2>::allocate();
    case 3: return EntryPool<3>::allocate();
    case 4: return EntryPool<4>::allocate();
    case 5: return EntryPool<5>::allocate();
    case 6: return EntryPool<6>::allocate();
    case 7: return EntryPool<7>::allocate();
    case 8: return EntryPool<8>::allocate();
    default: return ::operator new(count * sizeof(value_type));
    }
}

// Runs no destructors, and `count` must be the one given to allocate_entries, since it alone picks
// the destination: a block taken for 8 but released as 9 would hand pool memory to operator
// delete.
void ValueMap::release_entries(void* entries, size_t count)
{
    switch (count) {
    case 1: return EntryPool<1>::release(entries);
    case 2: return EntryPool<2>::release(entries);
    case 3: return EntryPool<3>::release(entries);
    case 4: return EntryPool<4>::release(entries);
    case 5: return EntryPool<5>::release(entries);
    case 6: return EntryPool<6>::release(entries);
    case 7: return EntryPool<7>::release(entries);
    case 8: return EntryPool<8>::release(entries);
    default: ::operator delete(entries);
    }
}

void ValueMap::TreeDeleter::operator()(Tree* tree) const { delete tree; }

ValueMap::Tree* ValueMap::new_tree() { return new Tree; }

// A tree that has shrunk to what an array holds is copied as the array.
void ValueMap::copy_tree(Tree const& other)
{
    if (other.size() <= SMALL_ENTRIES) {
        m_items.reserve(other.size());
        m_items.assign(other.begin(), other.end());
    } else {
        m_tree.reset(new Tree(other));
    }
}

void ValueMap::grow_into_tree()
{
    // Built aside under a local owner, so a throwing insertion frees the partial tree and m_tree
    // is set only once it is complete.
    std::unique_ptr<Tree, TreeDeleter> tree(new Tree);
    for (auto& entry : m_items)
        tree->emplace_hint(tree->end(), std::move(entry));
    m_items = {};
    m_tree = std::move(tree);
}

// These lookups dereference m_tree unchecked, so the map must already be in tree form.
ValueMap::iterator ValueMap::tree_find(std::string_view key) { return iterator(m_tree->find(key)); }
ValueMap::iterator ValueMap::tree_lower_bound(std::string_view key) { return iterator(m_tree->lower_bound(key)); }
ValueMap::iterator ValueMap::tree_upper_bound(std::string_view key) { return iterator(m_tree->upper_bound(key)); }

std::pair<ValueMap::iterator, bool> ValueMap::tree_try_emplace(std::optional<Tree::const_iterator> hint,
    std::string_view key, std::string* owned)
{
    // Call at most once, as it empties `*owned`; `key` may view that same string, so it must not
    // be read afterwards.
    auto make = [&] { return owned ? std::move(*owned) : std::string(key); };
    if (hint) {
        // The set answers an existing entry without taking the new one, as try_emplace must.
        size_t before = m_tree->size();
        auto placed = m_tree->emplace_hint(*hint, std::piecewise_construct, std::forward_as_tuple(make()), std::tuple<> {});
        // emplace_hint answers only an iterator, so growth tells an insertion from a duplicate: 9
        // entries still 9 gives false, 10 gives true.
        return { iterator(placed), m_tree->size() != before };
    }
    // Searching first means a duplicate builds no node and leaves `owned` unmoved; on a miss the
    // position found serves as the hint.
    auto at = m_tree->lower_bound(key);
    if (at != m_tree->end() && at->first == key)
        return { iterator(at), false };
    return { iterator(m_tree->emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(make()), std::tuple<> {})), true };
}

ValueMap::iterator ValueMap::tree_erase(Tree::const_iterator first, Tree::const_iterator last)
{
    // The tree form stays however few entries remain.
    return iterator(m_tree->erase(first, last));
}

ValueMap::node_type ValueMap::tree_extract(Tree::const_iterator it)
{
    auto node = m_tree->extract(it);
    // Set elements are const in place; only the extracted node lets the entry be moved out.
    return node_type(std::move(node.value()));
}

}
