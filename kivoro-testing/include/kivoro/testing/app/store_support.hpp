// Shared helpers of the stored-records tests: a private temporary roaming
// folder per test, captured warnings, and file helpers.
// The test's own thread. std::filesystem throws on a fault; a file that
// cannot be read reads as "".
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kivoro/app/store/logging.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app::testing {

namespace fs = std::filesystem;

// The scratch files' whole-file read and write, under the names the store tests use.
inline constexpr auto& read_file = kivoro::testing::read_text;
inline constexpr auto& write_file = kivoro::testing::write_text;

inline std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Captures what the named loggers log while the fixture lives.
class LogCapture {
public:
    explicit LogCapture(std::vector<std::string_view> targets)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        sink_->set_pattern("%l|%v");
        for (auto t : targets) {
            auto logger = log_for(t);
            logger->set_level(spdlog::level::debug);
            logger->sinks().push_back(sink_);
            loggers_.push_back(logger);
        }
    }
    ~LogCapture() {
        for (auto& l : loggers_) {
            auto& sinks = l->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        }
    }
    // "level|message" lines, oldest first.
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.starts_with("warning|")) out.push_back(l.substr(8, l.find_last_not_of("\r\n") - 7));
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

// A fresh roaming folder for each test; the stores' files lie in its
// "CalvorinKivoro" subfolder.
class StoreTest : public ::testing::Test {
protected:
    fs::path roaming;
    fs::path app;
    void SetUp() override {
        roaming = fs::temp_directory_path() / ("kivoro-store-" + std::to_string(std::random_device{}()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(roaming);
        fs::create_directories(roaming);
        app = roaming / "CalvorinKivoro";
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(app, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(roaming, ec);
    }
};

}  // namespace kivoro::app::testing
