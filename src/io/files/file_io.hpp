// Whole files in and out for every command: one reader that refuses what would block or never
// end, one writer that replaces a file in one step and never writes through a link, and one
// private temporary directory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace aerial::tools {

// A file that cannot be read or written; the message names the path ("PATH: no such file").
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    FileError(const std::string& path, std::string problem)
        : std::runtime_error(path + ": " + problem), problem_(std::move(problem)) {}
    // What is wrong, without the path, for callers that name the file their own way.
    std::string problem() const { return problem_.empty() ? what() : problem_; }

  private:
    std::string problem_;
};

// An input file opened the one guarded way (platform::openGuarded): at once even for a FIFO,
// regular files only, at most `maxBytes` (by its size, and again while reading, should it grow).
// Every file an input names (scenes, layouts, pixel sources, kernel files, masks, tables) is
// opened so. Throws FileError naming the path.
class GuardedInput {
  public:
    GuardedInput(const std::string& path, std::size_t maxBytes);
    ~GuardedInput();
    GuardedInput(const GuardedInput&) = delete;
    GuardedInput& operator=(const GuardedInput&) = delete;

    unsigned long long size() const { return size_; }
    // Up to `capacity` bytes; 0 at the end.
    std::size_t read(char* buffer, std::size_t capacity);

  private:
    std::string path_;
    std::size_t maxBytes_;
    unsigned long long size_ = 0;
    std::size_t done_ = 0;
    int fd_ = -1;
};

// The bytes of a regular file through GuardedInput. Throws FileError.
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

// A result directory written whole or not at all. The set is written into a fresh sibling
// (".NAME.XXXXXX" beside DIR, so on the same file system); commit() then puts it at DIR in one
// step: rename when DIR does not exist, else an atomic exchange of the two directories
// (renameat2 RENAME_EXCHANGE; where the file system cannot, DIR is renamed aside and the set
// renamed in, so DIR is briefly absent but never mixed) and the old set is removed. Entries of
// an existing DIR that the set does not replace are carried over (files as hard links, anything
// else moved). Without a commit (a full disk, a file-size limit, an exception) the sibling is
// removed and DIR is untouched. DIR may not be the current directory or hold it. Throws
// FileError naming DIR.
class ResultDirectory {
  public:
    explicit ResultDirectory(const std::string& directory);
    ~ResultDirectory();
    ResultDirectory(const ResultDirectory&) = delete;
    ResultDirectory& operator=(const ResultDirectory&) = delete;

    // Where the set is written until commit().
    const std::string& staging() const { return staging_; }
    void commit();

  private:
    std::string target_;
    std::string staging_;
    bool committed_ = false;
};

}  // namespace aerial::tools
