// The member-call router: its stages in order, and the built-in member tables per value kind.
#include "runtime/member_router.h"

#include "modules.h"
#include "runtime/control/captures.h"
#include "runtime/dates/date_globals.h"
#include "runtime/text/member_bytes.h"
#include "runtime/text/member_string.h"
#include "runtime/objects/memberstream.h"
#include "runtime/names.h"
#include "runtime/text/regexp.h"
#include "runtime/state.h"
#include "runtime/methods/user_methods.h"

#include <array>
#include <fmt/format.h>
#include <string>
#include <unordered_map>

namespace tanvo {

// ==== The families ====
//
// One line per family, in the order in which they are asked.
#define TANVO_ENUMERATE_MEMBER_FAMILIES(M) \
    M(date_member_family)                  \
    M(bytes_member_family)                 \
    M(text_member_family)                  \
    M(invocation_member_family)            \
    M(collection_member_family)            \
    M(conversion_member_family)            \
    M(bit_member_family)                   \
    M(reflection_member_family)            \
    M(text_generic_member_family)          \
    M(iteration_member_family)

namespace {

constexpr size_t KIND_COUNT = size_t(ValueKind::EachHandler) + 1;

// ==== The families written before the router, behind their own predicates ====

// Their rows are built from the families' name lists, once; the names point at the families'
// own constants.
std::vector<MemberRow> rows_for(std::vector<std::string_view> names, MemberFn fn)
{
    std::vector<MemberRow> rows;
    rows.reserve(names.size());
    for (auto name : names)
        rows.push_back({ name, fn });
    return rows;
}

Result<Value> date_member(MemberCall& call)
{
    return call_date_member_builtin(call.runtime, call.receiver, call.name, call.args);
}

Result<Value> bytes_member(MemberCall& call)
{
    // The byte walk reads its block from the arguments.
    if (call.block && (call.name == "foreachbyte" || call.name == "for_each_byte"))
        call.args.insert(call.args.begin(), EvaluatedArg { *std::exchange(call.block, std::nullopt), std::nullopt });
    return runtime::call_bytes_encoding_member_builtin(call.runtime, call.receiver, call.name, call.args);
}

Result<Value> text_member(MemberCall& call)
{
    return runtime::call_text_member_builtin(call.runtime, call.receiver, call.name, call.args);
}

Result<Value> text_generic_member(MemberCall& call)
{
    return runtime::call_text_generic_member(call.runtime, call.receiver, call.name, call.args);
}

// ==== The tables ====

using KindTable = std::unordered_map<std::string_view, MemberFn>;

// One value of each kind, for the families whose predicates look at the receiver's kind.
Value sample_of(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Void: return Value();
    case ValueKind::Null: return Value::null();
    case ValueKind::Bool: return Value::boolean(false);
    case ValueKind::SmallInteger: return Value::small_integer(0);
    case ValueKind::Integer: return Value::integer(BigInt::from_i128(0));
    case ValueKind::Decimal: return Value::decimal(0);
    case ValueKind::Date: return Value::date(DateValue {});
    case ValueKind::Duration: return Value::duration(DurationValue {});
    case ValueKind::String: return Value::string("");
    case ValueKind::Bytes: return Value::bytes("");
    case ValueKind::Tag: return Value::tag("");
    case ValueKind::Array: return Value::array();
    case ValueKind::Map: return Value::map();
    case ValueKind::Object: return Value::object(ObjectValue::make(""));
    case ValueKind::Capture: return Value::capture(0);
    case ValueKind::Continuation: return Value::continuation(0);
    case ValueKind::Regexp: return Value::regexp(0);
    case ValueKind::EachHandler: return Value::each_handler(0);
    }
    return Value();
}

std::array<KindTable, KIND_COUNT> build_tables()
{
    MemberFamily const families[] = {
#define M(family) family(),
        TANVO_ENUMERATE_MEMBER_FAMILIES(M)
#undef M
    };
    std::array<KindTable, KIND_COUNT> tables;
    for (size_t index = 0; index < KIND_COUNT; ++index) {
        Value sample = sample_of(ValueKind(index));
        for (auto const& family : families) {
            for (auto const& row : family.rows) {
                if (!family.applies || family.applies(sample, row.name))
                    tables[index].emplace(row.name, row.fn);  // an earlier family keeps the name
            }
        }
    }
    return tables;
}

std::array<KindTable, KIND_COUNT> const& tables()
{
    static std::array<KindTable, KIND_COUNT> const built = build_tables();
    return built;
}

// ==== The fallback ====

Result<Value> unknown_member(std::string_view written)
{
    return TanvoError(fmt::format("unknown member method `{}`", written));
}

Result<Value> fallback_member(MemberCall& call)
{
    if (call.receiver.is(ValueKind::Map)) {
        auto const& entries = call.receiver.map_entries();
        auto it = entries.find(call.name);
        return it == entries.end() ? Value::null() : it->second;
    }
    if (call.receiver.is(ValueKind::Object)) {
        if (auto field = TRY(read_object_field(call.runtime, call.receiver.object(), call.name)))
            return std::move(*field);
        if (auto answer = TRY(call_unknown_member_method(call.runtime, call.receiver, call.written)))
            return std::move(*answer);
        return Value::null();
    }
    return unknown_member(call.written);
}

bool is_run_or_invoke(std::string_view name) { return name == "run" || name == "invoke"; }

// Stage 1: run or invoke a block directly, unless a script defined that member for its kind.
std::optional<Result<Value>> call_block_directly(Runtime& rt, Value const& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args)
{
    if (!is_run_or_invoke(name) || !direct_builtin_member_is_unshadowed(rt, receiver.kind(), name))
        return std::nullopt;
    if (receiver.is(ValueKind::Capture) || receiver.is(ValueKind::Continuation))
        return invoke_capture_local_evaluated_args(rt, receiver.number(), std::move(args));
    if (receiver.is(ValueKind::EachHandler)) {
        std::vector<Value> values;
        values.reserve(args.size());
        for (auto& arg : args)
            values.push_back(std::move(arg.value));
        return invoke_runtime_callback(rt, receiver, std::move(values));
    }
    return std::nullopt;
}

}

