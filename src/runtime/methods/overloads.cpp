// Overload selection: gathering candidates, ranking the ones that match, breaking ties, and
// the access rule that filters member candidates.
#include "ast.h"
#include "runtime/methods/signatures.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"
#include "runtime/methods/user_methods.h"

#include <algorithm>
#include <fmt/format.h>
#include <compare>

namespace tanvo {

namespace {

// Chooses the method definition that answers a call, or reports that none fits or that several fit
// equally well. Global calls bring their list of definitions, member calls take candidates from
// the receiver's facts, and inherited calls gather them from the type's ancestors. These paths
// meet in `select`, which filters by access where asked, matches the signatures, ranks the matches
// and settles ties. Access is judged by the innermost member frame, so the caller's frame must be
// in place before a selection. The counter here belongs to one thread and counts member and
// inherited selections.
thread_local uint64_t s_member_selections = 0;

struct MethodMatchRank {
    SignatureMatch match;
    // The receiver's place in the list searched, where a lower place wins. Globals all use 0.
    uint64_t receiver_index = 0;
    uint64_t definition_order = 0;
};

// Greater means `a` is preferred. The definition order takes no part.
std::strong_ordering preference(MethodMatchRank const& a, MethodMatchRank const& b)
{
    auto const& x = a.match;
    auto const& y = b.match;
    // The operands are swapped up to rest_count because less is better there: 0 against 2 compares
    // 2 <=> 0, which prefers `a`. The receiver's place comes first, so a loose match on an earlier
    // receiver beats an exact one on a later receiver.
    if (auto c = b.receiver_index <=> a.receiver_index; c != 0)
        return c;
    if (auto c = y.uses_rest <=> x.uses_rest; c != 0)
        return c;
    if (auto c = y.pairs_formed <=> x.pairs_formed; c != 0)
        return c;
    if (auto c = y.defaults_used <=> x.defaults_used; c != 0)
        return c;
    if (auto c = y.keyword_defaults_used <=> x.keyword_defaults_used; c != 0)
        return c;
    if (auto c = y.rest_count <=> x.rest_count; c != 0)
        return c;
    // From here on more is better, so the operands stand in their plain order.
    if (auto c = x.typed_matches <=> y.typed_matches; c != 0)
        return c;
    // Only the slots that both sides have are compared.
    size_t slots = std::min(x.argument_scores.size(), y.argument_scores.size());
    bool a_greater = false;
    bool b_greater = false;
    for (size_t i = 0; i < slots; ++i) {
        a_greater |= x.argument_scores[i] > y.argument_scores[i];
        b_greater |= x.argument_scores[i] < y.argument_scores[i];
    }
    // Scores decide only when one side is ahead somewhere and behind nowhere. [3, 1] against [2,
    // 1] prefers the first; [3, 1] against [2, 2] sets both flags and leaves the choice to the
    // bound counts below.
    if (a_greater != b_greater)
        return a_greater ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = x.keyword_bound <=> y.keyword_bound; c != 0)
        return c;
    return x.positional_bound <=> y.positional_bound;
}

// Two methods without a receiver count as the same; one with and one without never do.
bool same_receiver(ast::MethodDef const& a, ast::MethodDef const& b)
{
    if (a.receiver.has_value() != b.receiver.has_value())
        return false;
    return !a.receiver || names::normalized_eq(*a.receiver, *b.receiver);
}

// Lets a repeated definition of a global replace the earlier one. Methods with a receiver are
// excluded, so among equal ones the earlier stays.
bool duplicate_global_pair_can_choose_later(ast::MethodDef const& a, ast::MethodDef const& b)
{
    return !a.receiver && !b.receiver && method_signature_summary(a) == method_signature_summary(b);
}

// Only says that the tie is no ambiguity; the winner is the one `select` already holds. Every tied
// definition must share the first one's receiver and signature summary.
bool duplicate_tie_can_choose_definition_order(std::span<ast::MethodDef const* const> ties)
{
    if (ties.empty())
        return false;
    std::string first = method_signature_summary(*ties[0]);
    for (auto const* other : ties.subspan(1)) {
        if (!same_receiver(*ties[0], *other) || method_signature_summary(*other) != first)
            return false;
    }
    return true;
}

bool same_optional_name(std::optional<std::string> const& a, std::optional<std::string> const& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || names::normalized_eq(*a, *b);
}

// Definitions that differ only in which defaulted parameters are keywords.
bool keyword_default_tie_can_choose_definition_order(std::span<ast::MethodDef const* const> ties)
{
    if (ties.empty())
        return false;
    ast::MethodDef const& first = *ties[0];
    for (auto const* other : ties.subspan(1)) {
        if (!names::normalized_eq(first.name, other->name) || !same_receiver(first, *other)
            || first.params.size() != other->params.size() || first.params.empty())
            return false;
        // Each definition must differ from the first in at least one keyword flag. Fully identical
        // ones fail here and are left to the duplicate rule.
        bool keyword_differs = false;
        for (size_t i = 0; i < first.params.size(); ++i) {
            auto const& p = first.params[i];
            auto const& q = other->params[i];
            bool both_default = p.default_value.has_value() && q.default_value.has_value();
            if (!names::normalized_eq(p.name, q.name) || p.rest != q.rest
                || !same_optional_name(p.type_constraint, q.type_constraint)
                || p.default_value.has_value() != q.default_value.has_value())
                return false;
            if (p.keyword != q.keyword) {
                // A parameter without a default that is a keyword in only one definition is a real
                // difference, so the tie stays ambiguous. With (a, b = 1), where `b` is positional
                // in one and a keyword in the other, the tie is settled.
                if (!both_default)
                    return false;
                keyword_differs = true;
            }
        }
        if (!keyword_differs)
            return false;
    }
    return true;
}

// Borrows from the method table: both pointers hold only while the list they came from is
// unchanged.
struct Candidate {
    ast::MethodDef const* method;
    MethodHandle const* handle;
    uint64_t receiver_index;
};

// The two overloads let `select` treat both candidate types alike.
MethodHandle const& handle_of(Candidate const& candidate) { return *candidate.handle; }
MethodHandle const& handle_of(MemberCandidate const& candidate) { return candidate.method; }

TanvoError ambiguity_error(ast::MethodDef const* best, std::span<ast::MethodDef const* const> ties)
{
    auto texts = overload_candidate_summaries(ties);
    return TanvoError::make(ErrorKind::AmbiguousOverload, best ? std::string_view(best->name) : std::string_view("method"),
        fmt::format("{}", fmt::join(texts, "`, `")));
}

// Candidates arrive in definition order; an equal rank keeps the earlier one unless the
// duplicate-pair rule lets the later one win.
template<typename C>
Result<MethodHandle> select(Runtime& rt, std::span<C const> candidates, EvaluatedArgs args, bool access_check)
{
    std::optional<MethodMatchRank> best;
    MethodHandle const* best_handle = nullptr;
    std::vector<ast::MethodDef const*> ties;
    for (size_t order = 0; order < candidates.size(); ++order) {
        MethodHandle const& handle = handle_of(candidates[order]);
        ast::MethodDef const& method = *handle;
        // Filtering comes before matching, so an inaccessible overload neither hides an accessible
        // one further on nor has its signature tested.
        if (access_check && !member_accessible(rt, method))
            continue;
        auto match = method_signature_match(rt, method, args);
        if (!match)
            continue;
        MethodMatchRank rank { std::move(*match), candidates[order].receiver_index, order };
        if (!best) {
            best = std::move(rank);
            best_handle = &handle;
            continue;
        }
        auto comparison = preference(rank, *best);
        if (comparison == std::strong_ordering::less)
            continue;
        if (comparison == std::strong_ordering::greater) {
            best = std::move(rank);
            best_handle = &handle;
            // The ties so far were equal to a rank that has now been beaten, so they no longer
            // matter.
            ties.clear();
            continue;
        }
        // The first tie also records the definition it ties with, so a list that is not empty
        // holds at least two.
        if (ties.empty())
            ties.push_back(best_handle->get());
        ties.push_back(&method);
        // With three equal globals A, B and C the winner moves from A to B to C, while all three
        // stay in `ties` for the check after the loop.
        if (duplicate_global_pair_can_choose_later(**best_handle, method)) {
            best = std::move(rank);
            best_handle = &handle;
        }
    }
    // The tied definitions are an error unless one of the two rules covers all of them.
    if (!ties.empty() && !keyword_default_tie_can_choose_definition_order(ties)
        && !duplicate_tie_can_choose_definition_order(ties))
        return ambiguity_error(best_handle ? best_handle->get() : nullptr, ties);
    // An empty handle means that no candidate was both accessible and matching. It is not an error
    // here; the caller decides.
    return best_handle ? *best_handle : MethodHandle();
}

// The methods under each receiver in turn; a candidate's receiver index is its receiver's place.
std::vector<Candidate> member_candidates(Runtime& rt, std::span<std::string const> receivers, std::string_view name)
{
    std::vector<Candidate> candidates;
    // Receivers without such a method still use up an index. The gaps do no harm, since ranks only
    // compare which index is lower.
    for (size_t i = 0; i < receivers.size(); ++i) {
        auto it = rt.methods.members.find(names::member_method_key_with_normalized_method(receivers[i], name));
        if (it == rt.methods.members.end())
            continue;
        for (auto const& handle : it->second)
            candidates.push_back({ handle.get(), &handle, i });
    }
    return candidates;
}


}

