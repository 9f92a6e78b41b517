// kalo image --sparse against dd conv=sparse and ddrescue -S on a file
// system that mkfs.ext4 made (holes where the copy has zeros, every byte
// the same, the whole length), and kalo image N - writing the copy to
// standard output: through zstd and back, a reader that closes the pipe
// early, the options a stream cannot take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "support.h"

namespace hosttest {
namespace {

using kalo_test::shell_quote;
using extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Where a file holds data, as SEEK_DATA and SEEK_HOLE tell.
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

// Whether every extent of inner lies inside one of outer.
bool inside(const extents& inner, const extents& outer) {
    for (const auto& [from, to] : inner) {
        bool found = false;
        for (const auto& [o_from, o_to] : outer) found = found || (o_from <= from && to <= o_to);
        if (!found) return false;
    }
    return true;
}

std::uint64_t blocks_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_blocks);
}

class sparse_stream_test : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"mkfs.ext4", "dd", "zstd"})
            if (find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
        // A file system of a few files on a 32 MiB disk that is mostly zeros.
        const fs::path tree = dir_ / "tree";
        fs::create_directories(tree / "sub");
        std::mt19937 random(3);
        std::vector<std::uint8_t> noise(300 * 1024);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        kalo_test::write_file(tree / "noise.bin", noise);
        std::ofstream(tree / "sub" / "notes.txt") << "a few words in a file\n";
        disk_ = dir_ / "ext4.img";
        std::ofstream(disk_).close();
        fs::resize_file(disk_, 32 << 20);
        std::string out;
        ASSERT_EQ(kalo_test::shell("mkfs.ext4 -q -F -d " + shell_quote(tree.string()) + " " +
                                       shell_quote(disk_.string()),
                                   &out),
                  0)
            << out;
        source_ = read_file(disk_);
    }

    result kalo_on_disk(std::vector<std::string> args) {
        std::vector<std::string> argv{kalo(), "--disk", disk_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, no_machine_disks());
    }
    // A bash command line (pipefail) with kalo serving the disk as drive 0.
    result sh(const std::string& line) {
        return run({"/bin/bash", "-c", line}, no_machine_disks());
    }
    std::string kalo_line() { return shell_quote(kalo()) + " --disk " + shell_quote(disk_.string()); }

    temp_dir dir_;
    fs::path disk_;
    std::vector<std::uint8_t> source_;
};

// The holes dd conv=sparse leaves with 4 KiB blocks, in every way kalo
// writes an image; ddrescue -S, in larger blocks, leaves fewer.
TEST_F(sparse_stream_test, sparse_copies_have_the_holes_dd_leaves) {
    std::string out;
    const fs::path by_dd = dir_ / "dd.img";
    ASSERT_EQ(kalo_test::shell("dd if=" + shell_quote(disk_.string()) + " of=" + shell_quote(by_dd.string()) +
                                   " bs=4096 conv=sparse status=none",
                               &out),
              0)
        << out;
    const extents holes_of_dd = data_of(by_dd);
    ASSERT_LT(holes_of_dd.size(), 100u);
    const fs::path full = dir_ / "full.img";
    expect_clean(kalo_on_disk({"image", "0", full.string(), "--no-progress"}));

    const std::vector<std::vector<std::string>> ways{
        {},
        {"--skip-errors"},
        {"--map", (dir_ / "copy.map").string()},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(::testing::PrintToString(way));
        const fs::path copy = dir_ / "copy.img";
        fs::remove(copy);
        fs::remove(dir_ / "copy.map");
        std::vector<std::string> args{"image", "0", copy.string(), "--sparse", "--no-progress", "--json"};
        args.insert(args.end(), way.begin(), way.end());
        auto r = kalo_on_disk(args);
        expect_clean(r);
        EXPECT_EQ(parse(r)["sha256"], sha256_hex(source_));
        EXPECT_EQ(fs::file_size(copy), source_.size());
        EXPECT_EQ(read_file(copy), source_);
        EXPECT_EQ(data_of(copy), holes_of_dd);
        EXPECT_LT(blocks_of(copy) * 10, blocks_of(full)) << blocks_of(copy) << " of " << blocks_of(full);
    }

    if (!find_program("ddrescue").empty()) {
        const fs::path by_ddrescue = dir_ / "ddrescue.img";
        ASSERT_EQ(kalo_test::shell("ddrescue -q -S " + shell_quote(disk_.string()) + " " +
                                       shell_quote(by_ddrescue.string()) + " " +
                                       shell_quote((dir_ / "ddrescue.map").string()),
                                   &out),
                  0)
            << out;
        EXPECT_TRUE(inside(holes_of_dd, data_of(by_ddrescue)));
    }
}

