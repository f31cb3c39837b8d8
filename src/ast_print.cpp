// The printed tree of the ast command. Nodes expand into pieces on an explicit stack, so a
// tree of any depth prints without deep recursion.
#include "ast.h"
#include "lexer.h"

#include <unicode/uchar.h>

namespace tanvo::ast {

namespace {

// The first four kinds are leaves that Printer::print writes straight to the buffer. The others
// stand for nodes, which Printer::expand breaks into smaller pieces. A new node kind needs a case
// in expand, because the default case there drops the piece and prints nothing.
enum class PieceKind : uint8_t {
    Text,
    Indent,
    Quoted,
    Unsigned,
    Expr,
    Span,
    Value,
    // Kept apart from Value because expand_payload writes some texts directly to the buffer. By
    // the time this piece is popped, the kind name and opening bracket before it are already
    // written, so the order holds.
    ValuePayload,
    MapEntry,
    Argument,
    Param,
    Binding,
    IfBranch,
    MethodDef,
    QueryExpr,
    QuerySource,
    QueryOp,
    QueryOrder,
    QueryAction,
};

// One unit of pending output. It owns nothing: pointer and text refer to storage held elsewhere,
// which must stay alive and unchanged until the piece has been popped and handled.
struct Piece {
    PieceKind kind;
    // For Indent, the number of four-space steps to write. For a node, the level of its closing
    // bracket; its fields stand one level deeper.
    uint32_t depth = 0;
    // The kind decides the type behind this pointer: a std::string for Quoted, an ExprSpan for
    // Span, a Value for both Value and ValuePayload, a ValueMap::value_type for MapEntry. The
    // casts in print and expand rely on that match and do not test for null.
    void const* pointer = nullptr;
    std::string_view text;
    uint64_t number = 0;
};

// Picks out characters that would be invisible or ambiguous in the printed text, going by their
// Unicode category. append_quoted asks this for code points from 0x80 up and settles ASCII itself.
bool needs_unicode_escape(char32_t c)
{
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    // Spaces other than the plain one look just like it, so U+00A0, for example, is escaped.
    case U_SPACE_SEPARATOR:
        return c != U' ';
    default:
        // A combining mark such as U+0301 would attach itself to the character or quote printed
        // before it, so it is escaped although its category is not listed above.
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
    }
}

void append_unicode_escape(std::string& out, char32_t c)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    // Eight hex digits hold any 32-bit value, so the array cannot overflow.
    char hex[8];
    int length = 0;
    // The test comes after the body so that zero still yields one digit.
    do {
        hex[length++] = DIGITS[c & 0xF];
        c >>= 4;
    } while (c);
    out += "\\u{";
    while (length)
        out += hex[--length];
    out += '}';
}

// Decimal text of a 128-bit integer, built from the last digit back: -120 has magnitude 120, gives
// '0', '2', '1', and reads "-120" once reversed behind the sign.
std::string i128_text(i128 n)
{
    // Negating after the conversion to unsigned keeps the lowest i128 in range: its magnitude,
    // 2^127, does not fit in the signed type.
    u128 magnitude = n < 0 ? -static_cast<u128>(n) : static_cast<u128>(n);
    // The largest magnitude, 2^127, has 39 digits, so 48 places are enough.
    char digits[48];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude);
    std::string text = n < 0 ? "-" : "";
    while (length)
        text += digits[--length];
    return text;
}

// Turns pieces into text and hands it to the sink in large chunks. The small helpers below append
// to m_node and write nothing themselves; print moves those pieces to m_stack and later pops them
// into m_buffer. A helper call and a direct emit within one expansion would therefore come out in
// the wrong order, as the emitted text goes first.
class Printer {
public:
    Printer(TextSink sink, void* context) : m_sink(sink), m_context(context) {}
    // The last part of the output reaches the sink only here, so a result is complete only once
    // its printer is gone. The sink must not throw from this call, since an exception leaving a
    // destructor ends the program.
    ~Printer() { flush(); }

