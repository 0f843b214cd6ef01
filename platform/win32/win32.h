// What the Win32 host layer's files share beyond dos.h. First the UTF-8
// names turned into the wide names the system calls take, against the
// layer's own drives and directories (dirs.cpp): every name is made
// absolute and normalised there, as the system normalises names, and
// passed with the "\\?\" prefix, so that no MAX_PATH limit applies and the
// system changes nothing more. Then the streams, the console, the
// destinations of fopen_dest and what a run that ends puts right.
#ifndef PROTOSIFT_WIN32_H
#define PROTOSIFT_WIN32_H

#include <windows.h>

#include <cstdio>
#include <string>

#include "dos.h"
#include "layer.h"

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

// The part of a name's last component that the system judges a device
// name by: before the first '.', trailing blanks dropped, upper-cased.
std::string device_stem(const char *name);

// CON, NUL, COM1 and the other names the system takes for a device, with
// or without an extension, in any case.
bool is_device_name(const char *name);

// errno for the calling thread's last Win32 error.
int last_errno();

// The identity of the file or device an open handle reaches (files.cpp).
bool identify_handle(HANDLE h, file_id *id);

// ---- Streams (streams.cpp) ------------------------------------------------

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A runtime stream on h, which it owns from here on; a written one gathers
// its text in blocks. Null, with h closed, when there is none to give.
FILE *stream(HANDLE h, int flags, const char *mode);
// Records what a new stream was opened on, when that is known; returns fp.
FILE *remember(FILE *fp, bool known, const file_id &id);
// What a stream of this layer was opened on; false for any other stream.
bool opened_on(FILE *fp, file_id *id);
// The attributes of the file that a read stream of this layer reads;
// false for any other stream.
bool source_attributes(FILE *fp, DWORD *attributes);

// The disposition of a mode: "w" replaces, "a" appends, "wx" only creates.
enum class how { replace, append, create };
// A write stream on the file or device `name`, opened as `mode` says.
FILE *open_write(const char *name, how mode);
// A name only a directory can have (see streams.cpp).
bool directory_only(const char *name);

// ---- The console (console.cpp) --------------------------------------------

// The console that a standard stream's text reaches through the layer:
// false when the stream writes its descriptor directly.
bool console_behind(FILE *fp, HANDLE *console);
// Until the console shows what the layer has taken for it, for at most `ms`.
void wait_shown(DWORD ms);
// A destination that is the console (-fCON) while the console streams'
// text goes through the layer: a stream whose text goes the same way, so
// that it shows as theirs does. Null when it does not (the device is then
// written as it is). The exit closes it if no one has.
FILE *console_destination();
// fclose for every stream a destination may be, the one above included.
int close_destination(FILE *fp);

// ---- Destinations (destination.cpp, commit.cpp) ---------------------------

// A destination of fopen_dest until it is committed. Fixed slots, and
// handles only, so that the console's interrupt can put the disk right
// without taking memory. Whatever the interrupt may see changes under a
// signal_hold.
struct destination {
    FILE *stream = nullptr;              // null: the slot is free
    HANDLE file = INVALID_HANDLE_VALUE;  // a handle of the layer's own on what is written
    bool replacing = false;              // `file` is a new file that is to take `target`'s place
    bool created = false;                // an append that made the file
    long long keep = -1;                 // an append to an existing file: its old length, taken with the lock held
    std::wstring target;                 // the name the new file takes

    bool taken() const { return stream != nullptr; }
};
extern slot_table<destination> dests;

// How long a destination keeps being tried while others hold it so that it
// cannot be had (an editor, a compiler, a virus scanner, another run):
// about two seconds, in growing steps.
constexpr DWORD RETRY_STEPS[] = {1, 2, 5, 10, 20, 50, 100, 100, 200, 250, 250, 250, 250, 250, 250};

// An error that says others hold the file for now.
inline bool busy(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

// "wx" files of the run's own (streams.cpp): the name each was made under
// and what it was, so that a run that ends while the name still holds it
// removes it.
struct own_file {
    std::wstring host;  // empty: the slot is free
    file_id id;
};
extern own_file owns[8];
// Removes an own file while its name still holds it, read-only or not.
// Takes no memory and no lock.
void remove_own(const own_file &o);

// ---- The end of a run (signals.cpp) ---------------------------------------

// Puts the disk back as it was before an uncommitted destination, by its
// handle: a new file goes once its last handle closes, an append is cut
// back to the old length. Takes no memory and no lock.
void undo(destination &d);
// Frees a slot: its handle closes, and with it an append's lock.
void release(destination &d);
// The console's interrupt and the exit put every destination right first.
// Idempotent.
void guard_destinations();
// Has the console's interrupt, Ctrl+Break and the console's closing stop
// the run, once the steps under a signal_hold are done.
void catch_console_events();

}  // namespace win32
}  // namespace dos

#endif
