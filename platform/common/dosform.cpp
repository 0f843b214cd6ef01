// The DOS path form and file time, shared by every host.
#include <algorithm>

#include "dos.h"
#include "dosform.h"

namespace dos {

bool drive_prefix(const char *&path, int &drive) {
    if (path[0] == '\0' || path[1] != ':') return false;
    char letter = fold(path[0]);
    // A prefix that is no letter still counts: "1:x" gives drive -1, path "x" and true.
    drive = letter >= 'A' && letter <= 'Z' ? letter - 'A' : -1;
    path += 2;
    return true;
}

void dos_form(std::string &out, int drive, const char *host_path) {
    out.assign(1, static_cast<char>('A' + drive)).append(":").append(host_path);
    std::replace(out.begin() + 2, out.end(), '/', '\\');
    // Only an empty host path leaves two characters here; on drive 2 "/" has already become "C:\".
    if (out.size() == 2) out += '\\';
}

void pack_time(const struct tm *tm, unsigned short *dos_time, unsigned short *dos_date) {
    if (tm == nullptr || tm->tm_year < 80) {
        *dos_time = 0;
        *dos_date = (1 << 5) | 1;  // the earliest DOS date, 1 January 1980
        return;
    }
    // The year has seven bits, so 2107 is the last; 2108 would give 128 << 9, which the cast cuts
    // to 0, meaning 1980.
    int year = std::min(tm->tm_year - 80, 127);
    *dos_time = static_cast<unsigned short>(tm->tm_hour << 11 | tm->tm_min << 5 | tm->tm_sec / 2);
    *dos_date = static_cast<unsigned short>(year << 9 | (tm->tm_mon + 1) << 5 | tm->tm_mday);
}

}  // namespace dos
