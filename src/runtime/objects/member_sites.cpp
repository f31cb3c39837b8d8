// Member sites that remember which declared data member their receiver's type resolves to.
//
// An entry holds the address of the receiver facts it was decided under. The look-up cache makes
// new facts whenever a definition, redefinition, trait import, parent change or operator member
// moves a registry generation, and the entry keeps the memory of its own facts reserved, so no
// other facts ever share their address: an entry whose facts are the current facts of the
// object's type is current.
#include "runtime/objects/member_sites.h"

#include "ast.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/member_hot.h"
#include "runtime/member_router.h"
#include "runtime/methods/user_methods.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/variables/assignment.h"
#include "runtime/variables/slot_lowering.h"
#include "value_items.h"

#include <memory>

namespace tanvo {

namespace {

thread_local uint64_t s_entries_made = 0;

struct FieldSiteEntry final : ast::MemberSiteEntry {
    // Compared, never followed unless current. The facts hold method definitions whose bodies
    // hold this site, so the entry holds them weakly; facts are made by make_shared, so the weak
    // handle keeps their block, and no other facts can take the address while the entry lives.
    ReceiverFacts const* facts = nullptr;
    std::weak_ptr<ReceiverFacts const> reserved;
    DataDef const* field = nullptr;  // in facts->data; null: the site leaves this type to the general path
    bool reads = false;              // a read ends in the field
    bool writes = false;             // a write ends in the field
};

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
    entry->writes = true;
    entry->reads = !any_member_method_named(rt, name);
    return entry;
}

// The object held by the site's receiver variable, read where it lies as the general path reads
// a local, or null.
Value const* site_receiver(Runtime& rt, ast::TargetCall const& call)
{
    auto const* variable = call.target->unwrapped().get_if<ast::Variable>();
    if (!variable || variable->scope != ast::VarScope::Local)
        return nullptr;
    Value const* value = read_variable_in_place(rt, *variable);
    return value && value->is(ValueKind::Object) ? value : nullptr;
}

// The entry for the object's type under the current generations, deciding one on a miss; null
// when the site keeps no more entries.
// The entry for the object's type under the current generations, deciding one on a miss; null
// when the site keeps no more entries. Called under the object's lock: nothing here reads an
// object.
FieldSiteEntry const* site_entry_in(Runtime& rt, ast::TargetCall const& call, ObjectData const& data)
{
    if (data.type_name.empty())
        return nullptr;
    // The look-up cache's last type answers most calls; asking it costs a call and a fold.
    ReceiverFacts const* current = nullptr;
    auto const& cache = rt.registry.lookups;
    if (cache.method_generation == rt.registry.method_generation
        && cache.shape_generation == rt.registry.shape_generation && cache.last_type.facts
        && cache.last_type.type == data.type_name)
        current = cache.last_type.facts.get();
    else
        current = current_type_facts(rt, data.type_name);
    // An object carrying traits its type does not give it is looked up apart.
    if (!current || data.traits != current->traits)
        return nullptr;
    ast::MemberSiteEntry const* first = call.site.first();
    for (auto const* entry = first; entry; entry = entry->next) {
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

bool reachable(Runtime& rt, DataDef const& field)
{
    return field.access == ast::MethodAccess::Public || data_slot_accessible(rt, field);
}

}

std::optional<Value> read_field_at_site(Runtime& rt, ast::TargetCall const& call)
{
    if (!call.args.empty() || !fast_paths_on(rt) || !member_fast_paths_enabled() || rt.registry.types.empty())
        return std::nullopt;
    Value const* receiver = site_receiver(rt, call);
    if (!receiver)
        return std::nullopt;
    std::string_view written = call.method;
    return receiver->object().with_data([&](ObjectData const& data) -> std::optional<Value> {
        FieldSiteEntry const* entry = site_entry_in(rt, call, data);
        if (!entry || !entry->reads || !reachable(rt, *entry->field))
            return std::nullopt;
        // Under the normalised name first, then as asked, as a declared member is read.
        if (auto it = data.fields.find(entry->field->name); it != data.fields.end())
            return it->second;
        if (auto it = data.fields.find(written); it != data.fields.end())
            return it->second;
        return Value::null();
    });
}

bool write_field_at_site(Runtime& rt, ast::TargetCall const& call, Value const& value)
{
    if (!call.args.empty() || !fast_paths_on(rt) || !member_fast_paths_enabled() || rt.registry.types.empty())
        return false;
    Value const* receiver = site_receiver(rt, call);
    if (!receiver)
        return false;
    ObjectValue const& object = receiver->object();
    FieldSiteEntry const* entry = site_entry(rt, call, object);
    if (!entry || !entry->writes || !reachable(rt, *entry->field))
        return false;
    DataDef const& field = *entry->field;
    if (field.type_constraint && !value_type_match_score(rt, value, *field.type_constraint))
        return false;
    // The old value may hold the last handle to other objects; it goes after the lock, and the
    // object is not touched after it.
    Value old;
    object.with_data_mut([&](ObjectData& data) {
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
    if (!call.args.empty() || !fast_paths_on(rt) || !member_fast_paths_enabled() || rt.registry.types.empty())
        return false;
    // A division by zero is the general path's error.
    if (operand == 0 && (op == BinaryOperator::Divide || op == BinaryOperator::Remainder))
        return false;
    Value const* receiver = site_receiver(rt, call);
    if (!receiver)
        return false;
    return receiver->object().with_data_mut([&](ObjectData& data) {
        FieldSiteEntry const* entry = site_entry_in(rt, call, data);
        if (!entry || !entry->reads || !entry->writes || entry->field->type_constraint
            || !reachable(rt, *entry->field))
            return false;
        auto it = data.fields.find(entry->field->name);
        if (it == data.fields.end() || !it->second.is(ValueKind::SmallInteger))
            return false;
        auto updated = update_integer_value(it->second, op, operand);
        return !updated.is_error() && updated.value().has_value();
    });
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

uint64_t member_site_entries_made() { return s_entries_made; }

}
