// limited_run [--nproc N] [--fsize BYTES] [--nofile N] [--uid UID] -- PROGRAM ARGS...
//
// Runs PROGRAM, which is also its argv[0], with ARGS and with resource limits
// of its own, soft and hard, as a user's `ulimit -u`, `ulimit -f` and
// `ulimit -n` set them; with --uid as that user and group, since the kernel
// does not hold root to a process limit. Exits 127 when it cannot set a
// limit, switch or start PROGRAM.

#include <sys/resource.h>
#include <unistd.h>
#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kCannotRun = 127;

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "limited_run: %s: %s\n", what, std::strerror(errno));
    std::_Exit(kCannotRun);
}

void set_limit(int resource, const char* value, const char* what) {
    const rlim_t n = std::strtoull(value, nullptr, 10);
    const rlimit limit{n, n};
    if (setrlimit(resource, &limit) != 0)
        give_up(what);
}

void become(const char* value) {
    const auto id = static_cast<uid_t>(std::strtoul(value, nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
        give_up("switching user");
}

void add_sanitizer_option(const char* variable, const char* option) {
    const char* old = std::getenv(variable);
    const std::string options = std::string(old != nullptr ? old : "") + (old != nullptr && *old ? ":" : "") + option;
    setenv(variable, options.c_str(), 1);
}

// Leak checking at exit needs a thread of its own, which a process limit
// may deny; a sanitized program would then end in an error of the checker.
void without_leak_check() {
    add_sanitizer_option("ASAN_OPTIONS", "detect_leaks=0");
}

// The undefined-behaviour checker probes memory through a pipe; without a
// descriptor to be had it takes every object for one of a bad type, and
// must not end the program for it.
void without_type_probes() {
    add_sanitizer_option("UBSAN_OPTIONS", "suppressions=" UBSAN_PROBE_SUPPRESSIONS);
}

} // namespace

int main(int argc, char** argv) {
    int i = 1;
    const char* uid = nullptr;
    for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        const std::string option = argv[i];
        if (option == "--nproc") {
            set_limit(RLIMIT_NPROC, argv[i + 1], "RLIMIT_NPROC");
            without_leak_check();
        } else if (option == "--fsize") {
            set_limit(RLIMIT_FSIZE, argv[i + 1], "RLIMIT_FSIZE");
        } else if (option == "--nofile") {
            set_limit(RLIMIT_NOFILE, argv[i + 1], "RLIMIT_NOFILE");
            without_type_probes();
        } else if (option == "--uid") {
            uid = argv[i + 1];
        } else {
            std::fprintf(stderr, "limited_run: unknown option %s\n", argv[i]);
            return kCannotRun;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: limited_run [--nproc N] [--fsize BYTES] [--nofile N] [--uid UID] -- PROGRAM ARGS...\n");
        return kCannotRun;
    }
    // Last, so that the limits were set with root's rights.
    if (uid != nullptr)
        become(uid);
    execv(argv[i + 1], argv + i + 1);
    give_up(argv[i + 1]);
}
