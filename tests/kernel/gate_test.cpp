// A peer stopped inside the step that opens or closes an object must not
// hold up a process that has a patience, and must hold up one that has none
// only until it goes on.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "kernel_objects.h"
#include "kernel_test_util.h"
#include "shared_names.h"
#include "thread_services.h"

using namespace std::chrono_literals;
using kernel_test::unique_name;
using platform::Handle;
using platform::ObjectKind;

namespace {

// Far beyond any set-up, reached only by a stuck test.
constexpr auto kStuck = 60s;
constexpr std::uint32_t kGiveUpMs = 200;
constexpr std::size_t kMappingSize = 4096;

struct KindCase {
    const char* label;
    ObjectKind kind;
    std::function<Handle(const std::string& name, bool* created)> open;
};

const KindCase kKindCases[] = {
    {"event", ObjectKind::event, [](const std::string& n, bool* c) { return platform::create_event(n, c); }},
    {"mutex", ObjectKind::mutex, [](const std::string& n, bool* c) { return platform::create_mutex(n, c); }},
    {"mapping", ObjectKind::memory,
     [](const std::string& n, bool* c) { return platform::create_mapping(n, kMappingSize, c); }},
};

// Gives every gate wait up once it has lasted the limit, and tells how it
// was asked. Cleared at the end so other tests wait as by default.
class GivingUpPatience {
public:
    explicit GivingUpPatience(std::uint32_t limit_ms) {
        platform::set_gate_patience([this, limit_ms](std::uint32_t waited_ms) {
            asks_.fetch_add(1);
            std::uint32_t seen = longest_.load();
            while (seen < waited_ms && !longest_.compare_exchange_weak(seen, waited_ms)) {
            }
            return waited_ms < limit_ms;
        });
    }
    ~GivingUpPatience() { platform::set_gate_patience({}); }
    GivingUpPatience(const GivingUpPatience&) = delete;
    GivingUpPatience& operator=(const GivingUpPatience&) = delete;

    std::uint32_t asks() const { return asks_.load(); }
    std::uint32_t longest_wait_ms() const { return longest_.load(); }

private:
    std::atomic<std::uint32_t> asks_{0};
    std::atomic<std::uint32_t> longest_{0};
};

// The peer with the object's gate, stopped; killed if the test ends first.
class StoppedGateHolder {
public:
    StoppedGateHolder(ObjectKind kind, const std::string& name)
        : pid_(kernel_test::spawn_peer({"stop-in-gate", std::string(1, static_cast<char>(kind)), name})) {}
    ~StoppedGateHolder() {
        if (pid_ > 0) kernel_test::kill_and_reap(pid_);
    }
    StoppedGateHolder(const StoppedGateHolder&) = delete;
    StoppedGateHolder& operator=(const StoppedGateHolder&) = delete;

    bool stopped() const { return pid_ > 0 && kernel_test::wait_stopped(pid_, kStuck); }

