// hold_file FILE MARKER MILLISECONDS: opens FILE for reading without any sharing (as a spreadsheet
// holds the table it shows), creates MARKER once it holds it, and lets go after MILLISECONDS.
// Built with MinGW-w64 by scripts/windows-e2e.sh, run under Wine beside the engine.
#include <windows.h>

#include <cstdlib>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        return 2;
    }
    HANDLE held = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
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
