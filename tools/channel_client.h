#pragma once

// The controller's side of a worker's channel: the request ("-se"), reply
// ("-re") and control ("-ctl") streams and the ready event. Requests go out
// with tag 0, control messages with tag 1; each request carries a reply tag
// of its own, by which its reply is taken from "-re".
//
// One thread at a time per client.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fifo_message.h"

namespace vazodirud {
class FifoStream;
class SysEvent;
} // namespace vazodirud

namespace vctl {

// A reply as taken from "-re": its header and the payload_len bytes after it.
struct reply_message {
    mobile::fifo_message_header header{};
    std::vector<unsigned char> payload;
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// Called between waits; returns false to give up (the worker died).
using keep_waiting_fn = std::function<bool()>;

// The controller's patience with a stream's mutex, which a peer stopped,
// traced or frozen inside its hold would make an endless wait, deaf to the
// time-out and to signals. Every stream that a job opens waits through one:
// a wait is given up once it has lasted limit_ms, once interrupts reach two,
// and after one wait was given up any later one that finds the mutex taken
// gives up at its first step. Shared by the streams, which may outlive
// their job. What held the mutex when the first wait was given up is kept.
class lock_patience {
public:
    lock_patience(std::uint32_t limit_ms, const std::atomic<unsigned>* interrupts)
        : limit_ms_(limit_ms), interrupts_(interrupts) {}

    // Makes the stream's mutex waits ask patience.
    static void apply(const std::shared_ptr<lock_patience>& patience, vazodirud::FifoStream& stream);

    bool given_up() const { return given_up_.load(); }

    // Whoever held the mutex when the first wait was given up.
    struct holder {
        std::string stream;
        std::uint32_t pid = 0; // 0: it had let go by the time it was asked
        bool stopped = false;
        bool traced = false;
        std::uint32_t waited_ms = 0;
        bool interrupted = false; // given up for a second termination signal
    };
    holder first_holder() const;

private:
    bool keep_waiting(const vazodirud::FifoStream& stream, std::uint32_t waited_ms);

    const std::uint32_t limit_ms_;
    const std::atomic<unsigned>* const interrupts_;
    std::atomic<bool> given_up_{false};
    mutable std::mutex mutex_;
    holder first_; // guarded by mutex_
};

class channel_client {
public:
    channel_client();
    ~channel_client();
    channel_client(const channel_client&) = delete;
    channel_client& operator=(const channel_client&) = delete;

    // The patience of every stream's mutex waits from the next open on;
    // none: they wait as long as it takes.
    void set_lock_patience(std::shared_ptr<lock_patience> patience) { patience_ = std::move(patience); }

    // Opens (or creates) the three streams of the channel with stream_size
    // bytes each, and the ready event. False with a message in error.
    bool open(const std::string& channel, std::uint32_t stream_size, std::string& error);
    // Opens the channel for a worker of our own, which no other process may
    // hold: refused ("channel NAME is in use") when one still does after the
    // grace of held_past_grace, and given up again when one opened it beside
    // us. Two controllers that come at the same moment may both give up;
    // neither disturbs the other. A channel that is not usable fails as
    // usable says.
    bool claim(const std::string& channel, std::uint32_t stream_size, std::string& error);
    void close();

    // True while some process holds one of the channel's objects.
    static bool in_use(const std::string& channel);
    // True when the channel is still held after a grace of about a second,
    // in which the holds of a process that was just killed clear.
    static bool held_past_grace(const std::string& channel);
    // Whether this process may use the channel's objects: false ("the
    // channel NAME belongs to another user", or the system's words for a
    // refusal) when one of them is another user's or cannot be opened.
    // True also while none of them exists.
    static bool usable(const std::string& channel, std::string& error);
    // The stream size of the channel that a worker serves now, read from its
    // reply stream; false ("no worker serves channel NAME") when none does,
    // and what a killed worker left of the channel is removed as far as
    // nobody holds it. A channel that is not usable fails as usable says,
    // and nothing of it is touched. Creates nothing that outlives the call.
    static bool served_stream_size(const std::string& channel, std::uint32_t& size, std::string& error);
    // Removes the channel's objects that nobody holds; an opener at that
    // moment is not disturbed.
    static void remove_unheld(const std::string& channel);
    // True while another process (or another client here) holds one of the
    // open channel's objects: its worker, or other controllers.
    bool held_by_others() const;

    // Before a new worker is started on the channel: empties what an earlier
    // run left in the streams, also what a killed worker still held, and
    // clears the ready event. Only while no worker is attached: the worker
    // before must have ended (a killed one reaped).
    void prepare_for_new_worker();

