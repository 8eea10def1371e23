#include "process_enumerator.h"
#include "process_list.h"
#include "string_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kHelper = SUPPORT_PROCESS_HELPER;

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// A spawned helper, killed and reaped when the test is done with it.
class Child {
public:
    Child(const std::string& program, const char* mode) {
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
    bool started() const { return pid_ > 0; }

    // Waits (at most 10 s) until the child has exited, without reaping it.
    bool wait_zombie() const;
    // Waits (at most 10 s) for the child's exit and reaps it.
    bool reap();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Polls until the condition holds or 10 s pass.
template <typename F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool Child::wait_zombie() const {
    return eventually([&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    });
}

bool Child::reap() {
    reaped_ = eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    return reaped_;
}

// Removes a test's folder however the test ends.
struct TempDir {
    fs::path path;
    explicit TempDir(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A running helper's exe link is readable once exec has happened.
bool wait_exec(const Child& c, const std::string& program) {
    return eventually([&] {
        std::string exe;
        return platform::read_process_exe(c.id(), exe) == platform::exe_result::ok &&
               fs::path(exe) == fs::canonical(program);
    });
}

TEST(FindNocase, Table) {
    struct Case {
        const char* text;
        const char* part;
        int at; // -1: not found
    };
    const Case cases[] = {
        {"worker.exe", "Worker.EXE", 0}, {"aab", "ab", 1},      {"abc", "", 0},
        {"", "", -1},                    {"", "a", -1},         {"abc", "abcd", -1},
        {"x[y", "[Y", 1},                {"\xc4x", "\xe4X", -1}, {"/usr/bin/Vellcore", "vellcore", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.part);
        const char* r = find_nocase(c.text, c.part);
        if (c.at < 0)
            EXPECT_EQ(r, nullptr);
        else
            EXPECT_EQ(r, c.text + c.at);
    }
    EXPECT_EQ(find_nocase(nullptr, "a"), nullptr);
    EXPECT_EQ(find_nocase("a", nullptr), nullptr);
}

TEST(ProcessInspection, RunningExitedAndZombie) {
    Child running(kHelper, "run");
    Child zombie(kHelper, "exit");
    Child reaped(kHelper, "exit");
    ASSERT_TRUE(running.started() && zombie.started() && reaped.started());
    ASSERT_TRUE(wait_exec(running, kHelper));
    ASSERT_TRUE(zombie.wait_zombie());
    ASSERT_TRUE(reaped.reap());
    ASSERT_EQ(platform::read_process_state(zombie.id()), platform::process_state::zombie);

    const std::string name = file_name(kHelper);
    EXPECT_TRUE(is_process_running(name.c_str(), running.id()));
    EXPECT_FALSE(is_process_running(name.c_str(), zombie.id())) << "a zombie has exited";
    EXPECT_FALSE(is_process_running(name.c_str(), reaped.id()));
    EXPECT_EQ(platform::read_process_state(reaped.id()), platform::process_state::gone);
}

TEST(ProcessInspection, NameAndIdMatching) {
    Child running(kHelper, "run");
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(wait_exec(running, kHelper));
    const std::string name = file_name(kHelper);
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string folder = fs::canonical(kHelper).parent_path().filename().string();
    const auto self = static_cast<std::uint32_t>(getpid());

    struct Case {
        std::string name;
        std::uint32_t id;
        bool running;
    };
    const Case cases[] = {
        {name, running.id(), true},
        {upper, running.id(), true},
        {name.substr(2, 6), running.id(), true}, // a part of the name
        {folder, running.id(), true},            // full-path mode sees the folder
        {name, 0, true},                         // any process of that name
        {name, self, false},                     // this process has another name
        {"no_such_program_zq", running.id(), false},
        {"no_such_program_zq", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.id));
        EXPECT_EQ(is_process_running(c.name.c_str(), c.id), c.running);
    }
}

// A name that occurs in the worker's own file names is looked for by file
// name only; any other by full path.
TEST(ProcessInspection, WorkerNamesMatchTheFileNameOnly) {
    const TempDir temp(fs::temp_directory_path() / ("vellcore_dir_" + std::to_string(getpid())));
    const fs::path& dir = temp.path;
    const fs::path copy = dir / "plainhelper";
    fs::copy_file(kHelper, copy, fs::copy_options::overwrite_existing);
    {
        Child c(copy.string(), "run");
        ASSERT_TRUE(c.started());
        ASSERT_TRUE(wait_exec(c, copy.string()));
        EXPECT_FALSE(is_process_running("vellcore", c.id())) << "only the folder holds it";
        EXPECT_FALSE(is_process_running("VellCore", c.id()));
        EXPECT_TRUE(is_process_running("vellcore_dir", c.id())) << "not a worker name: full path";
        EXPECT_TRUE(is_process_running("plainhelper", c.id()));
    }
    const fs::path worker = dir / "vellcore";
    fs::copy_file(kHelper, worker, fs::copy_options::overwrite_existing);
    {
        Child c(worker.string(), "run");
        ASSERT_TRUE(c.started());
        ASSERT_TRUE(wait_exec(c, worker.string()));
        EXPECT_TRUE(is_process_running("vellcore", c.id()));
        EXPECT_TRUE(is_process_running("VELLCORE", 0));
    }
}

// Checks run by a process that may not read `target`'s executable.
int check_unreadable(std::uint32_t target) {
    ProcessEnumerator en;
    en.Init();
    if (!en.Load(1, 0))
        return 10;
    ProcessList* list = en.SnapshotProcesses();
    if (!list)
        return 11;
    int result = 12; // not listed
    ProcessRecord r;
    while (en.NextProcess(list, &r, -1)) {
        if (r.process_id == target)
            result = (r.name_unreadable == 1 && std::strcmp(r.image_name, "-") == 0) ? 0 : 13;
    }
    en.FreeProcessList(list);
    en.Unload();
    if (result != 0)
        return result;
    if (!is_process_running("some_other_name_zq", target))
        return 14;
    return 0;
}

TEST(ProcessInspection, UnreadableProcessIsNotGone) {
    if (geteuid() != 0) {
        Child nodump(kHelper, "nodump");
        ASSERT_TRUE(nodump.started());
        ASSERT_TRUE(eventually([&] {
            std::string exe;
            return platform::read_process_exe(nodump.id(), exe) == platform::exe_result::denied;
        }));
        EXPECT_EQ(check_unreadable(nodump.id()), 0);
        return;
    }
    // Root reads everything, so the check runs in a child that gave up root,
    // looking at this process.
    const auto target = static_cast<std::uint32_t>(getpid());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        _exit(check_unreadable(target));
    }
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "checker hung";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessEnumerator, WalkAndIndexes) {
    ProcessEnumerator en;
    en.Init();
    ASSERT_TRUE(en.Load(0, 1));
    EXPECT_EQ(en.error_code, EnumOk);
    ProcessList* list = en.SnapshotProcesses();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(en.error_code, EnumOk);
    const std::uint32_t n = en.ProcessCount(list);
    ASSERT_GT(n, 0u);

    bool found_self = false;
    ProcessRecord r;
    for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_TRUE(en.NextProcess(list, &r, -1));
        if (r.process_id == static_cast<std::uint32_t>(getpid())) {
            found_self = true;
            EXPECT_STREQ(r.image_name, fs::read_symlink("/proc/self/exe").filename().c_str())
                << "file-name mode";
        }
    }
    EXPECT_TRUE(found_self);
    EXPECT_FALSE(en.NextProcess(list, &r, -1));
    EXPECT_EQ(en.error_code, EnumEndOfList);
    EXPECT_FALSE(en.NextProcess(list, &r, static_cast<std::int32_t>(n) + 1));
    EXPECT_EQ(en.error_code, EnumBadIndex);
    ASSERT_TRUE(en.NextProcess(list, &r, 0));
    EXPECT_EQ(r.process_id, list->records[0].process_id);
    en.FreeProcessList(list);
    en.FreeProcessList(nullptr);
    en.Unload();
}

} // namespace
