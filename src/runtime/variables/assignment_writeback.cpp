// Member calls that change the variable they are called on: in-place mutators on the value where
// it lies, and the write-back of a changed receiver or of a member's updated result.
#include "runtime/variables/assignment.h"
#include "runtime/variables/assignment_detail.h"
#include "runtime/fast/concatenation.h"

#include "ast.h"
#include "runtime/evaluator.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/hot_checks.h"
#include "runtime/collections/member_collection.h"
#include "runtime/fast/member_hot.h"
#include "runtime/member_router.h"
#include "runtime/objects/member_sites.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"
#include "runtime/methods/user_methods.h"
#include "stack_guard.h"
#include "value_items.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tanvo {

using namespace ast;
using namespace assignment_detail;

namespace {

// Shorter names first, so that most comparisons of a search look only at the lengths.
inline constexpr bool shorter_first(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return false;
}

// Every member call asks these, so they are searched by halves.
template<size_t N>
struct NameSet {
    std::array<std::string_view, N> names;

    consteval NameSet(std::string_view const (&list)[N])
    {
        std::copy(std::begin(list), std::end(list), names.begin());
        std::sort(names.begin(), names.end(), shorter_first);
    }
    bool contains(std::string_view name) const
    {
        return std::binary_search(names.begin(), names.end(), name, shorter_first);
    }
};

constexpr NameSet SPLIT_MEMBERS({
    "split", "splitstring", "splitregexp", "split_string", "split_regexp", "stringsplitregexp", "string_splitregexp",
});

constexpr NameSet CONVERTING_MEMBERS({ "type", "string", "asbytes", "asstring", "as_bytes", "as_string" });

// What the write-back asks of a member name, decided once per hinted name.
struct MemberClass {
    bool writeback_candidate = false;
    bool answers_updated_receiver = false;
};

MemberClass classify_member(std::string_view member)
{
    MemberEffect effect = member_name_effect(member);
    return { has_effect(effect, MemberEffect::InPlace), has_effect(effect, MemberEffect::AnswersUpdated) };
}

#define TANVO_COUNT_HINT(name) +1
constexpr size_t MEMBER_HINT_COUNT = 0 TANVO_ENUMERATE_MEMBER_HINTS(TANVO_COUNT_HINT);
#undef TANVO_COUNT_HINT

MemberClass member_class(MemberHint hint, std::string_view member)
{
    if (hint == MemberHint::None)
        return classify_member(member);
    static std::array<MemberClass, MEMBER_HINT_COUNT> const by_hint = [] {
        std::array<MemberClass, MEMBER_HINT_COUNT> table {};
        for (size_t i = 1; i < table.size(); ++i)
            table[i] = classify_member(member_hint_canonical_name(MemberHint(i)));
        return table;
    }();
    return by_hint[size_t(hint)];
}

template<size_t N>
bool listed(NameSet<N> const& set, std::string_view name)
{
    return set.contains(name);
}

// The normalised member name of a call, when the expression is one.
std::optional<std::string> call_member(Expr const& expr)
{
    auto const* call = expr.unwrapped().get_if<TargetCall>();
    if (!call)
        return std::nullopt;
    return names::normalize(call->method);
}

bool is_member_in(Expr const& expr, auto const& list)
{
    auto member = call_member(expr);
    return member && listed(list, *member);
}

bool answers_updated_receiver(std::string_view member)
{
    return has_effect(member_name_effect(member), MemberEffect::AnswersUpdated);
}

bool is_updating_member(Expr const& expr)
{
    auto member = call_member(expr);
    return member && answers_updated_receiver(*member);
}

// What a fast path answers: declined (perhaps with the value argument it already evaluated),
// or handled with a flow.
struct FastAnswer {
    std::optional<Flow> flow;
    std::optional<Value> evaluated;
};

Value answer_value(Runtime const& rt, Value const& changed) { return rt.out.discard_depth != 0 ? Value() : changed; }

// The index of the set path, read only when reading it can have no effect.
std::optional<i128> plain_index(Runtime& rt, Expr const& expr)
{
    Expr const& node = expr.unwrapped();
    if (auto const* literal = node.get_if<Literal>())
        return literal->value.is(ValueKind::SmallInteger) ? std::optional(literal->value.small_integer()) : std::nullopt;
    if (auto const* variable = node.get_if<Variable>()) {
        auto place = find_variable_place(rt, *variable);
        if (place && place->value->is(ValueKind::SmallInteger))
            return place->value->small_integer();
    }
    return std::nullopt;
}

Result<FastAnswer> call_variable_array_set_in_place_fast(Runtime& rt, Expr const& receiver, std::string_view member,
    std::span<Argument const> args)
{
    if (args.size() != 2 || args[0].name || args[1].name)
        return FastAnswer {};
    auto index = plain_index(rt, args[0].value);
    if (!index)
        return FastAnswer {};
    auto flow = TRY(eval_value_or_flow(rt, args[1].value));
    if (flow.is_signal())
        return FastAnswer { std::move(flow), std::nullopt };
    Value value = flow.release_value();
    auto const* variable = target_variable(receiver);
    auto place = variable ? find_variable_place(rt, *variable) : std::nullopt;
    if (!fast_paths_on(rt) || !place || !place->value->is(ValueKind::Array)
        || !hot_builtin_member_unshadowed(rt, *place->value, member))
        return FastAnswer { std::nullopt, std::move(value) };
    TRY(runtime::array_set_element(place->value->array_items_mut(), *index, std::move(value)));
    mirror_variable_change_inline(rt, *place);
    return FastAnswer { Flow::normal(answer_value(rt, *place->value)), std::nullopt };
}

// The two parts of `map->insert(pair(k, v))` evaluated: a map in the variable takes them
// without the pair between; any other receiver gets the pair the call would have built.
// A key built by concatenation comes as its text (`joined`), never boxed as a value.
FastAnswer insert_pair_parts_evaluated(Runtime& rt, Variable const* variable, std::string_view member, Value first,
    Value second, std::string* joined = nullptr)
{
    auto place = variable ? find_variable_place(rt, *variable) : std::nullopt;
    bool pending = rt.pending_return || rt.pending_yield;
    if (pending || !place || !place->value->is(ValueKind::Map) || !hot_builtin_member_unshadowed(rt, *place->value, member)) {
        Value pair = Value::pair(joined ? Value::string(std::move(*joined)) : std::move(first), std::move(second));
        if (pending)
            return FastAnswer { flow_after_call(rt, std::move(pair)), std::nullopt };
        return FastAnswer { std::nullopt, std::move(pair) };
    }
    if (joined)
        place->value->map_insert_or_assign(std::move(*joined), std::move(second));
    else
        map_insert_parts(*place->value, std::move(first), std::move(second));
    mirror_variable_change_inline(rt, *place);
    return FastAnswer { Flow::normal(answer_value(rt, *place->value)), std::nullopt };
}

// `map->insert(pair(k, v))` puts the two parts in as they come, without the pair between; any
// other receiver gets the pair the call would have built.
Result<FastAnswer> insert_pair_parts(Runtime& rt, Variable const* variable, std::string_view member, Call const& call)
{
    // A key built by concatenation is taken as text, never boxed as a value.
    std::string key;
    Value first;
    bool joined = eval_quick_concatenation_text(rt, call.args[0].value, key);
    if (!joined)
        first = TRY(eval_argument_value(rt, call.args[0]));
    Value second = TRY(eval_argument_value(rt, call.args[1]));
    return insert_pair_parts_evaluated(rt, variable, member, std::move(first), std::move(second), joined ? &key : nullptr);
}

FastAnswer insert_one_evaluated(Runtime&, Variable const*, std::string_view member, Value);

Result<FastAnswer> call_variable_collection_insert_one_in_place_fast(Runtime& rt, Expr const& receiver,
    std::string_view member, std::span<Argument const> args)
{
    if (args.size() != 1 || args[0].name)
        return FastAnswer {};
    auto const* variable = target_variable(receiver);
    // The call may stand in one position wrapper, whose position an error then takes.
    auto const* wrapper = args[0].value.get_if<Spanned>();
    Expr const* operand = wrapper && wrapper->expr ? wrapper->expr.get() : &args[0].value;
    if (auto const* call = operand->get_if<Call>();
        call && fast_paths_on(rt) && is_builtin_pair_call(rt, *call) && !stack_nearly_exhausted()) {
        auto answer = insert_pair_parts(rt, variable, member, *call);
        if (answer.is_error() && wrapper)
            return attach_expr_span(answer.release_error(), wrapper->span);
        return answer;
    }
    auto flow = TRY(eval_fast_operand(rt, args[0].value));
    if (flow.is_signal())
        return FastAnswer { std::move(flow), std::nullopt };
    if (!fast_paths_on(rt))
        return FastAnswer { std::nullopt, flow.release_value() };
    return insert_one_evaluated(rt, variable, member, flow.release_value());
}

// The value of `#v->insert(x)` evaluated: it goes into the collection or text the variable holds
// where it lies; any other receiver declines with the value.
FastAnswer insert_one_evaluated(Runtime& rt, Variable const* variable, std::string_view member, Value value)
{
    auto place = variable ? find_variable_place(rt, *variable) : std::nullopt;
    if (!place)
        return FastAnswer { std::nullopt, std::move(value) };
    Value& stored = *place->value;
    if (append_to_text_in_place(rt, stored, member, value)) {
        mirror_variable_change_inline(rt, *place);
        return FastAnswer { Flow::normal(answer_value(rt, stored)), std::nullopt };
    }
    bool collection = stored.is(ValueKind::Array) || stored.is(ValueKind::Map) || stored.is(ValueKind::Object);
    if (!collection || !hot_builtin_member_unshadowed(rt, stored, member))
        return FastAnswer { std::nullopt, std::move(value) };
    if (stored.is(ValueKind::Object) || stored.is(ValueKind::Array)) {
        if (!collection_insert_item(stored, value))
            return FastAnswer { std::nullopt, std::move(value) };
    } else if (auto entry = pair_entry(value)) {
        stored.map_insert_or_assign(std::move(entry->first), std::move(entry->second));
    } else {
        stored.map_insert_or_assign(render(value), Value::null());
    }
    mirror_variable_change_inline(rt, *place);
    return FastAnswer { Flow::normal(answer_value(rt, stored)), std::nullopt };
}

Result<std::optional<Value>> call_variable_collection_mutator_in_place(Runtime& rt, Variable const& variable,
    std::string_view member, EvaluatedArgs args)
{
    auto place = find_variable_place(rt, variable);
    if (!place || !hot_builtin_member_unshadowed(rt, *place->value, member))
        return std::optional<Value> {};
    auto result = TRY(collection_mutator_in_place(rt, *place->value, member, args, rt.out.discard_depth != 0));
    if (result)
        mirror_variable_change(rt, *place);
    return result;
}

Result<void> store_back(Runtime& rt, Expr const& receiver, Value value)
{
    if (auto const* variable = target_variable(receiver)) {
        std::optional<size_t> slot;
        if (variable->local_slot)
            slot = size_t(*variable->local_slot);
        rt.assign_variable_value_with_slot(variable->scope, NormalizedName(variable->key.get(variable->name), NormalizedName::Folded {}), slot, std::move(value), variable->outer_slot);
        return {};
    }
    TRY(assign_target(rt, receiver, std::move(value)));
    return {};
}

Result<Value> call_collection_mutator_with_writeback(Runtime& rt, Expr const& receiver, std::string_view member,
    EvaluatedArgs args, Value value)
{
    auto result = TRY(collection_mutator_in_place(rt, value, member, args, false));
    if (!result) {
        if (!value.is(ValueKind::Map) || (member != "remove" && member != "delete"))
            return TanvoError(fmt::format("unknown member method `{}`", member));
        std::string key = args.empty() ? std::string() : render(args[0].value);
        ValueMap& entries = value.map_entries_mut();
        result = Value::null();
        if (auto it = entries.find(key); it != entries.end()) {
            result = std::move(it->second);
            entries.erase(it);
        }
    }
    TRY(store_back(rt, receiver, std::move(value)));
    return std::move(*result);
}

bool is_assignable_string_receiver_target(Expr const& receiver)
{
    if (is_member_in(receiver, CONVERTING_MEMBERS))
        return false;
    return is_assignable_member_target(receiver);
}

bool should_write_back_member_result(Expr const& receiver, std::string_view member, bool assignable,
    ValueKind receiver_kind, ValueKind result_kind)
{
    if (!assignable || !member_returns_updated_receiver_normalized(member))
        return false;
    if (is_updating_member(receiver) || is_member_in(receiver, SPLIT_MEMBERS))
        return false;
    auto collection = [](ValueKind kind) { return kind == ValueKind::Array || kind == ValueKind::Map; };
    if (collection(receiver_kind) && (collection(result_kind) || result_kind == ValueKind::Object))
        return true;
    if (receiver_kind == ValueKind::String && result_kind == ValueKind::String)
        return is_assignable_string_receiver_target(receiver);
    return receiver_kind == ValueKind::Date && result_kind == ValueKind::Date
        && has_effect(member_effect(ValueKind::Date, member), MemberEffect::AnswersUpdated);
}

// The root of a chain whose every member returns its updated receiver, when a string may be
// stored there.
Expr const* updated_receiver_chain_root(Expr const& receiver)
{
    Expr const* node = &receiver.unwrapped();
    while (auto const* call = node->get_if<TargetCall>()) {
        if (!member_returns_updated_receiver_normalized(names::normalize(call->method)))
            return nullptr;
        node = &call->target->unwrapped();
    }
    return is_assignable_string_receiver_target(*node) ? node : nullptr;
}

bool should_write_back_updated_receiver_chain(Expr const& receiver, std::string_view member, ValueKind receiver_kind,
    ValueKind result_kind)
{
    if (!member_returns_updated_receiver_normalized(member) || !receiver.unwrapped().is<TargetCall>())
        return false;
    return receiver_kind == ValueKind::String && result_kind == ValueKind::String
        && updated_receiver_chain_root(receiver) != nullptr;
}

bool names_self(Expr const& receiver)
{
    auto const* variable = target_variable(receiver);
    return variable && variable->scope == VarScope::Local && variable->name == "self";
}

// Inlined: every member call asks first.
[[gnu::always_inline]] inline bool is_self_receiver(Runtime const& rt, Expr const& receiver)
{
    // Outside methods, which most member calls are, the name is never compared.
    return !rt.frames.members.empty() && names_self(receiver);
}

// The arguments with one of them already evaluated by a fast path that declined.
Result<std::vector<EvaluatedArg>> eval_args_with(Runtime& rt, std::span<Argument const> args, size_t index,
    std::optional<Value> evaluated)
{
    if (!evaluated)
        return eval_args(rt, args);
    auto before = TRY(eval_args(rt, args.subspan(0, index)));
    auto after = TRY(eval_args(rt, args.subspan(index + 1)));
    before.push_back({ std::move(*evaluated), std::nullopt });
    std::move(after.begin(), after.end(), std::back_inserter(before));
    return before;
}

// Kept apart so that the member calls that are not element reads pay only for the name test.
[[gnu::noinline]] std::optional<Value> hot_element_call(Runtime& rt, TargetCall const& call, std::string_view member)
{
    if (call.method_quoted || !fast_paths_on(rt))
        return std::nullopt;
    // A thread variable is read where it lies as a local is: reading either runs nothing.
    auto const* variable = target_variable(*call.target);
    if (!variable)
        return std::nullopt;
    return call_variable_hot_get_member(rt, *variable, member, call.args);
}

}