    // Waits for the worker's ready event, and leaves it set for whoever
    // attaches next.
    bool wait_ready(std::uint32_t timeout_ms, const keep_waiting_fn& keep_waiting, std::string& error);

    // Sends one request with a fresh reply tag, returned in tag.
    bool send_request(std::uint32_t type, std::int32_t module_type, std::uint32_t module_handle,
                      std::uint32_t sub_type, bool want_reply, const void* payload, std::size_t length,
                      std::uint32_t& tag, std::uint32_t timeout_ms, std::string& error);
    // Sends bytes as they are (a header and what follows), tag 0.
    bool send_raw(const void* bytes, std::size_t length, std::uint32_t timeout_ms, std::string& error);
    // Takes the reply committed with tag. False on time-out or a reply that
    // does not hold together. Once keep_waiting gives up, one more look
    // finds a reply that the worker committed just before it ended.
    bool take_reply(std::uint32_t tag, std::uint32_t timeout_ms, reply_message& out, std::string& error,
                    const keep_waiting_fn& keep_waiting = {});
    // The reply to a request sent with want_reply; an error reply (type 4)
    // is a failure whose text goes to error.
    bool take_call_reply(std::uint32_t tag, std::uint32_t timeout_ms, reply_message& out, std::string& error,
                         const keep_waiting_fn& keep_waiting = {});
    // A request and its reply, as send_request and take_call_reply.
    bool call(std::uint32_t type, std::int32_t module_type, std::uint32_t module_handle, std::uint32_t sub_type,
              const void* payload, std::size_t length, reply_message& out, std::uint32_t timeout_ms,
              std::string& error, const keep_waiting_fn& keep_waiting = {});

    // A control message (stop, abort, pause, resume) on "-ctl".
    bool send_control(std::uint32_t type, std::uint32_t timeout_ms, std::string& error);

    std::uint32_t next_tag();
    const std::string& channel() const { return channel_; }
    std::uint32_t stream_size() const { return stream_size_; }
    vazodirud::FifoStream& replies() { return *reply_; }
    vazodirud::FifoStream& requests() { return *request_; }
    vazodirud::FifoStream& controls() { return *control_; }
    const vazodirud::FifoStream& controls() const { return *control_; }

private:
    bool send_block(vazodirud::FifoStream& stream, std::int32_t commit_tag, const void* head, std::size_t head_len,
                    const void* payload, std::size_t length, std::uint32_t timeout_ms, std::string& error);

    std::string channel_;
    std::uint32_t stream_size_ = 0;
    std::shared_ptr<vazodirud::FifoStream> reply_;
    std::shared_ptr<vazodirud::FifoStream> request_;
    std::shared_ptr<vazodirud::FifoStream> control_;
    std::unique_ptr<vazodirud::SysEvent> ready_;
    std::uint32_t tag_base_ = 0;
    std::shared_ptr<lock_patience> patience_;
};

// Reserves length bytes on a stream, waiting up to timeout_ms in short steps
// while keep_waiting allows. Null with a message in error.
unsigned char* reserve_on(vazodirud::FifoStream& stream, std::int32_t length, std::uint32_t timeout_ms,
                          const keep_waiting_fn& keep_waiting, std::string& error);

// Why the stream's last open failed, in words.
std::string open_failure_cause(const vazodirud::FifoStream& stream);

// "gave up waiting for the lock of stream NAME": an operation on a stream
// whose lock patience said no.
std::string lock_given_up_words(const vazodirud::FifoStream& stream);

// The bounds of the controller's waits on a peer that makes no progress:
// within limit_ms, and before a second termination signal (interrupts may be
// null: none are counted).
bool within_wait_bounds(std::uint32_t waited_ms, std::uint32_t limit_ms, const std::atomic<unsigned>* interrupts);

// For the text of an error reply that is a shared stream's memory error
// ("580.00 1 SIZE"): when the file system behind the shared objects has less
// room than streams of needed_bytes in all, what the two come to in words
// (see shared_space_words). Empty for any other reply, and when the room is
// there or cannot be read: the cause lies elsewhere then.
std::string shared_space_shortfall(const std::string& reply_text, std::uint64_t needed_bytes, const std::string& what);
// "/dev/shm has 824 KiB free; WHAT need 8 MiB" when free_bytes is less than
// needed_bytes, else empty.
std::string shared_space_words(std::uint64_t free_bytes, std::uint64_t needed_bytes, const std::string& what);

// "name-re": the name of one of a channel's streams or objects.
std::string channel_object_name(const std::string& channel, const char* suffix);

} // namespace vctl
