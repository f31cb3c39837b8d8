// The syntax tree: 30 expression forms with their spans, and the companion types.
#pragma once

#include "error.h"
#include "operators.h"
#include "value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tanvo {
struct GlobalEntry;
namespace engine {
class Code;
}
}

namespace tanvo::ast {

// Line and column from 1 (columns in characters), byte offsets start and end (exclusive).
using ExprSpan = SourceSpan;

class Expr;
struct Argument;
struct Param;
struct Binding;
struct IfBranch;
struct MethodDef;
struct QueryExpr;

// An owning pointer that copies what it points to. An empty box stands for an absent child.
template<typename T>
class Box {
public:
    Box() = default;
    explicit Box(std::unique_ptr<T> pointer) : m_pointer(std::move(pointer)) {}
    Box(Box const& other) : m_pointer(other.m_pointer ? std::make_unique<T>(*other.m_pointer) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(Box const& other)
    {
        if (this != &other) {
            Box copy(other);
            m_pointer = std::move(copy.m_pointer);
        }
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;

    explicit operator bool() const { return m_pointer != nullptr; }
    T* get() const { return m_pointer.get(); }
    T& operator*() const { return *m_pointer; }
    T* operator->() const { return m_pointer.get(); }
    std::unique_ptr<T> release() { return std::move(m_pointer); }

private:
    std::unique_ptr<T> m_pointer;
};

template<typename T, typename... Args>
Box<T> make_box(Args&&... args)
{
    return Box<T>(std::make_unique<T>(std::forward<Args>(args)...));
}

enum class VarScope : uint8_t { Local, Thread };
enum class MethodAccess : uint8_t { Public, Protected, Private };

#define TANVO_ENUMERATE_CALL_HINTS(M) \
    M(None)                           \
    M(Array)                          \
    M(Boolean)                        \
    M(CurrentCapture)                 \
    M(Decimal)                        \
    M(GivenBlock)                     \
    M(GivenBlockSnake)                \
    M(Integer)                        \
    M(List)                           \
    M(Loop)                           \
    M(LoopAbort)                      \
    M(LoopContinue)                   \
    M(LoopCount)                      \
    M(Map)                            \
    M(MathAbs)                        \
    M(MathCeil)                       \
    M(MathCeiling)                    \
    M(MathFloor)                      \
    M(Pair)                           \
    M(Queue)                          \
    M(Set)                            \
    M(StaticArray)                    \
    M(String)                         \
    M(TypeData)                       \
    M(While)                          \
    M(WhileLoop)

#define TANVO_ENUMERATE_MEMBER_HINTS(M) \
    M(None)                             \
    M(Append)                           \
    M(At)                               \
    M(Delete)                           \
    M(Get)                              \
    M(Insert)                           \
    M(Invoke)                           \
    M(Push)                             \
    M(Remove)                           \
    M(Run)                              \
    M(Set)                              \
    M(Size)                             \
    M(With)

enum class CallHint : uint8_t {
#define M(name) name,
    TANVO_ENUMERATE_CALL_HINTS(M)
#undef M
};

enum class MemberHint : uint8_t {
#define M(name) name,
    TANVO_ENUMERATE_MEMBER_HINTS(M)
#undef M
};

std::string_view call_hint_name(CallHint);
std::string_view member_hint_name(MemberHint);

// Every form with its children: the members that hold expressions, in the order the evaluator
// meets them. A new form is one line here and its struct below.
#define TANVO_ENUMERATE_EXPR_FORMS(M)               \
    M(Spanned, expr)                                \
    M(Literal)                                      \
    M(Variable)                                     \
    M(LocalDecl, bindings)                          \
    M(ThreadDecl, bindings)                         \
    M(Assign, target, value)                        \
    M(AssignProduce, target, value)                 \
    M(AssignOp, target, value)                      \
    M(PostfixOp, target)                            \
    M(Unary, expr)                                  \
    M(Binary, left, right)                          \
    M(Conditional, condition, then_expr, else_expr) \
    M(Call, args)                                   \
    M(Invoke, target, args)                         \
    M(TargetCall, target, args)                     \
    M(InheritedCall, args)                          \
    M(Associate, target, capture)                   \
    M(Capture, body)                                \
    M(Block, body)                                  \
    M(Define)                                       \
    M(TypeBody, body)                               \
    M(TraitBody, body)                              \
    M(TraitImport)                                  \
    M(TraitRequire, params)                         \
    M(Query, query)                                 \
    M(If, branches, else_branch)                    \
    M(Return, value)                                \
    M(Yield, value)                                 \
    M(YieldHome, value)                             \
    M(ReturnHome, value)

// The kind of each form, in declared order.
enum class ExprKind : uint8_t {
#define M(form, ...) form,
    TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M
};

std::string_view expr_kind_name(ExprKind);

#define M(form, ...) struct form;
TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M

template<typename Form> inline constexpr bool is_expr_form = false;
template<typename Form> inline constexpr ExprKind kind_of = ExprKind::Literal;
#define M(form, ...)                                                  \
    template<> inline constexpr bool is_expr_form<form> = true; \
    template<> inline constexpr ExprKind kind_of<form> = ExprKind::form;
TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M


// One node: its kind and its form, owned on the heap, so that a node costs two words where it
// is held and a form takes only its own size. Copying copies the whole subtree (method bodies
// are shared); copying and destroying work with an explicit stack, so a tree of any depth never
// overflows the machine stack. Only a moved-from node or an absent child is empty.
class Expr {
public:
    Expr();  // a Literal holding Void
    template<typename Form>
        requires(is_expr_form<std::remove_cvref_t<Form>>)
    Expr(Form&& form)
        : m_kind(kind_of<std::remove_cvref_t<Form>>)
        , m_form(new std::remove_cvref_t<Form>(std::forward<Form>(form)))
    {
    }
    Expr(Expr const& other);
    Expr(Expr&& other) noexcept : m_kind(other.m_kind), m_form(std::exchange(other.m_form, nullptr)) {}
    Expr& operator=(Expr const& other);
    // Safe when other lives below this node (replacing a node by one of its children).
    Expr& operator=(Expr&& other) noexcept;
    ~Expr();

    ExprKind kind() const { return m_kind; }
    bool empty() const { return m_form == nullptr; }

    template<typename Form> bool is() const { return m_kind == kind_of<Form> && m_form; }
    template<typename Form> Form const& as() const { return *checked<Form>(); }
    template<typename Form> Form& as() { return *checked<Form>(); }
    template<typename Form> Form const* get_if() const { return is<Form>() ? static_cast<Form const*>(m_form) : nullptr; }
    template<typename Form> Form* get_if() { return is<Form>() ? static_cast<Form*>(m_form) : nullptr; }

    // Calls f with the form as its own type; the node must not be empty.
    template<typename F> decltype(auto) visit(F&& f) const;
    template<typename F> decltype(auto) visit(F&& f);

    // The node below any Spanned wrappers.
    Expr const& unwrapped() const;
    Expr& unwrapped();

    // The span of a Spanned node, if this is one.
    std::optional<ExprSpan> span() const;

    void swap(Expr& other) noexcept
    {
        std::swap(m_kind, other.m_kind);
        std::swap(m_form, other.m_form);
    }

private:
    friend class Box<Expr>;
    friend struct ExprNodes;
    struct EmptyTag { };
    explicit Expr(EmptyTag) { }

    template<typename Form> Form* checked() const
    {
        if (!is<Form>()) [[unlikely]]
            wrong_form(kind_of<Form>);
        return static_cast<Form*>(m_form);
    }
    [[noreturn]] void wrong_form(ExprKind wanted) const;

    ExprKind m_kind = ExprKind::Literal;
    void* m_form = nullptr;
};

static_assert(sizeof(Expr) == 16);

// A child held in place; an empty box is an absent child.
template<>
class Box<Expr> {
public:
    Box() = default;
    explicit Box(Expr expr) : m_expr(std::move(expr)) {}
    explicit Box(std::unique_ptr<Expr> pointer)
    {
        if (pointer)
            m_expr = std::move(*pointer);
    }

    explicit operator bool() const { return !m_expr.empty(); }
    Expr* get() const { return m_expr.empty() ? nullptr : &m_expr; }
    Expr& operator*() const { return m_expr; }
    Expr* operator->() const { return &m_expr; }

private:
    // Mutable so that the box behaves like the owning pointer it stands for.
    mutable Expr m_expr { Expr::EmptyTag {} };
};

using ExprBox = Box<Expr>;

// ==== The forms, in declared order ====
//
// The parser leaves every call_hint and method_hint at None and every local_slot empty.
// Lowering fills them in a copy of its own: trees from the parse cache are shared between
// threads and never written.

struct Spanned {
    ExprBox expr;
    ExprSpan span;
};

struct Literal {
    Value value;
};

// The lower-case form of a name written in the source, made on the node's first run and kept
// with it, so that calls through the node fold no case. Trees are shared between threads, so the
// form is published once, atomically; a copy starts empty.
class FoldedName {
public:
    FoldedName() = default;
    FoldedName(FoldedName const&) noexcept {}
    FoldedName& operator=(FoldedName const&) noexcept
    {
        reset();
        return *this;
    }
    ~FoldedName() { reset(); }

    // `written` is the node's own name, the same text on every call.
    std::string_view get(std::string_view written) const
    {
        std::string const* folded = m_folded.load(std::memory_order_acquire);
        if (!folded) [[unlikely]]
            folded = fold(written);
        return folded == &s_unchanged ? written : std::string_view(*folded);
    }

private:
    std::string const* fold(std::string_view written) const;
    void reset() noexcept;

    // Stands for a name that is already lower case, which most are.
    static inline std::string const s_unchanged {};
    mutable std::atomic<std::string const*> m_folded { nullptr };
};

struct Variable {
    VarScope scope = VarScope::Local;
    std::string name;
    std::optional<uint64_t> local_slot;
    FoldedName key = {};  // `name` lower-cased
    // The slot of the name in the nearest enclosing body that numbered it, where a read or
    // store that misses in its own frame looks first; NO_OUTER_SLOT when none did.
    static constexpr uint32_t NO_OUTER_SLOT = UINT32_MAX;
    uint32_t outer_slot = NO_OUTER_SLOT;
    // The name's frame bit (ScopeFrame::name_bit), given where slot lowering numbered a name that
    // a frame holds as written; 0 leaves a miss under the innermost frame to the search.
    uint64_t under_bit = 0;
};

struct LocalDecl {
    std::vector<Binding> bindings;
};

struct ThreadDecl {
    std::vector<Binding> bindings;
};

struct Assign {
    ExprBox target;
    ExprSpan target_span;
    ExprBox value;
};

struct AssignProduce {
    ExprBox target;
    ExprSpan target_span;
    ExprBox value;
};

struct AssignOp {
    ExprBox target;
    ExprSpan target_span;
    BinaryOperator op = BinaryOperator::Add;  // one that is_arithmetic
    ExprSpan op_span;
    ExprBox value;

    std::string_view op_text() const { return binary_operator_text(op); }
};

struct PostfixOp {
    ExprBox target;
    ExprSpan target_span;
    PostfixOperator op = PostfixOperator::Increment;
    ExprSpan op_span;

    std::string_view op_text() const { return postfix_operator_text(op); }
};

struct Unary {
    UnaryOperator op = UnaryOperator::Not;
    ExprSpan op_span;
    ExprBox expr;
    OperatorSpelling spelling = OperatorSpelling::Symbol;

    // As the source wrote it.
    std::string_view op_text() const { return unary_operator_text(op, spelling); }
};

struct Binary {
    BinaryOperator op = BinaryOperator::Add;
    ExprSpan op_span;
    ExprBox left;
    ExprBox right;
    OperatorSpelling spelling = OperatorSpelling::Symbol;

    std::string_view op_text() const { return binary_operator_text(op, spelling); }
};

struct Conditional {
    ExprBox condition;
    ExprBox then_expr;
    ExprBox else_expr;
};

// What a global call site resolved to, filled by the router on first use. Trees are shared
// between threads, so the slot is atomic; the entries it points to live for the whole process.
// A copy starts empty.
class CallSiteCache {
public:
    CallSiteCache() = default;
    CallSiteCache(CallSiteCache const&) noexcept {}
    CallSiteCache& operator=(CallSiteCache const&) noexcept { return *this; }

    GlobalEntry const* load() const { return m_entry.load(std::memory_order_acquire); }
    void store(GlobalEntry const* entry) const { m_entry.store(entry, std::memory_order_release); }

private:
    mutable std::atomic<GlobalEntry const*> m_entry { nullptr };
};

// What the runtime resolved a member site to (the runtime defines the entries), kept with the
// node. Trees are shared between threads, and a reader may still hold an entry that another
// thread has since put a newer one in front of, so the site keeps every entry it published
// until the node goes, and stops taking new ones past a few. A copy starts empty.
struct MemberSiteEntry {
    virtual ~MemberSiteEntry() = default;
    MemberSiteEntry const* next = nullptr;
    uint32_t depth = 0;  // entries behind this one
    uint8_t form = 0;    // which kind of entry, for a site that both reads fields and calls methods
};

class MemberSite {
public:
    static constexpr uint32_t MOST_ENTRIES = 8;

    MemberSite() = default;
    MemberSite(MemberSite const&) noexcept {}
    MemberSite& operator=(MemberSite const&) noexcept
    {
        reset();
        return *this;
    }
    ~MemberSite() { reset(); }

    MemberSiteEntry const* first() const { return m_head.load(std::memory_order_acquire); }
    // Puts the entry in front of `seen` (what first() answered); declines when another thread
    // published meanwhile or the site holds its most, and the entry is then dropped.
    bool publish(MemberSiteEntry const* seen, std::unique_ptr<MemberSiteEntry> entry) const;

private:
    void reset() noexcept;
    mutable std::atomic<MemberSiteEntry const*> m_head { nullptr };
};

struct Call {
    std::string name;
    CallHint call_hint = CallHint::None;
    ExprSpan name_span;
    std::vector<Argument> args;
    CallSiteCache resolved = {};
};

struct Invoke {
    ExprBox target;
    ExprSpan target_span;
    std::vector<Argument> args;
};

struct TargetCall {
    ExprBox target;
    std::string method;
    MemberHint method_hint = MemberHint::None;
    bool method_quoted = false;
    ExprSpan method_span;
    std::vector<Argument> args;
    FoldedName method_key = {};  // `method` lower-cased
    MemberSite site = {};
};

struct InheritedCall {
    std::string method;
    ExprSpan method_span;
    std::vector<Argument> args;
    MemberSite site = {};
};

struct Associate {
    ExprBox target;
    ExprBox capture;
};

// The compiled form of a statement list (src/engine/), made on its first run and freed with
// the node. Trees are shared between threads, so the pointer is set once, atomically; a copy
// starts empty.
class CompiledSlot {
public:
    CompiledSlot() = default;
    CompiledSlot(CompiledSlot const&) noexcept {}
    // The node's statements are being replaced: the code made of them goes.
    CompiledSlot& operator=(CompiledSlot const&) noexcept
    {
        reset();
        return *this;
    }
    ~CompiledSlot() { reset(); }

    engine::Code const* load() const { return m_code.load(std::memory_order_acquire); }
    // The code that holds the slot: `code` when it was empty, else the one already there
    // (and `code` is freed).
    engine::Code const* publish(engine::Code const* code) const;

private:
    void reset() noexcept;
    mutable std::atomic<engine::Code const*> m_code { nullptr };
};

struct Capture {
    bool auto_collect = false;
    std::vector<Expr> body;
    CompiledSlot compiled = {};  // the body as an inline loop runs it
    CompiledSlot invoked = {};   // the body as an invocation of the capture runs it
    // A loop's body that may make a name no enclosing frame holds: each round runs in a frame
    // of its own, where the name goes with the round (set by the slot lowering).
    bool round_frame = false;
};

struct Block {
    std::vector<Expr> body;
    CompiledSlot compiled = {};
};

// Boxed so that every node need not be as large as a definition.
struct Define {
    Box<MethodDef> method;
};

struct TypeBody {
    std::string name;
    bool is_thread = false;
    std::optional<std::string> doc_comment;
    std::vector<Expr> body;
};

struct TraitBody {
    std::string name;
    std::optional<std::string> doc_comment;
    std::vector<Expr> body;
};

struct TraitImport {
    std::string trait_name;
    std::vector<std::string> imports;
};

struct TraitRequire {
    std::string trait_name;
    std::string name;
    std::vector<Param> params;
    std::optional<std::string> return_type;
    std::optional<std::string> doc_comment;
};

struct Query {
    Box<QueryExpr> query;
};

struct If {
    std::vector<IfBranch> branches;
    ExprBox else_branch;  // empty when there is no else branch
};

// An empty box: written without a value.
struct Return {
    ExprBox value;
};

struct Yield {
    ExprBox value;
};

struct YieldHome {
    ExprBox value;
};

struct ReturnHome {
    ExprBox value;
};


template<typename F>
decltype(auto) Expr::visit(F&& f) const
{
    switch (m_kind) {
#define M(form, ...)          \
    case ExprKind::form: \
        return f(*static_cast<form const*>(m_form));
        TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M
    }
    __builtin_unreachable();
}

template<typename F>
decltype(auto) Expr::visit(F&& f)
{
    switch (m_kind) {
#define M(form, ...)          \
    case ExprKind::form: \
        return f(*static_cast<form*>(m_form));
        TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M
    }
    __builtin_unreachable();
}

Expr spanned(Expr inner, ExprSpan span);
ExprBox box(Expr expr);

// ==== Companion types ====

struct Argument {
    std::optional<std::string> name;  // the keyword, without its "-"
    Expr value;
};

struct Param {
    std::string name;
    std::optional<std::string> type_constraint;
    std::optional<Expr> default_value;  // printed as "default"
    bool rest = false;
    bool keyword = false;
    FoldedName key = {};  // `name` lower-cased
};

struct Binding {
    std::string name;
    ExprBox name_expr;  // a name computed at run time; name is then empty
    std::optional<Expr> value;
    std::optional<uint64_t> local_slot;
    FoldedName key = {};  // `name` lower-cased
};

struct IfBranch {
    Expr condition;
    Expr body;
};

// The compiled form of a body that is one expression, shared by every copy of the definition
// as the body is. It serves only the body it was made for: a definition given a body of its own
// without a new one of these runs that body in the tree walker.
struct BodyCode {
    Expr const* body = nullptr;
    CompiledSlot compiled = {};
};

struct MethodDef {
    std::optional<std::string> receiver;
    MethodAccess access = MethodAccess::Public;
    std::string name;
    std::vector<Param> params;
    std::optional<std::string> return_type;
    std::optional<std::string> doc_comment;
    std::optional<std::string> source_file;
    // Shared by every copy of the definition and never changed: whoever must change a body
    // (template span moving, slot lowering) gives its own definition a fresh copy first.
    std::shared_ptr<Expr const> body;
    std::shared_ptr<BodyCode const> body_code;  // set by slot lowering for an expression body
    // Set by slot lowering where it numbers `self` (for a method of a receiver) and the parameters
    // 0, 1, ... in order, no name repeated or positional: how many there are; else 0.
    uint16_t numbered_params = 0;
};

struct QuerySource {
    std::string variable;
    ExprBox source;
};

struct QueryOrder {
    Expr expr;
    bool descending = false;
};

struct QueryOp {
    enum class Kind : uint8_t { Where, Let, Skip, Take, OrderBy, GroupBy };
    Kind kind = Kind::Where;
    std::string name;                 // Let
    Expr value;                       // every kind but OrderBy
    std::vector<QueryOrder> orders;   // OrderBy
};

struct QueryAction {
    enum class Kind : uint8_t { Select, Do, Sum, Average, Min, Max };
    Kind kind = Kind::Select;
    Expr value;
};

struct QueryExpr {
    std::vector<QuerySource> sources;
    std::vector<QueryOp> operations;
    QueryAction action;
};

using Program = std::vector<Expr>;

// ==== Children ====
//
// The walks that treat every form alike (span moves, slot lowering, the fast paths' safety
// tests) reach children only through these, so a form's children are listed once, in
// TANVO_ENUMERATE_EXPR_FORMS; each walk keeps its own cases for the forms it treats apart.
// Children come in the order the evaluator meets them; empty boxes are skipped. A definition's
// parameters and body are no children: they run in the method's own frame, at its call.

namespace children_detail {

template<typename Member, typename F>
[[gnu::always_inline]] inline bool any_in(Member& member, F& f)
{
    using Plain = std::remove_const_t<Member>;
    using ExprRef = std::conditional_t<std::is_const_v<Member>, Expr const&, Expr&>;
    if constexpr (std::is_same_v<Plain, Expr>) {
        return f(static_cast<ExprRef>(member));
    } else if constexpr (std::is_same_v<Plain, ExprBox> || std::is_same_v<Plain, std::optional<Expr>>) {
        return member && f(static_cast<ExprRef>(*member));
    } else if constexpr (std::is_same_v<Plain, Argument>) {
        return any_in(member.value, f);
    } else if constexpr (std::is_same_v<Plain, Binding>) {
        return any_in(member.name_expr, f) || any_in(member.value, f);
    } else if constexpr (std::is_same_v<Plain, Param>) {
        return any_in(member.default_value, f);
    } else if constexpr (std::is_same_v<Plain, IfBranch>) {
        return any_in(member.condition, f) || any_in(member.body, f);
    } else if constexpr (std::is_same_v<Plain, Box<QueryExpr>>) {
        if (!member)
            return false;
        std::conditional_t<std::is_const_v<Member>, QueryExpr const&, QueryExpr&> query = *member;
        for (auto& source : query.sources) {
            if (any_in(source.source, f))
                return true;
        }
        for (auto& operation : query.operations) {
            if (operation.kind == QueryOp::Kind::OrderBy) {
                for (auto& order : operation.orders) {
                    if (any_in(order.expr, f))
                        return true;
                }
            } else if (any_in(operation.value, f)) {
                return true;
            }
        }
        return any_in(query.action.value, f);
    } else {
        // A vector of any of the above.
        for (auto& item : member) {
            if (any_in(item, f))
                return true;
        }
        return false;
    }
}

#define TANVO_ANY_CHILD_PICK(_1, _2, _3, NAME, ...) NAME
#define TANVO_ANY_CHILD_1(a) || any_in(form.a, f)
#define TANVO_ANY_CHILD_2(a, b) TANVO_ANY_CHILD_1(a) TANVO_ANY_CHILD_1(b)
#define TANVO_ANY_CHILD_3(a, b, c) TANVO_ANY_CHILD_2(a, b) TANVO_ANY_CHILD_1(c)
#define TANVO_ANY_CHILD(...) \
    __VA_OPT__(TANVO_ANY_CHILD_PICK(__VA_ARGS__, TANVO_ANY_CHILD_3, TANVO_ANY_CHILD_2, TANVO_ANY_CHILD_1)(__VA_ARGS__))

template<typename Form> struct FormChildren;
#define M(name, ...)                                                   \
    template<> struct FormChildren<name> {                             \
        template<typename Node, typename F>                            \
        [[gnu::always_inline]] static bool any(Node& form, F& f)       \
        {                                                              \
            (void)form, (void)f;                                       \
            return false TANVO_ANY_CHILD(__VA_ARGS__);                 \
        }                                                              \
    };
TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M
#undef TANVO_ANY_CHILD
#undef TANVO_ANY_CHILD_3
#undef TANVO_ANY_CHILD_2
#undef TANVO_ANY_CHILD_1
#undef TANVO_ANY_CHILD_PICK

template<typename Node, typename F>
[[gnu::always_inline]] inline bool any(Node& node, F& f)
{
    return node.visit([&](auto& form) { return FormChildren<std::remove_cvref_t<decltype(form)>>::any(form, f); });
}

}

// Whether f holds for a child, asking no further once it does.
template<typename F>
bool any_child(Expr const& node, F&& f)
{
    return children_detail::any(node, f);
}

template<typename F>
bool all_children(Expr const& node, F&& f)
{
    auto fails = [&](Expr const& child) { return !f(child); };
    return !children_detail::any(node, fails);
}

template<typename F>
void for_each_child(Expr const& node, F&& f)
{
    auto each = [&](Expr const& child) { f(child); return false; };
    children_detail::any(node, each);
}

template<typename F>
void for_each_child(Expr& node, F&& f)
{
    auto each = [&](Expr& child) { f(child); return false; };
    children_detail::any(node, each);
}

// ==== Sharing ====

// Publishes the literal values of the statements, method bodies and defaults included, before
// the tree is shared with other threads (a process-wide cache): every thread that runs it
// copies them.
void publish_literals(Program const&);
void publish_literals(Expr const&);

// ==== Printing ====

// Receives the printed text piece by piece; a deep tree prints a great deal of indentation.
using TextSink = void (*)(void* context, std::string_view text);

// The debug form of the ast command, without the final line feed.
void print_program(Program const&, TextSink, void* context);
std::string program_debug_text(Program const&);
std::string expr_debug_text(Expr const&);

// A text between double quotes, escaped as the printed tree writes texts.
void append_quoted(std::string& out, std::string_view text);

// ==== Template positions ====

// Where a piece of code cut from a template lies in it.
struct SpanRemap {
    std::string_view text;                   // the whole template
    std::span<uint64_t const> line_starts;   // the template's line-start table
    uint64_t base = 0;                       // template offset of the piece's first byte
};

// Moves every span of a statement parsed from the piece to its place in the template. Method
// bodies shared with other trees are copied first, so cached trees never change.
void remap_expr_span(Expr& statement, SpanRemap const& remap);

}