Result<Flow> assignment_detail::eval_fast_operand(Runtime& rt, Expr const& expr)
{
    if (fast_paths_on(rt)) {
        Expr const& node = expr.unwrapped();
        if (auto const* literal = node.get_if<Literal>())
            return Flow::normal(literal->value);
        if (auto const* variable = node.get_if<Variable>(); variable && variable->scope == VarScope::Local) {
            if (Value const* value = read_variable_in_place(rt, *variable))
                return Flow::normal(*value);
        }
    }
    return eval_value_or_flow(rt, expr);
}

std::optional<Value> assignment_detail::eval_hot_bare_member_operand(Runtime& rt, Expr const& expr)
{
    auto const* call = expr.unwrapped().get_if<TargetCall>();
    if (!call || !call->args.empty() || call->method_quoted || !fast_paths_on(rt))
        return std::nullopt;
    std::string storage;
    std::string_view member = member_call_name(*call, storage);
    // These two are invocations, which the call takes before any member.
    if (member == "invoke" || member == "run" || is_self_receiver(rt, *call->target))
        return std::nullopt;
    Value const* value = local_target_in_place(rt, *call->target);
    if (!value)
        return std::nullopt;
    return call_hot_bare_member(rt, *value, member);
}

bool collection_mutator_writeback_candidate(std::string_view member)
{
    return has_effect(member_name_effect(member), MemberEffect::InPlace);
}

