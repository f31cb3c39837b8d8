// File, directory, standard-stream and source-file objects, the maps that stand for files and
// folders, and the path operations their members share.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::files {

// file, dir, directory, sourcefile, the stream globals and dir_import.
std::span<Builtin const> object_globals();

Value file_object(std::string path);
Value dir_object(std::string path);
Value stdio_object(std::string_view stream);
Value sourcefile_object(std::string source, std::string path, bool is_template);

// A map stands for a file or a folder only when its `__type` is a tag: request data, form
// fields and JSON never carry tags, so they cannot turn into file handles.
bool is_file_map(Value const&);
bool is_dir_map(Value const&);

// The path a value stands for: a text, a tagged map with a `path`, or the object.
std::optional<std::string> runtime_file_path_from_value(Value const&);
std::optional<std::string> runtime_dir_path_from_value(Value const&);

bool is_sourcefile_template_source(std::string_view text);
bool source_may_be_template(std::string_view text);

// ==== Path operations (each maps its texts through the sandbox at the moment of use) ====

// The bytes from start on, at most count of them, with the offset after them; none for a
// directory or an absent file.
Result<std::optional<std::pair<std::string, uint64_t>>> read_runtime_file_bytes_at(std::string_view path,
    uint64_t start, std::optional<uint64_t> count);
// Makes the folders above a file path (a script's text, mapped here) that are missing.
Result<void> ensure_runtime_file_parent(std::string_view path);
Result<void> append_runtime_file_bytes(std::string_view path, std::string_view data);
Result<void> write_runtime_stdio(std::string_view stream, std::string_view data);

// ==== Shared by the member owners ====

Value const* map_entry(Value const& map, std::string_view key);
std::string object_type_key(Value const&);
// The field rendered; empty when absent.
std::string field_text(ObjectValue const&, std::string_view name);
Value const* keyword_arg(std::vector<EvaluatedArg> const&, std::initializer_list<std::string_view> names);
Value const* positional_arg(std::vector<EvaluatedArg> const&, size_t index);
// A keyword of the list, else the index-th positional argument.
Value const* param_arg(std::vector<EvaluatedArg> const&, std::initializer_list<std::string_view> names,
    size_t index = 0);
// Integers, integral decimals and decimal texts; anything else is none.
std::optional<i128> member_integer(Value const&);
// The count of the reading members: negative reads nothing, none or past 64 bits reads to the end.
std::optional<uint64_t> member_count(std::vector<EvaluatedArg> const&);
// The data of the writing members as UTF-8: bytes decoded with replacement, else the rendering.
Result<std::string> member_data(std::vector<EvaluatedArg> const&);
Result<std::string> read_source_file(std::string_view path);

// ==== Member owners: each declines a name it does not serve ====

using MemberArgs = std::vector<EvaluatedArg>;

std::optional<Result<Value>> call_file_object_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block);
std::optional<Result<Value>> call_dir_object_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block);
std::optional<Result<Value>> call_stdio_object_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block);
std::optional<Result<Value>> call_sourcefile_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block);
// Tagged file and directory maps; every other receiver declines.
std::optional<Result<Value>> call_file_map_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>& block);

}
