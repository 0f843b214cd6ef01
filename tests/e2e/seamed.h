// The tool run in a child of the test with the host layer's seam set: what
// no run from outside can make the system do on cue. For the end-to-end
// tests that link the driver.
#ifndef PROTOSIFT_SEAMED_H
#define PROTOSIFT_SEAMED_H

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "cli.h"
#include "dos.h"
#include "driver.h"

// Standard output and standard error as the run left them, and its exit
// status. `workers`, when given, is the run's PROTOSIFT_WORKERS.
inline capture::Child run_seamed(const cli::Sandbox &box, dos::fault_hook hook, std::vector<std::string> args,
                                 const char *workers = nullptr) {
    return capture::run([&] {
        if (chdir(box.path().c_str()) != 0) _exit(126);
        if (workers != nullptr) setenv("PROTOSIFT_WORKERS", workers, 1);
        dos::inject_fault = hook;
        args.insert(args.begin(), PROTOSIFT_BINARY);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        exit(protosift_main(static_cast<int>(args.size()), argv.data()));
    });
}

#endif