bool member_returns_updated_receiver_normalized(std::string_view member) { return answers_updated_receiver(member); }

namespace {

// The rest of a member call once its receiver and arguments are evaluated: a collection
// mutator written back, else the router, and the answer written back where the member answers
// its updated receiver.
Result<Flow> member_call_past_evaluation(Runtime& rt, TargetCall const& call, std::string_view member,
    MemberClass member_kind, Value value, std::vector<EvaluatedArg> args)
{
    Expr const& receiver = *call.target;
    bool assignable = is_assignable_member_target(receiver);
    if (assignable && member_kind.writeback_candidate && hot_builtin_member_unshadowed(rt, value, member)
        && (value.is(ValueKind::Array) || (value.is(ValueKind::Map) && (member == "remove" || member == "delete")))) {
        auto result = call_collection_mutator_with_writeback(rt, receiver, member, args, std::move(value));
        if (result.is_error())
            return attach_expr_span(result.release_error(), call.method_span);
        return flow_after_call(rt, result.release_value());
    }
    ValueKind receiver_kind = value.kind();
    std::optional<Result<Value>> hot;
    if (!call.method_quoted)
        hot = call_hot_builtin_member(rt, value, member, call.method, args);
    auto routed = hot ? std::move(*hot)
                      : call_member_access_folded(rt, value, member, call.method, std::move(args),
                          std::nullopt, call.method_quoted, member_call_self_type(rt, receiver));
    if (routed.is_error())
        return attach_expr_span(routed.release_error(), call.method_span);
    Value result = routed.release_value();
    Expr const* write_to = nullptr;
    // Both write-backs need a member that answers its updated receiver; most members do not.
    if (member_kind.answers_updated_receiver) {
        if (should_write_back_member_result(receiver, member, assignable, receiver_kind, result.kind()))
            write_to = &receiver;
        else if (should_write_back_updated_receiver_chain(receiver, member, receiver_kind, result.kind()))
            write_to = updated_receiver_chain_root(receiver);
    }
    if (write_to) {
        auto stored = assign_target(rt, *write_to, result);
        if (stored.is_error())
            return attach_expr_span(stored.release_error(), call.method_span);
    }
    return flow_after_call(rt, std::move(result));
}

}

