// Member calls on PDF objects: the document being written, fonts and content elements.
#include "runtime/media/pdf_internal.h"

#include "runtime/names.h"
#include "runtime/text/bytes.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace tanvo::runtime::pdf {

// Runs as one mutation with three outcomes: a missing list is created holding the item, a field of
// another kind is replaced by such a list, and an existing array grows at its end. The item is
// moved in exactly one branch. Documents and lists use the default "items", while tables pass
// "cells".
void pdf_push_item(ObjectValue const& object, Value item, std::string_view list)
{
    object.with_data_mut([&](ObjectData& data) {
        auto it = data.fields.find(list);
        if (it == data.fields.end()) {
            data.fields.emplace(std::string(list), Value::array({ std::move(item) }));
        } else if (!it->second.is(ValueKind::Array)) {
            it->second = Value::array({ std::move(item) });
        } else {
            it->second.array_push_back(std::move(item));
        }
    });
}

// Returns an empty string when the object has no "bytes" field, takes a Bytes value's content
// directly and converts other kinds. It is not limited to images: doc_as_bytes uses it to read a
// document's own stored output.
std::string image_bytes_from_object_field(ObjectValue const& object)
{
    auto field = object.get_field("bytes");
    if (!field)
        return {};
    if (field->is(ValueKind::Bytes))
        return field->text();
    return bytes::raw_bytes_from_value(*field);
}

namespace {

// Binary search, so the rows must be sorted by name. lower_bound yields the first row not less
// than the name, which may be a different one, hence the equality test: "addz" lands on "arc" in
// the document table and is refused. The result points into the table itself.
template<typename Row, size_t N>
Row const* find_row(Row const (&rows)[N], std::string_view name)
{
    auto it = std::ranges::lower_bound(rows, name, {}, &Row::name);
    return it != std::end(rows) && it->name == name ? &*it : nullptr;
}

// Usable at compile time, so each table's order is checked by the static_assert that follows it.
template<typename Row, size_t N>
constexpr bool sorted_rows(Row const (&rows)[N])
{
    return std::ranges::is_sorted(rows, {}, &Row::name);
}

// The fallback applies only when the lookup yields no value; a stored value is returned whatever
// its kind.
Value field_or(ObjectValue const& object, std::string_view name, Value fallback)
{
    return object.get_field(name).value_or(std::move(fallback));
}

// ==== pdf_doc ====

struct DocCall {
    // Both members are references to the caller's objects, so a DocCall is valid only while the
    // call that built it is running.
    CallContext& cx;
    ObjectValue const& doc;

