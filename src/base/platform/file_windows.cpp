/*
 * Opens inputs and writes, renames and removes files through Win32 calls, after turning each
 * narrow path into a wide one. A handle opened for reading passes to a C descriptor and then to
 * the stream the object keeps, and a failure on the way closes whichever of them owns the file at
 * that moment. Output takes two calls: writeTemporary must have succeeded before commitTemporary
 * has something to move over the target.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>

#include <string>

#include "base/platform/file_stream.hpp"

namespace aerial::platform {

namespace {

std::wstring widePath(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    // This call only measures. Because the length is passed explicitly, no terminator is counted,
    // and the wstring supplies the one that c_str() needs.
    const int size =
        MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    (void)MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                              size);
    return wide;
}

bool writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so larger content goes out in pieces of 1 GiB: 2.5 GiB
        // takes pieces of 1, 1 and 0.5.
        const DWORD chunk =
            bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        // Zero bytes written counts as a failure, since the loop would otherwise never end.
        if (WriteFile(file, bytes.data(), chunk, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

InputFile::InputFile(const std::string& path) {
    const std::wstring wide = widePath(path);
    // Directories are sorted out first: CreateFileW without backup semantics refuses them, which
    // would be reported below as Refused.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        result_ = OpenResult::NotRegular;
        return;
    }
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        result_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                      ? OpenResult::Missing
                      : OpenResult::Refused;
        return;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        (void)CloseHandle(handle);
        result_ = OpenResult::NotRegular;
        return;
    }
    // On success the descriptor owns the handle, so from here on only the descriptor may be
    // closed.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        (void)CloseHandle(handle);
        result_ = OpenResult::Refused;
        return;
    }
    file_ = _fdopen(fd, "rb");
    if (file_ == nullptr) {
        (void)_close(fd);
        result_ = OpenResult::Refused;
        return;
    }
    result_ = OpenResult::Opened;
}

bool writeTemporary(const std::string& path, std::string_view bytes, bool syncToDisk) {
    const std::wstring temporary = widePath(temporaryPathFor(path));
    (void)DeleteFileW(temporary.c_str());
    // No sharing while it is written; CREATE_NEW refuses anything that appeared meanwhile.
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = writeAll(file, bytes);
    written = (!syncToDisk || FlushFileBuffers(file) != 0) && written;
    // CloseHandle stands before `written` so that it runs even after a failed write; an open
    // handle without sharing would also block the deletion below.
    written = CloseHandle(file) != 0 && written;
    if (!written) {
        (void)DeleteFileW(temporary.c_str());
    }
    return written;
}

bool commitTemporary(const std::string& path) {
    // Fails while another program holds `path` open without delete sharing (a spreadsheet).
    return MoveFileExW(widePath(temporaryPathFor(path)).c_str(), widePath(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool removeFile(const std::string& path) {
    return DeleteFileW(widePath(path).c_str()) != 0;
}

}  // namespace aerial::platform
