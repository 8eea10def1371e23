/*
 * Builds the controller's side of the module protocol for the tests: request messages for connect
 * and open, picture blocks whose input headers encode a picture number, and a reader that drains
 * the output stream. make_request fills the one message header that connect_request and
 * open_message share. input_header and header_carries agree on the same pattern of opaque bytes,
 * so a block that read_until_end brings back can be matched to the picture it came from.
 * put_picture and read_until_end poll against a deadline, so a stalled module fails a test instead
 * of hanging it.
 */
#pragma once
// Controller-side helpers for the module tests: requests, picture blocks and
// the output stream, with a time limit on every wait.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encode_open.h"
#include "fifo_message.h"
#include "fifo_stream.h"
#include "message_object.h"
#include "picture_block.h"

namespace encode_test {

// Every request carries the same reply tag, module type and handle, with want_reply set; only
// type, sub_type and payload differ between callers.
inline mobile::message_ptr make_request(std::uint32_t type, const void* payload, std::int32_t length,
                                        std::uint32_t sub_type = 0) {
    mobile::fifo_message_header h{};
    h.type = type;
    h.reply_tag = 77;
    h.want_reply = 1;
    h.module_type = 2;
    h.module_handle = 0x1234;
    h.sub_type = sub_type;
    return std::make_shared<mobile::message_object>(&h, payload, length);
}

inline mobile::message_ptr connect_request(const std::string& in, std::int32_t in_size, const std::string& out,
                                           std::int32_t out_size) {
    const std::string text = "input:name " + in + " |size " + std::to_string(in_size) + " ,output:name " + out +
                             " |size " + std::to_string(out_size) + " ";
    return make_request(mobile::fifo_module_connect, text.data(), static_cast<std::int32_t>(text.size()));
}

inline mobile::message_ptr open_message(std::int32_t w, std::int32_t h, const std::string& text,
                                        std::uint8_t annex_b = 1, std::uint32_t num = 25, std::uint32_t den = 1,
                                        std::uint8_t use_input_frame_types = 0) {
    // The open payload is the raw head struct followed directly by the option text, and
    // opts_length gives the text's byte count; OpenErrors later corrupts this length and the
    // message's payload_len to test the bounds checks.
    vellcore::encode_open_params head{};
    head.width = w;
    head.height = h;
    head.fps_num = num;
    head.fps_den = den;
    head.use_input_frame_types = use_input_frame_types;
    head.aux_value = 0xa5a5;
    head.opts_length = static_cast<std::int32_t>(text.size());
    head.annex_b = annex_b;
    std::vector<std::uint8_t> payload(sizeof head + text.size());
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + sizeof head, text.data(), text.size());
    return make_request(mobile::fifo_module_open, payload.data(), static_cast<std::int32_t>(payload.size()), 2);
}

// An input header whose opaque bytes name picture k.
inline vellcore::picture_block_header input_header(std::uint32_t k, std::int64_t pts) {
    // Zeroing first leaves block_flags and every opaque byte not set below at zero, which
    // header_carries relies on when it compares whole opaque fields.
    vellcore::picture_block_header h{};
    h.block_type = vellcore::block_picture;
    std::memcpy(h.opaque_a, &k, 4);
    // Each opaque field gets bytes derived from k in a different way, so a header copied to the
    // wrong picture fails the comparison; for k = 2, opaque_b[0] is 6 and opaque_c[1] is 102.
    h.opaque_b[0] = static_cast<std::uint8_t>(k * 3);
    h.opaque_c[1] = static_cast<std::uint8_t>(k + 100);
    std::memcpy(h.opaque_d, &k, 4);
    h.opaque_d[7] = 0xee;
    h.pts = pts;
    return h;
}

inline std::uint32_t header_number(const vellcore::picture_block_header& h) {
    std::uint32_t k = 0;
    std::memcpy(&k, h.opaque_a, 4);
    return k;
}

inline bool header_carries(const vellcore::picture_block_header& h, std::uint32_t k) {
    // Only the opaque fields and block_flags are compared, because the tests expect these copied
    // unchanged, while pts, dts, frame_type and payload_size are set by the module. want has
    // block_flags 0, so a block fed with a nonzero flag never matches.
    const vellcore::picture_block_header want = input_header(k, 0);
    return std::memcmp(h.opaque_a, want.opaque_a, 4) == 0 && h.block_flags == want.block_flags &&
           std::memcmp(h.opaque_b, want.opaque_b, 3) == 0 && std::memcmp(h.opaque_c, want.opaque_c, 2) == 0 &&
           std::memcmp(h.opaque_d, want.opaque_d, 8) == 0;
}

// Commits one picture block; false when no room came within the limit.
inline bool put_picture(vazodirud::FifoStream& s, const vellcore::picture_block_header& h,
                        const std::vector<std::uint8_t>& pixels, int limit_ms = 10000) {
    const auto size = static_cast<std::int32_t>(sizeof h + pixels.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        // A null Reserve means there is no room yet, so the loop tries again until the deadline;
        // the header and the pixels go into one block and are committed together.
        if (unsigned char* b = s.Reserve(100, size)) {
            std::memcpy(b, &h, sizeof h);
            std::memcpy(b + sizeof h, pixels.data(), pixels.size());
            s.Commit(0);
            return true;
        }
    }
    return false;
}

struct output_block {
    vellcore::picture_block_header header;
    std::vector<std::uint8_t> payload;
};

// Reads output blocks until the stream has ended and is empty. ended is
// false when the time limit passed first.
inline std::vector<output_block> read_until_end(vazodirud::FifoStream& s, bool& ended, int limit_ms = 30000) {
    std::vector<output_block> blocks;
    ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        std::uint32_t index = 0;
        bool stream_ended = false;
        unsigned char* b = s.TakeOrEnd(100, index, 0, stream_ended);
        if (b) {
            output_block o;
            std::memcpy(&o.header, b, sizeof o.header);
            const std::uint32_t room = s.BlockSize(b);
            // payload_size comes from the module's header, and the payload is copied only when it
            // fits after the header in the block; otherwise the block is kept with an empty
            // payload.
            const std::uint32_t n = o.header.payload_size;
            if (n <= room - sizeof o.header)
                o.payload.assign(b + sizeof o.header, b + sizeof o.header + n);
            s.Release(index);
            blocks.push_back(std::move(o));
        } else if (stream_ended) {
            ended = true;
            break;
        }
    }
    return blocks;
}

inline std::string unique_name(const char* what) {
    static int counter = 0;
    return "vc_enc_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + what;
}

// True when no object under /dev/shm carries the name.
inline bool no_shared_objects_left(const std::string& prefix) {
    // Any entry in /dev/shm whose name contains prefix anywhere counts as left over; a directory
    // that cannot be opened counts as clean.
    bool clean = true;
    if (DIR* d = ::opendir("/dev/shm")) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).find(prefix) != std::string::npos)
                clean = false;
        ::closedir(d);
    }
    return clean;
}

} // namespace encode_test
