#pragma once

// Small helpers the host uses on message blocks; the layouts are the
// framework's (fifo_message.h, message_object.h).

#include <cstdint>
#include <cstring>

#include "fifo_message.h"
#include "message_object.h"

// The header of a block that may be shorter than a header or unaligned: the
// bytes that are there, zeros for the rest.
inline mobile::fifo_message_header copy_header(const unsigned char* block, std::uint32_t size) {
    mobile::fifo_message_header header{};
    std::memcpy(&header, block, size < sizeof header ? size : sizeof header);
    return header;
}
