/*
 * Opens a shared library by trying names in order, and looks up symbols in it.
 */
#include "runtime/library_loader.h"

#include <dlfcn.h>

namespace tanvo::runtime {

std::variant<void*, std::string> open_library(std::initializer_list<char const*> names)
{
    std::string failure = "no library name given";
    for (char const* name : names) {
        // RTLD_NOW makes unresolved functions fail here, so the next name gets its turn.
        if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))
            return handle;
        char const* message = ::dlerror();
        failure = message ? message : name;
    }
    return failure;
}

void* library_symbol(void* library, char const* name, std::string& missing)
{
    void* symbol = ::dlsym(library, name);
    // Keeps the first missing name, so a run of lookups can share one check.
    if (!symbol && missing.empty())
        missing = name;
    return symbol;
}

}
