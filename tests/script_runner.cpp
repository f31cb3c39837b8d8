// Runs one script test through the real tanvo program and compares what it prints.
//
//   x.rorar / x.lp   with x.out (exact stdout, exit 0) or x.err (stderr fragment, exit 1)
//   x.cases          blocks of one-liners:
//                      === name
//                      <source>
//                      --- out | --- err
//                      <expected>
//                      --- status N     (optional; instead of 0 for out, 1 for err)
//                    "--- fast paths only" before the expectation: a rule of the fast paths' own,
//                    which the tree walker (TANVO_FAST_PATHS=0) does not follow; skipped there
//                    "--- err any" instead of "--- err": each line is a fragment, one must match
//                    (a bound met before memory runs out, or the other way round, under limits)
//   x.rorar and x.cases may start with the line "// TZ=<zone>": their programs run in that zone.
//   x.cases whose first line is "// render" holds templates: each source is rendered as a page.
//   x.cases may start with lines of their own too, in any order:
//                      // limits          each program runs with 200 MB of address space (under
//                                         the sanitizers, whose shadow needs terabytes: no
//                                         allocation past 200 MB, and their out-of-memory report
//                                         counts as "out of memory", status 1) and 60 s of
//                                         processor time, so that a runaway ends
//                      // release only    not registered in the sanitizer build (CMake)
//   the cases of a file run in forks of one started tanvo (src/case_server.cpp), each in a
//   process of its own; under "// limits" each starts afresh.
//   in the source of a case, {{text*N}} stands for text written N times, for inputs too long
//   to write out.
//   x.cli            blocks of command lines, both streams compared exactly:
//                      === name
//                      tanvo <word> ...   ("tanvo" or "tanvo-fpm"; "" is an empty word)
//                      --- out
//                      <exact stdout>
//                      --- err
//                      <exact stderr>
//                      --- status N
//                    a missing section expects empty output or status 0.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Set by the "// limits" line of a file.
bool g_limited = false;

void apply_limits()
{
    if (!g_limited)
        return;
    if (!std::getenv("TANVO_TEST_NO_ADDRESS_LIMIT")) {
        rlimit memory { 200u << 20, 200u << 20 };
        setrlimit(RLIMIT_AS, &memory);
    } else {
        // The nearest the sanitizers come: one allocation past the limit fails as it would.
        char const* options = std::getenv("ASAN_OPTIONS");
        std::string limited = options ? std::string(options) + ":" : std::string();
        limited += "allocator_may_return_null=1:max_allocation_size_mb=200";
        setenv("ASAN_OPTIONS", limited.c_str(), 1);
    }
    rlimit cpu { 60, 60 };
    setrlimit(RLIMIT_CPU, &cpu);
}

// Writes out each {{text*N}}: the text before the last '*', N times.
std::string expand_repeats(std::string const& source)
{
    std::string out;
    size_t i = 0;
    while (true) {
        size_t open = source.find("{{", i);
        size_t close = open == std::string::npos ? open : source.find("}}", open + 2);
        size_t star = close == std::string::npos ? close : source.rfind('*', close);
        if (star == std::string::npos || star < open + 2) {
            out += source.substr(i);
            return out;
        }
        out += source.substr(i, open - i);
        std::string text = source.substr(open + 2, star - open - 2);
        for (unsigned long n = std::stoul(source.substr(star + 1, close - star - 1)); n > 0; --n)
            out += text;
        i = close + 2;
    }
}

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

fs::path const& out_path()
{
    static fs::path const path = fs::temp_directory_path() / ("tanvo-out-" + std::to_string(getpid()));
    return path;
}

fs::path const& err_path()
{
    static fs::path const path = fs::temp_directory_path() / ("tanvo-err-" + std::to_string(getpid()));
    return path;
}

Outcome collect(int status)
{
    Outcome outcome;
    outcome.out = read_file(out_path());
    outcome.err = read_file(err_path());
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The sanitizers' operator new reports a failed allocation and exits instead of throwing, so
    // there the program cannot turn it into its own error: under limits, that report stands for
    // the "out of memory" error a release build gives. Any other report still fails the case.
    if (g_limited && std::getenv("TANVO_TEST_NO_ADDRESS_LIMIT")
        && outcome.err.find("SUMMARY: AddressSanitizer: out-of-memory") != std::string::npos
        && outcome.err.find("ERROR: AddressSanitizer: allocator is out of memory") != std::string::npos) {
        outcome.status = 1;
        outcome.err += "\nout of memory (reported by the sanitizer)\n";
    }
    fs::remove(out_path());
    fs::remove(err_path());
    return outcome;
}

