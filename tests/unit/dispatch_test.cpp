/*
 * Pins how a global method name is looked up, routed and called. Lookup tests compare entry
 * addresses, since find_global_entry hands out pointers into the array that global_entries spans.
 * Routing tests send a name through call_with_block by way of call_text, or run script text with
 * eval_text when constants and definitions have to come from a program. Constants and variables
 * belong to one Runtime, so a case that must not see another's definitions builds its own. Table
 * entries and cached lowered programs outlive a Runtime, which is how a call site resolved by one
 * run meets a later definition.
 */
#include "ast.h"
#include "modules.h"
#include "runtime/builtin.h"
#include "runtime/dispatch.h"
#include "runtime/variables/slot_lowering.h"
#include "eval_test_support.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace tanvo {

namespace {

using testing_support::eval_text;

// Folds the outcome of one call into a single string, so a test can compare failure, type and
// value at once. A success reads as type:text, for example boolean:false, and a value that renders
// as nothing ends at the colon, as in void: or null:.
std::string call_text(Runtime& rt, std::string_view name, std::vector<EvaluatedArg> args = {})
{
    auto result = call_with_block(rt, name, std::move(args));
    if (result.is_error())
        return "error: " + std::string(result.error().message());
    return std::string(result.value().type_name()) + ":" + render(result.value());
}

// An absent name is what makes an argument positional; keyword fills the same field with the name
// to match.
EvaluatedArg positional(Value value) { return { std::move(value), std::nullopt }; }
EvaluatedArg keyword(std::string name, Value value) { return { std::move(value), std::move(name) }; }

}

// ==== The name table ====

TEST(GlobalNameTable, RowsAreNormalisedUniqueAndAgreeWithTheGate)
{
    // A lookup returns one entry per name, so if two rows shared a name, one of them could not be
    // reached.
    EXPECT_TRUE(duplicate_global_names().empty());
    for (GlobalEntry const& entry : global_entries()) {
        EXPECT_FALSE(names::has_upper_ascii(entry.name)) << entry.name;
        // Compares addresses, not contents: the lookup must return this very row and not an equal
        // copy of it.
        EXPECT_EQ(find_global_entry(entry.name), &entry) << entry.name;
        // Rows may have no builtin, and then there is no second module field that could disagree
        // with the gate.
        if (entry.builtin) {
            // The row's own module must be the one the gate checks, or the two would drift.
            EXPECT_EQ(entry.builtin->module, runtime_module::for_global_name(entry.name)) << entry.name;
            EXPECT_TRUE(global_name_exists(entry.name)) << entry.name;
        }
    }
}

