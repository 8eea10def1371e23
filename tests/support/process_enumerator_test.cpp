#include "process_enumerator.h"
#include "process_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <link.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kHelper = SUPPORT_PROCESS_HELPER;

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// A spawned helper (or an adopted forked child), killed and reaped when the
// test is done with it.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    Child(const std::string& program, const char* mode) : Child(program, std::vector<std::string>{mode}) {}
    explicit Child(pid_t forked) : pid_(forked) {}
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
    // The wait status, once reaped.
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// The calling thread's capability sets, through the raw calls.
struct ThreadCaps {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    bool read() { return syscall(SYS_capget, &header, data) == 0; }
    bool permitted(int cap) const { return data[CAP_TO_INDEX(cap)].permitted & CAP_TO_MASK(cap); }
    bool effective(int cap) const { return data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap); }
    bool drop_effective(std::initializer_list<int> dropped) {
        for (const int cap : dropped)
            data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        return syscall(SYS_capset, &header, data) == 0;
    }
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
    reaped_ = eventually([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; });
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

// Only processes are listed: the id of another thread of a running process
// names none, though /proc opens that thread's entries too.
TEST(ProcessInspection, AThreadIdNamesNoProcess) {
    const std::string own_name = file_name(fs::read_symlink("/proc/self/exe").string());
    const auto self = static_cast<std::uint32_t>(getpid());
    std::atomic<std::uint32_t> thread_id{0};
    std::atomic<bool> done{false};
    std::thread other([&] {
        thread_id = static_cast<std::uint32_t>(syscall(SYS_gettid));
        while (!done)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return thread_id != 0; }));
    EXPECT_EQ(platform::read_process_state(thread_id), platform::process_state::running);
    EXPECT_TRUE(platform::is_process_id(self));
    EXPECT_FALSE(platform::is_process_id(thread_id));
    EXPECT_TRUE(is_process_running(own_name.c_str(), self));
    EXPECT_FALSE(is_process_running(own_name.c_str(), thread_id));
    done = true;
    other.join();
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

// Checks run by a process that may not read `target`'s executable, whose
// file name is `name`.
int check_unreadable(std::uint32_t target, const std::string& name) {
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
    // What cannot be read counts as not running, under its own name too,
    // in either mode.
    if (is_process_running(name.c_str(), target) || is_process_running("some_other_name_zq", target))
        return 14;
    return 0;
}

