// pdf_read: a PDF file's bytes with its page count and information, form values kept beside
// them, FDF in and out, and the page boxes read again from the bytes when asked.
#include "runtime/media/pdf_internal.h"
#include "runtime/media/pdf_qpdf.h"

#include "runtime/files/files.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace tanvo::runtime::pdf {

namespace {

// Serves the pdf_read object of the script runtime: opening a file checks its path, reads and
// parses it, and stores the results as fields of a marker object. Later member calls find their
// handler by binary search in a sorted table and get a ReadCall that joins the call's arguments
// with the object. State lives in the object's fields, so what a setter or an FDF import stores
// there is seen by later getters. Page sizes are not stored but parsed from the kept bytes on each
// call. Members that change something return the object itself, which lets calls be chained.
TanvoError parse_failure(TanvoError reason)
{
    return TanvoError(fmt::format("pdf_read parse failed: {}", reason.message()));
}

// Builds the fixed-size array that page sizes are returned in, with each number as a decimal even
// when it is whole.
Value decimals(std::initializer_list<double> values)
{
    ValueList items;
    for (double value : values)
        items.push_back(Value::decimal(value));
    return staticarray(std::move(items));
}

// Lives for one member call and only borrows both references, so it must not be kept.
struct ReadCall {
    CallContext& cx;
    ObjectValue const& reader;

    // Wraps the same object as a value for members that return their receiver.
    Value receiver() const { return Value::object(reader); }
    Value field_or(std::string_view name, Value fallback) const
    {
        return reader.get_field(name).value_or(std::move(fallback));
    }
    // A missing field, a field that is not a map and a missing key all give null. The entry is
    // copied out inside the callback, so no pointer into the map leaves it.
    Value map_entry(std::string_view field, std::string const& key) const
    {
        return reader.with_field(field, [&](Value const* map) {
            if (!map || !map->is(ValueKind::Map))
                return Value::null();
            Value const* entry = map->map_find(key);
            return entry ? *entry : Value::null();
        });
    }
};

using ReadMember = Result<Value> (*)(ReadCall&);

Result<Value> read_type(ReadCall&) { return Value::string("pdf_read"); }
Result<Value> read_page_count(ReadCall& call) { return call.field_or("pageCount", Value::small_integer(0)); }

Result<Value> read_page_size(ReadCall& call)
{
    // Each call loads the whole document again, so asking for many page sizes costs a full parse
    // every time.
    std::string bytes = image_bytes_from_object_field(call.reader);
    // The keyword form wins over the first positional argument.
    Value const* given = call.cx.keyword("page");
    if (!given)
        given = call.cx.positional(0);
    uint64_t page = 1;
    // Anything that is not an integer from 2 to 4294967295 leaves page 1, so 0, -3 and text all
    // ask for the first page. A number past the last page also ends at the first, in
    // read_page_box.
    if (auto number = given ? as_integer(*given) : std::nullopt; number && *number > 1 && *number <= 4294967295)
        page = uint64_t(*number);
    auto box = read_page_box(bytes, page);
    if (box.is_error())
        return parse_failure(box.release_error());
    // A document without pages gives two zeros, while a page gives four numbers, so the length of
    // the result tells the cases apart.
    if (!box.value())
        return decimals({ 0.0, 0.0 });
    auto const& values = *box.value();
    return decimals({ values[0], values[1], values[2], values[3] });
}

Result<Value> read_headers(ReadCall& call)
{
    // Without a name the whole map is returned, empty if there is none; with a name, just that
    // entry or null.
    auto name = rendered(call.cx.param({ "name" }));
    if (!name) {
        auto headers = call.reader.get_field("headers");
        return headers && headers->is(ValueKind::Map) ? std::move(*headers) : Value::map();
    }
    return call.map_entry("headers", *name);
}

Result<Value> read_field_names(ReadCall& call)
{
    ValueList names;
    if (auto fields = call.reader.get_field("fields"); fields && fields->is(ValueKind::Map)) {
        for (auto const& [name, value] : fields->map_entries())
            names.push_back(Value::string(name));
    }
    return Value::array(std::move(names));
}

// A missing name becomes empty text and not an error, so the getters that use this answer where
// setFieldValue would fail.
std::string field_name_arg(CallContext& cx) { return rendered_or(cx.param({ "name", "field" }), ""); }

Result<Value> read_field_value(ReadCall& call) { return call.map_entry("fields", field_name_arg(call.cx)); }
Result<Value> read_field_type(ReadCall& call) { return call.map_entry("fieldTypes", field_name_arg(call.cx)); }

Result<Value> read_set_field_value(ReadCall& call)
{
    auto name = rendered(call.cx.param({ "field", "name" }));
    if (!name)
        return TanvoError("pdf_read->setFieldValue requires a field name");
    // The value is the second argument; the count is checked first because arg(1) is dereferenced.
    // With one argument the field is set to empty text.
    Value value = call.cx.arg_count() >= 2 ? *call.cx.arg(1) : Value::string("");
    pdf_set_field(call.reader, *name, "Text", std::move(value));
    return call.receiver();
}

Result<Value> read_import_fdf(ReadCall& call)
{
    // Bytes are taken as FDF data at once. Other values are rendered to text, which is tried as a
    // path first; empty text leaves the object as it is.
    Value source = call.cx.has_args() ? *call.cx.arg(0) : Value();
    if (source.is(ValueKind::Bytes)) {
        pdf_import_fdf_bytes(call.reader, source.text());
        return call.receiver();
    }
    std::string text = render(source);
    if (text.empty())
        return call.receiver();
    // A path the sandbox refuses fails the call. Only a failed read falls through to treating the
    // text as data.
    auto mapped = TRY(files::runtime_sandboxed_path(text));
    auto data = files::read_mapped_file(mapped);
    // Text that names no readable file is the FDF data itself.
    pdf_import_fdf_bytes(call.reader, data.is_error() ? std::string_view(text) : std::string_view(data.value()));
    return call.receiver();
}

Result<Value> read_export_fdf(ReadCall& call)
{
    std::string fdf = pdf_export_fdf_bytes(call.reader);
    // The file is written only when a path is given, and a failed write fails the call; the bytes
    // are returned in both cases. They are moved only after the write has used them.
    if (auto path = rendered(call.cx.param({ "path", "file" })))
        TRY(write_sandboxed_file(*path, fdf, "pdf_read->exportFDF failed for"));
    return Value::bytes(std::move(fdf));
}

Result<Value> read_javascript(ReadCall& call) { return call.field_or("javaScript", Value::string("")); }

Result<Value> read_add_javascript(ReadCall& call)
{
    call.reader.insert_field("javaScript", Value::string(rendered_or(call.cx.param({ "script" }), "")));
    return call.receiver();
}

Result<Value> read_set_page_range(ReadCall& call)
{
    call.reader.insert_field("pageRange", Value::string(rendered_or(call.cx.param({ "to", "range" }), "")));
    return call.receiver();
}

Result<Value> read_save(ReadCall& call)
{
    auto path = rendered(call.cx.param({ "file", "path" }));
    if (!path)
        return TanvoError("pdf_read->save requires a path");
    // Writes the same bytes that page_size parses.
    TRY(write_sandboxed_file(*path, image_bytes_from_object_field(call.reader), "pdf_read->save failed for"));
    return call.receiver();
}

// `name` must be in normalized form, since it is compared with the call's normalized name.
struct ReadRow {
    std::string_view name;
    ReadMember fn;
};

// The binary search needs these rows in byte order. The underscore sorts before the lower-case
// letters, so "field_value" comes before "fieldnames" and each underscored spelling before its
// joined one.
constexpr ReadRow READ_MEMBERS[] = {
    { "add_javascript", read_add_javascript },
    { "addjavascript", read_add_javascript },
    { "export_fdf", read_export_fdf },
    { "exportfdf", read_export_fdf },
    { "field_names", read_field_names },
    { "field_type", read_field_type },
    { "field_value", read_field_value },
    { "fieldnames", read_field_names },
    { "fieldtype", read_field_type },
    { "fieldvalue", read_field_value },
    { "get_headers", read_headers },
    { "getheaders", read_headers },
    { "import_fdf", read_import_fdf },
    { "importfdf", read_import_fdf },
    { "javascript", read_javascript },
    { "page_count", read_page_count },
    { "page_size", read_page_size },
    { "pagecount", read_page_count },
    { "pagesize", read_page_size },
    { "save", read_save },
    { "set_field_value", read_set_field_value },
    { "set_page_range", read_set_page_range },
    { "setfieldvalue", read_set_field_value },
    { "setpagerange", read_set_page_range },
    { "type", read_type },
};
// A row put in the wrong place stops the build here, where it would otherwise make some names
// impossible to find.
static_assert(std::ranges::is_sorted(READ_MEMBERS, {}, &ReadRow::name));

}