TEST(GlobalNameTable, ExistenceAgreesWithTheRouter)
{
    struct Case {
        std::string_view name;
        bool exists;
    };
    // The false rows are near misses. For example define_constants is a listed name plus one
    // letter, so a lookup that matched by prefix would wrongly accept it; the empty name must miss
    // as well.
    constexpr Case cases[] = {
        { "currentcapture", true },
        { "current_continuation", true },
        { "currentcontinuation", true },
        { "define_constant", true },
        { "defineconstant", true },
        { "ornullwrap", true },
        { "content_body", true },
        { "repeating_valueitem", true },
        { "current_capture", false },  // only the run-together spelling is listed
        { "define_constants", false },
        { "foobar", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(global_name_exists(c.name), c.exists) << c.name;
}

// A suite of its own runs in a fresh process, where no lookup has settled an entry yet.
TEST(GlobalNameLookup, ConcurrentFirstLookupsSettleEachEntryOnce)
{
    // An entry is filled in on its first lookup, so module and plain_row are the fields that a
    // badly timed second thread could see half done. A nullopt module means the entry belongs to
    // no runtime module.
    struct Case {
        std::string_view name;
        std::optional<RuntimeModule> module;
        bool plain_row;
    };
    constexpr Case cases[] = {
        { "loop_count", std::nullopt, true },
        { "map", std::nullopt, false },
        { "pair", std::nullopt, false },
        { "sha256", RuntimeModule::Crypto, false },
        { "md5", RuntimeModule::Crypto, false },
        { "file_exists", RuntimeModule::Files, false },
    };
    constexpr size_t thread_count = 8;
    // Each thread writes only its own row, so the writes need no lock. The braces set every slot
    // to null first, so a slot that was not filled shows up in the comparisons below.
    std::array<std::array<GlobalEntry const*, std::size(cases)>, thread_count> seen {};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < std::size(cases); ++k) {
                // Shifts the starting name by the thread number, so every name is some thread's
                // first. With 8 threads and 6 names, threads 0 and 6 both start at loop_count, and
                // threads 1 and 7 both start at map, which makes them compete for the same
                // unsettled entry.
                size_t i = (k + t) % std::size(cases);
                seen[t][i] = find_global_entry(cases[i].name);
            }
        });
    }
    // The joins must come before any read of seen; they are what makes the threads' writes visible
    // here.
    for (auto& thread : threads)
        thread.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        GlobalEntry const* entry = seen[0][i];
        // Stops the test on null, because the entry is dereferenced a few lines below.
        ASSERT_NE(entry, nullptr) << cases[i].name;
        for (size_t t = 1; t < thread_count; ++t)
            EXPECT_EQ(seen[t][i], entry) << cases[i].name;
        EXPECT_EQ(entry->name, cases[i].name);
        EXPECT_EQ(entry->module, cases[i].module) << cases[i].name;
        EXPECT_EQ(entry->plain_row, cases[i].plain_row) << cases[i].name;
        EXPECT_TRUE(global_name_exists(cases[i].name)) << cases[i].name;
    }
    // Settling every entry afterwards leaves the ones already handed out as they were.
    auto all = global_entries();
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The pointers were handed out before global_entries was called, so lying inside its span
        // shows that entries are settled in place and not moved to a new array.
        EXPECT_GE(seen[0][i], all.data()) << cases[i].name;
        EXPECT_LT(seen[0][i], all.data() + all.size()) << cases[i].name;
        EXPECT_EQ(seen[0][i]->module, cases[i].module) << cases[i].name;
    }
}

// These questions take only a name and no Runtime, so nothing a script defines can change their
// answers.
TEST(GlobalNameTable, StateIndependentMarks)
{
    EXPECT_TRUE(is_overridable_builtin_name("log_critical"));
    EXPECT_TRUE(is_overridable_builtin_name("_date_msec"));
    EXPECT_FALSE(is_overridable_builtin_name("log_warning"));
    EXPECT_TRUE(builtin_constructor_precedes_user_type("set"));
    EXPECT_TRUE(builtin_constructor_precedes_user_type("webresponseimpl"));
    EXPECT_FALSE(builtin_constructor_precedes_user_type("widget"));
    EXPECT_FALSE(builtin_constructor_precedes_user_type("Set"));  // takes the normalised name only
}

// ==== Routing ====

TEST(GlobalRouter, UnknownNamesFailWithTheNormalisedName)
{
    Runtime rt;
    EXPECT_EQ(call_text(rt, "FooBar"), "error: unknown method `foobar`");
    EXPECT_EQ(call_text(rt, "Ünïcode"), "error: unknown method `Ünïcode`");  // only A-Z are lowered
    // A name of 100 characters must come back whole and fully lowered, so neither the lookup nor
    // the message may cut it to a fixed length.
    std::string long_name(100, 'Q');
    EXPECT_EQ(call_text(rt, long_name), "error: unknown method `" + std::string(100, 'q') + "`");
    EXPECT_EQ(call_text(rt, "CurrentCapture"), "void:");
}

