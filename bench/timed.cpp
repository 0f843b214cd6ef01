// Runs a command and appends to FILE its wall time and the CPU time it took
// (user + system), both in microseconds. The clock starts when the command
// is started, so the time a shell spends on a long argument list before
// that is left out; the CPU time comes from the kernel's own accounting of
// the child (wait4), finer than the 10 ms ticks that times() or GNU time
// report.
// Usage: bench_timed FILE COMMAND ARGS...
#include <cstdio>
#include <ctime>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_timed FILE COMMAND ARGS...\n");
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        fprintf(stderr, "bench_timed: can't run %s\n", argv[2]);
        return 2;
    }
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return 2;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench_timed: %s failed\n", argv[2]);
        return 2;
    }
    auto us = [](const struct timeval &tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; };
    long long wall = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
    FILE *out = fopen(argv[1], "a");
    if (out == nullptr || fprintf(out, "%lld %lld\n", wall, us(ru.ru_utime) + us(ru.ru_stime)) < 0 ||
        fclose(out) != 0) {
        fprintf(stderr, "bench_timed: can't write %s\n", argv[1]);
        return 2;
    }
    return 0;
}
