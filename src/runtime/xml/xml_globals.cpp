// The XML globals, the document factory members and the DOM implementation object.
#include "runtime/xml/xml.h"

#include "runtime/names.h"
#include "runtime/text/bytes.h"
#include "runtime/xml/members.h"
#include "runtime/xml/nodes.h"
#include "runtime/xml/tokenizer.h"

#include <algorithm>
#include <fmt/format.h>

namespace tanvo::runtime::xml {

namespace {

// Root name for documents made without one, by xml() with no argument, xml_document() or
// createDocument; xml_element() falls back to it for its tag as well.
constexpr std::string_view DEFAULT_NAME = "none";

// A null pointer means the argument was not given, and it stays nullopt so that callers can report
// a missing name. A null value that was given still goes through render and counts as present.
std::optional<std::string> rendered(Value const* value)
{
    if (!value)
        return std::nullopt;
    return render(*value);
}

// The fallback stands in for an absent argument, not for an empty one: a name given as empty text
// stays empty.
std::string rendered_or(Value const* value, std::string_view fallback)
{
    return value ? render(*value) : std::string(fallback);
}

// An empty namespace text means none, where the factory of documents reads it.
std::optional<std::string> namespace_or_none(Value const* value)
{
    auto text = rendered(value);
    if (text && text->empty())
        return std::nullopt;
    return text;
}

// Bytes as the raw-bytes reader gives them, read as UTF-8 with U+FFFD for what is not.
Result<Value> parse_value(Value const& source, bool answer_root = false)
{
    // Both parsers take a text and answer a Result, so the choice is made once and the three ways
    // of getting the text below share it.
    auto parse = answer_root ? parse_xml_root : parse_xml_document;
    // A string that is valid UTF-8 goes to the parser as it is, which spares the copy into raw
    // bytes. Other kinds of value, and strings with invalid bytes, take the longer road below.
    if (source.is(ValueKind::String) && xml_valid_utf8(source.text()))
        return parse(source.text());
    std::string raw = bytes::raw_bytes_from_value(source);
    if (xml_valid_utf8(raw))
        return parse(raw);
    return parse(utf8_lossy(raw));
}

// Takes the root out of a document value. A value that is no object, a missing field and a field
// that holds no object all end in an error with the caller's message, unlike document_root, which
// answers null.
Result<Value> document_element(Value const& document, std::string_view message)
{
    if (document.is(ValueKind::Object)) {
        if (auto root = document.object().get_field("documentElement"); root && root->is(ValueKind::Object))
            return std::move(*root);
    }
    return TanvoError(std::string(message));
}

// Shared by the globals and by createDocument. The doctype is tested as a pointer: nullptr leaves
// the field out, while a null value that was given is still stored in it.
Value new_document(std::optional<std::string> namespace_uri, std::string name, Value const* doctype)
{
    Value document = xml_document_value(std::move(name), std::move(namespace_uri));
    if (doctype)
        document.object().insert_field("doctype", *doctype);
    return document;
}

Value dom_implementation() { return Value::object(ObjectValue::make("xml_DOMImplementation")); }

// ==== Globals ====

Result<Value> global_xml(CallContext& cx)
{
    // The argument count picks the form: none makes a document around an element named "none", one
    // is XML source to parse, and two or more are namespace, root name and doctype. Each form
    // answers the root element, not the document around it.
    if (cx.arg_count() == 0)
        return document_element(new_document(std::nullopt, std::string(DEFAULT_NAME), nullptr), "xml creation failed");
    if (cx.arg_count() == 1) {
        return parse_value(*cx.arg(0), true);
    }
    Value document = new_document(namespace_or_none(cx.arg(0)), render(*cx.arg(1)), cx.arg(2));
    return document_element(document, "xml creation failed");
}

// Answers the document itself, where global_xml with no arguments builds the same document and
// answers its root.
Result<Value> global_document(CallContext&) { return new_document(std::nullopt, std::string(DEFAULT_NAME), nullptr); }

// Made outside a document, so no owner document is set, and a missing name falls back to "none";
// createElement on a document reports an error for that instead.
Result<Value> global_element(CallContext& cx)
{
    return xml_element_value(rendered_or(cx.param({ "name", "tagname", "tag_name" }, 0), DEFAULT_NAME), std::nullopt);
}

Result<Value> global_attr(CallContext& cx)
{
    return xml_attr_value(rendered_or(cx.param({ "name" }, 0), ""), rendered_or(cx.param({ "value" }, 1), ""), std::nullopt);
}

Result<Value> global_node(CallContext&) { return xml_generic_node("xml_node", "NODE", ""); }
Result<Value> global_node_list(CallContext&) { return xml_node_list({}); }
Result<Value> global_node_map(CallContext&) { return xml_node_map_for_owner({}, std::nullopt); }
Result<Value> global_dom_implementation(CallContext&) { return dom_implementation(); }

// Sorted by name, for the chain's lookup.
constexpr Builtin XML_GLOBALS[] = {
    { "xml", global_xml },
    { "xml_attr", global_attr },
    { "xml_document", global_document },
    { "xml_domimplementation", global_dom_implementation },
    { "xml_element", global_element },
    { "xml_namednodemap", global_node_map },
    { "xml_node", global_node },
    { "xml_nodelist", global_node_list },
    { "xml_nodemap", global_node_map },
    { "xmlattr", global_attr },
    { "xmldocument", global_document },
    { "xmldomimplementation", global_dom_implementation },
    { "xmlelement", global_element },
    { "xmlnamednodemap", global_node_map },
    { "xmlnode", global_node },
    { "xmlnodelist", global_node_list },
    { "xmlnodemap", global_node_map },
};
// Lookups come in with normalised names, so a row spelled in another way could not be matched.
static_assert(all_normalised(XML_GLOBALS));
// find_global does a binary search. A new row in the wrong place would hide names from it, so the
// build stops here instead.
static_assert(std::ranges::is_sorted(XML_GLOBALS, {}, &Builtin::name));

Builtin const* find_global(std::string_view name)
{
    // lower_bound gives the first row not less than the name, which need not be equal to it:
    // "xml_foo" lands on "xml_namednodemap". Hence the comparison below, after the check for the
    // end.
    auto it = std::ranges::lower_bound(XML_GLOBALS, name, {}, &Builtin::name);
    return it != std::end(XML_GLOBALS) && it->name == name ? &*it : nullptr;
}

// ==== Document members ====

struct DocumentCall {
    // Both references belong to call_member's frame, so a DocumentCall must not outlive the one
    // member call it is made for.
    CallContext& cx;
    ObjectValue const& document;

