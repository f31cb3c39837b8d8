/*
 * Exercises the parts of the FTP code that need no connection: splitting URLs, reading options and
 * call arguments, refusing control characters and parsing directory listings. Many of the tests
 * are tables whose rows pair an input with the parsed result, written as one string with `|`
 * between the fields or as `error: ` and the message. Listing times that depend on the current
 * date are checked against a fixed moment, so the rows hold on any day.
 */
#include "runtime/state.h"
#include "runtime/transfer/curl.h"
#include "runtime/transfer/ftp.h"
#include "value_items.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tanvo {

namespace {

using namespace transfer;

struct Case {
    std::string_view input;
    std::string_view expected;
};

// Shows the fields after defaults and percent decoding are applied. An empty login therefore
// appears as a bare `||` at the end, distinct from the anonymous one.
std::string location_text(std::string_view url)
{
    auto parsed = FtpLocation::parse(url);
    if (parsed.is_error())
        return "error: " + std::string(parsed.error().message());
    auto const& l = parsed.value();
    return fmt::format("{}|{}|{}|{}|{}|{}", l.scheme, l.host, l.port, l.path, l.username, l.password);
}

// An argument's name decides how it is read, and a positional one carries no name at all, which is
// not the same as an empty name.
EvaluatedArg named(std::string name, Value value) { return EvaluatedArg { std::move(value), std::move(name) }; }
EvaluatedArg positional(Value value) { return EvaluatedArg { std::move(value), std::nullopt }; }

// Gives `none` for a line that is no entry. With the fixed moment, `Jun 16 00:00` is twelve hours
// ahead and stays in 2024, while `Dec 31 23:59` would be months ahead and so falls in 2023.
std::string entry_text(std::string_view line)
{
    // 2024-06-15 12:00 UTC: a Unix time-of-day line takes the latest year not past a day ahead.
    auto entry = parse_ftp_listing_line(line, 1718452800);
    if (!entry)
        return "none";
    // Indexed by the numeric value of the entry's kind, so the names must stand in the order of
    // that enum.
    static constexpr std::string_view KINDS[] = { "file", "directory", "symlink" };
    return fmt::format("{}|{}|{}|{}", KINDS[size_t(entry->kind)], entry->name, entry->size, entry->modified);
}

}

