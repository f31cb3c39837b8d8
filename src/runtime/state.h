// The interpreter state of one thread: variables, scopes, registries, stacks and buffers.
#pragma once

#include "error.h"
#include "handles.h"
#include "modules.h"
#include "runtime/flow.h"
#include "runtime/host.h"
#include "runtime/names.h"
#include "runtime/text/regexp.h"
#include "runtime/variables/scope.h"
#include "runtime/variables/thread_variables.h"
#include "runtime/objects/type_system.h"
#include "runtime/web/context.h"
#include "value.h"


#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tanvo {

namespace db { class Dbal; }

namespace templates {
class RenderContext;
}

namespace ast {
class CompiledSlot;
class Expr;
struct MethodDef;
enum class VarScope : uint8_t;
}
using MethodList = std::vector<std::shared_ptr<ast::MethodDef const>>;

// The member context of a running member method: what it was called on (the type `self` is
// looked up as) and its name. The views point into the running definition, which the call holds
// until the frame is popped.
struct MemberFrame {
    std::string_view receiver;
    std::string_view method;
};

// A member context kept past its call, by a capture made inside it.
struct HeldMemberFrame {
    std::string receiver;
    std::string method;
};

// A running `match` call; statements after a non-matching `case` are skipped while it is off.
struct MatchFrame {
    Value value;
    bool matched = false;
    bool running = false;
};

// A block registered by `handle` (kind 0) or `handle_failure` (kind 1) inside a `protect` body.
struct ProtectHandler {
    std::optional<std::string> error_type;
    std::optional<std::string> message;
    HeldCapture capture;
    uint8_t kind = 0;
    bool condition = true;
};

// A `while` loop inside a capture body, suspended by a yield in its body.
struct SuspendedLoop {
    size_t statement = 0;
    i128 counter = 0;
    i128 limit = 0;
    HeldCapture condition;
    HeldCapture body;
};

// A registered block. The body is shared with the tree it came from, which stays alive
// through `owner`, so making a capture copies no nodes. Everything up to `scopes` is fixed at
// registration except the two flags; the rest is the state of a capture that yields.
struct CapturedBlock {
    std::shared_ptr<void const> owner;
    std::span<ast::Expr const> body;
    bool auto_collect = false;
    bool detached = false;
    std::optional<SourceSpan> position;
    // Shared with the captures made since in the same file.
    std::shared_ptr<std::string const> source_path;
    std::optional<Value> self;
    std::optional<HeldMemberFrame> home_frame;
    std::vector<HeldMemberFrame> member_frames;
    std::vector<ScopeRef> scopes;
    std::vector<ScopeRef> resume_scopes;
    size_t resume_index = 0;
    std::string auto_collect_buffer;
    std::optional<SuspendedLoop> suspended_loop;
    // The code slot of the capture node the body is, where the owner keeps that node alive.
    ast::CompiledSlot const* compiled = nullptr;
    // A run's own frame that nobody else kept, emptied for the next run.
    ScopeRef spare;
};

// The live captures by number: a weak look-up, since each record lives in its handle as long as
// a value holds it (captures.cpp).
class CaptureTable {
public:
    CapturedBlock* find(uint64_t id) const;
    CapturedBlock& at(uint64_t id) const;  // throws std::out_of_range when the capture is gone
    size_t size() const { return m_live->size(); }
    bool empty() const { return m_live->size() == 0; }
    std::shared_ptr<HandleTable> const& handles() const { return m_live; }
    // The text of a source path, shared with the last capture made in the same file.
    std::shared_ptr<std::string const> const& shared_path(std::string_view path);

private:
    std::shared_ptr<HandleTable> m_live = std::make_shared<HandleTable>();
    std::shared_ptr<std::string const> m_last_path;
};

// A global call site with one plain argument that resolved to a one-parameter script method.
// It holds while the method generation is unchanged; the written name guards against another
// node taking the same address (user_calls.cpp). Its size a power of two, so the probe finds a
// set's ways by one shift.

