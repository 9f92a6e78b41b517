// Which names a job may write to: inside the jobs folder only, through no
// "..", no link that leads out, never through a link as the file itself.
#include "ui/jobs_folder.h"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/failure.h"

namespace host::ui {
namespace {

namespace fs = std::filesystem;

class jobs_folder_test : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("kalo-jobs-folder-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        root_ = base_ / "jobs";
        outside_ = base_ / "outside";
        fs::create_directories(root_ / "sub");
        fs::create_directories(root_ / "folder");
        fs::create_directories(outside_);
        std::ofstream(root_ / "existing.img") << "x";
        std::ofstream(outside_ / "victim.img") << "x";
        fs::create_directory_symlink(outside_, root_ / "out-link");
        fs::create_directory_symlink(root_, root_ / "sub" / "up-link");
        fs::create_symlink(outside_ / "victim.img", root_ / "file-link.img");
        fs::create_symlink(outside_ / "none.img", root_ / "dangling.img");
        root_ = fs::canonical(root_);
        outside_ = fs::canonical(outside_);
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_, root_, outside_;
};

struct name_case {
    const char* what;
    std::string name;             // "$R" stands for the folder, "$O" for the one outside
    std::optional<std::string> leads_to;  // below the folder; nothing: refused
    bool exists = false;
    const char* reason = "";      // a part of the refusal's text
};

TEST_F(jobs_folder_test, takes_names_inside_and_refuses_the_ways_out) {
    const name_case cases[] = {
        {"a new file", "new.img", "new.img"},
        {"a new file in a sub-folder", "sub/new.img", "sub/new.img"},
        {"an existing file, said to exist", "existing.img", "existing.img", true},
        {"an absolute path inside", "$R/sub/abs.img", "sub/abs.img"},
        {"a link that stays inside", "sub/up-link/back.img", "back.img"},
        {"..", "../escaped.img", std::nullopt, false, ".."},
        {".. that comes back", "sub/../back.img", std::nullopt, false, ".."},
        {"an absolute path elsewhere", "$O/abs.img", std::nullopt, false, "only files inside"},
        {"a folder link out", "out-link/x.img", std::nullopt, false, "only files inside"},
        {"a file that is a link out", "file-link.img", std::nullopt, false, "symbolic link"},
        {"a dangling link", "dangling.img", std::nullopt, false, "symbolic link"},
        {"a folder", "folder", std::nullopt, false, "not a regular file"},
        {"a missing folder", "missing/x.img", std::nullopt, false, "cannot be used"},
        {"nothing", "", std::nullopt, false, "file name"},
        {"the folder itself", ".", std::nullopt, false, "file name"},
        {"a folder's name", "sub/", std::nullopt, false, "file name"},
    };
    const jobs_folder folder(root_.string());
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = c.name;
        for (auto [mark, path] : {std::pair{"$R", root_}, std::pair{"$O", outside_}})
            if (name.rfind(mark, 0) == 0) name = path.string() + name.substr(2);
        if (c.leads_to) {
            const resolved_path r = folder.resolve(name);
            EXPECT_EQ(r.path, (root_ / *c.leads_to).string());
            EXPECT_EQ(r.exists, c.exists);
            continue;
        }
        try {
            const resolved_path r = folder.resolve(name);
            ADD_FAILURE() << "taken as " << r.path;
        } catch (const failure& f) {
            EXPECT_NE(std::string(f.what()).find(c.reason), std::string::npos) << f.what();
            EXPECT_EQ(f.code(), exit_usage);
        }
    }
    EXPECT_FALSE(fs::exists(outside_ / "abs.img"));
}

TEST_F(jobs_folder_test, the_folder_must_be_one) {
    EXPECT_THROW(jobs_folder((root_ / "existing.img").string()), failure);
    EXPECT_THROW(jobs_folder((root_ / "missing").string()), failure);
    // A link to a folder is the folder it leads to.
    EXPECT_EQ(jobs_folder((root_ / "out-link").string()).root(), outside_);
}

}  // namespace
}  // namespace host::ui
