// Register code: the instructions of one compiled statement list and the tables beside them.
#pragma once

#include "ast.h"
#include "operators.h"
#include "value.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tanvo::engine {

enum class Op : uint8_t {
    Const,          // r[dst] = the literal `form`
    Local,          // r[dst] = the variable `node` reads
    Param,          // as Local, for a parameter at slot b of the frame the call bound by position, read there
                    // while that frame is the innermost
    RoundLocal,     // as Local, in rounds whose slots are kept: the slot found is kept at `place` for the next rounds
    TargetLocal,    // a compound store's target read as Local, except that one found at its slot is left there:
                    // its store reads it at the slot, and r[dst] takes it only where an instruction between
                    // takes its general path
    OuterLocal,     // as Local, for a variable of the body around the `with` at level a, inside its block; b is
                    // the place of its name's bit (ScopeFrame::name_bit)
    Positional,     // r[dst] = the positional value b of the innermost frame, else the variable `node` reads
    ThreadRead,     // r[dst] = the thread variable `form` where it lies, else the variable `node` reads
    LoopCount,      // r[dst] = the innermost loop's count, unless a script defines loop_count
    RoundCount,     // as LoopCount, in a loop's rounds that keep their slots: where the count lies is kept too
    EvalOperand,    // r[dst] = `node` as an operand (eval_value_or_flow)
    EvalExpr,       // r[dst] = `node` (Runtime::eval_expr)
    EvalStatement,  // r[dst] = `node` as a statement (eval_statement)
    EvalDiscard,    // r[dst] = void after `node` ran discarding its value
    EvalLast,       // the last statement of a list: discarding while the state discards
    EvalAssociation, // r[dst] = the association `form` as the walker evaluates it without compiled code
    Binary,         // r[dst] = r[a] op r[b]; without b, op the literal `node`
    LocalBinary,    // r[dst] = the local the next instruction (a Local) reads, op b, the narrow integer literal `form`,
                    // where both are narrow integers no script operator takes: pc passes that Local and the Binary
                    // after it (and, when a is 1, the JumpIfFalse after them on r[dst], which it does); else on to them
    RoundLocalBinary, // as LocalBinary, its left side read at the place its RoundLocal keeps
    ParamBinary,    // as LocalBinary, its left side read where its Param reads it
    PositionalBinary, // the same, the left side the positional value the next instruction (a Positional) reads
    CountBinary,    // the same, the left side the loop's count the next instruction (a LoopCount) reads
    RoundCountBinary, // as CountBinary, its left side read where its RoundCount keeps the count
    PairBinary,     // r[dst] = the two operands the next two instructions (each a Local, Param, Positional, RoundPositional or LoopCount; in a capture's body a ThreadRead too)
                    // read, op b, where both are narrow integers no script operator takes: pc passes them and
                    // the Binary after them (and, when a is 1, the JumpIfFalse on r[dst]); else on to them
    Unary,          // r[dst] = op r[a]
    Truth,          // r[dst] = boolean(truthy r[a])
    Store,          // the target of `node` (an Assign) = r[a]; r[dst] = void. Of a field target, `target` is
                    // 1 + the slot of its receiver where that is a parameter (a FieldSite's receiver_param), else 0
    CompoundLocal,  // the local integer compound assignment `form` done in place, else by the walker; r[dst] = void.
                    // Its parts under their wrappers are compound site a; in rounds that keep slots, b is the
                    // place of a local right side (NO_REGISTER for none)
    AppendSelf,     // the text assignment `form` (`#t = #t + s`) done where the text lies, r[dst] = void and
                    // pc = target; where it cannot be, on to the assignment's code. b is 1 where the target
                    // names no error global
    CompoundStore,  // the compound assignment `form` of the target's value r[a] and the right side r[b]; r[dst] = void.
                    // `node` is the target under its wrappers
    CallGlobal,     // r[dst] = the global call `form` of the one argument in r[a], as the walker calls it; in a
                    // TargetStore's right side (target set), where no leaf's run answers it, pc = target (its
                    // StoreResume)
    Invoke,         // r[dst] = the invocation `form` of the callee r[a] with the b arguments after it
    Jump,           // pc = target
    JumpIfFalse,    // unless r[a] is truthy, pc = target
    JumpIfTrue,     // if r[a] is truthy, pc = target
    End,            // a statement ended with r[a]: on abort, the list ends with it (pc = target), else it is let go
    Settle,         // as End, and a return left pending by a call ends the body with it; r[b] is let go
    Boundary,       // a statement of a capture's body ended: a restart of the running capture asked
                    // in it, or an abort, ends the list (pc = target); else as Settle
    Return,         // the body returns r[a] (void when a is NO_REGISTER)
    Exit,           // the list ends normally with r[a]
    Declare,        // the binding `form` of a `local` takes r[a] (null when a is NO_REGISTER); r[dst] = void;
                    // `target` is the bit (its index) the frame gives the name, b the slot it takes inline
                    // (NO_REGISTER: the general step); a `place`, kept for the reads after it
    DeclareThread,  // the binding `form` of a `var` takes r[a]; without a value (a is NO_REGISTER) it keeps
                    // its value or takes null, and r[dst] = that value when b is 1, else void
    LoopStart,      // `loop` site b: enter it at level a and go to the body (target); where the walker's
                    // loop must run instead, go on to the next instruction, which evaluates `node`
    LoopNext,       // the body of the loop at level a gave r[b]: collect it, go round (target) or go on
    LoopFinish,     // the loop at level a ends: r[dst] = its value, site b
    WhileStart,     // as LoopStart, for the `while` site b at level a: target is its test
    WhileTest,      // the `while` at level a: past its limit, pc = target; else its condition, in a frame if it needs one
    WhileBody,      // the condition of the `while` at level a gave r[b], its last statement ended (as a Settle):
                    // unless truthy, pc = target; else its body
    WhileNext,      // the body of the `while` at level a gave r[b]: collect it, go round (target, or past it with
                    // its test done here) or go on
    WhileFinish,    // the `while` at level a ends: r[dst] = its value, site b
    WithGate,       // where the walker must run the `with` `node`, go on to its evaluation; else pc = target
    WithStart,      // `with` site b over the items of r[a]: enter the first item and go on, or with
                    // none r[dst] = void and pc = target
    WithNext,       // the item of the `with` at level a is done: enter the next and pc = target, else
                    // r[dst] = void and go on
    FieldUpdate,    // the field update `form` (an Assign when b is 0, an AssignOp when 1), field site a, done
                    // where the field lies; r[dst] = void. Where it cannot be, `node` is evaluated by op `target`
    MemberRead,     // r[dst] = the member call `form` without arguments as the member site answers it;
                    // where the site does not, `node` evaluated by op `target`. a: the slot of the
                    // receiver where it is a parameter, as a FieldSite's receiver_param
    MemberEnter,    // the member call `form` on a script object: r[a] = its receiver, and its arguments
                    // follow; where the site does not take it, r[dst] = `node` evaluated by op `b` and
                    // pc = target
    KeyRead,        // r[dst] = the map read of key site a where the map and its key lie, pc = target; of a
                    // key evaluated by its code, the map into the register of the MemberEnter after it,
                    // which pc passes; where neither, on to the call's code after it, nothing evaluated
    CallMember,     // r[dst] = the member call `form` of the receiver r[a] and the b arguments after it
    JoinText,       // r[dst] = the `+` `form` of the text literal `node` and the loop's count, laid out at
                    // once, pc = target (past that `+`'s code); where it cannot be, on to that code,
                    // nothing evaluated. With a: of r[a], the right side its code put there, and past
                    // the literal's Const and the `+`'s Binary, which follow
    InvokeEnter,    // the direct invocation `form` (`givenblock->invoke(...)`): r[a] = its callee, and its
                    // arguments follow; where it is no such invocation, r[dst] = `node` evaluated by
                    // op `b` and pc = target
    CallInvoke,     // r[dst] = the direct invocation `form` of the callee r[a] with the b arguments after it
    CallMemberOn,   // as CallMember, the receiver r[a] the value of any expression; where no site takes
                    // the call, the general path goes on with the values
    InheritedEnter, // where the site of the inherited call `form` does not take it, r[dst] = `node`
                    // evaluated by op `b` and pc = target; else on to its arguments
    EvalWith,       // r[dst] = the query `form` as the walker evaluates it without compiled code
    CallInherited,  // r[dst] = the inherited call `form` of the b arguments from r[a]; without
                    // arguments, where the site does not take it, `node` evaluated by op `target`
    ElementRead,    // r[dst] = the element read `form` (`#v->get(i)`, `#v->at(i)`) where it lies, b 1 where
                    // its index is `loop_count`, 2 where it is a local read into r[a] before, 3 where it is
                    // its receiver's `element_steps`; `given` 1 + its
                    // receiver's index in `element_receivers` (else 0); where it cannot be read so, `node`
                    // evaluated by op `target`
    InsertEnter,    // where the general path would put the value of the insert `form` (b: 1 of its pair's
                    // two parts, 2 of its two arguments) in where its variable's value lies, on to their
                    // code; else pc = target. a is 1 where the call's own parts decide the form: only the
                    // state is asked. Of one value that holds its place, `node` is that value unwrapped;
                    // of a pair's two parts that do, the `pair(k, v)` call
    InsertValue,    // r[dst] = the insert `form` of the value r[a] (without a, the literal `node`), done as
                    // the general path ends it; void where target is 1 + the level of a loop whose
                    // round it ends and that loop throws its rounds' values away; `operand` false: a
                    // statement whose Settle lets the answer go, void where InsertEnter put the value
                    // in, unless an abort keeps it. b 1: of a held round past its first binding, where
                    // the insert is not put in here, pc passes the Jump after it to the general code;
                    // `holds_place`: r[a] is a held local's own register, which only a done insert lets go
    InsertPair,     // r[dst] = the insert `form` of the pair of r[a] and r[a + 1], likewise; when b is 1,
                    // of the two arguments r[a] and r[a + 1]; `given` 1 as InsertValue's b 1
    DiscardMark,    // the statement that follows runs under the discard mark the walker sets for it
                    // (b: the last one, only while the state discards); r[a] = what was done
    DiscardDrop,    // that statement ended: the mark of r[a] drops, and r[dst] = void under it
    MapEnter,       // where a script method takes the keyword map call `form`, r[dst] = `node`
                    // evaluated by op b and pc = target; else on to its values
    MakeMap,        // r[dst] = the keyword map call `form` of the b values from r[a], its keys those of
                    // keyword map target
    MakeCapture,    // r[dst] = the capture literal `form` made as an operand of the walker makes it
    LocalText,      // r[dst] = the local or thread variable the next instruction reads == (or !=, b) the text
                    // literal `form`, where it holds a String and no script operator takes it: pc passes that read and the Binary
                    // after it (and, when a is 1, the JumpIfFalse on r[dst], which it does); else on to them.
                    // Only in loop, `while` and `with` bodies
    TargetStore,    // as CompoundStore, its local target found here at its slot (no read before its right side,
                    // whose instructions take only fast paths that change nothing); where it is not found, or
                    // one of those would take its general path, pc = target: the target's read, a copy of
                    // the right side and the store, run as CompoundStore runs them, then on past this one.
                    // Also `#x = #x op e` (a is NO_REGISTER): its general code is the read, the right side,
                    // the Binary and the plain Store as compiled, wherever its fast path declines
    ThreadStore,    // as TargetStore, of a thread variable target at its entry (where its ThreadRead would read it)
    StoreResume,    // a TargetStore's general code from the copy at target of a call in its right side that no
                    // leaf's run answered: the target found where that code's first instruction, its read, b
                    // before target, finds it and left for the store as that read leaves it, and the call made
                    // as its copy's general path makes it, pc = past that copy; where the read finds no slot,
                    // on at that read
    Copy,           // r[dst] = r[a]: a read of a round's local that the rounds keep in register a
    Held,           // r[a] is bound as the `local` binding `form` of a round's local kept in that register binds
                    // it (an array becomes an `array` object); r[dst] = void
    HeldText,       // as LocalText, of the round's local that the Copy after it copies, compared in its register
    RoundPositional, // as Positional for `#1` in a loop's rounds that run without a frame: the innermost loop's count
    RoundPositionalBinary, // as PositionalBinary, the left side the count the next instruction (a RoundPositional) reads
    HeldSpill,      // a held `loop` at level a calls what may ask for its round's names: its held locals, all
                    // bound, from r[b], are laid in a round's frame pushed for the call; where `form`, the call
                    // (the bit dst of its run's held_leaves) lays nothing out where its site holds a leaf
    HeldUnspill,    // that call ended: the locals are read back from that frame into their registers, and it goes
                    // (unless the call bound a name of its own there)
    HeldFresh,      // a round of the held `loop` at level a begins: a round frame an earlier one kept goes
    RoundCompound,  // as CompoundLocal, in rounds that keep slots, of a narrow literal (`target`, as 32 bits) and
                    // the operator `given`: the target at its place, where one is kept, else as CompoundLocal
};