struct alignas(64) ResolvedCallSite {
    void const* site = nullptr;
    uint64_t generation = 0;
    std::string name;
    std::shared_ptr<ast::MethodDef const> method;
    std::string param;  // normalised
    // The compiled body the engine runs for the method, once it asked (its own type; null
    // until then). An entry made again starts without it.
    void const* code = nullptr;
    // The engine's function that runs the call by `route`, of its own type, asked with `code`.
    void (*run)() = nullptr;
    // Whether a parameter of the method has a type, once `code` is asked.
    bool typed = false;
    // How many of `deeper_spares` hold a frame (beside `typed`: the entry's size is a cheap step
    // of the probe).
    uint8_t deeper_count = 0;
    // How the engine calls `code`, by its kind, once asked (the engine's numbering; 0 until then).
    uint8_t route = 0;
    // The stamp of the compiled code whose call last found the entry holding for its node (the
    // engine's Code::stamp): that code keeps its nodes alive, so while it asks again the node at
    // the address is the one whose name was compared. An entry made again starts without it.
    uint64_t caller = 0;
    // The frame the engine's last call of the method let go, its parameters' slots holding void;
    // a call takes it out while it runs, so a recursive one takes one of the deeper spares, the
    // last let go on top, or makes its own.
    ScopeRef spare = {};
    static constexpr uint8_t DEEPER_SPARES = 7;
    std::array<ScopeRef, DEEPER_SPARES> deeper_spares = {};
    // The name bits of the parameters' slots of the frames kept here, once a call let go of a
    // body's locals in one (0 before): they hold the method's parameters' names on every call.
    uint64_t param_bits = 0;
};
static_assert(std::has_single_bit(sizeof(ResolvedCallSite)));

// An open group of the spec runner and the hooks registered on it, in registration order.
struct SpecFrame {
    std::vector<HeldCapture> before_each_hooks;
    std::vector<HeldCapture> after_all_hooks;
};

// The counters, values and keys of the running loops, innermost last, and the signals that
// end or skip a round.
struct LoopState {
    std::vector<i128> counts;
    std::vector<Value> values;
    std::vector<Value> keys;
    // Whether `methods.unbound` holds "loop_count", as of a method generation; kept by the
    // integer evaluator.
    struct { uint64_t generation = 0; bool defined = false; } mutable count_definition;
    // The two signals share a word, so a round's end asks both in one load.
    union {
        struct {
            bool abort;
            bool next;
        };
        uint16_t signals = 0;
    };
};

// The current error, the errors being handled by running `protect` bodies and their handlers.
struct ErrorState {
    Value current;
    std::vector<Value> stack;
    std::vector<Value> handled;
    std::vector<std::vector<ProtectHandler>> handlers;
};

// The stacks of the running constructs that code inside them asks about.
struct FrameStacks {
    std::vector<MemberFrame> members;
    std::vector<MatchFrame> matches;
    std::vector<SpecFrame> specs;
    std::vector<std::string> unknown_tags;
    // Only a method call given a block pushes it, with the call's depth: a call without one
    // pushes nothing, and the blocks of the calls around it are not its own.
    struct GivenBlock {
        Value block;
        uint32_t depth;
    };
    std::vector<GivenBlock> given_blocks;
    uint32_t call_depth = 0;
    // The block given to the innermost running method call, or null.
    Value const* given_block() const
    {
        return !given_blocks.empty() && given_blocks.back().depth == call_depth ? &given_blocks.back().block : nullptr;
    }
};

// The script methods and what calls keep of them.
struct MethodTables {
    names::NameMap<MethodList> unbound;
    names::NameMap<MethodList> members;
    // The keys of `members` by normalised receiver; rebuilt once `members` has grown.
    names::NameMap<std::vector<std::string>> member_keys;
    size_t member_keys_indexed = 0;
    // Normalised signatures, in definition order.
    std::vector<std::string> order;
    // Two ways a set, so that two hot sites whose addresses pick one set both stay (site_entry).
    std::array<ResolvedCallSite, 128> call_sites;
    // A set's bit: the way its next miss makes again where neither is empty.
    uint64_t call_site_victims = 0;
    // The frame a whole positional binding's last member call let go, its slots void, by the
    // binding's shape; a call takes it out while it runs, so a recursive one makes its own.
    struct KeptFrame {
        uint64_t shape = 0;
        ScopeRef frame;
    };
    std::array<KeptFrame, 16> kept_frames;
    // Calls running a definition they do not hold (user_calls.cpp), and the definitions
    // replaced in the method table while any of them runs.
    uint32_t borrowed_depth = 0;
    MethodList retired;
    names::NameMap<std::string> doc_comments;
    bool inherited_called = false;
    // A member body runs without its member context (the engine's unframed run): a field's reach
    // would be asked of the caller's, so a private or protected field takes the framed run.
    bool unframed_run = false;
    // A member call's receiver that its compiled MemberEnter left where its local holds it, and
    // the register it is copied into where a read before the call takes its general path
    // (engine/runner.cpp): set only while reads alone run, so one pair serves every run.
    Value const* entered_receiver = nullptr;
    Value* entered_into = nullptr;
    // Whether `unbound` holds `givenblock`, and `given_block`; asked again after each change.
    struct { bool known = false; bool plain = false; bool snake = false; } mutable given_block_definition;
    // Which of `invoke` and `run` of captures, continuations and each-handlers no script member
    // method shadows, a bit each, of those asked in this method generation (direct_invoke.cpp).
    struct { uint64_t generation = UINT64_MAX; uint8_t asked = 0; uint8_t unshadowed = 0; } mutable direct_invoke_members;
    // Whether `unbound` lacks `pair`, and `map`, as of a method generation: the built-ins' hot
    // sites ask on every call, and a name search costs more than the pair or map it guards.
    struct ConstructorDefinitions { uint64_t generation = UINT64_MAX; bool pair = true; bool map = true; };
    mutable ConstructorDefinitions constructor_definitions;
};