// A rescue with --sparse into a file that holds other bytes: the drive's
// zeros are written over them, and only the file's own holes stay holes.
TEST_F(sparse_stream_test, a_sparse_rescue_into_an_older_file_leaves_none_of_its_bytes) {
    const fs::path copy = dir_ / "old.img";
    std::vector<std::uint8_t> junk(source_.size(), 0xEE);
    kalo_test::write_file(copy, junk);
    // A hole in the older file where the drive has 1 MiB of zeros.
    const std::uint64_t hole_size = 1 << 20;
    std::uint64_t hole_at = 0;
    for (std::uint64_t at = 1 << 20, zeros = 0; at < source_.size() && zeros < hole_size; ++at) {
        zeros = source_[at] == 0 ? zeros + 1 : 0;
        if (zeros == 1 && at % 4096 != 0) zeros = 0;
        hole_at = at + 1 - zeros;
    }
    ASSERT_GT(hole_at, 0u);
    for (std::uint64_t at = hole_at; at < hole_at + hole_size; ++at) ASSERT_EQ(source_[at], 0) << at;
    const int fd = ::open(copy.c_str(), O_RDWR);
    const bool punched = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, hole_at, hole_size) == 0;
    ::close(fd);
    if (!punched) GTEST_SKIP() << "this file system punches no holes";

    auto r = kalo_on_disk({"image", "0", copy.string(), "--map", (dir_ / "old.map").string(), "--force", "--sparse",
                           "--no-progress"});
    expect_clean(r);
    EXPECT_EQ(read_file(copy), source_);
    for (const auto& [from, to] : data_of(copy)) EXPECT_TRUE(to <= hole_at || from >= hole_at + hole_size) << from;
}

