// kalo verify against cmp: a drive (a range, a partition) and copies of it
// made by dd, then changed, cut short or made longer; what cmp -l counts
// is what kalo counts, the first difference is cmp's, and the exit status
// says equal or different. Standard input, progress, a drive that fails.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "support.h"

namespace hosttest {
namespace {

using kalo_test::shell;
using kalo_test::shell_quote;

// What cmp -l says of two files: the differing bytes of the part both
// have, the first of them (from 0), and whether one ended first.
struct cmp_says {
    std::uint64_t differing = 0;
    std::optional<std::uint64_t> first;
    bool ended_early = false;
};

cmp_says cmp_of(const fs::path& a, const fs::path& b) {
    std::string out;
    shell("cmp -l " + shell_quote(a.string()) + " " + shell_quote(b.string()), &out);
    cmp_says said;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("EOF") != std::string::npos) {
            said.ended_early = true;
            continue;
        }
        std::uint64_t position = 0;
        if (std::sscanf(line.c_str(), " %lu", &position) != 1) continue;
        if (!said.first) said.first = position - 1;  // cmp counts from 1
        ++said.differing;
    }
    return said;
}

// A change to a copy of the range.
struct alteration {
    const char* name;
    std::vector<std::uint64_t> flipped;  // bytes changed
    std::int64_t resize = 0;             // bytes added (or, negative, cut)
};

class verify_test : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"dd", "cmp"})
            if (find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
        disk_ = samples() / "gpt.img";
    }

    // The range [offset, offset + length) of the disk, as dd copies it.
    fs::path dd_copy(std::uint64_t offset, std::uint64_t length, const std::string& name = "range.img") {
        const fs::path copy = dir_ / name;
        std::string out;
        EXPECT_EQ(shell("dd if=" + shell_quote(disk_.string()) + " of=" + shell_quote(copy.string()) +
                            " bs=512 skip=" + std::to_string(offset / 512) + " count=" +
                            std::to_string(length / 512) + " status=none",
                        &out),
                  0)
            << out;
        return copy;
    }

    result verify(std::vector<std::string> args, const run_options& o = no_machine_disks()) {
        std::vector<std::string> argv{kalo(), "--disk", disk_.string(), "verify", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, o);
    }

    temp_dir dir_;
    fs::path disk_;
};