enum class SignalMode : uint8_t { Propagate, Return, ArgumentError };

constexpr uint16_t NO_REGISTER = UINT16_MAX;
constexpr uint8_t NO_UNFRAMED_SLOT = UINT8_MAX;
constexpr uint16_t NO_SPAN = UINT16_MAX;

// A Declare's target holds its name's bit in the low bits and its number (NamedSlot::declared_by,
// 0 for none) above them.
constexpr uint32_t DECLARED_SITE_SHIFT = 6;
constexpr uint32_t DECLARED_BIT_MASK = (uint32_t(1) << DECLARED_SITE_SHIFT) - 1;
// A number no other compiled Declare has had; 0 once they run out, which binds by the name.
inline uint32_t declared_site()
{
    static std::atomic<uint32_t> s_next { 1 };
    uint32_t site = s_next.load(std::memory_order_relaxed);
    do {
        if (site > (UINT32_MAX >> DECLARED_SITE_SHIFT))
            return 0;
    } while (!s_next.compare_exchange_weak(site, site + 1, std::memory_order_relaxed));
    return site;
}

struct Instr {
    Op op;
    // What a signal raised here does: ends the body (Propagate), ends it as a return of the
    // signal's value (inside a returned operand), or fails (inside a call argument).
    SignalMode signal = SignalMode::Propagate;
    // How a Local or LoopCount that cannot answer in place reads `node`: as an operand or not.
    // On a WhileNext: its condition is one LocalBinary comparison, its Local and its Binary.
    bool operand = true;
    // A Local that reads a compound store's target (or a plain store's, its value's first read),
    // and that store: the slot the read found is
    // the store's, as nothing between them can run script code or change a frame (the run
    // forgets it wherever an instruction between takes its general path).
    // On a WhileNext: its condition is a PairBinary comparison of two Locals, their reads and
    // its Binary. On a MemberEnter of one key, or an InsertEnter of a pair's two parts: they are
    // of forms that reading may change nothing of (quiet_joined_key_form), which the enter may
    // read itself.
    bool holds_place = false;
    uint16_t dst = NO_REGISTER;
    uint16_t a = NO_REGISTER;
    uint16_t b = NO_REGISTER;
    // The innermost span of the chain the error of this instruction is given (an index into
    // `Code::spans`), and the statement whose span an allocation failure takes.
    uint16_t span = NO_SPAN;
    uint16_t statement = NO_SPAN;
    // A local read (or a CompoundLocal's target) of a loop body whose rounds only take fast
    // paths that move no frame: where the run keeps the slot it found, for the next rounds.
    uint8_t place = 0;
    // On a LoopNext or WhileNext: the body's last statement leaves the round's register void, so a
    // quiet round need not look (VOID_ROUNDS, or FRAMED_VOID_ROUNDS for a loop's rounds that run
    // in frames of their own); else 0. On an InvokeEnter, Invoke or CallInvoke:
    // ROUND_FRAME_OWED or 0.
    uint8_t void_rounds = 0;
    // A store that ends a statement of a loop body whose Settle lets go of nothing: where the
    // store took its fast path and no abort or return waits, the run goes on past that Settle.
    // On a Binary: a plain local's Store of its answer comes next (binary_store). On a
    // RoundCountBinary, RoundLocalBinary or PositionalBinary: its answer goes to the TargetStore or
    // ThreadStore after its Binary (answer_stored).
    bool settles = false;
    // A store that ends the rounds of a loop whose LoopNext comes next: that LoopNext's void_rounds
    // where it is VOID_ROUNDS or FRAMED_VOID_ROUNDS; of a `while` whose WhileNext has VOID_ROUNDS,
    // WHILE_VOID_ROUNDS; else 0. Where the store took its fast path, the run goes on with that
    // LoopNext's or WhileNext's quiet round end.
    uint8_t ends_round = 0;
    // On an InvokeEnter: its direct_callee_form. On a CallGlobal: its node's site_set. On an
    // InsertValue: THREAD_RECEIVER or 0. On a TargetStore or ThreadStore: its operator. On an
    // OuterLocal: one more than its Code::outer_marks index, or 0. On a MemberEnter or MemberRead
    // whose receiver is the item of the `with` around it: one more than that WithSite's index,
    // else 0. On an ElementRead: one more than its receiver's element_receivers index, or 0.
    uint8_t given = 0;
    // On a MemberEnter and its CallMember: every instruction between reads a constant, a local, a
    // parameter or a thread variable, so the receiver is read where its local holds it, not copied, unless one of
    // those reads takes its general path (which copies it first).
    bool receiver_in_place = false;
    uint32_t target = 0;   // Jump*, End; of a TargetStore's right side, where its general path starts over
    ast::Expr const* node = nullptr;  // as written, wrappers included
    void const* form = nullptr;       // the form under the wrappers
};

