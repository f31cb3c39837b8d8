// The check and ast commands: parse a file without the cache and report or print the tree.
#include "parse_commands.h"

#include "lexer.h"
#include "parser.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tanvo {

namespace {

Result<std::string> required_path(std::span<std::string const> args, std::string_view command)
{
    if (args.empty())
        return TanvoError("`" + std::string(command) + "` requires a file path");
    return args.front();
}

Result<std::string> read_source_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return TanvoError::from_errno(errno);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = std::move(buffer).str();
    for (std::string_view rest = text; !rest.empty();) {
        auto c = decode_utf8(rest);
        if (c.length == 1 && static_cast<unsigned char>(rest[0]) >= 0x80)
            return TanvoError("stream did not contain valid UTF-8");
        rest.remove_prefix(c.length);
    }
    return text;
}

std::string_view trim_unicode_white_space(std::string_view text)
{
    while (!text.empty()) {
        auto c = decode_utf8(text);
        if (!is_unicode_white_space(c.code_point))
            break;
        text.remove_prefix(c.length);
    }
    // Walk back to the start of the last character before testing it.
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto c = decode_utf8(text.substr(start));
        if (start + c.length != text.size() || !is_unicode_white_space(c.code_point))
            break;
        text.remove_suffix(c.length);
    }
    return text;
}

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
    std::string_view rest = source;
    while (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    rest = trim_unicode_white_space(rest);
    if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
        auto inner = parse(rest.substr(1, rest.size() - 2));
        if (inner.is_error())
            return inner.release_error();
        return {};
    }
    return first.release_error();
}

Result<void> command_check(std::span<std::string const> args)
{
    auto path = TRY(required_path(args, "check"));
    auto source = TRY(read_source_file(path));
    TRY(check_source_syntax(source));
    std::printf("%s: ok\n", path.c_str());
    return {};
}

Result<void> command_ast(std::span<std::string const> args)
{
    auto path = TRY(required_path(args, "ast"));
    auto source = TRY(read_source_file(path));
    auto program = TRY(parse(source));
    ast::print_program(program, write_stdout, nullptr);
    std::fputc('\n', stdout);
    return {};
}

}
