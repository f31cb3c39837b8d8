// Any body under a fixed boundary, read in pieces whose size the first byte picks, with small
// limits. Afterwards the upload folder holds exactly the files the result lists: none after a
// failure, none that no entry keeps.
#include "service/form_body.h"
#include "service/uploads.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <stdlib.h>

using namespace tanvo;
using namespace tanvo::service;

namespace {

class PieceReader final : public ByteReader {
public:
    PieceReader(std::string_view bytes, size_t step) : m_rest(bytes), m_step(step) {}
    // Hands over the smallest of the buffer's room, the bytes left and the step: with a large
    // enough buffer, a step of 3 over 7 bytes gives reads of 3, 3 and 1. Once the body is used up,
    // further calls return 0.
    Result<size_t> read(std::span<char> buffer) override
    {
        size_t count = std::min({ buffer.size(), m_rest.size(), m_step });
        std::copy_n(m_rest.data(), count, buffer.data());
        m_rest.remove_prefix(count);
        return count;
    }

private:
    std::string_view m_rest;
    size_t m_step;
};

struct Folder {
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tanvo-multipart-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        // mkdtemp writes the real name over the X's in pattern, so path can be taken only after
        // that call.
        path = pattern;
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// An error in opening or advancing the walk ends it without throwing, and the files found so far
// are returned.
std::set<std::string> stored_files(std::string const& folder)
{
    std::set<std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file())
            files.insert(it->path().string());
    }
    return files;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // One folder serves the whole process, so a run must not leave files behind for the next one's
    // comparison.
    static Folder folder;
    UploadSettings settings;
    settings.temp_folder = folder.path + "/spool";
    settings.max_bytes = 4096;
    settings.spool_bytes = 64;
    settings.max_files = 8;
    settings.max_header_bytes = 512;

    // A first byte of 0 gives pieces of 1 byte and 255 gives 256; a step of 0 would return nothing
    // while bytes remain.
    size_t step = size ? size_t(data[0]) + 1 : 8192;
    std::string_view body(reinterpret_cast<char const*>(data), size);
    if (size)
        body.remove_prefix(1);
    PieceReader reader(body, step);
    auto form = read_form_body("multipart/form-data; boundary=fuzz", reader, settings);

    std::set<std::string> listed;
    if (!form.is_error()) {
        for (auto const& [name, upload] : form.value().files) {
            Value const* path = upload.map_find("tmp_path");
            Value const* bytes = upload.map_find("size");
            Value const* content = upload.map_find("content");
            if (!path || !bytes || !content || !bytes->is_integer() || bytes->small_integer() > 4096
                || content->text().size() > 3 * 64)
                std::abort();
            listed.insert(path->text());
        }
        // Comparing sets alone would miss a path created twice: created a, a and listed a match as
        // sets, but their sizes are 2 and 1.
        if (std::set<std::string>(form.value().created.begin(), form.value().created.end()) != listed
            || form.value().created.size() != listed.size())
            std::abort();
    }
    // After a failed form listed is still empty, so a single leftover file aborts.
    auto on_disk = stored_files(folder.path);
    if (on_disk != listed)
        std::abort();
    for (auto const& path : on_disk)
        std::filesystem::remove(path);
    return 0;
}
