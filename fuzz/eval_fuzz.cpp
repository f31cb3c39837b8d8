// Short programs through the evaluator as `tanvo eval` runs them, under a step bound and the
// sandbox of fuzz/script_sandbox.h; the memory bound is libFuzzer's (fuzz/eval.options).
// A program the tree walker finishes within the bound runs again in the compiled engine, and any
// difference in output, value, error text or position is a fault.
#include "allocation_guard.h"
#include "ast.h"
#include "parser.h"
#include "runtime/state.h"
#include "script_sandbox.h"
#include "value.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>  // memfd_create
#include <unistd.h>

namespace {

// Enough for any short program that ends; a loop that does not end stops here.
constexpr uint64_t STEP_BUDGET = 100000;

// Words of the built-ins whose answers change from one run to the next (clocks, entropy, process
// ids, thread scheduling, addresses behind identity hashes): a program naming one is not compared.
// Names fold case and ignore underscores, so the check does too.
constexpr std::string_view UNREPEATABLE[] = {
    "random", "uuid", "unique", "shuffle", "seed", "nonce", "salt", "crypt", "password", "token", "date", "time",
    "micro", "milli", "pid", "process", "temp", "thread", "pipe", "session", "sleep", "boundary", "identity",
    "hash", "address", "env", "host", "memory", "stats", "collect",
};

bool names_unrepeatable(std::string_view source)
{
    std::string folded;
    folded.reserve(source.size());
    for (char c : source) {
        if (c == '_')
            continue;
        folded += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    for (std::string_view word : UNREPEATABLE) {
        if (folded.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// What a run writes to standard output (`stdout`), caught in a file of memory of its own.
std::string captured_stdout(auto&& body)
{
    static int const capture = memfd_create("eval_fuzz_stdout", 0);
    static int const quiet = dup(STDOUT_FILENO);  // /dev/null, set up by the sandbox
    std::fflush(stdout);
    if (capture < 0 || ftruncate(capture, 0) != 0 || lseek(capture, 0, SEEK_SET) != 0 || dup2(capture, STDOUT_FILENO) < 0) {
        body();
        return {};
    }
    body();
    std::fflush(stdout);
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        ssize_t got = pread(capture, chunk, sizeof chunk, at);
        if (got <= 0)
            break;
        text.append(chunk, size_t(got));
        at += got;
    }
    dup2(quiet, STDOUT_FILENO);
    return text;
}

// Whether a `loop` or `while` body assigns a local: the fast paths' one rule of their own (a body
// that declares nothing runs in the enclosing frame, so a name it assigns outlives the loop)
// makes the two answers differ there by design.
bool loop_assigns_local(std::string_view source)
{
    auto program = tanvo::parse(source);
    if (program.is_error())
        return false;
    using namespace tanvo::ast;
    std::vector<Expr const*> pending;
    for (Expr const& statement : program.value())
        pending.push_back(&statement);
    std::vector<Expr const*> body;
    while (!pending.empty()) {
        Expr const* node = pending.back();
        pending.pop_back();
        if (auto const* associate = node->get_if<Associate>()) {
            auto const* call = associate->target->unwrapped().get_if<Call>();
            auto const* capture = associate->capture->unwrapped().get_if<Capture>();
            if (call && capture && (call->name == "loop" || call->name == "while")) {
                for (Expr const& statement : capture->body)
                    body.push_back(&statement);
                while (!body.empty()) {
                    Expr const* inner = body.back();
                    body.pop_back();
                    auto const* assign = inner->get_if<Assign>();
                    auto const* produce = inner->get_if<AssignProduce>();
                    Expr const* target = assign ? &assign->target->unwrapped() : produce ? &produce->target->unwrapped() : nullptr;
                    auto const* variable = target ? target->get_if<Variable>() : nullptr;
                    if (variable && variable->scope == VarScope::Local)
                        return true;
                    for_each_child(*inner, [&](Expr const& child) { body.push_back(&child); });
                }
            }
        }
        for_each_child(*node, [&](Expr const& child) { pending.push_back(&child); });
    }
    return false;
}

struct Outcome {
    std::string text;  // output, then the value or the error with its position
    bool finished = true;  // false when the step bound stopped it
};

Outcome run(std::string_view source, bool compiled)
{
    // Each run starts from an empty folder, so files one run left do not change the next.
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(fuzz_sandbox::folder(), ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    tanvo::Runtime runtime(fuzz_sandbox::modules());
    runtime.fast_paths = compiled;
    if (!compiled)
        runtime.step_budget = STEP_BUDGET;
    std::optional<tanvo::Result<tanvo::Value>> result;
    Outcome outcome;
    outcome.text = captured_stdout([&] { result.emplace(runtime.eval_source(source)); });
    outcome.text += "\n--- buffered\n" + runtime.out.buffer + "\n--- value\n";
    if (result->is_error()) {
        outcome.text += "error: " + result->error().text();
        outcome.finished = result->error().message() != "evaluation step budget exhausted";
    } else {
        // Rendering cannot fail but may outgrow its bound, as a statement's result may.
        auto rendered = tanvo::guarding_allocation([&]() -> tanvo::Result<std::string> { return tanvo::render(result->value()); });
        outcome.text += rendered.is_error() ? "error: " + rendered.error().text() : rendered.release_value();
    }
    return outcome;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Scripts print to standard output from a command-line state; keep the fuzzer's log readable.
    return fuzz_sandbox::enter() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view source(reinterpret_cast<char const*>(data), size);
    // Command-line words cannot hold a NUL.
    if (size > 1024 || source.find('\0') != std::string_view::npos)
        return 0;
    Outcome walker = run(source, false);
    if (!walker.finished || names_unrepeatable(source))
        return 0;
    // Walker, engine, walker: a program whose two walker runs differ depends on something this
    // check cannot hold still; one that differs only in the engine, twice over, is a fault.
    Outcome engine = run(source, true);
    if (engine.text == walker.text || run(source, false).text != walker.text)
        return 0;
    // The stack bound falls where each engine's frames fill the stack, not at one expression.
    constexpr std::string_view DEPTH = "expression nesting is too deep";
    if (walker.text.find(DEPTH) != std::string::npos || engine.text.find(DEPTH) != std::string::npos)
        return 0;
    if (run(source, true).text != engine.text || loop_assigns_local(source))
        return 0;
    std::fprintf(stderr, "the compiled engine differs from the tree walker\n--- walker\n%s\n--- engine\n%s\n",
        walker.text.c_str(), engine.text.c_str());
    std::abort();
}