    void print(Piece root);

private:
    // ---- building the pieces of one node, in reading order ----
    void text(std::string_view s) { m_node.push_back({ PieceKind::Text, 0, nullptr, s, 0 }); }
    void indent(uint32_t depth) { m_node.push_back({ PieceKind::Indent, depth, nullptr, {}, 0 }); }
    void piece(PieceKind kind, void const* pointer, uint32_t depth) { m_node.push_back({ kind, depth, pointer, {}, 0 }); }
    // Stores the address of the string, not a copy. Pass a string that lives in the tree; a
    // temporary, such as one made from a literal, would be gone before the piece is printed.
    void quoted(std::string const& s) { m_node.push_back({ PieceKind::Quoted, 0, &s, {}, 0 }); }
    void number(uint64_t n) { m_node.push_back({ PieceKind::Unsigned, 0, nullptr, {}, n }); }
    void boolean(bool b) { text(b ? "true" : "false"); }

    // The caller has already indented the line the name starts on, here and in begin_one, so a
    // node never indents its own first line.
    void begin_named(std::string_view name) { text(name), text(" {\n"); }
    // d is the level of the enclosing node, so at d = 1 the field name starts after 8 spaces. The
    // value that follows is given d + 1, which lines its closing bracket up with the field name.
    void field(std::string_view name, uint32_t d) { indent(d + 1), text(name), text(": "); }
    void end_field() { text(",\n"); }
    void end_named(uint32_t d) { indent(d), text("}"); }
    // The layout for a form with one unnamed value: the value goes on its own line at d + 1, and
    // end_one adds the trailing comma and puts the bracket back at d. The two must be called with
    // the same d.
    void begin_one(std::string_view name, uint32_t d) { text(name), text("(\n"), indent(d + 1); }
    void end_one(uint32_t d) { text(",\n"), indent(d), text(")"); }

    // Prints items one per line at d + 1, each with a trailing comma, and the closing bracket at
    // d; an empty list is "[]" on the same line. Pieces point into the vector, so it must not be
    // changed while printing goes on.
    template<typename T>
    void list(std::vector<T> const& items, PieceKind kind, uint32_t d)
    {
        if (items.empty())
            return text("[]");
        text("[\n");
        for (auto const& item : items) {
            indent(d + 1);
            // Strings have no node kind of their own, so they go out as Quoted whatever kind was
            // passed.
            if constexpr (std::is_same_v<T, std::string>)
                quoted(item);
            else
                piece(kind, &item, d + 1);
            text(",\n");
        }
        indent(d), text("]");
    }
    void optional_text(std::optional<std::string> const& s, uint32_t d)
    {
        if (!s)
            return text("None");
        begin_one("Some", d), quoted(*s), end_one(d);
    }
    void optional_number(std::optional<uint64_t> n, uint32_t d)
    {
        if (!n)
            return text("None");
        begin_one("Some", d), number(*n), end_one(d);
    }
    // The way to print a child that may be absent: null becomes None, anything else is wrapped in
    // Some. Such children must come through here, since expand dereferences an Expr piece without
    // a test.
    void optional_expr(Expr const* e, uint32_t d)
    {
        if (!e)
            return text("None");
        begin_one("Some", d), piece(PieceKind::Expr, e, d + 1), end_one(d);
    }
    // Wraps the optional value in the form's name. Without a value at d = 0 this gives "Return(",
    // then "None," after 4 spaces, then ")".
    void one_expr(std::string_view name, Expr const* e, uint32_t d)
    {
        begin_one(name, d), optional_expr(e, d + 1), end_one(d);
    }
    // For a child that must be present. An empty box yields a null pointer here, which expand
    // would dereference; use optional_expr where the box may be empty.
    void expr_field(std::string_view name, ExprBox const& e, uint32_t d)
    {
        field(name, d), piece(PieceKind::Expr, e.get(), d + 1), end_field();
    }
    void span_field(std::string_view name, ExprSpan const& span, uint32_t d)
    {
        field(name, d), piece(PieceKind::Span, &span, d + 1), end_field();
    }
    void text_field(std::string_view name, std::string const& s, uint32_t d)
    {
        field(name, d), quoted(s), end_field();
    }
    // Writes the quotes as plain text because Quoted needs a std::string to point to and op is
    // only a view. The operator's text is therefore not escaped, and what it views must outlive
    // the piece.
    void op_field(std::string_view op, uint32_t d)
    {
        field("op", d), text("\""), text(op), text("\""), end_field();
    }
    void args_field(std::vector<Argument> const& args, uint32_t d)
    {
        field("args", d), list(args, PieceKind::Argument, d + 1), end_field();
    }
    void body_field(std::vector<Expr> const& body, uint32_t d)
    {
        field("body", d), list(body, PieceKind::Expr, d + 1), end_field();
    }

