/*
 * Tests that each call to what() on a smart::module_error writes the error's text into the
 * "module_error" field of the open statistics record. Each test gets a per-process temporary
 * directory as the record directory and clears it afterwards. The tests check the text's format,
 * that other fields of the record stay as they were, that nothing is written while no record is
 * open, and that errors raised on several threads leave one whole record.
 */
#include "json_statistic.h"
#include "module_error.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parses the record file as JSON and returns its "module_error" text; the test fails if that
// member is missing.
std::string recorded_error(const fs::path& file) {
    vazodirud::CJsonValue doc(read_file(file));
    std::string text;
    EXPECT_TRUE(doc.GetMember("module_error", text));
    return text;
}

class ModuleErrorRecord : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vc_json_merr_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The directory is passed with a trailing slash, the form record file names are appended
        // to.
        vazodirud::statistic_file()->SetDirectory((dir_.string() + "/").c_str());
    }
    void TearDown() override {
        // Closes the open record and resets the directory before the files are removed, so later
        // tests do not write into a deleted directory.
        vazodirud::statistic_file()->Close();
        vazodirud::statistic_file()->SetDirectory("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(ModuleErrorRecord, WhatWithNoRecordOpenChangesNothing) {
    const smart::module_error e("module_base", "msg is empty");
    // The text is the module name and the message joined by one space.
    EXPECT_STREQ(e.what(), "module_base msg is empty");
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ModuleErrorRecord, EveryWhatStoresTheTextOfTheLastError) {
    const std::string name = vazodirud::statistic_file()->Create("errs");
    const fs::path file = dir_ / name;
    // A newly created record holds "no_error" until an error's text is asked for.
    EXPECT_EQ(recorded_error(file), "no_error");

    try {
        // append adds a further space-separated part to the message.
        throw smart::module_error("module_h265_encode", "x265 encoder open failed").append("--preset \"slow\"");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "module_h265_encode x265 encoder open failed --preset \"slow\"");
    }
    EXPECT_EQ(recorded_error(file), "module_h265_encode x265 encoder open failed --preset \"slow\"");

    // A numeric message is printed as its digits: "module_base 0".
    const smart::module_error cancelled("module_base", 0);
    cancelled.what();
    EXPECT_EQ(recorded_error(file), "module_base 0");

    // A text built before is recorded again when asked for again.
    const smart::module_error other("vellcore", "bad request");
    other.what();
    EXPECT_EQ(recorded_error(file), "vellcore bad request");
    cancelled.what();
    EXPECT_EQ(recorded_error(file), "module_base 0");

    // The rest of the record stays as it was.
    vazodirud::CJsonValue doc(read_file(file));
    // The record keeps the work id given to Create and its other fields.
    EXPECT_EQ(doc.MemberText("work_id"), "errs");
    EXPECT_EQ(doc.Member("pellor").MemberText("copy_fun"), "unknown");
}

TEST_F(ModuleErrorRecord, ErrorsFromManyThreadsKeepTheRecordWhole) {
    const std::string name = vazodirud::statistic_file()->Create("threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each raise 20 errors, 80 writes to the same record; the last must still
        // parse and begin with the shared module name.
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i)
                smart::module_error("580.00", t).append(i).what();
        });
    }
    for (auto& th : threads)
        th.join();
    const std::string text = recorded_error(dir_ / name);
    EXPECT_EQ(text.rfind("580.00 ", 0), 0u) << text;
    // The record directory must still hold only the one file that Create made.
    EXPECT_EQ(std::vector<std::string>{name}, [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        return names;
    }());
}

} // namespace
