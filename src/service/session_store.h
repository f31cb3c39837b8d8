// Where sessions live between requests: a process-wide memory store, one private file per
// session, or nowhere; and the signing key of the session cookie.
#pragma once

#include "error.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo::service {

enum class SessionStoreKind : uint8_t { Memory, Files, Disabled };

struct SessionStore {
    SessionStoreKind kind = SessionStoreKind::Memory;
    std::string folder;  // of the file store
};

// From TANVO_SESSION_STORE (off, none, disabled; mem, memory; file, files, filesystem, in any
// ASCII case, nothing trimmed) and TANVO_SESSION_DIR, read on every use. Unset or unknown: the
// file store when a folder is set, else memory. The file store's default folder is
// $TMPDIR/tanvo-sessions (or /tmp/tanvo-sessions).
SessionStore session_store();

// ==== The signing key ====

// Replaces the key, for a secret the server took at its start.
void set_session_signing_key(std::string key);
// Takes TANVO_SESSION_SECRET out of the environment and its bytes out of the environment block;
// without one keeps the current key. Answers whether a secret was taken. The first signature
// takes it too when no key was set, so a server that never called this still hides it.
bool take_session_secret_from_environment();
// Makes the key when there is none yet (taking the secret from the environment, if set).
void ensure_session_signing_key();
// The id signed with the key (made at random on first use when none was set).
Result<std::string> session_cookie_value(std::string_view id);
// The id of a cookie value whose signature matches; nothing otherwise.
std::optional<std::string> decode_session_cookie(std::string_view value);

// ==== The stores ====

// The stored values, or nothing when the store holds no live session of that id: unknown,
// expired (and then deleted), unreadable, damaged or foreign.
std::optional<ValueMap> load_session_values(SessionStore const&, std::string_view id, int64_t now);
// Failures come with code 500. The memory store drops every expired entry as it saves.
Result<void> save_session_values(SessionStore const&, std::string_view id, ValueMap const& values,
    std::optional<int64_t> expires_at, int64_t now);
Result<void> delete_session_values(SessionStore const&, std::string_view id);

// ==== Session files ====

inline constexpr std::string_view SESSION_FILE_HEADER = "tanvo-session-value-graph-v1";

struct SessionFileContent {
    ValueMap values;
    std::optional<int64_t> expires_at;
};

// The header line, then the JSON of the values' value graph with `expires_at` at its top.
Result<std::string> session_file_text(ValueMap const& values, std::optional<int64_t> expires_at);
// That form, or the older one of key=kind:value lines; nothing for anything else.
std::optional<SessionFileContent> parse_session_file_text(std::string_view text);

}
