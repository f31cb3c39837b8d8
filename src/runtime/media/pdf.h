// The PDF module's entries: its link in the global router's chain, the member calls on PDF
// objects, and the writer, which the tests and the fuzz targets call directly.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::runtime::pdf {

bool global_serves(std::string_view normalised);
// Declines every name it does not list.
std::optional<Result<Value>> call_global(CallContext&);

// For a receiver whose type name begins with "pdf"; declines the types and names it does not
// serve.
std::optional<Result<Value>> call_member(Runtime&, ObjectValue const& receiver, std::string_view normalised,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

// The bytes of the PDF file for a pdf_doc object; only reads it.
Result<std::string> write_pdf_doc(ObjectValue const& doc);
// The plain text an item shows as in a written document.
std::string pdf_content_text(Value const&);

}
