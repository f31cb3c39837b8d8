// The check and ast commands: parse a file without the cache and report or print the tree.
#include "parse_commands.h"

#include "cli.h"
#include "parser.h"
#include "value.h"

#include <cstdio>

namespace tanvo {

namespace {

// The sink given to ast::print_program. It writes by length, so the text needs no terminator; the
// context pointer is unused.
void write_stdout(void*, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}

Result<void> check_source_syntax(std::string_view source)
{
    auto first = parse(source);
    if (!first.is_error())
        return {};
    // The bracketed form is tried only after the whole text has failed to parse. If there are no
    // enclosing brackets, the error of that first attempt is the one reported.
    std::string_view rest = source;
    while (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    rest = trim_white_space(rest);
    // The size test stops a lone bracket from serving as both front and back.
    if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
        auto inner = parse(rest.substr(1, rest.size() - 2));
        if (inner.is_error())
            return inner.release_error();
        return {};
    }
    return first.release_error();
}

Result<void> check_file(std::string const& path)
{
    auto source = TRY(read_source_file(path));
    TRY(check_source_syntax(source));
    std::printf("%s: ok\n", path.c_str());
    return {};
}

Result<void> print_file_ast(std::string const& path)
{
    auto source = TRY(read_source_file(path));
    auto program = TRY(parse(source));
    ast::print_program(program, write_stdout, nullptr);
    std::fputc('\n', stdout);
    return {};
}

}
