#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core_config.h"
#include "core_module.h"
#include "fifo_stream.h"
#include "host_messages.h"
#include "module_error.h"
#include "module_factory.h"
#include "vell_core.h"

namespace {

// Sent in place of an error whose own text is empty, so the controller is
// never left waiting for a reply.
constexpr const char* kFallbackErrorText = "vellcore request failed";

[[noreturn]] void fail(const char* text) {
    throw smart::module_error("vellcore", text);
}

} // namespace

void VellCore::DispatchRequest(const unsigned char* block, std::uint32_t block_size) {
    if (block == nullptr)
        return;
    // A block shorter than a header reads as the bytes that are there and
    // zeros for the rest, so every request has a header to be judged by.
    std::array<unsigned char, mobile::header_size> short_block{};
    unsigned char* bytes = const_cast<unsigned char*>(block);
    if (block_size < static_cast<std::uint32_t>(mobile::header_size)) {
        std::memcpy(short_block.data(), block, block_size);
        bytes = short_block.data();
        block_size = mobile::header_size;
    }
    const mobile::fifo_message_header header = copy_header(bytes, block_size);
    std::string error_text;
    try {
        // Only the handlers that read the payload (config, open, connect)
        // judge payload_len: a request that reads none is never refused, or
        // answered, for a length it does not use.
        HandleRequest(mobile::view_request(bytes, block_size));
        return;
    } catch (const std::exception& e) {
        error_text = e.what();
    }
    if (error_text.empty())
        error_text = kFallbackErrorText;
    SendError(error_text, header);
}

void VellCore::SendError(const std::string& text, const mobile::fifo_message_header& request) {
    const std::int32_t size = mobile::error_reply_size(
        text.size(), static_cast<std::int32_t>(MaxErrorText() + mobile::header_size));
    SendReply(size, mobile::fifo_error, request.reply_tag,
              [&](mobile::message_object& reply) { mobile::write_error_reply(reply, request, text); });
}

void VellCore::HandleRequest(const mobile::message_ptr& request) {
    const mobile::fifo_message_header header = *request->header();

    switch (header.type) {
    case mobile::fifo_config: {
        config->apply_request(*request);
        // Sent whatever want_reply says.
        SendReply(mobile::plain_reply_size, header.type, header.reply_tag,
                  [&](mobile::message_object& reply) { mobile::write_config_reply(reply, header); });
        return;
    }
    case mobile::fifo_create_module:
        CreateModule(request);
        return;
    case mobile::fifo_module_open:
    case mobile::fifo_module_connect:
    case mobile::fifo_module_start: {
        vellcore::module_ptr module = FindModule(header.module_type, header.module_handle);
        if (!module)
            fail("not find correct module");
        // One thread per module, and no stream or encoder swapped under it.
        if (module_threads.count(module) != 0)
            fail(header.type == mobile::fifo_module_start ? "module already started" : "module is running");
        mobile::message_ptr holder;
        if (header.type == mobile::fifo_module_open) {
            module->open(request, holder);
        } else if (header.type == mobile::fifo_module_connect) {
            module->connect_streams(request, holder);
        } else {
            auto thread = std::make_unique<boost::thread>(&VellCore::ModuleThreadMain, module.get());
            module_threads.emplace(module, std::move(thread));
            holder = std::make_shared<mobile::message_object>(&header, nullptr, 0);
        }
        if (header.want_reply == 0)
            return;
        if (!holder)
            fail("not valid reply information");
        SendReply(mobile::holder_reply_size(*holder), header.type, header.reply_tag,
                  [&](mobile::message_object& reply) { mobile::write_holder_reply(reply, header, *holder); });
        return;
    }
    case mobile::fifo_module_wait: {
        vellcore::module_ptr module = FindModule(header.module_type, header.module_handle);
        if (module)
            WaitForModule(module);
        SendReply(mobile::plain_reply_size, header.type, header.reply_tag,
                  [&](mobile::message_object& reply) { mobile::write_wait_reply(reply, header); });
        return;
    }
    default:
        // fifo_nop, and every type no handler takes: nothing is sent.
        return;
    }
}

void VellCore::WaitForModule(const vellcore::module_ptr& module) {
    auto it = module_threads.find(module);
    if (it == module_threads.end())
        return;
    boost::thread& thread = *it->second;
    // Joined here, dropped from both maps by the next turn of the loop. A
    // stop ends the wait early; an abort has cancelled the module, which
    // then ends by itself.
    while (thread.joinable() && stop_flag.load() == 0)
        thread.timed_join(boost::posix_time::milliseconds(1));
}

void VellCore::CreateModule(const mobile::message_ptr& request) {
    const mobile::fifo_message_header header = *request->header();
    vellcore::module_ptr module = vellcore::create_core_module(request, config);
    const std::uint32_t handle = module ? NextHandle() : 0;
    if (header.want_reply != 0) {
        SendReply(mobile::plain_reply_size, header.type, header.reply_tag,
                  [&](mobile::message_object& reply) { mobile::write_create_reply(reply, header, handle); });
    }
    module_registry.emplace(header.module_type, registered_module{handle, module});
}
