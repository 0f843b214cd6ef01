// Scratch directories and raw file access for the tests that work on the real
// file system.
#ifndef PROTOSIFT_TESTS_SCRATCH_H
#define PROTOSIFT_TESTS_SCRATCH_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scratch {

// The current directory as the host spells it.
inline std::string host_cwd() {
    char *p = ::getcwd(nullptr, 0);
    std::string s = p ? p : "";
    free(p);
    return s;
}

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

// Exact bytes in, exact bytes out, past any stream of the program's.
inline void write_raw(const std::string &name, const std::string &bytes) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

inline std::string read_raw(const std::string &name) {
    std::string out;
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// A fresh directory under $TMPDIR, removed with everything in it when the
// object goes. Entered for the object's lifetime unless told to stay, and
// then the directory the test started in is always restored.
class Dir {
public:
    enum Where { enter, stay };

    explicit Dir(const char *tag, Where where = enter) : saved_(where == enter ? host_cwd() : "") {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) abort();
        char *resolved = realpath(templ.c_str(), nullptr);  // as the host layer sees it
        if (resolved == nullptr) abort();
        path_ = resolved;
        free(resolved);
        if (where == enter && ::chdir(path_.c_str()) != 0) abort();
    }
    ~Dir() {
        if (!saved_.empty() && ::chdir(saved_.c_str()) != 0 && ::chdir("/") != 0) perror(saved_.c_str());
        remove_at(AT_FDCWD, path_.c_str());
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;

    const std::string &path() const { return path_; }
    std::string at(const std::string &rel) const { return path_ + "/" + rel; }

    // A file of exactly these bytes; its parent directories are made.
    void put(const std::string &rel, const std::string &bytes) const {
        std::string file = at(rel);
        for (size_t slash = file.find('/', path_.size() + 1); slash != std::string::npos;
             slash = file.find('/', slash + 1))
            ::mkdir(file.substr(0, slash).c_str(), 0755);
        write_raw(file, bytes);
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
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
        for (const std::string &n : names) {
            std::string path = dir + "/" + n, name = rel.empty() ? n : rel + "/" + n;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                ssize_t len = readlink(path.c_str(), target, sizeof target);
                all[name] = "-> " + std::string(target, len > 0 ? static_cast<size_t>(len) : 0);
            } else if (S_ISDIR(st.st_mode)) {
                all[name] = "<dir>";
                list(path, name, all);
            } else if (S_ISREG(st.st_mode)) {
                all[name] = read_raw(path);
            } else {
                all[name] = "<special>";
            }
        }
    }

    std::string saved_, path_;
};

}  // namespace scratch

#endif
