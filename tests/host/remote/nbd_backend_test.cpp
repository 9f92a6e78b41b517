// The NBD backend with several connections, in process, against nbdkit:
// the bytes it reads, and which reads go out to the other connections'
// threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

}  // namespace
}  // namespace host
