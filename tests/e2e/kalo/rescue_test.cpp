// Rescue imaging end to end: kalo image --map against nbdkit exports of
// random bytes that fail every read, some reads at random, fixed ranges or
// answer slowly; mapfiles read back by GNU ddrescuelog; the hashes; kalo
// map's picture.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "support.h"

namespace hosttest {
namespace {

using kalo_test::shell;
using kalo_test::shell_quote;

// One block of a mapfile as a test reads it: the lines that are no
// comments, after the status line.
struct block {
    std::uint64_t pos, size;
    char status;
    bool operator==(const block&) const = default;
};

std::vector<block> blocks_in(const fs::path& mapfile) {
    std::ifstream in(mapfile);
    std::vector<block> list;
    std::string line;
    bool status_line = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (status_line) {
            status_line = false;
            continue;
        }
        std::istringstream words(line);
        std::string pos, size;
        char status = 0;
        words >> pos >> size >> status;
        list.push_back({std::stoull(pos, nullptr, 0), std::stoull(size, nullptr, 0), status});
    }
    return list;
}

std::uint64_t bytes_with(const std::vector<block>& list, char status) {
    std::uint64_t n = 0;
    for (const auto& b : list)
        if (b.status == status) n += b.size;
    return n;
}

class rescue_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
        std::mt19937 random(5);
        source_.resize(disk_bytes);
        for (auto& b : source_) b = static_cast<std::uint8_t>(random());
        disk_ = dir_.write("disk.img", source_);
    }

    std::unique_ptr<server> nbdkit(const std::string& name, std::vector<std::string> args) {
        // Its lines about the errors it injects are no news here.
        return kalo_test::start_nbdkit(dir_ / (name + ".sock"), args, server::errors::hidden);
    }

    result image(const server& srv, std::vector<std::string> args, const run_options& o = {}) {
        std::vector<std::string> argv{kalo(), "--remote", srv.uri(), "image", "0", target_.string(), "--map",
                                      map_.string(), "--no-progress"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, o);
    }

    // ddrescuelog, where it is installed, reads the mapfile and agrees on
    // which sectors are finished and on whether the rescue is done.
    void expect_ddrescuelog_reads(std::uint64_t finished, std::uint64_t range = disk_bytes) {
        if (find_program("ddrescuelog").empty()) {
            std::printf("[ rescue ] ddrescuelog is not installed (Debian package gddrescue): not checked\n");
            return;
        }
        const std::string map = shell_quote(map_.string());
        std::string output;
        ASSERT_EQ(shell("ddrescuelog -t " + map + " 2>&1", &output), 0) << output;
        EXPECT_NE(output.find("rescued"), std::string::npos) << output;
        std::string listed;
        ASSERT_EQ(shell("ddrescuelog -b 512 -l+ " + map + " | wc -l", &listed), 0);
        EXPECT_EQ(std::stoull(listed) * 512, finished) << "sectors ddrescuelog lists as finished";
        // --done-status: 0 exactly when everything is finished.
        EXPECT_EQ(shell("ddrescuelog -D " + map + " > /dev/null 2>&1") == 0, finished == range) << output;
    }

    static constexpr std::uint64_t disk_bytes = 8 << 20;
    temp_dir dir_;
    std::vector<std::uint8_t> source_;
    fs::path disk_;
    temp_dir out_;
    fs::path target_ = out_ / "copy.img";
    fs::path map_ = out_ / "copy.map";
};

