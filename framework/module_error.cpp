/*
 * Holds the typed entries of a module error and joins them into its text on demand. error_arg
 * keeps numbers inline and texts on the heap, freeing them on assignment and destruction.
 * module_error copies its entries by value, so append returns a new error. what() builds the text
 * once into a cache and writes it to the statistics record on every call.
 */
#include "module_error.h"

#include "json_statistic.h"

#include <charconv>
#include <utility>

namespace smart {

namespace {

// Records the text of every reported error in the open statistics record.
void record_error_statistic(const std::string& text) {
    vazodirud::statistic_file()->SetString("module_error", text);
}

template <typename T>
void append_decimal(std::string& out, T value) {
    // 24 bytes fit any 64-bit value in decimal, sign included, so to_chars cannot run out of room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

} // namespace

error_arg::error_arg(std::int32_t value) noexcept : kind_(arg_int) { value_.i32 = value; }
error_arg::error_arg(std::uint32_t value) noexcept : kind_(arg_uint) { value_.u32 = value; }
error_arg::error_arg(std::int64_t value) noexcept : kind_(arg_int64) { value_.i64 = value; }
error_arg::error_arg(std::uint64_t value) noexcept : kind_(arg_uint64) { value_.u64 = value; }

error_arg::error_arg(const char* text) : error_arg(std::string(text ? text : "")) {}

error_arg::error_arg(const std::string& text) {
    value_.str = new std::string(text);
    kind_ = arg_string;
}

error_arg::error_arg(const wchar_t* text) : error_arg(std::wstring(text ? text : L"")) {}

error_arg::error_arg(const std::wstring& text) {
    value_.wstr = new std::wstring(text);
    kind_ = arg_wstring;
}

error_arg::error_arg(const error_arg& other) {
    switch (other.kind_) {
    case arg_string:
        value_.str = new std::string(*other.value_.str);
        break;
    case arg_wstring:
        value_.wstr = new std::wstring(*other.value_.wstr);
        break;
    default:
        // Numbers own nothing, so the union is copied as it stands.
        value_ = other.value_;
        break;
    }
    kind_ = other.kind_;
}

// The source is left as arg_none, so its destructor frees nothing it handed over.
error_arg::error_arg(error_arg&& other) noexcept : kind_(other.kind_), value_(other.value_) {
    other.kind_ = arg_none;
    other.value_.u64 = 0;
}

error_arg& error_arg::operator=(const error_arg& other) {
    if (this != &other) {
        // The copy is made before anything is released, so a failed allocation leaves this entry
        // unchanged.
        error_arg copy(other);
        *this = std::move(copy);
    }
    return *this;
}

error_arg& error_arg::operator=(error_arg&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = other.kind_;
        value_ = other.value_;
        other.kind_ = arg_none;
        other.value_.u64 = 0;
    }
    return *this;
}

error_arg::~error_arg() { release(); }

void error_arg::release() noexcept {
    if (kind_ == arg_string)
        delete value_.str;
    else if (kind_ == arg_wstring)
        delete value_.wstr;
    kind_ = arg_none;
    value_.u64 = 0;
}

void error_arg::print_to(std::string& out) const {
    switch (kind_) {
    case arg_int:
        append_decimal(out, value_.i32);
        break;
    case arg_uint:
        append_decimal(out, value_.u32);
        break;
    case arg_int64:
        append_decimal(out, value_.i64);
        break;
    case arg_uint64:
        append_decimal(out, value_.u64);
        break;
    case arg_string:
        out += *value_.str;
        break;
    case arg_wstring:
        // Wide text is not converted; only this marker shows it was there.
        out += "[WString]";
        break;
    default:
        break;
    }
}

// The source tag always takes entry 0, which what() falls back on.
module_error::module_error(const char* source, const char* text) : count_(2) {
    args_[0] = error_arg(source);
    args_[1] = error_arg(text);
}

module_error::module_error(const char* source, std::int32_t value) : count_(2) {
    args_[0] = error_arg(source);
    args_[1] = error_arg(value);
}

module_error module_error::append(const error_arg& entry) const {
    module_error copy(*this);
    // At 16 entries the copy is returned as it is; clearing the cache makes what() rebuild the
    // text with the new entry.
    if (copy.count_ < max_args) {
        copy.args_[copy.count_] = entry;
        ++copy.count_;
        copy.cached_text_.clear();
    }
    return copy;
}

const char* module_error::what() const noexcept {
    // An exception leaving what() would end the process, so a failure to
    // build or record the text is swallowed here.
    try {
        if (cached_text_.empty()) {
            std::string text;
            for (std::uint32_t i = 0; i < count_; ++i) {
                if (i > 0)
                    text += ' ';
                args_[i].print_to(text);
            }
            cached_text_.swap(text);
        }
    } catch (...) {
    }
    try {
        // Written again on every call, not only when the text is first built.
        record_error_statistic(cached_text_);
    } catch (...) {
    }
    // An error without entries returns the empty cache.
    if (!cached_text_.empty() || count_ == 0)
        return cached_text_.c_str();
    // Building failed for want of memory: the source tag is the most telling
    // text left that needs none.
    const char* tag = args_[0].text();
    return tag ? tag : "";
}

void module_error_assert(std::int32_t /*line*/, const char* /*source_tag*/) noexcept {}

} // namespace smart
