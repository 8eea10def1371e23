#include "encode_job.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel_client.h"
#include "child_process.h"
#include "connect_text.h"
#include "fifo_stream.h"
#include "file_identity.h"
#include "job_protocol.h"
#include "output_file.h"
#include "picture_source.h"
#include "process_list.h"
#include "shared_names.h"
#include "thread_services.h"
#include "wakeable_input.h"
#include "worker_process.h"

namespace vctl {

namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
}

constexpr std::uint32_t kStopTimeoutMs = 10000;
// The worker's own pause before it makes its channel and ready event.
constexpr std::uint32_t kWorkerStartupPauseMs = 1000;
// The least ready wait: the pause, and time for the worker's start on a busy
// machine, so that a small --timeout is no time-out of every job.
constexpr std::uint32_t kLeastReadyTimeoutMs = 5000;
// How long what is left of a started worker's process group (all of it, when
// it never got ready or did not stop when told) has to end on SIGTERM before
// it is killed.
constexpr std::uint32_t kGroupEndGraceMs = 2000;
constexpr std::uint32_t kControlTimeoutMs = 2000;
constexpr std::uint32_t kTakeStepMs = 100;
// A wait bounded by its own condition rather than by a time.
constexpr std::uint32_t kNoTimeLimit = UINT32_MAX;
// Module streams hold a few pictures, so that neither side waits for the
// other at every block.
constexpr std::uint64_t kPicturesPerStream = 8;
constexpr std::uint64_t kStreamSlack = 64u << 10;
constexpr std::uint64_t kMinModuleStream = 4u << 20;
constexpr std::uint64_t kMaxModuleStream = 1u << 30;
constexpr std::uint64_t kMaxBlocksPerStream = 4;
// The worker's own defaults: wait mode 1, 200 ms and 1000 ms module waits.
constexpr mobile::config_payload kJobConfig{1, 200, 1000};
// OUTPUT for standard output.
constexpr const char* kStandardOutput = "-";
// Module stream blocks and requests travel with tag 0.
constexpr std::int32_t kBlockTag = 0;

class progress_meter {
public:
    explicit progress_meter(bool on) : on_(on), tty_(isatty(2) != 0), start_(clock::now()), last_(start_) {}

    // The rate counts from here.
    void start() { start_ = last_ = clock::now(); }

    void update(std::uint64_t pictures, bool final) {
        if (!on_)
            return;
        if (!final && seconds_since(last_) < 1.0)
            return;
        last_ = clock::now();
        const double secs = seconds_since(start_);
        const double rate = secs > 0 ? static_cast<double>(pictures) / secs : 0.0;
        std::fprintf(stderr, "%svellcore-ctl: %llu pictures done, %.1f pictures/s%s", tty_ ? "\r" : "",
                     static_cast<unsigned long long>(pictures), rate, (final || !tty_) ? "\n" : "");
        line_open_ = tty_ && !final;
        std::fflush(stderr);
    }

    // A line of its own on standard error, after an unfinished progress line.
    void notice(const std::string& text) {
        std::fprintf(stderr, "%svellcore-ctl: %s\n", line_open_ ? "\n" : "", text.c_str());
        line_open_ = false;
        std::fflush(stderr);
    }

private:
    bool on_;
    bool tty_;
    bool line_open_ = false;
    clock::time_point start_;
    clock::time_point last_;
};

std::uint32_t module_stream_size(std::uint64_t picture_block) {
    std::uint64_t size = picture_block * kPicturesPerStream + kStreamSlack;
    if (size < kMinModuleStream)
        size = kMinModuleStream;
    return static_cast<std::uint32_t>(size > kMaxModuleStream ? kMaxModuleStream : size);
}

// A part of a module stream's name that no other job on the channel uses,
// known before the worker has given the module a handle: our pid, a count of
// this process's jobs, and the time, for a pid that an earlier controller had.
// At most kLongestStreamToken characters: two 32-bit decimals and 8 hex digits.
constexpr std::size_t kLongestStreamToken = 10 + 1 + 10 + 1 + 8;
constexpr std::string_view kInputStreamInfix = "-in";
constexpr std::string_view kOutputStreamInfix = "-out";

std::string module_stream_token() {
    static std::atomic<std::uint32_t> jobs{0};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    char text[64];
    std::snprintf(text, sizeof text, "%u-%u-%x", own_process_id(), jobs.fetch_add(1),
                  static_cast<unsigned>(micros & 0xffffffffu));
    return text;
}

// The file of a stream's control block, as /proc/PID/maps names it.
std::string control_block_path(const vazodirud::FifoStream& stream) {
    return std::string(platform::kSharedObjectDirectory) +
           platform::map_shared_name(platform::ObjectKind::memory, stream.SharedDataName());
}

bool maps_file(std::uint32_t pid, const std::string& path) {
    std::vector<platform::mapped_file> files;
    return platform::read_mapped_files(pid, files) &&
           std::any_of(files.begin(), files.end(), [&](const platform::mapped_file& f) { return f.path == path; });
}

