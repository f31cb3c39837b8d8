// Location paths of the own XPath evaluator: steps, axes, node tests and predicates. Lists keep
// the order the evaluation makes and every duplicate; nodes are found by identity.
#include "runtime/names.h"
#include "runtime/xml/extract.h"
#include "runtime/xml/nodes.h"
#include "runtime/xml/walk_path.h"
#include "runtime/xml/xpath.h"

#include <span>
#include <unordered_map>

namespace tanvo::runtime::xml {

namespace {

// Evaluates location paths over a tree of node objects: a path is a list of step texts, and
// xml_path_from carries a list of context nodes through them, replacing the list after each step.
// An ordinary step is split into axis, node test and predicates by split_xml_step, its candidates
// are gathered along the axis, and step_from filters them, testing the name and the leading
// attribute predicates in one scan and giving the rest to apply_predicate in turn. Predicates on
// other values call the string evaluation declared in xpath.h. The only cache, DocumentOrder,
// lives no longer than one step or call.
constexpr std::string_view DESCENDANT_STEP = "__descendant__";

using ListField = XmlListField;

ListField list_items(ObjectValue const& object, std::string_view field) { return xml_list_field(object, field); }

// Runs f on the field inside with_data. The pointer is meant for use within f only and is null
// when the object has no such field, so f has to check it.
template<typename F>
auto with_slot_field(ObjectValue const& object, size_t slot, std::string_view name, F&& f)
{
    return object.with_data([&](ObjectData const& data) { return f(xml_slot_field(data, slot, name)); });
}

// A name that is no longer than the wanted local part can only match as a whole: a colon would
// leave a shorter local part. This spares the colon search for most names tested.
bool qualified_name_is(std::string_view own, std::string_view name, std::string_view local)
{
    if (own == name)
        return true;
    if (own.size() <= local.size())
        return own == local;
    // Prefixes are ignored on both sides: a node "p:item" passes the test "item" here, and a node
    // "item" passes the test "q:item" through the size check above, since the wanted local part is
    // "item" too.
    return xml_local_name(own) == local;
}

// A name field against a name test, without copying a text name.
bool name_value_is(Value const* value, std::string_view name, std::string_view local)
{
    if (value->is(ValueKind::String))
        return qualified_name_is(value->text(), name, local);
    // The rendered text is a temporary that lasts until the call returns, long enough for the
    // views made of it.
    return qualified_name_is(render(*value), name, local);
}

// The node's name against the local part of a name test.
bool name_is(ObjectValue const& object, std::string_view wanted)
{
    return with_slot_field(object, ELEMENT_NAME_SLOT, "nodeName", [&](Value const* value) {
        // A node without a name passes only an empty name test.
        return value ? name_value_is(value, wanted, wanted) : wanted.empty();
    });
}

// The attribute match of xml_attribute_node: nothing when the name differs, else whether the
// value is the wanted one (any value when none is wanted). Both fields are read under one lock.
std::optional<bool> attribute_matches(ObjectValue const& attribute, std::string_view name, std::string_view local,
    std::optional<std::string_view> wanted)
{
    return attribute.with_data([&](ObjectData const& data) -> std::optional<bool> {
        Value const* own = xml_slot_field(data, ATTRIBUTE_NAME_SLOT, "nodeName");
        // Nothing means "another attribute, keep looking", while false ends the caller's scan. An
        // attribute without a name counts as a match only when the wanted name or its local part
        // is empty.
        if (own ? !name_value_is(own, name, local) : !(name.empty() || local.empty()))
            return std::nullopt;
        if (!wanted)
            return true;
        Value const* value = xml_slot_field(data, ATTRIBUTE_VALUE_SLOT, "nodeValue");
        // An attribute without a value passes the bare [@name] test above but equals no wanted
        // text, not even an empty one.
        if (!value)
            return false;
        if (value->is(ValueKind::String))
            return value->text() == *wanted;
        return render(*value) == *wanted;
    });
}

// The first attribute of that name decides, as xml_attribute_node finds it.
bool first_named_attribute_is(std::span<Value const> attributes, std::string_view name, std::optional<std::string_view> wanted)
{
    std::string_view local = xml_local_name(name);
    for (auto const& attribute : attributes) {
        if (!attribute.is(ValueKind::Object))
            continue;
        std::optional<bool> found = attribute.with_object([&](ObjectValue const& object) {
            return attribute_matches(object, name, local, wanted);
        });
        // With the attributes a:id="1" and id="2", [@id='2'] is false: a:id already matches by its
        // local part, so its value decides and the second attribute is not read.
        if (found)
            return *found;
    }
    return false;
}

bool attribute_is(ObjectValue const& element, std::string_view name, std::optional<std::string_view> wanted)
{
    // The attribute array is read in place: a copy of it would drop a count on every element
    // tested, and each such drop queues the array for the cycle collector.
    std::optional<bool> in_place = with_slot_field(element, ELEMENT_ATTRIBUTES_SLOT, "attributes", [&](Value const* value) -> std::optional<bool> {
        if (!value)
            return false;
        // Nothing here means that the field is no array; list_items then reads it below, after
        // with_data has returned.
        if (!value->is(ValueKind::Array))
            return std::nullopt;
        return first_named_attribute_is(value->array_view(), name, wanted);
    });
    if (in_place)
        return *in_place;
    ListField attributes = list_items(element, "attributes");
    return first_named_attribute_is(attributes.items, name, wanted);
}

// Attribute predicates, [@name] or [@name=literal], that a step tests while it scans.
struct AttributeTest {
    // Both fields view the predicate's text, so the step that owns the text must outlive the test.
    std::string_view name;
    // Nothing asks only that the attribute exists; an empty text, as from [@a=''], asks for an
    // empty value.
    std::optional<std::string_view> wanted;
};

// The name test and the step's attribute tests of one element, read under one lock of it.
bool element_passes(ObjectValue const& element, std::string_view wanted, std::span<AttributeTest const> tests)
{
    // True and false are final answers. Nothing means that the name has passed but the attributes
    // are held in something other than an array, so the tests have to be made another way.
    std::optional<bool> in_place = element.with_data([&](ObjectData const& data) -> std::optional<bool> {
        Value const* name = xml_slot_field(data, ELEMENT_NAME_SLOT, "nodeName");
        if (name ? !name_value_is(name, wanted, wanted) : !wanted.empty())
            return false;
        if (tests.empty())
            return true;
        Value const* attributes = xml_slot_field(data, ELEMENT_ATTRIBUTES_SLOT, "attributes");
        if (!attributes)
            return false;
        if (!attributes->is(ValueKind::Array))
            return std::nullopt;
        for (auto const& test : tests) {
            if (!first_named_attribute_is(attributes->array_view(), test.name, test.wanted))
                return false;
        }
        return true;
    });
    if (in_place)
        return *in_place;
    // The name is not tested again, because the scan above gives nothing only after the name has
    // passed.
    for (auto const& test : tests) {
        if (!attribute_is(element, test.name, test.wanted))
            return false;
    }
    return true;
}

// Readers lend themselves the node's handle: a counted one would queue the node for the cycle
// collector when it goes, and every collection would then rescan the live tree.
void const* identity_of(Value const& node)
{
    // The pointer serves only as a key and holds no count, so it is good only while something else
    // keeps the node alive. Callers make sure that the node is an object.
    return node.with_object([](ObjectValue const& object) { return object.identity(); });
}

std::optional<Value> parent_of(Value const& node)
{
    if (!node.is(ValueKind::Object))
        return std::nullopt;
    auto parent = node.with_object([](ObjectValue const& object) { return object.get_field(PARENT_FIELD); });
    // A parent field that holds anything but an object counts as no parent, which is where a climb
    // to the root ends.
    if (!parent || !parent->is(ValueKind::Object))
        return std::nullopt;
    return parent;
}

ValueList list_field(Value const& node, std::string_view field)
{
    if (!node.is(ValueKind::Object))
        return {};
    return node.with_object([&](ObjectValue const& object) { return xml_object_array_field(object, field).value_or(ValueList {}); });
}

// The nearest ancestor comes first and the root last, so [1] on this axis is the parent, or the
// node itself when it is included.
ValueList ancestors(Value const& node, bool include_self)
{
    ValueList out;
    if (include_self)
        out.push_back(node);
    WalkPath path;
    // The start is entered even when it is left out of the result, so a parent link leading back
    // to it ends the climb.
    if (node.is(ValueKind::Object))
        path.enter(identity_of(node));
    for (auto parent = parent_of(node); parent; parent = parent_of(*parent)) {
        // A parent link that leads back round ends the climb.
        if (!path.enter(identity_of(*parent)))
            break;
        out.push_back(*parent);
    }
    return out;
}

Value root_of(Value const& node)
{
    ValueList chain = ancestors(node, true);
    // The chain holds at least the node itself, so back() has an element, and a node without a
    // parent is its own root.
    return chain.back();
}

// The root's descendants and where each lies, built once for all the context nodes of a step
// that share a root.
class DocumentOrder {
public:
    // The axes are cut out of one list. For a node at place 2 of 5, following gives places 3 and
    // 4, and preceding gives places 0 and 1 in that same order.
    ValueList axis(Value const& node, bool following)
    {
        Value root = root_of(node);
        // The list is rebuilt only when the root changes; changes to the tree under the same root
        // are not noticed. Holding the root in m_root keeps its identity from being reused by
        // another object while the cache stands.
        if (!m_root || identity_of(*m_root) != identity_of(root)) {
            m_root = root;
            m_nodes = xml_descendants(root);
            m_places.clear();
            m_places.reserve(m_nodes.size());
            for (size_t i = 0; i < m_nodes.size(); ++i) {
                // Items that are no objects stay in the list but get no place. Should a node be
                // listed twice, emplace keeps its first place.
                if (m_nodes[i].is(ValueKind::Object))
                    m_places.emplace(identity_of(m_nodes[i]), i);
            }
        }
        auto found = m_places.find(identity_of(node));
        // A node can climb to a root that does not list it among its descendants; it has no place
        // and gets an empty axis.
        if (found == m_places.end())
            return {};
        if (following)
            return ValueList(m_nodes.begin() + static_cast<std::ptrdiff_t>(found->second) + 1, m_nodes.end());
        return ValueList(m_nodes.begin(), m_nodes.begin() + static_cast<std::ptrdiff_t>(found->second));
    }

private:
    std::optional<Value> m_root;
    ValueList m_nodes;
    std::unordered_map<void const*, size_t> m_places;
};

// The order is passed in so that several context nodes under one root share one descendant list;
// only following and preceding use it.
ValueList axis_candidates(Value const& node, std::string_view axis, DocumentOrder& order)
{
    if (axis == "self")
        return { node };
    if (!node.is(ValueKind::Object))
        return {};
    if (axis == "parent") {
        if (auto parent = parent_of(node))
            return { std::move(*parent) };
        return {};
    }
    if (axis == "ancestor")
        return ancestors(node, false);
    if (axis == "ancestor-or-self")
        return ancestors(node, true);
    if (axis == "attribute")
        return list_field(node, "attributes");
    if (axis == "descendant") {
        ValueList all = xml_descendants(node);
        // xml_descendants puts the node itself first, which is what descendant-or-self wants and
        // what has to go here.
        all.erase(all.begin());
        return all;
    }
    if (axis == "descendant-or-self")
        return xml_descendants(node);
    if (axis == "following-sibling")
        return xml_sibling_axis(node, true);
    if (axis == "preceding-sibling")
        return xml_sibling_axis(node, false);
    if (axis == "following")
        return order.axis(node, true);
    if (axis == "preceding")
        return order.axis(node, false);
    // The child axis, and also any axis name not handled above.
    return list_field(node, "children");
}

// Decimal digits after at most one '+', within 64 bits.
std::optional<uint64_t> position_text(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // This also refuses a lone "+", which apply_predicate handles apart from positions.
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying that value * 10 + digit still fits. After 1844674407370955161 a
        // 5 gives the largest 64-bit number and is taken; a 6 makes the bound 1844674407370955160,
        // so the text is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

ValueList nth(ValueList const& list, uint64_t n)
{
    // Positions start at 1. Refusing 0 also keeps n - 1 from wrapping round.
    if (n < 1 || n > list.size())
        return {};
    return { list[n - 1] };
}

// Every leading and trailing '"', then every leading and trailing '\''.
std::string_view stripped_literal(std::string_view text)
{
    text = trim_white_space(text);
    // The order of the two passes shows in mixed quotes: "'a'" loses both kinds and gives a, while
    // '"a"' loses only the outer single quotes, because the pass for double quotes is over by
    // then.
    for (char quote : { '"', '\'' }) {
        while (!text.empty() && text.front() == quote)
            text.remove_prefix(1);
        while (!text.empty() && text.back() == quote)
            text.remove_suffix(1);
    }
    return text;
}

template<typename Keep>
ValueList keep_objects(ValueList const& list, Keep&& keep)
{
    ValueList out;
    for (auto const& item : list) {
        if (item.is(ValueKind::Object) && keep(item))
            out.push_back(item);
    }
    return out;
}

std::string left_side_text(Value const& node, std::string_view left)
{
    if (left == "." || left == "text()")
        return xml_text_content(node);
    if (left == "name()")
        return xml_node_name(node);
    if (left == "local-name()")
        return std::string(xml_local_name(xml_node_name(node)));
    // The variable map is empty, so the left side of a predicate is evaluated without the caller's
    // variables.
    return xml_xpath_string_value_with_vars(node, left, ValueMap {});
}

// A predicate that reads one attribute of each node keeps or drops a node whatever its position,
// so a step may test it while it scans the candidates.

std::optional<AttributeTest> attribute_test(std::string_view predicate)
{
    if (!predicate.starts_with('@'))
        return std::nullopt;
    // The first '=' divides the predicate, so later ones belong to the value: @id = 'x=y' gives
    // the name id and the wanted text x=y.
    size_t equals = predicate.find('=');
    if (equals == std::string_view::npos)
        return AttributeTest { trim_white_space(predicate.substr(1)), std::nullopt };
    return AttributeTest { trim_white_space(predicate.substr(1, equals - 1)), stripped_literal(predicate.substr(equals + 1)) };
}

// Positions count within the list as the earlier predicates left it. The cases are tried from the
// most special to the most general: position()=2 contains an '=' as well, so it has to be seen
// before the general comparison. A predicate that no case takes returns the list as it came.
ValueList apply_predicate(ValueList const& list, std::string_view predicate)
{
    if (auto n = position_text(predicate))
        return nth(list, *n);
    if (predicate == "+" || predicate == "-")
        return list;
    // back() needs an element, hence the check for an empty list.
    if (names::normalize(predicate) == "last()")
        return list.empty() ? ValueList {} : ValueList { list.back() };
    if (predicate.starts_with("position()")) {
        // Skips the ten characters of "position()". What follows is a position only if it is '='
        // and a number; otherwise the later cases get the predicate.
        std::string_view rest = trim_white_space(predicate.substr(10));
        if (rest.starts_with('=')) {
            if (auto n = position_text(trim_white_space(rest.substr(1))))
                return nth(list, *n);
        }
    }
    if (auto test = attribute_test(predicate))
        return keep_objects(list, [&](Value const& node) {
            return node.with_object([&](ObjectValue const& object) { return attribute_is(object, test->name, test->wanted); });
        });
    size_t equals = predicate.find('=');
    if (equals != std::string_view::npos) {
        std::string_view left = trim_white_space(predicate.substr(0, equals));
        // Both sides are compared as text, so 10 and 10.0 differ.
        std::string_view wanted = stripped_literal(predicate.substr(equals + 1));
        return keep_objects(list, [&](Value const& node) { return left_side_text(node, left) == wanted; });
    }
    if (auto call = xml_function_call(predicate); call && (call->name == "starts-with" || call->name == "contains")) {
        auto args = split_function_args(call->arguments);
        if (args.size() == 2) {
            // The literal views args[1], and args outlives the scan below. An empty literal keeps
            // each object, since every text starts with and contains the empty text.
            std::string_view literal = stripped_literal(args[1]);
            bool starts = call->name == "starts-with";
            return keep_objects(list, [&](Value const& node) {
                std::string text = xml_xpath_string_value_with_vars(node, args[0], ValueMap {});
                return starts ? text.starts_with(literal) : text.find(literal) != std::string::npos;
            });
        }
    }
    return list;
}

bool is_kind_test(std::string_view test)
{
    return test == "*" || test == "node()" || test == "text()" || test == "comment()" || test == "processing-instruction()";
}

ValueList step_from(std::span<Value const> candidates, XmlStep const& step)
{
    // The leading attribute predicates are tested in the same scan as the name, so a node they
    // drop is never copied into a list (each copy dropped later would queue the node for the
    // cycle collector).
    std::vector<AttributeTest> tests;
    size_t fused = 0;
    // Stops at the first predicate of another kind, because a position must count what stands
    // before it. Of three nodes where only the last two have @a, [@a][2] selects the third and
    // [2][@a] the second; testing @a early in the latter would change the answer.
    for (; fused < step.predicates.size(); ++fused) {
        auto test = attribute_test(step.predicates[fused]);
        if (!test)
            break;
        tests.push_back(*test);
    }
    auto passes = [&](ObjectValue const& object) {
        for (auto const& test : tests) {
            if (!attribute_is(object, test.name, test.wanted))
                return false;
        }
        return true;
    };
    ValueList named;
    // Kind tests mostly look at the node's type rather than its name, so they cannot take the
    // combined name and attribute check of element_passes.
    if (is_kind_test(step.test)) {
        for (auto const& candidate : candidates) {
            if (candidate.is(ValueKind::Object) && xml_step_name_matches(candidate, step.test)
                && (tests.empty() || candidate.with_object(passes)))
                named.push_back(candidate);
        }
    } else {
        // The prefix is cut off once for the whole scan: p:item looks for item.
        size_t colon = step.test.rfind(':');
        std::string_view wanted = colon == std::string::npos ? std::string_view(step.test) : std::string_view(step.test).substr(colon + 1);
        for (auto const& candidate : candidates) {
            if (!candidate.is(ValueKind::Object))
                continue;
            if (candidate.with_object([&](ObjectValue const& object) { return element_passes(object, wanted, tests); }))
                named.push_back(candidate);
        }
    }
    // Goes on with the first predicate that the scan did not test; each one sees only what the one
    // before it kept.
    for (size_t i = fused; i < step.predicates.size(); ++i)
        named = apply_predicate(named, step.predicates[i]);
    return named;
}

void append(ValueList& out, ValueList&& more)
{
    // An empty target takes over the whole buffer, so the first context's result is not moved item
    // by item.
    if (out.empty()) {
        out = std::move(more);
        return;
    }
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}

// For example, "ancestor::p:item[@id='7'][2]" gives the axis ancestor, the test p:item and the
// predicates @id='7' and 2, without their brackets.
XmlStep split_xml_step(std::string_view text)
{
    XmlStep step;
    std::string_view rest;
    if (size_t axis_end = text.find("::"); axis_end != std::string_view::npos) {
        step.axis = trim_white_space(text.substr(0, axis_end));
        rest = trim_white_space(text.substr(axis_end + 2));
    } else {
        step.axis = "child";
        rest = trim_white_space(text);
    }
    size_t open = rest.find('[');
    // Without a bracket, open is npos and substr takes the whole rest. A step that starts with its
    // predicate, such as [2], tests for "*".
    step.test = trim_white_space(rest.substr(0, open));
    if (step.test.empty())
        step.test = "*";
    if (open == std::string_view::npos)
        return step;
    size_t depth = 0;
    char quote = 0;  // 0 outside a quoted run
    std::string collected;
    for (char c : rest.substr(open)) {
        // Between predicates everything up to the next '[' is skipped.
        if (depth == 0) {
            if (c == '[')
                depth = 1;
            continue;
        }
        // Within quotes brackets are plain text, so [@a=']'] gives @a=']'. Only the quote
        // character that opened the run closes it.
        if (quote) {
            collected += c;
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            collected += c;
        } else if (c == '[') {
            collected += c;
            // Inner brackets stay part of the predicate: in a[b[1]] the depth goes to 2 and back
            // to 1, and the last ']' stores b[1].
            ++depth;
        } else if (c == ']' && depth >= 2) {
            collected += c;
            --depth;
        } else if (c == ']') {
            std::string_view trimmed = trim_white_space(collected);
            // Empty predicates are dropped. One that is never closed does not get here and so is
            // left out. The trimmed view points into collected, so it must be copied before the
            // clear below.
            if (!trimmed.empty())
                step.predicates.emplace_back(trimmed);
            collected.clear();
            depth = 0;
        } else {
            collected += c;
        }
    }
    return step;
}

bool xml_step_name_matches(Value const& node, std::string_view test)
{
    // These two pass before the object check, so they accept a value of any kind; step_from drops
    // what is no object by itself.
    if (test == "*" || test == "node()")
        return true;
    if (!node.is(ValueKind::Object))
        return false;
    return node.with_object([&](ObjectValue const& object) {
        if (test == "text()")
            return is_text_node(object);
        if (test == "comment()")
            return object.type_name_eq_ignore_ascii_case("xml_comment");
        if (test == "processing-instruction()")
            return object.type_name_eq_ignore_ascii_case("xml_processinginstruction");
        size_t colon = test.rfind(':');
        return name_is(object, colon == std::string_view::npos ? test : test.substr(colon + 1));
    });
}

ValueList apply_xml_predicates(ValueList list, std::vector<std::string> const& predicates)
{
    for (auto const& predicate : predicates)
        list = apply_predicate(list, predicate);
    return list;
}

bool xml_step_matches(Value const& node, std::string_view step)
{
    // The node is judged as a list of one, so [1] and [last()] hold for it and [2] does not.
    return !select_xml_step({ node }, step).empty();
}

ValueList select_xml_step(ValueList const& candidates, std::string_view step)
{
    return step_from(candidates, split_xml_step(step));
}

ValueList xml_sibling_axis(Value const& node, bool following)
{
    auto parent = parent_of(node);
    if (!parent)
        return {};
    ListField children = parent->with_object([](ObjectValue const& object) { return list_items(object, "children"); });
    void const* self = identity_of(node);
    for (size_t i = 0; i < children.items.size(); ++i) {
        // The node's place is found by identity, so siblings with the same name and content are
        // not mistaken for it.
        if (!children.items[i].is(ValueKind::Object) || identity_of(children.items[i]) != self)
            continue;
        if (following)
            return ValueList(children.items.begin() + static_cast<std::ptrdiff_t>(i) + 1, children.items.end());
        return ValueList(children.items.begin(), children.items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The parent does not list the node among its children, so it has no siblings here.
    return {};
}

ValueList xml_document_order_axis(Value const& node, bool following)
{
    if (!node.is(ValueKind::Object))
        return {};
    // A fresh order lists all the root's descendants again on each call; xml_path_from shares one
    // among the context nodes of a step instead.
    DocumentOrder order;
    return order.axis(node, following);
}

// Step by step over the whole list of context nodes: mapping each step over the list gives the
// same order as following each node to the end, and lets a step share its work.
ValueList xml_path_from(Value const& node, std::vector<std::string> const& steps)
{
    // With no steps the node itself is the result. The loop ends early once a step selects
    // nothing.
    ValueList current { node };
    for (size_t i = 0; i < steps.size() && !current.empty(); ++i) {
        std::string_view step = steps[i];
        bool last = i + 1 == steps.size();
        if (step == ".")
            continue;
        ValueList next;
        if (step == "..") {
            for (auto const& context : current) {
                // Nothing is merged: two siblings in the list put their parent into the next list
                // twice.
                if (auto parent = parent_of(context))
                    next.push_back(std::move(*parent));
            }
        } else if (step == "text()") {
            // text() is taken only as the last step, as is an attribute step below; with more
            // steps after it the whole path selects nothing.
            if (!last)
                return {};
            for (auto const& context : current) {
                if (!context.is(ValueKind::Object))
                    continue;
                ListField children = context.with_object([](ObjectValue const& object) { return list_items(object, "children"); });
                for (auto const& child : children.items) {
                    if (child.is(ValueKind::Object) && child.with_object(is_text_node))
                        next.push_back(child);
                }
            }
        } else if (step == DESCENDANT_STEP) {
            if (last) {
                for (auto const& context : current)
                    append(next, xml_descendants(context));
            } else {
                // This takes the following step as well, moving i past it; last is false, so that
                // step exists. Its node test and predicates run over each context node's
                // descendant-or-self list as a whole, so a position counts through that list and
                // not within one parent.
                XmlStep following = split_xml_step(steps[++i]);
                for (auto const& context : current)
                    append(next, step_from(xml_descendants(context), following));
            }
        } else if (step.starts_with('@')) {
            if (!last)
                return {};
            std::string_view name = step.substr(1);
            for (auto const& context : current) {
                if (!context.is(ValueKind::Object))
                    continue;
                if (name == "*") {
                    append(next, list_field(context, "attributes"));
                } else if (auto attribute = context.with_object([&](ObjectValue const& object) { return xml_attribute_node(object, name); })) {
                    next.push_back(std::move(*attribute));
                }
            }
        } else {
            XmlStep parts = split_xml_step(step);
            // Declared outside the loop so that the context nodes of this step share the
            // descendant list of their root.
            DocumentOrder order;
            // These names must match the axes that axis_candidates handles. One missing here would
            // be read as the child axis, however axis_candidates treats it.
            bool child_axis = parts.axis != "self" && parts.axis != "parent" && parts.axis != "ancestor"
                && parts.axis != "ancestor-or-self" && parts.axis != "attribute" && parts.axis != "descendant"
                && parts.axis != "descendant-or-self" && parts.axis != "following-sibling"
                && parts.axis != "preceding-sibling" && parts.axis != "following" && parts.axis != "preceding";
            // step_from runs once for each context node, so b[1] selects the first b child of each
            // of them, not the first of all.
            for (auto const& context : current) {
                if (child_axis) {
                    // The children are scanned without first copying them as axis_candidates
                    // would. The temporary list lasts until append returns, so the items that
                    // step_from reads stay valid.
                    if (context.is(ValueKind::Object))
                        append(next, step_from(context.with_object([](ObjectValue const& object) { return list_items(object, "children"); }).items, parts));
                    continue;
                }
                append(next, step_from(axis_candidates(context, parts.axis, order), parts));
            }
        }
        current = std::move(next);
    }
    return current;
}

}
