// Running script-defined methods: global calls with their fast paths, member invocation, the
// member-method queries and the unresolved-member hook.
#include "ast.h"
#include "engine/engine.h"
#include "runtime/collections/call_constructors.h"
#include "runtime/methods/call_frames.h"
#include "runtime/dispatch.h"
#include "runtime/evaluator.h"
#include "runtime/names.h"
#include "runtime/methods/signatures.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"
#include "runtime/methods/user_methods.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <fmt/format.h>
#include <memory>

namespace tanvo {

namespace {

Result<Flow> run_body(Runtime& rt, ast::MethodDef const& method) { return engine::run_method_body(rt, method); }

// Every value-carrying signal gives its value; the loop signals give void.
Value flow_value(Flow flow) { return flow.release_value(); }

bool plain_one_param(ast::MethodDef const& method)
{
    return method.params.size() == 1 && param_is_plain(method.params[0]);
}

bool typed_args_fit(Runtime& rt, std::span<ast::Param const> params, EvaluatedArgs args)
{
    for (size_t i = 0; i < params.size() && i < args.size(); ++i) {
        if (params[i].type_constraint && !value_type_match_score_for_dispatch(rt, args[i].value, *params[i].type_constraint))
            return false;
    }
    return true;
}

bool direct_call_applies(Runtime& rt, ast::MethodDef const& method, EvaluatedArgs args)
{
    auto const& params = method.params;
    bool any_named = std::ranges::any_of(args, [](EvaluatedArg const& arg) { return arg.name.has_value(); });
    bool positional = !any_named && params.size() == args.size() && std::ranges::all_of(params, param_is_plain);
    if (!positional && !simple_named_signature_eligible(params, args))
        return false;
    return typed_args_fit(rt, params, args);
}

Result<Value> run_global(Runtime& rt, ast::MethodDef const& method, ScopeRef scope, std::optional<Value> block)
{
    // The frame is popped before the outcome is looked at.
    auto flow = [&] {
        MethodFrame frame(rt, std::move(scope));
        frame.push_block(std::move(block));
        return run_body(rt, method);
    }();
    if (flow.is_error())
        return annotate_method_source_error(flow.release_error(), method);
    return flow_value(flow.release_value());
}

Result<Value> call_global_general(Runtime& rt, MethodHandle const& method, std::vector<EvaluatedArg> args,
    std::optional<Value> block)
{
    Result<Flow> flow = Flow::normal();
    {
        MethodFrame frame(rt, ScopeFrame::new_scope());
        auto bound = bind_params(rt, method->params, std::move(args));
        if (bound.is_error())
            return annotate_method_source_error(bound.release_error(), *method);
        frame.push_block(std::move(block));
        flow = run_body(rt, *method);
    }
    if (flow.is_error())
        return annotate_method_source_error(flow.release_error(), *method);
    return flow_value(flow.release_value());
}

}

// ==== Global calls ====

std::optional<Result<Value>> call_user_method(Runtime& rt, std::string_view written, std::string_view normalised,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    auto it = rt.methods.unbound.find(normalised);
    if (it == rt.methods.unbound.end())
        return std::nullopt;
    // The body may define methods of the same name, so nothing of the entry is borrowed.
    MethodHandle chosen;
    Result<Value> value = Value();
    MethodHandle const* sole = sole_global_definition(it->second);
    if (sole && direct_call_applies(rt, **sole, args)) {
        chosen = *sole;
        value = run_global(rt, *chosen, ScopeFrame::new_scope_with_simple_params(chosen->params, std::move(args)),
            std::move(block));
    } else {
        // Selection among all would pick the sole definition wherever it matches.
        MethodList methods = sole ? MethodList { *sole } : it->second;
        auto selected = select_global_method(rt, methods, args);
        if (selected.is_error())
            return Result<Value>(selected.release_error());
        chosen = selected.release_value();
        if (!chosen)
            return Result<Value>(TanvoError::make(ErrorKind::NoOverload, written));
        value = call_global_general(rt, chosen, std::move(args), std::move(block));
    }
    if (value.is_error())
        return value;
    if (chosen->return_type && !value_type_match_score(rt, value.value(), *chosen->return_type))
        return Result<Value>(TanvoError(fmt::format("return value for `{}` must be {}", chosen->name, *chosen->return_type)));
    return value;
}

namespace {

bool one_plain_argument(ast::Call const& call) { return call.args.size() == 1 && !call.args[0].name; }

// The argument of a one-argument call, refused as the general argument list refuses a signal.
Result<void> eval_only_argument(Runtime& rt, ast::Call const& call, std::optional<Value>& evaluated)
{
    if (auto quick = eval_quick_operand(rt, call.args[0].value)) {
        evaluated = std::move(quick);
        return {};
    }
    auto argument = TRY(eval_value_or_flow(rt, call.args[0].value));
    if (argument.is_signal())
        return TanvoError("return cannot be used as a method argument");
    evaluated = argument.release_value();
    return {};
}

// Whether the argument fits the parameter's type; the call declines, leaving the value in
// `evaluated`, when it does not.
bool one_arg_fits(Runtime& rt, ast::MethodDef const& method, Value const& argument)
{
    auto const& type = method.params[0].type_constraint;
    return !type || value_type_match_score_for_dispatch(rt, argument, *type);
}

// The call once `one_arg_fits` holds; the frame takes the argument, leaving void.
Result<Flow> run_fitting_one_arg(Runtime& rt, ast::MethodDef const& method, std::string_view param,
    Value& argument)
{
    // The frame is popped before the outcome is looked at.
    auto flow = [&] {
        MethodFrame frame(rt, ScopeFrame::new_scope_with_normalized_local_from(param, argument));
        frame.push_no_block();
        return run_body(rt, method);
    }();
    settle_call_flow(rt, method, flow);
    return flow;
}

std::optional<Result<Flow>> run_one_arg(Runtime& rt, ast::MethodDef const& method, std::string_view param,
    std::optional<Value>& evaluated)
{
    if (!one_arg_fits(rt, method, *evaluated))
        return std::nullopt;
    auto flow = run_fitting_one_arg(rt, method, param, *evaluated);
    evaluated.reset();
    return flow;
}

}

namespace {

bool positional_arguments(ast::Call const& call)
{
    return call.args.size() >= 2 && std::ranges::none_of(call.args, [](ast::Argument const& arg) { return arg.name.has_value(); });
}

// With no built-in of the name, the router hands such a call straight to the script method, so
// this is the call without the router's look-ups. While the site's method is the one selection
// picks alone (sole_global_definition), it runs as the method table's single candidate runs.
Result<Flow> run_positional_values(Runtime& rt, ast::Call const& call, std::string_view normalised,
    std::vector<EvaluatedArg> args)
{
    std::optional<Value> block;
    ResolvedCallSite const& entry = site_entry(rt, call);
    std::optional<Result<Value>> answer;
    if (entry.site == &call && entry.generation == rt.registry.method_generation
        && direct_call_applies(rt, *entry.method, args)) {
        // The body may replace the entry, but the definition stays in the method table.
        BorrowedMethod borrowed(rt);
        ast::MethodDef const& method = *entry.method;
        answer = run_global(rt, method, ScopeFrame::new_scope_with_simple_params(method.params, std::move(args)),
            std::nullopt);
        if (!answer->is_error() && method.return_type && !value_type_match_score(rt, answer->value(), *method.return_type))
            answer = Result<Value>(TanvoError(fmt::format("return value for `{}` must be {}", method.name, *method.return_type)));
    } else {
        answer = call_user_method(rt, call.name, normalised, args, block);
    }
    // Definitions are never removed, so the method is still there; the router is the way out all
    // the same.
    Result<Value> value = answer ? std::move(*answer) : call_global_at_site(rt, call, std::move(args));
    if (value.is_error())
        return attach_unknown_call_name_span(value.release_error(), call.name, call.name_span);
    if (rt.pending_return || rt.pending_yield) [[unlikely]]
        return flow_after_call(rt, value.release_value());
    return Flow::normal(value.release_value());
}

Result<Flow> run_positional_call(Runtime& rt, ast::Call const& call, std::string_view normalised)
{
    return run_positional_values(rt, call, normalised, TRY(eval_args(rt, call.args)));
}

}

std::optional<Result<Flow>> call_user_positional_values(Runtime& rt, ast::Call const& call, std::string_view normalised,
    std::vector<EvaluatedArg>& args)
{
    if (!fast_paths_on(rt) || rt.methods.unbound.empty() || !positional_arguments(call))
        return std::nullopt;
    ResolvedCallSite& entry = site_entry(rt, call);
    if (site_holds(rt, entry, call))
        return run_positional_values(rt, call, entry.param, std::move(args));
    if (builds_from_arg_values(normalised) || !rt.methods.unbound.contains(normalised) || find_global_entry(normalised))
        return std::nullopt;
    auto methods = rt.methods.unbound.find(normalised);
    if (MethodHandle const* sole = sole_global_definition(methods->second))
        entry = { &call, rt.registry.method_generation, call.name, *sole, std::string(normalised) };
    return run_positional_values(rt, call, normalised, std::move(args));
}

std::optional<Result<Flow>> eval_user_call_positional(Runtime& rt, ast::Call const& call, std::string_view normalised)
{
    if (!positional_arguments(call) || builds_from_arg_values(normalised) || !rt.methods.unbound.contains(normalised)
        || find_global_entry(normalised))
        return std::nullopt;
    auto methods = rt.methods.unbound.find(normalised);
    MethodHandle const* sole = sole_global_definition(methods->second);
    if (!sole)
        return run_positional_call(rt, call, normalised);
    // A site of several arguments keeps the method's name where a one-argument site keeps its
    // parameter's.
    ResolvedCallSite& site = site_entry(rt, call);
    site = { &call, rt.registry.method_generation, call.name, *sole, std::string(normalised) };
    return run_positional_call(rt, call, normalised);
}

std::optional<Result<Flow>> eval_user_call_at_resolved_site(Runtime& rt, ast::Call const& call,
    std::optional<Value>& evaluated)
{
    ResolvedCallSite const& entry = site_entry(rt, call);
    if (!site_holds(rt, entry, call))
        return std::nullopt;
    if (positional_arguments(call))
        return run_positional_call(rt, call, entry.param);
    if (!one_plain_argument(call))
        return std::nullopt;
    if (auto argument = eval_only_argument(rt, call, evaluated); argument.is_error())
        return Result<Flow>(argument.release_error());
    // The argument may have defined methods, or a call inside it may have taken the entry. The
    // node is still alive, so its name needs no second look.
    if (entry.site != &call || entry.generation != rt.registry.method_generation)
        return std::nullopt;
    // The body may replace the entry, but the definition stays in the method table.
    BorrowedMethod borrowed(rt);
    return run_one_arg(rt, *entry.method, entry.param, evaluated);
}

std::optional<Result<Flow>> call_user_one_value_at_resolved_site(Runtime& rt, ast::Call const& call,
    std::optional<Value>& evaluated)
{
    if (!fast_paths_on(rt) || rt.methods.unbound.empty() || !one_plain_argument(call))
        return std::nullopt;
    ResolvedCallSite const& entry = site_entry(rt, call);
    if (!site_holds(rt, entry, call))
        return std::nullopt;
    // The body may replace the entry, but the definition stays in the method table.
    BorrowedMethod borrowed(rt);
    return run_one_arg(rt, *entry.method, entry.param, evaluated);
}

std::optional<Result<Flow>> eval_simple_user_call_one_arg(Runtime& rt, ast::Call const& call,
    std::string_view normalised, std::optional<Value>& evaluated)
{
    if (!one_plain_argument(call))
        return std::nullopt;
    if (!evaluated) {
        if (!rt.methods.unbound.contains(normalised))
            return std::nullopt;
        if (auto argument = eval_only_argument(rt, call, evaluated); argument.is_error())
            return Result<Flow>(argument.release_error());
    }
    // Looked up after the argument, which may have defined methods of this name.
    auto entry = rt.methods.unbound.find(normalised);
    MethodHandle const* sole = entry == rt.methods.unbound.end() ? nullptr : sole_global_definition(entry->second);
    if (!sole || !plain_one_param(**sole))
        return std::nullopt;
    MethodHandle method = *sole;
    ResolvedCallSite& site = site_entry(rt, call);
    site = { &call, rt.registry.method_generation, call.name, method, names::normalize(method->params[0].name) };
    return run_one_arg(rt, *method, site.param, evaluated);
}

// ==== Member calls ====

Result<MemberInvocation> invoke_member_method(Runtime& rt, Value const& receiver, ast::MethodDef const& method,
    std::vector<EvaluatedArg> args, std::optional<Value> block)
{
    Result<Flow> flow = Flow::normal();
    bool inherited_returned = false;
    Value after = Value::null();
    {
        MethodFrame frame(rt, ScopeFrame::new_scope());
        // set_local's step for a name that needs no folding.
        rt.scopes.back()->insert("self", ScopeFrame::bound_value(receiver));
        if (method.receiver)
            frame.push_member(method);
        auto bound = bind_params(rt, method.params, std::move(args));
        if (bound.is_error()) {
            flow = bound.release_error();
        } else {
            bool saved = std::exchange(rt.methods.inherited_called, false);
            frame.push_block(std::move(block));
            flow = run_body(rt, method);
            frame.pop_block();
            inherited_returned = std::exchange(rt.methods.inherited_called, saved);
        }
        // `self` went in first, so it is the first slot unless the body unbound it.
        NamedSlot const* first = rt.scopes.back()->slot_at(0);
        static NormalizedName const self_name("self");
        if (first && first->name == "self")
            after = first->value;
        else if (auto self = rt.lookup_local_var_value_name(self_name))
            after = std::move(*self);
    }
    if (flow.is_error())
        return annotate_method_source_error(flow.release_error(), method);
    Flow outcome = flow.release_value();
    ast::Expr const* body = method.body ? &method.body->unwrapped() : nullptr;
    bool inherited_body = body && body->is<ast::InheritedCall>();
    MemberInvocation invocation;
    invocation.explicit_return = outcome.kind() == FlowKind::Return || (inherited_body && inherited_returned);
    invocation.call_body = body
        && (body->is<ast::Conditional>() || body->is<ast::Call>() || body->is<ast::Invoke>()
            || body->is<ast::TargetCall>() || inherited_body);
    invocation.value = flow_value(std::move(outcome));
    invocation.receiver = std::move(after);
    TRY(ensure_return_type(rt, method, invocation.value));
    return invocation;
}

bool binds_by_position(ast::MethodDef const& method, size_t count)
{
    auto const& params = method.params;
    if (params.size() != count)
        return false;
    for (size_t i = 0; i < params.size(); ++i) {
        std::string_view name = params[i].key.get(params[i].name);
        // A second parameter of one name, or one named `self`, takes the earlier slot when bound
        // by name; a positional name binds elsewhere.
        if (!param_is_plain(params[i]) || name == "self" || names::positional_arg_index(name))
            return false;
        for (size_t j = 0; j < i; ++j) {
            if (params[j].key.get(params[j].name) == name)
                return false;
        }
    }
    return true;
}

PositionalBinding positional_binding(ast::MethodDef const& method, size_t count)
{
    PositionalBinding binding;
    binding.count = count;
    // Untyped parameters are bound without a check that could look at the frame half made.
    binding.whole = count < PositionalBinding::MOST_WHOLE_SLOTS && count <= method.params.size()
        && std::ranges::none_of(method.params, [](ast::Param const& param) { return bool(param.type_constraint); });
    if (binding.whole) {
        binding.names[0] = "self";
        for (size_t i = 0; i < count; ++i)
            binding.names[i + 1] = method.params[i].key.get(method.params[i].name);
        for (size_t i = 0; i <= count; ++i)
            binding.name_bits |= ScopeFrame::name_bit(binding.names[i]);
    }
    return binding;
}

PositionalBinding kept_positional_binding(ast::MethodDef const& method, size_t count)
{
    PositionalBinding binding = positional_binding(method, count);
    if (binding.whole)
        binding.shape = ScopeFrame::new_shape();
    return binding;
}

namespace {

template<typename Arg>
[[gnu::always_inline]] inline Result<Value> invoke_by_position(Runtime& rt, Value&& receiver, ast::MethodDef const& method,
    PositionalBinding const& binding, std::span<Arg> args, bool& explicit_return)
{
    bool inherited_returned = false;
    ScopeRef scope;
    MethodTables::KeptFrame* kept = nullptr;
    // The frame is popped before the outcome is looked at; the body's outcome is made in place.
    Result<Flow> flow = [&]() -> Result<Flow> {
        // The slots binding by name would make: `self` first, then the parameters in order.
        bool whole = binding.whole && binding.count == args.size();
        if (whole && binding.shape) [[likely]] {
            scope = take_bound_frame(rt, binding, kept, receiver, args);
        } else if (args.empty()) {
            // An unkept binding's frame of one slot comes back from the pool with its name,
            // usually `self` already.
            scope = ScopeFrame::new_scope_with_normalized_local_from("self", receiver);
        } else if (whole) {
            scope = ScopeFrame::new_indexed_scope(
                std::span<std::string_view const>(binding.names.data(), args.size() + 1), binding.name_bits, binding.shape);
            bind_void_slot(scope->slot_at(0)->value, receiver);
            for (size_t i = 0; i < args.size(); ++i)
                bind_void_slot(scope->slot_at(i + 1)->value, argument_value(args[i]));
        } else {
            scope = ScopeFrame::new_scope();
            scope->append_new_named("self", ScopeFrame::bound_value(std::move(receiver)));
        }
        MethodFrame frame(rt, std::move(scope));
        // Taken back before the frame pops it, to be kept for the binding's next call.
        FrameTakeBack take_back { rt, scope, kept != nullptr };
        if (method.receiver)
            frame.push_member(method);
        for (size_t i = 0; i < args.size() && !whole; ++i) {
            auto const& param = method.params[i];
            if (auto checked = check_param_type(rt, param, argument_value(args[i])); checked.is_error())
                return checked.release_error();
            rt.scopes.back()->append_new_named(param.key.get(param.name), ScopeFrame::bound_value(std::move(argument_value(args[i]))));
        }
        // Restored once the body's outcome is made, before the frame pops: the outcome is
        // returned where it is made, not moved out of a local.
        InheritedCallMark mark(rt, inherited_returned);
        frame.push_no_block();
        // Lowering numbers `self` first only for a method of a receiver.
        if (whole && method.receiver)
            return engine::run_method_body(rt, method, rt.scopes.back().get(), args.size() + 1);
        return run_body(rt, method);
    }();
    if (kept && scope) [[likely]]
        keep_bound_frame(*kept, scope, binding);
    if (flow.is_error()) [[unlikely]]
        return annotate_method_source_error(flow.release_error(), method);
    Flow& outcome = flow.value();
    explicit_return = inherited_called_here(method, outcome.kind(), inherited_returned);
    Value value = outcome.release_value();
    if (method.return_type)
        TRY(ensure_return_type(rt, method, value));
    return value;
}

}

Result<Value> invoke_member_method_by_position(Runtime& rt, Value&& receiver, ast::MethodDef const& method,
    PositionalBinding const& binding, std::span<EvaluatedArg> args, bool& explicit_return)
{
    return invoke_by_position(rt, std::move(receiver), method, binding, args, explicit_return);
}

Result<Value> invoke_member_method_by_position(Runtime& rt, Value&& receiver, ast::MethodDef const& method,
    PositionalBinding const& binding, std::span<Value> args, bool& explicit_return)
{
    return invoke_by_position(rt, std::move(receiver), method, binding, args, explicit_return);
}

Result<std::optional<MemberInvocation>> call_user_member_method_with_access(Runtime& rt, Value const& receiver,
    std::string_view method, std::vector<EvaluatedArg>& args, bool access_check, std::optional<std::string_view> context,
    std::optional<Value>& block)
{
    auto selection = TRY(select_user_member_method_with_receiver_context(rt, receiver, method, args, access_check, context));
    if (!selection.had_candidates)
        return std::optional<MemberInvocation>();
    if (!selection.selected)
        return TanvoError::make(ErrorKind::NoAccessibleOverload, method);
    MethodHandle keep = selection.selected;
    return std::optional(TRY(invoke_member_method(rt, receiver, *keep, std::move(args), std::move(block))));
}

Result<std::optional<Value>> call_user_member_method(Runtime& rt, Value const& receiver, std::string_view method,
    std::vector<EvaluatedArg> args)
{
    std::optional<Value> block;
    auto invocation = TRY(call_user_member_method_with_access(rt, receiver, method, args, true, std::nullopt, block));
    if (!invocation)
        return std::optional<Value>();
    return std::optional(std::move(invocation->value));
}

std::optional<Result<Value>> call_user_member_method_if_accessible_match(Runtime& rt, Value const& receiver,
    std::string_view method, std::vector<EvaluatedArg> args)
{
    auto selection = select_user_member_method_with_receiver_context(rt, receiver, method, args, true, std::nullopt);
    if (selection.is_error())
        return Result<Value>(selection.release_error());
    MethodHandle selected = selection.value().selected;
    if (!selected)
        return std::nullopt;
    auto invocation = invoke_member_method(rt, receiver, *selected, std::move(args), std::nullopt);
    if (invocation.is_error())
        return Result<Value>(invocation.release_error());
    return Result<Value>(std::move(invocation.value().value));
}

namespace {

template<typename Accept>
bool any_member_method_folded(Runtime& rt, Value const& value, std::string_view name, Accept accept)
{
    if (rt.methods.members.empty())
        return false;
    ReceiverFactsHandle facts = receiver_facts_for_value(rt, value);
    for (auto const& candidate : facts->candidates(rt, name)) {
        if (accept(*candidate.method))
            return true;
    }
    return false;
}

template<typename Accept>
bool any_member_method(Runtime& rt, Value const& value, std::string_view method, Accept accept)
{
    if (rt.methods.members.empty())
        return false;
    std::string storage;
    return any_member_method_folded(rt, value, names::normalize_member_cow(method, storage), accept);
}

}

bool has_member_method(Runtime& rt, Value const& value, std::string_view method)
{
    return any_member_method(rt, value, method, [](ast::MethodDef const&) { return true; });
}

bool has_member_method_folded(Runtime& rt, Value const& value, std::string_view name)
{
    return any_member_method_folded(rt, value, name, [](ast::MethodDef const&) { return true; });
}

bool has_accessible_member_method(Runtime& rt, Value const& value, std::string_view method)
{
    return any_member_method(rt, value, method, [&](ast::MethodDef const& def) { return member_accessible(rt, def); });
}

bool has_zero_arg_member_method(Runtime& rt, Value const& value, std::string_view method)
{
    std::string storage;
    return has_zero_arg_member_method_folded(rt, value, names::normalize_member_cow(method, storage));
}

bool has_zero_arg_member_method_folded(Runtime& rt, Value const& value, std::string_view name)
{
    return any_member_method_folded(rt, value, name, [&](ast::MethodDef const& def) {
        return member_accessible(rt, def) && method_signature_match(rt, def, {}).has_value();
    });
}

Result<std::optional<Value>> call_unknown_member_method(Runtime& rt, Value const& receiver, std::string_view method)
{
    if (names::normalized_eq(method, "_unknowntag"))
        return std::optional<Value>();
    rt.frames.unknown_tags.emplace_back(method);
    std::vector<EvaluatedArg> none;
    std::optional<Value> block;
    auto answer = call_user_member_method_with_access(rt, receiver, "_unknowntag", none, true, std::nullopt, block);
    if (answer.is_error() && !answer.error().has_position()
        && answer.error().is(ErrorKind::AmbiguousOverload, "_unknowntag")) {
        std::vector<EvaluatedArg> language;
        language.push_back({ Value::string(""), std::string("language") });
        answer = call_user_member_method_with_access(rt, receiver, "_unknowntag", language, true, std::nullopt, block);
    }
    rt.frames.unknown_tags.pop_back();
    if (answer.is_error())
        return answer.release_error();
    if (answer.value() && !answer.value()->value.is_void_or_null())
        return std::optional(std::move(answer.value()->value));
    std::vector<EvaluatedArg> name;
    name.push_back({ Value::string(method), std::nullopt });
    auto fallback = TRY(call_user_member_method_with_access(rt, receiver, "getstring", name, true, std::nullopt, block));
    if (!fallback)
        return std::optional<Value>();
    return std::optional(std::move(fallback->value));
}

std::optional<std::string_view> member_call_self_type(Runtime& rt, ast::Expr const& target)
{
    if (rt.frames.members.empty())
        return std::nullopt;
    auto const* variable = target.unwrapped().get_if<ast::Variable>();
    if (!variable || variable->scope != ast::VarScope::Local || !names::normalized_eq(variable->name, "self"))
        return std::nullopt;
    return rt.frames.members.back().receiver;
}

TanvoError annotate_method_source_error(TanvoError error, ast::MethodDef const& method)
{
    // One method prefix is enough. This reads the text, not the kind: an annotated error that a
    // script caught and raised again comes back as plain text with its prefix.
    if (!error.has_position() || !method.source_file || error.message().starts_with(error_kind_lead(ErrorKind::InMethod)))
        return error;
    return std::move(error).wrap(ErrorKind::InMethod, method.name, *method.source_file);
}

}
