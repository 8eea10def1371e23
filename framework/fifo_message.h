#pragma once

// Control protocol records shared with the controlling process. Every message
// on the "-se", "-re" and "-ctl" channel streams is one stream block that
// starts with a fifo_message_header; the payload follows at byte 28.
//
// fifo_message_header, 28 bytes, little-endian, no padding:
//
//   offset  field          width   meaning
//   0       type           u32     a fifo_message value
//   4       reply_tag      u32     tag the reply is committed with on "-re"
//   8       want_reply     u8      non-zero: the controller wants a reply
//   9       reserved       3 bytes travel with bytes 8..23 when copied
//   12      module_type    i32     kind of module (2: x265 encode)
//   16      module_handle  u32     names a live module (0: none); opaque
//   20      sub_type       u32     not interpreted (open carries 2)
//   24      payload_len    i32     payload bytes after the header
//
// config_payload, 12 bytes: wait_mode u32, fast_timeout_ms u32,
// slow_timeout_ms u32, in that order.
//
// Both records are packed (alignment 1), so they may be read and written in
// place at any address inside a stream block.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace mobile {

static_assert(std::endian::native == std::endian::little,
              "the protocol records are read in place as little-endian");

// Values 0, 1 and 6 are not used.
enum fifo_message : std::uint32_t {
    fifo_stop = 2,
    fifo_abort = 3,
    fifo_error = 4,
    fifo_config = 5,
    fifo_create_module = 7,
    fifo_module_open = 8,
    fifo_module_connect = 9,
    fifo_module_start = 10,
    fifo_module_wait = 11,
    fifo_nop = 12,
    fifo_pause = 13,
    fifo_resume = 14,
};

// Tags the controller commits with: requests on "-se", control messages on "-ctl".
constexpr std::int32_t request_tag = 0;
constexpr std::int32_t control_tag = 1;

#pragma pack(push, 1)
struct fifo_message_header {
    std::uint32_t type;
    std::uint32_t reply_tag;
    std::uint8_t want_reply;
    std::uint8_t reserved[3];
    std::int32_t module_type;
    std::uint32_t module_handle;
    std::uint32_t sub_type;
    std::int32_t payload_len;
};

struct config_payload {
    std::uint32_t wait_mode;
    std::uint32_t fast_timeout_ms;
    std::uint32_t slow_timeout_ms;
};
#pragma pack(pop)

constexpr std::int32_t header_size = 28;

static_assert(sizeof(fifo_message_header) == header_size);
static_assert(alignof(fifo_message_header) == 1);
static_assert(offsetof(fifo_message_header, type) == 0);
static_assert(offsetof(fifo_message_header, reply_tag) == 4);
static_assert(offsetof(fifo_message_header, want_reply) == 8);
static_assert(offsetof(fifo_message_header, reserved) == 9);
static_assert(offsetof(fifo_message_header, module_type) == 12);
static_assert(offsetof(fifo_message_header, module_handle) == 16);
static_assert(offsetof(fifo_message_header, sub_type) == 20);
static_assert(offsetof(fifo_message_header, payload_len) == 24);

static_assert(sizeof(config_payload) == 12);
static_assert(alignof(config_payload) == 1);
static_assert(offsetof(config_payload, wait_mode) == 0);
static_assert(offsetof(config_payload, fast_timeout_ms) == 4);
static_assert(offsetof(config_payload, slow_timeout_ms) == 8);

// Bytes 8 to 23 of the header: want_reply, reserved, module_type,
// module_handle, sub_type. Replies to create copy this range.
constexpr std::size_t header_copy_begin = 8;
constexpr std::size_t header_copy_end = 24;

// Size of the replies that carry no payload of their own (config, create,
// wait, and an echo without payload): the header and one byte.
constexpr std::int32_t plain_reply_size = header_size + 1;

} // namespace mobile
