#pragma once

// The machine's process list, read from the kernel's process table, and the
// one question the worker asks of it: does the controlling process still run?
//
// Two ways of naming a process, as the worker's watch has always had:
// full-path mode lists each process by the full path of its executable,
// file-name mode by the executable's file name alone. Nothing here throws.

#include <cstdint>
#include <vector>

enum EnumeratorError : std::int32_t {
    EnumOk = 0,
    EnumNoLibrary = 1, // no mode can be had: the process table cannot be read
    EnumNoMemory = 4,
    EnumFailed = 5,    // the process table refused the listing
    EnumEndOfList = 6,
    EnumBadIndex = 7,
};

struct ProcessRecord {
    std::uint32_t process_id;
    // Full path or file name by the mode, NUL-terminated, cut to fit. Room
    // for a whole path, so a long path cannot lose the part a watch looks
    // for. Empty for a process without an executable (a kernel thread).
    char image_name[4096];
    // 1 when the process lives but its executable may not be read by us;
    // image_name is then "-" in full-path mode and the kernel's short name
    // of the process in file-name mode.
    std::uint8_t name_unreadable;
};

struct ProcessList {
    std::uint32_t cursor = 0;
    std::vector<ProcessRecord> records;
};

// Kept on its user's stack. Call order: Init, Load, SnapshotProcesses,
// NextProcess until false, FreeProcessList, Unload.
struct ProcessEnumerator {
    std::uint8_t full_path_loaded;
    std::uint8_t file_name_loaded;
    std::int32_t error_code;

    void Init();
    bool LoadFullPath();
    bool LoadFileName();
    // Tries the preferred mode first, the other only when allowed and the
    // first failed. EnumOk or EnumNoLibrary.
    bool Load(std::uint8_t prefer_full_path, std::uint8_t allow_fallback);
    void Unload();

    // A new list, filled in the loaded mode (full path first), or null with
    // EnumNoMemory. A list that could not be filled is returned empty with
    // EnumFailed. Zombies are not listed: they have exited.
    ProcessList* SnapshotProcesses();
    // index -1 means the list's cursor. Copies the record out and advances
    // the cursor; false with EnumEndOfList at the end, EnumBadIndex beyond.
    bool NextProcess(ProcessList* list, ProcessRecord* record, std::int32_t index);
    std::uint32_t ProcessCount(const ProcessList* list) const;
    void FreeProcessList(ProcessList* list);
};

// True while a process whose listed name contains `name` (ignoring case)
// runs and has `process_id`, or any id when `process_id` is 0. A process is
// reported gone only when it is: not in the table, a zombie, or readable
// and not matching the name. A process with that id whose name we may not
// read counts as running, and so does every process when the process table
// itself cannot be read.
bool is_process_running(const char* name, std::uint32_t process_id);
