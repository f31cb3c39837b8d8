// The form-body reader and the request record parts it fills.
#include "service/form_body.h"

#include "service/multipart.h"
#include "service/request_text.h"

#include <fmt/format.h>

namespace tanvo::service {

namespace {

// The request record holds text, so bytes that are not valid UTF-8 go through utf8_lossy instead
// of failing the request.
std::string text_of(std::string_view bytes) { return is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes); }

}

std::optional<std::string> multipart_boundary(std::string_view content_type)
{
    if (!content_type.starts_with("multipart/form-data"))
        return std::nullopt;
    constexpr std::string_view prefix = "boundary=";
    while (true) {
        // Each round takes one semicolon-separated piece. For multipart/form-data; boundary="abc"
        // the first piece does not match, the second is trimmed, and stripping its quotes leaves
        // abc.
        size_t semicolon = content_type.find(';');
        std::string_view piece = trim_white_space(content_type.substr(0, semicolon));
        // The size test passes over a bare "boundary=" and goes on to later pieces, while a pair
        // of quotes with nothing between them ends the search without a boundary.
        if (piece.size() > prefix.size() && piece.starts_with(prefix)) {
            std::string_view boundary = piece.substr(prefix.size());
            while (boundary.starts_with('"'))
                boundary.remove_prefix(1);
            while (boundary.ends_with('"'))
                boundary.remove_suffix(1);
            if (boundary.empty())
                return std::nullopt;
            return std::string(boundary);
        }
        if (semicolon == std::string_view::npos)
            return std::nullopt;
        content_type.remove_prefix(semicolon + 1);
    }
}

Result<FormBody> read_form_body(std::optional<std::string_view> content_type, ByteReader& reader,
    UploadSettings const& settings)
{
    std::string_view type = content_type.value_or("");
    FormBody body;
    if (type.starts_with("application/x-www-form-urlencoded")) {
        // The raw bytes stay as sent; only the copy given to parse_query is turned into text.
        body.raw = TRY(read_all(reader));
        body.fields = parse_query(text_of(body.raw));
        return body;
    }
    // A multipart type without a usable boundary is no error: it falls through to the raw read at
    // the end.
    if (auto boundary = multipart_boundary(type)) {
        if (boundary->find_first_of("\r\n") != std::string::npos)
            return TanvoError("multipart boundary is malformed").with_code(400);
        // In the body, each delimiter is the declared boundary with two hyphens in front.
        MultipartReader multipart(reader, "--" + *boundary, settings);
        auto form = TRY(multipart.read());
        body.fields = std::move(form.fields);
        body.files = std::move(form.files);
        body.created = std::move(form.created);
        return body;
    }
    body.raw = TRY(read_all(reader));
    return body;
}

void apply_request_target(RequestContext& request, std::string_view target)
{
    auto parts = split_target(target);
    request.path = percent_decode(parts.path);
    request.query_params = parse_query(parts.query);
    // The query is moved out last, because parse_query above still reads it.
    request.query_string = std::move(parts.query);
}

void apply_request_headers(RequestContext& request, TextMap headers)
{
    request.headers = std::move(headers);
    if (auto cookie = request.headers.find("cookie"); cookie != request.headers.end())
        request.cookies = parse_cookies(cookie->second);
    else
        request.cookies.clear();
}

// Needs the method, headers and query parameters already in the record, so apply_request_target
// and apply_request_headers must run first.
Result<void> apply_request_body(RequestContext& request, ByteReader& reader, UploadSettings const& settings)
{
    if (request.method == "POST") {
        std::optional<std::string_view> content_type;
        if (auto header = request.headers.find("content-type"); header != request.headers.end())
            content_type = header->second;
        auto body = TRY(read_form_body(content_type, reader, settings));
        request.body = text_of(body.raw);
        request.form_params = std::move(body.fields);
        request.files = std::move(body.files);
    } else {
        request.body = text_of(TRY(read_all(reader)));
        request.form_params.clear();
        request.files.clear();
    }
    // Form fields overwrite query parameters of the same name: a=1 in the query and a=2 in the
    // form leave a=2 in params.
    request.params = request.query_params;
    for (auto const& [name, value] : request.form_params)
        request.params.insert_or_assign(name, value);
    return {};
}

}
