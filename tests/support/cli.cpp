/*
 * Runs the program under test as a child process inside a scratch directory tree and gathers its
 * output and the way it ended. A test fills the tree under root_, calls run, then looks at the
 * Result and at what the program left in the tree. run builds the argument list, environment and
 * output targets once for both platforms, then starts the child through CreateProcess or fork and
 * exec, and reads the capture files back after the child has ended. Those files lie in base_,
 * beside root_ and not in it, so they stay out of what list reports.
 */
#include "cli.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#ifndef _WIN32
extern char **environ;
#endif

namespace fs = std::filesystem;

namespace cli {

namespace {

// A bare name has no parent part and is skipped, since create_directories fails on an empty path.
void make_parent(const fs::path &p) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
}

// The name in "NAME=value"; a name may begin with '=', as Windows'
// per-drive directories ("=C:=C:\src") do.
std::string env_name(const std::string &entry) { return entry.substr(0, entry.find('=', 1)); }

#ifdef _WIN32
std::vector<std::string> own_env();
#endif

// The child's environment: ours, with the overrides applied.
std::vector<std::string> child_env(const std::vector<std::string> &overrides) {
#ifdef _WIN32
    std::vector<std::string> env = own_env();
#else
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
#endif
    // "NAME=value" replaces a variable and a plain "NAME" removes it. Overrides apply in order, so
    // of two for one name the later wins.
    for (const std::string &o : overrides) {
        std::string name = env_name(o);
        // The "=" is part of the comparison, so an override of PATH leaves PATHEXT alone.
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; }),
                  env.end());
        if (o.find('=', 1) != std::string::npos) env.push_back(o);
    }
    return env;
}

#ifdef _WIN32
// The first call measures and the second converts. The length is passed explicitly, so no
// terminator is counted; empty input measures 0 and gives an empty string.
std::wstring wide(const std::string &utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t *w, size_t len) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
    return s;
}

// Our environment, in UTF-8.
std::vector<std::string> own_env() {
    std::vector<std::string> env;
    wchar_t *block = GetEnvironmentStringsW();
    // The block is a run of NUL-terminated strings closed by an empty one, hence the step of
    // length plus one.
    for (const wchar_t *e = block; *e; e += wcslen(e) + 1) env.push_back(narrow(e, wcslen(e)));
    FreeEnvironmentStringsW(block);
    return env;
}

