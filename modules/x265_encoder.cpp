#include "x265_encoder.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <tuple>

#include "leak_check.h"
#include "standard_error_capture.h"
#include "thread_services.h"
#include "thread_start_watch.h"

namespace vellcore {

namespace {
std::mutex library_lock;
std::uint32_t open_encoders = 0; // guarded by library_lock

// Debian's x265 3.5 loses blocks it makes while it opens an encoder, which
// its close never frees and no caller can reach: a copy of the parameters
// (for rate-control zones) in every open, and, when the encoder codes
// without SAO, the SAO rows of every frame encoder. A leak checker built in
// is told to pass over what the open allocates on this thread; the encoder's
// later blocks, and ours, stay checked.
x265_encoder* open_losing_the_library_blocks(const x265_api* api, x265_param* param) {
    const platform::unreported_allocations library_losses;
    return api->encoder_open(param);
}

// An encode with a chunk end loses, the same way, pictures it made while it
// was given the last ones, each with its buffers; so the checker passes over
// what such an encode allocates on this thread.
int encode_losing_chunk_pictures(const x265_api* api, x265_encoder* encoder, x265_nal** nals,
                                 std::uint32_t* nal_count, x265_picture* picture, x265_picture* output) {
    const platform::unreported_allocations library_losses;
    return api->encoder_encode(encoder, nals, nal_count, picture, output);
}

// Every text the library's parser copies into a parameter set.
using text_fields = std::array<const char**, 11>;
text_fields parsed_texts(x265_param* p) {
    return {&p->numaPools, &p->csvfn, &p->scalingLists, &p->analysisReuseFileName, &p->rc.statFileName,
            &p->rc.lambdaFileName, &p->masteringDisplayColorVolume, &p->toneMapFile, &p->analysisSave,
            &p->analysisLoad, &p->naluFile};
}
} // namespace

int parse_param(const x265_api* api, x265_param* param, const char* name, const char* value) {
    const text_fields texts = parsed_texts(param);
    std::array<const char*, std::tuple_size_v<text_fields>> before{};
    for (std::size_t i = 0; i < texts.size(); ++i)
        before[i] = *texts[i];
    const int result = api->param_parse(param, name, value);
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (*texts[i] != before[i])
            std::free(const_cast<char*>(before[i]));
    return result;
}

void free_param(const x265_api* api, x265_param* param) {
    if (param == nullptr)
        return;
    for (const char** text : parsed_texts(param)) {
        std::free(const_cast<char*>(*text));
        *text = nullptr;
    }
    api->param_free(param);
}

encoder_context::~encoder_context() {
    if (!api)
        return;
    free_param(api, param);
    if (encoder) {
        const std::lock_guard<std::mutex> lock(library_lock);
        api->encoder_close(encoder);
        if (--open_encoders == 0)
            api->cleanup();
    }
    if (input_picture)
        api->picture_free(input_picture);
    if (output_picture)
        api->picture_free(output_picture);
}

namespace {

// One encoder open as it runs on its own thread. Once given up, it alone
// owns the parameters and whatever encoder the library still makes.
struct open_attempt {
    const x265_api* api;
    x265_param* param;
    x265_encoder* encoder = nullptr;
};

// The end of an open that was given up while the library waited for a
// thread: what it made goes, and with the last open encoder the tables.
void dispose_given_up(open_attempt& attempt) {
    const std::lock_guard<std::mutex> lock(library_lock);
    if (attempt.encoder)
        attempt.api->encoder_close(attempt.encoder);
    free_param(attempt.api, attempt.param);
    if (--open_encoders == 0)
        attempt.api->cleanup();
}

} // namespace

bool encoder_context::open(std::string* reason) {
    const std::lock_guard<std::mutex> lock(library_lock);
    // Under the lock, so no other open's log can mix into this one.
    platform::standard_error_capture capture;
    // The library waits for ever for a thread it cannot start, so the open
    // runs where that wait cannot hold the worker. It counts as an open
    // encoder from here: the library's tables stay while it runs.
    auto attempt = std::make_shared<open_attempt>(open_attempt{api, param});
    ++open_encoders;
    const platform::watched_call call = platform::run_watching_thread_starts(
        [attempt] { attempt->encoder = open_losing_the_library_blocks(attempt->api, attempt->param); },
        [attempt] { dispose_given_up(*attempt); });
    const std::string log = capture.finish();
    if (call.goes_on)
        param = nullptr;
    if (call.error == 0)
        encoder = attempt->encoder;
    if (!encoder) {
        if (!call.goes_on)
            --open_encoders;
        if (reason)
            *reason = call.error != 0 ? "cannot start the encoder's threads: " + platform::describe_error(call.error)
                                      : library_error_reason(log);
        return false;
    }
    return true;
}

std::string library_error_reason(std::string_view log) {
    constexpr std::string_view error_prefix = "x265 [error]: ";
    std::string reason;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        std::string_view line = log.substr(0, end);
        log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (line.substr(0, error_prefix.size()) != error_prefix || line.size() == error_prefix.size())
            continue;
        if (!reason.empty())
            reason += "; ";
        reason += line.substr(error_prefix.size());
    }
    return reason;
}

