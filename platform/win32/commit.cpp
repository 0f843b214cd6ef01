// Committing a destination on Win32: the new file gives itself the old
// one's attributes and takes its name in one step, by its own handle, tried
// again for a while when others hold the old one open. A failure puts the
// disk back as it was.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "dos.h"
#include "win32.h"

namespace dos {
using namespace win32;
namespace {

// Gives the new file the attributes of the one it replaces, as they are
// now, so that a hidden or system header stays so. False when the old one
// has become read-only meanwhile: it is kept as it is.
bool keep_attributes(const destination &d) {
    DWORD old = GetFileAttributesW(d.target.c_str());
    if (old == INVALID_FILE_ATTRIBUTES) return true;  // a new name
    if (old & FILE_ATTRIBUTE_READONLY) return false;
    FILE_BASIC_INFO basic = {};
    DWORD keep = old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    basic.FileAttributes = keep != 0 ? keep : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(d.file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// The new file takes the target's name, by its own handle. False with the
// system's error when it cannot.
bool take_name(const destination &d) {
    // The system's own name for the target: "\??\" where "\\?\" stands.
    std::wstring nt = L"\\??\\" + d.target.substr(4);
    std::vector<char> blob(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(blob.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
    memcpy(info->FileName, nt.data(), nt.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(d.file, FileRenameInfo, info, static_cast<DWORD>(blob.size())) != 0;
}

}  // namespace

int fcommit(FILE *stream) {
    destination *d = dests.of(stream);
    if (d == nullptr) return close_destination(stream) == 0 ? 0 : -1;
    int rc = fclose(stream) == 0 ? 0 : -1;
    d->stream = nullptr;  // closed, whatever happens now; the interrupt needs only the handle
    int err = 0;
    for (size_t attempt = 0; rc == 0 && d->replacing; ++attempt) {
        bool kept = true;
        DWORD error = 0;
        {
            // The name changes in one step, and only now that every byte is written.
            signal_hold hold;
            kept = keep_attributes(*d);
            if (kept && take_name(*d))
                d->replacing = false;  // the file is the header now
            else if (kept)
                error = GetLastError();
        }
        if (!d->replacing) break;
        if (!kept || !busy(error) || attempt == std::size(RETRY_STEPS)) {
            SetLastError(error);
            err = !kept ? EACCES : busy(error) ? EBUSY : last_errno();
            rc = -1;
            break;
        }
        Sleep(RETRY_STEPS[attempt]);
    }
    {
        signal_hold hold;
        if (rc != 0) undo(*d);
        release(*d);
    }
    if (rc != 0 && err != 0) errno = err;
    return rc;
}

}  // namespace dos
