// The ftp_ globals, curl's FTP members and the FTP road of perform and include_url: arguments
// in, a location and the sandbox's files, one transfer, a script value out.
#include "runtime/args.h"
#include "runtime/builtin.h"
#include "runtime/files/files.h"
#include "runtime/files/objects.h"
#include "runtime/names.h"
#include "runtime/text/bytes.h"
#include "runtime/transfer/ftp.h"
#include "value_items.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace tanvo::transfer {

namespace {

enum class Operation : uint8_t { GetData, GetFile, PutData, PutFile, DeleteFile, GetListing };

// Expects a name already normalised to lower case. The longer prefix is tried first: with "ftp"
// alone, "ftp_getdata" would leave "_getdata" and match nothing. Both "ftp_getdata" and
// "ftpgetdata" are accepted.
std::optional<Operation> operation_of(std::string_view name)
{
    if (name.starts_with("ftp_"))
        name.remove_prefix(4);
    else if (name.starts_with("ftp"))
        name.remove_prefix(3);
    else
        return std::nullopt;
    if (name == "getdata")
        return Operation::GetData;
    if (name == "getfile")
        return Operation::GetFile;
    if (name == "putdata")
        return Operation::PutData;
    if (name == "putfile")
        return Operation::PutFile;
    if (name == "deletefile")
        return Operation::DeleteFile;
    if (name == "getlisting")
        return Operation::GetListing;
    return std::nullopt;
}

bool list_only(EvaluatedArgs args) { return args::normalized_arg_truthy(args, { "listonly", "list_only" }); }

// The sandbox maps the path first, so a refused path returns before the parent folder or the file
// is dealt with.
Result<void> write_local(std::string const& written, std::string_view bytes)
{
    auto mapped = TRY(files::runtime_sandboxed_path(written));
    TRY(files::ensure_runtime_file_parent(written));
    auto failed = [&](std::string_view reason) {
        return TanvoError(fmt::format("ftp_getFile failed to write `{}`: {}", written, reason));
    };
    // O_TRUNC replaces an existing file, the umask narrows 0666, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    auto fd = mapped.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd.is_error())
        return failed(fd.error().message());
    // write may take fewer bytes than offered, so the rest is offered again, and a signal's
    // interruption is retried. An error partway leaves the bytes already written in the file.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.value().get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed(std::strerror(errno));
        }
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

// A sandbox refusal is passed on unchanged; a read error gets the function's name and the path as
// the script wrote it.
Result<std::string> read_local(std::string const& written)
{
    auto mapped = TRY(files::runtime_sandboxed_path(written));
    auto content = files::read_mapped_file(mapped);
    if (content.is_error())
        return TanvoError(fmt::format("ftp_putFile failed to read `{}`: {}", written, content.error().message()));
    return content.release_value();
}

// The location is parsed before the switch, so a bad URL is reported ahead of a missing argument.
// Errors leave through TRY; the writing and deleting operations answer true.
Result<Value> run(Operation operation, EvaluatedArgs args)
{
    FtpLocation location = TRY(location_from_args(args));
    switch (operation) {
    case Operation::GetData: return Value::bytes(TRY(get_data_for_location(location)));
    case Operation::GetFile: {
        // The whole download is in memory before write_local truncates the target, so a failed
        // transfer leaves an existing local file as it was.
        std::string bytes = TRY(get_data_for_location(location));
        auto file = args::rendered_arg_by_name_or_pos(args, { "file", "path" }, 1);
        if (!file)
            return TanvoError("ftp_getFile requires -file");
        TRY(write_local(*file, bytes));
        return Value::boolean(true);
    }
    case Operation::PutData: {
        Value const* data = args::value_arg_by_name_or_pos(args, { "data" }, 1);
        if (!data)
            return TanvoError("ftp_putData requires -data");
        // Held in a local string because put_data takes a view, which must stay valid for the
        // whole upload.
        std::string bytes = runtime::bytes::raw_bytes_from_value(*data);
        TRY(put_data(location, bytes, ftp_options_from_args(args)));
        return Value::boolean(true);
    }
    case Operation::PutFile: {
        auto file = args::rendered_arg_by_name_or_pos(args, { "file", "path" }, 1);
        if (!file)
            return TanvoError("ftp_putFile requires -file");
        std::string bytes = TRY(read_local(*file));
        TRY(put_data(location, bytes, ftp_options_from_args(args)));
        return Value::boolean(true);
    }
    case Operation::DeleteFile: TRY(delete_file(location)); return Value::boolean(true);
    case Operation::GetListing: return listing_for_location(location, list_only(args));
    }
    // Reached only by a value outside the enum, since the cases above all return.
    return Value::void_value();
}

}