// Every read fails: the run ends with exit 1, the mapfile covers the drive
// with nothing finished and nothing left non-tried, and a summary says so;
// --skip-errors without a map gives a copy of zeros listed unreadable, and
// exit 1 with one line, as nothing at all was read.
TEST_F(rescue_test, a_dead_drive_ends_with_nothing_rescued) {
    auto srv = nbdkit("dead", {"--filter=error", "file", disk_.string(), "error-rate=100%"});
    auto r = image(*srv, {"--json"});
    ASSERT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("not complete"), std::string::npos) << r.err;
    json doc = parse(r);
    EXPECT_EQ(doc["complete"], false);
    EXPECT_EQ(doc["rescued"], 0);
    EXPECT_FALSE(doc.contains("sha256"));
    auto list = blocks_in(map_);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().pos, 0u);
    EXPECT_EQ(list.back().pos + list.back().size, disk_bytes);
    EXPECT_EQ(bytes_with(list, '+'), 0u);
    EXPECT_EQ(bytes_with(list, '?'), 0u);
    EXPECT_GT(bytes_with(list, '-'), 0u);
    EXPECT_EQ(doc["bad"], bytes_with(list, '-'));
    EXPECT_EQ(fs::file_size(target_), disk_bytes);
    expect_ddrescuelog_reads(0);

    const fs::path zeros = out_ / "zeros.img";
    auto skipped = run({kalo(), "--remote", srv->uri(), "image", "0", zeros.string(), "--skip-errors", "--json"});
    ASSERT_EQ(skipped.exit_code, 1) << skipped.err;
    EXPECT_EQ(skipped.err_lines().size(), 1u) << skipped.err;
    EXPECT_NE(skipped.err.find("nothing of drive 0 could be read"), std::string::npos) << skipped.err;
    json s = parse(skipped);
    EXPECT_EQ(s["unreadable"], json::parse(R"([{"offset":0,"length":8388608}])"));
    EXPECT_EQ(read_file(zeros), std::vector<std::uint8_t>(disk_bytes, 0));
    EXPECT_EQ(s["sha256"], sha256_hex(std::vector<std::uint8_t>(disk_bytes, 0)));
}

// A fifth of the reads fail at random: running the same command again
// (which reads the bad sectors of the runs before once more) until it ends
// with 0 gives the drive's bytes and a mapfile of '+' only.
TEST_F(rescue_test, transient_errors_heal_when_the_same_command_runs_again) {
    auto srv = nbdkit("flaky", {"--filter=error", "file", disk_.string(), "error-rate=20%"});
    int runs = 0;
    result r;
    do {
        r = image(*srv, {});
        ++runs;
        ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
        auto list = blocks_in(map_);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back().pos + list.back().size, disk_bytes);
    } while (r.exit_code != 0 && runs < 15);
    ASSERT_EQ(r.exit_code, 0) << "after " << runs << " runs: " << r.err;
    EXPECT_EQ(read_file(target_), source_);
    EXPECT_EQ(blocks_in(map_), (std::vector<block>{{0, disk_bytes, '+'}}));
    EXPECT_NE(r.out.find("SHA-256: " + sha256_hex(source_)), std::string::npos) << r.out;
    expect_ddrescuelog_reads(disk_bytes);
    std::printf("[ rescue ] 20%% of the reads failing: a whole copy after %d runs\n", runs);
}

