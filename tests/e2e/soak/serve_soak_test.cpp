// Serve soak: `kalo --disk IMAGE serve 0 --socket PATH`, read by libnbd
// clients at once while the image file it serves is changed under it:
// bytes written in place, the file cut short and grown again. Every byte a
// client reads is checked against the file as it is then.
//
// Rounds of four steps:
//  1. the clients read at once (runs of small reads one after the other,
//     reads here and there, large reads, the same range again, reads at
//     and past the file's end), the file left alone: each read is the
//     file's bytes exactly, and a read past its end fails;
//  2. the file changes, with nobody reading: new bytes in place (among
//     them the ranges the clients' last small reads had the server read
//     ahead), or cut short, or grown back to the export's size;
//  3. at once after it: a probe client that had read one range reads it
//     again and gets the new bytes (a range handed out once is read from
//     the drive again); a new client reads every changed range as it is
//     now (what was read before it came never reaches it); the clients of
//     step 1 read what the file held before or holds now, never anything
//     else (a window of their own read just before may still serve them
//     for a moment);
//  4. a late probe reads one range, the range after it changes, and a
//     moment later it reads that range: the new bytes, though its own read
//     ahead had copied the old ones; after that moment the clients of step
//     1 read the file as it is now again (step 1 of the next round).
// In between, nbdcopy copies the whole export while the file is whole.
//
// KALO_SERVE_SOAK_ROUNDS and KALO_SERVE_SOAK_CLIENTS set the length (the
// CTest run is short; .ci/run runs a longer one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <libnbd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t export_size = 8 * 1024 * kib;

