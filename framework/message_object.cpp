/*
 * Builds, views and fills the control messages of the stream protocol. An owning message frees its
 * zero-filled heap block, while a view leaves a stream block to its owner. view_request sizes a
 * request view from the peer's payload_len, and the payload readers check that length again
 * against the block. Every reply writer clears its block with clear_as_reply before writing its
 * layout, and copy_from accepts only a block of exactly the other message's size.
 */
#include "message_object.h"

#include "module_error.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mobile {

namespace {

constexpr const char* kSource = "vellcore";

// Size of the block a message of this payload_len needs: 29 for none.
constexpr std::int64_t message_size_for(std::int32_t payload_len) noexcept {
    // A payload_len of 0 still takes one byte behind the header, matching the owning constructor's
    // minimum of 1.
    return payload_len == 0 ? plain_reply_size : std::int64_t{payload_len} + header_size;
}

} // namespace

message_object::message_object(const fifo_message_header* header, const void* payload, std::int32_t length)
    : owns_(1) {
    // Example: length 0 becomes 1 with no payload copied, so the block is 29 zero bytes and
    // payload_len ends as 1.
    if (length <= 0) {
        payload = nullptr;
        length = 1;
    }
    // Guards length + 28 against int32 overflow: a larger length throws before anything is
    // allocated.
    if (length > std::numeric_limits<std::int32_t>::max() - header_size)
        throw smart::module_error(kSource, "message too large");
    total_size_ = length + header_size;
    data_ = new unsigned char[static_cast<std::size_t>(total_size_)]();
    if (header)
        std::memcpy(data_, header, header_size);
    // Written after the header copy, so it overrides whatever payload_len the given header
    // carried.
    this->header()->payload_len = length;
    if (payload)
        std::memcpy(data_ + header_size, payload, static_cast<std::size_t>(length));
}

message_object::message_object(void* block, std::int32_t size) {
    if (!block || size < header_size)
        throw smart::module_error(kSource, "message block smaller than its header");
    data_ = static_cast<unsigned char*>(block);
    total_size_ = size;
}

message_object::~message_object() {
    if (owns_ && data_)
        delete[] data_;
}

std::int32_t message_object::checked_payload_len() const {
    const std::int32_t len = header()->payload_len;
    if (len < 0)
        throw smart::module_error(kSource, "payload length is negative");
    // Judged against the room the block really has, not what the peer claims: a 40-byte block
    // accepts payload_len 0 to 12 only.
    if (len > payload_room())
        throw smart::module_error(kSource, "payload length past the block");
    return len;
}

bool message_object::copy_from(const message_object* other) noexcept {
    if (!data_ || !other || !other->data_)
        return false;
    const std::int32_t len = other->header()->payload_len;
    // Example: another message with payload_len 12 needs exactly 40 bytes here, and one with 0
    // needs 29; a larger block is refused as well as a smaller one.
    if (total_size_ != message_size_for(len))
        return false;
    if (len > other->payload_room())
        return false;
    std::memcpy(data_, other->data_, header_size);
    if (len > 0)
        std::memcpy(payload(), other->payload(), static_cast<std::size_t>(len));
    return true;
}

bool message_object::set_text(const char* text, std::int32_t n) noexcept {
    if (!text || n <= 0 || n > payload_room())
        return false;
    std::memcpy(payload(), text, static_cast<std::size_t>(n));
    header()->payload_len = n;
    return true;
}

std::string message_object::payload_string() const {
    // Zero or negative returns empty without the range check; only a positive length can throw.
    if (header()->payload_len <= 0)
        return {};
    const std::int32_t len = checked_payload_len();
    return std::string(reinterpret_cast<const char*>(payload()), static_cast<std::size_t>(len));
}

void message_object::clear_as_reply(std::uint32_t type, std::uint32_t reply_tag) noexcept {
    std::memset(data_, 0, static_cast<std::size_t>(total_size_));
    header()->type = type;
    header()->reply_tag = reply_tag;
}

