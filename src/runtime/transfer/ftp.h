// FTP, explicit FTPS and SFTP: locations, listing lines, the transfers (FTP and FTPS through
// libcurl opened at run time, SFTP through libssh2), the ftp_ globals and curl's FTP road.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/transfer/http_client.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::transfer {

// ==== Locations and options (ftp_location.cpp) ====

struct FtpLocation {
    std::string scheme;
    std::string host;
    uint16_t port = 21;
    std::string path = "/";
    std::string username = "anonymous";
    std::string password = "guestuser@";
    uint64_t timeout_ms = 30000;

    static Result<FtpLocation> parse(std::string_view url);
};

struct FtpTransferOptions {
    bool append = false;
    bool create_missing_dirs = false;
};

bool is_ftp_url(std::string_view url);
// "%" and two hex digits (or "+" and one) become a byte; everything else stays; read lossily.
std::string percent_decode(std::string_view text);
void apply_userpwd(FtpLocation& location, std::string_view userpwd);
void apply_ftp_option_pair(FtpTransferOptions& options, std::string_view key, Value const& value);
FtpTransferOptions ftp_options_from_args(EvaluatedArgs args);
Result<FtpLocation> location_from_args(EvaluatedArgs args);
Result<FtpLocation> curl_location(ObjectValue const& object, EvaluatedArgs args);
void apply_curl_userpwd(ObjectValue const& object, FtpLocation& location);

// CR, LF or NUL in the path or the login would end a command early and start another.
Result<void> check_ftp_command_text(FtpLocation const& location);

struct FtpListingEntry {
    std::string name;
    uint64_t size = 0;
    enum class Kind : uint8_t { File, Directory, Symlink } kind = Kind::File;
    int64_t modified = 0;   // seconds since 1970, UTC
};

// MLSD facts, then a Unix line, then a DOS line. A Unix date that shows a time instead of a
// year takes the latest year that puts it no later than a day after `now`.
std::optional<FtpListingEntry> parse_ftp_listing_line(std::string_view line, int64_t now);
Value ftp_listing_line_value(std::string_view line);
Value listing_entry_value(FtpListingEntry const& entry);

// ==== Transfers (ftp_curl.cpp, ftp_sftp.cpp) ====

Result<std::string> get_data_for_location(FtpLocation const& location);
Result<void> put_data(FtpLocation const& location, std::string_view data, FtpTransferOptions const& options);
Result<void> delete_file(FtpLocation const& location);
// The names, or one entry map per line; the caller makes the staticarray.
Result<ValueList> listing_values(FtpLocation const& location, bool list_only);
Result<Value> listing_for_location(FtpLocation const& location, bool list_only);

Result<std::string> curl_ftp_get(FtpLocation const& location);
Result<void> curl_ftp_put(FtpLocation const& location, std::string_view data, FtpTransferOptions const& options);
Result<void> curl_ftp_delete(FtpLocation const& location);
Result<ValueList> curl_ftp_listing(FtpLocation const& location, bool list_only);

Result<std::string> sftp_get(FtpLocation const& location);
Result<void> sftp_put(FtpLocation const& location, std::string_view data, FtpTransferOptions const& options);
Result<void> sftp_delete(FtpLocation const& location);
Result<ValueList> sftp_listing(FtpLocation const& location, bool list_only);

// ==== Scripts' side (ftp_globals.cpp) ====

bool ftp_global_serves(std::string_view normalised);
std::optional<Result<Value>> call_ftp_global(CallContext& cx);
// Perform and include_url on an ftp, ftps or sftp URL.
Result<CurlHttpResponse> fetch_ftp_url(std::string_view url, CurlRequestOptions const& options);
Result<Value> curl_ftp_delete_file(ObjectValue const& object, EvaluatedArgs args);
Result<Value> curl_ftp_get_listing(ObjectValue const& object, EvaluatedArgs args);

}
