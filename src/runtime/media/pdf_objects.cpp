// The pdf_ globals: the document, the font and the content elements, with their defaults.
#include "runtime/media/pdf_internal.h"

#include "runtime/args.h"
#include "runtime/files/files.h"
#include "runtime/files/objects.h"
#include "runtime/names.h"
#include "runtime/objects/value_graph.h"
#include "runtime/text/bytes.h"
#include "template/paths.h"
#include "value_items.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace tanvo::runtime::pdf {

// Keeps an absent argument apart from one that renders to an empty string. Callers rely on this to
// store null or to report a missing argument.
std::optional<std::string> rendered(Value const* value)
{
    if (!value)
        return std::nullopt;
    return render(*value);
}

std::string rendered_or(Value const* value, std::string_view fallback)
{
    return value ? render(*value) : std::string(fallback);
}

// The fallback covers two cases, an absent value and one that does not read as an integer, so a
// caller cannot tell them apart. decimal_or follows the same rule.
i128 integer_or(Value const* value, i128 fallback)
{
    if (!value)
        return fallback;
    return as_integer(*value).value_or(fallback);
}

double decimal_or(Value const* value, double fallback)
{
    if (!value)
        return fallback;
    return as_decimal(*value).value_or(fallback);
}

Value staticarray(ValueList items) { return collection_object("staticarray", std::move(items)); }

// The common shape of everything built here: an object known by its type name that carries plain
// fields. call_member later chooses its methods from that name, so the spelling must match the
// names tested there.
Value pdf_marker_object(std::string type_name, ValueMap fields)
{
    return Value::object(ObjectValue::make(std::move(type_name), {}, {}, std::move(fields)));
}

// Copies the values as given, without rendering them. Leading dashes are dropped, so `-width` is
// stored as "width", but the spelling is otherwise kept: `background_color` and `backgroundcolor`
// remain different keys. When the same key is given twice, the later one wins.
ValueMap pdf_named_fields(EvaluatedArgs args, Names allowed)
{
    ValueMap fields;
    for (auto const& arg : args) {
        if (!arg.name || !args::arg_name_matches_any(*arg.name, allowed))
            continue;
        std::string_view name = *arg.name;
        while (name.starts_with('-'))
            name.remove_prefix(1);
        fields.insert_or_assign(std::string(name), arg.value);
    }
    return fields;
}

namespace {

// Returns the first match, or null when there is none. The pointer refers into the argument list
// and is valid only as long as that list.
Value const* keyword(EvaluatedArgs args, Names names)
{
    for (auto const& arg : args) {
        if (arg.name && args::arg_name_matches_any(*arg.name, names))
            return &arg.value;
    }
    return nullptr;
}

// Named arguments do not count towards the index. The decrement runs only for unnamed ones: with
// (file=x, a, b) and index 1, `a` lowers the index to 0 and `b` is returned.
Value const* positional(EvaluatedArgs args, size_t index)
{
    for (auto const& arg : args) {
        if (!arg.name && index-- == 0)
            return &arg.value;
    }
    return nullptr;
}

// A keyword wins over the first unnamed argument wherever the two stand in the list.
Value const* keyword_or_positional(EvaluatedArgs args, Names names)
{
    if (Value const* named = keyword(args, names))
        return named;
    return positional(args, 0);
}

Value element(std::string_view type, ValueMap fields) { return pdf_marker_object(std::string(type), std::move(fields)); }

}

// The "font" field is written even when no font was given, as null, so that readers find the key
// either way.
Value pdf_text_object(EvaluatedArgs args)
{
    ValueMap fields = pdf_named_fields(args, { "font" });
    fields.insert_or_assign("text", Value::string(rendered_or(keyword_or_positional(args, { "text" }), "")));
    Value const* font = keyword(args, { "font" });
    fields.insert_or_assign("font", font ? *font : Value::null());
    return element("pdf_text", std::move(fields));
}

