// Block devices as the machine's disks: loop devices over the samples.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "support.h"

namespace hosttest {
namespace {

// Block devices as the machine's disks; needs root for losetup.
TEST(loop, loop_devices_are_listed_read_and_imaged) {
    if (geteuid() != 0) GTEST_SKIP() << "losetup needs root";
    std::string losetup = find_program("losetup");
    if (losetup.empty()) GTEST_SKIP() << "no losetup";
    struct attached {
        std::string device;
        ~attached() {
            if (!device.empty()) run({find_program("losetup"), "-d", device});
        }
    } loops[2];
    auto a = run({losetup, "-r", "-f", "--show", (samples() / "mbr.img").string()});
    auto b = run({losetup, "-r", "-f", "--show", "--sector-size", "4096", "--direct-io=on",
                  (samples() / "gpt4k.img").string()});
    if (a.exit_code != 0 || b.exit_code != 0) GTEST_SKIP() << "losetup failed: " << a.err << b.err;
    loops[0].device = a.out.substr(0, a.out.find('\n'));
    loops[1].device = b.out.substr(0, b.out.find('\n'));
    run_options o;
    o.env["KALO_DRIVES"] = loops[0].device + ":" + loops[1].device;

    auto r = run({kalo(), "list", "--json"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json doc = parse(r);
    ASSERT_EQ(doc["drives"].size(), 2u);
    EXPECT_EQ(doc["drives"][0]["sector_size"], 512);
    EXPECT_EQ(doc["drives"][1]["sector_size"], 4096);
    for (int i = 0; i < 2; ++i) {
        const sample& s = sample_disks[i == 0 ? 0 : 2];
        SCOPED_TRACE(s.file);
        auto l = run({kalo(), "layout", std::to_string(i), "--json"}, o);
        EXPECT_EQ(l.exit_code, 0) << l.err;
        expect_layout_matches(parse(l), blkid_read(samples() / s.file, s.sector));
        temp_dir out;
        auto im = run({kalo(), "image", std::to_string(i), (out / "copy.img").string(), "--json"}, o);
        EXPECT_EQ(im.exit_code, 0) << im.err;
        EXPECT_EQ(parse(im)["sha256"], sha256_hex(read_file(samples() / s.file)));
    }
}

}  // namespace
}  // namespace hosttest
