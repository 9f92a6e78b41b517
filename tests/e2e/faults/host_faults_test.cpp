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
#include <unistd.h>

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
        if (kalo_test::find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
        write_file(dir_ / "disk.img", disk_);
    }

    std::unique_ptr<server_process> nbdkit(const std::string& name, const std::vector<std::string>& args) {
        const fs::path socket = dir_ / (name + ".sock");
        auto s = kalo_test::start_nbdkit(socket, args, server_process::errors::hidden);
        uri_ = "nbd+unix:///?socket=" + socket.string();
        return s;
    }

    bool holds_disk_bytes(const std::string& bytes, std::uint64_t offset) const {
        return offset + bytes.size() <= disk_.size() &&
               std::equal(bytes.begin(), bytes.end(), disk_.begin() + static_cast<std::ptrdiff_t>(offset),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    }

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
        // Requests of at most 256 KiB, so that the reads take their time
        // in any size kalo would choose.
        auto server = nbdkit("slow", {"-t", "1", "--filter=blocksize-policy", "--filter=delay", "file",
                                      (dir_ / "disk.img").string(), "delay-read=80ms", "blocksize-maximum=262144"});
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


// ------------------------------------------------------------ hostile users and disks

namespace hostile {

// A shell script with $KALO as the kalo binary, in kalo's test environment.
run_result kalo_sh(const std::string& script, run_options options = {}) {
    options.env.emplace("KALO", KALO_BINARY);
    options.env.emplace("KALO_DRIVES", "");
    options.env.emplace("LANG", "C.UTF-8");
    options.env.emplace("LANGUAGE", std::nullopt);
    options.env.emplace("LC_ALL", std::nullopt);
    if (options.deadline == std::chrono::milliseconds(60000)) options.deadline = std::chrono::seconds(30);
    return kalo_test::run_program({"sh", "-c", script}, options);
}

std::string quoted(const fs::path& p) { return kalo_test::shell_quote(p.string()); }

// No byte that a terminal acts on: controls other than the line end, and
// the C1 controls (U+0080..U+009F).
::testing::AssertionResult terminal_safe(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool control = (c < 0x20 && c != '\n') || c == 0x7F;
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (control || c1)
            return ::testing::AssertionFailure() << "byte " << int(c) << " at " << i << " in: " << text;
    }
    return ::testing::AssertionSuccess();
}

const std::string replacement = "\xEF\xBF\xBD";

// stderr is one line "kalo: ..." that holds text.
::testing::AssertionResult one_line_saying(const std::string& err, const std::string& text) {
    const auto l = lines(err);
    if (l.size() != 1 || l[0].rfind("kalo: ", 0) != 0 || l[0].find(text) == std::string::npos)
        return ::testing::AssertionFailure() << "not one line saying '" << text << "': " << err;
    return ::testing::AssertionSuccess();
}

// A GPT disk of 8 MiB whose one partition has the given name (sfdisk
// writes it as it gets it).
fs::path gpt_disk_named(const temp_dir& dir, const std::string& file, const std::string& name) {
    const fs::path disk = dir / file;
    write_file(disk, std::vector<std::uint8_t>(8u << 20, 0));
    const std::string q = quoted(disk);
    EXPECT_EQ(kalo_test::shell("printf 'label: gpt\\n,1M,L\\n' | sfdisk -q " + q + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(kalo_test::shell("sfdisk -q --part-label " + q + " 1 " + kalo_test::shell_quote(name) + " >/dev/null 2>&1"), 0);
    return disk;
}

// Names with control characters, from the disk (a GPT partition name) and
// from the user (the image file's name): the text output shows them
// escaped, on one line each, and JSON gives them as they are.
TEST(hostile_text, control_characters_are_escaped_in_text_and_kept_in_json) {
    temp_dir dir;
    struct named {
        std::string name, escaped;
    } names[] = {
        {"a\nb", "a\\nb"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"tab\tcr\rdel\x7f", "tab\\tcr\\rdel\\x7f"},
        {"csi\xC2\x9B" "2J", "csi\\u009b2J"},
    };
    int k = 0;
    for (const auto& n : names) {
        SCOPED_TRACE(n.escaped);
        const fs::path disk = gpt_disk_named(dir, "d" + std::to_string(k++) + n.name + ".img", n.name);
        const run_result layout = kalo({"--disk", disk.string(), "layout", "0"});
        ASSERT_EQ(layout.exit_code, 0) << layout.err;
        EXPECT_TRUE(terminal_safe(layout.out));
        EXPECT_NE(layout.out.find("\"" + n.escaped + "\""), std::string::npos) << layout.out;
        // heading 3, bar 1, table 2, detail 1, a blank line, file systems 2
        EXPECT_EQ(lines(layout.out).size(), 10u) << layout.out;
        const run_result list = kalo({"--disk", disk.string(), "list"});
        ASSERT_EQ(list.exit_code, 0);
        EXPECT_TRUE(terminal_safe(list.out));
        EXPECT_NE(list.out.find(n.escaped + ".img"), std::string::npos) << list.out;

        const run_result json = kalo({"--disk", disk.string(), "layout", "0", "--json"});
        ASSERT_EQ(json.exit_code, 0);
        EXPECT_EQ(nlohmann::json::parse(json.out).at("partitions").at(0).at("name"), n.name);
        // An error naming the file is one escaped line too.
        const run_result error = kalo({"--disk", disk.string(), "read", "0", "--length", "bad" + n.name});
        EXPECT_TRUE(one_clear_failure(error, "bad" + n.escaped));
        EXPECT_TRUE(terminal_safe(error.err));
    }
}

// Bytes that are not UTF-8 wherever a user or a disk puts text: every
// --json run ends with one parsable document, the bytes replaced by U+FFFD.
struct json_case {
    std::string label;
    std::vector<std::string> args;  // $D: the input directory
    int code;
    std::string key;     // "error", or "file" for the image's summary
    std::string expect;  // what the text at key holds
};

void PrintTo(const json_case& c, std::ostream* os) { *os << c.label; }

class json_never_fails : public ::testing::TestWithParam<json_case> {};

TEST_P(json_never_fails, with_bytes_that_are_not_utf8) {
    temp_dir dir;
    write_file(dir / "disk.img", std::vector<std::uint8_t>(1u << 20, 0x4B));
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        for (std::size_t at; (at = a.find("$D")) != std::string::npos;) a.replace(at, 2, dir.path().string());
        args.push_back(a);
    }
    args.push_back("--json");
    const run_result r = kalo(args);
    ASSERT_EQ(r.exit_code, GetParam().code) << r.err;
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_NE(doc.at(GetParam().key).get<std::string>().find(GetParam().expect), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.find("terminate") == std::string::npos) << r.err;
    if (GetParam().code == 0) {
        EXPECT_EQ(read_file(dir / "out\xff.img"), std::vector<std::uint8_t>(1u << 20, 0x4B));
    }
}

const json_case json_cases[] = {
    {"missing_disk", {"--disk", "$D/nope\xff.img", "list"}, 2, "error", "nope" + replacement + ".img"},
    {"bad_offset", {"--disk", "$D/disk.img", "read", "0", "--offset", "1\xff"}, 2, "error", "1" + replacement},
    {"bad_drive_number", {"--disk", "$D/disk.img", "layout", "\xff"}, 2, "error", replacement},
    {"bad_log_path", {"--log", "$D/no\xff/log", "list"}, 2, "error", "no" + replacement + "/log"},
    {"unknown_command", {"fr\xffob"}, 2, "error", "fr" + replacement + "ob"},
    {"overlong_and_surrogate", {"--disk", "$D/\xC0\xAF\xED\xA0\x80.img", "list"}, 2, "error",
     replacement + replacement + replacement + replacement + replacement + ".img"},
    {"image_target", {"--disk", "$D/disk.img", "image", "0", "$D/out\xff.img"}, 0, "file",
     "out" + replacement + ".img"},
};

INSTANTIATE_TEST_SUITE_P(hostile, json_never_fails, ::testing::ValuesIn(json_cases),
                         [](const ::testing::TestParamInfo<json_case>& info) { return info.param.label; });

// Output that cannot be written (a full device) is a failure: exit 1 and
// one line, for text and JSON and every command that prints.
TEST(lost_output, is_exit_1_with_one_line) {
    temp_dir dir;
    write_file(dir / "disk.img", std::vector<std::uint8_t>(1u << 20, 0x4B));
    const std::string d = "--disk " + quoted(dir / "disk.img");
    const std::string commands[] = {
        "list", "list --json", "layout 0", "layout 0 --json", "read 0", "read 0 --json", "read 0 --raw --length 1M",
        "image 0 " + quoted(dir / "copy.img") + " --no-progress", "--help",
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c);
        fs::remove(dir / "copy.img");
        const run_result r = kalo_sh("\"$KALO\" " + d + " " + c + " > /dev/full");
        EXPECT_TRUE(one_clear_failure(r, "cannot write to standard output")) << r.err;
        EXPECT_EQ(r.exit_code, 1);
    }
}

// Two images to one new target at the same moment: exactly one wins, and
// the SHA-256 it reports is the file's. A dangling symbolic link holds the
// name like a file.
TEST(no_replace, is_atomic_and_counts_a_dangling_link) {
    temp_dir dir;
    // Large enough that both runs are copying when the first one finishes.
    std::vector<std::uint8_t> a(32u << 20, 0x41), b(32u << 20, 0x42);
    write_file(dir / "a.img", a);
    write_file(dir / "b.img", b);
    const fs::path target = dir / "t.img";
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        fs::remove(target);
        const run_result r = kalo_sh(
            "cd " + quoted(dir.path()) +
            " || exit 9; { \"$KALO\" --disk a.img image 0 t.img --json > a.json 2>/dev/null; echo $? > a.rc; } &"
            " { \"$KALO\" --disk b.img image 0 t.img --json > b.json 2>/dev/null; echo $? > b.rc; } & wait");
        ASSERT_EQ(r.exit_code, 0);
        const auto rc = [&](const char* f) { return read_file(dir / f) == std::vector<std::uint8_t>{'0', '\n'}; };
        ASSERT_NE(rc("a.rc"), rc("b.rc")) << "both or neither image succeeded";
        const char* winner = rc("a.rc") ? "a.json" : "b.json";
        const auto doc = nlohmann::json::parse(read_file(dir / winner));
        const std::string sum = kalo_test::shell("sha256sum " + quoted(target) + " > " + quoted(dir / "sum")) == 0
                                    ? [&] { auto s = read_file(dir / "sum"); return std::string(s.begin(), s.begin() + 64); }()
                                    : "";
        EXPECT_EQ(doc.at("sha256").get<std::string>(), sum);
        EXPECT_EQ(read_file(target), rc("a.rc") ? a : b);
    }
    fs::remove(target);
    fs::create_symlink(dir / "nowhere", target);
    const run_result r = kalo({"--disk", (dir / "a.img").string(), "image", "0", target.string()});
    EXPECT_TRUE(one_clear_failure(r, "already exists"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Every signal that ends a command line program, during an image: the
// temporary file goes, one line says so, the exit code is 128 + the signal.
TEST(signals, during_an_image_leave_nothing) {
    temp_dir dir;
    const fs::path disk = dir / "big.img";
    { std::ofstream(disk, std::ios::binary).close(); }
    fs::resize_file(disk, 4ull << 30);  // sparse: the copy takes seconds
    fs::create_directory(dir / "out");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        const run_result r = kalo_sh("\"$KALO\" --disk " + quoted(disk) + " image 0 " + quoted(dir / "out/copy.img") +
                                     " --no-progress & p=$!; sleep 0.5; kill -" + std::to_string(sig) +
                                     " $p; wait $p");
        EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
        EXPECT_TRUE(one_line_saying(r.err, "was not written"));
        EXPECT_EQ(entries(dir / "out"), std::set<std::string>{});
    }
    // The reader of --progress goes away after its first bytes.
    const run_result r = kalo_sh("( \"$KALO\" --disk " + quoted(disk) + " image 0 " + quoted(dir / "out/copy.img") +
                                 " --progress=3 3>&1 >/dev/null 2>" + quoted(dir / "err") + "; echo $? > " +
                                 quoted(dir / "rc") + " ) | head -c 1 > /dev/null");
    ASSERT_FALSE(r.timed_out);
    const auto rc = read_file(dir / "rc");
    EXPECT_EQ(std::string(rc.begin(), rc.end()), std::to_string(128 + SIGPIPE) + "\n");
    const auto err = read_file(dir / "err");
    EXPECT_TRUE(one_line_saying(std::string(err.begin(), err.end()), "--progress"));
    EXPECT_EQ(entries(dir / "out"), std::set<std::string>{});

    // A progress file on a full disk is no reader gone: its own reason, and
    // exit 1, with and without a mapfile (whose map is kept).
    if (fs::exists("/dev/full"))
        for (const std::string& map : {std::string(), " --map " + quoted(dir / "out/copy.map")}) {
            const run_result full = kalo_sh("\"$KALO\" --disk " + quoted(disk) + " image 0 " + quoted(dir / "out/copy.img") +
                                            " --length 1M --force --progress=3" + map + " 3>/dev/full");
            EXPECT_EQ(full.exit_code, 1) << full.err;
            EXPECT_TRUE(one_line_saying(full.err, "No space left on device")) << full.err;
        }
}

// A server that stalls: SIGINT ends the image at once, not when the I/O
// time-out (here 60 s) runs out. The 15 s deadline is far above a prompt
// end and far below the time-out.
TEST_F(nbd_faults, sigint_ends_an_image_while_the_server_stalls) {
    auto server = nbdkit("stall", {"--filter=delay", "file", (dir_ / "disk.img").string(), "delay-read=40"});
    run_options o;
    o.deadline = std::chrono::seconds(15);
    const run_result r = kalo_sh("\"$KALO\" --io-timeout 60 --remote " + kalo_test::shell_quote(uri_) + " image 0 " +
                                     quoted(out_ / "copy.img") + " --no-progress & p=$!; sleep 1; kill -INT $p; wait $p",
                                 o);
    ASSERT_FALSE(r.timed_out) << "kalo did not end after SIGINT";
    EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.err;
    EXPECT_TRUE(one_line_saying(r.err, "interrupted by SIGINT"));
    EXPECT_EQ(entries(out_.path()), std::set<std::string>{});
}

// Partial sectors: on every path the drive is the whole sectors, and kalo
// says once, on stderr and in the JSON document, how many bytes are left.
TEST_F(nbd_faults, trailing_bytes_are_no_part_of_the_drive_on_every_path) {
    std::vector<std::uint8_t> bytes(1023);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    write_file(dir_ / "odd.img", bytes);
    write_file(dir_ / "k1000.img", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 1000));
    auto server = nbdkit("odd", {"file", (dir_ / "k1000.img").string()});
    const std::string odd = (dir_ / "odd.img").string();
    struct path_case {
        const char* label;
        std::vector<std::string> args;
        run_options options;
        std::uint64_t trailing;
    } cases[] = {
        {"disk", {"--disk", odd}, {}, 511},
        {"kalo_drives", {}, run_options{.env = {{"KALO_DRIVES", odd}}}, 511},
        {"remote_file", {"--remote", odd}, {}, 511},
        {"remote_nbd", {"--remote", uri_}, {}, 488},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"list", "--json"});
        const run_result list = kalo(args, c.options);
        ASSERT_EQ(list.exit_code, 0) << list.err;
        const auto doc = nlohmann::json::parse(list.out);
        EXPECT_EQ(doc.at("drives").at(0).at("size"), 512);
        const std::string said = std::to_string(c.trailing) + " bytes";
        ASSERT_EQ(doc.at("warnings").size(), 1u) << list.out;
        EXPECT_NE(doc.at("warnings").at(0).get<std::string>().find(said), std::string::npos) << list.out;
        ASSERT_EQ(lines(list.err).size(), 1u) << list.err;
        EXPECT_NE(list.err.find("kalo: warning: "), std::string::npos);
        EXPECT_NE(list.err.find(said), std::string::npos) << list.err;

        args = c.args;
        args.insert(args.end(), {"image", "0", (out_ / "copy.img").string(), "--no-progress"});
        const run_result image = kalo(args, c.options);
        ASSERT_EQ(image.exit_code, 0) << image.err;
        EXPECT_EQ(read_file(out_ / "copy.img"), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 512));
        fs::remove(out_ / "copy.img");
    }
    // The same missing file is the same error on every path.
    const std::string missing = (dir_ / "none.img").string();
    EXPECT_EQ(kalo({"--disk", missing, "list"}).exit_code, 2);
    EXPECT_EQ(kalo({"--remote", missing, "list"}).exit_code, 2);
}

