// Slot lowering and the lowered-program cache.
#include "runtime/variables/slot_lowering.h"

#include "parser.h"
#include "runtime/fast/loops_inline.h"
#include "runtime/variables/scope.h"
#include "stack_guard.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tanvo {

using namespace ast;

namespace {

// Set when a walk meets a tree too deep for the stack; every walk then returns at once and
// lower_program_cached turns the mark into the evaluator's nesting error.
thread_local bool t_too_deep = false;

bool lowering_stops()
{
    if (t_too_deep || stack_nearly_exhausted()) [[unlikely]] {
        t_too_deep = true;
        return true;
    }
    return false;
}

struct NamedHint {
    std::string_view name;
    uint8_t hint;
};

constexpr NamedHint CALL_HINT_NAMES[] = {
    { "array", uint8_t(CallHint::Array) },
    { "boolean", uint8_t(CallHint::Boolean) },
    { "currentcapture", uint8_t(CallHint::CurrentCapture) },
    { "current_capture", uint8_t(CallHint::CurrentCapture) },
    { "decimal", uint8_t(CallHint::Decimal) },
    { "givenblock", uint8_t(CallHint::GivenBlock) },
    { "given_block", uint8_t(CallHint::GivenBlockSnake) },
    { "integer", uint8_t(CallHint::Integer) },
    { "list", uint8_t(CallHint::List) },
    { "loop", uint8_t(CallHint::Loop) },
    { "loopabort", uint8_t(CallHint::LoopAbort) },
    { "loop_abort", uint8_t(CallHint::LoopAbort) },
    { "loopcontinue", uint8_t(CallHint::LoopContinue) },
    { "loop_continue", uint8_t(CallHint::LoopContinue) },
    { "loop_count", uint8_t(CallHint::LoopCount) },
    { "map", uint8_t(CallHint::Map) },
    { "mathabs", uint8_t(CallHint::MathAbs) },
    { "math_abs", uint8_t(CallHint::MathAbs) },
    { "mathceil", uint8_t(CallHint::MathCeil) },
    { "math_ceil", uint8_t(CallHint::MathCeil) },
    { "mathceiling", uint8_t(CallHint::MathCeiling) },
    { "math_ceiling", uint8_t(CallHint::MathCeiling) },
    { "mathfloor", uint8_t(CallHint::MathFloor) },
    { "math_floor", uint8_t(CallHint::MathFloor) },
    { "pair", uint8_t(CallHint::Pair) },
    { "queue", uint8_t(CallHint::Queue) },
    { "set", uint8_t(CallHint::Set) },
    { "staticarray", uint8_t(CallHint::StaticArray) },
    { "static_array", uint8_t(CallHint::StaticArray) },
    { "string", uint8_t(CallHint::String) },
    { "typedata", uint8_t(CallHint::TypeData) },
    { "type_data", uint8_t(CallHint::TypeData) },
    { "while", uint8_t(CallHint::While) },
    { "whileloop", uint8_t(CallHint::WhileLoop) },
    { "while_loop", uint8_t(CallHint::WhileLoop) },
};

// Indexed by CallHint; the names the evaluator uses in place of the written one.
constexpr std::string_view CALL_HINT_CANONICAL[] = {
    "", "array", "boolean", "current_capture", "decimal", "givenblock", "given_block", "integer", "list",
    "loop", "loopabort", "loopcontinue", "loop_count", "map", "math_abs", "math_ceil", "math_ceiling", "math_floor",
    "pair", "queue", "set", "staticarray", "string", "type_data", "while", "while_loop",
};
static_assert(std::size(CALL_HINT_CANONICAL) == size_t(CallHint::WhileLoop) + 1);

constexpr std::string_view MEMBER_HINT_CANONICAL[] = {
    "", "append", "at", "delete", "get", "insert", "invoke", "push", "remove", "run", "set", "size", "with",
};
static_assert(std::size(MEMBER_HINT_CANONICAL) == size_t(MemberHint::With) + 1);

bool is_loop_call_name(std::string_view name)
{
    return names::normalized_eq(name, "loop") || names::normalized_eq(name, "while")
        || names::normalized_eq(name, "whileloop") || names::normalized_eq(name, "while_loop");
}

// Runs a step with allocation off and restores the former setting afterwards.
class AllocationOff {
public:
    explicit AllocationOff(LocalSlotFrame& frame) : m_frame(frame), m_saved(frame.allocating())
    {
        frame.set_allocating(false);
    }
    ~AllocationOff() { m_frame.set_allocating(m_saved); }

private:
    LocalSlotFrame& m_frame;
    bool m_saved;
};

// A name spelled otherwise than stored misses its slots for that alone, and `#1` to `#9` read
// positionals: neither is looked for under the innermost frame by its bit.
void give_under_bit(Variable& variable)
{
    std::string_view name = variable.name;
    bool numbered = variable.local_slot || variable.outer_slot != Variable::NO_OUTER_SLOT;
    bool positional = name.size() == 1 && name[0] >= '1' && name[0] <= '9';
    variable.under_bit = numbered && !positional && variable.key.get(name).data() == name.data()
        ? ScopeFrame::name_bit(name)
        : 0;
}

void lower_assign_target(Expr& target, LocalSlotFrame& frame)
{
    Expr& inner = target.unwrapped();
    if (auto* variable = inner.get_if<Variable>(); variable && variable->scope == VarScope::Local) {
        variable->local_slot = frame.allocate_static_name(variable->name);
        variable->outer_slot = frame.outer_slot(variable->name);
        give_under_bit(*variable);
        return;
    }
    lower_expr(target, frame);
}

void lower_body(std::vector<Expr>& body, LocalSlotFrame& frame)
{
    for (auto& statement : body)
        lower_expr(statement, frame);
}

void lower_bindings(std::vector<Binding>& bindings, LocalSlotFrame& frame, VarScope scope)
{
    for (auto& binding : bindings) {
        if (scope == VarScope::Thread) {
            binding.local_slot.reset();
            if (binding.name_expr)
                lower_expr(*binding.name_expr, frame);
        } else if (binding.name_expr) {
            binding.local_slot.reset();
            lower_expr(*binding.name_expr, frame);
            // A computed name may be anything, so no later new name can be numbered safely.
            frame.set_allocating(false);
        } else {
            binding.local_slot = frame.allocate_declared_name(binding.name);
        }
        if (binding.value)
            lower_expr(*binding.value, frame);
    }
}

bool may_add_names(Expr const& expr, LocalSlotFrame const& frame);

void lower_association(Associate& associate, LocalSlotFrame& frame)
{
    lower_expr(*associate.target, frame);
    Expr& block = associate.capture->unwrapped();
    auto* capture = block.get_if<Capture>();
    if (!capture) {
        AllocationOff off(frame);
        lower_expr(*associate.capture, frame);
        return;
    }
    auto const* call = associate.target->unwrapped().get_if<Call>();
    bool declares = false;
    for (auto const& statement : capture->body)
        declares = declares || expr_declares_capture_locals(statement);
    bool loop = call && names::normalized_eq(call->name, "loop");
    // A `loop` body that reads its round's positional values runs in a frame of the round's in
    // every runner, so a name it assigns first lies there, as a `local` of the round does. So
    // does one that stores to a name no enclosing table holds: the walker's round makes it in
    // the round's frame, which goes with the round.
    bool fresh = loop && !declares
        && std::ranges::any_of(capture->body, [&frame](Expr const& statement) { return may_add_names(statement, frame); });
    capture->round_frame = fresh;
    bool round = fresh || (loop && std::ranges::any_of(capture->body, inline_loop_expr_needs_iteration_scope));
    if (call && is_loop_call_name(call->name) && !declares && !round) {
        // The loop runners may run such a body without a frame of its own. A `loop` body runs
        // in the enclosing frame, so the names it assigns first are numbered there; a `while`
        // body that assigns a new name gets a frame of its own.
        std::optional<AllocationOff> off;
        if (!loop)
            off.emplace(frame);
        lower_body(capture->body, frame);
        return;
    }
    if (call && is_loop_call_name(call->name)) {
        LocalSlotFrame round(LocalSlotFrame::Round {}, &frame);
        lower_body(capture->body, round);
        return;
    }
    lower_capture_body(capture->body, &frame);
}

void lower_query(QueryExpr& query, LocalSlotFrame& frame)
{
    for (auto& source : query.sources)
        lower_expr(*source.source, frame);
    // Each row runs in a frame of its own that holds the sources' names first.
    LocalSlotFrame rows(false, &frame);
    for (auto const& source : query.sources)
        rows.seed(source.variable);
    for (auto& operation : query.operations) {
        if (operation.kind == QueryOp::Kind::OrderBy) {
            for (auto& order : operation.orders)
                lower_expr(order.expr, rows);
        } else {
            lower_expr(operation.value, rows);
        }
    }
    // A `do` block runs in a frame of its own over the row's, so the names it declares first
    // have their places there.
    auto* block = query.action.value.unwrapped().get_if<Block>();
    if (query.action.kind != QueryAction::Kind::Do || !block)
        return lower_expr(query.action.value, rows);
    LocalSlotFrame own(LocalSlotFrame::DeclaredOnly {}, &rows);
    lower_body(block->body, own);
}

// Whether running the tree may give the frame a name `frame` does not number: a `local` (a
// block's merges into the frame around it) or a store to a name no table numbers.
bool may_add_names(Expr const& expr, LocalSlotFrame const& frame)
{
    // Too deep to walk is an answer here, not the lowering's error.
    if (t_too_deep || stack_nearly_exhausted()) [[unlikely]]
        return true;
    Expr const& node = expr.unwrapped();
    Expr const* target = nullptr;
    switch (node.kind()) {
    case ExprKind::LocalDecl:
        return true;
    case ExprKind::Binary: {
        // Along a left-nested chain in a loop, as the lowering walks it.
        Binary const* binary = &node.as<Binary>();
        while (true) {
            if (may_add_names(*binary->right, frame))
                return true;
            auto const* inner = binary->left->unwrapped().get_if<Binary>();
            if (!inner)
                return may_add_names(*binary->left, frame);
            binary = inner;
        }
    }
    case ExprKind::Assign:
        target = node.as<Assign>().target.get();
        break;
    case ExprKind::AssignProduce:
        target = node.as<AssignProduce>().target.get();
        break;
    case ExprKind::AssignOp:
        target = node.as<AssignOp>().target.get();
        break;
    case ExprKind::PostfixOp:
        target = node.as<PostfixOp>().target.get();
        break;
    default:
        break;
    }
    if (target) {
        auto const* variable = target->unwrapped().get_if<Variable>();
        if (variable && variable->scope == VarScope::Local && !frame.lookup(variable->name)
            && frame.outer_slot(variable->name) == Variable::NO_OUTER_SLOT)
            return true;
    }
    return any_child(node, [&frame](Expr const& child) { return may_add_names(child, frame); });
}

void lower_if(If& node, LocalSlotFrame& frame)
{
    bool adds = !frame.numbers_past_branches();
    for (size_t i = 0; i < node.branches.size(); ++i) {
        auto& branch = node.branches[i];
        // A later condition runs only where the earlier ones failed.
        adds = adds || (i > 0 && may_add_names(branch.condition, frame));
        lower_expr(branch.condition, frame);
        AllocationOff off(frame);
        lower_expr(branch.body, frame);
        adds = adds || may_add_names(branch.body, frame);
    }
    if (node.else_branch) {
        AllocationOff off(frame);
        lower_expr(*node.else_branch, frame);
        adds = adds || may_add_names(*node.else_branch, frame);
    }
    // Which branch ran is unknown, so later declarations cannot count on their position, unless
    // none adds a name to a frame whose start is known.
    if (adds)
        frame.set_allocating(false);
}

// A long left-nested chain is lowered in a loop, leftmost operand first, then each right
// operand from the innermost operator outward: the order of the recursive walk.
void lower_binary(Binary& outer, LocalSlotFrame& frame)
{
    std::vector<Binary*> spine { &outer };
    Expr* leftmost = outer.left.get();
    while (auto* inner = leftmost->unwrapped().get_if<Binary>()) {
        spine.push_back(inner);
        leftmost = inner->left.get();
    }
    lower_expr(*leftmost, frame);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it)
        lower_expr(*(*it)->right, frame);
}

