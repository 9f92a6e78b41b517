// The NBD backend with one connection, in process, against nbdkit: the
// range after a sequential read goes out ahead, every byte read is the
// export's across the reads' boundaries, and bytes read ahead never serve a
// read they were not sent for, nor one made after the server's bytes
// changed and another read, a pause or a read of part of them went by.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "remote/remote_backend.h"
#include "files.h"
#include "process.h"

namespace host {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t mib = 1 << 20;

std::size_t lines_with(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

// An export of random bytes behind nbdkit's log filter, read with one
// connection.
struct logged_export {
    fs::path dir = fs::temp_directory_path() / ("kalo-nbd-stream-" + std::to_string(::getpid()));
    fs::path log = dir / "requests.log";
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(16 * mib);
    std::unique_ptr<kalo_test::server_process> server;
    std::unique_ptr<disk_backend> disk;

    logged_export() {
        fs::create_directories(dir);
        std::mt19937 random(38);
        for (auto& b : image) b = static_cast<std::uint8_t>(random());
        kalo_test::write_file(dir / "disk.img", image);
        fs::remove(log);
        server = kalo_test::start_nbdkit(
            dir / "nbd.sock", {"--filter=log", "file", (dir / "disk.img").string(), "logfile=" + log.string()});
        backend_options options;
        options.connections = 1;
        disk = open_backend(server->uri(), options);
    }
    ~logged_export() {
        disk.reset();
        server.reset();
        fs::remove_all(dir);
    }
    // Reads the range and compares it with the image.
    void check(std::uint64_t offset, std::size_t length) {
        std::vector<std::uint8_t> got(length);
        std::string error;
        ASSERT_TRUE(disk->read(offset, got.data(), length, error)) << error;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "the bytes of " << length << " at " << offset;
    }
    // Every request sent so far answered, and one of them at offset.
    bool answered_with(std::uint64_t offset) {
        char at[40];
        std::snprintf(at, sizeof at, "offset=0x%llx ", static_cast<unsigned long long>(offset));
        for (int i = 0; i < 200; ++i) {
            if (lines_with(log, at) > 0 && lines_with(log, "...Read ") == lines_with(log, " Read ")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // New bytes on the server for [offset, offset + length).
    void change(std::uint64_t offset, std::size_t length) {
        for (std::size_t k = offset; k < offset + length; ++k) image[k] = static_cast<std::uint8_t>(~image[k]);
        // In place: the file is never shorter for a request of the server.
        std::fstream file(dir / "disk.img", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(reinterpret_cast<const char*>(image.data() + offset), static_cast<std::streamsize>(length));
        ASSERT_TRUE(file.flush()) << "the image could not be changed";
    }
};

bool have_nbdkit() { return !kalo_test::find_program("nbdkit").empty() && nbd_available(); }

// Reads of every shape, one after the other: each gives the export's bytes,
// whether it continues the stream, starts inside or before the range read
// ahead, is shorter or longer than it, unaligned, or runs to the disk's end.
TEST(nbd_stream, every_byte_is_the_exports_across_read_boundaries) {
    if (!have_nbdkit()) GTEST_SKIP() << "nbdkit or NBD is missing";
    struct read_at {
        std::uint64_t offset;
        std::size_t length;
    };
    const std::vector<std::vector<read_at>> patterns{
        {{0, mib}, {mib, mib}, {2 * mib, mib}, {3 * mib, mib}},                  // a stream
        {{0, mib}, {mib, mib}, {2 * mib, mib / 2}, {2 * mib + mib / 2, 2 * mib}},  // shorter, then longer
        {{0, mib}, {mib, mib}, {2 * mib + 512, mib}, {mib, mib}},                // inside the range, then back
        {{0, mib}, {mib, mib}, {2 * mib, 3 * mib}, {5 * mib, mib}},              // past the range
        {{100, mib}, {mib + 100, mib}, {2 * mib + 100, 4096}},                    // unaligned
        {{13 * mib, mib}, {14 * mib, mib}, {15 * mib, mib}},                     // to the end
        {{0, 8 * mib}, {8 * mib, 8 * mib}},                                      // the host's reads
    };
    logged_export e;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        SCOPED_TRACE(p);
        for (const auto& r : patterns[p]) e.check(r.offset, r.length);
    }
}

// A read that continues a stream sends the range after it, of its length,
// before that range is read; a read that does not, sends nothing ahead.
TEST(nbd_stream, only_a_stream_reads_the_next_range_ahead) {
    if (!have_nbdkit()) GTEST_SKIP() << "nbdkit or NBD is missing";
    logged_export e;
    e.check(5 * mib, mib);
    e.check(9 * mib, mib);
    e.check(0, mib);
    ASSERT_TRUE(e.answered_with(0));
    EXPECT_EQ(lines_with(e.log, "offset=0x600000 "), 0u) << "a random read was read ahead";
    EXPECT_EQ(lines_with(e.log, "offset=0xa00000 "), 0u) << "a random read was read ahead";
    e.check(mib, mib);
    EXPECT_TRUE(e.answered_with(2 * mib)) << "the range after the stream's read did not go out";
}

// The range after [0, 2 MiB) is read ahead; then its bytes change on the
// server. Whatever goes by before the range is read, the read gives the
// server's new bytes: another read, a pause longer than the range stays
// fresh, a read that starts elsewhere inside it, the rest of it after a read
// took its first half.
TEST(nbd_stream, bytes_read_ahead_never_serve_a_read_they_were_not_sent_for) {
    if (!have_nbdkit()) GTEST_SKIP() << "nbdkit or NBD is missing";
    const std::uint64_t ahead = 2 * mib;
    struct case_ {
        const char* name;
        std::function<void(logged_export&)> between;
        std::uint64_t offset;  // of the read after it
        std::size_t length;
    };
    const std::vector<case_> cases{
        {"another read", [](logged_export& e) { e.check(9 * mib, 4096); }, ahead, mib},
        {"a pause", [](logged_export&) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }, ahead, mib},
        {"a read inside it", [](logged_export&) {}, ahead + 4096, mib - 4096},
        {"its first half taken", [&](logged_export& e) { e.check(ahead, mib / 2); }, ahead + mib / 2, mib / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged_export e;
        e.check(0, mib);
        e.check(mib, mib);
        ASSERT_TRUE(e.answered_with(ahead));
        // The first half of the range keeps its bytes: the half a read took
        // may have come from the answer ahead, fresh as it was.
        const bool half = std::string(c.name) == "its first half taken";
        if (half)
            e.change(ahead + mib / 2, mib / 2);
        else
            e.change(ahead, mib);
        c.between(e);
        e.check(c.offset, c.length);
    }
}

}  // namespace
}  // namespace host
