// The global call router: special forms, script methods and types, constants, the module gate,
// the chain of module handlers and the families' tables, tried in that fixed order.
#include "runtime/dispatch.h"

#include "ast.h"
#include "cli.h"
#include "config.h"
#include "runtime/collections/call_constructors.h"
#include "runtime/control/error_constants.h"
#include "runtime/dbal/dbal_globals.h"
#include "runtime/files/files.h"
#include "runtime/files/objects.h"
#include "runtime/files/metadata.h"
#include "runtime/includes.h"
#include "runtime/json/json_globals.h"
#include "runtime/names.h"
#include "runtime/net/ldap_object.h"
#include "runtime/objects/objects.h"
#include "runtime/security/crypto_globals.h"
#include "runtime/security/security_globals.h"
#include "runtime/serialization/serialization_globals.h"
#include "runtime/system/sleep.h"
#include "runtime/text/bytes.h"
#include "runtime/web/session_globals.h"
#include "runtime/web/web_objects.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/media/pdf.h"
#include "runtime/media/image.h"
#include "runtime/mail/mail.h"
#include "runtime/xml/xml.h"
#include "runtime/state.h"
#include "runtime/system/system_globals.h"
#include "runtime/objects/type_system.h"
#include "runtime/methods/user_methods.h"
#include "runtime/transfer/ftp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tanvo {

// ==== The families ====
//
// One line per family, with the namespace of its accessor; each family file defines the
// accessor and ends with its table.
#define TANVO_ENUMERATE_GLOBAL_FAMILIES(M) \
    M(tanvo, capture_globals)               \
    M(tanvo, collection_globals)            \
    M(tanvo, crypto_globals)                \
    M(tanvo, date_globals)                  \
    M(tanvo::runtime::dns, dns_globals)     \
    M(tanvo, error_globals)                 \
    M(tanvo, include_globals)               \
    M(tanvo, logging_globals)               \
    M(tanvo, loop_globals)                  \
    M(tanvo, match_globals)                 \
    M(tanvo, memberstream_globals)          \
    M(tanvo::net, net_globals)              \
    M(tanvo, numeric_globals)               \
    M(tanvo, object_copy_globals)           \
    M(tanvo, object_globals)                \
    M(tanvo::files, object_globals)         \
    M(tanvo, output_globals)                \
    M(tanvo::files, process_globals)        \
    M(tanvo, protect_globals)               \
    M(tanvo, reflection_globals)            \
    M(tanvo, regexp_globals)                \
    M(tanvo::runtime::security, security_globals) \
    M(tanvo::runtime::security, security_registry_globals) \
    M(tanvo, sequence_globals)              \
    M(tanvo, session_globals)               \
    M(tanvo, spec_globals)                  \
    M(tanvo, system_globals)                \
    M(tanvo, thread_globals)                \
    M(tanvo::transfer, transfer_globals)    \
    M(tanvo, type_globals)                  \
    M(tanvo, web_request_globals)           \
    M(tanvo, web_response_globals)

}

// Turns the family list into declarations of the accessors, such as net_globals() inside
// tanvo::net. It has to stand outside namespace tanvo, or the spaces in the list would nest as
// tanvo::tanvo; for the same reason Builtin is spelt from the global scope.
#define M(space, family)                                   \
    namespace space {                                      \
    std::span<::tanvo::Builtin const> family();            \
    }
TANVO_ENUMERATE_GLOBAL_FAMILIES(M)
#undef M

