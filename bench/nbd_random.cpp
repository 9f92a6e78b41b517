// kalo_nbd_random: random reads from an NBD export, the client of the
// serve rows of bench/run.
//
//   kalo_nbd_random URI CLIENTS READS SIZE DEPTH SEED
//
// CLIENTS connections at once (one thread each), each reading READS
// requests of SIZE bytes at random offsets on whole SIZE units (the same
// offsets for every server with the same SEED), with DEPTH requests in
// flight. Prints the seconds from the first request to the last answer of
// all clients; exits 1 when a read fails.
#include <libnbd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> failed{false};

void client(const char* uri, std::uint64_t reads, std::uint64_t size, std::uint64_t depth, std::uint64_t seed,
            std::atomic<int>& ready, int clients) {
    nbd_handle* h = nbd_create();
    if (!h || nbd_connect_uri(h, uri) == -1) {
        std::fprintf(stderr, "kalo_nbd_random: %s\n", nbd_get_error());
        failed = true;
        ++ready;
        return;
    }
    const std::uint64_t units = static_cast<std::uint64_t>(nbd_get_size(h)) / size;
    std::mt19937_64 random(seed);
    std::vector<char> buffer(size * depth);
    ++ready;
    while (ready < clients) std::this_thread::yield();
    std::uint64_t issued = 0, done = 0;
    while (done < reads && !failed) {
        while (issued < reads && static_cast<std::uint64_t>(nbd_aio_in_flight(h)) < depth) {
            const std::uint64_t at = (random() % units) * size;
            if (nbd_aio_pread(h, buffer.data() + (issued % depth) * size, size, at, NBD_NULL_COMPLETION, 0) == -1) {
                failed = true;
                break;
            }
            ++issued;
        }
        if (nbd_poll(h, -1) == -1) failed = true;
        for (std::int64_t c; (c = nbd_aio_peek_command_completed(h)) > 0;) {
            if (nbd_aio_command_completed(h, c) == -1) {
                std::fprintf(stderr, "kalo_nbd_random: %s\n", nbd_get_error());
                failed = true;
            }
            ++done;
        }
    }
    nbd_shutdown(h, 0);
    nbd_close(h);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: kalo_nbd_random URI CLIENTS READS SIZE DEPTH SEED\n");
        return 2;
    }
    const int clients = std::atoi(argv[2]);
    const std::uint64_t reads = std::strtoull(argv[3], nullptr, 10), size = std::strtoull(argv[4], nullptr, 10);
    const std::uint64_t depth = std::strtoull(argv[5], nullptr, 10), seed = std::strtoull(argv[6], nullptr, 10);
    if (clients < 1 || !reads || !size || !depth) return 2;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(client, argv[1], reads, size, depth, seed * 1000 + static_cast<std::uint64_t>(c),
                             std::ref(ready), clients);
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f\n", seconds);
    return failed ? 1 : 0;
}
