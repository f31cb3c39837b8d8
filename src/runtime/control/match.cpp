// match and case: the statements after the first matching case of a match block run.
#include "runtime/builtin.h"
#include "runtime/control/captures.h"
#include "runtime/state.h"

#include "eval.h"

namespace tanvo {

namespace {

// Popped on every path, so an error inside the block leaves the outer frame on top.
class MatchFrameScope {
public:
    MatchFrameScope(Runtime& rt, Value value) : m_rt(rt) { rt.frames.matches.push_back({ std::move(value) }); }
    ~MatchFrameScope() { m_rt.frames.matches.pop_back(); }
    MatchFrameScope(MatchFrameScope const&) = delete;
    MatchFrameScope& operator=(MatchFrameScope const&) = delete;

private:
    Runtime& m_rt;
};

// The truth of "==" between the subject and one case value; a comparison that fails is no match.
bool case_matches(Value const& subject, Value const& candidate)
{
    auto equal = binary_op(BinaryOperator::Equal, subject, candidate);
    return !equal.is_error() && equal.value().is_truthy();
}

Result<Value> call_match(CallContext& cx)
{
    if (!cx.block())
        return Value();
    Value subject = cx.has_args() ? cx.args().front().value : Value::boolean(true);
    uint64_t id = TRY(capture_id(cx.take_block(), "match"));
    Runtime& rt = cx.runtime();
    MatchFrameScope frame(rt, std::move(subject));
    return invoke_capture(rt, id, {}, PROPAGATE_AND_MERGE);
}

Result<Value> call_case(CallContext& cx)
{
    auto& frames = cx.runtime().frames.matches;
    if (frames.empty())
        return Value();
    MatchFrame& frame = frames.back();
    if (frame.matched) {
        frame.running = false;
        return Value();
    }
    bool matches = !cx.has_args();
    for (auto const& arg : cx.args()) {
        if (case_matches(frame.value, arg.value)) {
            matches = true;
            break;
        }
    }
    frame.matched = matches;
    frame.running = matches;
    return Value();
}

constexpr Builtin MATCH_GLOBALS[] = {
    { "match", call_match, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "case", call_case, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
};
static_assert(all_normalised(MATCH_GLOBALS));

}

std::span<Builtin const> match_globals() { return MATCH_GLOBALS; }

}
