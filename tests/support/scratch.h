// Scratch directories and raw file access for the tests that work on the real
// file system: the one way the suite makes a directory of its own.
#ifndef PROTOSIFT_TESTS_SCRATCH_H
#define PROTOSIFT_TESTS_SCRATCH_H

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace scratch {

namespace fs = std::filesystem;

// Built with the sanitizers, whose runtime opens descriptors of its own (a
// pipe to see whether memory can be read) and maps address space of its
// own: a test that leaves it none sees errors reported that are not there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// The current directory as the host spells it.
inline std::string host_cwd() {
    std::error_code ec;
    return fs::current_path(ec).u8string();
}

#ifndef _WIN32
// Removes `name` under `dir` and everything below it, by descriptor, so that
// trees deeper than PATH_MAX go too.
inline void remove_at(int dir, const char *name) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (DIR *d = fdopendir(fd)) {
                std::vector<std::string> names;
                while (dirent *e = readdir(d))
                    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
                for (const auto &n : names) remove_at(dirfd(d), n.c_str());
                closedir(d);
            } else {
                close(fd);
            }
        }
        unlinkat(dir, name, AT_REMOVEDIR);
    } else {
        unlinkat(dir, name, 0);
    }
}
#endif

// Removes `path` and everything below it.
inline void remove_tree(const std::string &path) {
#ifdef _WIN32
    std::error_code ec;
    fs::remove_all(fs::u8path(path), ec);
#else
    remove_at(AT_FDCWD, path.c_str());
#endif
}

// Exact bytes in, exact bytes out, past any stream of the program's.
inline void write_raw(const std::string &name, const std::string &bytes) {
    std::ofstream out(fs::u8path(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.flush()) << name;
}

inline std::string read_raw(const std::string &name) {
    std::ifstream in(fs::u8path(name), std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory under $TMPDIR, removed with everything in it when the
// object goes. Entered for the object's lifetime unless told to stay, and
// then the directory the test started in is always restored.
class Dir {
public:
    enum Where { enter, stay };

    explicit Dir(const char *tag, Where where = enter) : saved_(where == enter ? host_cwd() : "") {
        const char *tmp = getenv("TMPDIR");
        fs::path base = tmp && *tmp ? fs::u8path(tmp) : fs::temp_directory_path();
#ifdef _WIN32
        std::random_device seed;
        for (int tries = 0; path_.empty(); ++tries) {
            fs::path p = base / (std::string(tag) + "." + std::to_string(seed()));
            if (fs::create_directory(p)) path_ = fs::absolute(p).u8string();
            if (tries == 100) abort();
        }
#else
        std::string templ = (base / (std::string(tag) + ".XXXXXX")).string();
        if (mkdtemp(templ.data()) == nullptr) abort();
        path_ = fs::canonical(templ).string();  // as the host layer sees it
#endif
        if (where == enter) fs::current_path(fs::u8path(path_));
    }
    ~Dir() {
        std::error_code ec;
        if (!saved_.empty()) fs::current_path(fs::u8path(saved_), ec);
        if (ec) fs::current_path(fs::u8path(path_).root_path(), ec);
        remove_tree(path_);
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;

    const std::string &path() const { return path_; }
    std::string at(const std::string &rel) const { return path_ + "/" + rel; }

    // A file of exactly these bytes; its parent directories are made.
    void put(const std::string &rel, const std::string &bytes) const {
        fs::create_directories(fs::u8path(at(rel)).parent_path());
        write_raw(at(rel), bytes);
    }

    // Every entry below the directory, by its path from there: a file's
    // bytes, "<dir>" for a directory, "-> target" for a symbolic link,
    // "<special>" for anything else (never opened: a FIFO would block).
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        list(path_, "", all);
        return all;
    }

private:
    static void list(const std::string &dir, const std::string &rel, std::map<std::string, std::string> &all) {
        std::error_code ec;
        for (const fs::directory_entry &e : fs::directory_iterator(fs::u8path(dir), ec)) {
            std::string n = e.path().filename().u8string(), path = dir + "/" + n;
            std::string name = rel.empty() ? n : rel + "/" + n;
            fs::file_status st = e.symlink_status(ec);
            if (fs::is_symlink(st))
                all[name] = "-> " + fs::read_symlink(e.path(), ec).u8string();
            else if (fs::is_directory(st)) {
                all[name] = "<dir>";
                list(path, name, all);
            } else if (fs::is_regular_file(st))
                all[name] = read_raw(path);
            else
                all[name] = "<special>";
        }
    }

    std::string saved_, path_;
};

}  // namespace scratch

#endif
