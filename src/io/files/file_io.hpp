// Whole files in and out for every command: one reader that refuses what would block or never
// end, one writer that replaces a file in one step and never writes through a link, and one
// private temporary directory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace aerial::tools {

// A file that cannot be read or written; the message names the path ("PATH: no such file").
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The bytes of a regular file; refuses a FIFO, a device, a directory, and a file larger than
// `maxBytes`. Throws FileError.
std::string readWholeFile(const std::string& path, std::size_t maxBytes = std::size_t(1) << 30);

// Writes `bytes` to a new file beside `path` and renames it over `path`: a reader sees the old
// file or the new one, never a part, and a link planted at `path` is replaced, not followed.
// Throws FileError.
void replaceFile(const std::string& path, std::string_view bytes);

// A private directory (mode 0700) under $TMPDIR or /tmp, removed with its content at the end.
class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(const std::string& prefix = "aerial");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

}  // namespace aerial::tools
