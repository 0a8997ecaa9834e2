// Starts a program with some environment variables set and returns its exit
// code. Wine hands no QT_* variable of the host to Windows programs, so the
// tests' QT_QPA_PLATFORM and the like come in through this instead:
//   wine-env.exe NAME=VALUE... -- program [arguments...]
// Once the program runs it prints "wine-env: started <program> (process N)"
// on standard error: a run without that line never started, and only such a
// run is tried again by the runner. The program and whatever it starts are
// in a job that ends with this launcher, so that ending the launcher (ctest's
// timeout ends the runner and its children) ends them too: Wine starts a
// program through a double fork, out of reach of the host's process tree.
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
    HANDLE job = CreateJobObjectW(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        fwprintf(stderr, L"wine-env: cannot make a job object (error %lu)\n", GetLastError());
        return 125;
    }
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // Under load Wine now and then fails to start a program with an internal
    // error (1359) that a second attempt does not meet: only that error is
    // tried again, a few times, each failure said. Any other error (a missing
    // program, a missing DLL) is the answer.
    for (int attempt = 1;; ++attempt) {
        // Suspended until it is in the job, so that nothing it starts escapes.
        if (CreateProcessW(NULL, line, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi))
            break;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR) {
            fwprintf(stderr, L"wine-env: cannot start %ls (error %lu)\n", line, error);
            return 126;
        }
        fwprintf(stderr, L"wine-env: cannot start %ls (error %lu, attempt %d of 5)\n", line, error, attempt);
        if (attempt == 5)
            return 126;
        Sleep(500);
    }
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        fwprintf(stderr, L"wine-env: cannot put %ls in a job (error %lu)\n", line, GetLastError());
        TerminateProcess(pi.hProcess, 125);
        return 125;
    }
    // Said while the program is still suspended, so that the line comes
    // before anything it prints (GoogleTest's listing is read line by line).
    wchar_t started[64];
    _snwprintf(started, 64, L" (process %lu)\n", pi.dwProcessId);
    size_t markLength = wcslen(line) + 64;
    wchar_t *mark = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (markLength + 32) * sizeof(wchar_t));
    wcscpy(mark, L"wine-env: started ");
    wcscat(mark, line);
    wcscat(mark, started);
    fputws(mark, stderr);
    fflush(stderr);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
}
