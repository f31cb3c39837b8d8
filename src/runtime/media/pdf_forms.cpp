// Form fields kept in a PDF object's fields, and their FDF text: written in one shape, read
// leniently from that shape or from name=value lines.
#include "runtime/media/pdf_internal.h"

#include "runtime/args.h"

namespace tanvo::runtime::pdf {

namespace {

// Both maps are replaced whole when they hold something else, under one write.
void set_entry(ObjectData& data, std::string_view field, std::string const& name, Value value)
{
    // The view finds the entry without building a key; an owning string is made only when the map
    // is created. A name that is already present has its value replaced.
    auto it = data.fields.find(field);
    if (it == data.fields.end())
        it = data.fields.emplace(std::string(field), Value::map()).first;
    else if (!it->second.is(ValueKind::Map))
        it->second = Value::map();
    it->second.map_insert_or_assign(name, std::move(value));
}

// A missing field, or one that is not a map, counts as zero, so the first automatic name is built
// from 1.
size_t field_count(ObjectValue const& object)
{
    return object.with_field("fields", [](Value const* fields) {
        return fields && fields->is(ValueKind::Map) ? fields->map_entries().size() : size_t(0);
    });
}

std::string_view trimmed(std::string_view text) { return trim_white_space(text); }

}

void pdf_set_field(ObjectValue const& object, std::string const& name, std::string_view kind, Value value)
{
    // Both maps change inside one mutation, so a name's value and its kind are updated together.
    // Writing one without the other would let the two maps drift apart.
    object.with_data_mut([&](ObjectData& data) {
        set_entry(data, "fields", name, std::move(value));
        set_entry(data, "fieldTypes", name, Value::string(kind));
    });
}

void pdf_doc_add_field(ObjectValue const& doc, CallContext& cx, std::string_view kind)
{
    std::string name;
    if (auto given = rendered(cx.param({ "name", "field" })))
        name = std::move(*given);
    else
        name = "field" + std::to_string(field_count(doc) + 1);
    // The name is settled before the field is stored, so the count covers earlier fields only:
    // with two stored, an unnamed third becomes "field3". A "value" keyword wins over the argument
    // at index 1, and with neither the value stays empty.
    Value value = Value::string("");
    if (Value const* named = cx.keyword("value"))
        value = *named;
    else if (cx.arg_count() >= 2)
        value = *cx.arg(1);
    pdf_set_field(doc, name, kind, value);
    ValueMap item;
    item.emplace("name", Value::string(name));
    item.emplace("fieldType", Value::string(kind));
    item.emplace("value", std::move(value));
    pdf_push_item(doc, pdf_marker_object("pdf_form_field", std::move(item)));
}

std::string pdf_escape_literal(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The backslash has to be escaped as well as the parentheses, or a literal backslash would
        // read as the start of an escape. `a(b` becomes `a\(b`.
        if (c == '\\' || c == '(' || c == ')')
            out += '\\';
        out += c;
    }
    return out;
}

std::string pdf_export_fdf_bytes(ObjectValue const& object)
{
    std::string out = "%FDF-1.2\n1 0 obj\n<< /FDF << /Fields [\n";
    // Without a map the Fields array is written empty. Kinds from "fieldTypes" are not part of the
    // text.
    if (auto fields = object.get_field("fields"); fields && fields->is(ValueKind::Map)) {
        for (auto const& [name, value] : fields->map_entries()) {
            out += "<< /T(";
            out += pdf_escape_literal(name);
            out += ") /V(";
            out += pdf_escape_literal(render(value));
            out += ") >>\n";
        }
    }
    out += "] >> >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    return out;
}

void pdf_import_fdf_bytes(ObjectValue const& object, std::string_view data)
{
    std::string text = utf8_lossy(data);
    // Every view below points into `text`, so that string has to stay alive and unchanged until
    // both passes are done.
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        // The split is at the first equals sign: `a=b=c` stores "b=c" under "a". A line without
        // one is skipped by this pass.
        if (size_t equals = line.find('='); equals != std::string_view::npos) {
            pdf_set_field(object, std::string(trimmed(line.substr(0, equals))), "Text",
                Value::string(trimmed(line.substr(equals + 1))));
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }

    // Escapes are not decoded: a name or value ends at its first closing parenthesis.
    std::string_view all = text;
    size_t at = 0;
    // This second pass reads the same text again, so a pair found here replaces a value the line
    // pass stored under the same name. From `/T(city) /V(Oslo)` it stores "Oslo" under "city".
    while ((at = all.find("/T(", at)) != std::string_view::npos) {
        size_t name_start = at + 3;
        size_t name_end = all.find(')', name_start);
        if (name_end == std::string_view::npos)
            return;
        size_t value_at = all.find("/V(", name_end + 1);
        if (value_at == std::string_view::npos) {
            // No value marker follows this name, so none follows a later name either; the scan
            // only runs out the remaining names. Moving past the current marker is what makes the
            // loop end.
            at = name_start;
            continue;
        }
        size_t value_start = value_at + 3;
        size_t value_end = all.find(')', value_start);
        if (value_end == std::string_view::npos)
            return;
        pdf_set_field(object, std::string(all.substr(name_start, name_end - name_start)), "Text",
            Value::string(all.substr(value_start, value_end - value_start)));
        at = value_end + 1;
    }
}

}
