// XPath functions, string values, comparisons and truthiness of the own evaluator.
#include "runtime/names.h"
#include "runtime/text/text_index.h"
#include "runtime/xml/extract.h"
#include "runtime/xml/nodes.h"
#include "runtime/xml/xpath.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tanvo::runtime::xml {

namespace {

// Evaluates XPath expressions, given as text, against a node: function calls, string values,
// numbers, comparisons and truth tests. A string value is sought as a quoted literal, then a
// $variable, then a function call, and last as a selection through xml_extract. A truth test tries
// the variable and the call before it looks for a comparison operator. Functions evaluate their
// arguments through these same entries, so evaluation is recursive, and the per-thread counters,
// raised and lowered by XPathDepth, track that nesting.
thread_local int t_call_depth = 0;
thread_local int t_selection_depth = 0;

// Tries the name as written before its normalized form, so an exact match wins. The pointer refers
// into the map and lasts no longer than its entry; null means the variable is unbound.
Value const* variable(ValueMap const& variables, std::string_view name)
{
    if (auto it = variables.find(name); it != variables.end())
        return &it->second;
    std::string lowered = names::normalize(name);
    if (auto it = variables.find(lowered); it != variables.end())
        return &it->second;
    return nullptr;
}

std::string first_item_string(Value const& node, std::string_view text)
{
    ValueList items = xml_extract(node, text);
    if (items.empty())
        return {};
    Value const& first = items.front();
    if (!first.is(ValueKind::Object))
        return render(first);
    // The optional separates "not an attribute" from "an attribute with no value". An empty
    // attribute therefore yields an empty string here instead of going on to the text content.
    std::optional<std::string> attribute_value = first.with_object([](ObjectValue const& object) -> std::optional<std::string> {
        if (!object.type_name_eq_ignore_ascii_case("xml_attr"))
            return std::nullopt;
        return object.with_field("nodeValue", [](Value const* value) { return value ? render(*value) : std::string(); });
    });
    if (attribute_value)
        return std::move(*attribute_value);
    return xml_text_content(first);
}

// Halves away from zero; NaN and values below `floor` give `floor`, values past 64 bits the most.
int64_t whole_at_least(double number, int64_t floor)
{
    // NaN has to be caught first: it fails both comparisons below, and casting it to an integer is
    // undefined.
    if (std::isnan(number))
        return floor;
    double rounded = std::round(number);
    if (rounded < static_cast<double>(floor))
        return floor;
    // This is 2^63, the first double beyond int64_t, so the cast below stays within range.
    if (rounded >= 9.2233720368547758e18)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(rounded);
}

std::optional<double> substring_number(Value const& node, std::string_view argument, ValueMap const& variables)
{
    if (auto number = xml_number_text(trim_white_space(argument)))
        return number;
    return xml_xpath_argument_number(node, argument, variables);
}

// Positions count characters from 1. With 'hello', 2 and 3, one character is skipped, offset
// becomes 1, three are kept, end becomes 4, and the result is "ell". The caller must pass at least
// one argument.
std::string substring(Value const& node, std::vector<std::string> const& args, ValueMap const& variables)
{
    std::string text = xml_xpath_argument_string(node, args[0], variables);
    int64_t start = 1;
    if (args.size() >= 2) {
        if (auto number = substring_number(node, args[1], variables))
            start = whole_at_least(*number, 1);
    }
    // Stays empty both when no length is given and when the argument does not read as a number;
    // the result then runs to the end of the text.
    std::optional<int64_t> length;
    if (args.size() >= 3) {
        if (auto number = substring_number(node, args[2], variables))
            length = whole_at_least(*number, 0);
    }
    size_t offset = 0;
    // Stopping at the end of the text matters because start can be as large as the int64_t
    // maximum.
    for (int64_t skipped = 1; skipped < start && offset < text.size(); ++skipped)
        offset = text::next_char(text, offset);
    if (!length)
        return text.substr(offset);
    size_t end = offset;
    for (int64_t kept = 0; kept < *length && end < text.size(); ++kept)
        end = text::next_char(text, end);
    return text.substr(offset, end - offset);
}

std::string normalize_space(std::string_view text)
{
    std::string out;
    bool pending_blank = false;
    for (size_t i = 0; i < text.size();) {
        Utf8Char c = decode_utf8(text, i);
        if (is_white_space(c.code_point)) {
            // A blank is only remembered here and is written when the next visible character
            // arrives, so runs shrink to one space and trailing blanks are dropped. The test on
            // out drops leading ones: "  a   b " becomes "a b".
            pending_blank = !out.empty();
        } else {
            if (pending_blank)
                out += ' ';
            pending_blank = false;
            out.append(text.substr(i, c.length));
        }
        i += c.length;
    }
    return out;
}

std::string node_name_function(Value const& node, std::vector<std::string> const& args, bool local)
{
    Value subject = node;
    if (!args.empty()) {
        ValueList items = xml_extract(node, args[0]);
        if (!items.empty()) {
            if (!items.front().is(ValueKind::Object))
                return render(items.front());
            subject = items.front();
        }
    }
    std::string name = xml_node_name(subject);
    return local ? std::string(xml_local_name(name)) : name;
}

// An empty result means the name or the argument count is not handled, and callers then go on to
// read the text as something other than a call.
std::optional<Value> call_function(Value const& node, std::string_view name, std::vector<std::string> const& args,
    ValueMap const& variables)
{
    // Does not check the index, so the argument count must be tested before it is used.
    auto text = [&](size_t i) { return xml_xpath_argument_string(node, args[i], variables); };
    if (name == "true")
        return Value::boolean(true);
    if (name == "false")
        return Value::boolean(false);
    if (name == "concat") {
        std::string out;
        for (size_t i = 0; i < args.size(); ++i)
            out += text(i);
        return Value::string(std::move(out));
    }
    if (name == "name" || name == "local-name")
        return Value::string(node_name_function(node, args, name == "local-name"));
    if (name == "normalize-space")
        return Value::string(normalize_space(xml_xpath_argument_string(node, args.empty() ? "." : args[0], variables)));
    // The functions above work without arguments; those below read args[0] and depend on this
    // check.
    if (args.empty())
        return std::nullopt;
    if (name == "not")
        return Value::boolean(!xml_xpath_truthy(node, args[0], variables));
    if (name == "boolean")
        return Value::boolean(xml_xpath_truthy(node, args[0], variables));
    if (name == "count")
        return Value::small_integer(static_cast<i128>(xml_extract(node, args[0]).size()));
    if (name == "string")
        return Value::string(xml_xpath_string_value_with_vars(node, args[0], variables));
    if (name == "number")
        return Value::decimal(xml_xpath_argument_number(node, args[0], variables).value_or(std::nan("")));
    if (name == "substring")
        return Value::string(substring(node, args, variables));
    if (name == "string-length")
        return Value::small_integer(static_cast<i128>(text::char_count(text(0))));
    if (args.size() != 2)
        return std::nullopt;
    if (name == "contains")
        return Value::boolean(text(0).find(text(1)) != std::string::npos);
    if (name == "starts-with")
        return Value::boolean(text(0).starts_with(text(1)));
    // Both split at the first match: for "a=b=c" and "=", before gives "a" and after gives "b=c".
    if (name == "substring-before" || name == "substring-after") {
        std::string haystack = text(0);
        std::string needle = text(1);
        size_t at = haystack.find(needle);
        if (at == std::string::npos)
            return Value::string(std::string());
        return Value::string(name == "substring-before" ? haystack.substr(0, at) : haystack.substr(at + needle.size()));
    }
    return std::nullopt;
}

// A side that gives no number becomes NaN, which makes each of the four ordering comparisons
// false.
double side_number(Value const& node, std::string_view side, ValueMap const& variables)
{
    if (auto number = xml_number_text(side))
        return *number;
    return xml_number_text(xml_xpath_argument_string(node, side, variables)).value_or(std::nan(""));
}

}

