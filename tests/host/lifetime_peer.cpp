// A controller for the worker lifetime tests, run as a process of its own so
// that a test can kill it:
//   lifetime_peer CHANNEL SIZE REPORT start|prepare
// attaches to the worker serving CHANNEL, creates a module, makes its two
// streams, connects and opens it (64x64, ultrafast) and, with "start",
// starts it; then writes the module's handle to REPORT and waits (up to
// 60 s) to be killed, holding the channel and the streams, feeding nothing.
// Exit codes: 0 after the wait, 2 bad arguments, 3 a failed step (its
// message on standard error).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "channel_client.h"
#include "fifo_message.h"
#include "fifo_stream.h"
#include "job_protocol.h"

namespace {

constexpr std::uint32_t kReplyMs = 20000;
constexpr std::int32_t kStreamSize = 4 << 20;
constexpr std::int32_t kModule = vctl::x265_module_type;

int failed(const std::string& what, const std::string& error) {
    std::fprintf(stderr, "lifetime_peer: %s: %s\n", what.c_str(), error.c_str());
    return 3;
}

// Written under a temporary name and renamed, so a reader sees all or none.
bool write_report(const std::string& path, std::uint32_t handle) {
    const std::string temp = path + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (!f)
        return false;
    const bool written = std::fprintf(f, "%u\n", handle) > 0;
    return std::fclose(f) == 0 && written && std::rename(temp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    const std::string channel = argv[1];
    const auto size = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const std::string report = argv[3];
    const std::string mode = argv[4];
    if (mode != "start" && mode != "prepare")
        return 2;

    vctl::channel_client client;
    std::string error;
    if (!client.open(channel, size, error))
        return failed("channel", error);
    vctl::reply_message reply;
    if (!client.call(mobile::fifo_create_module, kModule, 0, 0, nullptr, 0, reply, kReplyMs, error))
        return failed("create", error);
    const std::uint32_t handle = reply.header.module_handle;

    const std::string token = std::to_string(handle);
    const std::string in = channel + "-in" + token, out = channel + "-out" + token;
    auto input = std::make_shared<vazodirud::FifoStream>(in, true);
    auto output = std::make_shared<vazodirud::FifoStream>(out, true);
    if (!input->OpenShared(kStreamSize, vazodirud::kFifoInitialSlots) ||
        !output->OpenShared(kStreamSize, vazodirud::kFifoInitialSlots))
        return failed("module streams", "cannot open");
    const std::string text = vctl::build_connect_text(in, kStreamSize, out, kStreamSize);
    if (!client.call(mobile::fifo_module_connect, kModule, handle, 0, text.data(), text.size(), reply, kReplyMs,
                     error))
        return failed("connect", error);
    vctl::open_params p;
    p.width = p.height = 64;
    p.option_text = "--preset ultrafast";
    const auto payload = vctl::build_open_payload(p);
    if (!client.call(mobile::fifo_module_open, kModule, handle, vctl::open_sub_type, payload.data(), payload.size(),
                     reply, kReplyMs, error))
        return failed("open", error);
    if (mode == "start" &&
        !client.call(mobile::fifo_module_start, kModule, handle, 0, nullptr, 0, reply, kReplyMs, error))
        return failed("start", error);
    if (!write_report(report, handle))
        return failed("report", report);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
