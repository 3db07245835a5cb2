// hold_file FILE MARKER MILLISECONDS [shared]: opens FILE for reading, without any sharing (as a
// spreadsheet holds the table it shows) or with "shared" sharing reading, writing and deleting
// (as a viewer that follows a file does), creates MARKER once it holds it, and lets go after
// MILLISECONDS. Built with MinGW-w64 by scripts/windows-e2e.sh, run under Wine beside the engine.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 && !(argc == 5 && std::wcscmp(argv[4], L"shared") == 0)) {
        return 2;
    }
    const DWORD sharing = argc == 5 ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
    HANDLE held = CreateFileW(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        return 1;
    }
    HANDLE marker = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) {
        CloseHandle(marker);
    }
    Sleep(static_cast<DWORD>(wcstoul(argv[3], nullptr, 10)));
    CloseHandle(held);
    return 0;
}
