// Request bodies: URL-encoded and multipart forms, any other body raw, and the request record
// parts that both servers fill from the target, the headers and the body.
#pragma once

#include "error.h"
#include "runtime/web/context.h"
#include "service/byte_reader.h"
#include "service/settings.h"
#include "value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::service {

struct FormBody {
    std::string raw;  // bytes as sent; empty for a multipart form
    ValueMap fields;
    ValueMap files;
    std::vector<std::string> created;  // the stored files of `files`
};

// The boundary of a "multipart/form-data" content type; nothing for another type or an empty
// boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Decides by the content type; on failure no stored upload is left.
Result<FormBody> read_form_body(std::optional<std::string_view> content_type, ByteReader&, UploadSettings const&);

// Path (decoded) and query string (as sent) from the request target, and the query parameters.
void apply_request_target(RequestContext&, std::string_view target);
// The header map and the cookies of its "cookie" entry.
void apply_request_headers(RequestContext&, TextMap headers);
// A POST body as a form by its "content-type" header, any other body raw; then `params`.
Result<void> apply_request_body(RequestContext&, ByteReader&, UploadSettings const&);

}