// One link of a span chain: the span and the next outer link.
struct SpanLink {
    SourceSpan const* span;
    uint16_t outer;
};

// A `loop` compiled into the list: its body is code of the list, run between LoopStart and
// LoopNext, in an iteration frame of its own when `scoped`.
struct LoopSite {
    ast::Associate const* associate;
    ast::Call const* call;
    ast::Expr const* target;
    std::span<ast::Expr const> body;
    uint32_t start;     // the LoopStart, whose chain and signal mode are the association's
    uint32_t after;     // the instruction after LoopFinish
    uint16_t dst;
    uint16_t level;
    bool scoped;
    bool discarded;     // a statement whose value is thrown away
    // A `while`: its condition's statements, whose frame and the body's are decided when it starts.
    bool is_while = false;
    std::span<ast::Expr const> condition = {};
    size_t condition_index = 0;
    // The last statement of the rounds of the loop around it in this list: its value is that
    // loop's round value, thrown away where that loop's is.
    bool tail = false;
    // A `loop` or `while` whose body's `local`s its rounds keep in registers: they ask for no frame.
    bool held = false;
    // A `loop` whose rounds read `#1` as their count, without a frame of their own: the targets of
    // its compound stores, each bound when it starts, else the walker runs it (a store to a name no
    // frame holds binds it in the round's frame, which goes with the round).
    bool counts_positional = false;
    uint16_t targets_count = 0;
    uint32_t targets_from = 0;  // in Code::round_targets
    // A held `loop`'s locals in the order of their registers, for the calls that lay them in a
    // round's frame while they run (HeldSpill).
    std::vector<ast::Binding const*> held_bindings = {};
};