bool binary_declares(Binary const& outer)
{
    Binary const* node = &outer;
    while (true) {
        if (expr_declares_capture_locals(*node->right))
            return true;
        auto const* inner = node->left->unwrapped().get_if<Binary>();
        if (!inner)
            return expr_declares_capture_locals(*node->left);
        node = inner;
    }
}

bool args_declare(std::vector<Argument> const& args)
{
    for (auto const& arg : args) {
        if (expr_declares_capture_locals(arg.value))
            return true;
    }
    return false;
}


Result<Program> lower_parsed(Program program)
{
    t_too_deep = false;
    lower_program(program);
    if (t_too_deep) {
        t_too_deep = false;
        return TanvoError("expression nesting is too deep");
    }
    return program;
}

struct LoweredCache {
    std::mutex lock;
    std::unordered_map<std::string, LoweredProgram, names::NameHash, std::equal_to<>> programs;
};

// Never destroyed: threads may still run programs while the process exits.
LoweredCache& lowered_cache()
{
    static LoweredCache* cache = new LoweredCache;
    return *cache;
}

}

// ==== The numbering table ====

uint64_t LocalSlotFrame::insert_normalized(std::string_view normalized)
{
    auto [it, inserted] = m_slot_numbers.try_emplace(std::string(normalized), m_next_slot);
    if (inserted)
        ++m_next_slot;
    return it->second;
}

