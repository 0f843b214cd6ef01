// A console of its own for one run, as a user's console window would be:
// started without a window, it sets the console's output code page, runs
// the program in that console and reports what the console then shows.
//
//   windows_console_host REPORT CODEPAGE PROGRAM ARGS...
//
// REPORT gets, in UTF-8, "exit N", "codepage N" (the console's after the
// run) and then each line of the screen up to the cursor, trailing blanks
// dropped. REPORT and CODEPAGE hold no blanks; the rest of the command line
// is the program's, as given.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The command line after its first `n` words.
const wchar_t *after_words(const wchar_t *line, int n) {
    for (int i = 0; i < n; ++i) {
        while (*line == L' ') ++line;
        while (*line && *line != L' ') ++line;
    }
    while (*line == L' ') ++line;
    return line;
}

std::string utf8(const std::wstring &w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    if (!SetConsoleOutputCP(static_cast<UINT>(atoi(argv[2])))) return 3;
    std::wstring child = after_words(GetCommandLineW(), 3);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(nullptr, child.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 4;
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) return 5;
    FILE *report = fopen(argv[1], "wb");
    if (report == nullptr) return 6;
    fprintf(report, "exit %lu\ncodepage %u\n", code, GetConsoleOutputCP());
    for (SHORT row = 0; row < info.dwCursorPosition.Y; ++row) {
        std::wstring line(static_cast<size_t>(info.dwSize.X), L' ');
        DWORD got = 0;
        ReadConsoleOutputCharacterW(screen, line.data(), static_cast<DWORD>(line.size()), COORD{0, row}, &got);
        line.resize(got);
        while (!line.empty() && line.back() == L' ') line.pop_back();
        fprintf(report, "%s\n", utf8(line).c_str());
    }
    return fclose(report) == 0 ? 0 : 7;
}
