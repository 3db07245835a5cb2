#include "io/files/file_io.hpp"

#include "base/platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace aerial::tools {

namespace {

std::string reason(int error) {
    return std::strerror(error);
}

}  // namespace

GuardedInput::GuardedInput(const std::string& path, std::size_t maxBytes)
    : path_(path), maxBytes_(maxBytes) {
    std::string error;
    fd_ = platform::openGuarded(path, false, maxBytes, size_, error);
    if (fd_ < 0) {
        throw FileError(path, error);
    }
}

GuardedInput::~GuardedInput() {
    (void)close(fd_);
}

std::size_t GuardedInput::read(char* buffer, std::size_t capacity) {
    while (true) {
        const ssize_t got = ::read(fd_, buffer, capacity);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw FileError(path_, "cannot read (" + reason(errno) + ")");
        }
        done_ += static_cast<std::size_t>(got);
        if (done_ > maxBytes_) {  // it grew while being read
            throw FileError(path_, "grew beyond the " + std::to_string(maxBytes_) +
                                       " bytes read here");
        }
        return static_cast<std::size_t>(got);
    }
}

std::string readWholeFile(const std::string& path, std::size_t maxBytes) {
    GuardedInput in(path, maxBytes);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(in.size()));
    char block[1 << 16];
    while (const std::size_t got = in.read(block, sizeof block)) {
        bytes.append(block, got);
    }
    return bytes;
}

void replaceFile(const std::string& path, std::string_view bytes) {
    std::string error;
    if (!platform::writeFileAtomically(path, bytes, 0666, error)) {
        throw FileError(error);
    }
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw FileError(pattern + ": cannot create a temporary directory (" + reason(errno) + ")");
    }
    path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace aerial::tools
