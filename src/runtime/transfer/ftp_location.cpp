// FTP locations from URLs, arguments and curl objects; the upload switches; listing lines.
#include "decimal_u16.h"
#include "runtime/args.h"
#include "runtime/names.h"
#include "runtime/transfer/curl.h"
#include "runtime/transfer/ftp.h"
#include "value_items.h"

#include <array>
#include <charconv>
#include <ctime>
#include <fmt/format.h>

namespace tanvo::transfer {

namespace {

// -1 marks a character that is no hex digit; percent_decode tests for it.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 30 gives 30000. A negative number gives 0, a product too large for 64 bits is held at
// UINT64_MAX, and a value that is no integer or is itself above UINT64_MAX gives nullopt, which
// leaves the caller's timeout alone.
std::optional<uint64_t> seconds_to_ms(Value const& value)
{
    auto n = as_integer(value);
    if (!n)
        return std::nullopt;
    if (*n < 0)
        return 0;
    if (*n > i128(UINT64_MAX))
        return std::nullopt;
    // Compared before multiplying, so the product below cannot wrap.
    if (*n > i128(UINT64_MAX / 1000))
        return UINT64_MAX;
    return uint64_t(*n) * 1000;
}

// SIZE_MAX is a position no argument list reaches, so these are found by name alone. Each one
// given replaces its half of the login from the URL; the other half stays.
void apply_login_args(FtpLocation& location, EvaluatedArgs args)
{
    if (auto user = args::rendered_arg_by_name_or_pos(args, { "username", "user" }, SIZE_MAX))
        location.username = *user;
    if (auto pass = args::rendered_arg_by_name_or_pos(args, { "password", "pass" }, SIZE_MAX))
        location.password = *pass;
}

// The explicit length of 3 takes the null byte into the set; built from the literal alone, the
// view would stop in front of it.
bool has_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

}

bool is_ftp_url(std::string_view url)
{
    size_t sep = url.find("://");
    if (sep == url.npos)
        return false;
    std::string scheme = names::normalize(url.substr(0, sep));
    return scheme == "ftp" || scheme == "ftps" || scheme == "sftp";
}

// A "%" not followed by two usable digits is copied as it stands, so "100%" and "%zz" survive.
// Bytes that do not form valid UTF-8 go through utf8_lossy, so the result may differ from the
// bytes encoded.
std::string percent_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text: for "%41" at 0, index 2 is below the size 3 and
        // "A" comes out.
        if (text[i] == '%' && i + 2 < text.size()) {
            // A "+" as the first digit counts as zero, so "%+5" decodes to byte 5.
            int high = text[i + 1] == '+' ? 0 : hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(char(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    if (is_valid_utf8(bytes))
        return bytes;
    return utf8_lossy(bytes);
}

Result<FtpLocation> FtpLocation::parse(std::string_view url)
{
    size_t sep = url.find("://");
    if (sep == url.npos)
        return TanvoError(fmt::format("invalid FTP URL `{}`", url));
    FtpLocation location;
    location.scheme = names::normalize(url.substr(0, sep));
    if (location.scheme == "ftp" || location.scheme == "ftps")
        location.port = 21;
    else if (location.scheme == "sftp")
        location.port = 22;
    else
        return TanvoError(fmt::format("unsupported FTP URL scheme `{}`", location.scheme));
    std::string_view rest = url.substr(sep + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    location.path = slash == rest.npos ? std::string() : percent_decode(rest.substr(slash + 1));
    location.path.insert(location.path.begin(), '/');

    std::string_view host_part = authority;
    std::optional<std::string_view> user_part;
    // The last "@" divides, so a password may contain one unencoded: "bob:p@ss@host" gives
    // "bob:p@ss" and "host".
    if (size_t at = authority.rfind('@'); at != authority.npos) {
        user_part = authority.substr(0, at);
        host_part = authority.substr(at + 1);
    }
    // Brackets set an IPv6 address apart from the port: "[::1]:2121" gives host "::1" and port
    // 2121. The host is stored without them, and the libcurl session puts them back. A port that
    // does not parse leaves the default.
    if (host_part.starts_with('[')) {
        size_t close = host_part.find(']');
        if (close == host_part.npos)
            return TanvoError("invalid bracketed host in FTP URL");
        location.host = std::string(host_part.substr(1, close - 1));
        std::string_view after = host_part.substr(close + 1);
        if (after.starts_with(':')) {
            if (auto port = parse_decimal_u16(after.substr(1)))
                location.port = *port;
        }
    } else {
        location.host = std::string(host_part);
        if (size_t colon = host_part.rfind(':'); colon != host_part.npos) {
            // The host is cut at the colon only when a valid port follows; otherwise the text
            // stays whole and the default port holds.
            if (auto port = parse_decimal_u16(host_part.substr(colon + 1))) {
                location.host = std::string(host_part.substr(0, colon));
                location.port = *port;
            }
        }
    }
    if (location.host.empty())
        return TanvoError("FTP URL requires a host");
    if (user_part) {
        // Split before decoding, so an encoded colon stays part of the name: "a%3Ab:c" gives user
        // "a:b" and password "c". Later colons belong to the password.
        size_t colon = user_part->find(':');
        location.username = percent_decode(user_part->substr(0, colon));
        location.password = colon == std::string_view::npos ? std::string() : percent_decode(user_part->substr(colon + 1));
    }
    // The default of 30 seconds, which the argument and object readers below may replace.
    location.timeout_ms = 30000;
    return location;
}

// Uses the same rule as the URL's login: split at the first colon, then decode. Both fields are
// overwritten, so text without a colon clears an earlier password.
void apply_userpwd(FtpLocation& location, std::string_view userpwd)
{
    size_t colon = userpwd.find(':');
    location.username = percent_decode(userpwd.substr(0, colon));
    location.password = colon == std::string_view::npos ? std::string() : percent_decode(userpwd.substr(colon + 1));
}

// Other keys are ignored, since the same option list may carry settings meant for curl. The
// value's truth is stored, so a later pair can switch off what an earlier one switched on.
void apply_ftp_option_pair(FtpTransferOptions& options, std::string_view key, Value const& value)
{
    std::string normalised = normalize_curl_option_key(key);
    if (normalised == "ftpcreatemissingdirs")
        options.create_missing_dirs = value.is_truthy();
    else if (normalised == "ftpappend")
        options.append = value.is_truthy();
}

// Takes a map, or an array whose items are pairs. Items that are no pair are skipped, and an
// options value of another kind leaves both switches at their defaults.
FtpTransferOptions ftp_options_from_args(EvaluatedArgs args)
{
    FtpTransferOptions options;
    Value const* given = args::value_arg_by_name_or_pos(args, { "options" }, SIZE_MAX);
    if (!given)
        return options;
    if (given->is(ValueKind::Map)) {
        for (auto const& [key, value] : given->map_entries())
            apply_ftp_option_pair(options, key, value);
    } else if (given->is(ValueKind::Array)) {
        for (auto const& item : given->array_items()) {
            if (auto entry = pair_entry(item))
                apply_ftp_option_pair(options, entry->first, entry->second);
        }
    }
    return options;
}

// Later sources win: first the URL's own login, then the login arguments. The timeout argument is
// in seconds.
Result<FtpLocation> location_from_args(EvaluatedArgs args)
{
    auto url = args::rendered_arg_by_name_or_pos(args, { "url" }, 0);
    if (!url || url->empty())
        return TanvoError("FTP method requires a URL");
    FtpLocation location = TRY(FtpLocation::parse(*url));
    apply_login_args(location, args);
    if (Value const* timeout = args::value_arg_by_name_or_pos(args, { "timeout" }, SIZE_MAX)) {
        // A timeout that cannot be used is no error; the default from parse stays.
        if (auto ms = seconds_to_ms(*timeout))
            location.timeout_ms = *ms;
    }
    return location;
}

// A url argument comes first, and the object's url field serves when it is missing or empty. After
// that step url holds a string, possibly empty, so the plain dereference below is valid.
Result<FtpLocation> curl_location(ObjectValue const& object, EvaluatedArgs args)
{
    auto url = args::rendered_arg_by_name_or_pos(args, { "url" }, 0);
    if (!url || url->empty())
        url = object.with_field("url", [](Value const* v) { return v ? render(*v) : std::string(); });
    if (url->empty())
        return TanvoError("curl FTP method requires a URL");
    FtpLocation location = TRY(FtpLocation::parse(*url));
    apply_login_args(location, args);
    // The field is taken as milliseconds without conversion, unlike the seconds of the timeout
    // argument in location_from_args. A negative number becomes 0; a missing, non-integer or too
    // large one keeps the default.
    object.with_field("timeout", [&](Value const* v) {
        auto n = v ? as_integer(*v) : std::nullopt;
        if (n && *n <= i128(UINT64_MAX))
            location.timeout_ms = *n < 0 ? 0 : uint64_t(*n);
        return 0;
    });
    return location;
}

void apply_curl_userpwd(ObjectValue const& object, FtpLocation& location)
{
    // The visible field keeps "user:", the password lives apart.
    std::string user = object.with_field("userpwd", [](Value const* v) { return v ? render(*v) : std::string(); });
    // With no userpwd on the object, the login from the URL or the arguments stands.
    if (user.empty())
        return;
    // "bob:" and a stored "pw" join to "bob:pw", which apply_userpwd splits again and
    // percent-decodes.
    user += object.with_field(PASSWORD_FIELD, [](Value const* v) { return v ? render(*v) : std::string(); });
    apply_userpwd(location, user);
}

// The fields are already percent-decoded here, so an encoded "%0D%0A" is caught as well. One
// message serves path, user and password.
Result<void> check_ftp_command_text(FtpLocation const& location)
{
    if (has_line_break(location.path) || has_line_break(location.username) || has_line_break(location.password))
        return TanvoError("ftp path contains a line break");
    return {};
}

// ==== Listing lines ====

namespace {

// Cuts up to count fields at runs of blanks and leaves the remainder in rest. "a  b  c d" with
// count 2 gives "a" and "b", and rest is " c d", as one blank is dropped. A short line gives fewer
// fields, so callers must check the size before indexing.
std::vector<std::string_view> split_blanks(std::string_view line, size_t count, std::string_view& rest)
{
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (fields.size() < count) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        fields.push_back(line.substr(start, i - start));
    }
    // One blank separates the last field from the name; more belong to the name.
    if (i < line.size())
        ++i;
    rest = line.substr(i);
    return fields;
}

// The whole text must be digits, with no sign or blanks. With commas set they are skipped wherever
// they stand, so "1,234" gives 1234, while "," alone holds no digit and gives nullopt.
std::optional<uint64_t> digits(std::string_view text, bool commas = false)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    bool any = false;
    for (char c : text) {
        if (commas && c == ',')
            continue;
        if (c < '0' || c > '9')
            return std::nullopt;
        // Keeps value * 10 + 9 within 64 bits. The test ignores which digit follows, so the
        // greatest number accepted is 18446744073709551609, slightly below UINT64_MAX.
        if (value > (UINT64_MAX - 9) / 10)
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        any = true;
    }
    return any ? std::optional(value) : std::nullopt;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Counts years from March, which puts the leap day at the end of the year. 1970-01-01 is taken
    // as year 1969: era 4, year 369 of it, day 306, so 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down.
    int64_t const era = (y >= 0 ? y : y - 399) / 400;
    unsigned const yoe = unsigned(y - era * 400);
    // Days from 1 March: April gives (153 + 2) / 5 = 31, January (1530 + 2) / 5 = 306.
    unsigned const doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

bool valid_date(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    static constexpr std::array<unsigned, 12> DAYS { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // The month is tested first, so DAYS is not indexed out of range. A second of 60 is let
    // through for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] || hour > 23 || minute > 59 || second > 60)
        return false;
    // 2000 and 2024 are leap years, 1900 is not. DAYS allows 29 for February, so this test settles
    // the rest.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

// Reads the fields as UTC and expects them to have passed valid_date. A second of 60 counts into
// the next minute.
int64_t epoch_seconds(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Times before 1970 become 0.
int64_t clamp_epoch(int64_t seconds) { return seconds < 0 ? 0 : seconds; }

// Wants exactly three letters in any case, so "Jan" gives 1 and "January" is refused.
std::optional<unsigned> month_number(std::string_view name)
{
    static constexpr std::array<std::string_view, 12> MONTHS { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug",
        "sep", "oct", "nov", "dec" };
    if (name.size() != 3)
        return std::nullopt;
    std::string lower = names::normalize(name);
    for (size_t i = 0; i < MONTHS.size(); ++i) {
        if (lower == MONTHS[i])
            return unsigned(i + 1);
    }
    return std::nullopt;
}

// Reads "type=file;size=12;modify=20240102030405; a b.txt": facts up to the first space, and the
// name after it with its own blanks. A line without a type fact is refused, so the other formats
// get their turn.
std::optional<FtpListingEntry> parse_mlsd(std::string_view line)
{
    size_t space = line.find(' ');
    // The ";" just before the space is what tells this format from the others; the name must not
    // be empty.
    if (space == line.npos || space == 0 || line[space - 1] != ';' || space + 1 >= line.size())
        return std::nullopt;
    std::string_view facts = line.substr(0, space);
    FtpListingEntry entry;
    entry.name = std::string(line.substr(space + 1));
    bool typed = false;
    while (!facts.empty()) {
        size_t end = facts.find(';');
        std::string_view fact = facts.substr(0, end);
        facts = end == facts.npos ? std::string_view() : facts.substr(end + 1);
        size_t eq = fact.find('=');
        // One malformed fact refuses the whole line, as it is then likely to be of another format.
        if (eq == fact.npos || eq == 0)
            return std::nullopt;
        std::string name = names::normalize(fact.substr(0, eq));
        std::string_view value = fact.substr(eq + 1);
        if (name == "type") {
            std::string type = names::normalize(value);
            typed = true;
            if (type == "dir" || type == "cdir" || type == "pdir")
                entry.kind = FtpListingEntry::Kind::Directory;
            else if (type.find("symlink") != type.npos || type.find("slink") != type.npos)
                entry.kind = FtpListingEntry::Kind::Symlink;
            else
                entry.kind = FtpListingEntry::Kind::File;
        } else if (name == "size" || name == "sizd") {
            if (auto n = digits(value))
                entry.size = *n;
        } else if (name == "modify") {
            // A fraction such as ".123" is cut off. Fourteen digits are checked as a whole, so the
            // unchecked dereferences in part() hold. A date that does not exist leaves the time
            // unset without refusing the line.
            std::string_view stamp = value.substr(0, value.find('.'));
            if (stamp.size() == 14 && digits(stamp)) {
                auto part = [&](size_t at, size_t n) { return unsigned(*digits(stamp.substr(at, n))); };
                int64_t year = part(0, 4);
                if (valid_date(year, part(4, 2), part(6, 2), part(8, 2), part(10, 2), part(12, 2)))
                    entry.modified = clamp_epoch(
                        epoch_seconds(year, part(4, 2), part(6, 2), part(8, 2), part(10, 2), part(12, 2)));
            }
        }
    }
    if (!typed)
        return std::nullopt;
    return entry;
}

// Ten characters, or eleven with one of three trailing marks. The first, the file type, is not
// tested here; parse_unix_with does that.
bool unix_permissions(std::string_view text)
{
    if (text.size() < 10 || text.size() > 11)
        return false;
    if (text.size() == 11 && text[10] != '+' && text[10] != '.' && text[10] != '@')
        return false;
    for (size_t i = 1; i < 10; ++i) {
        if (std::string_view("rwxsStTl-").find(text[i]) == std::string_view::npos)
            return false;
    }
    return true;
}

// owner_fields is 2 with a group column and 1 without. In "-rw-r--r-- 1 bob staff 1234 Jan 5 09:30
// a b.txt" with 2, eight fields are cut, at is 4 and points at 1234, and the name keeps its blank.
std::optional<FtpListingEntry> parse_unix_with(std::string_view line, size_t owner_fields, int64_t now)
{
    std::string_view name;
    auto fields = split_blanks(line, 6 + owner_fields, name);
    if (fields.size() != 6 + owner_fields || name.empty())
        return std::nullopt;
    std::string_view mode = fields[0];
    if (!unix_permissions(mode))
        return std::nullopt;
    FtpListingEntry entry;
    switch (mode[0]) {
    case '-': entry.kind = FtpListingEntry::Kind::File; break;
    case 'd': entry.kind = FtpListingEntry::Kind::Directory; break;
    case 'l': entry.kind = FtpListingEntry::Kind::Symlink; break;
    // Other types, such as devices and sockets, are refused.
    default: return std::nullopt;
    }
    if (!digits(fields[1]))
        return std::nullopt;
    size_t at = 2 + owner_fields;
    auto size = digits(fields[at]);
    auto month = month_number(fields[at + 1]);
    auto day = digits(fields[at + 2]);
    std::string_view when = fields[at + 3];
    // Checked together before use; these columns also show a wrong owner_fields, because a month
    // name or group then stands where the size should be.
    if (!size || !month || !day || fields[at + 2].size() > 2 || *day < 1 || *day > 31)
        return std::nullopt;
    entry.size = *size;
    // Four digits are a year, and the time is then midnight UTC. "9:30" has four characters too,
    // but its colon fails digits().
    if (when.size() == 4 && digits(when)) {
        int64_t year = int64_t(*digits(when));
        if (!valid_date(year, *month, unsigned(*day), 0, 0, 0))
            return std::nullopt;
        entry.modified = clamp_epoch(epoch_seconds(year, *month, unsigned(*day), 0, 0, 0));
    } else {
        size_t colon = when.find(':');
        // One or two digits before the colon and exactly two after it.
        if (colon == when.npos || colon == 0 || colon > 2 || when.size() - colon != 3)
            return std::nullopt;
        auto hour = digits(when.substr(0, colon));
        auto minute = digits(when.substr(colon + 1));
        if (!hour || !minute || *hour > 23 || *minute > 59)
            return std::nullopt;
        std::time_t t = std::time_t(now);
        std::tm parts {};
        // gmtime_r writes into parts, not into storage shared between threads, and gives the year
        // in UTC to match epoch_seconds.
        gmtime_r(&t, &parts);
        int64_t year = int64_t(parts.tm_year) + 1900;
        // A date past a day from now belongs to the year before; 29 February walks back to a leap year.
        for (int tries = 0; tries < 9; ++tries, --year) {
            // Still steps the year back through the loop header. Nine tries cover the eight-year
            // gap between leap years around 2100: from 2103 the loop reaches 2096. A day like 30
            // February fits no year and leaves the time at its default.
            if (!valid_date(year, *month, unsigned(*day), 0, 0, 0))
                continue;
            int64_t stamp = epoch_seconds(year, *month, unsigned(*day), unsigned(*hour), unsigned(*minute), 0);
            // With now at 2 January 2024, "Dec 30 10:00" is too late as 2024 and is taken as 2023.
            // The extra day admits servers whose clock is ahead of UTC.
            if (stamp <= now + 86400) {
                entry.modified = clamp_epoch(stamp);
                break;
            }
        }
    }
    if (entry.kind == FtpListingEntry::Kind::Symlink) {
        // "link -> target" keeps "link"; the cut is at the first arrow.
        if (size_t arrow = name.find(" -> "); arrow != name.npos)
            name = name.substr(0, arrow);
    }
    if (name.empty())
        return std::nullopt;
    entry.name = std::string(name);
    return entry;
}

// Reads "01-02-24  03:45PM  1,234 my file.txt", with month before day, and "<DIR>" in place of the
// size for folders.
std::optional<FtpListingEntry> parse_dos(std::string_view line)
{
    std::string_view rest;
    auto fields = split_blanks(line, 2, rest);
    if (fields.size() != 2)
        return std::nullopt;
    std::string_view date = fields[0];
    std::string time(fields[1]);
    // "03:45 PM": the blank before AM or PM is allowed.
    if (rest.size() >= 2 && (names::normalize(rest.substr(0, 2)) == "am" || names::normalize(rest.substr(0, 2)) == "pm")
        && (rest.size() == 2 || rest[2] == ' ' || rest[2] == '\t')) {
        // Joined to the clock, so "03:45 PM" and "03:45PM" pass through the same checks. The min
        // below covers a rest that ends right after the two letters.
        time += rest.substr(0, 2);
        rest = rest.substr(std::min<size_t>(3, rest.size()));
    }
    // The length is settled first, which makes the fixed positions below valid.
    if (date.size() != 8 && date.size() != 10)
        return std::nullopt;
    if (date[2] != '-' || date[5] != '-')
        return std::nullopt;
    auto month = digits(date.substr(0, 2));
    auto day = digits(date.substr(3, 2));
    auto year_digits = digits(date.substr(6));
    if (!month || !day || !year_digits)
        return std::nullopt;
    int64_t year = int64_t(*year_digits);
    if (date.size() == 8)
        year += year < 70 ? 2000 : 1900;
    // "3:45PM" is the shortest form; the test also keeps the subtractions below from wrapping.
    if (time.size() < 6)
        return std::nullopt;
    std::string meridiem = names::normalize(std::string_view(time).substr(time.size() - 2));
    std::string_view clock = std::string_view(time).substr(0, time.size() - 2);
    size_t colon = clock.find(':');
    if ((meridiem != "am" && meridiem != "pm") || colon == clock.npos || colon == 0 || colon > 2
        || clock.size() - colon != 3)
        return std::nullopt;
    auto hour = digits(clock.substr(0, colon));
    auto minute = digits(clock.substr(colon + 1));
    if (!hour || !minute || *hour < 1 || *hour > 12 || *minute > 59)
        return std::nullopt;
    // Modulo 12 turns 12 into 0: 12 AM gives 0, 12 PM gives 12 and 3 PM gives 15.
    unsigned h = unsigned(*hour % 12) + (meridiem == "pm" ? 12 : 0);
    if (!valid_date(year, unsigned(*month), unsigned(*day), h, unsigned(*minute), 0))
        return std::nullopt;
    std::string_view name;
    auto size_field = split_blanks(rest, 1, name);
    // The name column starts after the padding.
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.remove_prefix(1);
    if (size_field.size() != 1 || name.empty())
        return std::nullopt;
    FtpListingEntry entry;
    if (size_field[0] == "<DIR>") {
        entry.kind = FtpListingEntry::Kind::Directory;
    } else {
        // Commas are allowed in this format's sizes; "<DIR>" has none, so a folder keeps the
        // default size.
        auto size = digits(size_field[0], true);
        if (!size)
            return std::nullopt;
        entry.size = *size;
    }
    entry.modified = clamp_epoch(epoch_seconds(year, unsigned(*month), unsigned(*day), h, unsigned(*minute), 0));
    entry.name = std::string(name);
    return entry;
}

}

// Tries the formats in turn, each parser refusing a line that is not its own. now is passed in
// because lines without a year depend on it, so equal arguments give equal results.
std::optional<FtpListingEntry> parse_ftp_listing_line(std::string_view line, int64_t now)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (auto entry = parse_mlsd(line))
        return entry;
    if (auto entry = parse_unix_with(line, 2, now))
        return entry;
    // Some servers leave the group out.
    if (auto entry = parse_unix_with(line, 1, now))
        return entry;
    // The last resort; nullopt from here means no format matched.
    return parse_dos(line);
}

Value listing_entry_value(FtpListingEntry const& entry)
{
    ValueMap map;
    map.emplace("filemoddate", Value::date(DateValue { entry.modified, DateTimeZone::utc(), std::nullopt }));
    map.emplace("filename", Value::string(is_valid_utf8(entry.name) ? entry.name : utf8_lossy(entry.name)));
    map.emplace("filesize", Value::small_integer(i128(entry.size)));
    // Indexed by the numeric value of Kind, so the order here must follow that enum.
    static constexpr std::string_view KINDS[] = { "file", "directory", "symlink" };
    map.emplace("filetype", Value::string(KINDS[size_t(entry.kind)]));
    return Value::map(std::move(map));
}

// A line no parser accepts, such as "total 12", is kept whole as the file name with type "unknown"
// and size 0. It has no filemoddate, so scripts cannot count on that key.
Value ftp_listing_line_value(std::string_view line)
{
    if (auto entry = parse_ftp_listing_line(line, int64_t(std::time(nullptr))))
        return listing_entry_value(*entry);
    ValueMap map;
    map.emplace("filename", Value::string(is_valid_utf8(line) ? std::string(line) : utf8_lossy(line)));
    map.emplace("filesize", Value::small_integer(0));
    map.emplace("filetype", Value::string("unknown"));
    return Value::map(std::move(map));
}

}
