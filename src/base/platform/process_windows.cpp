/*
 * Claims a directory by keeping a lock file in it open, and tests whether the working directory
 * still exists. Both acquire overloads and the probe directoryLockedByOther go through
 * openLockFile, so they exclude one another. A claim lasts while the handle kept in handle_ stays
 * open, whereas the probe closes its own at once.
 */
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/platform/process.hpp"

namespace aerial::platform {

namespace {

constexpr const wchar_t* kLockFileName = L"aerial-engine.lock";

HANDLE openLockFile(const std::wstring& path) {
    // No sharing at all: a second opener fails with a sharing violation. The system closes the
    // handle when the process ends, however it ends, and the file goes with it.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::wstring lockFileIn(const char* directory) {
    // The length -1 makes the size count the terminating zero: "ab" in a single-byte code page
    // gives 3.
    const int size = MultiByteToWideChar(CP_ACP, 0, directory, -1, nullptr, 0);
    std::vector<wchar_t> wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    (void)MultiByteToWideChar(CP_ACP, 0, directory, -1, wide.data(), size);
    std::wstring path(wide.data());
    path += L"\\";
    path += kLockFileName;
    return path;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
    // -1 is both the unset value and INVALID_HANDLE_VALUE as an integer, so only a lock that was
    // taken is closed.
    if (handle_ != -1) {
        (void)CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
    }
}

bool DirectoryLock::acquire() {
    HANDLE lock = openLockFile(kLockFileName);
    if (lock == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(lock));
    return true;
}

bool DirectoryLock::acquire(const char* directory) {
    HANDLE lock = openLockFile(lockFileIn(directory));
    if (lock == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(lock));
    return true;
}

bool directoryLockedByOther(const char* directory) {
    HANDLE lock = openLockFile(lockFileIn(directory));
    if (lock == INVALID_HANDLE_VALUE) {
        // Only a sharing violation counts as a holder; a missing directory fails with another
        // error and gives false.
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    (void)CloseHandle(lock);
    return false;
}

bool workingDirectoryExists() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::vector<wchar_t> path(size + 1, L'\0');
    if (size == 0 || GetCurrentDirectoryW(size + 1, path.data()) == 0) {
        return true;  // says nothing about the directory
    }
    if (GetFileAttributesW(path.data()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    const DWORD error = GetLastError();
    // Only the two not-found errors mean the directory is gone; access denied, for example, still
    // gives true.
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

void keepRunningOnFileSizeLimit() {}  // no such limit, no such signal

}  // namespace aerial::platform