    // Assign and AssignProduce have the same members and differ in print only by name. A form
    // passed here needs target, target_span and value.
    template<typename Form>
    void assignment(std::string_view name, Form const& e, uint32_t d)
    {
        begin_named(name);
        expr_field("target", e.target, d);
        span_field("target_span", e.target_span, d);
        expr_field("value", e.value, d);
        end_named(d);
    }

    void expand(Piece const&);
    void expand_expr(Expr const&, uint32_t d);
    void expand_value(Value const&, uint32_t d);
    void expand_payload(Value const&, uint32_t d);
    void expand_query_op(QueryOp const&, uint32_t d);

    // ---- output ----
    void emit(std::string_view s)
    {
        m_buffer += s;
        // The limit is 65536 bytes and is tested after appending, so a chunk may be larger than
        // that when one text is long.
        if (m_buffer.size() >= 1 << 16)
            flush();
    }
    void flush()
    {
        // The sink is not called with an empty text, as could happen when the destructor runs just
        // after a full flush.
        if (!m_buffer.empty())
            m_sink(m_context, m_buffer);
        m_buffer.clear();
    }

    TextSink m_sink;
    void* m_context;
    std::string m_buffer;
    std::vector<Piece> m_stack;  // the next piece is at the back
    // The pieces of the node being expanded, in reading order. It is a member so that its storage
    // is reused from node to node.
    std::vector<Piece> m_node;
};

// Runs until everything that came from root is written to the buffer, leaving m_stack empty. It
// can be called again on the same printer, and the texts join up, which is how print_program
// prints a statement list.
void Printer::print(Piece root)
{
    m_stack.push_back(root);
    while (!m_stack.empty()) {
        // A copy, because pop_back destroys the element and the pieces inserted later may move the
        // whole vector.
        Piece p = m_stack.back();
        m_stack.pop_back();
        switch (p.kind) {
        case PieceKind::Text:
            emit(p.text);
            break;
        case PieceKind::Indent:
            for (uint32_t i = 0; i < p.depth; ++i)
                emit("    ");
            break;
        case PieceKind::Quoted:
            append_quoted(m_buffer, *static_cast<std::string const*>(p.pointer));
            // append_quoted writes to the buffer behind emit's back, so this empty emit adds
            // nothing but applies the size limit.
            emit({});
            break;
        case PieceKind::Unsigned:
            emit(std::to_string(p.number));
            break;
        default:
            // expand only appends, so pieces left from the previous node would be printed again
            // without this.
            m_node.clear();
            expand(p);
            // Inserted in reverse because the stack is read from the back: pieces A, B, C go in as
            // C, B, A, and A is popped first. All that A expands to is then printed before B. A
            // node that wrote its text directly leaves m_node empty and adds nothing.
            m_stack.insert(m_stack.end(), m_node.rbegin(), m_node.rend());
        }
    }
}

