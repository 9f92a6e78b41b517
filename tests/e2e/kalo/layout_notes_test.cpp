// What kalo layout adds to the table Windows would report: the GPT that a
// hybrid MBR (read as MBR) also holds, and a GPT made for sectors of
// another size on a disk that reads as raw. Disks made by sgdisk and the
// build's samples.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support.h"

namespace hosttest {
namespace {

using kalo_test::shell;
using kalo_test::shell_quote;

result layout_of(const std::string& disk, bool as_json) {
    std::vector<std::string> args{kalo(), "--disk", disk};
    if (as_json) args.push_back("--json");
    args.insert(args.end(), {"layout", "0"});
    return run(args, no_machine_disks());
}

TEST(layout_notes, a_hybrid_mbr_is_read_as_mbr_and_says_it_also_holds_a_gpt) {
    if (find_program("sgdisk").empty()) GTEST_SKIP() << "sgdisk is not installed (Debian package gdisk)";
    temp_dir dir;
    const std::string plain = (dir / "plain.img").string(), hybrid = (dir / "hybrid.img").string();
    for (const auto& image : {plain, hybrid})
        ASSERT_EQ(shell("truncate -s 16M " + shell_quote(image) + " && sgdisk -n1:2048:+4M -t1:8300 -n2:0:+4M -t2:8300 " +
                        "-n3:0:+2M -t3:8200 " + shell_quote(image) + " >/dev/null"),
                  0);
    ASSERT_EQ(shell("sgdisk -h 1:2 " + shell_quote(hybrid) + " >/dev/null"), 0);

    auto text = layout_of(hybrid, false);
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("Partition style: MBR"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("also holds a GPT with 3 partitions"), std::string::npos) << text.out;
    json doc = parse(layout_of(hybrid, true));
    EXPECT_EQ(doc["style"], "mbr");
    EXPECT_EQ(doc["hybrid_gpt_partitions"], 3);
    bool protective = false;
    for (const auto& p : doc["partitions"]) protective = protective || p["type"] == "0xEE";
    EXPECT_TRUE(protective) << doc.dump(2);

    // A protective MBR is no hybrid: the GPT is the layout, with no note.
    json gpt = parse(layout_of(plain, true));
    EXPECT_EQ(gpt["style"], "gpt");
    EXPECT_FALSE(gpt.contains("hybrid_gpt_partitions"));
    EXPECT_EQ(layout_of(plain, false).out.find("also holds"), std::string::npos);
}

struct sector_case {
    const char* image;
    const char* given;        // the suffix it is given with
    const char* style;
    int hint;                 // 0: none
};
const sector_case sector_cases[] = {
    {"gpt4k.img", "", "raw", 4096},
    {"gpt4k.img", "@4096", "gpt", 0},
    {"gpt.img", "@4096", "raw", 512},
    {"gpt.img", "", "gpt", 0},
    {"mbr.img", "@4096", "mbr", 0},
};

TEST(layout_notes, a_gpt_made_for_other_sectors_is_pointed_out) {
    for (const auto& c : sector_cases) {
        const std::string disk = (samples() / c.image).string() + c.given;
        json doc = parse(layout_of(disk, true));
        EXPECT_EQ(doc["style"], c.style) << disk;
        if (c.hint)
            EXPECT_EQ(doc["gpt_sector_size"], c.hint) << disk;
        else
            EXPECT_FALSE(doc.contains("gpt_sector_size")) << disk;
        auto text = layout_of(disk, false);
        const std::string line = "A GPT made for " + std::to_string(c.hint) + "-byte sectors";
        EXPECT_EQ(text.out.find(line) != std::string::npos, c.hint != 0) << disk << "\n" << text.out;
    }
}

// On a block device each partition carries the node Linux gives it, in the
// JSON document and in the file systems' table.
TEST(layout_notes, a_block_devices_partitions_show_their_device_nodes) {
    if (geteuid() != 0 || find_program("losetup").empty()) GTEST_SKIP() << "needs root and losetup for a loop device";
    temp_dir dir;
    const fs::path image = dir / "mbr.img";
    fs::copy_file(samples() / "mbr.img", image);
    std::string loop;
    if (shell("losetup -f --show -r " + shell_quote(image.string()), &loop) != 0) GTEST_SKIP() << "no loop device: " << loop;
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    run_options o;
    o.env["KALO_DRIVES"] = loop;
    auto r = run({kalo(), "--json", "layout", "0"}, o);
    auto text = run({kalo(), "layout", "0"}, o);
    shell("losetup -d " + shell_quote(loop));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json doc = parse(r);
    std::vector<std::string> nodes;
    for (const auto& p : doc["partitions"])
        if (p.contains("device_node")) nodes.push_back(p["device_node"]);
    EXPECT_EQ(nodes, (std::vector<std::string>{loop + "p1", loop + "p2", loop + "p3", loop + "p5", loop + "p6"}));
    EXPECT_EQ(doc["partitions"][0]["linux_number"], 1);
    const auto at = text.out.find("  " + loop + "p5");
    ASSERT_NE(at, std::string::npos) << text.out;
    const char after = text.out[at + loop.size() + 4];
    EXPECT_TRUE(after == ' ' || after == '\n') << text.out;
}

}  // namespace
}  // namespace hosttest
