// One complete FastCGI request to its CGI response: the web server's parameters become the
// same request record the HTTP server builds, and the page runs through the same runner.
#pragma once

#include "error.h"
#include "runtime/web/context.h"
#include "service/fastcgi_records.h"
#include "service/settings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace tanvo::service {

// What the connection has gathered for one open request.
struct FastCgiRequestState {
    std::string stdin_bytes;
    size_t params_bytes = 0;  // PARAMS content before decoding
    TextMap params;
    FastCgiParamsDecoder decoder;
    bool keep_conn = false;
    bool params_done = false;
    bool stdin_done = false;
};

// HTTP_HOST, else SERVER_NAME with SERVER_PORT when there is one, else nothing.
std::optional<std::string> fastcgi_host(TextMap const& params);

// A request ready for the page runner.
struct FastCgiPrepared {
    RequestContext request;
    std::string file;  // resolved under `root`
    std::string root;
};

// The record, script file and root of a request, or the reply that ends it before the page
// (405 for the method, 403 for the root or the script file).
Result<std::variant<FastCgiPrepared, std::string>> prepare_fastcgi_request(FastCgiRequestState const&,
    std::string const& configured_root, ServiceSettings const&);
// The same, moving the parameters into the CGI variables instead of copying them.
Result<std::variant<FastCgiPrepared, std::string>> prepare_fastcgi_request(FastCgiRequestState&&,
    std::string const& configured_root, ServiceSettings const&);

// The CGI response bytes. Replies decided here (405, 403, page failures) come back as bytes;
// only a form body that cannot be read is an error, answered by the caller. A DOCUMENT_ROOT
// parameter counts only when it really lies at or below the configured root, so a web server
// cannot hand out the whole disk.
Result<std::string> fastcgi_response(FastCgiRequestState&&, std::string const& configured_root,
    ServiceSettings const&);

// A reply of the responder's own: plain text, no headers of a page's.
std::string cgi_plain_reply(uint16_t status, std::string_view text);

}
