// The host layer: the DOS drive, directory, search and text-stream services
// the tool library is written against, in namespace dos so they never clash
// with the host's own getcwd, chdir and rename.
#ifndef PROTOSIFT_DOS_H
#define PROTOSIFT_DOS_H

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace dos {

// Attribute bits of ffblk::ff_attrib and of the search attribute.
enum : unsigned char {
    FA_RDONLY = 0x01,
    FA_HIDDEN = 0x02,
    FA_SYSTEM = 0x04,
    FA_DIREC = 0x10,
    FA_ARCH = 0x20,
};
// A search attribute bit of its own: only the names are wanted. The search
// may then leave ff_ftime, ff_fdate and ff_fsize 0 and ff_attrib at FA_DIREC
// or 0, and save the look at each file that the rest takes.
constexpr int FA_NAMES = 0x100;

// Either character separates the components of a DOS path.
inline bool is_sep(char c) { return c == '\\' || c == '/'; }

// Drives are numbered from 0 (A). The host has one drive, C:, rooted at /.
int getdisk();
void setdisk(int drive);  // any drive but 2 leaves the current one as it is

// The current directory in DOS form: "C:\" for the root, "C:\home\me" below
// it. Any length. False only when the host cannot tell.
bool getcwd(std::string &out);

// Accepts the form getcwd gives, relative paths, and either separator; a
// leading separator starts at the root; an optional "C:" prefix. Each
// component is found without regard to ASCII case, the exact spelling
// first. 0 on success; on failure non-zero and the directory is unchanged.
int chdir(const char *path);

// Moves a file to a free name; never replaces an existing one, as on DOS.
// 0 on success, non-zero on failure.
int rename(const char *from, const char *to);

// Moves a file to a name in one step, replacing what the name held: a file,
// or a symbolic link itself (never what it points at). 0 on success;
// non-zero on failure, and nothing has moved.
int replace(const char *from, const char *to);

// The two names trade their files: in one step where the host can, else
// by three renames through a free name of the layer's own, each taken back
// when the next fails. 0 on success; non-zero on failure, and each name
// holds what it held.
int exchange(const char *a, const char *b);

// True when replace() may put a file under `name`: the name is free, or
// holds a file or a symbolic link. False for a directory, a FIFO or a
// device, and for a name the host cannot hold.
bool replaceable(const char *name);

// Gives the file under the stream `to` the permission bits of the file
// under `from`, through the streams, never a name that someone may have
// replaced meanwhile: a file rewritten under a new name keeps what DOS had
// no notion of. 0 on success, non-zero on failure.
int copymode(FILE *from, FILE *to);

// True when both names exist and are one file (a link to the other).
bool samefile(const char *a, const char *b);

// What makes a file itself, whatever names it has: equal for two names of
// one file, and for a stream and a name that reach the same file.
struct file_id {
    unsigned long long volume = 0, index = 0;
    bool device = false;  // a device such as the null device or a terminal, which many may share
    bool operator==(const file_id &o) const { return volume == o.volume && index == o.index; }
    bool operator<(const file_id &o) const { return volume != o.volume ? volume < o.volume : index < o.index; }
};

// The file that `name` names, links followed. False when there is none.
bool identify(const char *name, file_id *id);
// The file under a stream of this layer or a standard stream.
bool identify(FILE *stream, file_id *id);

// Makes `name` free for a file of this run's own: removes a file or a
// symbolic link that holds it (never what a link points at, and a hard link
// leaves the other names their bytes). Non-zero, and nothing removed, when
// something else holds it (a directory, a FIFO, a device).
int clearname(const char *name);

// A handle on a directory that leads back to it wherever it has been moved,
// and also when its name can no longer be spelled.
struct dir_state;
struct dir_state_deleter { void operator()(dir_state *d) const; };
using dir_handle = std::unique_ptr<dir_state, dir_state_deleter>;

// A handle on the current directory; null when it cannot be had.
dir_handle opencwd();
// Makes the handle's directory current. 0 on success.
int restorecwd(const dir_handle &dir);
// A handle on the directory that chdir(path) would enter from the
// directory of `from` (null: the current one), looked up as chdir looks it
// up, the current directory left as it is. Null, with errno set, where
// chdir would fail, and also where no handle can be had (EMFILE, or,
// without O_PATH, a directory that may not be read): chdir may then still
// succeed. Only a host whose walk reads ahead looks up by a handle: on
// Windows always null with ENOSYS, and the walk changes in by name.
dir_handle finddir(const dir_handle &from, const char *path);

// Host paths taken as they stand, as a build passes them: no DOS form, no
// drive on a host without drives, no case folding. The last component of
// `path`: what follows its last separator (on Windows also a drive's
// colon); all of it when it has none.
const char *last_component(const char *path);
// A handle on the directory that holds the file `path` names, looked up
// exactly as given, from the directory of `from` (null: the current one)
// when the path is relative. Null, with errno set, where it cannot be
// had; ENOSYS on a host whose reader opens such a name only by the whole
// of it (Windows), where fopen_typed(path) reads it.
dir_handle holding_dir(const dir_handle &from, const char *path);
// The absolute host path of `name`, a host path from the current directory
// (or absolute; empty: the current directory itself), as a program that
// runs elsewhere finds it: no DOS form. False when it cannot be told.
bool absolute_path(const char *name, std::string &out);

// While one exists, the signals that end a run from outside (interrupt,
// termination, hang-up, quit, a broken pipe) wait, and they act when the
// last one goes.
struct signal_hold {
    signal_hold();
    ~signal_hold();
    signal_hold(const signal_hold &) = delete;
    signal_hold &operator=(const signal_hold &) = delete;
};

// True when the host path names something that exists, taken exactly as
// given (no DOS form, no case folding).
bool exists(const char *path);
// True when a name in the current directory is taken by anything, a link
// that leads nowhere included: a rename that never replaces would fail.
bool taken(const char *name);

struct search_state;
struct search_state_deleter { void operator()(search_state *s) const; };

// The longest name a directory search of the host reports, in bytes of
// UTF-8: 255 on POSIX; on Windows the 259 UTF-16 units of the system's own
// record, each up to three bytes.
#ifdef _WIN32
constexpr size_t NAME_MAX_BYTES = 777;
#else
constexpr size_t NAME_MAX_BYTES = 255;
#endif

// The directory-search record. The name buffer holds any host name.
struct ffblk {
    std::unique_ptr<search_state, search_state_deleter> ff_reserved;
    char ff_attrib = 0;
    unsigned short ff_ftime = 0;  // DOS-packed: hours<<11 | minutes<<5 | seconds/2
    unsigned short ff_fdate = 0;  // DOS-packed: (year-1980)<<9 | month<<5 | day
    long long ff_fsize = 0;  // 64 bits on every host
    char ff_name[NAME_MAX_BYTES + 1] = {};
};

// Searches the current directory ("C:" prefix allowed) for names matching
// `spec`: '*' any run, '?' one character, the rest ignoring ASCII case, and
// "P.*" also matches a dotless name that P matches. Attribute 0 gives
// regular files (and symlinks to them) only, and a name whose type cannot
// be looked at (a link into a directory the user may not search), which
// then fails to open; FA_DIREC adds directories,
// FA_HIDDEN adds names beginning with '.'; FA_NAMES as above. Matches come
// in byte order from a listing taken when the search starts. 0 on a match,
// non-zero otherwise. At the end of the matches errno tells why: ENOENT
// when the directory was listed to its end, or is gone, or may be searched
// but not read (a name without wildcards is then looked up all the same);
// another value (EIO, EMFILE, ...) when its listing could not be read at
// all, or an error cut it short. The matches listed before such an error
// still come first. No memory for a listing throws std::bad_alloc. On Windows case is ignored by the file system's
// own rule (É matches é), and a spec without wildcards is the name looked
// up as the system looks up a name it opens: trailing dots and spaces
// dropped, and an 8.3 short name finds its file, which is reported by its
// own name. A wildcard matches the names themselves only, never a short one.
int findfirst(const char *spec, ffblk *block, int attrib);
// The same in the directory of a handle (null: the current one). On
// Windows, whose walk never reads ahead, a handle fails with ENOSYS.
int findfirst(const dir_handle &dir, const char *spec, ffblk *block, int attrib);
int findnext(ffblk *block);
// How many matches findnext has yet to give after the one in the record.
size_t findleft(const ffblk *block);

// The wildcard rule of findfirst, on its own, with ASCII case (as the POSIX
// search matches; dosform.h has it for UTF-16 names).
bool wildmatch(const char *pattern, const char *name);

// Text streams with DOS conventions: "\n" is written as CR LF; reading drops
// every CR and ends at the first Ctrl-Z. Modes "r", "w", "a", and "wx",
// which creates a new file of this run's own and fails when the name is
// taken (by anything, a symbolic link included); only its owner may read
// it until copymode gives it other bits, and should the run end (an exit,
// a signal) while the name still holds it, the file is removed. "r" opens
// regular files only and never blocks, whatever the name holds by the time
// it is opened; a regular file ends at a read that finds nothing, or where
// its size said it would, not at a read that gives less than asked, and
// one that ends short of the size it had at open (it shrank while it was
// read) gives a read error instead of its end. "rb" reads as "r" does but
// gives the bytes as they are (no CR dropped, no Ctrl-Z an end), and takes
// a name the user typed, as fopen_typed does. Null on failure, with errno
// set.
FILE *fopen(const char *name, const char *mode);

// Opens for reading, as fopen's "r" does, a file the user named rather
// than one a search reported (a response file): its name is resolved as
// the destination's is, which on Windows normalises it as the system
// normalises a name typed (list.txt. is list.txt), where "r" takes a name
// a search reported exactly as it is. A name only a directory can have is
// refused. Null on failure, with errno set.
FILE *fopen_typed(const char *name);

// Reads up to `size` bytes of a stream into buf; 0 at the end or on an
// error, which the stream's error indicator then tells. A text stream of
// this layer that nothing has read through stdio yet is read straight into
// buf, a system call's worth at a time, sparing the copy through the
// stream's own buffer; any other stream is read with fread.
size_t fread_block(char *buf, size_t size, FILE *stream);

// The next bytes of a stream's text, to be read, and changed, where they
// lie: a source of the reader (below) hands over the text it read ahead,
// and the rest of it, in a buffer of its own; any other stream is read into
// buf, up to `size`, as fread_block reads it. The count goes to *n: 0 at the
// end or on an error, which the stream's error indicator then tells. The
// bytes stay valid until the stream's next read or its close.
char *fread_span(FILE *stream, char *buf, size_t size, size_t *n);

// The reader of a walk: it opens the sources it is asked for, checks them
// and reads the first of their text (up to READ_SHARE bytes each, through
// the DOS filter) ahead of the caller, on worker threads of the layer, and
// hands them over in the order they were asked for. A worker does what
// fopen(name, "r") does and no more, so each stream is the one fopen would
// have given at that moment: never blocking, regular files only, with its
// identity; a name that fopen could not have opened gives null and the
// errno it would have set. The workers hold every signal that ends a run,
// which the thread that walks alone then receives. A source longer than
// its share is read on, as it is read, from its descriptor: memory stays
// fixed whatever the sizes. Should the process run out of descriptors
// meanwhile, the reader reads on that one thread, as fopen would.
//
// How many workers: PROTOSIFT_WORKERS=N in the environment asks for N (1
// to 64), 1 meaning none: each source is opened when it is taken, on the
// caller's thread. Without it, one fewer than the processors the process
// may use (the caller's thread keeps one busy), up to four, started only
// once a walk has asked for enough sources to pay for them: on one
// processor none. A host may read on the caller's thread alone (Windows
// does).
constexpr size_t READ_SHARE = 1 << 17;

// What the reader throws, on the caller's thread, when it finds a state it
// can never be in (its own fault, never the files'): the run cannot trust
// what it read, and ends with the message.
struct broken_invariant : std::logic_error {
    using std::logic_error::logic_error;
};

struct reader;
struct reader_deleter { void operator()(reader *r) const; };
using reader_handle = std::unique_ptr<reader, reader_deleter>;

// What a worker may do to a source's first text besides filtering it, for
// a caller that reads each source first through fread_prepared: judge
// [text, text + len) (at least three bytes unless the text is shorter),
// rewrite it in place, keep what it returns at its start and leave a note
// for the caller. It runs on any thread, never on two texts of one source.
using text_prep = size_t (*)(char *text, size_t len, int *note);

reader_handle open_reader(text_prep prepare = nullptr);
// Asks for the file `name` of the directory `dir`, a handle of opencwd
// (null: the current directory). The name is copied; the handle must stay
// until the file is taken, and be the current directory then (a host may
// open the file only then). False, and nothing asked, when the reader
// holds as many files as it has room for: one must be taken (and its
// stream closed) first.
bool reader_add(reader &r, const dir_handle &dir, const char *name);
// The oldest file asked for and not yet taken: its stream, as fopen(name,
// "r") gives it (null, with errno set, where that fails), and its name in
// *name, in a buffer of the reader's that lasts until the next take. The
// streams are read one at a time: null with errno EBUSY while the last one
// taken is open, and EINVAL when nothing is asked. Every stream taken must
// be closed before the reader goes.
FILE *reader_next(reader &r, char **name);
// The first text of a source of a reader opened with `prepare`, as that
// left it, and its note: once, before any other read of the stream. Null
// for any other stream, which is read as it is.
char *fread_prepared(FILE *stream, size_t *n, int *note);
// How many files the reader may have opened and read ahead of the one
// taken: 0 while it opens each only as it is taken, on the caller's thread
// (before its workers start, and always with one worker, on a host without
// workers, under a descriptor limit too low to share with workers: below
// 256, and once the process has run short of descriptors). A walk then
// gains nothing by looking further ahead than the file it is at.
size_t reader_ahead(const reader &r);
// The workers the reader has started so far.
unsigned reader_workers(const reader &r);
// Whether a thread that lists the walk's directories ahead of it pays
// beside the workers: false where the caller's thread and the workers
// take every processor the process may use and the caller keeps pace
// listing them itself, and on a host without workers.
bool reader_lister_pays(const reader &r);
// What the walk holds ahead of the reader and can do without, given back
// when an open of the walk's own finds no descriptor free, before the open
// is tried again (true when anything was given back): a run short of
// descriptors reads as one worker would. It runs on the walk's thread.
void reader_on_short(reader &r, std::function<bool()> give_back);
// Short of descriptors on an open of the walk's own: the workers give back
// theirs (the files they read ahead are read again in their turn) and the
// walk what it holds ahead. True when any may have come free, for the open
// to be tried again.
bool reader_make_room(reader &r);
// Forgets the files asked for past the first `kept` not yet taken (the
// one being taken counts among them), so that the handles of their
// directories may go: only while no worker may claim one (the reader reads
// alone, or never started a worker). False, and nothing forgotten, else.
bool reader_forget(reader &r, size_t kept);
// The files asked for and not yet taken lie in the current directory, the
// caller's by now: they are opened from it, and the handles they were asked
// with may go. Only while no worker may claim one; false, and nothing
// changed, else.
bool reader_here(reader &r);

// A destination that others may read while it is written ("w" or "a"). With
// "w" a regular file (or a name that is free) changes only at fcommit: the
// text goes to a new file in the same directory, which then takes the name
// (a symbolic link keeps pointing at it; the old permission bits, where
// the file system keeps them, and on Windows the attributes, are kept). A
// symbolic link is followed only where the system itself would follow it
// for this user (POSIX: fs.protected_symlinks, for one); a file the user
// may not write is refused. Where the directory takes no new file, the new
// file is made in the temporary directory and copied into the old one at
// fcommit. Anything else, such as a device or a FIFO, is written directly,
// and a FIFO is waited for until it has a reader, as a shell's redirection
// waits. With "a" the old bytes are never touched, and two runs appending
// to one file take turns, the second waiting for the first to end.
// Whenever the run ends without fcommit (an error, an exit, a signal that
// ends it), the new file is removed and an append is cut back to the old
// length, unless another writer has appended since. A wait for a reader or
// for another run never holds the signals that end a run.
// "wb" and "ab" are the same without the text conversion: each "\n" is
// written as a lone LF.
FILE *fopen_dest(const char *name, const char *mode);
// Flushes and closes a stream of fopen_dest and puts its text in place.
// 0 on success; otherwise nothing has changed under the name, and nothing
// it does can block: what is no longer a regular file under the name by
// then is refused. errno is EBUSY where the name could not be given to the
// new file because others kept the old one open (on Windows, for a bounded
// time).
int fcommit(FILE *stream);

// A seam for tests of what a failing disk or a tight machine does: when
// set, the host layer asks it before each rename, permission change, write
// to a file, opening of a directory's listing, read of a directory entry
// and taking of memory for a listing ("rename", "chmod", "write",
// "opendir", "readdir", "alloc"), and a non-zero answer
// is the errno that call then fails with (for "alloc", std::bad_alloc is
// thrown). Before each read of a file ("read") a non-zero answer is
// instead, on POSIX, the most bytes the read may give, as a slow file
// system gives them, and on Windows the errno the read fails with. At the
// steps of reading ahead where another thread may come between ("walk",
// "worker", "lister": the thread that takes the step) the hook may pause
// the thread, as a busy machine would; the answer is ignored, but for
// "lister", where a non-zero one leaves the lister no memory for its next
// plan.
// Null in the tool.
using fault_hook = int (*)(const char *call);
extern fault_hook inject_fault;

// The error to fail `call` with, 0 to go on.
inline int injected(const char *call) { return inject_fault != nullptr ? inject_fault(call) : 0; }

// Console streams: stderr unbuffered, stdout unbuffered on a terminal and in
// 512-byte blocks otherwise; a standard stream that is closed is opened on
// the null device for reading only, so that no file ever takes its place
// and writing to it fails. Idempotent; the tool library calls it before its
// first console output.
void init_console();

// The vector instruction sets a fast path may take: each true where the
// processor has it and the system keeps its registers. Taken from what the
// C library learnt of the processor at start where it tells, since asking
// the processor again is slow under a hypervisor.
struct cpu_sets {
    bool ssse3, avx2, bmi1, popcnt;
};
const cpu_sets &cpu();

}  // namespace dos

#endif