TEST(ProcessInspection, UnreadableProcessCountsAsNotRunning) {
    if (geteuid() != 0) {
        Child nodump(kHelper, "nodump");
        ASSERT_TRUE(nodump.started());
        ASSERT_TRUE(eventually([&] {
            std::string exe;
            return platform::read_process_exe(nodump.id(), exe) == platform::exe_result::denied;
        }));
        EXPECT_EQ(check_unreadable(nodump.id(), file_name(kHelper)), 0);
        return;
    }
    // Root reads everything, so the check runs in a child that gave up root,
    // looking at this process.
    const auto target = static_cast<std::uint32_t>(getpid());
    const std::string name = fs::read_symlink("/proc/self/exe").filename().string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        _exit(check_unreadable(target, name));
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

// Runs check in a forked child (exit code 0: passed, 77: cannot be set up
// here) and returns that code, or -1 when the child did not end in time.
template <typename Check>
int in_child(Check check) {
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        _exit(check());
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the calling child: a mount namespace of its own whose /proc is an empty
// file system (a fresh tmpfs), kept from the parent's mounts.
bool hide_process_table() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc", "tmpfs", 0, "mode=0755") == 0;
}

// What cannot be seen counts as not running. A child asks about itself,
// which runs, through a /proc of its own: none at all, so that no mode can
// be loaded, or one whose listing it may not read, so that the snapshot
// fails.
TEST(ProcessInspection, NoModeOrNoSnapshotMeansNotRunning) {
    const std::string name = fs::read_symlink("/proc/self/exe").filename().string();
    for (const bool listing_denied : {false, true}) {
        SCOPED_TRACE(listing_denied ? "snapshot fails" : "no mode");
        const int code = in_child([&] {
            const auto self = static_cast<std::uint32_t>(getpid());
            if (!is_process_running(name.c_str(), self) || !is_process_running(name.c_str(), 0))
                return 10; // seen while the table is there
            if (!hide_process_table())
                return 77;
            if (listing_denied) {
                // A stat file to load the mode by, in a folder that may be
                // searched but not listed, by a child that no longer reads
                // past permissions.
                fs::create_directories("/proc/self");
                std::ofstream("/proc/self/stat") << "1 (x) R";
                ThreadCaps caps;
                if (chmod("/proc", 0311) != 0 || !caps.read() ||
                    !caps.drop_effective({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}))
                    return 77;
                ProcessEnumerator en;
                en.Init();
                if (!en.Load(1, 0))
                    return 11;
                ProcessList* list = en.SnapshotProcesses();
                const bool failed = list && en.error_code == EnumFailed && list->records.empty();
                en.FreeProcessList(list);
                if (!failed)
                    return 12;
            } else {
                ProcessEnumerator en;
                en.Init();
                if (en.Load(1, 1) || en.error_code != EnumNoLibrary)
                    return 13;
            }
            // Both modes: the worker's own name loads file-name mode first.
            if (is_process_running(name.c_str(), self) || is_process_running(name.c_str(), 0) ||
                is_process_running("vellcore", 0))
                return 14;
            return 0;
        });
        if (code == 77)
            GTEST_SKIP() << "no mount namespace of its own here";
        EXPECT_EQ(code, 0);
    }
}

// The two kinds of list share one walk; each trait says how to make and
// read one list of its kind.
struct ProcessLists {
    using List = ProcessList;
    using Record = ProcessRecord;
    static List* snapshot(ProcessEnumerator& en) { return en.SnapshotProcesses(); }
    static bool next(ProcessEnumerator& en, List* l, Record* r, std::int32_t i) { return en.NextProcess(l, r, i); }
    static std::uint32_t count(ProcessEnumerator& en, const List* l) { return en.ProcessCount(l); }
    static void free(ProcessEnumerator& en, List* l) { en.FreeProcessList(l); }
    static bool same(const Record& a, const Record& b) {
        return a.process_id == b.process_id && std::strcmp(a.image_name, b.image_name) == 0;
    }
};

struct ModuleLists {
    using List = ModuleList;
    using Record = ModuleRecord;
    static List* snapshot(ProcessEnumerator& en) { return en.SnapshotModules(static_cast<std::uint32_t>(getpid())); }
    static bool next(ProcessEnumerator& en, List* l, Record* r, std::int32_t i) { return en.NextModule(l, r, i); }
    static std::uint32_t count(ProcessEnumerator& en, const List* l) { return en.ModuleCount(l); }
    static void free(ProcessEnumerator& en, List* l) { en.FreeModuleList(l); }
    static bool same(const Record& a, const Record& b) {
        return a.base_address == b.base_address && a.image_size == b.image_size &&
               std::strcmp(a.module_path, b.module_path) == 0;
    }
};

template <typename Kind>
class ListWalk : public ::testing::Test {};
using ListKinds = ::testing::Types<ProcessLists, ModuleLists>;
TYPED_TEST_SUITE(ListWalk, ListKinds);

TYPED_TEST(ListWalk, CursorEndAndBadIndex) {
    using Kind = TypeParam;
    ProcessEnumerator en;
    en.Init();
    ASSERT_TRUE(en.Load(0, 1));
    EXPECT_EQ(en.error_code, EnumOk);
    typename Kind::List* list = Kind::snapshot(en);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(en.error_code, EnumOk);
    const std::uint32_t n = Kind::count(en, list);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(list->cursor, 0u);

    typename Kind::Record r;
    for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_TRUE(Kind::next(en, list, &r, -1));
        EXPECT_TRUE(Kind::same(r, list->records[i])) << i;
    }
    EXPECT_FALSE(Kind::next(en, list, &r, -1));
    EXPECT_EQ(en.error_code, EnumEndOfList);
    EXPECT_FALSE(Kind::next(en, list, &r, static_cast<std::int32_t>(n)));
    EXPECT_EQ(en.error_code, EnumEndOfList);
    EXPECT_FALSE(Kind::next(en, list, &r, static_cast<std::int32_t>(n) + 1));
    EXPECT_EQ(en.error_code, EnumBadIndex);
    EXPECT_FALSE(Kind::next(en, list, &r, -2)) << "taken as a large unsigned index";
    EXPECT_EQ(en.error_code, EnumBadIndex);

    // An explicit index also moves the cursor, here past the end.
    ASSERT_TRUE(Kind::next(en, list, &r, 0));
    EXPECT_TRUE(Kind::same(r, list->records[0]));
    EXPECT_EQ(list->cursor, n + 1);
    EXPECT_FALSE(Kind::next(en, list, &r, -1));
    EXPECT_EQ(en.error_code, EnumBadIndex);

    EXPECT_FALSE(Kind::next(en, nullptr, &r, -1));
    EXPECT_EQ(Kind::count(en, nullptr), 0u);
    Kind::free(en, list);
    Kind::free(en, nullptr);
    en.Unload();
}