TEST(GlobalRouter, DisabledModuleIsRefusedAtTheGate)
{
    RuntimeModuleSet disabled;
    disabled.set_enabled(RuntimeModule::Files, false);
    disabled.set_enabled(RuntimeModule::Sessions, false);
    // The module set is handed over at construction. Modules that were not switched off stay on,
    // so only names of the files and sessions modules are refused.
    Runtime rt(disabled);
    // The gate answers before any handler or row is asked; with the module on, the same name
    // reaches the files handler instead.
    EXPECT_EQ(call_text(rt, "File_Exists", { positional(Value::string("x")) }),
        "error: runtime module `files` is disabled; `File_Exists` is unavailable");
    // The refusal repeats the name as the caller spelled it, unlike the unknown-method error,
    // which shows the lowered name.
    EXPECT_EQ(call_text(rt, "session_start"),
        "error: runtime module `sessions` is disabled; `session_start` is unavailable");
    EXPECT_EQ(call_text(rt, "currentcapture"), "void:");

    // A Runtime built without a set has the files module on. The path does not exist, so a plain
    // false, and no error, shows that the handler itself ran.
    Runtime open;
    EXPECT_EQ(call_text(open, "File_Exists", { positional(Value::string("/nonexistent/x")) }), "boolean:false");
}

TEST(GlobalRouter, ConstantsKeepTheirFirstDefinition)
{
    Runtime rt;
    EXPECT_EQ(eval_text(rt, "define_constant('limit', 10)"), "10");
    // The second definition still returns its own value, 20, but does not replace the stored one.
    // Reading the name gives 10, and the three spellings all mean the same constant.
    EXPECT_EQ(eval_text(rt, "define_constant('LIMIT', 20)"), "20");
    EXPECT_EQ(eval_text(rt, "Limit"), "10");
    // With an argument the call does not read the constant.
    EXPECT_EQ(eval_text(rt, "limit(1)"), "error: unknown method `limit`");
}

TEST(GlobalRouter, DefineConstantArguments)
{
    struct Case {
        std::string_view source;
        std::string_view result;
    };
    // Rows without a trailing read show what the call itself returns. In the row that defines ' e
    // ' twice, the 2 is therefore the second call's own value and not the stored constant. A name
    // made only of blanks counts as empty, yet blanks around a real name are kept, so f does not
    // find ' f '.
    constexpr Case cases[] = {
        { "define_constant()", "error: define_constant requires a name" },
        { "define_constant('  ', 1)", "error: define_constant requires a non-empty name" },
        { "define_constant(-namespace='n')", "error: define_constant requires a non-empty name" },
        { "define_constant(-namespace='ns', 'a', 1, 2); a", "2" },      // the last positional value
        { "define_constant('b', -value=7); b", "7" },                    // else the keyword value
        { "define_constant(-value=7, 'c')", "c" },                        // a keyword can be the name
        { "defineconstant('d'); d", "" },                                 // else null
        { "define_constant(' e ', 1); define_constant(' e ', 2)", "2" },  // blanks stay in the name
        { "define_constant(' f ', 1); f", "error: unknown method `f`" },
    };
    for (auto const& c : cases) {
        // Constants stay with their Runtime and keep their first value, so each row starts with a
        // new one.
        Runtime rt;
        EXPECT_EQ(eval_text(rt, c.source), c.result) << c.source;
    }
}

