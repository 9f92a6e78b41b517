// The local drives: kalo serving the sample disks as --disk images: list,
// layout against libblkid, read, image, usage errors and help.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "process.h"
#include "support.h"

namespace hosttest {
namespace {

TEST(local, list_shows_the_sample_disks) {
    auto r = kalo_local({"list", "--json"});
    expect_clean(r);
    json doc = parse(r);
    EXPECT_EQ(doc["mode"], "local");
    EXPECT_EQ(doc["item"]["name"], "Hard Disks");
    EXPECT_EQ(doc["item"]["icon"], "comp.png");
    ASSERT_EQ(doc["drives"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const json& d = doc["drives"][i];
        const sample& s = sample_disks[i];
        EXPECT_EQ(d["index"], i);
        EXPECT_EQ(d["name"], s.file);
        EXPECT_EQ(d["size"], fs::file_size(samples() / s.file));
        EXPECT_EQ(d["sector_size"], s.sector);
        EXPECT_EQ(d["readable"], true);
    }
    EXPECT_EQ(doc["readable_count"], 3);
    EXPECT_FALSE(doc.contains("hint"));

    auto text = kalo_local({"list"});
    expect_clean(text);
    EXPECT_EQ(text.out.rfind("Hard Disks\n", 0), 0u) << text.out;
    for (const auto& s : sample_disks) EXPECT_NE(text.out.find(s.file), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("8388608"), std::string::npos);
}

TEST(local, drives_that_cannot_be_read_are_shown_as_unreadable) {
    temp_dir dir;
    run_options o;
    o.env["KALO_DRIVES"] = (dir / "missing.img").string() + ":" + (samples() / "mbr.img").string();
    auto r = run({kalo(), "list", "--json"}, o);
    EXPECT_EQ(r.exit_code, 0);
    json doc = parse(r);
    ASSERT_EQ(doc["drives"].size(), 2u);
    EXPECT_EQ(doc["drives"][0]["readable"], false);
    EXPECT_EQ(doc["drives"][0]["size"], 0);
    EXPECT_EQ(doc["drives"][1]["readable"], true);

    auto text = run({kalo(), "list"}, o);
    EXPECT_NE(text.out.find("unreadable"), std::string::npos) << text.out;
    expect_error(run({kalo(), "layout", "0"}, o), 1, "cannot be read");

    // What the plug-in logs goes to stderr, marked, or as it is to --log;
    // the unusable entry is named once, by kalo itself.
    std::string logged;
    int warnings = 0;
    for (const auto& line : text.err_lines()) {
        if (line.rfind("kalo: warning: KALO_DRIVES entry 0 is not usable: ", 0) == 0) {
            EXPECT_NE(line.find("missing.img"), std::string::npos) << line;
            ++warnings;
            continue;
        }
        ASSERT_EQ(line.rfind("kalo: plug-in: ", 0), 0u) << line;
        logged += line.substr(15) + "\n";
    }
    EXPECT_EQ(warnings, 1) << text.err;
    auto to_file = run({kalo(), "--log", (dir / "comp.log").string(), "list"}, o);
    EXPECT_EQ(to_file.exit_code, 0);
    EXPECT_EQ(to_file.err_lines().size(), 1u) << to_file.err;
    EXPECT_EQ(to_file.out, text.out);
    std::vector<std::uint8_t> log = read_file(dir / "comp.log");
    EXPECT_EQ(std::string(log.begin(), log.end()), logged);
}

TEST(local, no_readable_disk_gives_the_remedy) {
    temp_dir dir;
    run_options o;
    o.env["KALO_DRIVES"] = (dir / "missing.img").string();
    auto r = run({kalo(), "list"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("--disk IMAGE"), std::string::npos) << r.out;
    auto j = run({kalo(), "list", "--json"}, o);
    json doc = parse(j);
    // The entry the plug-in could not open is still drive 0, with its reason.
    ASSERT_EQ(doc["drives"].size(), 1u) << j.out;
    EXPECT_EQ(doc["drives"][0]["readable"], false);
    EXPECT_EQ(doc["drives"][0]["reason"]["code"], "not_found");
    EXPECT_EQ(doc["drives"][0]["reason"]["file"], (dir / "missing.img").string());
    EXPECT_NE(doc["hint"].get<std::string>().find("--disk IMAGE"), std::string::npos);
}

TEST(local, layout_agrees_with_libblkid) {
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(sample_disks[i].file);
        auto r = kalo_local({"layout", std::to_string(i), "--json"});
        expect_clean(r);
        json doc = parse(r);
        EXPECT_EQ(doc["source"], "drive_layout_ex");
        EXPECT_EQ(doc["sector_size"], sample_disks[i].sector);
        expect_layout_matches(doc, blkid_read(samples() / sample_disks[i].file, sample_disks[i].sector));

        auto text = kalo_local({"layout", std::to_string(i)});
        expect_clean(text);
        EXPECT_NE(text.out.find(i == 0 ? "Partition style: MBR, disk signature 0x4B414C4F"
                                       : "Partition style: GPT, disk GUID 4B414C4F-"),
                  std::string::npos)
            << text.out;
    }
}

TEST(local, the_gpt_names_and_attributes_are_shown) {
    auto r = kalo_local({"layout", "1"});
    expect_clean(r);
    EXPECT_NE(r.out.find("\"Données\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("attributes 0x5000000000000000 (read-only, hidden)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("attributes 0x0000000000000005 (required, legacy-boot)"), std::string::npos) << r.out;
}

// The disk as a bar above the table: 72 plain columns in a pipe, the
// partitions in proportion (the MBR sample: 1 MiB free, partitions 1 and
// 2, the extended partition outlined around 3 and 4); in colour on a
// terminal unless NO_COLOR is set.
TEST(local, layout_draws_the_disk_as_a_bar) {
    auto r = kalo_local({"layout", "0"});
    expect_clean(r);
    EXPECT_NE(r.out.find("\n|         [===1===][==2===](        [===3===]         [==4===]        )|\n  #  Start"),
              std::string::npos)
        << r.out;

    auto coloured = run_in_terminal(local({"layout", "0"}), no_machine_disks());
    EXPECT_EQ(coloured.exit_code, 0) << coloured.out;
    EXPECT_NE(coloured.out.find("\x1b[30;46m"), std::string::npos) << coloured.out;
    run_options plain = no_machine_disks();
    plain.env["NO_COLOR"] = "1";
    auto uncoloured = run_in_terminal(local({"layout", "0"}), plain);
    EXPECT_EQ(uncoloured.exit_code, 0) << uncoloured.out;
    EXPECT_EQ(uncoloured.out.find("\x1b["), std::string::npos) << uncoloured.out;
    EXPECT_NE(uncoloured.out.find("[="), std::string::npos) << uncoloured.out;
}

// An MBR partition that runs past the end of the disk (a disk cut short
// after it was partitioned) is shown as stored, and marked.
TEST(local, a_partition_past_the_end_is_kept_and_marked) {
    const std::string sfdisk = find_program("sfdisk");
    if (sfdisk.empty()) GTEST_SKIP() << "sfdisk is not installed";
    temp_dir dir;
    const fs::path image = dir.write("cut.img", std::vector<std::uint8_t>(8 << 20));
    ASSERT_EQ(kalo_test::shell("printf 'label: dos\\nstart=2048, size=12288, type=83\\nstart=14336, size=2048, type=7\\n' | " +
                                   kalo_test::shell_quote(sfdisk) + " -q " + kalo_test::shell_quote(image.string())),
              0);
    fs::resize_file(image, 4 << 20);  // the first partition now ends 3 MiB past the end, the second starts past it

    run_options o = no_machine_disks();
    auto r = run({kalo(), "--disk", image.string(), "layout", "0", "--json"}, o);
    expect_clean(r);
    json doc = parse(r);
    std::vector<std::pair<std::uint64_t, bool>> seen;
    for (const auto& p : doc["partitions"]) seen.emplace_back(p["start"].get<std::uint64_t>(), p["past_end"].get<bool>());
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, bool>>{{1048576, true}, {7340032, true}})) << r.out;
    EXPECT_EQ(doc["partitions"][0]["length"], 12288u * 512) << r.out;  // as stored

    auto text = run({kalo(), "--disk", image.string(), "layout", "0"}, o);
    expect_clean(text);
    std::size_t marks = 0;
    for (std::size_t at = text.out.find("(runs past the end of the disk)"); at != std::string::npos;
         at = text.out.find("(runs past the end of the disk)", at + 1))
        ++marks;
    EXPECT_EQ(marks, 2u) << text.out;
}

struct read_case {
    int drive;
    std::vector<std::string> args;
    std::uint64_t offset, length;
};

TEST(local, read_gives_the_image_bytes) {
    const read_case cases[] = {
        {0, {}, 0, 512},
        {0, {"--offset", "1M", "--length", "100"}, 1 << 20, 100},
        {0, {"--block", "2048", "--count", "3"}, 2048 * 512, 3 * 512},
        {1, {"--offset", "0x1FE", "--length", "2"}, 510, 2},
        {1, {"--offset", "1000", "--length", "5000", "--block-size", "4096"}, 1000, 5000},
        {2, {"--block", "256", "--count", "1"}, 1 << 20, 4096},
        {2, {"--offset", "8388000", "--length", "608"}, 8388000, 608},
        // The last block.
        {0, {"--block", "16383"}, 8388608 - 512, 512},
        // Long ranges from odd offsets, to the last sector but one.
        {1, {"--offset", "1000", "--length", "7M"}, 1000, 7 << 20},
        {2, {"--offset", "3000", "--length", "8385000"}, 3000, 8385000},
    };
    for (const auto& c : cases) {
        const auto image = read_file(samples() / sample_disks[c.drive].file);
        const auto want = slice(image, c.offset, c.length);
        std::vector<std::string> args{"read", std::to_string(c.drive)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));

        auto raw_args = args;
        raw_args.push_back("--raw");
        auto raw = kalo_local(raw_args);
        expect_clean(raw);
        EXPECT_EQ(bytes_of(raw.out), want);

        auto json_args = args;
        json_args.push_back("--json");
        auto j = kalo_local(json_args);
        expect_clean(j);
        json doc = parse(j);
        EXPECT_EQ(doc["offset"], c.offset);
        EXPECT_EQ(doc["length"], c.length);
        EXPECT_EQ(doc["hex"], hex(want));
    }
}

TEST(local, read_shows_a_hex_dump) {
    auto r = kalo_local({"read", "0", "--offset", "1M", "--length", "20"});
    expect_clean(r);
    EXPECT_EQ(r.out,
              "00100000  6b 61 6c 6f 20 73 61 6d  70 6c 65 20 6d 62 72 2e  |kalo sample mbr.|\n"
              "00100010  69 6d 67 20                                       |img |\n");
}

// The hex dump against hexdump -C over the same bytes: runs of equal lines
// squeezed to "*", lines that start at the range's first byte and run on
// across the pieces kalo reads in (8 MiB), a partial last line. kalo
// leaves out the line hexdump ends with, the offset of the end.
TEST(local, the_hex_dump_is_hexdumps) {
    const std::string hexdump = find_program("hexdump");
    if (hexdump.empty()) GTEST_SKIP() << "hexdump is not installed";
    temp_dir dir;
    std::vector<std::uint8_t> bytes(20 << 20);
    for (std::size_t at : {std::size_t{100}, std::size_t{8u << 20} - 3, std::size_t{8u << 20} + 40, bytes.size() - 1})
        bytes[at] = 0x4b;
    const fs::path zeros = dir.write("zeros.img", bytes);
    struct dump_case {
        fs::path image;
        std::uint64_t offset, length;
    };
    const dump_case cases[] = {
        {samples() / "mbr.img", 0, 2048},
        {samples() / "gpt.img", 5, 3000},
        {samples() / "mbr.img", 0, 8 << 20},
        {zeros, 7, (12 << 20) + 3},
        {zeros, 0, 20 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.filename().string() + " " + std::to_string(c.offset) + " " + std::to_string(c.length));
        auto peer = run({hexdump, "-C", "-s", std::to_string(c.offset), "-n", std::to_string(c.length), c.image.string()});
        ASSERT_EQ(peer.exit_code, 0) << peer.err;
        const std::string expected = peer.out.substr(0, peer.out.rfind('\n', peer.out.size() - 2) + 1);
        auto r = run({kalo(), "--disk", c.image.string(), "read", "0", "--offset", std::to_string(c.offset), "--length",
                      std::to_string(c.length)},
                     no_machine_disks());
        expect_clean(r);
        EXPECT_EQ(r.out, expected);
    }
}

TEST(local, image_copies_the_drive_with_its_checksum) {
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(sample_disks[i].file);
        temp_dir dir;
        const auto image = read_file(samples() / sample_disks[i].file);
        std::vector<std::string> progress;
        run_options o = no_machine_disks();
        o.on_fd3_line = [&](const std::string& line) { progress.push_back(line); };
        auto r = run(local({"image", std::to_string(i), (dir / "copy.img").string(), "--json", "--progress=3"}), o);
        expect_clean(r);
        json doc = parse(r);
        EXPECT_EQ(read_file(dir / "copy.img"), image);
        EXPECT_EQ(doc["sha256"], sha256_hex(image));
        EXPECT_EQ(doc["length"], image.size());
        EXPECT_TRUE(doc["unreadable"].empty());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"copy.img"});

        // Progress: DONE TOTAL, always forward, ending at the total.
        ASSERT_FALSE(progress.empty());
        std::uint64_t last = 0;
        for (const auto& line : progress) {
            std::uint64_t done = 0, total = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu", &done, &total), 2) << line;
            EXPECT_EQ(total, image.size());
            EXPECT_GT(done, last);
            last = done;
        }
        EXPECT_EQ(last, image.size());
    }
}

