// vellcore-ctl --attach where the channel is not the user's to have, or its
// module streams find no room: another user's worker (or what it left when
// it was killed) is refused with the permission named and nothing of it is
// touched, and a connect refused on a full /dev/shm says how much room there
// was against what the module's streams need. The worker and the tool are
// the real binaries, each a process of its own; the other user is one that
// no process has, taken on by limited_run, and the full /dev/shm a small one
// of a mount namespace of the test's own, so the real one is never filled.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channel_client.h"
#include "host_test_support.h"
#include "kernel_objects.h"
#include "shared_names.h"
#include "worker_process.h"

namespace {

using namespace host_test;

constexpr std::uint32_t kJobMs = 120000;
constexpr std::uint32_t kReadyMs = 30000;
constexpr std::uint32_t kWorkerEndMs = 20000;
constexpr std::int32_t kPictureSide = 64;
constexpr int kPictures = 3;
constexpr std::uint64_t kMiB = 1u << 20;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}


// The channel's files in /dev/shm with their inodes: an object removed and
// made again shows as another inode.
std::map<std::string, ino_t> channel_files(const std::string& channel) {
    std::map<std::string, ino_t> files;
    for (const std::string& name : leftover_objects(channel)) {
        struct stat st {};
        if (::stat((std::string(platform::kSharedObjectDirectory) + "/" + name).c_str(), &st) == 0)
            files[name] = st.st_ino;
    }
    return files;
}

// ---- another user's channel -------------------------------------------------------------

