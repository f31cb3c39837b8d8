// `..name` and `inherited->name`: the ancestors' overload of a member on the current `self`,
// then their declared data members, then the array a type inherits from the built-in array.
#include "runtime/methods/inherited_calls.h"

#include "ast.h"
#include "runtime/evaluator.h"
#include "runtime/member_router.h"
#include "runtime/objects/object_fields.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"
#include "runtime/methods/user_methods.h"
#include "value_items.h"

#include <algorithm>
#include <fmt/format.h>

namespace tanvo {

namespace {

constexpr std::string_view PARENT_ARRAY_FIELD = "__tanvo_parent_array";

bool inherits_array(Runtime& rt, std::string_view type)
{
    auto const& ancestors = rt.registry.type_ancestors(type);
    return std::ranges::any_of(ancestors, [](std::string const& name) { return names::normalized_eq(name, "array"); });
}

// The first ancestor, in ancestor order, that declares the field itself.
DataDef const* inherited_data_field(Runtime& rt, std::string_view type, std::string_view field)
{
    for (auto const& ancestor : rt.registry.type_ancestors(type)) {
        TypeDef const* record = rt.registry.type(ancestor);
        if (!record)
            continue;
        auto it = std::ranges::find_if(record->data, [&](DataDef const& d) { return names::normalized_eq(d.name, field); });
        if (it != record->data.end())
            return &*it;
    }
    return nullptr;
}

// Copies, not references: the data members live in the registry, which a method may change.
std::optional<Result<Value>> call_inherited_data_member(Runtime& rt, Value const& self, std::string_view type,
    std::string_view name, std::vector<EvaluatedArg>& args)
{
    if (!self.is(ValueKind::Object))
        return std::nullopt;
    bool setter = name.ends_with('=');
    DataDef const* found = inherited_data_field(rt, type, setter ? name.substr(0, name.size() - 1) : name);
    if (!found)
        return std::nullopt;
    DataDef field = *found;
    if (args.size() >= 2)
        return Result<Value>(TanvoError(fmt::format("data `{}` accepts zero or one value", field.name)));
    if (args.size() == 1) {
        if (auto written = write_object_data_field(rt, self.object(), field, args[0].value); written.is_error())
            return Result<Value>(written.release_error());
        return Result<Value>(args[0].value);
    }
    if (setter)
        return Result<Value>(TanvoError(fmt::format("data `{}` setter requires one value", field.name)));
    auto read = read_object_data_field(rt, self.object(), field, name);
    if (read.is_error())
        return Result<Value>(read.release_error());
    return Result<Value>(read.value() ? std::move(*read.value()) : Value::null());
}

}

Result<Value> call_inherited_member(Runtime& rt, Value const& self, std::string_view name, std::vector<EvaluatedArg> args)
{
    if (rt.frames.self_types.empty())
        return TanvoError("inherited requires an active member method");
    std::string type = rt.frames.self_types.back();
    auto selection = TRY(select_inherited_member_method(rt, type, name, args));
    if (selection.selected) {
        MethodHandle keep = selection.selected;
        auto invocation = TRY(invoke_member_method(rt, self, *keep, std::move(args), std::nullopt));
        rt.methods.inherited_called = invocation.explicit_return;
        return std::move(invocation.value);
    }
    if (auto answer = call_inherited_data_member(rt, self, type, name, args))
        return std::move(*answer);
    Value receiver = self;
    if (auto answer = call_inherited_builtin_parent_member(rt, receiver, type, name, args))
        return std::move(*answer);
    return TanvoError(fmt::format("no inherited overload of `{}` accepts supplied arguments", name));
}

std::optional<Result<Value>> call_inherited_builtin_parent_member(Runtime& rt, Value& receiver, std::string_view type,
    std::string_view name, std::vector<EvaluatedArg>& args)
{
    if (!inherits_array(rt, type))
        return std::nullopt;
    return call_parent_array_member(rt, receiver, name, args);
}

std::optional<Result<Value>> call_parent_array_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args)
{
    if (!receiver.is(ValueKind::Object) || rt.registry.types.empty())
        return std::nullopt;
    ObjectValue object = receiver.object();
    if (!inherits_array(rt, object.type_name()))
        return std::nullopt;
    auto stored = object.get_field(PARENT_ARRAY_FIELD);
    Value array = stored && stored->is(ValueKind::Array) ? std::move(*stored) : Value::array();
    auto answer = call_member_with_block(rt, std::move(array), name, std::move(args));
    if (answer.is_error())
        return answer;
    std::string storage;
    if (parent_array_method_mutates(names::normalize_cow(name, storage)) && answer.value().is(ValueKind::Array))
        object.insert_field(std::string(PARENT_ARRAY_FIELD), answer.value());
    return answer;
}

Result<Flow> eval_inherited_call(Runtime& rt, ast::InheritedCall const& call)
{
    auto args = TRY(eval_args(rt, call.args));
    Value self = rt.lookup_local_var_value_name(NormalizedName("self")).value_or(Value::null());
    auto value = call_inherited_member(rt, self, call.method, std::move(args));
    if (value.is_error())
        return attach_expr_span(value.release_error(), call.method_span);
    return flow_after_call(rt, value.release_value());
}

}