// Inputs that would vanish without a word: one warning each, or a refusal.
TEST(dropped_inputs, are_warned_or_refused) {
    temp_dir dir;
    write_file(dir / "disk.img", std::vector<std::uint8_t>(1u << 20, 0x4B));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string disk = (dir / "disk.img").string();
    const std::vector<std::string> unusable = {disk + "@0", disk + "@513", (dir / "missing.img").string(),
                                               (dir / "fifo").string()};
    std::string list = disk;
    for (const auto& u : unusable) list += ":" + u;
    const run_result r = kalo({"list"}, run_options{.env = {{"KALO_DRIVES", list}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> warnings;
    for (const auto& l : lines(r.err))
        if (l.rfind("kalo: warning: KALO_DRIVES entry ", 0) == 0) warnings.push_back(l);
    ASSERT_EQ(warnings.size(), unusable.size()) << r.err;
    for (std::size_t i = 0; i < unusable.size(); ++i)
        EXPECT_NE(warnings[i].find("entry " + std::to_string(i + 1) + " is not usable"), std::string::npos)
            << warnings[i];

    // A drive map that is full: --disk is refused, naming the limit.
    std::string full = disk;
    for (int i = 1; i < 256; ++i) full += ":" + disk;
    const run_result refused =
        kalo({"--disk", disk, "list"}, run_options{.env = {{"KALO_DRIVES", full}}, .deadline = std::chrono::seconds(60)});
    EXPECT_TRUE(one_clear_failure(refused, "256"));
    EXPECT_EQ(refused.exit_code, 2);

    // No readable disk: root is not told to become root, and the one who
    // gave no --disk is told about it.
    const run_result none = kalo({"list"}, run_options{.env = {{"KALO_DRIVES", (dir / "missing.img").string()}}});
    EXPECT_EQ(none.exit_code, 0);
    if (geteuid() == 0) {
        EXPECT_EQ(none.out.find("run kalo as root"), std::string::npos) << none.out;
        EXPECT_NE(none.out.find("not even as root"), std::string::npos) << none.out;
    } else {
        EXPECT_NE(none.out.find("run kalo as root"), std::string::npos) << none.out;
    }
    EXPECT_NE(none.out.find("--disk IMAGE"), std::string::npos) << none.out;
}

// A target whose name fits also fits with the temporary name beside it.
TEST(long_names, of_the_target_fit_the_temporary_file) {
    temp_dir dir;
    write_file(dir / "disk.img", std::vector<std::uint8_t>(1u << 20, 0x4B));
    for (const std::size_t length : {std::size_t{236}, std::size_t{255}}) {
        const fs::path target = dir / (std::string(length - 4, 'x') + ".img");
        const run_result r = kalo({"--disk", (dir / "disk.img").string(), "image", "0", target.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(fs::file_size(target), 1u << 20);
    }
    const fs::path too_long = dir / (std::string(256, 'y'));
    EXPECT_TRUE(one_clear_failure(kalo({"--disk", (dir / "disk.img").string(), "image", "0", too_long.string()}),
                                  "longer than 255 bytes"));
}

// The names the remote service hands out pass the platform's converter:
// ill-formed UTF-8 comes back with one U+FFFD per maximal subpart, as
// MultiByteToWideChar gives it.
TEST(ill_formed_names, become_replacement_characters_by_maximal_subparts) {
    temp_dir dir;
    struct name_case {
        std::string bytes;
        int replacements;
    } cases[] = {{"\xF4\x90\x80\x80", 4}, {"\xED\xA0\x80", 3}, {"\xC0\xAF", 2}, {"\xE2\x82", 1}, {"\xF0\x9F\x92", 1}};
    for (const auto& c : cases) {
        const fs::path disk = dir / ("n" + c.bytes + ".img");
        write_file(disk, std::vector<std::uint8_t>(4096, 0));
        const run_result r = kalo({"--remote", disk.string(), "list", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string expected = (dir / "n").string();
        for (int i = 0; i < c.replacements; ++i) expected += replacement;
        EXPECT_EQ(nlohmann::json::parse(r.out).at("drives").at(0).at("name"), expected + ".img");
    }
}

}  // namespace hostile

}  // namespace
