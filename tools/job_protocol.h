#pragma once

// What the controller writes and reads on a module's streams and in the open
// request, byte for byte as the worker's encode module reads and writes it.
// The controller links only the stream and the message layer, so these
// layouts are written out here.
//
// Picture block header, 55 bytes, little-endian, then the payload:
// | off | field         | width | input (we write)           | output (we read)        |
// |   0 | block_type    | u8    | 5 (picture)                | 5                       |
// |   5 | block_flags   | u8    | bit 0: code as keyframe    | copied from input       |
// |   9 | payload_size  | u32   | 0 (not read)               | bytes of coded data     |
// |  19 | frame_type    | u32   | 0 (encoder decides)        | type of coded picture   |
// |  23 | pts           | i64   | 90 kHz ticks               | pts of coded picture    |
// |  31 | end_pts       | i64   | pts + one frame            | pts + one frame         |
// |  39 | dts           | i64   | 0 (not read)               | decoding time           |
// Bytes 1-4, 6-8, 13-18 and 47-54 are zero on input.
// Input payload: 8-bit planar 4:2:0 in the order Y, Cr (V), Cb (U).
//
// Open request payload: 40-byte head, then the option text.
// | off | field                 | width |
// |   0 | width                 | i32   |
// |   4 | height                | i32   |
// |   8 | fps_num               | u32   |
// |  12 | fps_den               | u32   |
// |  16 | use_input_frame_types | u8    |
// |  20 | aux_value             | u32   |
// |  24 | opts_length           | i32   |
// |  37 | annex_b               | u8    |
// Open reply payload: bytes 0-23 and 36-39 of the head echoed, header_bytes
// (u32) at 24, sps_size at 28, pps_size at 32, header NAL units at 40.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vctl {

constexpr std::uint32_t picture_header_size = 55;
constexpr std::uint32_t open_head_size = 40;
constexpr std::uint8_t block_picture = 5;
constexpr std::int32_t x265_module_type = 2;
constexpr std::uint32_t open_sub_type = 2;

constexpr std::uint32_t off_block_type = 0;
constexpr std::uint32_t off_block_flags = 5;
constexpr std::uint32_t off_payload_size = 9;
constexpr std::uint32_t off_frame_type = 19;
constexpr std::uint32_t off_pts = 23;
constexpr std::uint32_t off_end_pts = 31;
constexpr std::uint32_t off_dts = 39;

template <class T> inline void put(unsigned char* at, T value) { std::memcpy(at, &value, sizeof value); }
template <class T> inline T get(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

struct open_params {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t fps_num = 25;
    std::uint32_t fps_den = 1;
    bool annex_b = true;
    std::string option_text;
};

// The open request's payload.
std::vector<unsigned char> build_open_payload(const open_params& params);

// The connect text naming a module's input and output streams.
std::string build_connect_text(const std::string& input_name, std::int32_t input_size,
                               const std::string& output_name, std::int32_t output_size);

// Writes the header of input picture number k (pts counted at the given rate).
void write_picture_header(unsigned char* block, std::uint64_t k, std::uint32_t fps_num, std::uint32_t fps_den,
                          bool keyframe);

// Bytes of one 8-bit 4:2:0 picture.
inline std::uint64_t picture_bytes(std::int32_t width, std::int32_t height) {
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3 / 2;
}

} // namespace vctl
