// The files that a job's options name, across processes: the worker opens
// them, so a worker that runs in another directory than the controller
// (attached) must get their names made absolute by the controller. The real
// tool and the real worker, each started in a directory of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "host_test_support.h"

using namespace host_test;

namespace {

constexpr std::uint32_t kJobMs = 120000;
// The statistics are renamed into place when the worker closes its
// encoder, which may come after the tool has ended.
constexpr std::uint32_t kFileMs = 20000;

struct file_case {
    const char* options;
    // Files that the job makes, each with a text that it holds once written
    // (empty for one that is not text).
    std::vector<std::pair<std::string, std::string>> files;
};

const file_case kCases[] = {
    {"--csv log.csv", {{"log.csv", "Command, Date/Time"}}},
    {"--pass 1 --stats=run.log", {{"run.log", "#options:"}, {"run.log.cutree", ""}}},
    // x265's own name for the statistics of a pass.
    {"--pass 1", {{"x265_2pass.log", "#options:"}, {"x265_2pass.log.cutree", ""}}},
};

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

class ControllerFileOptions : public channel_test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(worker_dir_);
        std::filesystem::create_directories(job_dir_);
        write_y4m(job_dir_ + "/clip.y4m", 64, 64, 4);
    }

    // The tool in the job's directory with the options and how to reach a
    // worker; its exit code, with its standard error in err_.
    int run_job(const std::string& options, const std::vector<std::string>& worker) {
        std::vector<std::string> args = {"env", "-C", job_dir_, VELLCORE_CTL_PATH, "--quiet", "--opts",
                                         "--preset ultrafast " + options};
        args.insert(args.end(), worker.begin(), worker.end());
        args.insert(args.end(), {"clip.y4m", "out.hevc"});
        const int code = run_program(args, kJobMs, "", dir_.file("err"));
        err_ = read_file(dir_.file("err"));
        return code;
    }

    // The files of a case appear in the job's directory, beside the job's
    // own files and nothing else; the worker's directory stays empty.
    void expect_files_in_job_directory(const file_case& c) {
        std::set<std::string> expected = {"clip.y4m", "out.hevc"};
        for (const auto& file : c.files)
            expected.insert(file.first);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFileMs);
        while (names_in(job_dir_) != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(names_in(job_dir_), expected);
        for (const auto& [name, text] : c.files) {
            if (!text.empty()) {
                EXPECT_TRUE(wait_for_text(job_dir_ + "/" + name, text, kFileMs)) << name;
            }
        }
        EXPECT_EQ(names_in(worker_dir_), std::set<std::string>{});
    }

    // Empties the job's directory of what a case made.
    void clear_job_files() {
        for (const auto& entry : std::filesystem::directory_iterator(job_dir_))
            if (entry.path().filename() != "clip.y4m")
                std::filesystem::remove(entry.path());
    }

    temp_dir dir_;
    const std::string worker_dir_ = dir_.file("worker");
    const std::string job_dir_ = dir_.file("job");
    std::string err_;
};

TEST_F(ControllerFileOptions, AnAttachedWorkerOpensTheFilesWhereTheControllerStands) {
    worker_session s;
    // env starts the worker by exec, in a directory of its own.
    s.launcher = {"env", "-C", worker_dir_};
    std::string error;
    ASSERT_TRUE(s.start(channel_for("files"), error)) << error;
    for (const file_case& c : kCases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(run_job(c.options, {"--attach", s.channel}), 0) << err_;
        expect_files_in_job_directory(c);
        clear_job_files();
    }
    EXPECT_EQ(s.stop(), 0);
    s.client.close();
}

// A worker the tool starts runs where the tool does: the same files.
TEST_F(ControllerFileOptions, AStartedWorkerOpensTheSameFiles) {
    for (const file_case& c : kCases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(run_job(c.options, {"--worker", VELLCORE_PATH, "--channel", channel_for("files")}), 0) << err_;
        expect_files_in_job_directory(c);
        clear_job_files();
    }
}

} // namespace