Outcome run(std::vector<std::string> const& argv, fs::path const& directory)
{
    // Named by this process's id, so before the fork.
    out_path();
    err_path();
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = std::fopen(out_path().c_str(), "w");
        FILE* err = std::fopen(err_path().c_str(), "w");
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (chdir(directory.c_str()) != 0)
            _exit(126);
        apply_limits();
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return collect(status);
}

// One tanvo started for a file of cases; each case runs in a fork of it (see src/case_server.cpp),
// in a process of its own as before, without paying for a start.
class CaseServer {
public:
    CaseServer(std::string const& tanvo, fs::path const& directory)
        : tanvo_(tanvo)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ends[1], 3);
            fcntl(3, F_SETFD, 0);
            setenv("TANVO_TEST_CASE_SERVER", "3", 1);
            if (chdir(directory.c_str()) != 0)
                _exit(126);
            apply_limits();
            execl(tanvo.c_str(), tanvo.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        socket_ = ends[0];
        replies_ = fdopen(dup(socket_), "r");
    }

    ~CaseServer()
    {
        if (socket_ >= 0)
            close(socket_);
        if (replies_)
            std::fclose(replies_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }

    // Status 125 with a note on stderr when the server is gone, which no case expects.
    Outcome run(std::vector<std::string> const& arguments, fs::path const& directory)
    {
        std::string request;
        for (auto const& word : { directory.string(), out_path().string(), err_path().string(), tanvo_ })
            request += word + '\0';
        for (auto const& word : arguments)
            request += word + '\0';
        request += '\0';
        int status = -1;
        // No SIGPIPE from a server that is gone: that case fails below, and the rest still run.
        if (socket_ >= 0 && replies_
            && send(socket_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
            if (std::fscanf(replies_, "%d", &status) != 1)
                status = -1;
        if (status == -1) {
            Outcome gone = collect(125 << 8);
            gone.err += "\nscript_runner: the case server ended\n";
            return gone;
        }
        return collect(status);
    }

private:
    std::string tanvo_;
    pid_t pid_ = -1;
    int socket_ = -1;
    FILE* replies_ = nullptr;
};

bool check(std::string const& name, Outcome const& got, std::string const& expected, bool expect_error,
    std::optional<int> status = std::nullopt, bool any_line = false)
{
    int expected_status = status.value_or(expect_error ? 1 : 0);
    bool ok = got.status == expected_status
        && (expect_error ? got.err.find(expected) != std::string::npos : got.out == expected);
    if (!ok && expect_error && any_line && got.status == expected_status) {
        std::istringstream fragments(expected);
        for (std::string fragment; !ok && std::getline(fragments, fragment);)
            ok = !fragment.empty() && got.err.find(fragment) != std::string::npos;
    }
    if (!ok) {
        std::cerr << "FAIL " << name << "\n--- expected " << (expect_error ? "stderr containing" : "stdout")
                  << " (status " << expected_status << ")\n" << expected << "\n--- got status " << got.status << ", stdout\n" << got.out
                  << "\n--- stderr\n" << got.err << "\n";
    }
    return ok;
}

std::string trim_final_newline(std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Whether the programs run with the fast paths and the compiled engine off.
bool walker_only()
{
    char const* setting = std::getenv("TANVO_FAST_PATHS");
    if (!setting)
        return false;
    std::string value = setting;
    for (char& c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return value == "0" || value == "off" || value == "false" || value == "no";
}

int run_cases(std::string const& tanvo, fs::path const& file, bool templates)
{
    std::istringstream in(read_file(file));
    std::string line;
    struct Case {
        std::string name, source, expected;
        bool error = false;
        bool in_expected = false;
        std::optional<int> status;
        bool any_line = false;
        bool fast_only = false;
    };
    std::vector<Case> cases;
    while (std::getline(in, line)) {
        if (line.rfind("=== ", 0) == 0) {
            cases.push_back({ line.substr(4), "", "", false, false, std::nullopt });
        } else if (!cases.empty() && line.rfind("--- status ", 0) == 0) {
            cases.back().status = std::stoi(line.substr(11));
        } else if (!cases.empty() && line == "--- fast paths only") {
            cases.back().fast_only = true;
        } else if (!cases.empty() && (line == "--- out" || line == "--- err" || line == "--- err any")) {
            cases.back().in_expected = true;
            cases.back().error = line != "--- out";
            cases.back().any_line = line == "--- err any";
        } else if (!cases.empty()) {
            auto& c = cases.back();
            (c.in_expected ? c.expected : c.source) += line + "\n";
        }
    }
    int failures = 0;
    fs::path source_path = fs::temp_directory_path()
        / ("tanvo-case-" + std::to_string(getpid()) + (templates ? ".lp" : ".rorar"));
    // Under limits, each case starts afresh: a fork inherits the server's address space, and the
    // bounds these files test are measured from a fresh start.
    std::optional<CaseServer> server;
    if (!g_limited)
        server.emplace(tanvo, file.parent_path());
    for (auto& c : cases) {
        if (c.fast_only && walker_only())
            continue;
        std::ofstream(source_path, std::ios::binary) << expand_repeats(c.source);
        std::vector<std::string> arguments { templates ? "render" : "run", source_path.string() };
        Outcome got = server ? server->run(arguments, file.parent_path())
                             : run(std::vector<std::string> { tanvo, arguments[0], arguments[1] }, file.parent_path());
        std::string expected = c.error ? trim_final_newline(c.expected) : c.expected;
        if (!check(c.name, got, expected, c.error, c.status, c.any_line))
            ++failures;
    }
    fs::remove(source_path);
    if (cases.empty()) {
        std::cerr << "no cases in " << file << "\n";
        return 1;
    }
    return failures == 0 ? 0 : 1;
}

// Splits a command line at blanks; a word in double quotes may hold blanks or be empty.
std::vector<std::string> split_words(std::string const& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            word = line.substr(i + 1, close - i - 1);
            i = close == std::string::npos ? line.size() : close + 1;
        } else {
            size_t end = line.find(' ', i);
            word = line.substr(i, end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        words.push_back(word);
    }
    return words;
}

int run_command_lines(std::string const& tanvo, fs::path const& file)
{
    struct Case {
        std::string name, command_line, out, err;
        int status = 0;
        std::string* section = nullptr;
    };
    std::vector<Case> cases;
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("=== ", 0) == 0) {
            cases.push_back({});
            cases.back().name = line.substr(4);
        } else if (cases.empty()) {
            continue;
        } else if (line.rfind("--- status ", 0) == 0) {
            cases.back().status = std::stoi(line.substr(11));
            cases.back().section = nullptr;
        } else if (line == "--- out" || line == "--- err") {
            cases.back().section = line == "--- out" ? &cases.back().out : &cases.back().err;
        } else if (cases.back().section) {
            *cases.back().section += line + "\n";
        } else if (cases.back().command_line.empty()) {
            cases.back().command_line = line;
        }
    }
    if (cases.empty()) {
        std::cerr << "no cases in " << file << "\n";
        return 1;
    }
    fs::path programs = fs::path(tanvo).parent_path();
    int failures = 0;
    for (auto const& c : cases) {
        auto argv = split_words(c.command_line);
        if (argv.empty() || (argv[0] != "tanvo" && argv[0] != "tanvo-fpm")) {
            std::cerr << "FAIL " << c.name << ": the command line must start with tanvo or tanvo-fpm\n";
            ++failures;
            continue;
        }
        argv[0] = (programs / argv[0]).string();
        Outcome got = run(argv, file.parent_path());
        if (got.out != c.out || got.err != c.err || got.status != c.status) {
            std::cerr << "FAIL " << c.name << "\n--- expected status " << c.status << ", stdout\n" << c.out
                      << "--- stderr\n" << c.err << "--- got status " << got.status << ", stdout\n" << got.out
                      << "--- stderr\n" << got.err;
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: script_runner <tanvo> <test file>\n";
        return 2;
    }
    std::string tanvo = fs::absolute(argv[1]).string();
    fs::path file = fs::absolute(argv[2]);
    // A first line "// TZ=<zone>" runs the file's programs in that local zone.
    std::istringstream lines(read_file(file));
    std::string line;
    bool render = false;
    while (std::getline(lines, line) && line.rfind("// ", 0) == 0) {
        if (line.rfind("// TZ=", 0) == 0)
            setenv("TZ", line.substr(6).c_str(), 1);
        render = render || line == "// render";
        g_limited = g_limited || line == "// limits";
    }
    if (file.extension() == ".cases")
        return run_cases(tanvo, file, render);
    if (file.extension() == ".cli")
        return run_command_lines(tanvo, file);

    fs::path stem = file;
    stem.replace_extension();
    std::string command = file.extension() == ".lp" ? "render" : "run";
    Outcome got = run({ tanvo, command, file.filename().string() }, file.parent_path());
    if (fs::exists(stem.string() + ".out"))
        return check(file.string(), got, read_file(stem.string() + ".out"), false) ? 0 : 1;
    std::string fragment = trim_final_newline(read_file(stem.string() + ".err"));
    return check(file.string(), got, fragment, true) ? 0 : 1;
}
