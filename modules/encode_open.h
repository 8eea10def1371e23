#pragma once
// Reading the open request of the encode module (encode_layout.h), building
// its header reply, and the pieces of an encoded block that do not need the
// encoder: frame types, time stamps, NAL copies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <x265.h>

#include "encode_layout.h"
#include "picture_block.h"

namespace vellcore {

// The head and option text of an open payload of payload_len bytes. Throws
// smart::module_error ("module_h265_encode", ...) when the payload is shorter
// than the head or opts_length is negative or reaches past the payload.
struct open_request {
    encode_open_params head;
    std::string text;
};
open_request read_open_request(const std::uint8_t* payload, std::int64_t payload_len);

// Copies the payloads of count units back to back into buffer; the bytes
// copied (0 when count is 0).
std::uint32_t copy_nal_units(const x265_nal* nals, std::uint32_t count, std::uint8_t* buffer);

// Sum of the units' sizes, or -1 when it does not fit a message.
std::int64_t nal_units_size(const x265_nal* nals, std::uint32_t count);

// The reply payload for the header units: the echoed head, the sizes, the
// units. SPS and PPS are found by their NAL type; a missing one has size 0.
std::vector<std::uint8_t> build_headers_reply(const encode_open_params& head, const x265_nal* nals,
                                              std::uint32_t count);

// block_frame_type <-> x265 slice type; a value outside the table maps to 0.
int frame_type_to_x265(std::uint32_t frame_type);
std::uint32_t frame_type_from_x265(int slice_type);

// One frame in 27 MHz ticks, or 0 when the rate has a zero term or the
// duration is not a positive 32-bit value.
std::int32_t frame_duration_ticks(std::uint32_t fps_num, std::uint32_t fps_den);

// The library's pts for the first picture: the block's 90 kHz pts in 27 MHz
// ticks, 0 for none (INT64_MIN) and for a pts so far out that the counter
// could not run on from it without overflowing.
std::int64_t first_pts_ticks(std::int64_t pts_90khz);

// Time stamps of an output block, in 90 kHz ticks, from the library's pts
// and dts of the coded picture (27 MHz ticks).
struct block_stamps {
    std::int64_t pts;
    std::int64_t end_pts;
    std::int64_t dts;
};
block_stamps output_stamps(std::int64_t pts_ticks, std::int64_t dts_ticks, std::int32_t frame_duration);

} // namespace vellcore
