#include "channel_client.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "fifo_stream.h"
#include "kernel_objects.h"
#include "module_error.h"
#include "process_list.h"
#include "shared_names.h"
#include "sys_event.h"
#include "thread_services.h"
#include "worker_process.h"

namespace vctl {

namespace {

constexpr std::uint32_t kStepMs = 100;
// A reply tag: 15 bits of our pid above a 16-bit count.
constexpr std::uint32_t kTagCountMask = 0xffffu;
constexpr std::uint32_t kTagPidMask = 0x7fffu;
constexpr std::uint32_t kTagPidShift = 16;

using clock = std::chrono::steady_clock;

std::uint32_t elapsed_ms(clock::time_point since) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since).count());
}

constexpr const char* kStreamSuffixes[] = {"-re", "-se", "-ctl"};
constexpr const char* kReadySuffix = "_vellcore_ok";

// A killed holder's locks on the channel's objects may outlast its reaping
// by some tens of milliseconds; a holder that is going away is no user.
constexpr auto kGoingHolderGrace = std::chrono::milliseconds(1000);
constexpr auto kGoingHolderPoll = std::chrono::milliseconds(5);

std::string in_use_error(const std::string& channel) {
    return "channel " + channel + " is in use";
}

bool refuses(platform::ObjectAccess access) {
    return access == platform::ObjectAccess::other_owner || access == platform::ObjectAccess::refused;
}

// The first refusal among the channel's objects, with its reason in
// platform::last_error(); otherwise not a refusal.
platform::ObjectAccess channel_access(const std::string& channel) {
    for (const char* suffix : kStreamSuffixes) {
        const platform::ObjectAccess access = vazodirud::FifoStream::Access(channel + suffix);
        if (refuses(access))
            return access;
    }
    return platform::object_access(platform::ObjectKind::event, channel + kReadySuffix);
}

// The error text of a shared stream that found no memory: its size follows.
constexpr std::string_view kSharedStreamMemoryError = "580.00 1 ";

// "824 KiB" below a MiB, "8 MiB" or "2.5 MiB" from there on.
std::string size_words(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = 1024 * kKiB;
    if (bytes < kMiB)
        return std::to_string(bytes / kKiB) + " KiB";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / static_cast<double>(kMiB));
    std::string words = text;
    if (words.size() > 2 && words.compare(words.size() - 2, 2, ".0") == 0)
        words.resize(words.size() - 2);
    return words + " MiB";
}

// Bytes of the existing payload mapping of that name; 0 when there is none.
std::uint32_t payload_mapping_size(const std::string& name) {
    constexpr std::size_t kAnySize = 1;
    constexpr std::size_t kLargest = 0x7fffffff;
    bool created = false;
    const platform::Handle mapping = platform::create_mapping(name, kAnySize, &created);
    if (mapping == nullptr)
        return 0;
    const std::size_t size = created ? 0 : platform::mapping_size(mapping);
    platform::close_handle(mapping);
    return static_cast<std::uint32_t>(size > kLargest ? 0 : size);
}

std::shared_ptr<vazodirud::FifoStream> open_stream(const std::string& name, std::uint32_t size,
                                                   const std::shared_ptr<lock_patience>& patience, std::string& error) {
    std::shared_ptr<vazodirud::FifoStream> stream;
    try {
        stream = std::make_shared<vazodirud::FifoStream>(name, true);
        if (patience)
            lock_patience::apply(patience, *stream);
        if (stream->OpenShared(size, vazodirud::kFifoInitialSlots))
            return stream;
        error = stream->LockGivenUp() ? lock_given_up_words(*stream)
                                      : "cannot open stream " + name + " (" + open_failure_cause(*stream) + ")";
    } catch (const std::exception& e) {
        error = "cannot open stream " + name + ": " + e.what();
        if (stream && stream->OpenError() != 0)
            error += " (" + open_failure_cause(*stream) + ")";
    }
    return nullptr;
}

} // namespace

void lock_patience::apply(const std::shared_ptr<lock_patience>& patience, vazodirud::FifoStream& stream) {
    // The stream owns its patience callback, so the stream it is handed is
    // alive whenever the callback runs.
    stream.SetLockPatience(
        [patience, &stream](std::uint32_t waited_ms) { return patience->keep_waiting(stream, waited_ms); });
}

bool within_wait_bounds(std::uint32_t waited_ms, std::uint32_t limit_ms, const std::atomic<unsigned>* interrupts) {
    return waited_ms < limit_ms && (interrupts == nullptr || interrupts->load() < 2);
}

