/*
 * Tests for the 28-byte wire header fifo_message_header, for message_object as an owning copy and
 * as a view over caller bytes, for the request and reply helpers, for core_config and for the wait
 * time a core_module takes from it. header_bytes lays a header out byte by byte in little-endian
 * order, so struct layout, reply writers and views are all checked against bytes a peer would
 * send. Payload lengths are trusted when a view is made and are checked only by the readers. Reply
 * writers run on blocks prefilled with 0xcd, so any byte a writer leaves untouched shows up.
 * bare_module is a core_module with empty overrides, used to read the configured wait.
 */
#include "core_config.h"
#include "core_module.h"
#include "fifo_message.h"
#include "message_object.h"
#include "module_error.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using mobile::fifo_message_header;
using mobile::message_object;

// The header as the controller writes it: little-endian words at fixed offsets.
std::vector<unsigned char> header_bytes(std::uint32_t type, std::uint32_t tag, std::uint8_t want,
                                        std::int32_t module_type, std::uint32_t handle, std::uint32_t sub_type,
                                        std::int32_t payload_len) {
    // Offsets: 0 type, 4 reply tag, 8 want_reply, 9 to 11 reserved, 12 module type, 16 handle, 20
    // sub type, 24 payload length.
    std::vector<unsigned char> b(28, 0);
    // Byte i receives bits 8i to 8i+7 of v, so 0x01020304 stored at offset 4 becomes 04 03 02 01.
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(0, type);
    put(4, tag);
    b[8] = want;
    // Distinct non-zero reserved bytes let tests see whether a reader or writer carries them over;
    // the create reply, for one, must keep 0xa2 at reserved[1].
    b[9] = 0xa1;
    b[10] = 0xa2;
    b[11] = 0xa3;
    // The cast keeps the two's-complement bits, so -2 is stored as fe ff ff ff and reads back as
    // -2 through the signed field.
    put(12, static_cast<std::uint32_t>(module_type));
    put(16, handle);
    put(20, sub_type);
    put(24, static_cast<std::uint32_t>(payload_len));
    return b;
}

// Returns the what() of a thrown smart::module_error, or "(no error)" when f returns normally; any
// other exception passes through to the test.
std::string what_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const smart::module_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(MessageHeader, ReadsTheBytesAPeerWrote) {
    auto bytes = header_bytes(9, 0x01020304, 1, -2, 0xdeadbeef, 2, 77);
    // Reading fields straight off the vector checks that each struct member sits at the offset and
    // in the byte order header_bytes uses.
    const auto* h = reinterpret_cast<const fifo_message_header*>(bytes.data());
    EXPECT_EQ(h->type, 9u);
    EXPECT_EQ(h->reply_tag, 0x01020304u);
    EXPECT_EQ(h->want_reply, 1);
    EXPECT_EQ(h->reserved[0], 0xa1);
    EXPECT_EQ(h->reserved[2], 0xa3);
    EXPECT_EQ(h->module_type, -2);
    EXPECT_EQ(h->module_handle, 0xdeadbeefu);
    EXPECT_EQ(h->sub_type, 2u);
    EXPECT_EQ(h->payload_len, 77);
}

TEST(MessageHeader, WritesTheBytesAPeerReads) {
    fifo_message_header h{};
    h.type = 9;
    h.reply_tag = 0x01020304;
    h.want_reply = 1;
    h.reserved[0] = 0xa1;
    h.reserved[1] = 0xa2;
    h.reserved[2] = 0xa3;
    h.module_type = -2;
    h.module_handle = 0xdeadbeef;
    h.sub_type = 2;
    h.payload_len = 77;
    std::array<unsigned char, 28> raw{};
    // Comparing all 28 bytes, reserved ones included, checks the write direction as well; the
    // struct must have no padding inside those 28 bytes for the comparison to hold.
    std::memcpy(raw.data(), &h, 28);
    const auto want = header_bytes(9, 0x01020304, 1, -2, 0xdeadbeef, 2, 77);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), want.begin()));
}

