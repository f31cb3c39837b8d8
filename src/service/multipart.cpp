// The multipart/form-data reader.
#include "service/multipart.h"

#include "service/request_text.h"
#include "service/uploads.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <unistd.h>

namespace tanvo::service {

namespace {


// Carries a status-like number with the message: 400 for a malformed body, 403, 413, 415 and 431
// for uploads or headers that are refused.
TanvoError coded(i128 code, std::string message) { return TanvoError(std::move(message)).with_code(code); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Removes at most one line end, so "\r\n" alone becomes empty, while a "\r" without "\n" stays.
std::string_view without_line_end(std::string_view line)
{
    if (line.ends_with("\r\n"))
        line.remove_suffix(2);
    else if (line.ends_with('\n'))
        line.remove_suffix(1);
    return line;
}

// Valid UTF-8 is kept byte for byte; only other bytes go through the lossy conversion.
std::string text_of(std::string_view bytes) { return is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes); }

// Touches only A to Z, so the locale has no say and bytes of multi-byte characters stay as they
// are.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 0x20) : c; }

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lower_ascii(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return lower_ascii(x) == lower_ascii(y);
    });
}

// The client's name read as a path: the extension of its last component, lower-cased; empty
// when that component has no dot after its first character.
std::string extension_of(std::string_view client_name)
{
    std::string_view last;
    std::string_view rest = client_name;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        // Empty and "." components are passed over, so a trailing slash does not hide the name:
        // "a/b.TXT/" still gives "txt".
        if (!component.empty() && component != ".")
            last = component;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // Only the last dot counts, so "x.tar.GZ" gives "gz". ".profile" has its dot at 0 and gives
    // nothing, as does a name ending in a dot.
    size_t dot = last.rfind('.');
    if (last == ".." || dot == std::string_view::npos || dot == 0)
        return {};
    return lowered(last.substr(dot + 1));
}

// Leading dots of an entry are ignored, so ".PNG" and "png" mean the same. A name without an
// extension matches only an entry that is empty once its dots are gone.
bool extension_allowed(std::vector<std::string> const& allowed, std::string_view client_name)
{
    std::string extension = extension_of(client_name);
    return std::any_of(allowed.begin(), allowed.end(), [&](std::string const& entry) {
        std::string_view wanted = entry;
        while (wanted.starts_with('.'))
            wanted.remove_prefix(1);
        return lowered(wanted) == extension;
    });
}

// The header's value is compared whole, parameters included: "text/plain; charset=utf-8" does not
// match the entry "text/plain".
bool type_allowed(std::vector<std::string> const& allowed, std::string_view content_type)
{
    return std::any_of(allowed.begin(), allowed.end(),
        [&](std::string const& entry) { return equal_ignoring_ascii_case(entry, content_type); });
}

TanvoError file_refused(i128 code, std::string_view client_name, std::string_view what)
{
    return coded(code, fmt::format("uploaded file `{}` {}", client_name, what));
}

std::string last_component(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}

// ==== File parts ====

// Collects a file in memory until it reaches the spool threshold, then on disk; a destination
// file goes to disk from its first byte.
class MultipartReader::FilePart {
public:
    // Only a reference to the settings is kept, so they must outlive the part; the name is copied.
    FilePart(UploadSettings const& settings, std::string_view client_name)
        : m_settings(settings)
        , m_client_name(client_name)
    {
    }

    // Must run before the first write. It settles where the bytes go: the destination, a temp file
    // at once when the threshold is 0, or memory until the threshold is reached.
    Result<void> start()
    {
        if (m_settings.destination) {
            m_file = TRY(create_upload_destination_file(m_settings, m_client_name));
            m_stored_as = "destination";
            m_persisted = true;
            return {};
        }
        // Reached only without a destination, so a setup that demands one refuses the file before
        // any content is read.
        if (m_settings.destination_required)
            return coded(403, "TANVO_UPLOAD_DESTDIR is required for uploads");
        if (m_settings.spool_bytes == 0)
            m_file = TRY(create_upload_temp_file(m_settings, m_client_name));
        return {};
    }

