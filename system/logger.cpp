/*
 * Formats log lines in stack buffers and routes them. The free functions add a local date-time
 * stamp or an elapsed prefix and an optional thread id, then hand the line to the sink or a
 * Logger. Logger::Write, under one process-wide mutex, sends it to the debug output, the console
 * or an appended file by mode, then appends it to the capture buffer. Atomics hold the switch, the
 * sink and a count of live loggers; Write, PrintElapsed and SetCapture do nothing while that count
 * is zero.
 */
#include "logger.h"

#include "diagnostic_console.h"
#include "diagnostics_output.h"
#include "thread_services.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Texts and lines of the switched functions and log_text hold up to 10,239 characters;
// PrintElapsed lines up to 1,023.
constexpr std::size_t line_size = 10240;
constexpr std::size_t short_line_size = 1024;

// State shared by every Logger. The lock is made on first use and never
// freed, so no exit-time destructor can pull it from under a logging thread.
std::atomic<int> g_logger_count{0};

std::mutex& logger_lock() {
    static std::mutex* const lock = new std::mutex();
    return *lock;
}

// Under logger_lock.
char* g_capture_buffer = nullptr;
char* g_capture_end = nullptr;
// Counts only bytes appended since the last SetCapture, not the string the buffer already held.
std::uint32_t g_capture_length = 0;

std::atomic<int> g_log_enabled{0};
std::atomic<LogSink> g_log_sink{nullptr};

// The local date-time stamp, YYYY.MM.DD-HH:MM:SS, or YYYYMMDD-HH:MM:SS
// without the dots. Empty should the clock or the memory fail.
std::string date_time_stamp(bool dots) {
    try {
        std::string s = boost::posix_time::to_iso_string(boost::posix_time::second_clock::local_time());
        if (s.size() < 15)
            return std::string();
        // The first 15 characters are YYYYMMDDTHHMMSS; the dots go in at 4 and then at 7, which
        // counts the first dot, and the colons at t + 3 and t + 6 likewise count the first colon.
        s.resize(15); // YYYYMMDDTHHMMSS
        if (dots) {
            s.insert(4, 1, '.');
            s.insert(7, 1, '.');
        }
        const std::size_t t = s.find('T');
        if (t == std::string::npos)
            return std::string();
        s[t] = '-';
        s.insert(t + 3, 1, ':');
        s.insert(t + 6, 1, ':');
        return s;
    } catch (...) {
        return std::string();
    }
}

std::int64_t elapsed_us_since(Logger::Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Logger::Clock::now() - start).count();
}

// Copies at most size - 1 characters and terminates.
void copy_line(char* out, std::size_t size, const char* text) {
    // strnlen reads at most size - 1 characters, so a longer text is cut there; size must be at
    // least 1.
    const std::size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// A line is its prefix and the caller's text, the text cut where the line's
// buffer ends.
void join_line(char* out, std::size_t size, const char* prefix, const char* text) {
    const std::size_t n = strnlen(prefix, size - 1);
    std::memcpy(out, prefix, n);
    // The prefix is cut at size - 1, which leaves copy_line at least the terminator's byte; e.g.
    // size 10 and prefix "ab: " leave room for 5 text characters.
    copy_line(out + n, size - n, text);
}

// Room for the longest stamp or elapsed prefix with a thread id.
constexpr std::size_t prefix_size = 96;

void format_stamped(char* out, std::size_t size, const Logger& by, const char* stamp, const char* text) {
    char prefix[prefix_size];
    if (by.ThreadIds())
        std::snprintf(prefix, sizeof prefix, "%s (%u): ", stamp, platform::current_thread_id());
    else
        std::snprintf(prefix, sizeof prefix, "%s: ", stamp);
    join_line(out, size, prefix, text);
}

void format_elapsed_line(char* out, std::size_t size, const Logger& by, std::int64_t elapsed_us,
                         const char* text) {
    char prefix[prefix_size];
    const int n = format_elapsed_prefix(prefix, sizeof prefix, elapsed_us);
    // used is what snprintf wrote, capped at the buffer on truncation and 0 on error, so the
    // thread id follows the time directly; " 2m 05.67s" gives 10.
    const std::size_t used = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof prefix - 1);
    if (by.ThreadIds())
        std::snprintf(prefix + used, sizeof prefix - used, " (%u): ", platform::current_thread_id());
    else
        std::snprintf(prefix + used, sizeof prefix - used, ": ");
    join_line(out, size, prefix, text);
}