TEST(MessageHeader, ReadInPlaceAtAnOddAddress) {
    std::vector<unsigned char> buf(64, 0);
    const auto bytes = header_bytes(5, 7, 0, 2, 3, 4, 12);
    std::memcpy(buf.data() + 1, bytes.data(), 28);
    // The view starts one byte into the vector, so every header word lies at an odd address.
    message_object view(buf.data() + 1, 40);
    EXPECT_EQ(+view.header()->type, 5u); // copied: a packed field at an odd address binds to no reference
    EXPECT_EQ(+view.header()->payload_len, 12);
}

TEST(MessageObject, OwnedWithoutPayloadIs29Bytes) {
    auto h = header_bytes(10, 99, 1, 2, 5, 6, 400);
    // A null payload with length 0 still gives one zero byte after the header: 28 + 1 = 29.
    // payload_len is rewritten to 1 even though the source header claimed 400, so only the first
    // 24 bytes match the source.
    message_object m(reinterpret_cast<const fifo_message_header*>(h.data()), nullptr, 0);
    EXPECT_TRUE(m.owns());
    ASSERT_EQ(m.total_size(), 29);
    EXPECT_EQ(std::memcmp(m.data(), h.data(), 24), 0);
    EXPECT_EQ(m.header()->payload_len, 1);
    EXPECT_EQ(m.data()[28], 0);
}

TEST(MessageObject, OwnedFromPayloadOnly) {
    // A null header leaves the 24 header bytes before payload_len zero, and the block is 28 + 5 =
    // 33 bytes.
    message_object m(nullptr, "hello", 5);
    ASSERT_EQ(m.total_size(), 33);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(m.data()[i], 0) << i;
    EXPECT_EQ(m.header()->payload_len, 5);
    EXPECT_EQ(m.payload_string(), "hello");
}

TEST(MessageObject, NegativeLengthCountsAsNone) {
    // A negative length is treated like 0: 29 bytes, payload_len 1 and a zero final byte.
    message_object m(nullptr, "hello", -3);
    EXPECT_EQ(m.total_size(), 29);
    EXPECT_EQ(m.header()->payload_len, 1);
    EXPECT_EQ(m.data()[28], 0);
}

TEST(MessageObject, ViewSharesTheBlockAndFreesNothing) {
    auto block = header_bytes(9, 1, 0, 2, 3, 0, 4);
    block.insert(block.end(), {'a', 'b', 'c', 'd'});
    {
        // The view covers 28 + 4 = 32 bytes and uses the vector's storage in place.
        message_object view(block.data(), static_cast<std::int32_t>(block.size()));
        EXPECT_FALSE(view.owns());
        EXPECT_EQ(view.data(), block.data());
        EXPECT_EQ(view.payload_string(), "abcd");
        // The write goes through the view into the caller's vector; destroying the view afterwards
        // must leave that storage intact.
        view.payload()[0] = 'z';
    }
    EXPECT_EQ(block[28], 'z'); // written in place, still there after the view
}

TEST(MessageObject, ViewSmallerThanAHeaderIsRefused) {
    std::array<unsigned char, 27> small{};
    // 27 bytes is one short of a header. A null pointer is refused even when its claimed size is
    // large enough.
    EXPECT_THROW(message_object(small.data(), 27), smart::module_error);
    EXPECT_THROW(message_object(nullptr, 40), smart::module_error);
}

