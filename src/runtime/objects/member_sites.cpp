// Member sites that remember which declared data member their receiver's type resolves to.
//
// An entry holds the address of the receiver facts it was decided under. The look-up cache makes
// new facts whenever a definition, redefinition, trait import, parent change or operator member
// moves a registry generation, and the entry keeps the memory of its own facts reserved, so no
// other facts ever share their address: an entry whose facts are the current facts of the
// object's type is current. It holds the registry's stamp too, which moves with the generations
// and is never shared by two registries, so that a hit asks one compare.
#include "runtime/objects/member_sites.h"
#include "runtime/objects/field_site_entries.h"
#include "runtime/objects/method_site_entries.h"

#include "ast.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/hot_checks.h"
#include "runtime/fast/member_hot.h"
#include "runtime/member_router.h"
#include "runtime/evaluator.h"
#include "runtime/methods/call_frames.h"
#include "runtime/methods/user_methods.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/variables/assignment.h"
#include "runtime/variables/slot_lowering.h"
#include "stack_guard.h"
#include "value_items.h"

#include <array>
#include <iterator>
#include <memory>

namespace tanvo {

namespace {

using namespace method_sites;

thread_local uint64_t s_entries_made = 0;

using field_sites::FieldSiteEntry;
using field_sites::READ_HIT;
using field_sites::WRITE_HIT;

// The field's value where an object with the entry's layout keeps it, or null when the object's
// fields are laid out otherwise.
template<typename Data>
auto* slot_of(Data& data, FieldSiteEntry const& entry)
{
    if (!entry.layout || data.fields.layout() != entry.layout)
        return static_cast<decltype(&data.fields.at_slot(0))>(nullptr);
    ++field_sites::slot_accesses;
    return &data.fields.at_slot(entry.slot);
}

// Names the general path gives some other meaning before it reaches data members.
bool names_other_member(std::string_view name)
{
    for (std::string_view taken : { "at", "get", "find", "insert", "append", "push", "set", "with", "run", "invoke",
             "type", "isa", "isnota", "doc_comment", "doccomment", "serialize" }) {
        if (name == taken)
            return true;
    }
    return member_name_effect(name) != MemberEffect::None;
}

// Whether any script method of that name exists, under any receiver: a read of a declared
// member then goes through method selection, which depends on the calling context.
bool any_member_method_named(Runtime& rt, std::string_view name)
{
    for (auto const& [key, methods] : rt.methods.members) {
        if (key.size() > name.size() + 2 && std::string_view(key).ends_with(name)
            && std::string_view(key).substr(key.size() - name.size() - 2, 2) == "->")
            return true;
    }
    return false;
}

// The scalar kinds whose values a type constraint takes, judged on one value of each: for these
// the general check answers by the kind alone (its value's type name, no custom type).
uint32_t kinds_taken(Runtime& rt, std::string_view constraint)
{
    uint32_t kinds = 0;
    for (Value const& sample : { Value::null(), Value::boolean(false), Value::small_integer(0), Value::decimal(0),
             Value::string(std::string_view()) }) {
        if (value_type_match_score(rt, sample, constraint))
            kinds |= field_sites::field_kind_bit(sample.kind());
    }
    return kinds;
}

std::unique_ptr<FieldSiteEntry> decide(Runtime& rt, ast::TargetCall const& call, std::string_view type,
    std::string_view name, ReceiverFacts const& current)
{
    auto entry = std::make_unique<FieldSiteEntry>();
    // The cache holds the current facts under the normalised type name.
    std::string storage;
    ReceiverFactsHandle facts = receiver_facts_for_type(rt, type);
    if (facts.get() != &current)
        return nullptr;
    entry->facts = facts.get();
    entry->reserved = facts;
    DataDef const* field = current.data_field_folded(name);
    if (!field || call.method_quoted || call.method_hint != ast::MemberHint::None || names_other_member(name))
        return entry;
    std::string_view key = names::normalize_cow(type, storage);
    if (is_collection_object_type(key) || key == "memberstream" || runtime_object_type_owned(type))
        return entry;
    // Objects of thread types are reached across threads; they keep the general path.
    if (key.find('$') != std::string_view::npos)
        return entry;
    if (auto const* def = rt.registry.type(key); def && def->is_thread)
        return entry;
    entry->field = field;
    entry->open = field->access == ast::MethodAccess::Public;
    entry->constrained = bool(field->type_constraint);
    entry->layout = current.layout;
    entry->slot = uint32_t(field - current.data.data());
    entry->stamp = rt.registry.stamp.value();
    // A script setter `x=` under any receiver takes the write through method selection.
    entry->writes = !any_member_method_named(rt, std::string(name) + "=");
    entry->reads = !any_member_method_named(rt, name);
    if (entry->layout && entry->reads)
        entry->hits |= READ_HIT;
    if (entry->layout && entry->writes && !entry->constrained)
        entry->hits |= WRITE_HIT | (entry->reads ? field_sites::UPDATE_HIT : 0);
    if (entry->layout && entry->writes && entry->constrained) {
        entry->kinds = kinds_taken(rt, *field->type_constraint);
        if (entry->kinds)
            entry->hits |= field_sites::KIND_WRITE_HIT;
        if (entry->reads && (entry->kinds & field_sites::field_kind_bit(ValueKind::SmallInteger)))
            entry->hits |= field_sites::UPDATE_HIT;
    }
    if (entry->hits && !entry->open)
        entry->hits |= field_sites::ASKS_REACH;
    if (entry->hits && !rt.registry.has_operator_members)
        entry->hits |= field_sites::PLAIN_OPERATORS;
    return entry;
}


template<typename F>
auto with_lent_data_mut(Value const& value, F&& f)
{
    return value.with_object([&](ObjectValue const& object) { return object.with_data_mut(f); });
}

// The object held by the site's receiver variable, read where it lies as the general path reads
// a local, or null.
[[gnu::always_inline]] inline Value const* receiver_object(Runtime const& rt, ast::Variable const* variable)
{
    if (!variable || variable->scope != ast::VarScope::Local)
        return nullptr;
    // The frames under the innermost are tried inline too: a block's locals over a `with` item
    // or an enclosing body's, innermost, do not send each call through the out-of-line search.
    NamedSlot const* slot = slot_by_number(rt, *variable);
    Value const* value = slot ? &slot->value : read_variable_in_place(rt, *variable);
    return value && value->is(ValueKind::Object) ? value : nullptr;
}

// The variable the call's target reads, without a call where the target is written bare.
[[gnu::always_inline]] inline ast::Variable const* target_variable(ast::TargetCall const& call)
{
    ast::Expr const& target = *call.target;
    if (auto const* variable = target.get_if<ast::Variable>())
        return variable;
    return target.unwrapped().get_if<ast::Variable>();
}

[[gnu::always_inline]] inline Value const* site_receiver(Runtime& rt, ast::TargetCall const& call)
{
    return receiver_object(rt, target_variable(call));
}

// The receiver where the innermost frame with slots does not hold it at once (a `with` item
// under a block that declared names, an enclosing body's local): the search by slots, then by name.
[[gnu::noinline]] Value const* receiver_past_innermost(Runtime const& rt, ast::Variable const& variable)
{
    NamedSlot const* slot = slot_past_innermost(rt, variable);
    Value const* value = slot ? &slot->value : read_variable_in_place(rt, variable);
    return value && value->is(ValueKind::Object) ? value : nullptr;
}

// The facts the object's type has now, or null when the object is looked up apart.
ReceiverFacts const* current_facts_of(Runtime& rt, ObjectData const& data)
{
    if (data.type_name.empty())
        return nullptr;
    ReceiverFacts const* current = nullptr;
    auto const& cache = rt.registry.lookups;
    bool filled = cache.method_generation == rt.registry.method_generation
        && cache.shape_generation == rt.registry.shape_generation;
    // An object at its type's layout names its type, names and traits by the number: the facts
    // this registry made for that number under the current generations are its facts.
    if (uint64_t layout = data.fields.layout(); layout && filled) {
        for (auto const& known : cache.by_layout) {
            if (known.layout == layout)
                return known.facts;
        }
    }
    // The look-up cache's last type answers most other calls; asking it costs a call and a fold.
    if (filled && cache.last_type.facts && cache.last_type.type == data.type_name)
        current = cache.last_type.facts.get();
    else
        current = current_type_facts(rt, data.type_name);
    // An object carrying traits its type does not give it is looked up apart.
    if (!current || data.traits != current->traits)
        return nullptr;
    return current;
}

// The site's entry for an object at its type's layout. A layout stands for one type's list of
// names in one registry, so an entry of that layout decided under the registry's stamp now is
// the entry its current facts would find; else the look-up cache, filled under the current
// generations, gives for that layout the facts of the object's type, and the entry decided under
// them answers. current_facts_of and the scan in site_entry_in find the same entry this way; null
// sends the call to them.
[[gnu::always_inline]] inline FieldSiteEntry const* layout_field_entry(Runtime const& rt, ast::TargetCall const& call,
    ObjectData const& data)
{
    ast::MemberSiteEntry const* first = call.site.first();
    uint64_t layout = data.fields.layout();
    if (!first || !layout)
        return nullptr;
    auto const& registry = rt.registry;
    uint64_t stamp = registry.stamp.value();
    for (auto const* entry = first; entry; entry = entry->next) {
        if (entry->form != FIELD_FORM)
            continue;
        auto const* field_entry = static_cast<FieldSiteEntry const*>(entry);
        if (field_entry->layout == layout && field_entry->stamp == stamp)
            return field_entry;
    }
    if (!lookups_current(rt))
        return nullptr;
    ReceiverFacts const* facts = nullptr;
    for (auto const& known : registry.lookups.by_layout) {
        if (known.layout == layout) {
            facts = known.facts;
            break;
        }
    }
    if (!facts)
        return nullptr;
    for (auto const* entry = first; entry; entry = entry->next) {
        if (entry->form == FIELD_FORM && static_cast<FieldSiteEntry const*>(entry)->facts == facts)
            return static_cast<FieldSiteEntry const*>(entry);
    }
    return nullptr;
}

// The entry for the object's type under the current generations, deciding one on a miss; null
// when the site keeps no more entries. Called under the object's lock: nothing here reads an
// object.
FieldSiteEntry const* site_entry_in(Runtime& rt, ast::TargetCall const& call, ObjectData const& data)
{
    if (FieldSiteEntry const* known = layout_field_entry(rt, call, data))
        return known;
    ReceiverFacts const* current = current_facts_of(rt, data);
    if (!current)
        return nullptr;
    ast::MemberSiteEntry const* first = call.site.first();
    for (auto const* entry = first; entry; entry = entry->next) {
        if (entry->form != FIELD_FORM)
            continue;
        auto const* field_entry = static_cast<FieldSiteEntry const*>(entry);
        if (field_entry->facts == current)
            return field_entry;
    }
    if (first && first->depth + 1 >= ast::MemberSite::MOST_ENTRIES)
        return nullptr;
    auto made = decide(rt, call, data.type_name, member_call_name(call), *current);
    if (!made)
        return nullptr;
    FieldSiteEntry const* entry = made.get();
    // Another thread's entry may have gone in first; the general path takes this call.
    if (!call.site.publish(first, std::move(made)))
        return nullptr;
    ++s_entries_made;
    return entry;
}

FieldSiteEntry const* site_entry(Runtime& rt, ast::TargetCall const& call, ObjectValue const& object)
{
    return object.with_data([&](ObjectData const& data) { return site_entry_in(rt, call, data); });
}

bool reachable(Runtime& rt, FieldSiteEntry const& entry)
{
    return entry.open || (!rt.methods.unframed_run && data_slot_accessible(rt, *entry.field));
}

// A private or protected member's entry allows a hit where the running method reaches it.
[[gnu::always_inline]] inline bool reached(Runtime& rt, FieldSiteEntry const& entry)
{
    return !(entry.hits & field_sites::ASKS_REACH)
        || (!rt.methods.unframed_run && data_slot_accessible(rt, *entry.field));
}

// Whether some entry of the site reads (or writes) a field straight: a site of method calls then
// leaves a hit before it reads the receiver.
[[gnu::always_inline]] inline bool decided_field_access(ast::TargetCall const& call, bool reads)
{
    for (auto const* entry = call.site.first(); entry; entry = entry->next) {
        if (entry->form == FIELD_FORM
            && (reads ? static_cast<FieldSiteEntry const*>(entry)->reads : static_cast<FieldSiteEntry const*>(entry)->writes))
            return true;
    }
    return false;
}

// A member of an object at its type's layout, under the site's entry for the type: the shadowing
// by methods and setters, and what the type constraint takes, were decided with the entry; the
// running method's reach of a member that is not public is asked here.
template<typename Data>
[[gnu::always_inline]] inline Value* hit_slot(Runtime& rt, ast::TargetCall const& call, Data& data, uint8_t needs)
{
    FieldSiteEntry const* entry = layout_field_entry(rt, call, data);
    if (!entry || (entry->hits & needs) != needs || !reached(rt, *entry))
        return nullptr;
    ++field_sites::slot_accesses;
    return const_cast<Value*>(&data.fields.at_slot(entry->slot));
}

// The same for a write of `value`.
[[gnu::always_inline]] inline Value* write_slot(Runtime& rt, ast::TargetCall const& call, ObjectData& data,
    Value const& value)
{
    FieldSiteEntry const* entry = layout_field_entry(rt, call, data);
    if (!entry || !field_sites::writes_kind(*entry, value.kind()) || !reached(rt, *entry))
        return nullptr;
    ++field_sites::slot_accesses;
    return &data.fields.at_slot(entry->slot);
}


// ==== Method calls ====

// The facts current_facts_of gives an object at `layout`, where one of the site's method entries
// shows where they lie; else null.
ReceiverFacts const* method_facts_at_layout(Runtime const& rt, ast::MemberSite const& site, uint64_t layout)
{
    if (!layout || !lookups_current(rt))
        return nullptr;
    for (auto const* entry = site.first(); entry; entry = entry->next) {
        if (entry->form != METHOD_FORM)
            continue;
        auto const* method_entry = static_cast<MethodSiteEntry const*>(entry);
        if (method_entry->place.holds(rt, layout, method_entry->facts))
            return method_entry->facts;
    }
    return nullptr;
}

// The member names whose calls the general path may answer before it selects a script method.
bool site_name_calls_methods(std::string_view name)
{
    for (std::string_view taken : { "run", "invoke", "size", "length", "count", "contains", "join", "position",
             "findposition", "indexof" }) {
        if (name == taken)
            return false;
    }
    return !names_other_member(name);
}

// Whether a typed parameter's score for a value of this kind is the same for every value of it.
bool kind_decides_type_scores(ValueKind kind)
{
    return kind != ValueKind::Array && kind != ValueKind::Map && kind != ValueKind::Object;
}

bool excluded_method_type(Runtime& rt, std::string_view type)
{
    std::string storage;
    std::string_view key = names::normalize_cow(type, storage);
    if (is_collection_object_type(key) || key == "memberstream" || runtime_object_type_owned(type)
        || key.find('$') != std::string_view::npos)
        return true;
    auto const* def = rt.registry.type(key);
    return def && def->is_thread;
}

// Null when the choice cannot be kept (an error, or kinds that do not decide the scores); the
// general path then takes the call.
std::unique_ptr<MethodSiteEntry> decide_method(Runtime& rt, Value const& receiver, std::string_view type,
    std::string_view name, std::span<EvaluatedArg const> args, std::optional<std::string_view> context,
    ReceiverFacts const& current)
{
    auto entry = std::make_unique<MethodSiteEntry>();
    entry->form = METHOD_FORM;
    ReceiverFactsHandle facts = receiver_facts_for_type(rt, type);
    if (facts.get() != &current)
        return nullptr;
    entry->facts = facts.get();
    entry->reserved = facts;
    entry->place = RingPlace::of(rt, current);
    entry->stamp = rt.registry.stamp.value();
    if (excluded_method_type(rt, type))
        return entry;
    ReceiverFactsHandle looked_up = receiver_facts_for_value(rt, receiver, context);
    auto candidates = looked_up->candidates(rt, name);
    entry->keyed_on_caller = context.has_value();
    for (auto const& candidate : candidates) {
        ast::MethodDef const& method = *candidate.method;
        if (method.access != ast::MethodAccess::Public && method.receiver)
            entry->keyed_on_caller = true;
        for (auto const& param : method.params)
            entry->keyed_on_kinds |= param.type_constraint.has_value();
    }
    if (entry->keyed_on_caller && !rt.frames.members.empty()) {
        entry->had_caller = true;
        entry->caller = rt.frames.members.back().receiver;
    }
    if (candidates.empty())
        return entry;
    if (entry->keyed_on_kinds) {
        for (size_t i = 0; i < args.size(); ++i) {
            if (!kind_decides_type_scores(args[i].value.kind()))
                return nullptr;
            entry->kinds[i] = args[i].value.kind();
        }
    }
    auto selection = select_user_member_method_folded(rt, receiver, name, args, true, context);
    if (selection.is_error())
        return nullptr;
    ast::MethodDef const* method = selection.value().selected.get();
    entry->method = method;
    entry->by_position = method && binds_by_position(*method, args.size());
    if (entry->by_position)
        entry->binding = kept_positional_binding(*method, args.size());
    auto const& binding = entry->binding;
    // Bound whole where the body's own table numbers `self` and the parameters as the frame holds them.
    if (entry->by_position && binding.whole && binding.shape && method->numbered_params == args.size() + 1
        && method->body) {
        // Where run_method_body finds the body's code.
        ast::BodyCode const* slot = method->body_code.get();
        if (auto const* block = method->body->unwrapped().get_if<ast::Block>())
            entry->bound = { method, &entry->binding, &block->compiled };
        else if (slot && slot->body == method->body.get())
            entry->bound = { method, &entry->binding, &slot->compiled };
    }
    return entry;
}

// The rest of the general path once the receiver and the arguments are evaluated, as
// eval_member_call_with_writeback goes on for an object receiver and a name of this kind.
Result<Flow> call_past_site(Runtime& rt, ast::TargetCall const& call, std::string_view name, Value receiver,
    std::span<EvaluatedArg> args)
{
    std::vector<EvaluatedArg> list(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    std::optional<Result<Value>> hot = call_hot_builtin_member(rt, receiver, name, call.method, list);
    auto routed = hot ? std::move(*hot)
                      : call_member_access_folded(rt, std::move(receiver), name, call.method, std::move(list),
                          std::nullopt, false, member_call_self_type(rt, *call.target));
    if (routed.is_error())
        return attach_expr_span(routed.release_error(), call.method_span);
    return flow_after_call(rt, routed.release_value());
}

}

namespace {

// The field read of read_field_at_site on an object however it was reached.
std::optional<Value> read_field_of(Runtime& rt, ast::TargetCall const& call, Value const& receiver)
{
    std::string_view written = call.method;
    return with_lent_data(receiver, [&](ObjectData const& data) -> std::optional<Value> {
        FieldSiteEntry const* entry = site_entry_in(rt, call, data);
        if (!entry || !entry->reads || !reachable(rt, *entry))
            return std::nullopt;
        if (Value const* slot = slot_of(data, *entry))
            return *slot;
        // Under the normalised name first, then as asked, as a declared member is read.
        if (auto it = data.fields.find(entry->field->name); it != data.fields.end())
            return it->second;
        if (auto it = data.fields.find(written); it != data.fields.end())
            return it->second;
        return Value::null();
    });
}

}

std::optional<Value> read_field_at_site(Runtime& rt, ast::TargetCall const& call)
{
    if (!call.args.empty() || !fast_paths_on(rt) || rt.registry.types.empty())
        return std::nullopt;
    Value const* receiver = site_receiver(rt, call);
    if (!receiver)
        return std::nullopt;
    return read_field_of(rt, call, *receiver);
}

bool write_field_at_site(Runtime& rt, ast::TargetCall const& call, Value const& value)
{
    if (!call.args.empty() || !fast_paths_on(rt) || rt.registry.types.empty())
        return false;
    Value const* receiver = site_receiver(rt, call);
    if (!receiver)
        return false;
    ObjectValue const& object = receiver->object();
    FieldSiteEntry const* entry = site_entry(rt, call, object);
    if (!entry || !entry->writes || !reachable(rt, *entry))
        return false;
    DataDef const& field = *entry->field;
    if (field.type_constraint && !value_type_match_score(rt, value, *field.type_constraint))
        return false;
    // The old value may hold the last handle to other objects; it goes after the lock, and the
    // object is not touched after it.
    Value old;
    object.with_data_mut([&](ObjectData& data) {
        if (Value* slot = slot_of(data, *entry)) {
            old = std::move(*slot);
            *slot = value;
            return;
        }
        auto it = data.fields.find(field.name);
        if (it == data.fields.end())
            it = data.fields.try_emplace(field.name).first;
        old = std::move(it->second);
        it->second = value;
    });
    return true;
}

bool update_field_at_site(Runtime& rt, ast::TargetCall const& call, BinaryOperator op, i128 operand)
{
    if (!call.args.empty() || !fast_paths_on(rt) || rt.registry.types.empty())
        return false;
    // A division by zero is the general path's error.
    if (operand == 0 && (op == BinaryOperator::Divide || op == BinaryOperator::Remainder))
        return false;
    Value const* receiver = site_receiver(rt, call);
    if (!receiver)
        return false;
    // An integer replaced in place frees nothing, so the handle may be lent.
    return with_lent_data_mut(*receiver, [&](ObjectData& data) {
        FieldSiteEntry const* entry = site_entry_in(rt, call, data);
        if (!entry || !entry->reads || !entry->writes || entry->field->type_constraint || !reachable(rt, *entry))
            return false;
        Value* field = slot_of(data, *entry);
        if (!field) {
            auto it = data.fields.find(entry->field->name);
            if (it == data.fields.end())
                return false;
            field = &it->second;
        }
        // A division by zero was turned away above, so this is update_integer_value without its error.
        if (!field->is(ValueKind::SmallInteger) || !is_arithmetic(op))
            return false;
        auto result = integer_arithmetic(op, field->small_integer(), operand);
        if (!result)
            return false;
        *field = Value::small_integer(*result);
        return true;
    });
}

namespace {

// The receiver or operand of a hit, read as read_variable_in_place reads it; `frame` is
// innermost_named_frame's, asked once for both, or null without frames.
[[gnu::always_inline]] inline Value const* local_in(Runtime const& rt, ScopeFrame* frame, ast::Variable const& variable)
{
    if (frame && variable.scope != ast::VarScope::Thread) [[likely]] {
        if (NamedSlot const* slot = numbered_slot_in(*frame, variable)) [[likely]]
            return &slot->value;
    }
    return read_variable_in_place(rt, variable);
}

// The hits on a published, grouped or poisoned object, under its lock.
[[gnu::noinline]] bool read_field_guarded(Runtime& rt, ast::TargetCall const& call, Value const& receiver, Value& dst)
{
    std::optional<Value> read = with_lent_data(receiver, [&](ObjectData const& data) -> std::optional<Value> {
        if (Value const* slot = hit_slot(rt, call, data, READ_HIT))
            return *slot;
        return std::nullopt;
    });
    if (!read)
        return false;
    dst = std::move(*read);
    return true;
}

[[gnu::noinline]] bool write_field_guarded(Runtime& rt, ast::TargetCall const& call, Value const& receiver,
    Value& value)
{
    // The old value may hold the last handle to other objects; it goes after the lock.
    Value old;
    return with_lent_data_mut(receiver, [&](ObjectData& data) {
        Value* slot = write_slot(rt, call, data, value);
        if (!slot)
            return false;
        old = std::move(*slot);
        *slot = std::move(value);
        return true;
    });
}

// A field and an operand that fit in 128 bits but not both in 64, or a result past 64.
[[gnu::noinline]] bool update_wide(Value& field, BinaryOperator op, i128 by)
{
    auto result = integer_arithmetic(op, field.small_integer(), by);
    if (!result)
        return false;
    // An integer holds nothing to let go.
    new (&field) Value(Value::small_integer(*result));
    return true;
}

// The update of update_field_hit on the object's data.
[[gnu::always_inline]] inline bool update_field_in(Runtime& rt, ast::TargetCall const& call, ObjectData& data,
    BinaryOperator op, Value const& operand)
{
    Value* field = hit_slot(rt, call, data, READ_HIT | field_sites::UPDATE_HIT);
    if (!field || !field->is(ValueKind::SmallInteger))
        return false;
    if (int64_t a, b, narrow; fits_64(field->small_integer(), a) && fits_64(operand.small_integer(), b)
        && narrow_arithmetic(op, a, b, narrow)) [[likely]] {
        new (field) Value(Value::small_integer(narrow));
        return true;
    }
    return update_wide(*field, op, operand.small_integer());
}

[[gnu::noinline]] bool update_field_guarded(Runtime& rt, ast::TargetCall const& call, Value const& receiver,
    BinaryOperator op, Value const& operand)
{
    // An integer replaced in place frees nothing, so the handle may be lent.
    return with_lent_data_mut(receiver, [&](ObjectData& data) { return update_field_in(rt, call, data, op, operand); });
}

// The read hit on its receiver, however that was found.
[[gnu::always_inline]] inline bool read_field_on(Runtime& rt, ast::TargetCall const& call, Value const& receiver,
    Value& dst)
{
    ObjectData const* data = receiver.unguarded_object_data(false);
    if (!data) [[unlikely]]
        return read_field_guarded(rt, call, receiver, dst);
    // A local object is read where it lies, the value copied straight into its register.
    Value const* slot = hit_slot(rt, call, *data, READ_HIT);
    if (!slot)
        return false;
    // A register without a counted value has nothing to let go.
    if (Value::is_heap_kind(dst.kind()))
        dst = *slot;
    else
        new (&dst) Value(*slot);
    return true;
}

// A pending return or yield turns the read into that signal on the general path.
[[gnu::always_inline]] inline bool read_open(Runtime const& rt)
{
    return fast_paths_on(rt) && !rt.pending_return && !rt.pending_yield;
}

[[gnu::noinline, gnu::flatten]] bool read_decided_field(Runtime& rt, ast::TargetCall const& call, Value& dst)
{
    if (!read_open(rt))
        return false;
    Value const* receiver = site_receiver(rt, call);
    return receiver && read_field_on(rt, call, *receiver, dst);
}

// The write hit on its receiver, however that was found.
[[gnu::always_inline]] inline bool write_field_on(Runtime& rt, ast::TargetCall const& call, Value const& receiver,
    Value& value)
{
    ObjectData* data = receiver.unguarded_object_data(true);
    if (!data) [[unlikely]]
        return write_field_guarded(rt, call, receiver, value);
    Value* slot = write_slot(rt, call, *data, value);
    if (!slot)
        return false;
    // The old value may hold the last handle to other objects; it goes once the store is done.
    slot->swap(value);
    Value old;
    old.swap(value);
    return true;
}

[[gnu::always_inline]] inline bool write_open(Runtime const& rt, ast::TargetCall const& call)
{
    return call.args.empty() && decided_field_access(call, false) && fast_paths_on(rt) && !stack_nearly_exhausted();
}

// The update hit on its receiver and operand, however those were found.
[[gnu::always_inline]] inline bool update_field_on(Runtime& rt, ast::TargetCall const& call, Value const& receiver,
    BinaryOperator op, Value const& operand)
{
    // An integer stored in place runs no code, so a local object needs no guard.
    ObjectData* data = receiver.unguarded_object_data(true);
    if (!data) [[unlikely]]
        return update_field_guarded(rt, call, receiver, op, operand);
    return update_field_in(rt, call, *data, op, operand);
}

// Update sites are field sites: no early look at the entries pays here. A script operator
// member may take the integers.
[[gnu::always_inline]] inline bool update_open(Runtime const& rt, BinaryOperator op)
{
    return !rt.registry.has_operator_members && is_arithmetic(op) && fast_paths_on(rt);
}

}

// A site of method calls declines here, before anything is saved for the read.
bool read_field_hit(Runtime& rt, ast::TargetCall const& call, Value& dst)
{
    return decided_field_access(call, true) && read_decided_field(rt, call, dst);
}

[[gnu::flatten]] bool read_field_hit_on(Runtime& rt, ast::TargetCall const& call, Value const& receiver, Value& dst)
{
    return decided_field_access(call, true) && read_open(rt) && receiver.is(ValueKind::Object)
        && read_field_on(rt, call, receiver, dst);
}

[[gnu::flatten]] bool write_field_hit(Runtime& rt, ast::TargetCall const& call, Value& value)
{
    if (!write_open(rt, call))
        return false;
    Value const* receiver = site_receiver(rt, call);
    return receiver && write_field_on(rt, call, *receiver, value);
}

[[gnu::flatten]] bool write_field_hit_on(Runtime& rt, ast::TargetCall const& call, Value const& receiver, Value& value)
{
    return write_open(rt, call) && receiver.is(ValueKind::Object) && write_field_on(rt, call, receiver, value);
}

[[gnu::flatten]] bool update_field_hit(Runtime& rt, ast::TargetCall const& call, ast::Variable const* receiver_variable,
    BinaryOperator op, ast::Expr const& operand_expr)
{
    if (!update_open(rt, op) || !receiver_variable || receiver_variable->scope != ast::VarScope::Local)
        return false;
    // The operand is read as a plain read finds it, a literal or a local where it lies; the
    // receiver is found in the same frame.
    ScopeFrame* frame = rt.scopes.empty() ? nullptr : &innermost_named_frame(rt);
    Value const* operand = operand_expr.is<ast::Literal>() ? &operand_expr.as<ast::Literal>().value
                                                           : local_in(rt, frame, operand_expr.as<ast::Variable>());
    if (!operand || !operand->is(ValueKind::SmallInteger))
        return false;
    Value const* receiver = local_in(rt, frame, *receiver_variable);
    return receiver && receiver->is(ValueKind::Object) && update_field_on(rt, call, *receiver, op, *operand);
}

[[gnu::flatten]] bool update_field_hit_on(Runtime& rt, ast::TargetCall const& call, Value const& receiver,
    BinaryOperator op, Value const& operand)
{
    return update_open(rt, op) && operand.is(ValueKind::SmallInteger) && receiver.is(ValueKind::Object)
        && update_field_on(rt, call, receiver, op, operand);
}

bool reads_same_field(ast::TargetCall const& target, ast::Expr const& value)
{
    auto const* read = value.unwrapped().get_if<ast::TargetCall>();
    if (!read || !read->args.empty() || !target.args.empty() || read->method_quoted || target.method_quoted
        || read->method_hint != target.method_hint || !names::same_bytes(read->method, target.method))
        return false;
    auto const* from = read->target->unwrapped().get_if<ast::Variable>();
    auto const* to = target.target->unwrapped().get_if<ast::Variable>();
    return from && to && from->scope == ast::VarScope::Local && to->scope == ast::VarScope::Local
        && names::same_bytes(from->name, to->name);
}

bool is_field_update(ast::Assign const& assign)
{
    auto const* target = assign.target->unwrapped().get_if<ast::TargetCall>();
    auto const* binary = assign.value->unwrapped().get_if<ast::Binary>();
    if (!target || !binary || !reads_same_field(*target, *binary->left))
        return false;
    ast::Expr const& operand = binary->right->unwrapped();
    return operand.is<ast::Literal>() || operand.is<ast::Variable>();
}

namespace {

bool site_takes_call_past_first(Runtime& rt, ast::TargetCall const& call, ast::MemberSiteEntry const* first);

// Whether the site takes calls of this form past the receiver; a name the general path treats
// apart is marked once, so later calls stop at the first entry. The first entry answers most
// calls, inline.
[[gnu::always_inline]] inline bool site_takes_call(Runtime& rt, ast::TargetCall const& call)
{
    ast::MemberSiteEntry const* first = call.site.first();
    // A site that reads a field straight for some type leaves bare calls to that read: the
    // common case, asked before anything else.
    if (call.args.empty() && first && first->form == FIELD_FORM && static_cast<FieldSiteEntry const*>(first)->reads)
        return false;
    // A method entry in front was made past every check of the call's own form, and no entry
    // marks the name apart once one exists; what can change since is the state's, and for a
    // bare call whether another type's field is read straight here.
    if (first && first->form == METHOD_FORM && !static_cast<MethodSiteEntry const*>(first)->never) {
        if (call.args.empty()) {
            for (auto const* entry = first->next; entry; entry = entry->next) {
                if (entry->form == FIELD_FORM && static_cast<FieldSiteEntry const*>(entry)->reads)
                    return false;
            }
        }
        // Every caller asked for script types and member methods before.
        return fast_paths_on(rt);
    }
    return site_takes_call_past_first(rt, call, first);
}

[[gnu::noinline]] bool site_takes_call_past_first(Runtime& rt, ast::TargetCall const& call, ast::MemberSiteEntry const* first)
{
    if (call.method_quoted || call.method_hint != ast::MemberHint::None || call.args.size() > MOST_SITE_ARGS
        || !fast_paths_on(rt) || rt.registry.types.empty()
        || rt.methods.members.empty())
        return false;
    for (auto const& arg : call.args) {
        if (arg.name)
            return false;
    }
    // A site's name is vetted once: any method entry says it was.
    bool vetted = false;
    for (auto const* entry = first; entry; entry = entry->next) {
        if (entry->form != METHOD_FORM) {
            // A site that reads a field straight for some type leaves bare calls to that read.
            if (call.args.empty() && static_cast<FieldSiteEntry const*>(entry)->reads)
                return false;
            continue;
        }
        if (static_cast<MethodSiteEntry const*>(entry)->never)
            return false;
        vetted = true;
    }
    if (!vetted && !site_name_calls_methods(member_call_name(call))) {
        if (!first || first->depth + 1 < ast::MemberSite::MOST_ENTRIES) {
            auto never = std::make_unique<MethodSiteEntry>();
            never->form = METHOD_FORM;
            never->never = true;
            if (call.site.publish(first, std::move(never)))
                ++s_entries_made;
        }
        return false;
    }
    return true;
}

}

namespace {

[[gnu::always_inline]] inline Value const* site_receiver_by_slots(Runtime& rt, ast::TargetCall const& call)
{
    // The innermost frame with slots answers most receivers (a body's local, a `with` item under
    // its block): asked inline, the rest of the search apart, so that this path saves few registers.
    ast::Variable const* variable = target_variable(call);
    if (!variable || variable->scope != ast::VarScope::Local)
        return nullptr;
    if (NamedSlot const* slot = innermost_numbered_slot(rt, *variable))
        return slot->value.is(ValueKind::Object) ? &slot->value : nullptr;
    return receiver_past_innermost(rt, *variable);
}

}

Value const* method_site_receiver(Runtime& rt, ast::TargetCall const& call)
{
    // Without script types or member methods no site takes a call: every compiled member call
    // asks here first, most of them on maps, arrays and texts.
    if (rt.registry.types.empty() || rt.methods.members.empty() || !site_takes_call(rt, call))
        return nullptr;
    return site_receiver_by_slots(rt, call);
}

Value const* method_site_item_receiver(Runtime& rt, ast::TargetCall const& call, uint32_t declared, uint64_t bit)
{
    // Asked first, so that little is kept across the site's checks: reading changes nothing.
    NamedSlot const* slot = marked_item_slot(rt, declared, bit);
    if (rt.registry.types.empty() || rt.methods.members.empty() || !site_takes_call(rt, call))
        return nullptr;
    if (slot) [[likely]]
        return slot->value.is(ValueKind::Object) ? &slot->value : nullptr;
    return site_receiver_by_slots(rt, call);
}

std::optional<Result<Flow>> call_method_at_site(Runtime& rt, ast::TargetCall const& call)
{
    // From here on the site takes the call: the receiver is taken before the arguments, as the
    // general path takes it.
    Value const* held = method_site_receiver(rt, call);
    if (!held)
        return std::nullopt;
    Value receiver = *held;
    // A bare call makes no argument slots: most calls here are bare member reads.
    if (call.args.empty())
        return call_method_at_site_with(rt, call, std::move(receiver), {});
    std::array<EvaluatedArg, MOST_SITE_ARGS> storage;
    std::span<EvaluatedArg> args(storage.data(), call.args.size());
    if (auto evaluated = eval_site_arguments(rt, call.args, args); evaluated.is_error())
        return Result<Flow>(evaluated.release_error());
    return call_method_at_site_with(rt, call, std::move(receiver), args);
}

namespace {

[[gnu::always_inline]] inline MethodSiteEntry const* method_hit(Runtime const& rt, ast::TargetCall const& call,
    Value const& receiver, std::span<EvaluatedArg const> args)
{
    return method_hit_of(rt, call, receiver, args);
}

}

namespace {

// A method bound by name: the general binding, out of line.
[[gnu::noinline]] Result<Value> invoke_by_name(Runtime& rt, ast::MethodDef const& method, Value&& receiver,
    std::span<EvaluatedArg> args)
{
    std::vector<EvaluatedArg> list(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto invocation = invoke_member_method(rt, receiver, method, std::move(list), std::nullopt);
    if (invocation.is_error())
        return invocation.release_error();
    return std::move(invocation.value().value);
}

[[gnu::noinline]] Result<Value> invoke_by_name(Runtime& rt, ast::MethodDef const& method, Value&& receiver,
    std::span<Value> values)
{
    SiteArguments args(values.data(), values.size());
    return invoke_by_name(rt, method, std::move(receiver), args.span());
}

// The chosen method's value; `out`, where given, takes a value that leaves no signal, and the
// answer is then nothing.
template<typename Arg>
[[gnu::always_inline]] inline std::optional<Result<Flow>> invoke_at_site(Runtime& rt, ast::TargetCall const& call,
    MethodSiteEntry const& chosen, Value&& receiver, std::span<Arg> args, Value* out)
{
    // The body may redefine the method; the definition outlives the call all the same.
    BorrowedMethod borrowed(rt);
    bool explicit_return = false;
    Result<Value> value = chosen.by_position
        ? invoke_member_method_by_position(rt, std::move(receiver), *chosen.method, chosen.binding, args, explicit_return)
        : invoke_by_name(rt, *chosen.method, std::move(receiver), args);
    if (value.is_error())
        return Result<Flow>(attach_expr_span(value.release_error(), call.method_span));
    if (!rt.pending_return && !rt.pending_yield) [[likely]] {
        if (out) {
            // The register's last value goes with the result, as the function returns.
            out->swap(value.value());
            return std::nullopt;
        }
        return Result<Flow>(Flow::normal(value.release_value()));
    }
    return Result<Flow>(flow_after_call(rt, value.release_value()));
}

std::optional<Result<Flow>> call_method_past_first(Runtime& rt, ast::TargetCall const& call, Value&& receiver,
    std::span<EvaluatedArg> args);

}

std::optional<Result<Flow>> call_method_at_site_with(Runtime& rt, ast::TargetCall const& call, Value&& receiver,
    std::span<EvaluatedArg> args)
{
    if (MethodSiteEntry const* hit = method_hit(rt, call, receiver, args))
        return invoke_at_site(rt, call, *hit, std::move(receiver), args, nullptr);
    return call_method_past_first(rt, call, std::move(receiver), args);
}

std::optional<Result<Flow>> call_method_at_site_into(Runtime& rt, ast::TargetCall const& call, Value&& receiver,
    std::span<Value> args, Value& out)
{
    if (MethodSiteEntry const* hit = method_hit_of(rt, call, receiver, std::span<Value const>(args)))
        return invoke_at_site(rt, call, *hit, std::move(receiver), args, &out);
    SiteArguments list(args.data(), args.size());
    // With arguments the site answers every call it took.
    return std::move(*call_method_past_first(rt, call, std::move(receiver), list.span()));
}

namespace {

// Kept out of line, so that a hit sets up no frame for the choice of a method.
[[gnu::noinline]] std::optional<Result<Flow>> call_method_past_first(Runtime& rt, ast::TargetCall const& call,
    Value&& receiver, std::span<EvaluatedArg> args)
{
    std::string_view name = member_call_name(call);
    // Looked up after the arguments, which may have defined anything.
    MethodSiteEntry const* chosen = nullptr;
    ReceiverFacts const* current = nullptr;
    with_lent_data(receiver, [&](ObjectData const& data) {
        current = method_facts_at_layout(rt, call.site, data.fields.layout());
        if (!current)
            current = current_facts_of(rt, data);
        if (!current)
            return;
        for (auto const* entry = call.site.first(); entry; entry = entry->next) {
            if (entry->form != METHOD_FORM)
                continue;
            auto const* method_entry = static_cast<MethodSiteEntry const*>(entry);
            if (method_entry->facts == current && caller_matches(rt, *method_entry) && kinds_match(*method_entry, args)) {
                chosen = method_entry;
                return;
            }
        }
    });
    // Without arguments nothing has been evaluated yet, so a call the site does not run goes the
    // whole general way, field reads at their own site included.
    auto past_site = [&]() -> std::optional<Result<Flow>> {
        if (args.empty())
            return std::nullopt;
        return call_past_site(rt, call, name, std::move(receiver), args);
    };
    if (!current)
        return past_site();
    if (!chosen) {
        ast::MemberSiteEntry const* head = call.site.first();
        if (head && head->depth + 1 >= ast::MemberSite::MOST_ENTRIES)
            return past_site();
        std::string type = receiver.object().type_name();
        auto made = decide_method(rt, receiver, type, name, args, member_call_self_type(rt, *call.target), *current);
        if (!made)
            return past_site();
        for (auto const* behind = head; behind; behind = behind->next)
            made->reads_behind |= behind->form == FIELD_FORM && static_cast<FieldSiteEntry const*>(behind)->reads;
        MethodSiteEntry const* entry = made.get();
        // Another thread's entry may have gone in first; the general path takes this call.
        if (!call.site.publish(head, std::move(made)))
            return past_site();
        ++s_entries_made;
        chosen = entry;
    }
    // Inside a method of this name, a call of it without arguments may read the data member
    // instead (the router's own-name rule and its recursion guard).
    bool own_name = args.empty() && bare_call_of_own_name(rt, call);
    if (!chosen->method || own_name)
        return past_site();
    return invoke_at_site(rt, call, *chosen, std::move(receiver), args, nullptr);
}

}

namespace {

// The entry bare_method_hit runs, with the receiver where it lies (`known`: the variable's value,
// found already).
[[gnu::always_inline]] inline MethodSiteEntry const* bare_hit(Runtime& rt, ast::TargetCall const& call, Value const*& held,
    Value const* known = nullptr)
{
    ast::MemberSiteEntry const* first = call.site.first();
    // A field read straight for another type goes first on the general path.
    if (!call.args.empty() || !first || first->form != METHOD_FORM || static_cast<MethodSiteEntry const*>(first)->never
        || static_cast<MethodSiteEntry const*>(first)->reads_behind)
        return nullptr;
    if (!fast_paths_on(rt) || rt.registry.types.empty() || rt.methods.members.empty())
        return nullptr;
    held = known ? (known->is(ValueKind::Object) ? known : nullptr) : site_receiver(rt, call);
    return held ? bare_hit_stamped(rt, call, *static_cast<MethodSiteEntry const*>(first), *held) : nullptr;
}

}

[[gnu::flatten]] BoundMethodHit const* bare_bound_hit(Runtime& rt, ast::TargetCall const& call, Value const*& receiver)
{
    MethodSiteEntry const* hit = bare_hit(rt, call, receiver);
    return hit && hit->bound.method ? &hit->bound : nullptr;
}

[[gnu::flatten]] BoundMethodHit const* bare_bound_hit_on(Runtime& rt, ast::TargetCall const& call, Value const& receiver)
{
    Value const* held = nullptr;
    MethodSiteEntry const* hit = bare_hit(rt, call, held, &receiver);
    return hit && hit->bound.method ? &hit->bound : nullptr;
}

[[gnu::flatten]] std::optional<Result<Flow>> bare_method_hit(Runtime& rt, ast::TargetCall const& call, Value& out,
    bool& taken)
{
    taken = false;
    Value const* held = nullptr;
    MethodSiteEntry const* hit = bare_hit(rt, call, held);
    if (!hit)
        return std::nullopt;
    taken = true;
    Value receiver = *held;
    return invoke_at_site(rt, call, *hit, std::move(receiver), std::span<EvaluatedArg>(), &out);
}

std::optional<Result<Flow>> read_member_at_site(Runtime& rt, ast::TargetCall const& call, Value* out, bool* stored)
{
    // A site whose first entry reads a field takes no method call (site_takes_call's first test),
    // so the field is asked at once.
    ast::MemberSiteEntry const* first = call.site.first();
    bool field_first = call.args.empty() && first && first->form == FIELD_FORM
        && static_cast<FieldSiteEntry const*>(first)->reads;
    if (!field_first && call.args.empty()) {
        if (Value const* held = method_site_receiver(rt, call)) {
            Value receiver = *held;
            if (MethodSiteEntry const* hit = method_hit(rt, call, receiver, {})) {
                auto answer = invoke_at_site(rt, call, *hit, std::move(receiver), std::span<EvaluatedArg>(), out);
                if (!answer)
                    *stored = true;
                return answer;
            }
            if (auto answer = call_method_past_first(rt, call, std::move(receiver), {}))
                return answer;
        }
    } else if (!field_first) {
        if (auto answer = call_method_at_site(rt, call))
            return answer;
    }
    if (auto field = read_field_at_site(rt, call))
        return Result<Flow>(flow_after_call(rt, std::move(*field)));
    return std::nullopt;
}

Result<Flow> call_member_of_value(Runtime& rt, ast::TargetCall const& call, Value receiver, std::span<EvaluatedArg> args)
{
    bool object = receiver.is(ValueKind::Object) && !rt.registry.types.empty();
    // The order of read_member_at_site: a site that reads the field for some type asks it first.
    ast::MemberSiteEntry const* first = call.site.first();
    bool field_first = args.empty() && first && first->form == FIELD_FORM && static_cast<FieldSiteEntry const*>(first)->reads;
    if (object && !field_first && !rt.methods.members.empty() && site_takes_call(rt, call)) {
        // Without arguments the site may decline, and the receiver goes on below.
        auto answer = args.empty() ? call_method_at_site_with(rt, call, Value(receiver), args)
                                   : call_method_at_site_with(rt, call, std::move(receiver), args);
        if (answer)
            return std::move(*answer);
    }
    if (object && args.empty() && fast_paths_on(rt)) {
        if (auto field = read_field_of(rt, call, receiver))
            return flow_after_call(rt, std::move(*field));
    }
    std::vector<EvaluatedArg> list(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return call_member_of_evaluated(rt, call, std::move(receiver), std::move(list));
}

namespace {

// Whether call_member_of_value_into's site takes the call: with arguments no field is read first.
[[gnu::always_inline]] inline bool value_site_takes_call(Runtime& rt, ast::TargetCall const& call, Value const& receiver,
    size_t count)
{
    return count != 0 && receiver.is(ValueKind::Object) && !rt.registry.types.empty() && !rt.methods.members.empty()
        && site_takes_call(rt, call);
}

}

BoundMethodHit const* bound_method_hit_of_value(Runtime& rt, ast::TargetCall const& call, Value const& receiver,
    std::span<Value const> args)
{
    return value_site_takes_call(rt, call, receiver, args.size()) ? bound_hit(rt, call, receiver, args) : nullptr;
}

std::optional<Result<Flow>> call_member_of_value_into(Runtime& rt, ast::TargetCall const& call, Value&& receiver,
    std::span<Value> args, Value& out)
{
    // A site that takes the call answers it.
    if (value_site_takes_call(rt, call, receiver, args.size()))
        return call_method_at_site_into(rt, call, std::move(receiver), args, out);
    SiteArguments list(args.data(), args.size());
    return call_member_of_value(rt, call, std::move(receiver), list.span());
}

ReceiverFacts const* current_object_facts(Runtime& rt, Value const& object)
{
    if (rt.registry.types.empty())
        return nullptr;
    return with_lent_data(object, [&](ObjectData const& data) { return current_facts_of(rt, data); });
}

uint64_t member_site_entries_made() { return s_entries_made; }
uint64_t member_site_slot_accesses() { return field_sites::slot_accesses; }

Result<void> eval_site_arguments(Runtime& rt, std::span<ast::Argument const> args, std::span<EvaluatedArg> out)
{
    for (size_t i = 0; i < args.size(); ++i) {
        auto value = eval_argument_value(rt, args[i]);
        if (value.is_error())
            return value.release_error();
        out[i].value = value.release_value();
    }
    return {};
}

}
