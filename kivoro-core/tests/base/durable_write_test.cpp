#include "kivoro/core/base/durable_write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivoro::core {
namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DurableWrite : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("kivoro-durable-" + std::to_string(reinterpret_cast<uintptr_t>(this)) +
                                                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(DurableWrite, CreatesFoldersAndReplacesWithoutLeavingTheSibling) {
    fs::path target = dir / "a" / "b" / "settings.json";
    EXPECT_EQ(write_file_durably(target, std::string_view("first"), ".json.tmp"), "");
    EXPECT_EQ(read(target), "first");
    EXPECT_EQ(write_file_durably(target, std::string_view("second, longer"), ".json.tmp"), "");
    EXPECT_EQ(read(target), "second, longer");
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "settings.json.json.tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DurableWrite, BinaryAndEmptyContents) {
    const std::byte bytes[] = {std::byte{0}, std::byte{0xFF}, std::byte{'\n'}, std::byte{0}};
    EXPECT_EQ(write_file_durably(dir / "x.bin", std::span<const std::byte>(bytes)), "");
    EXPECT_EQ(read(dir / "x.bin"), std::string("\0\xFF\n\0", 4));
    EXPECT_EQ(write_file_durably(dir / "x.bin", std::string_view()), "");
    EXPECT_EQ(fs::file_size(dir / "x.bin"), 0u);
}

TEST_F(DurableWrite, FailureNamesTheFileAndKeepsTheOldOne) {
    std::ofstream(dir / "blocker") << "a file, not a folder";
    std::string err = write_file_durably(dir / "blocker" / "out.txt", std::string_view("x"));
    EXPECT_NE(err.find("out.txt"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '.');

    // A target that is a non-empty folder cannot be replaced; the folder survives and no sibling is left.
    fs::create_directories(dir / "taken" / "inside");
    err = write_file_durably(dir / "taken", std::string_view("x"));
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
    EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
}

TEST_F(DurableWrite, RenameAndFlush) {
    std::ofstream(dir / "from.part") << "payload";
    EXPECT_EQ(flush_file(dir / "from.part"), "");
    EXPECT_EQ(rename_durably(dir / "from.part", dir / "to.kskp"), "");
    EXPECT_EQ(read(dir / "to.kskp"), "payload");
    EXPECT_FALSE(fs::exists(dir / "from.part"));
    std::string err = rename_durably(dir / "from.part", dir / "to.kskp");
    EXPECT_NE(err.find("from.part"), std::string::npos) << err;
    EXPECT_EQ(read(dir / "to.kskp"), "payload");
    EXPECT_FALSE(flush_file(dir / "missing").empty());
    EXPECT_EQ(flush_folder(dir), "");
}

}  // namespace
}  // namespace kivoro::core
