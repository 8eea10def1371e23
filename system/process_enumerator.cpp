#include "process_enumerator.h"

#include "process_list.h"
#include "string_helpers.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

void copy_name(char (&dest)[4096], const std::string& src) {
    const std::size_t n = std::min(src.size(), sizeof dest - 1);
    std::memcpy(dest, src.data(), n);
    dest[n] = '\0';
}

std::string file_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fills the list from the process table; EnumOk or EnumFailed.
EnumeratorError fill_processes(ProcessList* list, bool full_path) {
    std::vector<std::uint32_t> ids;
    if (!platform::list_process_ids(ids))
        return EnumFailed;
    std::string short_name;
    std::string exe;
    for (const std::uint32_t pid : ids) {
        // Listed between the listing and now: such a process is left out.
        if (platform::read_process_state(pid, &short_name) != platform::process_state::running)
            continue;
        ProcessRecord record{};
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
            if (platform::read_process_state(pid) != platform::process_state::running)
                continue;
            break;
        }
        list->records.push_back(record);
    }
    list->cursor = 0;
    return EnumOk;
}

} // namespace

void ProcessEnumerator::Init() {
    full_path_loaded = 0;
    file_name_loaded = 0;
    error_code = EnumOk;
}

bool ProcessEnumerator::LoadFullPath() {
    full_path_loaded = platform::process_table_available() ? 1 : 0;
    return full_path_loaded != 0;
}

bool ProcessEnumerator::LoadFileName() {
    file_name_loaded = platform::process_table_available() ? 1 : 0;
    return file_name_loaded != 0;
}

bool ProcessEnumerator::Load(std::uint8_t prefer_full_path, std::uint8_t allow_fallback) {
    bool ok = prefer_full_path ? LoadFullPath() : LoadFileName();
    if (!ok && allow_fallback)
        ok = prefer_full_path ? LoadFileName() : LoadFullPath();
    error_code = ok ? EnumOk : EnumNoLibrary;
    return ok;
}

void ProcessEnumerator::Unload() {
    full_path_loaded = 0;
    file_name_loaded = 0;
}

ProcessList* ProcessEnumerator::SnapshotProcesses() {
    ProcessList* list = new (std::nothrow) ProcessList;
    if (!list) {
        error_code = EnumNoMemory;
        return nullptr;
    }
    try {
        if (full_path_loaded)
            error_code = fill_processes(list, true);
        else if (file_name_loaded)
            error_code = fill_processes(list, false);
        else
            error_code = EnumOk;
    } catch (const std::bad_alloc&) {
        delete list;
        error_code = EnumNoMemory;
        return nullptr;
    }
    if (error_code != EnumOk)
        list->records.clear();
    return list;
}

bool ProcessEnumerator::NextProcess(ProcessList* list, ProcessRecord* record, std::int32_t index) {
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

std::uint32_t ProcessEnumerator::ProcessCount(const ProcessList* list) const {
    return list ? static_cast<std::uint32_t>(list->records.size()) : 0;
}

void ProcessEnumerator::FreeProcessList(ProcessList* list) { delete list; }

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
    // Without a readable process table nothing can be known, and a worker
    // that aborted on a guess would lose the controller's job.
    if (!en.Load(own ? 0 : 1, own ? 1 : 0))
        return true;
    ProcessList* list = en.SnapshotProcesses();
    if (!list || en.error_code != EnumOk) {
        en.FreeProcessList(list);
        en.Unload();
        return true;
    }
    bool running = false;
    ProcessRecord record;
    while (!running && en.NextProcess(list, &record, -1)) {
        if (process_id != 0 && record.process_id != process_id)
            continue;
        running = find_nocase(record.image_name, name) != nullptr ||
                  (record.name_unreadable && process_id != 0);
    }
    en.FreeProcessList(list);
    en.Unload();
    return running;
}
