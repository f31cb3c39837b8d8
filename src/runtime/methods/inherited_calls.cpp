// `..name` and `inherited->name`: the ancestors' overload of a member on the current `self`,
// then their declared data members, then the array a type inherits from the built-in array.
#include "runtime/methods/inherited_calls.h"
#include "runtime/methods/inherited_site_entries.h"

#include "ast.h"
#include "runtime/evaluator.h"
#include "runtime/member_router.h"
#include "runtime/methods/call_frames.h"
#include "runtime/objects/member_sites.h"
#include "runtime/objects/object_fields.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"
#include "runtime/methods/user_methods.h"
#include "value_items.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <memory>
#include <type_traits>

namespace tanvo {

namespace {

using inherited_sites::InheritedSiteEntry;
using inherited_sites::answers_caller;
using inherited_sites::entry_hit;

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

bool ancestors_have_typed_overload(Runtime& rt, std::string_view type, std::string_view name)
{
    for (auto const& ancestor : rt.registry.type_ancestors(type)) {
        auto it = rt.methods.members.find(names::member_method_key_with_normalized_method(ancestor, name));
        if (it == rt.methods.members.end())
            continue;
        for (auto const& method : it->second) {
            for (auto const& param : method->params) {
                if (param.type_constraint)
                    return true;
            }
        }
    }
    return false;
}

bool site_takes(Runtime& rt, Value const& self, std::span<EvaluatedArg const> args)
{
    if (!fast_paths_on(rt) || args.size() > MOST_SITE_ARGS
        || !self.is(ValueKind::Object))
        return false;
    return std::ranges::none_of(args, [](EvaluatedArg const& arg) { return arg.name.has_value(); });
}

InheritedSiteEntry const* find_entry(ast::MemberSite const& site, ReceiverFacts const* current, std::string_view type,
    std::span<EvaluatedArg const> args)
{
    for (auto const* entry = site.first(); entry; entry = entry->next) {
        auto const* inherited = static_cast<InheritedSiteEntry const*>(entry);
        if (inherited->facts == current && answers_caller<EvaluatedArg>(*inherited, type, args))
            return inherited;
    }
    return nullptr;
}

// The facts current_object_facts gives `self` when the site's entries show where they lie: an
// object at a layout whose facts still hold their slot in the ring under the cache's
// generations has the facts of that slot, the answer the cache's own search of the ring gives
// (a layout stands for one list of facts), for one read of the object and no search.
ReceiverFacts const* facts_at_layout(Runtime& rt, ast::MemberSite const& site, Value const& self)
{
    auto const& registry = rt.registry;
    auto const& cache = registry.lookups;
    if (cache.method_generation != registry.method_generation || cache.shape_generation != registry.shape_generation
        || registry.types.empty())
        return nullptr;
    auto layout_of = [](ObjectData const& data) -> uint64_t { return data.type_name.empty() ? 0 : data.fields.layout(); };
    // An object local to its thread is read without its guard, as the field hits read it.
    ObjectData const* local = self.unguarded_object_data(false);
    uint64_t layout = local ? layout_of(*local)
                            : self.with_object([&](ObjectValue const& object) { return object.with_data(layout_of); });
    if (!layout)
        return nullptr;
    for (auto const* entry = site.first(); entry; entry = entry->next) {
        auto const* inherited = static_cast<InheritedSiteEntry const*>(entry);
        if (inherited->layout != layout)
            continue;
        auto const& held = cache.by_layout[inherited->layout_slot];
        if (held.layout == layout && held.facts == inherited->facts)
            return held.facts;
    }
    return nullptr;
}

// entry_at_site's miss, apart so that the hit does not pay for the strings and handles.
[[gnu::noinline]] InheritedSiteEntry const* make_entry(Runtime& rt, ast::MemberSite const& site, std::string_view type,
    Value const& self, ReceiverFacts const* current, std::string_view written, std::span<EvaluatedArg const> args)
{
    ast::MemberSiteEntry const* first = site.first();
    if (first && first->depth + 1 >= ast::MemberSite::MOST_ENTRIES)
        return nullptr;
    std::string name = names::normalize(written);
    auto entry = std::make_unique<InheritedSiteEntry>();
    ReceiverFactsHandle facts = receiver_facts_for_type(rt, self.object().type_name());
    if (facts.get() != current)
        return nullptr;
    entry->stamp = rt.registry.stamp.value();
    entry->facts = current;
    entry->reserved = facts;
    entry->caller = type;
    entry->keyed_on_kinds = ancestors_have_typed_overload(rt, type, name);
    for (size_t i = 0; entry->keyed_on_kinds && i < args.size(); ++i) {
        ValueKind kind = args[i].value.kind();
        // Scores of these depend on more than the kind.
        if (kind == ValueKind::Array || kind == ValueKind::Map || kind == ValueKind::Object)
            return nullptr;
        entry->kinds[i] = kind;
    }
    auto selection = select_inherited_member_method(rt, type, name, args);
    if (selection.is_error())
        return nullptr;
    entry->method = selection.value().selected.get();
    // The selection changed nothing of the registry, else the facts would not be current.
    if (entry->stamp != rt.registry.stamp.value())
        return nullptr;
    ast::MethodDef const* method = entry->method;
    entry->by_position = method && binds_by_position(*method, args.size());
    if (entry->by_position)
        entry->binding = kept_positional_binding(*method, args.size());
    // Bound whole where the body's own table numbers `self` and the parameters as the frame
    // holds them, as a member site's method entry is.
    auto const& binding = entry->binding;
    if (entry->by_position && binding.whole && binding.shape && method->receiver
        && method->numbered_params == args.size() + 1 && method->body) {
        ast::BodyCode const* slot = method->body_code.get();
        if (auto const* block = method->body->unwrapped().get_if<ast::Block>())
            entry->bound = { method, &entry->binding, &block->compiled };
        else if (slot && slot->body == method->body.get())
            entry->bound = { method, &entry->binding, &slot->compiled };
    }
    entry->layout = current->layout;
    auto const& ring = rt.registry.lookups.by_layout;
    for (uint32_t i = 0; i < ring.size(); ++i) {
        if (ring[i].layout && ring[i].facts == current) {
            entry->layout = ring[i].layout;
            entry->layout_slot = i;
            break;
        }
    }
    InheritedSiteEntry const* made = entry.get();
    if (!site.publish(first, std::move(entry)))
        return nullptr;
    return made;
}

// The entry the site made before for this caller, receiver and these arguments, deciding it on
// a miss; null where the general path takes the call.
InheritedSiteEntry const* entry_at_site(Runtime& rt, ast::MemberSite const& site, std::string_view type,
    Value const& self, std::string_view written, std::span<EvaluatedArg const> args)
{
    if (!site_takes(rt, self, args))
        return nullptr;
    ReceiverFacts const* current = facts_at_layout(rt, site, self);
    if (!current)
        current = current_object_facts(rt, self);
    if (!current)
        return nullptr;
    if (auto const* found = find_entry(site, current, type, args))
        return found;
    return make_entry(rt, site, type, self, current, written, args);
}

// invoke_at_entry for a method that binds by name, under the caller's borrow.
[[gnu::noinline]] Result<Value> invoke_by_name_at_entry(Runtime& rt, Value const& self, InheritedSiteEntry const& entry,
    std::span<EvaluatedArg> args)
{
    std::vector<EvaluatedArg> list(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto invocation = TRY(invoke_member_method(rt, self, *entry.method, std::move(list), std::nullopt));
    rt.methods.inherited_called = invocation.explicit_return;
    return std::move(invocation.value);
}

[[gnu::always_inline]] inline Result<Value> invoke_at_entry(Runtime& rt, Value const& self,
    InheritedSiteEntry const& entry, std::span<EvaluatedArg> args)
{
    // The body may redefine the method; the definition outlives the call all the same.
    BorrowedMethod borrowed(rt);
    if (!entry.by_position) [[unlikely]]
        return invoke_by_name_at_entry(rt, self, entry, args);
    bool explicit_return = false;
    // The call's answer goes back as it came; the mark is set only where it succeeded.
    // The one copy of `self`, which the callee's frame takes.
    Value receiver = self;
    Result<Value> value
        = invoke_member_method_by_position(rt, std::move(receiver), *entry.method, entry.binding, args, explicit_return);
    if (!value.is_error())
        rt.methods.inherited_called = explicit_return;
    return value;
}

Result<Value> call_inherited_member_at(Runtime& rt, Value const& self, std::string_view name,
    std::vector<EvaluatedArg> args, ast::MemberSite const* site)
{
    if (rt.frames.members.empty())
        return TanvoError("inherited requires an active member method");
    // The running method's definition holds the text for as long as this call runs.
    std::string_view type = rt.frames.members.back().receiver;
    if (auto const* entry = site ? entry_at_site(rt, *site, type, self, name, args) : nullptr; entry && entry->method)
        return invoke_at_entry(rt, self, *entry, args);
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

// The name search's answer where it lies: `self` goes into the first slot of a member method's
// frame, which is tried in each frame before it is scanned. Null when no frame holds it.
[[gnu::noinline]] Value const* searched_self(Runtime& rt)
{
    NamedSlot const* slot = find_numbered_slot(rt.scopes, "self", 0, ast::Variable::NO_OUTER_SLOT);
    return slot ? &slot->value : nullptr;
}

[[gnu::always_inline]] inline Value const* held_self(Runtime& rt)
{
    // The search's first try, without the name's hash: the method's own frame is innermost.
    if (!rt.scopes.empty()) {
        NamedSlot const* first = rt.scopes.back()->slot_at(0);
        // Four bytes compared as one word.
        if (first && first->name.size() == 4 && std::memcmp(first->name.data(), "self", 4) == 0) [[likely]]
            return &first->value;
    }
    return searched_self(rt);
}

Value current_self(Runtime& rt)
{
    Value const* held = held_self(rt);
    return held ? *held : Value::null();
}

// The one test of whether the site takes a call, the compiled call without arguments included.
[[gnu::always_inline]] inline bool site_takes_call(Runtime& rt, ast::InheritedCall const& call)
{
    if (call.args.size() > MOST_SITE_ARGS || !fast_paths_on(rt)
        || rt.frames.members.empty())
        return false;
    return std::ranges::none_of(call.args, [](ast::Argument const& arg) { return bool(arg.name); });
}

// call_at_site_with past a hit: the entry decided or made, else the general path.
[[gnu::noinline]] Result<Value> call_past_hit(Runtime& rt, ast::InheritedCall const& call, Value const& self,
    std::string_view type, std::span<EvaluatedArg> args)
{
    if (auto const* entry = entry_at_site(rt, call.site, type, self, call.method, args); entry && entry->method)
        return invoke_at_entry(rt, self, *entry, args);
    // The general path may reach further than the site; it gets a value of its own.
    Value copy = self;
    std::vector<EvaluatedArg> list(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return call_inherited_member_at(rt, copy, call.method, std::move(list), &call.site);
}

// call_at_site_with where no frame holds `self`, which the general path then reads as null.
[[gnu::noinline]] Result<Value> call_without_self(Runtime& rt, ast::InheritedCall const& call, std::span<EvaluatedArg> args)
{
    Value self = Value::null();
    return call_past_hit(rt, call, self, rt.frames.members.back().receiver, args);
}

// The site's call once it took the call and the arguments are evaluated.
[[gnu::always_inline]] inline Result<Value> call_at_site_with(Runtime& rt, ast::InheritedCall const& call, std::span<EvaluatedArg> args)
{
    // `self` is read where the caller's frame holds it, not copied: the arguments have run, and
    // the site runs no script code before the callee's frame takes its own reference.
    Value const* held = held_self(rt);
    if (!held) [[unlikely]]
        return call_without_self(rt, call, args);
    // An argument may have run a method that returned, but the caller's frame is this one again.
    std::string_view type = rt.frames.members.back().receiver;
    if (auto const* entry = entry_hit<EvaluatedArg>(rt, call.site, type, *held, args)) [[likely]]
        return invoke_at_entry(rt, *held, *entry, args);
    return call_past_hit(rt, call, *held, type, args);
}

// A call whose site holds a method for this caller and receiver runs it with the arguments
// where they were evaluated; nothing, with nothing evaluated, when the call has a form the site
// does not take. Once it has evaluated the arguments it answers as the general path does.
std::optional<Result<Value>> call_inherited_at_site(Runtime& rt, ast::InheritedCall const& call)
{
    if (!site_takes_call(rt, call))
        return std::nullopt;
    std::array<EvaluatedArg, MOST_SITE_ARGS> storage;
    std::span<EvaluatedArg> args(storage.data(), call.args.size());
    if (auto evaluated = eval_site_arguments(rt, call.args, args); evaluated.is_error())
        return Result<Value>(evaluated.release_error());
    return call_at_site_with(rt, call, args);
}

}

Result<Value> call_inherited_member(Runtime& rt, Value const& self, std::string_view name, std::vector<EvaluatedArg> args)
{
    return call_inherited_member_at(rt, self, name, std::move(args), nullptr);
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
    std::optional<Result<Value>> answer = call_inherited_at_site(rt, call);
    if (!answer) {
        auto args = TRY(eval_args(rt, call.args));
        answer = call_inherited_member_at(rt, current_self(rt), call.method, std::move(args), &call.site);
    }
    return inherited_call_flow(rt, call, std::move(*answer));
}

bool inherited_site_takes(Runtime& rt, ast::InheritedCall const& call) { return site_takes_call(rt, call); }

Result<Value> call_inherited_at_site_with(Runtime& rt, ast::InheritedCall const& call, std::span<EvaluatedArg> args)
{
    return call_at_site_with(rt, call, args);
}

// Flattened, as a member site's bare call is: `self`'s read and the entry's scan inline.
[[gnu::flatten]] BoundMethodHit const* inherited_bound_hit(Runtime& rt, ast::InheritedCall const& call,
    std::span<Value const> args, Value const*& self)
{
    if (!site_takes_call(rt, call))
        return nullptr;
    Value const* held = held_self(rt);
    if (!held)
        return nullptr;
    auto const* entry = entry_hit<Value>(rt, call.site, rt.frames.members.back().receiver, *held, args);
    if (!entry || !entry->bound.method)
        return nullptr;
    self = held;
    return &entry->bound;
}

Result<Flow> inherited_call_flow(Runtime& rt, ast::InheritedCall const& call, Result<Value> value)
{
    if (value.is_error())
        return attach_expr_span(value.release_error(), call.method_span);
    return flow_after_call(rt, value.release_value());
}

}