// Unnamed arguments become the items in the order they were passed, and named ones are left to
// describe the list. The array is stored even when empty, and list_add appends to it later.
Value pdf_list_object(EvaluatedArgs args)
{
    ValueMap fields = pdf_named_fields(args, { "format", "bullet", "indent", "font", "align", "color",
        "backgroundcolor", "background_color", "leading" });
    fields.insert_or_assign("format", Value::string(rendered_or(keyword(args, { "format" }), "Bullet")));
    ValueList items;
    for (auto const& arg : args) {
        if (!arg.name)
            items.push_back(arg.value);
    }
    fields.insert_or_assign("items", Value::array(std::move(items)));
    return element("pdf_list", std::move(fields));
}

// Starts with no cells; table_add fills them in. The "width" keyword is kept as given among the
// named fields and also stored as a decimal under "absWidth", which is what `getAbsWidth` returns;
// an absent or unreadable width gives 0.0 there.
Value pdf_table_object(EvaluatedArgs args)
{
    ValueMap fields = pdf_named_fields(args, { "spacing", "padding", "width", "borderwidth", "border_width",
        "bordercolor", "border_color", "backgroundcolor", "background_color", "colwidth", "col_width", "rotate" });
    // The first two arguments whatever their keywords, as the constructor has always read them.
    fields.insert_or_assign("columns", Value::small_integer(args.size() > 0 ? integer_or(&args[0].value, 0) : 0));
    fields.insert_or_assign("rows", Value::small_integer(args.size() > 1 ? integer_or(&args[1].value, 0) : 0));
    fields.insert_or_assign("cells", Value::array());
    fields.insert_or_assign("absWidth", Value::decimal(decimal_or(keyword(args, { "width" }), 0.0)));
    return element("pdf_table", std::move(fields));
}

// Records where the image comes from without opening the file or fetching the URL. The first
// unnamed argument serves as the file when neither "file" nor "path" is named. The later
// assignments replace the copies made from the named arguments, so "file" and "url" end up as text
// or null.
Value pdf_image_object(EvaluatedArgs args)
{
    ValueMap fields = pdf_named_fields(args, { "file", "path", "url", "raw", "height", "width", "proportional", "rotate" });
    auto file = rendered(keyword_or_positional(args, { "file", "path" }));
    fields.insert_or_assign("file", file ? Value::string(std::move(*file)) : Value::null());
    auto url = rendered(keyword(args, { "url" }));
    fields.insert_or_assign("url", url ? Value::string(std::move(*url)) : Value::null());
    // Inline data may come under any of three keywords and is stored under "bytes". Without it the
    // field holds empty bytes, not null, so a reader should test for emptiness.
    Value const* raw = keyword(args, { "raw", "bytes", "data" });
    fields.insert_or_assign("bytes", Value::bytes(raw ? bytes::raw_bytes_from_value(*raw) : std::string()));
    return element("pdf_image", std::move(fields));
}

Value pdf_barcode_object(EvaluatedArgs args)
{
    ValueMap fields;
    fields.emplace("value", Value::string(rendered_or(keyword_or_positional(args, { "value" }), "")));
    return element("pdf_barcode", std::move(fields));
}

// Accepts the colour under either keyword or as the first unnamed argument and stores its text
// under "value", where pdf_color_arg looks for it. The text is not checked to be a colour.
Value pdf_color_object(EvaluatedArgs args)
{
    ValueMap fields;
    fields.emplace("value", Value::string(rendered_or(keyword_or_positional(args, { "value", "color" }), "#000000")));
    return element("pdf_color", std::move(fields));
}

// The text is passed separately because the caller has already checked and rendered it; only the
// layout keywords are taken from the arguments.
Value pdf_positioned_text_object(std::string text, EvaluatedArgs args)
{
    ValueMap fields = pdf_named_fields(args, { "font", "alignment", "leading", "rotate", "left", "top", "width", "height" });
    fields.insert_or_assign("text", Value::string(std::move(text)));
    return element("pdf_draw_text", std::move(fields));
}