std::optional<Value> local_element_call_hit(Runtime& rt, TargetCall const& call)
{
    if ((call.method_hint != MemberHint::Get && call.method_hint != MemberHint::At) || call.args.size() != 1
        || !fast_paths_on(rt) || is_self_receiver(rt, *call.target))
        return std::nullopt;
    return hot_element_call(rt, call, member_call_name(call));
}

Result<Flow> call_member_of_evaluated(Runtime& rt, TargetCall const& call, Value receiver, std::vector<EvaluatedArg> args)
{
    std::string storage;
    std::string_view member = member_call_name(call, storage);
    return member_call_past_evaluation(rt, call, member, member_class(call.method_hint, member), std::move(receiver),
        std::move(args));
}

namespace {
Result<Flow> member_call_past_fast_paths(Runtime&, TargetCall const&, std::string_view member,
    std::optional<Value> evaluated, size_t evaluated_index, std::optional<Value> receiver_value,
    std::optional<std::vector<EvaluatedArg>> args = std::nullopt);
}

namespace {

// The map a local or thread variable holds where it lies, as reading the variable would find it.
Value const* map_in_place(Runtime const& rt, Expr const& receiver)
{
    auto const* variable = target_variable(receiver);
    Value const* value = variable ? read_variable_in_place_inline(rt, *variable) : nullptr;
    return value && value->is(ValueKind::Map) ? value : nullptr;
}

}

