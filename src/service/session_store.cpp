// The memory and file session stores, and the key that signs their cookies.
#include "service/session_store.h"

#include "bigint.h"
#include "config.h"
#include "runtime/env_lock.h"
#include "runtime/json/json.h"
#include "runtime/objects/value_graph.h"
#include "runtime/security/crypto.h"
#include "runtime/security/hmac.h"
#include "service/request_text.h"
#include "service/session_cookie.h"
#include "service/session_files.h"
#include "service/settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace tanvo::service {

namespace {

TanvoError with_code_500(TanvoError error)
{
    error.data().code = 500;
    return error;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 0x20) : c; }

}

// A recognised word in TANVO_SESSION_STORE wins over a set folder: "mem" gives the memory store
// even with TANVO_SESSION_DIR set. With "FILES", no folder and TMPDIR=/var/tmp/, the result is
// /var/tmp/tanvo-sessions.
SessionStore session_store()
{
    auto folder = env_text("TANVO_SESSION_DIR");
    if (auto chosen = env_text("TANVO_SESSION_STORE")) {
        std::string word = *chosen;
        for (char& c : word)
            c = lower_ascii(c);
        if (word == "off" || word == "none" || word == "disabled")
            return { SessionStoreKind::Disabled, {} };
        if (word == "mem" || word == "memory")
            return { SessionStoreKind::Memory, {} };
        if (word == "file" || word == "files" || word == "filesystem") {
            if (folder)
                return { SessionStoreKind::Files, std::move(*folder) };
            std::string temp = env_text("TMPDIR").value_or("/tmp");
            // The size check keeps a lone "/" from being cut down to an empty path.
            while (temp.size() > 1 && temp.back() == '/')
                temp.pop_back();
            return { SessionStoreKind::Files, temp + "/tanvo-sessions" };
        }
    }
    if (folder)
        return { SessionStoreKind::Files, std::move(*folder) };
    return { SessionStoreKind::Memory, {} };
}

// ==== The signing key ====

namespace {

using Key = std::shared_ptr<runtime::crypto::SecretBytes const>;

std::mutex& key_lock()
{
    static std::mutex lock;
    return lock;
}

// Callers hold key_lock() while they use the reference. They hand out copies of the shared
// pointer, so a key in use stays alive when another replaces it.
Key& key_slot()
{
    static Key key;
    return key;
}

// Declared ahead because signing_key needs it, while its body needs set_session_signing_key, which
// comes later.
bool take_secret();

// Looks for a key, then for the secret in the environment, and only then makes a random key. The
// first guard must end before take_secret runs, because that path locks the same mutex again
// through set_session_signing_key, and a std::mutex cannot be locked twice by one thread.
Result<Key> signing_key()
{
    {
        std::lock_guard guard(key_lock());
        if (Key key = key_slot())
            return key;
    }
    // A server that did not take the secret at its start still keeps it from its pages.
    take_secret();
    std::lock_guard guard(key_lock());
    // Looked up again because the lock was free in between: take_secret or another thread may have
    // filled the slot. If random_bytes fails, the slot stays empty and the next call tries again.
    Key& key = key_slot();
    if (!key) {
        // A key of this process only: its cookies mean nothing to another process or a restart.
        auto random = TRY(runtime::crypto::random_bytes(32));
        key = std::make_shared<runtime::crypto::SecretBytes const>(std::move(random));
    }
    return key;
}

}

void set_session_signing_key(std::string bytes)
{
    // The key is built before locking, so the lock covers only the swap.
    auto key = std::make_shared<runtime::crypto::SecretBytes const>(std::move(bytes));
    std::lock_guard guard(key_lock());
    key_slot() = std::move(key);
}

