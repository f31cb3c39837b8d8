// The multipart/form-data reader: fields into memory, files onto disk.
#pragma once

#include "error.h"
#include "service/byte_reader.h"
#include "service/settings.h"
#include "value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::service {

struct MultipartForm {
    ValueMap fields;
    ValueMap files;                    // field name to upload map
    std::vector<std::string> created;  // the stored files that an entry of `files` holds
};

// One request body. The body passes through a scan window of one read plus the delimiter's
// length: each byte is looked at about once, and a file above the spool threshold is written
// out as it arrives.
class MultipartReader {
public:
    // `delimiter` is "--" followed by the boundary.
    MultipartReader(ByteReader&, std::string delimiter, UploadSettings const&);

    // On failure no file that this reader stored is left.
    Result<MultipartForm> read();

    // Bytes the scans have looked at so far, for checking that the reader stays linear.
    uint64_t bytes_examined() const { return m_examined; }

private:
    static constexpr size_t READ_SIZE = 8192;
    static constexpr size_t CONTENT_READ_SIZE = 65536;
    enum class LineRead : uint8_t { Line, End, Overlong };
    enum class Delimiter : uint8_t { None, Line, Final };
    struct Tail {
        Delimiter kind;
        size_t end;  // offset after what the delimiter line takes
    };
    class FilePart;

    std::string_view pending() const { return std::string_view(m_buffer).substr(m_start); }
    void consume(size_t count) { m_start += count; }
    Result<bool> fill(size_t size = READ_SIZE);
    Result<bool> ensure(size_t count);
    Result<LineRead> read_line(size_t cap, std::string_view& line);
    bool delimiter_line_prefix(std::string_view partial) const;
    void collapse_blanks(size_t line_length);
    Delimiter classify_line(std::string_view line) const;
    Result<Tail> classify_tail(size_t at);
    Result<std::string> read_header_block();
    template<typename Write>
    Result<bool> stream_content(Write&& write);
    Result<bool> read_part(MultipartForm&, uint64_t& file_parts);

    ByteReader& m_source;
    std::string m_delimiter;
    std::string m_needle;  // a line break's "\n", then the delimiter
    UploadSettings const& m_settings;
    std::string m_buffer;
    size_t m_start = 0;
    bool m_end = false;
    uint64_t m_examined = 0;
    // Content is read in pieces that double up to CONTENT_READ_SIZE: a large file then costs
    // few reads, writes and copies, and a small form no larger buffer.
    size_t m_content_read = READ_SIZE;
    // The stored file of each upload entry, so that a later part of the same name can remove it.
    std::map<std::string, std::string, std::less<>> m_stored;
};

// The value of a Content-Disposition parameter, quotes stripped; nothing else is decoded.
std::optional<std::string> disposition_param(std::string_view header, std::string_view name);

}
