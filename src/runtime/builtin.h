// What a built-in family needs: the call context and the table row of one built-in.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "modules.h"
#include "value.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo {

// One call of a built-in: the state, the called name, the evaluated arguments and the block of
// an association. Lives on the router's stack for the duration of the call; the argument list
// and the block belong to the router, which lets a body take them over.
//
// Argument helpers follow one rule: a parameter is the first argument whose keyword name is one
// of the parameter's names, else the n-th argument without a keyword name. A missing parameter
// fails with "<label> requires <what>", for example "sys_getenv requires a name".
class CallContext {
public:
    // The router's context: it owns the arguments and the block, and a body may take them over.
    CallContext(Runtime& runtime, std::string_view name, std::string_view normalized, std::vector<EvaluatedArg>& args,
        std::optional<Value>& block)
        : m_runtime(runtime)
        , m_name(name)
        , m_normalized(normalized)
        , m_label(normalized)
        , m_owned_args(&args)
        , m_owned_block(&block)
    {
    }
    // A context over borrowed arguments, for calling a family's row directly. Taking the
    // arguments or the block over then copies them first.
    CallContext(Runtime& runtime, std::string_view name, EvaluatedArgs args, Value const* block = nullptr);
    CallContext(CallContext const&) = delete;
    CallContext& operator=(CallContext const&) = delete;

    Runtime& runtime() const { return m_runtime; }
    // The name as written in the source, for messages that quote the call.
    std::string_view name() const { return m_name; }
    std::string_view normalized_name() const { return m_normalized; }
    // The name that argument messages begin with: the row's label, else the normalised name.
    std::string_view label() const { return m_label; }
    void set_label(std::string_view label) { m_label = label; }

    EvaluatedArgs args() const { return m_owned_args ? EvaluatedArgs(*m_owned_args) : m_borrowed_args; }
    size_t arg_count() const { return args().size(); }
    bool has_args() const { return !args().empty(); }
    // For a body that hands the arguments or the block on, or moves their values out.
    std::vector<EvaluatedArg>& owned_args();
    std::optional<Value>& owned_block();

    // The block of an association, or nothing.
    Value const* block() const
    {
        if (!m_owned_block)
            return m_borrowed_block;
        return *m_owned_block ? &**m_owned_block : nullptr;
    }
    // The context keeps a count of the block until the call ends: a body often keeps only the
    // capture's number, and the capture lives as long as a value holds it.
    std::optional<Value> take_block()
    {
        m_taken_block = std::exchange(owned_block(), std::nullopt);
        return m_taken_block;
    }

    // ---- finding arguments ----

    // The index-th argument, keyword or not.
    Value const* arg(size_t index) const
    {
        auto list = args();
        return index < list.size() ? &list[index].value : nullptr;
    }
    // The index-th argument without a keyword name.
    Value const* positional(size_t index) const;
    size_t positional_count() const;
    // The first argument with this keyword name (stored lower case, without "-").
    Value const* keyword(std::string_view name) const;
    Value const* keyword(std::initializer_list<std::string_view> names) const;
    bool has_keyword(std::string_view name) const { return keyword(name) != nullptr; }
    // True when an argument with one of the names is present and truthy.
    bool keyword_truthy(std::initializer_list<std::string_view> names) const;
    // The parameter rule: a keyword of the list, else the index-th positional argument.
    Value const* param(std::initializer_list<std::string_view> keywords, size_t index = 0) const;

    // ---- reading them ----

    Result<Value> value_arg(size_t index, std::string_view what = "a value") const;
    Result<std::string> string_arg(size_t index, std::string_view what = "a value") const;
    Result<std::string> string_param(std::initializer_list<std::string_view> keywords, std::string_view what,
        size_t index = 0) const;
    std::string optional_string_arg(size_t index, std::string_view fallback = {}) const;
    Result<i128> integer_arg(size_t index, std::string_view what = "an integer") const;
    Result<i128> optional_integer_arg(size_t index, i128 fallback) const;
    Result<double> decimal_arg(size_t index, std::string_view what = "a number") const;
    bool bool_arg(size_t index, bool fallback = false) const;

    // "<label> requires <what>"
    TanvoError missing(std::string_view what) const;

private:
    Result<i128> integer_from(Value const& value) const;
    Result<double> decimal_from(Value const& value) const;

    Runtime& m_runtime;
    std::string_view m_name;
    std::string_view m_normalized;
    std::string_view m_label;
    std::vector<EvaluatedArg>* m_owned_args = nullptr;
    std::optional<Value>* m_owned_block = nullptr;
    EvaluatedArgs m_borrowed_args;
    Value const* m_borrowed_block = nullptr;
    // Only a context over borrowed arguments uses these.
    std::string m_normalized_storage;
    std::vector<EvaluatedArg> m_args_copy;
    std::optional<Value> m_block_copy;
    std::optional<Value> m_taken_block;
};



using BuiltinFn = Result<Value> (*)(CallContext&);

inline constexpr uint8_t ANY_ARGS = 255;

// How the global router treats a row apart from its place in the order; marks combine with |.
enum class GlobalStep : uint8_t {
    InOrder = 0,
    BeforeGate = 1,        // a value constructor: no module switch turns it off
    Overridable = 2,       // a script method of the name is tried first and may decline
    PrecedesUserType = 4,  // a script type of the name does not replace it
};

constexpr GlobalStep operator|(GlobalStep a, GlobalStep b) { return GlobalStep(uint8_t(a) | uint8_t(b)); }
constexpr bool has_step(GlobalStep steps, GlobalStep mark) { return (uint8_t(steps) & uint8_t(mark)) != 0; }

// One row of a family's table. The router checks the arity and the module gate before the
// call, so bodies never do. A call whose missing argument has a message of its own says 0 here
// and reports it from the body through the argument helpers.
struct Builtin {
    std::string_view name;  // normalised: ASCII lower case
    BuiltinFn fn;
    uint8_t min_args = 0;
    uint8_t max_args = ANY_ARGS;
    std::optional<RuntimeModule> module = {};  // none: always available
    std::string_view label = {};               // how argument messages name the call; default: the name
    GlobalStep step = GlobalStep::InOrder;
};

consteval bool is_normalised_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z')
            return false;
    }
    return true;
}

template<size_t N>
consteval bool all_normalised(Builtin const (&rows)[N])
{
    for (auto const& row : rows) {
        if (!is_normalised_name(row.name) || row.min_args > row.max_args)
            return false;
    }
    return true;
}

}
