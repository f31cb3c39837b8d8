// Loop frames and the items of iterated values, for the template loops.
#include "template/loop_host.h"

#include "lexer.h"
#include "runtime/state.h"
#include "value_items.h"

#include <fmt/format.h>

namespace tanvo::templates {

// FIXME: push and pop through the runtime's loop-frame calls once the control globals have them.
LoopFrame::LoopFrame(Runtime& rt, i128 iteration)
    : m_rt(rt)
{
    rt.loop_counts.push_back(iteration);
    rt.loop_values.push_back(Value());
    rt.loop_keys.push_back(Value());
}

LoopFrame::~LoopFrame()
{
    // Code in the body may have unwound frames of its own; never pop past empty.
    if (!m_rt.loop_counts.empty())
        m_rt.loop_counts.pop_back();
    if (!m_rt.loop_values.empty())
        m_rt.loop_values.pop_back();
    if (!m_rt.loop_keys.empty())
        m_rt.loop_keys.pop_back();
}

namespace {

ValueList characters(std::string_view text)
{
    ValueList items;
    while (!text.empty()) {
        size_t length = decode_utf8(text).length;
        items.push_back(Value::string(text.substr(0, length)));
        text.remove_prefix(length);
    }
    return items;
}

ValueList object_items(ObjectValue const& object)
{
    std::string type = object.type_name();
    if (is_collection_object_type(type)) {
        auto items = object.get_field(COLLECTION_ITEMS_FIELD);
        if (items && items->is(ValueKind::Array))
            return items->array_items();
        return {};
    }
    ValueList pairs;
    for (auto& [name, value] : object.fields())
        pairs.push_back(pair_value(Value::string(name), std::move(value)));
    return pairs;
}

}

// FIXME: hand over to the runtime's sequences (sequence objects and their adapters) once they exist.
Result<ValueList> template_loop_items(Value value)
{
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return ValueList();
    case ValueKind::String:
    case ValueKind::Tag:
        return characters(value.text());
    case ValueKind::Bytes: {
        ValueList items;
        for (unsigned char byte : value.text())
            items.push_back(Value::small_integer(byte));
        return items;
    }
    case ValueKind::Array:
        if (value.is_shared())
            return value.array_items();
        return std::move(value.array_items_mut());
    case ValueKind::Map: {
        ValueList pairs;
        for (auto const& [key, entry] : value.map_entries())
            pairs.push_back(pair_value(Value::string(key), entry));
        return pairs;
    }
    case ValueKind::Object:
        return object_items(value.object());
    default:
        return TanvoError(fmt::format("{} is not iterable", value.type_name()));
    }
}

}