std::string lock_given_up_words(const vazodirud::FifoStream& stream) {
    return "gave up waiting for the lock of stream " + stream.Name();
}

bool lock_patience::keep_waiting(const vazodirud::FifoStream& stream, std::uint32_t waited_ms) {
    if (!given_up_.load() && within_wait_bounds(waited_ms, limit_ms_, interrupts_))
        return true;
    const bool interrupted = interrupts_ != nullptr && interrupts_->load() >= 2;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!given_up_.exchange(true)) {
        first_.stream = stream.Name();
        first_.waited_ms = waited_ms;
        first_.interrupted = interrupted;
        if (const std::uint32_t tid = stream.LockHolder(); tid != 0) {
            first_.pid = platform::process_of_thread(tid);
            const platform::stop_state state = platform::read_stop_state(tid);
            first_.stopped = state == platform::stop_state::stopped;
            first_.traced = state == platform::stop_state::traced;
        }
    }
    return false;
}

lock_patience::holder lock_patience::first_holder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
}

std::string open_failure_cause(const vazodirud::FifoStream& stream) {
    // A refused size is the one cause the system does not word for us.
    if (stream.OpenError() == EINVAL)
        return "a stream of another size may exist under that name";
    return platform::describe_object_error(stream.OpenError());
}

std::string shared_space_words(std::uint64_t free_bytes, std::uint64_t needed_bytes, const std::string& what) {
    if (free_bytes >= needed_bytes)
        return {};
    return std::string(platform::kSharedObjectDirectory) + " has " + size_words(free_bytes) + " free; " + what +
           " need " + size_words(needed_bytes);
}

std::string shared_space_shortfall(const std::string& reply_text, std::uint64_t needed_bytes, const std::string& what) {
    if (reply_text.compare(0, kSharedStreamMemoryError.size(), kSharedStreamMemoryError) != 0)
        return {};
    std::uint64_t free_bytes = 0;
    if (!platform::shared_space_free(free_bytes))
        return {};
    return shared_space_words(free_bytes, needed_bytes, what);
}

std::string channel_object_name(const std::string& channel, const char* suffix) {
    return channel + suffix;
}

unsigned char* reserve_on(vazodirud::FifoStream& stream, std::int32_t length, std::uint32_t timeout_ms,
                          const keep_waiting_fn& keep_waiting, std::string& error) {
    const clock::time_point start = clock::now();
    for (;;) {
        vazodirud::FifoReserveError why = vazodirud::FifoReserveError::None;
        unsigned char* block = stream.Reserve(kStepMs, length, why);
        if (block != nullptr)
            return block;
        if (why == vazodirud::FifoReserveError::NoLock) {
            error = lock_given_up_words(stream);
            return nullptr;
        }
        if (why != vazodirud::FifoReserveError::NoRoom) {
            error = "a block of " + std::to_string(length) + " bytes never fits stream " + stream.Name();
            return nullptr;
        }
        if (keep_waiting && !keep_waiting()) {
            error = "the worker ended";
            return nullptr;
        }
        if (elapsed_ms(start) >= timeout_ms) {
            error = "timed out waiting for room in stream " + stream.Name();
            return nullptr;
        }
    }
}

channel_client::channel_client() {
    // Tags that a run on this channel before ours cannot have used.
    tag_base_ = (own_process_id() & kTagPidMask) << kTagPidShift;
}

channel_client::~channel_client() {
    close();
}

bool channel_client::open(const std::string& channel, std::uint32_t stream_size, std::string& error) {
    close();
    channel_ = channel;
    stream_size_ = stream_size;
    reply_ = open_stream(channel + "-re", stream_size, patience_, error);
    if (reply_)
        request_ = open_stream(channel + "-se", stream_size, patience_, error);
    if (request_)
        control_ = open_stream(channel + "-ctl", stream_size, patience_, error);
    if (!control_) {
        close();
        return false;
    }
    ready_ = std::make_unique<vazodirud::SysEvent>((channel + kReadySuffix).c_str());
    if (ready_->Handle() == nullptr) {
        error = "cannot open the ready event " + channel + kReadySuffix;
        close();
        return false;
    }
    return true;
}

bool channel_client::claim(const std::string& channel, std::uint32_t stream_size, std::string& error) {
    if (!usable(channel, error))
        return false;
    if (held_past_grace(channel)) {
        error = in_use_error(channel);
        return false;
    }
    if (!open(channel, stream_size, error)) {
        // A stream of another size, opened by whoever came meanwhile.
        if (in_use(channel))
            error = in_use_error(channel);
        return false;
    }
    // Another process may have come between the test and the open: whoever
    // opened second sees the first, and both may see each other.
    if (held_by_others()) {
        close();
        error = in_use_error(channel);
        return false;
    }
    return true;
}

