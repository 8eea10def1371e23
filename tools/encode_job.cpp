#include "encode_job.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel_client.h"
#include "fifo_stream.h"
#include "job_protocol.h"
#include "picture_source.h"
#include "worker_process.h"

namespace vctl {

namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
}

constexpr std::uint32_t kStopTimeoutMs = 10000;
constexpr std::uint32_t kTakeStepMs = 100;
constexpr std::uint64_t kMinModuleStream = 4u << 20;
constexpr std::uint64_t kMaxModuleStream = 1u << 30;

bool file_exists(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// The job's shared state between the feeding (calling) thread and the
// collecting thread.
struct job_state {
    std::atomic<bool> failed{false};
    std::atomic<bool> collector_done{false};
    std::atomic<std::uint64_t> units{0};
    std::atomic<std::uint64_t> bytes{0};
    std::mutex error_mutex;
    std::string error; // guarded by error_mutex; the first failure wins

    void fail(const std::string& text) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!failed.exchange(true))
            error = text;
    }
};

void collect_output(vazodirud::FifoStream& output, std::FILE* file, std::uint32_t stall_timeout_ms, job_state& state) {
    clock::time_point last = clock::now();
    while (!state.failed.load()) {
        std::uint32_t index = 0;
        bool ended = false;
        unsigned char* block = output.TakeOrEnd(kTakeStepMs, index, 0, ended);
        if (block == nullptr) {
            if (ended)
                break;
            if (seconds_since(last) * 1000 > stall_timeout_ms) {
                state.fail("timed out waiting for encoded output");
                break;
            }
            continue;
        }
        last = clock::now();
        const std::uint32_t size = output.BlockSize(block);
        const std::uint32_t payload = size >= picture_header_size ? get<std::uint32_t>(block + off_payload_size) : 0;
        if (size < picture_header_size || payload > size - picture_header_size) {
            output.Release(index);
            state.fail("an output block whose length runs past its block");
            break;
        }
        const bool written = std::fwrite(block + picture_header_size, 1, payload, file) == payload;
        output.Release(index);
        if (!written) {
            state.fail(std::string("cannot write the output file: ") + std::strerror(errno));
            break;
        }
        state.units.fetch_add(1);
        state.bytes.fetch_add(payload);
    }
    state.collector_done.store(true);
}

class progress_meter {
public:
    explicit progress_meter(bool on) : on_(on), tty_(isatty(2) != 0), start_(clock::now()), last_(start_) {}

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
        std::fflush(stderr);
    }

private:
    bool on_;
    bool tty_;
    clock::time_point start_;
    clock::time_point last_;
};

std::uint32_t module_stream_size(std::uint64_t picture_block) {
    std::uint64_t size = picture_block * 8 + (64u << 10);
    if (size < kMinModuleStream)
        size = kMinModuleStream;
    return static_cast<std::uint32_t>(size > kMaxModuleStream ? kMaxModuleStream : size);
}

} // namespace

std::string default_worker_path() {
    const std::string dir = own_program_dir();
    if (!dir.empty()) {
        for (const char* rel : {"/vellcore", "/../host/vellcore"})
            if (file_exists(dir + rel))
                return dir + rel;
    }
    return "vellcore";
}

