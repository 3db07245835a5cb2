// Files that must not be redirected by links someone else planted: the kernel cache, and outputs
// written whole. POSIX only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace aerial::platform {

// Creates `path` and its missing parents (mode 0700 when `ownerOnly`, else 0777 less the umask).
// With `ownerOnly`, the final directory must be a real directory (not a link), owned by this user
// and writable by no one else. Returns false with a reason in `error`.
bool makeDirectories(const std::string& path, bool ownerOnly, std::string& error);

// The content of a regular file, opened without following a link at `path` itself; nullopt when it
// is missing, a link, not a regular file, larger than maxBytes, or unreadable.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// Writes `bytes` to a new file beside `path` (created exclusively, never through a link), flushes
// it to disk and renames it over `path`: a reader sees the old file or the whole new one.
bool writeFileAtomically(const std::string& path, const std::string& bytes, int mode,
                         std::string& error);

}  // namespace aerial::platform