// An element read's index `loop_count` followed by integer literals by arithmetic operators
// (`loop_count % 3 + 1`), in the order the index evaluator meets them; `count` 0 for any other.
struct CountedIndex {
    static constexpr size_t MOST_STEPS = 4;
    std::array<BinaryOperator, MOST_STEPS> ops {};
    std::array<int64_t, MOST_STEPS> literals {};
    uint8_t count = 0;
};

// A `with name in source do { ... }` compiled into the list: its body is code of the list, run
// between WithStart and WithNext in the walker's two frames per item.
struct WithSite {
    std::string name;   // the item's name, normalised
    uint32_t start;     // the WithStart, whose chain is the query's
    uint16_t level;
    // The number the item's slot is marked with (NamedSlot::declared_by), 0 for none: a call on
    // the item finds it by the mark, not by its name.
    uint32_t declared = 0;
    uint64_t bit = 0;   // ScopeFrame::name_bit of the name
};

// The parts of a field update, taken apart once: `receiver->x = receiver->x op operand` or
// `receiver->x op= operand`, the operand a literal or a variable.
struct FieldSite {
    ast::TargetCall const* target;
    ast::Variable const* receiver;  // null: the target reads no variable
    ast::Expr const* operand;
    BinaryOperator op;
    Value const* literal = nullptr;  // the operand's value where it is a literal
    // The slots of a method body's frame, bound by position, that hold the receiver and a variable
    // operand as parameters (NO_REGISTER: none), read there while that frame is the innermost.
    uint16_t receiver_param = NO_REGISTER;
    uint16_t operand_param = NO_REGISTER;
};

