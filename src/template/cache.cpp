// The template cache: one map for the process, behind one lock never held while a file is
// read or scanned.
#include "template/cache.h"

#include "runtime/env_lock.h"
#include "template/paths.h"
#include "value.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace tanvo::templates {

namespace {

// A cached source together with the stamp it was stored under. The entry counts only while the
// stamp a caller brings compares equal to this one.
struct CacheEntry {
    SharedTemplate source;
    FileStamp stamp;
};

// The mutex guards entries, and only lookup and store take it, each for a single map operation.
// Two threads that miss on the same key may therefore both read and scan the file; the later store
// wins, and the other source lives on through the pointers already handed out.
struct TemplateCache {
    std::mutex mutex;
    std::unordered_map<std::string, CacheEntry> entries;
};

// Paths are mostly valid UTF-8 already, which a plain copy keeps as it is.
std::string cache_key(std::string const& path) { return is_valid_utf8(path) ? path : utf8_lossy(path); }

TemplateCache& template_cache()
{
    // Never destroyed, so that threads still rendering at exit find it intact.
    static auto* cache = new TemplateCache;
    return *cache;
}

// Null means a miss, either because the key is unknown or because its stamp differs. A stale entry
// is not erased here; it stays until store puts a new one under the same key.
SharedTemplate lookup(std::string const& key, FileStamp const& stamp)
{
    auto& cache = template_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(key);
    if (it == cache.entries.end() || !(it->second.stamp == stamp))
        return nullptr;
    // The shared pointer is copied before the lock is released, so another thread replacing the
    // entry cannot free the source under the caller.
    return it->second.source;
}

void store(std::string key, SharedTemplate const& source, FileStamp const& stamp)
{
    auto& cache = template_cache();
    std::lock_guard lock(cache.mutex);
    // Assigning matters as much as inserting: a plain insert would keep the stale entry, and every
    // later look with the new stamp would miss.
    cache.entries.insert_or_assign(std::move(key), CacheEntry { source, stamp });
}

TanvoError stat_error(std::string const& path, TanvoError const& reason)
{
    return TanvoError(fmt::format("failed to stat `{}`: {}", path, reason.message()));
}

TanvoError read_error(std::string const& path, TanvoError const& reason)
{
    return TanvoError(fmt::format("failed to read `{}`: {}", path, reason.message()));
}

}

Result<SharedTemplate> cached_template(std::string const& path)
{
    // The stamp has to be taken before the text is read. Taken afterwards, it could pair old text
    // with the stamp of a newer file, and that text would then pass as current.
    auto stamp = path_stamp(path);
    if (stamp.is_error())
        return stat_error(path, stamp.error());
    std::string key = cache_key(path);
    if (auto hit = lookup(key, stamp.value()))
        return hit;
    auto fd = open_for_reading(path);
    if (fd.is_error())
        return read_error(path, fd.error());
    auto text = read_descriptor(fd.value().get());
    if (text.is_error())
        return read_error(path, text.error());
    auto source = make_template_source(text.release_value());
    // A file that changed since the stat is stored with the old stamp, so the next call
    // finds the stamp different and reads it again.
    store(std::move(key), source, stamp.value());
    return source;
}

Result<SharedTemplate> cached_template_from_descriptor(std::string const& path, int fd)
{
    auto stamp = descriptor_stamp(fd);
    if (stamp.is_error())
        return stat_error(path, stamp.error());
    // The path serves only as the key and in error messages here, so an entry stored by
    // cached_template under the same path and stamp is a hit too.
    std::string key = cache_key(path);
    if (auto hit = lookup(key, stamp.value()))
        return hit;
    auto text = read_descriptor(fd);
    if (text.is_error())
        return read_error(path, text.error());
    auto source = make_template_source(text.release_value());
    store(std::move(key), source, stamp.value());
    return source;
}

SharedTemplate cached_template_from_text(std::string const& path, FileStamp const& stamp, std::string text)
{
    std::string key = cache_key(path);
    if (auto hit = lookup(key, stamp))
        return hit;
    auto source = make_template_source(std::move(text));
    store(std::move(key), source, stamp);
    return source;
}

SharedTemplate cached_template_if_current(std::string const& path, FileStamp const& stamp)
{
    return lookup(cache_key(path), stamp);
}

bool template_cache_disabled()
{
    std::string lowered;
    {
        // The lock covers the copy into lowered as well as the getenv call, because the returned
        // pointer may go stale once the environment is changed.
        std::lock_guard lock(environment_lock());
        char const* value = std::getenv("TANVO_TEMPLATE_CACHE");
        if (!value || !is_valid_utf8(value))
            return false;
        lowered = value;
    }
    // Folding by hand keeps the result independent of the locale: `O` is 0x4F and becomes 0x6F,
    // `o`, so `OFF` matches `off`.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = char(c + 0x20);
    }
    return lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false";
}

}