    // Handlers that change the document return this, which lets a script chain calls on the same
    // object.
    Value receiver() const { return Value::object(doc); }
    // The argument's value, moved out of the router's list: the list dies with the call.
    Value take_arg(size_t index) const { return std::move(cx.owned_args()[index].value); }
};

using DocMember = Result<Value> (*)(DocCall&);

Result<Value> doc_type(DocCall&) { return Value::string("pdf_doc"); }

Result<Value> doc_add(DocCall& call)
{
    if (!call.cx.has_args())
        return TanvoError("pdf_doc->add requires content");
    // The has_args test above must come first, because take_arg indexes the list unchecked. After
    // the move the argument must not be read again.
    pdf_push_item(call.doc, call.take_arg(0));
    return call.receiver();
}

// Only the stored page number moves; no item is added. The count starts at page 1, so 2 is the
// answer when the field is missing or is not a small integer. The comparison with the maximum
// keeps the addition from overflowing, and a number already at that limit also goes to 2.
Result<Value> doc_add_page(DocCall& call)
{
    auto current = call.doc.get_field("pageNumber");
    i128 next = 2;
    if (current && current->is(ValueKind::SmallInteger) && current->small_integer() < std::numeric_limits<i128>::max())
        next = current->small_integer() + 1;
    call.doc.insert_field("pageNumber", Value::small_integer(next));
    return call.receiver();
}

// Stores a marker item holding the source object and the page wanted; no page is read or copied
// here. The page defaults to 1 when absent or not readable as an integer. For "newPage" the
// presence of the keyword counts, not its value.
Result<Value> doc_insert_page(DocCall& call)
{
    if (!call.cx.has_args())
        return TanvoError("pdf_doc->insertPage requires a pdf_read object");
    ValueMap fields;
    fields.emplace("pdf", *call.cx.arg(0));
    fields.emplace("page", Value::small_integer(integer_or(call.cx.param({ "number", "page" }, 1), 1)));
    fields.emplace("newPage", Value::boolean(call.cx.keyword({ "newpage", "new_page" }) != nullptr));
    pdf_push_item(call.doc, pdf_marker_object("pdf_inserted_page", std::move(fields)));
    return call.receiver();
}

Result<Value> doc_set_page_number(DocCall& call)
{
    call.doc.insert_field("pageNumber", Value::small_integer(integer_or(call.cx.param({ "page" }), 1)));
    return call.receiver();
}

Result<Value> doc_get_page_number(DocCall& call) { return field_or(call.doc, "pageNumber", Value::small_integer(1)); }

// A document built by doc_object carries its own size. The fallback serves objects without that
// field and equals the "a4" row of the page size table, so the two should change together.
Result<Value> doc_get_size(DocCall& call)
{
    if (auto size = call.doc.get_field("size"))
        return std::move(*size);
    return staticarray({ Value::decimal(595.0), Value::decimal(842.0) });
}

// The fallback is four equal margins of 72, the same as doc_margins gives when no margin is
// passed.
Result<Value> doc_get_margins(DocCall& call)
{
    if (auto margins = call.doc.get_field("margins"))
        return std::move(*margins);
    return staticarray(ValueList(4, Value::decimal(72.0)));
}

Result<Value> doc_get_color(DocCall& call) { return field_or(call.doc, "color", Value::string("#000000")); }
Result<Value> doc_get_headers(DocCall& call) { return field_or(call.doc, "headers", Value::map()); }
Result<Value> doc_vertical_position(DocCall&) { return Value::decimal(72.0); }

// The type name is compared inside the callback, so the view of it is not kept after the callback
// returns.
bool is_color_object(Value const& value)
{
    return value.is(ValueKind::Object)
        && value.object().with_type_name([](std::string_view type) { return names::normalized_eq(type, "pdf_color"); });
}

// Tries the "color" keyword, then the positional argument at index 1, and only then the "value"
// parameter. The first one found decides. A pdf_color object is unwrapped to its "value" field,
// because rendering the object itself would not be the same as reading its colour; anything else
// is rendered as text. Black is the answer when nothing was given or the colour object has no
// value.
std::string pdf_color_arg(CallContext& cx)
{
    Value const* color = cx.keyword("color");
    if (!color)
        color = cx.positional(1);
    if (color && is_color_object(*color)) {
        auto value = color->object().get_field("value");
        return value ? render(*value) : std::string("#000000");
    }
    if (color)
        return render(*color);
    if (Value const* value = cx.param({ "value" }))
        return render(*value);
    return "#000000";
}

// The colour is reduced to text before it is stored, so doc_get_color returns a string even when a
// pdf_color object was passed.
Result<Value> doc_set_color(DocCall& call)
{
    call.doc.insert_field("color", Value::string(pdf_color_arg(call.cx)));
    return call.receiver();
}

// The argument is stored as given, with no check that it is a pdf_font. Code that reads "font" has
// to allow for other kinds.
Result<Value> doc_set_font(DocCall& call)
{
    if (!call.cx.has_args())
        return TanvoError("pdf_doc->setFont requires a font");
    call.doc.insert_field("font", *call.cx.arg(0));
    return call.receiver();
}

// An absent or unreadable width becomes 1.0, the same value a new document starts with.
Result<Value> doc_set_line_width(DocCall& call)
{
    call.doc.insert_field("lineWidth", Value::decimal(decimal_or(call.cx.param({ "width" }), 1.0)));
    return call.receiver();
}

// An absent text is an error, while an empty one is accepted, since `rendered` returns nothing
// only for a missing argument. The full argument list goes along so that the position and font
// keywords can be picked out of it.
Result<Value> doc_draw_text(DocCall& call)
{
    auto text = rendered(call.cx.param({ "text" }));
    if (!text)
        return TanvoError("pdf_doc->drawText requires text");
    pdf_push_item(call.doc, pdf_positioned_text_object(std::move(*text), call.cx.args()));
    return call.receiver();
}

// A chapter is stored as a plain string, so its content is flattened to text at this point. With
// number 3 and the content "Intro" the item reads "3. Intro".
Result<Value> doc_add_chapter(DocCall& call)
{
    Value content = call.cx.has_args() ? *call.cx.arg(0) : Value::string("");
    std::optional<i128> number;
    if (Value const* given = call.cx.keyword("number"))
        number = as_integer(*given);
    std::string text = pdf_content_text(content);
    // A number that does not read as an integer leaves the text without a prefix. The "hidenumber"
    // keyword suppresses the prefix by being present; its value is not read.
    if (number && !call.cx.keyword("hidenumber")) {
        std::string line;
        append_i128(line, *number);
        line += ". ";
        line += text;
        text = std::move(line);
    }
    pdf_push_item(call.doc, Value::string(std::move(text)));
    return call.receiver();
}

// Serves every drawing name in the table. The normalized call name becomes the operation, so
// `move_to` and `moveto` are stored as different strings, and whatever reads "op" has to accept
// both spellings.
Result<Value> doc_drawing(DocCall& call)
{
    pdf_push_item(call.doc, pdf_drawing_object(std::string(call.cx.normalized_name()), call.cx.args()));
    return call.receiver();
}

// A missing or non-array "items" counts as zero. One item reads "pdf_doc(1 item)", and other
// counts take the plural, zero included.
Result<Value> doc_as_string(DocCall& call)
{
    auto items = call.doc.get_field("items");
    size_t count = items && items->is(ValueKind::Array) ? items->array_size() : 0;
    return Value::string(fmt::format("pdf_doc({} item{})", count, count == 1 ? "" : "s"));
}

// Stored bytes win over a fresh rendering. A new document holds empty bytes, so it is rendered on
// each call; once doc_close has stored its output, that output is returned, and items added
// afterwards do not show in it.
Result<Value> doc_as_bytes(DocCall& call)
{
    std::string stored = image_bytes_from_object_field(call.doc);
    if (!stored.empty())
        return Value::bytes(std::move(stored));
    return Value::bytes(TRY(write_pdf_doc(call.doc)));
}

// The order matters here. Rendering comes first, so a document that cannot be rendered is not
// marked closed. The flag and the bytes are stored next, before the file is written, so when only
// the file write fails the call returns an error but the object already holds its output.
Result<Value> doc_close(DocCall& call)
{
    std::string bytes = TRY(write_pdf_doc(call.doc));
    call.doc.insert_field("closed", Value::boolean(true));
    call.doc.insert_field("bytes", Value::bytes(bytes));
    auto file = call.doc.get_field("file");
    // A document created without a "file" keyword holds null here. Closing it succeeds with the
    // result kept only in "bytes".
    if (!file || !file->is(ValueKind::String))
        return Value::boolean(true);
    TRY(write_sandboxed_file(file->text(), bytes, "pdf_doc->close failed for"));
    return Value::boolean(true);
}

// Pairs a normalized member name with the kind recorded for the form field it creates.
struct FieldKind {
    std::string_view member;
    std::string_view kind;
};

// Searched from front to back, so the order is free and the two spellings of a member can sit side
// by side.
constexpr FieldKind FIELD_KINDS[] = {
    { "addtextfield", "Text" }, { "add_text_field", "Text" },
    { "addpasswordfield", "Password" }, { "add_password_field", "Password" },
    { "addtextarea", "TextArea" }, { "add_text_area", "TextArea" },
    { "addcheckbox", "Checkbox" }, { "add_check_box", "Checkbox" },
    { "addradiogroup", "RadioGroup" }, { "add_radio_group", "RadioGroup" },
    { "addradiobutton", "RadioButton" }, { "add_radio_button", "RadioButton" },
    { "addcombobox", "Combobox" }, { "add_combo_box", "Combobox" },
    { "addselectlist", "List" }, { "add_select_list", "List" },
    { "addhiddenfield", "Hidden" }, { "add_hidden_field", "Hidden" },
    { "addsubmitbutton", "SubmitButton" }, { "add_submit_button", "SubmitButton" },
    { "addresetbutton", "ResetButton" }, { "add_reset_button", "ResetButton" },
};

// The search result is used without an end check. That holds because every row of DOC_MEMBERS that
// points here has its name in FIELD_KINDS; a new field method must be added to both tables, under
// both spellings.
Result<Value> doc_add_field(DocCall& call)
{
    auto it = std::ranges::find(FIELD_KINDS, call.cx.normalized_name(), &FieldKind::member);
    pdf_doc_add_field(call.doc, call.cx, it->kind);
    return call.receiver();
}

struct DocRow {
    std::string_view name;
    DocMember fn;
};

// Names are in their normalized form and in byte order. The underscore sorts before the lowercase
// letters, so `add_page` stands well ahead of `addpage`. A new member needs a row for each
// spelling, each at its own sorted place.
constexpr DocRow DOC_MEMBERS[] = {
    { "add", doc_add },
    { "add_chapter", doc_add_chapter },
    { "add_check_box", doc_add_field },
    { "add_combo_box", doc_add_field },
    { "add_hidden_field", doc_add_field },
    { "add_page", doc_add_page },
    { "add_password_field", doc_add_field },
    { "add_radio_button", doc_add_field },
    { "add_radio_group", doc_add_field },
    { "add_reset_button", doc_add_field },
    { "add_select_list", doc_add_field },
    { "add_submit_button", doc_add_field },
    { "add_text_area", doc_add_field },
    { "add_text_field", doc_add_field },
    { "addchapter", doc_add_chapter },
    { "addcheckbox", doc_add_field },
    { "addcombobox", doc_add_field },
    { "addhiddenfield", doc_add_field },
    { "addpage", doc_add_page },
    { "addpasswordfield", doc_add_field },
    { "addradiobutton", doc_add_field },
    { "addradiogroup", doc_add_field },
    { "addresetbutton", doc_add_field },
    { "addselectlist", doc_add_field },
    { "addsubmitbutton", doc_add_field },
    { "addtextarea", doc_add_field },
    { "addtextfield", doc_add_field },
    { "arc", doc_drawing },
    { "as_bytes", doc_as_bytes },
    { "as_string", doc_as_string },
    { "asbytes", doc_as_bytes },
    { "asstring", doc_as_string },
    { "bytes", doc_as_bytes },
    { "circle", doc_drawing },
    { "close", doc_close },
    { "curve_to", doc_drawing },
    { "curveto", doc_drawing },
    { "draw_text", doc_draw_text },
    { "drawtext", doc_draw_text },
    { "get_color", doc_get_color },
    { "get_headers", doc_get_headers },
    { "get_margins", doc_get_margins },
    { "get_page_number", doc_get_page_number },
    { "get_size", doc_get_size },
    { "get_vertical_position", doc_vertical_position },
    { "getcolor", doc_get_color },
    { "getheaders", doc_get_headers },
    { "getmargins", doc_get_margins },
    { "getpagenumber", doc_get_page_number },
    { "getsize", doc_get_size },
    { "getverticalposition", doc_vertical_position },
    { "insert_page", doc_insert_page },
    { "insertpage", doc_insert_page },
    { "line", doc_drawing },
    { "line_to", doc_drawing },
    { "lineto", doc_drawing },
    { "move_to", doc_drawing },
    { "moveto", doc_drawing },
    { "rect", doc_drawing },
    { "rectangle", doc_drawing },
    { "set_color", doc_set_color },
    { "set_font", doc_set_font },
    { "set_line_width", doc_set_line_width },
    { "set_page_number", doc_set_page_number },
    { "setcolor", doc_set_color },
    { "setfont", doc_set_font },
    { "setlinewidth", doc_set_line_width },
    { "setpagenumber", doc_set_page_number },
    { "type", doc_type },
};
// Out of order, the binary search could miss a member that is listed, and the call would be
// declined as unknown. This turns such a slip into a build error.
static_assert(sorted_rows(DOC_MEMBERS));

// ==== pdf_font ====

struct FontCall {
    // Like DocCall, this only borrows the call and the font and must not outlive them.
    CallContext& cx;
    ObjectValue const& font;