// `#x op= v` of a literal or a variable, its parts under their wrappers found once.
struct CompoundSite {
    ast::Variable const* target;
    ast::Literal const* literal;    // null: the right side is `variable`
    ast::Variable const* variable;
    // The literal is an integer of 64 bits, `narrow` its value: read without its kind's test.
    bool literal_narrow = false;
    int64_t narrow = 0;
    // The assignment's operator, read here rather than through its node.
    BinaryOperator op = BinaryOperator::Add;
};

// `receiver->find(key)` (`get`, `at`, `contains`) on a variable, its key of a form that reading
// changes nothing of (else Evaluated), its parts under their wrappers found once.
struct KeySite {
    // Held: a held round's local, in register `positional`.
    enum class Key : uint8_t { Literal, Local, Thread, Joined, Quiet, Evaluated, Held };
    ast::Variable const* receiver;
    ast::Expr const* key;
    Key form;
    bool contains;
    // A Joined key's text literal, found once, and the positional value its other part reads
    // (`#1` is 0), else NO_REGISTER.
    ast::Literal const* prefix = nullptr;
    uint16_t positional = NO_REGISTER;
    std::string_view prefix_text = {};
    // A Joined key's other part, unwrapped once.
    ast::Expr const* joined = nullptr;
};

// The two parts of a `pair(k, v)` that an InsertEnter puts in itself (its `dst` the index), each
// unwrapped, and k's text literal where k is one joined with another part: found once, not each
// round. Of each, the positional value it reads (for a joined k, its other part), else NO_REGISTER.
struct QuietPair {
    ast::Expr const* first;
    ast::Expr const* second;
    ast::Literal const* prefix;
    std::string_view prefix_text;
    uint16_t first_positional;
    uint16_t second_positional;
    bool positional;  // either is one
    ast::Expr const* joined;  // a joined k's other part, unwrapped, else null
};

