/*
 * Serves the script-level JSON calls on top of the shared reader and writer. A call is matched by
 * its normalised name, its first argument is checked, and the value then goes through a fresh
 * ScriptEncoder, or the text through decode_value with the script options. The base writer hands
 * the kinds it does not know to write_other, which writes a string or goes back into write for
 * nested values. Failures come back as error results.
 */
#include "runtime/json/json_globals.h"

#include "runtime/builtin.h"
#include "runtime/json/json.h"
#include "runtime/objects/object_copies.h"
#include "value.h"
#include "value_items.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tanvo::runtime::json {

namespace {

// encode_value makes a new encoder for each call, so m_open starts out empty.
class ScriptEncoder final : public tanvo::json::Encoder {
public:
    explicit ScriptEncoder(Runtime& rt) : Encoder(tanvo::json::EncodeOptions { .script_text = true }), m_rt(rt) { }

protected:
    Result<void> write_other(Value const& value, size_t depth) override
    {
        switch (value.kind()) {
        case ValueKind::Duration: write_string(render(value)); return {};
        case ValueKind::Tag: write_string(value.text()); return {};
        case ValueKind::Bytes: {
            std::string text;
            // JSON text has to be Unicode, so invalid sequences are replaced here; decoding gives
            // back a string, not the original bytes.
            append_utf8_lossy(text, value.text());
            write_string(text);
            return {};
        }
        case ValueKind::Object: return write_object(value, depth);
        default: return TanvoError(fmt::format("json_encode is not defined for {}", value.type_name()));
        }
    }

private:
    Result<void> write_object(Value const& value, size_t depth)
    {
        // An object that stands for a collection is written as a plain array at the object's own
        // depth, before its fields or identity are looked at.
        if (auto parts = collection_object_parts(value))
            return write(Value::array(std::move(parts->items)), depth);
        ObjectValue object = value.object();
        // Only objects on the path being written count: the depth bound keeps the list short.
        void const* identity = object.identity();
        // The same object may stand in two fields side by side: it was popped after the first and
        // is written again for the second. Only meeting it inside itself is an error.
        if (std::ranges::find(m_open, identity) != m_open.end())
            return TanvoError("json_encode encountered cyclic object reference");
        m_open.push_back(identity);
        auto fields = accessible_object_field_pairs(m_rt, object);
        out() += '{';
        bool first = true;
        for (auto const& [name, field] : fields) {
            if (!first)
                out() += ", ";
            first = false;
            write_string(name);
            out() += ": ";
            auto written = write(field, depth + 1);
            // Popped on failure too, so m_open holds just the objects still being written.
            if (written.is_error()) {
                m_open.pop_back();
                return written;
            }
        }
        out() += '}';
        m_open.pop_back();
        return {};
    }

    Runtime& m_rt;
    std::vector<void const*> m_open;
};

bool is_encode(std::string_view name) { return name == "json_encode" || name == "jsonencode"; }
bool is_decode(std::string_view name) { return name == "json_decode" || name == "jsondecode"; }

}

Result<std::string> encode_value(Runtime& rt, Value const& value) { return ScriptEncoder(rt).encode(value); }

Result<Value> decode_value(std::string_view text)
{
    return tanvo::json::decode_value(text, tanvo::json::DecodeOptions { .script_text = true });
}

bool global_serves(std::string_view name) { return is_encode(name) || is_decode(name); }

// An empty optional means the name is not served here; a served name with bad input gives an error
// result instead.
std::optional<Result<Value>> call_global(CallContext& cx)
{
    std::string_view name = cx.normalized_name();
    if (is_encode(name)) {
        Value const* value = cx.arg(0);
        if (!value)
            return Result<Value>(TanvoError("json_encode requires a value"));
        auto text = encode_value(cx.runtime(), *value);
        if (text.is_error())
            return Result<Value>(text.release_error());
        return Result<Value>(Value::string(text.release_value()));
    }
    if (is_decode(name)) {
        Value const* text = cx.arg(0);
        if (!text)
            return Result<Value>(TanvoError("json_decode requires a string"));
        // Other kinds are not rendered to text first, so a number or a bytes value is refused.
        if (!text->is(ValueKind::String))
            return Result<Value>(TanvoError(fmt::format("json_decode requires a string, got {}", text->type_name())));
        return decode_value(text->text());
    }
    return std::nullopt;
}

bool serialize_global_serves(std::string_view name) { return name == "json_serialize" || name == "jsonserialize"; }

std::optional<Result<Value>> call_serialize_global(CallContext& cx)
{
    if (!serialize_global_serves(cx.normalized_name()))
        return std::nullopt;
    Value const* value = cx.arg(0);
    if (!value)
        return Result<Value>(TanvoError("json_serialize requires a value"));
    auto text = encode_value(cx.runtime(), *value);
    if (text.is_error())
        return Result<Value>(text.release_error());
    return Result<Value>(Value::string(text.release_value()));
}

}