// Keeps the arguments for whoever draws the shape later. Unnamed ones are numbered by their place
// in the whole list, named ones included: (left=10, 20) is stored as "left" and "arg2", not
// "arg1".
Value pdf_drawing_object(std::string op, EvaluatedArgs args)
{
    ValueMap fields;
    fields.emplace("op", Value::string(std::move(op)));
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name;
        if (args[i].name) {
            std::string_view written = *args[i].name;
            while (written.starts_with('-'))
                written.remove_prefix(1);
            name = written;
        } else {
            name = "arg" + std::to_string(i + 1);
        }
        fields.insert_or_assign(std::move(name), args[i].value);
    }
    return element("pdf_drawing", std::move(fields));
}

Result<void> write_sandboxed_file(std::string_view path, std::string_view data, std::string_view lead)
{
    // The path is mapped before the parent folders are made, so a path that fails the mapping
    // returns its error before any folder is created.
    auto mapped = TRY(files::runtime_sandboxed_path(path));
    TRY(files::ensure_runtime_file_parent(path));
    auto failed = [&](std::string_view reason) {
        return TanvoError(fmt::format("{} `{}`: {}", lead, path, reason));
    };
    // Opening with O_TRUNC empties an existing file at once, so a write that fails later leaves
    // the file short rather than with its former content. The mode 0666 is narrowed by the process
    // umask.
    auto fd = mapped.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd.is_error())
        return failed(fd.release_error().message());
    while (!data.empty()) {
        // One call may write less than asked. The loop drops what was written and continues: if 4
        // of 10 bytes go out, the next call gets the remaining 6. An interrupted call has written
        // nothing and is repeated with the same data.
        ssize_t count = ::write(fd.value().get(), data.data(), data.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failed(templates::system_error_text(errno));
        data.remove_prefix(size_t(count));
    }
    return {};
}