TEST(MessageObject, CopyFromNeedsMatchingSizes) {
    // Two owned 29-byte blocks. With src's payload_len forced to 0, the copy takes the header and
    // no payload, which is why dst's byte 28 keeps 0x5a.
    message_object src(nullptr, nullptr, 0);
    src.header()->type = 8;
    src.header()->payload_len = 0;
    message_object dst(nullptr, nullptr, 0);
    dst.data()[28] = 0x5a;
    EXPECT_TRUE(dst.copy_from(&src));
    EXPECT_EQ(dst.header()->type, 8u);
    EXPECT_EQ(dst.header()->payload_len, 0);
    EXPECT_EQ(dst.data()[28], 0x5a);

    // A 33-byte source does not match a 29-byte destination, so the copy is refused and the
    // destination keeps its type 3. A null source is refused too.
    message_object big(nullptr, "12345", 5);
    message_object other(nullptr, nullptr, 0);
    other.header()->type = 3;
    EXPECT_FALSE(other.copy_from(&big));
    EXPECT_EQ(other.header()->type, 3u);
    EXPECT_FALSE(other.copy_from(nullptr));
}

TEST(MessageObject, CopyFromRefusesAPayloadPastItsOwnBlock) {
    // A view whose payload_len claims more than the block holds must not be
    // read past its end, whatever the destination's size.
    std::vector<unsigned char> block(40, 0);
    // The view is 40 bytes long, but its header claims 28 + 100 = 128.
    reinterpret_cast<fifo_message_header*>(block.data())->payload_len = 100;
    message_object src(block.data(), 40);
    std::vector<unsigned char> dst_block(128, 0xee);
    message_object dst(dst_block.data(), 128);
    EXPECT_FALSE(dst.copy_from(&src));
    // dst's first byte still holding 0xee shows that a refused copy wrote nothing.
    EXPECT_EQ(dst_block[0], 0xee);
}

TEST(MessageObject, SetTextChecksRoom) {
    // Null text with length 10 reserves 10 zero payload bytes: a 38-byte block.
    message_object m(nullptr, nullptr, 10);
    EXPECT_TRUE(m.set_text("abc", 3));
    // payload_string returns exactly the 3 bytes written, not the whole 10-byte room.
    EXPECT_EQ(m.payload_string(), "abc");
    // Refused: 11 bytes exceed the 10-byte room, and a null text or zero length is not accepted.
    // None of these refusals disturbs the earlier "abc".
    EXPECT_FALSE(m.set_text("0123456789x", 11));
    EXPECT_FALSE(m.set_text(nullptr, 3));
    EXPECT_FALSE(m.set_text("abc", 0));
    EXPECT_EQ(m.payload_string(), "abc");
}

TEST(MessageObject, PayloadStringOfNoPayloadIsEmpty) {
    message_object m(nullptr, nullptr, 0);
    // A zero or negative payload_len reads as an empty payload rather than an error.
    m.header()->payload_len = 0;
    EXPECT_EQ(m.payload_string(), "");
    m.header()->payload_len = -5;
    EXPECT_EQ(m.payload_string(), "");
}

// capacity is the whole block including the 28-byte header; error is the message
// checked_payload_len must throw.
struct length_case {
    const char* name;
    std::uint32_t capacity;
    std::int32_t payload_len;
    const char* error; // null: the length is usable
};

class RequestLength : public ::testing::TestWithParam<length_case> {};

// Every request gets its view; only a reader of the payload refuses a
// length the block cannot hold.
TEST_P(RequestLength, CheckedByTheReaderOnly) {
    // view_request never refuses a bad length. The block is zeroed first, so only payload_len
    // differs from case to case.
    const auto& c = GetParam();
    std::vector<unsigned char> block(c.capacity, 0);
    reinterpret_cast<fifo_message_header*>(block.data())->payload_len = c.payload_len;
    auto view = mobile::view_request(block.data(), c.capacity);
    EXPECT_FALSE(view->owns());
    if (!c.error) {
        // For example "fits_exactly": 12 + 28 = 40, which is the whole block.
        EXPECT_EQ(view->total_size(), c.payload_len + 28);
        EXPECT_EQ(view->checked_payload_len(), c.payload_len);
        EXPECT_EQ(view->payload_string().size(), static_cast<std::size_t>(c.payload_len));
    } else {
        // When the length cannot be used, total_size falls back to the block's capacity: for
        // "one_past", 13 + 28 = 41 > 40, so it reports 40.
        EXPECT_EQ(view->total_size(), static_cast<std::int32_t>(c.capacity));
        EXPECT_EQ(what_of([&] { (void)view->checked_payload_len(); }), c.error);
    }
}

