// What the Win32 host layer's files share: UTF-8 names turned into the wide
// names the system calls take, and the layer's own drives and directories.
// Every name is made absolute and normalised here, as the system normalises
// names, and passed with the "\\?\" prefix, so that no MAX_PATH limit
// applies and the system changes nothing more.
#ifndef PROTOSIFT_WIN32_H
#define PROTOSIFT_WIN32_H

#include <windows.h>

#include <string>

#include "dos.h"

namespace dos {
namespace win32 {

// UTF-8 to UTF-16 and back; false when the bytes are not valid UTF-8.
bool widen(const char *utf8, std::wstring &out);
bool narrow(const wchar_t *wide, std::string &out);

// The current directory of `drive` in DOS form ("C:\", "C:\src"): kept
// by the layer for every drive, as DOS kept it; while the walk is in a
// share or a "\\?\" directory, the current drive's is that one
// ("\\server\share\src"). Empty when unknown.
const std::string &drive_dir(int drive);

// The host name of a DOS name, resolved against the layer's drive and
// directory: "C:\src\a.c" becomes "\\?\C:\src\a.c", a share's
// "\\server\share\a.c" becomes "\\?\UNC\server\share\a.c". As the system
// does, a component loses one trailing dot and the last one all its
// trailing dots and spaces ("out.h." is out.h), except in a "\\?\" name,
// which is taken as written, and in the last component where `as_found`:
// a name as a search reported it names that file and no other. False, with
// errno set, when the drive is not there or the name names no file (a
// device such as "\\.\PhysicalDrive0", a server without a share).
bool host_path(const char *name, std::wstring &out, bool as_found = false);

// The host name of a name already in the layer's full form, as drive_dir
// gives it.
bool host_name(const std::string &full, std::wstring &out);

// CON, NUL, COM1 and the other names the system takes for a device, with
// or without an extension, in any case.
bool is_device_name(const char *name);

// errno for the calling thread's last Win32 error.
int last_errno();

// The identity of the file or device an open handle reaches.
bool identify_handle(HANDLE h, file_id *id);

// How many signal_hold objects exist now.
extern volatile LONG holds;

}  // namespace win32
}  // namespace dos

#endif
