// What only the Windows build has: real drives, each with a directory of
// its own, shares, device names, names beyond MAX_PATH and as the system
// normalises them, UTF-8 names and case as the file system folds it, short
// names, 64-bit sizes, files others hold open, the console and its
// interrupt, and the host calls that take the DOS rules' place.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "dos.h"
#include "fixture.h"
#include "toollib.h"
#include "win32.h"

namespace {

namespace fs = std::filesystem;
using cli::Options;
using cli::Result;
using cli::Sandbox;

using fixture::kBanner;
using fixture::kUsage;
using fixture::kTry;
using fixture::progress;
using fixture::quiet_file;

std::wstring wide(const std::string &utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

// The sandbox's own absolute name, with "\\?\" so that no limit or device
// name applies to what the test makes there.
std::wstring raw(const Sandbox &box, const std::string &rel) {
    std::wstring p = fs::absolute(fs::u8path(box.path()) / fs::u8path(rel)).wstring();
    for (wchar_t &c : p)
        if (c == L'/') c = L'\\';
    return L"\\\\?\\" + p;
}

void write_raw(const std::wstring &name, const std::string &bytes) {
    // A source the test has just closed may still be open a moment on the
    // layer's thread that fed its stream: that thread closes it once it
    // sees the stream gone.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 200; ++tries) {
        h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
        Sleep(10);
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    CloseHandle(h);
}

// Files under a device's name, made and removed through the native calls:
// the Win32 ones take CON or AUX for the device whatever the prefix.
HANDLE open_native(const Sandbox &box, const std::string &rel, ACCESS_MASK access, ULONG disposition, ULONG options) {
    std::wstring nt = L"\\??\\" + raw(box, rel).substr(4);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nt.c_str());
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE h;
    constexpr ULONG non_directory = 0x40, synchronous = 0x20;
    NTSTATUS st = NtCreateFile(&h, access | SYNCHRONIZE, &attrs, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                               options | non_directory | synchronous, nullptr, 0);
    return st == 0 ? h : INVALID_HANDLE_VALUE;
}

struct DeviceNamedFiles {
    const Sandbox &box;
    std::vector<std::string> names;
    DeviceNamedFiles(const Sandbox &b, std::vector<std::string> n, const std::string &bytes) : box(b), names(std::move(n)) {
        constexpr ULONG overwrite_if = 5;
        for (const std::string &rel : names) {
            HANDLE h = open_native(box, rel, GENERIC_WRITE, overwrite_if, 0);
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << rel;
            DWORD n = 0;
            EXPECT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
            CloseHandle(h);
        }
    }
    // Gone before the sandbox is removed by name.
    ~DeviceNamedFiles() {
        constexpr ULONG open_existing = 1, delete_on_close = 0x1000;
        for (const std::string &rel : names) {
            HANDLE h = open_native(box, rel, DELETE, open_existing, delete_on_close);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
};

std::string read_raw(const std::wstring &name) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buf[4096];
    DWORD n;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(h);
    return out;
}

char drive_of(const std::string &path) { return static_cast<char>(toupper(fs::absolute(path).string()[0])); }

// Makes the sandbox the layer's current drive and directory.
void enter(const Sandbox &box) {
    dos::setdisk(drive_of(box.path()) - 'A');
    ASSERT_EQ(dos::chdir(box.path().c_str()), 0);
}

// A fresh directory on a drive other than `not_on`, or empty when there is
// no other drive to write to.
struct OtherDrive {
    std::string dir;  // "X:\...\protosift-drive-N"
    explicit OtherDrive(char not_on) {
        DWORD drives = GetLogicalDrives();
        for (char d = 'C'; d <= 'Z' && dir.empty(); ++d) {
            if (!(drives >> (d - 'A') & 1) || d == not_on) continue;
            std::string root = std::string(1, d) + ":\\";
            if (GetDriveTypeA(root.c_str()) != DRIVE_FIXED) continue;
            for (const std::string &base : {root + "tmp", root})
                for (int i = 0; i < 100 && dir.empty(); ++i) {
                    std::string p = base + (base.back() == '\\' ? "" : "\\") + "protosift-drive-" +
                                    std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i);
                    std::error_code ec;
                    if (fs::create_directory(p, ec)) dir = p;
                }
        }
    }
    ~OtherDrive() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// ---------------------------------------------------------------------------

TEST(Drives, PatternsNameRealDrives) {
    Sandbox box({{"src/a.c", ";*int a(void);\n"}});
    std::string full = fs::absolute(box.path()).string() + "\\src\\*.c";
    Result r = box.run({"-q", "-fout.h", full});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n"));

    // A drive that is not there is reported, and the run goes on.
    DWORD drives = GetLogicalDrives();
    char missing = 0;
    for (char d = 'Y'; d > 'C' && !missing; --d)
        if (!(drives >> (d - 'A') & 1)) missing = d;
    ASSERT_NE(missing, 0);
    r = box.run({std::string(1, missing) + ":*.c", "src\\*.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("a.c") + "  int a(void);\n");
    EXPECT_EQ(r.err, std::string("Can't change to drive ") + missing + ":\n");
}

TEST(Drives, EachDriveKeepsItsOwnDirectory) {
    Sandbox box({{"here.c", ";*int here(void);\n"}});
    OtherDrive other(drive_of(box.path()));
    if (other.dir.empty()) GTEST_SKIP() << "needs a second drive that can be written";
    fs::create_directories(other.dir + "\\sub");
    write_raw(L"\\\\?\\" + wide(other.dir) + L"\\there.c", ";*int there(void);\n");
    write_raw(L"\\\\?\\" + wide(other.dir) + L"\\sub\\deeper.c", ";*int deeper(void);\n");
    std::string x(1, other.dir[0]);

    // The other drive's directory comes from the shell's "=X:" variable; a
    // pattern on it starts there, and the start drive's stays where it was.
    Options options;
    options.env = {"=" + x + ":=" + other.dir};
    Result r = box.run({"-q", x + ":*.c", "*.c", x + ":sub\\*.c", x + ":*.c"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + progress("there.c") + "  int there(void);\n" + progress("here.c") +
                         "  int here(void);\n" + progress("deeper.c") + "  int deeper(void);\n" + progress("there.c") +
                         "  int there(void);\n");

    // Without it, a drive not yet visited starts at its root.
    r = box.run({"-q", x + ":*.c"});
    EXPECT_EQ(r.err, "No Such Files " + x + ":*.c.\n");
}

TEST(Drives, TheLayerKeepsOneDirectoryPerDrive) {
    OtherDrive other(static_cast<char>('A' + dos::getdisk()));
    if (other.dir.empty()) GTEST_SKIP() << "needs a second drive that can be written";
    std::string start;
    ASSERT_TRUE(dos::getcwd(start));
    int here = dos::getdisk(), there = toupper(other.dir[0]) - 'A';
    ASSERT_EQ(dos::chdir(other.dir.c_str()), 0);  // a drive's directory set without selecting the drive
    EXPECT_EQ(dos::getdisk(), here);
    std::string now;
    ASSERT_TRUE(dos::getcwd(now));
    EXPECT_EQ(now, start);
    dos::setdisk(there);
    ASSERT_EQ(dos::getdisk(), there);
    ASSERT_TRUE(dos::getcwd(now));
    EXPECT_EQ(now, other.dir);
    ASSERT_EQ(dos::chdir(".."), 0);
    dos::setdisk(here);
    ASSERT_TRUE(dos::getcwd(now));
    EXPECT_EQ(now, start);
    dos::setdisk(26);  // no such drive: nothing changes
    EXPECT_EQ(dos::getdisk(), here);
}

// An absolute path given as a bad switch is a pattern once the current
// drive is put before it, whichever drive that is: here not the temporary
// directory's, which is C: under Wine.
TEST(Usage, HintNamesTheCurrentDrive) {
    OtherDrive other(drive_of(fs::temp_directory_path().string()));
    if (other.dir.empty()) GTEST_SKIP() << "needs a second drive that can be written";
    const char *tmpdir = getenv("TMPDIR");
    const std::string saved = tmpdir != nullptr ? tmpdir : "";
    _putenv_s("TMPDIR", other.dir.c_str());
    Sandbox box({{"b.c", ";*int b(void);\n"}});
    _putenv_s("TMPDIR", saved.c_str());  // empty removes it
    const std::string full = fs::absolute(box.path()).generic_string();  // "X:/..."
    const std::string drive = std::string(1, static_cast<char>(tolower(full[0]))) + ":", rooted = full.substr(2);
    for (const std::string &arg : {rooted + "/b.c", rooted + "/*.c"}) {
        SCOPED_TRACE(arg);
        Result r = box.run({arg});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, kBanner + kUsage);
        EXPECT_EQ(r.err, "Invalid Arg: " + arg + "\nWrite " + drive + arg + " to use it as a pattern.\n" + kTry);
        r = box.run({"-q", "-fout.h", drive + arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("out.h"), quiet_file("  int b(void);\n"));
    }
    // A pattern in the root, whose directory part is the root itself.
    EXPECT_EQ(box.run({"/*.h"}).err, "Invalid Arg: /*.h\nWrite " + drive + "/*.h to use it as a pattern.\n" + kTry);
}

TEST(Devices, NeverOpenedAsInput) {
    Sandbox box({{"a.c", ";*int a(void);\n"}});
    // Files that carry a device's name, made past the system's name rules.
    DeviceNamedFiles devices(box, {"con.c", "NUL.c", "aux.c", "com1.c", "lpt9.c"}, ";*int dev(void);\n");
    Result r = box.run({"-q", "*.c"});
    EXPECT_EQ(r.status, 1);  // sources matched and not read
    EXPECT_EQ(r.out, kBanner + progress("NUL.c") + progress("a.c") + "  int a(void);\n" + progress("aux.c") +
                         progress("com1.c") + progress("con.c") + progress("lpt9.c"));
    EXPECT_EQ(r.err, "Can't open NUL.c.\nCan't open aux.c.\nCan't open com1.c.\nCan't open con.c.\nCan't open lpt9.c.\n");

    // Named where there is no such file: nothing to find, and no wait for the keyboard.
    Options quick;
    quick.timeout_seconds = 10;
    r = box.run({"con", "nul.h", "CONIN$"}, quick);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "No Such Files con.\nNo Such Files nul.h.\nNo Such Files CONIN$.\n");
    EXPECT_EQ(dos::fopen("NUL", "r"), nullptr);
    EXPECT_EQ(dos::fopen("con.c", "r"), nullptr);
}

TEST(Devices, NulAsTheDestinationDiscards) {
    Sandbox box({{"a.c", ";*int a(void);\n"}});
    Result r = box.run({"-fNUL", "a.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c"}));
}

TEST(Names, BeyondMaxPath) {
    Sandbox box;
    // Longer than MAX_PATH with the sandbox's name, short enough for a
    // pattern (255 bytes).
    std::string deep;
    for (int i = 0; i < 4; ++i) deep += (deep.empty() ? "" : "\\") + std::string(58, static_cast<char>('a' + i));
    ASSERT_GT(fs::absolute(box.path()).string().size() + deep.size(), static_cast<size_t>(MAX_PATH));
    ASSERT_TRUE(CreateDirectoryW(raw(box, "").c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    std::string made;
    for (size_t at = 0; at != std::string::npos;) {
        at = deep.find('\\', at + 1);
        made = deep.substr(0, at);
        ASSERT_TRUE(CreateDirectoryW(raw(box, made).c_str(), nullptr));
    }
    write_raw(raw(box, deep + "\\long.c"), ";*int long_way(void);\r\n");
    Result r = box.run({"-q", "-f" + deep + "\\out.h", deep + "\\*.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + progress("long.c"));
    EXPECT_EQ(read_raw(raw(box, deep + "\\out.h")), quiet_file("  int long_way(void);\n"));
}

TEST(Names, Utf8InArgumentsNamesAndOutput) {
    const std::string cafe = "caf\xc3\xa9.c", japan = "\xe6\x97\xa5\xe6\x9c\xac.c", out = "r\xc3\xa9sum\xc3\xa9.h";
    Sandbox box({{cafe, ";*int caf\xc3\xa9(void);\n"}, {japan, ";*int nihon(void);\n"}});
    Result r = box.run({"-q", "-f" + out, "*.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + progress(cafe) + progress(japan));  // byte order of the UTF-8 names
    EXPECT_EQ(box.read(out), quiet_file("  int caf\xc3\xa9(void);\n  int nihon(void);\n"));
}

TEST(Search, OnlyTheToolsOwnMatchesAndOrder) {
    // The system's search would also match the short name of page.html,
    // and gives its own order.
    Sandbox box({{"page.html", ";*int page(void);\n"}, {"b.htm", ";*int b(void);\n"}, {"B.HTM2", ""},
                 {"a.htm", ";*int a(void);\n"}, {"Z.htm", ";*int z(void);\n"}, {".dot.htm", ";*int dot(void);\n"},
                 {"hidden.htm", ";*int hidden(void);\n"}, {"system.htm", ";*int system(void);\n"}});
    // Hidden and system files are left out, as names beginning with '.' are.
    ASSERT_TRUE(SetFileAttributesW(raw(box, "hidden.htm").c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetFileAttributesW(raw(box, "system.htm").c_str(), FILE_ATTRIBUTE_SYSTEM));
    Result r = box.run({"-q", "*.htm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("Z.htm") + "  int z(void);\n" + progress("a.htm") + "  int a(void);\n" +
                         progress("b.htm") + "  int b(void);\n");
}

TEST(Search, SizesBeyondFourGigabytes) {
    Sandbox box;
    std::wstring big = raw(box, "big.c");
    HANDLE h = CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD ignored;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);  // where it can be
    LARGE_INTEGER size;
    size.QuadPart = 5LL << 30;
    ASSERT_TRUE(SetFilePointerEx(h, size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    CloseHandle(h);
    enter(box);
    dos::ffblk block;
    ASSERT_EQ(dos::findfirst("*.c", &block, 0), 0);
    EXPECT_STREQ(block.ff_name, "big.c");
    EXPECT_EQ(block.ff_fsize, 5LL << 30);
}

TEST(HostCalls, RenameNeverReplacesAndSamefileKnowsLinks) {
    Sandbox box({{"a.c", "A"}, {"b.c", "B"}});
    enter(box);
    EXPECT_NE(dos::rename("a.c", "b.c"), 0);
    EXPECT_EQ(box.read("a.c"), "A");
    EXPECT_EQ(box.read("b.c"), "B");
    EXPECT_EQ(dos::rename("a.c", "c.c"), 0);
    EXPECT_FALSE(box.exists("a.c"));
    EXPECT_EQ(box.read("c.c"), "A");

    ASSERT_TRUE(CreateHardLinkW(raw(box, "link.c").c_str(), raw(box, "c.c").c_str(), nullptr));
    EXPECT_TRUE(dos::samefile("c.c", "LINK.C"));
    EXPECT_TRUE(dos::samefile("c.c", "c.c"));
    EXPECT_FALSE(dos::samefile("c.c", "b.c"));
    EXPECT_FALSE(dos::samefile("c.c", "missing.c"));
    dos::file_id one, two;
    ASSERT_TRUE(dos::identify("c.c", &one));
    ASSERT_TRUE(dos::identify("link.c", &two));
    EXPECT_TRUE(one == two);
    FILE *f = dos::fopen("link.c", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(dos::identify(f, &two));  // the file read, not where its text is kept
    EXPECT_TRUE(one == two);
    fclose(f);
    EXPECT_EQ(dos::fopen("c.c", "wx"), nullptr);
}

TEST(Streams, TextOnDiskCrLfOnStandardOutputLf) {
    Sandbox box({{"a.c", ";*int a(void);\r\n;*int b(void);\r\r\n\x1a;*int c(void);\n"}});
    Result r = box.run({"-q", "-fout.h", "a.c"});
    EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n  int b(void);\n"));
    // Standard output keeps "\n", as on every host: a header sent there
    // is the same bytes wherever the tool runs.
    r = box.run({"-q", "a.c"});
    EXPECT_EQ(r.out, kBanner + progress("a.c") + "  int a(void);\n  int b(void);\n");
    Options merged;
    merged.merged = true;
    r = box.run({"-q", "a.c", "none.c"}, merged);
    EXPECT_EQ(r.merged, kBanner + progress("a.c") + "No Such Files none.c.\n  int a(void);\n  int b(void);\n");
}

TEST(Destination, ChangesOnlyWhenComplete) {
    // A run that fails leaves the destination as it was, and no new file beside it.
    for (const char *append : {"-q", "-a"}) {
        SCOPED_TRACE(append);
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        Result r = box.run({"-q", append, "-fa.c", "a.c"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + progress("a.c") + "Fatal error: Destination a.c is also a source.\n");
        EXPECT_EQ(box.read("a.c"), ";*int a(void);\n");
        EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c"}));
    }
    // One that succeeds replaces it whole.
    Sandbox box({{"a.c", ";*int a(void);\n"}, {"out.h", "old"}});
    Result r = box.run({"-q", "-fout.h", "a.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n"));
    EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "out.h"}));
}

// Read-only keeps a destination from being written, so it is refused and
// left as it was; the other attributes of the file it replaces pass to the
// new file, the archive bit as it was.
TEST(Destination, AttributesOfTheFileReplaced) {
    for (const char *append : {"-q", "-a"}) {
        SCOPED_TRACE(append);
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"out.h", "old"}});
        const std::wstring out = raw(box, "out.h");
        ASSERT_TRUE(SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_READONLY));
        const DWORD before = GetFileAttributesW(out.c_str());
        Result r = box.run({"-q", append, "-fout.h", "a.c"});
        const DWORD after = GetFileAttributesW(out.c_str());
        SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the sandbox can go
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + "Fatal error: Can't open destination out.h.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(after, before);
        EXPECT_EQ(box.read("out.h"), "old");
        EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "out.h"}));
    }
    // Compared with what the host reports: Wine shows every file as archived.
    const DWORD kept[] = {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_NORMAL};
    for (DWORD attrs : kept) {
        SCOPED_TRACE(attrs);
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"out.h", "old"}});
        const std::wstring out = raw(box, "out.h");
        ASSERT_TRUE(SetFileAttributesW(out.c_str(), attrs));
        const DWORD before = GetFileAttributesW(out.c_str());
        Result r = box.run({"-q", "-fout.h", "a.c"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n"));
        EXPECT_EQ(GetFileAttributesW(out.c_str()), before);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "out.h"}));
    }
}