std::string count_of(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

class encode_job {
public:
    encode_job(picture_source& source, const std::string& output_path, const job_options& options,
               job_result& result)
        : source_(source), to_stdout_(output_path == kStandardOutput),
          output_path_(to_stdout_ ? "standard output" : output_path), options_(options), result_(result),
          spawned_(!options.worker_path.empty()), meter_(options.progress),
          patience_(std::make_shared<lock_patience>(options.stall_timeout_ms, options.interrupts)) {
        channel_.set_lock_patience(patience_);
    }
    ~encode_job() { join_collector(); }
    encode_job(const encode_job&) = delete;
    encode_job& operator=(const encode_job&) = delete;

    bool run();

private:
    // Set-up, in this order. The worker makes the module streams when it
    // connects them and we open them after its reply, so that at every
    // moment the worker holds them: should we die, its end removes them.
    // Each step returns false with the failure recorded; a failed set-up
    // abandons the job.
    bool check_channel_name();
    bool check_picture_size();
    bool open_channel();
    bool open_output();
    bool start_or_attach();
    bool wait_until_ready();
    bool configure();
    bool create_module();
    void name_module_streams();
    bool open_module_streams();
    bool open_encoder();
    bool keep_stream_headers(const reply_message& reply);
    bool connect_module();
    // For a connect refused for want of room: the room against the module
    // streams' size, in words between parentheses; otherwise empty.
    std::string streams_shortfall(const reply_message& reply) const;
    bool start_module();
    // The job proper.
    void feed();
    bool drain();
    bool finish();
    bool stop_worker(bool quietly);
    bool abandon();
    // A failed job that wrote no access unit leaves no output file of its
    // own making behind. Returns succeeded.
    bool settle_output(bool succeeded);
    void collect_output();
    // The worker is gone, seen by the collector.
    void take_what_the_worker_left();
    // Before the first access unit (first_unit null: a job that gave none):
    // empties an existing output file and writes the stream headers unless
    // that unit carries them. False, with the failure recorded, when the
    // output cannot be written.
    bool begin_output(const unsigned char* first_unit, std::uint32_t size);
    // Writes to the output. A reader of a pipe or socket that stops reading
    // holds the write only until the job is abandoned (or interrupted
    // twice): then it gives up, which ends the writes but is not reported
    // as a failure to write.
    bool write_output(const unsigned char* data, std::size_t size);
    void join_collector();
    bool created_output() const { return made_output_.made.known; }

    // What the waits test.
    unsigned interrupts() const { return options_.interrupts != nullptr ? options_.interrupts->load() : 0; }
    bool worker_alive() { return spawned_ ? worker_.running() : worker_present(); }
    // The worker, seen through the holds on the streams it keeps: for an
    // attached one the only sign, for a started one the first.
    bool worker_present() const;
    bool keep_waiting();
    bool keep_feeding();
    // The worker owes us room or a unit and has given no unit for the
    // time-out, counted from since_ms at the earliest.
    bool worker_stalled(std::uint64_t since_ms) const;
    // The first failure that abandons the job; false, for chaining.
    bool fail(const std::string& text);
    // A failure on our side after which the job still drains.
    void fall_short(const std::string& text);
    std::string wait_failure(const std::string& what, const std::string& error);
    // Why a wait for a stream's mutex was given up: who held it, and that
    // it is stopped when it is.
    std::string lock_failure() const;
    // " (the worker, pid N, is stopped)" while a started worker is stopped
    // or traced; empty otherwise.
    std::string stopped_note() const;
    // Whether process pid maps the channel's control stream, as the worker
    // serving it does.
    bool serves_channel(std::uint32_t pid) const;
    // The process beside us that holds the module's streams (before they
    // exist, a started worker's channel): the worker, even behind a
    // wrapper; 0 when none is seen.
    std::uint32_t worker_seen() const;
    std::string worker_gone() const;
    bool request(std::uint32_t type, std::int32_t module_type, std::uint32_t sub_type, const void* payload,
                 std::size_t length, const char* what, reply_message& reply);
    // Its two halves.
    bool send_request(std::uint32_t type, std::int32_t module_type, std::uint32_t sub_type, const void* payload,
                      std::size_t length, const char* what, std::uint32_t& tag);
    bool take_request_reply(std::uint32_t tag, const char* what, reply_message& reply);

    picture_source& source_;
    const bool to_stdout_;
    // The file's path; for standard output, its name in messages.
    const std::string output_path_;
    const job_options& options_;
    job_result& result_;
    const bool spawned_;
    progress_meter meter_;
    // Shared by every stream of the job, the channel's and the module's.
    const std::shared_ptr<lock_patience> patience_;
    clock::time_point started_at_ = clock::now();
    clock::time_point feeding_from_ = started_at_;

    std::int32_t block_bytes_ = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out_{nullptr, &std::fclose};
    // Whether and where the job made the output file (it was not there
    // before).
    platform::output_file_facts made_output_;
    // The header units of the open's reply, written before the first access
    // unit unless it carries them; and whether that has been done.
    std::vector<unsigned char> stream_headers_;
    bool output_begun_ = false;
    // The output is a pipe, FIFO or socket, whose reader may stop reading.
    bool output_to_reader_ = false;
    channel_client channel_;
    bool channel_open_ = false;
    std::uint32_t stream_size_ = 0;
    std::string input_name_;
    std::string output_name_;
    std::shared_ptr<vazodirud::FifoStream> input_;
    std::shared_ptr<vazodirud::FifoStream> output_;
    // Destroyed before the streams it shares with us (a worker still running
    // then is killed and reaped first), so that they are removed.
    worker_process worker_;
    // Its ready event came: it reads the control stream.
    bool worker_ready_ = false;
    std::uint32_t handle_ = 0;
    std::uint64_t fed_ = 0;
    bool interrupt_noticed_ = false;

    // Shared with the collecting thread.
    std::thread collector_;
    std::atomic<bool> abandoning_{false};
    std::atomic<bool> collector_done_{false};
    // The job ended the module's input; the collector woke the input's read.
    std::atomic<bool> input_ended_{false};
    std::atomic<bool> input_woken_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> write_failed_{false};
    std::atomic<std::uint64_t> units_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> last_output_ms_{0};
    // The collector is inside a write of ours, which may wait on whoever
    // reads the output: no time the worker is blamed for.
    std::atomic<bool> writing_{false};
    // When the last access unit so far came in; read once the collector
    // has been joined.
    clock::time_point last_unit_at_{};
    std::mutex error_mutex_;
    std::string fatal_;                    // guarded by error_mutex_; the first one wins
    std::vector<std::string> shortfalls_; // guarded by error_mutex_
};

bool encode_job::run() {
    const bool set_up = check_channel_name() && check_picture_size() && open_output() && open_channel() &&
                        start_or_attach() && wait_until_ready() && configure() && create_module() &&
                        open_encoder() && connect_module() && start_module();
    if (!set_up)
        return settle_output(abandon());
    feed();
    if (failed_.load() || !drain())
        return settle_output(abandon());
    return settle_output(finish());
}

// ---- set-up -------------------------------------------------------------------------

bool encode_job::check_channel_name() {
    std::string error;
    return check_channel_name_fits(options_.channel, error) || fail(error);
}

bool encode_job::check_picture_size() {
    const std::uint64_t block =
        picture_bytes(source_.width(), source_.height(), options_.sixteen_bit_input) + vellcore::picture_header_size;
    if (block > kMaxModuleStream / kMaxBlocksPerStream)
        return fail("pictures of " + std::to_string(source_.width()) + "x" + std::to_string(source_.height()) +
                    " are too large for a module stream");
    block_bytes_ = static_cast<std::int32_t>(block);
    return true;
}

bool encode_job::open_output() {
    // Asked before anything is opened for writing: the input must survive.
    const platform::file_identity output =
        to_stdout_ ? platform::identify_stream(stdout) : platform::identify_path(output_path_);
    if (source_.input_file().regular && source_.input_file().same_file_as(output))
        return fail("will not write " + output_path_ + ": it is the input file");
    if (to_stdout_) {
        // Flushed at the end like a file, but never closed: it is not ours.
        out_ = {stdout, [](std::FILE* f) { return std::fflush(f); }};
        output_to_reader_ = platform::leads_to_reader(out_.get());
        return true;
    }
    // Made anew when it can be, so that a failed job knows whether the file
    // is its own to remove. One that is there is opened as it is, which
    // tells now that it cannot be written, and emptied only once the first
    // access unit comes: a job that fails before leaves it untouched. Before
    // the channel is claimed: a controller killed while a FIFO waits for its
    // reader leaves nothing behind.
    platform::wake_signal never_raised;
    const platform::wake_signal& wake = options_.input_wake != nullptr ? *options_.input_wake : never_raised;
    out_.reset(platform::open_output_file(output_path_, wake, made_output_));
    const int error = errno;
    if (out_) {
        output_to_reader_ = platform::leads_to_reader(out_.get());
        return true;
    }
    if (error == EINTR && wake.raised())
        return fail("interrupted before the output was opened");
    return fail((made_output_.existed ? "cannot write " : "cannot create ") + output_path_ + ": " +
                std::strerror(error));
}

bool encode_job::open_channel() {
    // A worker of our own needs a channel nobody else holds; an attached
    // worker's channel tells its own stream size.
    std::string error;
    std::uint32_t size = options_.channel_size;
    const bool opened = spawned_ ? channel_.claim(options_.channel, size, error)
                                 : channel_client::served_stream_size(options_.channel, size, error) &&
                                       channel_.open(options_.channel, size, error);
    if (!opened)
        return fail(error);
    channel_open_ = true;
    return true;
}

bool encode_job::start_or_attach() {
    if (!spawned_)
        return true; // the worker serves the channel already
    channel_.prepare_for_new_worker();
    std::vector<std::string> args = {options_.worker_path, "vellcore", options_.channel,
                                     std::to_string(options_.channel_size)};
    const std::string watch = options_.watch_name.empty() ? own_program_name() : options_.watch_name;
    const std::uint32_t watch_id = options_.watch_name.empty() ? own_process_id() : options_.watch_id;
    if (!watch.empty() && watch_id != 0) {
        args.push_back(watch);
        args.push_back(std::to_string(watch_id));
    }
    platform::child_spawn_options how;
    how.stderr_path = options_.worker_stderr_path;
    // Out of our process group: a Ctrl-C at the terminal must reach only us,
    // so that the worker is still there to drain.
    how.own_process_group = true;
    // Should we die without stopping it (SIGKILL, say), the worker stops as
    // on a termination signal and removes its objects, the channel's that
    // we made too. For our own worker it is held until its termination
    // watch takes it, so that even a death of ours in its first moments
    // finds the watch; a program that starts the worker (a script, nice,
    // env) gets it unheld, else everything it started would inherit the
    // block and outlive us. The job runs on the thread that starts the
    // worker, so that thread outlives the worker.
    how.parent_death_signal = SIGTERM;
    how.hold_parent_death_signal = runs_own_worker(options_.worker_path);
    std::string error;
    if (!worker_.start(options_.worker_path, args, how, error))
        return fail(error);
    return true;
}

void encode_job::name_module_streams() {
    stream_size_ = module_stream_size(static_cast<std::uint64_t>(block_bytes_));
    const std::string token = module_stream_token();
    input_name_ = options_.channel + std::string(kInputStreamInfix) + token;
    output_name_ = options_.channel + std::string(kOutputStreamInfix) + token;
}

bool encode_job::open_module_streams() {
    input_ = std::make_shared<vazodirud::FifoStream>(input_name_, true);
    output_ = std::make_shared<vazodirud::FifoStream>(output_name_, true);
    lock_patience::apply(patience_, *input_);
    lock_patience::apply(patience_, *output_);
    vazodirud::FifoStream* opening = input_.get();
    try {
        if (!input_->OpenShared(stream_size_, vazodirud::kFifoInitialSlots) ||
            !(opening = output_.get())->OpenShared(stream_size_, vazodirud::kFifoInitialSlots))
            return fail("cannot open the module streams " + input_name_ + " and " + output_name_ + " (" +
                        open_failure_cause(*opening) + ")");
    } catch (const std::exception& e) {
        return fail("cannot open the module streams: " + std::string(e.what()) + " (" +
                    open_failure_cause(*opening) + ")");
    }
    return true;
}

bool encode_job::wait_until_ready() {
    std::string error;
    if (channel_.wait_ready(options_.ready_timeout_ms, [this] { return keep_waiting(); }, error)) {
        worker_ready_ = true;
        return true;
    }
    if (keep_waiting())
        return fail("the worker did not get ready within " + std::to_string(options_.ready_timeout_ms / 1000) +
                    " s (" + error + ")");
    return fail(wait_failure("waiting for the worker", error));
}

bool encode_job::configure() {
    reply_message reply;
    return request(mobile::fifo_config, 0, 0, &kJobConfig, sizeof kJobConfig, "configuration", reply);
}

bool encode_job::create_module() {
    reply_message reply;
    if (!request(mobile::fifo_create_module, x265_module_type, 0, nullptr, 0, "module creation", reply))
        return false;
    handle_ = result_.module_handle = reply.header.module_handle;
    if (handle_ == 0)
        return fail("module creation: the worker made no module");
    return true;
}

bool encode_job::open_encoder() {
    open_params params;
    params.width = source_.width();
    params.height = source_.height();
    params.fps_num = source_.fps_num();
    params.fps_den = source_.fps_den();
    params.annex_b = options_.annex_b;
    params.option_text = options_.option_text;
    const std::vector<unsigned char> payload = build_open_payload(params);
    reply_message reply;
    return request(mobile::fifo_module_open, x265_module_type, open_sub_type, payload.data(), payload.size(),
                   "encoder open", reply) &&
           keep_stream_headers(reply);
}

bool encode_job::keep_stream_headers(const reply_message& reply) {
    if (reply.payload.size() < sizeof(vellcore::encode_headers_reply))
        return fail("encoder open: a header reply shorter than its head");
    vellcore::encode_headers_reply head;
    std::memcpy(&head, reply.payload.data(), sizeof head);
    const std::size_t units_at = sizeof head;
    if (head.header_bytes > reply.payload.size() - units_at)
        return fail("encoder open: a header reply whose header units run past it");
    const auto units = reply.payload.begin() + static_cast<std::ptrdiff_t>(units_at);
    stream_headers_.assign(units, units + head.header_bytes);
    return true;
}

bool encode_job::connect_module() {
    name_module_streams();
    const std::string text = build_connect_text(input_name_, static_cast<std::int32_t>(stream_size_), output_name_,
                                                static_cast<std::int32_t>(stream_size_));
    std::uint32_t tag = 0;
    if (!send_request(mobile::fifo_module_connect, x265_module_type, 0, text.data(), text.size(), "connect", tag))
        return false;
    reply_message reply;
    std::string error;
    if (!channel_.take_call_reply(tag, options_.reply_timeout_ms, reply, error, [this] { return keep_waiting(); }))
        return fail(wait_failure("connect", error) + streams_shortfall(reply));
    return open_module_streams();
}

std::string encode_job::streams_shortfall(const reply_message& reply) const {
    // A worker we started says why on our standard error; an attached one
    // says it where the user may never look.
    if (spawned_ || reply.header.type != mobile::fifo_error)
        return {};
    const std::string words = shared_space_shortfall(reply.text(), 2 * std::uint64_t{stream_size_},
                                                     "the module's two streams");
    return words.empty() ? words : " (" + words + ")";
}

bool encode_job::start_module() {
    reply_message reply;
    return request(mobile::fifo_module_start, x265_module_type, 0, nullptr, 0, "start", reply);
}

// ---- feeding, collecting, draining ------------------------------------------------------

void encode_job::feed() {
    feeding_from_ = clock::now();
    meter_.start();
    last_output_ms_.store(platform::steady_ms());
    try {
        collector_ = std::thread(&encode_job::collect_output, this);
    } catch (const std::system_error& e) {
        fail(std::string("cannot start the thread that collects the output: ") + e.what());
        return;
    }
    const std::size_t luma = static_cast<std::size_t>(source_.width()) * static_cast<std::size_t>(source_.height());
    while ((options_.max_pictures == 0 || fed_ < options_.max_pictures) && keep_feeding()) {
        std::string error;
        // Room comes as the encoder takes pictures, which it does while it
        // gives units back: only a worker that gives nothing is stalled.
        const std::uint64_t waiting_since = platform::steady_ms();
        unsigned char* block = reserve_on(
            *input_, block_bytes_, kNoTimeLimit,
            [this, waiting_since] { return keep_feeding() && !worker_stalled(waiting_since); }, error);
        if (block == nullptr) {
            if (input_->LockGivenUp())
                break; // told below
            if (worker_stalled(waiting_since))
                fail("feeding pictures: timed out waiting for room in stream " + input_->Name() + stopped_note());
            else if (keep_feeding())
                fail("feeding pictures: " + error); // a block that never fits
            break;
        }
        write_picture_header(block, fed_, source_.fps_num(), source_.fps_den(), false);
        unsigned char* y = block + vellcore::picture_header_size;
        // The module takes the chroma planes in the order Cr, Cb.
        if (!(options_.sixteen_bit_input ? source_.read_picture_16bit(y)
                                         : source_.read_picture(y, y + luma + luma / 4, y + luma))) {
            input_->CancelReservation();
            if (input_->LockGivenUp())
                break; // told below
            // A read cut short by a termination signal, or by the end of the
            // output, is reported as what it is, below.
            if (!source_.error().empty() && interrupts() == 0 && !input_woken_.load())
                fall_short("reading the input: " + source_.error());
            break;
        }
        input_->Commit(kBlockTag);
        if (input_->LockGivenUp())
            break; // told below
        ++fed_;
        meter_.update(fed_, false);
    }
    result_.pictures_in = fed_;
    // Why the feeding stopped early, when it did; the worker's end, or a
    // lock it kept too long, abandons.
    if (input_->LockGivenUp())
        fail(wait_failure("feeding pictures", lock_given_up_words(*input_)));
    else if (!worker_alive())
        fail(worker_gone());
    else if (interrupts() > 0)
        fall_short("interrupted: the input was ended after " + count_of(fed_, "picture", "pictures"));
    else if (collector_done_.load() && !failed_.load())
        fall_short("the encode module ended before its input did");
}

// The collecting thread: every access unit into the output file, in order,
// until the module ends its output stream or the job is abandoned.
void encode_job::collect_output() {
    while (!abandoning_.load()) {
        std::uint32_t index = 0;
        bool ended = false;
        unsigned char* block = output_->TakeOrEnd(kTakeStepMs, index, kBlockTag, ended);
        // No time limit here: while the input goes on, the encoder may hold
        // what it has (lookahead) for as long as the producer pauses. The
        // drain bounds the wait once the input has ended.
        if (block == nullptr) {
            if (ended)
                break;
            if (output_->LockGivenUp()) {
                fail(lock_failure());
                break;
            }
            if (!worker_present())
                take_what_the_worker_left();
            continue;
        }
        last_output_ms_.store(platform::steady_ms());
        const std::uint32_t size = output_->BlockSize(block);
        const std::uint32_t payload =
            size >= vellcore::picture_header_size ? read_picture_header(block).payload_size : 0;
        if (size < vellcore::picture_header_size || payload > size - vellcore::picture_header_size) {
            output_->Release(index);
            fail("an output block whose length runs past its block");
            break;
        }
        // After a failed write the rest is taken and dropped, so that the
        // module can still drain and end.
        writing_.store(true);
        const unsigned char* unit = block + vellcore::picture_header_size;
        const bool written = !write_failed_.load() && (output_begun_ || begin_output(unit, payload)) &&
                             write_output(unit, payload);
        const int write_errno = errno;
        last_output_ms_.store(platform::steady_ms());
        writing_.store(false);
        output_->Release(index);
        if (written) {
            last_unit_at_ = clock::now();
            units_.fetch_add(1);
            bytes_.fetch_add(payload);
        } else if (!write_failed_.exchange(true)) {
            fall_short("cannot write " + output_path_ + ": " + std::strerror(write_errno));
        }
    }
    last_output_ms_.store(platform::steady_ms());
    collector_done_.store(true);
    // The output has ended, or the worker is gone: a read that waits on the
    // producer ends, so that the job ends now and not with its next picture.
    if (!input_ended_.load() && options_.input_wake != nullptr) {
        input_woken_.store(true);
        options_.input_wake->raise();
    }
}

void encode_job::take_what_the_worker_left() {
    // Nothing more comes: the end of the output lets the collector take the
    // units still in the stream and leave.
    output_->SetStatus(1);
}

bool encode_job::begin_output(const unsigned char* first_unit, std::uint32_t size) {
    output_begun_ = true;
    if (!created_output() && !to_stdout_ && !platform::empty_regular_file(out_.get()))
        return false;
    // The x265 command line writes the open's headers only when the encoder
    // does not repeat them in every keyframe; the first unit tells which.
    const bool carried = first_unit != nullptr && unit_carries_headers(first_unit, size, stream_headers_.data(),
                                                                       stream_headers_.size(), options_.annex_b);
    return carried || stream_headers_.empty() || write_output(stream_headers_.data(), stream_headers_.size());
}

bool encode_job::write_output(const unsigned char* data, std::size_t size) {
    // Files and terminals never wait on a reader for ever, and take the
    // faster buffered path.
    if (!output_to_reader_)
        return std::fwrite(data, 1, size, out_.get()) == size;
    const auto abandoned = [this] { return abandoning_.load() || interrupts() >= 2; };
    if (platform::write_to_reader(out_.get(), data, size, abandoned))
        return true;
    const int error = errno;
    if (error == EINTR && abandoned()) {
        // Nothing more is written. A second signal after the drain's reply
        // finds the job waiting for us, not abandoning: abandoned from here.
        write_failed_.store(true);
        if (interrupts() >= 2)
            fail("interrupted again: the job was abandoned");
    }
    errno = error;
    return false;
}

bool encode_job::drain() {
    // The end of the input makes the module flush the encoder, end its
    // output and end its thread; the wait is answered after that. From here
    // the worker owes us units: their time-out counts from now.
    last_output_ms_.store(platform::steady_ms());
    input_ended_.store(true);
    input_->SetStatus(1);
    std::uint32_t tag = 0;
    std::string error;
    if (!channel_.send_request(mobile::fifo_module_wait, x265_module_type, handle_, 0, false, nullptr, 0, tag,
                               options_.reply_timeout_ms, error))
        return fail("wait: " + error);
    // Bounded by progress rather than by a time: a slow encoder may take long
    // to flush, but not long between two units.
    const auto waiting = [this] { return keep_waiting() && !failed_.load() && !worker_stalled(0); };
    reply_message reply;
    if (!channel_.take_reply(tag, kNoTimeLimit, reply, error, waiting)) {
        if (failed_.load())
            return false;
        return fail(keep_waiting() && !patience_->given_up()
                        ? "timed out waiting for encoded output after the input ended" + stopped_note()
                        : wait_failure("wait", error));
    }
    if (reply.header.type == mobile::fifo_error)
        return fail("wait: error reply: " + reply.text());
    result_.output_ended_before_wait_reply = output_->Status() != 0;
    // The module's thread has ended, so all it wrote is in the stream; the
    // collector takes the rest and leaves.
    output_->SetStatus(1);
    join_collector();
    // To the last unit, not to the wait reply: the encoder's close, which
    // comes between the two, is no part of the encode.
    result_.encode_seconds =
        units_.load() != 0 ? std::chrono::duration<double>(last_unit_at_ - feeding_from_).count() : 0.0;
    meter_.update(fed_, true);
    return !failed_.load();
}

void encode_job::join_collector() {
    if (collector_.joinable())
        collector_.join();
    result_.units_out = units_.load();
    result_.bytes_out = bytes_.load();
}

// ---- the end ---------------------------------------------------------------------------

bool encode_job::finish() {
    if (std::fflush(out_.get()) != 0 && !write_failed_.exchange(true))
        fall_short("cannot write " + output_path_ + ": " + std::strerror(errno));
    const bool stopped = stop_worker(false);
    result_.seconds = seconds_since(started_at_);
    result_.interrupted = interrupts() > 0;
    std::lock_guard<std::mutex> lock(error_mutex_);
    std::string error;
    for (const std::string& s : shortfalls_)
        error += (error.empty() ? "" : "; ") + s;
    // Every picture fed must come back as one access unit, or as the
    // options say (a chunk, duplicates dropped): a module that dropped or
    // lost pictures does not pass as success.
    if (!write_failed_.load() && !expected_units(options_.units, fed_).holds(result_.units_out)) {
        const std::string expected = describe_expected(options_.units, fed_);
        error += (error.empty() ? "" : "; ") + count_of(result_.units_out, "access unit", "access units") +
                 " came back for " + count_of(fed_, "picture", "pictures") + " fed" +
                 (expected.empty() ? "" : " (" + expected + ")");
    } else if (!error.empty() && !write_failed_.load()) {
        if (result_.units_out != 0)
            error += "; " + output_path_ + " holds all " + count_of(fed_, "picture", "pictures") + " fed";
        else if (!created_output())
            error += "; nothing was written to " + output_path_;
        else {
            // The job fails and its own file got no unit: removed here, not
            // left to settle_output, so that the text says what became of it.
            // Named where it was made, which a symbolic link given leads to.
            out_.reset();
            const bool removed = platform::remove_made_file(made_output_);
            error += "; nothing was written and " + made_output_.made_path +
                     (removed ? " was removed" : std::string(" cannot be removed: ") + std::strerror(errno));
        }
    }
    if (!stopped)
        error += (error.empty() ? "" : "; ") + fatal_;
    else if (spawned_ && result_.worker_exit_code != 0)
        error += (error.empty() ? "" : "; ") + ("the worker ended with " + worker_.describe_end());
    // A job without pictures leaves the stream headers alone, and only when
    // it succeeds: until then an existing output stays as it was.
    if (error.empty() && !output_begun_ && !(begin_output(nullptr, 0) && std::fflush(out_.get()) == 0))
        error = interrupts() >= 2 ? "interrupted again: the job was abandoned"
                                  : "cannot write " + output_path_ + ": " + std::strerror(errno);
    result_.error = error;
    return error.empty();
}

bool encode_job::stop_worker(bool quietly) {
    if (!channel_open_ || (spawned_ ? !worker_.started() : !options_.stop_worker))
        return true;
    std::string error;
    if (!spawned_)
        return channel_.send_control(mobile::fifo_stop, kControlTimeoutMs, error) || fail("stop: " + error);
    // One that never got ready reads no stop: its group's SIGTERM stops it.
    bool stopped = false;
    if (worker_ready_) {
        channel_.send_control(mobile::fifo_stop, kControlTimeoutMs, error);
        stopped = worker_.wait_exit(kStopTimeoutMs);
    }
    // All of it, or whatever else of it still runs in its group (what a
    // wrapper started).
    worker_.end_group(kGroupEndGraceMs);
    // Only now, with the worker gone: the last holder of a stream removes
    // it, and a worker killed holding its module streams removes nothing.
    // The collector has left.
    input_.reset();
    output_.reset();
    result_.worker_exit_code = worker_.exit_code();
    if (!stopped && !quietly)
        fail("the worker did not stop within " + std::to_string(kStopTimeoutMs / 1000) + " s");
    return stopped;
}

bool encode_job::abandon() {
    // Ending both module streams lets a module of an attached worker finish
    // on its own, and the collector leave: at once, unless the worker is
    // gone and so nothing more comes, when it takes what is still there.
    if (interrupts() >= 2 || worker_alive())
        abandoning_.store(true);
    if (input_)
        input_->SetStatus(1);
    if (output_)
        output_->SetStatus(1);
    join_collector();
    result_.pictures_in = fed_;
    result_.interrupted = interrupts() > 0;
    result_.abandoned = true;
    const bool worker_ended = spawned_ && worker_.started() && !worker_.running();
    stop_worker(true);
    result_.seconds = seconds_since(started_at_);
    std::lock_guard<std::mutex> lock(error_mutex_);
    std::string error = fatal_;
    if (worker_ended && error != worker_gone())
        error += " (the worker ended with " + worker_.describe_end() + ")";
    if (fed_ != 0 || result_.units_out != 0)
        error += " (" + count_of(fed_, "picture", "pictures") + " fed, " +
                 count_of(result_.units_out, "access unit", "access units") + " written)";
    result_.error = error;
    return false;
}

bool encode_job::settle_output(bool succeeded) {
    if (succeeded || !created_output() || result_.units_out != 0)
        return succeeded;
    out_.reset();
    platform::remove_made_file(made_output_);
    return false;
}

// ---- conditions and failures -------------------------------------------------------------

bool encode_job::keep_waiting() {
    const unsigned n = interrupts();
    if (n > 0 && !interrupt_noticed_) {
        interrupt_noticed_ = true;
        meter_.notice("interrupted: ending the input and draining the encoder; interrupt again to abandon the job");
    }
    return n < 2 && worker_alive();
}

bool encode_job::keep_feeding() {
    return keep_waiting() && interrupts() == 0 && !failed_.load() && !write_failed_.load() &&
           !collector_done_.load();
}

bool encode_job::worker_present() const {
    // The worker holds the module's streams from its connect until it has
    // answered the wait, and the channel's for its whole life; other
    // controllers may hold the channel too, so before the module's streams
    // exist a worker that is gone may go unseen.
    if (input_ && output_)
        return input_->HeldByOthers() || output_->HeldByOthers();
    return channel_.held_by_others();
}

std::string encode_job::worker_gone() const {
    if (spawned_)
        return "the worker ended unexpectedly (" + worker_.describe_end() + ")";
    // A worker that ends as told (a stop, an abort, a termination signal)
    // closes the module's streams, which clears their size; a killed one
    // leaves it.
    const bool stopped = input_ && output_ && (input_->BufferSize() == 0 || output_->BufferSize() == 0);
    return "the worker serving channel " + options_.channel + (stopped ? " was stopped" : " is gone");
}

bool encode_job::worker_stalled(std::uint64_t since_ms) const {
    if (writing_.load())
        return false;
    const std::uint64_t last = std::max(since_ms, last_output_ms_.load());
    const std::uint64_t now = platform::steady_ms();
    return now > last && now - last > options_.stall_timeout_ms;
}

bool encode_job::fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!failed_.exchange(true))
        fatal_ = text;
    return false;
}

