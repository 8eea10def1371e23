#include "process_enumerator.h"

#include "process_control.h"
#include "process_list.h"
#include "string_helpers.h"
#include "thread_services.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

template <std::size_t N>
void copy_name(char (&dest)[N], const std::string& src) {
    const std::size_t n = std::min(src.size(), sizeof dest - 1);
    std::memcpy(dest, src.data(), n);
    dest[n] = '\0';
}

std::string file_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The record of one process as a list would show it; false when the
// process would not be listed: gone, or exited (a zombie) by now. The two
// texts are scratch space, kept by the caller across calls.
bool read_record(std::uint32_t pid, bool full_path, ProcessRecord& record, std::string& short_name,
                 std::string& exe) {
    if (platform::read_process_state(pid, &short_name) != platform::process_state::running)
        return false;
    record = ProcessRecord{};
    record.process_id = pid;
    switch (platform::read_process_exe(pid, exe)) {
    case platform::exe_result::ok:
        copy_name(record.image_name, full_path ? exe : file_name_of(exe));
        break;
    case platform::exe_result::denied:
        record.name_unreadable = 1;
        copy_name(record.image_name, full_path ? std::string("-") : short_name);
        break;
    case platform::exe_result::no_exe:
        // A kernel thread, or the process ended while we looked.
        return platform::read_process_state(pid) == platform::process_state::running;
    }
    return true;
}

// Fills the list from the process table; EnumOk or EnumFailed.
EnumeratorError fill_processes(ProcessList* list, bool full_path) {
    std::vector<std::uint32_t> ids;
    if (!platform::list_process_ids(ids))
        return EnumFailed;
    std::string short_name;
    std::string exe;
    ProcessRecord record;
    for (const std::uint32_t pid : ids) {
        // Ended between the listing and now: such a process is left out.
        if (read_record(pid, full_path, record, short_name, exe))
            list->records.push_back(record);
    }
    list->cursor = 0;
    return EnumOk;
}

// Whether a listed process matches the watch's name: what cannot be read
// does not.
bool matches(const ProcessRecord& record, const char* name) {
    return !record.name_unreadable && find_nocase(record.image_name, name) != nullptr;
}

// A span of 4 GiB or more does not fit the record's 32 bits; the largest
// value says so rather than a wrapped one.
std::uint32_t span_size(const platform::mapped_file& file) {
    const std::uint64_t span = file.highest_end - file.lowest_start;
    return span > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(span);
}

// Fills the list from the process's map; EnumOk or EnumFailed.
EnumeratorError fill_modules(std::uint32_t pid, ModuleList* list) {
    std::vector<platform::mapped_file> files;
    if (!platform::read_mapped_files(pid, files))
        return EnumFailed;
    for (const platform::mapped_file& file : files) {
        // The loaded modules are the program and its libraries; data files
        // and shared memory the process maps are none.
        if (!file.executable)
            continue;
        ModuleRecord record{};
        record.base_address = file.lowest_start;
        record.image_size = span_size(file);
        copy_name(record.module_path, file.path);
        list->records.push_back(record);
    }
    list->cursor = 0;
    return EnumOk;
}

// A new list filled by fill(list) when a mode is loaded, else empty; null
// with EnumNoMemory when memory runs out. A list that could not be filled
// is returned empty with the filler's error.
template <typename List, typename Fill>
List* make_list(std::int32_t& error_code, bool loaded, Fill fill) {
    List* list = new (std::nothrow) List;
    if (!list) {
        error_code = EnumNoMemory;
        return nullptr;
    }
    try {
        error_code = loaded ? fill(list) : EnumOk;
    } catch (const std::bad_alloc&) {
        delete list;
        error_code = EnumNoMemory;
        return nullptr;
    }
    if (error_code != EnumOk)
        list->records.clear();
    return list;
}

template <typename List, typename Record>
bool next_record(List* list, Record* record, std::int32_t index, std::int32_t& error_code) {
    if (!list || !record) {
        error_code = EnumBadIndex;
        return false;
    }
    const std::uint32_t at = index == -1 ? list->cursor : static_cast<std::uint32_t>(index);
    const std::size_t count = list->records.size();
    if (at > count) {
        error_code = EnumBadIndex;
        return false;
    }
    if (at == count) {
        error_code = EnumEndOfList;
        return false;
    }
    *record = list->records[at];
    ++list->cursor;
    error_code = EnumOk;
    return true;
}

template <typename List>
std::uint32_t record_count(const List* list) {
    return list ? static_cast<std::uint32_t>(list->records.size()) : 0;
}

// Frees a snapshot and unloads its enumerator however the walk ends.
struct snapshot_owner {
    ProcessEnumerator& en;
    ProcessList* list;
    ~snapshot_owner() {
        en.FreeProcessList(list);
        en.Unload();
    }
};

// Calls on_match with every process whose full path contains `text`,
// ignoring case; with none when the full-path mode cannot be had.
template <typename OnMatch>
void for_each_named(const char* text, OnMatch on_match) {
    ProcessEnumerator en;
    en.Init();
    if (!en.Load(1, 0))
        return;
    const snapshot_owner snapshot{en, en.SnapshotProcesses()};
    ProcessRecord record;
    while (snapshot.list && en.NextProcess(snapshot.list, &record, -1)) {
        if (find_nocase(record.image_name, text))
            on_match(record);
    }
}

} // namespace

