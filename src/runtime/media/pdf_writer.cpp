// The PDF writer: items set as lines of 12-point Helvetica, pages, cross-reference table and
// trailer; and the plain text of each kind of item.
#include "runtime/media/pdf_internal.h"
#include "runtime/media/pdf_qpdf.h"

#include "runtime/names.h"
#include "value_items.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <limits>
#include <sys/random.h>
#include <zlib.h>

namespace tanvo::runtime::pdf {

namespace {

// ==== Text of items ====

// Deeper nesting is left out, and so is a list or table that holds itself.
constexpr int MAX_CONTENT_DEPTH = 1000;

// Appends one item's plain text to `out`, descending into lists, tables and cells. `path` holds
// the identities of the objects being rendered right now, outermost first, so an object met inside
// itself is skipped, while one that appears twice side by side is rendered both times.
struct ContentWalk {
    std::string& out;
    std::vector<void const*> path;

    void field_text(ObjectValue const& object, std::string_view name)
    {
        if (auto field = object.get_field(name))
            render_into(out, *field);
    }

    // The fallback is for a missing field only; a field that exists is rendered whatever it holds.
    void field_or(ObjectValue const& object, std::string_view name, std::string_view fallback)
    {
        if (auto field = object.get_field(name))
            render_into(out, *field);
        else
            out += fallback;
    }

    // Newlines go between items and not after the last, so items a and b with the prefix "- " give
    // "- a" and "- b" on two lines. The prefix is written once per item: a list nested as the
    // first item starts "- - x", and its second line has only its own "- ". A skipped item still
    // leaves its prefix.
    void list(ObjectValue const& object, std::string_view field, std::string_view prefix, int depth)
    {
        auto items = object.get_field(field);
        if (!items || !items->is(ValueKind::Array))
            return;
        bool first = true;
        for (Value const& item : items->array_items()) {
            if (!first)
                out += '\n';
            first = false;
            out += prefix;
            append(item, depth + 1);
        }
    }

    void append(Value const& value, int depth)
    {
        // Strings and other values that are not objects are written at any depth; the depth and
        // loop checks below apply to objects alone.
        if (!value.is(ValueKind::Object)) {
            if (value.is(ValueKind::String))
                out += value.text();
            else
                render_into(out, value);
            return;
        }
        // Bounds the recursion on the native stack: an object at depth 1000 is still rendered, one
        // at 1001 is not.
        if (depth > MAX_CONTENT_DEPTH)
            return;
        ObjectValue object = value.object();
        if (std::ranges::find(path, object.identity()) != path.end())
            return;
        std::string type = names::normalize(object.type_name());
        // Every branch below must run on to the pop at the end. An early return would leave this
        // object on the path, and its next appearance would be dropped as if it were a loop.
        path.push_back(object.identity());
        if (type == "pdf_text" || type == "pdftext" || type == "pdf_draw_text") {
            field_text(object, "text");
        } else if (type == "pdf_barcode" || type == "pdfbarcode") {
            field_text(object, "value");
        } else if (type == "pdf_image" || type == "pdfimage") {
            auto file = object.get_field("file");
            auto url = object.get_field("url");
            // The file wins when both are set; a file field that is void or null counts as
            // missing.
            if (file && !file->is_void_or_null()) {
                out += "[image ";
                render_into(out, *file);
                out += ']';
            } else if (url) {
                out += "[image ";
                render_into(out, *url);
                out += ']';
            } else {
                out += "[image]";
            }
        } else if (type == "pdf_list" || type == "pdflist") {
            list(object, "items", "- ", depth);
        } else if (type == "pdf_table" || type == "pdftable") {
            // Each entry of the table goes on a line of its own, without a prefix.
            list(object, "cells", "", depth);
        } else if (type == "pdf_table_cell") {
            if (auto content = object.get_field("content"))
                append(*content, depth + 1);
        } else if (type == "pdf_form_field") {
            // A field of type Text named city with the value Rome reads "[Text field city=Rome]".
            out += '[';
            field_or(object, "fieldType", "PDF");
            out += " field ";
            field_text(object, "name");
            out += '=';
            field_text(object, "value");
            out += ']';
        } else if (type == "pdf_inserted_page") {
            out += "[inserted PDF page ";
            field_or(object, "page", "1");
            out += ']';
        } else if (type == "pdf_drawing") {
            out += "[drawing ";
            field_text(object, "op");
            out += ']';
        } else {
            render_into(out, value);
        }
        path.pop_back();
    }
};

void append_content_text(std::string& out, Value const& value)
{
    // The walk starts with an empty path, so loops are looked for within one item and not across
    // items. The text is added to what `out` already holds.
    ContentWalk walk { out, {} };
    walk.append(value, 0);
}

// ==== Encoding ====

// Windows-1252 for U+0080..U+009F's slots; 0 where the code page has no character.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

// ASCII and U+00A0 to U+00FF have the same value in the code page. For the rest, the position in
// the table gives the byte: U+20AC is entry 0 and becomes 0x80, U+201C is entry 19 and becomes
// 0x93. A character found in neither place becomes a question mark.
char cp1252_byte(char32_t code_point)
{
    if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF))
        return char(code_point);
    for (size_t i = 0; i < std::size(CP1252_HIGH); ++i) {
        if (CP1252_HIGH[i] != 0 && CP1252_HIGH[i] == code_point)
            return char(0x80 + i);
    }
    return '?';
}

