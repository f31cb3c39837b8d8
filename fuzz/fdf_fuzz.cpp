// The FDF importer over fuzz bytes, then the export of what it found. Imported values are
// texts, and an export of plain names and values imports back to the same fields.
#include "runtime/media/pdf_internal.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tanvo;
using namespace tanvo::runtime::pdf;

namespace {

Value reader() { return Value::object(ObjectValue::make("pdf_read")); }

// Names and values that the export writes and the importer reads back unchanged.
bool plain(std::string_view text)
{
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\' || c == '\n' || c == '\r' || c == '=' || c == '/')
            return false;
    }
    return true;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    Value first = reader();
    pdf_import_fdf_bytes(first.object(), std::string_view(reinterpret_cast<char const*>(data), size));
    auto fields = first.object().get_field("fields");
    if (!fields)
        return 0;
    bool all_plain = true;
    for (auto const& [name, value] : fields->map_entries()) {
        if (!value.is(ValueKind::String))
            std::abort();
        all_plain = all_plain && plain(name) && plain(value.text()) && !name.empty();
    }
    std::string exported = pdf_export_fdf_bytes(first.object());
    Value second = reader();
    pdf_import_fdf_bytes(second.object(), exported);
    if (all_plain && render(second.object().get_field("fields").value_or(Value::map())) != render(*fields))
        std::abort();
    return 0;
}