void deliver(const char* line) {
    // A set sink replaces the default logger for these lines.
    if (const LogSink sink = g_log_sink.load(std::memory_order_acquire))
        sink(line);
    else
        default_logger()->Write(line);
}

void vlog_elapsed_to(Logger* logger, const char* format, va_list args) {
    char text[line_size];
    std::vsnprintf(text, sizeof text, format, args);
    text[line_size - 1] = '\0';
    char line[line_size];
    if (logger->Timestamps())
        format_elapsed_line(line, sizeof line, *logger, elapsed_us_since(default_logger()->StartTime()), text);
    else
        copy_line(line, sizeof line, text);
    line[line_size - 1] = '\0';
    logger->Write(line);
}

// Both process-wide loggers exist before main runs, extra first.
[[maybe_unused]] const bool g_loggers_made = (extra_logger(), default_logger(), true);

} // namespace

int format_elapsed_prefix(char* out, std::size_t size, std::int64_t elapsed_us) {
    const auto s = static_cast<std::uint32_t>(elapsed_us / 1000000);
    const auto hundredths = static_cast<std::uint32_t>(((elapsed_us / 1000) % 1000) / 10);
    // 125,678,000 µs is 125 s and 678 ms, so " 2m 05.67s": hundredths are truncated, and minutes
    // have no upper bound and widen the field.
    return std::snprintf(out, size, "%2um %02u.%02us", s / 60, s % 60, hundredths);
}

Logger::Logger()
    : path_{}, mode_(LogToDebugger), timestamps_(0), thread_ids_(0), start_time_(Clock::now()) {
    // Makes the shared mutex during construction, so for the two process-wide loggers it exists
    // before main.
    logger_lock();
    g_logger_count.fetch_add(1, std::memory_order_relaxed);
}

Logger::~Logger() {
    // The console is process-wide, so destroying any logger closes it for every logger in console
    // mode.
    DiagnosticConsole::Instance().Close();
    g_logger_count.fetch_sub(1, std::memory_order_relaxed);
}

void Logger::SetPath(const char* path) {
    copy_line(path_, sizeof path_, path ? path : "");
}

void Logger::SetMode(int mode) {
    mode_ = mode;
    if (mode == LogToConsole)
        DiagnosticConsole::Instance().Open();
}

void Logger::Write(const char* text) {
    if (g_logger_count.load(std::memory_order_relaxed) == 0 || !text)
        return;
    try {
        // Locking can throw; the catch below swallows that and any other exception, so Write never
        // throws.
        std::lock_guard<std::mutex> hold(logger_lock());
        const std::size_t length = std::strlen(text);
        switch (mode_.load(std::memory_order_relaxed)) {
        case LogToDebugger:
            platform::write_debug_output(text);
            break;
        case LogToConsole:
            DiagnosticConsole::Instance().Write(text, static_cast<int>(length));
            break;
        case LogToFile: {
            // A file logger without a path returns before the capture step, so its lines are not
            // captured either.
            if (path_[0] == '\0')
                return;
            // "e": the descriptor does not leak into processes we start.
            if (std::FILE* f = std::fopen(path_, "a+e")) {
                std::fwrite(text, 1, length, f);
                std::fclose(f);
            }
            break;
        }
        default:
            break;
        }
        // The 64-bit sum cannot wrap. E.g. 102,390 bytes held plus a 10-byte text reaches 102,400,
        // so that text is left out.
        if (g_capture_buffer && g_capture_length + static_cast<std::uint64_t>(length) < capture_capacity) {
            // Copying the NUL keeps the buffer a string; the end advances by length only, so the
            // next text overwrites that NUL.
            std::memcpy(g_capture_end, text, length + 1);
            g_capture_end += length;
            g_capture_length += static_cast<std::uint32_t>(length);
        }
    } catch (...) {
    }
}

