/*
 * Runs a command-line program inside a throwaway directory tree and captures what it does. A
 * Sandbox makes a fresh base directory whose "root" subdirectory holds the test's files; the
 * captured streams go beside root, so list() does not show them. run() builds the argument and
 * environment arrays, forks, redirects the child's descriptors to the capture files, executes the
 * program, waits, and reads the files back into a Result. Paths given to the file helpers are
 * relative to root, and the destructor removes the whole tree.
 */
#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char **environ;

namespace fs = std::filesystem;

namespace cli {

namespace {

// Binary mode keeps CR and other bytes as stored, which byte-for-byte comparisons need. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void make_parent(const fs::path &p) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
}

// The child's environment: ours, with the overrides applied.
std::vector<std::string> child_env(const std::vector<std::string> &overrides) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string &o : overrides) {
        // Without '=' find gives npos, so the whole string is the name. "TZ=XST-5:30" replaces any
        // inherited TZ, while a bare "TZ" only removes it. Comparing with "TZ=" leaves a variable
        // such as TZDIR alone.
        std::string name = o.substr(0, o.find('='));
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; }),
                  env.end());
        if (o.find('=') != std::string::npos) env.push_back(o);
    }
    return env;
}

// Builds the null-terminated array that exec expects. The pointers borrow from the strings, so the
// vector must outlive the result and stay unchanged.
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
    // _exit skips exit handlers and stdio flushing, which belong to the parent's copy of the
    // process. A caller sees status 127, just as if the program itself had returned it.
    _exit(127);
}

int open_out(const char *path) { return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

}  // namespace

Sandbox::Sandbox(const Files &files) {
    std::string tmpl = (fs::temp_directory_path() / "protosift-cli-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    // mkdtemp has replaced the X's in place, so tmpl now holds the real directory name.
    base_ = tmpl;
    root_ = base_ + "/root";
    fs::create_directory(root_);
    for (const File &f : files) write(f.path, f.bytes);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(base_, ec);
}

void Sandbox::write(const std::string &rel, const std::string &bytes) const {
    fs::path p = fs::path(root_) / rel;
    make_parent(p);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out errors that buffering would otherwise hide until the stream closes;
    // a failed open is caught by the same test.
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

void Sandbox::mkdir(const std::string &rel) const { fs::create_directories(fs::path(root_) / rel); }

// The target is stored as given, so a relative one resolves from the link's own directory and may
// name nothing.
void Sandbox::symlink(const std::string &rel, const std::string &target) const {
    fs::path p = fs::path(root_) / rel;
    make_parent(p);
    fs::create_symlink(target, p);
}

void Sandbox::fifo(const std::string &rel) const {
    fs::path p = fs::path(root_) / rel;
    make_parent(p);
    if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p.string());
}

// Looks at the entry itself, so a dangling symbolic link counts as existing.
bool Sandbox::exists(const std::string &rel) const {
    std::error_code ec;
    return fs::symlink_status(fs::path(root_) / rel, ec).type() != fs::file_type::not_found && !ec;
}

std::string Sandbox::read(const std::string &rel) const {
    fs::path p = fs::path(root_) / rel;
    if (!fs::is_regular_file(p)) {
        ADD_FAILURE() << "no file " << rel << " in the sandbox";
        return {};
    }
    return slurp(p.string());
}

std::vector<std::string> Sandbox::list() const {
    std::vector<std::string> names;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root_)) {
        std::string rel = e.path().lexically_relative(root_).string();
        if (e.symlink_status().type() == fs::file_type::directory) rel += '/';  // links are never followed
        names.push_back(rel);
    }
    // Directory iteration has no defined order; sorting by bytes makes the list comparable.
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
        // Words split at whitespace only, with no quoting. The example above gives three words,
        // followed by the binary and then args. A blank value gives none, so the program runs
        // directly.
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) argv_s.push_back(w);
    }
    if (argv_s.empty()) {
        argv_s.push_back(options.argv0 ? *options.argv0 : options.binary);
    } else {
        program = argv_s.front();
        argv_s.push_back(options.binary);
    }
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_env(options.env);
    // Built before the fork, because allocating memory in the child is not async-signal-safe.
    std::vector<char *> argv = pointers(argv_s), envp = pointers(env_s);

    const std::string out_path = base_ + "/stdout", err_path = base_ + "/stderr", merged_path = base_ + "/merged";
    const std::string dir = options.cwd.empty() ? root_ : root_ + "/" + options.cwd;
    // A caller's stdout_path overrides merging: standard error then gets its own capture file and
    // r.out stays empty.
    const bool merge = options.merged && options.stdout_path.empty();
    const char *stdout_target = !options.stdout_path.empty() ? options.stdout_path.c_str()
                                : merge                    ? merged_path.c_str()
                                                           : out_path.c_str();
    const char *stderr_target = merge ? nullptr : err_path.c_str();
    // Removes captures of an earlier run, so they cannot be read as this run's output.
    for (const std::string &p : {out_path, err_path, merged_path}) ::unlink(p.c_str());

    fflush(nullptr);  // nothing of ours may be written twice
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (pid == 0) {
        // The opened descriptor closes at exec, but the copy dup2 makes does not. This happens
        // before chdir, so a relative stdout_path is taken from the test's own directory.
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
        // Closed only now, so that the steps above can still report a failure on standard error.
        for (int fd : options.closed) ::close(fd);
        // A pending alarm survives exec, so a program that overruns is ended by SIGALRM unless it
        // handles it, and r.signal shows that.
        alarm(options.timeout_seconds);
        execvpe(program.c_str(), argv.data(), envp.data());
        child_fail("cli: cannot run the program\n");
    }

    int wstatus = 0;
    // A signal to the test process can interrupt the wait; only other errors are real failures.
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid: " + std::string(strerror(errno)));

    Result r;
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
    if (merge) {
        r.merged = slurp(merged_path);
    } else {
        r.err = slurp(err_path);
        if (options.stdout_path.empty()) r.out = slurp(out_path);
    }
    return r;
}

// Puts a CR before every LF without looking at what precedes it: "a\n" becomes "a\r\n", but
// "a\r\n" becomes "a\r\r\n".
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