    Value receiver() const { return Value::object(font); }
    // Shared by the setters: stores one field on the font and returns the font for chaining. It
    // can be const because it changes the referenced object, not the FontCall.
    Result<Value> set(std::string_view field, Value value) const
    {
        font.insert_field(std::string(field), std::move(value));
        return receiver();
    }
};

using FontMember = Result<Value> (*)(FontCall&);

Result<Value> font_type(FontCall&) { return Value::string("pdf_font"); }
// The fallbacks in these readers repeat the defaults font_object writes, so they matter only for a
// font that lacks the field. Change both places together.
Result<Value> font_face(FontCall& call) { return field_or(call.font, "face", Value::string("Helvetica")); }
Result<Value> font_size(FontCall& call) { return field_or(call.font, "size", Value::small_integer(12)); }
Result<Value> font_color(FontCall& call) { return field_or(call.font, "color", Value::string("#000000")); }
Result<Value> font_encoding(FontCall& call) { return field_or(call.font, "encoding", Value::string("CP1252")); }

Result<Value> font_encodings(FontCall&) { return Value::array({ Value::string("CP1252"), Value::string("UTF-8") }); }

// Judged by the "file" field alone: it must be present, neither void nor null, and not render to
// an empty string. The file is not opened, so its format is not examined.
Result<Value> font_is_true_type(FontCall& call)
{
    auto file = call.font.get_field("file");
    return Value::boolean(file && !file->is_void_or_null() && !render(*file).empty());
}

// An estimate that takes each character as half the font size wide, with no glyph widths involved.
// Five characters at size 12 give 12 * 5 * 0.5 = 30. A missing or unreadable size counts as 12,
// and no text gives 0.
Result<Value> font_text_width(FontCall& call)
{
    std::string text = rendered_or(call.cx.param({ "text" }), "");
    auto size = call.font.get_field("size");
    double points = size ? as_decimal(*size).value_or(12.0) : 12.0;
    size_t characters = 0;
    // Advances by whole UTF-8 sequences, so characters are counted rather than bytes: "é" takes
    // two bytes but adds one.
    for (size_t i = 0; i < text.size(); i += decode_utf8(text, i).length)
        ++characters;
    return Value::decimal(points * double(characters) * 0.5);
}

Result<Value> font_set_face(FontCall& call) { return call.set("face", Value::string(rendered_or(call.cx.param({ "face" }), ""))); }
// An absent or unreadable size sets 12, the default of a new font. The text setters around this
// one store an empty string when their argument is absent.
Result<Value> font_set_size(FontCall& call) { return call.set("size", Value::small_integer(integer_or(call.cx.param({ "size" }), 12))); }
Result<Value> font_set_color(FontCall& call) { return call.set("color", Value::string(rendered_or(call.cx.param({ "color" }), ""))); }

Result<Value> font_set_encoding(FontCall& call)
{
    return call.set("encoding", Value::string(rendered_or(call.cx.param({ "encoding" }), "")));
}

// A bare call such as `setBold` switches the style on; with arguments, the truth of the first one
// decides.
Value flag_arg(CallContext& cx) { return Value::boolean(!cx.has_args() || cx.arg(0)->is_truthy()); }
Result<Value> font_set_bold(FontCall& call) { return call.set("bold", flag_arg(call.cx)); }
Result<Value> font_set_italic(FontCall& call) { return call.set("italic", flag_arg(call.cx)); }
Result<Value> font_set_underline(FontCall& call) { return call.set("underline", flag_arg(call.cx)); }

struct FontRow {
    std::string_view name;
    FontMember fn;
};

// Several names share a handler: the full font name and ps font name rows answer with the stored
// face. The order rules are those of DOC_MEMBERS.
constexpr FontRow FONT_MEMBERS[] = {
    { "color", font_color },
    { "encoding", font_encoding },
    { "face", font_face },
    { "get_color", font_color },
    { "get_encoding", font_encoding },
    { "get_face", font_face },
    { "get_full_font_name", font_face },
    { "get_ps_font_name", font_face },
    { "get_size", font_size },
    { "get_supported_encodings", font_encodings },
    { "getcolor", font_color },
    { "getencoding", font_encoding },
    { "getface", font_face },
    { "getfullfontname", font_face },
    { "getpsfontname", font_face },
    { "getsize", font_size },
    { "getsupportedencodings", font_encodings },
    { "is_true_type", font_is_true_type },
    { "istruetype", font_is_true_type },
    { "set_bold", font_set_bold },
    { "set_color", font_set_color },
    { "set_encoding", font_set_encoding },
    { "set_face", font_set_face },
    { "set_italic", font_set_italic },
    { "set_size", font_set_size },
    { "set_underline", font_set_underline },
    { "setbold", font_set_bold },
    { "setcolor", font_set_color },
    { "setencoding", font_set_encoding },
    { "setface", font_set_face },
    { "setitalic", font_set_italic },
    { "setsize", font_set_size },
    { "setunderline", font_set_underline },
    { "size", font_size },
    { "text_width", font_text_width },
    { "textwidth", font_text_width },
    { "type", font_type },
};
static_assert(sorted_rows(FONT_MEMBERS));

// ==== Content elements ====

Result<Value> list_add(CallContext& cx, ObjectValue const& list)
{
    // Guards the direct index below. The value is moved out of the argument list, so nothing may
    // read that argument afterwards.
    if (!cx.has_args())
        return TanvoError("pdf_list->add requires content");
    pdf_push_item(list, std::move(cx.owned_args()[0].value));
    return Value::object(list);
}

// Builds a cell marker and appends it to "cells", the list pdf_table_object creates empty. Column
// and row come from their keywords or from indexes 1 and 2, after the content at index 0, and
// default to 0. Spans come only from keywords, are stored as given and default to 1. The position
// is not compared with the table's own row and column counts.
Result<Value> table_add(CallContext& cx, ObjectValue const& table)
{
    if (!cx.has_args())
        return TanvoError("pdf_table->add requires content");
    ValueMap fields;
    fields.emplace("content", *cx.arg(0));
    fields.emplace("col", Value::small_integer(integer_or(cx.param({ "col", "column" }, 1), 0)));
    fields.emplace("row", Value::small_integer(integer_or(cx.param({ "row" }, 2), 0)));
    Value const* colspan = cx.keyword({ "colspan", "col_span" });
    Value const* rowspan = cx.keyword({ "rowspan", "row_span" });
    fields.emplace("colspan", colspan ? *colspan : Value::small_integer(1));
    fields.emplace("rowspan", rowspan ? *rowspan : Value::small_integer(1));
    pdf_push_item(table, pdf_marker_object("pdf_table_cell", std::move(fields)), "cells");
    return Value::object(table);
}

}