void encode_job::fall_short(const std::string& text) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    shortfalls_.push_back(text);
}

std::string encode_job::wait_failure(const std::string& what, const std::string& error) {
    if (interrupts() >= 2)
        return "interrupted again: the job was abandoned";
    if (!worker_alive())
        return worker_gone();
    if (patience_->given_up())
        return lock_failure();
    return what + ": " + error + stopped_note();
}

std::string encode_job::lock_failure() const {
    const lock_patience::holder h = patience_->first_holder();
    if (h.interrupted)
        return "interrupted again: the job was abandoned";
    const std::string lock = "the lock of stream " + h.stream;
    const std::string held_for = std::to_string((h.waited_ms + 500) / 1000) + " s";
    if (h.pid == 0)
        return "gave up waiting for " + lock + " after " + held_for;
    // The worker maps the channel's control stream. An attached one's
    // channel streams may be held by other controllers too, which map it as
    // well; its module streams by it and us alone.
    const bool module_stream = h.stream == input_name_ || h.stream == output_name_;
    const std::string pid = "pid " + std::to_string(h.pid);
    std::string who = "process " + std::to_string(h.pid);
    if (h.pid != own_process_id() && (spawned_ || module_stream) && serves_channel(h.pid))
        who = spawned_ ? "the worker (" + pid + ")" : "the worker serving channel " + options_.channel + " (" + pid + ")";
    if (h.stopped)
        return who + " was stopped while it held " + lock;
    if (h.traced)
        return who + " was stopped by a tracer while it held " + lock;
    return who + " held " + lock + " for " + held_for;
}

