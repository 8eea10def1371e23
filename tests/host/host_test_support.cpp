/*
 * Helpers for end-to-end tests that drive a worker process over a named channel and shared-memory
 * streams. worker_session opens the client side of a channel, starts the worker with that channel
 * and the stream size on its command line, and waits until it reports ready. module_session then
 * uses that session's client to create, connect, open and start one module. It pushes pictures
 * into the module's input stream and drains access units from its output stream. The remaining
 * helpers make synthetic clips, poll for conditions, inspect shared objects and stream rings, and
 * read process usage from /proc.
 */
#include "host_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "fifo_message.h"
#include "job_protocol.h"
#include "shared_names.h"
#include "sys_mem.h"

namespace host_test {

// The pid keeps concurrent test runs apart, and the static atomic counter keeps calls within one
// process apart; in pid 4242, unique_channel("x") gives "vtx4242n0", then "vtx4242n1".
std::string unique_channel(const char* what) {
    static std::atomic<int> counter{0};
    return std::string("vt") + what + std::to_string(getpid()) + "n" + std::to_string(counter.fetch_add(1));
}

temp_dir::temp_dir() {
    // Uses the same pid-plus-counter scheme, so directories made by other test processes or by
    // earlier temp_dirs in this one never collide.
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("vellcore-host-test-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1))))
                .string();
    std::filesystem::create_directories(path_);
}

temp_dir::~temp_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened yields an empty string, so wait_for_text can poll a file that
    // does not exist yet.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int run_program(const std::vector<std::string>& args, std::uint32_t timeout_ms, const std::string& stdout_path,
                const std::string& stderr_path) {
    vctl::worker_process p;
    std::string error;
    // args[0] is both the program path and its argv[0], so args must not be empty.
    if (!p.start(args[0], args, error, stdout_path, stderr_path))
        return -1;
    if (!p.wait_exit(timeout_ms)) {
        // On timeout the process is killed with signal 9 and given up to 5 s to be collected; the
        // result is -1 either way.
        p.kill_now(9);
        p.wait_exit(5000);
        return -1;
    }
    return p.exit_code();
}

bool worker_session::start(const std::string& name, std::string& error, const std::vector<std::string>& extra,
                           const std::string& stderr_file) {
    channel = name;
    stderr_path = stderr_file;
    // The client side is opened and prepared before the process starts.
    if (!client.open(channel, stream_size, error))
        return false;
    client.prepare_for_new_worker();
    std::vector<std::string> args = launcher;
    // The command line is the launcher words, then the worker path, "vellcore", the channel and
    // the size. For example, launcher {limited_run, --nproc, 64, --} with a 1 MiB stream gives
    // "limited_run --nproc 64 -- VELLCORE_PATH vellcore <channel> 1048576".
    args.insert(args.end(), {VELLCORE_PATH, "vellcore", channel, std::to_string(stream_size)});
    args.insert(args.end(), extra.begin(), extra.end());
    if (!process.start(args[0], args, error, "", stderr_file))
        return false;
    // Waits up to 15 s; alive() lets the wait end early once the process has exited.
    return client.wait_ready(15000, alive(), error);
}

int worker_session::stop(std::uint32_t timeout_ms) {
    std::string error;
    // The stop message goes only to a running process; in both cases wait_end supplies the exit
    // code or -1.
    if (process.running())
        client.send_control(mobile::fifo_stop, 2000, error);
    return wait_end(timeout_ms);
}

int worker_session::wait_end(std::uint32_t timeout_ms) {
    if (!process.wait_exit(timeout_ms)) {
        process.kill_now(9);
        process.wait_exit(5000);
        return -1;
    }
    return process.exit_code();
}

vctl::keep_waiting_fn worker_session::alive() {
    // The lambda captures this, so the session must outlive any wait that uses it.
    return [this] { return process.running(); };
}

namespace {
// Each request's reply and each stream wait is limited to 20 s.
constexpr std::uint32_t kModuleReplyMs = 20000;
constexpr std::uint32_t kModuleStreamMs = 20000;
} // namespace

bool module_session::prepare(worker_session& s, std::int32_t w, std::int32_t h, const std::string& opts, bool start_it,
                             std::string& error) {
    // Short-circuit order: each step runs only if the one before succeeded, and start runs only
    // when start_it is set.
    return create(s, error) && connect_and_open(s, w, h, opts, error) && (!start_it || start(s, error));
}

bool module_session::create(worker_session& s, std::string& error) {
    vctl::reply_message reply;
    if (!s.client.call(mobile::fifo_create_module, vctl::x265_module_type, 0, 0, nullptr, 0, reply, kModuleReplyMs,
                       error, s.alive()))
        return false;
    // The handle in the reply header addresses the module in every later call.
    handle = reply.header.module_handle;
    return true;
}

bool module_session::connect_and_open(worker_session& s, std::int32_t w, std::int32_t h, const std::string& opts,
                                      std::string& error) {
    // For channel "vtm4242n0" and handle 3, the names are "vtm4242n0-in3" and "vtm4242n0-out3".
    // Without the handle tag, every module on the channel gets the same two names.
    const std::string tag = handle_in_stream_names ? std::to_string(handle) : "";
    const std::string in = s.channel + "-in" + tag;
    const std::string out = s.channel + "-out" + tag;
    input = std::make_shared<vazodirud::FifoStream>(in, true);
    output = std::make_shared<vazodirud::FifoStream>(out, true);
    // The streams are opened here before the connect request names them to the worker.
    if (!input->OpenShared(stream_size, vazodirud::kFifoInitialSlots) ||
        !output->OpenShared(stream_size, vazodirud::kFifoInitialSlots)) {
        error = "cannot open the module streams";
        return false;
    }
    const std::string text = vctl::build_connect_text(in, stream_size, out, stream_size);
    vctl::reply_message reply;
    if (!s.client.call(mobile::fifo_module_connect, vctl::x265_module_type, handle, 0, text.data(), text.size(), reply,
                       kModuleReplyMs, error, s.alive()))
        return false;
    vctl::open_params p;
    p.width = w;
    p.height = h;
    p.option_text = opts;
    const auto payload = vctl::build_open_payload(p);
    if (!s.client.call(mobile::fifo_module_open, vctl::x265_module_type, handle, vctl::open_sub_type, payload.data(),
                       payload.size(), reply, kModuleReplyMs, error, s.alive()))
        return false;
    // The payload starts with a fixed encode_headers_reply struct, and the header units follow it.
    // A shorter payload is rejected, and headers keeps only the bytes after the struct.
    if (reply.payload.size() < sizeof(vellcore::encode_headers_reply)) {
        error = "an open reply without its head";
        return false;
    }
    headers.assign(reply.payload.begin() + sizeof(vellcore::encode_headers_reply), reply.payload.end());
    return true;
}

bool module_session::start(worker_session& s, std::string& error) {
    vctl::reply_message reply;
    return s.client.call(mobile::fifo_module_start, vctl::x265_module_type, handle, 0, nullptr, 0, reply,
                         kModuleReplyMs, error, s.alive());
}

bool module_session::feed(const void* picture, std::size_t bytes, std::uint64_t k, std::string& error) {
    // The block must hold the picture header plus the picture. Reserve waits up to 20 s for room
    // and returns null when none comes.
    unsigned char* block =
        input->Reserve(kModuleStreamMs, static_cast<std::int32_t>(vellcore::picture_header_size + bytes));
    if (!block) {
        error = "no room for a picture";
        return false;
    }
    vctl::write_picture_header(block, k, 25, 1, false);
    std::memcpy(block + vellcore::picture_header_size, picture, bytes);
    // Nothing is visible to the reader until this commit.
    input->Commit(0);
    return true;
}

void module_session::end_input() {
    input->SetStatus(1);
}

int module_session::collect(std::string* stream) {
    int units = 0;
    for (;;) {
        std::uint32_t index = 0;
        bool ended = false;
        // A null block means either the stream ended (ended is set) or 20 s passed without a
        // block. Only the first case returns the count.
        const unsigned char* block = output->TakeOrEnd(kModuleStreamMs, index, 0, ended);
        if (!block)
            return ended ? units : -1;
        if (stream) {
            const vellcore::picture_block_header head = vctl::read_picture_header(block);
            // The unit's length comes from the block's own header, not from the slot size.
            stream->append(reinterpret_cast<const char*>(block) + vellcore::picture_header_size, head.payload_size);
        }
        // Each block is released only after its bytes are copied, which frees the slot for the
        // writer.
        output->Release(index);
        ++units;
    }
}

bool module_session::wait(worker_session& s, std::string& error) {
    vctl::reply_message reply;
    if (!s.client.call(mobile::fifo_module_wait, vctl::x265_module_type, handle, 0, nullptr, 0, reply, kModuleReplyMs,
                       error, s.alive()))
        return false;
    // A successful call is not enough; the reply must also carry the wait type.
    if (reply.header.type != mobile::fifo_module_wait) {
        error = "a wait answered with type " + std::to_string(reply.header.type);
        return false;
    }
    return true;
}

void make_picture(std::int32_t w, std::int32_t h, int k, std::vector<unsigned char>& i420) {
    // I420 layout: the luma plane is w*h, followed by U and V planes of (w/2)*(h/2) each. At 64x64
    // that is 4096 + 1024 + 1024 = 6144 bytes; luma/4 matches the chroma plane size only for even
    // w and h.
    const std::size_t luma = static_cast<std::size_t>(w) * h;
    i420.assign(luma * 3 / 2, 0);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            i420[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>(16 + ((x + 2 * y + 3 * k) % 200));
    unsigned char* u = i420.data() + luma;
    unsigned char* v = u + luma / 4;
    for (std::int32_t y = 0; y < h / 2; ++y)
        for (std::int32_t x = 0; x < w / 2; ++x) {
            // U stays within 64..159 and V within 65..160; both also shift with k.
            u[static_cast<std::size_t>(y) * (w / 2) + x] = static_cast<unsigned char>(64 + ((x + k) % 96));
            v[static_cast<std::size_t>(y) * (w / 2) + x] = static_cast<unsigned char>(160 - ((y + k) % 96));
        }
}

void write_y4m(const std::string& path, std::int32_t w, std::int32_t h, int n, std::uint32_t fps) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // C420jpeg declares the same three-plane 4:2:0 layout that make_picture fills, and each
    // picture is preceded by a FRAME line.
    std::fprintf(f, "YUV4MPEG2 W%d H%d F%u:1 Ip A1:1 C420jpeg\n", w, h, fps);
    std::vector<unsigned char> pic;
    for (int k = 0; k < n; ++k) {
        make_picture(w, h, k, pic);
        std::fputs("FRAME\n", f);
        std::fwrite(pic.data(), 1, pic.size(), f);
    }
    std::fclose(f);
}

std::vector<std::string> leftover_objects(const std::string& fragment) {
    return platform::list_shared_objects(fragment);
}

namespace {
constexpr std::uint32_t kPollStepMs = 20;
} // namespace

bool wait_until(std::uint32_t timeout_ms, const std::function<bool()>& done) {
    // The steady clock is unaffected by changes to the wall clock. done is checked at least once,
    // even with a zero timeout, and then every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
}

bool wait_until_no_objects(const std::string& fragment, std::uint32_t timeout_ms) {
    return wait_until(timeout_ms, [&] { return leftover_objects(fragment).empty(); });
}

bool wait_for_text(const std::string& path, const std::string& text, std::uint32_t timeout_ms) {
    return wait_until(timeout_ms, [&] { return read_file(path).find(text) != std::string::npos; });
}

namespace {
// The ring of a stream as its peers see it, through a mapping of its
// control block of our own.
class ring_view {
public:
    // The stream's control block is mapped a second time by its shared name. View() is null when
    // that mapping fails, which mapped() reports.
    explicit ring_view(vazodirud::FifoStream& stream)
        : mapping_(stream.SharedDataName().c_str(), static_cast<std::int32_t>(vazodirud::kSharedDataSize)),
          data_(static_cast<const vazodirud::SharedData*>(mapping_.View())) {}
    bool mapped() const { return data_ != nullptr; }
    // Acquire loads are used because peers in other processes update these fields.
    std::uint32_t read_index() const { return __atomic_load_n(&data_->header.read_index, __ATOMIC_ACQUIRE); }
    std::uint32_t slot_count() const { return __atomic_load_n(&data_->header.slot_count, __ATOMIC_ACQUIRE); }
    std::uint32_t state(std::uint32_t slot) const {
        return __atomic_load_n(&data_->slots[slot].state, __ATOMIC_ACQUIRE);
    }

private:
    vazodirud::SysMem mapping_;
    const vazodirud::SharedData* data_;
};
} // namespace

bool reader_holds_a_message(vazodirud::FifoStream& stream) {
    const ring_view ring(stream);
    if (!ring.mapped())
        return false;
    const std::uint32_t r = ring.read_index();
    // The read index is bounds-checked before it indexes slots.
    return r < vazodirud::kFifoMaxSlots && ring.state(r) == vazodirud::SlotTaken;
}

bool holds_an_unread_message(vazodirud::FifoStream& stream) {
    const ring_view ring(stream);
    if (!ring.mapped())
        return false;
    // slot_count is clamped to kFifoMaxSlots, so a count larger than the array cannot index past
    // it.
    const std::uint32_t slots = std::min(ring.slot_count(), vazodirud::kFifoMaxSlots);
    for (std::uint32_t i = 0; i < slots; ++i)
        if (ring.state(i) == vazodirud::SlotReady)
            return true;
    return false;
}

int count_decoded_frames(const std::string& hevc_path, const std::string& scratch_dir) {
    const std::string out = scratch_dir + "/frames";
    // ffprobe prints only the decoded frame count of the first video stream, and its standard
    // output goes to the scratch file.
    if (run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                     "stream=nb_read_frames", "-of", "default=nw=1:nk=1", hevc_path},
                    60000, out) != 0)
        return -1;
    const std::string text = read_file(out);
    // Output that does not start with a digit counts as failure; "120\n" gives 120.
    return text.empty() || text[0] < '0' || text[0] > '9' ? -1 : std::atoi(text.c_str());
}

process_usage usage_of(int pid) {
    process_usage u;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // "Threads:" is 8 characters and "VmRSS:" is 6. atol skips the whitespace and stops at "
        // kB", so "VmRSS:    5120 kB" gives 5120. Lines that are missing or unreadable leave -1.
        if (line.rfind("Threads:", 0) == 0)
            u.threads = std::atol(line.c_str() + 8);
        else if (line.rfind("VmRSS:", 0) == 0)
            u.rss_kb = std::atol(line.c_str() + 6);
    }
    return u;
}

} // namespace host_test