TEST(GlobalRouter, OrNullWrap)
{
    struct Case {
        Value first;
        std::string_view result;
    };
    // No method called wrapped exists, so the error tells how far a call got. Empty text, null and
    // an empty array give null without looking for the wrapper. Non-empty text gets as far as the
    // wrapper and fails on its name. The integer is not accepted at all, so the error names
    // ornullwrap itself. The array holding 300 is turned into bytes first and fails there, before
    // the wrapper is looked up.
    Case const cases[] = {
        { Value::string(""), "null:" },
        { Value::null(), "null:" },
        { Value::array(), "null:" },
        { Value::bytes(""), "null:" },
        { Value::small_integer(5), "error: unknown method `ornullwrap`" },
        { Value::string("abc"), "error: unknown method `wrapped`" },
        { Value::bytes("hi"), "error: unknown method `wrapped`" },
        { Value::array({ Value::small_integer(300) }), "error: bytes_decode entry 300 is outside byte range 0..255" },
    };
    for (auto const& c : cases) {
        Runtime rt;
        EXPECT_EQ(call_text(rt, "OrNullWrap", { positional(c.first), positional(Value::string("Wrapped")) }),
            c.result)
            << render(c.first);
    }
    Runtime rt;
    // With one argument it does not answer.
    EXPECT_EQ(call_text(rt, "ornullwrap", { positional(Value::string("")) }), "error: unknown method `ornullwrap`");
    // The wrapper receives the text as its one argument.
    EXPECT_EQ(eval_text(rt, "define_constant('k', 1); ornullwrap('x', 'currentcapture')"), "");
}

TEST(GlobalRouter, RouterArmsAfterTheChain)
{
    Runtime rt;
    // With no variable set the name is still known and answers null, which is different from the
    // unknown-method error below.
    EXPECT_EQ(call_text(rt, "content_body"), "null:");
    rt.thread_vars.insert_or_assign("content_body", Value::string("body"));
    // The run-together spelling reads the same variable, stored under content_body.
    EXPECT_EQ(call_text(rt, "ContentBody"), "string:body");
    // An argument makes the arm decline, and the name then falls through to the unknown-method
    // error even though the variable is set.
    EXPECT_EQ(call_text(rt, "content_body", { positional(Value::small_integer(1)) }),
        "error: unknown method `content_body`");
    rt.thread_vars.insert_or_assign("web_request", Value::string("request"));
    EXPECT_EQ(call_text(rt, "webrequest"), "string:request");
    // This name is recognised and has its own failure, so it must not be reported as unknown.
    EXPECT_EQ(call_text(rt, "Repeating_ValueItem"), "error: Rorar 9.3 feature `repeating_valueitem` is not implemented");
}

TEST(GlobalRouter, CallSiteKeepsItsResolution)
{
    // The lowered tree is shared through the cache and owned by program, so the references taken
    // from it below are valid only while program lives.
    auto program = lower_program_cached("CurrentCapture; nosuch_name_at_all");
    ASSERT_FALSE(program.is_error());
    auto const& statements = *program.value();
    auto const& known = statements[0].unwrapped().as<ast::Call>();
    auto const& unknown = statements[1].unwrapped().as<ast::Call>();
    Runtime rt;
    (void)rt.eval_program(statements);
    // Running the tree stores the found entry on the call node. The result of that run was ignored
    // because its second statement fails on the unknown name, and that site must stay null.
    EXPECT_EQ(known.resolved.load(), find_global_entry("currentcapture"));
    EXPECT_EQ(unknown.resolved.load(), nullptr);
    // A resolved site still takes the state-dependent steps: a constant of the name wins.
    EXPECT_EQ(eval_text(rt, "define_constant('currentcapture', 3)"), "3");
    // Runs the same tree again in the same Runtime, where the constant now exists. Only the first
    // statement is passed, since the second would fail and hide the value.
    auto again = rt.eval_program(std::span(statements).first(1));
    ASSERT_FALSE(again.is_error());
    EXPECT_EQ(render(again.value()), "3");
}