// An empty optional means the name is not a document member and lets the caller look elsewhere. An
// error raised by a known member comes back inside the optional, so the two cases must be kept
// apart.
std::optional<Result<Value>> call_pdf_doc_member(CallContext& cx, ObjectValue const& doc)
{
    auto const* row = find_row(DOC_MEMBERS, cx.normalized_name());
    if (!row)
        return std::nullopt;
    DocCall call { cx, doc };
    return row->fn(call);
}

std::optional<Result<Value>> call_pdf_font_member(CallContext& cx, ObjectValue const& font)
{
    auto const* row = find_row(FONT_MEMBERS, cx.normalized_name());
    if (!row)
        return std::nullopt;
    FontCall call { cx, font };
    return row->fn(call);
}

// Names shared by all content elements are answered first, then `add` for lists and tables, then
// the readers only tables have. The type is expected in normalized form, with or without the
// underscore, as call_member passes it.
std::optional<Result<Value>> call_pdf_content_member(CallContext& cx, ObjectValue const& element, std::string_view type)
{
    std::string_view name = cx.normalized_name();
    bool list = type == "pdf_list" || type == "pdflist";
    bool table = type == "pdf_table" || type == "pdftable";
    if (name == "type")
        return Result<Value>(Value::string(element.type_name()));
    // "text" is preferred and "value" is the second choice, whichever of the two names was called.
    // Barcodes and colours keep their content under "value", so `text` works on them too; an
    // element with neither field gives null.
    if (name == "text" || name == "value") {
        if (auto text = element.get_field("text"))
            return Result<Value>(std::move(*text));
        return Result<Value>(element.get_field("value").value_or(Value::null()));
    }
    if (name == "asstring" || name == "as_string")
        return Result<Value>(Value::string(pdf_content_text(Value::object(element))));
    if (name == "add" && list)
        return list_add(cx, element);
    if (name == "add" && table)
        return table_add(cx, element);
    // From here on the names belong to tables alone, so other elements decline them instead of
    // answering with a zero that means nothing for them.
    if (!table)
        return std::nullopt;
    if (name == "getrowcount" || name == "get_row_count")
        return Result<Value>(field_or(element, "rows", Value::small_integer(0)));
    if (name == "getcolumncount" || name == "get_column_count")
        return Result<Value>(field_or(element, "columns", Value::small_integer(0)));
    if (name == "getabswidth" || name == "get_abs_width")
        return Result<Value>(field_or(element, "absWidth", Value::decimal(0.0)));
    return std::nullopt;
}