    // The create members pass their new node through here, so that it knows the document it was
    // made by. The node comes in by value, gets its owner set and goes back out.
    Value owned(Value node) const
    {
        set_xml_owner_document(node, Value::object(document));
        return node;
    }
};

using DocumentMember = Result<Value> (*)(DocumentCall&);

// Serves the member "type" with a fixed text. The member names "document_type" and "documenttype"
// belong to document_doctype instead.
Result<Value> document_type(DocumentCall&) { return Value::string("xml_document"); }

Result<Value> document_as_string(DocumentCall& call)
{
    return Value::string(TRY(render_xml_object(call.document)));
}

Result<Value> document_doctype(DocumentCall& call) { return call.document.get_field("doctype").value_or(Value::null()); }

// A document without a root element answers null here and raises no error.
Result<Value> document_root(DocumentCall& call)
{
    return call.document.get_field("documentElement").value_or(Value::null());
}

Result<Value> create_element(DocumentCall& call)
{
    // The name is required: an absent argument is an error, but a name given as empty text passes
    // this check and goes on to xml_element_value.
    auto name = rendered(call.cx.param({ "tagname", "tag_name", "name" }, 0));
    if (!name)
        return TanvoError("xml_document->createElement requires a name");
    return call.owned(xml_element_value(std::move(*name), std::nullopt));
}

// Namespace first, qualified name second: both NS members read their arguments through this pair,
// so the order and the accepted spellings stay the same for them.
Value const* namespace_param(CallContext& cx) { return cx.param({ "namespaceuri", "namespace_uri", "nsuri" }, 0); }
Value const* qualified_name_param(CallContext& cx) { return cx.param({ "qualifiedname", "qualified_name" }, 1); }

Result<Value> create_element_ns(DocumentCall& call)
{
    auto name = rendered(qualified_name_param(call.cx));
    if (!name)
        return TanvoError("xml_document->createElementNS requires a name");
    // The namespace comes from rendered, not from namespace_or_none, so one given as empty text is
    // passed on as empty text and not as none.
    return call.owned(xml_element_value(std::move(*name), rendered(namespace_param(call.cx))));
}

Result<Value> create_attribute(DocumentCall& call)
{
    auto name = rendered(call.cx.param({ "name" }, 0));
    if (!name)
        return TanvoError("xml_document->createAttribute requires a name");
    // A new attribute starts with an empty value; createAttribute reads nothing but the name.
    return call.owned(xml_attr_value(std::move(*name), "", std::nullopt));
}

Result<Value> create_attribute_ns(DocumentCall& call)
{
    auto name = rendered(qualified_name_param(call.cx));
    if (!name)
        return TanvoError("xml_document->createAttributeNS requires a name");
    return call.owned(xml_attr_value(std::move(*name), "", rendered(namespace_param(call.cx))));
}

// The index is the position of the data among the arguments: 0 for text, comment and CDATA nodes,
// 1 for a processing instruction, whose target comes first. Missing data becomes empty text.
std::string data_param(CallContext& cx, size_t index = 0) { return rendered_or(cx.param({ "data" }, index), ""); }

Result<Value> create_text_node(DocumentCall& call) { return call.owned(xml_text_value(data_param(call.cx))); }

Result<Value> create_comment(DocumentCall& call)
{
    return call.owned(xml_generic_node("xml_comment", "COMMENT_NODE", data_param(call.cx), "#comment"));
}

Result<Value> create_cdata_section(DocumentCall& call)
{
    return call.owned(xml_generic_node("xml_cdataSection", "CDATA_SECTION_NODE", data_param(call.cx), "#cdata-section"));
}

Result<Value> create_document_fragment(DocumentCall& call)
{
    return call.owned(xml_generic_node("xml_documentFragment", "DOCUMENT_FRAGMENT_NODE", "", "#document-fragment"));
}

Result<Value> create_entity_reference(DocumentCall& call)
{
    // The name is optional here: without one the reference gets an empty name and no error is
    // raised.
    return call.owned(xml_generic_node("xml_entityReference", "ENTITY_REFERENCE_NODE", "",
        rendered_or(call.cx.param({ "name" }, 0), "")));
}

Result<Value> create_processing_instruction(DocumentCall& call)
{
    std::string target = rendered_or(call.cx.param({ "target" }, 0), "");
    return call.owned(xml_generic_node("xml_processingInstruction", "PROCESSING_INSTRUCTION_NODE",
        data_param(call.cx, 1), std::move(target)));
}

Result<Value> import_node(DocumentCall& call)
{
    Value const* node = call.cx.arg(0);
    if (!node)
        return TanvoError("xml_document->importNode requires a node");
    Value const* deep = call.cx.arg(1);
    // A copy is answered, with this document handed to the clone call as its owner, so owned() is
    // not needed. Without a second argument, or with one that is not truthy, deep is false.
    return clone_xml_node_value(*node, deep && deep->is_truthy(), Value::object(call.document));
}

struct DocumentRow {
    std::string_view name;
    DocumentMember fn;
};

// Searched from the top by find_row, so rows need no order, unlike XML_GLOBALS. Members with a
// name of several words have a row for the underscored spelling and one for the joined spelling.
constexpr DocumentRow DOCUMENT_MEMBERS[] = {
    { "as_string", document_as_string },
    { "asstring", document_as_string },
    { "create_attribute", create_attribute },
    { "create_attribute_ns", create_attribute_ns },
    { "create_cdata_section", create_cdata_section },
    { "create_comment", create_comment },
    { "create_document_fragment", create_document_fragment },
    { "create_element", create_element },
    { "create_element_ns", create_element_ns },
    { "create_entity_reference", create_entity_reference },
    { "create_processing_instruction", create_processing_instruction },
    { "create_text_node", create_text_node },
    { "createattribute", create_attribute },
    { "createattributens", create_attribute_ns },
    { "createcdatasection", create_cdata_section },
    { "createcomment", create_comment },
    { "createdocumentfragment", create_document_fragment },
    { "createelement", create_element },
    { "createelementns", create_element_ns },
    { "createentityreference", create_entity_reference },
    { "createprocessinginstruction", create_processing_instruction },
    { "createtextnode", create_text_node },
    { "doctype", document_doctype },
    { "document_element", document_root },
    { "document_type", document_doctype },
    { "documentelement", document_root },
    { "documenttype", document_doctype },
    { "importnode", import_node },
    { "import_node", import_node },
    { "type", document_type },
};

// Serves both member tables, whose row types differ but share a name field. If a name stood in two
// rows, the first would win.
template<typename Row, size_t N>
Row const* find_row(Row const (&rows)[N], std::string_view name)
{
    for (auto const& row : rows) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

// ==== DOM implementation members ====

Result<Value> dom_parse_document(CallContext& cx)
{
    Value const* data = cx.arg(0);
    if (!data)
        return TanvoError("xml_DOMImplementation->parseDocument requires data");
    // answer_root keeps its default of false, so the caller gets the whole document; xml() with
    // one argument gets the root from the same function.
    return parse_value(*data);
}

Result<Value> dom_create_document(CallContext& cx)
{
    auto namespace_uri = namespace_or_none(cx.param({ "namespaceuri", "namespace_uri", "nsuri" }, 0));
    std::string name = rendered_or(cx.param({ "rootnodename", "root_node_name" }, 1), DEFAULT_NAME);
    // The doctype is read by position alone, and the count is checked first, so with fewer than
    // three arguments the document gets no doctype field.
    return new_document(std::move(namespace_uri), std::move(name), cx.arg_count() >= 3 ? cx.arg(2) : nullptr);
}

Result<Value> dom_create_document_type(CallContext& cx)
{
    // A plain object with four text fields. Name, public id and system id become empty text when
    // they are not given, so a reader finds the fields in place either way.
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("nodeName", Value::string(rendered_or(cx.param({ "qname", "name" }, 0), "")));
    fields.emplace("nodeType", Value::string("DOCUMENT_TYPE_NODE"));
    fields.emplace("publicId", Value::string(rendered_or(cx.param({ "publicid", "public_id" }, 1), "")));
    fields.emplace("systemId", Value::string(rendered_or(cx.param({ "systemid", "system_id" }, 2), "")));
    return Value::object(ObjectValue::make("xml_documentType", {}, {}, std::move(fields)));
}

Result<Value> dom_type(CallContext&) { return Value::string("xml_DOMImplementation"); }

struct DomRow {
    std::string_view name;
    Result<Value> (*fn)(CallContext&);
};

constexpr DomRow DOM_MEMBERS[] = {
    { "create_document", dom_create_document },
    { "create_document_type", dom_create_document_type },
    { "createdocument", dom_create_document },
    { "createdocumenttype", dom_create_document_type },
    { "parse_document", dom_parse_document },
    { "parsedocument", dom_parse_document },
    { "type", dom_type },
};

}

// Uses the same search as call_global, so the two agree on which names are served.
bool global_serves(std::string_view normalised) { return find_global(normalised) != nullptr; }

std::optional<Result<Value>> call_global(CallContext& cx)
{
    Builtin const* row = find_global(cx.normalized_name());
    if (!row)
        return std::nullopt;
    // Once a row matches, the answer is engaged even when the function fails: nullopt means the
    // name is not served here, an error means it was served and went wrong.
    return row->fn(cx);
}

std::optional<Result<Value>> call_member(Runtime& rt, ObjectValue const& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    // Elements first, without a copy of the type name: most calls are on them.
    if (receiver.with_type_name([](std::string_view type) { return names::normalized_eq(type, "xml_element"); }))
        return call_xml_node_member(rt, receiver, name, args, block);
    std::string type = names::normalize(receiver.type_name());
    // A document tries its own table first, so a name found there hides a node member of the same
    // name. Names not in the table go on to the node members with the same arguments and block.
    if (is_document_type_name(type)) {
        if (auto const* row = find_row(DOCUMENT_MEMBERS, name)) {
            CallContext cx(rt, name, name, args, block);
            DocumentCall call { cx, receiver };
            return row->fn(call);
        }
        return call_xml_node_member(rt, receiver, name, args, block);
    }
    if (type == "xml_domimplementation" || type == "xmldomimplementation") {
        // The DOM implementation is no node, so an unknown name is declined here and does not go
        // on to the node members.
        auto const* row = find_row(DOM_MEMBERS, name);
        if (!row)
            return std::nullopt;
        CallContext cx(rt, name, name, args, block);
        return row->fn(cx);
    }
    // The remaining types with the prefix, such as attributes, texts, comments and node lists, go
    // to the node members.
    if (type.starts_with("xml"))
        return call_xml_node_member(rt, receiver, name, args, block);
    return std::nullopt;
}

}
