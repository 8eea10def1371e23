/*
 * Reads the pictures of a job from a file, a pipe or standard input, telling a Y4M stream from raw
 * 4:2:0 by its first ten bytes. open_picture_source opens the input, putting a wakeable reader in
 * front of a non-regular one when a wake signal is given, and open_source_on reads the signature
 * bytes. It then builds either a y4m_source that parses the stream header or a raw_source that
 * keeps those bytes as the start of its first picture, and estimates the whole pictures left in a
 * regular file. Each picture is read through read_exact, which hands out the put-back bytes before
 * reading the file, after the subclass's before_picture has taken any frame header.
 */
#include "picture_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "encode_open.h"
#include "wakeable_input.h"

namespace vctl {

namespace {

// The largest width or height taken; valid_size also asks both to be positive and even.
constexpr std::int32_t kMaxDimension = 16384;
// What x265's command line counts for each Y4M frame header: "FRAME" and a
// line end.
constexpr std::uint64_t kY4mFrameHeaderBytes = 6;
// The largest aspect term the stream's VUI carries (16 bits).
constexpr std::uint32_t kMaxAspectTerm = 0xffff;
// 8-bit samples as the 12-bit values the encoder reads.
constexpr unsigned kEightToTwelveShift = 4;
// The raw rate when none is given.
constexpr std::uint32_t kDefaultRate = 25;
// The blank is part of the signature; open_source_on reads exactly this many bytes to tell the
// formats apart.
constexpr std::string_view kY4mSignature = "YUV4MPEG2 ";
constexpr std::string_view kFrameMark = "FRAME";
// The most of one Y4M header field kept; the rest of a longer one is read
// and dropped (an X comment may run to any length, as x265 reads it).
constexpr std::size_t kMaxFieldKept = 64;

// "-" stands for standard input, as open_picture_source reads stdin for it.
std::string input_name(const std::string& path) {
    return path == "-" ? "standard input" : path;
}

std::string size_text(std::int32_t w, std::int32_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

std::string rate_text(std::uint32_t num, std::uint32_t den) {
    return den == 1 ? std::to_string(num) : std::to_string(num) + "/" + std::to_string(den);
}

// 1920x1080 passes, 1921x1080 fails as odd, and 0x720 or 20000x100 fail as out of range; positive
// and even makes 2 the least.
bool valid_size(std::int32_t w, std::int32_t h, std::string& error) {
    if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension) {
        error = "picture size " + size_text(w, h) + " is out of range (width and height from 2 to " +
                std::to_string(kMaxDimension) + ")";
        return false;
    }
    if (w % 2 != 0 || h % 2 != 0) {
        error = "picture width and height must be even for 4:2:0, got " + size_text(w, h);
        return false;
    }
    return true;
}

// The text must start with a digit, so a sign or blank that strtoull would skip is refused. With
// end_out the caller checks what follows ("1920x1080" stops at the 'x'); without it, anything
// after the digits refuses the text. errno is cleared first so an earlier ERANGE is not taken for
// this call's, and "4294967296" fails the 32-bit check.
bool parse_u32(const char* text, std::uint32_t& out, const char** end_out = nullptr) {
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || v > 0xffffffffull)
        return false;
    out = static_cast<std::uint32_t>(v);
    if (end_out != nullptr)
        *end_out = end;
    else if (*end != '\0')
        return false;
    return true;
}

// What a Y4M colour space field (without its C) holds, for a refusal.
std::string colour_space_kind(const std::string& value) {
    static const struct {
        const char* prefix;
        const char* kind;
    } kinds[] = {{"420", "4:2:0"}, {"422", "4:2:2"}, {"444", "4:4:4"}, {"411", "4:1:1"}, {"mono", "monochrome"}};
    // "420p10" leaves "p10" after the prefix and gives "4:2:0 at 10 bits", "444alpha" gives "4:4:4
    // with alpha", a bare "422" gives "4:2:2"; a field no prefix fits gives "unknown".
    for (const auto& k : kinds) {
        const std::size_t n = std::strlen(k.prefix);
        if (value.compare(0, n, k.prefix) != 0)
            continue;
        const std::string rest = value.substr(n);
        if (rest.size() > 1 && rest[0] == 'p' && rest[1] >= '0' && rest[1] <= '9')
            return std::string(k.kind) + " at " + rest.substr(1) + " bits";
        if (rest == "alpha")
            return std::string(k.kind) + " with alpha";
        if (rest.empty() || (rest[0] >= '0' && rest[0] <= '9'))
            return k.kind;
    }
    return "unknown";
}

// Raw input has no header before a picture, so before_picture reads nothing; the bytes read while
// looking for the signature are put back as the first picture's start.
class raw_source final : public picture_source {
public:
    raw_source(std::FILE* f, bool owns, std::int32_t w, std::int32_t h, std::uint32_t num, std::uint32_t den,
               std::vector<unsigned char> read_ahead) {
        file_ = f;
        owns_file_ = owns;
        width_ = w;
        height_ = h;
        fps_num_ = num;
        fps_den_ = den;
        put_back_ = std::move(read_ahead);
    }

protected:
    bool before_picture(bool&) override { return true; }
    bool frame_headers() const override { return false; }
};

// The Y4M reader, as x265's command line reads the format: fields a blank
// apart of any length, lines ended by "\n" or "\r\n".
class y4m_source final : public picture_source {
public:
    y4m_source(std::FILE* f, bool owns) {
        file_ = f;
        owns_file_ = owns;
    }