// ==== Access ====

bool member_accessible(Runtime& rt, ast::MethodDef const& method)
{
    // A method without a receiver has no owning type to check against, so its access setting is
    // not enforced.
    if (method.access == ast::MethodAccess::Public || !method.receiver)
        return true;
    // Outside every member method there is no calling type, so anything not public is closed.
    if (rt.frames.members.empty())
        return false;
    std::string_view self = rt.frames.members.back().receiver;
    if (names::normalized_eq(self, *method.receiver))
        return true;
    // The same type has passed above for private and protected alike; descendants of the method's
    // receiver get in only when it is protected.
    return method.access == ast::MethodAccess::Protected && rt.registry.type_is_descendant(self, *method.receiver);
}

// The same rule as for methods, with the field's owner in place of the method's receiver.
bool data_slot_accessible(Runtime& rt, DataDef const& field)
{
    if (field.access == ast::MethodAccess::Public)
        return true;
    if (rt.frames.members.empty())
        return false;
    std::string_view self = rt.frames.members.back().receiver;
    if (names::normalized_eq(self, field.owner))
        return true;
    return field.access == ast::MethodAccess::Protected && rt.registry.type_is_descendant(self, field.owner);
}

Result<void> ensure_data_slot_accessible(Runtime& rt, DataDef const& field)
{
    if (data_slot_accessible(rt, field))
        return {};
    // Public fields have already returned, so whatever is not private here is protected.
    bool is_private = field.access == ast::MethodAccess::Private;
    return TanvoError(fmt::format("data `{}` is {}", field.name, is_private ? "private" : "protected"));
}