// The INT32_MAX row must report "past the block" even though 28 + INT32_MAX does not fit in int32,
// and INT32_MIN must report "negative".
INSTANTIATE_TEST_SUITE_P(
    Table, RequestLength,
    ::testing::Values(length_case{"none", 28, 0, nullptr}, length_case{"fits_exactly", 40, 12, nullptr},
                      length_case{"room_to_spare", 4096, 9, nullptr},
                      length_case{"negative", 64, -1, "vellcore payload length is negative"},
                      length_case{"most_negative", 64, INT32_MIN, "vellcore payload length is negative"},
                      length_case{"one_past", 40, 13, "vellcore payload length past the block"},
                      length_case{"far_past", 40, INT32_MAX, "vellcore payload length past the block"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageObject, RequestBlockSmallerThanAHeaderIsRefused) {
    std::vector<unsigned char> block(20, 0);
    // 20 bytes cannot hold the 28-byte header, so the request is refused before any length is
    // read.
    EXPECT_EQ(what_of([&] { mobile::view_request(block.data(), 20); }),
              "vellcore message block smaller than its header");
}

TEST(MessageObject, PayloadStringRefusesALengthPastTheBlock) {
    // 32 bytes hold 4 payload bytes, so a claimed 5 makes payload_string throw. Zero and negative
    // lengths, by contrast, read as empty.
    std::vector<unsigned char> block(32, 0);
    reinterpret_cast<fifo_message_header*>(block.data())->payload_len = 5;
    message_object view(block.data(), 32);
    EXPECT_EQ(what_of([&] { (void)view.payload_string(); }), "vellcore payload length past the block");
}

// The empty overrides make the class concrete, so a test can build a core_module and read the wait
// it took from its configuration.
class bare_module : public vellcore::core_module {
public:
    using core_module::core_module;
    void open(const mobile::message_ptr&, mobile::message_ptr&) override {}
    void connect_streams(const mobile::message_ptr&, mobile::message_ptr&) override {}
    void run() override {}
    void close() override {}
};

// Builds a type-5 request whose header claims payload_len. Sixteen payload bytes follow, the first
// 12 holding the three config words and the rest zero, for a 44-byte block. The claimed length may
// differ from what is really there.
std::vector<unsigned char> config_request(std::int32_t payload_len, std::uint32_t mode, std::uint32_t fast,
                                          std::uint32_t slow) {
    auto b = header_bytes(5, 3, 0, 0, 0, 0, payload_len);
    b.resize(28 + 16, 0);
    const mobile::config_payload p{mode, fast, slow};
    std::memcpy(b.data() + 28, &p, 12);
    return b;
}

TEST(ConfigPayload, LayoutIsThreeWords) {
    const auto b = config_request(12, 0x11223344, 0x55667788, 0x99aabbcc);
    // The words come out as mode, fast, slow, each in little-endian order.
    const unsigned char want[12] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xcc, 0xbb, 0xaa, 0x99};
    EXPECT_EQ(std::memcmp(b.data() + 28, want, 12), 0);
}

TEST(ConfigPayload, AppliedFromARequest) {
    struct cse {
        std::int32_t payload_len;
        std::size_t block; // bytes of the block, header included
        std::uint32_t wait_mode;
    };
    // Only the 12 bytes read are judged, never the length past them.
    const cse cases[] = {
        {0, 44, 1},  // no payload: defaults stay
        {12, 44, 2}, // applied
        {16, 44, 2}, // bytes past the first 12 ignored
        {11, 44, 1}, // too short to be a payload: nothing changes
        {1, 44, 1},
        {-4, 44, 1}, // negative: nothing changes
        {INT32_MIN, 44, 1},
        {17, 44, 2}, // past the block, which holds the 12 bytes
        {INT32_MAX, 44, 2},
        {12, 40, 2}, // the block ends with the 12 bytes
        {12, 39, 1}, // a block that cannot hold them changes nothing
        {INT32_MAX, 32, 1},
        {12, 28, 1},
    };
    // Each request carries mode 2, fast 100 and slow 500. An applied request therefore reads back
    // 100 and 500, while an ignored one keeps the defaults 200 and 1000.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.payload_len) + " in " + std::to_string(c.block));
        auto b = config_request(c.payload_len, 2, 100, 500);
        // Shrinking the vector cuts the block: 39 bytes loses the last payload word, and 28 bytes
        // loses the payload altogether.
        b.resize(c.block);
        message_object view(b.data(), static_cast<std::int32_t>(b.size()));
        vellcore::core_config cfg;
        // apply_request must not throw for any row, even when the claimed length is negative or
        // runs past the block.
        EXPECT_EQ(what_of([&] { cfg.apply_request(view); }), "(no error)");
        EXPECT_EQ(cfg.fast_timeout_ms(), c.wait_mode == 2 ? 100u : 200u);
        EXPECT_EQ(cfg.slow_timeout_ms(), c.wait_mode == 2 ? 500u : 1000u);
    }
}