TEST(ProcessEnumerator, ListsThisProcessByFileName) {
    ProcessEnumerator en;
    en.Init();
    ASSERT_TRUE(en.Load(0, 0));
    ProcessList* list = en.SnapshotProcesses();
    ASSERT_NE(list, nullptr);
    bool found_self = false;
    ProcessRecord r;
    while (en.NextProcess(list, &r, -1)) {
        if (r.process_id == static_cast<std::uint32_t>(getpid())) {
            found_self = true;
            EXPECT_STREQ(r.image_name, fs::read_symlink("/proc/self/exe").filename().c_str());
        }
    }
    EXPECT_TRUE(found_self);
    en.FreeProcessList(list);
    en.Unload();
}

// What the dynamic loader says of one loaded object.
struct LoadedObject {
    std::string file_name; // looked for
    std::string path;
    std::uint64_t lowest = UINT64_MAX; // lowest loaded segment address
    std::uint64_t code_start = 0;      // first executable segment's file bytes
    std::uint64_t code_end = 0;
    bool found = false;
};

int visit_loaded(dl_phdr_info* info, std::size_t, void* data) {
    auto* want = static_cast<LoadedObject*>(data);
    if (!info->dlpi_name || file_name(info->dlpi_name) != want->file_name)
        return 0;
    want->found = true;
    want->path = info->dlpi_name;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const std::uint64_t at = info->dlpi_addr + ph.p_vaddr;
        want->lowest = std::min(want->lowest, at);
        if ((ph.p_flags & PF_X) && want->code_end == 0) {
            want->code_start = at;
            want->code_end = at + ph.p_filesz;
        }
    }
    return 1;
}

const ModuleRecord* find_module(const ModuleList& list, const std::string& path) {
    for (const ModuleRecord& m : list.records)
        if (path == m.module_path)
            return &m;
    return nullptr;
}

int function_in_this_program() { return 7; }

// A mapping of a data file and one of a shared-memory object (as a stream's
// are), held for a test's duration.
struct DataMappings {
    fs::path file;
    std::string shm_name;
    void* file_map = MAP_FAILED;
    void* shm_map = MAP_FAILED;
    static constexpr std::size_t kSize = 4096;

    explicit DataMappings(const fs::path& dir)
        : file(dir / "data.bin"), shm_name("/vc_module_list_" + std::to_string(getpid())) {
        std::ofstream(file) << std::string(kSize, 'd');
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        const int shm = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            file_map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shm >= 0 && ftruncate(shm, kSize) == 0)
            shm_map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, shm, 0);
        if (fd >= 0)
            close(fd);
        if (shm >= 0)
            close(shm);
    }
    ~DataMappings() {
        if (file_map != MAP_FAILED)
            munmap(file_map, kSize);
        if (shm_map != MAP_FAILED)
            munmap(shm_map, kSize);
        shm_unlink(shm_name.c_str());
    }
    bool ok() const { return file_map != MAP_FAILED && shm_map != MAP_FAILED; }
    std::string shm_path() const { return "/dev/shm" + shm_name; }
};

TEST(ModuleList, ThisProcessHoldsTheCLibraryAndItself) {
    const TempDir temp(fs::temp_directory_path() / ("vc_modules_" + std::to_string(getpid())));
    const DataMappings data(temp.path);
    ASSERT_TRUE(data.ok());
    LoadedObject libc;
    libc.file_name = "libc.so.6";
    dl_iterate_phdr(visit_loaded, &libc);
    ASSERT_TRUE(libc.found && libc.code_end > libc.code_start);
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

    ProcessEnumerator en;
    en.Init();
    ASSERT_TRUE(en.Load(1, 0));
    ModuleList* list = en.SnapshotModules(static_cast<std::uint32_t>(getpid()));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(en.error_code, EnumOk);

    const ModuleRecord* c = find_module(*list, fs::canonical(libc.path).string());
    ASSERT_NE(c, nullptr) << "no " << fs::canonical(libc.path);
    EXPECT_EQ(c->base_address, libc.lowest / page * page);
    EXPECT_EQ(c->image_size % page, 0u);
    EXPECT_GE(c->base_address + c->image_size, libc.code_end) << "the span holds the code";

    const ModuleRecord* self = find_module(*list, fs::read_symlink("/proc/self/exe").string());
    ASSERT_NE(self, nullptr);
    const auto code = reinterpret_cast<std::uintptr_t>(&function_in_this_program);
    EXPECT_GE(code, self->base_address);
    EXPECT_LT(code, self->base_address + self->image_size);

    // Mapped, but no module: data files and shared memory are left out.
    EXPECT_EQ(find_module(*list, fs::canonical(data.file).string()), nullptr);
    EXPECT_EQ(find_module(*list, data.shm_path()), nullptr);

    for (std::size_t i = 0; i < list->records.size(); ++i) {
        const ModuleRecord& m = list->records[i];
        SCOPED_TRACE(m.module_path);
        EXPECT_EQ(m.module_path[0], '/');
        EXPECT_GT(m.image_size, 0u);
        if (i > 0) {
            EXPECT_GT(m.base_address, list->records[i - 1].base_address) << "ordered by base";
        }
    }
    en.FreeModuleList(list);
    en.Unload();
}

