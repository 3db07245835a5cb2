#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform/file_stream.hpp"

namespace aerial::platform {

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

InputFile::InputFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result_ = errno == ENOENT || errno == ENOTDIR ? OpenResult::Missing : OpenResult::Refused;
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        (void)::close(fd);
        result_ = OpenResult::NotRegular;
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
        (void)::close(fd);
        result_ = OpenResult::Refused;
        return;
    }
    result_ = OpenResult::Opened;
}

bool writeTemporary(const std::string& path, std::string_view bytes, bool syncToDisk) {
    const std::string temporary = temporaryPathFor(path);
    // Whatever stands under the temporary name (an earlier engine's leftover, or a link planted
    // there) goes; O_EXCL | O_NOFOLLOW then refuse anything that appears in its place meanwhile.
    (void)::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    bool written = writeAll(fd, bytes);
    written = (!syncToDisk || ::fsync(fd) == 0) && written;
    written = ::close(fd) == 0 && written;
    if (!written) {
        (void)::unlink(temporary.c_str());
    }
    return written;
}

bool commitTemporary(const std::string& path) {
    return ::rename(temporaryPathFor(path).c_str(), path.c_str()) == 0;
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

}  // namespace aerial::platform