bool encode_job::serves_channel(std::uint32_t pid) const {
    return channel_open_ && maps_file(pid, control_block_path(channel_.controls()));
}

std::uint32_t encode_job::worker_seen() const {
    // Only the worker and we hold the module's streams, and a started
    // worker's channel.
    std::string path;
    if (input_)
        path = control_block_path(*input_);
    else if (spawned_ && channel_open_)
        path = control_block_path(channel_.controls());
    std::vector<std::uint32_t> ids;
    if (path.empty() || !platform::list_process_ids(ids))
        return 0;
    for (const std::uint32_t pid : ids)
        if (pid != own_process_id() && maps_file(pid, path))
            return pid;
    return 0;
}

std::string encode_job::stopped_note() const {
    const std::uint32_t pid = worker_seen();
    if (pid == 0)
        return {};
    const std::string who = spawned_ ? "the worker" : "the worker serving channel " + options_.channel;
    switch (platform::read_stop_state(pid)) {
    case platform::stop_state::stopped:
        return " (" + who + ", pid " + std::to_string(pid) + ", is stopped)";
    case platform::stop_state::traced:
        return " (" + who + ", pid " + std::to_string(pid) + ", is stopped by a tracer)";
    default:
        return {};
    }
}

bool encode_job::request(std::uint32_t type, std::int32_t module_type, std::uint32_t sub_type, const void* payload,
                         std::size_t length, const char* what, reply_message& reply) {
    std::uint32_t tag = 0;
    return send_request(type, module_type, sub_type, payload, length, what, tag) &&
           take_request_reply(tag, what, reply);
}