// On a terminal the copy draws a bar on stderr, ending at 100 %; the
// output files of the other tests show that there is none otherwise.
TEST(local, image_draws_a_progress_bar_on_a_terminal) {
    temp_dir dir;
    auto r = run_in_terminal(local({"image", "0", (dir / "copy.img").string()}), no_machine_disks());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\r100% ["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("8.00 MiB of 8.00 MiB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SHA-256: " + sha256_hex(read_file(samples() / "mbr.img"))), std::string::npos);
    EXPECT_EQ(read_file(dir / "copy.img"), read_file(samples() / "mbr.img"));

    auto quiet = run_in_terminal(local({"image", "0", (dir / "copy.img").string(), "--force", "--no-progress"}),
                                 no_machine_disks());
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out.find('%'), std::string::npos) << quiet.out;
}

TEST(local, image_of_a_range) {
    temp_dir dir;
    const auto image = read_file(samples() / "gpt.img");
    auto r = kalo_local({"image", "1", (dir / "part.img").string(), "--offset", "2M", "--length", "2M"});
    expect_clean(r);
    auto want = slice(image, 2 << 20, 2 << 20);
    EXPECT_EQ(read_file(dir / "part.img"), want);
    EXPECT_NE(r.out.find("SHA-256: " + sha256_hex(want)), std::string::npos) << r.out;
}