// The keys of a keyword `map(k = v, ...)`, folded and in key order, each with the position of
// the value it takes: of a key given twice, the later.
using KeywordKeys = std::vector<std::pair<std::string, uint16_t>>;

// What the field entries an unframed run of a method body meets on `self` answer for objects at
// one layout under one registry stamp: per field instruction on `self`, in the order of the
// instructions (the run goes through them in that order), the entry's slot and what it allows,
// copied from the entry that stamped_entry finds first (entries never change). Made from the sites
// once a run has ended without a frame, immutable once published; each plan owns the one it
// replaced, which a run on another thread may still hold.
struct PlannedField {
    Instr const* instr = nullptr;  // null past the last
    uint32_t slot = 0;
    uint32_t kinds = 0;
    uint8_t hits = 0;              // ASKS_REACH where the site had no entry: the instruction asks it
    // A FieldUpdate's operator and operand, copied from its FieldSite so that the update reads no
    // site: a literal integer of 64 bits as `narrow`, else the literal or the parameter's slot.
    BinaryOperator op = BinaryOperator::Add;
    bool literal_narrow = false;
    uint16_t operand_param = NO_REGISTER;
    int64_t narrow = 0;
    Value const* literal = nullptr;
};

struct FieldPlan {
    uint64_t layout = 0;
    uint64_t stamp = 0;
    std::vector<PlannedField> fields;
    std::unique_ptr<FieldPlan const> older;
};

// The most plans one body makes (each layout or stamp it meets takes one).
constexpr uint8_t MOST_FIELD_PLANS = 8;

// A local an unframed run declares: its binding, the register that holds it there, and the place of
// its Declare among the run's instructions.
struct UnframedLocal {
    ast::Binding const* binding = nullptr;
    uint16_t reg = 0;
    uint32_t at = 0;
};

enum class LeafStep : uint8_t { None, Integer, Text, Operands };

// A capture leaf's one step on its positional values: an integer operator of two of them, or a
// global call of them.
enum class CaptureStep : uint8_t { None, Pair, Call };
// The most values such a call passes.
constexpr size_t STEP_VALUES = 4;

