// The members of node lists and named-node maps. A map made by `attributes` keeps its element
// as owner, and its edits reach that element's attributes too.
#include "runtime/xml/members.h"

#include "runtime/builtin.h"
#include "runtime/names.h"
#include "runtime/xml/nodes.h"
#include "value_items.h"

namespace tanvo::runtime::xml {

namespace {

// None stands for an object that is neither a list nor a map. is_xml_node_holder then says no, and
// call_xml_collection_member declines without looking at the name.
enum class Holder : uint8_t { None, List, Map };

// One read of the type name: every member call on a node asks.
Holder holder_kind(ObjectValue const& object)
{
    return object.with_type_name([](std::string_view type) {
        auto is = [&](std::string_view name) { return names::normalized_eq(type, name); };
        // The names below run from 10 characters (xmlnodemap) to 16 (xml_namednodemap), so a type
        // outside that range skips the comparisons. xml_element has 11, passes this test and is
        // turned away by them. A name of another length added below needs the range widened too.
        if (type.size() < 10 || type.size() > 16)
            return Holder::None;
        if (is("xml_nodelist") || is("xmlnodelist"))
            return Holder::List;
        if (is("xml_nodemap") || is("xmlnodemap") || is("xml_namednodemap") || is("xmlnamednodemap"))
            return Holder::Map;
        return Holder::None;
    });
}

// Borrows the context and the receiver, so it must not outlive the member call it is made for.
// items() hands out a list of its own: an edit reaches the holder when store() puts the list back.
struct HolderCall {
    CallContext& cx;
    ObjectValue const& holder;
    std::string_view name;

