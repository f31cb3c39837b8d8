// Trial deletion: from the candidates, walk the graph they reach, subtract every edge found
// inside it from its target's count, and what keeps a count above zero is held from outside.
// Whatever such a node reaches is live; the rest only holds itself and is freed.
#include "cycles.h"
#include "address_sanitizer.h"
#include "cycles_bulk.h"

#include "runtime/variables/scope.h"

#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

namespace tanvo {

namespace {

// Frames and boxes share the candidate list; a frame is listed under the Void kind.
struct Candidate {
    void const* node;
    ValueKind kind;
};

// A collection visits what its candidates reach, so the threshold follows the work the last one
// did: the work stays proportional to the candidates gathered.
constexpr size_t MIN_THRESHOLD = 2000;

struct Queue {
    std::vector<Candidate> entries;
    size_t threshold = MIN_THRESHOLD;
    size_t purge_at = 4 * MIN_THRESHOLD;  // see note_box
    size_t made = 0;                      // nodes made in bulk since the last collection
    bool collecting = false;
    uint64_t collections = 0;
    uint64_t freed = 0;
    ~Queue();
};

thread_local Queue t_queue;

void update_due(Queue const& queue) { cycles::t_collect_due = queue.entries.size() + queue.made >= queue.threshold; }

// A queued box's place in its list, kept above the marks; a place too large to keep is left out,
// and that box waits for the collector.
constexpr uint32_t NO_PLACE = 0xffffff;
uint32_t place_bits(size_t place) { return uint32_t(place < NO_PLACE ? place : NO_PLACE) << 8; }

RcHeader const* as_box(Candidate const& c) { return static_cast<RcHeader const*>(c.node); }
ScopeFrame* as_frame(Candidate const& c) { return static_cast<ScopeFrame*>(const_cast<void*>(c.node)); }
bool is_frame(Candidate const& c) { return c.kind == ValueKind::Void; }

}

namespace cycles {

struct GroupRecord {
    // Whole from the seal until a member is written or published; split for good after that.
    enum class State : uint8_t { Building, Whole, Split };
    std::atomic<State> state { State::Building };
    // Members alive, counted when the builder is done; until then, the members that went.
    std::atomic<size_t> alive { 0 };
    size_t lost = 0;
    std::vector<Candidate> members;  // emptied once split
    size_t internal_links = 0;       // counted links from a member to a member
    size_t held_values = 0;          // values the members hold, node or not
    struct Outside {
        Candidate box;
        size_t links;
    };
    std::vector<Outside> outside;    // the boxes outside that members hold, by links held
    // The collection that gave the group a node, and the node's number there.
    uint64_t collection = 0;
    uint32_t node = 0;
    // Members' blocks, made while the group is built and freed with the record.
    std::vector<void*> chunks;
    char* next = nullptr;
    size_t room = 0;

    // Below the size whose free makes the allocator consolidate its small free blocks.
    static constexpr size_t CHUNK = 32 * 1024;
    void* allocate(size_t bytes)
    {
        bytes = (bytes + 15) & ~size_t(15);
        if (bytes > room) {
            room = std::max(CHUNK, bytes);
            next = static_cast<char*>(::operator new(room));
            chunks.push_back(next);
        }
        void* at = next;
        next += bytes;
        room -= bytes;
        return at;
    }
    ~GroupRecord()
    {
        for (void* chunk : chunks)
            ::operator delete(chunk);
    }