// The output buffer, and how deep the running code is in output-collecting and
// value-discarding lists. A method call runs its body at collecting depth 0 (MethodFrame).
struct OutputState {
    std::string buffer;
    uint64_t collect_depth = 0;
    uint64_t discard_depth = 0;
    uint64_t body_collected_bytes = 0;  // taken into body lists' collected text; a test hook
};

// What the host (command line, template page, server) lent the state.
struct HostState {
    std::optional<std::string> last_template_root;
    SharedTemplateContext template_context;
    // The render whose tag code is running, while it runs; it stands for template_context.
    templates::RenderContext* render_context = nullptr;
    std::vector<RuntimeLifecycleHook> lifecycle_hooks;
};

// The files being run, innermost last, and the tree of the running code: captures made from
// it keep it alive.
struct IncludeState {
    std::vector<std::string> source_paths;
    std::shared_ptr<void const> tree_owner;
    // web_response's include-once marks: "__web_response_include_once:" and the resolved path.
    std::map<std::string, bool, std::less<>> once_marks;
};

// The base of a subsystem's state (runtime/topics.h); the subsystem's folder defines it.
enum class Topic : uint8_t;
struct TopicState {
    virtual ~TopicState() = default;
};

// Fields are public on purpose: this is the record that every subsystem works on. The core's
// topics are member records held by value, so a hot path reaches them at a fixed offset; a
// later subsystem keeps its state in its own folder, in a slot of `topic<T>()`.
class Runtime {
public:
    explicit Runtime(RuntimeModuleSet disabled = {});
    static Runtime with_modules(RuntimeModuleSet disabled) { return Runtime(std::move(disabled)); }
    // Out of line, so that users need not see the complete types of the subsystems' states.
    Runtime(Runtime&&) noexcept;
    Runtime& operator=(Runtime&&) noexcept;
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;
    ~Runtime();

    // Equal to a freshly built state, keeping only the disabled modules and the service mark.
    void reset();

    // ==== Evaluation (evaluator.cpp, init.cpp) ====
    Result<Flow> eval_expr(ast::Expr const& expr);
    Result<Value> eval_source(std::string_view source);
    Result<Value> eval_source_with_path(std::string_view source, std::string_view path);
    Result<Value> eval_source_collect_outputs_with_path(std::string_view source, std::string_view path);
    Result<Value> eval_program(std::span<ast::Expr const> program);
    Result<Flow> eval_program_flow(std::span<ast::Expr const> program);
    // The output-collecting loop: buffer output and statement renderings, as a string unless empty.
    // ended_by, when given, receives the kind of the signal that ended the list (Normal for none).
    Result<Value> eval_program_collect_outputs(std::span<ast::Expr const> program, FlowKind* ended_by = nullptr);
    // The same rendered onto the end of out, which keeps what it held when the list fails.
    Result<void> eval_program_collect_outputs_into(std::span<ast::Expr const> program, std::string& out,
        FlowKind* ended_by = nullptr);
    Result<Flow> eval_expr_discarding_value(ast::Expr const& statement);
    void set_cli_args(std::span<std::string const> args);