    // Continues it; its exit code (0 once it let go of the gate).
    int go_on() {
        ::kill(pid_, SIGCONT);
        const int code = kernel_test::wait_exit(pid_, kStuck);
        pid_ = -1;
        return code;
    }

private:
    pid_t pid_;
};

long long file_size(ObjectKind kind, const std::string& name) {
    struct stat st {};
    return ::stat(platform::shared_object_path(kind, name).c_str(), &st) == 0 ? st.st_size : -1;
}

class SharedObjectGateTest : public kernel_test::NoLeftoversTest {};

TEST_F(SharedObjectGateTest, AnOpenGivesUpOnAStoppedHolderAndMakesNothing) {
    for (const KindCase& c : kKindCases) {
        SCOPED_TRACE(c.label);
        const std::string n = unique_name("gate-open");
        StoppedGateHolder holder(c.kind, n);
        ASSERT_TRUE(holder.stopped());
        ASSERT_EQ(file_size(c.kind, n), 0);
        GivingUpPatience patience(kGiveUpMs);

        Handle h = nullptr;
        int error = 0;
        kernel_test::must_finish_within(
            [&] {
                h = c.open(n, nullptr);
                error = platform::last_error();
            },
            kStuck);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(error, ETIMEDOUT);
        EXPECT_GE(patience.asks(), 1u);
        EXPECT_GE(patience.longest_wait_ms(), kGiveUpMs);
        // Neither sized nor held: the holder's file is as it made it.
        EXPECT_EQ(file_size(c.kind, n), 0);
        EXPECT_FALSE(platform::object_is_held(c.kind, n));

        ASSERT_EQ(holder.go_on(), 0);
        // A free gate is taken at the first try, without asking.
        const std::uint32_t asked = patience.asks();
        bool created = false;
        h = c.open(n, &created);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(created) << "a file nobody holds is made new";
        Handle second = c.open(n, &created);
        ASSERT_NE(second, nullptr);
        EXPECT_FALSE(created);
        EXPECT_TRUE(platform::close_handle(second));
        EXPECT_TRUE(platform::close_handle(h));
        EXPECT_EQ(patience.asks(), asked);
        EXPECT_TRUE(kernel_test::leftovers(n).empty()) << "the last closer removes it";
    }
}

TEST_F(SharedObjectGateTest, ACloseLetsGoOfAStoppedHoldersObjectAndLeavesItToARemover) {
    platform::remember_objects_left_to_others();
    platform::remove_objects_left_to_others(0);  // what earlier tests left
    for (const KindCase& c : kKindCases) {
        SCOPED_TRACE(c.label);
        const std::string n = unique_name("gate-close");
        Handle h = c.open(n, nullptr);
        ASSERT_NE(h, nullptr);
        StoppedGateHolder holder(c.kind, n);
        ASSERT_TRUE(holder.stopped());
        GivingUpPatience patience(kGiveUpMs);

        bool closed = false, removed = true;
        kernel_test::must_finish_within([&] { closed = platform::close_handle(h); }, kStuck);
        EXPECT_TRUE(closed);
        EXPECT_GE(patience.asks(), 1u);
        EXPECT_GE(patience.longest_wait_ms(), kGiveUpMs);
        EXPECT_EQ(kernel_test::leftovers(n).size(), 1u);
        EXPECT_FALSE(platform::object_is_held(c.kind, n)) << "the close kept its hold";
        kernel_test::must_finish_within([&] { removed = platform::remove_unheld_object(c.kind, n); }, kStuck);
        EXPECT_FALSE(removed);
        EXPECT_EQ(kernel_test::leftovers(n).size(), 1u);

        ASSERT_EQ(holder.go_on(), 0);
        EXPECT_EQ(platform::remove_objects_left_to_others(10000), 1u);
        EXPECT_TRUE(kernel_test::leftovers(n).empty());
    }
}

// The worker keeps its blocking wait: without a patience (or with one
// cleared) an open sleeps in the lock until the holder goes on.
TEST_F(SharedObjectGateTest, WithoutAPatienceAnOpenWaitsInTheLockUntilTheHolderGoesOn) {
    platform::set_gate_patience([](std::uint32_t) { return false; });
    platform::set_gate_patience({});
    const std::string n = unique_name("gate-wait");
    StoppedGateHolder holder(ObjectKind::event, n);
    ASSERT_TRUE(holder.stopped());

    kernel_test::must_finish_within(
        [&] {
            std::atomic<pid_t> tid{0};
            std::atomic<bool> returned{false};
            Handle h = nullptr;
            std::thread opener([&] {
                tid.store(static_cast<pid_t>(platform::current_thread_id()));
                h = platform::create_event(n);
                returned.store(true);
            });
            EXPECT_TRUE(kernel_test::wait_until([&] { return tid.load() != 0; }, kStuck));
            EXPECT_TRUE(kernel_test::wait_until_in_lock_wait(tid.load(), kStuck));
            EXPECT_FALSE(returned.load());
            EXPECT_EQ(holder.go_on(), 0);
            opener.join();
            EXPECT_NE(h, nullptr);
            platform::close_handle(h);
        },
        2 * kStuck);
    EXPECT_TRUE(kernel_test::leftovers(n).empty());
}

}  // namespace