    // The signature has been read; reads the rest of the stream header.
    bool read_header(std::string& error) {
        // A header without a C field is read as plain 4:2:0.
        std::string colour = "420";
        bool has_width = false, has_height = false;
        for (;;) {
            header_field field;
            // Fields are read until one ends with a line end; EOF first means the header never
            // ended, and ferror tells a read failure from a short stream.
            const int end = read_field(field);
            if (end == EOF) {
                error = std::ferror(file_) != 0 ? std::string("read error: ") + std::strerror(errno)
                                                : "Y4M: stream header not ended";
                return false;
            }
            // Two blanks in a row give an empty field, which is skipped; take_field may then read
            // its first character.
            if (!field.text.empty() && !take_field(field, colour, has_width, has_height, error))
                return false;
            if (end == '\n')
                break;
        }
        if (!has_width || !has_height) {
            error = std::string("Y4M: the stream header gives no ") + (has_width ? "height (H)" : "width (W)");
            return false;
        }
        // Only the 8-bit 4:2:0 forms are taken; "C420p10" is refused as "4:2:0 at 10 bits".
        if (colour != "420" && colour != "420jpeg" && colour != "420paldv" && colour != "420mpeg2" &&
            colour != "420p8") {
            error = "Y4M: colour space C" + colour + " is " + colour_space_kind(colour) + ", not 8-bit 4:2:0";
            return false;
        }
        // The size is checked only after the whole line, since W and H may come in any order.
        if (!valid_size(width_, height_, error)) {
            error = "Y4M: the clip's " + error;
            return false;
        }
        return true;
    }

    // A size or a rate given with a Y4M input must be the header's.
    bool agrees_with(const std::string& path, std::int32_t width, std::int32_t height, std::uint32_t fps_num,
                     std::uint32_t fps_den, std::string& error) const {
        std::vector<std::string> differ;
        // A width of 0 means no --size was given, and a rate numerator of 0 no --rate. Rates are
        // compared crosswise in 64 bits, so --rate 50/2 agrees with F25:1 (50 x 1 = 25 x 2).
        if (width != 0 && (width != width_ || height != height_))
            differ.push_back("--size " + size_text(width, height));
        if (fps_num != 0 && static_cast<std::uint64_t>(fps_num) * fps_den_ !=
                                static_cast<std::uint64_t>(fps_num_) * fps_den)
            differ.push_back("--rate " + rate_text(fps_num, fps_den));
        if (differ.empty())
            return true;
        // Names what differs, as in "--size 640x480 does not match its header", or both options
        // joined with "and".
        error = input_name(path) + " is a Y4M stream of " + size_text(width_, height_) + " at " +
                rate_text(fps_num_, fps_den_) + " pictures a second: " + differ.front() +
                (differ.size() > 1 ? " and " + differ.back() + " do" : " does") +
                " not match its header (--size and --rate are for raw input)";
        return false;
    }

protected:
    bool frame_headers() const override { return true; }
    // clean_end stays true only when the input ended before any byte of "FRAME", which is the
    // normal end of the stream.
    bool before_picture(bool& clean_end) override {
        unsigned char mark[kFrameMark.size()];
        if (!read_exact(mark, sizeof mark, clean_end))
            return false;
        // A wrong mark, or input ending before the line end, is an error and never a clean end.
        if (std::memcmp(mark, kFrameMark.data(), sizeof mark) != 0 || !skip_line()) {
            error_ = "Y4M: bad frame header";
            clean_end = false;
            return false;
        }
        return true;
    }

private:
    struct header_field {
        std::string text; // its first kMaxFieldKept characters
        bool cut = false; // it was longer
    };

