// Byte streams over the C library's buffered files, always opened in binary mode so that every
// platform reads and writes the same bytes (line ends are written as explicit CR LF by callers).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace aerial::platform {

class InputFile {
  public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // Reads up to `capacity` bytes; returns how many were read, 0 at the end or on error.
    std::size_t read(char* buffer, std::size_t capacity);
    // The next byte as an unsigned char value, or EOF.
    int readByte();

  private:
    std::FILE* file_;
};

class OutputFile {
  public:
    OutputFile() = default;
    // Creates the file or truncates it to zero length.
    explicit OutputFile(const std::string& path) { open(path); }
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // (Re)opens for writing, closing what was open; false when the file cannot be opened.
    bool open(const std::string& path);
    bool isOpen() const { return file_ != nullptr; }
    void write(const char* data, std::size_t size);
    // Closes the file; false when any write or the close itself failed.
    bool close();

  private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

}  // namespace aerial::platform