TEST(local, image_refuses_to_replace_a_file_unless_forced) {
    temp_dir dir;
    const fs::path target = dir / "existing.img";
    std::ofstream(target) << "keep me";
    auto r = kalo_local({"image", "0", target.string()});
    expect_error(r, 1, "already exists");
    EXPECT_EQ(read_file(target), bytes_of("keep me"));
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"existing.img"});

    auto forced = kalo_local({"image", "0", target.string(), "--force"});
    expect_clean(forced);
    EXPECT_EQ(read_file(target), read_file(samples() / "mbr.img"));

    fs::create_directory(dir / "sub");
    expect_error(kalo_local({"image", "0", (dir / "sub").string(), "--force"}), 1, "not a regular file");
}

struct usage_case {
    std::vector<std::string> args;
    int code;
    const char* message;
    bool with_samples = true;
};

TEST(local, errors_are_one_line_with_their_exit_code) {
    temp_dir dir;
    const std::string out = (dir / "out.img").string();
    const usage_case cases[] = {
        {{"layout", "9"}, 1, "there is no drive 9: the plug-in lists drives 0 to 2"},
        {{"read", "3"}, 1, "there is no drive 3"},
        {{"read", "0", "--offset", "8M", "--length", "1"}, 1, "runs past the end of drive 0"},
        {{"read", "0", "--offset", "9M"}, 1, "beyond the end of drive 0"},
        // The block just past the last one, and a partial last block's next.
        {{"read", "0", "--block", "16384"}, 1, "block 16384 lies beyond the end of drive 0"},
        {{"read", "2", "--block", "2048"}, 1, "block 2048 lies beyond the end of drive 2"},
        {{"image", "0", out, "--block", "16384"}, 1, "block 16384 lies beyond the end of drive 0"},
        {{"read", "0", "--block-size", "1000", "--block", "8389"}, 1, "block 8389 lies beyond the end"},
        {{"read", "0", "--block-size", "1000", "--block", "8388"}, 2, "the last, partial block"},
        {{"list", "--bogus"}, 2, "--bogus"},
        {{"layout", "abc"}, 2, "abc"},
        {{"layout"}, 2, "N"},
        {{"frobnicate"}, 2, "frobnicate"},
        {{"read", "0", "--offset", "1", "--block", "1"}, 2, "--block"},
        {{"read", "0", "--length", "ten"}, 2, "'ten' is not a number of bytes"},
        {{"read", "0", "--raw", "--json"}, 2, "--raw and --json cannot be combined"},
        {{"image", "0"}, 2, "FILE"},
        {{"image", "0", out, "--offset", "100"}, 2, "multiples of 512 bytes"},
        {{"image", "0", out, "--progress=99"}, 2, "--progress=99"},
        {{"--disk", (dir / "none.img").string(), "list"}, 2, "none.img"},
        {{"--remote", "gopher://x/y", "list"}, 2, "unknown kind of URI", false},
        {{"--remote", (dir / "none.img").string(), "list"}, 2, "none.img", false},
        {{"--remote", (samples() / "mbr.img").string() + "@1000", "list"}, 2, "not a power of two", false},
        {{"--remote", (samples() / "mbr.img").string(), "list"}, 2, "--disk and --remote cannot be combined"},
        {{"--plugin", (dir / "nothing.so").string(), "list"}, 1, "cannot load the plug-in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        bool json_out = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
        if (c.with_samples) {
            expect_error(kalo_local(c.args), c.code, c.message, json_out);
        } else {
            std::vector<std::string> argv{kalo()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            expect_error(run(argv), c.code, c.message, json_out);
        }
    }
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{});

    // With --json the error is also a JSON document on stdout.
    expect_error(kalo_local({"layout", "9", "--json"}), 1, "there is no drive 9", true);
}

TEST(local, help_is_not_an_error) {
    auto r = run({kalo(), "--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* command : {"list", "layout", "read", "image"}) EXPECT_NE(r.out.find(command), std::string::npos);
}

}  // namespace
}  // namespace hosttest