bool encoder_context::make_pictures() {
    input_picture = api->picture_alloc();
    output_picture = api->picture_alloc();
    if (!input_picture || !output_picture)
        return false;
    api->picture_init(param, input_picture);
    api->picture_init(param, output_picture);
    // The library copies such pictures as one run of framesize bytes and
    // finds the chroma planes behind the luma plane in its own order.
    if (param->bEnableFrameDuplication) {
        staged_picture.reset(new (std::nothrow) std::uint8_t[luma_bytes() + 2 * chroma_bytes()]);
        if (!staged_picture)
            return false;
    }
    return true;
}

std::size_t encoder_context::luma_bytes() const {
    return 2 * static_cast<std::size_t>(param->sourceWidth) * static_cast<std::size_t>(param->sourceHeight);
}

std::size_t encoder_context::chroma_bytes() const {
    return (static_cast<std::size_t>(param->sourceWidth) * static_cast<std::size_t>(param->sourceHeight)) / 2;
}

void encoder_context::prepare_input_picture(std::int32_t frame_duration) {
    input_picture->stride[0] = 2 * param->sourceWidth;
    input_picture->stride[1] = param->sourceWidth;
    input_picture->stride[2] = param->sourceWidth;
    input_picture->bitDepth = input_bit_depth;
    input_picture->colorSpace = X265_CSP_I420;
    input_picture->width = param->sourceWidth;
    input_picture->height = param->sourceHeight;
    input_picture->framesize = luma_bytes() + 2 * chroma_bytes();
    input_picture->pts = -static_cast<std::int64_t>(frame_duration);
    input_picture->dts = 0;
}

int encoder_context::encode(const std::uint8_t* pixels, int slice_type) {
    input_picture->forceqp = 0;
    x265_picture* picture = nullptr;
    if (pixels) {
        // The library's plane 1 is Cb, plane 2 Cr; the block holds Cr first.
        std::uint8_t* y = const_cast<std::uint8_t*>(pixels);
        std::uint8_t* cr = y + luma_bytes();
        std::uint8_t* cb = cr + chroma_bytes();
        if (staged_picture) {
            std::uint8_t* staged = staged_picture.get();
            std::memcpy(staged, y, luma_bytes());
            std::memcpy(staged + luma_bytes(), cb, chroma_bytes());
            std::memcpy(staged + luma_bytes() + chroma_bytes(), cr, chroma_bytes());
            y = staged;
            cb = staged + luma_bytes();
            cr = cb + chroma_bytes();
        }
        input_picture->planes[0] = y;
        input_picture->planes[1] = cb;
        input_picture->planes[2] = cr;
        input_picture->sliceType = slice_type;
        input_picture->poc = pictures_given++;
        picture = input_picture;
    }
    nals = nullptr;
    nal_count = 0;
    if (param->chunkEnd > 0)
        return encode_losing_chunk_pictures(api, encoder, &nals, &nal_count, picture, output_picture);
    return api->encoder_encode(encoder, &nals, &nal_count, picture, output_picture);
}

std::uint32_t open_encoder_count() {
    const std::lock_guard<std::mutex> lock(library_lock);
    return open_encoders;
}

} // namespace vellcore
