#include "picture_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "wakeable_input.h"

namespace vctl {

namespace {

constexpr std::int32_t kMaxDimension = 16384;
// What x265's command line counts for each Y4M frame header: "FRAME" and a
// line end.
constexpr std::uint64_t kY4mFrameHeaderBytes = 6;
// The largest aspect term the stream's VUI carries (16 bits).
constexpr std::uint32_t kMaxAspectTerm = 0xffff;
// 8-bit samples as the 12-bit values the encoder reads.
constexpr unsigned kEightToTwelveShift = 4;

bool valid_size(std::int32_t w, std::int32_t h, std::string& error) {
    if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension) {
        error = "picture size " + std::to_string(w) + "x" + std::to_string(h) + " out of range";
        return false;
    }
    if (w % 2 != 0 || h % 2 != 0) {
        error = "picture width and height must be even for 4:2:0, got " + std::to_string(w) + "x" +
                std::to_string(h);
        return false;
    }
    return true;
}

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

class raw_source final : public picture_source {
public:
    raw_source(std::FILE* f, bool owns, std::int32_t w, std::int32_t h, std::uint32_t num, std::uint32_t den) {
        file_ = f;
        owns_file_ = owns;
        width_ = w;
        height_ = h;
        fps_num_ = num;
        fps_den_ = den;
    }

protected:
    bool before_picture(bool&) override { return true; }
    bool frame_headers() const override { return false; }
};

class y4m_source final : public picture_source {
public:
    y4m_source(std::FILE* f, bool owns) {
        file_ = f;
        owns_file_ = owns;
    }

    // The signature has been read; reads the rest of the stream header.
    bool read_header(std::string& error) {
        std::string line;
        if (!read_line(line)) {
            error = "Y4M: stream header not ended";
            return false;
        }
        std::string colour = "420";
        std::size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && line[pos] == ' ')
                ++pos;
            std::size_t end = line.find(' ', pos);
            if (end == std::string::npos)
                end = line.size();
            std::string token = line.substr(pos, end - pos);
            pos = end;
            if (token.empty())
                continue;
            const std::string value = token.substr(1);
            std::uint32_t n = 0;
            switch (token[0]) {
            case 'W':
                if (!parse_u32(value.c_str(), n) || n > 0x7fffffff)
                    return bad(error, token);
                width_ = static_cast<std::int32_t>(n);
                break;
            case 'H':
                if (!parse_u32(value.c_str(), n) || n > 0x7fffffff)
                    return bad(error, token);
                height_ = static_cast<std::int32_t>(n);
                break;
            case 'F':
                if (!parse_rate(value, fps_num_, fps_den_))
                    return bad(error, token);
                break;
            case 'C':
                colour = value;
                break;
            case 'A':
                read_aspect(value);
                break;
            default:
                break; // interlacing and extensions do not change the samples
            }
        }
        if (colour != "420" && colour != "420jpeg" && colour != "420paldv" && colour != "420mpeg2") {
            error = "Y4M: colour space C" + colour + " is not 8-bit 4:2:0";
            return false;
        }
        return valid_size(width_, height_, error);
    }

protected:
    bool frame_headers() const override { return true; }
    bool before_picture(bool& clean_end) override {
        std::string line;
        unsigned char first[5];
        if (!read_exact(first, 5, clean_end))
            return false;
        if (std::memcmp(first, "FRAME", 5) != 0 || !read_line(line)) {
            error_ = "Y4M: bad frame header";
            clean_end = false;
            return false;
        }
        return true;
    }

private:
    // "N:D"; anything else, or a zero term ("A0:0" is unknown), leaves the
    // aspect unknown.
    void read_aspect(const std::string& value) {
        std::uint32_t n = 0, d = 0;
        const char* end = nullptr;
        if (!parse_u32(value.c_str(), n, &end) || *end != ':' || !parse_u32(end + 1, d) || n == 0 || d == 0 ||
            n > kMaxAspectTerm || d > kMaxAspectTerm)
            return;
        sar_width_ = n;
        sar_height_ = d;
    }

    bool bad(std::string& error, const std::string& token) {
        error = "Y4M: bad header field " + token;
        return false;
    }

    bool read_line(std::string& line) {
        line.clear();
        for (;;) {
            int c = std::fgetc(file_);
            if (c == EOF)
                return false;
            if (c == '\n')
                return true;
            if (line.size() > 4096)
                return false;
            line.push_back(static_cast<char>(c));
        }
    }
};