    Result<void> write(std::string_view chunk)
    {
        if (chunk.empty())
            return {};
        uint64_t total = m_size;
        // A sum that wraps would look small and slip under the limit, so it is pinned to the
        // largest value instead.
        if (__builtin_add_overflow(total, uint64_t(chunk.size()), &total))
            total = UINT64_MAX;
        // Checked before the chunk is stored, so neither memory nor disk takes more than the
        // limit. A file of exactly the limit is accepted.
        if (total > m_settings.max_bytes)
            return file_refused(413, m_client_name, fmt::format("exceeds configured limit of {} bytes", m_settings.max_bytes));
        if (m_file) {
            // With a threshold of 10 and chunks of 6 and 4 bytes, the first stays in memory. The
            // second brings the total to 10, so a temp file is opened and receives the 6 held
            // bytes, then the 4 new ones. The order keeps the content intact.
            TRY(m_file->write(chunk));
        } else if (total >= m_settings.spool_bytes) {
            m_file = TRY(create_upload_temp_file(m_settings, m_client_name));
            TRY(m_file->write(m_memory));
            TRY(m_file->write(chunk));
            // Assigning a new string drops the held bytes, which are on disk by now and would
            // otherwise be written or kept twice.
            m_memory = std::string();
        } else {
            m_memory.append(chunk);
        }
        m_size = total;
        return {};
    }

    // Ends the part and gives every upload a path: a file still in memory is written to a temp
    // file here, and only such a file also carries its content as text. Call it once, after the
    // last write.
    Result<UploadStorage> finish()
    {
        UploadStorage storage;
        storage.size = m_size;
        storage.stored_as = m_stored_as;
        storage.persisted = m_persisted;
        if (!m_file) {
            auto file = TRY(create_upload_temp_file(m_settings, m_client_name));
            TRY(file.write(m_memory));
            storage.handoff_path = file.handoff_path();
            storage.path = TRY(file.release());
            storage.content = text_of(m_memory);
        } else {
            storage.handoff_path = m_file->handoff_path();
            storage.path = TRY(m_file->release());
        }
        // Only temp files are marked for removal after the page; destination files stay, and so do
        // temp files when the settings keep them.
        storage.cleanup_after_render = !m_persisted && m_stored_as == "tempfile" && !m_settings.keep_temp;
        storage.handoff_name = last_component(storage.path);
        return storage;
    }

private:
    UploadSettings const& m_settings;
    std::string m_client_name;
    std::string m_memory;
    std::optional<UploadFile> m_file;
    std::string m_stored_as = "tempfile";
    uint64_t m_size = 0;
    bool m_persisted = false;
};

// ==== Reading the body ====

MultipartReader::MultipartReader(ByteReader& source, std::string delimiter, UploadSettings const& settings)
    : m_source(source)
    , m_delimiter(std::move(delimiter))
    , m_needle("\n" + m_delimiter)
    , m_settings(settings)
{
}