bool run_encode_job(picture_source& source, const std::string& output_path, const job_options& options,
                    job_result& result) {
    result = job_result{};
    const clock::time_point start = clock::now();
    std::string error;
    const auto fail = [&](const std::string& text) {
        result.error = text;
        return false;
    };

    const std::uint64_t picture = picture_bytes(source.width(), source.height());
    const std::uint64_t block_size = picture + picture_header_size;
    if (block_size > kMaxModuleStream / 4)
        return fail("pictures of " + std::to_string(source.width()) + "x" + std::to_string(source.height()) +
                    " are too large for a module stream");

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(output_path.c_str(), "wb"), &std::fclose);
    if (!out)
        return fail("cannot create " + output_path + ": " + std::strerror(errno));

    channel_client channel;
    if (!channel.open(options.channel, options.channel_size, error))
        return fail(error);

    worker_process worker;
    const bool spawned = !options.worker_path.empty();
    const keep_waiting_fn alive = [&] { return !spawned || worker.running(); };
    const auto worker_gone = [&] { return "the worker ended unexpectedly (" + worker.describe_end() + ")"; };
    const auto stop_worker = [&](bool quietly) -> bool {
        if (!spawned && !options.stop_worker)
            return true;
        std::string e;
        const bool sent = channel.send_control(mobile::fifo_stop, 2000, e);
        if (!spawned)
            return sent;
        if (worker.wait_exit(kStopTimeoutMs)) {
            result.worker_exit_code = worker.exit_code();
            return true;
        }
        worker.kill_now(9);
        worker.wait_exit(kStopTimeoutMs);
        result.worker_exit_code = worker.exit_code();
        if (!quietly)
            result.error = "the worker did not stop within " + std::to_string(kStopTimeoutMs / 1000) + " s";
        return false;
    };
    const auto abandon = [&](const std::string& text) {
        std::string why = text;
        if (spawned && !worker.running())
            why += " (worker " + worker.describe_end() + ")";
        stop_worker(true);
        return fail(why);
    };

    if (spawned) {
        channel.prepare_for_new_worker();
        std::vector<std::string> args = {options.worker_path, "vellcore", options.channel,
                                         std::to_string(options.channel_size)};
        const std::string watch = options.watch_name.empty() ? own_program_name() : options.watch_name;
        const std::uint32_t watch_id = options.watch_name.empty() ? own_process_id() : options.watch_id;
        if (!watch.empty() && watch_id != 0) {
            args.push_back(watch);
            args.push_back(std::to_string(watch_id));
        }
        if (!worker.start(options.worker_path, args, error, "", options.worker_stderr_path))
            return fail(error);
    }
    if (!channel.wait_ready(options.ready_timeout_ms, alive, error))
        return abandon(spawned && !worker.running() ? worker_gone() : error);

    reply_message reply;
    const std::uint32_t t = options.reply_timeout_ms;
    mobile::config_payload config{1, 200, 1000};
    if (!channel.call(mobile::fifo_config, 0, 0, 0, &config, sizeof config, reply, t, error, alive))
        return abandon("configuration: " + error);
    if (!channel.call(mobile::fifo_create_module, x265_module_type, 0, 0, nullptr, 0, reply, t, error, alive))
        return abandon("module creation: " + error);
    const std::uint32_t handle = reply.header.module_handle;
    result.module_handle = handle;
    if (handle == 0)
        return abandon("module creation: the worker made no module");

    // The module's streams: we create them, the worker attaches by name.
    const std::uint32_t stream_size = module_stream_size(block_size);
    const std::string in_name = options.channel + "-in" + std::to_string(handle);
    const std::string out_name = options.channel + "-out" + std::to_string(handle);
    auto input = std::make_shared<vazodirud::FifoStream>(in_name, true);
    auto output = std::make_shared<vazodirud::FifoStream>(out_name, true);
    try {
        if (!input->OpenShared(stream_size, vazodirud::kFifoInitialSlots) ||
            !output->OpenShared(stream_size, vazodirud::kFifoInitialSlots))
            return abandon("cannot open the module streams " + in_name + " and " + out_name);
    } catch (const std::exception& e) {
        return abandon("cannot open the module streams: " + std::string(e.what()));
    }
    // What a run before ours may have left under these names.
    for (vazodirud::FifoStream* s : {input.get(), output.get()}) {
        s->Reset();
        if (s->TryReserve(1) != nullptr)
            s->CancelReservation();
    }

    const std::string connect = build_connect_text(in_name, static_cast<std::int32_t>(stream_size), out_name,
                                                   static_cast<std::int32_t>(stream_size));
    if (!channel.call(mobile::fifo_module_connect, x265_module_type, handle, 0, connect.data(), connect.size(),
                      reply, t, error, alive))
        return abandon("connect: " + error);

    open_params params;
    params.width = source.width();
    params.height = source.height();
    params.fps_num = source.fps_num();
    params.fps_den = source.fps_den();
    params.annex_b = options.annex_b;
    params.option_text = options.option_text;
    const std::vector<unsigned char> open_payload = build_open_payload(params);
    if (!channel.call(mobile::fifo_module_open, x265_module_type, handle, open_sub_type, open_payload.data(),
                      open_payload.size(), reply, t, error, alive))
        return abandon("encoder open: " + error);
    if (reply.payload.size() < open_head_size ||
        get<std::uint32_t>(reply.payload.data() + 24) > reply.payload.size() - open_head_size)
        return abandon("encoder open: a header reply that does not hold together");
    // The stream headers first: the access units repeat them only when the
    // option text leaves repeated headers on.
    const std::uint32_t header_bytes = get<std::uint32_t>(reply.payload.data() + 24);
    if (std::fwrite(reply.payload.data() + open_head_size, 1, header_bytes, out.get()) != header_bytes)
        return abandon("cannot write " + output_path);

    if (!channel.call(mobile::fifo_module_start, x265_module_type, handle, 0, nullptr, 0, reply, t, error, alive))
        return abandon("start: " + error);

    job_state state;
    const clock::time_point encode_start = clock::now();
    std::thread collector(collect_output, std::ref(*output), out.get(), options.stall_timeout_ms, std::ref(state));
    progress_meter meter(options.progress);
    const std::size_t luma = static_cast<std::size_t>(source.width()) * static_cast<std::size_t>(source.height());
    std::uint64_t k = 0;
    const keep_waiting_fn feeding = [&] { return !state.failed.load() && !state.collector_done.load() && alive(); };
    while (!state.failed.load() && (options.max_pictures == 0 || k < options.max_pictures)) {
        unsigned char* block = reserve_on(*input, static_cast<std::int32_t>(block_size), options.stall_timeout_ms,
                                          feeding, error);
        if (block == nullptr) {
            if (spawned && !worker.running())
                state.fail(worker_gone());
            else if (state.collector_done.load() && !state.failed.load())
                state.fail("the encode module ended before its input did");
            else
                state.fail("feeding pictures: " + error);
            break;
        }
        write_picture_header(block, k, source.fps_num(), source.fps_den(), false);
        unsigned char* y = block + picture_header_size;
        // The module takes the chroma planes in the order Cr, Cb.
        if (!source.read_picture(y, y + luma + luma / 4, y + luma)) {
            input->CancelReservation();
            if (!source.error().empty())
                state.fail("reading the input: " + source.error());
            break;
        }
        input->Commit(0);
        ++k;
        meter.update(k, false);
    }
    input->SetStatus(1);
    result.pictures_in = k;

    std::uint32_t wait_tag = 0;
    if (!state.failed.load() &&
        !channel.send_request(mobile::fifo_module_wait, x265_module_type, handle, 0, false, nullptr, 0, wait_tag, t,
                              error))
        state.fail("wait: " + error);
    if (!state.failed.load()) {
        // The collector drains the output meanwhile; the reply comes once the
        // module's thread has flushed and ended its output.
        const keep_waiting_fn waiting = [&] { return !state.failed.load() && alive(); };
        if (!channel.take_reply(wait_tag, options.stall_timeout_ms, reply, error, waiting))
            state.fail(spawned && !worker.running() ? worker_gone() : "wait: " + error);
        else if (reply.header.type == mobile::fifo_error)
            state.fail("wait: error reply: " + reply.text());
        else
            result.output_ended_before_wait_reply = output->Status() != 0;
    }
    if (state.failed.load())
        output->SetStatus(1); // ends the collector's wait
    collector.join();
    result.encode_seconds = seconds_since(encode_start);
    meter.update(k, true);
    result.units_out = state.units.load();
    result.bytes_out = state.bytes.load();
    result.seconds = seconds_since(start);
    if (state.failed.load())
        return abandon(state.error);
    if (std::fflush(out.get()) != 0)
        return abandon("cannot write " + output_path);
    if (!stop_worker(false))
        return false;
    if (spawned && result.worker_exit_code != 0)
        return fail("the worker ended with " + worker.describe_end());
    return true;
}

} // namespace vctl