// Lays out one node and queues its children as pieces instead of descending into them. The piece's
// depth d is passed on so that children land at d + 1.
void Printer::expand(Piece const& p)
{
    uint32_t d = p.depth;
    switch (p.kind) {
    case PieceKind::Expr:
        return expand_expr(*static_cast<Expr const*>(p.pointer), d);
    case PieceKind::Span: {
        auto const& span = *static_cast<ExprSpan const*>(p.pointer);
        begin_named("ExprSpan");
        field("line", d), number(span.line), end_field();
        field("column", d), number(span.column), end_field();
        field("start", d), number(span.start), end_field();
        field("end", d), number(span.end), end_field();
        return end_named(d);
    }
    case PieceKind::Value:
        return expand_value(*static_cast<Value const*>(p.pointer), d);
    case PieceKind::ValuePayload:
        return expand_payload(*static_cast<Value const*>(p.pointer), d);
    // A key and value print as an unnamed pair: a bracket, the quoted key, the value, each on a
    // line of its own with a trailing comma.
    case PieceKind::MapEntry: {
        auto const& entry = *static_cast<ValueMap::value_type const*>(p.pointer);
        text("(\n"), indent(d + 1), quoted(entry.first), text(",\n");
        indent(d + 1), piece(PieceKind::Value, &entry.second, d + 1), text(",\n");
        return indent(d), text(")");
    }
    case PieceKind::Argument: {
        auto const& argument = *static_cast<Argument const*>(p.pointer);
        begin_named("Argument");
        field("name", d), optional_text(argument.name, d + 1), end_field();
        field("value", d), piece(PieceKind::Expr, &argument.value, d + 1), end_field();
        return end_named(d);
    }
    case PieceKind::Param: {
        auto const& param = *static_cast<Param const*>(p.pointer);
        begin_named("Param");
        text_field("name", param.name, d);
        field("type_constraint", d), optional_text(param.type_constraint, d + 1), end_field();
        // The address is that of the expression inside the optional, so it is taken only when
        // there is one.
        field("default", d), optional_expr(param.default_value ? &*param.default_value : nullptr, d + 1), end_field();
        field("rest", d), boolean(param.rest), end_field();
        field("keyword", d), boolean(param.keyword), end_field();
        return end_named(d);
    }
    case PieceKind::Binding: {
        auto const& binding = *static_cast<Binding const*>(p.pointer);
        begin_named("Binding");
        text_field("name", binding.name, d);
        field("name_expr", d), optional_expr(binding.name_expr.get(), d + 1), end_field();
        field("value", d), optional_expr(binding.value ? &*binding.value : nullptr, d + 1), end_field();
        field("local_slot", d), optional_number(binding.local_slot, d + 1), end_field();
        return end_named(d);
    }
    case PieceKind::IfBranch: {
        auto const& branch = *static_cast<IfBranch const*>(p.pointer);
        text("(\n");
        indent(d + 1), piece(PieceKind::Expr, &branch.condition, d + 1), text(",\n");
        indent(d + 1), piece(PieceKind::Expr, &branch.body, d + 1), text(",\n");
        return indent(d), text(")");
    }
    case PieceKind::MethodDef: {
        auto const& method = *static_cast<MethodDef const*>(p.pointer);
        // Indexed by the enum's value, so the names must stay in the order MethodAccess declares
        // them.
        static constexpr std::string_view ACCESS[] = { "Public", "Protected", "Private" };
        begin_named("MethodDef");
        field("receiver", d), optional_text(method.receiver, d + 1), end_field();
        field("access", d), text(ACCESS[static_cast<size_t>(method.access)]), end_field();
        text_field("name", method.name, d);
        field("params", d), list(method.params, PieceKind::Param, d + 1), end_field();
        field("return_type", d), optional_text(method.return_type, d + 1), end_field();
        field("doc_comment", d), optional_text(method.doc_comment, d + 1), end_field();
        field("source_file", d), optional_text(method.source_file, d + 1), end_field();
        // The body must be set, as the null pointer of an empty shared_ptr would be dereferenced.
        // body_code and numbered_params are not printed.
        field("body", d), piece(PieceKind::Expr, method.body.get(), d + 1), end_field();
        return end_named(d);
    }
    case PieceKind::QueryExpr: {
        auto const& query = *static_cast<QueryExpr const*>(p.pointer);
        begin_named("QueryExpr");
        field("sources", d), list(query.sources, PieceKind::QuerySource, d + 1), end_field();
        field("operations", d), list(query.operations, PieceKind::QueryOp, d + 1), end_field();
        field("action", d), piece(PieceKind::QueryAction, &query.action, d + 1), end_field();
        return end_named(d);
    }
    case PieceKind::QuerySource: {
        auto const& source = *static_cast<QuerySource const*>(p.pointer);
        begin_named("QuerySource");
        text_field("variable", source.variable, d);
        expr_field("source", source.source, d);
        return end_named(d);
    }
    case PieceKind::QueryOp:
        return expand_query_op(*static_cast<QueryOp const*>(p.pointer), d);
    case PieceKind::QueryOrder: {
        auto const& order = *static_cast<QueryOrder const*>(p.pointer);
        begin_named("QueryOrder");
        field("expr", d), piece(PieceKind::Expr, &order.expr, d + 1), end_field();
        field("descending", d), boolean(order.descending), end_field();
        return end_named(d);
    }
    case PieceKind::QueryAction: {
        auto const& action = *static_cast<QueryAction const*>(p.pointer);
        // Indexed by QueryAction::Kind and kept in its order: Average is 3 and picks the fourth
        // name.
        static constexpr std::string_view NAMES[] = { "Select", "Do", "Sum", "Average", "Min", "Max" };
        begin_one(NAMES[static_cast<size_t>(action.kind)], d);
        piece(PieceKind::Expr, &action.value, d + 1);
        return end_one(d);
    }
    // The leaf kinds, which print handles before it would call this.
    default:
        return;
    }
}

