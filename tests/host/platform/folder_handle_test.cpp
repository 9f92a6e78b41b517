// A folder held open: the folders below it are reached through no link and
// no "..", and a name in it that is a link, a FIFO or a folder is never
// opened for writing, removed through, or taken for a file.
#include "platform/folder_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace host::platform {
namespace {

namespace fs = std::filesystem;

class folder_handle_test : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base_ = fs::temp_directory_path() / ("kalo-folder-handle-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(base_);
        fs::create_directories(base_ / "root" / "a" / "b");
        fs::create_directories(base_ / "outside");
        std::ofstream(base_ / "outside" / "victim") << "victim";
        std::ofstream(base_ / "root" / "file") << "file";
        fs::create_directory_symlink(base_ / "outside", base_ / "root" / "out");
        fs::create_directory_symlink(base_ / "root" / "a" / "b", base_ / "root" / "a" / "inner");
        fs::create_directory_symlink("a", base_ / "root" / "near");
        fs::create_symlink(base_ / "outside" / "victim", base_ / "root" / "link");
        fs::create_symlink(base_ / "outside" / "none", base_ / "root" / "dangling");
        ASSERT_EQ(mkfifo((base_ / "root" / "fifo").c_str(), 0600), 0);
        root_ = folder_handle::open((base_ / "root").string());
        ASSERT_TRUE(root_);
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    std::shared_ptr<folder_handle> root_;
};

TEST_F(folder_handle_test, reaches_folders_below_through_no_link) {
    struct below_case {
        const char* relative;
        bool reached;
    };
    const below_case cases[] = {
        {"", true},       {".", true},       {"a", true},          {"a/b", true},
        {"a/./b", true},  {"out", false},    {"a/inner", false},   {"a/b/..", false},
        {"..", false},    {"file", false},   {"missing", false},   {"out/.", false},
        {"near/b", false}, {"out/x", false},
    };
    for (const below_case& c : cases) {
        SCOPED_TRACE(c.relative);
        errno = 0;
        const auto held = root_->open_below(c.relative);
        EXPECT_EQ(held != nullptr, c.reached) << std::strerror(errno);
        // What is made there lands in the folder the names lead to.
        if (held) {
            std::FILE* f = held->create_new("made");
            ASSERT_TRUE(f);
            std::fclose(f);
            EXPECT_TRUE(held->remove("made"));
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "outside"), fs::directory_iterator()), 1);
}

TEST_F(folder_handle_test, names_that_are_no_file_are_not_written_through) {
    struct name_case {
        const char* name;
        entry_kind kind;
    };
    const name_case cases[] = {{"file", entry_kind::regular},  {"link", entry_kind::link},
                               {"dangling", entry_kind::link}, {"fifo", entry_kind::other},
                               {"a", entry_kind::other},       {"missing", entry_kind::none}};
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(root_->kind(c.name), c.kind);
        std::FILE* read = root_->open_read(c.name);
        EXPECT_EQ(read != nullptr, c.kind == entry_kind::regular);
        if (read) std::fclose(read);
        bool created = true;
        std::FILE* in_place = root_->open_in_place(c.name, created);
        EXPECT_EQ(in_place != nullptr, c.kind == entry_kind::regular || c.kind == entry_kind::none);
        EXPECT_EQ(created, c.kind == entry_kind::none);
        if (in_place) std::fclose(in_place);
        std::FILE* made = root_->create_new(c.name);
        EXPECT_EQ(made, nullptr) << "made anew over what is there";
        if (made) std::fclose(made);
    }
    EXPECT_FALSE(fs::exists(base_ / "outside" / "none"));
    std::ifstream victim(base_ / "outside" / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
}

TEST_F(folder_handle_test, renames_in_the_folder_held_after_its_path_is_swapped) {
    const auto held = root_->open_below("a/b");
    ASSERT_TRUE(held);
    fs::rename(base_ / "root" / "a", base_ / "root" / "a-moved");
    fs::create_directory_symlink(base_ / "outside", base_ / "root" / "a");
    std::FILE* f = held->create_new("part");
    ASSERT_TRUE(f);
    std::fclose(f);
    EXPECT_TRUE(held->publish("part", "done", false).ok);
    EXPECT_TRUE(held->publish("done", "file-like", true).ok);
    const platform::publish_result taken = held->publish("file-like", "file-like", false);
    EXPECT_FALSE(taken.ok);
    EXPECT_TRUE(taken.exists);
    EXPECT_EQ(held->names(), std::vector<std::string>{"file-like"});
    EXPECT_TRUE(fs::exists(base_ / "root" / "a-moved" / "b" / "file-like"));
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "outside"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace host::platform
