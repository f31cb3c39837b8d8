// Runs one script test through the real tanvo program and compares what it prints.
//
//   x.rorar / x.lp   with x.out (exact stdout, exit 0) or x.err (stderr fragment, exit 1)
//   x.cases          blocks of one-liners:
//                      === name
//                      <source>
//                      --- out | --- err
//                      <expected>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

Outcome run(std::vector<std::string> const& argv, fs::path const& directory)
{
    fs::path out_path = fs::temp_directory_path() / ("tanvo-out-" + std::to_string(getpid()));
    fs::path err_path = fs::temp_directory_path() / ("tanvo-err-" + std::to_string(getpid()));
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = std::fopen(out_path.c_str(), "w");
        FILE* err = std::fopen(err_path.c_str(), "w");
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (chdir(directory.c_str()) != 0)
            _exit(126);
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome outcome;
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fs::remove(out_path);
    fs::remove(err_path);
    return outcome;
}

bool check(std::string const& name, Outcome const& got, std::string const& expected, bool expect_error)
{
    bool ok = expect_error ? (got.status == 1 && got.err.find(expected) != std::string::npos)
                           : (got.status == 0 && got.out == expected);
    if (!ok) {
        std::cerr << "FAIL " << name << "\n--- expected " << (expect_error ? "stderr containing" : "stdout")
                  << "\n" << expected << "\n--- got status " << got.status << ", stdout\n" << got.out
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

int run_cases(std::string const& tanvo, fs::path const& file)
{
    std::istringstream in(read_file(file));
    std::string line;
    struct Case {
        std::string name, source, expected;
        bool error = false;
        bool in_expected = false;
    };
    std::vector<Case> cases;
    while (std::getline(in, line)) {
        if (line.rfind("=== ", 0) == 0) {
            cases.push_back({ line.substr(4), "", "", false, false });
        } else if (!cases.empty() && (line == "--- out" || line == "--- err")) {
            cases.back().in_expected = true;
            cases.back().error = line == "--- err";
        } else if (!cases.empty()) {
            auto& c = cases.back();
            (c.in_expected ? c.expected : c.source) += line + "\n";
        }
    }
    int failures = 0;
    fs::path source_path = fs::temp_directory_path() / ("tanvo-case-" + std::to_string(getpid()) + ".rorar");
    for (auto& c : cases) {
        std::ofstream(source_path, std::ios::binary) << c.source;
        Outcome got = run({ tanvo, "run", source_path.string() }, file.parent_path());
        std::string expected = c.error ? trim_final_newline(c.expected) : c.expected;
        if (!check(c.name, got, expected, c.error))
            ++failures;
    }
    fs::remove(source_path);
    if (cases.empty()) {
        std::cerr << "no cases in " << file << "\n";
        return 1;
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
    if (file.extension() == ".cases")
        return run_cases(tanvo, file);

    fs::path stem = file;
    stem.replace_extension();
    std::string command = file.extension() == ".lp" ? "render" : "run";
    Outcome got = run({ tanvo, command, file.filename().string() }, file.parent_path());
    if (fs::exists(stem.string() + ".out"))
        return check(file.string(), got, read_file(stem.string() + ".out"), false) ? 0 : 1;
    std::string fragment = trim_final_newline(read_file(stem.string() + ".err"));
    return check(file.string(), got, fragment, true) ? 0 : 1;
}
