// Signature texts, argument matching and parameter binding. Matching and binding share one
// walk over the parameters, so a candidate that matches always binds the way it was ranked.
#include "runtime/methods/signatures.h"

#include "ast.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"
#include "value_items.h"

#include <algorithm>
#include <fmt/format.h>

namespace tanvo {

using ast::MethodDef;
using ast::Param;

// ==== Texts ====

std::string param_signature_summary(Param const& param)
{
    // The rest mark wins over the keyword mark. A keyword parameter `size` of type `integer` with
    // a default reads "-size::integer=...", so the text says that a default exists but not what it
    // is.
    std::string text = param.rest ? "..." : param.keyword ? "-" : "";
    text += param.name;
    if (param.type_constraint) {
        text += "::";
        text += *param.type_constraint;
    }
    if (param.default_value)
        text += "=...";
    return text;
}

std::string params_signature_summary(std::span<Param const> params)
{
    std::string text;
    for (size_t i = 0; i < params.size(); ++i) {
        if (i != 0)
            text += ", ";
        text += param_signature_summary(params[i]);
    }
    return text;
}

std::string signature_summary(std::string_view name, std::span<Param const> params,
    std::optional<std::string> const& return_type)
{
    std::string text = fmt::format("{}({})", name, params_signature_summary(params));
    if (return_type) {
        text += "::";
        text += *return_type;
    }
    return text;
}

std::string method_signature_summary(MethodDef const& method)
{
    return signature_summary(method.name, method.params, method.return_type);
}

// Entries stay in order of first appearance, and a repeated signature keeps the spelling of its
// first definition. Three definitions of one signature give a single text ending in "(3
// definitions)".
std::vector<std::string> overload_candidate_summaries(std::span<MethodDef const* const> methods)
{
    struct Entry {
        std::string text;
        std::string key;
        size_t count;
    };
    std::vector<Entry> entries;
    for (MethodDef const* method : methods) {
        // The receiver is part of both text and key, so the same signature on two receivers stays
        // two entries.
        std::string text = method->receiver ? *method->receiver + "->" : std::string();
        text += method_signature_summary(*method);
        std::string key = names::normalize(text);
        auto it = std::ranges::find(entries, key, &Entry::key);
        if (it != entries.end())
            ++it->count;
        else
            entries.push_back({ std::move(text), std::move(key), 1 });
    }
    std::vector<std::string> out;
    for (auto& entry : entries)
        out.push_back(entry.count == 1 ? std::move(entry.text) : fmt::format("{} ({} definitions)", entry.text, entry.count));
    return out;
}

// Builds a key that comes out equal for two methods whose parameters agree in kind, type and
// having a default. For `f(a::integer, -b=1)` it is "f|positional::integer:|keyword:b::default".
// The receiver and the return type take no part in it.
std::string method_signature_conflict_key(MethodDef const& method)
{
    std::string key = names::normalize(method.name);
    for (auto const& param : method.params) {
        std::string_view kind = param.rest ? "rest" : param.keyword ? "keyword" : "positional";
        // A positional parameter's name is left empty in the key, so renaming one does not make a
        // different signature.
        bool named = param.rest || param.keyword;
        fmt::format_to(std::back_inserter(key), "|{}:{}:{}:{}", kind, named ? names::normalize(param.name) : "",
            param.type_constraint ? names::normalize(*param.type_constraint) : "",
            param.default_value ? "default" : "");
    }
    return key;
}

ast::MethodAccess method_access_from_name(std::string_view word)
{
    if (names::normalized_eq(word, "protected"))
        return ast::MethodAccess::Protected;
    if (names::normalized_eq(word, "private"))
        return ast::MethodAccess::Private;
    // Any other word, including a misspelt one, falls through to public instead of failing.
    return ast::MethodAccess::Public;
}

// ==== The walk ====

bool param_accepts_dynamic_pair(Param const& param)
{
    // A parameter constrained to `pair` can use up two positional arguments or turn a named one
    // into a pair, so its argument index need not equal its parameter index.
    return param.type_constraint && names::normalized_eq(*param.type_constraint, "pair");
}

bool param_is_plain(Param const& param) { return !param.rest && !param.keyword && !param_accepts_dynamic_pair(param); }

// True when argument i names parameter i for the whole list. The same names in another order fail
// here and are sorted out by ParamWalk instead.
bool simple_named_signature_eligible(std::span<Param const> params, EvaluatedArgs args)
{
    if (params.size() != args.size())
        return false;
    for (size_t i = 0; i < params.size(); ++i) {
        if (!args[i].name || params[i].rest || param_accepts_dynamic_pair(params[i])
            || !names::normalized_eq(*args[i].name, params[i].name))
            return false;
    }
    return true;
}

namespace {

// Where a parameter's value comes from.
struct Choice {
    // Named, PairNamed, PairPositional, Positional and Single carry argument indexes; Rest,
    // Default and Missing leave them at 0, where they mean nothing. Single arises in Bind mode
    // alone.
    enum class Kind : uint8_t { Rest, Positional, Named, PairPositional, PairNamed, Single, Default, Missing };
    Kind kind = Kind::Missing;
    size_t first = 0;   // argument index
    size_t second = 0;  // argument index of a pair's second half
};

// Tells whether argument i simply goes to parameter i, in which case matching and binding both
// skip the walk. Both must ask this same test, or they could pair arguments differently. A mix of
// named and unnamed arguments is refused, as is a count that needs a default.
bool direct_path(std::span<Param const> params, EvaluatedArgs args)
{
    if (params.size() != args.size())
        return false;
    bool any_named = std::ranges::any_of(args, [](EvaluatedArg const& arg) { return arg.name.has_value(); });
    if (!any_named)
        return std::ranges::all_of(params, param_is_plain);
    return simple_named_signature_eligible(params, args);
}

// Decides every parameter's source without evaluating anything. The name table answers the
// last argument of a name; `used` marks arguments whose name a parameter took.
class ParamWalk {
public:
    enum class Mode : uint8_t { Match, Bind };

