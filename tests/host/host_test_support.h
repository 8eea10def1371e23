#pragma once

// Shared pieces of the end-to-end tests: unique channel names, a worker
// started on its own channel, small synthetic clips, and running programs
// with a time limit.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel_client.h"
#include "fifo_stream.h"
#include "worker_process.h"

namespace host_test {

// A channel name no other test or run uses: pid and a counter.
std::string unique_channel(const char* what);

// Objects in /dev/shm that contain fragment (declared below).
std::vector<std::string> leftover_objects(const std::string& fragment);

// A test whose channels must leave no shared object behind: channel_for
// names each, and the tear-down looks for what is left of them.
class channel_test : public ::testing::Test {
protected:
    std::string channel_for(const char* what) {
        channels_.push_back(unique_channel(what));
        return channels_.back();
    }
    void TearDown() override {
        for (const std::string& c : channels_)
            EXPECT_EQ(leftover_objects(c), std::vector<std::string>{}) << "left behind by channel " << c;
    }

private:
    std::vector<std::string> channels_;
};

// A fresh directory under the build's temporary directory, removed by the
// destructor.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);

// Runs a program to its end within timeout_ms; its exit code, or -1 when
// it could not start or had to be killed. Output goes to the given files.
int run_program(const std::vector<std::string>& args, std::uint32_t timeout_ms, const std::string& stdout_path = "",
                const std::string& stderr_path = "");

// A worker on its own channel, with the client side opened.
struct worker_session {
    std::string channel;
    std::uint32_t stream_size = 1u << 20;
    vctl::channel_client client;
    vctl::worker_process process;
    std::string stderr_path;
    // Words before the worker's command line: a program that starts the
    // worker by exec (with limits of its own, say), so that its pid is the
    // worker's. Empty: the worker itself.
    std::vector<std::string> launcher;

    // Starts the worker with extra (watch) arguments and waits until ready.
    bool start(const std::string& name, std::string& error, const std::vector<std::string>& extra = {},
               const std::string& stderr_file = "");
    // Stops the worker and waits for it; its exit code or -1.
    int stop(std::uint32_t timeout_ms = 10000);
    // Waits for the end of a worker that was told to stop some other way;
    // its exit code, or -1 when it had to be killed.
    int wait_end(std::uint32_t timeout_ms = 10000);
    vctl::keep_waiting_fn alive();
};

// A module of a worker_session's worker on two streams made here first, so
// that the test is its live controller. Failures say why in error.
struct module_session {
    std::uint32_t handle = 0;
    std::shared_ptr<vazodirud::FifoStream> input;
    std::shared_ptr<vazodirud::FifoStream> output;
    std::int32_t stream_size = 4 << 20;
    // The streams are named after the channel and the module's handle
    // ("-in<handle>", "-out<handle>"); without it, "-in" and "-out" alone.
    bool handle_in_stream_names = true;
    // The header units of the open's reply.
    std::string headers;

    // Creates, connects and opens the module for w x h pictures with the
    // option text, and starts it when asked.
    bool prepare(worker_session& s, std::int32_t w, std::int32_t h, const std::string& opts, bool start,
                 std::string& error);
    // The steps of prepare: create takes the module's handle; connect_and_open
    // makes the streams, connects the module of that handle and opens it.
    bool create(worker_session& s, std::string& error);
    bool connect_and_open(worker_session& s, std::int32_t w, std::int32_t h, const std::string& opts,
                          std::string& error);
    bool start(worker_session& s, std::string& error);
    // Commits one picture block: the header of picture k at 25 pictures a
    // second, then the picture's bytes.
    bool feed(const void* picture, std::size_t bytes, std::uint64_t k, std::string& error);
    // Marks the input as ended.
    void end_input();
    // Takes every access unit until the module ends its output, appending
    // each unit's bytes to stream when given; the number of units, or -1
    // when none came for 20 s.
    int collect(std::string* stream = nullptr);
    // The wait request, answered once the module's thread has ended.
    bool wait(worker_session& s, std::string& error);
};

// Synthetic 8-bit 4:2:0 pictures that change from picture to picture.
void make_picture(std::int32_t w, std::int32_t h, int k, std::vector<unsigned char>& i420);
// Writes n such pictures as a Y4M file.
void write_y4m(const std::string& path, std::int32_t w, std::int32_t h, int n, std::uint32_t fps = 25);

// Names of this project's objects in /dev/shm that contain fragment.
std::vector<std::string> leftover_objects(const std::string& fragment);
// Waits up to timeout_ms until no such object is left; true when none is.
bool wait_until_no_objects(const std::string& fragment, std::uint32_t timeout_ms);

// Waits up to timeout_ms until the file holds text.
bool wait_for_text(const std::string& path, const std::string& text, std::uint32_t timeout_ms);

// Looks at done in short steps until it holds or timeout_ms have passed on
// the clock; whether it held.
bool wait_until(std::uint32_t timeout_ms, const std::function<bool()>& done);

// True while the oldest message on the stream is taken and held by its
// reader, not yet released: a worker in the middle of a request, say.
bool reader_holds_a_message(vazodirud::FifoStream& stream);
// True while the stream holds a committed message that its reader has not
// taken: a control message that a stopped worker never read, say.
bool holds_an_unread_message(vazodirud::FifoStream& stream);

// Threads and resident memory of a process, from /proc/PID/status; -1 for
// what cannot be read.
struct process_usage {
    long threads = -1;
    long rss_kb = -1;
};
process_usage usage_of(int pid);

// The pictures that ffprobe decodes from an .hevc file; -1 when it cannot.
int count_decoded_frames(const std::string& hevc_path, const std::string& scratch_dir);

} // namespace host_test
