// The tanvo-fpm program: the FastCGI responder alone.
#include <cstdio>

int main()
{
    std::fputs("tanvo-fpm: the FastCGI responder is not built yet\n", stderr);
    return 1;
}
