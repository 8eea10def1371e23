#pragma once

#include "json_value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vazodirud {

// The compact JSON text every new record starts from.
extern const char* const statistic_template;

// A work record: one JSON document held in memory and mirrored in a file,
// rewritten whole after every change. Calls are serialised by an internal
// lock, so one record may be used from any thread.
class CJsonStatisticFile {
public:
    CJsonStatisticFile();
    virtual ~CJsonStatisticFile();
    CJsonStatisticFile(const CJsonStatisticFile&) = delete;
    CJsonStatisticFile& operator=(const CJsonStatisticFile&) = delete;

    // The folder prefix of the record file, ended by its separator by the
    // caller; the file's path is dir followed directly by the name.
    void SetDirectory(const char* dir);
    // Starts a new record from the template, named after the local creation
    // time and the work id, writes its file and returns the name. An open
    // record is dropped first (its file stays as last written); a work id
    // that could lead out of the folder (a separator or "..") is then
    // refused: the result is empty and no record is open.
    std::string Create(const char* work_id);
    // Reads the record dir + name. A name with a separator or "..", leaves
    // no record open; a file that is missing, a symbolic link or no JSON
    // leaves an empty record open, which setters neither change nor write.
    void Open(const char* dir, const char* name);
    // Drops the record and returns dir + name; writes nothing.
    std::string Close();

    // Replace the value a dotted key path of one to three parts addresses
    // (a path that addresses nothing changes nothing), then rewrite the file.
    // False with no record open or when the file could not be rewritten.
    bool SetString(const std::string& key_path, const std::string& value);
    bool SetInt(const std::string& key_path, std::int32_t value);
    // Stores the byte as an integer, not as a boolean.
    bool SetFlag(const std::string& key_path, std::uint8_t value);

private:
    template <typename T> bool set_value(const std::string& key_path, const T& value);
    // Writes the document to a temporary file beside the record and renames
    // it over the record, so the file is never seen half written.
    bool write_file();

    std::mutex lock_;
    std::string dir_;                   // guarded by lock_
    std::string name_;                  // guarded by lock_
    std::unique_ptr<CJsonValue> document_; // guarded by lock_
};

// The process-wide record: made on first use (static initialisation uses it
// before main) and never destroyed, so any static or thread may reach it,
// also during exit.
CJsonStatisticFile* statistic_file();

std::string stat_create(const char* work_id);
void stat_set_string(const char* key_path, const char* value);
bool stat_set_int(const char* key_path, int value);
bool stat_set_flag(const char* key_path, char value);
std::string stat_close();

} // namespace vazodirud
