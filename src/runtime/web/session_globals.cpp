// The session built-ins, the session variables' bindings and the memory driver's object.
#include "runtime/web/session_globals.h"

#include "bigint.h"
#include "runtime/args.h"
#include "runtime/names.h"
#include "runtime/security/crypto.h"
#include "runtime/web/session_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace tanvo {

namespace sessions {

namespace {

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// Shared by every runtime in the process. Relaxed order is enough, because an id needs only a
// number no other call got, not any ordering with other memory.
std::atomic<uint64_t> NEXT_SESSION_ID { 1 };

// The product clamped to the 64-bit range. On overflow the signs of the factors tell which end was
// passed: I64_MAX minutes times 60 gives I64_MAX, I64_MIN minutes times 60 gives I64_MIN. A zero
// factor cannot overflow, so it needs no case.
int64_t saturating_mul(int64_t a, int64_t b)
{
    int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        return (a < 0) != (b < 0) ? I64_MIN : I64_MAX;
    return out;
}

}

std::string session_default_id()
{
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // fetch_add returns the value before the increment, so the first id carries 1, and two ids
    // made in the same millisecond still differ.
    uint64_t number = NEXT_SESSION_ID.fetch_add(1, std::memory_order_relaxed);
    auto random = runtime::crypto::random_id();
    // The generator failing leaves an id that is still unique in this process, if guessable.
    std::string tail = random.is_error() ? std::string(32, '0') : random.release_value();
    // A clock set before 1970 gives negative milliseconds, which are written as 0 so that no extra
    // minus sign lands between the dashes.
    return fmt::format("tanvo-session-{}-{}-{}", millis < 0 ? 0 : millis, number, tail);
}

// Puts the state at the start of a page: given id and values in, flags and cookie settings back to
// their defaults. The driver name and the memory driver's records are left as they were.
void seed_session(Runtime& rt, std::optional<std::string> id, ValueMap values)
{
    SessionState& s = rt.topic<SessionState>();
    s.id_from_cookie = id.has_value();
    s.id = std::move(id);
    s.values = std::move(values);
    s.var_names.clear();
    // Each stored value is also bound as a thread variable under its normalised name, and
    // var_names remembers the binding so that session_values_snapshot can read the variable back
    // later.
    for (auto const& [key, value] : s.values) {
        std::string name = names::normalize(key);
        rt.thread_vars.insert_or_assign(name, value);
        // The name is moved only here, after the variable map has used it.
        s.var_names.insert(std::move(name));
    }
    s.started = s.dirty = s.ended = false;
    s.ended_id.reset();
    s.result = "none";
    s.expires_at.reset();
    s.cookie_path = "/";
    s.cookie_domain.reset();
    s.cookie_max_age.reset();
    s.cookie_secure = false;
    s.cookie_http_only = true;
}

// Marks the session as started and makes an id only when there is none, so calling it again keeps
// the id. After session_end, which drops the id, the next call begins a session under a new one.
// The reference points into the state and follows later changes of the id.
std::string const& ensure_session(Runtime& rt)
{
    SessionState& s = rt.topic<SessionState>();
    if (!s.id) {
        s.id = session_default_id();
        s.id_from_cookie = false;
    }
    s.started = true;
    s.ended = false;
    s.ended_id.reset();
    return *s.id;
}

namespace {

// The first key that normalises to the name, in key order.
ValueMap::iterator key_for(ValueMap& values, std::string_view normalized)
{
    return std::ranges::find_if(values, [&](auto const& entry) { return names::normalized_eq(entry.first, normalized); });
}

}

// The stored values with the current contents of the bound variables laid over a copy, so
// assignments a script made to those variables are included while the state itself stays
// unchanged. Without a session state the result is empty and none is created.
ValueMap session_values_snapshot(Runtime const& rt)
{
    SessionState const* s = rt.topic_if_made<SessionState>();
    if (!s)
        return {};
    ValueMap out = s->values;
    for (auto const& name : s->var_names) {
        auto var = rt.thread_vars.find(name);
        // A bound name that has no thread variable now keeps whatever value was stored for it.
        if (var == rt.thread_vars.end())
            continue;
        // The stored key may be spelt differently from the normalised name. Updating the entry
        // found keeps its written spelling and avoids a second entry for the same variable; only a
        // name without such a key is added in normalised form.
        auto key = key_for(out, name);
        if (key != out.end())
            key->second = var->second;
        else
            out.insert_or_assign(name, var->second);
    }
    return out;
}

// Drops both the binding and the stored value. Were the name left in var_names, the next snapshot
// would copy the variable straight back in. The thread variable itself is not touched, and the
// state becomes dirty even when nothing matched.
void remove_session_var_binding(Runtime& rt, std::string_view name)
{
    SessionState& s = rt.topic<SessionState>();
    std::string normalized = names::normalize(name);
    s.var_names.erase(normalized);
    if (auto key = key_for(s.values, normalized); key != s.values.end())
        s.values.erase(key);
    s.dirty = true;
}

Value memory_session_driver_object() { return Value::object(ObjectValue::make("memory_session_driver")); }

// An empty optional means that the receiver or the member is not the memory driver's, which is
// different from a call that ran and gave a result. The member name is compared as it comes, while
// the receiver's type name is normalised first.
std::optional<Result<Value>> call_memory_session_driver_member(Runtime& rt, Value const& receiver, std::string_view name)
{
    if (!receiver.is(ValueKind::Object) || names::normalize(receiver.object().type_name()) != "memory_session_driver")
        return std::nullopt;
    if (name != "sessions_dump" && name != "sessionsdump")
        return std::nullopt;
    ValueList dump;
    if (SessionState const* s = rt.topic_if_made<SessionState>()) {
        dump.reserve(s->records.size());
        // Each record becomes a two-element array of its key, built by session_start as id,
        // underscore and session name, and the record map.
        for (auto const& [key, record] : s->records)
            dump.push_back(Value::array({ Value::string(key), record }));
    }
    return Result<Value>(Value::array(std::move(dump)));
}

}

