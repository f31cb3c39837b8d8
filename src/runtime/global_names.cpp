// Global name existence: whether a bare word names something callable.
#include "runtime/global_names.h"

#include "modules.h"
#include "runtime/dispatch.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"

#include <algorithm>
#include <array>

namespace tanvo {

namespace {

// Sorted by length, then bytes, so that a lookup picks the run of its length and searches only
// there, comparing fixed-width texts without building anything.
constexpr std::string_view BUILTIN_GLOBAL_NAMES[] = {
    // 2
    "br", "if", "it",
    // 3
    "dir", "isa", "log", "map", "set", "tag", "tie",
    // 4
    "case", "date", "fail", "file", "list", "loop", "nbsp", "pair", "size",
    // 5
    "abort", "array", "bytes", "match", "query", "queue", "stack", "while",
    // 6
    "errobj", "expect", "failif", "handle", "micros", "nettcp", "object", "record", "series", "stdout",
    "string", "typeis",
    // 7
    "boolean", "context", "dateadd", "dategmt", "datenow", "dateutc", "decimal", "fail_if", "include",
    "integer", "iterate", "library", "loopkey", "math_ln", "net_tcp", "protect", "records", "rethrow",
    "sysexit", "type_is",
    // 8
    "afterall", "date_add", "date_gmt", "date_now", "date_utc", "datemsec", "describe", "duration",
    "errormsg", "errorpop", "loop_key", "math_abs", "math_add", "math_cos", "math_div", "math_exp",
    "math_log", "math_max", "math_min", "math_mod", "math_mul", "math_pow", "math_sin", "math_sub",
    "math_tan", "sequence", "serverip", "stdoutnl", "sys_exit", "timezone", "typedata", "typename",
    // 9
    "after_all", "beforeall", "date_msec", "dateparse", "decodeurl", "dirimport", "encodeurl", "error_msg",
    "error_obj", "error_pop", "errorcode", "errorline", "errorpush", "errortype", "logalways", "logdetail",
    "loopvalue", "math_acos", "math_asin", "math_atan", "math_ceil", "math_mult", "math_rint", "math_sqrt",
    "server_ip", "stdout_nl", "sysgetenv", "syssetenv", "tagexists", "type_data", "type_name", "typetrait",
    "urldecode", "urlencode", "whileloop",
    // 10
    "_date_msec", "before_all", "beforeeach", "bytelength", "date_parse", "dateformat", "decode_url",
    "definetype", "dir_import", "encode_url", "encodehtml", "error_code", "error_line", "error_push",
    "error_type", "errorreset", "errorstack", "givenblock", "htmlencode", "log_always", "log_detail",
    "logwarning", "loop_count", "loop_value", "math_atan2", "math_floor", "math_log10", "math_roman",
    "math_round", "mathrandom", "methodname", "objectcopy", "servername", "sourcefile", "sys_getenv",
    "sys_setenv", "tag_exists", "timeformat", "type_trait", "typedefine", "typeparent", "url_decode",
    "url_encode", "vardefined", "webrequest", "while_loop",
    // 11
    "before_each", "byte_length", "bytesdecode", "bytesencode", "byteslength", "date_format", "decodebytes",
    "define_type", "defineatend", "definetrait", "encode_html", "encodebytes", "error_reset", "error_stack",
    "errorcolumn", "escape_html", "given_block", "handleerror", "html_encode", "includepath", "log_warning",
    "logcritical", "math_random", "method_name", "object_copy", "objectasmap", "objectclone", "objecttomap",
    "queryresult", "server_name", "splitthread", "staticarray", "syshomepath", "sysunsetenv", "time_format",
    "traitassign", "traitdefine", "type_define", "type_parent", "var_defined", "web_request", "webresponse",
    // 12
    "bytes_decode", "bytes_encode", "bytes_length", "clientparams", "datesubtract", "datetimezone",
    "decode_bytes", "define_atend", "define_trait", "encode_bytes", "error_column", "errorcurrent",
    "errorrethrow", "handle_error", "include_path", "integerbitor", "iofilegetcwd", "localdefined",
    "log_critical", "math_ceiling", "memberstream", "object_clone", "query_result", "responsepath",
    "rorarversion", "split_thread", "stringornull", "sys_homepath", "sys_unsetenv", "syslisttypes",
    "trait_assign", "trait_define", "typeinstance", "vivaroriroro", "web_response",
    // 13
    "client_params", "date_subtract", "date_timezone", "defineatbegin", "error_current", "error_rethrow",
    "fileforceroot", "globaldefined", "handlefailure", "integer_bitor", "integerbitand", "integerbitnot",
    "integerbitset", "integerbitxor", "iofilesymlink", "local_defined", "logdeprecated", "loginitialize",
    "object_as_map", "object_to_map", "response_path", "rorar_version", "roraruniqueid", "stringreplace",
    "sys_listtypes", "syslisttraits", "type_instance", "vivarori_roro",
    // 14
    "currentcapture", "datefromstring", "define_atbegin", "defineconstant", "file_forceroot",
    "generateseries", "global_defined", "handle_failure", "integer_bitand", "integer_bitnot",
    "integer_bitset", "integer_bitxor", "integerbitflip", "integerbittest", "io_file_getcwd",
    "log_deprecated", "log_initialize", "logleveldetail", "namespaceusing", "rorar_uniqueid",
    "rorartagexists", "string_or_null", "string_replace", "sys_list_types", "sys_listtraits",
    "webrequestimpl",
    // 15
    "clientgetparams", "define_constant", "encodestricturl", "generate_series", "integer_bitflip",
    "integer_bittest", "integerbitclear", "io_file_symlink", "loglevelwarning", "namespace_using",
    "objectserialize", "queryexpression", "radavivuinclude", "rorar_tagexists", "rorar_unique_id",
    "sys_list_traits", "typetraitimport", "webresponseimpl",
    // 16
    "client_getparams", "clientpostparams", "databaseregistry", "date_from_string", "encode_stricturl",
    "integer_bitclear", "log_level_detail", "loglevelcritical", "math_converteuro", "object_serialize",
    "query_expression", "radavivu_include", "responsefilepath", "web_request_impl",
    // 17
    "client_postparams", "database_registry", "encode_strict_url", "errorcurrenterror", "errorseterrorcode",
    "log_level_warning", "logsetdestination", "math_convert_euro", "objectdeserialize", "response_filepath",
    "responselocalpath", "sessioninitialize", "sysgetenvironment", "syssetenvironment", "type_trait_import",
    "web_response_impl",
    // 18
    "error_currenterror", "error_seterrorcode", "log_level_critical", "log_setdestination",
    "logdestinationfile", "logleveldeprecated", "object_deserialize", "response_localpath",
    "rorarcurrentaction", "session_initialize", "sys_getenvironment", "sys_setenvironment",
    // 19
    "currentcontinuation", "integerbitshiftleft", "memorysessiondriver", "rorar_currentaction",
    "sysunsetenvironment",
    // 20
    "__tanvo_memberstream", "current_continuation", "errorseterrormessage", "integer_bitshiftleft",
    "integerbitshiftright", "log_destination_file", "log_level_deprecated", "sys_unsetenvironment",
    // 21
    "error_seterrormessage", "integer_bitshiftright", "logdestinationconsole", "memory_session_driver",
    "syslistunboundmethods",
    // 22
    "logdestinationdatabase", "radavivuincludecurrent", "sys_listunboundmethods",
    // 23
    "httpserverwebconnection", "log_destination_console", "sessionsetdefaultdriver",
    // 24
    "log_destination_database", "radavivu_include_current", "session_setdefaultdriver",
    "sys_list_unbound_methods",
    // 26
    "http_server_web_connection",
    // 27
    "httpserverconnectionhandler",
    // 30
    "http_server_connection_handler",
};

// This is the order the table has to keep. Length decides first, so "type_is" with 7 bytes stands
// before "afterall" with 8, and only names of equal length are compared as text.
constexpr bool by_length_then_bytes(std::string_view a, std::string_view b)
{
    // Equal lengths fall back to the plain string_view order, the same one the binary search uses
    // by default, so both agree inside a run. An underscore sorts before the lower-case letters
    // there: "error_type" precedes "errorreset".
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The number has to change together with the table, so an entry lost or doubled by an edit stops
// the build. The sort check below would let a doubled name pass, because equal neighbours count as
// sorted.
static_assert(std::size(BUILTIN_GLOBAL_NAMES) == 394);
// RUNS relies on lengths that never fall, and the binary search on bytes that never fall within a
// length. A name put in the wrong place would make lookups miss names that are present, so it
// fails at compile time instead.
static_assert(std::ranges::is_sorted(BUILTIN_GLOBAL_NAMES, by_length_then_bytes));

// The length of the longest entry, "http_server_connection_handler". Raise it when a longer name
// is added, since is_builtin_global_name turns away anything above it before it looks at the
// table.
constexpr size_t LONGEST = 30;

// RUNS[n] is the index of the first name of length n; RUNS[n + 1] ends the run.
constexpr auto RUNS = [] {
    // The slots go from 0 to LONGEST + 1, one past the longest length, because the run of the
    // 30-byte names also needs an end and takes it from RUNS[31].
    std::array<uint16_t, LONGEST + 2> runs {};
    size_t index = 0;
    // The index carries over from one length to the next, so the table is walked once. With 3
    // names of length 2 and 7 of length 3, runs[0] to runs[2] are 0, runs[3] is 3 and runs[4] is
    // 10.
    for (size_t length = 0; length <= LONGEST + 1; ++length) {
        // The loop stops at the first name that is long enough, or at the end of the table. For a
        // length without names, such as 25, it stops at the same index as for the next length,
        // which makes that run empty.
        while (index < std::size(BUILTIN_GLOBAL_NAMES) && BUILTIN_GLOBAL_NAMES[index].size() < length)
            ++index;
        // Indexes go up to the table's size, 394, which fits in 16 bits.
        runs[length] = uint16_t(index);
    }
    return runs;
}();

}

// The length selects a run and the search stays inside it. For "size" that is RUNS[4] = 10 up to
// RUNS[5] = 19, so at most the nine names of four bytes are considered.
bool is_builtin_global_name(std::string_view name)
{
    // The upper limit keeps the index below within RUNS: a name of 30 bytes reads RUNS[31], the
    // last slot. Names of no or one byte would only find an empty run, so they are answered at
    // once.
    if (name.size() < 2 || name.size() > LONGEST)
        return false;
    auto first = std::begin(BUILTIN_GLOBAL_NAMES) + RUNS[name.size()];
    auto last = std::begin(BUILTIN_GLOBAL_NAMES) + RUNS[name.size() + 1];
    // An empty run has first equal to last, for which the search answers false without reading an
    // entry.
    return std::binary_search(first, last, name);
}

// What the fixed tables say depends on the name alone. Bare words ask for every variable read,
// and the tables answer "no" only after several searches, so each thread remembers the answers.
bool fixed_global_name_exists(std::string_view name)
{
    // Being local to the thread, the memo needs no lock. It is shared by all the states that run
    // on the thread, so nothing that depends on a Runtime may be stored in it.
    thread_local names::NameMap<bool> known;
    // A remembered "no" is a hit as well, which is why the test is on the iterator and the stored
    // answer is returned whichever it is.
    if (auto hit = known.find(name); hit != known.end())
        return hit->second;
    // The three sources are asked in turn and the first "yes" ends the search, so only a name
    // found nowhere pays for them all.
    bool exists = runtime_module::for_global_name(name).has_value() || is_builtin_global_name(name)
        || global_name_exists(name);
    // Names built at run time could grow the memo without end.
    if (known.size() >= 4096)
        known.clear();
    // Adding comes after the clearing, so the name just asked for is remembered even then. The
    // memo therefore holds 4096 entries at most: the next new name empties it and becomes its
    // first entry.
    known.emplace(name, exists);
    return exists;
}

// The tables that belong to the state are asked first and the fixed names last. Answers from the
// state's tables are not remembered here, because they can differ between states and change as a
// script defines things.
bool global_tag_exists_normalized(Runtime const& rt, std::string_view name)
{
    // Testing for an empty table first spares the lookup in it, here and in the two tests below.
    // This matters because bare words come through here for every variable read.
    if (!rt.methods.unbound.empty() && rt.methods.unbound.contains(name))
        return true;
    if (!rt.constants.empty() && rt.constants.contains(name))
        return true;
    if (!rt.registry.types.empty() && rt.registry.types.contains(name))
        return true;
    // What is left does not depend on the state, so it can go through the memo of the thread.
    return fixed_global_name_exists(name);
}

// The entry for names as a script writes them: it normalises the name and leaves the rest to
// global_tag_exists_normalized. Callers that already hold a normalised name can skip that work by
// calling the other directly.
bool global_tag_exists(Runtime const& rt, std::string_view name)
{
    // The buffer is declared outside the call so that a view into it, if normalisation had to
    // build a new text, stays valid until the lookup is done.
    std::string storage;
    return global_tag_exists_normalized(rt, names::normalize_cow(name, storage));
}

}
