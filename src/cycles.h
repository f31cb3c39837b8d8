// The cycle collector: frees objects, arrays, maps, native handles and scope frames that only
// reach each other. It works by trial deletion over the values whose count dropped without
// reaching zero, one collector per thread.
#pragma once

#include "value.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo {

namespace cycles {

// Marks kept in the low byte of a box's gc_marks and in a frame's own byte; a queued box keeps
// its place in the list in the upper bits.
inline constexpr uint8_t QUEUED = 1;  // in a thread's candidate list
inline constexpr uint8_t SHARED = RcHeader::PUBLISHED;  // reachable from another thread: never looked into
inline constexpr uint8_t FREEING = 4; // found unreachable; its count drops no longer queue it
inline constexpr uint8_t DEAD = 8;    // reached zero while queued: the collector frees it
// Published, then handed out whole for writing in place by its one holder: what was put in it
// since is published by the next mark_shared that reaches it.
inline constexpr uint8_t CHANGED = 16;
// A member of a group a builder made (cycles_bulk.h); the box keeps the group's number.
inline constexpr uint8_t GROUPED = 32;
inline constexpr uint32_t MARK_BITS = 0xff;

// The kinds that can close a cycle. Strings, numbers and dates hold nothing.
inline constexpr bool is_node_kind(ValueKind kind) { return kind >= ValueKind::Array; }

// A count dropped without reaching zero: the value may now be held only by a cycle.
void note_box(ValueKind, RcHeader const*);
void note_frame(ScopeFrame*);

// A collection when enough candidates have gathered since the last one. Callers run it only
// where no C++ code holds a value of the state by pointer alone: between statements, at the
// start of a block's run.
// Set once the candidates pass the threshold. A plain flag (`__thread`): reading it needs no
// thread-local constructor check, so the test costs a round of a loop one load.
extern __thread bool t_collect_due;
void collect_due();
[[gnu::always_inline]] inline void collect_if_due()
{
    if (t_collect_due) [[unlikely]]
        collect_due();
}
// A collection now; the number of nodes freed.
size_t collect();

// The process ends once the states of this thread have gone (a command-line run): what their
// cycles hold is only memory (handles keep no outside resource that a free would release), so
// the collection as each state goes is left to the system. The instrumented build still
// collects, since its leak check reads what is left.
void exit_follows_states();
bool collects_at_state_end();

// Collects when it goes: a member an interpreter state destroys last.
struct CollectAtEnd {
    ~CollectAtEnd()
    {
        if (collects_at_state_end())
            collect();
    }
};

// The value and everything it reaches may be read by another thread from now on (publish() in
// value.h): the collector leaves them alone, and a value stored into such an object or
// collection later is marked too.
void mark_shared(Value const&);

struct Stats {
    size_t candidates = 0;    // waiting in this thread's list
    size_t threshold = 0;     // the list length that starts the next collection
    uint64_t collections = 0;
    uint64_t freed = 0;       // nodes freed by collections on this thread
};
Stats stats();

namespace detail {
// Box access for the collector, kept beside the boxes (value.cpp).
// False when the box cannot be read now (an object locked by a writer).
bool visit_box(ValueKind, RcHeader const*, GraphVisitor&);
// Drops the values the box holds, of a box the collector found unreachable.
void clear_box(ValueKind, RcHeader const*);
// A pair, or a map of the few entries an array keeps, none of them a node: it reaches nothing,
// so no cycle passes through it now (larger maps are not looked through).
bool map_holds_no_node(RcHeader const*);
// A queued box or frame whose count went: false when it left this thread's list and is to be
// freed now, true when the collector that lists it frees it later.
bool defer_free(RcHeader const*);
bool defer_free(ScopeFrame*);
// Destroys a box whose count is zero, as its last release would have.
void destroy_box(ValueKind, RcHeader const*);
// Drops one count, destroying the box at zero.
void release_box(ValueKind, RcHeader const*);
// Marks the values of a shared object's fields shared, after a write.
void mark_object_fields_shared(RcHeader const*);
// The number of the group an object or array box belongs to (cycles_bulk.h), or 0; joining sets
// the number and the GROUPED mark.
uint16_t group_of(ValueKind, RcHeader const*);
RcHeader const* object_box(ObjectValue const&);
void join_group(ValueKind, RcHeader const*, uint16_t group);
// What the members of a group hold, sorted as a group's seal needs it: links to members, links
// to other boxes (a run of links to one box kept as one entry), and values of any kind.
struct GroupLinks {
    struct Out {
        RcHeader const* box;
        ValueKind kind;
        size_t links;
    };
    uint16_t group = 0;
    size_t internal = 0;
    size_t held = 0;
    std::vector<Out> outside;
};
// False when the box cannot be read now (as visit_box).
bool count_group_links(ValueKind, RcHeader const*, GroupLinks&);
// A member is written in place, or published: the group is one node no longer.
void group_written(uint16_t group);
// A member goes.
void group_member_gone(uint16_t group);
// Room for a member's block in the memory of a group that is being built.
void* group_allocate(uint16_t group, size_t bytes);
// ObjectValue::make_shaped with the block in the group's memory, joined to the group; `box` is
// set to the block, which the caller lists among the members.
ObjectValue make_shaped_in_group(uint16_t group, std::string_view type_name, ObjectFields const& shape,
    std::span<Value> overrides, RcHeader const*& box);
}

}

}
