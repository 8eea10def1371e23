#pragma once

#include "fifo_message.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mobile {

// One message (header and payload): either a block of its own (owning) or a
// view on a block inside a stream slot. Held by shared pointer. A view is
// valid only until its slot is released (a request) or committed (a reply).
//
// Invariant of every object: total_size >= 28, so the header lies inside the
// block. The payload_len field is what a peer wrote and is trusted only after
// checked_payload_len().
class message_object {
public:
    // Owning: a zero-filled block of length + 28 bytes (a length of 0 or less
    // counts as 1 with no payload). The header, when given, is copied whole;
    // then payload_len := length and the payload, when given, is copied.
    message_object(const fifo_message_header* header, const void* payload, std::int32_t length);

    // View on a block of `size` bytes that the caller owns. Nothing is copied
    // or cleared. Throws smart::module_error when size is below 28 or block
    // is null.
    message_object(void* block, std::int32_t size);

    message_object(const message_object&) = delete;
    message_object& operator=(const message_object&) = delete;
    virtual ~message_object();

    fifo_message_header* header() const noexcept { return reinterpret_cast<fifo_message_header*>(data_); }
    unsigned char* data() const noexcept { return data_; }
    unsigned char* payload() const noexcept { return data_ + header_size; }
    bool owns() const noexcept { return owns_ != 0; }
    std::int32_t total_size() const noexcept { return total_size_; }
    // Room for payload bytes behind the header.
    std::int32_t payload_room() const noexcept { return total_size_ - header_size; }

    // payload_len when it lies in [0, payload_room()]; otherwise throws
    // smart::module_error ("vellcore", ...), so no reader goes past the block.
    std::int32_t checked_payload_len() const;

    // Copies the other message in when this block has exactly the size of the
    // other's message (payload_len + 28, or 29 for payload_len 0) and the
    // other's payload lies inside its own block. Returns false and changes
    // nothing otherwise.
    bool copy_from(const message_object* other) noexcept;
    bool copy_from(const std::shared_ptr<message_object>& other) noexcept { return copy_from(other.get()); }

    // Copies n bytes of text to the payload (no terminating zero) and sets
    // payload_len := n, when text is given, n is positive and the block has
    // room for n; returns false and changes nothing otherwise.
    bool set_text(const char* text, std::int32_t n) noexcept;

    // The payload_len payload bytes, empty when payload_len is 0 or less.
    // Throws smart::module_error when payload_len runs past the block.
    std::string payload_string() const;

    // Zero-fills the whole block, then writes type and reply_tag, so a reply
    // never carries bytes the heap left behind.
    void clear_as_reply(std::uint32_t type, std::uint32_t reply_tag) noexcept;

private:
    unsigned char* data_ = nullptr;
    std::uint8_t owns_ = 0;
    std::int32_t total_size_ = 0;
};

using message_ptr = std::shared_ptr<message_object>;

// A view on a request taken from a stream, where `capacity` is the usable
// size of the block the stream handed out (at least 28). When payload_len
// lies in [0, capacity - 28] the view spans payload_len + 28 bytes; any
// other payload_len is not refused here, since only the handlers that read
// the payload may refuse it: the view then spans the whole block, and
// checked_payload_len() and payload_string() throw. Throws
// smart::module_error ("vellcore", ...) for a block below 28 bytes.
message_ptr view_request(void* block, std::uint32_t capacity);

// The configuration payload of a fifo_config request: the 12 bytes behind
// the header when payload_len is 12 or more and the block holds them, even
// when payload_len runs past the block; none when payload_len is below 12
// (0, too short, or negative) or the block is shorter than 40 bytes. Bytes
// past the first 12 are ignored. Never throws.
std::optional<config_payload> read_config_payload(const message_object& request);

// Reply layouts. Each writer clears the whole reply block first and writes
// the type and the request's reply_tag, then the bytes of its layout. The
// caller reserved the block at the size the matching *_size gives.

// fifo_config: 29 bytes, type 5.
void write_config_reply(message_object& reply, const fifo_message_header& request);

// fifo_create_module: 29 bytes; type and reply_tag of the request, bytes 8 to
// 23 copied from the request, module_handle := handle, payload_len := 0.
void write_create_reply(message_object& reply, const fifo_message_header& request, std::uint32_t handle);

// fifo_module_wait: 29 bytes, type 11.
void write_wait_reply(message_object& reply, const fifo_message_header& request);

// Replies to open, connect and start are a copy of the reply holder.
std::int32_t holder_reply_size(const message_object& holder) noexcept;
// False (and the block left cleared, type and tag of the request written)
// when the holder does not fit the block.
bool write_holder_reply(message_object& reply, const fifo_message_header& request, const message_object& holder);

// fifo_error: text length + 28 bytes; type 4, payload_len and the text
// without terminating zero. A text longer than the block can take is cut to
// the block. error_reply_size is capped at max_size (at least 29).
std::int32_t error_reply_size(std::size_t text_length, std::int32_t max_size) noexcept;
void write_error_reply(message_object& reply, const fifo_message_header& request, std::string_view text);

} // namespace mobile