    ParamWalk(std::span<Param const> params, EvaluatedArgs args, Mode mode)
        : m_args(args)
        , m_used(args.size(), false)
    {
        // The positional list must be complete before the first choice, because choose() reads its
        // size both to count what is left and to tell whether there are named arguments.
        for (size_t i = 0; i < args.size(); ++i) {
            if (!args[i].name)
                m_positional.push_back(i);
        }
        m_choices.reserve(params.size());
        // Choices are made in declared order, and each depends on what earlier parameters took.
        // Entry i of the result belongs to parameter i.
        for (size_t i = 0; i < params.size(); ++i)
            m_choices.push_back(choose(params[i], mode));
    }

    std::span<Choice const> choices() const { return m_choices; }
    std::optional<size_t> rest() const { return m_rest; }
    bool any_named() const { return m_positional.size() != m_args.size(); }
    std::span<size_t const> positional_left() const { return std::span(m_positional).subspan(m_cursor); }

    // Named arguments whose name no parameter took, each name once (its last argument).
    std::vector<size_t> unused_names() const
    {
        // With `-a=1, -b=2, -a=3` and no parameter taking either name, the result is the indexes 1
        // and 2: the first `a` is skipped because a later one has its name.
        std::vector<size_t> out;
        for (size_t i = 0; i < m_args.size(); ++i) {
            if (m_args[i].name && last_of(*m_args[i].name) == i && !m_used[i])
                out.push_back(i);
        }
        return out;
    }
    bool name_used(std::string_view name) const
    {
        // The used mark sits on the last argument of a name, so the look-up goes there whichever
        // occurrence the caller is holding.
        auto last = last_of(name);
        return last && m_used[*last];
    }

private:
    std::optional<size_t> last_of(std::string_view name) const
    {
        for (size_t i = m_args.size(); i-- > 0;) {
            if (m_args[i].name && *m_args[i].name == name)
                return i;
        }
        return std::nullopt;
    }

