// Starts through the shell: the updater, and the app URL in the default
// browser when no app-mode browser can be started. The shell, like WinINet,
// is loaded only on the paths that use it. A hand-off to an open app window,
// the most frequent start, needs neither, and under Wine loading the two
// costs several times the rest of a hand-off.

#include "launcher.h"

#include <shellapi.h>

#include "sysdll.h"

// ShellExecuteA; a missing shell counts as a failed start (result 0).
HINSTANCE ShellOpen(const char* file, const char* params, const char* dir) {
    static decltype(&ShellExecuteA) shellExecute = NULL;
    if (!shellExecute) {
        HMODULE shell = LoadSystemLibrary("shell32.dll");
        if (shell)
            shellExecute = (decltype(&ShellExecuteA))(void*)GetProcAddress(shell, "ShellExecuteA");
    }
    if (!shellExecute)
        return NULL;
    return shellExecute(NULL, "open", file, params, dir, SW_SHOWNORMAL);
}