bool channel_client::held_by_others() const {
    return reply_ != nullptr && (reply_->HeldByOthers() || request_->HeldByOthers() || control_->HeldByOthers() ||
                                 platform::held_by_others(ready_->Handle()));
}

bool channel_client::held_past_grace(const std::string& channel) {
    const clock::time_point start = clock::now();
    while (in_use(channel)) {
        if (clock::now() - start >= kGoingHolderGrace)
            return true;
        std::this_thread::sleep_for(kGoingHolderPoll);
    }
    return false;
}

bool channel_client::in_use(const std::string& channel) {
    for (const char* suffix : kStreamSuffixes)
        if (vazodirud::FifoStream::InUse(channel + suffix))
            return true;
    return platform::object_is_held(platform::ObjectKind::event, channel + kReadySuffix);
}

bool channel_client::usable(const std::string& channel, std::string& error) {
    switch (channel_access(channel)) {
    case platform::ObjectAccess::other_owner:
        error = "the channel " + channel + " belongs to another user";
        return false;
    case platform::ObjectAccess::refused:
        error = "cannot use channel " + channel + ": " + platform::describe_object_error(platform::last_error());
        return false;
    default:
        return true;
    }
}

bool channel_client::served_stream_size(const std::string& channel, std::uint32_t& size, std::string& error) {
    const std::string replies = channel + "-re";
    size = 0;
    // Another user's channel is neither read nor cleared: its holds cannot
    // be seen from here, and its files are not ours to remove.
    if (!usable(channel, error))
        return false;
    // Asked first so that a channel nobody serves is not made here; should
    // the worker end in between, what the probes made they alone hold, and
    // it goes with them.
    if (vazodirud::FifoStream::InUse(replies)) {
        vazodirud::FifoStream probe(replies, true);
        size = probe.BufferSize();
        // Every holder that closes the stream clears buffer_size, an earlier
        // job on this worker too. The payload mapping keeps the size in
        // whole pages, which is what an open of that size maps.
        if (size == 0)
            size = payload_mapping_size(probe.SharedBufferName());
    }
    if (size == 0) {
        remove_unheld(channel);
        error = "no worker serves channel " + channel;
        return false;
    }
    return true;
}

void channel_client::remove_unheld(const std::string& channel) {
    for (const char* suffix : kStreamSuffixes)
        vazodirud::FifoStream::RemoveUnheld(channel + suffix);
    platform::remove_unheld_object(platform::ObjectKind::event, channel + kReadySuffix);
}

void channel_client::close() {
    ready_.reset();
    control_.reset();
    request_.reset();
    reply_.reset();
}

void channel_client::prepare_for_new_worker() {
    // No worker is attached now, so the reset may drop whatever the one
    // before held: a request it took and never released, a reply it had
    // reserved, a ring or heap it left half-changed when it was killed.
    // This client holds no block between its calls, so no reset is refused.
    for (vazodirud::FifoStream* s : {reply_.get(), request_.get(), control_.get()}) {
        s->Reset();
        // A reset stream answers every take with nothing until a writer
        // reserves; end that period now, before anyone waits on it.
        if (s->TryReserve(1) != nullptr)
            s->CancelReservation();
    }
    ready_->Reset();
}

bool channel_client::wait_ready(std::uint32_t timeout_ms, const keep_waiting_fn& keep_waiting, std::string& error) {
    const clock::time_point start = clock::now();
    for (;;) {
        if (ready_->Wait(kStepMs)) {
            // A successful wait resets the event; what it says, that the
            // streams exist, still holds for the next controller to attach.
            ready_->Set();
            return true;
        }
        if (keep_waiting && !keep_waiting()) {
            error = "the worker ended before it was ready";
            return false;
        }
        if (elapsed_ms(start) >= timeout_ms) {
            error = "timed out waiting for the worker's ready event " + channel_ + "_vellcore_ok";
            return false;
        }
    }
}

std::uint32_t channel_client::next_tag() {
    // One count for the whole process: jobs one after another on the same
    // worker never reuse a tag whose reply a failed job may have left.
    static std::atomic<std::uint32_t> counter{0};
    std::uint32_t low = 0;
    while (low == 0)
        low = (counter.fetch_add(1) + 1) & kTagCountMask;
    return tag_base_ | low;
}

