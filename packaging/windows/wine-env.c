// Starts a program with some environment variables set and returns its exit
// code. Wine hands no QT_* variable of the host to Windows programs, so the
// tests' QT_QPA_PLATFORM and the like come in through this instead:
//   wine-env.exe NAME=VALUE... -- program [arguments...]
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

// Appends one argument quoted the way the C runtime splits command lines.
static void appendArgument(wchar_t *out, const wchar_t *arg)
{
    wcscat(out, L"\"");
    size_t n = wcslen(out);
    for (const wchar_t *p = arg;; ++p) {
        size_t backslashes = 0;
        while (*p == L'\\') {
            ++backslashes;
            ++p;
        }
        if (*p == L'\0') {
            for (size_t i = 0; i < 2 * backslashes; ++i)
                out[n++] = L'\\';
            break;
        }
        if (*p == L'"') {
            for (size_t i = 0; i < 2 * backslashes + 1; ++i)
                out[n++] = L'\\';
        } else {
            for (size_t i = 0; i < backslashes; ++i)
                out[n++] = L'\\';
        }
        out[n++] = *p;
    }
    out[n++] = L'"';
    out[n] = L'\0';
}

int wmain(int argc, wchar_t **argv)
{
    int i = 1;
    for (; i < argc && wcscmp(argv[i], L"--") != 0; ++i) {
        wchar_t *equals = wcschr(argv[i], L'=');
        if (!equals) {
            fwprintf(stderr, L"wine-env: not NAME=VALUE: %ls\n", argv[i]);
            return 125;
        }
        *equals = L'\0';
        SetEnvironmentVariableW(argv[i], equals + 1);
    }
    if (++i >= argc) {
        fwprintf(stderr, L"wine-env: no program after --\n");
        return 125;
    }
    size_t length = 1;
    for (int k = i; k < argc; ++k)
        length += 2 * wcslen(argv[k]) + 4;
    wchar_t *line = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length * sizeof(wchar_t));
    for (int k = i; k < argc; ++k) {
        if (k > i)
            wcscat(line, L" ");
        appendArgument(line, argv[k]);
    }
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // Under load Wine now and then fails to start a program with an internal
    // error (1359) that a second attempt does not meet: a few attempts, each
    // failure said.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
            break;
        const DWORD error = GetLastError();
        fwprintf(stderr, L"wine-env: cannot start %ls (error %lu, attempt %d of 5)\n", line, error, attempt);
        if (attempt == 5)
            return 126;
        Sleep(500);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
}