class Code {
public:
    // Unique in the process and never reused: a site entry that this code's call found holding
    // keeps it (ResolvedCallSite::caller), and while this code lives so do its nodes.
    uint64_t const stamp = next_stamp();
    std::vector<Instr> instrs;
    std::vector<SpanLink> spans;
    // Spans made here rather than found in the tree (a loop body's position); a deque, as links
    // point into it.
    std::deque<SourceSpan> made_spans;
    // The spans an allocation failure takes, per statement; null for a statement without one.
    std::vector<SourceSpan const*> statement_spans;
    std::vector<LoopSite> loops;
    std::vector<ast::Variable const*> round_targets;
    // The receivers of ElementReads (their `given` less one) whose shape the element hits take, found once.
    std::vector<ast::Variable const*> element_receivers;
    std::vector<WithSite> withs;
    // The number of a `local` of this code named as an OuterLocal read (its `given`, one more
    // than the index): a slot it marked holds that name.
    std::vector<uint32_t> outer_marks;
    std::vector<FieldSite> fields;
    std::vector<CompoundSite> compounds;
    std::vector<KeySite> keys;
    std::vector<QuietPair> pairs;
    std::vector<KeywordKeys> keyword_maps;
    uint16_t registers = 0;
    uint16_t loop_levels = 0;
    // A method body's: how many slots of its frame, from the first, hold `self` (for a method of a
    // receiver) and the parameters in order where a call binds them by position; its Params read
    // there.
    uint16_t params = 0;
    // `params` for a method without a receiver, whose global call binds that many arguments; else 0.
    uint16_t site_params = 0;
    // A method body without a receiver or a return type that reads only its parameters, through
    // Params, and whose every instruction answers on values alone where its fast path does
    // (`leaf_op`): run on the arguments where they lie, it needs no frame.
    bool leaf = false;
    // A method body of the same bounds without loops that is no leaf, one of whose returns its run
    // reaches from the start through leaf instructions alone (a recursion's base case), or through
    // those and member calls without arguments on parameters, which its call answers where they
    // run no script code: its call
    // runs those without a frame, and where the run meets another, the frame's run goes on from
    // there with the registers as they are.
    bool leaf_exit = false;
    // A leaf of untyped parameters whose run is one step: an integer operator of a parameter and a
    // literal or of two parameters (a ParamBinary or PairBinary), a text parameter compared with
    // a text literal, or any Binary of two reads each a parameter or a literal, then the exit of
    // that step's register. Its call answers the step on the arguments where they lie
    // (`step_leaf`), its run kept for any other kind or answer.
    LeafStep leaf_step = LeafStep::None;
    // An Integer step's operator and operands, read once here: the parameters it takes (the right
    // one NO_REGISTER where it is the literal `step_literal`).
    BinaryOperator step_op = BinaryOperator::Add;
    uint16_t step_left = 0;
    uint16_t step_right = NO_REGISTER;
    int64_t step_literal = 0;
    // A method's without a receiver, per parameter: the kinds (bit by ValueKind) whose type name is
    // the parameter's type, which fit it as the type's first test finds, whatever the state, and
    // every kind for a parameter without a type; empty where no parameter has a type.
    std::vector<uint64_t> param_kinds;
    // A member method's body without loops whose every instruction may run before its bound call's
    // frame is made (engine::unframed_op): field hits on `self` and the arguments, integer
    // operators, constants, statement ends, a return, inherited calls without arguments. Its
    // field hits find their receiver and operand slots where the framed run's do (a FieldSite's
    // receiver_param and operand_param, a MemberRead's a, a field Store's target).
    bool unframed = false;
    // What an unframed body's run runs: its instructions with each local in a register of its own
    // (its Declare's b), where its reads copy it from (a Local's a) and a field Store copies it
    // from (holds_place), and without the reads whose every use takes the register as it is
    // (renamed in `instrs` too, which the framed run then fills). `unframed_pcs` gives each one's
    // place in `instrs`, where a framed run goes on from it.
    std::vector<Instr> unframed_instrs;
    std::vector<uint32_t> unframed_pcs;
    // Its locals in the order of their slots, each with its register and the place of its Declare
    // in `unframed_instrs`.
    std::vector<UnframedLocal> unframed_locals;
    // An unframed body that writes no field: a run of it that declines has changed nothing, so an
    // unframed caller's inherited call may leave it and make the caller's frame instead.
    bool unframed_reads_only = false;
    // Such a body whose run is one or two field reads of `self`, at most one Binary of them (or of
    // the one and a literal) and its return: an inherited call answers it on the read values
    // without the run's registers (`field_step_of`).
    bool unframed_field_step = false;
    // Some loop's rounds keep their slots (Instr::place).
    bool round_places = false;
    // A capture's body that only compares, adds or subtracts its first two positional values and
    // numeric literals: run on two numbers, it can neither fail nor change anything.
    bool compares_only = false;
    // The same but for global calls of such values, which compares_only_now judges by the
    // methods their sites hold.
    bool compares_by_calls = false;
    // A capture's body that reads only its positional values and whose every instruction answers
    // on values alone where its fast path does: run on the values where they lie, it needs no
    // frame (`run_capture_leaf`); a global call in it answers so where its site holds a leaf.
    bool capture_leaf = false;
    // Such a body one of whose global calls met a site holding a method that is no leaf (or one
    // with typed parameters): its runs go the framed way from then on, not as far as that call
    // first. Only a cost: a run that declines has changed nothing.
    mutable std::atomic<bool> leaf_call_declined = false;
    // Such a body declares locals.
    bool leaf_declares = false;
    // Of such a body whose `local`s all come before its first branch, each a name given once at
    // its own frame's next slot: per instruction, the local a Local reads, 1 + its place among
    // them, or LEAF_OUTER for a name not declared there yet; LEAF_BINDS on a Positional whose
    // value the next instruction, a Declare, binds. Empty for any other body.
    std::vector<uint8_t> leaf_slots;
    // Of such a body, the positional value each of its leading bindings binds where it lies (the
    // Positional and Declare pairs and statement ends it starts with), and the instruction after
    // them: a run binds those at once and starts there, as none of them leaves anything else.
    std::vector<uint8_t> leaf_binds;
    uint32_t leaf_start = 0;
    // Of such a body, declaring nothing or with leaf_slots, that is no step and makes no global
    // call: its instructions from leaf_start but the
    // statement ends that clear nothing (its jumps' targets moved to match), each read
    // of a leading binding's local made a read of the positional value it bound, each later
    // Declare binding into a register of its own past the body's (its `b`) and each read of its
    // local a Positional of LEAF_ALIAS_REGISTER plus that register (nothing in a capture leaf binds
    // a name again or assigns one), for a run that keeps no room for locals once the values were
    // checked as the bindings check them. An operator right before such a Declare answers into
    // that register (the Declare then only ends its statement), and a statement end clearing a
    // register nothing before it wrote is left out. Null otherwise.
    std::unique_ptr<Code> leaf_aliases;
    // The code an invocation's run of such a body that declares nothing, or whose leaf_aliases
    // bind no register of their own, takes: leaf_aliases where there is one, else this.
    Code const* leaf_run = this;
    // Of such a body whose run from there is one step (a PairBinary, or a global call of
    // Positionals, at `step_at`) and then the exit or return (`step_returns`) of the step's
    // register: what the step is, and the positional value each of its reads takes, a local of
    // the leading bindings read as the value it bound. Its run answers the step on the values
    // where they lie (run_capture_leaf).
    CaptureStep capture_step = CaptureStep::None;
    bool step_returns = false;
    uint32_t step_at = 0;
    std::array<uint8_t, STEP_VALUES> step_values = {};
    // The values of leading bindings the step reads none of, which its run checks as their
    // bindings would (a value the step reads is checked by its reading as a narrow integer).
    std::vector<uint8_t> step_unread_binds;
    // The code of the `with` statement whose block this is, as the walker meets the statement
    // (`run_with`): its block is its only part that has a slot of its own.
    ast::CompiledSlot with_statement = {};
    // An unframed body's latest FieldPlan, and how many it made (MOST_FIELD_PLANS: no more).
    mutable std::atomic<FieldPlan const*> field_plan = nullptr;
    mutable std::atomic<uint8_t> field_plans = 0;
    // Beside element_receivers, up to the last whose read's index is a CountedIndex (b 3), its steps.
    std::vector<CountedIndex> element_steps;

