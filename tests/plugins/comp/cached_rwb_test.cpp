// The read cache of cached_rwb, driven through a drive whose reads are
// recorded and can be made to fail or throw.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "cached_rwb.h"

// The cache's storage comes from the aligned operator new; it can be made
// to fail once, as when memory runs out while the cache grows.
namespace {
bool fail_next_aligned_allocation = false;
}  // namespace

void* operator new(std::size_t size, std::align_val_t alignment) {
    if (fail_next_aligned_allocation) {
        fail_next_aligned_allocation = false;
        throw std::bad_alloc();
    }
    const auto a = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

constexpr std::uint64_t M = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t MiB = 0x100000;

struct read_call {
    std::uint64_t offset;
    std::uint64_t length;
    const void* buffer;
};

// A drive over bytes in memory. Its contents are a pattern derived from the
// byte offset, so misplaced bytes show.
class fake_drive final : public comp::cached_rwb {
public:
    enum class outcome { deliver, fail, raise, run_out_of_memory };

    explicit fake_drive(std::uint64_t size) : cached_rwb(nullptr), size_(size) {}

    static std::uint8_t byte_at(std::uint64_t offset) {
        return static_cast<std::uint8_t>((offset * 7 + (offset >> 9) * 13 + 1) & 0xFF);
    }

    void destroy() override { delete this; }
    const char* name() override { return ""; }
    std::uint64_t size() override {
        ++size_calls;
        return size_;
    }
    bool read_bytes(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        reads.push_back({offset, length, buffer});
        outcome what = outcomes.empty() ? outcome::deliver : outcomes.front();
        if (!outcomes.empty()) outcomes.erase(outcomes.begin());
        if (what == outcome::raise) throw std::runtime_error("device gone");
        if (what == outcome::run_out_of_memory) throw std::bad_alloc();
        if (what == outcome::fail) return false;
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::uint64_t i = 0; i < length; ++i) out[i] = byte_at(offset + i);
        return true;
    }

    std::uint64_t size_;
    int size_calls = 0;
    std::vector<read_call> reads;
    std::vector<outcome> outcomes;  // of the next reads, in order

private:
    ~fake_drive() = default;
};

struct drive_deleter {
    void operator()(fake_drive* d) const { d->destroy(); }
};

class cached_rwb_test : public ::testing::Test {
protected:
    void make(std::uint64_t size) { drive.reset(new fake_drive(size)); }

    // Reads blocks into a buffer prefilled with 0xEE and checks the outcome.
    std::vector<std::uint8_t> read(std::uint64_t first, std::uint64_t count, bool expected = true) {
        std::vector<std::uint8_t> out(count * drive->block_size() + 16, 0xEE);
        EXPECT_EQ(drive->read_blocks(first, out.data(), count), expected) << "first " << first << " count " << count;
        return out;
    }

    // True when out holds the device bytes from byte offset on, length of
    // them, followed by untouched filler.
    static ::testing::AssertionResult holds(const std::vector<std::uint8_t>& out, std::uint64_t offset,
                                            std::uint64_t length) {
        for (std::uint64_t i = 0; i < length; ++i) {
            if (out[i] != fake_drive::byte_at(offset + i))
                return ::testing::AssertionFailure() << "byte " << i << " differs";
        }
        for (std::uint64_t i = length; i < out.size(); ++i) {
            if (out[i] != 0xEE) return ::testing::AssertionFailure() << "byte " << i << " beyond the request written";
        }
        return ::testing::AssertionSuccess();
    }

    // Whether a read of these blocks now reaches the device.
    bool goes_to_device(std::uint64_t first, std::uint64_t count) {
        std::size_t before = drive->reads.size();
        auto out = read(first, count);
        EXPECT_TRUE(holds(out, first * drive->block_size(), count * drive->block_size()));
        return drive->reads.size() != before;
    }

    std::unique_ptr<fake_drive, drive_deleter> drive;
};

