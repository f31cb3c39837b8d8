// The XML tokenizer and parser over fuzz bytes, then the writer. A document that parses writes
// back to text that parses again, and from then on writing and reading are stable. The trees
// are cycles of strong links, which the cycle collector takes at the end of each run, as it
// would between a script's statements; the leak check sees only real leaks.
#include "cycles.h"
#include "runtime/xml/nodes.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;
using namespace tanvo::runtime::xml;

namespace {

// Parses and writes; a document that parses must write.
std::optional<std::string> round(std::string_view text)
{
    auto parsed = parse_xml_document(text);
    if (parsed.is_error())
        return std::nullopt;
    Value document = parsed.release_value();
    auto written = render_xml_node(document);
    if (written.is_error())
        std::abort();
    return written.release_value();
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    // Declared first, so it collects after every tree of this run is dropped.
    tanvo::cycles::CollectAtEnd collect_at_end;
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto first = round(input);
    if (!first)
        return 0;
    // Attribute blanks are normalised on reading, so the first text may still change once.
    auto second = round(*first);
    if (!second)
        std::abort();
    auto third = round(*second);
    if (!third || *third != *second)
        std::abort();
    return 0;
}