void LocalSlotFrame::seed(std::string_view name)
{
    std::string storage;
    std::string_view normalized = names::normalize_cow(name, storage);
    if (!names::positional_arg_index(normalized))
        insert_normalized(normalized);
}

std::optional<uint64_t> LocalSlotFrame::allocate_static_name(std::string_view name)
{
    // An assignment there finds a name it did not declare in a frame further out, or makes it
    // where the number would not say.
    if (m_declared_only)
        return lookup(name);
    if (m_outer_first) {
        if (auto own = lookup(name))
            return own;
        if (outer_slot(name) != Variable::NO_OUTER_SLOT)
            return std::nullopt;
    }
    return allocate_declared_name(name);
}

std::optional<uint64_t> LocalSlotFrame::allocate_declared_name(std::string_view name)
{
    std::string storage;
    std::string_view normalized = names::normalize_cow(name, storage);
    if (names::positional_arg_index(normalized))
        return std::nullopt;
    if (auto it = m_slot_numbers.find(normalized); it != m_slot_numbers.end())
        return it->second;
    if (!m_allocating)
        return std::nullopt;
    return insert_normalized(normalized);
}

std::optional<uint64_t> LocalSlotFrame::lookup(std::string_view name) const
{
    if (m_slot_numbers.empty() && !m_declared_only)
        return std::nullopt;
    std::string storage;
    std::string_view normalized = names::normalize_cow(name, storage);
    if (names::positional_arg_index(normalized))
        return std::nullopt;
    if (auto it = m_slot_numbers.find(normalized); it != m_slot_numbers.end())
        return it->second;
    if (m_declared_only)
        return m_parent->lookup(normalized);
    return std::nullopt;
}

