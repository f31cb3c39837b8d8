// The globals that ask about types and global names, and that serialise object graphs.
#include "runtime/builtin.h"
#include "runtime/global_names.h"
#include "runtime/names.h"
#include "runtime/collections/sort.h"
#include "runtime/objects/type_system.h"
#include "runtime/objects/value_graph.h"

namespace tanvo {

namespace {

// Without an argument the answer is null and not an error.
Result<Value> type_name(CallContext& cx)
{
    if (!cx.has_args())
        return Value::null();
    return Value::string(value_type_name(cx.args()[0].value));
}

Result<Value> isa(CallContext& cx)
{
    auto args = cx.args();
    // A missing type to test against counts as no match. The second argument is rendered to text,
    // so it does not have to be a string.
    if (args.size() < 2)
        return Value::boolean(false);
    return Value::boolean(value_is_type_for_isa(cx.runtime(), args[0].value, render(args[1].value)));
}

Result<Value> tag_exists_test(CallContext& cx)
{
    if (!cx.has_args())
        return Value::boolean(false);
    // The look-up works on normalised names, so the argument is rendered and normalised first.
    return Value::boolean(global_tag_exists_normalized(cx.runtime(), names::normalize(render(cx.args()[0].value))));
}

// The name as written, when it exists.
Result<Value> tag_exists(CallContext& cx)
{
    if (!cx.has_args())
        return Value();
    std::string name = render(cx.args()[0].value);
    // Only the look-up uses the normalised form. `name` keeps the caller's spelling for the tag
    // made below, and an unknown name gives an empty value.
    if (!global_tag_exists_normalized(cx.runtime(), names::normalize(name)))
        return Value();
    return Value::tag(std::move(name));
}

// With no argument there is no graph to work on, so this fails, unlike the questions above, which
// have an answer for that case.
Result<Value> serialize(CallContext& cx)
{
    if (!cx.has_args())
        return TanvoError("object_serialize requires a value");
    return value_graph::serialize(cx.args()[0].value);
}

Result<Value> deserialize(CallContext& cx)
{
    if (!cx.has_args())
        return TanvoError("object_deserialize requires a value");
    return value_graph::deserialize(cx.args()[0].value);
}

Result<Value> identity(CallContext&) { return runtime::identity_value(); }

// Alternative spellings share one function. The type questions accept any number of arguments
// because their functions deal with missing ones themselves.
constexpr Builtin OBJECT_GLOBALS[] = {
    { "type_name", type_name, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "typename", type_name, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "isa", isa, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "type_is", isa, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "typeis", isa, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "rorar_tagexists", tag_exists_test },
    { "rorartagexists", tag_exists_test },
    { "tag_exists", tag_exists },
    { "tagexists", tag_exists },
    { "object_serialize", serialize },
    { "objectserialize", serialize },
    { "object_deserialize", deserialize },
    { "objectdeserialize", deserialize },
    { "__tanvo_identity", identity },
};
static_assert(all_normalised(OBJECT_GLOBALS));

}

// The span refers to the constant table, which lasts as long as the program.
std::span<Builtin const> object_globals() { return OBJECT_GLOBALS; }

}