namespace {

// Marker items such as pdf_drawing or pdf_form_field are not listed, so member calls on them are
// declined here.
bool is_content_type(std::string_view type)
{
    constexpr std::string_view TYPES[] = { "pdf_text", "pdftext", "pdf_list", "pdflist", "pdf_table", "pdftable",
        "pdf_image", "pdfimage", "pdf_barcode", "pdfbarcode", "pdf_color", "pdfcolor" };
    return std::ranges::find(TYPES, type) != std::end(TYPES);
}

}

// Picks the member table from the receiver's normalized type name, accepting each type with and
// without the underscore. The local `type` string outlives the view handed to the content members.
// A receiver of another type gives an empty optional, as does a name its own table lacks.
std::optional<Result<Value>> call_member(Runtime& rt, ObjectValue const& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    std::string type = names::normalize(receiver.type_name());
    CallContext cx(rt, name, name, args, block);
    if (type == "pdf_doc" || type == "pdfdoc")
        return call_pdf_doc_member(cx, receiver);
    if (type == "pdf_read" || type == "pdfread")
        return call_pdf_read_member(cx, receiver);
    if (type == "pdf_font" || type == "pdffont")
        return call_pdf_font_member(cx, receiver);
    if (is_content_type(type))
        return call_pdf_content_member(cx, receiver, type);
    return std::nullopt;
}

}
