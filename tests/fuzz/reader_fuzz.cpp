// The marker-line reader on arbitrary bytes, read through the DOS text
// stream, against a model written from the rules alone: drop every CR, end
// at the first Ctrl-Z, keep the lines that begin with ";*" with those two
// characters blanked and a line end where the last has none, and store
// "\n" as CR LF in a named destination. Text that then begins with a UTF-16
// byte-order mark gives nothing; a UTF-8 one is dropped. A heading shows
// each control character of the name as '?'.
//
// Input layout: flags, pad offset, name length, name, file bytes.
//   flags bit 0: destination is a DOS file (else a memory stream, LF kept)
//         bit 1: FileName is set (a heading is written unless quiet)
//         bit 2: quiet
//         bit 3: a padding line first, ending 0..255 bytes short of the
//                reader's 128 KiB block, so the rest straddles the boundary
//         bit 4: the padding line is itself a marker line
//         bit 5: read through the walk's reader, whose workers open the
//                file, read its first share and gather its marker lines
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "dos.h"
#include "hidden.h"
#include "driver.h"
#include "markers.h"

namespace {

constexpr size_t kBlock = 1 << 17;

std::string dir, in_path, out_path;
dos::reader_handle reader;  // kept from input to input, its workers with it
dos::dir_handle dir_handle;  // dir, where the reader opens in.c

std::string slurp(const std::string &path) {
    std::string s;
    FILE *f = ::fopen(path.c_str(), "rb");
    if (f == nullptr) abort();
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

void spit(const std::string &path, const std::string &bytes) {
    FILE *f = ::fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) abort();
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string model(const std::string &file, const std::string &name, bool heading) {
    std::string text;
    for (char c : file) {
        if (c == 0x1A) break;
        if (c != '\r') text += c;
    }
    std::string out;
    if (heading) {
        out += "\n";
        for (long i = 34 - static_cast<long>(name.size() / 2); i > 0; --i) out += ' ';
        out += "/* ";
        std::vector<bool> hide = hidden(name);
        for (size_t i = 0; i < name.size(); ++i) out += hide[i] ? '?' : i == 0 ? upper(name[i]) : lower(name[i]);
        out += " */\n\n";
    }
    // UTF-16 is refused; a UTF-8 byte-order mark is no part of the first line.
    if (text.compare(0, 2, "\xff\xfe") == 0 || text.compare(0, 2, "\xfe\xff") == 0) return out;
    for (size_t pos = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        if (line.compare(0, 2, ";*") == 0) out += "  " + line.substr(2) + (nl == std::string::npos ? "\n" : "");
        pos = end;
    }
    return out;
}

std::string crlf(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/protosift-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    in_path = dir + "/in.c";
    out_path = dir + "/out.h";
    // Workers from the first file on, reading in.c by a handle on dir (a
    // POSIX host opens it there whatever the current directory): libFuzzer
    // names its corpus and findings relative to the current directory.
    setenv("PROTOSIFT_WORKERS", "2", 1);
    dir_handle = dos::finddir(dos::dir_handle(), dir.c_str());
    if (!dir_handle) abort();
    atexit([] {
        reader.reset();
        dir_handle.reset();
        unlink(in_path.c_str());
        unlink(out_path.c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const unsigned flags = data[0], offset = data[1], name_len = data[2];
    data += 3;
    size -= 3;
    if (name_len > size) return 0;
    std::string name(reinterpret_cast<const char *>(data), name_len);
    for (char &c : name)
        if (c == '\0') c = '_';
    std::string file(reinterpret_cast<const char *>(data + name_len), size - name_len);
    if (flags & 8) {
        std::string pad = flags & 16 ? ";*" : "";
        pad.resize(kBlock - offset - 1, 'x');
        file = pad + "\n" + file;
    }

    const bool to_file = flags & 1;
    const bool named = flags & 2;
    quiet = (flags & 4) != 0;
    FileName = named ? out_path.c_str() : nullptr;

    spit(in_path, file);
    FILE *in;
    if (flags & 32) {
        if (!reader) reader = dos::open_reader(prepare_text);
        char *taken;
        if (!dos::reader_add(*reader, dir_handle, "in.c")) abort();
        in = dos::reader_next(*reader, &taken);
    } else {
        in = dos::fopen(in_path.c_str(), "r");
    }
    if (in == nullptr) abort();
    char *mem = nullptr;
    size_t mem_size = 0;
    dest = to_file ? dos::fopen(out_path.c_str(), "w") : open_memstream(&mem, &mem_size);
    if (dest == nullptr) abort();

    readText(in, nullptr, name.data());
    fclose(in);
    if (fclose(dest) != 0) abort();

    std::string want = model(file, name, named && !quiet);
    std::string got = to_file ? slurp(out_path) : std::string(mem, mem_size);
    free(mem);
    if (to_file) want = crlf(want);
    if (got != want) {
        fprintf(stderr, "reader output differs from the model: got %zu bytes, want %zu\n", got.size(),
                want.size());
        abort();
    }
    return 0;
}
