/*
 * Creates directories, reads regular files up to a size limit, and replaces files through a
 * temporary neighbour. Reading opens first and inspects the descriptor afterwards, so the checks
 * apply to the very file that is then read. Writing goes through a ReplacementFile: its
 * constructor creates the temporary, write appends to it, and commit flushes, closes and renames
 * it in that order. Until the rename succeeds the target is untouched, and the destructor removes
 * what was not committed.
 */
#include "base/platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cerrno>
#include <cstring>
#include <random>

namespace aerial::platform {

namespace {

// Reads errno, so it has to be called directly after the call that failed.
std::string reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Owns one descriptor and closes it on every way out of a scope; a negative value means there is
// nothing to close.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; the destructor then does nothing.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

}  // namespace

bool makeDirectories(const std::string& path, bool ownerOnly, std::string& error) {
    if (path.empty()) {
        error = "an empty directory name";
        return false;
    }
    const mode_t mode = ownerOnly ? 0700 : 0777;
    // Creates each parent before its child: "a/b/c" gives "a", "a/b" and "a/b/c". The search
    // starts at 1 to skip a leading slash, and the last round, with npos, takes the whole path. A
    // name that already exists is accepted here and judged below.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            error = reason("cannot create directory", prefix);
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    struct stat st {};
    // lstat describes a link itself rather than its target, which the owner-only branch needs in
    // order to refuse one.
    if (::lstat(path.c_str(), &st) != 0) {
        error = reason("cannot inspect", path);
        return false;
    }
    if (ownerOnly) {
        if (S_ISLNK(st.st_mode)) {
            error = path + " is a symbolic link, not a directory of this user";
            return false;
        }
        // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
        // refused. A directory that already existed keeps its mode, so it can fail here.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
            error = path + " is not a directory that only this user can write";
            return false;
        }
    } else if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + " is not a directory";
        return false;
    }
    return true;
}

int openGuarded(const std::string& path, bool noFollow, std::size_t maxBytes,
                unsigned long long& size, std::string& error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; it is cleared again
    // once the file is known to be regular.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    Descriptor fd(::open(path.c_str(), flags));
    if (fd.get() < 0) {
        // errno is saved first because building the message may change it.
        const int e = errno;
        error = e == ENOENT  ? "no such file"
                : e == ELOOP ? "a symbolic link, not followed here"
                             : "cannot open for reading (" + std::string(std::strerror(e)) + ")";
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = "cannot inspect (" + std::string(std::strerror(errno)) + ")";
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode)    ? "is a directory"
                : S_ISFIFO(st.st_mode) ? "not a regular file (a FIFO): not read"
                : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)
                    ? "not a regular file (a device): not read"
                    : "not a regular file: not read";
        return -1;
    }
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        error = std::to_string(st.st_size) + " bytes, more than the " +
                std::to_string(maxBytes) + " read here";
        return -1;
    }
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) {
        (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    }
    // `size` is set only on success, and is the length at the time of inspection; the caller takes
    // over the descriptor.
    size = static_cast<unsigned long long>(st.st_size);
    return fd.release();
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    unsigned long long size = 0;
    std::string error;
    const Descriptor fd(openGuarded(path, true, maxBytes, size, error));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    // A read may return fewer bytes than asked, so it repeats until the inspected size is reached.
    // Bytes appended since then are not read, and an empty file gives an empty string rather than
    // nullopt.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;  // shrank or failed while being read
        }
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

namespace {

// An unpredictable suffix: the name cannot be guessed in advance to plant something there, and
// O_EXCL refuses it anyway if someone does.
std::string randomSuffix() {
    // Each thread has its own generator, so no lock is needed; two 32-bit draws fill the 64-bit
    // seed.
    thread_local std::mt19937_64 generator{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                           std::random_device{}()};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(12, '0');
    for (char& c : suffix) {
        c = digits[generator() % 36];
    }
    return suffix;
}

}  // namespace

// The temporary sits in the target's directory so that the rename stays within one file system:
// "out/a.csv" is prepared as "out/.a.csv.", twelve random characters and ".tmp".
ReplacementFile::ReplacementFile(const std::string& path, int mode) : path_(path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
        temporary_ = dir;
        temporary_ += '.';
        temporary_ += name;
        temporary_ += '.';
        temporary_ += randomSuffix();
        temporary_ += ".tmp";
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode));
        // Only a name that is already taken is worth another suffix; other errors end the attempts
        // at once.
        if (fd_ >= 0 || errno != EEXIST) {
            break;
        }
    }
    if (fd_ < 0) {
        error_ = path + ": cannot write (" + std::strerror(errno) + ")";
        // No file was created under this name, so the destructor must not unlink it.
        temporary_.clear();
    }
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
    if (!temporary_.empty()) {
        (void)::unlink(temporary_.c_str());
    }
}

bool ReplacementFile::write(std::string_view bytes) {
    if (fd_ < 0 || !ok()) {
        return false;
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns zero sets no errno, so one is supplied for the message and the
            // loop cannot spin.
            if (n == 0) {
                errno = ENOSPC;
            }
            error_ = path_ + ": cannot write (" + std::strerror(errno) + ")";
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ReplacementFile::commit() {
    if (fd_ < 0 || !ok()) {
        return false;
    }
    const int fd = fd_;
    // Given up before the calls below, so that the destructor cannot close the same number again
    // after it may have been reused.
    fd_ = -1;
    // The content must reach the disk before the rename, or a power cut could leave the target's
    // name on incomplete data.
    if (::fsync(fd) != 0) {
        error_ = path_ + ": cannot write (" + std::strerror(errno) + ")";
        (void)::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        error_ = path_ + ": cannot write (" + std::strerror(errno) + ")";
        return false;
    }
    // On failure temporary_ keeps its name, which lets the destructor remove the file.
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error_ = path_ + ": cannot replace (" + std::strerror(errno) + ")";
        return false;
    }
    temporary_.clear();  // it is the target now
    return true;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, int mode,
                         std::string& error) {
    ReplacementFile file(path, mode);
    if (file.write(bytes) && file.commit()) {
        return true;
    }
    // The message is copied out before `file` is destroyed, which also removes an uncommitted
    // temporary.
    error = file.error();
    return false;
}

}  // namespace aerial::platform