// ==== Selection ====

Result<MethodHandle> select_global_method(Runtime& rt, MethodList const& methods, EvaluatedArgs args)
{
    std::vector<Candidate> candidates;
    candidates.reserve(methods.size());
    // All share index 0, so the receiver step of the ranking never separates globals.
    for (auto const& handle : methods)
        candidates.push_back({ handle.get(), &handle, 0 });
    return select(rt, std::span<Candidate const>(candidates), args, false);
}

// Finds the winner without looking at arguments, though the caller must still check that it
// matches them. Null does not mean that no method fits, only that the full selection has to
// decide.
MethodHandle const* sole_of_several_global_definitions(MethodList const& methods)
{
    if (methods.empty())
        return nullptr;
    // Equal signatures match alike and tie, and each tie goes to the later definition. Equal
    // parts make equal summaries, without the texts; overloads mostly differ in their
    // parameters' types, compared first.
    ast::MethodDef const& last = *methods.back();
    auto same_param = [](ast::Param const& p, ast::Param const& q) {
        return p.type_constraint == q.type_constraint && p.rest == q.rest && p.keyword == q.keyword
            && p.default_value.has_value() == q.default_value.has_value() && p.name == q.name;
    };
    if (last.receiver)
        return nullptr;
    // A list of one skips the loop and gives that definition.
    for (size_t i = 0; i + 1 < methods.size(); ++i) {
        ast::MethodDef const& other = *methods[i];
        if (!std::ranges::equal(other.params, last.params, same_param) || other.receiver || other.name != last.name
            || other.return_type != last.return_type)
            return nullptr;
    }
    return &methods.back();
}

Result<MemberSelection> select_user_member_method_with_receiver_context(Runtime& rt, Value const& receiver,
    std::string_view method, EvaluatedArgs args, bool access_check, std::optional<std::string_view> context)
{
    if (rt.methods.members.empty())
        return MemberSelection {};
    // The folded name may live in `storage`, so this string must outlast the selection below.
    std::string storage;
    std::string_view name = names::normalize_member_cow(method, storage);
    return select_user_member_method_folded(rt, receiver, name, args, access_check, context);
}

// Expects a name that is already folded; one in another spelling would simply find no candidates.
Result<MemberSelection> select_user_member_method_folded(Runtime& rt, Value const& receiver, std::string_view name,
    EvaluatedArgs args, bool access_check, std::optional<std::string_view> context)
{
    if (rt.methods.members.empty())
        return MemberSelection {};
    // Counted after the test for an empty table, so a program without member methods never raises
    // the counter here.
    ++s_member_selections;
    // The facts stay alive through the selection, which may run script code of type tests.
    ReceiverFactsHandle facts = receiver_facts_for_value(rt, receiver, context);
    auto candidates = facts->candidates(rt, name);
    if (candidates.empty())
        return MemberSelection {};
    // True says that the type has methods of this name, even when the handle is empty because none
    // matched or was accessible. The empty selection above means that there is no such name at
    // all.
    return MemberSelection { true, TRY(select(rt, candidates, args, access_check)) };
}

// Comparing two readings on the same thread tells whether a selection ran in between.
uint64_t member_selections_made() { return s_member_selections; }

Result<MemberSelection> select_inherited_member_method(Runtime& rt, std::string_view current_type,
    std::string_view method, EvaluatedArgs args)
{
    ++s_member_selections;
    std::string name = names::normalize(method);
    // The order in which the ancestors are listed becomes the receiver index, so the earliest
    // ancestor with a matching method wins. Access is always checked on this path.
    auto candidates = member_candidates(rt, rt.registry.type_ancestors(current_type), name);
    if (candidates.empty())
        return MemberSelection {};
    return MemberSelection { true, TRY(select(rt, std::span<Candidate const>(candidates), args, true)) };
}

}