    Choice fallback(Param const& param) const
    {
        return { param.default_value ? Choice::Kind::Default : Choice::Kind::Missing };
    }

    Choice choose(Param const& param, Mode mode)
    {
        if (param.rest) {
            // The choice is appended after this call returns, so the current size is this
            // parameter's own index. The rest claims nothing here; it gets what remains when the
            // walk is over.
            m_rest = m_choices.size();
            return { Choice::Kind::Rest };
        }
        // A name is tried before a position, even for a parameter that is not a keyword. For `f(a,
        // b)` called with `1, -a=2`, `a` takes argument 1 by name and `b` then takes argument 0 by
        // position.
        if (any_named()) {
            std::string storage;
            // The parameter's name is folded but the comparison is exact, so arguments must arrive
            // with their names already folded.
            if (auto found = last_of(names::normalize_cow(param.name, storage))) {
                m_used[*found] = true;
                return { Choice::Kind::Named, *found };
            }
        }
        // A keyword parameter stops here, so it can never use up a positional argument.
        if (param.keyword)
            return fallback(param);
        size_t left = m_positional.size() - m_cursor;
        if (param_accepts_dynamic_pair(param)) {
            // Named arguments come before positional ones as material for a pair. Marking the last
            // argument of the name claims the name as a whole, so later pair parameters and the
            // rest pass over it.
            for (size_t i = 0; i < m_args.size(); ++i) {
                if (m_args[i].name && !name_used(*m_args[i].name)) {
                    m_used[*last_of(*m_args[i].name)] = true;
                    return { Choice::Kind::PairNamed, i };
                }
            }
            if (left >= 2) {
                m_cursor += 2;
                return { Choice::Kind::PairPositional, m_positional[m_cursor - 2], m_positional[m_cursor - 1] };
            }
            // A lone value is no pair when matching, so the parameter falls back to its default or
            // to Missing. Binding takes the value as it is and leaves the verdict to
            // check_param_type.
            if (left == 1 && mode == Mode::Bind)
                return { Choice::Kind::Single, m_positional[m_cursor++] };
            return fallback(param);
        }
        if (left > 0)
            return { Choice::Kind::Positional, m_positional[m_cursor++] };
        return fallback(param);
    }

