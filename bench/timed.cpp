// Runs a command and appends to FILE its wall time and the CPU time it took
// (user + system), both in microseconds. The clock starts before the command
// is started, so the time a shell spends on a long argument list before
// that is left out; the CPU time comes from the kernel's own accounting of
// the child (wait4), finer than the 10 ms ticks that times() or GNU time
// report.
//
// With -o OUT the command's standard output is OUT, opened for writing and
// emptied by the started process itself, after the clock started: a command
// that writes its output through standard output pays for emptying the old
// file, as one that replaces it by a rename pays for the rename. Only that
// process holds OUT, and wait4 reports an exit only once the kernel has
// closed the process's descriptors and done what a last close does (ext4
// starts writing out a file that was emptied and written again, as it does
// for a file renamed over another), so the clock runs until the command's
// files are closed. Were OUT opened here, this process would hold it too and
// its last close would come after the clock stopped.
//
// With -e NAME=VALUE (as often as needed) the command runs with NAME set so
// in its environment, at no cost to its clock: no env(1) is started first.
// Usage: bench_timed [-o OUT] [-e NAME=VALUE]... FILE COMMAND ARGS...
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv) {
    const char *out = nullptr;
    std::vector<std::string> set;
    int first = 1;
    for (; first + 1 < argc; first += 2) {
        if (strcmp(argv[first], "-o") == 0)
            out = argv[first + 1];
        else if (strcmp(argv[first], "-e") == 0 && strchr(argv[first + 1], '=') != nullptr)
            set.emplace_back(argv[first + 1]);
        else
            break;
    }
    if (argc < first + 2) {
        fprintf(stderr, "usage: bench_timed [-o OUT] [-e NAME=VALUE]... FILE COMMAND ARGS...\n");
        return 2;
    }
    // The environment as it is, each NAME given replaced.
    std::vector<char *> env;
    for (const std::string &e : set) env.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string &s : set)
            replaced = replaced || strncmp(*e, s.c_str(), s.find('=') + 1) == 0;
        if (!replaced) env.push_back(*e);
    }
    env.push_back(nullptr);
    const char *took = argv[first];
    char **command = argv + first + 1;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0 ||
        (out != nullptr &&
         posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0666) != 0)) {
        fprintf(stderr, "bench_timed: no file actions\n");
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid;
    if (int err = posix_spawnp(&pid, command[0], &actions, nullptr, command, env.data()); err != 0) {
        fprintf(stderr, "bench_timed: can't run %s%s%s: %s\n", command[0], out != nullptr ? " into " : "",
                out != nullptr ? out : "", strerror(err));
        return 2;
    }
    int status;
    struct rusage ru;
    pid_t got;
    while ((got = wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (got != pid) return 2;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench_timed: %s failed\n", command[0]);
        return 2;
    }
    auto us = [](const struct timeval &tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; };
    long long wall = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
    FILE *f = fopen(took, "a");
    if (f == nullptr || fprintf(f, "%lld %lld\n", wall, us(ru.ru_utime) + us(ru.ru_stime)) < 0 || fclose(f) != 0) {
        fprintf(stderr, "bench_timed: can't write %s\n", took);
        return 2;
    }
    return 0;
}
