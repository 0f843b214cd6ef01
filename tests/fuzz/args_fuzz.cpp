// The switch parser on arbitrary argument vectors, with a table of its own
// that has every mode. Checked against a model of the walk: element 0 kept,
// the plain arguments left in their order (all after a "--"), the count right, every handler
// call with the right value, one message per bad argument (and the hint for
// one that names a host path), with its control characters shown as '?',
// and the result.
//
// Input layout: one byte of case sensitivity, then the elements separated
// by NUL bytes; the first element is the program's name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dos.h"
#include "hidden.h"
#include "toollib.h"

namespace {

struct Call {
    char select;
    const char *string;
    bool operator==(const Call &o) const { return select == o.select && string == o.string; }
};

std::vector<Call> calls;

void record(char select, char *string) { calls.push_back({select, string}); }

char *number(int n) { return reinterpret_cast<char *>(static_cast<__INTPTR_TYPE__>(n)); }

struct Row {
    char id;
    int mode;
};
constexpr Row kRows[] = {{'a', 4}, {'B', 3}, {'f', 1}, {'o', 2}, {'x', 3}, {'X', 4}, {'q', 7}};

bool same(char c, char id, bool use_case) {
    if (use_case) return c == id;
    return toupper(static_cast<unsigned char>(c)) == toupper(static_cast<unsigned char>(id));
}

const Row *find(char c, bool use_case) {
    for (const Row &r : kRows)
        if (r.mode >= 1 && r.mode <= 4 && same(c, r.id, use_case)) return &r;
    return nullptr;
}

// An argument as a message shows it: each byte of a control character as '?'.
std::string shown(const std::string &arg) {
    std::string s = arg;
    std::vector<bool> hide = hidden(arg);
    for (size_t i = 0; i < s.size(); ++i)
        if (hide[i]) s[i] = '?';
    return s;
}

bool on_disk(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The line after "Invalid Arg" for an argument that names a host path: one
// that exists, or a wildcard name in an existing directory.
std::string hint(const std::string &arg) {
    size_t slash = arg.rfind('/');
    bool path = on_disk(arg) || (slash != std::string::npos && arg.find_first_of("*?", slash) != std::string::npos &&
                                 on_disk(arg.substr(0, slash == 0 ? 1 : slash) + "/."));
    if (!path) return "";
    return "Write " + std::string(arg[0] == '/' ? "c:" : "./") + shown(arg) + " to use it as a pattern.\n";
}

struct Expect {
    std::vector<char *> left;
    std::vector<Call> calls;
    std::string messages;
    bool ok = true;
};

Expect model(const std::vector<char *> &args, bool use_case) {
    Expect e;
    e.left.push_back(args[0]);
    for (size_t i = 1; i < args.size(); ++i) {
        char *arg = args[i];
        if (strcmp(arg, "--") == 0) {  // the end of the switches: the rest stays as it is
            e.left.insert(e.left.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (arg[0] != '-' && arg[0] != '/' && arg[0] != '+') {
            e.left.push_back(arg);
            continue;
        }
        for (size_t k = 1;; ++k) {
            const Row *r = find(arg[k], use_case);
            if (r == nullptr) {
                e.messages += "Invalid Arg: " + shown(arg) + "\n" + hint(arg);
                e.ok = false;
                break;
            }
            if (r->mode == 1) {
                e.calls.push_back({arg[k], arg + k + 1});
                break;
            }
            if (r->mode == 2) {
                if (i + 1 < args.size()) {
                    e.calls.push_back({arg[k], args[++i]});
                } else {
                    e.messages += "Missing string for Arg " + shown(arg) + "\n";
                    e.ok = false;
                }
                break;
            }
            e.calls.push_back({arg[k], number(r->mode == 4 || arg[0] == '+')});
            if (arg[k + 1] == '\0') break;
        }
    }
    return e;
}

}  // namespace

ARGLIST ArgList[] = {
    {'a', 4, record}, {'B', 3, record}, {'f', 1, record}, {'o', 2, record},
    {'x', 3, record}, {'X', 4, record}, {'q', 7, record},  // an unknown mode is never taken
    {0, 0, nullptr},
};
const char *usage_text = "";

// The console is set up once, by the first call of the library: done here,
// so that it never takes the stream in memory below for standard error and
// makes it unbuffered, which glibc's memory streams cannot be.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dos::init_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool use_case = data[0] & 1;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text += '\0';
    std::vector<char *> args;
    for (size_t pos = 0; pos < text.size(); pos = text.find('\0', pos) + 1) args.push_back(&text[pos]);
    if (args.size() > 256) return 0;

    Expect want = model(args, use_case);

    std::vector<char *> argv = args;
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    calls.clear();
    char *messages = nullptr;
    size_t messages_size = 0;
    FILE *saved = stderr;
    stderr = open_memstream(&messages, &messages_size);
    if (stderr == nullptr) abort();
    BOOL ok = parse_args(&argc, argv.data(), use_case);
    fclose(stderr);
    stderr = saved;
    std::string got_messages(messages, messages_size);
    free(messages);

    bool good = argc == static_cast<int>(want.left.size()) &&
                std::vector<char *>(argv.begin(), argv.begin() + argc) == want.left && calls == want.calls &&
                got_messages == want.messages && (ok != 0) == want.ok && (ok == 0 || ok == 1);
    if (!good) {
        fprintf(stderr, "parse_args departs from the model: argc %d (want %zu), %zu calls (want %zu), ok %d\n",
                argc, want.left.size(), calls.size(), want.calls.size(), ok);
        abort();
    }
    return 0;
}
