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

std::string readWholeFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO without a writer returns at once, and the type test below
    // refuses it before any read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw FileError(path + (error == ENOENT
                                    ? ": no such file"
                                    : ": cannot open for reading (" + reason(error) + ")"));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        throw FileError(path +
                        (S_ISDIR(info.st_mode) ? ": is a directory" : ": not a regular file"));
    }
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        close(fd);
        throw FileError(path + ": " + std::to_string(info.st_size) + " bytes, more than the " +
                        std::to_string(maxBytes) + " read here");
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char block[1 << 16];
    while (true) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            close(fd);
            throw FileError(path + ": cannot read (" + reason(error) + ")");
        }
        if (got == 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(got) > maxBytes) {
            close(fd);
            throw FileError(path + ": grew beyond the " + std::to_string(maxBytes) +
                            " bytes read here");
        }
        bytes.append(block, static_cast<std::size_t>(got));
    }
    close(fd);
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
