// The XML tokenizer and parser over fuzz bytes, then the writer. A document that parses writes
// back to text that parses again, and from then on writing and reading are stable. The trees
// are cycles of strong links; each is cut before it is dropped, so the leak check sees only
// real leaks.
#include "runtime/xml/nodes.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime::xml;

namespace {

void release_tree(Value const& root)
{
    std::vector<Value> pending { root };
    std::vector<ObjectValue> objects;
    std::unordered_set<void const*> seen;
    while (!pending.empty()) {
        Value value = std::move(pending.back());
        pending.pop_back();
        if (value.is(ValueKind::Array)) {
            for (auto const& item : value.array_items())
                pending.push_back(item);
        } else if (value.is(ValueKind::Object) && seen.insert(value.object().identity()).second) {
            for (auto& [name, field] : value.object().field_pairs())
                pending.push_back(std::move(field));
            objects.push_back(value.object());
        }
    }
    for (auto const& object : objects)
        object.clear_fields();
}

// Parses and writes; a document that parses must write.
std::optional<std::string> round(std::string_view text)
{
    auto parsed = parse_xml_document(text);
    if (parsed.is_error())
        return std::nullopt;
    Value document = parsed.release_value();
    auto written = render_xml_node(document);
    release_tree(document);
    if (written.is_error())
        std::abort();
    return written.release_value();
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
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