// The tool, the worker and a clip where a user of the test's own can reach
// them, and that user.
class AnotherUsersChannelTest : public channel_test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to run the worker or the tool as another user";
        namespace fs = std::filesystem;
        fs::permissions(dir_.path(), fs::perms::all);
        fs::copy_file(VELLCORE_CTL_PATH, tool_);
        fs::copy_file(VELLCORE_PATH, worker_);
        write_y4m(clip_, kPictureSide, kPictureSide, kPictures);
        fs::permissions(clip_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    // The command line run as root, or as the test's user through limited_run.
    std::vector<std::string> as(bool user, const std::vector<std::string>& command) const {
        if (!user)
            return command;
        std::vector<std::string> args = {LIMITED_RUN_PATH, "--uid", user_, "--"};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

    temp_dir dir_;
    // A user no process has.
    const std::string user_ = std::to_string(0x61000000u + (static_cast<unsigned>(getpid()) & 0xfffffu));
    const std::string tool_ = dir_.file("vellcore-ctl");
    const std::string worker_ = dir_.file("vellcore");
    const std::string clip_ = dir_.file("clip.y4m");
};

// Root's worker attached by another user, and the other way round: the
// stranger's tool exits 1 naming the permission, every object of the channel
// stays as it was and the worker serves its owner's job. Once the worker is
// killed, what it left is the stranger's no more: refused the same way, and
// left in place.
TEST_F(AnotherUsersChannelTest, AttachIsRefusedNamingThePermissionAndTouchesNothing) {
    struct row {
        const char* what;
        bool worker_as_user; // else the tool is the user's
    };
    const std::vector<row> rows = {
        {"root's worker, the user's tool", false},
        {"the user's worker, root's tool", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const bool stranger_as_user = !r.worker_as_user;
        const std::string channel = channel_for("owner");
        const std::string err = dir_.file("err"), hevc = dir_.file("out.hevc");
        const std::vector<std::string> worker_args = as(r.worker_as_user, {worker_, "x", channel, "1048576"});
        vctl::worker_process worker;
        std::string error;
        ASSERT_TRUE(worker.start(worker_args[0], worker_args, error, "", dir_.file("worker-err"))) << error;
        // The worker makes its ready event once its streams are open.
        ASSERT_TRUE(wait_until(kReadyMs, [&] { return !leftover_objects(channel + "_vellcore_ok").empty(); }))
            << read_file(dir_.file("worker-err"));
        const std::map<std::string, ino_t> served = channel_files(channel);
        ASSERT_EQ(served.size(), 16u) << ::testing::PrintToString(leftover_objects(channel));

        const std::vector<std::string> stranger_attach =
            as(stranger_as_user, {tool_, "--quiet", "--attach", channel, clip_, hevc});
        EXPECT_EQ(run_program(stranger_attach, kJobMs, "", err), 1) << read_file(err);
        EXPECT_TRUE(has(read_file(err), "the channel " + channel + " belongs to another user")) << read_file(err);
        EXPECT_FALSE(std::filesystem::exists(hevc));
        EXPECT_EQ(channel_files(channel), served);

        // Its owner's job runs as ever.
        EXPECT_EQ(run_program(as(r.worker_as_user, {tool_, "--quiet", "--attach", channel, "--opts",
                                                    "--preset ultrafast", clip_, hevc}),
                              kJobMs, "", err),
                  0)
            << read_file(err);
        EXPECT_EQ(count_decoded_frames(hevc, dir_.path()), kPictures);
        std::filesystem::remove(hevc);
        EXPECT_TRUE(worker.running());

        // Killed, the worker leaves every object of the channel, held by none.
        const std::map<std::string, ino_t> left = channel_files(channel);
        worker.kill_now(SIGKILL);
        ASSERT_TRUE(worker.wait_exit(kWorkerEndMs));
        EXPECT_EQ(run_program(stranger_attach, kJobMs, "", err), 1) << read_file(err);
        EXPECT_TRUE(has(read_file(err), "the channel " + channel + " belongs to another user")) << read_file(err);
        EXPECT_EQ(channel_files(channel), left);
        EXPECT_EQ(left.size(), 16u);
        // The test cleans up after the worker it killed.
        platform::remove_shared_objects(channel);
    }
}

// Each answer of the access check on files laid out by hand: none, one of
// ours, one of ours open to others, one of another user's; and the channel's
// words for the two refusals.
TEST_F(AnotherUsersChannelTest, AccessOfAnObjectTellsItsOwnerAndItsMode) {
    struct row {
        const char* what;
        bool made;
        mode_t mode;
        bool other_owner;
        platform::ObjectAccess access;
        std::string said; // by usable, after "channel NAME"
    };
    const std::vector<row> rows = {
        {"none", false, 0600, false, platform::ObjectAccess::absent, ""},
        {"ours", true, 0600, false, platform::ObjectAccess::allowed, ""},
        {"open to others", true, 0644, false, platform::ObjectAccess::refused, ": Permission denied"},
        {"another user's", true, 0600, true, platform::ObjectAccess::other_owner, " belongs to another user"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string channel = channel_for("access");
        const std::string ready = channel + "_vellcore_ok";
        const std::string path = platform::shared_object_path(platform::ObjectKind::event, ready);
        if (r.made) {
            const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << path;
            EXPECT_EQ(::fchmod(fd, r.mode), 0);
            if (r.other_owner) {
                EXPECT_EQ(::fchown(fd, static_cast<uid_t>(std::stoul(user_)), static_cast<gid_t>(std::stoul(user_))),
                          0);
            }
            ::close(fd);
        }
        EXPECT_EQ(platform::object_access(platform::ObjectKind::event, ready), r.access);
        std::string error;
        EXPECT_EQ(vctl::channel_client::usable(channel, error), r.said.empty());
        if (!r.said.empty()) {
            EXPECT_TRUE(has(error, "channel " + channel + r.said)) << error;
        }
        ::unlink(path.c_str());
    }
}

// ---- a full /dev/shm -----------------------------------------------------------------------

// Room for the channel's three streams of 1 MiB, not for the module's two of
// 4 MiB or more.
constexpr const char* kSmallShm = "4m";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr int kNoNamespace = 99;
constexpr int kNeverReady = 98;

// Run in a mount namespace of its own, with a small tmpfs on /dev/shm that
// only its processes see: the worker serves CHANNEL, the tool attaches to it,
// the worker is stopped, and what /dev/shm then holds is listed.
// Arguments: worker tool channel clip output tool-stderr worker-stderr
// tool-status listing. The worker gets 30 s to be ready.
std::string small_shm_script() {
    return std::string("mount -t tmpfs -o size=") + kSmallShm + " tmpfs /dev/shm || exit " +
           std::to_string(kNoNamespace) + R"(
"$1" x "$3" 1048576 2>"$7" &
worker=$!
waited=0
until [ -e "/dev/shm/vellcore.e.$3_vellcore_ok" ]; do
    waited=$((waited + 1))
    if [ "$waited" -gt 600 ]; then kill -KILL "$worker"; exit )" +
           std::to_string(kNeverReady) + R"(; fi
    sleep 0.05
done
"$2" --quiet --attach "$3" "$4" "$5" 2>"$6"
echo $? >"$8"
kill -TERM "$worker"
wait "$worker"
ls -A /dev/shm >"$9"
)";
}

class FullSharedMemoryTest : public channel_test {
protected:
    temp_dir dir_;
};

TEST_F(FullSharedMemoryTest, AttachedConnectRefusedForRoomSaysTheRoomAgainstTheStreams) {
    if (geteuid() != 0 || ::access(kUnshare, X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare, to mount a small /dev/shm of the test's own";
    const std::string channel = channel_for("full");
    const std::string clip = dir_.file("clip.y4m"), hevc = dir_.file("out.hevc");
    const std::string err = dir_.file("err"), worker_err = dir_.file("worker-err");
    const std::string status = dir_.file("status"), listing = dir_.file("listing");
    write_y4m(clip, kPictureSide, kPictureSide, kPictures);
    const int code = run_program({kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c", small_shm_script(),
                                  "sh", VELLCORE_PATH, VELLCORE_CTL_PATH, channel, clip, hevc, err, worker_err, status,
                                  listing},
                                 kJobMs, "", dir_.file("script-err"));
    if (code == kNoNamespace)
        GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace: " << read_file(dir_.file("script-err"));
    ASSERT_NE(code, kNeverReady) << "the worker never got ready: " << read_file(worker_err);
    EXPECT_EQ(code, 0) << read_file(dir_.file("script-err")) << read_file(worker_err);

    const std::string text = read_file(err);
    EXPECT_EQ(read_file(status), "1\n") << text;
    // The reply as the worker gave it, then the tool's own words.
    EXPECT_TRUE(has(text, "connect: error reply: 580.00 1 ")) << text;
    EXPECT_TRUE(has(text, " (/dev/shm has ")) << text;
    EXPECT_TRUE(has(text, " KiB free; the module's two streams need 8 MiB)")) << text;
    EXPECT_TRUE(has(read_file(worker_err), "(no space left on /dev/shm)")) << read_file(worker_err);
    EXPECT_FALSE(std::filesystem::exists(hevc));
    // The worker stopped cleanly and removed all it had.
    EXPECT_EQ(read_file(listing), "");
}

// The words, and when there are none: room enough, or another error.
TEST(SharedSpaceWords, SayTheRoomOnlyWhenItIsShort) {
    struct row {
        std::uint64_t free_bytes;
        std::uint64_t needed;
        std::string said;
    };
    const std::vector<row> rows = {
        {kMiB / 2, 8 * kMiB, "/dev/shm has 512 KiB free; two streams need 8 MiB"},
        {0, 2 * kMiB, "/dev/shm has 0 KiB free; two streams need 2 MiB"},
        {5 * kMiB / 2, 3 * kMiB + kMiB / 10, "/dev/shm has 2.5 MiB free; two streams need 3.1 MiB"},
        {8 * kMiB, 8 * kMiB, ""},
        {9 * kMiB, 8 * kMiB, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.free_bytes) + " free, " + std::to_string(r.needed) + " needed");
        EXPECT_EQ(vctl::shared_space_words(r.free_bytes, r.needed, "two streams"), r.said);
    }

    // Against the real /dev/shm: no room is as large as the largest need,
    // and every room holds nothing.
    std::uint64_t free_bytes = 0;
    ASSERT_TRUE(platform::shared_space_free(free_bytes));
    const std::uint64_t everything = ~std::uint64_t{0};
    EXPECT_TRUE(has(vctl::shared_space_shortfall("580.00 1 1048576", everything, "two streams"),
                    "/dev/shm has "));
    EXPECT_EQ(vctl::shared_space_shortfall("580.00 1 1048576", 0, "two streams"), "");
    // A private stream's memory error, and errors of other kinds, are not
    // about /dev/shm.
    for (const char* other : {"580.00 0 1048576", "581.00 1 1048576", "module is running"})
        EXPECT_EQ(vctl::shared_space_shortfall(other, everything, "two streams"), "") << other;
}

} // namespace