    void split()
    {
        state.store(State::Split, std::memory_order_relaxed);
        std::vector<Candidate>().swap(members);
        std::vector<Outside>().swap(outside);
    }
};

namespace {

// Group numbers fit the 16 bits a box keeps; past that many groups alive, a builder goes without.
constexpr size_t GROUP_NUMBERS = size_t(1) << 16;
std::atomic<GroupRecord*> g_groups[GROUP_NUMBERS];
std::mutex g_groups_lock;
size_t g_next_group = 1;  // under the lock: where the search for a free number starts

uint16_t take_group_number(GroupRecord* record)
{
    std::lock_guard lock(g_groups_lock);
    for (size_t tried = 1; tried < GROUP_NUMBERS; ++tried) {
        size_t at = g_next_group;
        g_next_group = at + 1 == GROUP_NUMBERS ? 1 : at + 1;
        if (!g_groups[at].load(std::memory_order_relaxed)) {
            g_groups[at].store(record, std::memory_order_release);
            return uint16_t(at);
        }
    }
    return 0;
}

GroupRecord* group_record(uint16_t number) { return g_groups[number].load(std::memory_order_acquire); }

void release_group(uint16_t number, GroupRecord* record)
{
    if (record->alive.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    {
        std::lock_guard lock(g_groups_lock);
        g_groups[number].store(nullptr, std::memory_order_relaxed);
    }
    delete record;
}

GroupRecord* whole_group(ValueKind kind, RcHeader const* box)
{
    GroupRecord* record = group_record(detail::group_of(kind, box));
    return record && record->state.load(std::memory_order_relaxed) == GroupRecord::State::Whole ? record : nullptr;
}

}

BulkGroup::BulkGroup() : m_record(new GroupRecord)
{
    m_index = take_group_number(m_record);
    if (!m_index) {
        delete m_record;
        m_record = nullptr;
    }
}

BulkGroup::~BulkGroup() { abandon(); }

void BulkGroup::add(Value const& value)
{
    if (!m_record || (!value.is(ValueKind::Object) && !value.is(ValueKind::Array)))
        return;
    detail::join_group(value.kind(), value.heap_box(), m_index);
    m_record->members.push_back({ value.heap_box(), value.kind() });
}

ObjectValue BulkGroup::make_shaped(std::string_view type_name, ObjectFields const& shape, std::span<Value> overrides)
{
    if (!m_record)
        return ObjectValue::make_shaped(type_name, shape, overrides);
    RcHeader const* box = nullptr;
    ObjectValue object = detail::make_shaped_in_group(m_index, type_name, shape, overrides, box);
    m_record->members.push_back({ box, ValueKind::Object });
    return object;
}

void BulkGroup::add(ObjectValue const& object)
{
    if (!m_record)
        return;
    RcHeader const* box = detail::object_box(object);
    detail::join_group(ValueKind::Object, box, m_index);
    m_record->members.push_back({ box, ValueKind::Object });
}

void BulkGroup::seal()
{
    if (!m_record)
        return;
    GroupRecord& record = *m_record;
    // A member that went while the group was built left a gap in the list.
    bool whole = record.lost == 0;
    detail::GroupLinks links;
    links.group = m_index;
    for (Candidate const& member : record.members) {
        if (!whole || !detail::count_group_links(member.kind, as_box(member), links)) {
            whole = false;
            break;
        }
    }
    if (whole) {
        record.internal_links = links.internal;
        record.held_values = links.held;
        // Runs of links to one box merged: mostly one box held many times (a shared empty list).
        std::unordered_map<void const*, size_t> places;
        for (auto const& out : links.outside) {
            auto [it, inserted] = places.try_emplace(out.box, record.outside.size());
            if (inserted)
                record.outside.push_back({ { out.box, out.kind }, out.links });
            else
                record.outside[it->second].links += out.links;
        }
        record.state.store(GroupRecord::State::Whole, std::memory_order_relaxed);
    }
    finish(whole);
}

void BulkGroup::finish(bool whole)
{
    GroupRecord& record = *m_record;
    size_t alive = record.members.size() - record.lost;
    if (!whole)
        record.split();
    // One more for the builder, let go of at once, so that a group with no member left goes.
    record.alive.store(alive + 1, std::memory_order_release);
    release_group(m_index, m_record);
    m_record = nullptr;
}

void BulkGroup::abandon()
{
    if (m_record)
        finish(false);
}

namespace detail {

void group_written(uint16_t number)
{
    GroupRecord* record = group_record(number);
    if (record && record->state.load(std::memory_order_relaxed) == GroupRecord::State::Whole)
        record->split();
}

void* group_allocate(uint16_t number, size_t bytes) { return group_record(number)->allocate(bytes); }

void group_member_gone(uint16_t number)
{
    if (GroupRecord* record = group_record(number)) {
        // One that goes while the group is built (on the builder's thread, the only one that
        // has members then) leaves it no promise to keep; the builder counts the rest.
        auto state = record->state.load(std::memory_order_relaxed);
        if (state == GroupRecord::State::Building) {
            ++record->lost;
            return;
        }
        // A whole group's members go together, after the collector split it.
        if (state == GroupRecord::State::Whole)
            record->split();
        release_group(number, record);
    }
}

}

}

// The collector's access to frames, which scope.h grants by name.
class CycleCollector {
public:
    static uint8_t& marks(ScopeFrame* frame) { return frame->m_gc_marks; }
    static uint32_t refs(ScopeFrame const* frame) { return frame->m_refs; }
    static void retain(ScopeFrame* frame) { ++frame->m_refs; }
    // Drops one count without queueing the frame again.
    static void release(ScopeFrame* frame)
    {
        if (--frame->m_refs == 0)
            ScopeFrame::release(frame);
    }
    static void destroy_dead(ScopeFrame* frame)
    {
        frame->m_gc_marks = 0;
        ScopeFrame::release(frame);
    }
    static void visit(ScopeFrame const* frame, GraphVisitor& visitor)
    {
        for (auto const& slot : frame->m_slots)
            visitor.value(slot.value);
        for (auto const& value : frame->m_positional)
            visitor.value(value);
    }
    static void clear(ScopeFrame* frame)
    {
        SlotList slots;
        slots.swap(frame->m_slots);
        std::vector<Value> positional;
        positional.swap(frame->m_positional);
        frame->m_index.reset();
        frame->m_indexed_count = 0;
    }