// Text after the last colon is a port only if it reads as a number that fits one. `+2121` and
// `0021` do; `65536`, `-1`, an empty text and ` 21` do not, and then stay in the host beside the
// scheme's default port. An IPv6 address without brackets is split the same way: `::1` becomes
// host `:` and port 1. After a closing bracket, text that is no port is dropped.
TEST(FtpLocation, ParsesUrls)
{
    // The login ends at the last `@` and the user name at the first colon after that split, so
    // `a@b:c@d@h` gives user `a@b` and password `c@d`. Decoding comes after the splitting, which
    // lets `%3A` and `%2F` stand in a password. The mere presence of `@` replaces the anonymous
    // login, even when nothing stands before it. The host is not decoded, and `?` and `#` are
    // ordinary path characters.
    constexpr Case cases[] = {
        { "FTP://Host.Example/a", "ftp|Host.Example|21|/a|anonymous|guestuser@" },
        { "ftps://h", "ftps|h|21|/|anonymous|guestuser@" },
        { "sftp://h", "sftp|h|22|/|anonymous|guestuser@" },
        { "sftp://h/", "sftp|h|22|/|anonymous|guestuser@" },
        { "ftp://h//x/y", "ftp|h|21|//x/y|anonymous|guestuser@" },
        { "ftp://h:2121/d/f.txt", "ftp|h|2121|/d/f.txt|anonymous|guestuser@" },
        { "ftp://h:+2121/", "ftp|h|2121|/|anonymous|guestuser@" },
        { "ftp://h:0021/", "ftp|h|21|/|anonymous|guestuser@" },
        { "ftp://h:65536/", "ftp|h:65536|21|/|anonymous|guestuser@" },
        { "ftp://h:-1/", "ftp|h:-1|21|/|anonymous|guestuser@" },
        { "ftp://h:/", "ftp|h:|21|/|anonymous|guestuser@" },
        { "ftp://h: 21/", "ftp|h: 21|21|/|anonymous|guestuser@" },
        { "ftp://[::1]:2121/x", "ftp|::1|2121|/x|anonymous|guestuser@" },
        { "ftp://[::1]/x", "ftp|::1|21|/x|anonymous|guestuser@" },
        { "ftp://[::1]:/x", "ftp|::1|21|/x|anonymous|guestuser@" },
        { "ftp://[::1]junk/x", "ftp|::1|21|/x|anonymous|guestuser@" },
        { "ftp://::1/x", "ftp|:|1|/x|anonymous|guestuser@" },
        { "ftp://u:p@h/", "ftp|h|21|/|u|p" },
        { "ftp://u@h/", "ftp|h|21|/|u|" },
        { "ftp://@h/", "ftp|h|21|/||" },
        { "ftp://a@b:c@d@h/", "ftp|h|21|/|a@b|c@d" },
        { "ftp://a%40b:p%3Aq%2Fr@h/", "ftp|h|21|/|a@b|p:q/r" },
        { "ftp://u:a:b@h/", "ftp|h|21|/|u|a:b" },
        { "ftp://h/a%20b?x#y", "ftp|h|21|/a b?x#y|anonymous|guestuser@" },
        { "ftp://H%41/", "ftp|H%41|21|/|anonymous|guestuser@" },
        { "ftp:/h", "error: invalid FTP URL `ftp:/h`" },
        { "HTTP://h/", "error: unsupported FTP URL scheme `http`" },
        { "ftp://[::1/x", "error: invalid bracketed host in FTP URL" },
        { "ftp://[]/x", "error: FTP URL requires a host" },
        { "ftp:///x", "error: FTP URL requires a host" },
        { "ftp://u:p@/x", "error: FTP URL requires a host" },
        { "ftp://:21/x", "error: FTP URL requires a host" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(location_text(c.input), c.expected) << c.input;
}

TEST(FtpLocation, RecognisesFtpUrls)
{
    EXPECT_TRUE(is_ftp_url("FTP://h"));
    EXPECT_TRUE(is_ftp_url("ftps://h"));
    EXPECT_TRUE(is_ftp_url("SFtp://"));
    EXPECT_FALSE(is_ftp_url("http://h/ftp://x"));
    EXPECT_FALSE(is_ftp_url("ftp:/h"));
    EXPECT_FALSE(is_ftp_url("tftp://h"));
}

TEST(FtpLocation, PercentDecodes)
{
    // The two characters after `%` are read as a number that may have a plus sign, so `%+9` is a
    // tab, while `%-1` stays as it is. A `%` that starts no escape is copied alone and reading
    // goes on right behind it: `%%41` gives `%A`. UTF-8 is judged on the decoded bytes together,
    // so `%C3%A9` is one letter and a lone `%FF` becomes U+FFFD. Unlike in a form body, `+` is no
    // space.
    constexpr Case cases[] = {
        { "a%20b", "a b" },
        { "%41%6a%6A%4a", "AjjJ" },
        { "%+9x", "\tx" },
        { "%+", "%+" },
        { "%4", "%4" },
        { "%", "%" },
        { "a%", "a%" },
        { "%zz", "%zz" },
        { "%-1", "%-1" },
        { "%\xc3\xa9", "%\xc3\xa9" },
        { "%C3%A9", "\xc3\xa9" },
        { "%FF", "\xef\xbf\xbd" },
        { "a+b", "a+b" },
        { "%%41", "%A" },
        { "%0D%0A", "\r\n" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(percent_decode(c.input), c.expected) << c.input;
}

TEST(FtpLocation, UserPasswordText)
{
    // The text is split at the first colon and decoded afterwards, so the `%3A` in the last row is
    // a password of one colon and not a second separator.
    constexpr Case cases[] = {
        { "u:p", "u|p" },
        { "u:p:q", "u|p:q" },
        { "u", "u|" },
        { "", "|" },
        { "%41:%3A", "A|:" },
    };
    for (auto const& c : cases) {
        // The URL brings a login of its own, so the rows without a password prove that the old `y`
        // is cleared and not kept.
        FtpLocation location = FtpLocation::parse("ftp://x:y@h/").value();
        apply_userpwd(location, c.input);
        EXPECT_EQ(location.username + "|" + location.password, c.expected) << c.input;
    }
}

TEST(FtpLocation, OptionKeys)
{
    struct KeyCase {
        std::string_view key;
        bool create;
        bool append;
    };
    // Spaces, hyphens, underscores and letter case make no difference in the name itself, and the
    // `CURLOPT_` prefix may be repeated. What remains must match as a whole, so `ftpappendx` sets
    // nothing.
    constexpr KeyCase cases[] = {
        { "CURLOPT_FTP_CREATE_MISSING_DIRS", true, false },
        { "ftpcreatemissingdirs", true, false },
        { " --ftp-create-missing-dirs ", true, false },
        { "curlopt_ftp_create_missing_dirs", true, false },
        { "CURLOPT_CURLOPT_FTPAPPEND", false, true },
        { "FTP APPEND", false, true },
        // A prefix in mixed case stays, and so the key means nothing here.
        { "CurlOpt_FTPAPPEND", false, false },
        { "ftpappendx", false, false },
        { "timeout", false, false },
    };
    for (auto const& c : cases) {
        // Fresh options for each key, since both switches start out false and one set earlier
        // would hide a key that does nothing.
        FtpTransferOptions options;
        apply_ftp_option_pair(options, c.key, Value::boolean(true));
        EXPECT_EQ(options.create_missing_dirs, c.create) << c.key;
        EXPECT_EQ(options.append, c.append) << c.key;
    }
}

TEST(FtpLocation, OptionsFromArgs)
{
    ValueMap map;
    map.emplace("ftpappend", Value::small_integer(1));
    map.emplace("CURLOPT_FTP_CREATE_MISSING_DIRS", Value::boolean(false));
    std::vector<EvaluatedArg> args { named("options", Value::map(std::move(map))) };
    auto options = ftp_options_from_args(args);
    // The integer 1 counts as true, so the value need not be a boolean.
    EXPECT_TRUE(options.append);
    EXPECT_FALSE(options.create_missing_dirs);

    // A later pair wins; an element that is no pair is skipped.
    std::vector<EvaluatedArg> listed { named("options",
        Value::array({ Value::pair(Value::string("ftpappend"), Value::boolean(true)), Value::small_integer(3),
            Value::pair(Value::string("ftpappend"), Value::boolean(false)),
            Value::pair(Value::string("ftpcreatemissingdirs"), Value::string("yes")) })) };
    // The same name stands in the list twice, first true and then false. The string `yes` counts
    // as true for the other option.
    options = ftp_options_from_args(listed);
    EXPECT_FALSE(options.append);
    EXPECT_TRUE(options.create_missing_dirs);

    std::vector<EvaluatedArg> text { named("options", Value::string("ftpappend")) };
    // A bare string is neither a map nor a list of pairs, so it is not taken as the name of a
    // switch.
    EXPECT_FALSE(ftp_options_from_args(text).append);
    // By name only.
    std::vector<EvaluatedArg> positional_map { positional(Value::string("ftp://h/")),
        positional(Value::array({ Value::pair(Value::string("ftpappend"), Value::boolean(true)) })) };
    EXPECT_FALSE(ftp_options_from_args(positional_map).append);
}

TEST(FtpLocation, FromArguments)
{
    // Leaves the path and port out, since these rows are about where URL, login and timeout come
    // from.
    auto text = [](std::vector<EvaluatedArg> const& args) {
        auto location = location_from_args(args);
        if (location.is_error())
            return "error: " + std::string(location.error().message());
        auto const& l = location.value();
        return fmt::format("{}|{}|{}|{}", l.host, l.username, l.password, l.timeout_ms);
    };
    EXPECT_EQ(text({}), "error: FTP method requires a URL");
    // An empty URL is treated like a missing one and gives the same message.
    EXPECT_EQ(text({ positional(Value::string("")) }), "error: FTP method requires a URL");
    EXPECT_EQ(text({ positional(Value::string("ftp://u:p@h/")) }), "h|u|p|30000");
    // The login arguments are taken literally: `a%41` keeps its escape, though the same text
    // inside a URL would be decoded. An empty password replaces the default one.
    EXPECT_EQ(text({ named("url", Value::string("ftp://h/")), named("user", Value::string("a%41")),
                  named("pass", Value::string("")) }),
        "h|a%41||30000");
    // The argument counts seconds and the location holds milliseconds, so 5 becomes 5000. A
    // negative number becomes 0, and a text that is no number leaves the default of 30000.
    EXPECT_EQ(text({ positional(Value::string("ftp://h/")), named("timeout", Value::small_integer(5)) }), "h|anonymous|guestuser@|5000");
    EXPECT_EQ(text({ positional(Value::string("ftp://h/")), named("timeout", Value::small_integer(-3)) }), "h|anonymous|guestuser@|0");
    EXPECT_EQ(text({ positional(Value::string("ftp://h/")), named("timeout", Value::string("x")) }), "h|anonymous|guestuser@|30000");
    // The largest 64-bit count of seconds cannot be multiplied by 1000 in 64 bits, so the result
    // stops at the maximum instead of wrapping round.
    EXPECT_EQ(text({ positional(Value::string("ftp://h/")), named("timeout", Value::small_integer(i128(UINT64_MAX))) }),
        fmt::format("h|anonymous|guestuser@|{}", UINT64_MAX));
    // One more no longer fits in 64 bits at all and counts as no number, which gives the default
    // and not the maximum.
    EXPECT_EQ(text({ positional(Value::string("ftp://h/")), named("timeout", Value::small_integer(i128(UINT64_MAX) + 1)) }),
        "h|anonymous|guestuser@|30000");
}

TEST(FtpLocation, FromCurlObject)
{
    Value curl = curl_object({});
    ObjectValue object = curl.object();
    // Holds the object by reference, so each call sees the fields inserted since the last one.
    auto text = [&](std::vector<EvaluatedArg> const& args) {
        auto location = curl_location(object, args);
        if (location.is_error())
            return "error: " + std::string(location.error().message());
        FtpLocation l = location.value();
        // Runs after the arguments are read, so a login stored in the object wins over one passed
        // in the call. Below, `me` replaces the `a` given as username.
        apply_curl_userpwd(object, l);
        return fmt::format("{}|{}|{}|{}", l.path, l.username, l.password, l.timeout_ms);
    };
    EXPECT_EQ(text({}), "error: curl FTP method requires a URL");
    object.insert_field("url", Value::string("ftp://h/o"));
    // The object's own timeout is already in milliseconds and is passed on unchanged, unlike the
    // timeout argument, which counts seconds.
    object.insert_field("timeout", Value::small_integer(1234));
    EXPECT_EQ(text({ named("user", Value::string("a")) }), "/o|a|guestuser@|1234");
    // A URL in the call goes before the one stored in the object, while the stored timeout still
    // applies.
    EXPECT_EQ(text({ positional(Value::string("ftp://h/arg")) }), "/arg|anonymous|guestuser@|1234");
    store_userpwd(object, "me:se:cret");
    EXPECT_EQ(text({ named("username", Value::string("a")) }), "/o|me|se:cret|1234");
    object.insert_field("timeout", Value::small_integer(-1));
    EXPECT_EQ(text({}), "/o|me|se:cret|0");
}

TEST(FtpLocation, RefusesLineBreaksInCommands)
{
    // FTP commands end at a line break, so the decoded first path would turn into two commands,
    // the second being `DELE y`. Parsing accepts such URLs, which is why the check is a step of
    // its own on the decoded location. It covers user name and password as well as the path, and
    // refuses a NUL too.
    for (std::string_view url : { "ftp://h/x%0D%0ADELE%20y", "ftp://h/x%0Ay", "ftp://u%0D:p@h/", "ftp://u:p%00@h/" }) {
        auto location = FtpLocation::parse(url).value();
        auto checked = check_ftp_command_text(location);
        ASSERT_TRUE(checked.is_error()) << url;
        EXPECT_EQ(checked.error().message(), "ftp path contains a line break");
    }
    // Spaces and letters beyond ASCII cannot end a command and are let through.
    EXPECT_FALSE(check_ftp_command_text(FtpLocation::parse("ftp://u:p@h/a b/%C3%A9").value()).is_error());
}

// One parser takes three line formats. In the MLSD rows fact names ignore case, fractions of a
// second are dropped and a time before 1970 becomes 0. A line without a type, or with a fact that
// lacks `=`, is no entry.
TEST(FtpListing, ParsesLines)
{
    // In the Unix rows the group column may be absent, one space ends the date and further ones
    // belong to the name, and a link loses its target. Impossible dates such as `Feb 30` refuse
    // the whole line. In the DOS rows `12:05AM` is five minutes past midnight, `03:45PM` is 15:45,
    // the year 99 means 1999 and 23 means 2023, and commas in a size are ignored.
    constexpr Case cases[] = {
        // MLSD facts
        { "type=file;size=1234;modify=20230102030405;perm=r; notes.txt", "file|notes.txt|1234|1672628645" },
        { "Type=dir;Modify=20230102030405.123; sub dir", "directory|sub dir|0|1672628645" },
        { "type=cdir; .", "directory|.|0|0" },
        { "type=OS.unix=symlink;size=3; link", "symlink|link|3|0" },
        { "type=file;modify=19600101000000; old", "file|old|0|0" },
        { "size=1; nameless-type", "none" },
        { "type=file;size=1;noequals; x", "none" },
        // Unix
        { "-rw-r--r--    1 owner    group        1234 Jan 02  2023 notes.txt", "file|notes.txt|1234|1672617600" },
        { "drwxr-xr-x    2 owner    group        4096 Jun  1 10:30 sub dir", "directory|sub dir|4096|1717237800" },
        // Later in the year than "now": the year before.
        { "-rw-r--r--    1 o        g               5 Dec 31 23:59 late", "file|late|5|1704067140" },
        { "-rw-r--r--    1 o        g               5 Jun 16 00:00 tomorrow", "file|tomorrow|5|1718496000" },
        { "lrwxrwxrwx    1 o        g              11 Feb 29  2024 link -> target", "symlink|link|11|1709164800" },
        { "-rw-r--r--+   1 o        g               7 Mar  3  2001 acl", "file|acl|7|983577600" },
        { "-rw-r--r--    1 owner            7 Mar  3  2001 nogroup", "file|nogroup|7|983577600" },
        { "-rw-r--r--    1 o        g               7 Mar  3  2001   lead", "file|  lead|7|983577600" },
        { "total 12", "none" },
        { "crw-r--r--    1 o        g               7 Mar  3  2001 dev", "none" },
        { "-rw-r--r--    1 o        g               7 Foo  3  2001 x", "none" },
        { "-rw-r--r--    1 o        g               7 Feb 30  2001 x", "none" },
        { "-rw-r--r--    1 o        g               7 Feb  3 25:00 x", "none" },
        // DOS
        { "01-15-23  03:45PM       <DIR>          Program Files", "directory|Program Files|0|1673797500" },
        { "01-15-23  12:05AM             1,234,567 a.bin", "file|a.bin|1234567|1673741100" },
        { "12-31-99  11:59 PM                 10 y2k.txt", "file|y2k.txt|10|946684740" },
        { "13-01-23  01:00AM                 10 bad", "none" },
        { "01-15-23  13:00PM                 10 bad", "none" },
        { "", "none" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(entry_text(c.input), c.expected) << c.input;
}

TEST(FtpListing, EntryMaps)
{
    // A line that cannot be parsed is not lost: the whole text becomes the name, with size 0, type
    // `unknown` and no date entry.
    EXPECT_EQ(render(ftp_listing_line_value("total 12")), render(Value::map([] {
        ValueMap m;
        m.emplace("filename", Value::string("total 12"));
        m.emplace("filesize", Value::small_integer(0));
        m.emplace("filetype", Value::string("unknown"));
        return m;
    }())));
    // The line still has its line ending, which must not become part of the name.
    Value entry = ftp_listing_line_value("-rw-r--r--    1 o g 3 Jan 02  2023 a.txt\r\n");
    ASSERT_TRUE(entry.is(ValueKind::Map));
    auto const& m = entry.map_entries();
    EXPECT_EQ(render(m.at("filename")), "a.txt");
    EXPECT_EQ(render(m.at("filetype")), "file");
    EXPECT_EQ(render(m.at("filesize")), "3");
    ASSERT_TRUE(m.at("filemoddate").is(ValueKind::Date));
    EXPECT_EQ(m.at("filemoddate").date().timestamp, 1672617600);
    // The listing line names no time zone, so its time is read and marked as UTC.
    EXPECT_EQ(m.at("filemoddate").date().timezone, DateTimeZone::utc());
}

}
