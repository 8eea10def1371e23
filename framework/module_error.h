#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>

namespace smart {

enum error_arg_kind : std::int32_t {
    arg_none = 0,
    arg_int = 1,
    arg_uint = 2,
    arg_int64 = 3,
    arg_uint64 = 4,
    arg_string = 5,
    arg_wstring = 6,
};

// One typed argument of a module error. A text entry owns a heap copy of its
// text; copying duplicates it, assigning or destroying frees the old one.
class error_arg {
public:
    error_arg() noexcept = default;
    error_arg(std::int32_t value) noexcept;
    error_arg(std::uint32_t value) noexcept;
    error_arg(std::int64_t value) noexcept;
    error_arg(std::uint64_t value) noexcept;
    // A null text is taken as the empty text.
    error_arg(const char* text);
    error_arg(const std::string& text);
    error_arg(const wchar_t* text);
    error_arg(const std::wstring& text);

    error_arg(const error_arg& other);
    error_arg(error_arg&& other) noexcept;
    error_arg& operator=(const error_arg& other);
    error_arg& operator=(error_arg&& other) noexcept;
    ~error_arg();

    error_arg_kind kind() const noexcept { return kind_; }
    // The narrow text of an arg_string entry, else null.
    const char* text() const noexcept { return kind_ == arg_string ? value_.str->c_str() : nullptr; }

    // Appends the printed form ("[WString]" for a wide text, nothing for
    // arg_none). May throw std::bad_alloc.
    void print_to(std::string& out) const;

private:
    void release() noexcept;

    error_arg_kind kind_ = arg_none;
    union {
        std::int32_t i32;
        std::uint32_t u32;
        std::int64_t i64;
        std::uint64_t u64;
        std::string* str;
        std::wstring* wstr;
    } value_{};
};

// The exception the worker's own code raises: up to 16 entries, the first
// being the source tag of the raising part. Built, thrown, caught and read
// on one thread; it has no lock.
class module_error : public std::exception {
public:
    static constexpr std::uint32_t max_args = 16;

    module_error() noexcept = default;
    module_error(const char* source, const char* text);
    module_error(const char* source, std::int32_t value);
    module_error(const module_error& other) = default;
    module_error& operator=(const module_error& other) = default;
    ~module_error() override = default;

    // A copy of this error with the entry added; once 16 entries are held
    // the entry is dropped. The copy builds its text anew.
    module_error append(const error_arg& entry) const;

    // The entries joined by single blanks; valid while the error lives and
    // unchanged by later calls. Never throws: should the text not fit in
    // memory, the source tag (or the empty text) stands in for it.
    const char* what() const noexcept override;

    std::uint32_t count() const noexcept { return count_; }
    const error_arg& arg(std::uint32_t index) const noexcept { return args_[index]; }

private:
    std::uint32_t count_ = 0;
    std::array<error_arg, max_args> args_{};
    mutable std::string cached_text_;
};

// Called by consistency checks that failed; it has no effect by design, the
// caller goes on as if the check had passed.
void module_error_assert(std::int32_t line, const char* source_tag) noexcept;

} // namespace smart