    // Takes the candidates out of the list: those freed meanwhile are destroyed, the rest are
    // held for the collection so that nothing the destruction releases frees them.
    static void take_roots(std::vector<Candidate>& list, std::vector<Candidate>& roots);
    static size_t run();
    static void purge_dead();
    static void release_root(Candidate const&);
    static bool defer_frame(ScopeFrame*);
    static void set_frame_place(ScopeFrame* frame, uint32_t place) { frame->m_gc_index = place; }
};

namespace {

uint32_t box_marks(RcHeader const* box) { return box->gc_marks.load(std::memory_order_relaxed); }

}

void CycleCollector::take_roots(std::vector<Candidate>& list, std::vector<Candidate>& roots)
{
    // Kept from one collection to the next, so that a collection allocates nothing.
    thread_local std::vector<Candidate> dead;
    dead.clear();
    for (Candidate const& c : list) {
        if (!c.node)  // freed while it waited
            continue;
        if (is_frame(c)) {
            ScopeFrame* frame = as_frame(c);
            uint8_t& m = marks(frame);
            m &= uint8_t(~cycles::QUEUED);
            if (m & cycles::DEAD) {
                dead.push_back(c);
            } else {
                retain(frame);
                roots.push_back(c);
            }
            continue;
        }
        // Another thread may drop the last count of a published box at the same moment; exactly
        // one of the two sees the other's mark (destroy_box in value.cpp). A local box's count
        // changes on this thread only.
        constexpr uint32_t UNQUEUED = cycles::MARK_BITS & ~uint32_t(cycles::QUEUED);
        uint32_t before = box_marks(as_box(c));
        if (before & cycles::SHARED)
            before = as_box(c)->gc_marks.fetch_and(UNQUEUED, std::memory_order_acq_rel);
        else
            as_box(c)->gc_marks.store(before & UNQUEUED, std::memory_order_relaxed);
        if (before & cycles::DEAD) {
            dead.push_back(c);
        } else {
            as_box(c)->ref();
            roots.push_back(c);
        }
    }
    list.clear();
    for (Candidate const& c : dead) {
        if (is_frame(c)) {
            destroy_dead(as_frame(c));
        } else {
            as_box(c)->gc_marks.store(0, std::memory_order_relaxed);
            cycles::detail::destroy_box(c.kind, as_box(c));
        }
    }
}

void CycleCollector::release_root(Candidate const& c)
{
    if (is_frame(c))
        release(as_frame(c));
    else
        cycles::detail::release_box(c.kind, as_box(c));
}

namespace {

struct Node {
    Candidate at;
    int64_t count;  // the node's count less the edges found inside the graph
    uint32_t first_child = 0;
    uint32_t child_count = 0;
    uint32_t scanned = 0;  // the values and frames it holds, node or not
    bool outside = false;  // not looked into: shared with another thread, or busy
    bool live = false;
    bool root = false;     // a candidate, which the collection holds already
    cycles::GroupRecord* group = nullptr;  // a whole group, standing for all its members
};

// Node numbers by address, open addressing: a collection looks up every edge it meets.
class NodeIndex {
public:
    void reset(size_t expected)
    {
        for (size_t taken : m_taken)
            m_slots[taken] = { nullptr, 0 };
        m_taken.clear();
        size_t size = std::max<size_t>(64, m_slots.size());
        while (size < expected * 2)
            size *= 2;
        if (size != m_slots.size())
            m_slots.assign(size, { nullptr, 0 });
    }
    // The number of the node at the address, or `next` when the address is new.
    uint32_t find_or_add(void const* key, uint32_t next)
    {
        if ((m_taken.size() + 1) * 2 > m_slots.size())
            grow();
        size_t mask = m_slots.size() - 1;
        for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            if (m_slots[i].first == key)
                return m_slots[i].second;
            if (!m_slots[i].first) {
                m_slots[i] = { key, next };
                m_taken.push_back(i);
                return next;
            }
        }
    }

private:
    static size_t hash(void const* key)
    {
        auto bits = reinterpret_cast<uintptr_t>(key);
        return size_t((bits >> 4) * 0x9E3779B97F4A7C15ull >> 16);
    }
    void grow()
    {
        std::vector<std::pair<void const*, uint32_t>> old(m_slots.size() * 2, { nullptr, 0 });
        old.swap(m_slots);
        size_t mask = m_slots.size() - 1;
        m_taken.clear();
        for (auto const& slot : old) {
            if (!slot.first)
                continue;
            size_t i = hash(slot.first) & mask;
            while (m_slots[i].first)
                i = (i + 1) & mask;
            m_slots[i] = slot;
            m_taken.push_back(i);
        }
    }

