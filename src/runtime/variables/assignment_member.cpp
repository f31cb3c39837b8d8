// Member assignment: elements of arrays and collection objects, map entries, object fields, and
// receivers that are results of member calls, written back to the owner they came from.
#include "runtime/variables/assignment.h"
#include "runtime/variables/assignment_detail.h"

#include "ast.h"
#include "runtime/evaluator.h"
#include "runtime/member_router.h"
#include "runtime/methods/user_methods.h"
#include "runtime/objects/object_fields.h"
#include "runtime/state.h"
#include "stack_guard.h"

#include <memory>
#include <variant>

#include <fmt/format.h>

namespace tanvo {

using namespace ast;
using namespace assignment_detail;

namespace {

// These three names take their key or index from the first argument. The comparison is exact, so
// the caller must pass the folded name.
bool is_index_member(std::string_view member) { return member == "at" || member == "get" || member == "find"; }

// The type name in any case, so that a field write folds none.
bool is_collection_type(std::string_view type)
{
    for (std::string_view name : { "array", "list", "queue", "set", "stack", "staticarray" }) {
        if (names::normalized_eq(type, name))
            return true;
    }
    return false;
}

// The 1-based position that a member names in a list of `length` items.
Result<size_t> member_position(std::string_view member, std::string_view written, EvaluatedArgs args, size_t length)
{
    // The position stays in 128 bits until it has been clamped and bounded, so a negative or huge
    // index cannot wrap when it is narrowed to size_t.
    i128 position = 0;
    if (is_index_member(member)) {
        auto index = args.empty() ? std::nullopt : as_integer(args[0].value);
        if (!index)
            return TanvoError("array member assignment requires an index");
        // Zero and negative indices are clamped to the first item: `at(-3)` writes position 1.
        position = std::max<i128>(*index, 1);
    } else if (member == "first") {
        position = 1;
    } else if (member == "last") {
        // On an empty list `last` gives position 1, so the assignment creates the first item.
        position = std::max<i128>(i128(length), 1);
    } else {
        return TanvoError(fmt::format("array member assignment is not defined for `{}`", written));
    }
    // This bound also limits how far store_element may pad the list, so it has to hold before any
    // resize.
    if (position > i128(MAX_PADDED_ARRAY_LENGTH))
        return TanvoError(fmt::format("array member assignment position {} is too large", i128_text(position)));
    return size_t(position);
}

Result<void> store_element(ValueList& items, std::string_view member, std::string_view written, EvaluatedArgs args,
    Value value)
{
    // The position is settled before the list is touched, so a bad index or member name leaves the
    // items as they were.
    size_t position = TRY(member_position(member, written, args, items.size()));
    // Writing past the end fills the gap with nulls. With 2 items, `at(5)` grows the list to 5:
    // positions 3 and 4 are null and position 5 takes the value.
    if (position > items.size())
        items.resize(position, Value::null());
    items[position - 1] = std::move(value);
    return {};
}

// The element list is changed under the object's lock, so the write is one step and costs no
// copy of the list unless someone else holds it.
Result<void> store_collection_object_element(ObjectValue const& object, std::string_view member,
    std::string_view written, EvaluatedArgs args, Value value)
{
    return object.with_data_mut([&](ObjectData& data) -> Result<void> {
        Value& field = data.fields["__values"];
        // A missing or non-array field starts as an empty array, so a first write to `at(3)` gives
        // null, null, value.
        if (!field.is(ValueKind::Array))
            field = Value::array();
        return store_element(field.array_items_mut(), member, written, args, std::move(value));
    });
}

// A script setter `x=` takes the value alone, else the value and the member's own arguments;
// the first accessible overload that accepts them runs. Declines when none does.
std::optional<Result<void>> assign_through_script_setter(Runtime& rt, Value const& receiver, std::string const& setter,
    EvaluatedArgs args, Value const& value)
{
    for (bool with_own : { false, true }) {
        // Without arguments of its own, the second form would repeat the first call exactly.
        if (with_own && args.empty())
            break;
        std::vector<EvaluatedArg> setter_args { EvaluatedArg { value, std::nullopt } };
        if (with_own)
            setter_args.insert(setter_args.end(), args.begin(), args.end());
        // An empty answer means that no accessible overload took this form, and the next one is
        // tried. Once a setter has run, its result is final, even when it is an error.
        if (auto answer = call_user_member_method_if_accessible_match(rt, receiver, setter, std::move(setter_args))) {
            if (answer->is_error())
                return Result<void>(answer->release_error());
            return Result<void>();
        }
    }
    return std::nullopt;
}

// The order sets precedence: a script setter comes first, then the runtime's own member
// assignment, and a plain field write last. The first two get the value by reference, because a
// step that declines must leave it intact for the next.
Result<void> assign_object_member(Runtime& rt, ObjectValue const& object, std::string_view member, EvaluatedArgs args,
    Value value)
{
    if (is_index_member(member)) {
        if (args.empty())
            return TanvoError("object member assignment requires a key");
        // Here the rendered first argument is the field name, and no setter is consulted:
        // `at("size")` writes the field `size` without trying `size=`.
        return write_object_field(rt, object, render(args[0].value), std::move(value));
    }
    // Without script methods there is no setter to try, and the name is not built.
    bool scripted = !rt.methods.members.empty();
    std::string setter = scripted ? std::string(member) + "=" : std::string();
    if (scripted) {
        if (auto answer = assign_through_script_setter(rt, Value::object(object), setter, args, value))
            return std::move(*answer);
    }
    if (auto answer = assign_runtime_object_member(rt, object, member, args, value))
        return std::move(*answer);
    // A setter that is accessible but took neither argument form is an error, not a silent field
    // write, unless the object declares a data field of that name.
    if (scripted && has_accessible_member_method(rt, Value::object(object), setter)
        && !declared_data_field_for_object(rt, object, member))
        return TanvoError::make(ErrorKind::NoAccessibleOverload, setter);
    return write_object_field_folded(rt, object, member, std::move(value));
}

}

Result<void> assign_value_member(Runtime& rt, Value& target, std::string_view written, EvaluatedArgs args, Value value)
{
    // The folded name may be a view into this buffer, so the buffer has to outlive the call below.
    std::string storage;
    return assign_value_member_folded(rt, target, names::normalize_member_cow(written, storage), written, args,
        std::move(value));
}

// Expects `member` already folded; `written` is the script's own spelling and serves error
// messages. Arrays and maps change inside `target`, so a caller holding a copy must store it back
// itself.
Result<void> assign_value_member_folded(Runtime& rt, Value& target, std::string_view member, std::string_view written,
    EvaluatedArgs args, Value value)
{
    switch (target.kind()) {
    case ValueKind::Array:
        return store_element(target.array_items_mut(), member, written, args, std::move(value));
    case ValueKind::Map: {
        if (is_index_member(member)) {
            if (args.empty())
                return TanvoError("map member assignment requires a key");
            target.map_entries_mut().insert_or_assign(render(args[0].value), std::move(value));
        } else {
            // Any other member name is itself the key, in folded form: assigning to `color` on a
            // map sets the entry "color".
            target.map_entries_mut().insert_or_assign(std::string(member), std::move(value));
        }
        return {};
    }
    case ValueKind::Object: {
        ObjectValue object = target.object();
        if (object.with_type_name([](std::string_view type) { return is_collection_type(type); }))
            return store_collection_object_element(object, member, written, args, std::move(value));
        return assign_object_member(rt, object, member, args, std::move(value));
    }
    default:
        return TanvoError(fmt::format("member assignment is not defined for {}", target.type_name()));
    }
}

// ==== Temporaries ====

struct MemberStep {
    std::string member;
    // These are the values from the one evaluation of the call's arguments. Write-back reuses
    // them, so argument expressions with side effects run once.
    std::vector<EvaluatedArg> args;
};

// How a changed temporary reaches its owner: an object (shared, so writing its member is
// enough), an owning temporary (written in turn), or nobody.
struct TemporaryMemberTarget {
    struct ObjectOwner {
        ObjectValue object;
        MemberStep step;
    };
    struct TemporaryOwner {
        // Held by pointer because the type contains itself; a chain of temporaries becomes a
        // linked list from the innermost value out to its root.
        std::unique_ptr<TemporaryMemberTarget> owner;
        MemberStep step;
    };
    std::variant<ObjectOwner, TemporaryOwner, std::monostate> writeback = std::monostate {};
    Value value;
};

namespace {

// Recurses to the root of the chain, then calls each member on the way back, recording where its
// result came from. For `#o->rows->at(2)`, `rows` is owned by the object and the element by the
// `rows` temporary. An expression that is no member call gives an empty result.
Result<std::optional<TemporaryMemberTarget>> materialize_temporary_member_target(Runtime& rt, Expr const& expr)
{
    if (stack_nearly_exhausted()) [[unlikely]]
        return nesting_too_deep_error();
    auto const* call = expr.unwrapped().get_if<TargetCall>();
    if (!call)
        return std::optional<TemporaryMemberTarget> {};
    auto inner = TRY(materialize_temporary_member_target(rt, *call->target));
    Value receiver;
    if (inner) {
        receiver = inner->value;
    } else {
        auto flow = TRY(eval_value_or_flow(rt, *call->target));
        if (flow.is_signal())
            return TanvoError("member assignment target cannot produce control flow");
        receiver = flow.release_value();
    }
    auto args = TRY(eval_args(rt, call->args));
    TemporaryMemberTarget temporary;
    temporary.value = TRY(call_member_value(rt, receiver, call->method, args, std::nullopt));
    // An object receiver ends the chain even when it is itself a temporary, since nothing further
    // out has to be rewritten.
    if (receiver.is(ValueKind::Object)) {
        temporary.writeback = TemporaryMemberTarget::ObjectOwner { receiver.object(), { call->method, std::move(args) } };
    } else if ((receiver.is(ValueKind::Array) || receiver.is(ValueKind::Map)) && inner) {
        // An array or map needs `inner` to be an owner. One read from a plain expression, such as
        // a variable, has none, and its result stays unowned.
        auto owner = std::make_unique<TemporaryMemberTarget>(std::move(*inner));
        temporary.writeback = TemporaryMemberTarget::TemporaryOwner { std::move(owner), { call->method, std::move(args) } };
    }
    return std::optional<TemporaryMemberTarget>(std::move(temporary));
}

// Iterative, so that a long chain of owners costs no stack.
Result<void> write_temporary_member_target(Runtime& rt, TemporaryMemberTarget::ObjectOwner* object_owner,
    TemporaryMemberTarget::TemporaryOwner* temporary_owner, Value value)
{
    while (true) {
        if (object_owner) {
            Value object = Value::object(object_owner->object);
            return assign_value_member(rt, object, object_owner->step.member, object_owner->step.args, std::move(value));
        }
        // Reached when the walk outwards arrives at an array or map temporary that has no recorded
        // owner.
        if (!temporary_owner)
            return TanvoError("temporary collection member assignment requires a writable owner");
        TemporaryMemberTarget& owner = *temporary_owner->owner;
        TRY(assign_value_member(rt, owner.value, temporary_owner->step.member, temporary_owner->step.args, std::move(value)));
        // The changed owner becomes the value for the next step out. If `at(2)` of `rows` was
        // replaced, the next round assigns the whole `rows` array to the object's `rows` member.
        value = owner.value;
        object_owner = std::get_if<TemporaryMemberTarget::ObjectOwner>(&owner.writeback);
        temporary_owner = std::get_if<TemporaryMemberTarget::TemporaryOwner>(&owner.writeback);
    }
}

}

// Handles `#o->rows->at(2)->name = v`: the receiver chain is evaluated, `name` is set on the
// resulting element, and the change is carried back owner by owner.
Result<void> assign_through_temporary_chain(Runtime& rt, TargetCall const& target, EvaluatedArgs args, Value value)
{
    auto temporary = TRY(materialize_temporary_member_target(rt, *target.target));
    if (!temporary)
        return TanvoError("member assignment currently requires a temporary object, map, or array target");
    Value& receiver = temporary->value;
    // The kind is checked before the write, so scalars get this message and not the one from
    // assign_value_member.
    if (!receiver.is(ValueKind::Array) && !receiver.is(ValueKind::Map) && !receiver.is(ValueKind::Object))
        return TanvoError("member assignment currently requires a temporary object, map, or array target");
    TRY(assign_value_member(rt, receiver, target.method, args, std::move(value)));
    if (receiver.is(ValueKind::Object))
        return {};
    // Both pointers refer into `temporary`, which has to stay alive until the write-back returns.
    auto* object_owner = std::get_if<TemporaryMemberTarget::ObjectOwner>(&temporary->writeback);
    auto* temporary_owner = std::get_if<TemporaryMemberTarget::TemporaryOwner>(&temporary->writeback);
    // A temporary that nobody owns is dropped with its change.
    if (!object_owner && !temporary_owner)
        return {};
    return write_temporary_member_target(rt, object_owner, temporary_owner, receiver);
}

}