// Appends up to `size` bytes and returns false once the source has ended. The buffer may move, so
// views from pending() are stale afterwards; offsets into pending() stay right, since dropping the
// consumed front does not change what is pending.
Result<bool> MultipartReader::fill(size_t size)
{
    if (m_end)
        return false;
    // Dropping the consumed front costs no more than was consumed, so reading stays linear.
    if (m_start > 0 && m_start >= m_buffer.size() - m_start) {
        // With 100 bytes buffered and 60 consumed, only 40 need to move, so the front goes; with
        // 30 consumed, moving 70 would cost more than was gained.
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    size_t used = m_buffer.size();
    m_buffer.resize(used + size);
    auto count = m_source.read(std::span<char>(m_buffer.data() + used, size));
    if (count.is_error()) {
        // The space added for the read is taken back, so no unread bytes ever appear as input.
        m_buffer.resize(used);
        return count.release_error();
    }
    m_buffer.resize(used + std::min(count.value(), size));
    if (count.value() == 0)
        m_end = true;
    return count.value() != 0;
}

// False means that the body ended first; the shorter rest remains pending and can still be
// examined.
Result<bool> MultipartReader::ensure(size_t count)
{
    while (pending().size() < count) {
        if (!TRY(fill()))
            return false;
    }
    return true;
}

// A line that is not complete yet, and may still turn out a delimiter line.
bool MultipartReader::delimiter_line_prefix(std::string_view partial) const
{
    // Up to the delimiter's length, the text must be the beginning of the delimiter. Past it, only
    // an optional "--", blanks and a final "\r" are possible.
    if (partial.size() <= m_delimiter.size())
        return std::string_view(m_delimiter).starts_with(partial);
    if (!partial.starts_with(m_delimiter))
        return false;
    std::string_view rest = partial.substr(m_delimiter.size());
    // A single dash may be the first half of the closing "--", cut off by the end of a read.
    if (rest == "-")
        return true;
    if (rest.starts_with("--"))
        rest.remove_prefix(2);
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    return rest.empty() || rest == "\r";
}

// Blanks after a delimiter decide nothing but that it is one: keeping one of them bounds the
// memory a line of endless blanks would take.
void MultipartReader::collapse_blanks(size_t line_length)
{
    std::string_view line = pending().substr(0, line_length);
    // For a delimiter "--b" followed by 50 blanks, `at` is 3 and `end` is 53, so 49 blanks are
    // erased and "--b " is left. After a closing "--" the count starts two bytes later.
    size_t at = std::min(line.size(), m_delimiter.size());
    if (line.substr(at).starts_with("--"))
        at += 2;
    size_t end = at;
    while (end < line.size() && is_blank(line[end]))
        ++end;
    if (end - at > 1)
        m_buffer.erase(m_start + at + 1, end - at - 1);
}

// Lines end after "\n"; the last one may end with the body. An unfinished line longer than
// `cap` that cannot be a delimiter line stops the read, so no line is held whole past it.
Result<MultipartReader::LineRead> MultipartReader::read_line(size_t cap, std::string_view& line)
{
    // Marks how much of the line was already searched for "\n", so a line that arrives in many
    // reads is not searched from its start each time.
    size_t searched = 0;
    while (true) {
        std::string_view rest = pending();
        if (searched < rest.size()) {
            auto const* hit = static_cast<char const*>(std::memchr(rest.data() + searched, '\n', rest.size() - searched));
            size_t stop = hit ? size_t(hit - rest.data()) + 1 : rest.size();
            m_examined += stop - searched;
            if (hit) {
                // The line is a view into the buffer and must be used before the next read. A
                // complete line may be longer than `cap`, which limits unfinished ones, so callers
                // with a strict limit check the length themselves.
                line = rest.substr(0, stop);
                consume(stop);
                return LineRead::Line;
            }
            searched = rest.size();
        }
        // "\r" may still become an empty line.
        if (rest.size() > cap && rest != "\r") {
            if (!delimiter_line_prefix(rest))
                return LineRead::Overlong;
            collapse_blanks(rest.size());
            // The pending text has just become shorter, so the old mark would lie past its end and
            // a line break in the next bytes would be missed.
            searched = pending().size();
        }
        if (!TRY(fill())) {
            rest = pending();
            if (rest.empty())
                return LineRead::End;
            line = rest;
            consume(rest.size());
            return LineRead::Line;
        }
    }
}

// Judges a whole line: with the delimiter "--b", both "--b" and "--b \r\n" are a delimiter line,
// "--b--" is the final one, and "--bx" is neither.
MultipartReader::Delimiter MultipartReader::classify_line(std::string_view line) const
{
    line = without_line_end(line);
    while (!line.empty() && is_blank(line.back()))
        line.remove_suffix(1);
    if (!line.starts_with(m_delimiter))
        return Delimiter::None;
    line.remove_prefix(m_delimiter.size());
    if (line.empty())
        return Delimiter::Line;
    return line == "--" ? Delimiter::Final : Delimiter::None;
}

// What follows a delimiter found in content, at offset `at`: "--" ends the form; blanks and a
// line break make a delimiter line; anything else, or the end of the body, makes it content.
Result<MultipartReader::Tail> MultipartReader::classify_tail(size_t at)
{
    // Tested first, and nothing after the two dashes is looked at. If fewer than two bytes remain,
    // the loop below still handles a lone line break.
    if (TRY(ensure(at + 2)) && pending().substr(at, 2) == "--") {
        m_examined += 2;
        return Tail { Delimiter::Final, at + 2 };
    }
    // Works with offsets and takes pending() afresh each time, because each ensure may move the
    // buffer. The returned end lies just past the line break, where the next part's headers start.
    for (size_t p = at;; ++p) {
        if (!TRY(ensure(p + 1)))
            return Tail { Delimiter::None, 0 };
        char c = pending()[p];
        ++m_examined;
        if (is_blank(c))
            continue;
        if (c == '\n')
            return Tail { Delimiter::Line, p + 1 };
        if (c == '\r' && TRY(ensure(p + 2)) && pending()[p + 1] == '\n') {
            ++m_examined;
            return Tail { Delimiter::Line, p + 2 };
        }
        return Tail { Delimiter::None, 0 };
    }
}

// Returns the header lines with their line ends but without the empty line that closes them; a
// part without headers gives an empty block.
Result<std::string> MultipartReader::read_header_block()
{
    uint64_t limit = m_settings.max_header_bytes;
    std::string block;
    while (true) {
        std::string_view line;
        // The cap is the room left. The subtraction cannot wrap, because the block never grows
        // past the limit.
        auto read = TRY(read_line(size_t(std::min<uint64_t>(limit - block.size(), SIZE_MAX)), line));
        // A delimiter here means that the part ended before its empty line, so its headers cannot
        // be told from content.
        if (read == LineRead::End || (read == LineRead::Line && classify_line(line) != Delimiter::None))
            return coded(400, "multipart part is missing header terminator");
        if (read == LineRead::Line && without_line_end(line).empty())
            return block;
        // The second test catches a complete line that arrived in one piece and so was never held
        // to the cap.
        if (read == LineRead::Overlong || block.size() + line.size() > limit)
            return coded(431, "multipart part headers exceed configured limit");
        block.append(line);
    }
}

// The content ends at the first delimiter at its very start or after a line break, which
// belongs to the delimiter. The window is searched once; only the last delimiter's length of
// it is looked at again after the next read.
template<typename Write>
Result<bool> MultipartReader::stream_content(Write&& write)
{
    // These last bytes are never written yet: they could be the start of a line break and
    // delimiter cut off by the end of a read. For a 20-byte delimiter, 26 bytes stay back.
    size_t const held_back = m_delimiter.size() + 6;
    size_t const min_window = 4 * m_needle.size() + 256;
    TRY(ensure(m_delimiter.size() + 2));
    // A part with empty content may have its delimiter directly after the headers, with no line
    // break in front for the search below to find. The writer is then not called at all.
    if (pending().starts_with(m_delimiter)) {
        m_examined += m_delimiter.size();
        Tail tail = TRY(classify_tail(m_delimiter.size()));
        if (tail.kind != Delimiter::None) {
            consume(tail.end);
            return tail.kind == Delimiter::Final;
        }
    }
    size_t scan = 0;
    while (true) {
        std::string_view rest = pending();
        while (scan < rest.size()) {
            size_t at = rest.find(m_needle, scan);
            if (at == std::string_view::npos) {
                m_examined += rest.size() - scan;
                // The needle is one byte longer than the delimiter, so any start before this point
                // would have fitted and been found. Only later starts can be completed by the next
                // read.
                if (rest.size() >= m_delimiter.size())
                    scan = std::max(scan, rest.size() - m_delimiter.size());
                break;
            }
            m_examined += at + m_needle.size() - scan;
            // In "abc\r\n--b" the needle is found at 4 and the content ends at 3, since the "\r"
            // belongs to the line break. With a bare "\n" it ends at the needle itself.
            size_t content_end = at > 0 && rest[at - 1] == '\r' ? at - 1 : at;
            Tail tail = TRY(classify_tail(at + m_needle.size()));
            if (tail.kind != Delimiter::None) {
                // The view is taken again because looking at the tail may have refilled the
                // buffer; the offset still holds.
                TRY(write(pending().substr(0, content_end)));
                consume(tail.end);
                return tail.kind == Delimiter::Final;
            }
            rest = pending();
            // A false match is content, and the search goes on one byte further, so a real
            // delimiter just behind it is still found.
            scan = at + 1;
        }
        rest = pending();
        if (rest.size() > held_back) {
            // With 1000 bytes pending and a 20-byte delimiter, 974 are written and consumed, and
            // the search mark moves from 980 to 6, the same byte as before.
            size_t out = rest.size() - held_back;
            TRY(write(rest.substr(0, out)));
            consume(out);
            scan -= std::min(scan, out);
        }
        // The source ended without a delimiter, so the content may be cut short and the whole form
        // is refused.
        if (!TRY(fill(m_content_read)))
            return coded(400, "multipart body is missing final boundary");
        // Doubling keeps small forms on small reads while large files soon reach the full size.
        // The value is a member, so later parts continue from it.
        m_content_read = std::min(m_content_read * 2, CONTENT_READ_SIZE);
        // Small reads would each make the delimiter's length be looked at again: gather a
        // window several times that length first. The end of the body is seen by the next fill.
        while (pending().size() - scan < min_window && TRY(fill(m_content_read))) { }
    }
}

// Reads one part, headers and content, and returns true when the delimiter after it was the final
// one. A part with a filename parameter is a file, even if that name is empty; any other is a
// field.
Result<bool> MultipartReader::read_part(MultipartForm& form, uint64_t& file_parts)
{
    std::string block = TRY(read_header_block());
    TextMap headers = parse_headers(block);
    std::string_view disposition;
    if (auto header = headers.find("content-disposition"); header != headers.end())
        disposition = header->second;
    auto name = disposition_param(disposition, "name");
    auto filename = disposition_param(disposition, "filename");

    if (!filename) {
        std::string value;
        // The content is read even for a part without a name, because the next part begins only
        // after it.
        bool final = TRY(stream_content([&](std::string_view chunk) -> Result<void> {
            value.append(chunk);
            return {};
        }));
        // A repeated field name replaces the earlier value, so the last one wins.
        if (name)
            form.fields.insert_or_assign(std::move(*name), Value::string(text_of(value)));
        return final;
    }

    // Counted before anything is stored, and nameless file parts count too: with a limit of 2, the
    // third file part ends the read.
    if (++file_parts > m_settings.max_files)
        return coded(413, fmt::format("multipart body has more than {} files", m_settings.max_files));
    std::optional<std::string> content_type;
    if (auto header = headers.find("content-type"); header != headers.end())
        content_type = header->second;
    // Both lists are checked before the part starts, so a refused file leaves nothing on disk. An
    // absent list allows everything, and a missing content type is compared as empty text.
    if (m_settings.allowed_extensions && !extension_allowed(*m_settings.allowed_extensions, *filename))
        return file_refused(415, *filename, "has a blocked extension");
    if (m_settings.allowed_types && !type_allowed(*m_settings.allowed_types, content_type.value_or("")))
        return file_refused(415, *filename, "has a blocked content type");

    FilePart part(m_settings, *filename);
    TRY(part.start());
    bool final = TRY(stream_content([&](std::string_view chunk) { return part.write(chunk); }));
    UploadStorage storage = TRY(part.finish());
    // A file that no entry keeps would be missed by the clean-up after the page.
    if (!name) {
        ::unlink(storage.path.c_str());
        return final;
    }
    // A second file under the same name replaces the first, which is deleted and struck from the
    // created list, or it would stay on disk with no entry pointing to it. The old path is used
    // for both before it is overwritten.
    if (auto earlier = m_stored.find(*name); earlier != m_stored.end()) {
        ::unlink(earlier->second.c_str());
        std::erase(form.created, earlier->second);
        earlier->second = storage.path;
    } else {
        m_stored.emplace(*name, storage.path);
    }
    // This list is what read() deletes when a later part fails, so each stored file must enter it.
    form.created.push_back(storage.path);
    form.files.insert_or_assign(*name, upload_map(storage, *filename, content_type));
    return final;
}

Result<MultipartForm> MultipartReader::read()
{
    MultipartForm form;
    // The steps run inside a lambda so that every early return, from any depth, arrives at the one
    // clean-up below.
    auto outcome = [&]() -> Result<void> {
        std::string_view line;
        // A longer first line is a delimiter line only with blanks after it, which collapse.
        auto first = TRY(read_line(m_delimiter.size() + 4, line));
        Delimiter kind = first == LineRead::Line ? classify_line(line) : Delimiter::None;
        // The body must open with a delimiter line; text before it is not skipped.
        if (kind == Delimiter::None)
            return coded(400, "multipart body is missing initial boundary");
        // A form that opens with the final delimiter is valid and empty.
        if (kind == Delimiter::Final)
            return {};
        uint64_t file_parts = 0;
        while (!TRY(read_part(form, file_parts))) { }
        return {};
    }();
    if (outcome.is_error()) {
        // A failed read leaves no finished file behind, even if only the last part was bad.
        for (auto const& path : form.created)
            ::unlink(path.c_str());
        return outcome.release_error();
    }
    return form;
}

// ==== Header parameters ====

std::optional<std::string> disposition_param(std::string_view header, std::string_view name)
{
    // The first parameter with the name wins, compared without regard to ASCII case. Pieces
    // without an equals sign, such as the leading "form-data", are passed over.
    while (true) {
        size_t semicolon = header.find(';');
        std::string_view piece = trim_white_space(header.substr(0, semicolon));
        size_t equals = piece.find('=');
        if (equals != std::string_view::npos && equal_ignoring_ascii_case(piece.substr(0, equals), name)) {
            std::string_view value = piece.substr(equals + 1);
            // Quotes are stripped from both ends, so name="a" gives a. An empty pair gives an
            // empty string, which differs from the absent parameter's nullopt: read_part still
            // treats an empty filename as a file.
            while (value.starts_with('"'))
                value.remove_prefix(1);
            while (value.ends_with('"'))
                value.remove_suffix(1);
            return std::string(value);
        }
        if (semicolon == std::string_view::npos)
            return std::nullopt;
        header.remove_prefix(semicolon + 1);
    }
}

}