TEST(GlobalRouter, ImportFileStaysInTheSandbox)
{
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's directory.
    fs::path root = fs::temp_directory_path() / ("tanvo-import-" + std::to_string(getpid()));
    fs::create_directories(root / "lib");
    std::ofstream(root / "lib" / "good.rorar") << "'good'";
    // The open parenthesis makes the import fail after the file has been found, which is the case
    // where a path left on the include stack would be noticed.
    std::ofstream(root / "lib" / "broken.rorar") << "(1 +";
    std::string inside = (root / "lib" / "good.rorar").string();
    Runtime rt;
    // Returns the rendered value, or the message followed by the error type in brackets, so one
    // comparison covers both the text and the kind of refusal.
    auto import = [&](std::string path) {
        auto result = call_with_block(rt, "import_file", { positional(Value::string(path)) });
        EXPECT_TRUE(rt.includes.source_paths.empty()) << path;  // popped on every path
        if (!result.is_error())
            return render(result.value());
        auto const& error = result.error();
        return std::string(error.message()) + (error.error_type() ? " [" + *error.error_type() + "]" : "");
    };
    // The environment belongs to the whole process, so both variables are unset again before the
    // test ends.
    setenv("TANVO_FILE_ROOT", root.c_str(), 1);
    EXPECT_EQ(import(inside), "good");
    EXPECT_EQ(import("lib/good.rorar"), "good");  // relative paths start at the root
    EXPECT_EQ(import("lib/../lib/good.rorar"), "good");
    EXPECT_EQ(import("/etc/passwd"), "path `/etc/passwd` is outside TANVO_FILE_ROOT [security]");
    // This path begins with the root's own text but climbs out of it, so comparing prefixes
    // without resolving the dots would accept it.
    EXPECT_EQ(import(root.string() + "/../x"), "path `" + root.string() + "/../x` is outside TANVO_FILE_ROOT [security]");
    // A relative path that climbs out is refused with a different message from an absolute path
    // outside the root.
    EXPECT_EQ(import("../x"), "path `../x` escapes runtime file root [security]");
    EXPECT_FALSE(import("lib/broken.rorar").empty());
    unsetenv("TANVO_FILE_ROOT");
    // Requiring a root while none is set refuses even a file that was importable before. The value
    // is written Yes, so the switch is not limited to 1 or lower case.
    setenv("TANVO_FILE_ROOT_REQUIRED", "Yes", 1);
    EXPECT_EQ(import(inside), "TANVO_FILE_ROOT is required for file access [security]");
    unsetenv("TANVO_FILE_ROOT_REQUIRED");
    // With neither variable set there is no root to check against, and the absolute path is read
    // directly.
    EXPECT_EQ(import(inside), "good");
    fs::remove_all(root);
}

// ==== The call context ====

TEST(CallContext, FindsArgumentsByKeywordAndPosition)
{
    Runtime rt;
    std::vector<EvaluatedArg> args = {
        keyword("name", Value::string("n")),
        positional(Value::string("12")),
        keyword("flag", Value::boolean(false)),
        positional(Value::decimal(2.5)),
        keyword("flag", Value::boolean(true)),
    };
    std::optional<Value> block;
    CallContext cx(rt, "Sys_GetEnv", "sys_getenv", args, block);
    // Keywords do not take up positions: "12" is position 0 and 2.5 is position 1, although they
    // stand second and fourth in the list.
    EXPECT_EQ(cx.positional_count(), 2u);
    EXPECT_EQ(render(*cx.positional(1)), "2.5");
    EXPECT_EQ(cx.positional(2), nullptr);
    EXPECT_EQ(render(*cx.keyword("name")), "n");
    EXPECT_EQ(cx.keyword({ "key", "flag" })->as_bool(), false);  // the first match decides
    EXPECT_TRUE(cx.keyword_truthy({ "flag" }));                   // any truthy one counts
    EXPECT_EQ(render(*cx.param({ "key", "name" })), "n");
    // No keyword called key was passed, so param falls back to the first positional value.
    EXPECT_EQ(render(*cx.param({ "key" })), "12");
    // The argument is the string "12", so integer_arg accepts text that reads as a number.
    EXPECT_EQ(MUST(cx.integer_arg(0)), 12);
    EXPECT_EQ(MUST(cx.optional_integer_arg(5, 7)), 7);
    EXPECT_EQ(MUST(cx.decimal_arg(1)), 2.5);
    // The last argument is the position to fall back to. Position 1 holds the decimal 2.5, which
    // is turned into text.
    EXPECT_EQ(MUST(cx.string_param({ "key" }, "a name", 1)), "2.5");
    EXPECT_EQ(cx.optional_string_arg(9, "none"), "none");
    EXPECT_EQ(cx.block(), nullptr);
}

