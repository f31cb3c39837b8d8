// A scratch directory for the template tests, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tanvo::templates::testing {

// Owns one uniquely named directory for its lifetime. Names given to its methods are relative to
// that directory, except a link's target.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        // mkdtemp needs the six trailing X characters and overwrites them in place, hence a
        // writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "tanvo-template-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        // Canonical, so that expected paths compare with what the engine resolves.
        m_path = std::filesystem::canonical(made ? made : pattern.c_str()).string();
    }
    ~ScratchDirectory()
    {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the directory while the other object still used it.
    ScratchDirectory(ScratchDirectory const&) = delete;
    ScratchDirectory& operator=(ScratchDirectory const&) = delete;

    std::string const& path() const { return m_path; }
    std::string at(std::string_view relative) const { return m_path + "/" + std::string(relative); }

    // Writes a file, making its directories.
    std::string write(std::string_view relative, std::string_view text) const
    {
        std::string file = at(relative);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        // Binary mode keeps the bytes exact, and the temporary stream closes at the end of the
        // statement, so the file is complete before its path is returned.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    std::string make_directory(std::string_view relative) const
    {
        std::string directory = at(relative);
        std::filesystem::create_directories(directory);
        return directory;
    }
    // The target is stored as given, so callers pass a full path; the link's parent directory must
    // already exist.
    void link(std::string const& target, std::string_view relative) const
    {
        std::filesystem::create_symlink(target, at(relative));
    }

private:
    std::string m_path;
};

}
