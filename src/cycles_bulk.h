// What a builder of many nodes at once tells the cycle collector (cycles.h), kept apart so that
// only the builders include it.
#pragma once

#include <cstddef>

namespace tanvo::cycles {

// The thread made this many nodes in one go (a parsed document). They count towards the next
// collection as candidates do: a tree that later dies whole queues one candidate only, and
// without this count dead trees would pile up until unrelated drops started a collection. The
// collection still looks only through what was queued, not through the new nodes, but counts
// them as live for its next threshold: a later collection that reaches them looks through them.
void note_made(size_t nodes);

}
