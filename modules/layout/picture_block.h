#pragma once
// The block that travels on a module's input and output streams: a 55-byte
// header, then a picture (input) or the NAL units of one access unit (output).
//
// picture_block_header, 55 bytes, little-endian, no padding:
// | off | field          | width | input block                  | output block              |
// |   0 | block_type     | u8    | block_picture (5); others    | 5                         |
// |     |                |       | are handled as pictures too  |                           |
// |   1 | opaque_a       | 4     | not interpreted              | copied from paired input  |
// |   5 | block_flags    | u8    | bit 0: code as keyframe      | copied                    |
// |   6 | opaque_b       | 3     | not interpreted              | copied                    |
// |   9 | payload_size   | u32   | not read                     | coded bytes after header  |
// |  13 | reserved_word  | u32   | not read                     | 0                         |
// |  17 | opaque_c       | 2     | not interpreted              | copied                    |
// |  19 | frame_type     | u32   | block_frame_type, read only  | type of the coded picture |
// |     |                |       | with use_input_frame_types   |                           |
// |  23 | pts            | i64   | 90 kHz; first picture only;  | pts of the coded picture  |
// |     |                |       | INT64_MIN = none             |                           |
// |  31 | end_pts        | i64   | not read                     | pts + one frame           |
// |  39 | dts            | i64   | not read                     | decoding time             |
// |  47 | opaque_d       | 8     | not interpreted              | copied                    |
//
// Input picture, planar 4:2:0 in the order Y, Cr (V), Cb (U), rows back to
// back (w = width, h = height, both even):
//   8-bit:  Y w*h bytes; Cr at w*h; Cb at w*h + (h*(w/2))/2; chroma rows w/2.
//   16-bit: LE samples read as 12-bit; Y rows 2w bytes; Cr at 2*w*h;
//           Cb at 2*w*h + (w*h)/2; chroma rows w bytes.
#include <cstddef>
#include <cstdint>

namespace vellcore {

constexpr std::uint8_t block_picture = 5;
constexpr std::uint8_t block_flag_keyframe = 0x01;

enum block_frame_type : std::uint32_t {
    frame_auto = 0,
    frame_idr = 1,
    frame_i = 2,
    frame_p = 3,
    frame_b = 4,    // not referenced by other pictures
    frame_bref = 5, // used as a reference
};

#pragma pack(push, 1)
struct picture_block_header {
    std::uint8_t block_type;
    std::uint8_t opaque_a[4];
    std::uint8_t block_flags;
    std::uint8_t opaque_b[3];
    std::uint32_t payload_size;
    std::uint32_t reserved_word;
    std::uint8_t opaque_c[2];
    std::uint32_t frame_type;
    std::int64_t pts;
    std::int64_t end_pts;
    std::int64_t dts;
    std::uint8_t opaque_d[8];
};
#pragma pack(pop)

static_assert(sizeof(picture_block_header) == 55);
static_assert(offsetof(picture_block_header, block_type) == 0);
static_assert(offsetof(picture_block_header, opaque_a) == 1);
static_assert(offsetof(picture_block_header, block_flags) == 5);
static_assert(offsetof(picture_block_header, opaque_b) == 6);
static_assert(offsetof(picture_block_header, payload_size) == 9);
static_assert(offsetof(picture_block_header, reserved_word) == 13);
static_assert(offsetof(picture_block_header, opaque_c) == 17);
static_assert(offsetof(picture_block_header, frame_type) == 19);
static_assert(offsetof(picture_block_header, pts) == 23);
static_assert(offsetof(picture_block_header, end_pts) == 31);
static_assert(offsetof(picture_block_header, dts) == 39);
static_assert(offsetof(picture_block_header, opaque_d) == 47);

constexpr std::size_t picture_header_size = sizeof(picture_block_header);

// Bytes of one input picture of the given size, or 0 when the size is not
// positive. 16-bit pictures have twice the bytes of 8-bit ones.
constexpr std::int64_t picture_bytes(std::int32_t width, std::int32_t height, bool sixteen_bit) {
    if (width <= 0 || height <= 0)
        return 0;
    const std::int64_t w = width, h = height;
    const std::int64_t luma = w * h;
    const std::int64_t chroma = (h * (w / 2)) / 2;
    return sixteen_bit ? 2 * (luma + 2 * chroma) : luma + 2 * chroma;
}

} // namespace vellcore
