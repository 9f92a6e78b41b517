// A job's drive beside the server's reads: each call reaches the plug-in's
// drive with the job's block size, whatever the server set in between, and
// the figures the page shows count what was read.
#include "ui/shared_drive.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace host::ui {
namespace {

// A drive of 64 blocks of whatever size it is set to, failing block 7.
class recording_drive final : public kalo::rwb {
public:
    void destroy() override {}
    const char* name() override { return "recorded"; }
    std::uint64_t block_size() override { return block_; }
    void set_block_size(std::uint64_t size) override { block_ = size; }
    bool read_blocks(std::uint64_t first, void* destination, std::uint64_t count) override {
        sizes_seen.push_back(block_);
        std::memset(destination, static_cast<int>(first), static_cast<std::size_t>(count * block_));
        return !(first <= 7 && 7 < first + count);
    }
    std::uint64_t size() override { return 64 * block_; }
    std::uint32_t sector_size() override { return 512; }
    bool drive_layout(void*, std::uint32_t, std::uint64_t*) override { return false; }
    bool drive_layout_ex(void*, std::uint32_t, std::uint64_t*) override { return false; }
    bool read_bytes(std::uint64_t, void*, std::uint64_t) override { return false; }

    std::uint64_t block_ = 512;
    std::vector<std::uint64_t> sizes_seen;
};

TEST(shared_drive, reads_with_its_own_block_size_and_counts_them) {
    recording_drive plugin;
    std::vector<std::uint8_t> buffer(8 * 4096);
    std::unique_ptr<shared_drive> job;
    {
        std::lock_guard hold(plugin_lock());
        job = std::make_unique<shared_drive>(&plugin);
    }
    job->set_block_size(4096);
    EXPECT_EQ(plugin.block_, 512u) << "the plug-in's drive keeps its size until the job reads";
    struct step {
        std::uint64_t server_size;  // what the server's read set before
        std::uint64_t first, count;
        bool good;
    };
    const step steps[] = {{512, 0, 2, true}, {2048, 2, 8, false}, {512, 10, 1, true}};
    std::uint64_t read = 0;
    for (const step& s : steps) {
        plugin.set_block_size(s.server_size);
        EXPECT_EQ(job->read_blocks(s.first, buffer.data(), s.count), s.good);
        EXPECT_EQ(plugin.sizes_seen.back(), 4096u);
        EXPECT_EQ(buffer[0], static_cast<std::uint8_t>(s.first));
        read += s.count * 4096;
        EXPECT_EQ(job->position(), s.first * 4096);
    }
    EXPECT_EQ(job->bytes_read(), read);
    EXPECT_EQ(job->failed_reads(), 1u);
    EXPECT_EQ(job->block_size(), 4096u);
}

}  // namespace
}  // namespace host::ui