namespace {

bool take_secret()
{
    std::string secret;
    {
        // This block ends before the key is set, so the environment lock and the key lock are not
        // held together here.
        std::lock_guard guard(environment_lock());
        char* value = std::getenv("TANVO_SESSION_SECRET");
        if (!value)
            return false;
        // Copied first, since getenv points into the very bytes that are wiped next.
        secret = value;
        // The bytes stay in the environment block that /proc shows unless they are wiped.
        std::memset(value, 0, std::strlen(value));
        ::unsetenv("TANVO_SESSION_SECRET");
    }
    // An empty variable has been removed from the environment by now, but it does not replace the
    // current key.
    if (secret.empty())
        return false;
    set_session_signing_key(std::move(secret));
    return true;
}

}

bool take_session_secret_from_environment() { return take_secret(); }

// A failure is dropped here; the next call that needs the key tries again and reports it.
void ensure_session_signing_key() { (void)signing_key(); }

Result<std::string> session_cookie_value(std::string_view id)
{
    // This copy of the pointer keeps the bytes alive while signing, even if the key is replaced
    // meanwhile.
    Key key = TRY(signing_key());
    return sign_session_id(id, key->bytes);
}

std::optional<std::string> decode_session_cookie(std::string_view value)
{
    // Without a key no signature can be checked, so the cookie is treated like one that does not
    // match.
    auto key = signing_key();
    if (key.is_error())
        return std::nullopt;
    return verify_session_cookie(value, key.value()->bytes);
}

// ==== The memory store ====

namespace {

// Two maps behind two locks, never held together, so that a long copy of one session's values
// does not hold up the expiry bookkeeping of the others.
struct MemorySessions {
    std::mutex lock;
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, ValueMap, std::less<>> values;
};

// Both maps hold the same pairs and must change together under the lock: by_id finds the time of
// one session, by_time gives the earliest expiry first. A session without an expiry is in neither.
struct Expiries {
    std::mutex lock;
    std::map<std::string, int64_t, std::less<>> by_id;
    std::multimap<int64_t, std::string> by_time;

    // The caller holds the lock. Several sessions can share one time, so the ids under that time
    // are compared: with "a" and "b" both at 100, removing "b" steps over the entry of "a".
    void remove_locked(std::string_view id)
    {
        auto found = by_id.find(id);
        if (found == by_id.end())
            return;
        auto [first, last] = by_time.equal_range(found->second);
        for (auto it = first; it != last; ++it) {
            if (it->second == id) {
                by_time.erase(it);
                break;
            }
        }
        by_id.erase(found);
    }
};

MemorySessions& memory_sessions()
{
    static auto* sessions = new MemorySessions;  // outlives every thread that may still use it
    return *sessions;
}

Expiries& expiries()
{
    static auto* table = new Expiries;
    return *table;
}

std::optional<int64_t> expiry_of(std::string_view id)
{
    Expiries& table = expiries();
    std::lock_guard guard(table.lock);
    auto found = table.by_id.find(id);
    return found == table.by_id.end() ? std::nullopt : std::optional(found->second);
}

// The old pair is removed first, so an id never has two times in by_time. Passing nothing just
// clears the expiry.
void set_expiry(std::string_view id, std::optional<int64_t> at)
{
    Expiries& table = expiries();
    std::lock_guard guard(table.lock);
    table.remove_locked(id);
    if (at) {
        table.by_id.emplace(std::string(id), *at);
        table.by_time.emplace(*at, std::string(id));
    }
}

// The ids whose time has come, taken out of the table.
std::vector<std::string> take_expired(int64_t now)
{
    Expiries& table = expiries();
    std::lock_guard guard(table.lock);
    std::vector<std::string> out;
    // by_time is sorted, so the loop can stop at the first later time. With now = 100 and times
    // 90, 100 and 101, the first two are taken.
    while (!table.by_time.empty() && table.by_time.begin()->first <= now) {
        auto first = table.by_time.begin();
        // by_id goes first because its key is read from the by_time entry, whose string is moved
        // out on the next line.
        table.by_id.erase(first->second);
        out.push_back(std::move(first->second));
        table.by_time.erase(first);
    }
    return out;
}

// Removes the values and then the expiry, each under its own lock. An id that is in neither map
// changes nothing.
void forget_memory_session(std::string_view id)
{
    MemorySessions& store = memory_sessions();
    {
        std::lock_guard guard(store.lock);
        if (auto found = store.values.find(id); found != store.values.end())
            store.values.erase(found);
    }
    set_expiry(id, std::nullopt);
}

}

