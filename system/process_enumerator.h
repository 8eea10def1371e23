#pragma once

// The machine's process list, read from the kernel's process table, and the
// one question the worker asks of it: does the controlling process still run?
// Also the files one process has mapped, and counting and ending processes
// by name, which the worker itself never does.
//
// Two ways of naming a process, as the worker's watch has always had:
// full-path mode lists each process by the full path of its executable,
// file-name mode by the executable's file name alone. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <vector>

// Room for a whole path (PATH_MAX) with its terminator, so that a long path
// cannot lose the part a name match looks for.
constexpr std::size_t kPathCapacity = 4096;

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
    // Full path or file name by the mode, NUL-terminated, cut to fit.
    // Empty for a process without an executable (a kernel thread).
    char image_name[kPathCapacity];
    // 1 when the process lives but its executable may not be read by us;
    // image_name is then "-" in full-path mode and the kernel's short name
    // of the process in file-name mode.
    std::uint8_t name_unreadable;
};

struct ProcessList {
    std::uint32_t cursor = 0;
    std::vector<ProcessRecord> records;
};

// One module a process has loaded: its executable or a shared library (a
// file it maps with execute permission). Data files and shared memory it
// maps are not modules.
struct ModuleRecord {
    std::uint64_t base_address; // lowest address of the file's mappings
    // From that address to the highest end of the file's mappings, which
    // may span gaps; 0xFFFFFFFF when the span is 4 GiB or more.
    std::uint32_t image_size;
    // Full path as the kernel shows it (a deleted file ends in
    // " (deleted)"), NUL-terminated, cut to fit.
    char module_path[kPathCapacity];
};

// Records in order of their base_address.
struct ModuleList {
    std::uint32_t cursor = 0;
    std::vector<ModuleRecord> records;
};

// Kept on its user's stack. Call order: Init, Load, SnapshotProcesses,
// NextProcess until false, FreeProcessList, Unload.
//
// The two modes keep the names of the two process libraries they stand in
// for: "psapi" lists full paths, "toolhelp" file names. Loading a mode only
// checks that the process table can be read.
struct ProcessEnumerator {
    std::uint8_t psapi_loaded;
    std::uint8_t toolhelp_loaded;
    std::int32_t error_code;

    void Init();
    bool LoadPsapi();
    bool LoadToolhelp();
    // Tries the preferred mode first, the other only when allowed and the
    // first failed. EnumOk or EnumNoLibrary.
    bool Load(std::uint8_t prefer_psapi, std::uint8_t allow_fallback);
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

    // A new list of the modules process_id has loaded, the same in either
    // mode, or null with EnumNoMemory. A process that is gone, or whose
    // memory we may not read, gives an empty list with EnumFailed; nothing
    // loaded gives an empty list with EnumOk.
    ModuleList* SnapshotModules(std::uint32_t process_id);
    // As NextProcess.
    bool NextModule(ModuleList* list, ModuleRecord* record, std::int32_t index);
    std::uint32_t ModuleCount(const ModuleList* list) const;
    void FreeModuleList(ModuleList* list);
};

// True while a process whose listed name contains `name` (ignoring case)
// runs and has `process_id`, or any id when `process_id` is 0. What cannot be
// seen counts as not running: a process whose name we may not read, and
// every process when no mode can be loaded or the snapshot fails.
bool is_process_running(const char* name, std::uint32_t process_id);

// The number of processes whose full path contains `text` (ignoring case),
// this one included; 0 when the process table cannot be read.
std::uint32_t count_processes_named(const char* text);

// Ends, at once and without clean-up (SIGKILL), every process whose full
// path contains `text` (ignoring case). The calling process is not excluded:
// when its own path matches, it is ended last and the call does not return.
// The kernel decides whom we may end; those we may not are left running.
void terminate_processes_named(const char* text);

// Makes CAP_SYS_PTRACE effective in the calling thread when it is permitted
// (threads started afterwards inherit it), so that the module lists and full
// paths of other users' processes can be read. Without that permission it
// changes nothing.
void enable_debug_privilege();