MemberFamily date_member_family()
{
    static auto const rows = rows_for(date_member_builtin_names(), date_member);
    return { rows, date_member_builtin_applies };
}

MemberFamily bytes_member_family()
{
    static auto const rows = rows_for(runtime::bytes_encoding_member_builtin_names(), bytes_member);
    return { rows, runtime::bytes_encoding_member_builtin_applies };
}

MemberFamily text_member_family()
{
    static auto const rows = rows_for(runtime::text_member_builtin_names(), text_member);
    return { rows, runtime::text_member_builtin_applies };
}

MemberFamily text_generic_member_family()
{
    static auto const rows = rows_for(runtime::text_generic_member_names(), text_generic_member);
    return { rows };
}

TanvoError member_not_defined(std::string_view label, Value const& receiver)
{
    return TanvoError(fmt::format("{} is not defined for {}", label, receiver.type_name()));
}

Value const* MemberCall::positional(size_t index) const
{
    for (auto const& arg : args) {
        if (arg.name)
            continue;
        if (index == 0)
            return &arg.value;
        --index;
    }
    return nullptr;
}

MemberFn find_builtin_member(ValueKind kind, std::string_view name)
{
    auto const& table = tables()[size_t(kind)];
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

Result<Value> call_builtin_member(MemberCall& call)
{
    if (auto fn = find_builtin_member(call.receiver.kind(), call.name))
        return fn(call);
    return fallback_member(call);
}

bool direct_builtin_member_is_unshadowed(Runtime const& rt, ValueKind kind, std::string_view name)
{
    if (kind == ValueKind::Map || kind == ValueKind::Object)
        return false;
    if (rt.member_methods.empty())
        return true;
    return !rt.member_methods.contains(names::member_method_key_from_normalized(kind_type_name(kind), name));
}

Result<Value> call_member_access(Runtime& rt, Value receiver, std::string_view name, std::vector<EvaluatedArg> args,
    std::optional<Value> block, bool quoted, std::optional<std::string_view> self_type)
{
    if (quoted && !block && args.empty() && !name.ends_with('=')) {
        if (auto answer = call_generated_data_member(rt, receiver, name, args))
            return std::move(*answer);
    }
    return call_member_with_block(rt, std::move(receiver), name, std::move(args), std::move(block), self_type);
}

Result<Value> call_member_with_block(Runtime& rt, Value receiver, std::string_view written,
    std::vector<EvaluatedArg> args, std::optional<Value> block, std::optional<std::string_view> self_type)
{
    std::string storage;
    std::string_view name = names::normalize_cow(written, storage);
    if (auto answer = call_block_directly(rt, receiver, name, args))
        return std::move(*answer);
    if (auto answer = call_memberstream_member(rt, receiver, name, args, block))
        return std::move(*answer);
    if (auto answer = call_object_system_member(rt, receiver, name, written, args, block, self_type))
        return std::move(*answer);
    if (auto answer = call_collection_object_member(rt, receiver, name, args, block))
        return std::move(*answer);
    // A regexp receiver ends here, behind the regex module switch.
    if (auto answer = runtime::call_regexp_member(rt, receiver, name, args))
        return std::move(*answer);
    if (auto module = runtime_module::for_member_name(name))
        TRY(ensure_module_enabled(rt.disabled_modules, *module, written));
    if (auto answer = call_runtime_object_member(rt, receiver, name, args, block))
        return std::move(*answer);
    if (auto answer = call_parent_array_member(rt, receiver, name, args))
        return std::move(*answer);
    MemberCall call { rt, receiver, name, written, args, block };
    return call_builtin_member(call);
}

}