bool channel_client::send_block(vazodirud::FifoStream& stream, std::int32_t commit_tag, const void* head,
                                std::size_t head_len, const void* payload, std::size_t length,
                                std::uint32_t timeout_ms, std::string& error) {
    const std::size_t total = head_len + length;
    if (total > 0x7fffffff) {
        error = "message too large";
        return false;
    }
    unsigned char* block = reserve_on(stream, static_cast<std::int32_t>(total), timeout_ms, {}, error);
    if (block == nullptr)
        return false;
    if (head_len != 0)
        std::memcpy(block, head, head_len);
    if (length != 0)
        std::memcpy(block + head_len, payload, length);
    stream.Commit(commit_tag);
    if (stream.LockGivenUp()) {
        error = lock_given_up_words(stream);
        return false;
    }
    return true;
}

bool channel_client::send_request(std::uint32_t type, std::int32_t module_type, std::uint32_t module_handle,
                                  std::uint32_t sub_type, bool want_reply, const void* payload, std::size_t length,
                                  std::uint32_t& tag, std::uint32_t timeout_ms, std::string& error) {
    mobile::fifo_message_header header{};
    header.type = type;
    header.reply_tag = tag = next_tag();
    header.want_reply = want_reply ? 1 : 0;
    header.module_type = module_type;
    header.module_handle = module_handle;
    header.sub_type = sub_type;
    header.payload_len = static_cast<std::int32_t>(length);
    // A request without payload still carries one zero byte, as every
    // message of the protocol does.
    static const unsigned char zero = 0;
    if (length == 0) {
        header.payload_len = 0;
        return send_block(*request_, mobile::request_tag, &header, sizeof header, &zero, 1, timeout_ms, error);
    }
    return send_block(*request_, mobile::request_tag, &header, sizeof header, payload, length, timeout_ms, error);
}

bool channel_client::send_raw(const void* bytes, std::size_t length, std::uint32_t timeout_ms, std::string& error) {
    return send_block(*request_, mobile::request_tag, bytes, length, nullptr, 0, timeout_ms, error);
}

bool channel_client::send_control(std::uint32_t type, std::uint32_t timeout_ms, std::string& error) {
    mobile::fifo_message_header header{};
    header.type = type;
    static const unsigned char zero = 0;
    return send_block(*control_, mobile::control_tag, &header, sizeof header, &zero, 1, timeout_ms, error);
}

bool channel_client::take_reply(std::uint32_t tag, std::uint32_t timeout_ms, reply_message& out, std::string& error,
                                const keep_waiting_fn& keep_waiting) {
    const clock::time_point start = clock::now();
    bool last_look = false;
    for (;;) {
        std::uint32_t index = 0;
        unsigned char* block = reply_->Take(last_look ? 0 : kStepMs, index, static_cast<std::int32_t>(tag));
        if (block != nullptr) {
            const std::uint32_t size = reply_->BlockSize(block);
            bool ok = size >= sizeof(mobile::fifo_message_header);
            if (ok) {
                std::memcpy(&out.header, block, sizeof out.header);
                const std::int32_t len = out.header.payload_len;
                ok = len >= 0 && static_cast<std::uint32_t>(len) <= size - sizeof out.header;
                if (ok)
                    out.payload.assign(block + sizeof out.header, block + sizeof out.header + len);
            }
            reply_->Release(index);
            if (!ok)
                error = "a reply that does not hold together";
            return ok;
        }
        if (reply_->LockGivenUp()) {
            error = lock_given_up_words(*reply_);
            return false;
        }
        if (last_look) {
            error = "the worker ended";
            return false;
        }
        if (keep_waiting && !keep_waiting()) {
            last_look = true;
            continue;
        }
        if (elapsed_ms(start) >= timeout_ms) {
            error = "timed out waiting for a reply";
            return false;
        }
    }
}

bool channel_client::call(std::uint32_t type, std::int32_t module_type, std::uint32_t module_handle,
                          std::uint32_t sub_type, const void* payload, std::size_t length, reply_message& out,
                          std::uint32_t timeout_ms, std::string& error, const keep_waiting_fn& keep_waiting) {
    std::uint32_t tag = 0;
    return send_request(type, module_type, module_handle, sub_type, true, payload, length, tag, timeout_ms, error) &&
           take_call_reply(tag, timeout_ms, out, error, keep_waiting);
}

bool channel_client::take_call_reply(std::uint32_t tag, std::uint32_t timeout_ms, reply_message& out,
                                     std::string& error, const keep_waiting_fn& keep_waiting) {
    if (!take_reply(tag, timeout_ms, out, error, keep_waiting))
        return false;
    if (out.header.type == mobile::fifo_error) {
        error = "error reply: " + out.text();
        return false;
    }
    return true;
}

} // namespace vctl
