// The pipeline's writer leaving holes: granules of zeros are skipped and
// read back as holes, every other byte lands at its place, and a file
// written into keeps no older byte where the copy has zeros.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "imaging/copy_pipeline.h"
#include "platform/platform.h"

namespace host {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t granule = copy_pipeline::hole_granule;
using extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Where the file holds data, as SEEK_DATA and SEEK_HOLE tell.
extents data_of(const fs::path& path) {
    extents found;
    const int fd = ::open(path.c_str(), O_RDONLY);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        found.emplace_back(data, hole);
        at = hole;
    }
    ::close(fd);
    return found;
}

std::vector<std::uint8_t> contents(const fs::path& path) {
    std::vector<std::uint8_t> bytes(fs::file_size(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f && !bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    if (f) std::fclose(f);
    return bytes;
}

// A layout of granules: 'D' data throughout, '0' zeros, 'e' zeros but its
// last byte, 's' zeros but its first.
std::vector<std::uint8_t> made_of(const std::string& layout) {
    std::vector<std::uint8_t> bytes(layout.size() * granule, 0);
    for (std::size_t g = 0; g < layout.size(); ++g) {
        std::uint8_t* at = bytes.data() + g * granule;
        if (layout[g] == 'D') std::memset(at, 0x5A, granule);
        if (layout[g] == 'e') at[granule - 1] = 1;
        if (layout[g] == 's') at[0] = 1;
    }
    return bytes;
}

// The data extents the layout leaves: every granule but the '0' ones.
extents expected_data(const std::string& layout) {
    extents want;
    for (std::size_t g = 0; g < layout.size(); ++g) {
        if (layout[g] == '0') continue;
        if (!want.empty() && want.back().second == g * granule)
            want.back().second += granule;
        else
            want.emplace_back(g * granule, (g + 1) * granule);
    }
    return want;
}

class sparse_writer_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kalo-sparse-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Hands bytes to a pipeline that leaves holes before data_end only
    // where the file has them, in pieces of `piece` bytes, then makes the
    // file as long as the bytes.
    static void copy(std::FILE* file, const std::vector<std::uint8_t>& bytes, std::size_t piece,
                     std::uint64_t data_end) {
        copy_pipeline pipe(file, {hash_kind::sha256}, piece, 3);
        pipe.leave_holes(data_end);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            std::memcpy(pipe.buffer(), bytes.data() + at, n);
            pipe.put(n, at, true, true);
        }
        pipe.drain();
        ASSERT_FALSE(pipe.failed()) << pipe.error();
        ASSERT_TRUE(platform::grow_file(file, pipe.written_end()));
        pipe.finish();
    }

    fs::path dir_;
};

struct sparse_case {
    const char* layout;
    std::size_t piece;  // the bytes of one buffer
};

TEST_F(sparse_writer_test, granules_of_zeros_become_holes_wherever_the_buffers_end) {
    const sparse_case cases[] = {
        {"D0D0", 4 * granule},
        {"0D00D0", 4 * granule},
        {"0000", 4 * granule},     // nothing written: the length alone
        {"DDDD", granule},
        {"0e0s00", granule + granule / 2},  // buffers end inside the granules
        {"s0000e", 3 * granule / 2},
        {"D00000000D", 3 * granule},
        {"0D0D0D0D0D", 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " in pieces of " + std::to_string(c.piece));
        const fs::path path = dir_ / "copy.img";
        fs::remove(path);
        std::FILE* file = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(file, nullptr);
        const std::vector<std::uint8_t> bytes = made_of(c.layout);
        copy(file, bytes, c.piece, 0);
        std::fclose(file);
        EXPECT_EQ(contents(path), bytes);
        EXPECT_EQ(data_of(path), expected_data(c.layout));
    }
}

// A file written into in place: its older bytes are overwritten by the
// copy's zeros, and only where it has a hole are zeros left out.
TEST_F(sparse_writer_test, older_bytes_are_overwritten_and_only_holes_are_left_out) {
    const fs::path path = dir_ / "old.img";
    const std::vector<std::uint8_t> junk(8 * granule, 0xEE);
    std::FILE* file = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), file), junk.size());
    ASSERT_EQ(std::fflush(file), 0);
    if (::fallocate(::fileno(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * granule, 2 * granule) != 0) {
        std::fclose(file);
        GTEST_SKIP() << "this file system punches no holes";
    }
    // Zeros where the file has junk (0, 1, 4, 5), where it has a hole (2, 3);
    // data at 6 and 7.
    const std::vector<std::uint8_t> bytes = made_of("000000DD");
    copy(file, bytes, 3 * granule, junk.size());
    std::fclose(file);
    EXPECT_EQ(contents(path), bytes);
    EXPECT_EQ(data_of(path), (extents{{0, 2 * granule}, {4 * granule, 8 * granule}}));
}

}  // namespace
}  // namespace host