TEST_F(cached_rwb_test, starts_with_block_size_512_and_answers_defaults) {
    make(1 << 20);
    EXPECT_EQ(drive->block_size(), 512u);
    EXPECT_EQ(drive->cached_rwb::sector_size(), 512u);
    std::uint64_t count = 77;
    std::uint8_t buffer[64] = {};
    EXPECT_FALSE(drive->cached_rwb::drive_layout(buffer, sizeof buffer, &count));
    EXPECT_FALSE(drive->cached_rwb::drive_layout_ex(buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 77u);
}

// Every refused request leaves the destination and the cache alone and
// never reaches the device.
TEST_F(cached_rwb_test, refuses_overflow_and_requests_beyond_the_end) {
    struct row {
        const char* what;
        std::uint64_t block, first, count, size;
    } rows[] = {
        {"first times block size overflows", 512, M / 512 + 1, 0, M},
        {"first plus count overflows", 1, 2, M - 1, M},
        {"first plus count overflows, block size 512", 512, 1, M, M},
        {"end offset overflows", 512, 0, M / 512 + 1, M},
        {"end offset overflows by one block", 4096, M / 4096, 1, M},
        {"one block beyond the size", 512, 7, 2, 8 * 512},
        {"one byte beyond the size", 512, 0, 8, 8 * 512 - 1},
        {"a drive of size 0", 512, 0, 1, 0},
        {"first plus count one past M / B", 512, M / 512, 1, M},
        {"first plus count one past M / B, count 0", 512, M / 512 + 1, 0, M},
        {"first one past M - count, block size 1", 1, M - 4, 5, M},
        {"end one past M, block size 1", 1, M, 1, M},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        make(r.size);
        drive->set_block_size(r.block);
        // Prime the cache with the first block, when the drive has one.
        bool primed = r.size >= r.block && drive->read_blocks(0, std::vector<std::uint8_t>(r.block).data(), 1);
        drive->reads.clear();
        drive->size_calls = 0;
        std::uint8_t out[32];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_FALSE(drive->read_blocks(r.first, out, r.count));
        EXPECT_TRUE(drive->reads.empty());
        EXPECT_LE(drive->size_calls, 1);
        for (std::uint8_t b : out) ASSERT_EQ(b, 0xEE);
        if (primed) {
            EXPECT_FALSE(goes_to_device(0, 1)) << "the cache changed";
        }
    }
}

// The largest first block and end that the overflow checks let through are
// read, each as one request of exactly its bytes.
TEST_F(cached_rwb_test, accepts_requests_at_the_largest_values_the_checks_allow) {
    struct row {
        const char* what;
        std::uint64_t block, first, count;
        std::uint64_t offset, length;  // of the one device read
    } rows[] = {
        {"first at M / B, count 0", 512, M / 512, 0, M / 512 * 512, 0},
        {"first plus count at M / B", 512, M / 512 - 1, 1, (M / 512 - 1) * 512, 512},
        {"first plus count at M / B, block size 4096", 4096, M / 4096 - 2, 2, (M / 4096 - 2) * 4096, 8192},
        {"end at M, block size 1", 1, M - 5, 5, M - 5, 5},
        {"first at M, count 0, block size 1", 1, M, 0, M, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        make(M);
        drive->set_block_size(r.block);
        std::vector<std::uint8_t> out(r.length + 16, 0xEE);
        EXPECT_TRUE(drive->read_blocks(r.first, out.data(), r.count));
        ASSERT_EQ(drive->reads.size(), 1u);
        EXPECT_EQ(drive->reads[0].offset, r.offset);
        EXPECT_EQ(drive->reads[0].length, r.length);
        EXPECT_TRUE(holds(out, r.offset, r.length));
    }
}

// A rest above 1 MiB reaches the drive with its whole 64-bit length, also
// between 2 GiB and 4 GiB and beyond 4 GiB, straight into the destination
// after what the cache served. The drive refuses, so nothing is written.
TEST_F(cached_rwb_test, a_large_rest_reaches_the_drive_with_its_whole_length) {
    constexpr std::uint64_t GiB = 0x40000000;
    const std::uint64_t lengths[] = {2 * GiB, 3 * GiB, 4 * GiB - 512, 4 * GiB, 4 * GiB + 512, 9 * GiB};
    for (std::uint64_t length : lengths) {
        SCOPED_TRACE(length);
        make(16 * GiB);
        std::vector<std::uint8_t> out(4096, 0xEE);
        drive->outcomes = {fake_drive::outcome::fail};
        EXPECT_FALSE(drive->read_blocks(2, out.data(), length / 512));
        ASSERT_EQ(drive->reads.size(), 1u);
        EXPECT_EQ(drive->reads[0].offset, 1024u);
        EXPECT_EQ(drive->reads[0].length, length);
        EXPECT_EQ(drive->reads[0].buffer, out.data());

        // After a partial hit the rest starts at the cache end.
        read(0, 4);
        drive->outcomes = {fake_drive::outcome::fail};
        EXPECT_FALSE(drive->read_blocks(2, out.data(), length / 512));
        ASSERT_EQ(drive->reads.size(), 3u);
        EXPECT_EQ(drive->reads[2].offset, 2048u);
        EXPECT_EQ(drive->reads[2].length, length - 1024);
        EXPECT_EQ(drive->reads[2].buffer, out.data() + 1024);
    }
}

TEST_F(cached_rwb_test, a_request_ending_at_the_size_is_read) {
    make(8 * 512);
    auto out = read(6, 2);
    EXPECT_TRUE(holds(out, 6 * 512, 1024));
    EXPECT_EQ(drive->size_calls, 1);
}

TEST_F(cached_rwb_test, serves_requests_inside_the_cached_range_from_memory) {
    make(64 * MiB);
    auto out = read(10, 4);
    EXPECT_TRUE(holds(out, 10 * 512, 4 * 512));
    ASSERT_EQ(drive->reads.size(), 1u);
    EXPECT_EQ(drive->reads[0].offset, 10u * 512);
    EXPECT_EQ(drive->reads[0].length, 4u * 512);
    EXPECT_NE(drive->reads[0].buffer, out.data()) << "a small request is read into the cache";

    // Whole and in parts, from any block inside the range.
    EXPECT_FALSE(goes_to_device(10, 4));
    EXPECT_FALSE(goes_to_device(11, 2));
    EXPECT_FALSE(goes_to_device(13, 1));
    EXPECT_EQ(drive->reads.size(), 1u);
}

TEST_F(cached_rwb_test, a_request_starting_before_the_cache_is_read_whole_and_replaces_it) {
    make(64 * MiB);
    read(10, 4);
    auto out = read(9, 4);
    EXPECT_TRUE(holds(out, 9 * 512, 4 * 512));
    ASSERT_EQ(drive->reads.size(), 2u);
    EXPECT_EQ(drive->reads[1].offset, 9u * 512);
    EXPECT_EQ(drive->reads[1].length, 4u * 512);
    EXPECT_FALSE(goes_to_device(9, 1));
    EXPECT_TRUE(goes_to_device(13, 1)) << "the old range is no longer held";
}

TEST_F(cached_rwb_test, a_request_starting_at_the_cache_end_goes_to_the_device) {
    make(64 * MiB);
    read(10, 4);
    EXPECT_TRUE(goes_to_device(14, 1));
    EXPECT_EQ(drive->reads.back().offset, 14u * 512);
}

TEST_F(cached_rwb_test, partial_hit_takes_the_first_part_from_the_cache_and_caches_only_the_rest) {
    make(64 * MiB);
    read(10, 4);
    auto out = read(12, 4);
    EXPECT_TRUE(holds(out, 12 * 512, 4 * 512));
    ASSERT_EQ(drive->reads.size(), 2u);
    EXPECT_EQ(drive->reads[1].offset, 14u * 512);
    EXPECT_EQ(drive->reads[1].length, 2u * 512);
    EXPECT_NE(drive->reads[1].buffer, out.data() + 1024);
    EXPECT_FALSE(goes_to_device(14, 2));
    EXPECT_TRUE(goes_to_device(12, 1)) << "the part served from the cache is no longer held";
}

TEST_F(cached_rwb_test, partial_hit_with_a_large_rest_reads_it_directly_and_keeps_the_cache) {
    make(64 * MiB);
    read(10, 4);
    const std::uint64_t count = 2 + 2049;  // two blocks cached, a rest of 1 MiB + 512
    auto out = read(12, count);
    EXPECT_TRUE(holds(out, 12 * 512, count * 512));
    ASSERT_EQ(drive->reads.size(), 2u);
    EXPECT_EQ(drive->reads[1].offset, 14u * 512);
    EXPECT_EQ(drive->reads[1].length, 2049u * 512);
    EXPECT_EQ(drive->reads[1].buffer, out.data() + 1024);
    EXPECT_FALSE(goes_to_device(10, 4));
}

TEST_F(cached_rwb_test, one_mebibyte_is_cached_and_one_byte_more_is_read_directly) {
    make(64 * MiB);
    drive->set_block_size(1);
    read(100, MiB);
    ASSERT_EQ(drive->reads.size(), 1u);
    EXPECT_EQ(drive->reads[0].length, MiB);
    EXPECT_FALSE(goes_to_device(100, MiB));

    auto out = read(5000000, MiB + 1);
    EXPECT_TRUE(holds(out, 5000000, MiB + 1));
    ASSERT_EQ(drive->reads.size(), 2u);
    EXPECT_EQ(drive->reads[1].length, MiB + 1);
    EXPECT_EQ(drive->reads[1].buffer, out.data()) << "a large request is read straight into the destination";
    EXPECT_FALSE(goes_to_device(100, MiB)) << "the large request left the cache alone";
}

TEST_F(cached_rwb_test, failed_fill_returns_false_and_leaves_the_cache_empty) {
    make(64 * MiB);
    read(10, 4);
    drive->outcomes = {fake_drive::outcome::fail};
    auto out = read(12, 4, false);
    // Only the part served from the cache was delivered.
    for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(out[i], fake_drive::byte_at(12 * 512 + i));
    for (std::uint64_t i = 1024; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
    EXPECT_TRUE(goes_to_device(10, 1)) << "the old range was dropped";

    // The failed range is read afresh later, not served from stale bytes.
    drive->outcomes = {fake_drive::outcome::fail};
    read(20, 2, false);
    EXPECT_TRUE(goes_to_device(20, 2));
}

TEST_F(cached_rwb_test, exception_during_fill_falls_back_to_one_direct_read) {
    // A runtime error of the drive and an allocation failure alike; the
    // range cached before the abandoned fill is gone with it.
    for (auto raised : {fake_drive::outcome::raise, fake_drive::outcome::run_out_of_memory}) {
        SCOPED_TRACE(static_cast<int>(raised));
        make(64 * MiB);
        read(10, 4);
        drive->outcomes = {raised};
        auto out = read(30, 4);
        EXPECT_TRUE(holds(out, 30 * 512, 4 * 512));
        ASSERT_EQ(drive->reads.size(), 3u);
        EXPECT_NE(drive->reads[1].buffer, out.data());
        EXPECT_EQ(drive->reads[2].offset, 30u * 512);
        EXPECT_EQ(drive->reads[2].length, 4u * 512);
        EXPECT_EQ(drive->reads[2].buffer, out.data());
        EXPECT_TRUE(goes_to_device(10, 1)) << "the cache stays empty after an abandoned fill";
        EXPECT_TRUE(goes_to_device(30, 1));
    }
}

// A fill abandoned after a partial hit: the direct read takes over the rest
// only, at the cache end and right after the bytes the cache served, so
// every byte lands where it belongs.
TEST_F(cached_rwb_test, exception_during_fill_after_a_partial_hit_reads_only_the_rest_directly) {
    for (auto raised : {fake_drive::outcome::raise, fake_drive::outcome::run_out_of_memory}) {
        SCOPED_TRACE(static_cast<int>(raised));
        make(64 * MiB);
        read(10, 4);
        drive->outcomes = {raised};
        auto out = read(12, 6);
        EXPECT_TRUE(holds(out, 12 * 512, 6 * 512));
        ASSERT_EQ(drive->reads.size(), 3u);
        EXPECT_EQ(drive->reads[1].offset, 14u * 512);
        EXPECT_EQ(drive->reads[2].offset, 14u * 512);
        EXPECT_EQ(drive->reads[2].length, 4u * 512);
        EXPECT_EQ(drive->reads[2].buffer, out.data() + 1024);
        EXPECT_TRUE(goes_to_device(10, 1)) << "the cache is empty after the abandoned fill";
    }
}

// The same when the cache cannot grow for the rest: no fill is attempted,
// and the rest is read once, straight to its place in the destination.
TEST_F(cached_rwb_test, a_cache_that_cannot_grow_after_a_partial_hit_reads_the_rest_directly) {
    make(64 * MiB);
    read(10, 4);
    fail_next_aligned_allocation = true;
    auto out = read(12, 18);  // a rest of 16 blocks, more than the storage holds
    EXPECT_FALSE(fail_next_aligned_allocation) << "the cache did not grow";
    fail_next_aligned_allocation = false;
    EXPECT_TRUE(holds(out, 12 * 512, 18 * 512));
    ASSERT_EQ(drive->reads.size(), 2u);
    EXPECT_EQ(drive->reads[1].offset, 14u * 512);
    EXPECT_EQ(drive->reads[1].length, 16u * 512);
    EXPECT_EQ(drive->reads[1].buffer, out.data() + 1024);
    EXPECT_TRUE(goes_to_device(10, 1)) << "the cache is empty after the abandoned fill";
}

TEST_F(cached_rwb_test, fallback_result_is_the_direct_reads_and_its_exception_passes_on) {
    make(64 * MiB);
    drive->outcomes = {fake_drive::outcome::raise, fake_drive::outcome::fail};
    read(10, 4, false);
    EXPECT_EQ(drive->reads.size(), 2u);

    drive->outcomes = {fake_drive::outcome::raise, fake_drive::outcome::raise};
    std::vector<std::uint8_t> out(2048);
    EXPECT_THROW(drive->read_blocks(10, out.data(), 4), std::runtime_error);
    EXPECT_EQ(drive->reads.size(), 4u);

    drive->outcomes = {fake_drive::outcome::raise};
    std::vector<std::uint8_t> big(2 * MiB);
    EXPECT_THROW(drive->read_blocks(0, big.data(), 2 * MiB / 512), std::runtime_error)
        << "a large direct read passes its exception on";
    EXPECT_EQ(drive->reads.size(), 5u);
}

TEST_F(cached_rwb_test, block_size_change_keeps_byte_offsets) {
    make(64 * MiB);
    read(2, 4);  // bytes 1024 .. 3071
    drive->set_block_size(1024);
    EXPECT_EQ(drive->block_size(), 1024u);
    EXPECT_FALSE(goes_to_device(1, 2));
    drive->set_block_size(2048);
    EXPECT_TRUE(goes_to_device(1, 1)) << "byte 2048 is inside, 4095 is not: a partial hit";
    EXPECT_EQ(drive->reads.back().offset, 3072u);
    EXPECT_EQ(drive->reads.back().length, 1024u);
}

TEST_F(cached_rwb_test, block_size_zero_is_refused) {
    make(64 * MiB);
    drive->set_block_size(0);
    EXPECT_EQ(drive->block_size(), 0u);
    std::uint8_t out[16];
    EXPECT_FALSE(drive->read_blocks(0, out, 1));
    EXPECT_FALSE(drive->read_blocks(5, out, 0));
    EXPECT_TRUE(drive->reads.empty());
}

TEST_F(cached_rwb_test, count_zero) {
    make(64 * MiB);
    read(10, 4);
    // Inside the cached range: nothing to do.
    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_TRUE(drive->read_blocks(12, out, 0));
    EXPECT_EQ(drive->reads.size(), 1u);
    EXPECT_FALSE(goes_to_device(10, 4));

    // Outside it: an empty fill that drops the cache.
    EXPECT_TRUE(drive->read_blocks(100, out, 0));
    ASSERT_EQ(drive->reads.size(), 2u);
    EXPECT_EQ(drive->reads[1].offset, 100u * 512);
    EXPECT_EQ(drive->reads[1].length, 0u);
    EXPECT_TRUE(goes_to_device(10, 1));
    for (std::uint8_t b : out) EXPECT_EQ(b, 0xEE);

    drive->outcomes = {fake_drive::outcome::fail};
    EXPECT_FALSE(drive->read_blocks(200, out, 0));
}

// The cache's first byte is inside its range and its end is not: a request
// of no blocks at the end is an empty fill there that drops the range.
TEST_F(cached_rwb_test, count_zero_at_the_edges_of_the_cached_range) {
    make(64 * MiB);
    read(10, 4);
    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_TRUE(drive->read_blocks(10, out, 0));
    EXPECT_EQ(drive->reads.size(), 1u);

    EXPECT_TRUE(drive->read_blocks(14, out, 0));
    ASSERT_EQ(drive->reads.size(), 2u);
    EXPECT_EQ(drive->reads[1].offset, 14u * 512);
    EXPECT_EQ(drive->reads[1].length, 0u);
    for (std::uint8_t b : out) EXPECT_EQ(b, 0xEE);
    EXPECT_TRUE(goes_to_device(13, 1)) << "the old range was dropped";
}

TEST_F(cached_rwb_test, asks_the_size_once_and_the_device_at_most_twice_per_call) {
    make(64 * MiB);
    drive->outcomes = {fake_drive::outcome::raise};
    read(0, 8);
    EXPECT_EQ(drive->size_calls, 1);
    EXPECT_EQ(drive->reads.size(), 2u);
}

}  // namespace