    EvaluatedArgs m_args;
    std::vector<bool> m_used;
    std::vector<size_t> m_positional;
    std::vector<Choice> m_choices;
    std::optional<size_t> m_rest;
    size_t m_cursor = 0;
};

Value pair_of_named(EvaluatedArg const& arg) { return pair_value(Value::string(*arg.name), arg.value); }

class Scores {
public:
    Scores(Runtime& rt, SignatureMatch& match, size_t count) : m_rt(rt), m_match(match), m_count(count) {}
    // Writes the score into the argument's slot; false when the value does not fit.
    bool test(Value const& value, std::string const& type, size_t slot, bool counted = true)
    {
        auto score = value_type_match_score_for_dispatch(m_rt, value, type);
        if (!score)
            return false;
        // The scores stay empty until a first typed test succeeds, then get one zero per argument.
        // For `f(a, b::integer)` called with two fitting values they are 0 and the score of `b`.
        if (m_match.argument_scores.empty())
            m_match.argument_scores.assign(m_count, 0);
        m_match.argument_scores[slot] = *score;
        if (counted)
            ++m_match.typed_matches;
        return true;
    }

private:
    Runtime& m_rt;
    SignatureMatch& m_match;
    size_t m_count;
};

// Scores what the fixed parameters left over. The scores land in the arguments' own slots, but
// typed_matches rises by at most two however long the rest is.
bool match_rest(Scores& scores, SignatureMatch& match, ParamWalk const& walk, Param const& rest, EvaluatedArgs args)
{
    match.uses_rest = true;
    auto left = walk.positional_left();
    auto unused = walk.unused_names();
    match.rest_count = left.size() + unused.size();
    if (!rest.type_constraint)
        return true;
    for (size_t index : left) {
        if (!scores.test(args[index].value, *rest.type_constraint, index, false))
            return false;
    }
    if (!left.empty())
        ++match.typed_matches;
    // Without this return, a purely positional rest would be counted a second time below. Two
    // leftover positional values add 1; one positional value plus one unclaimed name add 2.
    if (!walk.any_named())
        return true;
    for (size_t index : unused) {
        if (!scores.test(pair_value(Value::string(""), args[index].value), *rest.type_constraint, index, false))
            return false;
    }
    if (match.rest_count != 0)
        ++match.typed_matches;
    return true;
}

}

std::optional<SignatureMatch> method_signature_match(Runtime& rt, MethodDef const& method, EvaluatedArgs args)
{
    SignatureMatch match;
    Scores scores(rt, match, args.size());
    auto const& params = method.params;
    if (direct_path(params, args)) {
        for (size_t i = 0; i < params.size(); ++i) {
            if (params[i].type_constraint && !scores.test(args[i].value, *params[i].type_constraint, i))
                return std::nullopt;
            // The counter follows the parameter's kind, not the way the argument was written: a
            // named argument for an ordinary parameter counts as positional.
            ++(params[i].keyword ? match.keyword_bound : match.positional_bound);
        }
        return match;
    }
    ParamWalk walk(params, args, ParamWalk::Mode::Match);
    for (size_t i = 0; i < params.size(); ++i) {
        Param const& param = params[i];
        Choice const& choice = walk.choices()[i];
        // Holds a formed pair for the rest of this pass, since `value` below may refer into it.
        std::optional<Value> pair;
        switch (choice.kind) {
        case Choice::Kind::Rest:
            continue;
        case Choice::Kind::Missing:
        case Choice::Kind::Single:
            return std::nullopt;
        case Choice::Kind::Default:
            // A default is counted but not type tested, because its value is unknown until binding
            // evaluates it.
            ++match.defaults_used;
            if (param.keyword)
                ++match.keyword_defaults_used;
            continue;
        case Choice::Kind::PairPositional:
            pair = pair_value(args[choice.first].value, args[choice.second].value);
            ++match.pairs_formed;
            break;
        case Choice::Kind::PairNamed:
            pair = pair_of_named(args[choice.first]);
            ++match.pairs_formed;
            break;
        case Choice::Kind::Positional:
        case Choice::Kind::Named:
            break;
        }
        Value const& value = pair ? *pair : args[choice.first].value;
        // A pair's score goes into the slot of its first argument, so the slot of a second half
        // stays 0.
        if (param.type_constraint && !scores.test(value, *param.type_constraint, choice.first))
            return std::nullopt;
        ++(param.keyword ? match.keyword_bound : match.positional_bound);
    }
    if (walk.rest()) {
        if (!match_rest(scores, match, walk, params[*walk.rest()], args))
            return std::nullopt;
    } else if (!walk.positional_left().empty() || !walk.unused_names().empty()) {
        // Nothing may be left over without a rest parameter: `f(a)` called with `1, 2` ends here
        // with argument 1 unclaimed.
        return std::nullopt;
    }
    return match;
}

// ==== Binding ====

namespace {

// set_local with the parameter's folded name, so a call folds no name.
void set_param(Runtime& rt, Param const& param, Value value)
{
    if (!rt.scopes.empty())
        rt.scopes.back()->insert(param.key.get(param.name), ScopeFrame::bound_value(std::move(value)));
}


Result<Value> default_value(Runtime& rt, Param const& param)
{
    // Binding sends Missing here as well as Default, so this is where an absent required argument
    // becomes an error.
    if (!param.default_value)
        return TanvoError(fmt::format("missing required parameter `{}`", param.name));
    auto flow = TRY(rt.eval_expr(*param.default_value));
    return flow.release_value();
}

bool names_a_param(std::span<Param const> params, std::string_view name)
{
    return std::ranges::any_of(params, [&](Param const& param) { return !param.rest && names::normalized_eq(param.name, name); });
}

Result<void> bind_rest(Runtime& rt, std::span<Param const> params, Param const& rest, ParamWalk const& walk,
    std::vector<EvaluatedArg>& args)
{
    ValueList values;
    // Leftover positional values go first, wherever they stood: `1, -x=2, 3` gives 1, 3 and then
    // the pair of `x` and 2. Just the values are moved out, as the loop below still reads the
    // names.
    for (size_t index : walk.positional_left())
        values.push_back(std::move(args[index].value));
    for (auto& arg : args) {
        // Unlike unused_names, this keeps each occurrence of an unclaimed name, so a repeated name
        // gives several pairs.
        if (arg.name && !walk.name_used(*arg.name) && !names_a_param(params, *arg.name))
            values.push_back(pair_of_named(arg));
    }
    if (rest.type_constraint) {
        for (auto const& value : values) {
            if (!value_type_match_score(rt, value, *rest.type_constraint))
                return TanvoError(fmt::format("rest parameter `{}` values must be {}", rest.name, *rest.type_constraint));
        }
    }
    // Replaces the null that bind_params put in this slot; until then a default that reads the
    // rest parameter sees null.
    set_param(rt, rest, Value::array(std::move(values)));
    return {};
}

}

Result<void> check_param_type(Runtime& rt, Param const& param, Value const& value)
{
    if (param.type_constraint && !value_type_match_score(rt, value, *param.type_constraint))
        return TanvoError(fmt::format("parameter `{}` must be {}", param.name, *param.type_constraint));
    return {};
}

Result<void> bind_params(Runtime& rt, std::span<Param const> params, std::vector<EvaluatedArg> args)
{
    if (direct_path(params, args)) {
        for (size_t i = 0; i < params.size(); ++i) {
            // Checked and set one by one, so a failure leaves the earlier parameters in the scope.
            // The caller has to drop that frame.
            TRY(check_param_type(rt, params[i], args[i].value));
            set_param(rt, params[i], std::move(args[i].value));
        }
        return {};
    }
    ParamWalk walk(params, args, ParamWalk::Mode::Bind);
    for (size_t i = 0; i < params.size(); ++i) {
        Param const& param = params[i];
        Choice const& choice = walk.choices()[i];
        Value value;
        switch (choice.kind) {
        case Choice::Kind::Rest:
            // Holds the slot in declared order; the rest takes what is left once all have bound.
            set_param(rt, param, Value::null());
            continue;
        case Choice::Kind::Missing:
        case Choice::Kind::Default:
            value = TRY(default_value(rt, param));
            break;
        case Choice::Kind::PairPositional:
            value = pair_value(args[choice.first].value, args[choice.second].value);
            break;
        case Choice::Kind::PairNamed:
            value = pair_of_named(args[choice.first]);
            break;
        case Choice::Kind::Positional:
        case Choice::Kind::Single:
            value = std::move(args[choice.first].value);
            break;
        case Choice::Kind::Named:
            // Copied, not moved: two parameters whose names fold alike are both given this same
            // argument.
            value = args[choice.first].value;
            break;
        }
        // Evaluated defaults pass through this check too, so one of the wrong type fails the call.
        TRY(check_param_type(rt, param, value));
        set_param(rt, param, std::move(value));
    }
    // With a rest parameter the two leftover checks below do not apply, since bind_rest collects
    // the surplus.
    if (walk.rest())
        return bind_rest(rt, params, params[*walk.rest()], walk, args);
    if (!walk.positional_left().empty())
        return TanvoError("too many positional arguments");
    // Reached after all parameters are bound, so defaults have already run by the time an unknown
    // name is reported.
    for (size_t index : walk.unused_names()) {
        if (!names_a_param(params, *args[index].name))
            return TanvoError("unknown keyword parameter");
    }
    return {};
}

Result<void> ensure_return_type(Runtime& rt, MethodDef const& method, Value const& result)
{
    // The result is tested and not converted; a method without a return type accepts anything.
    if (method.return_type && !value_type_match_score(rt, result, *method.return_type))
        return TanvoError(fmt::format("return value for `{}` must be {}", method.name, *method.return_type));
    return {};
}

}