// Time-outs are clamped, never refused: too long a wait would hold up the
// shutdown, a wait of 0 would make a module spin.
TEST(ConfigPayload, TimeoutsAreClampedIntoTheSafeRange) {
    struct cse {
        std::uint32_t given;
        std::uint32_t taken;
    };
    // 0 is raised to 1 and anything over 60000 is lowered to 60000; values in between pass through
    // unchanged.
    const cse cases[] = {
        {0, 1}, {1, 1}, {2, 2}, {59999, 59999}, {60000, 60000}, {60001, 60000}, {3600000, 60000}, {UINT32_MAX, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Fast and slow are set equal, so the clamp is checked whichever timeout the mode selects.
        for (std::uint32_t mode : {1u, 2u}) {
            SCOPED_TRACE(mode);
            auto b = config_request(12, mode, c.given, c.given);
            message_object view(b.data(), static_cast<std::int32_t>(b.size()));
            // Held in a shared_ptr because bare_module takes its configuration that way.
            auto cfg = std::make_shared<vellcore::core_config>();
            cfg->apply_request(view);
            EXPECT_EQ(cfg->wait_mode(), mode);
            EXPECT_EQ(cfg->fast_timeout_ms(), c.taken);
            EXPECT_EQ(cfg->slow_timeout_ms(), c.taken);
            // What a module made afterwards waits.
            EXPECT_EQ(bare_module(2, cfg).timeout_ms(), c.taken);
        }
    }
}

// Defaults are mode 1, fast 200 and slow 1000. A null payload changes nothing; a real one is taken
// field by field.
TEST(CoreConfig, DefaultsApplyAndCancel) {
    vellcore::core_config cfg;
    EXPECT_FALSE(cfg.is_cancelled());
    EXPECT_EQ(cfg.wait_mode(), 1u);
    EXPECT_EQ(cfg.fast_timeout_ms(), 200u);
    EXPECT_EQ(cfg.slow_timeout_ms(), 1000u);
    cfg.apply(nullptr);
    EXPECT_EQ(cfg.wait_mode(), 1u);
    const mobile::config_payload p{7, 8, 9};
    cfg.apply(&p);
    EXPECT_EQ(cfg.wait_mode(), 7u);
    EXPECT_EQ(cfg.fast_timeout_ms(), 8u);
    EXPECT_EQ(cfg.slow_timeout_ms(), 9u);
    cfg.cancel();
    EXPECT_TRUE(cfg.is_cancelled());
}

// Reply blocks come from a reused heap: fill them with junk first so any
// byte a writer leaves alone shows.
std::vector<unsigned char> dirty_block(std::size_t n) { return std::vector<unsigned char>(n, 0xcd); }

// The request has want_reply 1, non-zero module fields and payload_len 12. Both reply kinds must
// still zero bytes 8 to 28 and keep only the type and tag.
TEST(Replies, ConfigAndWaitRepliesAreClearedAndTagged) {
    auto req = header_bytes(5, 0x4242, 1, 2, 9, 1, 12);
    const auto& h = *reinterpret_cast<const fifo_message_header*>(req.data());
    for (std::uint32_t type : {5u, 11u}) {
        SCOPED_TRACE(type);
        auto block = dirty_block(29);
        message_object reply(block.data(), 29);
        if (type == 5)
            mobile::write_config_reply(reply, h);
        else
            mobile::write_wait_reply(reply, h);
        EXPECT_EQ(reply.header()->type, type);
        EXPECT_EQ(reply.header()->reply_tag, 0x4242u);
        for (int i = 8; i < 29; ++i)
            EXPECT_EQ(block[i], 0) << i;
    }
}

// The create reply copies type, tag, want_reply, the reserved bytes, module type and sub type from
// the request. The handle comes from the argument, payload_len is 0 and byte 28 is zero.
TEST(Replies, CreateReplyCopiesTheModuleFields) {
    auto req = header_bytes(7, 0x77, 1, 2, 0, 6, 55);
    const auto& h = *reinterpret_cast<const fifo_message_header*>(req.data());
    auto block = dirty_block(29);
    message_object reply(block.data(), 29);
    mobile::write_create_reply(reply, h, 0x1234);
    EXPECT_EQ(reply.header()->type, 7u);
    EXPECT_EQ(reply.header()->reply_tag, 0x77u);
    EXPECT_EQ(reply.header()->want_reply, 1);
    EXPECT_EQ(reply.header()->reserved[1], 0xa2);
    EXPECT_EQ(reply.header()->module_type, 2);
    EXPECT_EQ(reply.header()->module_handle, 0x1234u);
    EXPECT_EQ(reply.header()->sub_type, 6u);
    EXPECT_EQ(reply.header()->payload_len, 0);
    EXPECT_EQ(block[28], 0);
}

TEST(Replies, EchoOfARequestHeader) {
    auto req = header_bytes(10, 0x99, 1, 2, 0xabcd, 0, 0);
    const auto& h = *reinterpret_cast<const fifo_message_header*>(req.data());
    // A holder with no payload is 29 bytes, as for any owned message. The reply copies the
    // request's first 24 bytes and writes payload_len 1 with a zero final byte.
    message_object holder(&h, nullptr, 0);
    ASSERT_EQ(mobile::holder_reply_size(holder), 29);
    auto block = dirty_block(29);
    message_object reply(block.data(), 29);
    ASSERT_TRUE(mobile::write_holder_reply(reply, h, holder));
    EXPECT_EQ(std::memcmp(block.data(), req.data(), 24), 0);
    EXPECT_EQ(reply.header()->payload_len, 1);
    EXPECT_EQ(block[28], 0);
}

TEST(Replies, HolderWithPayloadAndAMismatchedBlock) {
    auto req = header_bytes(8, 0x31, 1, 2, 5, 2, 0);
    const auto& h = *reinterpret_cast<const fifo_message_header*>(req.data());
    message_object holder(&h, "headers", 7);
    // 28 + 7 bytes of "headers" = 35.
    ASSERT_EQ(mobile::holder_reply_size(holder), 35);
    auto block = dirty_block(35);
    message_object reply(block.data(), 35);
    ASSERT_TRUE(mobile::write_holder_reply(reply, h, holder));
    EXPECT_EQ(reply.payload_string(), "headers");
    EXPECT_EQ(reply.header()->type, 8u);

    // A 40-byte block does not match the holder's 35, so the call is refused. The block is still
    // given the type and tag and a zeroed tail.
    auto wrong = dirty_block(40);
    message_object wrong_reply(wrong.data(), 40);
    EXPECT_FALSE(mobile::write_holder_reply(wrong_reply, h, holder));
    // Still a well-formed, tagged block rather than leftover bytes.
    EXPECT_EQ(wrong_reply.header()->type, 8u);
    EXPECT_EQ(wrong_reply.header()->reply_tag, 0x31u);
    EXPECT_EQ(wrong[39], 0);
}

TEST(Replies, ErrorReplyCarriesTypeTagAndText) {
    auto req = header_bytes(9, 0x55, 0, 2, 1, 0, 3);
    const auto& h = *reinterpret_cast<const fifo_message_header*>(req.data());
    const std::string text = "module_base input fifostream size is zero";
    // The size is the text length plus 28 as long as that stays within the cap passed as the
    // second argument.
    const auto size = mobile::error_reply_size(text.size(), 1 << 20);
    ASSERT_EQ(size, static_cast<std::int32_t>(text.size()) + 28);
    auto block = dirty_block(static_cast<std::size_t>(size));
    message_object reply(block.data(), size);
    mobile::write_error_reply(reply, h, text);
    // Error replies take type 4 and handle 0, whatever the request carried.
    EXPECT_EQ(reply.header()->type, 4u);
    EXPECT_EQ(reply.header()->reply_tag, 0x55u);
    EXPECT_EQ(reply.header()->module_handle, 0u);
    EXPECT_EQ(reply.payload_string(), text);
}

TEST(Replies, ErrorTextLongerThanTheBlockIsCut) {
    auto req = header_bytes(8, 1, 0, 2, 1, 0, 0);
    const auto& h = *reinterpret_cast<const fifo_message_header*>(req.data());
    const std::string text(500, 'x');
    // 500 + 28 exceeds the cap of 128, so the size is 128 and the payload is cut to 128 − 28 = 100
    // bytes.
    const auto size = mobile::error_reply_size(text.size(), 128);
    ASSERT_EQ(size, 128);
    auto block = dirty_block(128);
    message_object reply(block.data(), size);
    mobile::write_error_reply(reply, h, text);
    EXPECT_EQ(reply.header()->payload_len, 100);
    EXPECT_EQ(reply.payload_string(), std::string(100, 'x'));
}

} // namespace

