// The members of captures and continuations: running them, changing their state and looking
// into them; a few also answer strings, tags, each-handlers and capture context maps.
#include "runtime/member_router.h"

#include "runtime/control/captures.h"
#include "runtime/dispatch.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/methods/user_methods.h"

#include <algorithm>

namespace tanvo {

namespace {

// Answers the members that scripts call on captures and continuations. Such a receiver carries
// only an id; its state sits in a record that handlers look up by that id when they need it. Each
// handler takes a MemberCall, checks the receiver's kind, and answers a value or the
// member_not_defined error. Handlers that run script code move the call's arguments on, so those
// are spent afterwards. The table at the end ties the member names, aliases included, to the
// handlers.
bool is_capture(Value const& value) { return value.is(ValueKind::Capture) || value.is(ValueKind::Continuation); }

// Null when the runtime keeps no record for the id, which callers must handle. Test the receiver's
// kind first: the number is used as a capture id without a check here.
CapturedBlock* record_of(MemberCall& call)
{
    return find_capture(call.runtime(), call.receiver.number());
}

// The last path in the list of includes, or none when the list is empty. The result is a view, so
// callers copy it into a string or Value before more code runs.
std::optional<std::string_view> current_source_path(Runtime const& rt)
{
    if (rt.includes.source_paths.empty())
        return std::nullopt;
    return rt.includes.source_paths.back();
}

// Moves the values out and drops the argument names, so a named argument becomes positional: (1,
// x: 2) gives [1, 2]. The entries stay in `args` with their values moved from.
std::vector<Value> argument_values(std::vector<EvaluatedArg>& args)
{
    std::vector<Value> values;
    values.reserve(args.size());
    for (auto& arg : args)
        values.push_back(std::move(arg.value));
    return values;
}

// A record field of a capture receiver; `fallback` when the id has no record.
template<typename Read>
Result<Value> read_record(MemberCall& call, std::string_view label, Value fallback, Read read)
{
    if (!is_capture(call.receiver))
        return member_not_defined(label, call.receiver);
    auto* record = record_of(call);
    return record ? read(*record) : fallback;
}

// A null pointer means that the key is absent; a key holding a null value still gives a pointer.
// The pointer reaches into the map and must not outlive it.
Value const* map_entry(Value const& map, std::string_view key)
{
    auto const& entries = map.map_entries();
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

// The order of the keys is their precedence: with callsiteline 7 and source_line 9 in the map,
// asking for callsite_line gives 7. A key present with a null value ends the search too.
Value first_map_entry(Value const& map, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys) {
        if (auto const* entry = map_entry(map, key))
            return *entry;
    }
    return Value::null();
}

// ==== Running ====

Result<Value> invoke_capture_receiver(MemberCall& call)
{
    uint64_t id = call.receiver.number();
    // Captures and continuations receive the evaluated arguments with their names; an each-handler
    // gets bare values by position.
    if (is_capture(call.receiver))
        return invoke_capture_local_evaluated_args(call.runtime(), id, std::move(call.owned_args()));
    return invoke_runtime_callback(call.runtime(), call.receiver, argument_values(call.owned_args()));
}

// More lenient than `run`: a receiver that cannot be run often answers itself instead of failing.
// Returning it moves it out of the call, so nothing may read call.receiver afterwards.
Result<Value> invoke(MemberCall& call)
{
    auto const& receiver = call.receiver;
    switch (receiver.kind()) {
    case ValueKind::Capture:
    case ValueKind::Continuation:
    case ValueKind::EachHandler:
        return invoke_capture_receiver(call);
    case ValueKind::Tag: {
        std::string name = receiver.text();
        // A tag stands for the global of that name; without one the tag itself is the answer. The
        // normalized form serves this test only, and the call gets the text as written.
        if (!global_name_exists(names::normalize(name)))
            return std::move(call.receiver);
        return call_with_block(call.runtime(), name, std::move(call.owned_args()));
    }
    case ValueKind::Duration:
    case ValueKind::Bytes:
    case ValueKind::Array:
    case ValueKind::Map:
    case ValueKind::Object:
    case ValueKind::Regexp:
        return member_not_defined("invoke", receiver);
    // The kinds not listed answer themselves, so 5 gives 5, and the arguments are ignored.
    default:
        return std::move(call.receiver);
    }
}

// Stricter than `invoke`: a text that names no global is an error here, whereas `invoke` hands
// such a tag back.
Result<Value> run(MemberCall& call)
{
    auto const& receiver = call.receiver;
    if (is_capture(receiver) || receiver.is(ValueKind::EachHandler))
        return invoke_capture_receiver(call);
    if (!receiver.is_text() || !global_name_exists(names::normalize(receiver.text())))
        return member_not_defined("run", receiver);
    std::string name = receiver.text();
    return call_with_block(call.runtime(), name, std::move(call.owned_args()));
}

// `label` only names the member in the error. Unlike `invoke`, this path passes plain values, so
// argument names are lost, and it runs the capture with CONTAIN_RETURN.
Result<Value> continue_capture(MemberCall& call, std::string_view label)
{
    if (!is_capture(call.receiver))
        return member_not_defined(label, call.receiver);
    return invoke_capture(call.runtime(), call.receiver.number(), argument_values(call.owned_args()), CONTAIN_RETURN);
}

Result<Value> resume(MemberCall& call) { return continue_capture(call, "continue"); }

// Turns auto_collect on for one run and then puts the earlier setting back. In a nested call the
// saved setting is already true, so the inner restore leaves collecting on for the outer run.
Result<Value> invoke_auto_collect(MemberCall& call)
{
    if (!is_capture(call.receiver))
        return member_not_defined("invokeAutoCollect", call.receiver);
    uint64_t id = call.receiver.number();
    bool saved = false;
    if (auto* record = record_of(call))
        saved = std::exchange(record->auto_collect, true);
    // The outcome is held, not returned at once on error, so that the restore below also happens
    // after a failed run.
    auto outcome = continue_capture(call, "invokeAutoCollect");
    // The run may have registered captures, so the record is looked up again.
    if (auto* record = find_capture(call.runtime(), id))
        record->auto_collect = saved;
    return outcome;
}

// ==== State ====

Result<Value> id(MemberCall& call)
{
    if (!is_capture(call.receiver))
        return member_not_defined("id", call.receiver);
    // A uint64_t fits whole into i128, so no id turns negative in the cast.
    return Value::small_integer(i128(call.receiver.number()));
}

// The index at which the capture would resume. 0 stands both for a capture with nothing to resume
// and for an id without a record.
Result<Value> pc(MemberCall& call)
{
    return read_record(call, "pc", Value::small_integer(0),
        [](CapturedBlock const& record) { return Value::small_integer(i128(record.resume_index)); });
}

// Resume index 0 counts as not resumable, so this is false exactly where `pc` answers 0.
Result<Value> is_resumable(MemberCall& call)
{
    return read_record(call, "isResumable", Value::boolean(false),
        [](CapturedBlock const& record) { return Value::boolean(record.resume_index != 0); });
}

// False also covers an id without a record, so it does not prove that the capture still has one.
Result<Value> is_detached(MemberCall& call)
{
    return read_record(call, "isDetached", Value::boolean(false),
        [](CapturedBlock const& record) { return Value::boolean(record.detached); });
}

// Only a marker: the text "home" while the record is not detached. The method and receiver of the
// home frame come from `metadata`.
Result<Value> home(MemberCall& call)
{
    return read_record(call, "home", Value::null(),
        [](CapturedBlock const& record) { return record.detached ? Value() : Value::string("home"); });
}

Result<Value> self(MemberCall& call)
{
    // An object may have its own `self`, so its field is tried first, then its handler for unknown
    // members, and null is the last resort. An error in either step ends the call.
    if (call.receiver.is(ValueKind::Object)) {
        if (auto field = TRY(read_object_field(call.runtime(), call.receiver.object(), "self")))
            return std::move(*field);
        if (auto answer = TRY(call_unknown_member_method(call.runtime(), call.receiver, call.name())))
            return std::move(*answer);
        return Value::null();
    }
    return read_record(call, "self", Value(),
        [](CapturedBlock const& record) { return record.self.value_or(Value()); });
}

// Changes the kind and keeps the id, so the capture and its continuation share one record: state
// set through one shows through the other.
Result<Value> capture(MemberCall& call)
{
    if (!is_capture(call.receiver))
        return member_not_defined("capture", call.receiver);
    return call.receiver.with_kind(ValueKind::Capture);
}

// Either spelling of the key marks the map, whatever its value. `metadata` writes these keys only
// for a record with a source path, so the map of a capture without one is not recognized here.
bool is_context_map(Value const& value)
{
    return value.is(ValueKind::Map) && (map_entry(value, "callsite_file") || map_entry(value, "callsitefile"));
}

Result<Value> continuation(MemberCall& call)
{
    if (is_capture(call.receiver))
        return call.receiver.with_kind(ValueKind::Continuation);
    if (is_context_map(call.receiver))
        return std::move(call.receiver);
    return member_not_defined("continuation", call.receiver);
}

Result<Value> detach(MemberCall& call)
{
    if (!is_capture(call.receiver))
        return member_not_defined("detach", call.receiver);
    return detach_capture(call.runtime(), call.receiver.number());
}

Result<Value> restart(MemberCall& call)
{
    if (!is_capture(call.receiver))
        return member_not_defined("restart", call.receiver);
    return restart_capture(call.runtime(), call.receiver.number());
}

Result<Value> auto_collect_buffer(MemberCall& call)
{
    return read_record(call, "autoCollectBuffer", Value::null(),
        [](CapturedBlock const& record) { return Value::string(record.auto_collect_buffer); });
}

Result<Value> set_auto_collect_buffer(MemberCall& call)
{
    if (!is_capture(call.receiver))
        return member_not_defined("autoCollectBuffer=", call.receiver);
    // A call without an argument empties the buffer.
    Value const* arg = call.arg(0);
    std::string text = arg ? render(*arg) : std::string();
    // Without a record nothing is stored, yet the text is still the answer. The record gets a copy
    // because the text is returned below.
    if (auto* record = record_of(call))
        record->auto_collect_buffer = text;
    return Value::string(std::move(text));
}

// ==== Context ====

bool serves_context(Value const& value) { return is_capture(value) || value.is(ValueKind::Map); }

// The receiver only decides whether the member exists. The block comes from the frames running
// now, not from the capture's record.
Result<Value> given_block(MemberCall& call)
{
    if (!serves_context(call.receiver))
        return member_not_defined("givenBlock", call.receiver);
    Value const* block = call.runtime().frames.given_block();
    return block ? *block : Value();
}

// Line and column are fixed at 0 and must not be read as positions. Without a frame the method and
// receiver keys are left out, not set to null.
Value frame_map(std::string_view file, MemberFrame const* frame)
{
    ValueMap entries;
    entries.emplace("column", Value::small_integer(0));
    entries.emplace("file", Value::string(file));
    entries.emplace("line", Value::small_integer(0));
    if (frame) {
        entries.emplace("method", Value::string(frame->method));
        entries.emplace("receiver", Value::string(frame->receiver));
    }
    return Value::map(std::move(entries));
}

Result<Value> call_stack(MemberCall& call)
{
    if (!serves_context(call.receiver))
        return member_not_defined("callStack", call.receiver);
    auto const& rt = call.runtime();
    std::string file(current_source_path(rt).value_or(""));
    ValueList frames;
    // Walks backwards so that the innermost frame comes first. Each entry carries the same file,
    // the current source path, not the file its method was defined in.
    for (auto it = rt.frames.members.rbegin(); it != rt.frames.members.rend(); ++it)
        frames.push_back(frame_map(file, &*it));
    // Outside both member methods and captures the stack still shows one entry, with the file
    // alone. Inside a running capture with no member frame the array stays empty.
    if (frames.empty() && rt.capture_call_stack.empty())
        frames.push_back(frame_map(file, nullptr));
    return Value::array(std::move(frames));
}

Result<Value> callsite_file(MemberCall& call)
{
    if (call.receiver.is(ValueKind::Map)) {
        // Tries the name as the script wrote it, then its normalized form. Other aliases are not
        // tried, unlike in the line and column members, which search a list of keys.
        if (auto const* entry = map_entry(call.receiver, call.name()))
            return *entry;
        if (auto const* entry = map_entry(call.receiver, call.normalized_name()))
            return *entry;
        return Value::null();
    }
    if (!is_capture(call.receiver))
        return member_not_defined("callsite_file", call.receiver);
    auto* record = record_of(call);
    // The path recorded with the capture wins; the current source path stands in when the record
    // or its path is missing.
    if (record && record->source_path)
        return Value::string(*record->source_path);
    if (auto path = current_source_path(call.runtime()))
        return Value::string(*path);
    return Value::null();
}

// Shared by the line and column members: a map is searched by keys, a capture is read through
// `part` from its recorded position. A missing record or position gives null, not 0.
template<typename Part>
Result<Value> position_member(MemberCall& call, std::string_view label,
    std::initializer_list<std::string_view> map_keys, Part part)
{
    if (call.receiver.is(ValueKind::Map))
        return first_map_entry(call.receiver, map_keys);
    if (!is_capture(call.receiver))
        return member_not_defined(label, call.receiver);
    auto* record = record_of(call);
    if (!record || !record->position)
        return Value::null();
    return Value::small_integer(i128(part(*record->position)));
}

Result<Value> callsite_line(MemberCall& call)
{
    // The maps that `metadata` builds hold only source_line of these keys, so the last key is what
    // lets them answer.
    return position_member(call, "callSite_line", { "callsite_line", "callsiteline", "source_line" },
        [](SourceSpan const& span) { return span.line; });
}

Result<Value> callsite_column(MemberCall& call)
{
    return position_member(call, "callSite_col", { "callsite_col", "callsitecol", "source_column" },
        [](SourceSpan const& span) { return span.column; });
}

// Details that the record lacks leave their keys out, so a reader must test for a key's presence.
// emplace never overwrites, so an entry already in the map would win over one added here.
void add_record_metadata(ValueMap& entries, Runtime const& rt, uint64_t id, CapturedBlock const& record)
{
    auto integer = [](uint64_t n) { return Value::small_integer(i128(n)); };
    entries.emplace("id", integer(id));
    entries.emplace("pc", integer(record.resume_index));
    entries.emplace("next_pc", integer(record.resume_index));
    entries.emplace("resumable", Value::boolean(record.resume_index != 0));
    entries.emplace("detached", Value::boolean(record.detached));
    entries.emplace("auto_collect", Value::boolean(record.auto_collect));
    entries.emplace("home", record.detached ? Value() : Value::string("home"));
    auto const& running = rt.capture_call_stack;
    // Active means anywhere among the running captures, not just the innermost: with 3 and 5
    // running, both count.
    entries.emplace("active", Value::boolean(std::find(running.begin(), running.end(), id) != running.end()));
    entries.emplace("body_size", integer(record.body.size()));
    if (auto const& span = record.position) {
        entries.emplace("source_line", integer(span->line));
        entries.emplace("source_column", integer(span->column));
        entries.emplace("source_start", integer(span->start));
        entries.emplace("source_end", integer(span->end));
    }
    if (record.source_path) {
        for (std::string_view key : { "callsite_file", "callsitefile", "source_file" })
            entries.emplace(std::string(key), Value::string(*record.source_path));
    }
    // The home entries describe the frame recorded with the capture; the current entries below
    // describe the innermost member frame at the time of this call. The two differ once the
    // capture runs elsewhere.
    if (auto const& frame = record.home_frame) {
        entries.emplace("home_method", Value::string(frame->method));
        entries.emplace("home_receiver", Value::string(frame->receiver));
    }
    if (!rt.frames.members.empty()) {
        entries.emplace("current_method", Value::string(rt.frames.members.back().method));
        entries.emplace("current_receiver", Value::string(rt.frames.members.back().receiver));
    }
}

Result<Value> metadata(MemberCall& call)
{
    if (!is_capture(call.receiver))
        return member_not_defined("metadata", call.receiver);
    uint64_t id = call.receiver.number();
    ValueMap entries;
    // Set before the record is looked up, so an id without a record still gives a map, with this
    // single entry.
    entries.emplace("continuation", call.receiver.with_kind(ValueKind::Continuation));
    if (auto const* record = record_of(call))
        add_record_metadata(entries, call.runtime(), id, *record);
    return Value::map(std::move(entries));
}

// The keys are lower case, and each spelling with or without underscores needs its own row.
// `continue` maps to `resume` because the word is reserved in C++.
constexpr MemberRow INVOCATION_MEMBERS[] = {
    { "id", id },
    { "pc", pc },
    { "nextpc", pc },
    { "next_pc", pc },
    { "positionindex", pc },
    { "run", run },
    { "self", self },
    { "home", home },
    { "invoke", invoke },
    { "resume", resume },
    { "continue", resume },
    { "detach", detach },
    { "capture", capture },
    { "restart", restart },
    { "metadata", metadata },
    { "callstack", call_stack },
    { "call_stack", call_stack },
    { "isdetached", is_detached },
    { "isresumable", is_resumable },
    { "givenblock", given_block },
    { "given_block", given_block },
    { "continuation", continuation },
    { "callsite_file", callsite_file },
    { "callsitefile", callsite_file },
    { "source_file", callsite_file },
    { "sourcefile", callsite_file },
    { "callsite_line", callsite_line },
    { "callsiteline", callsite_line },
    { "source_line", callsite_line },
    { "sourceline", callsite_line },
    { "callsite_column", callsite_column },
    { "callsite_col", callsite_column },
    { "callsitecol", callsite_column },
    { "source_column", callsite_column },
    { "autocollectbuffer", auto_collect_buffer },
    { "autocollectbuffer=", set_auto_collect_buffer },
    { "invokeautocollect", invoke_auto_collect },
    { "invoke_auto_collect", invoke_auto_collect },
};
// Adding or removing a row fails the build until this count is changed with it.
static_assert(std::size(INVOCATION_MEMBERS) == 38);

}

// The table has static storage, so the span stays valid for the whole run.
std::span<MemberRow const> invocation_member_family() { return INVOCATION_MEMBERS; }

}
