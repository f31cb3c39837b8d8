// The PDF reader over fuzz bytes: loading, the page count, the information entries and the box
// of the first, second and a page past the end. Bytes that load once load every time.
#include "runtime/media/pdf_qpdf.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tanvo::runtime::pdf;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 262144)
        return 0;
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto facts = read_pdf_facts(input);
    if (facts.is_error())
        return 0;
    if (facts.value().page_count < 0)
        std::abort();
    for (uint64_t page : { uint64_t(1), uint64_t(2), uint64_t(4294967295) }) {
        auto box = read_page_box(input, page);
        if (box.is_error())
            std::abort();
        if (!box.value() && facts.value().page_count != 0)
            std::abort();
    }
    return 0;
}