bool encode_job::send_request(std::uint32_t type, std::int32_t module_type, std::uint32_t sub_type,
                              const void* payload, std::size_t length, const char* what, std::uint32_t& tag) {
    std::string error;
    if (channel_.send_request(type, module_type, handle_, sub_type, true, payload, length, tag,
                              options_.reply_timeout_ms, error))
        return true;
    return fail(wait_failure(what, error));
}

bool encode_job::take_request_reply(std::uint32_t tag, const char* what, reply_message& reply) {
    std::string error;
    if (channel_.take_call_reply(tag, options_.reply_timeout_ms, reply, error, [this] { return keep_waiting(); }))
        return true;
    return fail(wait_failure(what, error));
}

} // namespace

bool check_channel_name_fits(const std::string& channel, std::string& error) {
    if (channel.empty()) {
        error = "the channel name must not be empty";
        return false;
    }
    // The connect text carries the module streams' names as runs of
    // characters without white space, and at most connect_name_max long.
    if (channel.find_first_of(" \t\n\v\f\r") != std::string::npos) {
        error = "channel name '" + channel + "' holds a blank or other white space, which the worker cannot read";
        return false;
    }
    const std::size_t longest = vellcore::connect_name_max - kOutputStreamInfix.size() - kLongestStreamToken;
    if (channel.size() > longest) {
        error = "channel name of " + std::to_string(channel.size()) + " characters is too long: at most " +
                std::to_string(longest);
        return false;
    }
    return true;
}

bool runs_own_worker(const std::string& path) {
    const platform::file_identity program = platform::identify_path(platform::program_path(path));
    return program.same_file_as(platform::identify_path(platform::program_path(default_worker_path())));
}

std::uint32_t ready_timeout_for(std::uint32_t timeout_ms) {
    const std::uint64_t wait = std::uint64_t{timeout_ms} + kWorkerStartupPauseMs;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wait, kLeastReadyTimeoutMs, UINT32_MAX));
}

std::string default_worker_path() {
    const std::string dir = own_program_dir();
    if (!dir.empty()) {
        for (const char* rel : {"/vellcore", "/../host/vellcore"})
            if (platform::is_executable_file(dir + rel))
                return dir + rel;
    }
    return "vellcore";
}

bool run_encode_job(picture_source& source, const std::string& output_path, const job_options& options,
                    job_result& result) {
    result = job_result{};
    encode_job job(source, output_path, options, result);
    return job.run();
}

} // namespace vctl