// Let has a name and OrderBy a list, so each has its own layout; the other kinds hold just a value
// and share the last one.
void Printer::expand_query_op(QueryOp const& op, uint32_t d)
{
    using Kind = QueryOp::Kind;
    switch (op.kind) {
    case Kind::Let:
        begin_named("Let");
        text_field("name", op.name, d);
        field("value", d), piece(PieceKind::Expr, &op.value, d + 1), end_field();
        return end_named(d);
    case Kind::OrderBy:
        begin_one("OrderBy", d), list(op.orders, PieceKind::QueryOrder, d + 1);
        return end_one(d);
    default: {
        // Let and OrderBy are handled above but keep their places here, so that the kind still
        // works as the index: GroupBy is 5 and needs the sixth entry.
        static constexpr std::string_view NAMES[] = { "Where", "Let", "Skip", "Take", "OrderBy", "GroupBy" };
        begin_one(NAMES[static_cast<size_t>(op.kind)], d), piece(PieceKind::Expr, &op.value, d + 1);
        return end_one(d);
    }
    }
}

// Prints the kind's name with the content in brackets, or the name alone for void and null, which
// have no content. At d = 2 the content starts after 12 spaces and the closing bracket stands
// after 8.
void Printer::expand_value(Value const& value, uint32_t d)
{
    if (value.is_void_or_null())
        return text(kind_name(value.kind()));
    begin_one(kind_name(value.kind()), d);
    piece(PieceKind::ValuePayload, &value, d + 1);
    end_one(d);
}

// Only the scalar and text kinds stand in parsed trees; the others print in the same layout.
void Printer::expand_payload(Value const& value, uint32_t d)
{
    switch (value.kind()) {
    case ValueKind::Bool:
        return boolean(value.as_bool());
    case ValueKind::SmallInteger:
        // The text is a temporary, and a piece would keep only a view of it, so it is written at
        // once. That is in order because this case queues no pieces and what precedes the payload
        // is already out. The other emit calls in this function follow the same rule.
        return emit(i128_text(value.small_integer()));
    case ValueKind::Integer:
        return emit(value.big_integer().to_string());
    case ValueKind::Decimal:
        return emit(decimal_debug_text(value.decimal()));
    case ValueKind::String:
    case ValueKind::Tag:
    case ValueKind::Bytes:
        return quoted(value.text());
    case ValueKind::Array:
        return list(value.array_items(), PieceKind::Value, d);
    case ValueKind::Map: {
        // Laid out by hand to match list, which takes only vectors. Entries come in the map's own
        // iteration order.
        auto const& entries = value.map_entries();
        if (entries.empty())
            return text("[]");
        text("[\n");
        for (auto const& entry : entries)
            indent(d + 1), piece(PieceKind::MapEntry, &entry, d + 1), text(",\n");
        return indent(d), text("]");
    }
    case ValueKind::Date:
        return emit(std::to_string(value.date().timestamp));
    case ValueKind::Duration:
        return emit(value.duration().seconds.to_string());
    case ValueKind::Object: {
        std::string name;
        // Quoted into a local string and emitted before that string goes; a Quoted piece pointing
        // at it would outlive it.
        append_quoted(name, value.object().type_name());
        return emit(name);
    }
    // Kinds without a case above print the plain number that value.number() gives.
    default:
        return number(value.number());
    }
}

