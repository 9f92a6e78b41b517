// The serve plugin's windows read ahead: small requests after the first
// come from memory, and no window outlives the bytes it copied: a range
// read again, a range read by another connection and a range read after
// the windows' age all read the drive, which may have changed meanwhile.
#include "serve/read_ahead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace {

using host::read_ahead;
using namespace std::chrono_literals;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t drive_bytes = 4 * 1024 * kib;

// A drive of bytes that a test changes, counting its reads; reads past its
// end fail, as those of a truncated image do.
struct fake_drive {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(drive_bytes);
    int reads = 0;
    fake_drive() { std::iota(bytes.begin(), bytes.end(), std::uint8_t{0}); }
    read_ahead::drive_read reader() {
        return [this](std::uint64_t offset, void* out, std::uint64_t count) {
            ++reads;
            if (offset + count > bytes.size()) return false;
            std::memcpy(out, bytes.data() + offset, count);
            return true;
        };
    }
    void change(std::uint64_t offset, std::uint64_t count) {
        for (std::uint64_t i = offset; i < offset + count; ++i) bytes[i] ^= 0xFF;
    }
};

struct read_ahead_windows : ::testing::Test {
    fake_drive drive;
    read_ahead::clock::time_point now{};
    read_ahead ahead{[this] { return now; }};

    // What connection c reads at offset, and whether the drive was read.
    std::vector<std::uint8_t> read(std::uint64_t c, std::uint64_t offset, std::uint32_t count, bool* from_drive = nullptr) {
        std::vector<std::uint8_t> out(count);
        const int before = drive.reads;
        EXPECT_TRUE(ahead.read(c, drive.reader(), drive_bytes, offset, out.data(), count));
        if (from_drive) *from_drive = drive.reads != before;
        return out;
    }
    std::vector<std::uint8_t> expected(std::uint64_t offset, std::uint32_t count) const {
        return {drive.bytes.begin() + offset, drive.bytes.begin() + offset + count};
    }
};

TEST_F(read_ahead_windows, small_requests_after_the_first_come_from_the_window) {
    bool from_drive = false;
    for (std::uint64_t offset = 0; offset < 1024 * kib; offset += 4 * kib) {
        EXPECT_EQ(read(1, offset, 4 * kib, &from_drive), expected(offset, 4 * kib)) << offset;
        EXPECT_EQ(from_drive, offset == 0) << offset;
    }
    EXPECT_EQ(drive.reads, 1);
    // Large requests skip the windows.
    EXPECT_EQ(read(1, 2048 * kib, 128 * kib, &from_drive), expected(2048 * kib, 128 * kib));
    EXPECT_TRUE(from_drive);
}

// Connection 1 reads 4 KiB at 64 KiB, which reads the window around it;
// then 4 KiB there and 4 KiB further on change on the drive. Every case
// reads the new bytes.
TEST_F(read_ahead_windows, no_window_serves_bytes_it_copied_before_a_change) {
    struct change_case {
        const char* what;
        std::uint64_t connection;
        std::uint64_t offset;
        std::chrono::milliseconds later;
        bool forget_first;
    };
    const change_case cases[] = {
        {"the same range again", 1, 64 * kib, 0ms, false},
        {"another connection", 2, 128 * kib, 0ms, false},
        {"the same connection after the windows' age", 1, 128 * kib, read_ahead::max_age + 1ms, false},
        {"a new connection after the first closed", 1, 128 * kib, 0ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        read_ahead fresh{[this] { return now; }};
        std::swap(ahead, fresh);
        EXPECT_EQ(read(1, 64 * kib, 4 * kib), expected(64 * kib, 4 * kib));
        drive.change(64 * kib, 4 * kib);
        drive.change(128 * kib, 4 * kib);
        now += c.later;
        if (c.forget_first) ahead.forget(1);
        bool from_drive = false;
        EXPECT_EQ(read(c.connection, c.offset, 4 * kib, &from_drive), expected(c.offset, 4 * kib));
        EXPECT_TRUE(from_drive);
        // A request that shares a unit with what was handed out reads the
        // drive too.
        EXPECT_EQ(read(1, 64 * kib + 4 * kib - 100, 200, &from_drive), expected(64 * kib + 4 * kib - 100, 200));
        EXPECT_TRUE(from_drive);
    }
}

// After the image is cut short, a read past its new end fails rather than
// coming from a window read before.
TEST_F(read_ahead_windows, a_drive_cut_short_fails_the_reads_past_its_end) {
    EXPECT_EQ(read(1, 0, 4 * kib), expected(0, 4 * kib));
    drive.bytes.resize(2 * kib);
    std::vector<std::uint8_t> out(4 * kib);
    EXPECT_FALSE(ahead.read(1, drive.reader(), drive_bytes, 0, out.data(), 4 * kib));
    now += read_ahead::max_age + 1ms;
    EXPECT_FALSE(ahead.read(1, drive.reader(), drive_bytes, 8 * kib, out.data(), 4 * kib));
}

// The plugin reads a request that the windows do not take straight from
// the drive, outside the windows' lock: takes() must say exactly which
// requests read() would serve through a window, for the shape it was given.
TEST_F(read_ahead_windows, takes_says_which_requests_go_through_the_windows) {
    ahead.shape({256 * kib, 64 * kib});
    std::uint64_t offset = 0;
    for (const std::uint32_t count : {512u, 4u * 1024u, 63u * 1024u, 64u * 1024u - 512u, 64u * 1024u, 128u * 1024u}) {
        const bool through_windows = count < 64 * kib;
        EXPECT_EQ(ahead.takes(count), through_windows) << count;
        // A first read fills a window only when the windows take it; the
        // read after it, right behind it, then comes from memory.
        bool from_drive = false;
        EXPECT_EQ(read(1, offset, count), expected(offset, count)) << count;
        EXPECT_EQ(read(1, offset + count, 512, &from_drive), expected(offset + count, 512)) << count;
        EXPECT_EQ(from_drive, !through_windows) << count;
        offset += 512 * kib;
    }
}

}  // namespace