TEST_F(verify_test, counts_what_cmp_counts_for_every_kind_of_change) {
    const alteration changes[] = {
        {"the same bytes", {}},
        {"one byte", {4096}},
        {"the first and the last byte", {0, 2097151}},
        {"a run across a piece's end", {1048574, 1048575, 1048576, 1048577}},
        {"cut short", {}, -1000},
        {"cut short after a change", {100}, -512},
        {"longer", {}, 777},
        {"longer and changed", {2000000}, 4096},
    };
    // The whole drive, a range, a partition by number and by Linux name.
    struct range {
        std::vector<std::string> args;
        std::uint64_t offset, length;
    };
    const range ranges[] = {
        {{}, 0, 8 << 20},
        {{"--offset", "1M", "--length", "3M"}, 1 << 20, 3 << 20},
        {{"--partition", "2"}, 2 << 20, 2 << 20},
        {{"--partition", "p3", "--offset", "512"}, (4 << 20) + 512, (2 << 20) - 512},
    };
    std::mt19937 random(7);
    for (const auto& where : ranges) {
        for (const auto& change : changes) {
            SCOPED_TRACE(::testing::PrintToString(where.args) + " " + change.name);
            const fs::path copy = dd_copy(where.offset, where.length);
            std::vector<std::uint8_t> bytes = read_file(copy);
            for (std::uint64_t at : change.flipped)
                if (at < bytes.size()) bytes[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
            bytes.resize(static_cast<std::size_t>(static_cast<std::int64_t>(bytes.size()) + change.resize), 0x33);
            kalo_test::write_file(copy, bytes);
            const fs::path range_bytes = dd_copy(where.offset, where.length, "drive-range.img");
            const cmp_says oracle = cmp_of(range_bytes, copy);

            std::vector<std::string> args{copy.string(), "--json"};
            args.insert(args.end(), where.args.begin(), where.args.end());
            auto r = verify(args);
            json doc = parse(r);
            const bool equal = oracle.differing == 0 && !oracle.ended_early;
            EXPECT_EQ(r.exit_code, equal ? 0 : 3) << r.err;
            EXPECT_EQ(doc["equal"], equal);
            EXPECT_EQ(doc["differing_bytes"], oracle.differing);
            EXPECT_EQ(doc["offset"], where.offset);
            EXPECT_EQ(doc["length"], where.length);
            EXPECT_EQ(doc["file_size"], bytes.size());
            EXPECT_EQ(doc["missing_bytes"], change.resize < 0 ? -change.resize : 0);
            EXPECT_EQ(doc["extra_bytes"], change.resize > 0 ? change.resize : 0);
            std::optional<std::uint64_t> first = oracle.first;
            if (!first && oracle.ended_early) first = std::min<std::uint64_t>(bytes.size(), where.length);
            if (first) {
                EXPECT_EQ(doc["first_difference"], *first);
                EXPECT_EQ(doc["first_difference_on_drive"], where.offset + *first);
            } else {
                EXPECT_TRUE(doc["first_difference"].is_null()) << doc.dump();
            }
            EXPECT_EQ(doc.contains("partition"), !where.args.empty() && where.args[0] == "--partition");
        }
    }
}

TEST_F(verify_test, says_in_words_where_they_differ) {
    const fs::path copy = dd_copy(0, 8 << 20);
    auto same = verify({copy.string()});
    expect_clean(same);
    EXPECT_NE(same.out.find("Drive 0 and " + copy.string() + " are equal: 8388608 bytes"), std::string::npos)
        << same.out;

    std::vector<std::uint8_t> bytes = read_file(copy);
    bytes[5000] ^= 0xFF;
    bytes[5001] ^= 0xFF;
    bytes.resize(bytes.size() - 4096);
    kalo_test::write_file(copy, bytes);
    auto r = verify({copy.string()});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("differ: 2 of 8384512 bytes compared differ"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("First difference: byte 5000 of"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("is 4096 bytes shorter than the range: it ends at byte 8384512"), std::string::npos) << r.out;
}

// What image writes to a pipe, verify reads from one.
TEST_F(verify_test, reads_the_image_from_standard_input) {
    if (find_program("zstd").empty()) GTEST_SKIP() << "zstd is not installed";
    const fs::path packed = dir_ / "disk.zst";
    const std::string kalo_disk = shell_quote(kalo()) + " --disk " + shell_quote(disk_.string());
    struct piped {
        std::string line;
        int code;
    };
    const piped cases[] = {
        {kalo_disk + " image 0 - | zstd -q > " + shell_quote(packed.string()) + " && zstd -dc " +
             shell_quote(packed.string()) + " | " + kalo_disk + " verify 0 - --json",
         0},
        {"(cat " + shell_quote(disk_.string()) + "; printf x) | " + kalo_disk + " verify 0 - --json", 3},
        {"head -c 1000000 " + shell_quote(disk_.string()) + " | " + kalo_disk + " verify 0 - --json", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = run({"/bin/bash", "-c", c.line}, no_machine_disks());
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        json doc = parse(r);
        EXPECT_EQ(doc["file"], "-");
        EXPECT_EQ(doc["differing_bytes"], 0);
        EXPECT_EQ(doc["file_size"], c.code == 0 ? 8 << 20 : c.line.find("printf") != std::string::npos ? (8 << 20) + 1 : 1000000);
    }
}

TEST_F(verify_test, shows_its_progress_to_the_end) {
    const fs::path copy = dd_copy(0, 8 << 20);
    std::vector<std::string> progress;
    run_options o = no_machine_disks();
    o.on_fd3_line = [&](const std::string& line) { progress.push_back(line); };
    auto r = verify({copy.string(), "--progress=3"}, o);
    expect_clean(r);
    ASSERT_FALSE(progress.empty());
    std::uint64_t last = 0;
    for (const auto& line : progress) {
        std::uint64_t done = 0, total = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu", &done, &total), 2) << line;
        EXPECT_EQ(total, 8u << 20);
        EXPECT_GT(done, last);
        last = done;
    }
    EXPECT_EQ(last, 8u << 20);
    auto bar = run_in_terminal({kalo(), "--disk", disk_.string(), "verify", "0", copy.string()}, no_machine_disks());
    EXPECT_EQ(bar.exit_code, 0) << bar.out;
    EXPECT_NE(bar.out.find("\r100% ["), std::string::npos) << bar.out;
}

TEST_F(verify_test, what_cannot_be_read_is_a_failure_not_a_difference) {
    const fs::path copy = dd_copy(0, 8 << 20);
    struct failing {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const failing cases[] = {
        {{(dir_ / "none.img").string()}, 1, "cannot read"},
        {{dir_.path().string()}, 1, "cannot read"},
        {{copy.string(), "--offset", "100"}, 2, "multiples of 512 bytes"},
        {{copy.string(), "--partition", "9"}, 2, "9"},
        {{copy.string(), "--progress=99"}, 2, "--progress=99"},
        {{}, 2, "FILE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        expect_error(verify(c.args), c.code, c.message);
    }

    // A drive whose reads fail from 1 MiB on: the sector is named.
    if (find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    const fs::path bad_map = dir_ / "bad.map";
    std::ofstream(bad_map) << "0 + 1\n0x00000000 0x00100000 +\n0x00100000 0x00000200 -\n0x00100200 0x006FFE00 +\n";
    auto srv = kalo_test::start_nbdkit(dir_ / "bad.sock",
                                       {"--filter=ddrescue", "file", disk_.string(), "ddrescue-mapfile=" + bad_map.string()},
                                       server::errors::hidden);
    auto r = run({kalo(), "--remote", srv->uri(), "verify", "0", copy.string(), "--no-progress"});
    expect_error(r, 1, "reading drive 0 failed at byte 1048576 (sector 2048)");
    EXPECT_NE(r.err.find("the comparison is not complete"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hosttest
