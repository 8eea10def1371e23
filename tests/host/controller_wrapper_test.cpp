// The controller with a program that starts the worker given as --worker (a
// script, nice, env): it gets the signal state the user's shell would give
// it, and nothing it started outlives the job, also when it never gets
// ready. Every case runs the real vellcore-ctl, the real worker and real
// shell scripts, each a process of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "host_test_support.h"

using namespace host_test;

namespace {

constexpr std::uint32_t kJobMs = 60000;
const std::string kFastOptions = "--preset ultrafast --log-level none";

void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// The processes of group pgid that have not exited, read from /proc: a
// zombie is reaped by the system in its own time.
std::vector<int> live_members_of(int pgid) {
    std::vector<int> members;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return members;
    while (dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0, group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) == 3 && group == pgid &&
            state != 'Z' && state != 'X')
            members.push_back(pid);
    }
    ::closedir(proc);
    return members;
}

// One signal mask line ("SigBlk:", "SigIgn:") of a saved /proc status.
unsigned long long mask_of(const std::string& status, const std::string& line) {
    const std::size_t at = status.find(line);
    return at == std::string::npos ? ~0ull : std::strtoull(status.c_str() + at + line.size(), nullptr, 16);
}

bool in_mask(unsigned long long mask, int signal_number) {
    return (mask & (1ull << (signal_number - 1))) != 0;
}


double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class ControllerWrapperTest : public channel_test {
protected:
    std::vector<std::string> ctl(const std::string& worker, const std::string& channel,
                                 const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {VELLCORE_CTL_PATH, "--worker", worker, "--channel", channel,
                                         "--opts",          kFastOptions,  "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(clip_);
        args.push_back(hevc_);
        return args;
    }
    void SetUp() override { write_y4m(clip_, 64, 64, kPictures); }

    static constexpr int kPictures = 8;
    temp_dir dir_;
    const std::string clip_ = dir_.file("clip.y4m");
    const std::string hevc_ = dir_.file("out.hevc");
    const std::string err_ = dir_.file("err");
    // Where a script writes its own pid, the id of the group it leads.
    const std::string group_file_ = dir_.file("group");
};

// A wrapper that never starts the worker: the ready wait ends at --timeout
// (beyond the worker's start-up pause, 5 s at the least) rather than after a
// fixed 15 s, and the job's end takes the whole group with it, SIGKILL for
// what ignores SIGTERM. The old ready wait and stop took over 25 s.
TEST_F(ControllerWrapperTest, NeverReadyWrapperEndsAtTheTimeoutWithItsWholeGroup) {
    const int timeout_s = 3;
    const double ready_wait_s = 5;
    struct never_ready {
        const char* name;
        const char* body;
    };
    const never_ready cases[] = {
        {"waits on a background sleep", "sleep 1000 &\nwait\n"},
        {"ignores SIGTERM, as its sleep does", "trap '' TERM\nsleep 1000 &\nwhile :; do wait; done\n"},
    };
    for (const never_ready& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = dir_.file("never-ready.sh");
        write_script(script, "echo $$ > '" + group_file_ + "'\n" + c.body);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_program(ctl(script, channel_for("never"), {"--timeout", std::to_string(timeout_s)}), kJobMs,
                              "", err_),
                  1)
            << read_file(err_);
        const double took = seconds_since(start);
        EXPECT_NE(read_file(err_).find("the worker did not get ready within 5 s"), std::string::npos)
            << read_file(err_);
        EXPECT_GE(took, ready_wait_s);
        EXPECT_LT(took, timeout_s + 20.0);
        const int group = std::atoi(read_file(group_file_).c_str());
        ASSERT_GT(group, 0);
        EXPECT_EQ(live_members_of(group), std::vector<int>{}) << "left running in the wrapper's group";
        struct stat st;
        EXPECT_NE(::stat(hevc_.c_str(), &st), 0) << "a failed job left its output";
    }
}