// The text check comes first, because path and login end up in line-based commands where a line
// break would end one command and start another. Then the scheme picks the client: sftp has its
// own, ftp and ftps share libcurl.
Result<std::string> get_data_for_location(FtpLocation const& location)
{
    TRY(check_ftp_command_text(location));
    if (location.scheme == "sftp")
        return sftp_get(location);
    if (location.scheme == "ftp" || location.scheme == "ftps")
        return curl_ftp_get(location);
    // FtpLocation::parse admits just the three schemes above, so this answers a location that was
    // filled in some other way.
    return TanvoError(fmt::format("unsupported FTP URL scheme `{}`", location.scheme));
}

// Follows the same order as the download: text check, then scheme. The data is passed on as a
// view, so the caller keeps the bytes until this returns.
Result<void> put_data(FtpLocation const& location, std::string_view data, FtpTransferOptions const& options)
{
    TRY(check_ftp_command_text(location));
    if (location.scheme == "sftp")
        return sftp_put(location, data, options);
    if (location.scheme == "ftp" || location.scheme == "ftps")
        return curl_ftp_put(location, data, options);
    return TanvoError(fmt::format("unsupported FTP URL scheme `{}`", location.scheme));
}

Result<void> delete_file(FtpLocation const& location)
{
    TRY(check_ftp_command_text(location));
    if (location.scheme == "sftp")
        return sftp_delete(location);
    if (location.scheme == "ftp" || location.scheme == "ftps")
        return curl_ftp_delete(location);
    return TanvoError(fmt::format("unsupported FTP URL scheme `{}`", location.scheme));
}

// For the libcurl client the list holds strings with list_only and one map per line otherwise.
Result<ValueList> listing_values(FtpLocation const& location, bool list_only)
{
    TRY(check_ftp_command_text(location));
    if (location.scheme == "sftp")
        return sftp_listing(location, list_only);
    if (location.scheme == "ftp" || location.scheme == "ftps")
        return curl_ftp_listing(location, list_only);
    return TanvoError(fmt::format("unsupported FTP URL scheme `{}`", location.scheme));
}

Result<Value> listing_for_location(FtpLocation const& location, bool list_only)
{
    ValueList values = TRY(listing_values(location, list_only));
    return collection_object("staticarray", std::move(values));
}

// Asks the same table as call_ftp_global, so the two cannot disagree about a name.
bool ftp_global_serves(std::string_view normalised) { return operation_of(normalised).has_value(); }

// nullopt means the name is not an FTP global, and the caller may look elsewhere. A failed
// transfer is a present Result that holds an error.
std::optional<Result<Value>> call_ftp_global(CallContext& cx)
{
    auto operation = operation_of(cx.normalized_name());
    if (!operation)
        return std::nullopt;
    return run(*operation, cx.args());
}

// Gives FTP the shape of an HTTP exchange: put and post upload the post fields, delete removes the
// file, and other methods download.
Result<CurlHttpResponse> fetch_ftp_url(std::string_view url, CurlRequestOptions const& options)
{
    FtpLocation location = TRY(FtpLocation::parse(url));
    // Replaces both user and password from the URL; "bob" without a colon leaves an empty
    // password.
    if (options.userpwd)
        apply_userpwd(location, *options.userpwd);
    std::string method = names::normalize(options.method);
    CurlHttpResponse response;
    // Set ahead of the transfer, as a failure returns an error through TRY and not a response with
    // another status.
    response.status = 200;
    // Without post fields an empty file is uploaded, with neither append nor folder creation.
    if (method == "put" || method == "post")
        TRY(put_data(location, options.post_fields.value_or(std::string()), FtpTransferOptions {}));
    else if (method == "delete")
        TRY(delete_file(location));
    else
        response.body = TRY(get_data_for_location(location));
    return response;
}

// The object's userpwd is applied last, so when it is set it wins over the login in the URL and in
// the arguments.
Result<Value> curl_ftp_delete_file(ObjectValue const& object, EvaluatedArgs args)
{
    FtpLocation location = TRY(curl_location(object, args));
    apply_curl_userpwd(object, location);
    TRY(delete_file(location));
    return Value::boolean(true);
}

// Takes its login in the same order as the delete above, and reads the list-only switch from the
// arguments, not from the object.
Result<Value> curl_ftp_get_listing(ObjectValue const& object, EvaluatedArgs args)
{
    FtpLocation location = TRY(curl_location(object, args));
    apply_curl_userpwd(object, location);
    return listing_for_location(location, list_only(args));
}

}