// The counter is raised before too_deep is asked, so the present level is included, and the
// destructor lowers it on early returns too.
XPathDepth::XPathDepth(Kind kind)
    : m_counter(kind == Kind::Call ? &t_call_depth : &t_selection_depth)
{
    ++*m_counter;
}

XPathDepth::~XPathDepth() { --*m_counter; }

// The length test keeps a lone quote from serving as both its own opening and closing. The
// returned view points into the argument.
std::optional<std::string_view> xml_literal(std::string_view text)
{
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return std::nullopt;
}

// The whole text must be a number, and nothing is trimmed here. The scan settles the accepted form
// before from_chars runs: "1.5e3" gives 1500, ".5" gives 0.5, while "12px", "1e" and "." are
// refused.
std::optional<double> xml_number_text(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string lowered = names::normalize(body);
    if (lowered == "inf" || lowered == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lowered == "nan")
        return std::nan("");
    size_t i = 0;
    size_t digits = 0;
    bool point = false;
    for (; i < body.size(); ++i) {
        char c = body[i];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (i < body.size()) {
        if (body[i] != 'e' && body[i] != 'E')
            return std::nullopt;
        size_t j = i + 1;
        if (j < body.size() && (body[j] == '+' || body[j] == '-'))
            ++j;
        size_t exponent_digits = 0;
        for (; j < body.size() && body[j] >= '0' && body[j] <= '9'; ++j)
            ++exponent_digits;
        if (exponent_digits == 0 || j != body.size())
            return std::nullopt;
    }
    // from_chars takes no '+', and an exponent sign '+' only after the 'e'.
    double value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // from_chars leaves value untouched when out of range, whereas strtod yields infinity for
    // "1e999" and zero or a tiny number for an underflow.
    if (error == std::errc::result_out_of_range)
        value = std::strtod(std::string(body).c_str(), nullptr);
    else if (error != std::errc() || end != body.data() + body.size())
        return std::nullopt;
    return negative ? -value : value;
}

// Commas split only outside quotes and parentheses, so 'a,b', concat(x, 'c'), 2 gives three
// arguments. Quotes stay in the pieces because xml_literal needs them later to recognise a
// literal.
std::vector<std::string> split_function_args(std::string_view arguments)
{
    std::vector<std::string> out;
    std::string current;
    char quote = 0;  // 0 outside a quoted run
    size_t depth = 0;
    for (char c : arguments) {
        if (quote) {
            current += c;
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // An unmatched closing parenthesis must not wrap the unsigned depth, or no later comma
            // would split.
            if (depth > 0)
                --depth;
        } else if (c == ',' && depth == 0) {
            out.emplace_back(trim_white_space(current));
            current.clear();
            continue;
        }
        current += c;
    }
    // An empty last piece is dropped, which is how a call with nothing between its parentheses
    // gets zero arguments. Empty pieces before a comma are kept, so later arguments hold their
    // positions.
    std::string_view rest = trim_white_space(current);
    if (!rest.empty())
        out.emplace_back(rest);
    return out;
}

std::string xml_xpath_argument_string(Value const& node, std::string_view argument, ValueMap const& variables)
{
    std::string_view text = trim_white_space(argument);
    if (auto literal = xml_literal(text))
        return std::string(*literal);
    return xml_xpath_string_value_with_vars(node, text, variables);
}

// Plain numbers are read first because the string evaluator would take a bare 3 for a selection.
// Otherwise the argument's string value is read as a number, so the literal '12' gives 12.
std::optional<double> xml_xpath_argument_number(Value const& node, std::string_view argument, ValueMap const& variables)
{
    std::string_view text = trim_white_space(argument);
    if (auto number = xml_number_text(text))
        return number;
    return xml_number_text(xml_xpath_argument_string(node, text, variables));
}

// Too much nesting, text that is no call and an unhandled function all give the same empty result,
// so callers cannot tell them apart.
std::optional<Value> xml_xpath_function_value_with_vars(Value const& node, std::string_view expression,
    ValueMap const& variables)
{
    XPathDepth depth(XPathDepth::Kind::Call);
    if (depth.too_deep())
        return std::nullopt;
    auto call = xml_function_call(expression);
    if (!call)
        return std::nullopt;
    return call_function(node, call->name, split_function_args(call->arguments), variables);
}

std::string xml_xpath_string_value_with_vars(Value const& node, std::string_view expression, ValueMap const& variables)
{
    std::string_view text = trim_white_space(expression);
    if (auto literal = xml_literal(text))
        return std::string(*literal);
    // An unbound variable gives an empty string and is not tried as a selection.
    if (text.starts_with('$')) {
        Value const* value = variable(variables, text.substr(1));
        return value ? render(*value) : std::string();
    }
    if (auto value = xml_xpath_function_value_with_vars(node, text, variables))
        return render(*value);
    return first_item_string(node, text);
}

std::string xml_xpath_comparison_value(Value const& node, std::string_view text, ValueMap const& variables)
{
    std::string_view trimmed = trim_white_space(text);
    if (auto literal = xml_literal(trimmed))
        return std::string(*literal);
    // Returned as written, since the caller compares strings; without this step a bare 2 would be
    // evaluated as a selection.
    if (xml_number_text(trimmed))
        return std::string(trimmed);
    return xml_xpath_string_value_with_vars(node, trimmed, variables);
}

bool xml_xpath_truthy(Value const& node, std::string_view expression, ValueMap const& variables)
{
    std::string_view text = trim_white_space(expression);
    if (text.empty())
        return false;
    if (text.starts_with('$')) {
        Value const* value = variable(variables, text.substr(1));
        return value && value->is_truthy();
    }
    // Has to come before the operator scan, or the equals sign inside contains(., 'a=b') would be
    // taken for a comparison.
    if (auto value = xml_xpath_function_value_with_vars(node, text, variables))
        return value->is_truthy();
    // The order counts: two-character operators come first, or "@n >= 3" would split at ">" and
    // leave "= 3" on the right. The first operator in this list that occurs anywhere wins, even if
    // another stands further left.
    static constexpr std::string_view operators[] = { "!=", ">=", "<=", ">", "<", "=" };
    for (std::string_view op : operators) {
        size_t at = text.find(op);
        if (at == std::string_view::npos)
            continue;
        std::string_view left = trim_white_space(text.substr(0, at));
        std::string_view right = trim_white_space(text.substr(at + op.size()));
        if (op == "!=")
            return xml_xpath_string_value_with_vars(node, left, variables) != xml_xpath_comparison_value(node, right, variables);
        if (op == "=")
            return xml_xpath_string_value_with_vars(node, left, variables) == xml_xpath_comparison_value(node, right, variables);
        double a = side_number(node, left, variables);
        double b = side_number(node, right, variables);
        if (op == ">=")
            return a >= b;
        if (op == "<=")
            return a <= b;
        if (op == ">")
            return a > b;
        return a < b;
    }
    // Without an operator the text is a selection, true when it finds at least one item, whatever
    // that item's value.
    return !xml_extract(node, text).empty();
}

}