    // Reads one field up to the blank or line end after it; returns what
    // ended it (' ', '\n' or EOF). The CR of a "\r\n" is no part of it.
    int read_field(header_field& field) {
        // last holds the byte before, so the CR of "\r\n" is dropped; a cut field never stored
        // that CR, so nothing is popped then.
        int last = 0;
        for (;;) {
            const int c = std::fgetc(file_);
            if (c == EOF || c == ' ' || c == '\n') {
                if (c == '\n' && last == '\r' && !field.cut)
                    field.text.pop_back();
                return c;
            }
            last = c;
            // Bytes past kMaxFieldKept are read and dropped, so a long comment still ends where
            // its blank or line end is.
            if (field.text.size() < kMaxFieldKept)
                field.text.push_back(static_cast<char>(c));
            else
                field.cut = true;
        }
    }

    bool take_field(const header_field& field, std::string& colour, bool& has_width, bool& has_height,
                    std::string& error) {
        // The caller passes only fields with text, so the first character exists.
        const char key = field.text[0];
        // Interlacing, comments and extensions do not change the samples.
        if (key != 'W' && key != 'H' && key != 'F' && key != 'C' && key != 'A')
            return true;
        // A cut W, H, F, C or A field is refused rather than read from its first characters.
        if (field.cut)
            return bad(error, field.text + "...");
        const std::string value = field.text.substr(1);
        std::uint32_t n = 0;
        switch (key) {
        case 'W':
        case 'H':
            // Sizes above the int32 range are refused before the cast.
            if (!parse_u32(value.c_str(), n) || n > 0x7fffffff)
                return bad(error, field.text);
            (key == 'W' ? width_ : height_) = static_cast<std::int32_t>(n);
            (key == 'W' ? has_width : has_height) = true;
            return true;
        case 'F':
            // The rate goes straight into the members, then rate_problem checks that the encoder
            // can time it.
            if (!parse_rate(value, fps_num_, fps_den_))
                return bad(error, field.text);
            if (const std::string problem = rate_problem(fps_num_, fps_den_); !problem.empty()) {
                error = "Y4M: the clip's frame rate " + field.text + " is " + problem;
                return false;
            }
            return true;
        case 'C':
            colour = value;
            return true;
        default:
            // Only A reaches here; an aspect that cannot be read never refuses the header.
            read_aspect(value);
            return true;
        }
    }

    // "N:D"; anything else, or a zero term ("A0:0" is unknown), leaves the
    // aspect unknown.
    void read_aspect(const std::string& value) {
        std::uint32_t n = 0, d = 0;
        const char* end = nullptr;
        // "A128:117" sets 128:117; "A0:0", "A4:" or "A1:70000" leave the aspect members unchanged.
        if (!parse_u32(value.c_str(), n, &end) || *end != ':' || !parse_u32(end + 1, d) || n == 0 || d == 0 ||
            n > kMaxAspectTerm || d > kMaxAspectTerm)
            return;
        sar_width_ = n;
        sar_height_ = d;
    }

    bool bad(std::string& error, const std::string& field) {
        error = "Y4M: bad header field " + field;
        return false;
    }

