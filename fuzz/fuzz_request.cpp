// Request handling under arbitrary input. One input is a run of requests,
// each a little-endian u16 length and that many bytes (header and payload),
// handled in order by a fresh host, so create, connect and open can meet.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "connect_text.h"
#include "fifo_message.h"
#include "fifo_stream.h"
#include "vell_core.h"

namespace {

constexpr std::uint32_t kChannelSize = 1 << 16;
// Keeps the harness inside its memory limit; the host itself takes up to 1 GiB.
constexpr std::int32_t kMaxFuzzStream = 1 << 20;
constexpr std::int64_t kMaxFuzzPixels = 256 * 256;

std::uint32_t u32_at(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool too_costly(const std::vector<unsigned char>& message, bool started) {
    if (message.size() < sizeof(mobile::fifo_message_header))
        return false;
    mobile::fifo_message_header h;
    std::memcpy(&h, message.data(), sizeof h);
    const std::size_t payload = message.size() - sizeof h;
    if (h.type == mobile::fifo_module_connect) {
        try {
            auto c = vellcore::parse_connect_text(
                std::string_view(reinterpret_cast<const char*>(message.data() + sizeof h), payload));
            return c.input_size > kMaxFuzzStream || c.output_size > kMaxFuzzStream;
        } catch (...) {
            return false;
        }
    }
    if (h.type == mobile::fifo_module_open && payload >= 8) {
        const std::int64_t w = static_cast<std::int32_t>(u32_at(message.data() + sizeof h));
        const std::int64_t hh = static_cast<std::int32_t>(u32_at(message.data() + sizeof h + 4));
        return w * hh > kMaxFuzzPixels || w > 4096 || hh > 4096;
    }
    // A wait for a started module lasts until its input ends, which no one
    // here will do.
    return h.type == mobile::fifo_module_wait && started;
}

// Takes every reply committed with tag; their types, in order.
std::vector<std::uint32_t> drain_replies(VellCore& host, std::uint32_t tag) {
    auto replies = host.ReplyStream();
    std::vector<std::uint32_t> types;
    std::uint32_t index = 0;
    while (unsigned char* block = replies->TryTake(index, static_cast<std::int32_t>(tag))) {
        types.push_back(u32_at(block));
        replies->Release(index);
    }
    return types;
}

// The replies a request may get, whatever its payload_len says: config and
// wait are always answered (config with an error only for a length past the
// block); create, open, connect and start once when they want a reply, else
// only with an error; every other type never.
bool replies_as_expected(const mobile::fifo_message_header& h, const std::vector<std::uint32_t>& types) {
    switch (h.type) {
    case mobile::fifo_config:
    case mobile::fifo_module_wait:
        return types.size() == 1 && (types[0] == h.type || (h.type == mobile::fifo_config && types[0] == mobile::fifo_error));
    case mobile::fifo_create_module:
    case mobile::fifo_module_open:
    case mobile::fifo_module_connect:
    case mobile::fifo_module_start:
        if (h.want_reply == 0)
            return types.empty() || (types.size() == 1 && types[0] == mobile::fifo_error);
        return types.size() == 1 && (types[0] == h.type || types[0] == mobile::fifo_error);
    default:
        return types.empty();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string channel = "vfuzz" + std::to_string(getpid());
    std::vector<std::vector<unsigned char>> messages;
    for (std::size_t pos = 0; pos + 2 <= size && messages.size() < 16;) {
        const std::size_t len = data[pos] | (static_cast<std::size_t>(data[pos + 1]) << 8);
        pos += 2;
        const std::size_t take = len < size - pos ? len : size - pos;
        messages.emplace_back(data + pos, data + pos + take);
        pos += take;
    }
    VellCore host(channel, kChannelSize, 0);
    bool started = false;
    for (const auto& m : messages) {
        if (m.empty() || too_costly(m, started))
            continue;
        // An exact-size copy, so a read past the request is caught.
        std::vector<unsigned char> block(m);
        mobile::fifo_message_header h{};
        std::memcpy(&h, block.data(), block.size() < sizeof h ? block.size() : sizeof h);
        started = started || h.type == mobile::fifo_module_start;
        host.DispatchRequest(block.data(), static_cast<std::uint32_t>(block.size()));
        if (!replies_as_expected(h, drain_replies(host, h.reply_tag)))
            __builtin_trap();
    }
    return 0;
}
