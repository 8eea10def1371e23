/*
 * Helpers of the H.265 encode module that need no encoder. The open payload splits into its fixed
 * head and the option text after it, and the header reply is the echoed head with SPS and PPS
 * sizes followed by the header NAL units. Frame types map to and from x265 slice types, and stamps
 * convert between 90 kHz and the 27 MHz ticks given to the library. Bad input throws
 * smart::module_error under the module's tag.
 */
#include "encode_open.h"

#include <cstring>
#include <limits>

#include "module_error.h"

namespace vellcore {

namespace {
constexpr const char* tag = "module_h265_encode";
// 27,000,000 / 90,000: one 90 kHz tick is 300 ticks of clock_hz.
constexpr std::int64_t ticks_per_90khz = 300;
constexpr std::int64_t clock_hz = 27000000;
} // namespace

open_request read_open_request(const std::uint8_t* payload, std::int64_t payload_len) {
    if (!payload || payload_len < static_cast<std::int64_t>(open_head_size))
        throw smart::module_error(tag, "open request shorter than its head");
    open_request request;
    // memcpy reads the head whatever the payload's alignment.
    std::memcpy(&request.head, payload, open_head_size);
    const std::int64_t opts = request.head.opts_length;
    // Compared with the bytes left after the head, so no sum can overflow; with 10 bytes after the
    // head, an opts_length of 11 throws.
    if (opts < 0 || opts > payload_len - static_cast<std::int64_t>(open_head_size))
        throw smart::module_error(tag, "encode opts length past the request");
    request.text.assign(reinterpret_cast<const char*>(payload) + open_head_size, static_cast<std::size_t>(opts));
    return request;
}

std::uint32_t copy_nal_units(const x265_nal* nals, std::uint32_t count, std::uint8_t* buffer) {
    std::uint32_t copied = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // buffer must hold the sum of the sizes, as nal_units_size gives it.
        std::memcpy(buffer + copied, nals[i].payload, nals[i].sizeBytes);
        copied += nals[i].sizeBytes;
    }
    return copied;
}

std::int64_t nal_units_size(const x265_nal* nals, std::uint32_t count) {
    std::int64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        total += nals[i].sizeBytes;
        // Checked after every unit, so the 64-bit sum never passes the cap by more than one unit's
        // size.
        if (total > std::numeric_limits<std::int32_t>::max() / 2)
            return -1;
    }
    return total;
}

std::vector<std::uint8_t> build_headers_reply(const encode_open_params& head, const x265_nal* nals,
                                              std::uint32_t count) {
    const std::int64_t total = nal_units_size(nals, count);
    if (total < 0)
        throw smart::module_error(tag, "stream headers too large");
    std::vector<std::uint8_t> payload(sizeof(encode_headers_reply) + static_cast<std::size_t>(total));
    encode_headers_reply reply{};
    std::memcpy(&reply, &head, sizeof reply);
    reply.header_bytes = static_cast<std::uint32_t>(total);
    reply.sps_size = 0;
    reply.pps_size = 0;
    // Units before the parameter sets (an access unit delimiter) move them
    // from their usual places, so look at each unit's type.
    for (std::uint32_t i = 0; i < count; ++i) {
        // The sizes leave out each unit's first 4 bytes; a unit shorter than that gives 0.
        const std::uint32_t size = nals[i].sizeBytes >= 4 ? nals[i].sizeBytes - 4 : 0;
        // Only the first SPS and the first PPS set a size.
        if (nals[i].type == NAL_UNIT_SPS && reply.sps_size == 0)
            reply.sps_size = size;
        else if (nals[i].type == NAL_UNIT_PPS && reply.pps_size == 0)
            reply.pps_size = size;
    }
    std::memcpy(payload.data(), &reply, sizeof reply);
    copy_nal_units(nals, count, payload.data() + sizeof reply);
    return payload;
}

int frame_type_to_x265(std::uint32_t frame_type) {
    switch (frame_type) {
    case frame_idr: return X265_TYPE_IDR;
    case frame_i: return X265_TYPE_I;
    case frame_p: return X265_TYPE_P;
    case frame_b: return X265_TYPE_B;
    case frame_bref: return X265_TYPE_BREF;
    default: return X265_TYPE_AUTO;
    }
}

std::uint32_t frame_type_from_x265(int slice_type) {
    switch (slice_type) {
    case X265_TYPE_IDR: return frame_idr;
    case X265_TYPE_I: return frame_i;
    case X265_TYPE_P: return frame_p;
    case X265_TYPE_B: return frame_b;
    case X265_TYPE_BREF: return frame_bref;
    default: return frame_auto;
    }
}

std::int32_t frame_duration_ticks(std::uint32_t fps_num, std::uint32_t fps_den) {
    if (fps_num == 0 || fps_den == 0)
        return 0;
    // For 30000/1001: 1001 * 27,000,000 / 30000 = 900900; when fps_num exceeds fps_den *
    // 27,000,000 the quotient is 0 and is refused.
    const std::int64_t duration = static_cast<std::int64_t>(fps_den) * clock_hz / static_cast<std::int64_t>(fps_num);
    if (duration <= 0 || duration > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(duration);
}

std::int64_t first_pts_ticks(std::int64_t pts_90khz) {
    // Half the range stays free for the counter that runs on from here.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / (2 * ticks_per_90khz);
    // limit is INT64_MAX / 600, so the product and twice it fit; a pts of 90000 (one second) gives
    // 27,000,000.
    if (pts_90khz == std::numeric_limits<std::int64_t>::min() || pts_90khz > limit || pts_90khz < -limit)
        return 0;
    return pts_90khz * ticks_per_90khz;
}

block_stamps output_stamps(std::int64_t pts_ticks, std::int64_t dts_ticks, std::int32_t frame_duration) {
    block_stamps stamps{};
    stamps.pts = pts_ticks / ticks_per_90khz;
    // The duration is cut to whole 90 kHz ticks before adding: 900900 / 300 = 3003.
    stamps.end_pts = stamps.pts + frame_duration / static_cast<std::int32_t>(ticks_per_90khz);
    stamps.dts = dts_ticks / ticks_per_90khz;
    return stamps;
}

} // namespace vellcore
