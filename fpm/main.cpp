// The tanvo-fpm program: the FastCGI responder alone.
#include "cli.h"
#include "heap_pages.h"

#include <string>
#include <vector>

namespace {

tanvo::Result<void> run_fpm(std::vector<std::string> const&)
{
    return tanvo::TanvoError("the FastCGI responder is not built yet");
}

}

int main(int argc, char** argv)
{
    tanvo::enable_heap_huge_pages();
    auto result = run_fpm({ argv + 1, argv + argc });
    if (result.is_error())
        return tanvo::exit_status_for(result.error(), "tanvo-fpm");
    return 0;
}