// A sparse rescue stopped by SIGINT while its finished part ends in zeros
// still leaves FILE as long as what its map calls finished: the next run
// takes FILE as it is, reads nothing again and ends with the drive's bytes.
TEST_F(sparse_stream_test, an_interrupted_sparse_rescue_resumes_without_reading_again) {
    if (find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    // 16 MiB of zeros after one sector of data, read slowly.
    std::vector<std::uint8_t> zeros_disk(16 << 20, 0);
    for (std::size_t i = 0; i < 512; ++i) zeros_disk[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const fs::path slow_disk = dir_.write("zeros.img", zeros_disk);
    auto srv = kalo_test::start_nbdkit(dir_ / "slow.sock",
                                       {"-t", "1", "--filter=delay", "file", slow_disk.string(), "delay-read=50ms"},
                                       server::errors::hidden);
    const fs::path copy = dir_ / "copy.img", map = dir_ / "copy.map", progress = dir_ / "progress";
    const std::string command = shell_quote(kalo()) + " --remote " + shell_quote(srv->uri()) + " image 0 " +
                                shell_quote(copy.string()) + " --map " + shell_quote(map.string()) +
                                " --sparse --no-progress";
    // Stopped once its progress says bytes are rescued.
    auto stopped = sh(command + " --progress=3 3>" + shell_quote(progress.string()) +
                      " 2>/dev/null & pid=$!; for i in $(seq 600); do awk '$1 > 0 { f = 1 } END { exit !f }' " +
                      shell_quote(progress.string()) + " && break; sleep 0.05; done; kill -INT $pid; wait $pid");
    ASSERT_EQ(stopped.exit_code, 128 + SIGINT) << stopped.err;
    // Where the part the map calls finished ends.
    std::uint64_t finished_end = 0;
    std::ifstream lines(map);
    bool status_line = true;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (std::exchange(status_line, false)) continue;
        std::istringstream words(line);
        std::string pos, size;
        char status = 0;
        words >> pos >> size >> status;
        if (status == '+') finished_end = std::stoull(pos, nullptr, 0) + std::stoull(size, nullptr, 0);
    }
    ASSERT_GT(finished_end, 4096u);
    EXPECT_GE(fs::file_size(copy), finished_end);

    auto resumed = sh(command);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(resumed.err, "");
    EXPECT_EQ(read_file(copy), zeros_disk);
    EXPECT_EQ(data_of(copy), (extents{{0, 4096}}));
}

TEST_F(sparse_stream_test, the_copy_goes_to_standard_output_and_through_zstd) {
    const fs::path packed = dir_ / "disk.zst";
    auto r = sh(kalo_line() + " image 0 - | zstd -q > " + shell_quote(packed.string()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("SHA-256: " + sha256_hex(source_)), std::string::npos) << r.err;
    auto back = sh("zstd -dc " + shell_quote(packed.string()));
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(bytes_of(back.out), source_);

    // --json: the document on stderr, the bytes alone on stdout.
    auto j = kalo_on_disk({"image", "0", "-", "--json", "--hash", "sha256,md5", "--offset", "1M", "--length", "2M"});
    EXPECT_EQ(j.exit_code, 0);
    const auto part = slice(source_, 1 << 20, 2 << 20);
    EXPECT_EQ(bytes_of(j.out), part);
    json doc = json::parse(j.err);
    EXPECT_EQ(doc["sha256"], sha256_hex(part));
    EXPECT_EQ(doc["md5"], digest_hex("md5", part));
    EXPECT_EQ(doc["file"], "-");
}

// head takes a few bytes and goes: kalo ends at once with one line and the
// exit status of SIGPIPE, and leaves no file behind.
TEST_F(sparse_stream_test, a_reader_that_closes_the_pipe_ends_the_copy_cleanly) {
    const fs::path work = dir_ / "work";
    fs::create_directory(work);
    auto r = sh("cd " + shell_quote(work.string()) + " && " + kalo_line() +
                " image 0 - 2> err.txt | head -c 1000 > head.bin; status=$?; cat err.txt >&2; rm err.txt; exit $status");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    auto p = sh("set -o pipefail; " + kalo_line() + " image 0 - | head -c 1000 >/dev/null");
    ASSERT_FALSE(p.timed_out);
    EXPECT_EQ(p.exit_code, 141) << p.err;
    const auto lines = p.err_lines();
    ASSERT_EQ(lines.size(), 1u) << p.err;
    EXPECT_EQ(lines[0].rfind("kalo: standard output was closed after ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("the copy on standard output is not complete"), std::string::npos) << lines[0];
    EXPECT_EQ(read_file(work / "head.bin"), slice(source_, 0, 1000));
    EXPECT_EQ(files_in(work), std::set<std::string>{"head.bin"});
}

TEST_F(sparse_stream_test, standard_output_takes_no_option_that_seeks) {
    struct refusal {
        std::vector<std::string> args;
        const char* message;
    };
    const refusal cases[] = {
        {{"--map", (dir_ / "m.map").string()}, "--map rescues into a file in place"},
        {{"--skip-errors"}, "--skip-errors fills in what could not be read afterwards"},
        {{"--sparse"}, "--sparse leaves holes in a file; standard output has none"},
        {{"--progress=1"}, "--progress=1 is standard output, which holds the image"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"image", "0", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = kalo_on_disk(args);
        expect_error(r, 2, c.message);
    }
    EXPECT_FALSE(fs::exists(dir_ / "m.map"));
    // A FIFO is a stream too: no holes in it.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expect_error(kalo_on_disk({"image", "0", fifo.string(), "--sparse"}), 2, "--sparse leaves holes in a file");
    // A terminal takes no image.
    auto t = run_in_terminal({kalo(), "--disk", disk_.string(), "image", "0", "-"}, no_machine_disks());
    EXPECT_EQ(t.exit_code, 2) << t.out;
    EXPECT_NE(t.out.find("which is a terminal"), std::string::npos) << t.out;
}

}  // namespace
}  // namespace hosttest
