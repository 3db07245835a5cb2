// Files as the engine needs them: inputs opened without ever blocking and read only when they are
// regular files, outputs replaced in one step so that a reader never meets a part of one.
// Everything is binary: every platform reads and writes the same bytes (line ends are written as
// explicit CR LF by callers).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace aerial::platform {

// What became of an attempt to open a file for reading.
enum class OpenResult {
    Opened,
    Missing,     // no such file: nothing to wait for
    NotRegular,  // a directory, FIFO, device or socket: never read, it might not end
    Refused,     // it exists but cannot be opened now (no permission, held without sharing)
};

class InputFile {
  public:
    // Opens without blocking, even on a FIFO without a writer, and keeps the file only when it is
    // a regular file.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    OpenResult result() const { return result_; }
    // Reads up to `capacity` bytes; returns how many were read, 0 at the end or on error.
    std::size_t read(char* buffer, std::size_t capacity);
    // The next byte as an unsigned char value, or EOF.
    int readByte();
    // Whether a read failed (rather than met the end).
    bool readFailed() const { return file_ != nullptr && std::ferror(file_) != 0; }

  private:
    std::FILE* file_ = nullptr;
    OpenResult result_ = OpenResult::Missing;
};

// The name under which replaceFile prepares the new content of `path`: beside it, in the same
// directory, so that the final rename never crosses a file system.
std::string temporaryPathFor(const std::string& path);

// Gives `path` the content `bytes` in one step: writeTemporary, then commitTemporary. A reader
// sees the old file or the new one, never a part; a link at `path` is replaced, never written
// through. False on any failure, with `path` left as it was and no temporary file left behind.
bool replaceFile(const std::string& path, std::string_view bytes, bool syncToDisk);

// Writes `bytes` to temporaryPathFor(path); with `syncToDisk` also flushes them from the system's
// cache to the disk (fsync, FlushFileBuffers: about 6 ms a table here), so that they survive a
// power cut as well as a killed process. Every write, the flush and the close are checked: on any
// failure the temporary file is removed and the result is false.
bool writeTemporary(const std::string& path, std::string_view bytes, bool syncToDisk);

// Renames the complete temporary file of `path` over `path`. False when that fails (`path` held
// open without delete sharing, a directory in its place, an immutable file); the temporary file
// then stays, ready for the next attempt.
bool commitTemporary(const std::string& path);

// Removes the file or link `path` (never what a link points to); false when nothing was removed.
bool removeFile(const std::string& path);

}  // namespace aerial::platform
