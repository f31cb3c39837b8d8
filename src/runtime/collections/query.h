// Query expressions: `with x in source … select expression`, streamed item by item when the
// form allows it, else over the whole list of rows.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/flow.h"
#include "value.h"

#include <variant>
#include <vector>

namespace tanvo {

namespace ast {
class Expr;
struct QueryExpr;
}

// The variables of one row, by normalised name: the source variables (after grouping, the
// group variable) and the values of `let`, which win over a source variable of the same name.
struct QueryRow {
    ValueMap bindings;
    ValueMap lets;
};
using QueryRows = std::vector<QueryRow>;

// The rows, or the signal (return, yield, loop abort or continue) that a clause raised.
using QueryRowsOutcome = std::variant<QueryRows, Flow>;

Result<Flow> eval_query(Runtime&, ast::QueryExpr const&);
// Sources and operations only; the action is left to the caller.
Result<QueryRowsOutcome> eval_query_rows(Runtime&, ast::QueryExpr const&);
// Bindings, then lets, as one map.
Value query_row_value(QueryRow const&);

// The row's variables as the locals of a new scope frame while it lives. A clause that assigns
// them changes only the frame's copies; whatever a clause leaves on the scope stack goes too.
class QueryRowScope {
public:
    QueryRowScope(Runtime&, QueryRow const&);
    ~QueryRowScope();
    QueryRowScope(QueryRowScope const&) = delete;
    QueryRowScope& operator=(QueryRowScope const&) = delete;

private:
    Runtime& m_rt;
    size_t m_depth;
};

}