Result<Flow> eval_member_call_with_writeback(Runtime& rt, TargetCall const& call)
{
    // A method the site resolved before goes first: where one exists the field read declines.
    if (auto answer = call_method_at_site(rt, call))
        return std::move(*answer);
    if (auto field = read_field_at_site(rt, call))
        return flow_after_call(rt, std::move(*field));
    std::string storage;
    std::string_view member = member_call_name(call, storage);
    Expr const& receiver = *call.target;
    bool on_self = is_self_receiver(rt, receiver);
    std::optional<Value> evaluated;
    size_t evaluated_index = 0;
    bool fast = !on_self && fast_paths_on(rt);
    if (fast && call.args.empty() && !call.method_quoted && fast_paths_on(rt)) {
        Value const* value = local_target_in_place(rt, receiver);
        if (value) {
            if (auto answer = call_hot_bare_member(rt, *value, member))
                return flow_after_call(rt, std::move(*answer));
        }
    }
    if (fast) {
        if (auto answer = local_element_call_hit(rt, call))
            return flow_after_call(rt, std::move(*answer));
    }
    // A lookup by one key on a map held in a variable: the map is taken before the key is
    // evaluated, as the general path takes its receiver first.
    std::optional<Value> receiver_value;
    if (fast && call.args.size() == 1 && !call.args[0].name && !call.method_quoted && fast_paths_on(rt)
        && (member == "find" || member == "get" || member == "at" || member == "contains")) {
        if (Value const* value = map_in_place(rt, receiver)) {
            std::string key;
            bool joined = false;
            if (auto answer = quiet_map_key_read(rt, call, member, *value, key, joined))
                return flow_after_call(rt, std::move(*answer));
            receiver_value = *value;
            evaluated = joined ? Value::string(std::move(key)) : TRY(eval_argument_value(rt, call.args[0]));
            if (auto answer = call_hot_map_key_member(rt, *receiver_value, member, *evaluated))
                return flow_after_call(rt, std::move(*answer));
        }
    }
    bool stores = member == "insert" || member == "append" || member == "push" || member == "set" || member == "with";
    // The value goes first, before the receiver, and a signal in it leaves the call, on either
    // engine; only putting it where the variable's value lies is a fast path.
    if (!on_self && stores && !names_error_global(receiver)) {
        bool inserting = member != "set" && member != "with";
        auto answer = TRY(inserting ? call_variable_collection_insert_one_in_place_fast(rt, receiver, member, call.args)
                                    : call_variable_array_set_in_place_fast(rt, receiver, member, call.args));
        if (answer.flow)
            return std::move(*answer.flow);
        evaluated = std::move(answer.evaluated);
        evaluated_index = inserting ? 0 : 1;
    }
    return member_call_past_fast_paths(rt, call, member, std::move(evaluated), evaluated_index, std::move(receiver_value));
}

