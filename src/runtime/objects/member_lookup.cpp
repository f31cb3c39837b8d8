// The receiver facts of member calls: receiver names, declared data members and candidate
// methods, built once per type and registry generation instead of once per call.
#include "ast.h"
#include "runtime/objects/member_sites.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"

#include <algorithm>
#include <atomic>

namespace tanvo {

// Drawn for the whole process: an entry decided in one state must never match another's.
uint64_t RegistryStamp::draw()
{
    static std::atomic<uint64_t> s_stamps { 0 };
    return s_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// Every definition, trait import, parent change and operator member moves one of the two
// generations, so a cache filled under other generations is dropped whole.
MemberLookupCache& current_cache(Runtime& rt)
{
    auto& registry = rt.registry;
    auto& cache = registry.lookups;
    if (cache.method_generation != registry.method_generation || cache.shape_generation != registry.shape_generation) {
        cache.entries.clear();
        cache.last_plain = {};
        cache.last_in_context = {};
        cache.last_type = {};
        cache.earlier_types = {};
        cache.earlier_types_next = 0;
        cache.by_layout = {};
        cache.by_layout_next = 0;
        cache.element_shadowing = {};
        cache.array_object_adapters = 0;
        cache.method_generation = registry.method_generation;
        cache.shape_generation = registry.shape_generation;
    }
    return cache;
}

// Numbers are drawn for the whole process: objects move between interpreters, and a number must
// never name two lists of names.
uint64_t field_layout_number(Runtime& rt, std::string_view type, ReceiverFacts const& facts)
{
    static std::atomic<uint64_t> s_numbers { 0 };
    std::string storage;
    std::string_view key = names::normalize_cow(type, storage);
    auto it = rt.registry.field_layouts.find(key);
    if (it == rt.registry.field_layouts.end())
        it = rt.registry.field_layouts.try_emplace(std::string(key)).first;
    auto& layout = it->second;
    // The field names, then the traits; a trait name never holds a NUL, which marks them.
    std::vector<std::string> names;
    names.reserve(facts.data.size() + facts.traits.size());
    for (auto const& field : facts.data)
        names.push_back(field.name);
    for (auto const& trait : facts.traits)
        names.push_back(std::string(1, '\0') + trait);
    if (layout.number == 0 || layout.names != names) {
        layout.names = std::move(names);
        layout.number = s_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return layout.number;
}

std::shared_ptr<ReceiverFacts> make_facts(Runtime& rt, std::vector<std::string> receivers,
    std::optional<std::string_view> type)
{
    ++rt.registry.lookups.receiver_lists_built;
    // One block for the facts and their count: a member site's weak handle then keeps the
    // address from being given to other facts (member_sites.cpp).
    auto facts = std::make_shared<ReceiverFacts>();
    facts->receivers = dedupe_case_insensitive(std::move(receivers));
    facts->keys.reserve(facts->receivers.size());
    for (auto const& name : facts->receivers)
        facts->keys.push_back(names::normalize(name));
    if (type && !rt.registry.types.empty()) {
        facts->traits = rt.registry.type_traits(*type);
        facts->data = rt.registry.type_data_fields(*type);
        for (uint32_t i = 0; i < facts->data.size(); ++i)
            facts->data_index.emplace(names::normalize(facts->data[i].name), i);
        facts->layout = field_layout_number(rt, *type, *facts);
    }
    return facts;
}

// The receivers of a value with a type of its own, before the calling context is applied.
std::vector<std::string> typed_receivers(Runtime& rt, std::string_view type, std::span<std::string const> traits,
    std::string_view kind)
{
    std::vector<std::string> out = rt.registry.member_receivers_for_type(type);
    out.insert(out.end(), traits.begin(), traits.end());
    out.emplace_back(kind);
    return out;
}

// A call on `self` from a method of a type among the value's receivers (not a trait) looks the
// name up from that type.
std::vector<std::string> in_context(Runtime& rt, std::vector<std::string> own, std::string_view context,
    std::string_view kind)
{
    std::string key = names::normalize(context);
    bool listed = std::ranges::any_of(own, [&](std::string const& name) { return names::normalized_eq(name, key); });
    if (!listed || rt.registry.is_trait(key))
        return own;
    std::vector<std::string> list = rt.registry.member_receivers_for_type(context);
    list.emplace_back(kind);
    return list;
}

std::string cache_key(std::string_view type_key, bool typed, std::optional<std::string_view> context)
{
    std::string key;
    key.reserve(type_key.size() + 2 + (context ? context->size() : 0));
    // Kind names and type names never meet: a script type may be called "string".
    key += typed ? 't' : 'k';
    key += type_key;
    if (context) {
        key += '\0';
        key += names::normalize(*context);
    }
    return key;
}

ReceiverFactsHandle cached_facts(Runtime& rt, std::string_view type, std::string_view type_key, bool typed,
    std::string_view kind, std::optional<std::string_view> context)
{
    auto& cache = current_cache(rt);
    std::string key = cache_key(type_key, typed, context);
    if (auto it = cache.entries.find(key); it != cache.entries.end())
        return it->second;
    std::vector<std::string> receivers;
    if (typed) {
        auto traits = rt.registry.types.empty() ? std::vector<std::string> {} : rt.registry.type_traits(type);
        receivers = typed_receivers(rt, type, traits, kind);
    } else {
        receivers.emplace_back(kind);
    }
    if (context)
        receivers = in_context(rt, std::move(receivers), *context, kind);
    ReceiverFactsHandle facts = make_facts(rt, std::move(receivers), typed ? std::optional(type) : std::nullopt);
    cache.entries.emplace(std::move(key), facts);
    // Facts in a calling context are not what objects of the type are looked up under.
    if (facts->layout && !context) {
        cache.by_layout[cache.by_layout_next] = { facts->layout, facts.get() };
        cache.by_layout_next = (cache.by_layout_next + 1) % cache.by_layout.size();
    }
    return facts;
}

bool carries_type_traits(ObjectValue const& object, ReceiverFacts const& facts)
{
    return object.with_data([&](ObjectData const& data) { return data.traits == facts.traits; });
}

}

std::span<MemberCandidate const> ReceiverFacts::candidates(Runtime& rt, std::string_view method) const
{
    if (rt.methods.members.empty())
        return {};
    if (auto it = m_methods.find(method); it != m_methods.end())
        return it->second;
    std::vector<MemberCandidate> list;
    std::string key;
    for (uint32_t i = 0; i < keys.size(); ++i) {
        key.assign(keys[i]).append("->").append(method);
        auto it = rt.methods.members.find(key);
        if (it == rt.methods.members.end())
            continue;
        for (auto const& handle : it->second)
            list.push_back({ handle, i });
    }
    // Entries of an unordered map stay where they are while others are added.
    return m_methods.emplace(std::string(method), std::move(list)).first->second;
}

DataDef const* ReceiverFacts::data_field(std::string_view name) const
{
    if (data_index.empty())
        return nullptr;
    std::string storage;
    return data_field_folded(names::normalize_member_cow(name, storage));
}

DataDef const* ReceiverFacts::data_field_folded(std::string_view normalised_name) const
{
    if (data_index.empty())
        return nullptr;
    auto it = data_index.find(normalised_name);
    return it == data_index.end() ? nullptr : &data[it->second];
}

ReceiverFactsHandle receiver_facts_for_type(Runtime& rt, std::string_view type)
{
    if (rt.registry.types.empty())
        return nullptr;
    auto& cache = current_cache(rt);
    auto& memo = cache.last_type;
    if (memo.facts && memo.type == type)
        return memo.facts;
    // The last type stays in `last_type`, which member sites read directly.
    for (auto& earlier : cache.earlier_types) {
        if (earlier.facts && earlier.type == type) {
            std::swap(earlier, memo);
            return memo.facts;
        }
    }
    std::string storage;
    auto facts = cached_facts(rt, type, names::normalize_cow(type, storage), true, "object", std::nullopt);
    if (memo.facts) {
        cache.earlier_types[cache.earlier_types_next] = std::move(memo);
        cache.earlier_types_next = (cache.earlier_types_next + 1) % cache.earlier_types.size();
    }
    memo = { std::string(type), {}, facts };
    return facts;
}

ReceiverFacts const* current_type_facts(Runtime& rt, std::string_view type)
{
    if (rt.registry.types.empty())
        return nullptr;
    auto& memo = current_cache(rt).last_type;
    if (memo.facts && memo.type == type)
        return memo.facts.get();
    // The memo keeps what this answers.
    return receiver_facts_for_type(rt, type).get();
}

namespace {

// The place of the value's kind among the cache's element answers, or none: an object of
// another type, or one with traits, has facts of its own.
std::optional<size_t> element_shadowing_slot(Value const& value)
{
    static uint8_t const array_tag = collection_type_tag("array");
    switch (value.kind()) {
    case ValueKind::String: return 0;
    case ValueKind::Array: return 1;
    case ValueKind::Object:
        return value.with_object([](ObjectValue const& object) {
            return object.with_data([](ObjectData const& data) {
                return data.collection_tag == array_tag && data.traits.empty() ? std::optional<size_t>(2) : std::nullopt;
            });
        });
    default: return std::nullopt;
    }
}

}

bool element_members_unshadowed(Runtime& rt, Value const& value)
{
    if (rt.methods.members.empty())
        return true;
    auto& cache = current_cache(rt);
    auto slot = element_shadowing_slot(value);
    if (slot && cache.element_shadowing[*slot])
        return cache.element_shadowing[*slot] == 1;
    ReceiverFactsHandle facts = receiver_facts_for_value(rt, value);
    bool open = facts->candidates(rt, "get").empty() && facts->candidates(rt, "at").empty();
    // An `array` type given traits by a script makes the plain objects' facts differ from the type's.
    if (slot && facts->traits.empty())
        cache.element_shadowing[*slot] = open ? 1 : 2;
    return open;
}

uint8_t array_object_element_shadowing(Runtime& rt) { return current_cache(rt).element_shadowing[2]; }

bool has_sequence_adapter_member(Runtime& rt, Value const& value)
{
    static constexpr std::string_view ADAPTER_NAMES[] = { "assequence", "asarray", "each" };
    if (rt.methods.members.empty())
        return false;
    auto& cache = current_cache(rt);
    bool plain_array = element_shadowing_slot(value) == 2;
    if (plain_array && cache.array_object_adapters)
        return cache.array_object_adapters == 2;
    ReceiverFactsHandle facts = receiver_facts_for_value(rt, value);
    bool any = std::ranges::any_of(ADAPTER_NAMES, [&](std::string_view name) { return !facts->candidates(rt, name).empty(); });
    // As for element reads: an `array` type given traits makes the plain objects' facts differ.
    if (plain_array && facts->traits.empty())
        cache.array_object_adapters = any ? 2 : 1;
    return any;
}

ReceiverFactsHandle receiver_facts_for_value(Runtime& rt, Value const& value, std::optional<std::string_view> context)
{
    std::string_view kind = value.type_name();
    if (value.is(ValueKind::Object)) {
        ObjectValue const& object = value.object();
        auto& memo = context ? current_cache(rt).last_in_context : current_cache(rt).last_plain;
        bool hit = memo.facts && (!context || memo.context == *context)
            && object.with_data([&](ObjectData const& data) {
                   return data.type_name == memo.type && data.traits == memo.facts->traits;
               });
        if (hit)
            return memo.facts;
        std::string type = object.type_name();
        if (type.empty())
            return cached_facts(rt, type, kind, false, kind, context);
        std::string storage;
        std::string_view type_key = names::normalize_cow(type, storage);
        auto facts = cached_facts(rt, type, type_key, true, kind, context);
        if (carries_type_traits(object, *facts)) {
            memo = { type, context ? std::string(*context) : std::string(), facts };
            return facts;
        }
        auto receivers = typed_receivers(rt, type, object.traits(), kind);
        if (context)
            receivers = in_context(rt, std::move(receivers), *context, kind);
        return make_facts(rt, std::move(receivers), type);
    }
    if (value.is(ValueKind::Map)) {
        if (auto type = custom_type_name(value)) {
            auto receivers = typed_receivers(rt, *type, custom_trait_names(value), kind);
            if (context)
                receivers = in_context(rt, std::move(receivers), *context, kind);
            return make_facts(rt, std::move(receivers), std::nullopt);
        }
    }
    return cached_facts(rt, kind, kind, false, kind, context);
}

}
