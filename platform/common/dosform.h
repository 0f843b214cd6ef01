// The DOS rules every host shares, apart from the host calls: the ASCII
// case fold of names, the drive prefix and path form, the packed file time,
// and the text filter a host's streams run their bytes through.
#ifndef PROTOSIFT_DOSFORM_H
#define PROTOSIFT_DOSFORM_H

#include <cstddef>
#include <ctime>
#include <string>

namespace dos {

// DOS names compare without regard to ASCII case, and only ASCII case.
inline char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The wildcard rule of dos::wildmatch on UTF-16 names, for a host whose
// names are UTF-16: `same` says whether two code units differ only in case
// (by the host's own rule), and '?' takes a surrogate pair as one
// character.
bool wildmatch(const wchar_t *pattern, const wchar_t *name, bool (*same)(wchar_t, wchar_t));

// A path that begins "X:" names a drive: true, `path` moved past the
// prefix, and `drive` the letter's number (0 for A), or -1 when X is not a
// letter. False, with both unchanged, when there is no prefix.
bool drive_prefix(const char *&path, int &drive);

// The DOS form of an absolute host path on `drive`: the drive's letter and
// colon, then the path with every '/' as '\'; "C:\" for the root.
void dos_form(std::string &out, int drive, const char *host_path);

// Packs a local time as ffblk's ff_ftime and ff_fdate. A time before 1980,
// or none (null), packs as the earliest DOS date, 1 January 1980.
void pack_time(const struct tm *tm, unsigned short *dos_time, unsigned short *dos_date);

constexpr char CTRL_Z = 0x1A;

// Reading: cuts buf[0, size) at the first Ctrl-Z, setting `ended` when
// there is one, and drops every CR in place. Returns the new size.
size_t text_in(char *buf, size_t size, bool &ended);

// Writing: appends buf[0, size) to out[0, used), with every "\n" as CR LF;
// whenever out[0, capacity) is full it goes to `put` and `used` starts
// again at 0. capacity is at least 2. False as soon as `put` fails.
bool text_out(const char *buf, size_t size, char *out, size_t capacity, size_t &used,
              bool (*put)(void *sink, const char *piece, size_t n), void *sink);

}  // namespace dos

#endif
