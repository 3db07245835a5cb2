/*
 * Wraps C library file handles in two owning classes, where a null handle means the file is not
 * open and turns reads and writes into no-ops. A failed write is remembered rather than reported,
 * so callers learn of it from close().
 */
#include "platform/file_stream.hpp"

namespace aerial::platform {

InputFile::InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}

InputFile::~InputFile() {
    if (file_ != nullptr) {
        (void)std::fclose(file_);  // nothing was written: a failed close loses nothing
    }
}

std::size_t InputFile::read(char* buffer, std::size_t capacity) {
    if (file_ == nullptr) {
        return 0;
    }
    return std::fread(buffer, 1, capacity, file_);
}

int InputFile::readByte() {
    return file_ == nullptr ? EOF : std::fgetc(file_);
}

bool OutputFile::open(const std::string& path) {
    close();
    failed_ = false;
    file_ = std::fopen(path.c_str(), "wb");
    return file_ != nullptr;
}

OutputFile::~OutputFile() {
    close();
}

void OutputFile::write(const char* data, std::size_t size) {
    if (file_ == nullptr || size == 0) {
        return;
    }
    if (std::fwrite(data, 1, size, file_) != size) {
        failed_ = true;
    }
}

bool OutputFile::close() {
    if (file_ == nullptr) {
        return false;
    }
    const bool closed = std::fclose(file_) == 0;
    // Cleared so that a later close(), such as the destructor's, returns early instead of closing
    // the handle twice.
    file_ = nullptr;
    return closed && !failed_;
}

}  // namespace aerial::platform
