/*
 * Reads files under a size limit, replaces single files in one step, and manages directories that
 * must vanish or appear as a unit. Single files go through the platform layer, with failures
 * turned into FileError. ResultDirectory works like a transaction: the constructor checks the
 * target and makes a staging directory beside it, the caller fills that, and commit() moves it
 * into place. The destructor removes the staging directory unless committed_ is set. Destructors
 * ignore cleanup errors, since they may run while an exception is already on its way.
 */
#include "io/files/file_io.hpp"

#include "base/platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <iterator>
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
    // Throwing here skips the destructor, which is right as there is no descriptor to close.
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
        // A signal arrived before any byte was read, so nothing is lost by asking again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Must come before the cast below, which would turn -1 into a huge count.
        if (got < 0) {
            throw FileError(path_, "cannot read (" + reason(errno) + ")");
        }
        // The count runs over all calls: with a limit of 100, two reads of 60 bytes make 120 and
        // the second one throws.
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
    // Only a hint from the size at opening; the loop reads to the real end even if the file has
    // changed since.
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
        // The one-argument form leaves problem_ empty, so problem() returns the whole message.
        throw FileError(error);
    }
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would begin at the root directory.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy with its own NUL.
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

namespace {

namespace fs = std::filesystem;

// `a` is `b` or lies inside it (both absolute and normal).
bool within(const fs::path& a, const fs::path& b) {
    // Compares whole path components, not characters: /a/b lies within /a, but /ab does not. The
    // second test below accepts a `b` with a trailing slash, whose last component is empty.
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return ib == b.end() || (std::next(ib) == b.end() && ib->empty());
}

// Exchanges the directories at `a` and `b` in one step; false (errno set) where the file system
// cannot.
bool exchangeDirectories(const std::string& a, const std::string& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    // The exchange needs both names to exist, which holds in commit(): the staging directory and
    // an existing target.
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    errno = EINVAL;
    return false;
#endif
}

// For /data/out the tag "." gives /data/.out.XXXXXX and ".old." gives /data/.out.old.XXXXXX.
// Sharing the parent matters because rename cannot cross file systems.
std::string siblingPattern(const fs::path& target, const std::string& tag) {
    std::string name(1, '.');
    name += target.filename().string();
    name += tag;
    name += "XXXXXX";
    return (target.parent_path() / name).string();
}

std::string makeSibling(const fs::path& target, const std::string& tag) {
    std::string pattern = siblingPattern(target, tag);
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw FileError(target.string(), "cannot create a directory beside it (" +
                                             reason(errno) + ")");
    }
    return buffer.data();
}

}  // namespace

ResultDirectory::ResultDirectory(const std::string& directory) : target_(directory) {
    std::error_code error;
    fs::path absolute = fs::absolute(directory, error).lexically_normal();
    if (absolute.filename().empty()) {  // "DIR/", "."
        absolute = absolute.parent_path();
    }
    if (error || absolute.filename().empty() || absolute == absolute.root_path()) {
        throw FileError(directory, "cannot be replaced as a whole: name a directory");
    }
    const fs::path here = fs::current_path(error);
    // With the target /data/out, running in /data/out/sub is refused but running in /data is fine.
    // Otherwise the process would be left standing in the old set, which commit() deletes.
    if (!error && within(here.lexically_normal(), absolute)) {
        throw FileError(directory, "holds the current directory, which cannot be replaced as a "
                                   "whole: name a directory beside or below it");
    }
    struct stat st {};
    // lstat looks at the name itself, so a link to a directory is refused too. A target that does
    // not exist yet passes.
    if (lstat(directory.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        throw FileError(directory, S_ISLNK(st.st_mode)
                                       ? "is a link: name the directory itself"
                                       : "is not a directory");
    }
    // The parent has to exist before the staging directory can be made in it.
    fs::create_directories(absolute.parent_path(), error);
    if (error) {
        throw FileError(directory, "cannot create the directory (" + error.message() + ")");
    }
    staging_ = makeSibling(absolute, ".");
    // mkdtemp's 0700, widened to what the umask allows, as a directory made by mkdir would be.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so the old value is put straight back. A mask of
    // 022 gives 0777 & ~022 = 0755.
    umask(mask);
    (void)chmod(staging_.c_str(), 0777 & ~mask);
    // Absolute from here on, so a later change of the current directory does not redirect
    // commit().
    target_ = absolute.string();
}

ResultDirectory::~ResultDirectory() {
    if (!committed_) {
        std::error_code ignored;
        fs::remove_all(staging_, ignored);
    }
}

void ResultDirectory::commit() {
    std::error_code error;
    const fs::path target(target_);
    const fs::path staging(staging_);
    // symlink_status does not follow links, so only a real directory is merged; a target that does
    // not exist goes to the plain rename at the end.
    if (fs::is_directory(fs::symlink_status(target, error))) {
        // What the new set does not replace stays: files as second names of the same data (no
        // copy), anything else (a directory, a link) moved into the new set.
        for (const fs::directory_entry& e : fs::directory_iterator(target, error)) {
            const fs::path into = staging / e.path().filename();
            // A name the new set already has wins over the old entry. Without following links,
            // even a dangling one counts as present.
            if (fs::exists(fs::symlink_status(into))) {
                continue;
            }
            // When link() fails, as on a file system without hard links, control falls through to
            // the rename and the file is moved instead.
            if (e.is_regular_file() && !e.is_symlink() &&
                link(e.path().c_str(), into.c_str()) == 0) {
                continue;
            }
            if (std::rename(e.path().c_str(), into.c_str()) != 0) {
                throw FileError(e.path().string(), "cannot carry into the new result (" +
                                                       reason(errno) + ")");
            }
        }
        // A directory that cannot be opened gives an end iterator, so the loop is skipped and the
        // error shows only here.
        if (error) {
            throw FileError(target_, "cannot list the directory (" + error.message() + ")");
        }
        if (!exchangeDirectories(staging_, target_)) {
            // Aside, then in: never a mix of the two sets.
            const std::string aside = makeSibling(target, ".old.");
            // rename may replace an empty directory, so the fresh one from makeSibling reserves a
            // unique name for the old set.
            if (std::rename(target_.c_str(), aside.c_str()) != 0) {
                throw FileError(target_, "cannot replace the directory (" + reason(errno) + ")");
            }
            if (std::rename(staging_.c_str(), target_.c_str()) != 0) {
                // Saved first, because the rename that puts the old set back may overwrite errno.
                const int e = errno;
                (void)std::rename(aside.c_str(), target_.c_str());
                throw FileError(target_, "cannot replace the directory (" + reason(e) + ")");
            }
            // Set before the clean-up: the new set is in place, and trouble deleting the old one
            // must not count as a failed commit.
            committed_ = true;
            fs::remove_all(aside, error);
            return;
        }
        // After the exchange staging_ names the old set, so what is deleted next is the previous
        // result.
        committed_ = true;
        fs::remove_all(staging, error);  // now the old set
        return;
    }
    // No directory to merge with, so one rename makes the whole set appear at once.
    if (std::rename(staging_.c_str(), target_.c_str()) != 0) {
        throw FileError(target_, "cannot create the directory (" + reason(errno) + ")");
    }
    committed_ = true;
}

}  // namespace aerial::tools
