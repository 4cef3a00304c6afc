// recorder.exe: a generic stand-in that records how it was started (used as
// updater.exe, OrvantaPro.exe and as the default handler of http:// URLs).
//
// Appends to "<exe base name>.record.txt" next to its exe (updater.exe ->
// updater.record.txt):
//   <full command line>
//   <current directory>
//   pid=<pid>
//   --
// Optional "<exe base name>.config.txt" next to it:
//   stay=MS   keep running that long before exiting (default 0, -1 forever)
//   exit=N    exit code (default 0)
// While it stays it pumps messages (WaitForInputIdle returns at once, a
// WM_QUIT posted to its thread ends it early).
#include "standin_common.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const std::string dir = standin::ExeDir();
    const std::string base = standin::ExeBaseName();

    char cwd[MAX_PATH * 2] = {};
    GetCurrentDirectoryA(sizeof cwd - 1, cwd);
    char pidLine[64];
    snprintf(pidLine, sizeof pidLine, "pid=%lu", (unsigned long)GetCurrentProcessId());
    standin::AppendRecord(dir + "\\" + base + ".record.txt",
                          std::string(GetCommandLineA()) + "\r\n" + cwd + "\r\n" + pidLine + "\r\n--\r\n");

    auto cfg = standin::ReadConfig(dir + "\\" + base + ".config.txt");
    long stay = standin::ConfigInt(cfg, "stay", 0);
    int code = (int)standin::ConfigInt(cfg, "exit", 0);

    standin::SignalIdle();
    if (stay != 0) {
        DWORD start = GetTickCount();
        for (;;) {
            DWORD wait = INFINITE;
            if (stay > 0) {
                DWORD elapsed = GetTickCount() - start;
                if (elapsed >= (DWORD)stay)
                    break;
                wait = (DWORD)stay - elapsed;
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
            MSG msg;
            bool quit = false;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT)
                    quit = true;
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            if (quit)
                break;
        }
    }
    return code;
}