Result<Value> pdf_read_global(CallContext& cx)
{
    auto path = rendered(cx.param({ "file", "path" }));
    if (!path)
        return TanvoError("pdf_read requires -file");
    auto mapped = TRY(files::runtime_sandboxed_path(*path));
    auto bytes = files::read_mapped_file(mapped);
    if (bytes.is_error())
        return TanvoError(fmt::format("pdf_read failed to read `{}`: {}", *path, bytes.error().message()));
    // The facts are read while `bytes` still owns the data; release_value() below moves it into
    // the object, so the parse cannot come later.
    auto facts = read_pdf_facts(bytes.value());
    if (facts.is_error())
        return parse_failure(facts.release_error());
    ValueMap headers;
    // Keys that are equal after their conversion to UTF-8 collapse into one entry, and the last
    // one wins.
    for (auto& [key, value] : facts.value().info)
        headers.insert_or_assign(std::move(key), Value::string(std::move(value)));
    ValueMap fields;
    fields.emplace("file", Value::string(*path));
    fields.emplace("bytes", Value::bytes(bytes.release_value()));
    fields.emplace("pageCount", Value::small_integer(facts.value().page_count));
    fields.emplace("headers", Value::map(std::move(headers)));
    // Form values start empty: the reader does not take the fields already in the PDF, only those
    // set or imported later.
    fields.emplace("fields", Value::map());
    fields.emplace("fieldTypes", Value::map());
    fields.emplace("javaScript", Value::string(""));
    fields.emplace("pageRange", Value::string(""));
    return pdf_marker_object("pdf_read", std::move(fields));
}

std::optional<Result<Value>> call_pdf_read_member(CallContext& cx, ObjectValue const& reader)
{
    // lower_bound gives the first row not less than the name, which may be another name or the
    // end, hence the check for equality. An empty optional means there is no such member, which
    // differs from a member that ran and failed.
    auto it = std::ranges::lower_bound(READ_MEMBERS, cx.normalized_name(), {}, &ReadRow::name);
    if (it == std::end(READ_MEMBERS) || it->name != cx.normalized_name())
        return std::nullopt;
    ReadCall call { cx, reader };
    return it->fn(call);
}

}