void ProcessEnumerator::Init() {
    psapi_loaded = 0;
    toolhelp_loaded = 0;
    error_code = EnumOk;
}

bool ProcessEnumerator::LoadPsapi() {
    psapi_loaded = platform::process_table_available() ? 1 : 0;
    return psapi_loaded != 0;
}

bool ProcessEnumerator::LoadToolhelp() {
    toolhelp_loaded = platform::process_table_available() ? 1 : 0;
    return toolhelp_loaded != 0;
}

bool ProcessEnumerator::Load(std::uint8_t prefer_psapi, std::uint8_t allow_fallback) {
    bool ok = prefer_psapi ? LoadPsapi() : LoadToolhelp();
    if (!ok && allow_fallback)
        ok = prefer_psapi ? LoadToolhelp() : LoadPsapi();
    error_code = ok ? EnumOk : EnumNoLibrary;
    return ok;
}

void ProcessEnumerator::Unload() {
    psapi_loaded = 0;
    toolhelp_loaded = 0;
}

ProcessList* ProcessEnumerator::SnapshotProcesses() {
    const bool full_path = psapi_loaded != 0;
    return make_list<ProcessList>(error_code, full_path || toolhelp_loaded,
                                  [&](ProcessList* list) { return fill_processes(list, full_path); });
}

bool ProcessEnumerator::NextProcess(ProcessList* list, ProcessRecord* record, std::int32_t index) {
    return next_record(list, record, index, error_code);
}

std::uint32_t ProcessEnumerator::ProcessCount(const ProcessList* list) const { return record_count(list); }

void ProcessEnumerator::FreeProcessList(ProcessList* list) { delete list; }

ModuleList* ProcessEnumerator::SnapshotModules(std::uint32_t process_id) {
    return make_list<ModuleList>(error_code, psapi_loaded || toolhelp_loaded,
                                 [&](ModuleList* list) { return fill_modules(process_id, list); });
}

bool ProcessEnumerator::NextModule(ModuleList* list, ModuleRecord* record, std::int32_t index) {
    return next_record(list, record, index, error_code);
}

std::uint32_t ProcessEnumerator::ModuleCount(const ModuleList* list) const { return record_count(list); }

void ProcessEnumerator::FreeModuleList(ModuleList* list) { delete list; }

bool is_process_running(const char* name, std::uint32_t process_id) {
    if (!name)
        name = "";
    // The worker's own names are looked for by file name, as a controller
    // watching a worker means the program, not its folder.
    static const char* const own_names[] = {"vellcore_x64.exe", "vellcored_x64.exe",
                                            "vellcore_10bit_x64.exe", "vellcored_10bit_x64.exe"};
    bool own = false;
    for (const char* n : own_names)
        own = own || find_nocase(n, name) != nullptr;

    ProcessEnumerator en;
    en.Init();
    // What cannot be seen counts as gone: no mode, no snapshot, and a
    // process whose name cannot be read.
    if (!en.Load(own ? 0 : 1, own ? 1 : 0))
        return false;
    // One id is one record: read alone, as the whole list would show it,
    // so that a worker ending at a signal asks without listing every
    // process.
    if (process_id != 0) {
        try {
            std::string short_name;
            std::string exe;
            ProcessRecord record;
            const bool running = platform::is_process_id(process_id) &&
                                 read_record(process_id, en.psapi_loaded != 0, record, short_name, exe) &&
                                 matches(record, name);
            en.Unload();
            return running;
        } catch (const std::bad_alloc&) {
            en.Unload();
            return false;
        }
    }
    ProcessList* list = en.SnapshotProcesses();
    if (!list || en.error_code != EnumOk) {
        en.FreeProcessList(list);
        en.Unload();
        return false;
    }
    bool running = false;
    ProcessRecord record;
    while (!running && en.NextProcess(list, &record, -1)) {
        running = matches(record, name);
    }
    en.FreeProcessList(list);
    en.Unload();
    return running;
}

std::uint32_t count_processes_named(const char* text) {
    std::uint32_t count = 0;
    for_each_named(text, [&](const ProcessRecord&) { ++count; });
    return count;
}

void terminate_processes_named(const char* text) {
    std::vector<std::uint32_t> ids;
    try {
        for_each_named(text, [&](const ProcessRecord& record) { ids.push_back(record.process_id); });
    } catch (const std::bad_alloc&) {
        return;
    }
    // The calling process is not spared, but it goes last: ending itself
    // first would leave the matches after it running.
    const std::uint32_t self = platform::current_process_id();
    bool self_matches = false;
    for (const std::uint32_t pid : ids) {
        if (pid == self)
            self_matches = true;
        else
            platform::kill_process(pid);
    }
    if (self_matches)
        platform::kill_process(self);
}

void enable_debug_privilege() {
    // As with the token call, the outcome is not examined: a caller that
    // lacks the right finds out when it cannot read a process.
    platform::enable_ptrace_capability();
}
