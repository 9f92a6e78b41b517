// The NBD backend with several connections, in process, against nbdkit:
// the bytes it reads, and which reads go out to the other connections'
// threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "remote/remote_backend.h"
#include "files.h"
#include "process.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Threads of this process now.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Reads smaller than a piece (a sector, a cluster) stay on the caller's
// thread: the threads of the other connections are not started, nor woken,
// for them. A large read spreads over all four connections, whose threads
// then appear, which shows that the count above can see them.
TEST(nbd_backend, small_reads_stay_on_the_callers_thread) {
    if (kalo_test::find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    if (!nbd_available()) GTEST_SKIP() << "kalo is built without NBD";
    const fs::path dir = fs::temp_directory_path() / ("kalo-nbd-backend-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::uint8_t> image(4 << 20);
    std::mt19937 random(35);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    kalo_test::write_file(dir / "disk.img", image);
    {
        auto server = kalo_test::start_nbdkit(dir / "nbd.sock", {"file", (dir / "disk.img").string()});
        backend_options options;
        options.connections = 4;
        auto disk = open_backend(server->uri(), options);
        const std::size_t before = thread_count();
        std::string error;
        std::vector<std::uint8_t> got(64 << 10);
        for (std::size_t size : {std::size_t{512}, std::size_t{4096}, std::size_t{64 << 10}}) {
            for (std::uint64_t k = 0; k < 50; ++k) {
                const std::uint64_t at = (k * 7919 * 512) % (image.size() - size);
                ASSERT_TRUE(disk->read(at, got.data(), size, error)) << error;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(size),
                                       image.begin() + static_cast<std::ptrdiff_t>(at)));
            }
        }
        EXPECT_EQ(thread_count(), before) << "threads started for reads of one piece";
        std::vector<std::uint8_t> whole(image.size());
        ASSERT_TRUE(disk->read(0, whole.data(), whole.size(), error)) << error;
        EXPECT_EQ(whole, image);
        EXPECT_EQ(thread_count(), before + 3) << "a large read over four connections";
    }
    fs::remove_all(dir);
}

// Lines of the file that hold the text.
std::size_t lines_with(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

// Reads announced with expect() go out at once and are answered ahead: once
// the server has answered them, it can go away and those reads still give
// the export's bytes, each from its own answer. A read that was not
// announced then finds the connection lost.
TEST(nbd_backend, expected_reads_are_answered_ahead) {
    if (kalo_test::find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    if (!nbd_available()) GTEST_SKIP() << "kalo is built without NBD";
    const fs::path dir = fs::temp_directory_path() / ("kalo-nbd-early-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::uint8_t> image(1 << 20);
    std::mt19937 random(36);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    kalo_test::write_file(dir / "disk.img", image);
    const fs::path log = dir / "requests.log";
    auto server = kalo_test::start_nbdkit(
        dir / "nbd.sock", {"--filter=log", "file", (dir / "disk.img").string(), "logfile=" + log.string()});
    backend_options options;
    options.connections = 1;
    auto disk = open_backend(server->uri(), options);
    auto wait_for_answers = [&](std::size_t n) {
        for (int i = 0; i < 200 && lines_with(log, "...Read ") < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return lines_with(log, "...Read ");
    };
    std::string error;

    // An answer that many reads went by without taking is never served:
    // after the bytes changed on the server, the read of that range gives
    // the new ones.
    std::size_t answered = lines_with(log, "...Read ");
    disk->expect(0, 512);
    disk->expect(8192, 512);
    ASSERT_EQ(wait_for_answers(answered + 2), answered + 2);
    for (std::size_t i : {0, 8192})
        for (std::size_t k = i; k < i + 512; ++k) image[k] = static_cast<std::uint8_t>(~image[k]);
    kalo_test::write_file(dir / "disk.img", image);
    std::vector<std::uint8_t> old_answer(1024);
    ASSERT_TRUE(disk->read(0, old_answer.data(), 1024, error)) << error;
    EXPECT_TRUE(std::equal(old_answer.begin(), old_answer.end(), image.begin()));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(disk->read(65536, old_answer.data(), 512, error)) << error;
    for (std::size_t i : {0, 8192}) {
        ASSERT_TRUE(disk->read(i, old_answer.data(), 512, error)) << error;
        EXPECT_TRUE(std::equal(old_answer.begin(), old_answer.begin() + 512, image.begin() + static_cast<std::ptrdiff_t>(i)))
            << "the early answer at " << i << " was served";
    }

    struct range {
        std::uint64_t offset;
        std::size_t size;
    };
    // Announced in another order than they are read; two of one size.
    const std::vector<range> ahead{{0, 512}, {4096, 4096}, {65536, 1024}, {65536, 512}, {300000 / 512 * 512, 8192}};
    answered = lines_with(log, "...Read ");
    for (std::size_t i : {3, 0, 1, 2, 4}) disk->expect(ahead[i].offset, ahead[i].size);
    disk->expect(ahead[1].offset, ahead[1].size);  // once more: sent once
    ASSERT_EQ(wait_for_answers(answered + ahead.size()), answered + ahead.size());
    server->kill_now();
    // In the order a rescue reads them, the larger of the two at 65536
    // first; each is taken by the read of exactly its range.
    for (std::size_t i : {0, 1, 2, 3, 4}) {
        const range& r = ahead[i];
        std::vector<std::uint8_t> got(r.size);
        ASSERT_TRUE(disk->read(r.offset, got.data(), r.size, error)) << i << ": " << error;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + static_cast<std::ptrdiff_t>(r.offset))) << i;
    }
    std::vector<std::uint8_t> got(512);
    EXPECT_FALSE(disk->read(8192, got.data(), got.size(), error));
    EXPECT_TRUE(disk->lost());
    disk.reset();
    fs::remove_all(dir);
}

// A large read goes out in pieces as large as leave each of several
// connections four of them in flight, a single connection eight, up to 2
// MiB: an 8 MiB read in eight 1 MiB requests on one connection, in sixteen
// of 512 KiB over four; the bytes are the export's.
TEST(nbd_backend, large_reads_go_in_pieces_that_fit_the_connections) {
    if (kalo_test::find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    if (!nbd_available()) GTEST_SKIP() << "kalo is built without NBD";
    const fs::path dir = fs::temp_directory_path() / ("kalo-nbd-pieces-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::uint8_t> image(16 << 20);
    std::mt19937 random(37);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    kalo_test::write_file(dir / "disk.img", image);
    for (int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        const fs::path log = dir / ("requests-" + std::to_string(connections) + ".log");
        auto server = kalo_test::start_nbdkit(
            dir / "nbd.sock", {"--filter=log", "file", (dir / "disk.img").string(), "logfile=" + log.string()});
        backend_options options;
        options.connections = connections;
        auto disk = open_backend(server->uri(), options);
        const std::size_t before = lines_with(log, " Read ");
        std::vector<std::uint8_t> got(8 << 20);
        std::string error;
        ASSERT_TRUE(disk->read(4 << 20, got.data(), got.size(), error)) << error;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + (4 << 20)));
        disk.reset();
        server.reset();
        const std::size_t requests = lines_with(log, " Read ") - before;
        const char* size = connections == 1 ? "count=0x100000 " : "count=0x80000 ";
        EXPECT_EQ(requests, connections == 1 ? 8u : 16u);
        EXPECT_EQ(lines_with(log, size), requests);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace host
