// The copy pipeline: every buffer handed on lands at its file position, the
// hashes see exactly the bytes marked for them in their order, and a file
// that cannot be written is reported instead of taken for written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "imaging/copy_pipeline.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class copy_pipeline_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kalo-pipeline-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Hands `text` to the pipeline in pieces of `piece` bytes, each written
    // at its own position: in order, or the last piece first (as a rescue
    // hands over what it reads backwards), not hashed then.
    static void put_text(copy_pipeline& pipe, const std::string& text, std::size_t piece, bool backwards = false) {
        std::vector<std::size_t> starts;
        for (std::size_t at = 0; at < text.size(); at += piece) starts.push_back(at);
        if (backwards) std::reverse(starts.begin(), starts.end());
        for (std::size_t at : starts) {
            const std::size_t n = std::min(piece, text.size() - at);
            std::memcpy(pipe.buffer(), text.data() + at, n);
            pipe.put(n, at, true, !backwards);
        }
    }

    fs::path dir_;
};

struct known_digest {
    hash_kind kind;
    const char* abc;  // the digest of "abc"
};
const known_digest known_digests[] = {
    {hash_kind::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {hash_kind::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {hash_kind::md5, "900150983cd24fb0d6963f7d28e17f72"},
};

TEST_F(copy_pipeline_test, hashes_the_bytes_in_their_order_in_the_order_asked_for) {
    const std::vector<hash_kind> kinds{hash_kind::md5, hash_kind::sha256, hash_kind::sha1};
    copy_pipeline pipe(nullptr, kinds, 4096, 2);
    // One byte a buffer: order and boundaries both count.
    for (char c : std::string("abc")) {
        *pipe.buffer() = static_cast<std::uint8_t>(c);
        pipe.put(1, 0, false, true);
    }
    pipe.finish();
    const auto digests = pipe.digests();
    ASSERT_EQ(digests.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(digests[i].first, kinds[i]);
        for (const auto& k : known_digests)
            if (k.kind == kinds[i]) {
                EXPECT_EQ(digests[i].second, k.abc) << hash_key(k.kind);
            }
    }
}

TEST_F(copy_pipeline_test, every_buffer_lands_at_its_place_with_more_pieces_than_buffers) {
    std::string text(1 << 20, '\0');
    std::mt19937 random(3);
    for (auto& c : text) c = static_cast<char>(random());
    for (bool backwards : {false, true}) {
        const fs::path path = dir_ / (backwards ? "backwards.img" : "forwards.img");
        std::FILE* file = std::fopen(path.string().c_str(), "w+b");
        ASSERT_NE(file, nullptr);
        {
            copy_pipeline pipe(file, {hash_kind::sha256}, 4096, 3);
            // Pieces of a size that is no divisor of the buffer's, and fewer
            // buffers than pieces: each waits for a free one.
            put_text(pipe, text, 3000, backwards);
            pipe.finish();
            EXPECT_FALSE(pipe.failed()) << pipe.error();
        }
        std::fclose(file);
        EXPECT_EQ(contents(path), text) << (backwards ? "backwards" : "forwards");
    }
}

TEST_F(copy_pipeline_test, bytes_not_marked_for_hashing_are_written_but_not_hashed) {
    const fs::path path = dir_ / "copy.img";
    std::FILE* file = std::fopen(path.string().c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    copy_pipeline pipe(file, {hash_kind::sha256}, 16, 2);
    std::memcpy(pipe.buffer(), "abc", 3);
    pipe.put(3, 0, true, true);
    std::memcpy(pipe.buffer(), "XYZ", 3);
    pipe.put(3, 3, true, false);
    // Hashed, not written: the bytes of a file hashed back.
    std::memcpy(pipe.buffer(), "123", 3);
    pipe.put(3, 0, false, false);
    pipe.finish();
    std::fclose(file);
    EXPECT_EQ(contents(path), "abcXYZ");
    EXPECT_EQ(pipe.digests().at(0).second, known_digests[0].abc);
}

TEST_F(copy_pipeline_test, a_file_that_cannot_be_written_is_reported) {
    const fs::path path = dir_ / "read-only.img";
    std::ofstream(path) << "old";
    // Open for reading only: every write fails.
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    ASSERT_NE(file, nullptr);
    {
        copy_pipeline pipe(file, {}, 1 << 16, 2);
        put_text(pipe, std::string(1 << 18, 'x'), 1 << 16);
        pipe.drain();
        EXPECT_TRUE(pipe.failed());
        EXPECT_FALSE(pipe.error().empty());
        pipe.finish();
    }
    std::fclose(file);
    EXPECT_EQ(contents(path), "old");
}

}  // namespace
}  // namespace host
