// Folders and request bodies for the tests of the service readers.
#pragma once

#include "service/byte_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

namespace tanvo::service::testing_support {

// A mkdtemp folder that the test owns and that is removed with everything in it afterwards.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tanvo-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
        EXPECT_FALSE(m_path.empty());
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::string const& path() const { return m_path; }
    std::string operator/(std::string_view name) const { return m_path + "/" + std::string(name); }

private:
    std::string m_path;
};

// Every regular file below the folder, by full path.
inline std::set<std::string> files_below(std::string const& folder)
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

inline std::string field_part(std::string_view name, std::string_view value)
{
    return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value);
}

inline std::string file_part(std::string_view name, std::string_view filename, std::string_view content,
    std::string_view type = "application/octet-stream")
{
    std::string part = "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\""
        + std::string(filename) + "\"\r\n";
    if (!type.empty())
        part += "Content-Type: " + std::string(type) + "\r\n";
    return part + "\r\n" + std::string(content);
}

// Each part is its header lines, the empty line and its content.
inline std::string multipart_body(std::vector<std::string> const& parts, std::string_view boundary = "XyZ")
{
    std::string delimiter = "--" + std::string(boundary);
    std::string body = delimiter + "\r\n";
    for (size_t i = 0; i < parts.size(); ++i)
        body += parts[i] + "\r\n" + delimiter + (i + 1 == parts.size() ? "--\r\n" : "\r\n");
    if (parts.empty())
        body = delimiter + "--\r\n";
    return body;
}

// Hands out the body a few bytes at a time, as a slow peer would.
class TrickleReader final : public ByteReader {
public:
    TrickleReader(std::string_view bytes, size_t step) : m_rest(bytes), m_step(step) {}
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

// Yields its bytes, then fails as a broken connection would.
class FailingReader final : public ByteReader {
public:
    explicit FailingReader(std::string_view bytes) : m_rest(bytes) {}
    Result<size_t> read(std::span<char> buffer) override
    {
        if (m_rest.empty())
            return TanvoError("Connection reset by peer (os error 104)");
        size_t count = std::min(buffer.size(), m_rest.size());
        std::copy_n(m_rest.data(), count, buffer.data());
        m_rest.remove_prefix(count);
        return count;
    }

private:
    std::string_view m_rest;
};

}
