// What the PDF files share among themselves: argument readers, object builders, form fields.
#pragma once

#include "runtime/media/pdf.h"
#include "value.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tanvo::runtime::pdf {

using Names = std::initializer_list<std::string_view>;

std::optional<std::string> rendered(Value const*);
std::string rendered_or(Value const*, std::string_view fallback);
// An integer reading of the value, or the fallback.
i128 integer_or(Value const*, i128 fallback);
double decimal_or(Value const*, double fallback);

Value staticarray(ValueList items);
Value pdf_marker_object(std::string type_name, ValueMap fields);
// The keyword arguments whose names are allowed, under their names.
ValueMap pdf_named_fields(EvaluatedArgs, Names allowed);

Value pdf_text_object(EvaluatedArgs);
Value pdf_list_object(EvaluatedArgs);
Value pdf_table_object(EvaluatedArgs);
Value pdf_image_object(EvaluatedArgs);
Value pdf_barcode_object(EvaluatedArgs);
Value pdf_color_object(EvaluatedArgs);
Value pdf_positioned_text_object(std::string text, EvaluatedArgs);
Value pdf_drawing_object(std::string op, EvaluatedArgs);

// ==== Fields of the objects ====

// A document's encryption settings.
// Passwords go under the value graph's secret prefix, so no serialized document carries them.
inline constexpr std::string_view ENCRYPT_USER_FIELD = "__tanvo_secret_userpassword";
inline constexpr std::string_view ENCRYPT_OWNER_FIELD = "__tanvo_secret_ownerpassword";
inline constexpr std::string_view ENCRYPT_PERMISSIONS_FIELD = "__tanvo_permissions";
inline constexpr std::string_view ENCRYPT_STRONG_FIELD = "__tanvo_encryptstrong";

// Appends to `items` where it lies, so that an unshared list grows without a copy.
void pdf_push_item(ObjectValue const&, Value item, std::string_view list = "items");
std::string image_bytes_from_object_field(ObjectValue const&);
void pdf_set_field(ObjectValue const&, std::string const& name, std::string_view kind, Value value);
void pdf_doc_add_field(ObjectValue const& doc, CallContext&, std::string_view kind);
std::string pdf_export_fdf_bytes(ObjectValue const&);
std::string pdf_escape_literal(std::string_view);
void pdf_import_fdf_bytes(ObjectValue const&, std::string_view data);

// Writes the data to the path through the sandbox, making its parent folders; a failure to
// write reads "<lead> `<path>`: <reason>".
Result<void> write_sandboxed_file(std::string_view path, std::string_view data, std::string_view lead);

// ==== Member tables (each declines the names it does not list) ====

std::optional<Result<Value>> call_pdf_doc_member(CallContext&, ObjectValue const&);
std::optional<Result<Value>> call_pdf_read_member(CallContext&, ObjectValue const&);
std::optional<Result<Value>> call_pdf_font_member(CallContext&, ObjectValue const&);
std::optional<Result<Value>> call_pdf_content_member(CallContext&, ObjectValue const&, std::string_view type);

// pdf_read and pdfread; an error for a missing or unreadable file.
Result<Value> pdf_read_global(CallContext&);

}
