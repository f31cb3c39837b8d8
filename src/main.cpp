// The tanvo program.
#include "cli.h"

int main(int argc, char** argv)
{
    return tanvo::run_cli(argc, argv);
}
