// Stored upload files: their folders, names and descriptions, and their removal after the page.
#pragma once

#include "error.h"
#include "service/settings.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::service {

// A file being written. Until release() keeps it, dropping it closes and removes the file, so a
// failed or abandoned part leaves nothing behind.
class UploadFile {
public:
    UploadFile(int fd, std::string path, std::optional<std::string> handoff_path);
    UploadFile(UploadFile&& other) noexcept;
    UploadFile& operator=(UploadFile&& other) noexcept;
    UploadFile(UploadFile const&) = delete;
    UploadFile& operator=(UploadFile const&) = delete;
    ~UploadFile();

    Result<void> write(std::string_view bytes);
    // Closes the file and gives up its removal; the path is the caller's from now on.
    Result<std::string> release();
    std::string const& path() const { return m_path; }
    std::optional<std::string> const& handoff_path() const { return m_handoff_path; }

private:
    void discard();

    int m_fd = -1;
    std::string m_path;
    std::optional<std::string> m_handoff_path;
};

// A finished file part, as its upload map describes it.
struct UploadStorage {
    std::string path;
    std::string stored_as;  // "tempfile" or "destination"
    std::string content;    // the bytes as text, only for files that stayed in memory while read
    uint64_t size = 0;
    std::optional<std::string> handoff_path;
    std::string handoff_name;
    bool persisted = false;
    bool cleanup_after_render = false;
};

// The last "/" or "\" piece of the client's name, only [A-Za-z0-9._-] kept, "upload.tmp" when
// nothing is left; at most 200 bytes, from the end, so the stored name fits a directory entry.
std::string safe_upload_name(std::string_view client_name);

// In the configured temporary folder, else in this process's private spool folder.
Result<UploadFile> create_upload_temp_file(UploadSettings const&, std::string_view client_name);
// In the configured destination folder; the settings must name one.
Result<UploadFile> create_upload_destination_file(UploadSettings const&, std::string_view client_name);

Value upload_map(UploadStorage const&, std::string_view filename, std::optional<std::string> const& content_type);

// The tmp_path of every upload entry stored as "tempfile".
std::vector<std::string> upload_temp_paths(ValueMap const& files);
// Removes the paths, ignoring failures, unless temporary uploads are kept.
void cleanup_upload_temp_paths(std::span<std::string const> paths, bool keep_temp);

}