// SIGINT or SIGTERM while the copy runs: the mapfile says what was copied
// (those bytes are in FILE), nothing else stays behind, and the same command
// goes on to the drive's bytes.
TEST_F(rescue_test, an_interrupted_copy_resumes_from_its_mapfile) {
    auto srv = nbdkit("slow", {"-t", "1", "--filter=delay", "file", disk_.string(), "delay-read=40ms"});
    for (const auto& [number, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        fs::remove(target_);
        fs::remove(map_);
        // kalo in the background, stopped once a progress line shows bytes
        // done.
        const fs::path progress = dir_ / "progress", code = dir_ / "code";
        fs::remove(progress);
        const std::string command =
            "LANG=C.UTF-8 " + shell_quote(kalo()) + " --remote " + shell_quote(srv->uri()) + " image 0 " +
            shell_quote(target_.string()) + " --map " + shell_quote(map_.string()) + " --no-progress --progress=3 3>" +
            shell_quote(progress.string()) + " 2>" + shell_quote((dir_ / "err").string()) + " & p=$!; i=0; " +
            "while [ $i -lt 400 ] && ! grep -q '^[1-9]' " + shell_quote(progress.string()) +
            " 2>/dev/null; do sleep 0.02; i=$((i+1)); done; kill -" + std::to_string(number) + " $p; wait $p; echo $? > " +
            shell_quote(code.string());
        ASSERT_EQ(shell(command), 0);
        int exit_code = -1;
        std::ifstream(code) >> exit_code;
        ASSERT_EQ(exit_code, 128 + number);
        std::ifstream err_in(dir_ / "err");
        const std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
        EXPECT_NE(err.find(std::string("interrupted by ") + name), std::string::npos) << err;
        auto list = blocks_in(map_);
        const std::uint64_t done = bytes_with(list, '+');
        EXPECT_GT(done, 0u);
        EXPECT_LT(done, disk_bytes);
        const auto copy = read_file(target_);
        for (const auto& b : list) {
            if (b.status == '+') {
                ASSERT_TRUE(
                    std::equal(source_.begin() + b.pos, source_.begin() + b.pos + b.size, copy.begin() + b.pos));
            }
        }
        EXPECT_EQ(files_in(out_.path()), (std::set<std::string>{"copy.img", "copy.map"}));

        auto resumed = image(*srv, {"--json"});
        ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
        EXPECT_EQ(read_file(target_), source_);
        EXPECT_EQ(parse(resumed)["sha256"], sha256_hex(source_));
        EXPECT_EQ(files_in(out_.path()), (std::set<std::string>{"copy.img", "copy.map"}));
    }
}

// nbdkit's ddrescue filter fails the reads of fixed ranges: the copy is the
// drive elsewhere, those ranges are zero, and the mapfile marks exactly
// them bad.
TEST_F(rescue_test, fixed_bad_ranges_are_zero_and_marked_bad_exactly) {
    const fs::path bad_map = dir_ / "bad.map";
    std::ofstream(bad_map) << "0 + 1\n"
                              "0x00000000 0x00000200 -\n"
                              "0x00000200 0x0017FE00 +\n"
                              "0x00180000 0x00001000 -\n"
                              "0x00181000 0x0027F000 +\n"
                              "0x00400000 0x00000200 -\n"
                              "0x00400200 0x003FFC00 +\n"
                              "0x007FFE00 0x00000200 -\n";
    auto srv = nbdkit("bad", {"--filter=ddrescue", "file", disk_.string(), "ddrescue-mapfile=" + bad_map.string()});
    auto r = image(*srv, {});
    ASSERT_EQ(r.exit_code, 1) << r.err;
    const std::vector<block> want{{0, 0x200, '-'},         {0x200, 0x17FE00, '+'},    {0x180000, 0x1000, '-'},
                                  {0x181000, 0x27F000, '+'}, {0x400000, 0x200, '-'}, {0x400200, 0x3FFC00, '+'},
                                  {0x7FFE00, 0x200, '-'}};
    EXPECT_EQ(blocks_in(map_), want);
    auto expected = source_;
    for (const auto& b : want)
        if (b.status == '-') std::fill_n(expected.begin() + b.pos, b.size, 0);
    EXPECT_EQ(read_file(target_), expected);
    EXPECT_NE(r.out.find("Bad: 5632 bytes in 4 areas"), std::string::npos) << r.out;
    expect_ddrescuelog_reads(disk_bytes - 5632);

    // The ranges are still bad: another run with retries changes nothing.
    auto again = image(*srv, {"--retries", "2"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(blocks_in(map_), want);
    EXPECT_EQ(read_file(target_), expected);
}

// The terminal's text as it stands line by line: escape sequences left out,
// each line as the last carriage return left it.
std::vector<std::string> screen_lines_of(const std::string& output) {
    static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]");
    const std::string plain = std::regex_replace(output, escapes, "");
    std::vector<std::string> lines;
    std::istringstream in(plain);
    for (std::string line; std::getline(in, line);) {
        const auto cr = line.find_last_of('\r', line.size() > 1 ? line.size() - 2 : 0);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (cr != std::string::npos && cr + 1 < line.size()) line = line.substr(cr + 1);
        lines.push_back(line);
    }
    return lines;
}

// The progress of a rescue: on a terminal of any width a screen of what is
// rescued and left in each state, the bad areas and read errors, rates,
// times and the phase, each line within the width; on a descriptor lines
// "DONE TOTAL" whose last DONE is the bytes rescued.
TEST_F(rescue_test, progress_shows_rescued_bad_and_non_tried) {
    const fs::path bad_map = dir_ / "bad.map";
    std::ofstream(bad_map) << "0 + 1\n0 0x400000 +\n0x400000 0x1000 -\n0x401000 0x3FF000 +\n";
    auto srv = nbdkit("bad", {"--filter=ddrescue", "file", disk_.string(), "ddrescue-mapfile=" + bad_map.string()});
    for (unsigned short columns : {40, 80, 132}) {
        fs::remove(map_);
        fs::remove(target_);
        run_options wide;
        wide.columns = columns;
        auto shown = run_in_terminal({kalo(), "--remote", srv->uri(), "image", "0", target_.string(), "--map",
                                      map_.string()},
                                     wide);
        EXPECT_EQ(shown.exit_code, 1);
        const auto lines = screen_lines_of(shown.out);
        // The last screen: from its last "rescued:" line to its phase.
        auto first = std::find_if(lines.rbegin(), lines.rend(),
                                  [](const std::string& l) { return l.rfind("rescued: ", 0) == 0; });
        ASSERT_NE(first, lines.rend()) << shown.out;
        std::string screen;
        for (auto it = first.base() - 1; it != lines.end(); ++it) {
            EXPECT_LT(it->size(), columns) << columns << ": " << *it;
            screen += *it + "\n";
            if (it->rfind("phase: ", 0) == 0) break;
        }
        // Each state after the first is drawn over the one before: the
        // cursor goes up by the screen's lines first.
        std::size_t screens = 0, climbs = 0, screen_lines = 0;
        for (auto at = shown.out.find("rescued: "); at != std::string::npos; at = shown.out.find("rescued: ", at + 1))
            ++screens;
        for (char ch : screen) screen_lines += ch == '\n';
        const std::string climb = "\r\x1b[" + std::to_string(screen_lines) + "A";
        for (auto at = shown.out.find(climb); at != std::string::npos; at = shown.out.find(climb, at + 1)) ++climbs;
        EXPECT_GE(screens, 2u);
        EXPECT_EQ(climbs, screens - 1) << columns << " columns";
        const auto errors = screen.find("read errors: ");
        ASSERT_NE(errors, std::string::npos);
        EXPECT_GE(std::stoul(screen.substr(errors + 13)), 1u) << screen;
        for (const char* shows : {"rescued: 8.00 MiB (99.95%)", "non-tried: 0 B", "bad: 4.00 KiB", "non-trimmed: 0 B",
                                  "non-scraped: 0 B", "bad areas: 1", "read errors: ", "current rate: ",
                                  "average rate: ", "elapsed: ", "last good read: ", "remaining: 0:00",
                                  "phase: "})
            EXPECT_NE(screen.find(shows), std::string::npos) << columns << " columns, no \"" << shows << "\" in\n"
                                                             << screen;
    }

    fs::remove(map_);
    fs::remove(target_);
    run_options o;
    std::vector<std::string> lines;
    o.on_fd3_line = [&](const std::string& line) { lines.push_back(line); };
    auto r = image(*srv, {"--progress=3"}, o);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::to_string(disk_bytes - 4096) + " " + std::to_string(disk_bytes));
}

// A range of the drive: the mapfile gives drive positions, FILE holds the
// range from its first byte, and a bad sector lands at its place in both.
TEST_F(rescue_test, a_range_is_mapped_at_its_drive_positions) {
    const fs::path bad_map = dir_ / "bad.map";
    std::ofstream(bad_map) << "0 + 1\n0 0x180000 +\n0x180000 0x200 -\n0x180200 0x67FE00 +\n";
    auto srv = nbdkit("bad", {"--filter=ddrescue", "file", disk_.string(), "ddrescue-mapfile=" + bad_map.string()});
    auto r = image(*srv, {"--offset", "1M", "--length", "2M", "--json"});
    ASSERT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(parse(r)["bad"], 512);
    EXPECT_EQ(blocks_in(map_), (std::vector<block>{{0x100000, 0x80000, '+'}, {0x180000, 0x200, '-'},
                                                   {0x180200, 0x17FE00, '+'}}));
    auto expected = slice(source_, 0x100000, 0x200000);
    std::fill_n(expected.begin() + 0x80000, 0x200, 0);
    EXPECT_EQ(read_file(target_), expected);
    expect_ddrescuelog_reads(0x200000 - 512, 0x200000);
}

// What a rescue refuses, each with one line and nothing changed: a mapfile
// that is none, one of another copy, a FILE that is no copy being resumed,
// a map claiming bytes of a FILE that is gone, and options that exclude
// each other.
TEST_F(rescue_test, mapfiles_that_do_not_fit_are_refused) {
    auto srv = nbdkit("good", {"file", disk_.string()});
    struct case_t {
        const char* name;
        const char* mapfile;  // null: none
        bool file_exists;
        std::vector<std::string> extra;
        int code;
        const char* error;
    };
    const case_t cases[] = {
        {"garbage", "this is no mapfile\n", false, {}, 1, "line 1: the status line must be"},
        {"overlapping blocks", "0 ? 1\n0 0x800000 ?\n0x100 0x200 +\n", false, {}, 1, "line 3: the block overlaps"},
        {"another size", "0 ? 1\n0 0x400000 ?\n", false, {}, 1, "belongs to another copy"},
        {"another start", "0 ? 1\n0x200 0x800000 ?\n", false, {}, 1, "belongs to another copy"},
        {"off the block grid", "0 ? 1\n0 0x100 +\n0x100 0x7FFF00 ?\n", true, {}, 1, "not made of whole 512-byte blocks"},
        {"a FILE without its map", nullptr, true, {}, 1, "use --force"},
        {"a map whose FILE is gone", "0 ? 1\n0 0x1000 +\n0x1000 0x7FF000 ?\n", false, {}, 1, "does not exist"},
        {"--skip-errors", nullptr, false, {"--skip-errors"}, 2, "cannot be combined"},
        {"an unknown hash", nullptr, false, {"--hash", "sha512"}, 2, "unknown hash 'sha512'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(map_);
        fs::remove(target_);
        if (c.mapfile) std::ofstream(map_) << c.mapfile;
        const std::vector<std::uint8_t> old_bytes(100, 0x5A);
        if (c.file_exists) kalo_test::write_file(target_, old_bytes);
        auto r = image(*srv, c.extra);
        expect_error(r, c.code, c.error);
        if (c.mapfile) {
            std::ifstream in(map_);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, c.mapfile);
        }
        EXPECT_EQ(fs::exists(target_), c.file_exists);
        if (c.file_exists) {
            EXPECT_EQ(read_file(target_), old_bytes);
        }
    }
    // --retries without --map or --skip-errors has nothing to retry.
    expect_error(run({kalo(), "--remote", srv->uri(), "image", "0", (out_ / "plain.img").string(), "--retries", "1"}),
                 2, "--retries goes with --map or --skip-errors");
    EXPECT_FALSE(fs::exists(out_ / "plain.img"));
    // With --force an existing FILE is copied into, in place.
    fs::remove(map_);
    kalo_test::write_file(target_, std::vector<std::uint8_t>(100, 0x5A));
    auto forced = image(*srv, {"--force"});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(read_file(target_), source_);
}

// A FILE whose name holds a line break and a '#': the mapfile's comment
// shows it escaped, so the mapfile still reads, and a second run resumes
// from it.
TEST_F(rescue_test, a_hostile_file_name_keeps_the_mapfile_readable) {
    target_ = out_ / "a\nb #c.img";
    auto srv = nbdkit("good", {"file", disk_.string()});
    ASSERT_EQ(image(*srv, {"--length", "1M"}).exit_code, 0);
    auto again = image(*srv, {"--length", "1M", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(parse(again)["sha256"], sha256_hex(slice(source_, 0, 1 << 20)));
    EXPECT_EQ(blocks_in(map_), (std::vector<block>{{0, 1 << 20, '+'}}));
}

// --hash: each hash asked for, printed and in the JSON document, equal to
// OpenSSL's of the same bytes; none at all with "none". Without --map and
// with it, where a resumed copy is hashed from FILE.
TEST_F(rescue_test, the_hashes_asked_for_are_those_of_the_bytes) {
    const fs::path plain = out_ / "plain.img";
    auto r = kalo_local({"image", "1", plain.string(), "--hash", "md5,sha256,sha1", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto gpt = read_file(samples() / "gpt.img");
    json doc = parse(r);
    for (const char* name : {"sha256", "sha1", "md5"}) EXPECT_EQ(doc[name], digest_hex(name, gpt)) << name;
    auto text = kalo_local({"image", "1", (out_ / "text.img").string(), "--hash", "sha1,md5"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("SHA-1: " + digest_hex("sha1", gpt) + "\nMD5: " + digest_hex("md5", gpt) + "\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("SHA-256"), std::string::npos) << text.out;
    auto none = kalo_local({"image", "1", (out_ / "none.img").string(), "--hash", "none", "--json"});
    ASSERT_EQ(none.exit_code, 0) << none.err;
    EXPECT_FALSE(parse(none).contains("sha256"));

    // A copy with a map, then run once more over the finished map: the
    // hashes come from FILE.
    auto srv = nbdkit("good", {"file", disk_.string()});
    for (int pass = 0; pass < 2; ++pass) {
        auto m = image(*srv, {"--hash", "sha256,sha1,md5", "--json"});
        ASSERT_EQ(m.exit_code, 0) << m.err;
        json d = parse(m);
        for (const char* name : {"sha256", "sha1", "md5"}) EXPECT_EQ(d[name], digest_hex(name, source_)) << name;
    }
}

// kalo map: the bar with one status character per cell, a legend with the
// byte counts, the same picture as SVG, and colour only on a terminal.
TEST_F(rescue_test, kalo_map_draws_the_mapfile) {
    std::ofstream(map_) << "# made by hand\n0x600000 / 1\n"
                           "0x000000 0x400000 +\n0x400000 0x100000 -\n0x500000 0x100000 /\n0x600000 0x200000 ?\n";
    auto r = run({kalo(), "map", map_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_clean(r);
    // A grid of 8 rows of 1 MiB, each led by its offset: the statuses
    // change at row boundaries here.
    const char rows[] = "++++-/??";
    for (int row = 0; row < 8; ++row) {
        const std::string label = row == 0 ? "0 B" : std::to_string(row) + ".00 MiB";
        const std::string line = std::string(10 - label.size(), ' ') + label + " |" + std::string(59, rows[row]) + "|\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    EXPECT_NE(r.out.find("bad: 1048576 bytes (1.00 MiB, 12.50%), 1 areas"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rescued: 4194304 bytes (4.00 MiB, 50.00%)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("scraping non-scraped blocks, pass 1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos);

    const fs::path svg = out_ / "map.svg";
    auto j = run({kalo(), "map", map_.string(), "--svg", svg.string(), "--json"});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    json doc = parse(j);
    // The JSON document's row of cells: the worst status of each.
    const std::string bar = "|" + std::string(35, '+') + std::string(9, '-') + std::string(9, '/') +
                            std::string(17, '?') + "|";
    EXPECT_EQ(doc["cells"], bar);
    EXPECT_EQ(doc["bad"], 1048576);
    EXPECT_EQ(doc["rescued"], 4194304);
    std::ifstream in(svg);
    std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(picture.rfind("<?xml", 0), 0u);
    EXPECT_NE(picture.find("</svg>"), std::string::npos);
    // Rows of 128 KiB: runs of one status each, with its range and share.
    for (const char* run : {"<title>bytes 0 to 131071: rescued 131072 (100.00%)</title>",
                            "<title>bytes 4194304 to 4325375: bad 131072 (100.00%)</title>",
                            "<title>bytes 5242880 to 5373951: non-scraped 131072 (100.00%)</title>",
                            "<title>bytes 8257536 to 8388607: non-tried 131072 (100.00%)</title>"})
        EXPECT_NE(picture.find(run), std::string::npos) << run;
    if (!find_program("xmllint").empty()) {
        EXPECT_EQ(shell("xmllint --noout " + shell_quote(svg.string())), 0);
    }

    auto coloured = run_in_terminal({kalo(), "map", map_.string()}, {.env = {{"TERM", "xterm"}}});
    EXPECT_NE(coloured.out.find("\x1b[30;41m"), std::string::npos) << coloured.out;
    auto no_colour = run_in_terminal({kalo(), "map", map_.string()}, {.env = {{"NO_COLOR", "1"}, {"TERM", "xterm"}}});
    EXPECT_EQ(no_colour.out.find("\x1b[30;"), std::string::npos) << no_colour.out;

    std::ofstream(out_ / "bad.map") << "0 ? 1\n0 512 x\n";
    expect_error(run({kalo(), "map", (out_ / "bad.map").string()}), 1, "unknown block status 'x'");
}

}  // namespace
}  // namespace hosttest
