/*
 * Tests CJsonStatisticFile, which keeps one JSON record file in a set directory. Create names a
 * file from the time and a work id and writes the statistic template; each Set call changes one
 * member by dotted path and rewrites the whole file, and Close drops the record and returns its
 * path. The StatisticFile fixture gives each test a fresh temporary directory and points record_
 * at it in SetUp. Expected contents are built with CJsonValue, so file texts compare exactly.
 * Other tests cover refused ids and paths, symbolic links, unparseable or missing files, failed
 * writes, and the process-wide stat_* calls used from several threads.
 */
#include "json_statistic.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vazodirud::CJsonStatisticFile;
using vazodirud::CJsonValue;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each d of the pattern stands for one decimal digit.
bool fits(const std::string& text, const std::string& pattern) {
    // Text and pattern must have the same length. Each 'd' matches any decimal digit and every
    // other character matches only itself, so "dd_x" fits "07_x" but not "7_x" or "0a_x".
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    }
    return true;
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class StatisticFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid keeps directories of concurrent test processes apart, and the static counter
        // keeps those of tests within one process apart.
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("vc_json_stat_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)));
        fs::create_directories(dir_);
        // The prefix ends in a slash; with no record open, Close returns exactly this prefix.
        record_.SetDirectory(prefix().c_str());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    std::string prefix() const { return dir_.string() + "/"; }
    // What the record should hold: the template as created, with edits.
    CJsonValue expected_from(const std::string& file_text) const {
        CJsonValue v(file_text);
        EXPECT_FALSE(v.IsEmpty()) << file_text;
        return v;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir_;
    CJsonStatisticFile record_;
};

TEST_F(StatisticFile, CreateWritesTheTemplateUnderTimeAndWorkId) {
    const std::string name = record_.Create("job7");
    // The name is eight date digits, T, six time digits, an underscore, six more digits, an
    // underscore and the work id.
    ASSERT_TRUE(fits(name, "ddddddddTdddddd_dddddd_job7")) << name;
    const std::string text = read_file(dir_ / name);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    CJsonValue expected((std::string(vazodirud::statistic_template)));
    ASSERT_FALSE(expected.IsEmpty());
    // Rebuilds the start time from the name's digits as yyyy.mm.dd-hh:mm:ss_ followed by the six
    // digits at offset 16. The file must then be a single line, equal to the template with work_id
    // and record_start_time replaced.
    const std::string start = name.substr(0, 4) + "." + name.substr(4, 2) + "." + name.substr(6, 2) + "-" +
                              name.substr(9, 2) + ":" + name.substr(11, 2) + ":" + name.substr(13, 2) + "_" +
                              name.substr(16, 6);
    expected.ReplaceMember("work_id", std::string("job7"));
    expected.ReplaceMember("record_start_time", start);
    EXPECT_EQ(text, expected.ToString());
    EXPECT_EQ(record_.Close(), prefix() + name);
    EXPECT_EQ(files(), std::vector<std::string>{name});
}

TEST(StatisticTemplate, MembersInOrder) {
    json_node* t = json_parse(vazodirud::statistic_template);
    ASSERT_NE(t, nullptr);
    std::string keys;
    for (const json_node* m = t->child; m; m = m->next) {
        keys += m->key;
        if (m->type == json_object)
            keys.append("(").append(std::to_string(json_array_size(m))).append(")");
        keys += " ";
    }
    EXPECT_EQ(keys, "work_id record_start_time module_error worknotify_error pellor(5) marvik(17) tamsel(6) ");
    const json_node* marvik = json_object_item(t, "marvik");
    EXPECT_EQ(json_object_item(marvik, "isRemoveHD")->type, json_false);
    EXPECT_EQ(json_object_item(marvik, "Disc")->sign, -1);
    json_delete(t);
}

TEST_F(StatisticFile, SettersUpdateByDottedPathAndRewriteTheFile) {
    const std::string name = record_.Create("w");
    const fs::path file = dir_ / name;
    CJsonValue expected = expected_from(read_file(file));

    EXPECT_TRUE(record_.SetInt("worknotify_error", 3));
    EXPECT_TRUE(record_.SetString("pellor.copy_fun", "cp"));
    EXPECT_TRUE(record_.SetFlag("marvik.isAudioComp", 1));
    // Key lookup ignores case, so this replaces module_error, and the file then carries the key as
    // "Module_Error".
    EXPECT_TRUE(record_.SetString("Module_Error", "boom"));
    expected.ReplaceMember("worknotify_error", 3);
    expected.Member("pellor").ReplaceMember("copy_fun", std::string("cp"));
    expected.Member("marvik").ReplaceMember("isAudioComp", 1);
    expected.ReplaceMember("Module_Error", std::string("boom"));
    EXPECT_EQ(read_file(file), expected.ToString());
    EXPECT_NE(read_file(file).find("\"Module_Error\":\"boom\""), std::string::npos);
    EXPECT_NE(read_file(file).find("\"isAudioComp\":1"), std::string::npos);

    // Paths that address nothing change nothing but still rewrite the file.
    for (const char* path : {"a.b.c.d", "", "pellor..copy_fun", "nothere", "work_id.x", "pellor.copy_fun.x"}) {
        SCOPED_TRACE(path);
        fs::remove(file);
        EXPECT_TRUE(record_.SetString(path, "x"));
        EXPECT_EQ(read_file(file), expected.ToString());
    }
    EXPECT_EQ(files(), std::vector<std::string>{name}); // no temporary left behind
}

TEST_F(StatisticFile, ReopenedRecordKeepsItsContent) {
    const std::string name = record_.Create("r");
    EXPECT_TRUE(record_.SetInt("tamsel.error_line", 42));
    record_.Close();
    // After Close, the setters return false.
    EXPECT_FALSE(record_.SetInt("tamsel.error_line", 1));

    CJsonStatisticFile again;
    // Opening an existing name continues from the file's content, so the earlier error_line
    // survives the new edit.
    again.Open(prefix().c_str(), name.c_str());
    EXPECT_TRUE(again.SetString("tamsel.graph", "g"));
    const std::string text = read_file(dir_ / name);
    EXPECT_NE(text.find("\"error_line\":42"), std::string::npos);
    EXPECT_NE(text.find("\"graph\":\"g\""), std::string::npos);
    EXPECT_EQ(again.Close(), prefix() + name);
}

// With nothing open, Close returns only the prefix, and the setters fail without creating any
// file.
TEST_F(StatisticFile, NoRecordOpen) {
    EXPECT_EQ(record_.Close(), prefix());
    EXPECT_FALSE(record_.SetString("module_error", "x"));
    EXPECT_FALSE(record_.SetInt("worknotify_error", 1));
    EXPECT_FALSE(record_.SetFlag("worknotify_error", 1));
    EXPECT_TRUE(files().empty());
}

TEST_F(StatisticFile, SecondCreateLeavesTheFirstFileAsItWas) {
    const std::string first = record_.Create("one");
    EXPECT_TRUE(record_.SetInt("worknotify_error", 1));
    const std::string first_text = read_file(dir_ / first);
    std::string second;
    // Create repeats until the name differs, since two Creates in the same time stamp can give the
    // same name.
    do
        second = record_.Create("one");
    while (second == first);
    EXPECT_TRUE(record_.SetInt("worknotify_error", 2));
    EXPECT_EQ(read_file(dir_ / first), first_text);
    EXPECT_NE(read_file(dir_ / second).find("\"worknotify_error\":2"), std::string::npos);
}

// A file that does not parse is left as it was, and a missing one is not created, yet the setters
// still return true.
TEST_F(StatisticFile, FilesThatDoNotParseOrAreMissingAreNeverWiped) {
    write_file(dir_ / "broken", "{\"work_id\":");
    record_.Open(prefix().c_str(), "broken");
    EXPECT_TRUE(record_.SetString("work_id", "x"));
    EXPECT_EQ(read_file(dir_ / "broken"), "{\"work_id\":");

    record_.Open(prefix().c_str(), "missing");
    EXPECT_TRUE(record_.SetString("work_id", "x"));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(StatisticFile, WorkIdsAndNamesCannotLeaveTheFolder) {
    // Each id contains a separator or "..". Create drops the open record first and then returns an
    // empty name, so later setters fail and the kept file stays as last written.
    for (const char* id : {"../evil", "a/b", "a\\b", "..", "x..y"}) {
        SCOPED_TRACE(id);
        const std::string kept = record_.Create("ok");
        ASSERT_TRUE(record_.SetInt("worknotify_error", 9));
        const std::string kept_text = read_file(dir_ / kept);
        EXPECT_EQ(record_.Create(id), "");
        // The open record was dropped first, its file as last written; the
        // refused id then made none, so nothing more is written anywhere.
        EXPECT_FALSE(record_.SetInt("worknotify_error", 10));
        EXPECT_FALSE(record_.SetString("module_error", "x"));
        EXPECT_EQ(read_file(dir_ / kept), kept_text);
        EXPECT_NE(kept_text.find("\"worknotify_error\":9"), std::string::npos);
        std::error_code ec;
        fs::remove(dir_ / kept, ec);
        EXPECT_TRUE(files().empty());
    }
    const std::string kept = record_.Create("ok");

    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside / "in");
    CJsonStatisticFile other;
    // A name that climbs out of the given directory is refused, so the setter fails.
    other.Open((outside.string() + "/in/").c_str(), ("../../" + kept).c_str());
    EXPECT_FALSE(other.SetInt("worknotify_error", 1));
}

TEST_F(StatisticFile, SymbolicLinksAreNeverFollowed) {
    const fs::path target = dir_ / "target";
    write_file(target, "{\"work_id\":\"t\"}");
    fs::create_symlink(target, dir_ / "link");
    // A record opened through a link never writes to the link's target.
    record_.Open(prefix().c_str(), "link");
    EXPECT_TRUE(record_.SetString("work_id", "x"));
    EXPECT_EQ(read_file(target), "{\"work_id\":\"t\"}");

    // A link put where the record stands is replaced, not written through.
    const std::string name = record_.Create("l");
    fs::remove(dir_ / name);
    fs::create_symlink(target, dir_ / name);
    EXPECT_TRUE(record_.SetString("work_id", "y"));
    EXPECT_EQ(read_file(target), "{\"work_id\":\"t\"}");
    EXPECT_FALSE(fs::is_symlink(dir_ / name));
    EXPECT_NE(read_file(dir_ / name).find("\"work_id\":\"y\""), std::string::npos);
}

TEST_F(StatisticFile, FailedWritesAreReported) {
    record_.SetDirectory((prefix() + "no/such/folder/").c_str());
    // Create still returns a name when the directory is missing, but the setter reports the failed
    // write as false.
    const std::string name = record_.Create("f");
    EXPECT_FALSE(name.empty());
    EXPECT_FALSE(record_.SetString("work_id", "x"));
}

TEST_F(StatisticFile, ProcessWideRecordServesManyThreads) {
    const fs::path before = fs::current_path();
    // The stat_* calls keep one process-wide record in the current directory, so the test moves
    // into dir_ and moves back afterwards.
    fs::current_path(dir_);
    const std::string name = vazodirud::stat_create("mt");
    ASSERT_FALSE(name.empty());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Every thread's last int write is 24, so the file ends with error_line 24 in any
        // interleaving of the four threads.
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) {
                const std::string text = std::string("t").append(std::to_string(t));
                vazodirud::stat_set_string("module_error", text.c_str());
                EXPECT_TRUE(vazodirud::stat_set_int("pellor.error_line", i));
                EXPECT_TRUE(vazodirud::stat_set_flag("marvik.isRemoveHD", 1));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(vazodirud::stat_close(), name);
    // After stat_close, the process-wide setters fail.
    EXPECT_FALSE(vazodirud::stat_set_int("pellor.error_line", 1));
    fs::current_path(before);
    const std::string text = read_file(dir_ / name);
    EXPECT_NE(text.find("\"error_line\":24"), std::string::npos);
    EXPECT_NE(text.find("\"isRemoveHD\":1"), std::string::npos);
    EXPECT_EQ(files(), std::vector<std::string>{name});
}

} // namespace