TEST(CallContext, ArgumentMessages)
{
    Runtime rt;
    std::vector<EvaluatedArg> args = { positional(Value::string("twelve")) };
    std::optional<Value> block;
    CallContext cx(rt, "sys_getenvironment", "sys_getenvironment", args, block);
    // The label replaces the called name in messages, so an alias reports errors under the main
    // spelling.
    cx.set_label("sys_getenv");
    // The fallback position is 1 and only position 0 exists, so the value counts as missing.
    EXPECT_EQ(cx.string_param({ "name", "key" }, "a name", 1).error().message(), "sys_getenv requires a name");
    EXPECT_EQ(cx.integer_arg(0).error().message(), "sys_getenv expects an integer, got string");
    // The default stands in for an absent argument only; one that is present but not a number is
    // still an error.
    EXPECT_EQ(cx.optional_integer_arg(0, 1).error().message(), "sys_getenv expects an integer, got string");
    EXPECT_EQ(cx.value_arg(3).error().message(), "sys_getenv requires a value");
}

TEST(GlobalRouter, ResolvedPlainRowSiteYieldsToScriptNames)
{
    // The call site builds these itself, so the direct row call must never take them.
    for (std::string_view name : { "map", "pair", "string", "integer", "array", "math_floor", "math_ceiling" }) {
        ASSERT_NE(find_global_entry(name), nullptr) << name;
        EXPECT_FALSE(find_global_entry(name)->plain_row) << name;
    }
    ASSERT_NE(find_global_entry("loop_count"), nullptr);
    EXPECT_TRUE(find_global_entry("loop_count")->plain_row);

    auto program = lower_program_cached("Loop_Count");
    ASSERT_FALSE(program.is_error());
    auto const& statements = *program.value();
    // Each call evaluates the one shared tree, so the call site keeps its resolution from run to
    // run, even across the Runtimes of different cases.
    auto run = [&](Runtime& rt) {
        auto result = rt.eval_program(statements);
        return result.is_error() ? "error: " + std::string(result.error().message()) : render(result.value());
    };
    struct Case {
        std::string_view setup;
        std::string_view result;
    };
    // An empty result means that no text is fixed for the row; it is then checked only against the
    // fresh Runtime.
    Case const cases[] = {
        { "", "0" },
        { "define_constant('loop_count', 7)", "7" },
        { "define loop_count() => { 40 }", "40" },
        { "define loop_count => type { data public v = 1 }", "" },
    };
    for (auto const& c : cases) {
        Runtime rt;
        // The first run leaves the site resolved and the second goes through the resolved site.
        // Both must give 0, the count outside a loop, before the setup adds its own definition.
        EXPECT_EQ(run(rt), "0") << c.setup;
        EXPECT_EQ(run(rt), "0") << c.setup;
        EXPECT_EQ(statements[0].unwrapped().as<ast::Call>().resolved.load(), find_global_entry("loop_count"));
        if (c.setup.empty())
            continue;
        (void)eval_text(rt, c.setup);
        std::string resolved = run(rt);
        // Here the definition comes before the first use. A site resolved earlier must give the
        // same answer as this one, so the order of use and definition makes no difference.
        Runtime fresh;
        (void)eval_text(fresh, c.setup);
        EXPECT_EQ(resolved, eval_text(fresh, "Loop_Count")) << c.setup;
        if (!c.result.empty()) {
            EXPECT_EQ(resolved, c.result) << c.setup;
        }
    }
}

}