uint32_t LocalSlotFrame::outer_slot(std::string_view name) const
{
    for (LocalSlotFrame const* table = m_parent; table; table = table->m_parent) {
        if (auto slot = table->lookup(name); slot && *slot < Variable::NO_OUTER_SLOT)
            return uint32_t(*slot);
    }
    return Variable::NO_OUTER_SLOT;
}

// ==== Hints ====

CallHint call_hint_for_name(std::string_view name)
{
    for (auto const& entry : CALL_HINT_NAMES) {
        if (names::normalized_eq(name, entry.name))
            return CallHint(entry.hint);
    }
    return CallHint::None;
}

MemberHint member_hint_for_name(std::string_view name)
{
    for (size_t i = 1; i < std::size(MEMBER_HINT_CANONICAL); ++i) {
        if (names::normalized_eq(name, MEMBER_HINT_CANONICAL[i]))
            return MemberHint(i);
    }
    return MemberHint::None;
}

std::string_view call_hint_canonical_name(CallHint hint) { return CALL_HINT_CANONICAL[size_t(hint)]; }
std::string_view member_hint_canonical_name(MemberHint hint) { return MEMBER_HINT_CANONICAL[size_t(hint)]; }

// ==== Lowering ====

void lower_expr(Expr& expr, LocalSlotFrame& frame)
{
    if (lowering_stops())
        return;
    Expr& node = expr.unwrapped();
    switch (node.kind()) {
    case ExprKind::Spanned:
    case ExprKind::Literal:
    case ExprKind::Define:
    case ExprKind::TraitImport:
        return;
    case ExprKind::Variable: {
        auto& variable = node.as<Variable>();
        if (variable.scope == VarScope::Local) {
            variable.local_slot = frame.lookup(variable.name);
            variable.outer_slot = frame.outer_slot(variable.name);
            give_under_bit(variable);
        }
        return;
    }
    case ExprKind::LocalDecl:
        return lower_bindings(node.as<LocalDecl>().bindings, frame, VarScope::Local);
    case ExprKind::ThreadDecl:
        return lower_bindings(node.as<ThreadDecl>().bindings, frame, VarScope::Thread);
    case ExprKind::Assign: {
        auto& assign = node.as<Assign>();
        lower_assign_target(*assign.target, frame);
        return lower_expr(*assign.value, frame);
    }
    case ExprKind::AssignProduce: {
        auto& assign = node.as<AssignProduce>();
        lower_assign_target(*assign.target, frame);
        return lower_expr(*assign.value, frame);
    }
    case ExprKind::AssignOp: {
        auto& assign = node.as<AssignOp>();
        lower_assign_target(*assign.target, frame);
        return lower_expr(*assign.value, frame);
    }
    case ExprKind::PostfixOp:
        return lower_assign_target(*node.as<PostfixOp>().target, frame);
    case ExprKind::Binary:
        return lower_binary(node.as<Binary>(), frame);
    case ExprKind::Conditional: {
        auto& conditional = node.as<Conditional>();
        lower_expr(*conditional.condition, frame);
        AllocationOff off(frame);
        lower_expr(*conditional.then_expr, frame);
        return lower_expr(*conditional.else_expr, frame);
    }
    case ExprKind::Call:
        node.as<Call>().call_hint = call_hint_for_name(node.as<Call>().name);
        break;
    case ExprKind::TargetCall:
        node.as<TargetCall>().method_hint = member_hint_for_name(node.as<TargetCall>().method);
        break;
    case ExprKind::Block: {
        // A block may run in a frame of its own, where a number finds no slot of its name and
        // the read searches by name; its own new names are never numbered.
        AllocationOff off(frame);
        return lower_body(node.as<Block>().body, frame);
    }
    case ExprKind::Associate:
        return lower_association(node.as<Associate>(), frame);
    case ExprKind::Capture:
        return lower_capture_body(node.as<Capture>().body, &frame);
    case ExprKind::TypeBody:
    case ExprKind::TraitBody: {
        auto& body = node.is<TypeBody>() ? node.as<TypeBody>().body : node.as<TraitBody>().body;
        AllocationOff off(frame);
        for (auto& member : body) {
            if (!member.unwrapped().is<Define>())
                lower_expr(member, frame);
        }
        return;
    }
    case ExprKind::Query:
        return lower_query(*node.as<Query>().query, frame);
    case ExprKind::If:
        return lower_if(node.as<If>(), frame);
    default:
        break;
    }
    for_each_child(node, [&frame](Expr& child) { lower_expr(child, frame); });
}