// One case per form, with fields in a fixed order that makes up the debug format. There is no
// default, which lets a compiler warn about a form without a case; such a form would print
// nothing. Caches kept in the nodes are left out, while hints and local slots are printed, so a
// lowered tree can print differently from the parsed one.
void Printer::expand_expr(Expr const& expr, uint32_t d)
{
    // Indexed by VarScope, so the order must match its declaration.
    static constexpr std::string_view SCOPES[] = { "Local", "Thread" };
    switch (expr.kind()) {
    case ExprKind::Spanned: {
        auto const& e = expr.as<Spanned>();
        begin_named("Spanned");
        expr_field("expr", e.expr, d);
        span_field("span", e.span, d);
        return end_named(d);
    }
    case ExprKind::Literal:
        begin_one("Literal", d), piece(PieceKind::Value, &expr.as<Literal>().value, d + 1);
        return end_one(d);
    // key, outer_slot and under_bit are working data for running the node and do not appear.
    case ExprKind::Variable: {
        auto const& e = expr.as<Variable>();
        begin_named("Variable");
        field("scope", d), text(SCOPES[static_cast<size_t>(e.scope)]), end_field();
        text_field("name", e.name, d);
        field("local_slot", d), optional_number(e.local_slot, d + 1), end_field();
        return end_named(d);
    }
    case ExprKind::LocalDecl:
        begin_one("LocalDecl", d), list(expr.as<LocalDecl>().bindings, PieceKind::Binding, d + 1);
        return end_one(d);
    case ExprKind::ThreadDecl:
        begin_one("ThreadDecl", d), list(expr.as<ThreadDecl>().bindings, PieceKind::Binding, d + 1);
        return end_one(d);
    case ExprKind::Assign:
        return assignment("Assign", expr.as<Assign>(), d);
    case ExprKind::AssignProduce:
        return assignment("AssignProduce", expr.as<AssignProduce>(), d);
    case ExprKind::AssignOp: {
        auto const& e = expr.as<AssignOp>();
        begin_named("AssignOp");
        expr_field("target", e.target, d);
        span_field("target_span", e.target_span, d);
        op_field(e.op_text(), d);
        span_field("op_span", e.op_span, d);
        expr_field("value", e.value, d);
        return end_named(d);
    }
    case ExprKind::PostfixOp: {
        auto const& e = expr.as<PostfixOp>();
        begin_named("PostfixOp");
        expr_field("target", e.target, d);
        span_field("target_span", e.target_span, d);
        op_field(e.op_text(), d);
        span_field("op_span", e.op_span, d);
        return end_named(d);
    }
    case ExprKind::Unary: {
        auto const& e = expr.as<Unary>();
        begin_named("Unary");
        op_field(e.op_text(), d);
        span_field("op_span", e.op_span, d);
        expr_field("expr", e.expr, d);
        return end_named(d);
    }
    case ExprKind::Binary: {
        auto const& e = expr.as<Binary>();
        begin_named("Binary");
        op_field(e.op_text(), d);
        span_field("op_span", e.op_span, d);
        expr_field("left", e.left, d);
        expr_field("right", e.right, d);
        return end_named(d);
    }
    case ExprKind::Conditional: {
        auto const& e = expr.as<Conditional>();
        begin_named("Conditional");
        expr_field("condition", e.condition, d);
        expr_field("then_expr", e.then_expr, d);
        expr_field("else_expr", e.else_expr, d);
        return end_named(d);
    }
    case ExprKind::Call: {
        auto const& e = expr.as<Call>();
        begin_named("Call");
        text_field("name", e.name, d);
        field("call_hint", d), text(call_hint_name(e.call_hint)), end_field();
        span_field("name_span", e.name_span, d);
        args_field(e.args, d);
        return end_named(d);
    }
    case ExprKind::Invoke: {
        auto const& e = expr.as<Invoke>();
        begin_named("Invoke");
        expr_field("target", e.target, d);
        span_field("target_span", e.target_span, d);
        args_field(e.args, d);
        return end_named(d);
    }
    case ExprKind::TargetCall: {
        auto const& e = expr.as<TargetCall>();
        begin_named("TargetCall");
        expr_field("target", e.target, d);
        text_field("method", e.method, d);
        field("method_hint", d), text(member_hint_name(e.method_hint)), end_field();
        field("method_quoted", d), boolean(e.method_quoted), end_field();
        span_field("method_span", e.method_span, d);
        args_field(e.args, d);
        return end_named(d);
    }
    case ExprKind::InheritedCall: {
        auto const& e = expr.as<InheritedCall>();
        begin_named("InheritedCall");
        text_field("method", e.method, d);
        span_field("method_span", e.method_span, d);
        args_field(e.args, d);
        return end_named(d);
    }
    case ExprKind::Associate: {
        auto const& e = expr.as<Associate>();
        begin_named("Associate");
        expr_field("target", e.target, d);
        expr_field("capture", e.capture, d);
        return end_named(d);
    }
    // The two compiled slots and round_frame are left out, so running a capture does not alter its
    // printed form.
    case ExprKind::Capture: {
        auto const& e = expr.as<Capture>();
        begin_named("Capture");
        field("auto_collect", d), boolean(e.auto_collect), end_field();
        body_field(e.body, d);
        return end_named(d);
    }
    case ExprKind::Block:
        begin_one("Block", d), list(expr.as<Block>().body, PieceKind::Expr, d + 1);
        return end_one(d);
    // The box must hold a definition: its pointer is dereferenced when the MethodDef piece is
    // expanded. The same goes for the query box of Query below.
    case ExprKind::Define:
        begin_one("Define", d), piece(PieceKind::MethodDef, expr.as<Define>().method.get(), d + 1);
        return end_one(d);
    case ExprKind::TypeBody: {
        auto const& e = expr.as<TypeBody>();
        begin_named("TypeBody");
        text_field("name", e.name, d);
        field("is_thread", d), boolean(e.is_thread), end_field();
        field("doc_comment", d), optional_text(e.doc_comment, d + 1), end_field();
        body_field(e.body, d);
        return end_named(d);
    }
    case ExprKind::TraitBody: {
        auto const& e = expr.as<TraitBody>();
        begin_named("TraitBody");
        text_field("name", e.name, d);
        field("doc_comment", d), optional_text(e.doc_comment, d + 1), end_field();
        body_field(e.body, d);
        return end_named(d);
    }
    case ExprKind::TraitImport: {
        auto const& e = expr.as<TraitImport>();
        begin_named("TraitImport");
        text_field("trait_name", e.trait_name, d);
        field("imports", d), list(e.imports, PieceKind::Quoted, d + 1), end_field();
        return end_named(d);
    }
    case ExprKind::TraitRequire: {
        auto const& e = expr.as<TraitRequire>();
        begin_named("TraitRequire");
        text_field("trait_name", e.trait_name, d);
        text_field("name", e.name, d);
        field("params", d), list(e.params, PieceKind::Param, d + 1), end_field();
        field("return_type", d), optional_text(e.return_type, d + 1), end_field();
        field("doc_comment", d), optional_text(e.doc_comment, d + 1), end_field();
        return end_named(d);
    }
    case ExprKind::Query:
        begin_one("Query", d), piece(PieceKind::QueryExpr, expr.as<Query>().query.get(), d + 1);
        return end_one(d);
    case ExprKind::If: {
        auto const& e = expr.as<If>();
        begin_named("If");
        field("branches", d), list(e.branches, PieceKind::IfBranch, d + 1), end_field();
        // An empty box gives a null pointer, which prints as None.
        field("else_branch", d), optional_expr(e.else_branch.get(), d + 1), end_field();
        return end_named(d);
    }
    // These four forms may be written without a value, so they go through one_expr, which accepts
    // null.
    case ExprKind::Return:
        return one_expr("Return", expr.as<Return>().value.get(), d);
    case ExprKind::Yield:
        return one_expr("Yield", expr.as<Yield>().value.get(), d);
    case ExprKind::YieldHome:
        return one_expr("YieldHome", expr.as<YieldHome>().value.get(), d);
    case ExprKind::ReturnHome:
        return one_expr("ReturnHome", expr.as<ReturnHome>().value.get(), d);
    }
}