unsigned setting(const char* name, unsigned fallback) {
    const char* value = std::getenv(name);
    return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

bytes random_bytes(std::mt19937_64& generator, std::size_t size) {
    bytes b(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = generator();
        std::memcpy(b.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return b;
}

// The image file and what it holds now, changed through here only.
class image_file {
public:
    image_file(fs::path path, std::mt19937_64& generator) : path_(std::move(path)), now_(random_bytes(generator, export_size)) {
        kalo_test::write_file(path_, now_);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path_.string());
    }
    ~image_file() { ::close(fd_); }

    const fs::path& path() const { return path_; }
    const bytes& now() const { return now_; }
    // The bytes a read of the file gives, or nothing when it runs past
    // the end (the read fails).
    static std::optional<bytes> read(const bytes& file, std::uint64_t offset, std::uint64_t count) {
        if (offset + count > file.size()) return std::nullopt;
        return bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                     file.begin() + static_cast<std::ptrdiff_t>(offset + count));
    }

    void write(std::uint64_t offset, const bytes& b) {
        if (::pwrite(fd_, b.data(), b.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(b.size()))
            throw std::runtime_error("cannot write the image");
        if (now_.size() < offset + b.size()) now_.resize(offset + b.size());
        std::copy(b.begin(), b.end(), now_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    // Cut short or grown with zeros.
    void resize(std::uint64_t size) {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot resize the image");
        now_.resize(size, 0);
    }

private:
    fs::path path_;
    bytes now_;
    int fd_ = -1;
};

// One NBD connection.
class client {
public:
    explicit client(const std::string& uri) : h_(nbd_create()) {
        if (!h_ || nbd_connect_uri(h_, uri.c_str()) == -1) throw std::runtime_error(nbd_get_error());
    }
    ~client() {
        nbd_shutdown(h_, 0);
        nbd_close(h_);
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    // The bytes, or nothing when the server answered with an error.
    std::optional<bytes> read(std::uint64_t offset, std::uint64_t count) {
        bytes b(count);
        if (nbd_pread(h_, b.data(), count, offset, 0) == -1) return std::nullopt;
        return b;
    }

private:
    nbd_handle* h_;
};

// What the clients saw, and the first few reads that were wrong.
struct tally {
    std::atomic<std::uint64_t> reads{0}, bytes_read{0}, refused{0}, wrong{0};
    std::mutex lock;
    std::vector<std::string> first_wrong;

    void wrong_read(const std::string& what, std::uint64_t offset, std::uint64_t count) {
        ++wrong;
        std::lock_guard<std::mutex> guard(lock);
        if (first_wrong.size() < 8)
            first_wrong.push_back(what + ": " + std::to_string(count) + " bytes at " + std::to_string(offset));
    }
    // Counts the read; true when it is one of the allowed outcomes.
    bool check(const std::optional<bytes>& got, std::initializer_list<const std::optional<bytes>*> allowed,
               const std::string& what, std::uint64_t offset, std::uint64_t count) {
        ++reads;
        got ? bytes_read += got->size() : ++refused;
        for (const auto* a : allowed)
            if (*a == got) return true;
        wrong_read(what, offset, count);
        return false;
    }
};

// A reader of step 1, with its own connection.
struct reader {
    std::unique_ptr<client> connection;
    std::mt19937_64 generator;
    std::uint64_t last_offset = 0, last_count = 0;
    std::uint64_t last_small = 0;  // where its last small read began
};

class serve_soak : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"nbdkit", "nbdcopy"})
            if (kalo_test::find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
    }

    std::unique_ptr<kalo_test::server_process> serve(const image_file& image, std::uint32_t sector) {
        std::vector<std::string> argv{"/usr/bin/env", "LANG=C.UTF-8", "KALO_DRIVES="};
        if (*KALO_SANITIZER_PRELOAD) {
            argv.push_back(std::string("LD_PRELOAD=") + KALO_SANITIZER_PRELOAD);
            argv.push_back("ASAN_OPTIONS=detect_leaks=0");
        }
        argv.insert(argv.end(), {KALO_BINARY, "--disk", image.path().string() + "@" + std::to_string(sector), "serve",
                                 "0", "--socket", (dir_ / "soak.sock").string()});
        // nbdkit's lines for the reads past the end, which fail as they
        // should, are left out.
        return std::make_unique<kalo_test::server_process>(argv, dir_ / "soak.sock",
                                                           kalo_test::server_process::errors::hidden);
    }

    kalo_test::temp_dir dir_;
};

// A read of step 1: its range, in whole sectors inside the export.
struct read_plan {
    std::uint64_t offset, count;
    bool small;
};

read_plan plan_read(reader& r, std::uint64_t file_size, std::uint32_t sector) {
    auto below = [&](std::uint64_t n) { return n ? r.generator() % n : 0; };
    const std::uint64_t sectors = export_size / sector;
    read_plan p{};
    switch (below(6)) {
    case 0:  // the next piece after the last read, as a sequential reader reads
        p = {r.last_offset + r.last_count, std::max<std::uint64_t>(sector, 4 * kib), true};
        break;
    case 1:  // the same range again
        p = {r.last_offset, std::max<std::uint64_t>(r.last_count, sector), r.last_count < 128 * kib};
        break;
    case 2:  // large
        p = {below(sectors) * sector, (128 * kib / sector + below(896 * kib / sector)) * sector, false};
        break;
    case 3:  // at the file's end: before it, across it, past it
        p = {(file_size / sector + below(5) - 2) * sector, (1 + below(8)) * sector, true};
        break;
    default:  // small, anywhere
        p = {below(sectors) * sector, (1 + below(64 * kib / sector)) * sector, true};
    }
    if (p.offset >= export_size) p.offset = below(sectors) * sector;
    p.count = std::min(p.count, export_size - p.offset);
    return p;
}

// Step 1: every reader reads at once, the file left alone.
void read_at_once(std::vector<reader>& readers, const image_file& image, std::uint32_t sector, unsigned reads, tally& t) {
    std::vector<std::thread> threads;
    for (auto& r : readers)
        threads.emplace_back([&r, &image, sector, reads, &t] {
            for (unsigned i = 0; i < reads; ++i) {
                const read_plan p = plan_read(r, image.now().size(), sector);
                const auto expected = image_file::read(image.now(), p.offset, p.count);
                t.check(r.connection->read(p.offset, p.count), {&expected}, "a reader, the file unchanged", p.offset,
                        p.count);
                r.last_offset = p.offset;
                r.last_count = p.count;
                if (p.small) r.last_small = p.offset;
            }
        });
    for (auto& thread : threads) thread.join();
}

}  // namespace

namespace {

struct range {
    std::uint64_t offset, count;
};

// Step 2: the change, with nobody reading; the ranges it changed (for a
// cut, the range across the new end). Rounds take turns: new bytes, a cut,
// new bytes in the shorter file, grown back.
std::vector<range> change(unsigned round, image_file& image, std::mt19937_64& generator,
                          const std::vector<reader>& readers, std::uint64_t probe, std::uint32_t sector) {
    auto below = [&](std::uint64_t n) { return n ? generator() % n : 0; };
    const std::uint64_t size = image.now().size();
    std::vector<range> changed;
    const bool whole = size == export_size;
    if (whole && round % 4 == 1) {  // cut short, somewhere past a quarter
        const std::uint64_t to = (export_size / 4 + below(export_size / 2)) / sector * sector;
        image.resize(to);
        changed.push_back({to - sector, 2 * static_cast<std::uint64_t>(sector)});
        return changed;
    }
    if (!whole && round % 4 == 3) {  // grown back: zeros, and new bytes in part of them
        image.resize(export_size);
        const std::uint64_t at = size + below((export_size - size) / sector) * sector;
        const std::uint64_t count = std::min<std::uint64_t>(export_size - at, 64 * kib);
        image.write(at, random_bytes(generator, count));
        changed.push_back({size / sector * sector, std::min<std::uint64_t>(export_size - size, 256 * kib)});
        changed.push_back({at, count});
        return changed;
    }
    // New bytes in place: the probe's range and the next, what the readers'
    // last small reads had the server read ahead, and a few anywhere.
    std::vector<range> writes{{probe, 8 * kib}};
    for (const auto& r : readers) writes.push_back({r.last_small + std::max<std::uint64_t>(sector, 4 * kib), 8 * kib});
    for (unsigned i = 0, n = 1 + static_cast<unsigned>(below(4)); i < n; ++i)
        writes.push_back({below(size / sector) * sector, (1 + below(64 * kib / sector)) * sector});
    for (const auto& w : writes) {
        if (w.offset >= size) continue;
        const std::uint64_t count = std::min(w.count, size - w.offset);
        image.write(w.offset, random_bytes(generator, count));
        changed.push_back({w.offset, count});
    }
    return changed;
}

// Step 3: what the probe, a new client and the readers read at once after
// the change.
void read_after_change(const std::string& uri, client& probe, std::uint64_t probe_at, std::vector<reader>& readers,
                       const std::vector<range>& changed, const bytes& before, const image_file& image,
                       std::uint32_t sector, tally& t) {
    const std::uint64_t piece = std::max<std::uint64_t>(sector, 4 * kib);
    const auto probe_now = image_file::read(image.now(), probe_at, piece);
    t.check(probe.read(probe_at, piece), {&probe_now}, "the probe, a range it had read, again", probe_at, piece);
    const auto next_before = image_file::read(before, probe_at + piece, piece);
    const auto next_now = image_file::read(image.now(), probe_at + piece, piece);
    t.check(probe.read(probe_at + piece, piece), {&next_now, &next_before}, "the probe, the next range", probe_at + piece,
            piece);

    client fresh(uri);
    for (const auto& c : changed) {
        const std::uint64_t count = std::min(c.count, export_size - c.offset);
        const auto now = image_file::read(image.now(), c.offset, count);
        t.check(fresh.read(c.offset, count), {&now}, "a new client, a changed range", c.offset, count);
    }
    for (auto& r : readers) {
        const std::uint64_t count = std::min<std::uint64_t>(16 * kib, export_size - r.last_small);
        const auto was = image_file::read(before, r.last_small, count);
        const auto now = image_file::read(image.now(), r.last_small, count);
        t.check(r.connection->read(r.last_small, count), {&now, &was}, "a reader, just after the change", r.last_small,
                count);
    }
}

// The whole export through nbdcopy (its own connections), the file whole.
void copy_whole(const std::string& uri, const image_file& image, tally& t) {
    auto r = kalo_test::run_program({kalo_test::find_program("nbdcopy"), uri, "-"});
    const std::optional<bytes> got = r.exit_code == 0 ? std::optional<bytes>(bytes(r.out.begin(), r.out.end()))
                                                      : std::nullopt;
    const std::optional<bytes> now = image.now();
    t.check(got, {&now}, "nbdcopy, the whole export", 0, export_size);
}

// Step 4, with one client more: it reads one range, the range after it
// changes, nobody else reads, and a moment later it reads that next range:
// the new bytes, though its own read ahead had copied the old ones.
void late_probe(const std::string& uri, image_file& image, std::mt19937_64& generator, std::uint32_t sector,
                tally& t) {
    const std::uint64_t piece = std::max<std::uint64_t>(sector, 4 * kib);
    const std::uint64_t at = generator() % (image.now().size() / 2 / sector) * sector;
    client late(uri);
    const auto was = image_file::read(image.now(), at, piece);
    t.check(late.read(at, piece), {&was}, "the late probe, the file unchanged", at, piece);
    image.write(at + piece, random_bytes(generator, piece));
    // A moment for the reads ahead made before the changes to age.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto now = image_file::read(image.now(), at + piece, piece);
    t.check(late.read(at + piece, piece), {&now}, "the late probe, a moment after a change", at + piece, piece);
}

TEST_F(serve_soak, clients_read_the_file_as_it_is_while_it_changes) {
    const unsigned rounds = setting("KALO_SERVE_SOAK_ROUNDS", 6);
    const unsigned clients = setting("KALO_SERVE_SOAK_CLIENTS", 6);
    const unsigned reads_per_round = 40;
    for (const std::uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE("sector " + std::to_string(sector));
        std::mt19937_64 generator(sector);
        image_file image(dir_ / "disk.img", generator);
        auto srv = serve(image, sector);
        const std::string uri = srv->uri();
        tally t;
        std::vector<reader> readers(clients);
        for (unsigned i = 0; i < clients; ++i) {
            readers[i].connection = std::make_unique<client>(uri);
            readers[i].generator.seed(sector * 100 + i);
        }
        unsigned changes = 0, cuts = 0;
        for (unsigned round = 0; round < rounds; ++round) {
            read_at_once(readers, image, sector, reads_per_round, t);
            if (round % 4 == 0 && image.now().size() == export_size) copy_whole(uri, image, t);

            client probe(uri);
            const std::uint64_t probe_at = generator() % (image.now().size() / 2 / sector) * sector;
            const std::uint64_t piece = std::max<std::uint64_t>(sector, 4 * kib);
            const auto probe_expected = image_file::read(image.now(), probe_at, piece);
            t.check(probe.read(probe_at, piece), {&probe_expected}, "the probe, the file unchanged", probe_at, piece);

            const bytes before = image.now();
            const auto changed = change(round, image, generator, readers, probe_at, sector);
            ++changes;
            if (image.now().size() < before.size()) ++cuts;
            read_after_change(uri, probe, probe_at, readers, changed, before, image, sector, t);
            late_probe(uri, image, generator, sector, t);
        }
        read_at_once(readers, image, sector, reads_per_round, t);
        readers.clear();
        EXPECT_EQ(srv->stop(SIGTERM), 0);

        std::printf("serve soak, %u-byte sectors: %u clients, %u rounds, %u changes (%u cuts), %llu reads "
                    "(%llu MiB, %llu refused past the end), %llu wrong\n",
                    static_cast<unsigned>(sector), clients, rounds, changes, cuts,
                    static_cast<unsigned long long>(t.reads.load()),
                    static_cast<unsigned long long>(t.bytes_read.load() >> 20),
                    static_cast<unsigned long long>(t.refused.load()), static_cast<unsigned long long>(t.wrong.load()));
        EXPECT_EQ(t.wrong.load(), 0u);
        for (const auto& w : t.first_wrong) ADD_FAILURE() << w;
        // Reads past the end were made, and refused.
        EXPECT_GT(t.refused.load(), 0u);
    }
}

}  // namespace