namespace {

// A module reads its mode and timeout once, at construction: mode 1 uses the fast timeout and mode
// 2 the slow one, so "late" waits 500 while "early" keeps 200. Without a configuration it uses
// mode 1 and 10 ms and is never cancelled. Cancellation, unlike the timeout, is read live through
// the shared configuration.
TEST(CoreModule, WaitTimeIsTakenOnceAtCreation) {
    auto cfg = std::make_shared<vellcore::core_config>();
    bare_module early(2, cfg);
    EXPECT_EQ(early.wait_mode(), 1u);
    EXPECT_EQ(early.timeout_ms(), 200u);

    const mobile::config_payload p{2, 200, 500};
    cfg->apply(&p);
    bare_module late(2, cfg);
    EXPECT_EQ(late.wait_mode(), 2u);
    EXPECT_EQ(late.timeout_ms(), 500u);
    EXPECT_EQ(early.timeout_ms(), 200u);

    bare_module alone(2, nullptr);
    EXPECT_EQ(alone.wait_mode(), 1u);
    EXPECT_EQ(alone.timeout_ms(), 10u);
    EXPECT_FALSE(alone.is_cancelled());
    EXPECT_EQ(alone.module_type(), 2);

    cfg->cancel();
    EXPECT_TRUE(early.is_cancelled());
    EXPECT_TRUE(late.is_cancelled());
}

} // namespace
