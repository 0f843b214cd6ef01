// The marker-line reader over streams held in memory, to guide work on the
// hot path: readText alone over a plain stdio stream, and readText over the
// host layer's text stream, which drops CRs and watches for Ctrl-Z.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "dos.h"
#include "driver.h"

namespace {

// About a megabyte of header-like text, the same on every run: comment
// blocks, declarations, preprocessor lines, and a marker line in a comment
// before one declaration in four.
std::string header_text(bool crlf) {
    const char *eol = crlf ? "\r\n" : "\n";
    std::string text;
    unsigned seed = 1;
    for (int i = 0; text.size() < (1u << 20); ++i) {
        seed = seed * 1103515245u + 12345u;
        unsigned r = seed >> 16;
        std::string decl = "extern int function_" + std::to_string(i) + " (const char *__restrict __s, size_t __n)";
        decl += std::string(r % 24, ' ') + ";";
        if (r % 4 == 0) text += std::string("/*") + eol + ";*" + decl + eol + " */" + eol;
        text += "/* A comment line that explains the function below; it runs on" + std::string(eol);
        text += " * for a while, as comments in system headers do." + std::string(eol) + " */" + eol;
        text += decl + eol;
        if (r % 3 == 0) text += "#define MACRO_" + std::to_string(i) + " (" + std::to_string(r) + ")" + eol;
        text += eol;
    }
    return text;
}

struct destination {
    destination() {
        dest = fopen("/dev/null", "w");
        FileName = "bench.h";
        quiet = 1;
    }
    ~destination() { fclose(dest); }
};

char bench_name[] = "bench.c";

void ReaderOverMemory(benchmark::State &state) {
    destination out;
    std::string text = header_text(false);
    for (auto _ : state) {
        FILE *in = fmemopen(text.data(), text.size(), "r");
        readText(in, nullptr, bench_name);
        fclose(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The host layer opens files by name; a memory file gives it one.
void ReaderOverTextStream(benchmark::State &state) {
    destination out;
    std::string text = header_text(state.range(0) != 0);
    int fd = memfd_create("reader_bench", 0);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("no memory file");
        return;
    }
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    for (auto _ : state) {
        FILE *in = dos::fopen(name.c_str(), "r");
        readText(in, nullptr, bench_name);
        fclose(in);
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(ReaderOverMemory);
BENCHMARK(ReaderOverTextStream)->Arg(0)->Arg(1)->ArgName("crlf");

BENCHMARK_MAIN();