void lower_capture_body(std::vector<Expr>& body, LocalSlotFrame const* parent)
{
    LocalSlotFrame frame(true, parent);
    lower_body(body, frame);
}

void lower_method_slots(MethodDef& method)
{
    LocalSlotFrame frame(true);
    frame.set_numbers_past_branches();
    if (method.receiver)
        frame.seed("self");
    for (auto& param : method.params) {
        frame.seed(param.name);
        if (param.default_value) {
            AllocationOff off(frame);
            lower_expr(*param.default_value, frame);
        }
    }
    // A call that binds by position fills the frame in this order; a name repeated or positional
    // breaks it.
    uint64_t first = method.receiver ? 1 : 0;
    bool in_order = !method.receiver || frame.lookup("self") == 0u;
    for (size_t i = 0; in_order && i < method.params.size(); ++i)
        in_order = frame.lookup(method.params[i].name) == first + i;
    method.numbered_params = in_order && first + method.params.size() < UINT16_MAX ? uint16_t(first + method.params.size()) : 0;
    if (!method.body)
        return;
    // The body is shared with every copy of the definition, so this one gets its own.
    Expr body = *method.body;
    bool block = false;
    if (auto* statements = body.unwrapped().get_if<Block>()) {
        lower_body(statements->body, frame);
        block = true;
    } else {
        lower_expr(body, frame);
    }
    method.body = std::make_shared<Expr const>(std::move(body));
    // A block keeps its code in its own node; an expression has no slot of its own.
    method.body_code = block ? nullptr : std::make_shared<BodyCode const>(BodyCode { method.body.get() });
}

