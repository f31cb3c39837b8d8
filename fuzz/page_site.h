// The document root of the server targets: one page (and any other files) beneath a fresh
// folder, removed at exit. The files never change, so every run sees the same site; uploads
// spool inside the folder, never beside other users' files.
#pragma once

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz_site {

struct PageSite {
    std::string folder;
    std::string root;

    PageSite(char const* name, std::initializer_list<std::pair<char const*, char const*>> files)
    {
        std::string pattern = std::string("/tmp/tanvo-fuzz-") + name + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        folder = pattern;
        root = folder + "/site";
        ::mkdir(root.c_str(), 0700);
        for (auto const& [file, text] : files)
            std::ofstream(root + "/" + file) << text;
        ::setenv("TANVO_UPLOAD_TMPDIR", (folder + "/spool").c_str(), 1);
    }
    ~PageSite()
    {
        std::string command = "rm -rf '" + folder + "'";
        (void)std::system(command.c_str());
    }
};

}