// The sink behind the functions that return a string. The context must point to a std::string that
// outlives the printer.
void append_to_string(void* context, std::string_view text)
{
    static_cast<std::string*>(context)->append(text);
}

}

// Takes one character at a time off the front of the text and appends it as it is or escaped: a, a
// quote and a tab come out as "a\"\t" with the outer quotes. The loop ends only because
// decode_utf8 reports a length of at least 1 for text that is not empty.
void append_quoted(std::string& out, std::string_view text)
{
    out += '"';
    while (!text.empty()) {
        auto c = decode_utf8(text);
        // A well-formed character from 0x80 up takes at least two bytes in UTF-8, so a single byte
        // in that range marks a broken sequence.
        bool invalid = c.length == 1 && static_cast<unsigned char>(text[0]) >= 0x80;
        switch (c.code_point) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case 0: out += "\\0"; break;
        default:
            if (invalid)
                append_unicode_escape(out, 0xFFFD);
            else if (c.code_point < 0x80 ? (c.code_point < 0x20 || c.code_point == 0x7F) : needs_unicode_escape(c.code_point))
                append_unicode_escape(out, c.code_point);
            else
                out.append(text.substr(0, c.length));
        }
        // Must come last, since the cases above still read the character's bytes from the front of
        // text.
        text.remove_prefix(c.length);
    }
    out += '"';
}

