#pragma once
// The open request of the encode module and its header reply, as the
// controller writes and reads them. Free of the encoder library, so the
// controller can share these records without linking it.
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

} // namespace vellcore
