// What a builder of many nodes at once tells the cycle collector (cycles.h), kept apart so that
// only the builders include it.
#pragma once

#include "value.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tanvo::cycles {

// The thread made this many nodes in one go (a parsed document). They count towards the next
// collection as candidates do: a tree that later dies whole queues one candidate only, and
// without this count dead trees would pile up until unrelated drops started a collection. The
// collection still looks only through what was queued, not through the new nodes, but counts
// them as live for its next threshold: a later collection that reaches them looks through them.
void note_made(size_t nodes);

struct GroupRecord;

// The objects and arrays of one structure that a builder makes together and links so that each
// reaches every other through counted links among them (a parsed tree, with its parent and owner
// links). Once sealed, and until one of them is written in place or published, the collector
// takes them as one node: their counts less the links among them (summed over the members, no
// walk through their fields) say whether anything outside holds any of them, and the few boxes
// outside that they hold are its edges. A write ends that for good and the members are nodes of
// their own again, as any other box. A builder that cannot keep the promise (it cut some of its
// boxes loose) abandons the group, with the same effect.
// A group's memory outlives each member that goes alone (once the group is split) until the
// last one goes: a node kept from an edited document keeps the blocks its document was made in.
class BulkGroup {
public:
    BulkGroup();
    ~BulkGroup();
    BulkGroup(BulkGroup const&) = delete;
    BulkGroup& operator=(BulkGroup const&) = delete;

    // An object or array the builder made, held by nothing outside the builder yet; any other
    // value is passed over. A box belongs to one group at most.
    void add(Value const&);
    void add(ObjectValue const&);
    // ObjectValue::make_shaped, the object added, its block placed in memory the group keeps
    // until its last member goes: one allocation a chunk of members rather than one a member.
    ObjectValue make_shaped(std::string_view type_name, ObjectFields const& shape, std::span<Value> overrides);
    // Every member is made and linked, and the builder writes none of them again.
    void seal();
    void abandon();

private:
    void finish(bool whole);

    GroupRecord* m_record = nullptr;
    uint16_t m_index = 0;  // 0: no group (the table was full), and add does nothing
};

}
