// The switch parser: hands every switch in the argument vector to the
// handler that ArgList names and removes the switch arguments, leaving the
// program's name and the plain arguments in their given order.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "dos.h"
#include "toollib.h"

namespace {

int use_case;  // nonzero: switch characters compare exactly

char *number(int n) { return reinterpret_cast<char *>(static_cast<__INTPTR_TYPE__>(n)); }

BOOL is_switch(const char *s) { return *s == '/' || *s == '-' || *s == '+'; }

int cmatch(char t1, char t2) {
    if (use_case) return t1 == t2;
    return toupper(static_cast<unsigned char>(t1)) == toupper(static_cast<unsigned char>(t2));
}

// 1: flag handled; 2: took the rest of the argument; 3: took `arg`;
// 4: no row matches; 5: a mode-2 row matches but no element follows.
int scan_args(char *string, int index, char *arg) {
    for (const ARGLIST *row = ArgList; row->id != 0; ++row) {
        if (row->mode < 1 || row->mode > 4) continue;
        if (!cmatch(string[index], row->id)) continue;
        char select = string[index];
        switch (row->mode) {
        case 1:
            row->routine(select, string + index + 1);
            return 2;
        case 2:
            if (arg == nullptr) return 5;
            row->routine(select, arg);
            return 3;
        case 3:
            row->routine(select, number(string[0] == '+'));
            return 1;
        default:
            row->routine(select, number(1));
            return 1;
        }
    }
    return 4;
}

// True when a bad switch names a host path: the argument itself exists, or
// it holds a wildcard after its last '/' and the text before that '/' is an
// existing directory (a quoted pattern such as '/home/me/src/*.c'). The
// directory part counts only when the argument has a '/', so that a bad
// switch such as -? is never taken for a pattern of the current directory.
bool names_path(const char *arg) {
    if (dos::exists(arg)) return true;
    const char *slash = strrchr(arg, '/');
    if (slash == nullptr || strpbrk(slash, "*?") == nullptr) return false;
    // The root stays "/.": "//." is a device prefix on Windows.
    std::string dir(arg, static_cast<size_t>(slash - arg));
    return dos::exists((dir + "/.").c_str());
}

// A bad switch that names a host path was most likely meant as a pattern:
// say how to write it as one. An absolute path takes the current drive,
// which on Windows need not be C: (C: where the host cannot tell).
void path_hint(const char *arg) {
    int disk = dos::getdisk();
    const char drive[] = {static_cast<char>('a' + (disk >= 0 ? disk : 2)), ':', '\0'};
    if (names_path(arg))
        fprintf(stderr, "Write %s%s to use it as a pattern.\n", *arg == '/' ? drive : "./", printable(arg));
}

void remove_arg(int pos, int *count, char **list) {
    --*count;
    for (int i = pos; i < *count; ++i) list[i] = list[i + 1];
}

}  // namespace

BOOL parse_args(int *argc, char **argv, int case_sensitive) {
    dos::init_console();
    use_case = case_sensitive;
    BOOL retval = 1;
    // Element 0 is the program's path, which on this host may begin with '/'.
    for (int pos = 1; pos < *argc;) {
        // "--" ends the switches: it goes, and what follows stays as it is.
        if (strcmp(argv[pos], "--") == 0) {
            remove_arg(pos, argc, argv);
            break;
        }
        if (!is_switch(argv[pos])) {
            ++pos;
            continue;
        }
        for (int index = 1, done = 0; !done;) {
            char *next = pos < *argc - 1 ? argv[pos + 1] : nullptr;
            switch (scan_args(argv[pos], index, next)) {
            case 1:
                ++index;
                done = argv[pos][index] == '\0';
                break;
            case 2:
                done = 1;
                break;
            case 3:
                remove_arg(pos, argc, argv);
                done = 1;
                break;
            case 4:
                fprintf(stderr, "Invalid Arg: %s\n", printable(argv[pos]));
                path_hint(argv[pos]);
                retval = 0;
                done = 1;
                break;
            default:
                fprintf(stderr, "Missing string for Arg %s\n", printable(argv[pos]));
                retval = 0;
                done = 1;
                break;
            }
        }
        remove_arg(pos, argc, argv);
    }
    return retval;
}
