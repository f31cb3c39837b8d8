// The process-wide template cache: text, line starts and plan of every template file read,
// kept while the file's modification time and length stay the same.
#pragma once

#include "error.h"
#include "template/paths.h"
#include "template/plan.h"

#include <string>

namespace tanvo::templates {

// Keyed by the path text as given. A hit costs one stat of the file and one reference count:
// entries are immutable and shared by every render and thread.
Result<SharedTemplate> cached_template(std::string const& path);

// The same for a file already opened and checked: the metadata and, on a miss, the text come
// from that descriptor, never from a second lookup of the path.
Result<SharedTemplate> cached_template_from_descriptor(std::string const& path, int fd);

// The same for a file the caller has opened and read: stamp is what fstat told before the read,
// text what the read gave (valid UTF-8). A file changed in between is stored under the old
// stamp, so the next look finds it changed.
SharedTemplate cached_template_from_text(std::string const& path, FileStamp const& stamp, std::string text);

// The entry for path when it was stored under this very stamp; none otherwise. Reads nothing.
SharedTemplate cached_template_if_current(std::string const& path, FileStamp const& stamp);

// True when TANVO_TEMPLATE_CACHE is exactly 0, no, off or false (ASCII case ignored); read on
// every call. Only page rendering consults it: includes always use the cache.
bool template_cache_disabled();

}