    // ==== Variables (locals.cpp) ====
    void set_local(std::string_view name, Value value);
    void merge_block_scope_into_parent(ScopeRef block);
    void assign_variable_value_with_slot(ast::VarScope scope, std::string_view name,
        std::optional<size_t> slot, Value value);
    // The same for a name lower-cased already (a node's folded name).
    // `outer_slot` is the variable's slot in an enclosing body (ast::Variable::outer_slot).
    void assign_variable_value_with_slot(ast::VarScope scope, NormalizedName const& key,
        std::optional<size_t> slot, Value value, uint32_t outer_slot = UINT32_MAX);
    Flow lookup_var() const;
    std::optional<Value> lookup_local_var_value_name(NormalizedName const& name) const;
    std::optional<Value> lookup_current_local_slot_value(size_t slot, std::string_view name) const;
    std::optional<Value> lookup_thread_var_value_name(NormalizedName const& name) const;
    std::optional<Value> lookup_bare_identifier(std::string_view name) const;
    bool local_defined(std::string_view name) const;
    // The value that the stack search finds, or nothing.
    Value const* find_local(NormalizedName const& name) const;
    bool assign_existing_named(NormalizedName const& key, Value& value);

    // ==== Captures ====
    // A new capture value; its record lives as long as a value reaches it.
    Value store_capture(std::shared_ptr<void const> owner, std::span<ast::Expr const> body, bool auto_collect,
        std::optional<SourceSpan> position, ast::CompiledSlot const* compiled = nullptr);

    // ==== Subsystem states ====
    // A subsystem's state, made on first use; reset() drops it with the rest. Not for hot paths
    // of the core, whose state is held by value below.
    template<class T> T& topic()
    {
        static_assert(std::is_base_of_v<TopicState, T> && size_t(T::slot) < TOPIC_SLOTS);
        auto& slot = m_topics[size_t(T::slot)];
        if (!slot) [[unlikely]]
            slot = std::make_unique<T>();
        return static_cast<T&>(*slot);
    }
    // The state if it was made, else null; reading an absent state makes nothing.
    template<class T> T const* topic_if_made() const
    {
        return static_cast<T const*>(m_topics[size_t(T::slot)].get());
    }
    template<class T> T* topic_if_made() { return static_cast<T*>(m_topics[size_t(T::slot)].get()); }
    bool topic_made(Topic topic) const { return m_topics[size_t(topic)] != nullptr; }

    // ==== Fields ====
    // reset() (init.cpp) puts each back in place: a new field gets its line there.
    // First, so that it goes last: the cycles the state's values made are collected then.
    cycles::CollectAtEnd collect_at_end;
    std::vector<ScopeRef> scopes;
    ThreadVariables thread_vars;
    names::NameMap<Value> thread_objects;
    names::NameMap<Value> constants;
    MethodTables methods;
    // Types, traits and the one-argument cache.
    TypeRegistry registry;
    CaptureTable captures;
    FrameStacks frames;
    std::optional<uint64_t> restart_request;
    runtime::RegexpTable regexps;
    std::vector<uint64_t> capture_call_stack;
    std::vector<std::pair<uint64_t, uint64_t>> capture_body_stack;
    std::optional<Value> pending_return;
    std::optional<Value> pending_yield;
    ErrorState errors;
    LoopState loops;
    RuntimeModuleSet disabled_modules;
    OutputState out;
    HostState host;
    IncludeState includes;

    uint64_t next_capture_number = 1;
    uint64_t next_callback_number = 1;
    // Expressions this state may still evaluate; only a harness that runs untrusted programs
    // (the fuzz target of eval) sets a bound.
    uint64_t step_budget = UINT64_MAX;
    // The request a server state is answering; empty on the command line.
    RequestContext request;
    // What the page answers: status, headers, cookies.
    ResponseContext response;
    bool service = false;
    bool aborted = false;
    // The fast paths answer what the general evaluator answers; switched off to compare the two.
    bool fast_paths = true;
    // The database layer, made on first use (db::dbal_of).
    std::unique_ptr<db::Dbal> dbal;

private:
    static constexpr size_t TOPIC_SLOTS = 16;
    // Last, so a subsystem's state is released before the core state it was built on.
    std::array<std::unique_ptr<TopicState>, TOPIC_SLOTS> m_topics;
};

// Whether this state may take a fast path: not when switched off, nor under a step budget,
// which only the general evaluator counts. The budget counts down from its unbounded start too,
// so only a set bound (far below it) turns the fast paths off. Inline: every hot node asks.
inline bool fast_paths_on(Runtime const& rt) { return rt.fast_paths && rt.step_budget > UINT64_MAX / 2; }

}
