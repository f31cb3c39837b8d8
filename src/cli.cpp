// The tanvo command line: the commands and the exit rule.
#include "cli.h"

#include <cstdio>

namespace tanvo {

int run_cli(int, char**)
{
    std::puts("Tanvo 0.1");
    return 0;
}

}