    Code() = default;
    ~Code() { delete field_plan.load(std::memory_order_acquire); }
    Code(Code const&) = delete;
    Code& operator=(Code const&) = delete;

private:
    static uint64_t next_stamp()
    {
        static std::atomic<uint64_t> last { 0 };
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
};

// A Local of a capture leaf that reads a name its body has not declared (Code::leaf_slots).
constexpr uint8_t LEAF_OUTER = 0xff;
constexpr uint8_t LEAF_BINDS = 0xfe;
// The most locals a capture leaf declares.
constexpr size_t LEAF_LOCALS = 4;
// A Positional of Code::leaf_aliases at or past this reads the register of a local it bound.
constexpr uint16_t LEAF_ALIAS_REGISTER = 0x8000;

constexpr uint8_t VOID_ROUNDS = 1;
constexpr uint8_t FRAMED_VOID_ROUNDS = 2;
// A store's ends_round where the rounds are a `while`'s of VOID_ROUNDS.
constexpr uint8_t WHILE_VOID_ROUNDS = 3;
// An InvokeEnter's, Invoke's or CallInvoke's void_rounds in rounds that read `#1` as their count without a
// frame: its general way runs under the frame the round would have had.
constexpr uint8_t ROUND_FRAME_OWED = 4;

// Loops nested deeper in one list are left to the walker.
constexpr uint16_t MAX_LOOP_LEVELS = 4;
// The slots a loop's rounds keep (Instr::place), numbered from 1.
constexpr uint8_t MAX_ROUND_PLACES = 8;
// An InsertValue's `given` where its rounds keep its receiver's place: the receiver is a thread
// variable, its entry kept at the place after the instruction's.
constexpr uint8_t THREAD_RECEIVER = 1;

// The mark of a body that does not compile.
extern Code const declined_mark;
inline Code const* declined() { return &declined_mark; }

// Nothing when the statements hold a form the compiler declines. `params`: a method body's
// (Code::params).
std::unique_ptr<Code> compile_statements(std::span<ast::Expr const> statements, uint16_t params = 0);
// A method body of one expression, as `Runtime::eval_expr` answers it; nothing where the code
// would only hand the body to the walker.
std::unique_ptr<Code> compile_expression(ast::Expr const& body, uint16_t params = 0);
// A capture's body as its invocation runs it; nothing where a form inside could suspend or
// resume the capture by statement, which the walker keeps count of.
std::unique_ptr<Code> compile_capture(std::span<ast::Expr const> statements);
// Whether a method body's code, its parameters (`params`) bound by position to numbers, neither
// fails nor changes anything, as a capture's that compares only.
bool compares_params_only(Code const& code, std::span<ast::Param const> params);
// A `loop` association by itself, as the walker's association answers it; nothing when it is
// no loop the inline loop runs.
std::unique_ptr<Code> compile_loop(ast::Associate const&);
// The block of `with x in source do { ... }` of one source, no operations and no series source,
// which compiles into code; null for any other query.
ast::Block const* with_block(ast::QueryExpr const&);
// Such a `with` by itself, as the walker's query answers it; nothing when it does not compile.
std::unique_ptr<Code> compile_with(ast::Expr const& query);

}
