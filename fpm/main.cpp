// The tanvo-fpm program: the FastCGI responder alone, with the `fpm` command's options.
#include "cli.h"
#include "heap_pages.h"
#include "server_commands.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    tanvo::enable_heap_huge_pages();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto result = tanvo::run_fpm(arguments, tanvo::FPM_PROGRAM_HELP_TEXT);
    if (result.is_error())
        return tanvo::exit_status_for(result.error(), "tanvo-fpm");
    return 0;
}