namespace tanvo {

namespace {

using FamilyTable = std::span<Builtin const> (*)();

// The same list again, now as pointers to the accessors. The order carries meaning: when two
// families have a row for one name, name_table keeps the row of the family listed first.
constexpr FamilyTable GLOBAL_FAMILIES[] = {
#define M(space, family) ::space::family,
    TANVO_ENUMERATE_GLOBAL_FAMILIES(M)
#undef M
};

// A name for which the router itself has a step, and which step that is. Spellings with and
// without underscores are separate rows that share an arm.
struct RouterName {
    std::string_view name;
    RouterArm arm;
};

// Lookups arrive in lower case, so a name with a capital letter here would not be found. A name
// may have a family row as well; name_table then joins both in one entry, and the row answers
// where the arm's step declines.
constexpr RouterName ROUTER_NAMES[] = {
    { "ornullwrap", RouterArm::OrNullWrap },
    { "import_file", RouterArm::ImportFile },
    { "importfile", RouterArm::ImportFile },
    { "define_constant", RouterArm::DefineConstant },
    { "defineconstant", RouterArm::DefineConstant },
    { "repeating_valueitem", RouterArm::RepeatingValueItem },
    { "content_body", RouterArm::ContentBody },
    { "contentbody", RouterArm::ContentBody },
    { "web_request", RouterArm::AmbientWebRequest },
    { "webrequest", RouterArm::AmbientWebRequest },
    { "web_response", RouterArm::AmbientWebResponse },
    { "webresponse", RouterArm::AmbientWebResponse },
    { "file_exists", RouterArm::DocumentRootExists },
    { "fileexists", RouterArm::DocumentRootExists },
    { "path_exists", RouterArm::DocumentRootExists },
    { "pathexists", RouterArm::DocumentRootExists },
    { "file_list", RouterArm::DocumentRootList },
    { "filelist", RouterArm::DocumentRootList },
    { "file_listdirectory", RouterArm::DocumentRootList },
    { "filelistdirectory", RouterArm::DocumentRootList },
    { "directory_list", RouterArm::DocumentRootList },
    { "directorylist", RouterArm::DocumentRootList },
};

// ==== Names lowered without a copy ====

// The written name itself when it holds no capital letter; else lowered into a buffer on the
// stack, and only a very long name goes to the heap. Points into itself: never copied.
class LoweredName {
public:
    // Without capitals the view is the caller's own text, so that text must outlive this object as
    // well.
    explicit LoweredName(std::string_view name)
    {
        if (!names::has_upper_ascii(name)) {
            m_view = name;
            return;
        }
        char* target = m_inline.data();
        // A name of 64 characters still fits the stack buffer; from 65 on the heap string is used.
        if (name.size() > m_inline.size()) {
            m_heap.resize(name.size());
            target = m_heap.data();
        }
        for (size_t i = 0; i < name.size(); ++i)
            target[i] = names::lower_ascii(name[i]);
        m_view = { target, name.size() };
    }
    LoweredName(LoweredName const&) = delete;
    LoweredName& operator=(LoweredName const&) = delete;

