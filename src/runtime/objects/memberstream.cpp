// Memberstream objects: built by `memberstream` and by `\name` references, answered by the
// member router before any script method.
#include "runtime/objects/memberstream.h"

#include "runtime/builtin.h"
#include "runtime/dispatch.h"
#include "runtime/member_router.h"
#include "runtime/names.h"

namespace tanvo {

namespace {

// A memberstream is an ordinary object whose whole state is two fields, the target value and the
// method name. memberstream_value writes them, for the script constructor among others, and
// memberstream_parts reads them back and checks them when the object is invoked. The member stage
// answers reads of either field itself and sends `invoke` on as a real call.
constexpr std::string_view TARGET_FIELD = "__target";
constexpr std::string_view METHOD_FIELD = "__method";

// Goes by the type name alone, so a match does not prove that the two fields are present; readers
// still handle their absence.
bool is_memberstream(Value const& value)
{
    return value.is(ValueKind::Object) && value.object().type_name_eq_ignore_ascii_case("memberstream");
}

Result<Value> invoke(Runtime& rt, ObjectValue const& object, std::vector<EvaluatedArg> args,
    std::optional<Value> block)
{
    auto [target, method] = TRY(runtime::memberstream::memberstream_parts(object));
    // A void target has no receiver to dispatch on, so the name is called as a global function.
    if (target.is(ValueKind::Void))
        return call_with_block(rt, method, std::move(args), std::move(block));
    return call_member_with_block(rt, std::move(target), method, std::move(args), std::move(block));
}

Result<Value> construct(CallContext& cx) { return call_memberstream_constructor(cx.owned_args()); }

constexpr Builtin MEMBERSTREAM_GLOBALS[] = {
    { "memberstream", construct },
    { "__tanvo_memberstream", construct },
};
static_assert(all_normalised(MEMBERSTREAM_GLOBALS));

}

namespace runtime::memberstream {

Value memberstream_value(Value target, std::string method)
{
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace(TARGET_FIELD, std::move(target));
    fields.emplace(METHOD_FIELD, Value::string(std::move(method)));
    return Value::object(ObjectValue::make("memberstream", {}, {}, std::move(fields)));
}

// Only an absent target field is an error; a void target is present and passes. The method value
// is rendered to text, and a missing one ends in the same error as an empty one.
Result<std::pair<Value, std::string>> memberstream_parts(ObjectValue const& object)
{
    auto target = object.get_field(TARGET_FIELD);
    if (!target)
        return TanvoError("memberstream target is missing");
    auto method = object.get_field(METHOD_FIELD);
    std::string name = method ? render(*method) : std::string();
    if (name.empty())
        return TanvoError("memberstream method is missing");
    return std::pair { std::move(*target), std::move(name) };
}

}

Result<Value> call_memberstream_constructor(std::vector<EvaluatedArg> const& args)
{
    Value const* target = nullptr;
    Value const* method = nullptr;
    for (auto const& arg : args) {
        // Named arguments are skipped without taking a position: given a value, a named argument
        // and a second value, the two values become target and method. Further positional ones are
        // ignored.
        if (arg.name)
            continue;
        if (!target)
            target = &arg.value;
        else if (!method)
            method = &arg.value;
    }
    if (!target)
        return TanvoError("memberstream requires a target");
    if (!method)
        return TanvoError("memberstream requires a method name");
    return runtime::memberstream::memberstream_value(*target, render(*method));
}

// An empty optional means declined, while an error inside the result means the member was taken
// and failed.
std::optional<Result<Value>> call_memberstream_member(Runtime& rt, Value const& receiver, std::string_view key,
    std::vector<EvaluatedArg> const& args, std::optional<Value> const& block)
{
    if (!is_memberstream(receiver))
        return std::nullopt;
    ObjectValue object = receiver.object();
    if (key == "name" || key == "method") {
        auto method = object.get_field(METHOD_FIELD);
        // Unlike `invoke`, these reads tolerate a missing field, giving an empty string here and
        // void for the target.
        return Result<Value>(method ? std::move(*method) : Value::string(""));
    }
    if (key == "receiver" || key == "target") {
        auto target = object.get_field(TARGET_FIELD);
        return Result<Value>(target ? std::move(*target) : Value());
    }
    if (key == "invoke")
        return invoke(rt, object, args, block);
    return std::nullopt;
}

// The span views a static array, so it stays valid after the return.
std::span<Builtin const> memberstream_globals() { return MEMBERSTREAM_GLOBALS; }

}