// A name only a directory can have is refused, as on POSIX, and never taken
// for the file before its last separator.
TEST(Destination, ANameThatEndsAsADirectorysIsRefused) {
    for (const char *name : {"sub/x.h/", "sub\\x.h\\", "sub/x.h/.", "new/", "new\\", "new/.", "new/.."})
        for (const char *append : {"-q", "-a"}) {
            SCOPED_TRACE(std::string(name) + " " + append);
            Sandbox box({{"one.c", ";*int one(void);\n"}, {"sub/x.h", "old"}});
            Result r = box.run({"-q", append, std::string("-f") + name, "one.c"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, kBanner + "Fatal error: Can't open destination " + name + ".\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(box.read("sub/x.h"), "old");
            EXPECT_EQ(box.list(), (std::vector<std::string>{"one.c", "sub/", "sub/x.h"}));
        }
}

TEST(Console, ClosedStandardHandles) {
    Sandbox box({{"a.c", ";*int a(void);\n"}});
    Options no_stdout;
    no_stdout.closed = {1};
    Result r = box.run({"-q", "-fout.h", "a.c"}, no_stdout);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't write standard output.\n");
    EXPECT_FALSE(box.exists("out.h"));  // a failed run makes no header
    Options no_stderr;
    no_stderr.closed = {2};
    r = box.run({"-q", "-fout2.h", "a.c", "none.c"}, no_stderr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("a.c"));
    EXPECT_EQ(box.read("out2.h"), quiet_file("  int a(void);\n"));
}

// ---------------------------------------------------------------------------

// A share is a root of its own, and so are the system's "\\?\" (as
// written) and "\\.\" forms of a drive's directory: for patterns and for
// the destination alike. What names no directory or file here (a server
// without a share, a device) is refused, never taken for a name on the
// current drive.
TEST(Names, SharesAndTheSystemsOwnForms) {
    Sandbox box({{"src/a.c", ";*int a(void);\n"}, {"src/b.c", ";*int b(void);\n"}});
    std::string full = fs::absolute(fs::u8path(box.path())).u8string();  // "C:\..."
    std::replace(full.begin(), full.end(), '/', '\\');  // a "\\?\" name has no other separator
    std::string forward = full;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::vector<std::string> dirs = {"\\\\?\\" + full, "\\\\.\\" + full, "\\\\.\\" + forward};
    const std::string share = "\\\\localhost\\" + std::string(1, static_cast<char>(tolower(full[0]))) + "$" + full.substr(2);
    if (GetFileAttributesW(wide(share).c_str()) != INVALID_FILE_ATTRIBUTES)
        dirs.push_back(share);
    else
        ADD_FAILURE() << "no share \\\\localhost\\c$ to try: make check-windows makes one in Wine";
    for (const std::string &dir : dirs) {
        SCOPED_TRACE(dir);
        Result r = box.run({"-q", "-f" + dir + "\\out.h", dir + "\\src\\*.c", "src\\a.c"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, kBanner + progress("a.c") + progress("b.c") + progress("a.c"));
        EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n  int b(void);\n  int a(void);\n"));
        fs::remove(fs::u8path(box.path()) / "out.h");
    }
    Result r = box.run({"\\\\localhost\\*.c", "\\\\.\\pipe\\*.c", "\\\\?\\GLOBALROOT\\*.c", "\\/server/*.c"});
    EXPECT_EQ(r.err, "Can't change to directory \\\\LOCALHOST\nCan't change to directory \\\\.\\PIPE\n"
                     "Can't change to directory \\\\?\\GLOBALROOT\nCan't change to directory \\/SERVER\n");
    // Two separators and no share at all: never the current drive's root,
    // though a file of that name is there.
    const std::string trap = "protosift-trap-" + std::to_string(GetCurrentProcessId()) + ".c";
    const std::wstring trap_path = wide(full.substr(0, 3) + trap);
    write_raw(trap_path, ";*int trap(void);\n");
    r = box.run({"-q", "-fout.h", "\\\\" + trap, "\\\\*.c", "\\/" + trap, "src\\a.c"});
    Result listed = box.run({"@\\\\" + trap});
    DeleteFileW(trap_path.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("a.c"));
    EXPECT_EQ(r.err, "Can't change to directory \\\\\nCan't change to directory \\\\\nCan't change to directory \\/\n");
    EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n"));
    fs::remove(fs::u8path(box.path()) / "out.h");
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, kBanner + "Fatal error: Can't open response file \\\\" + trap + ".\n");
    for (const char *dest : {"\\\\.\\PhysicalDrive0", "\\\\.\\C:", "\\\\server", "\\\\server\\", "\\\\?\\pipe\\x",
                             "\\\\o.h", "\\/o.h"})
        for (const char *append : {"-q", "-aq"}) {
            SCOPED_TRACE(std::string(dest) + " " + append);
            r = box.run({append, std::string("-f") + dest, "src\\a.c"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, kBanner + "Fatal error: Can't open destination " + dest + ".\n");
        }
    EXPECT_EQ(box.list(), (std::vector<std::string>{"src/", "src/a.c", "src/b.c"}));
}

// Names are normalised as the system normalises them before "\\?\" is put
// before them: the layer's names agree with GetFullPathNameW's, and only
// "\\?\" names and the names a search reported are taken as written.
TEST(Names, NormalisedAsTheSystemNormalisesThem) {
    for (const char *name : {"C:\\d\\out.h.", "C:\\d\\out.h ", "C:\\d\\out.h. . ", "C:\\d.\\x", "C:\\d..\\x",
                             "C:\\d. \\x", "C:\\d \\x", "C:\\d\\...", "C:\\d\\a.\\", "C:\\d\\a. \\", "C:/d//./e/../f.",
                             "C:\\d\\x\\..\\..\\..\\y", "\\\\srv\\share\\x.", "\\\\srv\\share\\..\\..\\x",
                             "//srv/share/x. ", "\\\\srv\\sh.\\x", "\\\\.\\C:\\x.\\y.", "\\\\.\\UNC\\srv\\share\\x."}) {
        SCOPED_TRACE(name);
        wchar_t buf[600];
        DWORD n = GetFullPathNameW(wide(name).c_str(), 600, buf, nullptr);
        ASSERT_GT(n, 0u);
        std::wstring system(buf, n);
        if (system.size() > 3 && system.back() == L'\\') system.pop_back();  // the layer's directories end so
        if (system.compare(0, 4, L"\\\\.\\") == 0) system.replace(0, 4, L"");
        if (system.compare(0, 4, L"UNC\\") == 0) system.replace(0, 4, L"\\\\");
        system = system.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + system.substr(2) : L"\\\\?\\" + system;
        std::wstring layer;
        ASSERT_TRUE(dos::win32::host_path(name, layer));
        EXPECT_TRUE(layer == system) << fs::path(layer).u8string() << " where the system has " << fs::path(system).u8string();
    }
    std::wstring layer;
    ASSERT_TRUE(dos::win32::host_path("\\\\?\\C:\\x.\\y. ", layer));
    EXPECT_TRUE(layer == L"\\\\?\\C:\\x.\\y. ");
    ASSERT_TRUE(dos::win32::host_path("C:\\x.\\y. ", layer, true));
    EXPECT_TRUE(layer == L"\\\\?\\C:\\x\\y. ");

    // From outside: the destination and the sources as typed.
    Sandbox box({{"plain.c", ";*int plain(void);\n"}, {"src/a.c", ";*int a(void);\n"}, {"src/list.txt", "plain.c\n"}});
    Result r = box.run({"-q", "-fout.h.", "plain.c.", "src.\\a.c "});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + progress("plain.c") + progress("a.c"));
    EXPECT_EQ(box.read("out.h"), quiet_file("  int plain(void);\n  int a(void);\n"));
    r = box.run({"-q", "-fsrc.\\out2.h ", "plain.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("src/out2.h"), quiet_file("  int plain(void);\n"));
    // A response file is named as the destination is.
    r = box.run({"-q", "-fsrc.\\out2.h ", "@src.\\list.txt. ", "@src\\list.txt."});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("src/out2.h"), quiet_file("  int plain(void);\n  int plain(void);\n"));
    for (const char *dest : {"...", ". .", "src\\.. "}) {
        r = box.run({"-q", std::string("-f") + dest, "plain.c"});
        EXPECT_EQ(r.status, 1) << dest;
        EXPECT_EQ(r.out, kBanner + "Fatal error: Can't open destination " + dest + ".\n");
        r = box.run({"-q", std::string("@") + dest});
        EXPECT_EQ(r.status, 1) << dest;
        EXPECT_EQ(r.out, kBanner + "Fatal error: Can't open response file " + dest + ".\n");
    }
    EXPECT_EQ(box.list(), (std::vector<std::string>{"out.h", "plain.c", "src/", "src/a.c", "src/list.txt", "src/out2.h"}));

    // Only a "\\?\" name keeps its trailing dots: it reads the file whose
    // name has them, where the same name without the prefix reads plain.c.
    write_raw(raw(box, "plain.c."), ";*int dotted(void);\n");
    std::string full = fs::absolute(fs::u8path(box.path())).u8string();
    std::replace(full.begin(), full.end(), '/', '\\');
    r = box.run({"-q", "-fout.h", "\\\\?\\" + full + "\\plain.c.", "plain.c."});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + progress("plain.c.") + progress("plain.c"));
    EXPECT_EQ(box.read("out.h"), quiet_file("  int dotted(void);\n  int plain(void);\n"));
    EXPECT_TRUE(DeleteFileW(raw(box, "plain.c.").c_str()));  // a name the sandbox's removal cannot reach
}

// Case outside ASCII as the file system folds it, for names typed and
// wildcards alike: by the system's own table, which folds é and É, σ and Σ,
// but not the Kelvin sign and k. '?' takes one character, however many
// UTF-16 units it is.
TEST(Names, CaseAsTheFileSystemFoldsIt) {
    const std::string ecole = "\xc3\xa9" "cole.c", sigma = "\xcf\x83.c", face = "\xf0\x9f\x98\x80.c";
    Sandbox box({{ecole, ";*int ecole(void);\n"}, {"kilo.c", ";*int kilo(void);\n"}, {sigma, ";*int sigma(void);\n"},
                 {face, ";*int face(void);\n"}});
    struct Case {
        std::string pattern, found;
    } cases[] = {
        {"\xc3\x89" "COLE.C", ecole},
        {"\xc3\x89*.C", ecole},
        {"\xc3\x89?OLE.?", ecole},
        {"\xce\xa3.C", sigma},
        {"\xce\xa3*", sigma},
        {"\xe2\x84\xaa*.c", ""},  // the Kelvin sign
        {"?.c", sigma + "\n" + face},  // in byte order
        {"??.c", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        Result r = box.run({"-q", "-fNUL", c.pattern});
        std::string found;
        for (size_t at = 0; (at = r.out.find("from ", at)) != std::string::npos; at += 5)
            found += (found.empty() ? "" : "\n") + r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(r.err, c.found.empty() ? "No Such Files " + c.pattern + ".\n" : "");
    }
}

// A listing that cannot be opened, or that an error cuts short, ends its
// matches with that error, as on POSIX: the matches listed before it come
// first, and the walker then reports a directory it could not read. The
// layer's seam stands in for the system, which Wine cannot make fail.
int open_error = 0;
std::atomic<int> entries_before_error;
int failing_listing(const char *call) {
    if (strcmp(call, "opendir") == 0) return open_error;
    return strcmp(call, "readdir") == 0 && entries_before_error-- == 0 ? EIO : 0;
}

void walk_file(FILE *, FILE *, char *) {}

TEST(Search, AListingCutShortEndsWithItsError) {
    Sandbox box({{"a.c", ";*int a(void);\n"}, {"b.c", ";*int b(void);\n"}, {"c.c", ";*int c(void);\n"}});
    enter(box);
    struct Case {
        int open_error, entries_before_error;  // -1: never
        size_t least, most;                     // matches before the end
        int end;                                // errno at the end
    } cases[] = {
        {0, -1, 3, 3, ENOENT},  // the whole listing
        {EMFILE, -1, 0, 0, EMFILE},
        {0, 0, 0, 0, EIO},      // the first entry's read
        {0, 3, 0, 1, EIO},      // after ".", ".." and one more
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.open_error) + " " + std::to_string(c.entries_before_error));
        open_error = c.open_error;
        entries_before_error = c.entries_before_error;
        dos::inject_fault = failing_listing;
        dos::ffblk block;
        size_t found = 0;
        errno = 0;
        for (int rc = dos::findfirst("*.c", &block, 0); rc == 0; rc = dos::findnext(&block)) ++found;
        int end = errno;
        dos::inject_fault = nullptr;
        EXPECT_GE(found, c.least);
        EXPECT_LE(found, c.most);
        EXPECT_EQ(end, c.end);
    }

    // The walker says so, and counts it as a failure.
    std::string log = (fs::u8path(box.path()) / "err.txt").u8string();
    int saved = _dup(2);
    int file = _open(log.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    ASSERT_GE(file, 0);
    fflush(stderr);
    _dup2(file, 2);
    _close(file);
    open_error = 0;
    entries_before_error = 3;
    dos::inject_fault = failing_listing;
    char pattern[] = "*.c";
    char *patterns[] = {pattern};
    silent = 1;  // no progress lines
    int failures = FileRecurse(1, patterns, "Reading", walk_file, 0);
    silent = 0;
    dos::inject_fault = nullptr;
    fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
    EXPECT_EQ(failures, 1);
    std::string here = fs::absolute(fs::u8path(box.path())).u8string();
    std::replace(here.begin(), here.end(), '/', '\\');
    EXPECT_EQ(box.read("err.txt"), "Can't read directory " + here + ".\n");
}

// A name without wildcards is looked up as the system looks up a name, so
// a short name finds its file, which is reported by its own name; a
// wildcard matches the names themselves only.
TEST(Search, ANameWithoutWildcardsIsLookedUp) {
    Sandbox box({{"longfilename.c", ";*int long_name(void);\n"}, {"page.html", ";*int page(void);\n"}});
    wchar_t buf[MAX_PATH];
    DWORD n = GetShortPathNameW(raw(box, "longfilename.c").c_str(), buf, MAX_PATH);
    std::string short_name = fs::path(std::wstring(buf, n)).filename().u8string();
    if (n == 0 || short_name == "longfilename.c") GTEST_SKIP() << "the file system keeps no short names";
    Result r = box.run({"-q", short_name, "*.htm"});
    EXPECT_EQ(r.out, kBanner + progress("longfilename.c") + "  int long_name(void);\n");
    EXPECT_EQ(r.err, "No Such Files *.htm.\n");
}

// A name longer than 255 bytes of UTF-8 is found and read like any other.
TEST(Search, NamesLongerThan255Bytes) {
    Sandbox box;
    std::string name;
    for (int i = 0; i < 130; ++i) name += "\xc3\xa9";
    name += ".c";
    HANDLE h = CreateFileW(raw(box, name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the file system holds no name of " << name.size() << " bytes";
    DWORD wrote;
    WriteFile(h, ";*int far(void);\n", 17, &wrote, nullptr);
    CloseHandle(h);
    Result r = box.run({"-q", "\xc3\xa9*.c"});
    EXPECT_EQ(r.out, kBanner + progress(name) + "  int far(void);\n");
}

// Sources are read without a file of the layer's own anywhere: a missing
// or full temporary directory changes nothing, and the one named stays as
// it was.
TEST(Streams, NoTemporaryFileIsMade) {
    Sandbox box({{"a.c", ";*int a(void);\r\n"}, {"b.c", ";*int b(void);\n"}});
    const std::string tmp = fs::u8path(box.path()).parent_path().u8string() + "\\tmp";
    fs::create_directory(fs::u8path(tmp));
    for (const std::string &dir : {tmp, tmp + "\\missing", std::string("Q:\\")}) {
        SCOPED_TRACE(dir);
        Options options;
        options.env = {"TEMP=" + dir, "TMP=" + dir};
        Result r = box.run({"-q", "-fout.h", "*.c"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n  int b(void);\n"));
    }
    EXPECT_TRUE(fs::is_empty(fs::u8path(tmp)));
}

// What a source holds, as any stdio reader sees it through the layer:
// whole at open, or for a larger source partly through the layer's pipe.
TEST(Streams, EveryStdioReaderSeesTheDosText) {
    Sandbox box;
    enter(box);
    std::string raw_text, text;
    for (int i = 0; raw_text.size() < 700000; ++i) {
        std::string line = "line " + std::to_string(i) + (i % 7 == 0 ? "\r\r" : "") + "\r\n";
        raw_text += line;
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (raw_text.size() < 600000) text += line;
    }
    raw_text.insert(raw_text.begin() + static_cast<long>(raw_text.size() - 100000), '\x1a');  // a Ctrl-Z past the buffer: the end
    text.clear();
    for (char c : raw_text.substr(0, raw_text.find('\x1a')))
        if (c != '\r') text += c;
    const std::string one_line(1 << 20, 'x');  // no line end at all
    struct Source {
        const char *name;
        std::string bytes, text;
    } sources[] = {
        {"small.c", "a\r\nb\r\r\nc\x1a" "d\n", "a\nb\nc"},
        {"exact.c", std::string((1 << 18) - 2, 'y') + "\r\n", std::string((1 << 18) - 2, 'y') + "\n"},
        {"large.c", raw_text, text},
        {"line.c", one_line, one_line},
        {"empty.c", "", ""},
    };
    using Reader = std::string (*)(FILE *);
    const std::pair<const char *, Reader> readers[] = {
        {"fgets", [](FILE *f) {
             std::string got;
             for (char line[100]; fgets(line, sizeof line, f) != nullptr;) got += line;
             return got;
         }},
        {"fgetc", [](FILE *f) {
             std::string got;
             for (int c; (c = fgetc(f)) != EOF;) got += static_cast<char>(c);
             return got;
         }},
        {"fread_block", [](FILE *f) {
             std::string got;
             static char block[1 << 17];
             for (size_t n; (n = dos::fread_block(block, sizeof block, f)) > 0;) got.append(block, n);
             return got;
         }},
        {"fgets, then fread_block", [](FILE *f) {
             char first[10];
             std::string got = fgets(first, sizeof first, f) != nullptr ? first : "";
             static char block[1000];
             for (size_t n; (n = dos::fread_block(block, sizeof block, f)) > 0;) got.append(block, n);
             return got;
         }},
    };
    for (const Source &source : sources) {
        write_raw(raw(box, source.name), source.bytes);
        for (const auto &[how, read] : readers) {
            SCOPED_TRACE(std::string(source.name) + " by " + how);
            FILE *f = dos::fopen(source.name, "r");
            ASSERT_NE(f, nullptr);
            std::string got = read(f);
            EXPECT_EQ(got.size(), source.text.size());
            EXPECT_TRUE(got == source.text);
            EXPECT_TRUE(feof(f));
            EXPECT_FALSE(ferror(f));
            EXPECT_NE(fseek(f, 0, SEEK_SET), 0);  // no seeking back, as on POSIX
            fclose(f);
        }
    }
}

std::atomic<int> reads_left;
int fail_reads(const char *call) { return strcmp(call, "read") == 0 && reads_left-- <= 0 ? EIO : 0; }

// A read that fails shows as the stream's error, for every reader: at the
// first block, and in the part of a larger source the layer's thread reads.
TEST(Streams, AReadErrorIsTheStreamsError) {
    Sandbox box;
    enter(box);
    write_raw(raw(box, "small.c"), ";*int a(void);\n");
    write_raw(raw(box, "large.c"), std::string(1 << 20, 'x'));
    struct Case {
        const char *name;
        int good_reads;
    } cases[] = {{"small.c", 0}, {"large.c", 0}, {"large.c", 1}, {"large.c", 2}};
    for (const Case &c : cases)
        for (bool by_block : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(c.good_reads) + (by_block ? " by block" : " by fgets"));
            reads_left = c.good_reads;
            dos::inject_fault = fail_reads;
            FILE *f = dos::fopen(c.name, "r");
            ASSERT_NE(f, nullptr);
            size_t got = 0;
            static char block[1 << 17];
            if (by_block)
                for (size_t n; (n = dos::fread_block(block, sizeof block, f)) > 0;) got += n;
            else
                while (fgets(block, sizeof block, f) != nullptr) got += strlen(block);
            EXPECT_TRUE(ferror(f));
            EXPECT_LE(got, static_cast<size_t>(c.good_reads) << 18);
            fclose(f);
            dos::inject_fault = nullptr;
        }

    // From outside: a file whose read fails, as Wine's Z: drive has one
    // (a process's own memory at offset 0), is reported, and the run goes on.
    if (GetFileAttributesW(L"Z:\\proc\\self\\mem") == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no Z:\\proc";
    Result r = box.run({"-q", "z:\\proc\\self\\mem", "small.c"});
    EXPECT_EQ(r.out, kBanner + progress("mem") + progress("small.c") + "  int a(void);\n");
    EXPECT_EQ(r.err, "Can't read mem.\n");
}

// A source that shrinks while it is read ends short of the size it had at
// open: a read error of the stream, at the first block and in the part the
// layer's thread reads, never an end that looks whole.
std::atomic<int> reads_before_cut;
long long cut_to;
fs::path shrinking;
int shrink_at_read(const char *call) {
    std::error_code ec;
    if (strcmp(call, "read") == 0 && reads_before_cut-- == 0) fs::resize_file(shrinking, static_cast<uintmax_t>(cut_to), ec);
    return 0;
}

TEST(Streams, ASourceThatShrinksWhileReadIsNotReadWhole) {
    Sandbox box;
    enter(box);
    shrinking = fs::u8path(box.path()) / "shrink.c";
    struct Case {
        int reads_before_cut;
        long long cut_to;
    } cases[] = {{0, 1000}, {1, 300000}, {2, 600000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.reads_before_cut) + " reads, then " + std::to_string(c.cut_to) + " bytes");
        write_raw(raw(box, "shrink.c"), std::string(1 << 20, 'x'));
        reads_before_cut = c.reads_before_cut;
        cut_to = c.cut_to;
        dos::inject_fault = shrink_at_read;
        FILE *f = dos::fopen("shrink.c", "r");
        ASSERT_NE(f, nullptr);
        static char block[1 << 17];
        size_t got = 0;
        for (size_t n; (n = dos::fread_block(block, sizeof block, f)) > 0;) got += n;
        EXPECT_EQ(fs::file_size(shrinking), static_cast<uintmax_t>(c.cut_to));
        EXPECT_TRUE(ferror(f));
        EXPECT_LT(got, static_cast<size_t>(c.cut_to));
        fclose(f);
        dos::inject_fault = nullptr;
    }
    // A file read whole, as it was at open, is no error.
    write_raw(raw(box, "whole.c"), std::string(700000, 'x'));
    FILE *f = dos::fopen("whole.c", "r");
    ASSERT_NE(f, nullptr);
    static char block[1 << 17];
    size_t got = 0;
    for (size_t n; (n = dos::fread_block(block, sizeof block, f)) > 0;) got += n;
    EXPECT_FALSE(ferror(f));
    EXPECT_EQ(got, 700000u);
    fclose(f);
}

// ---------------------------------------------------------------------------
// Runs left going, several at once or to be interrupted.

// Started as the harness starts a run, in the sandbox, with both output
// streams in `output`. The arguments hold no blanks or quotes.
HANDLE start(const Sandbox &box, const std::vector<std::string> &args, const std::string &output = "NUL",
             const std::string &binary = PROTOSIFT_BINARY) {
    std::wstring line = L"protosift";
    for (const std::string &a : args) {
        EXPECT_EQ(a.find_first_of(" \t\""), std::string::npos) << a;
        line += L" " + wide(a);
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(wide(output).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return nullptr;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
    PROCESS_INFORMATION pi;
    std::wstring app = fs::absolute(fs::path(wide(binary))).wstring();
    BOOL made = FALSE;
    for (int tries = 0; !made && tries < 4; ++tries)  // Wine's internal error, as the harness knows it
        if (!(made = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, wide(box.path()).c_str(),
                                    &si, &pi)))
            Sleep(200);
    CloseHandle(out);
    if (!made) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Its exit status, once it has ended.
DWORD finish(HANDLE process) {
    if (WaitForSingleObject(process, 120000) == WAIT_TIMEOUT) TerminateProcess(process, 999);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

// Ctrl+C as the console delivers it: the system's own routine, started on a
// new thread of the process, calls its handlers. Wine delivers no console
// event in a console without a window, but runs the routine. Null where
// the system has no such routine.
LPTHREAD_START_ROUTINE ctrl_routine() {
    FARPROC routine = GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine");
    return reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)(void)>(routine));
}

bool interrupt(HANDLE process) {
    HANDLE t = CreateRemoteThread(process, nullptr, 0, ctrl_routine(),
                                  reinterpret_cast<void *>(static_cast<uintptr_t>(CTRL_C_EVENT)), 0, nullptr);
    if (t == nullptr) return false;
    CloseHandle(t);
    return true;
}

// Until `done` holds, for at most twenty seconds.
template <typename Done>
bool eventually(Done done) {
    for (int i = 0; i < 4000; ++i, Sleep(5))
        if (done()) return true;
    return false;
}

long long size_of(const std::wstring &name) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &a)) return -1;
    return static_cast<long long>(a.nFileSizeHigh) << 32 | a.nFileSizeLow;
}

// The size of the new file a replace writes beside the header, or -1.
long long new_file_size(const Sandbox &box) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(raw(box, ".protosift-*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return -1;
    FindClose(h);
    return static_cast<long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// n marker lines, and the lines of the header they give.
std::string markers(int n, const std::string &stem) {
    std::string s;
    for (int i = 0; i < n; ++i) s += ";*int " + stem + std::to_string(i) + "(void);\n";
    return s;
}
std::string blanked(int n, const std::string &stem) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "  int " + stem + std::to_string(i) + "(void);\n";
    return s;
}

// ---------------------------------------------------------------------------

// Ctrl+C during a run, as the console delivers it: the header keeps exactly
// its old bytes, and no new file is left beside it, however far the run
// had written.
TEST(Interrupt, CtrlCLeavesExactlyTheOldBytes) {
    if (ctrl_routine() == nullptr) GTEST_SKIP() << "the system's CtrlRoutine is not to be found";
    const std::string old_header = cli::crlf("\n/* an old header */\n");
    for (bool append : {true, false})
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(append ? "-a" : "replace") + ", round " + std::to_string(round));
            Sandbox box({{"big.c", markers(50000, "f")}, {"out.h", old_header}});
            const std::vector<std::string> before = box.list();
            std::vector<std::string> args = {append ? "-aq" : "-q", "-fout.h"};
            args.insert(args.end(), 60, "big.c");
            HANDLE run = start(box, args);
            ASSERT_NE(run, nullptr);
            // Until the new text reaches the disk, and a little way into it.
            const long long old_size = static_cast<long long>(old_header.size());
            EXPECT_TRUE(eventually([&] {
                return (append ? size_of(raw(box, "out.h")) - old_size : new_file_size(box)) > (round << 20);
            }));
            ASSERT_TRUE(interrupt(run));
            EXPECT_EQ(finish(run), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
            EXPECT_TRUE(box.read("out.h") == old_header) << size_of(raw(box, "out.h")) << " bytes";
            EXPECT_EQ(box.list(), before);
        }

    // While a replace waits for a header that another program holds open:
    // the new file is written and closed, and goes all the same.
    Sandbox box({{"a.c", ";*int a(void);\n"}, {"out.h", old_header}});
    HANDLE holder = CreateFileW(raw(box, "out.h").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    HANDLE run = start(box, {"-q", "-fout.h", "a.c"});
    ASSERT_NE(run, nullptr);
    const long long written = static_cast<long long>(quiet_file("  int a(void);\n").size());
    EXPECT_TRUE(eventually([&] { return new_file_size(box) == written; }));
    Sleep(100);
    ASSERT_TRUE(interrupt(run));
    EXPECT_EQ(finish(run), static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    CloseHandle(holder);
    EXPECT_EQ(box.read("out.h"), old_header);
    EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "out.h"}));
}

// Ctrl+C at any moment from the first bytes written to the end, the commit
// included: the header is the old one or the new one whole (an append: the
// old bytes, with or without the new header), and nothing is left beside it.
TEST(Interrupt, AtAnyMomentTheHeaderIsOldOrNew) {
    if (ctrl_routine() == nullptr) GTEST_SKIP() << "the system's CtrlRoutine is not to be found";
    const std::string old_header = cli::crlf("\n/* an old header */\n");
    const std::string new_header = quiet_file(blanked(100000, "f"));
    int interrupted = 0;
    for (bool append : {true, false})
        for (DWORD delay = 0; delay <= 20; ++delay) {
            SCOPED_TRACE(std::string(append ? "-a" : "replace") + ", " + std::to_string(delay) + " ms into the writing");
            Sandbox box({{"f.c", markers(100000, "f")}, {"out.h", old_header}});
            const std::vector<std::string> before = box.list();
            HANDLE run = start(box, {append ? "-aq" : "-q", "-fout.h", "f.c"});
            ASSERT_NE(run, nullptr);
            const long long old_size = static_cast<long long>(old_header.size());
            eventually([&] {
                return (append ? size_of(raw(box, "out.h")) > old_size : new_file_size(box) >= 0) ||
                       WaitForSingleObject(run, 0) == WAIT_OBJECT_0;
            });
            Sleep(delay);
            interrupt(run);
            DWORD status = finish(run);
            EXPECT_TRUE(status == 0 || status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << status;
            interrupted += status != 0;
            const std::string got = box.read("out.h");
            const std::string done = (append ? old_header : "") + new_header;
            EXPECT_TRUE(got == done || (status != 0 && got == old_header)) << got.size() << " bytes";
            EXPECT_EQ(box.list(), before);
        }
    EXPECT_GT(interrupted, 0);
}

// Ctrl+C once the run has begun to exit lets the exit go on, with the
// run's own status: an interrupt that stopped the main thread inside
// ExitProcess, which ends the interrupt's thread, left the run hung.
TEST(Interrupt, OnceTheExitHasBegunItEnds) {
    if (ctrl_routine() == nullptr) GTEST_SKIP() << "the system's CtrlRoutine is not to be found";
    Sandbox box;
    for (int round = 0; round < 3; ++round) {
        HANDLE run = start(box, {}, "NUL", PROTOSIFT_EXIT_INTERRUPT);
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(finish(run), 0u) << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// The walker's rewrite mode, run from outside: the same table of end states
// as on POSIX. Every file keeps its old contents whole under some name.

const std::string kOld = "one\r\ntwo\nthree\x1a" "after the end\n";  // CR LF, LF, no line end, Ctrl-Z
const std::string kNew = "> one\r\n> two\r\n> three";                 // what the callback makes of it

// Every file below the sandbox, with its bytes.
std::map<std::string, std::string> files(const Sandbox &box) {
    std::map<std::string, std::string> all;
    for (const std::string &name : box.list())
        all[name] = name.back() == '/' ? "" : box.read(name);
    return all;
}

// The console, standard output and error as they came.
std::string rewrite(const Sandbox &box, const std::vector<std::string> &patterns) {
    Options tool;
    tool.binary = PROTOSIFT_REWRITE_TOOL;
    tool.merged = true;
    Result r = box.run(patterns, tool);
    EXPECT_EQ(r.status, 0);
    return r.merged;
}

void make_read_only(const Sandbox &box, const std::string &name) {
    ASSERT_TRUE(SetFileAttributesW(raw(box, name).c_str(), FILE_ATTRIBUTE_READONLY));
}
bool read_only(const Sandbox &box, const std::string &name) {
    DWORD a = GetFileAttributesW(raw(box, name).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

TEST(Rewrite, EndStatesAndOneBackupGeneration) {
    Sandbox box({{"A.C", kOld}, {"A.~C", "an older backup\n"}, {"B.C", "b\n"}, {"NOTES", "n\r\n"}});
    EXPECT_EQ(rewrite(box, {"*.c", "notes"}),
              "Rewriting A.C to A.~C\nread A.C\n"
              "Rewriting B.C to B.~C\nread B.C\n"
              "Rewriting NOTES to NOTES.~\nread NOTES\n");
    using Files = std::map<std::string, std::string>;
    EXPECT_EQ(files(box), (Files{{"A.C", kNew}, {"A.~C", kOld}, {"B.C", "> b\r\n"}, {"B.~C", "b\n"},
                                 {"NOTES", "> n\r\n"}, {"NOTES.~", "n\r\n"}}));
    EXPECT_EQ(rewrite(box, {"*.c"}), "Rewriting A.C to A.~C\nread A.C\nRewriting B.C to B.~C\nread B.C\n");
    EXPECT_EQ(files(box), (Files{{"A.C", "> > one\r\n> > two\r\n> > three"}, {"A.~C", kNew}, {"B.C", "> > b\r\n"},
                                 {"B.~C", "> b\r\n"}, {"NOTES", "> n\r\n"}, {"NOTES.~", "n\r\n"}}));
}

// Names that others made, or that two files share: refused, and every
// name keeps what it held.
TEST(Rewrite, RefusesWhatWouldLoseOldContents) {
    using Files = std::map<std::string, std::string>;
    struct Row {
        const char *what;
        Files before;
        std::vector<std::string> patterns;
        std::string console;
        Files after;
    } rows[] = {
        {"the temporary name is taken: the older backup stays",
         {{"NAME.C", kOld}, {"NAME.~C", "older backup\n"}, {"ztbpjklx.xuz", "someone's\n"}},
         {"*.c"},
         "Rewriting NAME.C to NAME.~C\nCan't rename NAME.~C to ztbpjklx.xuz.\n",
         {{"NAME.C", kOld}, {"NAME.~C", "older backup\n"}, {"ztbpjklx.xuz", "someone's\n"}}},
        {"two files share one backup name",
         {{"NAME.CPP", "p\n"}, {"NAME.CPX", "x\n"}},
         {"NAME.CP?"},
         "Rewriting NAME.CPP to NAME.~CP\nread NAME.CPP\n"
         "Rewriting NAME.CPX to NAME.~CP\nCan't back up NAME.CPX to NAME.~CP.\n",
         {{"NAME.CPP", "> p\r\n"}, {"NAME.~CP", "p\n"}, {"NAME.CPX", "x\n"}}},
        {"the backup name is the file's own",
         {{"NAME.~~~", kOld}},
         {"*"},
         "Rewriting NAME.~~~ to NAME.~~~\nCan't back up NAME.~~~ to NAME.~~~.\n",
         {{"NAME.~~~", kOld}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        cli::Files before;
        for (const auto &[name, bytes] : row.before) before.push_back({name, bytes});
        Sandbox box(before);
        EXPECT_EQ(rewrite(box, row.patterns), row.console);
        EXPECT_EQ(files(box), row.after);
    }
}

// Read-only is the one permission a Windows file carries: the new contents
// keep it, and a read-only older backup is replaced as any other, so that
// a read-only file can be rewritten again and again.
TEST(Rewrite, ReadOnlyFileAndBackup) {
    Sandbox box({{"A.C", "a\n"}, {"B.C", "b\n"}, {"B.~C", "older\n"}});
    make_read_only(box, "A.C");
    make_read_only(box, "B.~C");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(rewrite(box, {"*.c"}), "Rewriting A.C to A.~C\nread A.C\nRewriting B.C to B.~C\nread B.C\n");
    }
    using Files = std::map<std::string, std::string>;
    EXPECT_EQ(files(box), (Files{{"A.C", "> > a\r\n"}, {"A.~C", "> a\r\n"}, {"B.C", "> > b\r\n"}, {"B.~C", "> b\r\n"}}));
    EXPECT_TRUE(read_only(box, "A.C"));
    EXPECT_TRUE(read_only(box, "A.~C"));
    EXPECT_FALSE(read_only(box, "B.C"));
    for (const char *name : {"A.C", "A.~C"}) SetFileAttributesW(raw(box, name).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Ctrl+C at any moment of a walk over many files: each file is old, or new
// with its old contents as its backup; no new contents are left under the
// temporary name, and no name of the exchange stays.
TEST(Rewrite, InterruptAtAnyMomentLeavesEveryFileWhole) {
    if (ctrl_routine() == nullptr) GTEST_SKIP() << "the system's CtrlRoutine is not to be found";
    constexpr int kFiles = 300;
    int interrupted = 0;
    for (DWORD delay = 0; delay < 400; delay += 40) {
        SCOPED_TRACE(std::to_string(delay) + " ms into the walk");
        cli::Files sources;
        for (int i = 0; i < kFiles; ++i) sources.push_back({"F" + std::to_string(1000 + i) + ".C", std::to_string(i) + "\n"});
        Sandbox box(sources);
        HANDLE run = start(box, {"*.c"}, "NUL", PROTOSIFT_REWRITE_TOOL);
        ASSERT_NE(run, nullptr);
        Sleep(delay);
        interrupt(run);
        DWORD status = finish(run);
        EXPECT_TRUE(status == 0 || status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << status;
        interrupted += status != 0;
        std::map<std::string, std::string> after = files(box);
        for (const auto &[name, bytes] : after) {
            bool source = name.size() == 7 && name.compare(5, 2, ".C") == 0;
            bool backup = name.size() == 8 && name.compare(5, 3, ".~C") == 0;
            EXPECT_TRUE(name[0] == 'F' && (source || backup)) << name << " is left";
        }
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "F" + std::to_string(1000 + i), old = std::to_string(i) + "\n";
            auto file = after.find(name + ".C");
            ASSERT_NE(file, after.end()) << name << ".C is gone";
            if (file->second == old && after.count(name + ".~C") == 0) continue;
            EXPECT_EQ(file->second, "> " + std::to_string(i) + "\r\n") << name;
            EXPECT_EQ(after[name + ".~C"], old) << name;
        }
    }
    EXPECT_GT(interrupted, 0);
}

// A header that others hold open (an editor, a compiler, a virus scanner)
// is replaced, or appended to, once they let it go, tried again for about
// two seconds; one never let go is kept whole, and the run says why.
TEST(Sharing, ARunWaitsForTheHeaderToBeLetGo) {
    struct Case {
        const char *what;
        DWORD share;
        bool let_go;
    } cases[] = {
        {"held with no sharing, then let go", 0, true},
        {"held with no sharing", 0, false},
        {"read without letting it be deleted", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const Case &c : cases)
        for (bool append : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (append ? ", -a" : ""));
            if (append && c.share != 0) continue;  // an append shares the file with readers
            Sandbox box({{"a.c", ";*int a(void);\n"}, {"out.h", "old"}});
            HANDLE holder =
                CreateFileW(raw(box, "out.h").c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
            std::thread letting_go;
            if (c.let_go) letting_go = std::thread([holder] {
                Sleep(300);
                CloseHandle(holder);
            });
            Result r = box.run({append ? "-aq" : "-q", "-fout.h", "a.c"});
            if (c.let_go)
                letting_go.join();
            else
                CloseHandle(holder);
            EXPECT_EQ(r.err, "");
            if (c.let_go) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, kBanner + progress("a.c"));
                EXPECT_EQ(box.read("out.h"), (append ? "old" : "") + quiet_file("  int a(void);\n"));
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, kBanner + (append ? "Fatal error: Can't open destination out.h.\n"
                                                   : progress("a.c") + "Fatal error: Can't replace destination out.h.\n"));
                EXPECT_EQ(box.read("out.h"), "old");
            }
            EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "out.h"}));
        }
}

// Runs at once: twelve replacing one header all succeed and leave one of
// their headers whole; eight appending to one all succeed, and the file
// holds its old bytes and then each of their headers whole, one after
// another.
TEST(Sharing, RunsAtOnceAllSucceed) {
    cli::Files files;
    for (int i = 0; i < 12; ++i) files.push_back({"s" + std::to_string(i) + ".c", markers(2000, "s" + std::to_string(i) + "_")});
    auto header = [](int i) { return quiet_file(blanked(2000, "s" + std::to_string(i) + "_")); };
    {
        Sandbox box(files);
        std::vector<HANDLE> runs;
        for (int i = 0; i < 12; ++i) runs.push_back(start(box, {"-q", "-fout.h", "s" + std::to_string(i) + ".c"}));
        for (HANDLE run : runs) {
            ASSERT_NE(run, nullptr);
            EXPECT_EQ(finish(run), 0u);
        }
        const std::string got = box.read("out.h");
        int whole = 0;
        for (int i = 0; i < 12; ++i) whole += got == header(i);
        EXPECT_EQ(whole, 1) << got.size() << " bytes";
        EXPECT_EQ(box.list().size(), 13u);  // the sources and the header: nothing left beside it
    }
    files.push_back({"log.h", "old\r\n"});
    Sandbox box(files);
    std::vector<HANDLE> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(start(box, {"-aq", "-flog.h", "s" + std::to_string(i) + ".c"}));
    for (HANDLE run : runs) {
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(finish(run), 0u);
    }
    const std::string got = box.read("log.h");
    ASSERT_EQ(got.compare(0, 5, "old\r\n"), 0);
    std::vector<bool> seen(8);
    for (size_t at = 5; at < got.size();) {
        int which = -1;
        for (int i = 0; i < 8; ++i)
            if (!seen[i] && got.compare(at, header(i).size(), header(i)) == 0) which = i;
        ASSERT_GE(which, 0) << "no whole header at byte " << at;
        seen[which] = true;
        at += header(which).size();
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 8);
}

// A console is written in UTF-16, and its code page, which every program in
// it shares, is never changed.
TEST(Console, ShownAsWrittenAndTheCodePageLeftAlone) {
    const std::string cafe = "caf\xc3\xa9.c", japan = "\xe6\x97\xa5\xe6\x9c\xac.c";
    Sandbox box({{cafe, ";*int caf\xc3\xa9(void);\n"}});
    std::wstring line = L"host ..\\console.txt 437 \"" + fs::absolute(fs::path(wide(PROTOSIFT_BINARY))).wstring() +
                        L"\" -q " + wide(cafe) + L" " + wide(japan);
    std::wstring app = fs::absolute(fs::path(wide(PROTOSIFT_CONSOLE_HOST))).wstring();
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               wide(box.path()).c_str(), &si, &pi));
    CloseHandle(pi.hThread);
    EXPECT_EQ(finish(pi.hProcess), 0u);
    const std::string report = scratch::read_raw((fs::u8path(box.path()).parent_path() / "console.txt").u8string());
    EXPECT_EQ(report, "exit 0\ncodepage 437\n" + kBanner + progress(cafe) + "  int caf\xc3\xa9(void);\nNo Such Files " +
                          japan + ".\n");

    // The console as the destination shows the header as standard output
    // would.
    line = L"host ..\\console.txt 437 \"" + fs::absolute(fs::path(wide(PROTOSIFT_BINARY))).wstring() + L"\" -q -fCON " +
           wide(cafe);
    ASSERT_TRUE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               wide(box.path()).c_str(), &si, &pi));
    CloseHandle(pi.hThread);
    EXPECT_EQ(finish(pi.hProcess), 0u);
    EXPECT_EQ(scratch::read_raw((fs::u8path(box.path()).parent_path() / "console.txt").u8string()),
              "exit 0\ncodepage 437\n" + kBanner + progress(cafe) + fixture::kPrologue + "  int caf\xc3\xa9(void);\n" + fixture::kEpilogue);
}

}  // namespace
