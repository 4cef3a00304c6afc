// file_holder "<trigger>" "<file>": waits until <trigger> exists, then opens
// <file> so that others may read it but not write, rename or delete it, and
// keeps it open until it is ended. For the installer's tests: a file taken
// after the installer's lock check, while it stages, makes a rename of its
// swap fail. It runs on the machine whose power the test cuts, which the test
// program itself must not be part of. Exit code 1: <file> could not be taken.
#include <windows.h>

namespace {

const DWORD kPollMs = 1;

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc < 3)
        return 2;
    while (GetFileAttributesA(__argv[1]) == INVALID_FILE_ATTRIBUTES)
        Sleep(kPollMs);
    HANDLE held = CreateFileA(__argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    Sleep(INFINITE);
    CloseHandle(held);
    return 0;
}
