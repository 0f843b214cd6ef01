// The end of a run on a POSIX host: the signals that end it, held across
// the steps that must not be cut in two, and what a run that ends without
// fcommit puts right first, from a signal's handler or at the exit.
#include <cassert>
#include <cerrno>
#include <csignal>
#include <new>
#include <pthread.h>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "dos.h"
#include "posix.h"

namespace dos {
using namespace posix;
namespace {

// Every signal whose default action ends the process and that a handler
// can catch, the real-time ones included; not SIGKILL, which none can, nor
// SIGXFSZ, which init_console ignores so that a write past the size limit
// fails and is reported. signal_hold holds these, and a run that one of
// them ends puts the disk right first.
struct signal_list {
    int sig[128];
    size_t count;
    sigset_t set;  // the same signals as a set
};

const signal_list &ending_signals() {
    static const signal_list list = [] {
        signal_list l{};
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                        SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGPOLL
                        SIGPOLL,
#elif defined(SIGIO)
                        SIGIO,
#endif
#ifdef SIGPWR
                        SIGPWR,
#endif
#ifdef SIGSTKFLT
                        SIGSTKFLT,
#endif
#ifdef SIGEMT
                        SIGEMT,
#endif
#ifdef SIGLOST
                        SIGLOST,
#endif
             })
            l.sig[l.count++] = sig;
#ifdef SIGRTMIN
        for (int sig = SIGRTMIN; sig <= SIGRTMAX && l.count < std::size(l.sig); ++sig) l.sig[l.count++] = sig;
#endif
        sigemptyset(&l.set);
        for (size_t i = 0; i < l.count; ++i) sigaddset(&l.set, l.sig[i]);
        return l;
    }();
    return list;
}

// Per thread, as the masks are.
thread_local int holds = 0;
thread_local sigset_t held_from;  // the mask before the first hold

}  // namespace

// The thread's own mask: the walk's thread holds and lets go, and the
// reader's workers and the lister hold every ending signal for good.
signal_hold::signal_hold() {
    if (holds++ > 0) return;
    pthread_sigmask(SIG_BLOCK, &ending_signals().set, &held_from);
}

signal_hold::~signal_hold() {
    if (--holds == 0) pthread_sigmask(SIG_SETMASK, &held_from, nullptr);
}

namespace {

// Removes a "wx" file while its name still holds it. Async-signal-safe.
void remove_own(const own_file &o) {
    struct stat st;
    if (o.dir >= 0 && fstatat(o.dir, o.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == o.dev && st.st_ino == o.ino)
        ::unlinkat(o.dir, o.name, 0);
}

// The run ends: whatever was not committed is put right, and every stream
// still open is closed, so that the exit's own flush cannot bring back what
// was undone and a run that ends from inside its walk (a fatal error, no
// memory left) leaves nothing for a leak checker to find. Each file is put
// right with the signals held, and its descriptors closed after.
void at_exit() {
    for (destination &d : dests) {
        closing later;
        signal_hold hold;
        if (!d.used) continue;
        if (d.file != nullptr) d.file->discarding = true;
        undo(d);
        release(d, later);
    }
    for (own_file &o : owns) {
        closing later;
        signal_hold hold;
        remove_own(o);
        later.add(o.dir);
        o = own_file();
    }
    close_streams();
}

void on_ending_signal(int sig) {
    for (destination &d : dests)
        if (d.used) undo(d);
    for (const own_file &o : owns) remove_own(o);
    signal(sig, SIG_DFL);
    raise(sig);  // it acts once the handler returns, and ends the run
}


}  // namespace

namespace posix {

void undo(destination &d) {
    if (d.temp[0] != '\0') {
        ::unlinkat(d.dir, d.temp, 0);
        return;
    }
    // An append is taken back only while the file holds nothing but what
    // it held and what this run added, a write that a signal cut short
    // included: another writer's append stays. The lock is this run's from
    // before its first byte (a run that was still waiting for it has
    // written nothing): no other run writes between the look and the cut.
    if (!appending(&d) || lock_file(d.fd, false) != 0) return;
    struct stat st, now;
    off_t old = d.keep >= 0 ? d.keep : 0, mine = old + d.wrote.load();
    if (fstat(d.fd, &st) != 0 || st.st_size < mine || st.st_size > mine + d.in_flight.load()) return;
    if (d.created && old == 0) {
        // Made by this run, and only while the name still holds it.
        if (fstatat(d.dir, d.target, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st))
            ::unlinkat(d.dir, d.target, 0);
    } else if (d.keep >= 0) {
        static_cast<void>(::ftruncate(d.fd, d.keep));
    }
}

void release(destination &d, closing &later) {
    d.used = false;
    later.add(d.fd);
    later.add(d.dir);
    later.add(d.into);
    // Made anew in place: its atomics cannot be assigned, and this takes
    // no memory.
    d.~destination();
    new (&d) destination();
}

void closing::add(int fd) {
    if (fd < 0) return;
    assert(count_ < std::size(fd_));
    if (count_ < std::size(fd_))
        fd_[count_++] = fd;
    else
        ::close(fd);  // never: no step leaves more
}

closing::~closing() {
    int err = errno;
    for (size_t i = 0; i < count_; ++i) ::close(fd_[i]);
    errno = err;
}

void register_exit() {
    static bool registered = false;
    if (!registered) registered = atexit(at_exit) == 0;
}

// Every signal that would end the run puts the disk right first, except
// one whose handling the run was started with (ignored, as nohup and a
// shell's background job leave it, or caught by a memory checker).
void guard_destinations() {
    static bool guarded = false;
    if (guarded) return;
    guarded = true;
    register_exit();
    const signal_list &list = ending_signals();
    struct sigaction sa = {};
    sa.sa_handler = on_ending_signal;
    sa.sa_mask = list.set;  // one handler at a time
    for (size_t i = 0; i < list.count; ++i) {
        struct sigaction now;
        if (sigaction(list.sig[i], nullptr, &now) != 0) continue;
        if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
        sigaction(list.sig[i], &sa, nullptr);
    }
    init_console();  // which sees to the file size limit
}


}  // namespace posix
}  // namespace dos