void Logger::PrintElapsed(Logger* logger, const char* format, ...) {
    if (!logger || g_logger_count.load(std::memory_order_relaxed) == 0)
        return;
    char text[short_line_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    text[short_line_size - 1] = '\0';
    char line[short_line_size];
    if (logger->Timestamps())
        format_elapsed_line(line, sizeof line, *logger, elapsed_us_since(logger->StartTime()), text);
    else
        copy_line(line, sizeof line, text);
    line[short_line_size - 1] = '\0';
    logger->Write(line);
}

void Logger::SetCapture(Logger* logger, char* buffer) {
    if (!logger || g_logger_count.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> hold(logger_lock());
    g_capture_buffer = buffer;
    // Appending starts at the end of the string already held, and the count restarts so the limit
    // covers only new bytes.
    g_capture_end = buffer ? buffer + std::strlen(buffer) : nullptr;
    g_capture_length = 0;
}

Logger* extra_logger() {
    static Logger* const logger = new Logger();
    return logger;
}

Logger* default_logger() {
    // Asking for extra_logger first makes it the first constructed, whichever of the two is
    // requested first.
    static Logger* const logger = (extra_logger(), new Logger());
    return logger;
}

void log_printf(const char* format, ...) {
    if (g_log_enabled.load(std::memory_order_relaxed) == 0 || !format)
        return;
    char text[line_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    text[line_size - 1] = '\0';
    char line[line_size];
    const Logger& by = *default_logger();
    if (by.Timestamps())
        format_stamped(line, sizeof line, by, date_time_stamp(true).c_str(), text);
    else
        copy_line(line, sizeof line, text);
    line[line_size - 1] = '\0';
    deliver(line);
}

void log_elapsed(const char* text) {
    if (g_log_enabled.load(std::memory_order_relaxed) == 0 || !text)
        return;
    char line[line_size] = {};
    const Logger& by = *default_logger();
    if (by.Timestamps())
        format_elapsed_line(line, sizeof line, by, elapsed_us_since(by.StartTime()), text);
    else
        copy_line(line, sizeof line, text);
    line[line_size - 1] = '\0';
    deliver(line);
}

void log_elapsed_to(Logger* logger, const char* format, ...) {
    if (g_log_enabled.load(std::memory_order_relaxed) == 0 || !logger || !format)
        return;
    va_list args;
    va_start(args, format);
    vlog_elapsed_to(logger, format, args);
    va_end(args);
}

void log_hex_dump(Logger* logger, const char* label, const unsigned char* bytes, std::int32_t count) {
    if (!logger)
        return;
    log_elapsed_to(logger, "%s ", label ? label : "");
    // Stamps are off for the byte and line-end writes, so only the label gets a prefix; afterwards
    // they are set to 1, whatever nonzero value they held.
    const bool stamped = logger->Timestamps() != 0;
    if (stamped)
        logger->SetTimestamps(0);
    // A null bytes pointer writes no digits but still ends the line.
    for (std::int32_t i = 0; i < count && bytes; ++i)
        log_elapsed_to(logger, "%02X", bytes[i]);
    log_elapsed_to(logger, "\n");
    if (stamped)
        logger->SetTimestamps(1);
}

void log_text(const char* text) {
    if (!text)
        return;
    if (const LogSink sink = g_log_sink.load(std::memory_order_acquire)) {
        sink(text);
        return;
    }
    Logger& by = *default_logger();
    if (by.Timestamps()) {
        char line[line_size];
        format_stamped(line, sizeof line, by, date_time_stamp(false).c_str(), text);
        line[line_size - 1] = '\0';
        by.Write(line);
    } else {
        by.Write(text);
    }
}

int set_log_enabled(int on) {
    g_log_enabled.store(on, std::memory_order_relaxed);
    // Changing the switch also drops any sink, so later lines go to the default logger.
    g_log_sink.store(nullptr, std::memory_order_release);
    return on;
}

void set_log_sink(LogSink sink) { g_log_sink.store(sink, std::memory_order_release); }

void set_log_capture(char* buffer) { Logger::SetCapture(default_logger(), buffer); }