message_ptr view_request(void* block, std::uint32_t capacity) {
    if (!block || capacity < static_cast<std::uint32_t>(header_size))
        throw smart::module_error(kSource, "message block smaller than its header");
    // Capacity is clamped to INT32_MAX so the view size fits int32. Example: capacity 100 gives
    // room 72; payload_len 50 spans 78 bytes, while 90 or -1 spans all 100.
    const std::int32_t room = static_cast<std::int32_t>(
        std::min<std::uint32_t>(capacity, std::numeric_limits<std::int32_t>::max()) - header_size);
    const std::int32_t len = static_cast<const fifo_message_header*>(block)->payload_len;
    // A length the block cannot hold is left for the handlers that read the
    // payload to refuse; the view then spans the whole block.
    const bool fits = len >= 0 && len <= room;
    return std::make_shared<message_object>(block, (fits ? len : room) + header_size);
}

std::optional<config_payload> read_config_payload(const message_object& request) {
    constexpr std::int32_t size = static_cast<std::int32_t>(sizeof(config_payload));
    // Too short to hold a payload, or negative: there is nothing to read.
    // Only the 12 bytes read are judged: a length past the block does not
    // matter while the block holds them, and a block that does not changes
    // nothing.
    if (request.header()->payload_len < size || request.payload_room() < size)
        return std::nullopt;
    config_payload out;
    std::memcpy(&out, request.payload(), sizeof out);
    return out;
}

void write_config_reply(message_object& reply, const fifo_message_header& request) {
    reply.clear_as_reply(fifo_config, request.reply_tag);
}

void write_create_reply(message_object& reply, const fifo_message_header& request, std::uint32_t handle) {
    reply.clear_as_reply(request.type, request.reply_tag);
    // payload_len at byte 24 lies outside this range, so it is not taken from the request.
    std::memcpy(reply.data() + header_copy_begin, reinterpret_cast<const unsigned char*>(&request) + header_copy_begin,
                header_copy_end - header_copy_begin);
    reply.header()->module_handle = handle;
    reply.header()->payload_len = 0;
}

void write_wait_reply(message_object& reply, const fifo_message_header& request) {
    reply.clear_as_reply(fifo_module_wait, request.reply_tag);
}

std::int32_t holder_reply_size(const message_object& holder) noexcept {
    const std::int32_t len = holder.header()->payload_len;
    // Example: a holder with payload_len 0, negative or past its block gives 29; of these, only 0
    // then passes copy_from, and the others make write_holder_reply return false.
    if (len <= 0 || len > holder.payload_room())
        return plain_reply_size;
    return len + header_size;
}

bool write_holder_reply(message_object& reply, const fifo_message_header& request, const message_object& holder) {
    reply.clear_as_reply(request.type, request.reply_tag);
    if (!reply.copy_from(&holder))
        return false;
    // The holder is built from the request; the tag the reply is matched by
    // must be the request's whatever the holder says.
    reply.header()->reply_tag = request.reply_tag;
    return true;
}

std::int32_t error_reply_size(std::size_t text_length, std::int32_t max_size) noexcept {
    // The cap never drops below 29, yet an empty text still gives 28. Example: text 100 with
    // max_size 64 gives 64; text 10 gives 38.
    const std::int64_t cap = std::max<std::int64_t>(max_size, plain_reply_size);
    const std::int64_t want = static_cast<std::int64_t>(
        std::min<std::size_t>(text_length, std::numeric_limits<std::int32_t>::max())) + header_size;
    return static_cast<std::int32_t>(std::min(want, cap));
}

void write_error_reply(message_object& reply, const fifo_message_header& request, std::string_view text) {
    reply.clear_as_reply(fifo_error, request.reply_tag);
    // Cutting to the room keeps set_text from refusing a long text; for n of 0, payload_len stays
    // 0 from the clear.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(reply.payload_room()));
    if (n > 0)
        reply.set_text(text.data(), static_cast<std::int32_t>(n));
}

} // namespace mobile
