// What a built-in family needs: the call context and the table row of one built-in.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "modules.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tanvo {

// One call of a built-in: the state, the name as written, the evaluated arguments and the
// block of an association. Lives on the caller's stack for the duration of the call.
class CallContext {
public:
    CallContext(Runtime& runtime, std::string_view name, EvaluatedArgs args, Value const* block = nullptr)
        : m_runtime(runtime)
        , m_name(name)
        , m_args(args)
        , m_block(block)
    {
    }

    Runtime& runtime() const { return m_runtime; }
    std::string_view name() const { return m_name; }
    EvaluatedArgs args() const { return m_args; }
    Value const* block() const { return m_block; }

private:
    Runtime& m_runtime;
    std::string_view m_name;
    EvaluatedArgs m_args;
    Value const* m_block;
};

using BuiltinFn = Result<Value> (*)(CallContext&);

// One row of a family's table. The caller checks the arity and the module gate before the
// call, so bodies never do.
struct Builtin {
    std::string_view name;  // normalised: ASCII lower case
    BuiltinFn fn;
    uint8_t min_args;
    uint8_t max_args;
    std::optional<RuntimeModule> module;  // none: always available
};

}
