/*
 * Reads through the C stream that a platform's constructor opened, and replaces a file by chaining
 * that platform's write, rename and remove steps.
 */
#include "base/platform/file_stream.hpp"

namespace aerial::platform {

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

std::string temporaryPathFor(const std::string& path) {
    return path + ".aerial-tmp";
}

bool replaceFile(const std::string& path, std::string_view bytes, bool syncToDisk) {
    if (!writeTemporary(path, bytes, syncToDisk)) {
        return false;
    }
    // The temporary file is complete here, but a failed rename leaves it in place, so it is
    // removed before reporting failure.
    if (!commitTemporary(path)) {
        (void)removeFile(temporaryPathFor(path));
        return false;
    }
    return true;
}

}  // namespace aerial::platform
