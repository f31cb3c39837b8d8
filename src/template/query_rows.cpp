// Query blocks of templates: the runtime builds the rows, the body is rendered once per row in a
// scope that holds the row's variables.
#include "template/blocks.h"

#include "runtime/collections/query.h"
#include "runtime/state.h"

namespace tanvo::templates {

Result<std::string> render_template_query_do(Runtime& rt, ast::QueryExpr const& query, TemplateScriptBody const& body)
{
    QueryRowsOutcome outcome = TRY(eval_query_rows(rt, query));
    // A signal raised by a clause stands in place of the block.
    if (auto* signal = std::get_if<Flow>(&outcome)) {
        if (!signal->carries_value() || signal->value().is_void_or_null())
            return std::string();
        return render(signal->value());
    }
    std::string out;
    for (QueryRow const& row : std::get<QueryRows>(outcome)) {
        QueryRowScope scope(rt, row);
        out += TRY(render_template_script_block_body(body, rt));
    }
    return out;
}

}
