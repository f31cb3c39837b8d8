// The tanvo program.
#include "cli.h"
#include "heap_pages.h"

int main(int argc, char** argv)
{
    tanvo::enable_heap_huge_pages();
    return tanvo::run_cli(argc, argv);
}