// In either mode, another process's list holds exactly the objects its own
// dynamic loader says it has loaded, and not the data file it maps.
TEST(ModuleList, AnotherProcessHoldsWhatItsLoaderLoadedInEitherMode) {
    const TempDir temp(fs::temp_directory_path() / ("vc_helper_modules_" + std::to_string(getpid())));
    const fs::path data = temp.path / "data.bin";
    const fs::path report = temp.path / "loaded.txt";
    std::ofstream(data) << std::string(4096, 'd');
    Child helper(kHelper, std::vector<std::string>{"modules", report.string(), data.string()});
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(report); })) << "the helper wrote no report";
    std::vector<std::string> loaded;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);)
        loaded.push_back(line);
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded.front(), fs::canonical(kHelper).string());
    std::sort(loaded.begin(), loaded.end());

    for (const std::uint8_t full_path : {1, 0}) {
        SCOPED_TRACE(full_path ? "full-path mode" : "file-name mode");
        ProcessEnumerator en;
        en.Init();
        ASSERT_TRUE(en.Load(full_path, 0));
        ModuleList* list = en.SnapshotModules(helper.id());
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(en.error_code, EnumOk);
        std::vector<std::string> listed;
        for (const ModuleRecord& m : list->records)
            listed.push_back(m.module_path);
        en.FreeModuleList(list);
        en.Unload();
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, loaded);
        EXPECT_EQ(std::find(listed.begin(), listed.end(), fs::canonical(data).string()), listed.end());
    }
}

