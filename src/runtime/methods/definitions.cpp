// The definition forms: each statement registers its method, type or trait in the state's
// registries when it runs, in program order.
#include "runtime/methods/definitions.h"

#include "ast.h"
#include "runtime/host.h"
#include "runtime/methods/operator_members.h"
#include "runtime/methods/signatures.h"
#include "runtime/state.h"

#include <algorithm>
#include <fmt/format.h>

namespace tanvo {

// The linear search keeps the list in order of first definition: defining the same signature again
// adds nothing and does not move the earlier text.
void record_unbound_method_order(Runtime& rt, ast::MethodDef const& method)
{
    std::string text = names::normalize(method_signature_summary(method));
    if (std::ranges::find(rt.methods.order, text) == rt.methods.order.end())
        rt.methods.order.push_back(std::move(text));
}

// The definition's body was numbered when its program was lowered, and is shared, not copied.
Result<Flow> eval_define(Runtime& rt, ast::Define const& node)
{
    // The node is const and may run more than once, so each run registers its own copy, which can
    // then take the source path.
    auto method = std::make_shared<ast::MethodDef>(*node.method);
    rt.registry.methods_changed();
    method->source_file = current_source_path_string(rt);
    if (method->receiver) {
        rt.registry.ensure_type(*method->receiver);
        if (is_operator_member_name(method->name))
            rt.registry.has_operator_members = true;
        // Overloads share one key and are appended in the order they ran. `method` is given up
        // here, so the flag above has to read its name first.
        rt.methods.members[names::member_method_key(*method->receiver, method->name)].push_back(std::move(method));
        return Flow::normal();
    }
    record_unbound_method_order(rt, *method);
    // Built before the move below, which leaves `method` null.
    std::string key = names::normalize(method->name);
    rt.methods.unbound[std::move(key)].push_back(std::move(method));
    rt.methods.given_block_definition.known = false;
    return Flow::normal();
}

Result<Flow> eval_type_body(Runtime& rt, ast::TypeBody const& node)
{
    auto& registry = rt.registry;
    registry.ensure_type(node.name);
    std::string key = names::normalize(node.name);
    // The find cannot miss, since `ensure_type` has just run for the same name. The reference is
    // used only before the body runs, because the body may itself register types.
    TypeDef& type = registry.types.find(key)->second;
    type.name = node.name;
    type.is_thread = node.is_thread;
    type.doc_comment = node.doc_comment;
    registry.changed();
    rt.thread_objects.erase(key);
    // Running a body again (a file included twice) keeps what the earlier run declared; its data
    // clauses may declare those members once more.
    registry.body_runs.push_back({ std::move(key), {} });
    // The flow is held rather than passed on at once, so that the entry pushed above is popped
    // even when the body fails. Nested bodies therefore unwind in order.
    auto flow = rt.eval_program_flow(node.body);
    registry.body_runs.pop_back();
    return flow;
}

Result<Flow> eval_trait_body(Runtime& rt, ast::TraitBody const& node)
{
    auto& registry = rt.registry;
    registry.ensure_trait(node.name);
    registry.update_trait_display_name(node.name);
    registry.traits.find(names::normalize(node.name))->second.doc_comment = node.doc_comment;
    return rt.eval_program_flow(node.body);
}

// Imports are taken one at a time, so an error on a later one leaves the earlier ones registered.
Result<Flow> eval_trait_import(Runtime& rt, ast::TraitImport const& node)
{
    auto& registry = rt.registry;
    registry.ensure_trait(node.trait_name);
    for (auto const& import : node.imports) {
        registry.ensure_trait(import);
        // A trait closes a cycle by importing itself or a trait whose imports already hold it.
        // After `A` imports `B`, letting `B` import `A` finds `B` among the imports of `A` and
        // fails. A trait that nothing imports skips the list search.
        auto closes_cycle = [&] {
            if (names::normalized_eq(import, node.trait_name))
                return true;
            if (!registry.trait_is_imported(node.trait_name))
                return false;
            auto imported = registry.trait_imports(import);
            return std::ranges::any_of(imported, [&](std::string const& name) { return names::normalized_eq(name, node.trait_name); });
        };
        if (closes_cycle())
            return TanvoError(fmt::format("trait import cycle: `{}` cannot import `{}`", node.trait_name, import));
        auto& imports = registry.traits.find(names::normalize(node.trait_name))->second.imports;
        bool present = std::ranges::any_of(imports, [&](std::string const& name) { return names::normalized_eq(name, import); });
        // A repeated import leaves the registry's generation alone.
        if (!present) {
            imports.push_back(import);
            registry.note_trait_import(import);
            registry.changed();
        }
    }
    return Flow::normal();
}

Result<Flow> eval_trait_require(Runtime& rt, ast::TraitRequire const& node)
{
    TraitRequirement requirement { node.name, std::make_shared<std::vector<ast::Param> const>(node.params),
        node.return_type, node.doc_comment };
    rt.registry.ensure_trait(node.trait_name);
    auto& list = rt.registry.traits.find(names::normalize(node.trait_name))->second.requirements;
    // Name and parameter count identify a requirement: a second `area` with one parameter replaces
    // the first and goes to the end, while one with two parameters stands beside it. This must
    // precede the push, which empties `requirement` and would add an entry that matches itself.
    std::erase_if(list, [&](TraitRequirement const& old) {
        return names::normalized_eq(old.name, requirement.name) && old.params->size() == requirement.params->size();
    });
    list.push_back(std::move(requirement));
    // Creation checks requirements once per registry generation.
    rt.registry.changed();
    return Flow::normal();
}

}
