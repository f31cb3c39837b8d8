// The XSLT entry and the own interpreter's instructions: one template rendered as text over the
// own XPath evaluator, the text read back as a document. libxslt is tried first for sheets that
// name the XSLT namespace.
#include "runtime/names.h"
#include "runtime/text/text.h"
#include "runtime/xml/extract.h"
#include "runtime/xml/nodes.h"
#include "runtime/xml/xpath.h"

#include <unordered_map>

namespace tanvo::runtime::xml {

namespace {

// What the interpreter asks of a sheet node several times for each node it renders, found once
// per transform: the sheet does not change while it runs. Each entry holds its node, so no
// address is reused for another while the table lives.
struct NodeFacts {
    Value held;
    bool instruction = false;
    std::string local;
};

using FactTable = std::unordered_map<void const*, NodeFacts>;
// Null while no transform runs on this thread; facts_of then works the answer out afresh on each
// call.
thread_local FactTable* t_facts = nullptr;

// Installs a fresh table for one transform and puts the earlier one back at the end, so a
// transform started within another on the same thread does not disturb the outer table. Copying is
// barred because a copy's destructor would reset the pointer a second time.
class FactsScope {
public:
    FactsScope() : m_previous(std::exchange(t_facts, &m_table)) {}
    ~FactsScope() { t_facts = m_previous; }
    FactsScope(FactsScope const&) = delete;
    FactsScope& operator=(FactsScope const&) = delete;

private:
    FactTable m_table;
    FactTable* m_previous;
};

// The xsl prefix is enough by itself. With another prefix, such as x:if, the node's namespace URI
// decides, and it must equal the known URI or be that URI followed by exactly "/1.0".
bool names_instruction(ObjectValue const& node, std::string const& name)
{
    if (size_t colon = name.find(':'); colon != std::string::npos && std::string_view(name).substr(0, colon) == "xsl")
        return true;
    auto uri = node.get_field("namespaceURI");
    if (!uri)
        return false;
    std::string text = render(*uri);
    std::string_view uri_text = text;
    return uri_text == XSLT_NAMESPACE_URI
        || (uri_text.starts_with(XSLT_NAMESPACE_URI) && uri_text.substr(std::string_view(XSLT_NAMESPACE_URI).size()) == "/1.0");
}

NodeFacts find_facts(ObjectValue const& node)
{
    std::string name = xml_node_name(node);
    NodeFacts facts;
    facts.instruction = names_instruction(node, name);
    facts.local = std::string(xml_local_name(name));
    return facts;
}

// The node's facts, from the transform's table when one is under way.
NodeFacts const& facts_of(ObjectValue const& node, NodeFacts& storage)
{
    if (!t_facts) {
        storage = find_facts(node);
        return storage;
    }
    // One lookup serves both to find and to insert. The facts are worked out only when the entry
    // is new.
    auto [entry, added] = t_facts->try_emplace(node.identity());
    if (added) {
        entry->second = find_facts(node);
        entry->second.held = Value::object(node);
    }
    // This reference survives later insertions, since unordered_map does not move its elements
    // when it grows. In the branch without a table the reference is to the caller's storage and
    // lasts only as long as that does.
    return entry->second;
}

thread_local int t_render_depth = 0;
constexpr int RENDER_DEPTH_LIMIT = 1000;

class RenderDepth {
public:
    RenderDepth() { ++t_render_depth; }
    ~RenderDepth() { --t_render_depth; }
    RenderDepth(RenderDepth const&) = delete;
    RenderDepth& operator=(RenderDepth const&) = delete;
    // The constructor has already counted the present level, so level 1000 still renders and level
    // 1001 is refused.
    bool too_deep() const { return t_render_depth > RENDER_DEPTH_LIMIT; }
};

ValueList children_of(ObjectValue const& node)
{
    return xml_object_array_field(node, "children").value_or(ValueList {});
}

std::string attribute_or(ObjectValue const& node, std::string_view name, std::string_view fallback)
{
    return xml_attribute_value(node, name).value_or(std::string(fallback));
}

bool is_instruction_named(ObjectValue const& node, std::string_view local)
{
    return xslt_local_name(node) == local && is_xslt_instruction(node);
}

bool is_binding(ObjectValue const& node)
{
    if (!is_xslt_instruction(node))
        return false;
    std::string local = xslt_local_name(node);
    return local == "param" || local == "variable";
}

// Bindings are handled by the first pass of render_children_into and sort is read by for_each;
// rendering them again would put their content into the output.
bool renders_nothing_here(ObjectValue const& node)
{
    if (!is_xslt_instruction(node))
        return false;
    std::string local = xslt_local_name(node);
    return local == "sort" || local == "param" || local == "variable" || local == "attribute";
}

Result<void> bind_variable(Value const& context, ObjectValue const& child, ValueMap& variables)
{
    auto name = xml_attribute_value(child, "name");
    // A binding without a name is skipped silently and does not fail the transform.
    if (!name || name->empty())
        return {};
    // A param keeps a value already in scope, so variables passed to the transform override its
    // default. A variable has no such test and replaces the earlier value.
    if (xslt_local_name(child) == "param" && variables.contains(*name))
        return {};
    std::string value;
    // A select attribute takes precedence over the binding's content. Content is rendered to a
    // string, so the variable holds markup text and no nodes.
    if (auto select = xml_attribute_value(child, "select"))
        value = xml_xpath_string_value_with_vars(context, *select, variables);
    else
        value = TRY(render_xslt_children(context, Value::object(child), variables));
    // Stored under both spellings because the XPath lookup tries the exact name and then the
    // normalized one. The copying insert must come before the one that moves value away.
    variables.insert_or_assign(names::normalize(*name), Value::string(value));
    variables.insert_or_assign(*name, Value::string(std::move(value)));
    return {};
}

Result<void> render_children_into(std::string& out, Value const& context, ObjectValue const& element,
    ValueMap const& variables)
{
    RenderDepth depth;
    if (depth.too_deep())
        return TanvoError("xml_node->transform sheet nests too deeply");
    ValueList children = children_of(element);
    // A copy of the map only for an element that binds something: the bindings are its own.
    std::optional<ValueMap> own;
    // Bindings are made in a pass of their own before anything is rendered, so a variable is
    // visible even to siblings that stand before it. Among themselves they run in document order,
    // and a later one can use an earlier one.
    for (auto const& child : children) {
        if (!child.is(ValueKind::Object) || !is_binding(child.object()))
            continue;
        if (!own)
            own = variables;
        TRY(bind_variable(context, child.object(), *own));
    }
    // Nested elements receive this map as const and copy it before binding, so their variables do
    // not leak back out here.
    ValueMap const& scope = own ? *own : variables;
    for (auto const& child : children) {
        if (!child.is(ValueKind::Object) || renders_nothing_here(child.object()))
            continue;
        out += TRY(render_xslt_node(context, child, scope));
    }
    return {};
}

Result<std::string> children_text(Value const& context, ObjectValue const& element, ValueMap const& variables)
{
    std::string out;
    TRY(render_children_into(out, context, element, variables));
    return out;
}

ValueList selected_nodes(Value const& context, ObjectValue const& instruction)
{
    ValueList selection = xml_extract(context, attribute_or(instruction, "select", ""));
    // Items that are not objects are dropped because each remaining one becomes the context node
    // for the loop body.
    std::erase_if(selection, [](Value const& value) { return !value.is(ValueKind::Object); });
    return selection;
}

Result<std::string> for_each(Value const& context, ObjectValue const& instruction, ValueMap const& variables)
{
    std::optional<ObjectValue> sort;
    // Only the first sort child counts; the search stops there, and any further ones have no
    // effect.
    for (auto const& child : children_of(instruction)) {
        if (child.is(ValueKind::Object) && is_instruction_named(child.object(), "sort")) {
            sort = child.object();
            break;
        }
    }
    ValueList nodes = selected_nodes(context, instruction);
    if (sort)
        sort_xslt_selection(nodes, *sort, variables);
    std::string out;
    // Each node renders the same body with itself as context. Bindings in the body are made anew
    // from the outer variables each time, so nothing carries over from one round to the next.
    for (auto const& node : nodes)
        TRY(render_children_into(out, node, instruction, variables));
    return out;
}

// Nodes are written as markup, while other values are escaped as text, because the finished output
// is parsed as XML again and a bare "<" in a value would be read as a tag.
Result<std::string> write_selection(Value const& context, std::string_view select)
{
    std::string out;
    for (auto const& item : xml_extract(context, select)) {
        if (item.is(ValueKind::Object))
            TRY(render_xml_node_into(out, item));
        else
            out += text::escape_xml(render(item));
    }
    return out;
}

Result<std::string> copy(Value const& context, ObjectValue const& instruction, ValueMap const& variables)
{
    std::string content = TRY(children_text(context, instruction, variables));
    // With no content to wrap, the context node is written out whole. Otherwise an element with
    // the context's name is put around the content, so content "hi" on a node named b gives a b
    // element holding "hi".
    if (content.empty())
        return render_xml_node(context);
    std::string name = xml_node_name(context);
    return "<" + name + ">" + content + "</" + name + ">";
}

Result<std::string> instruction(Value const& context, ObjectValue const& node, ValueMap const& variables)
{
    std::string local = xslt_local_name(node);
    if (local == "if") {
        if (!xml_xpath_truthy(context, attribute_or(node, "test", ""), variables))
            return std::string();
        return children_text(context, node, variables);
    }
    if (local == "choose")
        return render_xslt_choose(context, Value::object(node), variables);
    if (local == "value-of")
        return text::escape_xml(xml_xpath_string_value_with_vars(context, attribute_or(node, "select", ""), variables));
    if (local == "text")
        return xml_text_content(Value::object(node));
    if (local == "for-each")
        return for_each(context, node, variables);
    if (local == "copy-of")
        return write_selection(context, attribute_or(node, "select", ""));
    // No templates are matched here: the selection is written out as it stands, and without a
    // select attribute that is the context's child nodes.
    if (local == "apply-templates")
        return write_selection(context, attribute_or(node, "select", "node()"));
    if (local == "copy")
        return copy(context, node, variables);
    if (local == "element") {
        std::string name = attribute_or(node, "name", "element");
        return "<" + name + ">" + TRY(children_text(context, node, variables)) + "</" + name + ">";
    }
    if (local == "comment")
        return "<!--" + TRY(children_text(context, node, variables)) + "-->";
    if (local == "processing-instruction")
        return "<?" + attribute_or(node, "name", "") + " " + TRY(children_text(context, node, variables)) + "?>";
    // These are mere containers when met inside a sheet, so they add no markup of their own.
    if (local == "template" || local == "transform" || local == "stylesheet")
        return children_text(context, node, variables);
    // An instruction with a name not handled above is rendered like an ordinary element.
    return render_literal_xslt_element(context, Value::object(node), variables);
}

// A plain text search, made before the sheet is parsed. It decides only whether libxslt is tried;
// the own interpreter takes sheets that fail this test.
bool names_xslt(std::string_view sheet)
{
    return sheet.find(XSLT_NAMESPACE_URI) != std::string_view::npos || sheet.find("xmlns:xsl=") != std::string_view::npos;
}

// The text is attached as a node and is not parsed, so output that is not well-formed XML can
// still be returned as a document.
Value text_result(std::string_view text)
{
    Value document = xml_document_value("result", std::nullopt);
    if (auto root = document.object().get_field("documentElement"); root && root->is(ValueKind::Object))
        append_xml_child(root->object(), xml_text_value(std::string(text)));
    return document;
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

bool blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_name(char c)
{
    // Bytes from 0x80 up begin non-ASCII characters in UTF-8 and are let through. The cast is
    // needed because char may be signed, which would make those bytes negative.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// True only for one element with nothing but blanks around it, its tags matched by name: such a
// text reads as that element's document, so it need not be read inside a wrapper first. Anything
// the scan cannot vouch for is false and takes the longer road.
bool is_one_bare_element(std::string_view text)
{
    size_t const n = text.size();
    size_t i = 0;
    while (i < n && blank_char(text[i]))
        ++i;
    // Names of the elements still open, innermost last, as views into text. For an element a that
    // holds only a self-closing b, a is pushed, b is not, and the closing tag of a empties the
    // stack, so the answer is true.
    std::vector<std::string_view> open;
    bool started = false;
    // Moves i just past the next tail, or returns false and leaves i alone when the tail is
    // missing.
    auto skip_past = [&](size_t from, std::string_view tail) {
        size_t end = text.find(tail, from);
        if (end == std::string_view::npos)
            return false;
        i = end + tail.size();
        return true;
    };
    while (i < n) {
        bool inside = !open.empty();
        if (text[i] != '<') {
            if (!inside && !blank_char(text[i]))
                return false;
            ++i;
            continue;
        }
        if (!inside && started)
            return false;  // a second top-level piece
        std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[") || rest.starts_with("<?")) {
            if (!inside)
                return false;
            // The search starts after the opening mark, which is 2, 4 or 9 characters long, so the
            // dashes that open a comment cannot also count as the ones that close it.
            bool skipped = rest[1] == '?' ? skip_past(i + 2, "?>")
                : rest[2] == '-'          ? skip_past(i + 4, "-->")
                                          : skip_past(i + 9, "]]>");
            if (!skipped)
                return false;
            continue;
        }
        if (rest.starts_with("</")) {
            size_t end = text.find('>', i + 2);
            // The inside test also guards the call to open.back() below, which is undefined on an
            // empty vector.
            if (!inside || end == std::string_view::npos)
                return false;
            std::string_view name = text.substr(i + 2, end - i - 2);
            while (!name.empty() && blank_char(name.back()))
                name.remove_suffix(1);
            if (open.back() != name)
                return false;
            open.pop_back();
            i = end + 1;
            continue;
        }
        // Also turns away a document type declaration, since "!" cannot start a name.
        if (rest.size() < 2 || !starts_name(rest[1]))
            return false;
        size_t j = i + 1;
        while (j < n && !blank_char(text[j]) && text[j] != '>' && text[j] != '/')
            ++j;
        std::string_view name = text.substr(i + 1, j - i - 1);
        char quote = 0;
        // Quotes are tracked so that a ">" inside an attribute value does not end the tag.
        for (; j < n; ++j) {
            char c = text[j];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '<') {
                return false;
            } else if (c == '>') {
                break;
            }
        }
        if (j == n)
            return false;
        // A slash just before the ">" marks a self-closing tag, which gets no closing tag and so
        // must not be pushed.
        if (text[j - 1] != '/')
            open.push_back(name);
        started = true;
        i = j + 1;
    }
    // The started flag rules out text that is empty or all blanks, and the empty stack rules out
    // an element left unclosed.
    return started && open.empty();
}

// One element with at most blank text, comments or instructions beside it reads as that document. Anything else (text, or
// several elements, of which the parser would keep only the last) is read inside a "result"
// element, so its markup is kept and its escapes are not escaped again.
Value own_result_document(std::string_view text)
{
    if (is_one_bare_element(text)) {
        // A parse error here is not final: the scan checks less than the parser does, and the text
        // then goes through the wrapper below.
        auto single = parse_xml_document(text);
        if (!single.is_error())
            return single.release_value();
    }
    std::string wrapped = "<result>" + std::string(text) + "</result>";
    auto parsed = parse_xml_document(wrapped);
    if (parsed.is_error())
        return parse_xml_document_or_text_result(text);
    Value document = parsed.release_value();
    auto root = document.object().get_field("documentElement");
    size_t elements = 0;
    bool other = false;
    if (root && root->is(ValueKind::Object)) {
        for (auto const& child : children_of(root->object())) {
            if (!child.is(ValueKind::Object))
                continue;
            ObjectValue object = child.object();
            // Blank text, comments and processing instructions change neither tally, so they do
            // not stop a single element from being read as the document.
            if (is_element(object))
                ++elements;
            else if (is_text_node(object) && !blank(xml_text_content(child)))
                other = true;
            else if (object.type_name_eq_ignore_ascii_case("xml_cdataSection"))
                other = true;
        }
    }
    // A comment followed by one element fails the scan above but has a tally of one element and
    // nothing else, so it is parsed without the wrapper. Two elements, or text beside one, keep
    // the "result" document.
    if (elements == 1 && !other) {
        auto single = parse_xml_document(text);
        if (!single.is_error())
            return single.release_value();
    }
    return document;
}

}

// Returned by value because, without a table, the facts live in the local storage and a reference
// would dangle.
std::string xslt_local_name(ObjectValue const& node)
{
    NodeFacts storage;
    return facts_of(node, storage).local;
}

bool is_xslt_instruction(ObjectValue const& node)
{
    NodeFacts storage;
    return facts_of(node, storage).instruction;
}

Result<std::string> render_xslt_children(Value const& context, Value const& element, ValueMap const& variables)
{
    if (!element.is(ValueKind::Object))
        return std::string();
    return children_text(context, element.object(), variables);
}

// The dispatch point of the interpreter: text and other non-element nodes are written directly,
// plain elements go out as literals with their content rendered, and instructions are carried out.
// Instructions come back here through render_children_into, whose depth guard bounds the
// recursion.
Result<std::string> render_xslt_node(Value const& context, Value const& node, ValueMap const& variables)
{
    if (!node.is(ValueKind::Object))
        return std::string();
    ObjectValue object = node.object();
    if (is_text_node(object)) {
        auto value = object.get_field("nodeValue");
        // Parsing the sheet has already turned its entities into characters, so they are escaped
        // again before the output is parsed.
        return text::escape_xml(value ? render(*value) : std::string());
    }
    if (!is_element(object))
        return render_xml_node(node);
    if (!is_xslt_instruction(object))
        return render_literal_xslt_element(context, node, variables);
    return instruction(context, object, variables);
}

// Reports no error to the caller: text that does not parse becomes the content of a "result"
// document.
Value parse_xml_document_or_text_result(std::string_view text)
{
    auto parsed = parse_xml_document(text);
    if (!parsed.is_error())
        return parsed.release_value();
    return text_result(text);
}

Result<Value> xml_transform_node(Value const& node, std::string_view sheet, ValueMap const& variables)
{
    // Writing the node out costs as much as a small transform; without the library it is not done.
    if (names_xslt(sheet) && xml_libxslt::available()) {
        // A failure to write the node out or to transform it in the library is not reported;
        // control falls through to the own interpreter.
        if (auto source = render_xml_node(node); !source.is_error()) {
            auto output = xml_libxslt::transform_xml(source.value(), sheet, variables);
            if (!output.is_error())
                return parse_xml_document_or_text_result(output.value());
        }
    }
    Value parsed = TRY(parse_xml_document(sheet));
    // Must exist before the first question about a sheet node, or the facts would not be kept. It
    // ends with this call, on the error returns too.
    FactsScope facts;
    std::optional<Value> root;
    if (parsed.is(ValueKind::Object))
        root = parsed.object().get_field("documentElement");
    if (!root || !root->is(ValueKind::Object))
        return TanvoError("xml_node->transform sheet has no root");
    // The first descendant with the local name template is rendered, and its match attribute is
    // not consulted. A sheet without one has the children of its root rendered instead.
    Value chosen = *root;
    for (auto const& candidate : xml_descendants(*root)) {
        if (candidate.is(ValueKind::Object) && xslt_local_name(candidate.object()) == "template") {
            chosen = candidate;
            break;
        }
    }
    // The source node is the starting context, and the caller's variables are the outermost scope,
    // where they take the place of param defaults.
    std::string output = TRY(render_xslt_children(node, chosen, variables));
    return own_result_document(output);
}

}