TEST(ModuleList, UnlistableProcessGivesEnumFailed) {
    std::uint32_t pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    ASSERT_GT(pid_max, 0u);
    struct Case {
        const char* name;
        std::uint32_t pid;
    };
    const Case cases[] = {
        {"pid_max is never an id", pid_max},
        {"largest id", UINT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessEnumerator en;
        en.Init();
        ASSERT_TRUE(en.Load(1, 0));
        ModuleList* list = en.SnapshotModules(c.pid);
        ASSERT_NE(list, nullptr) << "a list even when filling failed";
        EXPECT_EQ(en.error_code, EnumFailed);
        EXPECT_EQ(en.ModuleCount(list), 0u);
        en.FreeModuleList(list);
        en.Unload();
    }
    // Nothing loaded: an empty list, and no error.
    ProcessEnumerator en;
    en.Init();
    ModuleList* list = en.SnapshotModules(static_cast<std::uint32_t>(getpid()));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(en.error_code, EnumOk);
    EXPECT_EQ(en.ModuleCount(list), 0u);
    en.FreeModuleList(list);
}

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Copies of the helper under a folder of a unique name, so that only they
// match; this test's own path holds no such name, so it never does. The
// helper that ends them is a copy in the same folder: a text that names the
// folder matches it too, and it is not spared.
TEST(ProcessesNamed, CountAndTerminateByUniqueName) {
    const std::string unique = "procnamed_" + std::to_string(getpid());
    const TempDir temp(fs::temp_directory_path() / unique);
    const fs::path victim = temp.path / "victim";
    const fs::path killer = temp.path / "killer";
    fs::copy_file(kHelper, victim);
    fs::copy_file(kHelper, killer);
    Child a(victim.string(), "run");
    Child b(victim.string(), "run");
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_TRUE(wait_exec(a, victim.string()) && wait_exec(b, victim.string()));

    struct Case {
        std::string text;
        std::uint32_t count;
    };
    const Case cases[] = {
        {unique, 2},
        {upper(unique), 2},
        {unique + "/victim", 2},
        {unique + "/killer", 0},
        {"no_such_program_zq", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(count_processes_named(c.text.c_str()), c.count);
    }
    EXPECT_GE(count_processes_named(fs::read_symlink("/proc/self/exe").c_str()), 1u) << "this one counts";
    EXPECT_EQ(count_processes_named(nullptr), 0u);

    ASSERT_EQ(fs::read_symlink("/proc/self/exe").string().find(unique), std::string::npos);

    // A text that matches neither the caller nor anything else: it returns.
    Child spared(killer.string(), std::vector<std::string>{"terminate", unique + "/nobody"});
    ASSERT_TRUE(spared.started());
    ASSERT_TRUE(spared.reap());
    EXPECT_TRUE(WIFEXITED(spared.status()) && WEXITSTATUS(spared.status()) == 0);
    EXPECT_EQ(count_processes_named(unique.c_str()), 2u);

    // The folder's name matches the caller as well as both victims: all
    // three end, the caller last, so it never returns to exit 0.
    Child k(killer.string(), std::vector<std::string>{"terminate", unique});
    ASSERT_TRUE(k.started());
    ASSERT_TRUE(k.reap());
    EXPECT_TRUE(WIFSIGNALED(k.status()) && WTERMSIG(k.status()) == SIGKILL) << "the caller was spared";
    for (Child* v : {&a, &b}) {
        ASSERT_TRUE(v->reap());
        EXPECT_TRUE(WIFSIGNALED(v->status()) && WTERMSIG(v->status()) == SIGKILL);
    }
    EXPECT_EQ(count_processes_named(unique.c_str()), 0u);
}

// A forked child that runs as another user until killed (or 30 s pass);
// null when that cannot be had.
pid_t fork_other_user() {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(78);
        alarm(30);
        for (;;)
            pause();
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    const bool ok = pid > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!ok && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Full path and module list of a process, as this thread may read them.
struct SeenOf {
    std::string image_name;
    std::int32_t modules_error = -1;
    std::uint32_t modules = 0;
};

SeenOf look_at(std::uint32_t pid) {
    SeenOf seen;
    ProcessEnumerator en;
    en.Init();
    if (!en.Load(1, 0))
        return seen;
    ProcessList* processes = en.SnapshotProcesses();
    for (const ProcessRecord& r : processes ? processes->records : std::vector<ProcessRecord>{})
        if (r.process_id == pid)
            seen.image_name = r.image_name;
    en.FreeProcessList(processes);
    ModuleList* modules = en.SnapshotModules(pid);
    seen.modules_error = en.error_code;
    seen.modules = en.ModuleCount(modules);
    en.FreeModuleList(modules);
    return seen;
}

// Root without CAP_SYS_PTRACE in effect may not read another user's
// executable, nor (lacking also the capabilities this kernel accepts in its
// place for maps) its map; enable_debug_privilege brings CAP_SYS_PTRACE back
// from the permitted set, and with it both.
TEST(DebugPrivilege, MakesAnotherUsersProcessReadable) {
    ThreadCaps caps;
    ASSERT_TRUE(caps.read());
    if (geteuid() != 0 || !caps.permitted(CAP_SYS_PTRACE))
        GTEST_SKIP() << "needs root with CAP_SYS_PTRACE permitted";
    const pid_t pid = fork_other_user();
    if (pid < 0)
        GTEST_SKIP() << "cannot start a process of another user";
    Child other(pid);
    const std::string program = fs::read_symlink("/proc/self/exe").string();

    bool dropped = false;
    bool effective_after = false;
    SeenOf before, after;
    // Capabilities belong to a thread: the change stays on this one.
    std::thread([&] {
        ThreadCaps t;
        dropped = t.read() && t.drop_effective({CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_PERFMON, CAP_CHECKPOINT_RESTORE});
        if (!dropped)
            return;
        before = look_at(other.id());
        enable_debug_privilege();
        after = look_at(other.id());
        effective_after = t.read() && t.effective(CAP_SYS_PTRACE);
    }).join();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(before.image_name, "-");
    EXPECT_EQ(before.modules_error, EnumFailed);
    EXPECT_EQ(before.modules, 0u);
    EXPECT_TRUE(effective_after);
    EXPECT_EQ(after.image_name, program);
    EXPECT_EQ(after.modules_error, EnumOk);
    EXPECT_GT(after.modules, 0u);

    // Already in effect: nothing changes.
    enable_debug_privilege();
    ThreadCaps now;
    ASSERT_TRUE(now.read());
    EXPECT_EQ(std::memcmp(now.data, caps.data, sizeof caps.data), 0);
}

} // namespace
