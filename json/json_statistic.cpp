#include "json_statistic.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vazodirud {

const char* const statistic_template =
    "{\"work_id\":\"unknown\",\"record_start_time\":\"unknown\",\"module_error\":\"no_error\","
    "\"worknotify_error\":-1,"
    "\"pellor\":{\"copy_fun\":\"unknown\",\"fun_result\":-1,\"error_file\":\"unknown\",\"error_fun\":\"unknown\","
    "\"error_line\":-1},"
    "\"marvik\":{\"copy_fun\":\"unknown\",\"volume_name\":\"unknown\",\"bluray_discid\":\"unknown\","
    "\"output_size\":-1,\"output_other_size\":-1,\"Disc\":-1,\"Target\":-1,\"Video\":-1,\"BD3D\":-1,"
    "\"isRemoveHD\":false,\"isAudioComp\":false,\"isAudioCompFmt\":-1,\"menu_index\":-1,\"error_file\":\"unknown\","
    "\"error_fun\":\"unknown\",\"error_line\":-1,\"fun_result\":-1},"
    "\"tamsel\":{\"graph\":\"unknown\",\"module\":\"unknown\",\"tamsel_info\":\"unknown\",\"error_file\":\"unknown\","
    "\"error_fun\":\"unknown\",\"error_line\":-1}}";

namespace {

// A record name stays inside the record's folder.
bool name_is_safe(const std::string& text) {
    return text.find('/') == std::string::npos && text.find('\\') == std::string::npos &&
           text.find("..") == std::string::npos;
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

bool read_whole_file(const std::string& path, std::string& text) {
    std::error_code ec;
    // Only a plain file, never one reached through a symbolic link.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status))
        return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

std::atomic<unsigned> temp_counter{0};

} // namespace

CJsonStatisticFile::CJsonStatisticFile() = default;

CJsonStatisticFile::~CJsonStatisticFile() = default;

void CJsonStatisticFile::SetDirectory(const char* dir) {
    std::lock_guard<std::mutex> guard(lock_);
    dir_ = dir ? dir : "";
}

std::string CJsonStatisticFile::Create(const char* work_id) {
    const std::string id = work_id ? work_id : "";
    if (!name_is_safe(id)) {
        // The open record goes first, as with any new record; only then is
        // the id refused, so nothing is written and no record stays open.
        std::lock_guard<std::mutex> guard(lock_);
        document_.reset();
        return {};
    }
    const auto now = boost::posix_time::microsec_clock::local_time();
    std::string stamp = boost::posix_time::to_iso_string(now);
    // On a whole second the ISO text carries no fraction; keep the form fixed.
    const std::size_t point = stamp.find('.');
    if (point == std::string::npos)
        stamp += "_000000";
    else
        stamp[point] = '_';
    // YYYYMMDDTHHMMSS_ffffff -> YYYY.MM.DD-HH:MM:SS_ffffff
    std::string start_time = stamp;
    start_time.insert(4, 1, '.');
    start_time.insert(7, 1, '.');
    const std::size_t t = start_time.find('T');
    if (t != std::string::npos) {
        start_time[t] = '-';
        start_time.insert(t + 3, 1, ':');
        start_time.insert(t + 6, 1, ':');
    }

    std::lock_guard<std::mutex> guard(lock_);
    document_ = std::make_unique<CJsonValue>(std::string(statistic_template));
    name_ = stamp + "_" + id;
    document_->ReplaceMember("work_id", id);
    document_->ReplaceMember("record_start_time", start_time);
    write_file();
    return name_;
}

void CJsonStatisticFile::Open(const char* dir, const char* name) {
    std::lock_guard<std::mutex> guard(lock_);
    document_.reset();
    dir_ = dir ? dir : "";
    name_ = name ? name : "";
    if (!name_is_safe(name_))
        return;
    std::string text;
    if (!read_whole_file(dir_ + name_, text))
        text.clear();
    document_ = std::make_unique<CJsonValue>(text);
}

std::string CJsonStatisticFile::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    document_.reset();
    return dir_ + name_;
}

template <typename T> bool CJsonStatisticFile::set_value(const std::string& key_path, const T& value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!document_)
        return false;
    // An opened file that did not parse: rewriting it would wipe it.
    if (document_->IsEmpty())
        return true;
    const std::vector<std::string> parts = split_path(key_path);
    switch (parts.size()) {
    case 1:
        document_->ReplaceMember(parts[0], value);
        break;
    case 2:
        document_->Member(parts[0]).ReplaceMember(parts[1], value);
        break;
    case 3:
        document_->Member(parts[0]).Member(parts[1]).ReplaceMember(parts[2], value);
        break;
    default:
        break;
    }
    return write_file();
}

bool CJsonStatisticFile::SetString(const std::string& key_path, const std::string& value) {
    return set_value(key_path, value);
}

bool CJsonStatisticFile::SetInt(const std::string& key_path, std::int32_t value) { return set_value(key_path, value); }

bool CJsonStatisticFile::SetFlag(const std::string& key_path, std::uint8_t value) {
    return set_value(key_path, static_cast<std::int32_t>(value));
}

bool CJsonStatisticFile::write_file() {
    const std::string path = dir_ + name_;
    const std::string text = document_->ToString();
    // The temporary is created exclusively, so it is never an existing file
    // or a symbolic link; the rename then replaces the record's directory
    // entry without following whatever stood there.
    std::string temp;
    std::FILE* f = nullptr;
    for (int attempt = 0; attempt < 16 && !f; ++attempt) {
        temp = path + ".tmp" + std::to_string(temp_counter.fetch_add(1, std::memory_order_relaxed));
        f = std::fopen(temp.c_str(), "wx");
    }
    if (!f)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(temp, path, ec);
        ok = !ec;
    }
    if (!ok)
        std::filesystem::remove(temp, ec);
    return ok;
}

CJsonStatisticFile* statistic_file() {
    // Never destroyed: a thread or a static destructor that records an error
    // during exit must not meet a dead record.
    static CJsonStatisticFile* const instance = new CJsonStatisticFile();
    return instance;
}

namespace {
// Made during static initialisation, ahead of main, as the loggers expect.
[[maybe_unused]] CJsonStatisticFile* const made_early = statistic_file();
} // namespace

std::string stat_create(const char* work_id) { return statistic_file()->Create(work_id); }

void stat_set_string(const char* key_path, const char* value) {
    statistic_file()->SetString(key_path ? key_path : "", value ? value : "");
}

bool stat_set_int(const char* key_path, int value) { return statistic_file()->SetInt(key_path ? key_path : "", value); }

bool stat_set_flag(const char* key_path, char value) {
    return statistic_file()->SetFlag(key_path ? key_path : "", static_cast<std::uint8_t>(value));
}

std::string stat_close() { return statistic_file()->Close(); }

} // namespace vazodirud
