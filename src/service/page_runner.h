// Serving one resolved path: a static file as it is, or a page run in a pooled interpreter state.
#pragma once

#include "error.h"
#include "runtime/web/context.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::service {

// What a page or the startup stage hands to a reply writer.
struct RenderedResponse {
    std::string body;
    ResponseContext response;
    std::string content_type;
};

inline constexpr std::string_view PAGE_CONTENT_TYPE = "text/html; charset=utf-8";

// A state taken from this thread's pool; it goes back (reset) when this is dropped, so every
// way out of a page run returns it.
class PooledRuntime {
public:
    explicit PooledRuntime(std::unique_ptr<Runtime> state);
    PooledRuntime(PooledRuntime&&) noexcept;
    PooledRuntime& operator=(PooledRuntime&&) = delete;
    ~PooledRuntime();

    Runtime& operator*() const { return *m_state; }
    Runtime* operator->() const { return m_state.get(); }
    Runtime* get() const { return m_state.get(); }

private:
    std::unique_ptr<Runtime> m_state;
};

// Marked as a service state, built under the disabled modules the environment names now.
PooledRuntime acquire_runtime();
// Reset and kept while the pool holds fewer than TANVO_RUNTIME_POOL_SIZE (default 8), else dropped.
void release_runtime(std::unique_ptr<Runtime> state);
size_t idle_runtime_count();
// How many page texts this thread has read from their files (a test hook): a page it already
// knows, unchanged, is not read again.
uint64_t page_texts_read();

// Takes the request over: a page's state owns it while the page runs. Failures carry no code
// except a refused name (404) and a session that could not be stored (500).
Result<RenderedResponse> render_or_read(std::string const& path, std::string const& document_root,
    RequestContext&& request);

// Plain source (true) or a template (false), by how the text begins.
bool is_source_style_rorar(std::string_view text);
// "rorar", "rorar9" and "lp", exactly.
bool is_page_extension(std::optional<std::string_view> extension);
std::string_view static_content_type(std::string_view path);

// The response record's raw body, else the content_body thread variable's bytes or text.
std::optional<std::string> response_body_override_bytes(Runtime const&);

// The whole file as text, or "failed to read `path`: ...".
Result<std::string> read_text_file(std::string const& path);

// Removes the request's spooled uploads when dropped, unless TANVO_UPLOAD_KEEP_TEMP keeps them.
class UploadCleanup {
public:
    explicit UploadCleanup(ValueMap const& files);
    UploadCleanup(UploadCleanup const&) = delete;
    UploadCleanup& operator=(UploadCleanup const&) = delete;
    ~UploadCleanup();
    // Leaves the files to whoever serves the request next.
    void dismiss() { m_paths.clear(); }

private:
    std::vector<std::string> m_paths;
};

}