    std::string_view view() const { return m_view; }

private:
    std::string_view m_view;
    // Left uninitialised: the view reaches only the first name.size() bytes, and the loop has
    // written those.
    std::array<char, 64> m_inline;
    std::string m_heap;
};

// ==== Seams for subsystems that are not built yet ====

// Moves the arguments and the block out only when it answers.
std::optional<Result<Value>> call_script_global_method(Runtime& rt, std::string_view written,
    std::string_view normalised, std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    return call_user_method(rt, written, normalised, args, block);
}

// The arguments are moved only once the type is found, so a decline leaves them whole for the next
// steps of route.
std::optional<Result<Value>> construct_script_type(Runtime& rt, std::string_view normalised,
    std::vector<EvaluatedArg>& args)
{
    TypeDef const* type = rt.registry.types.empty() ? nullptr : rt.registry.type(normalised);
    if (!type)
        return std::nullopt;
    return object_from_args(rt, std::string(type->name), std::move(args));
}

// With a document root (a template's, else the request's) these test and list under that
// root; without one they decline and the files handler answers them.
Result<Value> document_root_file_answer(std::string_view root, std::string const& text, bool listing)
{
    std::string path;
    // An absolute path that already lies under the root is used as written; anything else is
    // mapped relative to the root. With the root /srv/site, /srv/site/a.txt stays as it is and
    // /a.txt goes through the mapping. Both sides are normalised before they are compared.
    if (text.starts_with('/') && files::lies_under(files::normalize_runtime_path(text), files::normalize_runtime_path(root))) {
        // The system reads a path only up to its first NUL, so text after one would be checked
        // here but not used there.
        TRY(files::refuse_nul(text));
        path = text;
    } else {
        auto mapped = TRY(files::template_root_relative_path(root, text));
        // The message can name the listing alone, because document_root_file_global turns each
        // error of the existence test into false.
        if (!mapped)
            return TanvoError("directory_list requires a path");
        path = std::move(*mapped);
    }
    files::SandboxPath plain;
    plain.path = path;
    plain.written = text;
    if (listing)
        return files::directory_list_mapped(text, plain);
    // The keyword struct is needed, as POSIX also has a function named stat.
    struct ::stat info {};
    return Value::boolean(plain.stat(info) == 0);
}

// Route calls this only for the two document-root arms and with at least one argument; the
// unchecked entry and args()[0] below rely on that.
std::optional<Result<Value>> document_root_file_global(CallContext& cx)
{
    auto root = template_document_root(cx.runtime());
    if (!root)
        return std::nullopt;
    bool listing = find_global_entry(cx.normalized_name())->arm == RouterArm::DocumentRootList;
    auto answer = document_root_file_answer(*root, render(cx.args()[0].value), listing);
    // The existence test answers false for a refused path.
    if (answer.is_error() && !listing)
        return Result<Value>(Value::boolean(false));
    return answer;
}

// ==== Special forms ====

bool is_no_overload_error(TanvoError const& error, std::string_view written)
{
    // Only an error without a position and about this very name passes. A NoOverload error about
    // another name, raised by a call inside the method, is reported and not taken for a decline.
    return !error.has_position() && error.is(ErrorKind::NoOverload, written);
}

// Null and empty values answer null and the wrapper is not called. Other text, and the decoded
// text of bytes or arrays, is handed to the global method whose name the second argument holds.
// Nullopt, for a missing argument or an unsuitable kind, lets route go on.
std::optional<Result<Value>> or_null_wrap(CallContext& cx)
{
    Value const* first = cx.positional(0);
    Value const* wrapper = cx.positional(1);
    if (!first || !wrapper)
        return std::nullopt;
    std::string text;
    switch (first->kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return Result<Value>(Value::null());
    case ValueKind::String:
    case ValueKind::Tag:
        if (first->text().empty())
            return Result<Value>(Value::null());
        text = first->text();
        break;
    case ValueKind::Bytes:
    case ValueKind::Array: {
        // Bytes and arrays keep their content in different places, so each has its own test. It
        // comes before decoding, so that an empty value gives null just as an empty string does.
        bool empty = first->is(ValueKind::Bytes) ? first->text().empty() : first->array_items().empty();
        if (empty)
            return Result<Value>(Value::null());
        auto decoded = runtime::bytes::bytes_decode_value(*first);
        if (decoded.is_error())
            return Result<Value>(decoded.release_error());
        text = decoded.value().text();
        break;
    }
    default:
        return std::nullopt;
    }
    if (!wrapper->is_text())
        return std::nullopt;
    std::string name = wrapper->text();
    std::vector<EvaluatedArg> args;
    args.push_back({ Value::string(std::move(text)), std::nullopt });
    // The call takes the whole route again, so the wrapper may be a script method as well as a
    // built-in. `name` is a local string because the callee only gets a view of it.
    return call_with_block(cx.runtime(), name, std::move(args));
}

// The name is the first argument other than a namespace keyword, and the value is the last
// positional one that is not the name, then the keyword `value`, then null. With namespace="x",
// "max", 5 the name is max and the value 5.
Result<Value> define_constant(CallContext& cx)
{
    auto args = cx.args();
    if (args.empty())
        return TanvoError("define_constant requires a name");
    size_t name_index = args.size();
    for (size_t i = 0; i < args.size(); ++i) {
        auto const& keyword = args[i].name;
        if (!keyword || (*keyword != "namespace" && *keyword != "namespace_using")) {
            name_index = i;
            break;
        }
    }
    std::string name = name_index < args.size() ? render(args[name_index].value) : std::string();
    if (trim_white_space(name).empty())
        return TanvoError("define_constant requires a non-empty name");
    Value value = Value::null();
    bool found = false;
    for (size_t i = args.size(); i-- > 0;) {
        if (i != name_index && !args[i].name) {
            value = args[i].value;
            found = true;
            break;
        }
    }
    if (!found) {
        if (Value const* keyword = cx.keyword("value"))
            value = *keyword;
    }
    // Route looks constants up by their lowered name, so the key has to be stored normalised.
    names::normalize_in_place(name);
    auto& constants = cx.runtime().constants;
    // A constant that exists keeps its first value; a second definition does not replace it.
    if (!constants.contains(name))
        constants.emplace(std::move(name), value);
    return value;
}

// Restores the source path and the tree owner of the importing code, also on failure.
class ImportScope {
public:
    // The old owner moves into m_owner while the new one takes its place, and the destructor
    // undoes both changes. It pops whatever path is last, so scopes must end in the reverse order
    // of their start, as nested local objects do.
    ImportScope(Runtime& rt, std::string path, std::shared_ptr<void const> owner)
        : m_rt(rt)
        , m_owner(std::exchange(rt.includes.tree_owner, std::move(owner)))
    {
        rt.includes.source_paths.push_back(std::move(path));
    }
    ~ImportScope()
    {
        m_rt.includes.source_paths.pop_back();
        m_rt.includes.tree_owner = std::move(m_owner);
    }

private:
    Runtime& m_rt;
    std::shared_ptr<void const> m_owner;
};

// The file is the first positional argument, else the first keyword among f, file and path. The
// content must be valid UTF-8 before it is lowered, and the result of the import is that of the
// program it runs.
Result<Value> import_file(CallContext& cx)
{
    Value const* file = cx.positional(0);
    if (!file) {
        for (auto const& arg : cx.args()) {
            if (arg.name && (*arg.name == "f" || *arg.name == "file" || *arg.name == "path")) {
                file = &arg.value;
                break;
            }
        }
    }
    if (!file)
        return TanvoError("import_file requires a file");
    auto given = files::runtime_file_path_from_value(*file);
    if (!given)
        given = files::runtime_dir_path_from_value(*file);
    if (!given)
        return TanvoError("import_file requires a file or path");
    std::string const& written = *given;
    // Under a root the file is opened beneath the root's descriptor, links included.
    auto mapped = TRY(files::runtime_sandboxed_path(written));
    auto source = files::read_mapped_file(mapped);
    if (source.is_error())
        return files::file_failure("failed to read", written, source.release_error());
    if (!is_valid_utf8(source.value()))
        return TanvoError(fmt::format("failed to read `{}`: file does not contain valid UTF-8", written));
    Runtime& rt = cx.runtime();
    auto program = lower_program_cached(source.value());
    // While the imported code runs, the runtime holds a share of its tree through tree_owner, and
    // `written` is the current source path. A failed lowering leaves the owner null for the moment
    // until its error is returned.
    ImportScope scope(rt, written, program.is_error() ? nullptr : program.value());
    if (program.is_error())
        return program.release_error();
    return rt.eval_program(*program.value());
}

// ==== The chain of module handlers ====

bool is_repeating_value_item(std::string_view name) { return name == "repeating_valueitem"; }

// Route offers a name to the links in turn without asking first, so this one has to decline other
// names itself.
std::optional<Result<Value>> refuse_repeating_value_item(CallContext& cx)
{
    if (!is_repeating_value_item(cx.normalized_name()))
        return std::nullopt;
    return Result<Value>(
        TanvoError(fmt::format("Rorar 9.3 feature `{}` is not implemented", cx.normalized_name())));
}

// `serves` tells ahead of a call whether a link claims a name; route runs `call` without asking
// it, so a handler must return nullopt for names that are not its own. The two have to agree: a
// table entry that no `serves` claims skips the chain, and its handler would not be reached.
struct ChainLink {
    std::string_view label;
    bool (*serves)(std::string_view normalised);
    HandlerFn call;
};

// The fixed order of the chain. Each link's entry test is one switch or lookup on the name.
constexpr ChainLink HANDLER_CHAIN[] = {
    // Never offered file, dir, directory or sourcefile: the file objects answer those.
    { "files", files::files_handler_serves, files::call_files_global },
    { "ftp", transfer::ftp_global_serves, transfer::call_ftp_global },
    { "crypto", crypto_handler_serves, call_crypto_global },
    { "sleep", sleep_handler_serves, call_sleep_global },
    { "legacy error constants", legacy_error_constant_serves, call_legacy_error_constant },
    { "json_serialize", runtime::json::serialize_global_serves, runtime::json::call_serialize_global },
    { "json", runtime::json::global_serves, runtime::json::call_global },
    { "dbal", runtime::dbal::handles_global, runtime::dbal::call_global },
    { "xml", runtime::xml::global_serves, runtime::xml::call_global },
    { "image", runtime::image_media::global_serves, runtime::image_media::call_global },
    { "pdf_serve", pdf_serve_serves, call_pdf_serve },
    { "pdf", runtime::pdf::global_serves, runtime::pdf::call_global },
    { "serialization", runtime::serialization::global_serves, runtime::serialization::call_global },
    { "email", mail::global_serves, mail::call_global },
    { "ldap", runtime::ldap::global_serves, runtime::ldap::call_global },
    { "repeating_valueitem", is_repeating_value_item, refuse_repeating_value_item },
    { "sessions", session_handler_serves, call_session_global },
    { "security", runtime::security::is_security_global_name, runtime::security::call_security_global },
};

// True means that some handler claims the name, not that it will answer: `call` may still decline,
// and route then goes on to the family row.
bool chain_serves(std::string_view name)
{
    return std::ranges::any_of(HANDLER_CHAIN, [&](ChainLink const& link) { return link.serves(name); });
}

// ==== The name table ====

// The names and rows are gathered at once; what the module gate and the handlers' chain say of a
// name costs every handler's test, so an entry learns it when its name is first looked up.
struct NameTable {
    std::vector<GlobalEntry> entries;
    // Maps a name to its index in `entries`. The keys are views of the names in the routers' and
    // families' tables, so those rows must live as long as this table.
    std::unordered_map<std::string_view, size_t> by_name;
    // Names of family rows that lost to an earlier row of the same name.
    std::vector<std::string_view> duplicates;
    // One flag per entry, under the same index. An atomic cannot be moved, so a plain array of the
    // final size is allocated in place of a growing vector.
    std::unique_ptr<std::atomic<bool>[]> settled;
};

// A new name gets the present size as its index, which is just where push_back then puts its
// entry. The reference is meant for immediate use, since a later push may move the entries.
GlobalEntry& entry_for(NameTable& table, std::string_view name)
{
    auto [it, inserted] = table.by_name.try_emplace(name, table.entries.size());
    if (inserted)
        table.entries.push_back(GlobalEntry { name });
    return table.entries[it->second];
}

// Reads the entry's arm and row, so it may run only after name_table has gathered both. An entry
// without a row has no special steps.
void settle_entry(GlobalEntry& entry)
{
    entry.module = runtime_module::for_global_name(entry.name);
    GlobalStep steps = entry.builtin ? entry.builtin->step : GlobalStep::InOrder;
    entry.overridable = has_step(steps, GlobalStep::Overridable);
    entry.precedes_user_type = has_step(steps, GlobalStep::PrecedesUserType);
    entry.before_gate = has_step(steps, GlobalStep::BeforeGate);
    entry.served_by_chain = chain_serves(entry.name);
    // The call site builds the constructors' values itself before the router is asked.
    entry.plain_row = entry.builtin && entry.arm == RouterArm::None && !entry.served_by_chain && !entry.before_gate
        && !builds_from_arg_values(entry.name) && !constructed_at_call_site(entry.name);
}

// Built once, on first use; the language makes the start of a local static safe between threads.
// Router names go in first, and the families then attach their rows to the same entries.
NameTable& name_table()
{
    static NameTable table = [] {
        NameTable built;
        // An upper bound, since a name with both an arm and a row, or with rows in two families,
        // takes a single entry. Reserving it spares regrowth and rehashing.
        size_t rows = std::size(ROUTER_NAMES);
        for (FamilyTable family : GLOBAL_FAMILIES)
            rows += family().size();
        built.entries.reserve(rows);
        built.by_name.reserve(rows);
        for (auto const& router_name : ROUTER_NAMES)
            entry_for(built, router_name.name).arm = router_name.arm;
        for (FamilyTable family : GLOBAL_FAMILIES) {
            for (Builtin const& row : family()) {
                GlobalEntry& entry = entry_for(built, row.name);
                // The first family to bring a row keeps the name; later rows are only noted, for
                // duplicate_global_names.
                if (entry.builtin) {
                    built.duplicates.push_back(row.name);
                    continue;
                }
                entry.builtin = &row;
            }
        }
        // Only now is the vector final, so the pointers handed out stay valid.
        built.settled = std::make_unique<std::atomic<bool>[]>(built.entries.size());
        return built;
    }();
    return table;
}

// An entry is handed out only once settled; the release store publishes its fields.
GlobalEntry const& settled_entry(NameTable& table, size_t index)
{
    std::atomic<bool>& settled = table.settled[index];
    // Once the flag is set, a lookup costs this one load and takes no lock. The acquire pairs with
    // the release store below, so a thread that sees true also sees the settled fields.
    if (!settled.load(std::memory_order_acquire)) [[unlikely]] {
        // One mutex serves all entries and is not recursive: the tests that settle_entry runs must
        // not look up an unsettled name through this function, or the thread would wait for
        // itself.
        static std::mutex settling;
        std::lock_guard lock(settling);
        // Another thread may have settled the entry while this one waited. Relaxed is enough here,
        // because the mutex already orders the two.
        if (!settled.load(std::memory_order_relaxed)) {
            settle_entry(table.entries[index]);
            settled.store(true, std::memory_order_release);
        }
    }
    return table.entries[index];
}

// ==== Routing ====

Result<Value> call_row(CallContext& cx, Builtin const& row)
{
    // The label is set before the counts are checked, as both messages below print it.
    if (!row.label.empty())
        cx.set_label(row.label);
    size_t count = cx.arg_count();
    if (count < row.min_args) {
        return TanvoError(fmt::format("{} requires at least {} argument{}", cx.label(), row.min_args,
            row.min_args == 1 ? "" : "s"));
    }
    // ANY_ARGS marks a row without an upper limit and must not be compared as a number.
    if (row.max_args != ANY_ARGS && count > row.max_args) {
        return TanvoError(fmt::format("{} accepts at most {} argument{}", cx.label(), row.max_args,
            row.max_args == 1 ? "" : "s"));
    }
    return row.fn(cx);
}

std::optional<Result<Value>> try_script_method(CallContext& cx, bool overridable)
{
    Runtime& rt = cx.runtime();
    // Here the script method's answer is final, a failed overload included, so the call's own
    // arguments can be handed over without copying.
    if (!overridable)
        return call_script_global_method(rt, cx.name(), cx.normalized_name(), cx.owned_args(), cx.owned_block());
    // The built-in may still answer, so the script method gets copies.
    std::vector<EvaluatedArg> args(cx.args().begin(), cx.args().end());
    std::optional<Value> block = cx.block() ? std::optional<Value>(*cx.block()) : std::nullopt;
    auto answer = call_script_global_method(rt, cx.name(), cx.normalized_name(), args, block);
    // No overload fits, so the built-in gets its turn with the untouched originals. Other errors
    // of the script method are returned as they are.
    if (answer && answer->is_error() && is_no_overload_error(answer->error(), cx.name()))
        return std::nullopt;
    return answer;
}

std::optional<Value> thread_var_copy(Runtime& rt, std::string_view name)
{
    auto it = rt.thread_vars.find(name);
    if (it == rt.thread_vars.end())
        return std::nullopt;
    return it->second;
}

// Runs the steps in order until one answers. `name` is the lowered form used for lookups,
// `written` the spelling for messages, and `entry` is null when the tables lack the name. A step
// that declines must leave `args` and `block` intact, because the next ones read the same objects.
Result<Value> route(Runtime& rt, std::string_view written, std::string_view name, GlobalEntry const* entry,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    CallContext cx(rt, written, name, args, block);
    RouterArm arm = entry ? entry->arm : RouterArm::None;

    switch (arm) {
    case RouterArm::OrNullWrap:
        if (auto answer = or_null_wrap(cx))
            return std::move(*answer);
        break;
    case RouterArm::ImportFile:
        // This arm and the next return in each case, before script methods are asked, so a script
        // cannot replace these two names.
        return import_file(cx);
    case RouterArm::DefineConstant:
        return define_constant(cx);
    default:
        break;
    }

    if (!rt.methods.unbound.empty() && rt.methods.unbound.contains(name)) {
        if (auto answer = try_script_method(cx, entry && entry->overridable))
            return std::move(*answer);
    }
    // A script type normally wins over a built-in of the same name; entries marked
    // precedes_user_type keep their built-in constructor.
    if (!entry || !entry->precedes_user_type) {
        if (auto answer = construct_script_type(rt, name, args))
            return std::move(*answer);
    }
    // Constants come after script methods and, for most names, script types, which therefore hide
    // a constant of the same name. A call with arguments does not read one.
    if (args.empty() && !rt.constants.empty()) {
        if (auto it = rt.constants.find(name); it != rt.constants.end())
            return it->second;
    }
    // These rows answer even when their module is disabled. The flag comes from the row's own
    // steps, so `builtin` is set here.
    if (entry && entry->before_gate)
        return call_row(cx, *entry->builtin);

    // A name outside the tables can still belong to a module and be answered by the chain, so it
    // has to pass the gate too.
    auto module = entry ? entry->module : runtime_module::for_global_name(name);
    if (module)
        TRY(ensure_module_enabled(rt.disabled_modules, *module, written));

    if ((arm == RouterArm::DocumentRootExists || arm == RouterArm::DocumentRootList) && !args.empty()) {
        if (auto answer = document_root_file_global(cx))
            return std::move(*answer);
    }

    // An entry that no handler claims skips all the links. A name without an entry is offered to
    // each of them, since handlers may answer names that no table lists.
    if (!entry || entry->served_by_chain) {
        for (ChainLink const& link : HANDLER_CHAIN) {
            if (auto answer = link.call(cx))
                return std::move(*answer);
        }
    }

    // With arguments these names go on to their family row, if they have one. Without any,
    // content_body answers null when nothing is stored, whereas the request and response names
    // fall through to the row.
    if (args.empty()) {
        switch (arm) {
        case RouterArm::ContentBody:
            return thread_var_copy(rt, "content_body").value_or(Value::null());
        case RouterArm::AmbientWebRequest:
            if (auto value = thread_var_copy(rt, "web_request"))
                return std::move(*value);
            break;
        case RouterArm::AmbientWebResponse:
            if (auto value = thread_var_copy(rt, "web_response"))
                return std::move(*value);
            break;
        default:
            break;
        }
    }

    if (entry && entry->builtin)
        return call_row(cx, *entry->builtin);
    // Asked last, so each table row and handler wins over a curl option of the same name.
    if (auto option = curl_option_name(name))
        return std::move(*option);
    return TanvoError::make(ErrorKind::UnknownMethod, name);
}

}

// `lowered` must stay alive until route returns, because the call context works with a view of it.
Result<Value> call_with_block(Runtime& rt, std::string_view name, std::vector<EvaluatedArg> args,
    std::optional<Value> block)
{
    LoweredName lowered(name);
    return route(rt, name, lowered.view(), find_global_entry(lowered.view()), args, block);
}

// Remembers the entry at the call site, so later runs skip both the lowering and the lookup. The
// pointer stays good because entries do not move once the table is built, and threads that race
// here store the same one. A name that was not found is not remembered and is looked up again each
// time.
Result<Value> call_global_at_site(Runtime& rt, ast::Call const& call, std::vector<EvaluatedArg> args,
    std::optional<Value> block)
{
    if (GlobalEntry const* entry = call.resolved.load())
        return route(rt, call.name, entry->name, entry, args, block);
    LoweredName lowered(call.name);
    GlobalEntry const* entry = find_global_entry(lowered.view());
    if (entry)
        call.resolved.store(entry);
    return route(rt, call.name, lowered.view(), entry, args, block);
}

// Past the site's own object, a type is built here only for a call without arguments whose name is
// neither a script method nor in the tables. Nullopt leaves the call to the caller.
std::optional<Result<Value>> construct_script_type_without_args(Runtime& rt, ast::Call const& call,
    std::string_view normalised)
{
    if (rt.registry.types.empty())
        return std::nullopt;
    if (auto made = object_at_type_site(rt, call))
        return Result<Value>(std::move(*made));
    // A resolved site names a built-in; the built-ins' table is asked last, it being the dearest.
    if (!call.args.empty() || call.resolved.load()
        || (!rt.methods.unbound.empty() && rt.methods.unbound.contains(normalised)))
        return std::nullopt;
    auto it = rt.registry.types.find(normalised);
    if (it == rt.registry.types.end() || find_global_entry(normalised))
        return std::nullopt;
    return object_for_type_site(rt, call, it->second.name, normalised);
}

// A short way past route for a resolved row. Each condition rules out a step that could answer
// first: script methods, constants and types must all be absent, and plain_row excludes the arms
// and the chain. The name check refuses an entry that was resolved under a different name.
std::optional<Result<Value>> call_resolved_row_without_args(Runtime& rt, ast::Call const& call,
    std::string_view normalised)
{
    GlobalEntry const* entry = call.resolved.load();
    if (!entry || !entry->plain_row || !call.args.empty() || !rt.methods.unbound.empty() || !rt.constants.empty()
        || !rt.registry.types.empty() || entry->name != normalised)
        return std::nullopt;
    // The gate still has to be asked on each call, as the disabled modules belong to the runtime
    // and not to the shared entry.
    if (entry->module) {
        if (auto enabled = ensure_module_enabled(rt.disabled_modules, *entry->module, call.name); enabled.is_error())
            return Result<Value>(enabled.release_error());
    }
    std::vector<EvaluatedArg> args;
    std::optional<Value> block;
    CallContext cx(rt, call.name, entry->name, args, block);
    return call_row(cx, *entry->builtin);
}

// Expects the lowered name; one with capitals finds nothing. The entry returned is settled, and
// its address may be kept, as call sites do.
GlobalEntry const* find_global_entry(std::string_view normalised)
{
    NameTable& table = name_table();
    auto it = table.by_name.find(normalised);
    return it == table.by_name.end() ? nullptr : &settled_entry(table, it->second);
}

bool global_name_exists(std::string_view normalised)
{
    if (GlobalEntry const* entry = find_global_entry(normalised)) {
        // The document-root arms do not count by themselves, because without a root they decline;
        // such a name exists only through a row, a handler or a curl option.
        bool router_answers = entry->arm != RouterArm::None && entry->arm != RouterArm::DocumentRootExists
            && entry->arm != RouterArm::DocumentRootList;
        if (entry->builtin || router_answers || entry->served_by_chain)
            return true;
    }
    return chain_serves(normalised) || curl_option_name(normalised).has_value();
}

bool builtin_constructor_precedes_user_type(std::string_view normalised)
{
    GlobalEntry const* entry = find_global_entry(normalised);
    return entry && entry->precedes_user_type;
}

// An unknown name gives false, as it does in the constructor test above.
bool is_overridable_builtin_name(std::string_view normalised)
{
    GlobalEntry const* entry = find_global_entry(normalised);
    return entry && entry->overridable;
}

Result<std::string> sandboxed_runtime_path(std::string_view path) { return files::runtime_sandboxed_path_text(path); }

std::span<GlobalEntry const> global_entries()
{
    NameTable& table = name_table();
    // Callers of the span read the fields directly, so each entry is settled first. The first call
    // therefore pays for the handlers' tests on all names not yet looked up.
    for (size_t index = 0; index < table.entries.size(); ++index)
        settled_entry(table, index);
    return table.entries;
}

std::vector<std::string_view> duplicate_global_names() { return name_table().duplicates; }

}
