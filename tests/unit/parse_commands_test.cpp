// The check and ast commands, run through the real tanvo program.
#include "parse_commands.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tanvo {

namespace {

namespace fs = std::filesystem;

// The status stays -1 when the program ended without exiting by itself, for example through a
// signal.
struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string.
std::string slurp(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Writes the source to a file named f in a fresh folder and runs `tanvo <command> f` there.
Outcome run_command(std::string_view command, std::string_view source)
{
    // The process id keeps test programs that run side by side apart. Calls within one process
    // share the name, so they must follow one another; each call removes the folder when it is
    // done.
    fs::path folder = fs::temp_directory_path() / ("tanvo-parse-" + std::to_string(getpid()));
    fs::create_directories(folder);
    // The stream closes with the statement, so the source is complete on disk before the child
    // starts.
    std::ofstream(folder / "f", std::ios::binary) << source;
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit, which skips the exit handlers and buffered output it
        // inherited from the test program. Status 126 marks a failed setup and 127 a program that
        // could not be started.
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        FILE* out = std::freopen("out", "w", stdout);
        FILE* err = std::freopen("err", "w", stderr);
        if (!out || !err)
            _exit(126);
        std::string word(command);
        // The file is named relative to the new working folder, which is why a good source is
        // reported as "f: ok" with no path.
        execl(TANVO_BINARY, TANVO_BINARY, word.c_str(), "f", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    // Output is read only after the child has ended, when both files are complete.
    waitpid(pid, &status, 0);
    Outcome outcome { slurp(folder / "out"), slurp(folder / "err"), WIFEXITED(status) ? WEXITSTATUS(status) : -1 };
    fs::remove_all(folder);
    return outcome;
}

}

TEST(CheckCommand, ReportsTheFirstErrorOrOk)
{
    struct Case {
        std::string_view source;
        std::string_view output;  // stdout on success, stderr on failure
    };
    // Columns count characters, not bytes: in `'é' + )` the parenthesis is the seventh character
    // although é takes two bytes. In `[1 +]` the position refers to the inner text `1 +`, whose
    // end is column 4.
    Case const cases[] = {
        { "1 + 'abc", "tanvo: unterminated string literal at 1:5\n" },
        { "2em", "tanvo: invalid decimal exponent at 1:1\n" },
        { "/*/", "tanvo: unterminated block comment at 1:1\n" },
        { "'\xC3\xA9' + )", "tanvo: expected expression at 1:7\n" },
        { "\xEF\xBB\xBF [1 2] ", "f: ok\n" },
        { "\xEF\xBB\xBF\xEF\xBB\xBF\n[ #a->b ]\xE3\x80\x80", "f: ok\n" },
        { "[1 +]", "tanvo: unexpected end of input at 1:4\n" },  // the error of the text between the brackets
        { "[", "tanvo: expected expression at 1:1\n" },
        { "f(1 ; 2)", "tanvo: expected `,` at 1:5\n" },
        { "2 ** 3", "tanvo: expected expression at 1:4\n" },
        { "define f(A, a) => 1", "tanvo: duplicate parameter `a` at 1:13\n" },
        { "{^ 1", "tanvo: expected `^}` at 1:1\n" },
        { "{ 1", "tanvo: expected `}` at 1:1\n" },
        { "", "f: ok\n" },
        { "with i in #a..10 select i", "f: ok\n" },
    };
    for (auto const& c : cases) {
        auto outcome = run_command("check", c.source);
        // The expected text picks the stream and the status: an error belongs on stderr with
        // status 1, a result on stdout with status 0, and the other stream must stay empty.
        bool failure = c.output.starts_with("tanvo: ");
        EXPECT_EQ(outcome.status, failure ? 1 : 0) << testing::PrintToString(c.source);
        EXPECT_EQ(failure ? outcome.err : outcome.out, c.output) << testing::PrintToString(c.source);
        EXPECT_EQ(failure ? outcome.out : outcome.err, "") << testing::PrintToString(c.source);
    }
}

TEST(AstCommand, PrintsTheTreeAndAFinalLineFeed)
{
    EXPECT_EQ(run_command("ast", "").out, "[]\n");
    auto outcome = run_command("ast", "#a");
    EXPECT_EQ(outcome.status, 0);
    // Lines and columns start at 1, while start and end are offsets from 0 with the end excluded,
    // so the two characters of `#a` span 0 to 2.
    EXPECT_EQ(outcome.out,
        "[\n"
        "    Spanned {\n"
        "        expr: Variable {\n"
        "            scope: Local,\n"
        "            name: \"a\",\n"
        "            local_slot: None,\n"
        "        },\n"
        "        span: ExprSpan {\n"
        "            line: 1,\n"
        "            column: 1,\n"
        "            start: 0,\n"
        "            end: 2,\n"
        "        },\n"
        "    },\n"
        "]\n");
    // The ast command does not retry with the text between the brackets: check accepts this same
    // source, but here the first error stands.
    auto failed = run_command("ast", "[1 2]");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "tanvo: expected expression at 1:1\n");
    EXPECT_EQ(failed.out, "");
}

TEST(CheckCommand, BracketRetry)
{
    struct Case {
        std::string_view source;
        std::optional<std::string_view> error;
    };
    // A source wrapped in brackets that fails as a whole is parsed again without them, so `[1 2]`
    // passes as `1 2`. In `[ (1 ]` the parenthesis is at column 3 of the file but at column 2 of
    // the inner text, and the latter is reported. `x [1]` does not begin with a bracket and gets
    // no second try.
    Case const cases[] = {
        { "[1 2]", std::nullopt },
        { " \t[x]\n", std::nullopt },
        { "[]", std::nullopt },
        { "]", "expected expression at 1:1" },
        { "[1 2", "expected expression at 1:1" },   // no closing bracket: the first error stands
        { "[ (1 ]", "expected `)` at 1:2" },      // positions count inside the brackets
        { "x [1]", "expected expression at 1:3" },
    };
    for (auto const& c : cases) {
        auto result = check_source_syntax(c.source);
        EXPECT_EQ(result.is_error(), c.error.has_value()) << c.source;
        // Both sides are tested so that a mismatch, already reported above, does not read an error
        // or an expectation that is not there.
        if (result.is_error() && c.error) {
            EXPECT_EQ(result.error().text(), *c.error) << c.source;
        }
    }
}

}