// Gives the same layout as Printer::list at depth 0, but feeds the statements one by one, so the
// stack holds the pieces of a single statement at a time. The sink has received everything when
// this returns, because the printer is destroyed on the way out.
void print_program(Program const& program, TextSink sink, void* context)
{
    // Without this, an empty program would print its brackets on two lines instead of the "[]"
    // that empty lists have elsewhere.
    if (program.empty()) {
        sink(context, "[]");
        return;
    }
    Printer printer(sink, context);
    printer.print({ PieceKind::Text, 0, nullptr, "[\n", 0 });
    for (auto const& statement : program) {
        printer.print({ PieceKind::Indent, 1, nullptr, {}, 0 });
        // Depth 1 matches the indent just written, so the statement's closing bracket lines up
        // with its first line.
        printer.print({ PieceKind::Expr, 1, &statement, {}, 0 });
        printer.print({ PieceKind::Text, 0, nullptr, ",\n", 0 });
    }
    printer.print({ PieceKind::Text, 0, nullptr, "]", 0 });
}

std::string program_debug_text(Program const& program)
{
    std::string text;
    print_program(program, append_to_string, &text);
    return text;
}

// Prints one expression at depth 0, so its first and last lines have no indent and no comma
// follows.
std::string expr_debug_text(Expr const& expr)
{
    std::string text;
    {
        // The inner block destroys the printer, and so flushes it, before the return statement
        // reads text; otherwise the end of the output could be missing from the result.
        Printer printer(append_to_string, &text);
        printer.print({ PieceKind::Expr, 0, &expr, {}, 0 });
    }
    return text;
}

}
