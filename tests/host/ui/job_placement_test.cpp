// Where a job of kalo ui writes when someone who can write into the jobs
// folder swaps things after its names were checked: a folder renamed and a
// symbolic link to a folder outside put in its place, or the file itself
// replaced by a link. The job runs on as the page started it, and nothing
// it writes lands outside the jobs folder.
#include "ui/job_runner.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "imaging/image_job.h"

namespace host::ui {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t block = 512, blocks = 64;

// A drive whose block n holds the byte n + 1 throughout.
class patterned_drive final : public kalo::rwb {
public:
    void destroy() override {}
    const char* name() override { return "patterned"; }
    std::uint64_t block_size() override { return block_; }
    void set_block_size(std::uint64_t size) override { block_ = size; }
    bool read_blocks(std::uint64_t first, void* destination, std::uint64_t count) override {
        auto* out = static_cast<std::uint8_t*>(destination);
        for (std::uint64_t i = 0; i < count * block_; ++i) out[i] = byte_at((first * block_ + i));
        return true;
    }
    std::uint64_t size() override { return blocks * block; }
    std::uint32_t sector_size() override { return 512; }
    bool drive_layout(void*, std::uint32_t, std::uint64_t*) override { return false; }
    bool drive_layout_ex(void*, std::uint32_t, std::uint64_t*) override { return false; }
    bool read_bytes(std::uint64_t, void*, std::uint64_t) override { return false; }

    static std::uint8_t byte_at(std::uint64_t offset) { return static_cast<std::uint8_t>(offset / block + 1); }

    std::uint64_t block_ = block;
};

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every name below folder, links not followed.
std::vector<std::string> names_below(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder));
    return names;
}

class job_placement_test : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base_ = fs::temp_directory_path() / ("kalo-job-placement-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(base_);
        root_ = base_ / "jobs";
        outside_ = base_ / "outside";
        fs::create_directories(root_ / "sub");
        fs::create_directories(root_ / "maps");
        fs::create_directories(outside_);
        std::ofstream(outside_ / "victim.img") << "victim";
        root_ = fs::canonical(root_);
        entry_.index = 0;
        entry_.drive = &drive_;
        entry_.has_name = true;
        entry_.name = "patterned";
        entry_.size = blocks * block;
        entry_.sector_size = 512;
    }
    void TearDown() override { fs::remove_all(base_); }

    // What an attacker does between the check and the job: folder renamed,
    // a link to the folder outside in its place.
    void swap_for_link(const std::string& folder) {
        fs::rename(root_ / folder, root_ / (folder + "-moved"));
        fs::create_directory_symlink(outside_, root_ / folder);
    }

    // Runs the order as the job's thread does.
    void run(const job_order& o) {
        drive_reader reader(entry_, block, nullptr);
        const byte_range r{0, entry_.size, block};
        const image_request request = request_of(o);
        if (o.map)
            EXPECT_TRUE(rescue_image(reader, entry_, r, request).complete());
        else
            copy_image(reader, r, request);
    }

    std::string drive_bytes() const {
        std::string bytes(blocks * block, '\0');
        for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(patterned_drive::byte_at(i));
        return bytes;
    }

    fs::path base_, root_, outside_;
    patterned_drive drive_;
    drive_entry entry_;
};

struct swap_case {
    const char* what;
    json request;
    std::vector<std::string> swapped;  // the folders swapped for links
    std::string file, map;             // where they must land, below the jobs folder
};

TEST_F(job_placement_test, a_folder_swapped_for_a_link_after_the_check_leads_nowhere_else) {
    const swap_case cases[] = {
        {"an image", {{"drive", 0u}, {"file", "sub/disk.img"}}, {"sub"}, "sub-moved/disk.img", ""},
        {"a rescue beside its map",
         {{"drive", 0u}, {"file", "sub/disk.img"}, {"map", "sub/disk.map"}},
         {"sub"},
         "sub-moved/disk.img",
         "sub-moved/disk.map"},
        {"a rescue, its map elsewhere",
         {{"drive", 0u}, {"file", "sub/disk.img"}, {"map", "maps/disk.map"}},
         {"sub", "maps"},
         "sub-moved/disk.img",
         "maps-moved/disk.map"},
    };
    const jobs_folder folder(root_.string());
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.what);
        const job_order o = order_of(folder, c.request);
        for (const std::string& f : c.swapped) swap_for_link(f);
        EXPECT_NO_THROW(run(o));
        EXPECT_EQ(names_below(outside_), std::vector<std::string>{"victim.img"}) << "written outside the jobs folder";
        EXPECT_EQ(contents(outside_ / "victim.img"), "victim");
        EXPECT_TRUE(contents(root_ / c.file) == drive_bytes()) << c.file << " does not hold the drive's bytes";
        if (!c.map.empty()) {
            EXPECT_NE(contents(root_ / c.map).find("0x00000000  0x00008000  +"), std::string::npos);
        }
        // The next case starts from the folders as they were.
        for (const std::string& f : c.swapped) {
            fs::remove(root_ / f);
            fs::remove_all(root_ / (f + "-moved"));
            fs::create_directory(root_ / f);
        }
    }
}

TEST_F(job_placement_test, a_file_swapped_for_a_link_after_the_check_is_not_written_through) {
    const json requests[] = {
        {{"drive", 0u}, {"file", "sub/disk.img"}, {"overwrite", true}},
        {{"drive", 0u}, {"file", "sub/disk.img"}, {"map", "sub/disk.map"}, {"overwrite", true}},
    };
    const jobs_folder folder(root_.string());
    for (const json& request : requests) {
        SCOPED_TRACE(request.dump());
        std::ofstream(root_ / "sub" / "disk.img") << "old";
        const job_order o = order_of(folder, request);
        fs::remove(root_ / "sub" / "disk.img");
        fs::create_symlink(outside_ / "victim.img", root_ / "sub" / "disk.img");
        EXPECT_THROW(run(o), failure);
        EXPECT_EQ(contents(outside_ / "victim.img"), "victim");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / "sub" / "disk.img")));
        fs::remove(root_ / "sub" / "disk.img");
        fs::remove(root_ / "sub" / "disk.map");
    }
}

}  // namespace
}  // namespace host::ui