// One argument as the C runtime splits a command line: quotes around it
// when it holds a blank or a quote, backslashes doubled where a quote follows.
void append_quoted(std::wstring &line, const std::wstring &arg) {
    if (!line.empty()) line += L' ';
    // An empty argument must take the quoted path: it becomes "" and would otherwise vanish from
    // the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        for (; i < arg.size() && arg[i] == L'\\'; ++i) ++slashes;
        if (i == arg.size()) {
            line.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Doubled for the backslashes themselves, plus one to escape the quote: a\"b turns
            // into a\\\"b within the outer quotes.
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

HANDLE open_out(const char *path) {
    // The handle must be inheritable, or the child could not use it as a standard stream.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The program run with CreateProcess: its standard handles on files, none
// for standard input, and killed when it outlives the timeout.
void run_windows(const std::string &program, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &dir, const char *stdout_target, const char *stderr_target, const Options &options,
                 Result &r) {
    std::wstring line, block;
    for (const std::string &a : argv) append_quoted(line, wide(a));
    for (const std::string &e : env) block += wide(e) + L'\0';
    // Each entry brought its own NUL; this extra one ends the whole block.
    block += L'\0';
    HANDLE out = open_out(stdout_target);
    HANDLE err = stderr_target == nullptr ? out : open_out(stderr_target);  // one handle: one file position
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) throw std::runtime_error("cli: cannot open the output files");
    auto closed = [&](int fd) { return std::find(options.closed.begin(), options.closed.end(), fd) != options.closed.end(); };
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = closed(1) ? nullptr : out;
    si.hStdError = closed(2) ? nullptr : err;
    PROCESS_INFORMATION pi;
    // Made absolute against this process's directory, because the child starts in another one. The
    // name the child sees as argv[0] comes from the command line and may differ.
    std::wstring app = fs::absolute(fs::path(wide(program))).wstring();
    fflush(nullptr);
    // Wine on a loaded machine now and then fails a start with an internal
    // error (ERROR_INTERNAL_ERROR, seen once in a clean-clone CI run while
    // the Linux suites ran beside it): a few tries more.
    BOOL made;
    DWORD error;
    // Four attempts at most, 200 ms apart; any other error ends the loop at once.
    for (int tries = 0;; ++tries) {
        made = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                              block.data(), wide(dir).c_str(), &si, &pi);
        error = GetLastError();
        if (made || error != ERROR_INTERNAL_ERROR || tries == 3) break;
        Sleep(200);
    }
    // The child holds its own inherited copies by now. With merged output both names are one
    // handle, which may be closed only once.
    CloseHandle(out);
    if (err != out) CloseHandle(err);
    if (!made) throw std::runtime_error("CreateProcess " + program + ": error " + std::to_string(error));
    if (WaitForSingleObject(pi.hProcess, options.timeout_seconds * 1000) == WAIT_TIMEOUT) {
        TerminateProcess(pi.hProcess, 1);
        // Termination is not immediate; waiting for it keeps the caller from reading the output
        // files while the child still exists.
        WaitForSingleObject(pi.hProcess, INFINITE);
        r.signal = 9;  // as a kill on POSIX: no exit status
    } else {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.status = static_cast<int>(code);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

#else
// The pointers lead into the given strings, which must outlive the result and stay unmodified. The
// closing null is what exec expects at the end of argv and envp.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> v;
    for (std::string &s : strings) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_fail(const char *what) {
    ssize_t ignored = ::write(2, what, strlen(what));
    (void)ignored;
    // _exit skips exit handlers and the stdio buffers copied from the parent. The parent sees
    // status 127.
    _exit(127);
}

// Close-on-exec drops this descriptor when the program starts, while the copies dup2 makes on 1
// and 2 remain.
int open_out(const char *path) { return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

#endif

}  // namespace

Sandbox::Sandbox(const Files &files) {
    root_ = base_ + "/root";
    // Creates one level only, so base_ must exist already.
    fs::create_directory(fs::u8path(root_));
    for (const File &f : files) write(f.path, f.bytes);
}

Sandbox::~Sandbox() = default;

// rel must be relative: joining an absolute path would replace root_ altogether. Binary mode keeps
// line ends as given, and the check after flush catches a failed open as well as a failed write.
void Sandbox::write(const std::string &rel, const std::string &bytes) const {
    fs::path p = fs::u8path(root_) / fs::u8path(rel);
    make_parent(p);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

void Sandbox::mkdir(const std::string &rel) const { fs::create_directories(fs::u8path(root_) / fs::u8path(rel)); }

// The target is stored as given, not placed under root_, and need not exist.
void Sandbox::symlink(const std::string &rel, const std::string &target) const {
    fs::path p = fs::u8path(root_) / fs::u8path(rel);
    make_parent(p);
    fs::create_symlink(target, p);
}

void Sandbox::fifo(const std::string &rel) const {
#ifdef _WIN32
    throw std::runtime_error("no FIFOs on Windows: " + rel);
#else
    fs::path p = fs::u8path(root_) / fs::u8path(rel);
    make_parent(p);
    if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p.string());
#endif
}

bool Sandbox::exists(const std::string &rel) const {
    std::error_code ec;
    // Looks at the entry itself, so a dangling link counts as existing. An error during the lookup
    // counts as absent.
    return fs::symlink_status(fs::u8path(root_) / fs::u8path(rel), ec).type() != fs::file_type::not_found && !ec;
}

std::string Sandbox::read(const std::string &rel) const {
    fs::path p = fs::u8path(root_) / fs::u8path(rel);
    // Follows links, and turns away directories and FIFOs before anything is opened. A miss is
    // recorded as a non-fatal failure, so the test goes on with an empty string.
    if (!fs::is_regular_file(p)) {
        ADD_FAILURE() << "no file " << rel << " in the sandbox";
        return {};
    }
    return scratch::read_raw(p.u8string());
}

std::vector<std::string> Sandbox::list() const {
    std::vector<std::string> names;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(fs::u8path(root_))) {
        std::string rel = e.path().lexically_relative(fs::u8path(root_)).generic_u8string();
        if (e.symlink_status().type() == fs::file_type::directory) rel += '/';  // links are never followed
        names.push_back(rel);
    }
    // Directory order is unspecified, so names are sorted bytewise: "a.txt" comes before "a/", as
    // '.' is less than '/'.
    std::sort(names.begin(), names.end());
    return names;
}

Result Sandbox::run(const std::vector<std::string> &args, const Options &options) const {
    // PROTOSIFT_TEST_WRAPPER (e.g. "valgrind -q --error-exitcode=99") runs
    // every program under a checker; argv[0] is then the wrapper's choice.
    std::vector<std::string> argv_s;
    std::string program = options.binary;
    // A checker needs the standard descriptors itself: a run without them
    // goes unchecked.
    const char *wrapper = options.closed.empty() ? getenv("PROTOSIFT_TEST_WRAPPER") : nullptr;
    if (wrapper != nullptr) {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) argv_s.push_back(w);
    }
    // Also reached when the wrapper is set but blank. With the wrapper "valgrind -q" the list
    // becomes valgrind, -q, the binary, then args, and options.argv0 goes unused.
    if (argv_s.empty()) {
        argv_s.push_back(options.argv0 ? *options.argv0 : options.binary);
    } else {
        program = argv_s.front();
        argv_s.push_back(options.binary);
    }
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_env(options.env);

    const std::string out_path = base_ + "/stdout", err_path = base_ + "/stderr", merged_path = base_ + "/merged";
    const std::string dir = options.cwd.empty() ? root_ : root_ + "/" + options.cwd;
    // A stdout_path overrides merged: standard error then gets its own file.
    const bool merge = options.merged && options.stdout_path.empty();
    const char *stdout_target = !options.stdout_path.empty() ? options.stdout_path.c_str()
                                : merge                    ? merged_path.c_str()
                                                           : out_path.c_str();
    const char *stderr_target = merge ? nullptr : err_path.c_str();
    // Without this, a child that failed to open its files would be credited with the output of an
    // earlier run.
    for (const std::string &p : {out_path, err_path, merged_path}) fs::remove(p);
    Result r;
#ifdef _WIN32
    run_windows(program, argv_s, env_s, dir, stdout_target, stderr_target, options, r);
#else

    // Built before the fork, because allocating memory in the child is not async-signal-safe.
    std::vector<char *> argv = pointers(argv_s), envp = pointers(env_s);
    fflush(nullptr);  // nothing of ours may be written twice
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (pid == 0) {
        // The streams are redirected first, so that later failure messages land in the captured
        // standard error.
        int out = open_out(stdout_target);
        if (out < 0 || dup2(out, 1) < 0) child_fail("cli: cannot open stdout\n");
        if (stderr_target == nullptr) {
            // The same open file description: one offset for both streams.
            if (dup2(1, 2) < 0) child_fail("cli: cannot dup stderr\n");
        } else {
            int err = open_out(stderr_target);
            if (err < 0 || dup2(err, 2) < 0) child_fail("cli: cannot open stderr\n");
        }
        ::close(0);
        if (::chdir(dir.c_str()) != 0) child_fail("cli: cannot enter the start directory\n");
        // Comes after the other setup steps, whose messages need descriptor 2.
        for (int fd : options.closed) ::close(fd);
        // A pending alarm survives exec, so a program that leaves SIGALRM at its default is killed
        // by it and reported through r.signal.
        alarm(options.timeout_seconds);
        // A name without a slash is searched on this process's PATH, not the one in envp. A
        // relative path with a slash is resolved from the start directory entered above.
        execvpe(program.c_str(), argv.data(), envp.data());
        child_fail("cli: cannot run the program\n");
    }

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid: " + std::string(strerror(errno)));

    // Either status or signal is filled in; the other keeps its default.
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
#endif
    if (merge) {
        r.merged = scratch::read_raw(merged_path);
    } else {
        r.err = scratch::read_raw(err_path);
        // Output sent to the caller's stdout_path is left for the caller to read, and r.out stays
        // untouched.
        if (options.stdout_path.empty()) r.out = scratch::read_raw(out_path);
    }
    return r;
}

// Adds '\r' before every '\n' without looking at what precedes it: "a\nb" becomes "a\r\nb", and
// text already holding "\r\n" would get "\r\r\n".
std::string crlf(const std::string &text) {
    std::string s;
    s.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') s += '\r';
        s += c;
    }
    return s;
}

}  // namespace cli