    // The rest of a frame header, whatever its parameters; false when the
    // input ends inside it.
    bool skip_line() {
        for (;;) {
            const int c = std::fgetc(file_);
            if (c == EOF)
                return false;
            if (c == '\n')
                return true;
        }
    }
};

// The pictures left in a regular file from the current position on (less
// the bytes read ahead), whole ones only; none for anything else.
std::optional<std::uint64_t> pictures_left(const std::string& path, std::FILE* f, std::uint64_t bytes_per_picture,
                                           std::uint64_t read_ahead) {
    // The error_code overloads make a missing or special path give no count instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    const long at = std::ftell(f);
    if (ec || at < 0 || static_cast<std::uint64_t>(at) < read_ahead || bytes_per_picture == 0)
        return std::nullopt;
    // The read-ahead bytes came out of the file but belong to the pictures, so counting starts
    // that much earlier: a 31104000-byte raw 1920x1080 file after 10 bytes read ahead starts at 0
    // and holds 31104000 / 3110400 = 10 pictures.
    const std::uint64_t from = static_cast<std::uint64_t>(at) - read_ahead;
    const std::uint64_t left = size > from ? size - from : 0;
    // A part picture at the end is not counted.
    return left / bytes_per_picture;
}

// The source on an opened input, told raw or Y4M by its first bytes.
std::unique_ptr<picture_source> open_source_on(std::FILE* f, bool owns, const std::string& path,
                                               std::int32_t width, std::int32_t height, std::uint32_t fps_num,
                                               std::uint32_t fps_den, std::string& error) {
    // The file is closed only when owned, so standard input stays open.
    const auto fail = [&](std::string message) -> std::unique_ptr<picture_source> {
        error = std::move(message);
        if (owns)
            std::fclose(f);
        return nullptr;
    };
    std::vector<unsigned char> head(kY4mSignature.size());
    // Input shorter than the signature shrinks head to what was read; it cannot be Y4M and goes
    // raw when a size is given.
    head.resize(std::fread(head.data(), 1, head.size(), f));
    if (std::ferror(f) != 0)
        return fail("cannot read " + input_name(path) + ": " + std::strerror(errno));
    if (head.size() == kY4mSignature.size() && std::memcmp(head.data(), kY4mSignature.data(), head.size()) == 0) {
        auto source = std::make_unique<y4m_source>(f, owns);
        // No fail here: the source already holds the file, and its destructor closes an owned one.
        if (!source->read_header(error) || !source->agrees_with(path, width, height, fps_num, fps_den, error))
            return nullptr;
        source->count_pictures(path);
        return source;
    }
    // A width of 0 means no --size was given.
    if (width == 0)
        return fail(input_name(path) + " is not a Y4M stream; for raw 4:2:0 input give --size WxH and --rate N[/D]");
    if (!valid_size(width, height, error))
        return fail(error);
    // The first bytes were a picture's.
    auto source = std::make_unique<raw_source>(f, owns, width, height, fps_num != 0 ? fps_num : kDefaultRate,
                                               fps_num != 0 ? fps_den : 1, std::move(head));
    source->count_pictures(path);
    return source;
}

} // namespace

picture_source::~picture_source() {
    if (owns_file_ && file_ != nullptr)
        std::fclose(file_);
}

bool picture_source::read_exact(unsigned char* to, std::size_t n, bool& clean_end) {
    // Put-back bytes are served first; put_back_taken_ never passes their count, so the difference
    // cannot wrap.
    const std::size_t early = std::min(n, put_back_.size() - put_back_taken_);
    if (early > 0) {
        std::memcpy(to, put_back_.data() + put_back_taken_, early);
        put_back_taken_ += early;
    }
    const std::size_t got = early + std::fread(to + early, 1, n - early, file_);
    if (got == n)
        return true;
    // Only a read of nothing at end of file is clean; any byte, put back or read, before the end
    // makes it "input ends inside a picture".
    clean_end = got == 0 && std::feof(file_) != 0;
    if (!clean_end)
        error_ = std::ferror(file_) != 0 ? std::string("read error: ") + std::strerror(errno)
                                         : "input ends inside a picture";
    return false;
}

bool picture_source::read_picture(unsigned char* y, unsigned char* u, unsigned char* v) {
    bool clean_end = true;
    if (!before_picture(clean_end))
        return false;
    const std::size_t luma = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    bool at_end = false;
    if (!read_exact(y, luma, at_end)) {
        // A raw file may end between two pictures; a Y4M frame header
        // promises a picture.
        if (at_end && !frame_headers())
            error_.clear();
        else if (error_.empty())
            error_ = "input ends inside a picture";
        return false;
    }
    // Each chroma plane is a quarter of the luma: 1920x1080 gives 2073600 luma bytes and 518400
    // for each of U and V.
    if (!read_exact(u, luma / 4, at_end) || !read_exact(v, luma / 4, at_end)) {
        if (error_.empty())
            error_ = "input ends inside a picture";
        return false;
    }
    return true;
}