// ==== Session files ====

Result<std::string> session_file_text(ValueMap const& values, std::optional<int64_t> expires_at)
{
    Value graph = TRY(value_graph::serialize(Value::map(values)));
    // Added after serializing, as a plain entry beside the graph's own; parse_session_file_text
    // takes it out again before it deserializes.
    if (expires_at)
        graph.map_entries_mut().insert_or_assign("expires_at", Value::small_integer(*expires_at));
    std::string json = TRY(json::encode_value(graph));
    std::string text;
    text.reserve(SESSION_FILE_HEADER.size() + 1 + json.size());
    text.append(SESSION_FILE_HEADER);
    text += '\n';
    text += json;
    // The header and line break count too: 28 + 1 bytes leave 1048547 for the JSON.
    // read_session_file has the same limit, so a text accepted here is not refused for its size
    // when read.
    if (text.size() > MAX_SESSION_FILE_BYTES)
        return TanvoError("the session's values are larger than a session file may be");
    return text;
}

namespace {

// The line layout of older files: key=kind:value, both percent-encoded.
SessionFileContent parse_line_layout(std::string_view text)
{
    SessionFileContent out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        // On a last line without a line break, end is npos: substr then takes the rest and the
        // next step empties the text.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string key = percent_decode(line.substr(0, equals));
        // Decoded before the kind is split off, so the colon may be percent-encoded as well.
        std::string raw = percent_decode(line.substr(equals + 1));
        std::string_view prefix = std::string_view(raw).substr(0, 2);
        std::string_view rest = raw.size() >= 2 ? std::string_view(raw).substr(2) : std::string_view();
        // Text without a known kind keeps this value, prefix included: "x:1" stays the string
        // "x:1".
        Value value = Value::string(raw);
        if (prefix == "b:") {
            value = Value::boolean(rest == "true");
        } else if (prefix == "i:") {
            // The sign is taken off before parsing and put back after: "i:-12" parses "12" and
            // negates it. Where no number comes out, the text after the prefix is kept as a
            // string, so "i:-" becomes "-".
            std::string_view digits = rest;
            bool negative = !digits.empty() && digits[0] == '-';
            if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
                digits.remove_prefix(1);
            auto magnitude = digits.empty() ? std::nullopt : BigInt::parse(digits);
            value = magnitude ? Value::integer(negative ? -*magnitude : std::move(*magnitude)) : Value::string(rest);
        } else if (prefix == "d:") {
            auto d = decimal_from_text(rest);
            value = d ? Value::decimal(*d) : Value::string(rest);
        } else if (raw == "n:") {
            value = Value::null();
        } else if (prefix == "s:") {
            value = Value::string(rest);
        }
        // When a key comes twice, the later line wins.
        out.values.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

}

// The header alone picks the layout. Text without it goes to the line parser, which does not fail:
// lines without "=" are skipped, and empty text gives no values. That layout sets no expiry, so
// such a session does not expire by its content. After the header, anything but a valid map
// refuses the whole file.
std::optional<SessionFileContent> parse_session_file_text(std::string_view text)
{
    if (!text.starts_with(SESSION_FILE_HEADER))
        return parse_line_layout(text);
    text.remove_prefix(SESSION_FILE_HEADER.size());
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    auto decoded = json::decode_value(text);
    if (decoded.is_error() || !decoded.value().is(ValueKind::Map))
        return std::nullopt;
    Value graph = decoded.release_value();
    SessionFileContent out;
    if (Value const* at = graph.map_find("expires_at")) {
        // A time that is no integer or does not fit 64 bits refuses the file, since narrowing it
        // would give some other time.
        auto n = as_integer(*at);
        if (!at->is_integer() || !n || *n < INT64_MIN || *n > INT64_MAX)
            return std::nullopt;
        out.expires_at = int64_t(*n);
        // Erased only after its number was copied, as `at` points into this map, and before
        // deserializing, as the entry is not part of the value graph.
        graph.map_entries_mut().erase("expires_at");
    }
    auto value = value_graph::deserialize(graph);
    if (value.is_error() || !value.value().is(ValueKind::Map))
        return std::nullopt;
    out.values = value.value().map_entries();
    return out;
}

// ==== Load, save, delete ====

std::optional<ValueMap> load_session_values(SessionStore const& store, std::string_view id, int64_t now)
{
    switch (store.kind) {
    case SessionStoreKind::Disabled: return std::nullopt;
    case SessionStoreKind::Memory: {
        // A session is already over at its expiry time: with at = 100 it loads at 99 and not at
        // 100, the same boundary as take_expired. The expiry lock is free again before
        // forget_memory_session takes it.
        if (auto at = expiry_of(id); at && now >= *at) {
            forget_memory_session(id);
            return std::nullopt;
        }
        MemorySessions& sessions = memory_sessions();
        std::lock_guard guard(sessions.lock);
        auto found = sessions.values.find(id);
        if (found == sessions.values.end())
            return std::nullopt;
        // Copied while the lock is held, so the caller's map is separate from the stored one.
        return found->second;
    }
    case SessionStoreKind::Files: {
        auto text = read_session_file(store.folder, id);
        if (text.is_error() || !text.value())
            return std::nullopt;
        auto content = parse_session_file_text(*text.value());
        if (!content)
            return std::nullopt;
        // Checked only after parsing, since the time is kept in the file itself. A file without
        // one is not removed here.
        if (content->expires_at && now >= *content->expires_at) {
            remove_session_file(store.folder, id);
            return std::nullopt;
        }
        return std::move(content->values);
    }
    }
    return std::nullopt;
}

// The memory branch clears expired sessions, then stores the values, then the expiry. The file
// branch builds the whole text before touching the disk, so values that cannot be encoded or are
// too large leave the earlier file as it was.
Result<void> save_session_values(SessionStore const& store, std::string_view id, ValueMap const& values,
    std::optional<int64_t> expires_at, int64_t now)
{
    switch (store.kind) {
    case SessionStoreKind::Disabled: return {};
    case SessionStoreKind::Memory: {
        if (!is_valid_session_id(id))
            return with_code_500(TanvoError(fmt::format("session id `{}` may hold only letters, digits, _ and -", id)));
        // Taken before the new expiry is set, and under the expiry lock alone; the values of these
        // ids are erased below under the other lock.
        auto expired = take_expired(now);
        // Requests of the session on other threads read what is kept.
        for (auto const& [key, value] : values)
            publish(value);
        {
            MemorySessions& sessions = memory_sessions();
            std::lock_guard guard(sessions.lock);
            // Must come before the insert: the saved id may itself be among the expired ones, and
            // its new values would then be erased.
            for (auto const& gone : expired)
                sessions.values.erase(gone);
            sessions.values.insert_or_assign(std::string(id), values);
        }
        // Replaces the time of an earlier save; when expires_at is empty, the session no longer
        // expires.
        set_expiry(id, expires_at);
        return {};
    }
    case SessionStoreKind::Files: {
        if (!is_valid_session_id(id))
            return with_code_500(TanvoError(fmt::format("session id `{}` may hold only letters, digits, _ and -", id)));
        auto text = session_file_text(values, expires_at);
        if (text.is_error())
            return with_code_500(text.release_error());
        auto written = write_session_file(store.folder, id, text.value());
        if (written.is_error())
            return with_code_500(written.release_error());
        return {};
    }
    }
    return {};
}

// Deleting an id that has nothing stored is not a failure.
Result<void> delete_session_values(SessionStore const& store, std::string_view id)
{
    switch (store.kind) {
    case SessionStoreKind::Disabled: return {};
    case SessionStoreKind::Memory: forget_memory_session(id); return {};
    case SessionStoreKind::Files: remove_session_file(store.folder, id); return {};
    }
    return {};
}

}