// The line in the font's WinAnsiEncoding, escaped for a literal string. A CR would be read
// back as a line end, so it is escaped too.
void append_literal_line(std::string& out, std::string_view line)
{
    for (size_t i = 0; i < line.size();) {
        unsigned char c = line[i];
        char byte;
        if (c < 0x80) {
            byte = char(c);
            ++i;
        } else {
            Utf8Char decoded = decode_utf8(line, i);
            i += decoded.length;
            // Each character gives exactly one byte, so a malformed sequence or a character
            // outside the code page shows as a question mark and the line goes on.
            byte = decoded.valid ? cp1252_byte(decoded.code_point) : '?';
        }
        switch (byte) {
        case '\\':
        // Unescaped parentheses or backslashes could end the string early or change its content.
        // LF needs no case because set_text has already split the text there.
        case '(':
        case ')':
            out += '\\';
            out += byte;
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += byte;
        }
    }
}

// Text strings of the information dictionary: ASCII as it is, anything else as UTF-16 with a
// byte-order mark, the form PDF readers take for Unicode (raw UTF-8 would read as
// PDFDocEncoding and come out garbled).
void append_literal_bytes(std::string& out, std::string_view text)
{
    std::string utf16;
    // High byte first, as the mark FE FF announces.
    auto unit = [&](char32_t u) {
        utf16 += char(u >> 8);
        utf16 += char(u & 0xFF);
    };
    if (!std::ranges::all_of(text, [](char c) { return uint8_t(c) < 0x80; })) {
        utf16 = "\xFE\xFF";
        for (size_t i = 0; i < text.size();) {
            Utf8Char decoded = decode_utf8(text, i);
            i += decoded.length;
            char32_t c = decoded.code_point;
            if (c >= 0x10000) {
                // U+1F600 less 0x10000 is 0xF600; its upper bits give D800 + 3D = D83D and its
                // lower ten bits DC00 + 200 = DE00.
                unit(0xD800 + ((c - 0x10000) >> 10));
                unit(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                unit(c);
            }
        }
        // From here both forms share the loop. `utf16` is declared outside the branch so that the
        // view stays valid.
        text = utf16;
    }
    out += '(';
    // Escaping runs over bytes and must come after the conversion, because half of a UTF-16 unit
    // can look like a delimiter: U+0128 is 01 28, and 28 is an opening parenthesis.
    for (char c : text) {
        switch (c) {
        case '\\':
        case '(':
        case ')':
            out += '\\';
            out += c;
            break;
        // A reader turns a bare CR or CR LF inside a literal string into LF, which would damage
        // text and UTF-16 units alike.
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    out += ')';
}

// Blanks, control bytes, bytes from 0x7F up, the PDF delimiters and "#" itself cannot stand in a
// name as they are.
bool regular_name_char(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7F)
        return false;
    return std::string_view("()<>[]{}/%#").find(char(c)) == std::string_view::npos;
}

// Other bytes are written as "#" and two hex digits, so the key "My Key" becomes /My#20Key.
void append_name(std::string& out, std::string_view name)
{
    out += '/';
    for (unsigned char c : name) {
        if (regular_name_char(c)) {
            out += char(c);
        } else {
            constexpr char HEX[] = "0123456789ABCDEF";
            out += '#';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
}

// The longest 64-bit value takes 20 characters with its sign, so the buffer cannot run out and the
// error code is not looked at.
void append_int(std::string& out, int64_t n)
{
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    out.append(buffer, end);
}

// Keyword names reach the document lower-cased; readers look for these keys by their case.
std::string info_key(std::string_view key)
{
    constexpr std::string_view CANONICAL[] = { "Title", "Author", "Subject", "Keywords", "Creator", "Producer" };
    // "title" and "TITLE" both come back as "Title"; a key that matches none of these is returned
    // as it was given.
    for (std::string_view canonical : CANONICAL) {
        if (names::normalized_eq(key, names::normalize(canonical)))
            return std::string(canonical);
    }
    return std::string(key);
}

// ==== Layout ====

constexpr double DEFAULT_WIDTH = 595, DEFAULT_HEIGHT = 842;
// The left edge, the distance between baselines and the lowest baseline a line may have. PDF
// counts y upwards from the bottom of the page.
constexpr int64_t LINE_X = 72, LINE_STEP = 14, BOTTOM = 24;
// Past the integers a PDF reader must take.
constexpr double COORDINATE_LIMIT = 2147483647.0;

// A missing, non-numeric or infinite entry gives the fallback, while a finite one out of range is
// clamped. The clamp also keeps the later casts to int64_t defined.
double size_element(ValueList const& items, size_t index, double fallback)
{
    if (index >= items.size())
        return fallback;
    auto number = as_decimal(items[index]);
    if (!number || !std::isfinite(*number))
        return fallback;
    return std::clamp(*number, -COORDINATE_LIMIT, COORDINATE_LIMIT);
}

// Width and height fall back separately: a size holding only 300 gives 300 by 842.
std::pair<double, double> page_size(ObjectValue const& doc)
{
    auto size = doc.get_field("size");
    if (!size || !size->is(ValueKind::Object))
        return { DEFAULT_WIDTH, DEFAULT_HEIGHT };
    auto values = size->object().get_field(COLLECTION_ITEMS_FIELD);
    if (!values || !values->is(ValueKind::Array))
        return { DEFAULT_WIDTH, DEFAULT_HEIGHT };
    return { size_element(values->array_items(), 0, DEFAULT_WIDTH), size_element(values->array_items(), 1, DEFAULT_HEIGHT) };
}

// /F1 is the name under which object 3 lists the font of object 2, so the three must change
// together. There is no newline at the end because line() starts with one.
constexpr std::string_view CONTENT_START = "BT\n/F1 12 Tf";

// The content streams of the pages: a line that would fall below the bottom starts a page.
class PageSetter {
public:
    // The first baseline is 72 below the top edge, but not under the bottom limit: height 842
    // gives 770, and height 80 gives 24 instead of 8.
    explicit PageSetter(double height) : m_top(std::max(height - 72, double(BOTTOM))) { start(); }

    void line(std::string_view text)
    {
        int64_t y = int64_t(m_y);
        // At height 842 the baselines run 770, 756 and so on down to 28, which is 54 lines; the
        // next would be at 14 and opens a new page.
        if (y < BOTTOM && m_lines_on_page > 0) {
            finish();
            start();
            y = int64_t(m_y);
        }
        std::string& out = m_pages.back();
        out += '\n';
        append_int(out, LINE_X);
        out += ' ';
        append_int(out, y);
        out += " Td\n(";
        append_literal_line(out, text);
        out += ") Tj\n";
        // Td moves relative to the start of the current line. Moving back by the same amounts
        // returns to the origin, which is why each line can give its position as absolute
        // coordinates.
        append_int(out, -LINE_X);
        out += ' ';
        append_int(out, -y);
        out += " Td";
        m_y -= LINE_STEP;
        ++m_lines_on_page;
    }

    // Can be called only on an expiring setter, since it closes the last page and moves the pages
    // out.
    std::vector<std::string> pages() &&
    {
        finish();
        return std::move(m_pages);
    }

private:
    // Also run by the constructor, so there is at least one page even when no line is ever set.
    void start()
    {
        m_pages.emplace_back(CONTENT_START);
        m_y = m_top;
        m_lines_on_page = 0;
    }
    // ET closes the BT of CONTENT_START, so a page must get it exactly once, before the next page
    // starts or the pages are handed out.
    void finish() { m_pages.back() += "\nET"; }

    double m_top;
    double m_y = 0;
    size_t m_lines_on_page = 0;
    std::vector<std::string> m_pages;
};

// Splits at LF and drops the CR of a CR LF pair. A blank line in the middle takes up a line, a
// newline at the end adds none, and empty text sets nothing at all.
void set_text(PageSetter& setter, std::string_view text)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        setter.line(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// ==== The file ====

class FileWriter {
public:
    // One slot more than there are objects, so that an object's number is its index. Each number
    // from 1 up must be begun once, or its table entry would keep offset 0.
    explicit FileWriter(size_t objects) : m_offsets(objects + 1, 0)
    {
        // The comment line holds bytes above 0x7F, which tells tools that the file is binary and
        // not text.
        m_out += "%PDF-1.5\n%\xBF\xF7\xA2\xFE\n";
    }

    // Records where the object starts before writing its header. The reference returned is the
    // whole output, so the caller appends the body and calls end() before beginning another
    // object.
    std::string& begin(size_t number)
    {
        m_offsets[number] = m_out.size();
        append_int(m_out, int64_t(number));
        m_out += " 0 obj\n";
        return m_out;
    }
    void end() { m_out += "\nendobj\n"; }

    Result<void> stream(size_t number, std::string_view data)
    {
        std::string compressed;
        uLongf bound = compressBound(uLong(data.size()));
        compressed.resize(bound);
        // `bound` goes in as the room available and comes out as the size used. Compression runs
        // before begin(), so a failure leaves no half-written object.
        int status = compress2(reinterpret_cast<Bytef*>(compressed.data()), &bound,
            reinterpret_cast<Bytef const*>(data.data()), uLong(data.size()), 9);
        if (status != Z_OK)
            return TanvoError(fmt::format("pdf content encode failed: zlib error {}", status));
        compressed.resize(bound);
        // Compression must save more than 19 bytes to be used: 100 bytes packed into 80 are stored
        // compressed, packed into 81 they are stored plain.
        bool smaller = compressed.size() + 19 < data.size();
        std::string_view body = smaller ? std::string_view(compressed) : data;
        std::string& out = begin(number);
        out += "<< /Length ";
        // /Length counts the body alone, without the newline before endstream.
        append_int(out, int64_t(body.size()));
        if (smaller)
            out += " /Filter /FlateDecode";
        out += " >>\nstream\n";
        out += body;
        out += "\nendstream";
        end();
        return {};
    }

    std::string finish(size_t info, size_t root) &&
    {
        // The offset startxref must point at, taken before the table is written. Offsets count
        // from the first byte of the file, so nothing may be put in front of `m_out` later.
        size_t xref = m_out.size();
        m_out += "xref\n0 ";
        append_int(m_out, int64_t(m_offsets.size()));
        m_out += "\n0000000000 65535 f \n";
        // Readers find an entry by its position, so each must be exactly 20 bytes: ten digits, a
        // blank, five digits, a blank, "n", a blank and the newline.
        for (size_t i = 1; i < m_offsets.size(); ++i)
            m_out += fmt::format("{:010d} 00000 n \n", m_offsets[i]);
        m_out += "trailer\n<< /Size ";
        append_int(m_out, int64_t(m_offsets.size()));
        // Number 0 means there is no information object, and the key is left out.
        if (info) {
            m_out += " /Info ";
            append_int(m_out, int64_t(info));
            m_out += " 0 R";
        }
        m_out += " /Root ";
        append_int(m_out, int64_t(root));
        m_out += " 0 R >>\nstartxref\n";
        append_int(m_out, int64_t(xref));
        m_out += "\n%%EOF\n";
        return std::move(m_out);
    }

private:
    std::string m_out;
    std::vector<size_t> m_offsets;  // by object number; 0 is the free head
};

void append_ref(std::string& out, size_t number)
{
    append_int(out, int64_t(number));
    out += " 0 R";
}

std::vector<std::pair<std::string, std::string>> info_entries(ObjectValue const& doc)
{
    std::vector<std::pair<std::string, std::string>> entries;
    auto headers = doc.get_field("headers");
    if (!headers || !headers->is(ValueKind::Map))
        return entries;
    std::map<std::string, std::string> sorted;
    // Keys are made canonical first, so "title" and "Title" share one entry and the later header
    // wins. The sorted map gives the same order of keys for the same headers.
    for (auto const& [key, value] : headers->map_entries())
        sorted.insert_or_assign(info_key(key), render(value));
    entries.assign(sorted.begin(), sorted.end());
    return entries;
}

std::vector<std::string> lay_out(ObjectValue const& doc, double height)
{
    PageSetter setter(height);
    if (auto items = doc.get_field("items"); items && items->is(ValueKind::Array)) {
        std::string text;
        for (Value const& item : items->array_items()) {
            // Strings skip the walk and need no copy. Each item starts on a new line, since
            // set_text never continues the line before.
            if (item.is(ValueKind::String)) {
                set_text(setter, item.text());
                continue;
            }
            text.clear();
            append_content_text(text, item);
            set_text(setter, text);
        }
    }
    return std::move(setter).pages();
}

// Pages carry no size or resources of their own and inherit both from this root. It must stay
// object 1, which page_object() names as the parent.
void page_tree_root(FileWriter& file, std::vector<size_t> const& page_numbers, double width, double height)
{
    std::string& root = file.begin(1);
    root += "<< /Type /Pages /Kids [";
    for (size_t number : page_numbers) {
        root += ' ';
        append_ref(root, number);
    }
    root += " ] /Count ";
    append_int(root, int64_t(page_numbers.size()));
    root += " /Resources 3 0 R /MediaBox [ 0 0 ";
    // The box is written in whole units, cut towards zero: 595.9 becomes 595.
    append_int(root, int64_t(width));
    root += ' ';
    append_int(root, int64_t(height));
    root += " ] >>";
    file.end();
}

void page_object(FileWriter& file, size_t number, size_t contents)
{
    std::string& out = file.begin(number);
    out += "<< /Type /Page /Parent 1 0 R /Contents ";
    append_ref(out, contents);
    out += " >>";
    file.end();
}

// Keys are written as names and values as literal strings, each with its own escaping.
void info_object(FileWriter& file, size_t number, std::vector<std::pair<std::string, std::string>> const& info)
{
    std::string& out = file.begin(number);
    out += "<<";
    for (auto const& [key, value] : info) {
        out += ' ';
        append_name(out, key);
        out += ' ';
        append_literal_bytes(out, value);
    }
    out += " >>";
    file.end();
}

// Objects 1 to 6 (7 for the information) are the first page's; each further page adds its
// content stream and its page object after them.
Result<std::string> write_file(std::vector<std::string> const& pages, double width, double height,
    std::vector<std::pair<std::string, std::string>> const& info)
{
    size_t info_number = info.empty() ? 0 : 7;
    // The first number free for further pages, after the fixed objects and the information object
    // if there is one.
    size_t first_extra = info.empty() ? 7 : 8;
    std::vector<size_t> page_numbers { 5 };
    // With information, page 2 gets content 8 and page object 9, page 3 gets 10 and 11. Without it
    // they are 7 and 8, then 9 and 10.
    for (size_t i = 1; i < pages.size(); ++i)
        page_numbers.push_back(first_extra + 2 * (i - 1) + 1);

    // Two pages without information make 7 - 1 + 2 = 8 objects.
    FileWriter file(first_extra - 1 + 2 * (pages.size() - 1));
    page_tree_root(file, page_numbers, width, height);
    file.begin(2) += "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    file.end();
    file.begin(3) += "<< /Font << /F1 2 0 R >> >>";
    file.end();
    // Relies on there being at least one page, which PageSetter provides.
    TRY(file.stream(4, pages[0]));
    page_object(file, 5, 4);
    file.begin(6) += "<< /Type /Catalog /Pages 1 0 R >>";
    file.end();
    if (info_number)
        info_object(file, info_number, info);
    for (size_t i = 1; i < pages.size(); ++i) {
        // The content stream's number is one below its page object's, as laid out above.
        TRY(file.stream(page_numbers[i] - 1, pages[i]));
        page_object(file, page_numbers[i], page_numbers[i] - 1);
    }
    return std::move(file).finish(info_number, 6);
}

// ==== Encryption ====

void allow_word(Encryption& settings, std::string_view word)
{
    // A word that matches nothing is ignored. "all" starts again from the defaults, where every
    // permission is true, and carries the two passwords over.
    std::string lower = names::normalize(trim_white_space(word));
    if (lower == "print")
        settings.print = true;
    else if (lower == "modify")
        settings.modify = true;
    else if (lower == "copy" || lower == "extract")
        settings.copy = true;
    else if (lower == "annotate" || lower == "annotations")
        settings.annotate = true;
    else if (lower == "fill" || lower == "fillin" || lower == "forms")
        settings.fill = true;
    else if (lower == "accessibility")
        settings.accessibility = true;
    else if (lower == "assemble")
        settings.assemble = true;
    else if (lower == "all")
        settings = Encryption { std::move(settings.user_password), std::move(settings.owner_password) };
}

// Given permissions allow only what they name: words (a list or a text split at commas and
// blanks), or the permission bits of the PDF standard as an integer.
void apply_permissions(Encryption& settings, Value const& permissions)
{
    // The defaults allow everything, so they are cleared before the named ones are added.
    settings.print = settings.modify = settings.copy = settings.annotate = settings.fill = settings.accessibility
        = settings.assemble = false;
    if (permissions.is_integer()) {
        // The value 20 is 4 + 16 and allows printing and copying. Negative numbers work as two's
        // complement, so -1 allows everything.
        i128 bits = as_integer(permissions).value_or(0);
        settings.print = bits & 4;
        settings.modify = bits & 8;
        settings.copy = bits & 16;
        settings.annotate = bits & 32;
        settings.fill = bits & 256;
        settings.accessibility = bits & 512;
        settings.assemble = bits & 1024;
        return;
    }
    if (permissions.is(ValueKind::Array)) {
        for (Value const& item : permissions.array_items())
            allow_word(settings, render(item));
        return;
    }
    std::string text = render(permissions);
    std::string_view rest = text;
    // "print, copy" splits into "print", an empty word and "copy"; the empty one matches nothing.
    while (!rest.empty()) {
        size_t end = rest.find_first_of(", ");
        allow_word(settings, rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

// A password that is not empty, given permissions or the mere presence of the strong field asks
// for encryption. With none of these the result is empty and the document stays plain.
std::optional<Encryption> encryption_of(ObjectValue const& doc)
{
    auto user = doc.get_field(ENCRYPT_USER_FIELD);
    auto owner = doc.get_field(ENCRYPT_OWNER_FIELD);
    auto permissions = doc.get_field(ENCRYPT_PERMISSIONS_FIELD);
    bool strong = doc.contains_field(ENCRYPT_STRONG_FIELD);
    Encryption settings;
    if (user)
        settings.user_password = render(*user);
    if (owner)
        settings.owner_password = render(*owner);
    if (settings.user_password.empty() && settings.owner_password.empty() && !permissions && !strong)
        return std::nullopt;
    // Without given permissions the defaults stand, and everything is allowed.
    if (permissions)
        apply_permissions(settings, *permissions);
    return settings;
}

// Without an owner password anyone could lift the permissions, so a random one stands in.
Result<void> ensure_owner_password(Encryption& settings)
{
    if (!settings.owner_password.empty())
        return {};
    unsigned char random[16];
    // A short read counts as a failure too, so the password is never made from bytes that were not
    // filled in.
    if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
        return TanvoError("pdf save failed: no random data for the owner password");
    // Two hex digits for each byte give a password of 32 characters.
    for (unsigned char c : random)
        settings.owner_password += fmt::format("{:02x}", c);
    return {};
}

}

// The text of a single item on its own, by the same walk that lays out pages.
std::string pdf_content_text(Value const& value)
{
    std::string out;
    append_content_text(out, value);
    return out;
}

Result<std::string> write_pdf_doc(ObjectValue const& doc)
{
    auto [width, height] = page_size(doc);
    // The whole plain file is built first, and the width and height used for the layout also go
    // into the page box.
    std::string written = TRY(write_file(lay_out(doc, height), width, height, info_entries(doc)));
    auto encryption = encryption_of(doc);
    // A plain document returns here, so libqpdf is needed only for encrypted ones.
    if (!encryption)
        return written;
    TRY(ensure_owner_password(*encryption));
    // The library parses the finished file and writes it anew, so what has been written above must
    // be a PDF it can read.
    auto encrypted = encrypt_pdf(written, *encryption);
    if (encrypted.is_error())
        return TanvoError(fmt::format("pdf save failed: {}", encrypted.error().message()));
    return encrypted.release_value();
}

}