    std::vector<std::pair<void const*, uint32_t>> m_slots;
    std::vector<size_t> m_taken;
};

class Graph final : public GraphVisitor {
public:
    void reset(size_t expected, uint64_t collection)
    {
        this_collection = collection;
        scanned = 0;
        numbered = 0;
        nodes.clear();
        edges.clear();
        index.reset(expected);
    }

    std::vector<Node> nodes;
    std::vector<uint32_t> edges;
    NodeIndex index;
    size_t scanned = 0;  // values and frames looked at, node or not
    size_t numbered = 0; // boxes that keep their number in their marks
    uint64_t this_collection = 0;

    // A box of this thread alone keeps its node number in its marks while the collection looks
    // through the graph: no other thread reads them, and none of this thread's boxes is queued
    // meanwhile (take_roots emptied the list), so the place bits are free. Frames, shared boxes
    // and numbers too large for the bits are found through the index.
    uint32_t add(Candidate c, bool held_by_us)
    {
        uint32_t at = uint32_t(nodes.size());
        int64_t count;
        bool shared = false;
        if (is_frame(c)) {
            uint32_t found = index.find_or_add(c.node, at);
            if (found != at)
                return found;
            count = CycleCollector::refs(static_cast<ScopeFrame const*>(c.node));
        } else {
            auto const* box = as_box(c);
            uint32_t marks = box_marks(box);
            // A node met again, the common case, is known by its marks alone.
            if ((marks & (cycles::GROUPED | cycles::SHARED)) == 0 && (marks >> 8)) [[likely]]
                return (marks >> 8) - 1;
            if ((marks & (cycles::GROUPED | cycles::SHARED)) == cycles::GROUPED) [[unlikely]] {
                if (auto* group = cycles::whole_group(c.kind, box))
                    return add_group(*group, held_by_us);
                if (marks >> 8)
                    return (marks >> 8) - 1;
            }
            shared = marks & cycles::SHARED;
            if (!shared && at + 1 < NO_PLACE) {
                box->gc_marks.store(marks | ((at + 1) << 8), std::memory_order_relaxed);
                ++numbered;
            } else {
                uint32_t found = index.find_or_add(c.node, at);
                if (found != at)
                    return found;
            }
            count = box->refs.load(std::memory_order_acquire);
        }
        if (held_by_us)
            --count;
        Node& node = nodes.emplace_back(Node { c, count });
        node.outside = shared;
        return at;
    }

