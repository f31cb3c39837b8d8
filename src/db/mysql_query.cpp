// MySQL text queries, prepared statements, and the result sets they answer with.
#include "db/mysql.h"
#include "runtime/dates/date.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tanvo::db {

namespace {

// Status bit saying that another result follows this one, as after a call to a stored procedure or
// several statements in one query. Its replies must be read before the next command.
constexpr uint16_t SERVER_MORE_RESULTS_EXISTS = 0x0008;
constexpr uint16_t UNSIGNED_FLAG = 0x20;
constexpr char LOCAL_INFILE_MESSAGE[] = "MySQL LOCAL INFILE is not supported in Tanvo 0.1";

// What a row is taken to cost in memory beyond its payload: a map node and its key per cell.
constexpr size_t CELL_OVERHEAD = 96;

// 0xFE also introduces an eight-byte length, so a text row with a huge first cell can start with
// it. Such a row has at least nine bytes, which is why the size decides.
bool is_eof_packet(std::string_view payload) { return !payload.empty() && uint8_t(payload[0]) == 0xFE && payload.size() < 9; }
bool is_err_packet(std::string_view payload) { return !payload.empty() && uint8_t(payload[0]) == 0xFF; }

// Types whose cells are strings of bytes: with the binary character set they are kept as Bytes,
// since text decoding would replace what is not UTF-8.
bool is_byte_string_type(uint8_t type)
{
    return type == 15 || type == 16 || type >= 247;
}

Value string_cell(QueryColumn const& column, std::string_view bytes)
{
    if (column.charset == 63 && is_byte_string_type(column.column_type))
        return Value::bytes(std::string(bytes));
    return Value::string(utf8_lossy(bytes));
}

// Accepts one optional sign and then decimal digits only: "-42" gives -42 and "00042" gives 42,
// while "", "-" and "1.5" give nullopt and leave the caller to choose a fallback.
std::optional<Value> integer_from_cell(std::string_view text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    BigInt magnitude;
    // The largest 38-digit number is just below 10^38 and fits in 128 bits, whose limit is about
    // 3.4 * 10^38. With 39 digits it could overflow, so longer text goes through BigInt::parse.
    if (digits.size() <= 38) {
        u128 n = 0;
        for (char c : digits)
            n = n * 10 + unsigned(c - '0');
        magnitude = BigInt::from_u128(n);
    } else {
        // Dereferenced without a test because the text is known to be nothing but digits at this
        // point.
        magnitude = *BigInt::parse(digits);
    }
    return Value::integer(negative ? -magnitude : magnitude);
}

std::optional<double> double_from_cell(std::string_view text)
{
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "1.5x" is refused instead of read as 1.5. A number out
    // of range for a double fails too.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Text that does not parse as a number is kept as a string, so the cell still reaches the caller
// and the row does not fail.
Value decimal_or_text(std::string_view text)
{
    if (auto number = double_from_cell(text))
        return Value::decimal(*number);
    return Value::string(utf8_lossy(text));
}

// Turns a cell of a text row into a value by column type. binary_cell does the same for prepared
// statements, so a change to how a type is mapped usually concerns both.
Value text_cell(QueryColumn const& column, std::string_view text)
{
    switch (column.column_type) {
    case 1: case 2: case 3: case 8: case 9: case 13:
        if (auto number = integer_from_cell(text))
            return *number;
        return Value::string(utf8_lossy(text));
    case 0: case 4: case 5: case 246:
        return decimal_or_text(text);
    case 6:
        return Value::null();
    default:
        return string_cell(column, text);
    }
}

// The fraction that a text row shows: as many digits as the column's decimals.
void append_fraction(std::string& out, uint32_t micros, int digits)
{
    if (digits <= 0)
        return;
    // Padding to six digits keeps the leading zeros: 4500 microseconds with three digits give
    // ".004". Surplus digits are cut off, not rounded.
    auto six = fmt::format("{:06}", micros % 1'000'000);
    out += '.';
    out.append(six, 0, size_t(std::min(digits, 6)));
}

// The length byte says how many fields were sent: none, the date, the date and time, or those plus
// microseconds. Fields left out stay zero. With as_text the column type decides what is shown;
// otherwise the length does.
Result<Value> binary_date(QueryColumn const& column, Cursor& cursor, bool as_text)
{
    uint8_t length = TRY(cursor.read_u8());
    uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
    // Checked before any field is read, since the cursor could not be placed at the next cell
    // after an unknown layout.
    if (length != 0 && length != 4 && length != 7 && length != 11)
        return TanvoError(fmt::format("unsupported MySQL binary date length {}", length));
    if (length >= 4) {
        year = TRY(cursor.read_u16_le());
        month = TRY(cursor.read_u8());
        day = TRY(cursor.read_u8());
    }
    if (length >= 7) {
        hour = TRY(cursor.read_u8());
        minute = TRY(cursor.read_u8());
        second = TRY(cursor.read_u8());
    }
    if (length == 11)
        micros = TRY(cursor.read_u32_le());
    std::string text = fmt::format("{:04}-{:02}-{:02}", year, month, day);
    if (as_text) {
        // The server may shorten a midnight value to four bytes. As text it still shows its time,
        // such as "2024-05-01 00:00:00"; without as_text the same cell gives "2024-05-01".
        if (column.column_type != 10) {
            text += fmt::format(" {:02}:{:02}:{:02}", hour, minute, second);
            append_fraction(text, micros, column.decimals);
        }
        return Value::string(text);
    }
    if (length == 0)
        return Value::string("0000-00-00");
    if (length >= 7)
        text += fmt::format(" {:02}:{:02}:{:02}", hour, minute, second);
    if (length == 11)
        text += fmt::format(".{:06}", micros);
    return Value::string(text);
}

// Reads a signed duration, not a time of day, so the hours can exceed 23. As in binary_date, a
// length of 0 means that all fields are zero.
Result<Value> binary_time(QueryColumn const& column, Cursor& cursor, bool as_text)
{
    uint8_t length = TRY(cursor.read_u8());
    if (length != 0 && length != 8 && length != 12)
        return TanvoError(fmt::format("unsupported MySQL binary time length {}", length));
    bool negative = false;
    uint64_t days = 0, hour = 0, minute = 0, second = 0;
    uint32_t micros = 0;
    if (length >= 8) {
        negative = TRY(cursor.read_u8()) != 0;
        days = TRY(cursor.read_u32_le());
        hour = TRY(cursor.read_u8());
        minute = TRY(cursor.read_u8());
        second = TRY(cursor.read_u8());
    }
    if (length == 12)
        micros = TRY(cursor.read_u32_le());
    // Days are folded into the hours: 1 day and 2 hours print as 26. The days are held in 64 bits,
    // so multiplying even the largest 32-bit count by 24 cannot overflow.
    std::string text = length == 0 ? std::string("00:00:00")
                                   : fmt::format("{}{:02}:{:02}:{:02}", negative ? "-" : "", days * 24 + hour, minute, second);
    if (as_text)
        append_fraction(text, micros, column.decimals);
    else if (length == 12)
        text += fmt::format(".{:06}", micros);
    return Value::string(text);
}

// A binary FLOAT or DOUBLE as a text row writes it: fixed decimals when the column has them,
// else six significant digits for FLOAT, which is what the server's text rows show.
Value float_as_text(QueryColumn const& column, double value, bool single)
{
    // Decimals of 31 and above mean the column has no fixed scale.
    if (column.decimals < 31)
        return decimal_or_text(fmt::format("{:.{}f}", value, column.decimals));
    if (!single)
        return Value::decimal(value);
    char buffer[64];
    // Widening a FLOAT to double exposes its binary error: 0.1 turns into 0.10000000149. Six
    // digits bring back "0.1", which is then parsed as a double.
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return decimal_or_text(buffer);
}

// Reads exactly the bytes of one cell and leaves the cursor at the next. Cells carry no common
// length prefix, so one that is read with the wrong width would shift all that follow in the row.
Result<Value> binary_cell(QueryColumn const& column, Cursor& cursor, RowFormat format)
{
    bool is_unsigned = (column.flags & UNSIGNED_FLAG) != 0;
    bool as_text = format == RowFormat::BinaryAsText;
    switch (column.column_type) {
    case 1: {
        uint8_t b = TRY(cursor.read_u8());
        // The cast to the signed type of the same width has to come before the widening: byte 0xFF
        // is 255 when unsigned and -1 when signed. The wider integers below work the same way.
        return Value::small_integer(is_unsigned ? i128(b) : i128(int8_t(b)));
    }
    case 2: case 13: {
        uint16_t n = TRY(cursor.read_u16_le());
        return Value::small_integer(is_unsigned ? i128(n) : i128(int16_t(n)));
    }
    case 3: case 9: {
        uint32_t n = TRY(cursor.read_u32_le());
        return Value::small_integer(is_unsigned ? i128(n) : i128(int32_t(n)));
    }
    case 8: {
        uint64_t n = TRY(cursor.read_u64_le());
        return Value::small_integer(is_unsigned ? i128(n) : i128(int64_t(n)));
    }
    case 4: {
        uint32_t bits = TRY(cursor.read_u32_le());
        float f;
        // Copies the bit pattern, since a plain conversion would turn the integer's value into a
        // float.
        std::memcpy(&f, &bits, 4);
        return as_text ? float_as_text(column, double(f), true) : Value::decimal(double(f));
    }
    case 5: {
        uint64_t bits = TRY(cursor.read_u64_le());
        double d;
        std::memcpy(&d, &bits, 8);
        return as_text ? float_as_text(column, d, false) : Value::decimal(d);
    }
    case 6: return Value::null();
    case 0: case 246: return decimal_or_text(TRY(cursor.read_lenenc_bytes()));
    case 7: case 10: case 12: return binary_date(column, cursor, as_text);
    case 11: return binary_time(column, cursor, as_text);
    case 15: case 245: case 247: case 248: case 249: case 250: case 251: case 252: case 253: case 254: case 255:
        return string_cell(column, TRY(cursor.read_lenenc_bytes()));
    case 16:
        // This type is only accepted when the rows are to look like text rows. In the plain binary
        // format it falls through to the error below.
        if (as_text)
            return Value::bytes(std::string(TRY(cursor.read_lenenc_bytes())));
        [[fallthrough]];
    default:
        // An unknown type has an unknown width, so the cell cannot be skipped and the whole row
        // fails.
        return TanvoError(fmt::format("unsupported MySQL binary column type 0x{:02x}", column.column_type));
    }
}

// The fields are read strictly in wire order, and the ones not needed are still read to move the
// cursor past them. A packet cut short anywhere up to the decimals is an error.
Result<QueryColumn> parse_column_definition(std::string_view payload)
{
    Cursor cursor(payload);
    QueryColumn column;
    TRY(cursor.read_lenenc_bytes());
    column.schema = TRY(cursor.read_lenenc_string());
    column.table = TRY(cursor.read_lenenc_string());
    column.original_table = TRY(cursor.read_lenenc_string());
    column.name = TRY(cursor.read_lenenc_string());
    column.original_name = TRY(cursor.read_lenenc_string());
    // This is the length of the fixed-size block that follows. Its value is not used, but its byte
    // has to be consumed.
    TRY(cursor.read_lenenc_int());
    column.charset = TRY(cursor.read_u16_le());
    column.column_length = TRY(cursor.read_u32_le());
    column.column_type = TRY(cursor.read_u8());
    column.flags = TRY(cursor.read_u16_le());
    column.decimals = TRY(cursor.read_u8());
    return column;
}

Result<ValueMap> parse_row(std::vector<QueryColumn> const& columns, std::string_view payload, RowFormat format)
{
    ValueMap row;
    Cursor cursor(payload);
    if (format == RowFormat::Text) {
        if (payload.empty() && !columns.empty())
            return mysql_truncated_error();
        for (auto const& column : columns) {
            // NULL has to be recognised before the cell is read, because read_lenenc_int treats
            // 0xFB as an error. If the payload has already ended, the read below reports the
            // truncation.
            if (!cursor.at_end() && uint8_t(payload[cursor.position()]) == 0xFB) {
                TRY(cursor.skip(1));
                row.insert_or_assign(column.name, Value::null());
                continue;
            }
            // Cells are keyed by column name, so when two columns share a name the later one
            // replaces the earlier: selecting a.id and b.id leaves only the value of b.id.
            row.insert_or_assign(column.name, text_cell(column, TRY(cursor.read_lenenc_bytes())));
        }
        return row;
    }
    if (TRY(cursor.read_u8()) != 0x00)
        return TanvoError("malformed MySQL binary row packet");
    // One bit per column plus two reserved bits, rounded up to whole bytes: six columns need one
    // byte, seven need two.
    auto bitmap = TRY(cursor.read_view((columns.size() + 9) / 8));
    for (size_t i = 0; i < columns.size(); ++i) {
        // The first two bits are reserved, so column 6 is found at bit 8, the lowest bit of the
        // second byte. The bitmap for parameters in build_execute_payload has no such offset.
        size_t bit = i + 2;
        if (uint8_t(bitmap[bit / 8]) & (1u << (bit % 8))) {
            // A NULL cell takes up no bytes after the bitmap, so the cursor must stay where it is.
            row.insert_or_assign(columns[i].name, Value::null());
            continue;
        }
        row.insert_or_assign(columns[i].name, TRY(binary_cell(columns[i], cursor, format)));
    }
    return row;
}

// ==== Bind values ====

void append_lenenc_length(std::string& out, uint64_t n)
{
    if (n <= 250) {
        out.push_back(char(n));
        return;
    }
    int width = n <= 0xFFFF ? 2 : n <= 0xFFFFFF ? 3 : 8;
    out.push_back(char(width == 2 ? 0xFC : width == 3 ? 0xFD : 0xFE));
    for (int i = 0; i < width; ++i)
        out.push_back(char((n >> (8 * i)) & 0xFF));
}

void append_le(std::string& out, uint64_t n, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(char((n >> (8 * i)) & 0xFF));
}

Result<void> append_datetime(std::string& out, DateValue const& date)
{
    auto parts = runtime::date::date_parts(date);
    // The year is sent in two bytes, so a negative or very large one has to be refused before the
    // cast would change it.
    if (parts.year < 0 || parts.year > 9999)
        return TanvoError(fmt::format("MySQL DATETIME parameter year {} is outside 0 to 9999", parts.year));
    // Seven bytes follow: a two-byte year and five single-byte fields. No fraction of a second is
    // sent. The year 2024 goes out as E8 07.
    out.push_back(char(7));
    append_le(out, uint64_t(parts.year), 2);
    for (uint32_t field : { parts.month, parts.day, parts.hour, parts.minute, parts.second })
        out.push_back(char(field));
    return {};
}

}

// Lays out the command in the order the server expects: command byte, statement id, flags, an
// iteration count of 1, the NULL bitmap, a byte announcing types, all types, then all values. The
// number of values must equal parameter_count; execute_prepared checks that first, as this method
// only compares the count with zero.
Result<std::string> build_execute_payload(uint32_t statement_id, uint16_t parameter_count, std::span<Value const> values)
{
    std::string payload;
    payload.push_back(char(0x17));
    append_le(payload, statement_id, 4);
    payload.push_back(char(0x00));
    append_le(payload, 1, 4);
    if (parameter_count == 0)
        return payload;
    // Kept as an index, not a pointer, because appending the types may move the string's storage.
    size_t bitmap_at = payload.size();
    payload.append((values.size() + 7) / 8, '\0');
    payload.push_back(char(1));
    // The types of all parameters come before the first value, so the values are collected apart
    // and joined on at the end.
    std::string data;
    for (size_t i = 0; i < values.size(); ++i) {
        auto const& value = values[i];
        uint8_t type;
        switch (value.kind()) {
        case ValueKind::Void:
        case ValueKind::Null:
            type = 0x06;
            // A NULL is marked in the bitmap and gets a type but no bytes in data. The tenth
            // value, index 9, sets bit 1 of the second bitmap byte.
            payload[bitmap_at + i / 8] = char(payload[bitmap_at + i / 8] | (1 << (i % 8)));
            break;
        case ValueKind::Bool:
            type = 0x01;
            data.push_back(char(value.as_bool() ? 1 : 0));
            break;
        case ValueKind::SmallInteger:
        case ValueKind::Integer: {
            auto n = as_integer(value);
            // Integers are sent as signed 64-bit, with the unsigned flag left at zero below, so
            // 2^63 is refused where a cast would make it negative.
            if (!n || *n < INT64_MIN || *n > INT64_MAX)
                return TanvoError("MySQL prepared integer parameter is outside signed 64-bit range");
            type = 0x08;
            append_le(data, uint64_t(int64_t(*n)), 8);
            break;
        }
        case ValueKind::Decimal: {
            double d = value.decimal();
            // SQL has no infinity or NaN to store, so these are refused before anything is sent.
            if (!std::isfinite(d))
                return TanvoError("MySQL prepared decimal parameter must be finite");
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            type = 0x05;
            append_le(data, bits, 8);
            break;
        }
        case ValueKind::Bytes:
            type = 0xFC;
            append_lenenc_length(data, value.text().size());
            data += value.text();
            break;
        case ValueKind::Date:
            type = 0x0C;
            TRY(append_datetime(data, value.date()));
            break;
        // Every kind without a case of its own is sent as the text that render gives it.
        default: {
            type = 0xFD;
            auto text = render(value);
            append_lenenc_length(data, text.size());
            data += text;
            break;
        }
        }
        payload.push_back(char(type));
        payload.push_back(char(0x00));
    }
    return payload + data;
}

// ==== Commands ====

Result<void> MySqlClient::drop_further_results()
{
    for (;;) {
        auto packet = TRY(read_packet());
        auto const& p = packet.payload;
        if (p.empty())
            return TanvoError("empty MySQL query response");
        uint8_t first = uint8_t(p[0]);
        if (first == 0xFF) {
            m_at_boundary = true;
            return parse_err_packet(p);
        }
        if (first == 0xFB)
            return TanvoError(LOCAL_INFILE_MESSAGE);
        uint16_t status = 0;
        // Only the status matters in an OK packet. Anything else is the column count of a result
        // set, whose definitions and rows have to be read to find the next result.
        if (first == 0x00) {
            status = parse_ok_packet(p).status_flags;
        } else {
            // A result set: definitions up to their end marker, then rows up to theirs.
            for (int markers = 0; markers < 2;) {
                auto next = TRY(read_packet());
                if (is_err_packet(next.payload)) {
                    m_at_boundary = true;
                    return parse_err_packet(next.payload);
                }
                if (is_eof_packet(next.payload)) {
                    ++markers;
                    // The status is taken from the second marker, the one after the rows. A marker
                    // too short to hold it leaves the status at 0, which ends the loop.
                    if (markers == 2 && next.payload.size() >= 5)
                        status = uint16_t(uint8_t(next.payload[3]) | uint8_t(next.payload[4]) << 8);
                }
            }
        }
        if (!(status & SERVER_MORE_RESULTS_EXISTS))
            return {};
    }
}

Result<void> MySqlClient::finish_reply(uint16_t status_flags)
{
    // If draining fails, TRY returns here and the flag below is not set, unless an ERR packet had
    // already ended the reply.
    if (status_flags & SERVER_MORE_RESULTS_EXISTS)
        TRY(drop_further_results());
    m_at_boundary = true;
    return {};
}

// Decides by the first byte what a command was answered with. The packet is taken by value so that
// the view passed on to the result set reader stays valid while it runs.
Result<QueryResult> MySqlClient::classify_reply(MySqlPacket reply, RowFormat format, char const* empty_message)
{
    auto const& p = reply.payload;
    if (p.empty())
        return TanvoError(empty_message);
    switch (uint8_t(p[0])) {
    case 0x00: {
        auto result = parse_ok_packet(p);
        TRY(finish_reply(result.status_flags));
        return result;
    }
    // The server is asking for a file and waits for its content. None is sent, so the exchange is
    // unfinished and m_at_boundary stays false.
    case 0xFB: return TanvoError(LOCAL_INFILE_MESSAGE);
    case 0xFF:
        // An ERR packet ends the reply, so the connection stands between commands again even
        // though the query failed.
        m_at_boundary = true;
        return parse_err_packet(p);
    default: return read_result_set_with_row_parser(p, format);
    }
}

Result<QueryResult> MySqlClient::query(std::string_view statement)
{
    // Cleared before sending, so that any early return on a failed write or read leaves the flag
    // false. It becomes true only once the reply has been read to its end.
    m_at_boundary = false;
    std::string payload = "\x03";
    payload += statement;
    TRY(write_packet(0, payload));
    return classify_reply(TRY(read_packet()), RowFormat::Text, "empty MySQL query response");
}

// Runs prepare, execute and close for a single use; the statement is not kept. Every reply packet
// of one step has to be read before the next command goes out.
Result<QueryResult> MySqlClient::execute_prepared(std::string_view statement, std::span<Value const> values, RowFormat format)
{
    m_at_boundary = false;
    std::string prepare = "\x16";
    prepare += statement;
    TRY(write_packet(0, prepare));
    auto reply = TRY(read_packet());
    auto const& p = reply.payload;
    if (is_err_packet(p)) {
        m_at_boundary = true;
        return parse_err_packet(p);
    }
    if (p.empty() || uint8_t(p[0]) != 0x00)
        return TanvoError("malformed MySQL prepare OK packet");
    // Starts behind the status byte already tested above.
    Cursor cursor(p, 1);
    uint32_t statement_id = TRY(cursor.read_u32_le());
    uint16_t column_count = TRY(cursor.read_u16_le());
    uint16_t parameter_count = TRY(cursor.read_u16_le());
    TRY(cursor.read_u8());
    for (uint32_t group : { uint32_t(parameter_count), uint32_t(column_count) }) {
        if (group == 0)
            continue;
        // Each group that is not empty is followed by an end packet, hence the inclusive bound:
        // two parameters mean three packets. An empty group sends nothing at all, not even the end
        // packet.
        for (uint32_t i = 0; i <= group; ++i) {
            auto definition = TRY(read_packet());
            if (is_err_packet(definition.payload))
                return parse_err_packet(definition.payload);
        }
    }
    // The prepare reply is fully read here, so a wrong number of values or one that cannot be
    // encoded leaves the connection between commands.
    m_at_boundary = true;

    // Wrapped in a lambda so that TRY and the returns inside leave only this step. The statement
    // is then closed on the server whether or not the execution worked.
    auto outcome = [&]() -> Result<QueryResult> {
        if (values.size() != parameter_count)
            return TanvoError(fmt::format(
                "prepared statement expected {} parameter(s), got {}", parameter_count, values.size()));
        auto execute = TRY(build_execute_payload(statement_id, parameter_count, values));
        m_at_boundary = false;
        TRY(write_packet(0, execute));
        return classify_reply(TRY(read_packet()), format, "empty MySQL prepared statement response");
    }();
    std::string close = "\x19";
    append_le(close, statement_id, 4);
    // The protocol gives no reply to a close, so none is read; waiting for one would block.
    auto closed = write_packet(0, close);
    // An error from the execution takes precedence over one from the close. A failed close is
    // reported only when the execution itself succeeded.
    if (outcome.is_error() || !closed.is_error())
        return outcome;
    return closed.release_error();
}

// Reads a whole result set into memory: the definitions, their end packet, then rows up to the
// final marker. first_packet holds only the column count.
Result<QueryResult> MySqlClient::read_result_set_with_row_parser(std::string_view first_packet, RowFormat format)
{
    m_at_boundary = false;
    Cursor head(first_packet);
    uint64_t column_count = TRY(head.read_lenenc_int());
    // The count comes from the server, so it is bounded before it drives the loop below.
    if (column_count > MYSQL_MAX_COLUMNS)
        return TanvoError(fmt::format(
            "MySQL result set has {} columns, more than the limit of {}", column_count, MYSQL_MAX_COLUMNS));
    QueryResult result;
    size_t held = 0;
    // Adds to a running estimate of the memory held and fails once it passes the limit. It is
    // called before a definition or row is parsed and stored, so the one that goes over is not
    // kept.
    auto account = [&held](size_t bytes) -> Result<void> {
        held += bytes;
        if (held > MYSQL_MAX_RESULT_BYTES)
            return TanvoError(fmt::format("MySQL result set exceeds the limit of {} bytes", MYSQL_MAX_RESULT_BYTES));
        return {};
    };
    for (uint64_t i = 0; i < column_count; ++i) {
        auto packet = TRY(read_packet());
        if (is_err_packet(packet.payload)) {
            m_at_boundary = true;
            return parse_err_packet(packet.payload);
        }
        TRY(account(packet.payload.size() + CELL_OVERHEAD));
        result.columns.push_back(TRY(parse_column_definition(packet.payload)));
    }
    // This packet closes the definitions. Unless it is an error its content is ignored, since the
    // final status comes with the marker after the rows.
    auto end_of_definitions = TRY(read_packet());
    if (is_err_packet(end_of_definitions.payload)) {
        m_at_boundary = true;
        return parse_err_packet(end_of_definitions.payload);
    }
    // Each row stores its own keys, so the names are charged per row. Columns named id, name and
    // email cost 3 * 96 + 2 + 4 + 5 = 299 bytes on top of each row's payload.
    size_t row_overhead = 0;
    for (auto const& column : result.columns)
        row_overhead += CELL_OVERHEAD + column.name.size();
    for (;;) {
        auto packet = TRY(read_packet());
        auto const& p = packet.payload;
        if (is_err_packet(p)) {
            m_at_boundary = true;
            return parse_err_packet(p);
        }
        if (is_eof_packet(p)) {
            if (p.size() >= 5) {
                // Both fields are little endian: warnings in bytes 1 and 2, the status in bytes 3
                // and 4.
                result.warning_count = uint16_t(uint8_t(p[1]) | uint8_t(p[2]) << 8);
                result.status_flags = uint16_t(uint8_t(p[3]) | uint8_t(p[4]) << 8);
            }
            // Only the first result set is returned. Further ones are drained here, and an error
            // among them is returned in place of the rows already read.
            TRY(finish_reply(result.status_flags));
            return result;
        }
        TRY(account(p.size() + row_overhead));
        result.rows.push_back(TRY(parse_row(result.columns, p, format)));
    }
}

}