namespace {

using namespace sessions;

SessionState& state_of(CallContext& cx) { return cx.runtime().topic<SessionState>(); }

// A positional argument carries no name and therefore never matches.
bool named(EvaluatedArg const& arg, args::Names names) { return arg.name && args::arg_name_matches_any(*arg.name, names); }

EvaluatedArg const* first_named(EvaluatedArgs args, args::Names names)
{
    for (auto const& arg : args) {
        if (named(arg, names))
            return &arg;
    }
    return nullptr;
}

// The first argument of those names that reads as an integer.
std::optional<BigInt> first_integer_named(EvaluatedArgs args, args::Names names)
{
    // A matching argument that does not read as an integer is passed over, so a later one under
    // another accepted spelling can still supply the number.
    for (auto const& arg : args) {
        if (!named(arg, names))
            continue;
        if (auto n = as_integer_bigint(arg.value))
            return n;
    }
    return std::nullopt;
}

// Settles the id first, then the result word, the expiry and the cookie settings, and last the
// memory driver's record, which needs the final id and expiry.
Result<Value> session_start(CallContext& cx)
{
    auto args = cx.args();
    SessionState& s = state_of(cx);
    std::optional<std::string> requested;
    if (auto const* arg = first_named(args, { "id" })) {
        // An empty id counts as not given, so it neither replaces the current id nor stops a
        // rotation.
        if (std::string id = render(arg->value); !id.empty())
            requested = std::move(id);
    }
    bool rotate = std::ranges::any_of(args, [](auto const& arg) { return named(arg, { "rotate" }) && arg.value.is_truthy(); });
    // A requested id takes precedence: a fresh one is made for a rotation only when none was asked
    // for.
    if (rotate && !requested) {
        s.id = session_default_id();
        s.id_from_cookie = false;
    }
    // Asking for the id already held changes nothing, so an id that came from the cookie keeps its
    // mark and the result below is "load" rather than "new".
    if (requested && s.id != requested) {
        s.id = std::move(requested);
        s.id_from_cookie = false;
    }
    // A copy, taken after the id is settled, to name the record below.
    std::string id = ensure_session(cx.runtime());
    std::string name = args::session_name_from_args(args);
    s.result = rotate ? "rotate" : s.id_from_cookie ? "load" : "new";

    // Without a usable integer the session lasts 15 minutes, so expires_at becomes now plus 900
    // seconds.
    BigInt minutes = first_integer_named(args, { "expires", "expire", "expiration", "expiresminutes", "expires_minutes" })
                         .value_or(BigInt(15));
    // Cleared first, so a count too large for 64 bits, or a sum past the range, leaves no expiry
    // instead of the one from an earlier start.
    s.expires_at.reset();
    if (minutes.fits_i64()) {
        int64_t now = args::current_unix_seconds();
        int64_t sum = 0;
        // The clamped product can still overflow here: I64_MAX plus the current time does, and
        // leaves the expiry unset.
        if (!__builtin_add_overflow(now, saturating_mul(minutes.to_i64(), 60), &sum))
            s.expires_at = sum;
    }
    auto cookie_minutes = first_integer_named(args, { "cookieexpires", "cookie_expires", "cookieexpiration", "cookie_expiration" });
    // The cookie's age is set anew on every start, so leaving the argument out clears an earlier
    // one. The path, domain and flags below change only when named.
    s.cookie_max_age.reset();
    if (cookie_minutes && cookie_minutes->fits_i64())
        s.cookie_max_age = saturating_mul(cookie_minutes->to_i64(), 60);

    if (auto const* path = first_named(args, { "path" }))
        s.cookie_path = render(path->value);
    if (auto const* domain = first_named(args, { "domain" }))
        s.cookie_domain = render(domain->value);
    // Presence is tested apart from truth, so that a false argument turns the flag off while an
    // absent one leaves it alone.
    if (first_named(args, { "secure" }))
        s.cookie_secure = args::normalized_arg_truthy(args, { "secure" });
    if (first_named(args, { "httponly", "http_only" }))
        s.cookie_http_only = args::normalized_arg_truthy(args, { "httponly", "http_only" });

    if (names::normalize(s.driver) == "memory") {
        Value minutes_value = Value::integer(minutes);
        ValueMap record;
        record.emplace("id", Value::string(id));
        record.emplace("name", Value::string(name));
        // The minutes are stored under both spellings, so a reader of the record finds them by
        // either key.
        record.emplace("expireminutes", minutes_value);
        record.emplace("expireMinutes", minutes_value);
        record.emplace("expiresAt", s.expires_at ? Value::small_integer(*s.expires_at) : Value::null());
        // Starting again with the same id and name replaces the record, while another name under
        // the same id gets its own.
        s.records.insert_or_assign(id + "_" + name, Value::map(std::move(record)));
    }
    return Value::void_value();
}

// Gives null before an id exists and after session_end. Reading does not create a state or start a
// session.
Result<Value> session_id(CallContext& cx)
{
    SessionState const* s = cx.runtime().topic_if_made<SessionState>();
    return s && s->id ? Value::string(*s->id) : Value::null();
}

Result<Value> session_result(CallContext& cx)
{
    SessionState const* s = cx.runtime().topic_if_made<SessionState>();
    return Value::string(s ? s->result : std::string("none"));
}

Result<Value> session_is_active(CallContext& cx)
{
    SessionState const* s = cx.runtime().topic_if_made<SessionState>();
    return Value::boolean(s && s->started);
}

// Reads the stored values by the exact rendered key, without normalising it and without starting a
// session. A missing argument, state or key all give null.
Result<Value> session_get(CallContext& cx)
{
    if (!cx.has_args())
        return Value::null();
    SessionState const* s = cx.runtime().topic_if_made<SessionState>();
    if (!s)
        return Value::null();
    auto found = s->values.find(render(cx.args().front().value));
    return found == s->values.end() ? Value::null() : found->second;
}

Result<Value> session_set(CallContext& cx)
{
    auto args = cx.args();
    // Checked before ensure_session, so a call that fails for want of a key starts no session.
    if (args.empty())
        return TanvoError("session_set requires a key");
    std::string key = render(args[0].value);
    Value value = args.size() > 1 ? args[1].value : Value::null();
    ensure_session(cx.runtime());
    SessionState& s = state_of(cx);
    s.values.insert_or_assign(std::move(key), value);
    s.dirty = true;
    return value;
}

Result<Value> session_remove(CallContext& cx)
{
    auto args = cx.args();
    if (args.empty())
        return TanvoError("session_remove requires a key");
    std::string key = render(args[0].value);
    ensure_session(cx.runtime());
    SessionState& s = state_of(cx);
    Value removed = Value::null();
    if (auto found = s.values.find(key); found != s.values.end()) {
        // Moved out before the erase, which destroys the entry that holds it.
        removed = std::move(found->second);
        s.values.erase(found);
    }
    s.dirty = true;
    return removed;
}

Result<Value> session_map(CallContext& cx)
{
    SessionState const* s = cx.runtime().topic_if_made<SessionState>();
    return Value::map(s ? s->values : ValueMap());
}

Result<Value> session_clear(CallContext& cx)
{
    ensure_session(cx.runtime());
    SessionState& s = state_of(cx);
    s.values.clear();
    s.dirty = true;
    return Value::void_value();
}

// Binds each positional argument as a session variable and brings both sides to one value. The
// session is started inside the loop, so a call with no positional argument starts none.
Result<Value> session_addvar(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    for (auto const& arg : cx.args()) {
        if (arg.name)
            continue;
        std::string written = render(arg.value);
        ensure_session(rt);
        SessionState& s = state_of(cx);
        std::string name = names::normalize(written);
        s.var_names.insert(name);
        Value value = Value::null();
        // A stored value wins over the variable's current one: with 3 stored and the variable at
        // 0, the variable becomes 3. Only when nothing is stored under the written key does the
        // variable supply the value, and failing both it is null.
        if (auto stored = s.values.find(written); stored != s.values.end())
            value = stored->second;
        else if (auto var = rt.thread_vars.find(name); var != rt.thread_vars.end())
            value = var->second;
        rt.thread_vars.insert_or_assign(name, value);
        // The written spelling is the key here while var_names holds the normalised one; key_for
        // brings the two together again. Both moves come last because the lines above still read
        // these values.
        s.values.insert_or_assign(std::move(written), std::move(value));
        s.dirty = true;
    }
    return Value::void_value();
}

Result<Value> session_removevar(CallContext& cx)
{
    // Collected before anything is removed, because what the first name means depends on how many
    // there are.
    std::vector<std::string> names;
    for (auto const& arg : cx.args()) {
        if (!arg.name)
            names.push_back(render(arg.value));
    }
    // With more than one, the first is the session's name.
    size_t skip = names.size() == 1 ? 0 : 1;
    // One name is removed itself; of three, the second and third are. With none, the start index 1
    // is already past the end and nothing happens.
    for (size_t i = skip; i < names.size(); ++i)
        remove_session_var_binding(cx.runtime(), names[i]);
    return Value::void_value();
}

// Forgets the values, the id and this id's memory records, but keeps the old id in ended_id. The
// ended and dirty flags are set even when no session was started.
Result<Value> session_end(CallContext& cx)
{
    SessionState& s = state_of(cx);
    s.values.clear();
    if (s.id) {
        // The underscore closes the id, so ending "a1" does not match a record keyed "a12_shop".
        std::string prefix = *s.id + "_";
        // Erasing gives the iterator after the removed record, so the loop steps forward itself
        // only past records it keeps.
        for (auto it = s.records.begin(); it != s.records.end();)
            it = it->first.starts_with(prefix) ? s.records.erase(it) : std::next(it);
    }
    s.ended_id = std::move(s.id);
    // Moving from an optional leaves it engaged with a moved-from string, so without this reset
    // ensure_session would take the session to have an id still.
    s.id.reset();
    s.started = false;
    s.dirty = true;
    s.ended = true;
    s.id_from_cookie = false;
    return Value::void_value();
}

// Only the flags and the ended id are cleared; the id, the values and the records stay, unlike in
// session_end.
Result<Value> session_abort(CallContext& cx)
{
    SessionState& s = state_of(cx);
    s.started = s.dirty = s.ended = false;
    s.ended_id.reset();
    return Value::void_value();
}

// The values carry over to the new id. The old one is not noted in ended_id, and records kept
// under it are not renamed.
Result<Value> session_regenerate_id(CallContext& cx)
{
    SessionState& s = state_of(cx);
    s.id = session_default_id();
    s.started = s.dirty = true;
    s.ended = false;
    s.ended_id.reset();
    s.id_from_cookie = false;
    return Value::string(*s.id);
}

Result<Value> session_deleteexpired(CallContext& cx)
{
    SessionState* s = cx.runtime().topic_if_made<SessionState>();
    if (!s)
        return Value::small_integer(0);
    int64_t now = args::current_unix_seconds();
    size_t removed = 0;
    for (auto it = s->records.begin(); it != s->records.end();) {
        // A record that is not a map, or whose expiresAt is null because session_start found no
        // expiry, does not pass the test below and is kept.
        Value const* at = it->second.is(ValueKind::Map) ? it->second.map_find("expiresAt") : nullptr;
        // The expiry second itself counts as expired: with an expiry of 1000, the record goes once
        // the clock reads 1000.
        if (at && at->is(ValueKind::SmallInteger) && at->small_integer() <= now) {
            it = s->records.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return Value::small_integer(i128(removed));
}

Result<Value> session_setdefaultdriver(CallContext& cx)
{
    Value const* first = cx.positional(0);
    // The name is stored as written, and session_start normalises it when it compares. Without a
    // positional argument the driver goes back to memory.
    state_of(cx).driver = first ? render(*first) : std::string("memory");
    return Value::void_value();
}

Result<Value> session_initialize(CallContext&) { return Value::void_value(); }

Result<Value> memory_session_driver(CallContext&) { return memory_session_driver_object(); }

constexpr auto SESSIONS = RuntimeModule::Sessions;

// Sorted by name, for the chain's lookup.
constexpr Builtin SESSION_GLOBALS[] = {
    { "memory_session_driver", memory_session_driver, 0, ANY_ARGS, SESSIONS },
    { "memorysessiondriver", memory_session_driver, 0, ANY_ARGS, SESSIONS },
    { "session_abandon", session_end, 0, ANY_ARGS, SESSIONS },
    { "session_abort", session_abort, 0, ANY_ARGS, SESSIONS },
    { "session_add_var", session_addvar, 0, ANY_ARGS, SESSIONS },
    { "session_addvar", session_addvar, 0, ANY_ARGS, SESSIONS },
    { "session_clear", session_clear, 0, ANY_ARGS, SESSIONS },
    { "session_deleteexpired", session_deleteexpired, 0, ANY_ARGS, SESSIONS },
    { "session_destroy", session_end, 0, ANY_ARGS, SESSIONS },
    { "session_end", session_end, 0, ANY_ARGS, SESSIONS },
    { "session_expire", session_end, 0, ANY_ARGS, SESSIONS },
    { "session_get", session_get, 0, ANY_ARGS, SESSIONS },
    { "session_id", session_id, 0, ANY_ARGS, SESSIONS },
    { "session_initialize", session_initialize, 0, ANY_ARGS, SESSIONS },
    { "session_is_active", session_is_active, 0, ANY_ARGS, SESSIONS },
    { "session_map", session_map, 0, ANY_ARGS, SESSIONS },
    { "session_regenerate_id", session_regenerate_id, 0, ANY_ARGS, SESSIONS },
    { "session_remove", session_remove, 0, ANY_ARGS, SESSIONS },
    { "session_remove_var", session_removevar, 0, ANY_ARGS, SESSIONS },
    { "session_removevar", session_removevar, 0, ANY_ARGS, SESSIONS },
    { "session_result", session_result, 0, ANY_ARGS, SESSIONS },
    { "session_set", session_set, 0, ANY_ARGS, SESSIONS },
    { "session_setdefaultdriver", session_setdefaultdriver, 0, ANY_ARGS, SESSIONS },
    { "session_start", session_start, 0, ANY_ARGS, SESSIONS },
    { "sessionabandon", session_end, 0, ANY_ARGS, SESSIONS },
    { "sessionabort", session_abort, 0, ANY_ARGS, SESSIONS },
    { "sessionadd_var", session_addvar, 0, ANY_ARGS, SESSIONS },
    { "sessionaddvar", session_addvar, 0, ANY_ARGS, SESSIONS },
    { "sessionclear", session_clear, 0, ANY_ARGS, SESSIONS },
    { "sessiondeleteexpired", session_deleteexpired, 0, ANY_ARGS, SESSIONS },
    { "sessiondestroy", session_end, 0, ANY_ARGS, SESSIONS },
    { "sessionend", session_end, 0, ANY_ARGS, SESSIONS },
    { "sessionexpire", session_end, 0, ANY_ARGS, SESSIONS },
    { "sessionget", session_get, 0, ANY_ARGS, SESSIONS },
    { "sessionid", session_id, 0, ANY_ARGS, SESSIONS },
    { "sessioninitialize", session_initialize, 0, ANY_ARGS, SESSIONS },
    { "sessionisactive", session_is_active, 0, ANY_ARGS, SESSIONS },
    { "sessionmap", session_map, 0, ANY_ARGS, SESSIONS },
    { "sessionregenerateid", session_regenerate_id, 0, ANY_ARGS, SESSIONS },
    { "sessionremove", session_remove, 0, ANY_ARGS, SESSIONS },
    { "sessionremove_var", session_removevar, 0, ANY_ARGS, SESSIONS },
    { "sessionremovevar", session_removevar, 0, ANY_ARGS, SESSIONS },
    { "sessionresult", session_result, 0, ANY_ARGS, SESSIONS },
    { "sessionset", session_set, 0, ANY_ARGS, SESSIONS },
    { "sessionsetdefaultdriver", session_setdefaultdriver, 0, ANY_ARGS, SESSIONS },
    { "sessionstart", session_start, 0, ANY_ARGS, SESSIONS },
};
// The 44 session names and the two of the driver's object.
static_assert(std::size(SESSION_GLOBALS) == 46);
// find_row compares bytes with an already normalised name, so a row spelt any other way could not
// be reached.
static_assert(all_normalised(SESSION_GLOBALS));
// The binary search in find_row depends on this order; a misplaced row could hide itself or
// others.
static_assert(std::ranges::is_sorted(SESSION_GLOBALS, {}, &Builtin::name));

Builtin const* find_row(std::string_view name)
{
    auto it = std::ranges::lower_bound(SESSION_GLOBALS, name, {}, &Builtin::name);
    // lower_bound gives the first name not below the one sought, so equality must still be tested:
    // "session_foo" lands on "session_get" and is turned down.
    return it != std::end(SESSION_GLOBALS) && it->name == name ? &*it : nullptr;
}

}

std::span<Builtin const> session_globals() { return SESSION_GLOBALS; }

bool session_handler_serves(std::string_view name) { return find_row(name) != nullptr; }

// An empty optional says the name is not one of these built-ins; an error raised by a built-in
// comes back inside the Result instead.
std::optional<Result<Value>> call_session_global(CallContext& cx)
{
    Builtin const* row = find_row(cx.normalized_name());
    if (!row)
        return std::nullopt;
    return row->fn(cx);
}

}