namespace {

// The general member call past the fast paths, with the argument at `evaluated_index` (when
// one was), or all of them (`args`), and the receiver (when it was) already evaluated by one
// that declined.
Result<Flow> member_call_past_fast_paths(Runtime& rt, TargetCall const& call, std::string_view member,
    std::optional<Value> evaluated, size_t evaluated_index, std::optional<Value> receiver_value,
    std::optional<std::vector<EvaluatedArg>> args)
{
    Expr const& receiver = *call.target;
    auto const* variable = target_variable(receiver);
    MemberClass member_kind = member_class(call.method_hint, member);
    bool candidate = member_kind.writeback_candidate;
    if (variable && candidate) {
        if (!args)
            args = TRY(eval_args_with(rt, call.args, evaluated_index, std::move(evaluated)));
        auto result = call_variable_collection_mutator_in_place(rt, *variable, member, *args);
        if (result.is_error())
            return attach_expr_span(result.release_error(), call.method_span);
        if (result.value())
            return Flow::normal(std::move(*result.value()));
    }
    if (!receiver_value) {
        auto flow = TRY(eval_fast_operand(rt, receiver));
        if (flow.is_signal())
            return flow;
        receiver_value = flow.release_value();
    }
    if (!args)
        args = TRY(eval_args_with(rt, call.args, evaluated_index, std::move(evaluated)));
    return member_call_past_evaluation(rt, call, member, member_kind, std::move(*receiver_value), std::move(*args));
}

}

Value const* map_key_read_place(Runtime& rt, TargetCall const& call)
{
    if (call.args.size() != 1 || call.args[0].name || call.method_quoted || call.method_hint != MemberHint::None
        || !fast_paths_on(rt) || is_self_receiver(rt, *call.target))
        return nullptr;
    std::string_view member = member_call_name(call);
    if (member != "find" && member != "get" && member != "at" && member != "contains")
        return nullptr;
    return map_in_place(rt, *call.target);
}

std::optional<Value> quiet_map_key_read(Runtime& rt, TargetCall const& call, std::string_view member, Value const& map,
    std::string& key, bool& joined)
{
    // A key read without running anything cannot change the map, so both are read in place.
    Expr const& operand = call.args[0].value.unwrapped();
    auto const* binary = operand.get_if<Binary>();
    if (Literal const* prefix = binary ? concatenation_prefix(*binary) : nullptr) {
        joined = quick_concatenation_text(rt, *binary, prefix, key);
        return joined ? call_hot_map_lookup(rt, map, member, key) : std::nullopt;
    }
    Value scratch;
    Value const* quiet = quiet_operand_value(rt, operand, scratch);
    return quiet ? call_hot_map_key_member(rt, map, member, *quiet) : std::nullopt;
}