namespace {

// Type and trait bodies run in frames of their own, so only their methods are numbered.
bool lower_definition(Expr& statement)
{
    Expr& node = statement.unwrapped();
    if (auto* type = node.get_if<TypeBody>()) {
        for (auto& member : type->body)
            lower_program_expr(member);
        return true;
    }
    if (auto* trait = node.get_if<TraitBody>()) {
        for (auto& member : trait->body)
            lower_program_expr(member);
        return true;
    }
    if (auto* define = node.get_if<Define>()) {
        lower_method_slots(*define->method);
        return true;
    }
    return false;
}

}

void lower_program_expr(Expr& statement)
{
    if (lower_definition(statement))
        return;
    LocalSlotFrame frame(false);
    lower_expr(statement, frame);
}

// The statements of a program share one table, numbered in the order the top frame would
// gain the names. The frame may hold more (an include, a template's earlier code, a name set
// by computation): every use checks the name in the slot, so a miss only costs the search.
void lower_program(Program& program)
{
    LocalSlotFrame frame(true);
    for (auto& statement : program) {
        if (!lower_definition(statement))
            lower_expr(statement, frame);
    }
}

bool expr_declares_capture_locals(Expr const& expr)
{
    if (lowering_stops())
        return false;
    Expr const& node = expr.unwrapped();
    switch (node.kind()) {
    case ExprKind::LocalDecl:
    case ExprKind::ThreadDecl:
        return true;
    case ExprKind::Binary:
        return binary_declares(node.as<Binary>());
    // Bodies and defaults that run in frames of their own, and queries, which bind their own names.
    case ExprKind::TypeBody:
    case ExprKind::TraitBody:
    case ExprKind::TraitRequire:
    case ExprKind::Query:
        return false;
    // The callee of a target call and of an invocation is not asked.
    case ExprKind::TargetCall:
        return args_declare(node.as<TargetCall>().args);
    case ExprKind::Invoke:
        return args_declare(node.as<Invoke>().args);
    default:
        return any_child(node, [](Expr const& child) { return expr_declares_capture_locals(child); });
    }
}

// ==== The cache ====

Result<LoweredProgram> lower_program_cached(std::string_view source)
{
    // Lowering writes into the tree, so it parses a tree of its own rather than copying the
    // shared one of the parse cache; the lowered cache then holds the only stored copy.
    if (parse_cache_disabled()) {
        Program program = TRY(parse(source));
        return std::make_shared<Program const>(TRY(lower_parsed(std::move(program))));
    }
    auto& cache = lowered_cache();
    {
        std::lock_guard guard(cache.lock);
        if (auto it = cache.programs.find(source); it != cache.programs.end())
            return it->second;
    }
    Program program = TRY(parse(source));
    auto lowered = std::make_shared<Program const>(TRY(lower_parsed(std::move(program))));
    ast::publish_literals(*lowered);
    std::lock_guard guard(cache.lock);
    cache.programs.insert_or_assign(std::string(source), lowered);
    return lowered;
}

size_t lowered_program_cache_size()
{
    auto& cache = lowered_cache();
    std::lock_guard guard(cache.lock);
    return cache.programs.size();
}

}
