// The definition forms: methods, types and traits take effect when their statement runs.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/flow.h"

namespace tanvo {

namespace ast {
struct Define;
struct TypeBody;
struct TraitBody;
struct TraitImport;
struct TraitRequire;
struct MethodDef;
}

Result<Flow> eval_define(Runtime&, ast::Define const&);
Result<Flow> eval_type_body(Runtime&, ast::TypeBody const&);
Result<Flow> eval_trait_body(Runtime&, ast::TraitBody const&);
Result<Flow> eval_trait_import(Runtime&, ast::TraitImport const&);
Result<Flow> eval_trait_require(Runtime&, ast::TraitRequire const&);

// Records a global method's signature text, normalised, once.
void record_unbound_method_order(Runtime&, ast::MethodDef const&);

}
