// Files that must not be redirected by links someone else planted: the kernel cache, and outputs
// written whole. POSIX only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace aerial::platform {

// Creates `path` and its missing parents (mode 0700 when `ownerOnly`, else 0777 less the umask).
// With `ownerOnly`, the final directory must be a real directory (not a link), owned by this user
// and writable by no one else. Returns false with a reason in `error`.
bool makeDirectories(const std::string& path, bool ownerOnly, std::string& error);

// The one guarded open of an input file: never blocks (O_NONBLOCK, so a FIFO without a writer
// returns at once), keeps only a regular file (not a FIFO, device, socket or directory) of at most
// `maxBytes`, and with `noFollow` refuses a link at `path` itself. Returns the descriptor (blocking
// again, close-on-exec) and its size, or -1 with the reason (without the path) in `error`.
int openGuarded(const std::string& path, bool noFollow, std::size_t maxBytes,
                unsigned long long& size, std::string& error);

// The content of a regular file, opened by openGuarded without following a link at `path` itself; nullopt when it
// is missing, a link, not a regular file, larger than maxBytes, or unreadable.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// The one way files outside the engine are replaced. The new content goes to a temporary file
// beside `path` (same directory, so the rename never crosses a file system) under an unpredictable
// name, created with O_CREAT | O_EXCL | O_NOFOLLOW: whatever anyone planted there, a link
// included, is never opened. commit() flushes it to disk and renames it over `path`, so a reader
// sees the old file or the whole new one, and a link standing at `path` is replaced, not followed.
// Without a commit the temporary file is removed.
class ReplacementFile {
  public:
    // `mode` as for open(2), less the umask. Check ok(); the reason is in error().
    ReplacementFile(const std::string& path, int mode);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& temporaryPath() const { return temporary_; }

    // Appends `bytes`; false (and ok() false) on a failed write: a full disk, a file-size limit.
    bool write(std::string_view bytes);
    // fsync, close, rename over the target; false with the reason in error().
    bool commit();

  private:
    std::string path_;
    std::string temporary_;
    std::string error_;
    int fd_ = -1;
};

// ReplacementFile in one call: `path` gets exactly `bytes`, or stays as it was.
bool writeFileAtomically(const std::string& path, std::string_view bytes, int mode,
                         std::string& error);

}  // namespace aerial::platform
