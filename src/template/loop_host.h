// What the template loops need of the interpreter's loops: the loop frame of one iteration and
// the items of a value, taken all at once.
#pragma once

#include "error.h"
#include "value.h"

namespace tanvo::templates {

// The frame of one iteration on the state's loop stacks, where the loop_count, loop_value and
// loop_key globals read it; taken off when the iteration ends, whatever its outcome.
class LoopFrame {
public:
    LoopFrame(Runtime&, i128 iteration);
    ~LoopFrame();
    LoopFrame(LoopFrame const&) = delete;
    LoopFrame& operator=(LoopFrame const&) = delete;

private:
    Runtime& m_rt;
};

// The items that the runtime's uniform iteration yields for a value; void and null have none.
Result<ValueList> template_loop_items(Value value);

}
