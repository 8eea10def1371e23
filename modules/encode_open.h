#pragma once
// The open request of the encode module, its header reply, and the pieces of
// an encoded block that do not need the encoder: frame types, time stamps,
// NAL copies.
//
// encode_open_params: the first 40 bytes of a fifo_module_open payload,
// little-endian; the option text follows at byte 40.
// | off | field                 | width | meaning                                  |
// |   0 | width                 | i32   | picture width in samples                 |
// |   4 | height                | i32   | picture height in samples                |
// |   8 | fps_num               | u32   | frame-rate numerator                     |
// |  12 | fps_den               | u32   | frame-rate denominator                   |
// |  16 | use_input_frame_types | u8    | each picture's frame_type decides coding |
// |  17 | -                     | 3     | not read                                 |
// |  20 | aux_value             | u32   | kept, not used                           |
// |  24 | opts_length           | i32   | bytes of option text at byte 40          |
// |  28 | -                     | 9     | not read                                 |
// |  37 | annex_b               | u8    | 1: start codes; 0: 4-byte lengths        |
// |  38 | -                     | 2     | not read                                 |
//
// encode_headers_reply: the reply payload, little-endian.
// | off | field        | width | meaning                                          |
// |   0 | echo         | 24    | bytes 0..23 of the request's encode_open_params  |
// |  24 | header_bytes | u32   | bytes of header NAL units at byte 40             |
// |  28 | sps_size     | u32   | SPS unit less its 4-byte start code or length    |
// |  32 | pps_size     | u32   | PPS unit less its 4-byte start code or length    |
// |  36 | echo         | 4     | bytes 36..39 of the request (annex_b at 37)      |
// |  40 | header units | header_bytes | as the library produced them              |
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <x265.h>

#include "picture_block.h"

namespace vellcore {

#pragma pack(push, 1)
struct encode_open_params {
    std::int32_t width;
    std::int32_t height;
    std::uint32_t fps_num;
    std::uint32_t fps_den;
    std::uint8_t use_input_frame_types;
    std::uint8_t reserved_a[3];
    std::uint32_t aux_value;
    std::int32_t opts_length;
    std::uint8_t reserved_b[9];
    std::uint8_t annex_b;
    std::uint8_t reserved_c[2];
};

struct encode_headers_reply {
    std::uint8_t echo_a[24];
    std::uint32_t header_bytes;
    std::uint32_t sps_size;
    std::uint32_t pps_size;
    std::uint8_t echo_b[4];
};
#pragma pack(pop)

static_assert(sizeof(encode_open_params) == 40);
static_assert(offsetof(encode_open_params, width) == 0);
static_assert(offsetof(encode_open_params, height) == 4);
static_assert(offsetof(encode_open_params, fps_num) == 8);
static_assert(offsetof(encode_open_params, fps_den) == 12);
static_assert(offsetof(encode_open_params, use_input_frame_types) == 16);
static_assert(offsetof(encode_open_params, aux_value) == 20);
static_assert(offsetof(encode_open_params, opts_length) == 24);
static_assert(offsetof(encode_open_params, annex_b) == 37);
static_assert(sizeof(encode_headers_reply) == 40);
static_assert(offsetof(encode_headers_reply, header_bytes) == 24);
static_assert(offsetof(encode_headers_reply, sps_size) == 28);
static_assert(offsetof(encode_headers_reply, pps_size) == 32);
static_assert(offsetof(encode_headers_reply, echo_b) == 36);

constexpr std::size_t open_head_size = sizeof(encode_open_params);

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