    ValueList items() const { return xml_object_array_field(holder, "items").value_or(ValueList {}); }
    void store(ValueList items) const { holder.insert_field("items", Value::array(std::move(items))); }
    std::optional<ObjectValue> owner() const
    {
        auto owner = holder.get_field(MAP_OWNER_FIELD);
        if (owner && owner->is(ValueKind::Object))
            return owner->object();
        return std::nullopt;
    }
    // A missing argument and an empty one both give an empty text.
    std::string text(std::initializer_list<std::string_view> keywords, size_t index) const
    {
        Value const* value = cx.param(keywords, index);
        return value ? render(*value) : std::string();
    }
};

using HolderMember = Result<Value> (*)(HolderCall&);

Result<Value> list_type(HolderCall&) { return Value::string("xml_nodeList"); }
Result<Value> map_type(HolderCall&) { return Value::string("xml_nodeMap"); }

Result<Value> holder_size(HolderCall& call)
{
    return Value::small_integer(static_cast<i128>(call.items().size()));
}

Result<Value> holder_item(HolderCall& call)
{
    Value const* index = call.cx.param({ "index" }, 0);
    if (!index)
        return Value::null();
    auto position = as_integer(*index);
    ValueList items = call.items();
    // The sign is tested before the cast to size_t, where -1 would become a huge index. With three
    // items the positions 0 to 2 answer, while 3, -1 and an index that is no integer give null.
    if (!position || *position < 0 || *position >= static_cast<i128>(items.size()))
        return Value::null();
    return items[static_cast<size_t>(*position)];
}

Result<Value> holder_as_array(HolderCall& call) { return Value::array(call.items()); }

Result<Value> list_as_static_array(HolderCall& call) { return collection_object("staticarray", call.items()); }

Result<Value> map_get_named_item(HolderCall& call)
{
    return xml_node_by_name(call.items(), call.text({ "name", "localname" }, 0)).value_or(Value::null());
}

std::string namespace_text(HolderCall& call) { return call.text({ "namespaceuri", "namespace_uri", "uri" }, 0); }
// The namespace members take the URI first and the local name second, and both the lookup and the
// removal read them through this pair of helpers.
std::string local_text(HolderCall& call) { return call.text({ "name", "localname", "local_name" }, 1); }

Result<Value> map_get_named_item_ns(HolderCall& call)
{
    return xml_node_by_name_ns(call.items(), namespace_text(call), local_text(call)).value_or(Value::null());
}

Result<Value> map_set_named_item(HolderCall& call)
{
    Value const* node = call.cx.arg(0);
    if (!node)
        return TanvoError("xml_nodeMap->setNamedItem requires a node");
    // One function serves the plain and the namespace member, so the called name is the sole sign
    // of which comparison is wanted.
    bool by_namespace = call.name == "setnameditemns" || call.name == "set_named_item_ns";
    ValueList items = call.items();
    replace_xml_node_map_item(items, *node, by_namespace);
    call.store(std::move(items));
    // A map made without an owner changes its own items and nothing else.
    if (auto owner = call.owner())
        set_xml_attribute(*owner, *node);
    return *node;
}

Value remove_named(HolderCall& call, std::string_view name, std::string_view uri, bool by_namespace)
{
    ValueList items = call.items();
    // The first match is kept as the answer, and it stays null when nothing matched. The owner is
    // still asked to remove the name in that case.
    Value removed = remove_xml_named_item(items, name, uri);
    call.store(std::move(items));
    if (auto owner = call.owner()) {
        // xml_namespace_matches accepts no node for an empty URI, so the namespace removal would
        // leave the element unchanged. An empty URI therefore goes by name alone.
        if (by_namespace && !uri.empty())
            remove_xml_attribute_ns(*owner, uri, name);
        else
            remove_xml_attribute(*owner, name);
    }
    return removed;
}

Result<Value> map_remove_named_item(HolderCall& call)
{
    return remove_named(call, call.text({ "name", "localname" }, 0), "", false);
}

Result<Value> map_remove_named_item_ns(HolderCall& call)
{
    // The script passes the URI before the name, while remove_named takes the name before the URI.
    return remove_named(call, local_text(call), namespace_text(call), true);
}

struct HolderRow {
    std::string_view name;
    HolderMember fn;
};

constexpr HolderRow LIST_MEMBERS[] = {
    { "as_array", holder_as_array },
    { "as_static_array", list_as_static_array },
    { "asarray", holder_as_array },
    { "asstaticarray", list_as_static_array },
    { "get", holder_item },
    { "item", holder_item },
    { "length", holder_size },
    { "size", holder_size },
    { "type", list_type },
};

// Names are compared byte for byte, so both spellings need a row. The order is free here because
// find_holder_row reads the rows from the top.
constexpr HolderRow MAP_MEMBERS[] = {
    { "as_array", holder_as_array },
    { "asarray", holder_as_array },
    { "get", holder_item },
    { "get_named_item", map_get_named_item },
    { "get_named_item_ns", map_get_named_item_ns },
    { "getnameditem", map_get_named_item },
    { "getnameditemns", map_get_named_item_ns },
    { "item", holder_item },
    { "length", holder_size },
    { "remove_named_item", map_remove_named_item },
    { "remove_named_item_ns", map_remove_named_item_ns },
    { "removenameditem", map_remove_named_item },
    { "removenameditemns", map_remove_named_item_ns },
    { "set_named_item", map_set_named_item },
    { "set_named_item_ns", map_set_named_item },
    { "setnameditem", map_set_named_item },
    { "setnameditemns", map_set_named_item },
    { "size", holder_size },
    { "type", map_type },
};

// The array size is deduced, so one search serves both tables. The pointer stays valid, as the
// tables are constants of the file.
template<size_t N>
HolderRow const* find_holder_row(HolderRow const (&rows)[N], std::string_view name)
{
    for (auto const& row : rows) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

}

bool is_xml_node_holder(ObjectValue const& object) { return holder_kind(object) != Holder::None; }

std::optional<Result<Value>> call_xml_collection_member(Runtime& rt, ObjectValue const& receiver,
    std::string_view name, std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    Holder kind = holder_kind(receiver);
    if (kind == Holder::None)
        return std::nullopt;
    // An empty optional means the member does not exist here, which differs from a member that ran
    // and returned an error.
    HolderRow const* row = kind == Holder::List ? find_holder_row(LIST_MEMBERS, name) : find_holder_row(MAP_MEMBERS, name);
    if (!row)
        return std::nullopt;
    CallContext cx(rt, name, name, args, block);
    HolderCall call { cx, receiver, name };
    return row->fn(call);
}

}