    void value(Value const& v) override
    {
        ++scanned;
        if (cycles::is_node_kind(v.kind()))
            edge({ v.heap_box(), v.kind() });
    }
    void frame(ScopeFrame const* f) override
    {
        ++scanned;
        if (f)
            edge({ f, ValueKind::Void });
    }

    // One node for all the members of a whole group: their counts less the links among them.
    uint32_t add_group(cycles::GroupRecord& group, bool held_by_us)
    {
        uint32_t at = group.node;
        if (group.collection != this_collection) {
            at = uint32_t(nodes.size());
            group.collection = this_collection;
            group.node = at;
            int64_t refs = 0;
            for (Candidate const& member : group.members)
                refs += as_box(member)->refs.load(std::memory_order_relaxed);
            Node node { { &group, ValueKind::Null }, refs - int64_t(group.internal_links) };
            node.group = &group;
            nodes.push_back(node);
        }
        if (held_by_us)
            --nodes[at].count;
        return at;
    }

    // Lists the node's children after the edges already listed; false when it cannot be read.
    bool expand(uint32_t at)
    {
        if (cycles::GroupRecord* group = nodes[at].group) {
            for (auto const& out : group->outside) {
                uint32_t to = add(out.box, false);
                nodes[to].count -= int64_t(out.links);
                edges.push_back(to);
            }
            // As many as the members would have shown one by one, for the threshold.
            scanned += group->held_values + group->members.size() - 1;
            return true;
        }
        Candidate c = nodes[at].at;
        size_t before = edges.size();
        bool read;
        if (is_frame(c)) {
            CycleCollector::visit(static_cast<ScopeFrame const*>(c.node), *this);
            read = true;
        } else {
            read = cycles::detail::visit_box(c.kind, as_box(c), *this);
        }
        if (!read) {
            // What it already listed stays subtracted: it is held by a node that counts as
            // held from outside, which keeps it live whatever its count says.
            for (size_t i = before; i < edges.size(); ++i)
                ++nodes[edges[i]].count;
            edges.resize(before);
            return false;
        }
        return true;
    }

private:
    void edge(Candidate target)
    {
        uint32_t to = add(target, false);
        --nodes[to].count;
        edges.push_back(to);
    }
};

bool is_holder(Candidate const& c)
{
    return is_frame(c) || c.kind == ValueKind::Object || Value::is_handle_kind(c.kind);
}

}

size_t CycleCollector::run()
{
    Queue& queue = t_queue;
    queue.collecting = true;
    // Kept from one collection to the next, so that a collection allocates nothing.
    thread_local std::vector<Candidate> roots;
    thread_local Graph graph;
    thread_local std::vector<uint32_t> pending;
    thread_local std::vector<Candidate> garbage;
    thread_local std::vector<Candidate> unheld;
    roots.clear();
    pending.clear();
    garbage.clear();
    unheld.clear();
    take_roots(queue.entries, roots);
    graph.reset(roots.size() * 2, queue.collections + 1);
    for (Candidate const& c : roots) {
        Node& node = graph.nodes[graph.add(c, true)];
        node.root = !node.group;
    }

    // Each node lists its children once, in the order the nodes were found: a node is added
    // once and behind every node found before it, so one pass reaches them all and keeps each
    // node's edges contiguous.
    for (uint32_t at = 0; at < graph.nodes.size(); ++at) {
        if (graph.nodes[at].outside)
            continue;
        uint32_t first = uint32_t(graph.edges.size());
        size_t scanned_before = graph.scanned;
        if (!graph.expand(at)) {
            graph.nodes[at].outside = true;
            continue;
        }
        graph.nodes[at].scanned = uint32_t(graph.scanned - scanned_before);
        graph.nodes[at].first_child = first;
        graph.nodes[at].child_count = uint32_t(graph.edges.size()) - first;
    }

    // Held from outside, and everything that reaches from there.
    size_t live = 0;
    for (uint32_t i = 0; i < graph.nodes.size(); ++i) {
        Node& node = graph.nodes[i];
        if ((node.outside || node.count > 0) && !node.live) {
            node.live = true;
            pending.push_back(i);
        }
    }
    while (!pending.empty()) {
        Node& node = graph.nodes[pending.back()];
        pending.pop_back();
        live += 1 + node.scanned;
        for (uint32_t i = node.first_child; i < node.first_child + node.child_count; ++i) {
            Node& child = graph.nodes[graph.edges[i]];
            if (!child.live) {
                child.live = true;
                pending.push_back(graph.edges[i]);
            }
        }
    }

    // The rest is only held by itself. Marked first, so that the counts dropping below queue
    // none of it; each holder is held while the holders empty (a candidate by the hold taken
    // on it already), so none goes before its turn. The boxes get their place bits back here
    // too (none: they are not queued), before anything the collection frees can queue them;
    // a garbage box is never published (such a node is held from outside), so plain stores do.
    size_t garbage_nodes = 0;
    for (Node const& node : graph.nodes) {
        if (node.live) {
            if (graph.numbered && !is_frame(node.at) && !node.group) {
                auto const* box = as_box(node.at);
                uint32_t marks = box_marks(box);
                if (!(marks & cycles::SHARED) && (marks >> 8))
                    box->gc_marks.store(marks & cycles::MARK_BITS, std::memory_order_relaxed);
            }
            continue;
        }
        if (node.group) {
            // Split first: its members go one by one from here, each a garbage node.
            std::vector<Candidate> members = std::move(node.group->members);
            node.group->split();
            garbage_nodes += members.size();
            for (Candidate const& member : members) {
                as_box(member)->gc_marks.fetch_or(cycles::FREEING, std::memory_order_relaxed);
                if (is_holder(member)) {
                    garbage.push_back(member);
                    unheld.push_back(member);
                }
            }
            continue;
        }
        ++garbage_nodes;
        if (is_frame(node.at)) {
            marks(as_frame(node.at)) |= cycles::FREEING;
        } else {
            auto const* box = as_box(node.at);
            box->gc_marks.store((box_marks(box) & cycles::MARK_BITS) | cycles::FREEING, std::memory_order_relaxed);
        }
        if (is_holder(node.at)) {
            garbage.push_back(node.at);
            if (!node.root)
                unheld.push_back(node.at);
        }
    }
    graph.numbered = 0;
    size_t freed = garbage_nodes;
    for (Candidate const& c : unheld) {
        if (is_frame(c))
            retain(as_frame(c));
        else
            as_box(c)->ref();
    }
    for (Candidate const& c : garbage) {
        if (is_frame(c))
            clear(as_frame(c));
        else
            cycles::detail::clear_box(c.kind, as_box(c));
    }
    for (Candidate const& c : unheld)
        release_root(c);
    // Live roots are not queued again: nothing about them changed.
    for (Candidate const& c : roots)
        release_root(c);

    // What is live is looked through again by the next collection that reaches it; a large
    // array of plain values is one node but costs its length. Nodes made in bulk meanwhile are
    // mostly live too, though no candidate led here to them.
    queue.threshold = std::max({ MIN_THRESHOLD, live, queue.made });
    queue.purge_at = 4 * queue.threshold;
    queue.made = 0;
    update_due(queue);
    queue.collections++;
    queue.freed += freed;
    queue.collecting = false;
    return freed;
}

void CycleCollector::purge_dead()
{
    // A box marked dead has no count left, so no other thread touches it any more.
    Queue& queue = t_queue;
    queue.collecting = true;
    std::vector<Candidate> list;
    list.swap(queue.entries);
    std::vector<Candidate> kept;
    kept.reserve(list.size());
    for (Candidate const& c : list) {
        if (!c.node)
            continue;
        if (is_frame(c)) {
            if (marks(as_frame(c)) & cycles::DEAD)
                destroy_dead(as_frame(c));
            else
                kept.push_back(c);
        } else if (box_marks(as_box(c)) & cycles::DEAD) {
            as_box(c)->gc_marks.store(0, std::memory_order_relaxed);
            cycles::detail::destroy_box(c.kind, as_box(c));
        } else {
            kept.push_back(c);
        }
    }
    // Destroying may have queued more meanwhile.
    kept.insert(kept.end(), queue.entries.begin(), queue.entries.end());
    queue.entries.swap(kept);
    // What stays is live: the next purge waits until the list has doubled, so purges cost
    // amortised constant time per entry.
    queue.purge_at = std::max(4 * queue.threshold, 2 * queue.entries.size());
    for (uint32_t i = 0; i < queue.entries.size(); ++i) {
        Candidate const& c = queue.entries[i];
        if (!c.node)
            continue;
        if (is_frame(c)) {
            set_frame_place(as_frame(c), i);
            continue;
        }
        // The marks may change under this from another thread; the place goes with them.
        uint32_t seen = box_marks(as_box(c));
        while (!as_box(c)->gc_marks.compare_exchange_weak(seen, (seen & cycles::MARK_BITS) | place_bits(i),
            std::memory_order_relaxed)) { }
    }
    queue.collecting = false;
}

Queue::~Queue()
{
    // The thread ends: what waits here is freed if its count went, and otherwise forgotten.
    // Nothing is collected, since the thread's other values may be gone already.
    collecting = true;
    std::vector<Candidate> list;
    list.swap(entries);
    for (Candidate const& c : list) {
        if (!c.node)
            continue;
        if (is_frame(c)) {
            uint8_t& m = CycleCollector::marks(as_frame(c));
            bool dead = m & cycles::DEAD;
            m = 0;
            if (dead)
                CycleCollector::destroy_dead(as_frame(c));
            continue;
        }
        uint32_t before = as_box(c)->gc_marks.fetch_and(cycles::MARK_BITS & ~uint32_t(cycles::QUEUED), std::memory_order_acq_rel);
        if (before & cycles::DEAD) {
            as_box(c)->gc_marks.store(0, std::memory_order_relaxed);
            cycles::detail::destroy_box(c.kind, as_box(c));
        }
    }
}

bool CycleCollector::defer_frame(ScopeFrame* frame)
{
    Queue& queue = t_queue;
    uint32_t place = frame->m_gc_index;
    if (place < queue.entries.size() && queue.entries[place].node == frame) {
        queue.entries[place].node = nullptr;
        frame->m_gc_marks = 0;
        return false;
    }
    frame->m_gc_marks |= cycles::DEAD;
    return true;
}

namespace cycles {

namespace detail {

bool defer_free(RcHeader const* box)
{
    // Listed here: nothing else can reach a box without a count, so it leaves the list now.
    Queue& queue = t_queue;
    uint32_t place = box_marks(box) >> 8;
    if (place != NO_PLACE && place < queue.entries.size() && queue.entries[place].node == box) {
        queue.entries[place].node = nullptr;
        box->gc_marks.store(0, std::memory_order_relaxed);
        return false;
    }
    // Listed by another thread: its collector takes the queued mark off with one exchange, so
    // exactly one of the two frees the box.
    return box->gc_marks.fetch_or(DEAD, std::memory_order_acq_rel) & QUEUED;
}

bool defer_free(ScopeFrame* frame) { return CycleCollector::defer_frame(frame); }

}

// Built with TANVO_MEASURE_NO_CYCLE_QUEUE, nothing is queued and nothing collected: the
// baseline that bench/collector_cost compares against. Not for use.
#ifdef TANVO_MEASURE_NO_CYCLE_QUEUE
constexpr bool queueing = false;
#else
constexpr bool queueing = true;
#endif

void note_box(ValueKind kind, RcHeader const* box)
{
    if constexpr (!queueing)
        return;
    uint32_t seen = box->gc_marks.load(std::memory_order_relaxed);
    if (seen & ~uint32_t(GROUPED))
        return;
    // A write that later puts it on a cycle is followed by a count drop of a box on the cycle,
    // which queues that one. A group's member stands for the whole group.
    if (kind == ValueKind::Map && !(seen & GROUPED) && detail::map_holds_no_node(box))
        return;
    Queue& queue = t_queue;
    // Published boxes are never queued (SHARED is among the marks above), and the counts and
    // marks of a local one change on this thread alone.
    box->gc_marks.store(seen | QUEUED | place_bits(queue.entries.size()), std::memory_order_relaxed);
    queue.entries.push_back({ box, kind });
    update_due(queue);
    // A thread that never reaches a point where it may collect still lets go of the boxes whose
    // count went while they waited here.
    if (queue.entries.size() >= queue.purge_at && !queue.collecting) [[unlikely]]
        CycleCollector::purge_dead();
}

void note_frame(ScopeFrame* frame)
{
    if constexpr (!queueing)
        return;
    uint8_t& m = CycleCollector::marks(frame);
    if (m)
        return;
    m = QUEUED;
    Queue& queue = t_queue;
    CycleCollector::set_frame_place(frame, uint32_t(queue.entries.size()));
    queue.entries.push_back({ frame, ValueKind::Void });
    update_due(queue);
    if (queue.entries.size() >= queue.purge_at && !queue.collecting) [[unlikely]]
        CycleCollector::purge_dead();
}

void note_made(size_t nodes)
{
    if constexpr (!queueing)
        return;
    Queue& queue = t_queue;
    queue.made += nodes;
    update_due(queue);
}

__thread bool t_collect_due = false;

void collect_due()
{
    if (!t_queue.collecting)
        CycleCollector::run();
}

namespace {

thread_local bool t_exit_follows = false;

}

void exit_follows_states() { t_exit_follows = !TANVO_LEAK_CHECKED; }

bool collects_at_state_end() { return !t_exit_follows; }

size_t collect()
{
    if (t_queue.collecting)
        return 0;
    return CycleCollector::run();
}

namespace {

class ShareMarker final : public GraphVisitor {
public:
    std::vector<Candidate> pending;
    void value(Value const& v) override
    {
        if (!Value::is_heap_kind(v.kind()))
            return;
        RcHeader const* box = v.heap_box();
        // Published boxes are many and mostly met again: a plain look passes them.
        if ((box->gc_marks.load(std::memory_order_relaxed) & (SHARED | CHANGED)) == SHARED)
            return;
        uint32_t before = box->gc_marks.fetch_or(SHARED, std::memory_order_acq_rel);
        if (before & CHANGED)
            box->gc_marks.fetch_and(~uint32_t(CHANGED), std::memory_order_relaxed);
        else if (before & SHARED)
            return;
        if (before & GROUPED) [[unlikely]]
            detail::group_written(detail::group_of(v.kind(), box));
        if (is_node_kind(v.kind()))
            pending.push_back({ box, v.kind() });
    }
    // Frames never leave their thread (scope.h): a capture is not a value to share.
    void frame(ScopeFrame const*) override {}
};

}

void mark_shared(Value const& root)
{
    ShareMarker marker;
    marker.value(root);
    while (!marker.pending.empty()) {
        Candidate c = marker.pending.back();
        marker.pending.pop_back();
        // An object another writer holds is retried: its writer finishes soon, and one of this
        // thread's own writes never holds an object it stores into.
        for (int tries = 0; !detail::visit_box(c.kind, as_box(c), marker); ++tries) {
            if (tries == 1000)
                break;
            std::this_thread::yield();
        }
    }
}

Stats stats()
{
    Queue const& queue = t_queue;
    return { queue.entries.size(), queue.threshold, queue.collections, queue.freed };
}

}

}
