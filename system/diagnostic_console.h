#pragma once

// The process-wide diagnostic console of a Logger in console mode.
//
// Linux has no console a process can allocate for itself, and the worker is
// a console program already, so the console is the process's standard
// error: opening it starts sending lines there, closing it stops that and
// leaves the descriptor open for everyone else. There is no window title.
class DiagnosticConsole {
public:
    // Made on first use and never destroyed, so a logging thread that
    // outlives static destruction still finds it.
    static DiagnosticConsole& Instance();

    // Opening an open console and closing a closed one change nothing.
    void Open();
    // Writes the text up to its NUL (every caller passes that as length).
    // Nonzero when it was written; 0 when the console is closed or the
    // write failed.
    int Write(const char* text, int length);
    void Close();

    DiagnosticConsole(const DiagnosticConsole&) = delete;
    DiagnosticConsole& operator=(const DiagnosticConsole&) = delete;

private:
    DiagnosticConsole() = default;
    void DoOpen();
    int DoWrite(const char* text, int length);
    void DoClose();
};