// The pictures left in a regular file from the current position on, whole
// ones only; none for anything else.
std::optional<std::uint64_t> pictures_left(const std::string& path, std::FILE* f, std::uint64_t bytes_per_picture) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    const long at = std::ftell(f);
    if (ec || at < 0 || bytes_per_picture == 0)
        return std::nullopt;
    const std::uint64_t left = size > static_cast<std::uintmax_t>(at) ? size - static_cast<std::uintmax_t>(at) : 0;
    return left / bytes_per_picture;
}

// The source on an opened input, told raw or Y4M.
std::unique_ptr<picture_source> open_source_on(std::FILE* f, bool owns, const std::string& path,
                                               std::int32_t width, std::int32_t height, std::uint32_t fps_num,
                                               std::uint32_t fps_den, std::string& error) {
    // With a size given the input is raw; otherwise it must be Y4M.
    if (width == 0) {
        static const char signature[] = "YUV4MPEG2 ";
        char head[sizeof signature - 1];
        if (std::fread(head, 1, sizeof head, f) != sizeof head || std::memcmp(head, signature, sizeof head) != 0) {
            error = path + " is not a Y4M stream; for raw 4:2:0 input give --size WxH and --rate N[/D]";
            if (owns)
                std::fclose(f);
            return nullptr;
        }
        auto source = std::make_unique<y4m_source>(f, owns);
        if (!source->read_header(error))
            return nullptr;
        source->count_pictures(path);
        return source;
    }
    if (!valid_size(width, height, error)) {
        if (owns)
            std::fclose(f);
        return nullptr;
    }
    auto source = std::make_unique<raw_source>(f, owns, width, height, fps_num, fps_den);
    source->count_pictures(path);
    return source;
}

} // namespace

picture_source::~picture_source() {
    if (owns_file_ && file_ != nullptr)
        std::fclose(file_);
}

bool picture_source::read_exact(unsigned char* to, std::size_t n, bool& clean_end) {
    std::size_t got = std::fread(to, 1, n, file_);
    if (got == n)
        return true;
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
    eight_bit_.resize(luma + 2 * chroma);
    unsigned char* y = eight_bit_.data();
    unsigned char* u = y + luma;
    unsigned char* v = u + chroma;
    if (!read_picture(y, u, v))
        return false;
    const auto widen = [](const unsigned char* from, std::size_t n, unsigned char* out) {
        for (std::size_t i = 0; i < n; ++i) {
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
    if (path == "-")
        return;
    const std::uint64_t picture = static_cast<std::uint64_t>(width_) * static_cast<std::uint64_t>(height_) * 3 / 2;
    picture_count_ = pictures_left(path, file_, picture + (frame_headers() ? kY4mFrameHeaderBytes : 0));
}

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
    std::FILE* f = path == "-"        ? stdin
                   : wake != nullptr ? platform::open_input_file(path.c_str(), *wake)
                                     : std::fopen(path.c_str(), "rb");
    bool owns = path != "-";
    if (f == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    const platform::file_identity input_file = platform::identify_stream(f);
    if (wake != nullptr && !input_file.regular) {
        std::FILE* woken = platform::open_wakeable_reader(f, owns, *wake);
        if (woken == nullptr) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            if (owns)
                std::fclose(f);
            return nullptr;
        }
        f = woken;
        owns = true;
    }
    std::unique_ptr<picture_source> source = open_source_on(f, owns, path, width, height, fps_num, fps_den, error);
    if (source)
        source->input_file_ = input_file;
    return source;
}

} // namespace vctl