bool picture_source::read_picture_16bit(unsigned char* to) {
    const std::size_t luma = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    const std::size_t chroma = luma / 4;
    // eight_bit_ is scratch kept across calls, so its size is set only once for a given picture
    // size.
    eight_bit_.resize(luma + 2 * chroma);
    unsigned char* y = eight_bit_.data();
    unsigned char* u = y + luma;
    unsigned char* v = u + chroma;
    if (!read_picture(y, u, v))
        return false;
    const auto widen = [](const unsigned char* from, std::size_t n, unsigned char* out) {
        for (std::size_t i = 0; i < n; ++i) {
            // A sample of 200 becomes 3200 (0x0C80), stored as 0x80 then 0x0C, low byte first; to
            // must hold two bytes per sample, three times the luma in all.
            const unsigned sample = static_cast<unsigned>(from[i]) << kEightToTwelveShift;
            out[2 * i] = static_cast<unsigned char>(sample & 0xff);
            out[2 * i + 1] = static_cast<unsigned char>(sample >> 8);
        }
    };
    widen(y, luma, to);
    widen(v, chroma, to + 2 * luma);
    widen(u, chroma, to + 2 * (luma + chroma));
    return true;
}

void picture_source::count_pictures(const std::string& path) {
    // Standard input gets no count; pictures_left also gives none for a pipe or other special
    // file.
    if (path == "-")
        return;
    // A picture is 3/2 of its luma bytes; a Y4M picture adds the six bytes x265 counts for "FRAME"
    // and its line end.
    const std::uint64_t picture = static_cast<std::uint64_t>(width_) * static_cast<std::uint64_t>(height_) * 3 / 2;
    picture_count_ = pictures_left(path, file_, picture + (frame_headers() ? kY4mFrameHeaderBytes : 0),
                                   put_back_.size() - put_back_taken_);
}

// "1280x720" gives 1280 and 720; only the form and the int32 range are checked here, evenness and
// limits by valid_size.
bool parse_size(const std::string& text, std::int32_t& width, std::int32_t& height) {
    std::uint32_t w = 0, h = 0;
    const char* end = nullptr;
    if (!parse_u32(text.c_str(), w, &end) || *end != 'x' || !parse_u32(end + 1, h) || w > 0x7fffffff ||
        h > 0x7fffffff)
        return false;
    width = static_cast<std::int32_t>(w);
    height = static_cast<std::int32_t>(h);
    return true;
}

std::string rate_problem(std::uint32_t num, std::uint32_t den) {
    // A duration of 0 ticks from vellcore::frame_duration_ticks is taken as a rate the encoder
    // cannot time; a numerator above the denominator means pictures too short, otherwise too long.
    if (vellcore::frame_duration_ticks(num, den) != 0)
        return "";
    return std::string("out of range: the encoder cannot time pictures that ") + (num > den ? "short" : "long");
}

// "25" gives 25/1, and "30000/1001" or Y4M's "30000:1001" give 30000/1001; a zero term or trailing
// text refuses the text and leaves num and den untouched.
bool parse_rate(const std::string& text, std::uint32_t& num, std::uint32_t& den) {
    std::uint32_t n = 0, d = 1;
    const char* end = nullptr;
    if (!parse_u32(text.c_str(), n, &end))
        return false;
    if (*end == ':' || *end == '/') {
        if (!parse_u32(end + 1, d))
            return false;
    } else if (*end != '\0') {
        return false;
    }
    if (n == 0 || d == 0)
        return false;
    num = n;
    den = d;
    return true;
}

std::unique_ptr<picture_source> open_picture_source(const std::string& path, std::int32_t width,
                                                    std::int32_t height, std::uint32_t fps_num,
                                                    std::uint32_t fps_den, std::string& error,
                                                    const platform::wake_signal* wake) {
    // With a wake signal a named file is opened through platform::open_input_file, otherwise with
    // fopen.
    std::FILE* f = path == "-"        ? stdin
                   : wake != nullptr ? platform::open_input_file(path.c_str(), *wake)
                                     : std::fopen(path.c_str(), "rb");
    // Standard input is never owned, so nothing here closes it.
    bool owns = path != "-";
    if (f == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    const platform::file_identity input_file = platform::identify_stream(f);
    // Only input that is not a regular file is put behind a wakeable reader; the stream it returns
    // is always owned by the source.
    if (wake != nullptr && !input_file.regular) {
        std::FILE* woken = platform::open_wakeable_reader(f, owns, *wake);
        if (woken == nullptr) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            // On failure the first stream is closed only if it was owned.
            if (owns)
                std::fclose(f);
            return nullptr;
        }
        f = woken;
        owns = true;
    }
    std::unique_ptr<picture_source> source = open_source_on(f, owns, path, width, height, fps_num, fps_den, error);
    // The identity recorded is that of the stream as first opened, taken before any wakeable
    // reader was put in front of it.
    if (source)
        source->input_file_ = input_file;
    return source;
}

} // namespace vctl