// Wrappers that start the real worker, by exec or as a child, through nice
// or env, or beside a command of their own left running: each job encodes
// every picture, the worker starts with nothing blocked that the user did
// not block and without the controller's own ignored write signals, and once
// the controller has ended nothing of the wrapper's group runs.
TEST_F(ControllerWrapperTest, WrappersThatStartTheRealWorkerEncodeAndEndWithTheJob) {
    const std::string worker = VELLCORE_PATH;
    struct wrapper {
        const char* name;
        std::string start;
    };
    const wrapper cases[] = {
        {"exec", "exec '" + worker + "' \"$@\"\n"},
        {"child of the script", "'" + worker + "' \"$@\"\n"},
        {"nice", "exec nice -n 1 '" + worker + "' \"$@\"\n"},
        {"env", "exec env VELLCORE_WRAPPED=1 '" + worker + "' \"$@\"\n"},
        {"beside a command left running", "sleep 1000 &\nexec '" + worker + "' \"$@\"\n"},
    };
    // Read by a command of the script, which starts with the state that the
    // script passes on; the shell's own mask, read from outside, may be one
    // it holds for a moment around a fork.
    const std::string signals_file = dir_.file("signals");
    for (const wrapper& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = dir_.file("wrapper.sh");
        write_script(script, "echo $$ > '" + group_file_ + "'\ncat /proc/self/status > '" + signals_file + "'\n" +
                                 c.start);
        ASSERT_EQ(run_program(ctl(script, channel_for("wrap")), kJobMs, "", err_), 0) << read_file(err_);
        EXPECT_EQ(count_decoded_frames(hevc_, dir_.path()), kPictures);
        const std::string status = read_file(signals_file);
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            EXPECT_FALSE(in_mask(mask_of(status, "SigBlk:"), s)) << "signal " << s << " blocked";
        for (int s : {SIGTERM, SIGPIPE, SIGXFSZ})
            EXPECT_FALSE(in_mask(mask_of(status, "SigIgn:"), s)) << "signal " << s << " ignored";
        const int group = std::atoi(read_file(group_file_).c_str());
        ASSERT_GT(group, 0);
        EXPECT_EQ(live_members_of(group), std::vector<int>{}) << "left running in the wrapper's group";
        std::remove(hevc_.c_str());
    }
}

// What the user's shell ignored when it started the controller (SIGHUP under
// nohup) the worker ignores too, while the parent-death signal still acts.
TEST_F(ControllerWrapperTest, SignalIgnoredAtTheControllersStartStaysIgnoredInTheWorker) {
    const std::string signals_file = dir_.file("signals");
    const std::string script = dir_.file("wrapper.sh");
    write_script(script, "cat /proc/self/status > '" + signals_file + "'\nexec '" VELLCORE_PATH "' \"$@\"\n");
    std::vector<std::string> args = {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""};
    for (const std::string& a : ctl(script, channel_for("hup")))
        args.push_back(a);
    ASSERT_EQ(run_program(args, kJobMs, "", err_), 0) << read_file(err_);
    EXPECT_EQ(count_decoded_frames(hevc_, dir_.path()), kPictures);
    const std::string status = read_file(signals_file);
    EXPECT_TRUE(in_mask(mask_of(status, "SigIgn:"), SIGHUP)) << status;
    EXPECT_FALSE(in_mask(mask_of(status, "SigIgn:"), SIGTERM)) << status;
    EXPECT_FALSE(in_mask(mask_of(status, "SigBlk:"), SIGTERM)) << status;
}

// A controller killed outright reaches only the program it started: a
// wrapper that execs the worker has its parent-death signal unheld, and the
// worker still stops at once and removes what it and the controller made.
TEST_F(ControllerWrapperTest, KilledControllerTakesAnExecWrappersWorkerAlong) {
    const std::string long_clip = dir_.file("long.y4m");
    write_y4m(long_clip, 320, 240, 300);
    const std::string script = dir_.file("wrapper.sh");
    write_script(script, "echo $$ > '" + group_file_ + "'\nexec '" VELLCORE_PATH "' \"$@\"\n");
    std::vector<std::string> args = ctl(script, channel_for("kill"), {"--opts", "--preset veryslow --log-level none"});
    args[args.size() - 2] = long_clip;
    vctl::worker_process tool;
    std::string error;
    ASSERT_TRUE(tool.start(args[0], args, error, "", err_)) << error;
    // Access units are coming out: the worker is past its start.
    ASSERT_TRUE(wait_until(kJobMs, [&] {
        struct stat st;
        return ::stat(hevc_.c_str(), &st) == 0 && st.st_size > 0;
    })) << read_file(err_);
    ASSERT_TRUE(tool.running()) << read_file(err_);
    tool.kill_now(SIGKILL);
    ASSERT_TRUE(tool.wait_exit(10000));
    const int group = std::atoi(read_file(group_file_).c_str());
    ASSERT_GT(group, 0);
    // The worker's own watch of its controller would take over a minute.
    EXPECT_TRUE(wait_until(10000, [&] { return live_members_of(group).empty(); })) << "the worker outlived its controller";
}

} // namespace
