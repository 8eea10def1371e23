#pragma once

// Log lines: the caller's text, optionally behind a local date-time stamp
// (YYYY.MM.DD-HH:MM:SS, or YYYYMMDD-HH:MM:SS for log_text) or behind the time
// since a logger started ("%2um %02u.%02us"), and optionally the calling
// thread's id. No line end is added. A process-wide switch, off by default,
// enables log_printf, log_elapsed and log_elapsed_to; lines go to a sink when
// one is set, else to the default logger.
//
// Any thread may log. Formatting runs outside the loggers' one lock, so
// lines of different threads come out whole, in any order.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

enum LogMode : int {
    LogToDebugger = 0, // the system log at debug level (see diagnostics_output.h)
    LogToConsole = 1,  // the DiagnosticConsole: standard error
    LogToFile = 2,     // appended to the file at the logger's path
    // any other value writes nowhere; lines are still captured
};

using LogSink = void (*)(const char* line);

class Logger {
public:
    // Elapsed times are measured on the steady clock, so a change of the
    // wall clock cannot bend them.
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t path_capacity = 260;
    static constexpr std::uint32_t capture_capacity = 102400;

    Logger();
    // Closes the DiagnosticConsole.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Keeps at most 259 characters.
    void SetPath(const char* path);
    const char* Path() const { return path_; }
    // LogToConsole opens the console at once; no mode closes it.
    void SetMode(int mode);
    int Mode() const { return mode_; }
    std::uint8_t Timestamps() const { return timestamps_; }
    void SetTimestamps(std::uint8_t on) { timestamps_ = on; }
    std::uint8_t ThreadIds() const { return thread_ids_; }
    void SetThreadIds(std::uint8_t on) { thread_ids_ = on; }
    Clock::time_point StartTime() const { return start_time_; }

    // Writes the text to the mode's output and to the capture buffer, under
    // the loggers' lock. Never throws; a file that does not open loses the
    // line without a report.
    void Write(const char* text);

    // A line with the elapsed prefix measured from this logger's own start,
    // cut at 1,023 characters; not gated by the switch. Nothing when the
    // logger is null.
    static void PrintElapsed(Logger* logger, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    // Copies every later Write into the buffer, behind the string it holds;
    // null stops. The buffer must hold a NUL-terminated string and room for
    // 102,400 bytes behind it. A text that would bring the bytes appended to
    // 102,400 or more is left out. Nothing when the logger is null.
    static void SetCapture(Logger* logger, char* buffer);

private:
    char path_[path_capacity];
    std::atomic<int> mode_;
    std::atomic<std::uint8_t> timestamps_;
    std::atomic<std::uint8_t> thread_ids_;
    Clock::time_point start_time_;
};

// The two process-wide loggers. Made before main and never destroyed, so a
// thread still logging while the process exits cannot reach a dead one.
Logger* extra_logger();
Logger* default_logger();

// One line in the stamped form while the switch is on; the text keeps at
// most 10,239 characters. Never throws.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line of plain text (not a format) in the elapsed form, measured from
// the default logger's start, while the switch is on.
void log_elapsed(const char* text);
// One line in the elapsed form to the given logger (never to the sink),
// measured from the default logger's start, while the switch is on.
void log_elapsed_to(Logger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The label, a blank, two upper-case hexadecimal digits a byte and a line
// end, as count + 2 writes through log_elapsed_to.
void log_hex_dump(Logger* logger, const char* label, const unsigned char* bytes, std::int32_t count);
// One line in the stamped form without dots, whatever the switch holds; a
// sink gets the bare text.
void log_text(const char* text);

// Sets the switch and removes the sink; returns on.
int set_log_enabled(int on);
// Installs the sink, or removes it when null.
void set_log_sink(LogSink sink);
void set_log_capture(char* buffer);

// The elapsed prefix of a time in microseconds, e.g. " 2m 05.67s"; what
// snprintf returns.
int format_elapsed_prefix(char* out, std::size_t size, std::int64_t elapsed_us);
