/*
 * Keeps the console's open state in one atomic flag: Open and Close only flip it, and Write sends
 * text to standard error while it is set.
 */
#include "diagnostic_console.h"

#include "diagnostics_output.h"

#include <atomic>
#include <cstring>

namespace {

// The console's state: open or closed. Atomic because any thread may log.
std::atomic<bool> g_console_open{false};

} // namespace

DiagnosticConsole& DiagnosticConsole::Instance() {
    static DiagnosticConsole* const instance = new DiagnosticConsole();
    return *instance;
}

void DiagnosticConsole::Open() { DoOpen(); }
int DiagnosticConsole::Write(const char* text, int length) { return DoWrite(text, length); }
void DiagnosticConsole::Close() { DoClose(); }

void DiagnosticConsole::DoOpen() { g_console_open.store(true, std::memory_order_relaxed); }

int DiagnosticConsole::DoWrite(const char* text, int /*length*/) {
    if (!g_console_open.load(std::memory_order_relaxed) || !text)
        return 0;
    // Returns 1 on a successful write, never a byte count.
    return platform::write_standard_error(text, std::strlen(text)) ? 1 : 0;
}

void DiagnosticConsole::DoClose() { g_console_open.store(false, std::memory_order_relaxed); }