Result<Flow> map_key_read_with(Runtime& rt, TargetCall const& call, Value receiver, Value key)
{
    std::string_view member = member_call_name(call);
    if (auto answer = call_hot_map_key_member(rt, receiver, member, key))
        return flow_after_call(rt, std::move(*answer));
    return member_call_past_fast_paths(rt, call, member, std::move(key), 0, std::move(receiver));
}

bool assignment_detail::receiver_is_self(TargetCall const& call) { return names_self(*call.target); }

InsertForm insert_site_form(Runtime& rt, TargetCall const& call)
{
    if (call.args.size() == 2 && !call.args[0].name && !call.args[1].name && !call.method_quoted
        && insert_value_site_open(rt, call) && !names_error_global(*call.target))
        return member_call_name(call) == "insert" ? InsertForm::Entry : InsertForm::None;
    if (call.args.size() != 1 || call.args[0].name || call.method_quoted || !insert_value_site_open(rt, call)
        || names_error_global(*call.target))
        return InsertForm::None;
    std::string_view member = member_call_name(call);
    if (member != "insert" && member != "append" && member != "push")
        return InsertForm::None;
    auto const* wrapper = call.args[0].value.get_if<Spanned>();
    Expr const* operand = wrapper && wrapper->expr ? wrapper->expr.get() : &call.args[0].value;
    auto const* pair = operand->get_if<Call>();
    return pair && is_builtin_pair_call(rt, *pair) && !stack_nearly_exhausted() ? InsertForm::Pair : InsertForm::Value;
}

Result<Flow> insert_entry_at(Runtime& rt, TargetCall const& call, Value key, Value item)
{
    std::vector<EvaluatedArg> args;
    args.reserve(2);
    args.push_back({ std::move(key), std::nullopt });
    args.push_back({ std::move(item), std::nullopt });
    return member_call_past_fast_paths(rt, call, member_call_name(call), std::nullopt, 0, std::nullopt, std::move(args));
}

// The longest text a string holds in itself, which a move copies byte by byte.
constexpr size_t SHORT_KEY_BYTES = 15;

void map_insert_parts(Value& map, Value first, Value second)
{
    // A shared text key (a word of a split, an item read) keeps its hash in its box: an entry
    // it finds copies nothing.
    if (first.is(ValueKind::String) && first.is_shared())
        map.map_insert_or_assign_text(first, std::move(second));
    // A short text is copied from its bytes: taking its string would copy them all the same, and
    // more besides.
    else if (first.is(ValueKind::String) && first.text().size() <= SHORT_KEY_BYTES)
        map.map_insert_or_assign_view(first.text(), std::move(second));
    else
        map.map_insert_or_assign(first.is(ValueKind::String) ? std::move(first.text_mut()) : render(first), std::move(second));
}

void map_insert_registers(Value& map, Value& first, Value& second)
{
    if (first.is(ValueKind::String)) {
        if (first.is_shared()) {
            Value key = std::move(first);
            map.map_insert_or_assign_text(key, std::move(second));
            return;
        }
        // A short text key held alone is copied from its bytes, as map_insert_parts copies it,
        // and left where it lies, where the next key made there may take its box.
        if (first.text().size() <= SHORT_KEY_BYTES) {
            map.map_insert_or_assign_view(first.text(), std::move(second));
            return;
        }
    }
    map_insert_parts(map, std::move(first), std::move(second));
}

Result<Flow> insert_value_at(Runtime& rt, TargetCall const& call, Value value)
{
    std::string_view member = member_call_name(call);
    auto answer = insert_one_evaluated(rt, target_variable(*call.target), member, std::move(value));
    if (answer.flow)
        return std::move(*answer.flow);
    return member_call_past_fast_paths(rt, call, member, std::move(answer.evaluated), 0, std::nullopt);
}

Result<Flow> insert_pair_at(Runtime& rt, TargetCall const& call, Value first, Value second)
{
    std::string_view member = member_call_name(call);
    auto answer = insert_pair_parts_evaluated(rt, target_variable(*call.target), member, std::move(first), std::move(second));
    if (answer.flow)
        return std::move(*answer.flow);
    return member_call_past_fast_paths(rt, call, member, std::move(answer.evaluated), 0, std::nullopt);
}

}
