// The built-ins that define types and traits at run time; type and trait bodies call them too.
#include "ast.h"
#include "runtime/builtin.h"
#include "runtime/objects/objects.h"
#include "runtime/methods/signatures.h"
#include "runtime/collections/sort.h"
#include "runtime/state.h"
#include "runtime/text/text.h"
#include "runtime/objects/type_system.h"

#include <algorithm>
#include <fmt/format.h>

namespace tanvo {

namespace {

// Implements the built-in functions through which running code registers types, traits, parent
// links and data fields, and creates objects. A handler takes its arguments from the call by
// keyword or position, renders names to text, and returns an error if a required name is missing.
// It then edits the registry held by the runtime, creating records for names it has not met. The
// handlers that edit records call changed() after their last edit. Cycle checks and default checks
// run before the fields they guard are written. The table at the end binds several spellings to
// each handler.
std::optional<std::string> rendered(Value const* value)
{
    if (!value)
        return std::nullopt;
    return render(*value);
}

// The positional argument first, else one of the keywords.
std::optional<std::string> positional_or(CallContext& cx, size_t index, std::initializer_list<std::string_view> names)
{
    if (Value const* value = cx.positional(index))
        return render(*value);
    return rendered(cx.keyword(names));
}

// The reverse preference of positional_or: a keyword wins even when the position is filled as
// well.
std::optional<std::string> keyword_or(CallContext& cx, std::initializer_list<std::string_view> names, size_t index)
{
    if (Value const* value = cx.keyword(names))
        return render(*value);
    return rendered(cx.positional(index));
}

// Walks the arguments itself so that repeated keywords add up: `trait: "A", trait: "B"` gives A
// and B, in argument order. Keyword spellings must match exactly, while the collected names are
// deduplicated in normalized form.
std::vector<std::string> names_from_keywords(CallContext& cx, std::initializer_list<std::string_view> keywords)
{
    std::vector<std::string> out;
    for (EvaluatedArg const& arg : cx.args()) {
        if (!arg.name || std::ranges::find(keywords, std::string_view(*arg.name)) == keywords.end())
            continue;
        auto names = text::value_to_string_vec(arg.value);
        out.insert(out.end(), names.begin(), names.end());
    }
    return dedupe_case_insensitive(std::move(out));
}

bool holds_name(std::vector<std::string> const& list, std::string_view name)
{
    return std::ranges::any_of(list, [&](std::string const& entry) { return names::normalized_eq(entry, name); });
}

// The lookup result needs no check because ensure_type has just stored a record under the same
// normalized key. The reference points into the registry, so callers edit the record in place.
TypeDef& type_record(Runtime& rt, std::string_view name)
{
    rt.registry.ensure_type(name);
    return rt.registry.types.find(names::normalize(name))->second;
}

// The innermost running body of the type, if its body is running.
TypeRegistry::BodyRun* body_run_of(Runtime& rt, std::string_view type)
{
    auto& runs = rt.registry.body_runs;
    // Only the last run counts. While the body of B runs inside the body of A, a question about A
    // gets null, just as it does when no body runs.
    if (runs.empty() || !names::normalized_eq(runs.back().type, type))
        return nullptr;
    return &runs.back();
}

// Defining a known type again replaces its spelling, traits and parents as a whole, so leaving out
// the parents clears them. Its data fields are not touched here.
Result<Value> call_type_define(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    auto name = keyword_or(cx, { "type_name", "typename", "name", "type" }, 0);
    if (!name)
        return TanvoError("type_define requires a type name");
    auto traits = names_from_keywords(cx, { "trait", "traits" });
    auto parents = names_from_keywords(cx, { "parent", "parents", "inherits", "extends" });
    // Parents are registered and checked before the type's own record is fetched or written. If
    // the second of two parents closes a cycle, the call fails with the type's old parent list
    // intact, though both parents stay registered.
    for (auto const& parent : parents) {
        rt.registry.ensure_type(parent);
        TRY(rt.registry.ensure_type_parent_is_acyclic(*name, parent));
    }
    TypeDef& type = type_record(rt, *name);
    type.name = *name;
    type.traits = std::move(traits);
    type.parents = std::move(parents);
    for (auto const& trait : type.traits)
        rt.registry.ensure_trait(trait);
    rt.registry.changed();
    return Value::string(*name);
}

// The parent replaces any set before.
Result<Value> call_type_parent(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    auto name = positional_or(cx, 0, { "type_name", "typename", "type" });
    if (!name)
        return TanvoError("type_parent requires a type name");
    auto parent = keyword_or(cx, { "inherits", "parents", "extends", "parent" }, 1);
    if (!parent)
        return TanvoError("type_parent requires a parent type");
    // Both names are registered before the check, so a refused parent still leaves two known
    // types, with the old parent list unchanged.
    rt.registry.ensure_type(*name);
    rt.registry.ensure_type(*parent);
    TRY(rt.registry.ensure_type_parent_is_acyclic(*name, *parent));
    TypeDef& type = type_record(rt, *name);
    type.parents.assign(1, *parent);
    rt.registry.changed();
    return Value();
}

// Adds to the traits the type already has, unlike type_define, which replaces them. A trait
// keyword takes the place of the positional list; without one, every positional argument after the
// first is a trait name.
Result<Value> call_type_trait_import(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    auto name = positional_or(cx, 0, { "type_name", "typename", "type" });
    if (!name)
        return TanvoError("type_trait_import requires a type name");
    std::vector<std::string> traits;
    if (Value const* named = cx.keyword({ "trait", "traits" })) {
        traits = text::value_to_string_vec(*named);
    } else {
        for (size_t i = 1; i < cx.positional_count(); ++i)
            traits.push_back(render(*cx.positional(i)));
    }
    // Done outside the loop so that the type exists even when the trait list is empty or holds
    // only empty names.
    rt.registry.ensure_type(*name);
    for (auto const& trait : traits) {
        if (trait.empty())
            continue;
        rt.registry.ensure_trait(trait);
        TypeDef& type = type_record(rt, *name);
        if (!holds_name(type.traits, trait))
            type.traits.push_back(trait);
    }
    rt.registry.changed();
    return Value();
}

// Declares one data field. Here the keyword `name` means the field, so the type can only be named
// by position or by the type keywords.
Result<Value> call_type_data(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    auto name = positional_or(cx, 0, { "type_name", "typename", "type" });
    if (!name)
        return TanvoError("type_data requires a type name");
    auto field = keyword_or(cx, { "name", "field" }, 1);
    if (!field)
        return TanvoError("type_data requires a field name");
    DataDef data;
    // Stored normalized, which is why the search for an existing field below can compare with a
    // plain `==`.
    data.name = names::normalize(*field);
    if (Value const* access = cx.keyword("access"))
        data.access = method_access_from_name(render(*access));
    else
        data.access = ast::MethodAccess::Public;
    if (Value const* constraint = cx.keyword({ "datatype", "data_type", "constraint" })) {
        std::string text = render(*constraint);
        // An empty constraint text counts as no constraint, so any default is accepted with it.
        if (!text.empty())
            data.type_constraint = std::move(text);
    }
    if (Value const* fallback = cx.keyword({ "value", "default" }))
        data.default_value = *fallback;
    // Only a missing score rejects the default; a score of 0 would still pass. A null default fits
    // every constraint, since the scoring accepts null for any type. The check comes before
    // type_record, so a bad default does not create the type.
    if (data.type_constraint && data.default_value
        && !value_type_match_score(rt, *data.default_value, *data.type_constraint))
        return TanvoError(fmt::format("default for data `{}` must be {}", data.name, *data.type_constraint));
    TypeDef& type = type_record(rt, *name);
    data.owner = type.name;
    auto* run = body_run_of(rt, *name);
    // A running body may redeclare each field once. If an earlier run left `x`, the first `x` of
    // this run replaces it; a second `x` fails the insert, clears `run` and so ends in the error
    // below. Outside a running body, an existing field is always an error.
    if (run && !run->declared.insert(data.name).second)
        run = nullptr;
    auto own = std::ranges::find_if(type.data, [&](DataDef const& field) { return field.name == data.name; });
    if (own != type.data.end()) {
        if (!run)
            return TanvoError(fmt::format("type `{}` repeats data field `{}`", type.name, data.name));
        *own = std::move(data);
    } else {
        type.data.push_back(std::move(data));
    }
    rt.registry.changed();
    return Value();
}

Result<Value> call_trait_define(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    auto name = keyword_or(cx, { "name", "trait", "traitname", "trait_name" }, 0);
    if (!name)
        return TanvoError("trait_define requires a trait name");
    rt.registry.ensure_trait(*name);
    // ensure_trait keeps the spelling of the first mention, perhaps from a type's trait list, so
    // the definition has to set its own spelling afterwards.
    rt.registry.update_trait_display_name(*name);
    rt.registry.changed();
    return Value::string(*name);
}

// Adds a single trait and leaves the type unchanged if it already holds that name in normalized
// form. The type is created if it is new.
Result<Value> call_trait_assign(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    auto name = keyword_or(cx, { "type_name", "typename", "type" }, 0);
    if (!name)
        return TanvoError("trait_assign requires a type name");
    auto trait = keyword_or(cx, { "trait_name", "traitname", "trait" }, 1);
    if (!trait)
        return TanvoError("trait_assign requires a trait name");
    rt.registry.ensure_trait(*trait);
    TypeDef& type = type_record(rt, *name);
    if (!holds_name(type.traits, *trait))
        type.traits.push_back(*trait);
    rt.registry.changed();
    return Value();
}

// The type named by an argument; that argument is dropped again by creation.
Result<Value> call_type_instance(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    auto name = keyword_or(cx, { "type_name", "typename", "type" }, 0);
    if (!name)
        return TanvoError(fmt::format("{} requires a type name", cx.label()));
    rt.registry.ensure_type(*name);
    // The name was rendered into its own string, so it stays valid while the arguments are moved
    // away.
    return object_from_args(rt, *name, std::move(cx.owned_args()));
}

// Spellings with and without underscores are separate rows that share a handler. The three rows
// that create objects are also marked to come before a user type of the same name.
constexpr Builtin TYPE_GLOBALS[] = {
    { "object", call_type_instance, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
    { "type_instance", call_type_instance, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
    { "typeinstance", call_type_instance, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
    { "type_define", call_type_define },
    { "define_type", call_type_define },
    { "typedefine", call_type_define },
    { "definetype", call_type_define },
    { "type_parent", call_type_parent },
    { "typeparent", call_type_parent },
    { "type_trait_import", call_type_trait_import },
    { "typetraitimport", call_type_trait_import },
    { "type_data", call_type_data },
    { "typedata", call_type_data },
    { "trait_define", call_trait_define },
    { "traitdefine", call_trait_define },
    { "define_trait", call_trait_define },
    { "definetrait", call_trait_define },
    { "trait_assign", call_trait_assign },
    { "traitassign", call_trait_assign },
    { "type_trait", call_trait_assign },
    { "typetrait", call_trait_assign },
};
// A row whose name is not in normalized form stops the build.
static_assert(all_normalised(TYPE_GLOBALS));

}

std::span<Builtin const> type_globals() { return TYPE_GLOBALS; }

}
