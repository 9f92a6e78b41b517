// Faults and bad input at the kalo command: NBD exports that fail reads at
// random (nbdkit's error filter, slowed by its delay filter), a server
// killed in the middle of a transfer, and arguments that name nothing
// usable. Every run has a deadline: a kalo that hangs fails the test.
//
// What must hold: a read that reports success carries exactly the disk's
// bytes; a failure is reported in one line on stderr starting "kalo: ",
// with exit code 1 or 2; bytes written before a failure are the disk's;
// and no output file is left behind unless the copy is complete.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.h"
#include "process.h"

namespace fs = std::filesystem;
using kalo_test::read_file;
using kalo_test::run_options;
using kalo_test::run_result;
using kalo_test::server_process;
using kalo_test::temp_dir;
using kalo_test::write_file;

namespace {

constexpr std::uint64_t disk_bytes = 8u << 20;

std::vector<std::uint8_t> disk_contents() {
    std::vector<std::uint8_t> b(disk_bytes);
    std::mt19937_64 rng(20261222);
    for (std::size_t i = 0; i < b.size(); i += 8) {
        const std::uint64_t v = rng();
        for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return b;
}

// Every entry of a directory, hidden ones included.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

run_result kalo(std::vector<std::string> args, run_options options = {}) {
    args.insert(args.begin(), KALO_BINARY);
    // No disk of the machine: the drives are those the arguments name.
    options.env.emplace("KALO_DRIVES", "");
    options.env.emplace("LANG", "C.UTF-8");
    options.env.emplace("LANGUAGE", std::nullopt);
    options.env.emplace("LC_ALL", std::nullopt);
    if (options.deadline == std::chrono::milliseconds(60000)) options.deadline = std::chrono::seconds(30);
    return kalo_test::run_program(args, options);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        out.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return out;
}

// A failure as the host reports one: exit 1 or 2 within the deadline, one
// line on stderr that starts "kalo: " and holds `names`.
::testing::AssertionResult one_clear_failure(const run_result& r, const std::string& names) {
    if (r.timed_out) return ::testing::AssertionFailure() << "kalo did not end";
    if (r.exit_code != 1 && r.exit_code != 2)
        return ::testing::AssertionFailure() << "exit code " << r.exit_code << ", stderr: " << r.err;
    const auto l = lines(r.err);
    if (l.size() != 1) return ::testing::AssertionFailure() << l.size() << " lines on stderr: " << r.err;
    if (l[0].rfind("kalo: ", 0) != 0) return ::testing::AssertionFailure() << "not a kalo message: " << l[0];
    if (l[0].find(names) == std::string::npos)
        return ::testing::AssertionFailure() << "the message does not name '" << names << "': " << l[0];
    return ::testing::AssertionSuccess();
}

class nbd_faults : public ::testing::Test {
protected:
    void SetUp() override {
        nbdkit_ = kalo_test::find_program("nbdkit");
        if (nbdkit_.empty()) GTEST_SKIP() << "nbdkit is not installed";
        write_file(dir_ / "disk.img", disk_);
    }

    std::unique_ptr<server_process> nbdkit(const std::string& name, const std::vector<std::string>& args) {
        const fs::path socket = dir_ / (name + ".sock");
        std::vector<std::string> argv{nbdkit_, "-f", "--exit-with-parent", "-U", socket.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto s = std::make_unique<server_process>(argv, socket, server_process::errors::hidden);
        uri_ = "nbd+unix:///?socket=" + socket.string();
        return s;
    }

    bool holds_disk_bytes(const std::string& bytes, std::uint64_t offset) const {
        return offset + bytes.size() <= disk_.size() &&
               std::equal(bytes.begin(), bytes.end(), disk_.begin() + static_cast<std::ptrdiff_t>(offset),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    }

    std::string nbdkit_;
    std::string uri_;
    temp_dir dir_;
    temp_dir out_;
    const std::vector<std::uint8_t> disk_ = disk_contents();
};

// One read in ten fails at the server: each kalo read either returns
// exactly the disk's bytes or says that it failed and where.
TEST_F(nbd_faults, reads_through_a_failing_server_are_right_or_reported) {
    auto server = nbdkit("errors", {"--filter=error", "--filter=delay", "file", (dir_ / "disk.img").string(),
                                    "error-pread-rate=10%", "error=EIO", "delay-read=1ms"});
    std::mt19937_64 rng(7);
    int succeeded = 0, failed = 0;
    std::uint64_t verified = 0;
    for (int i = 0; i < 120; ++i) {
        const std::uint64_t length = 1 + rng() % (192 * 1024);
        const std::uint64_t offset = rng() % (disk_bytes - length);
        SCOPED_TRACE("read of " + std::to_string(length) + " bytes at " + std::to_string(offset));
        const run_result r = kalo({"--remote", uri_, "read", "0", "--offset", std::to_string(offset), "--length",
                                   std::to_string(length), "--raw"});
        ASSERT_FALSE(r.timed_out);
        if (r.exit_code == 0) {
            ASSERT_EQ(r.out.size(), length);
            ASSERT_TRUE(holds_disk_bytes(r.out, offset));
            ASSERT_EQ(r.err, "");
            ++succeeded;
            verified += length;
        } else {
            ASSERT_TRUE(one_clear_failure(r, "failed at byte"));
            ASSERT_EQ(r.exit_code, 1);
            ASSERT_TRUE(holds_disk_bytes(r.out, offset)) << "bytes written before the failure are not the disk's";
            ++failed;
        }
    }
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(failed, 0);
    std::printf("[ faults ] NBD reads with 10%% of the server's reads failing: %d right, %d reported as failed, "
                "%llu bytes verified\n",
                succeeded, failed, static_cast<unsigned long long>(verified));
}

// Imaging through the failing server: without --skip-errors a failure
// leaves no file; with it, every byte outside the listed ranges is the
// disk's and the listed ranges are zeros.
TEST_F(nbd_faults, images_through_a_failing_server_are_complete_or_absent) {
    auto server = nbdkit("errors", {"--filter=error", "file", (dir_ / "disk.img").string(), "error-pread-rate=10%",
                                    "error=EIO"});
    const fs::path target = out_ / "copy.img";
    for (int i = 0; i < 5; ++i) {
        const run_result r = kalo({"--remote", uri_, "image", "0", target.string(), "--no-progress"});
        ASSERT_FALSE(r.timed_out);
        if (r.exit_code == 0) {
            EXPECT_EQ(read_file(target), disk_);
            fs::remove(target);
        } else {
            EXPECT_TRUE(one_clear_failure(r, "failed at byte"));
        }
        EXPECT_EQ(entries(out_.path()), std::set<std::string>{});
    }

    const run_result r =
        kalo({"--remote", uri_, "image", "0", target.string(), "--skip-errors", "--json", "--no-progress"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    std::vector<std::uint8_t> expected = disk_;
    std::uint64_t listed = 0;
    for (const auto& range : doc.at("unreadable")) {
        const std::uint64_t offset = range.at("offset"), length = range.at("length");
        ASSERT_LE(offset + length, disk_bytes);
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(offset), length, 0);
        listed += length;
    }
    EXPECT_EQ(doc.at("unreadable_bytes").get<std::uint64_t>(), listed);
    EXPECT_LT(listed, disk_bytes / 4);
    EXPECT_EQ(read_file(target), expected);
    EXPECT_EQ(entries(out_.path()), std::set<std::string>{"copy.img"});
    std::printf("[ faults ] NBD image with --skip-errors: %llu of %llu bytes listed unreadable, the rest verified\n",
                static_cast<unsigned long long>(listed), static_cast<unsigned long long>(disk_bytes));
}

// The server is killed while kalo reads or images: the failure is
// reported at once, what reached stdout is the disk's, and no file stays.
TEST_F(nbd_faults, a_server_killed_mid_transfer_gives_a_clean_failure) {
    for (const bool imaging : {false, true}) {
        SCOPED_TRACE(imaging ? "image" : "read");
        auto server = nbdkit("slow", {"-t", "1", "--filter=delay", "file", (dir_ / "disk.img").string(),
                                      "delay-read=20ms"});
        run_options o;
        o.deadline = std::chrono::seconds(20);
        o.tick = [&](std::chrono::milliseconds elapsed) {
            if (elapsed >= std::chrono::milliseconds(400)) server->kill_now();
        };
        const fs::path target = out_ / "copy.img";
        const run_result r =
            imaging ? kalo({"--remote", uri_, "image", "0", target.string(), "--no-progress"}, o)
                    : kalo({"--remote", uri_, "read", "0", "--length", std::to_string(disk_bytes), "--raw"}, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(one_clear_failure(r, "kalo: "));
        EXPECT_TRUE(holds_disk_bytes(r.out, 0));
        EXPECT_EQ(entries(out_.path()), std::set<std::string>{});
    }
}

// ------------------------------------------------------------ bad input

struct bad_input {
    std::string label;
    std::vector<std::string> args;  // $D: the input directory, $O: the output file
    std::string names;              // what the message must name
};

void PrintTo(const bad_input& c, std::ostream* os) { *os << c.label; }

class bad_input_test : public ::testing::TestWithParam<bad_input> {
protected:
    void SetUp() override {
        constexpr std::size_t mib = 1 << 20;
        write_file(in_ / "disk.img", std::vector<std::uint8_t>(mib, 0x4B));
        write_file(in_ / "empty.img", {});
        write_file(in_ / "sectors.img", std::vector<std::uint8_t>(mib + 512, 0x4B));  // not whole 4 KiB sectors
        write_file(in_ / "odd.img", std::vector<std::uint8_t>(mib + 100, 0x4B));      // not whole sectors
        write_file(in_ / "short.img", std::vector<std::uint8_t>(511, 0x4B));          // not one sector
        write_file(in_ / "short4k.img", std::vector<std::uint8_t>(4000, 0x4B));       // not one 4 KiB sector
        fs::create_directory(in_ / "dir");
        ASSERT_EQ(mkfifo((in_ / "fifo").c_str(), 0600), 0);
    }

    std::vector<std::string> arguments(const bad_input& c) const {
        std::vector<std::string> out;
        for (std::string a : c.args) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"$D", in_.path().string()},
                                             {"$O", (out_ / "out.img").string()}}) {
                for (std::size_t at; (at = a.find(key)) != std::string::npos;) a.replace(at, key.size(), value);
            }
            out.push_back(a);
        }
        return out;
    }

    void check(const bad_input& c) {
        const run_result r = kalo(arguments(c), run_options{.deadline = std::chrono::seconds(10)});
        EXPECT_TRUE(one_clear_failure(r, c.names));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(out_.path()), std::set<std::string>{}) << "an output file was left behind";
    }

    temp_dir in_;
    temp_dir out_;
};

const std::string max64 = "18446744073709551615";

const std::vector<bad_input> refused_inputs = {
    {"missing_disk_file", {"--disk", "$D/missing.img", "image", "0", "$O"}, "missing.img"},
    {"missing_remote_file", {"--remote", "$D/missing.img", "image", "0", "$O"}, "missing.img"},
    {"output_in_a_missing_directory", {"--disk", "$D/disk.img", "image", "0", "$D/none/out.img"}, "out.img"},
    {"output_is_a_directory", {"--disk", "$D/disk.img", "image", "0", "$D/dir"}, "dir"},
    {"read_at_the_end", {"--disk", "$D/disk.img", "read", "0", "--offset", "1M", "--length", "1"}, "end of drive 0"},
    {"read_past_the_end", {"--disk", "$D/disk.img", "read", "0", "--offset", "1048064", "--length", "1024"},
     "end of drive 0"},
    {"offset_near_the_top", {"--disk", "$D/disk.img", "read", "0", "--offset", "0xFFFFFFFFFFFFFE00", "--length", "1024"},
     "18446744073709551104"},
    {"length_of_all_bits", {"--disk", "$D/disk.img", "read", "0", "--length", max64}, max64},
    {"offset_beyond_64_bits", {"--disk", "$D/disk.img", "read", "0", "--offset", "99999999999999999999"},
     "99999999999999999999"},
    {"block_beyond_the_end", {"--disk", "$D/disk.img", "read", "0", "--block", "36028797018963968", "--count", "1"},
     "36028797018963968"},
    {"count_of_all_bits", {"--disk", "$D/disk.img", "read", "0", "--block", "1", "--count", max64}, max64},
    {"image_range_past_the_end",
     {"--disk", "$D/disk.img", "image", "0", "$O", "--offset", "1048064", "--length", "1024"}, "end of drive 0"},
    {"image_range_overflowing",
     {"--disk", "$D/disk.img", "image", "0", "$O", "--offset", "0xFFFFFFFFFFFFFE00", "--length", "1024"},
     "18446744073709551104"},
    {"uri_with_a_bad_port", {"--remote", "nbd://127.0.0.1:notaport/", "image", "0", "$O"}, "notaport"},
    {"uri_without_a_socket", {"--remote", "nbd+unix:///", "image", "0", "$O"}, "nbd+unix:///"},
    {"uri_with_an_empty_socket", {"--remote", "nbd+unix:///?socket=", "image", "0", "$O"}, "socket="},
    {"uri_cut_short", {"--remote", "nbd://[::1", "image", "0", "$O"}, "nbd://[::1"},
    {"uri_without_a_scheme", {"--remote", "://disk", "image", "0", "$O"}, "://disk"},
    {"uri_of_an_unknown_kind", {"--remote", "gopher://host/disk", "image", "0", "$O"}, "gopher://host/disk"},
    {"server_refusing", {"--remote", "nbd://127.0.0.1:1/", "image", "0", "$O"}, "127.0.0.1:1"},
    {"socket_missing", {"--remote", "nbd+unix:///?socket=$D/none.sock", "image", "0", "$O"}, "none.sock"},
};

TEST_P(bad_input_test, gets_one_clear_message_and_leaves_no_file) { check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(refused, bad_input_test, ::testing::ValuesIn(refused_inputs),
                         [](const ::testing::TestParamInfo<bad_input>& info) { return info.param.label; });

// Disk files that are no disks: a directory, a FIFO (which would make a
// reader wait for a writer for ever), an empty file, and files shorter than
// one sector. Each is named to --disk and to --remote, then
// listed and imaged.
std::vector<bad_input> unusable_disk_files() {
    struct kind {
        const char* label;
        const char* file;
        const char* names;
    };
    const kind kinds[] = {{"directory", "$D/dir", "dir"},
                          {"fifo", "$D/fifo", "fifo"},
                          {"empty_file", "$D/empty.img", "empty.img"},
                          {"less_than_a_sector", "$D/short.img", "short.img"},
                          {"less_than_a_4k_sector", "$D/short4k.img@4096", "short4k.img"}};
    std::vector<bad_input> cases;
    for (const kind& k : kinds) {
        for (const char* option : {"--disk", "--remote"}) {
            for (const bool imaging : {false, true}) {
                bad_input c{std::string(option + 2) + "_" + k.label + (imaging ? "_image" : "_list"),
                            {option, k.file},
                            k.names};
                if (imaging)
                    c.args.insert(c.args.end(), {"image", "0", "$O"});
                else
                    c.args.push_back("list");
                cases.push_back(c);
            }
        }
    }
    return cases;
}

class unusable_disk_file : public bad_input_test {};

TEST_P(unusable_disk_file, gets_one_clear_message_and_leaves_no_file) { check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(refused, unusable_disk_file, ::testing::ValuesIn(unusable_disk_files()),
                         [](const ::testing::TestParamInfo<bad_input>& info) { return info.param.label; });

}  // namespace
