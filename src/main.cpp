// The tanvo program.
#include "case_server.h"
#include "cli.h"
#include "heap_pages.h"

int main(int argc, char** argv)
{
    tanvo::enable_heap_huge_pages();
    if (auto served = tanvo::serve_test_cases()) {
        // The server itself ends here; a forked case goes on with its own arguments.
        if (served->empty())
            return 0;
        std::vector<char*> words;
        for (auto& word : *served)
            words.push_back(word.data());
        words.push_back(nullptr);
        return tanvo::run_cli(int(words.size() - 1), words.data());
    }
    return tanvo::run_cli(argc, argv);
}