namespace {

// ==== pdf_doc ====

struct PageSize {
    // Names are in lowercase because the lookup uses the normalized size name. Measures are in PDF
    // points, 72 to the inch: letter is 612 / 72 = 8.5 inches wide.
    std::string_view name;
    double width;
    double height;
};

// Ledger is upright like tabloid.
constexpr PageSize PAGE_SIZES[] = {
    { "a3", 842, 1191 }, { "a4", 595, 842 }, { "a5", 420, 595 }, { "letter", 612, 792 },
    { "legal", 612, 1008 }, { "ledger", 792, 1224 }, { "tabloid", 792, 1224 },
};

// Keywords that doc_object must not treat as headers. A new document option has to be listed here
// as well, or it would also turn up in "headers".
constexpr std::string_view DOC_KEYWORDS[] = {
    "file", "size", "width", "height", "color", "margin", "margins", "pageno", "page_no", "pageheader",
    "page_header", "usedate", "use_date", "nocompress", "no_compress", "permissions", "userpassword",
    "user_password", "ownerpassword", "owner_password", "encryptstrong", "encrypt_strong",
};

// The hiding of passwords depends on the field names starting with this prefix, so renaming one
// without it stops the build.
static_assert(ENCRYPT_USER_FIELD.starts_with(value_graph::SECRET_FIELD_PREFIX));
static_assert(ENCRYPT_OWNER_FIELD.starts_with(value_graph::SECRET_FIELD_PREFIX));

bool recognised_doc_keyword(std::string_view name)
{
    std::string lower = names::normalize(name);
    return std::ranges::find(DOC_KEYWORDS, lower) != std::end(DOC_KEYWORDS);
}

// Reads at most four values and ignores the rest; a shorter list stays short. An entry that does
// not read as a number becomes 72.
ValueList margin_list(ValueList const& values)
{
    ValueList margins;
    for (size_t i = 0; i < values.size() && i < 4; ++i)
        margins.push_back(Value::decimal(as_decimal(values[i]).value_or(72.0)));
    return margins;
}

// Accepts an array, a collection object holding an array, or a single number used for all four
// sides, so 36 gives four margins of 36. Nothing given, an unreadable value or an object without
// such an array gives four margins of 72.
ValueList doc_margins(EvaluatedArgs args)
{
    Value const* given = keyword(args, { "margins", "margin" });
    double single = 72.0;
    if (given && given->is(ValueKind::Array))
        return margin_list(given->array_items());
    if (given && given->is(ValueKind::Object)) {
        auto values = given->object().get_field(COLLECTION_ITEMS_FIELD);
        if (values && values->is(ValueKind::Array))
            return margin_list(values->array_items());
    } else if (given) {
        single = as_decimal(*given).value_or(72.0);
    }
    return ValueList(4, Value::decimal(single));
}

Value doc_object(EvaluatedArgs args)
{
    ValueMap fields;
    auto file = rendered(keyword(args, { "file" }));
    fields.emplace("file", file ? Value::string(std::move(*file)) : Value::null());

    // The name is kept as written for "sizeName", while the lookup uses its normalized form. An
    // unknown name keeps the A4 measures set below.
    std::string size_name = rendered_or(keyword(args, { "size" }), "A4");
    std::string lower = names::normalize(size_name);
    double width = 595, height = 842;
    if (auto it = std::ranges::find(PAGE_SIZES, lower, &PageSize::name); it != std::end(PAGE_SIZES)) {
        width = it->width;
        height = it->height;
    }
    // An explicit width or height overrides the named size one side at a time: size "letter" with
    // height 500 gives 612 by 500.
    width = decimal_or(keyword(args, { "width" }), width);
    height = decimal_or(keyword(args, { "height" }), height);
    fields.emplace("sizeName", Value::string(std::move(size_name)));
    fields.emplace("size", staticarray({ Value::decimal(width), Value::decimal(height) }));
    fields.emplace("margins", staticarray(doc_margins(args)));
    fields.emplace("color", Value::string(rendered_or(keyword(args, { "color" }), "#000000")));

    // Named arguments that are not document options become headers, rendered to text and stored
    // without leading dashes; `title` is one such name. Unnamed arguments are skipped, and a
    // repeated header keeps its last value.
    ValueMap headers;
    for (auto const& arg : args) {
        if (!arg.name || recognised_doc_keyword(*arg.name))
            continue;
        std::string_view name = *arg.name;
        while (name.starts_with('-'))
            name.remove_prefix(1);
        headers.insert_or_assign(std::string(name), Value::string(render(arg.value)));
    }
    fields.emplace("headers", Value::map(std::move(headers)));
    // The state the document's methods build on: "items" grows through pdf_push_item, and the two
    // form maps are filled by pdf_set_field. Creating them here means a fresh document can be read
    // before anything has been added.
    fields.emplace("items", Value::array());
    fields.emplace("fields", Value::map());
    fields.emplace("fieldTypes", Value::map());
    fields.emplace("lineWidth", Value::decimal(1.0));
    fields.emplace("pageNumber", Value::small_integer(1));
    fields.emplace("closed", Value::boolean(false));
    // Empty bytes mean that no output has been stored yet, which is how doc_as_bytes knows it must
    // render the document.
    fields.emplace("bytes", Value::bytes(""));
    // Secrets stay in hidden fields, which rendering and listing skip.
    if (auto user = rendered(keyword(args, { "userpassword", "user_password" })))
        fields.emplace(std::string(ENCRYPT_USER_FIELD), Value::string(std::move(*user)));
    if (auto owner = rendered(keyword(args, { "ownerpassword", "owner_password" })))
        fields.emplace(std::string(ENCRYPT_OWNER_FIELD), Value::string(std::move(*owner)));
    // The encryption fields exist only when they were asked for, so a reader must treat a missing
    // one as not set. Permissions are stored as given, with no check of their form.
    if (Value const* permissions = keyword(args, { "permissions" }))
        fields.emplace(std::string(ENCRYPT_PERMISSIONS_FIELD), *permissions);
    if (args::normalized_arg_truthy(args, { "encryptstrong", "encrypt_strong" }))
        fields.emplace(std::string(ENCRYPT_STRONG_FIELD), Value::boolean(true));
    return element("pdf_doc", std::move(fields));
}

// The style flags start as false and are not read from the arguments; the font's own setters
// change them.
Value font_object(EvaluatedArgs args)
{
    ValueMap fields;
    fields.emplace("face", Value::string(rendered_or(keyword(args, { "face" }), "Helvetica")));
    auto file = rendered(keyword(args, { "file" }));
    fields.emplace("file", file ? Value::string(std::move(*file)) : Value::null());
    fields.emplace("size", Value::small_integer(integer_or(keyword(args, { "size" }), 12)));
    fields.emplace("color", Value::string(rendered_or(keyword(args, { "color" }), "#000000")));
    fields.emplace("encoding", Value::string(rendered_or(keyword(args, { "encoding" }), "CP1252")));
    fields.emplace("bold", Value::boolean(false));
    fields.emplace("italic", Value::boolean(false));
    fields.emplace("underline", Value::boolean(false));
    return element("pdf_font", std::move(fields));
}

// These wrappers give the builders the signature the global table needs. The builders return plain
// values, so none of these wrappers produces an error itself.
Result<Value> global_doc(CallContext& cx) { return doc_object(cx.args()); }
Result<Value> global_font(CallContext& cx) { return font_object(cx.args()); }
Result<Value> global_text(CallContext& cx) { return pdf_text_object(cx.args()); }
Result<Value> global_list(CallContext& cx) { return pdf_list_object(cx.args()); }
Result<Value> global_table(CallContext& cx) { return pdf_table_object(cx.args()); }
Result<Value> global_image(CallContext& cx) { return pdf_image_object(cx.args()); }
Result<Value> global_barcode(CallContext& cx) { return pdf_barcode_object(cx.args()); }
Result<Value> global_color(CallContext& cx) { return pdf_color_object(cx.args()); }

// Sorted by name, for the chain's lookup.
constexpr Builtin PDF_GLOBALS[] = {
    { "pdf_barcode", global_barcode },
    { "pdf_color", global_color },
    { "pdf_doc", global_doc },
    { "pdf_font", global_font },
    { "pdf_image", global_image },
    { "pdf_list", global_list },
    { "pdf_read", pdf_read_global },
    { "pdf_table", global_table },
    { "pdf_text", global_text },
    { "pdfbarcode", global_barcode },
    { "pdfcolor", global_color },
    { "pdfdoc", global_doc },
    { "pdffont", global_font },
    { "pdfimage", global_image },
    { "pdflist", global_list },
    { "pdfread", pdf_read_global },
    { "pdftable", global_table },
    { "pdftext", global_text },
};
// Lookups use the normalized call name, so a row in another form could not be found; the order
// check below protects the binary search in the same way.
static_assert(all_normalised(PDF_GLOBALS));
static_assert(std::ranges::is_sorted(PDF_GLOBALS, {}, &Builtin::name));

Builtin const* find_global(std::string_view name)
{
    auto it = std::ranges::lower_bound(PDF_GLOBALS, name, {}, &Builtin::name);
    return it != std::end(PDF_GLOBALS) && it->name == name ? &*it : nullptr;
}


}

// Uses the same lookup as call_global, so the two agree on which names are served here.
bool global_serves(std::string_view normalised) { return find_global(normalised) != nullptr; }

// An empty optional means the name is not one of these globals. A failure inside one, such as
// pdf_read on an unreadable file, comes back as a result that holds the error.
std::optional<Result<Value>> call_global(CallContext& cx)
{
    Builtin const* row = find_global(cx.normalized_name());
    if (!row)
        return std::nullopt;
    return row->fn(cx);
}

}
