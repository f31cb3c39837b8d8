// Creating objects of script-defined types, and the trait requirement checks that guard it.
#include "runtime/objects/objects.h"

#include "ast.h"
#include "runtime/methods/signatures.h"
#include "runtime/state.h"
#include "runtime/objects/object_fields.h"
#include "runtime/objects/type_system.h"
#include "runtime/methods/user_methods.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <fmt/format.h>

namespace tanvo {

namespace {

// Which of a data member's generated accessors a method name stands for, if either.
enum class Accessor : uint8_t { None, Getter, Setter };

// Compares normalised names. For a member `size`, the name `size` is the getter and `size=` the
// setter: 5 characters against 4 + 1, ending in `=` and starting with the member's name. The
// length test keeps out names such as `sizes=`.
Accessor generated_data_member_kind(DataDef const& data, std::string_view name)
{
    std::string method = names::normalize(name);
    std::string field = names::normalize(data.name);
    if (method == field)
        return Accessor::Getter;
    if (method.size() == field.size() + 1 && method.ends_with('=') && method.starts_with(field))
        return Accessor::Setter;
    return Accessor::None;
}

// Compares the written type names only, so a subtype does not count as the same type.
bool same_type_text(std::string_view a, std::string_view b) { return names::normalize(a) == names::normalize(b); }

// Decides whether the generated setter can stand for a required method. For a member
// `size::integer`, the requirement `size=(value::integer)` is met, while `size=(value)` is not,
// since the setter would accept less than the trait asks for.
bool generated_data_setter_satisfies(Runtime& rt, DataDef const& data, TraitRequirement const& requirement)
{
    auto const& params = *requirement.params;
    // The setter takes exactly one ordinary value, so a rest or keyword parameter cannot be
    // matched by it.
    if (params.size() != 1 || params[0].rest || params[0].keyword)
        return false;
    // A member without a constraint promises nothing about what comes back, so it meets the
    // requirement only when that names no return type.
    if (!data.type_constraint)
        return !requirement.return_type;
    if (!params[0].type_constraint || !same_type_text(*params[0].type_constraint, *data.type_constraint))
        return false;
    return !requirement.return_type || declared_type_satisfies(rt, *data.type_constraint, *requirement.return_type);
}

std::string type_suffix(DataDef const& data) { return data.type_constraint ? "::" + *data.type_constraint : ""; }

// The member's type appears twice because it constrains the value taken as well as the value
// returned.
std::string setter_summary(DataDef const& data, std::string_view name)
{
    return fmt::format("{}(value{}){}", name, type_suffix(data), type_suffix(data));
}

std::vector<std::string> generated_signature_summaries(DataDef const& data, std::string_view name)
{
    switch (generated_data_member_kind(data, name)) {
    case Accessor::Getter:
        // The plain name serves for reading and for setting with one argument, so `size::integer`
        // is shown as both `size()::integer` and `size(value::integer)::integer`.
        return { fmt::format("{}(){}", data.name, type_suffix(data)), setter_summary(data, data.name) };
    case Accessor::Setter:
        return { setter_summary(data, data.name + "=") };
    default:
        return {};
    }
}

bool data_meets(Runtime& rt, DataDef const& data, TraitRequirement const& requirement)
{
    Accessor kind = generated_data_member_kind(data, requirement.name);
    if (kind == Accessor::None)
        return false;
    // A requirement with parameters is judged as a setter even under the plain name, so
    // `size(value)` can be met by the member `size`.
    if (!requirement.params->empty() || kind == Accessor::Setter)
        return generated_data_setter_satisfies(rt, data, requirement);
    if (!requirement.return_type)
        return true;
    if (data.type_constraint)
        return declared_type_satisfies(rt, *data.type_constraint, *requirement.return_type);
    // An untyped member is judged by its default value. Without a default there is nothing to show
    // that a required return type holds.
    return data.default_value && value_type_match_score(rt, *data.default_value, *requirement.return_type);
}

// The pointer leads into the member table, so it must not be kept across a change of that table.
// Null means no method is registered under that receiver and name.
MethodList const* methods_under(Runtime& rt, std::string_view receiver, std::string_view name)
{
    auto it = rt.methods.members.find(names::member_method_key(receiver, name));
    return it == rt.methods.members.end() ? nullptr : &it->second;
}

bool requirement_met(Runtime& rt, std::string_view type, std::vector<DataDef> const& data,
    TraitRequirement const& requirement)
{
    // Members are tried before methods because their generated accessors can meet a requirement
    // with no method written. Only public members and public methods count.
    for (DataDef const& field : data) {
        if (field.access == ast::MethodAccess::Public && data_meets(rt, field, requirement))
            return true;
    }
    for (auto const& receiver : rt.registry.member_receivers_for_type(type)) {
        MethodList const* list = methods_under(rt, receiver, requirement.name);
        if (list && std::ranges::any_of(*list, [&](MethodHandle const& method) {
                return method->access == ast::MethodAccess::Public && method_satisfies_requirement(*method, requirement);
            }))
            return true;
    }
    return false;
}

// Builds the error after a requirement has failed. It gathers what exists under the required name,
// on all receivers and without regard to access, so the script's author can see how close the type
// came.
TanvoError unmet_requirement(Runtime& rt, std::string_view type, std::vector<DataDef> const& data,
    TraitDef const& trait, TraitRequirement const& requirement)
{
    std::vector<std::string> offered;
    for (auto const& receiver : rt.registry.member_receivers_for_type(type)) {
        if (MethodList const* list = methods_under(rt, receiver, requirement.name)) {
            for (auto const& method : *list)
                offered.push_back(method_signature_summary(*method));
        }
    }
    for (DataDef const& field : data) {
        auto texts = generated_signature_summaries(field, requirement.name);
        offered.insert(offered.end(), texts.begin(), texts.end());
    }
    // Several receivers can offer the same signature, which is then shown once.
    offered = dedupe_case_insensitive(std::move(offered));
    std::string detail = offered.empty()
        ? fmt::format("no member method named `{}` found", requirement.name)
        : fmt::format("available compatible-name signatures: `{}`", fmt::join(offered, "`, `"));
    return TanvoError(fmt::format("type `{}` does not satisfy trait `{}` requirement `{}`; {}", type, trait.name,
        signature_summary(requirement.name, *requirement.params, requirement.return_type), detail));
}

Result<void> check_trait_requirements(Runtime& rt, std::string_view type, std::vector<std::string> const& traits,
    std::vector<DataDef> const& data)
{
    for (auto const& name : traits) {
        TraitDef const* trait = rt.registry.trait(name);
        // A trait name the registry does not know adds no requirements and is not an error.
        if (!trait)
            continue;
        for (TraitRequirement const& requirement : trait->requirements) {
            // The first requirement that is not met ends the check, so the error names that one
            // alone.
            if (!requirement_met(rt, type, data, requirement))
                return unmet_requirement(rt, type, data, *trait, requirement);
        }
    }
    return {};
}

// ==== Trait-provided method conflicts ====

struct Provider {
    std::string trait;
    // Borrowed from a method handle in the member table, so a Provider may not outlive the scan
    // that made it.
    ast::MethodDef const* method;
    // The trait's distance from the type. The smallest depth wins over larger ones.
    uint32_t depth;
};

// Recasts a provided method as a requirement, so an own method can be measured against it with the
// same test traits use.
TraitRequirement as_requirement(ast::MethodDef const& method)
{
    return { method.name, std::make_shared<std::vector<ast::Param> const>(method.params), method.return_type,
        std::nullopt };
}

// Own methods resolve a group when, for every conflict key among the providers, one own method
// of that key meets all of those providers.
bool own_methods_resolve(MethodList const& own, std::vector<Provider const*> const& kept)
{
    // Providers with equal keys have to be met together by one own method. If two traits provide a
    // method under key A and a third one under key B, the type needs an own method for A that fits
    // both and another for B.
    std::map<std::string, std::vector<Provider const*>> splits;
    for (Provider const* provider : kept)
        splits[method_signature_conflict_key(*provider->method)].push_back(provider);
    return std::ranges::all_of(splits, [&](auto const& split) {
        return std::ranges::any_of(own, [&](MethodHandle const& method) {
            return method_signature_conflict_key(*method) == split.first
                && std::ranges::all_of(split.second, [&](Provider const* provider) {
                       return method_satisfies_requirement(*method, as_requirement(*provider->method));
                   });
        });
    });
}

std::vector<std::string> sorted_by_lower_case(std::vector<std::string> list)
{
    // Duplicates go first, then the sort puts the names in an order that does not depend on how
    // the traits were found.
    list = dedupe_case_insensitive(std::move(list));
    std::ranges::stable_sort(list, {}, [](std::string const& text) { return names::normalize(text); });
    return list;
}

// Expects at least one provider, since the method's name is taken from the first.
std::string conflict_message(std::string_view type, std::vector<Provider const*> const& kept)
{
    std::vector<std::string> traits;
    std::vector<std::string> signatures;
    for (Provider const* provider : kept) {
        traits.push_back(provider->trait);
        signatures.push_back(provider->trait + "::" + method_signature_summary(*provider->method));
    }
    return fmt::format("type `{}` has conflicting trait provided method `{}` from traits `{}`; provided signatures: `{}`",
        type, kept.front()->method->name, fmt::join(sorted_by_lower_case(std::move(traits)), "`, `"),
        fmt::join(sorted_by_lower_case(std::move(signatures)), "`, `"));
}

// One scan of the member methods per trait of the type; memoised by the caller.
std::optional<std::string> find_provider_conflict(Runtime& rt, std::string_view type)
{
    // Conflicts need two different traits, so a type with fewer skips the scan.
    auto depths = rt.registry.own_trait_depths(type);
    if (depths.size() < 2)
        return std::nullopt;
    std::map<std::string, std::vector<Provider>> groups;
    for (auto const& [key, trait] : depths) {
        // Keys in the member table begin with the receiver and an arrow, so this prefix picks out
        // the methods the trait itself provides.
        std::string prefix = key + "->";
        for (auto const& [member, methods] : rt.methods.members) {
            if (!member.starts_with(prefix))
                continue;
            for (auto const& method : methods)
                groups[names::normalize(method->name)].push_back({ trait.name, method.get(), trait.depth });
        }
    }
    for (auto const& [name, providers] : groups) {
        // A nearer trait hides a farther one. With providers at depths 1, 1 and 2, the two at
        // depth 1 are kept and the third is ignored.
        uint32_t nearest = std::ranges::min(providers, {}, &Provider::depth).depth;
        std::vector<Provider const*> kept;
        std::vector<std::string> traits;
        for (Provider const& provider : providers) {
            if (provider.depth == nearest) {
                kept.push_back(&provider);
                traits.push_back(provider.trait);
            }
        }
        // Counts traits and not methods: several overloads from one trait do not conflict with
        // each other.
        if (dedupe_case_insensitive(std::move(traits)).size() < 2)
            continue;
        // Only methods registered on the type itself can settle the conflict. Without them the
        // group is reported straight away.
        MethodList const* own = methods_under(rt, type, kept.front()->method->name);
        if (!own || !own_methods_resolve(*own, kept))
            return conflict_message(type, kept);
    }
    return std::nullopt;
}

Result<void> check_provider_conflicts(Runtime& rt, std::string_view type)
{
    auto& registry = rt.registry;
    // Adding or changing methods can create or settle a conflict, so the answers are dropped
    // whenever the method generation has moved on.
    if (registry.provider_conflicts_generation != registry.method_generation) {
        registry.provider_conflicts.clear();
        registry.provider_conflicts_generation = registry.method_generation;
    }
    std::string key = names::normalize(type);
    auto it = registry.provider_conflicts.find(key);
    // Only whether there is a conflict is remembered, under the normalised name, so different
    // spellings of a type share the answer.
    if (it == registry.provider_conflicts.end())
        it = registry.provider_conflicts.emplace(std::move(key), find_provider_conflict(rt, type).has_value()).first;
    if (!it->second)
        return {};
    // The message names the type as this caller wrote it, so it is built again.
    return TanvoError(find_provider_conflict(rt, type).value_or("trait provided methods conflict"));
}

// Recognises arguments that describe the type and are not data for the object. A named one is
// judged by its name alone, an unnamed one by whether its text is the type's name.
bool names_the_type(EvaluatedArg const& arg, std::string_view type)
{
    constexpr std::string_view DROPPED[] = { "type", "trait", "traits", "parent", "parents", "typename", "type_name" };
    if (arg.name)
        return std::ranges::find(DROPPED, std::string_view(*arg.name)) != std::end(DROPPED);
    std::string text = render(arg.value);
    return text.size() == type.size() && names::normalized_eq(text, type);
}

}

bool method_satisfies_requirement(ast::MethodDef const& method, TraitRequirement const& requirement)
{
    // Counts how many arguments the method can take and how many it insists on. A method (a, b =
    // 1) has count 2 and required 1, so it passes for one or two wanted parameters, but not for
    // none (1 > 0) or three (2 < 3).
    auto const& wanted = *requirement.params;
    size_t count = 0;
    size_t required = 0;
    bool has_rest = false;
    for (ast::Param const& param : method.params) {
        if (param.rest) {
            has_rest = true;
            continue;
        }
        ++count;
        required += param.default_value ? 0 : 1;
    }
    // A rest parameter lifts the upper bound of this count, but not the lower one.
    if (required > wanted.size() || (!has_rest && count < wanted.size()))
        return false;
    auto const& params = method.params;
    size_t cursor = 0;
    // Finds the method's partner for each wanted parameter: rest goes with rest, a keyword with
    // the keyword of the same name, and the others go by order.
    for (ast::Param const& asked : wanted) {
        ast::Param const* partner = nullptr;
        if (asked.rest || asked.keyword) {
            auto it = std::ranges::find_if(params, [&](ast::Param const& p) {
                return asked.rest ? p.rest : (p.keyword && names::normalized_eq(p.name, asked.name));
            });
            partner = it == params.end() ? nullptr : &*it;
        } else {
            // The cursor moves on through the ordinary parameters and skips the other kinds, so a
            // keyword placed between two of them does not shift the pairing.
            while (cursor < params.size() && (params[cursor].rest || params[cursor].keyword))
                ++cursor;
            if (cursor < params.size())
                partner = &params[cursor++];
        }
        if (!partner || partner->rest != asked.rest)
            return false;
        // A parameter without a type accepts whatever the trait allows. One with a type must
        // repeat the trait's type, or the method would refuse values the trait permits.
        if (partner->type_constraint
            && (!asked.type_constraint || !same_type_text(*partner->type_constraint, *asked.type_constraint)))
            return false;
    }
    if (!requirement.return_type)
        return true;
    // A required return type has to be declared by the method under the same name; leaving it out
    // is not enough.
    return method.return_type && same_type_text(*method.return_type, *requirement.return_type);
}

namespace {

// A field an argument sets, apart from the type's declared members or beside them.
struct ArgumentField {
    // The argument's own name, or its position as text when it had none.
    std::string name;
    Value value;
};

// The arguments that are not the type's own name, each checked against the declared member of
// its name: the object's fields beyond the defaults, and what onCreate is given.
Result<std::vector<ArgumentField>> argument_fields(Runtime& rt, std::string_view type, std::vector<DataDef> const& data,
    std::vector<EvaluatedArg>& args, std::vector<EvaluatedArg>& passed)
{
    std::vector<ArgumentField> out;
    size_t counter = 1;
    for (EvaluatedArg& arg : args) {
        // The type's own name neither becomes a field nor takes a number. For type `shape`, the
        // arguments ("shape", 5, x = 1, 7) give the fields 1 = 5, x = 1 and 2 = 7.
        if (names_the_type(arg, type))
            continue;
        std::string name = arg.name ? *arg.name : std::to_string(counter++);
        auto declared = std::ranges::find_if(data, [&](DataDef const& d) { return names::normalized_eq(d.name, name); });
        // The constraint is checked before anything is created, so a wrong argument fails without
        // an object being made or onCreate being run.
        if (declared != data.end() && declared->type_constraint
            && !value_type_match_score(rt, arg.value, *declared->type_constraint))
            return TanvoError(fmt::format("data `{}` must be {}", declared->name, *declared->type_constraint));
        // The value is copied here because the argument as a whole is moved to `passed` on the
        // next step, which has to stay second.
        out.push_back({ std::move(name), arg.value });
        passed.push_back(std::move(arg));
    }
    return out;
}

// Runs onCreate on the new object; its answer may stand for the object.
Result<Value> finish_creation(Runtime& rt, Value object, std::vector<EvaluatedArg>& passed,
    std::string const* thread_key)
{
    // An object of a thread type is the one every thread reaches.
    if (thread_key) {
        // Stored before onCreate runs, so script code in there that asks for the same type gets
        // this object and does not start another creation.
        publish(object);
        rt.thread_objects.insert_or_assign(*thread_key, object);
    }
    std::optional<Value> block;
    auto invocation = TRY(call_user_member_method_with_access(rt, object, "onCreate", passed, false, std::nullopt, block));
    // No onCreate method applied, so the object stands as it was made.
    if (!invocation)
        return object;
    Value result;
    // An explicit return replaces the object whatever its value, and so does an object given as
    // the value. A call body's value does so unless it is void or null. Otherwise the answer is
    // the receiver as the call left it.
    if (invocation->explicit_return || invocation->value.is(ValueKind::Object)
        || (invocation->call_body && !invocation->value.is(ValueKind::Void) && !invocation->value.is(ValueKind::Null)))
        result = std::move(invocation->value);
    else
        result = std::move(invocation->receiver);
    // onCreate may have answered with something other than the object stored above, so the entry
    // is written again with the final result.
    if (thread_key) {
        publish(result);
        rt.thread_objects.insert_or_assign(*thread_key, result);
    }
    return result;
}

}

// What every object of a type starts as, under one set of its facts: the declared members with
// their defaults (the defaults were computed when the members were declared, so they are copied
// as they are), their names shared by the objects, and the traits and parents.
struct ObjectPrototype {
    // Names and default values in a fixed order. Overrides refer to fields by their position in
    // it.
    ObjectFields fields;
    std::vector<std::string> traits;
    std::vector<std::string> parents;
    bool thread = false;  // made the general way: one object per state
    bool on_create = false;  // whether some receiver of the type has an onCreate method
};

namespace {

std::map<std::string, Value, std::less<>> default_fields(std::vector<DataDef> const& data)
{
    std::map<std::string, Value, std::less<>> fields;
    // A member without a default still gets a field, holding null, so a new object has all its
    // declared members.
    for (DataDef const& field : data)
        fields[names::normalize(field.name)] = field.default_value ? *field.default_value : Value::null();
    return fields;
}

// The facts are the current ones for the type, so their traits and members are what the general
// path asks the registry for; every change of the registry makes new facts, and so a new
// prototype. The checks run as they would on every creation: a failing type keeps none.
Result<ObjectPrototype const*> prototype_for(Runtime& rt, std::string_view type, ReceiverFacts const& facts)
{
    // The facts own the prototype, and the answer is a plain pointer into it. Callers have to hold
    // the facts for as long as they use it.
    if (facts.prototype)
        return facts.prototype.get();
    TRY(check_trait_requirements(rt, type, facts.traits, facts.data));
    TRY(check_provider_conflicts(rt, type));
    auto made = std::make_shared<ObjectPrototype>();
    TypeDef const* record = rt.registry.type(type);
    // For a thread type the rest stays empty, so callers must look at `thread` before they use the
    // fields.
    made->thread = record && record->is_thread;
    if (!made->thread) {
        // A throwaway object, made so that its parts can be taken for the prototype.
        auto sample = ObjectValue::make(std::string(type), facts.traits, record ? record->parents : std::vector<std::string> {},
            default_fields(facts.data));
        sample.with_data_mut([&](ObjectData& data) {
            // Has to come before the moves, since it compares the fields and traits that are about
            // to be taken away.
            adopt_field_layout(data, facts);
            made->fields = std::move(data.fields);
            made->traits = std::move(data.traits);
            made->parents = std::move(data.parents);
        });
        made->fields.share_names();
        // The object carries the type's traits, so its calls are looked up under these facts.
        made->on_create = !facts.candidates(rt, "oncreate").empty();
    }
    facts.prototype = std::move(made);
    return facts.prototype.get();
}

// Makes an object from the prototype's fields, with `overrides` matched to them by position. An
// empty span leaves all the defaults in place.
ObjectValue shaped_object(std::string_view type, ObjectPrototype const& prototype, std::span<Value> overrides)
{
    auto made = ObjectValue::make_shaped(type, prototype.fields, overrides);
    made.with_data_mut([&](ObjectData& data) {
        // Traits and parents are assigned only when there are some, which spares the common plain
        // type two empty copies.
        if (!prototype.traits.empty())
            data.traits = prototype.traits;
        if (!prototype.parents.empty())
            data.parents = prototype.parents;
        // The fields still have the prototype's names at this point, so its layout fits them.
        data.fields.set_layout(prototype.fields.layout());
    });
    return made;
}

Result<Value> object_from_prototype(Runtime& rt, std::string_view type, ReceiverFacts const& facts,
    ObjectPrototype const& prototype, std::vector<EvaluatedArg> args)
{
    std::vector<EvaluatedArg> passed;
    std::vector<ArgumentField> extra;
    std::vector<Value> overrides;
    if (!args.empty()) {
        auto given = TRY(argument_fields(rt, type, facts.data, args, passed));
        auto const& fields = prototype.fields;
        // There is one slot per prototype field. With fields a, b, c and the argument b = 5, only
        // slot 1 is filled, and the untouched slots leave a and c at their defaults.
        overrides.resize(fields.size());
        // A void value in an override would mean "keep the default", so such an argument is
        // written as a field of its own.
        for (ArgumentField& field : given) {
            auto it = field.value.is_void() ? fields.end() : fields.find(field.name);
            if (it == fields.end())
                extra.push_back(std::move(field));
            else
                overrides[size_t(std::distance(fields.begin(), it))] = std::move(field.value);
        }
    }
    auto made = shaped_object(type, prototype, overrides);
    // These fields are not in the prototype's layout, so they go in after the object has been
    // shaped.
    for (ArgumentField& field : extra)
        made.insert_field(std::move(field.name), std::move(field.value));
    // Without onCreate no script code runs, and the arguments gathered for it are dropped.
    if (!prototype.on_create)
        return Value::object(std::move(made));
    // No thread key is passed, because thread types are turned away before this function is
    // called.
    return finish_creation(rt, Value::object(std::move(made)), passed, nullptr);
}

}

// Creates from the cached prototype where possible and otherwise builds the object from the
// registry. Both ways make the same checks, apply the arguments over the defaults and finish with
// onCreate.
Result<Value> object_from_args(Runtime& rt, std::string_view type, std::vector<EvaluatedArg> args)
{
    if (fast_paths_on(rt)) {
        if (auto facts = receiver_facts_for_type(rt, type)) {
            ObjectPrototype const* prototype = TRY(prototype_for(rt, type, *facts));
            // The arguments are moved only once this way is certain, so the general path below
            // still finds them intact.
            if (!prototype->thread)
                return object_from_prototype(rt, type, *facts, *prototype, std::move(args));
        }
    }
    std::string key = names::normalize(type);
    auto traits = rt.registry.type_traits(type);
    auto data = rt.registry.type_data_fields(type);
    TRY(check_trait_requirements(rt, type, traits, data));
    TRY(check_provider_conflicts(rt, type));

    TypeDef const* record = rt.registry.type(type);
    // Sharing applies to creation without arguments. With arguments, a thread type gives a
    // separate object that is not entered in the table.
    bool thread = args.empty() && record && record->is_thread;
    if (thread) {
        // An existing shared object is returned as it is, and onCreate does not run for it again.
        if (auto it = rt.thread_objects.find(key); it != rt.thread_objects.end())
            return it->second;
    }
    std::vector<std::string> parents = record ? record->parents : std::vector<std::string> {};

    auto fields = default_fields(data);
    std::vector<EvaluatedArg> passed;
    // Arguments are applied after the defaults, so they replace a default of the same name.
    for (ArgumentField& field : TRY(argument_fields(rt, type, data, args, passed)))
        fields.insert_or_assign(std::move(field.name), std::move(field.value));

    Value object = Value::object(ObjectValue::make(std::string(type), std::move(traits), std::move(parents), std::move(fields)));
    // The layout is adopted only if the arguments have added no fields beyond the declared
    // members; otherwise adopt_field_layout leaves the object alone.
    if (auto facts = receiver_facts_for_type(rt, type))
        object.object().with_data_mut([&](ObjectData& made) { adopt_field_layout(made, *facts); });
    return finish_creation(rt, std::move(object), passed, thread ? &key : nullptr);
}

namespace {

// Call sites whose bare type name made an object with no script code run, kept per thread. An
// answer holds while the state, its registry and the registry's generations are the ones it was
// found under: every definition moves a generation, and a registry replaced (a reset, a state
// made or gone, which may take a gone state's address) moves the epoch. The name is kept too,
// since a later tree may put another call at a freed node's address.
std::atomic<uint64_t> g_registry_epoch { 1 };

struct TypeSite {
    // Compared as an address and not followed, since the node may be gone by then.
    ast::Call const* call = nullptr;
    Runtime const* state = nullptr;
    uint64_t epoch = 0;
    uint64_t method_generation = 0;
    uint64_t shape_generation = 0;
    // The word as written at the call, while `type` is the name the object is made under.
    std::string name;
    std::string type;
    // Held by the registry's look-up cache while the generations stand; the weak handle only
    // confirms it.
    ReceiverFacts const* facts = nullptr;
    std::weak_ptr<ReceiverFacts const> held;
};

// The table has a fixed size, and a site whose slot is taken simply replaces the earlier one,
// which then has to be found again the long way.
constexpr size_t TYPE_SITES = 64;
thread_local std::array<TypeSite, TYPE_SITES> t_type_sites;

TypeSite& type_site_for(ast::Call const& call)
{
    // The low four bits say little about which node it is, so they are dropped. Address 0x1230
    // gives 0x123 = 291, and 291 % 64 is slot 35; 0x1630 lands there too, which is why the call
    // address is compared afterwards.
    return t_type_sites[(reinterpret_cast<uintptr_t>(&call) >> 4) % TYPE_SITES];
}

// These bare words read the loop state whatever a type of their name says.
bool reads_loop_state(std::string_view normalised)
{
    return normalised == "loopkey" || normalised == "loop_key" || normalised == "loopvalue"
        || normalised == "loop_value" || normalised == "loop_count";
}

}

// Raising the epoch makes the remembered sites of all threads stale without touching their tables.
// Relaxed order is enough for a number that is only compared for equality.
void registry_replaced() { g_registry_epoch.fetch_add(1, std::memory_order_relaxed); }

// Makes the object straight from a remembered site. An empty answer means nothing usable is
// remembered here, not that the creation failed.
std::optional<Value> object_at_type_site(Runtime& rt, ast::Call const& call)
{
    TypeSite const& site = type_site_for(call);
    // The weak handle has to be tested before the plain facts pointer is used below, since that
    // pointer does not keep the facts alive.
    if (site.call != &call || site.state != &rt || site.method_generation != rt.registry.method_generation
        || site.shape_generation != rt.registry.shape_generation
        || site.epoch != g_registry_epoch.load(std::memory_order_relaxed) || !call.args.empty()
        || std::string_view(site.name) != call.name || site.held.expired())
        return std::nullopt;
    // The prototype is there because a site is filled in only after prototype_for has answered for
    // the same facts.
    return Value::object(shaped_object(site.type, *site.facts->prototype, {}));
}

// Makes the object for a bare type name and, where allowed, fills the slot that
// object_at_type_site reads on the next run of the same call.
Result<Value> object_for_type_site(Runtime& rt, ast::Call const& call, std::string_view type, std::string_view normalised)
{
    auto facts = receiver_facts_for_type(rt, type);
    if (!facts)
        return object_from_args(rt, type, {});
    ObjectPrototype const* prototype = TRY(prototype_for(rt, type, *facts));
    // A thread type needs the shared table, which object_from_args looks after.
    if (prototype->thread)
        return object_from_args(rt, type, {});
    // A remembered site skips everything but making the object. A type with onCreate would lose
    // that call, and a loop word would give an object where the loop state is meant.
    if (!prototype->on_create && !reads_loop_state(normalised)) {
        TypeSite& site = type_site_for(call);
        site.call = &call;
        site.state = &rt;
        // Epoch and generations are noted together with the facts, so a later change to either
        // makes the comparison in object_at_type_site fail.
        site.epoch = g_registry_epoch.load(std::memory_order_relaxed);
        site.method_generation = rt.registry.method_generation;
        site.shape_generation = rt.registry.shape_generation;
        site.name.assign(call.name);
        site.type.assign(type);
        site.facts = facts.get();
        site.held = facts;
    }
    return object_from_prototype(rt, type, *facts, *prototype, {});
}

}
