// What a local disk is, against the real peers on the same loop devices:
// kalo list's device, model, transport, flags and mount points against
// lsblk and findmnt, kalo image's warning about read-write mounts, and
// kalo info's device and sector size against blockdev. Needs root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "support.h"

namespace hosttest {
namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Loop devices and mounts made for one test, undone in reverse order.
struct machine_setup {
    std::vector<std::string> mounts;
    std::vector<std::string> loops;
    ~machine_setup() {
        for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) run({find_program("umount"), *m});
        for (const auto& l : loops) run({find_program("losetup"), "-d", l});
    }
};

// lsblk's view of a disk and its partitions: the disk's own columns, and
// every mount point of the disk or a partition.
struct lsblk_view {
    json disk;
    std::set<std::string> mount_points;
};

lsblk_view lsblk(const std::string& device) {
    auto r = run({find_program("lsblk"), "-J", "-o", "NAME,MODEL,TRAN,RM,RO,ROTA,MOUNTPOINTS", device});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    lsblk_view view;
    view.disk = json::parse(r.out)["blockdevices"][0];
    std::vector<json> nodes{view.disk};
    for (const auto& child : view.disk.value("children", json::array())) nodes.push_back(child);
    for (const auto& node : nodes)
        for (const auto& m : node["mountpoints"])
            if (!m.is_null()) view.mount_points.insert(m.get<std::string>());
    return view;
}

// findmnt's word on whether the mount at target is read-write.
bool findmnt_read_write(const std::string& target) {
    auto r = run({find_program("findmnt"), "-n", "-o", "OPTIONS", "--mountpoint", target});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.rfind("rw", 0) == 0;
}

json text_or_null(const json& v) { return v.is_null() || v == "" ? json(nullptr) : v; }

void expect_drive_matches_peers(const json& drive, const std::string& device) {
    SCOPED_TRACE(device);
    const lsblk_view peer = lsblk(device);
    EXPECT_EQ(drive["device"], device);
    EXPECT_EQ(text_or_null(drive["model"]), text_or_null(peer.disk["model"]));
    EXPECT_EQ(text_or_null(drive["transport"]), text_or_null(peer.disk["tran"]));
    EXPECT_EQ(drive["removable"], peer.disk["rm"]);
    EXPECT_EQ(drive["read_only"], peer.disk["ro"]);
    EXPECT_EQ(drive["rotational"], peer.disk["rota"]);
    std::set<std::string> ours;
    for (const auto& m : drive["mount_points"]) {
        ours.insert(m["target"].get<std::string>());
        EXPECT_EQ(m["read_write"].get<bool>(), findmnt_read_write(m["target"])) << m["target"];
    }
    EXPECT_EQ(ours, peer.mount_points);
}

std::size_t mount_warnings(const result& r) {
    const auto lines = r.err_lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("is mounted read-write") != std::string::npos; });
}

TEST(identity, list_info_and_image_warning_match_the_peers_on_loop_devices) {
    if (geteuid() != 0) GTEST_SKIP() << "losetup and mount need root";
    for (const char* tool : {"losetup", "partx", "sfdisk", "mkfs.ext4", "mount", "umount", "lsblk", "findmnt",
                             "blockdev"})
        if (find_program(tool).empty()) GTEST_SKIP() << "no " << tool;
    temp_dir dir;
    const fs::path image = dir / "disk.img";
    auto made = run({"/bin/sh", "-c",
                     "truncate -s 48M \"$0\" && printf 'label: dos\\n,16M,83\\n,,83\\n' | sfdisk -q \"$0\"",
                     image.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    machine_setup setup;
    auto attached = run({find_program("losetup"), "-f", "--show", "-P", image.string()});
    if (attached.exit_code != 0) GTEST_SKIP() << "losetup failed: " << attached.err;
    const std::string loop = first_line(attached.out);
    setup.loops.push_back(loop);
    run({find_program("partx"), "-a", loop});  // where the kernel did not scan the table itself
    const std::string p1 = loop + "p1", p2 = loop + "p2";
    if (!fs::exists(p1) || !fs::exists(p2)) GTEST_SKIP() << "no partition nodes for " << loop;
    auto read_only = run({find_program("losetup"), "-r", "-f", "--show", image.string()});
    ASSERT_EQ(read_only.exit_code, 0) << read_only.err;
    const std::string ro_loop = first_line(read_only.out);
    setup.loops.push_back(ro_loop);

    for (const auto& p : {p1, p2}) ASSERT_EQ(run({find_program("mkfs.ext4"), "-q", p}).exit_code, 0);
    const fs::path a = dir / "a", b = dir / "b c";
    fs::create_directory(a);
    fs::create_directory(b);
    ASSERT_EQ(run({find_program("mount"), p1, a.string()}).exit_code, 0);
    setup.mounts.push_back(a.string());
    ASSERT_EQ(run({find_program("mount"), "-o", "ro", p2, b.string()}).exit_code, 0);
    setup.mounts.push_back(b.string());

    run_options o;
    o.env["KALO_DRIVES"] = loop + ":" + ro_loop;
    auto list = run({kalo(), "list", "--json"}, o);
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const json drives = parse(list)["drives"];
    ASSERT_EQ(drives.size(), 2u);
    expect_drive_matches_peers(drives[0], loop);
    expect_drive_matches_peers(drives[1], ro_loop);
    EXPECT_EQ(drives[0]["mount_points"].size(), 2u);
    EXPECT_TRUE(drives[1]["read_only"]);

    // The long table shows the same, the mount points joined by commas.
    auto table = run({kalo(), "list", "--long"}, o);
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_NE(table.out.find(loop + " "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(a.string() + "," + b.string()), std::string::npos) << table.out;

    // One warning line names the read-write mount, none the read-only one;
    // a rescue warns as a copy does; the copy is made all the same.
    auto copy = run({kalo(), "image", "0", (dir / "copy.img").string(), "--no-progress"}, o);
    EXPECT_EQ(copy.exit_code, 0) << copy.err;
    EXPECT_EQ(mount_warnings(copy), 1u) << copy.err;
    EXPECT_NE(copy.err.find(p1 + " on " + a.string()), std::string::npos) << copy.err;
    EXPECT_EQ(copy.err.find(b.string()), std::string::npos) << copy.err;
    auto rescue = run({kalo(), "image", "0", (dir / "rescue.img").string(), "--map", (dir / "rescue.map").string(),
                       "--no-progress"}, o);
    EXPECT_EQ(rescue.exit_code, 0) << rescue.err;
    EXPECT_EQ(mount_warnings(rescue), 1u) << rescue.err;

    // Read-only everywhere: no warning, and the list says so as findmnt does.
    ASSERT_EQ(run({find_program("mount"), "-o", "remount,ro", a.string()}).exit_code, 0);
    auto quiet = run({kalo(), "image", "0", (dir / "copy2.img").string(), "--no-progress"}, o);
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(mount_warnings(quiet), 0u) << quiet.err;
    auto again = run({kalo(), "list", "--json"}, o);
    expect_drive_matches_peers(parse(again)["drives"][0], loop);

    // kalo info: the device and the probes' logical sector size, as blockdev.
    auto info = run({kalo(), "info", "0", "--json"}, o);
    ASSERT_EQ(info.exit_code, 0) << info.err;
    const json doc = parse(info);
    EXPECT_EQ(doc["device"], loop);
    EXPECT_TRUE(doc["image_file"].is_null());
    const auto ss = run({find_program("blockdev"), "--getss", loop});
    ASSERT_FALSE(doc["identity"].is_null());
    EXPECT_EQ(doc["identity"]["logical_sector_size"].get<std::uint32_t>(), std::stoul(ss.out));
}

// An image file has no device node: null in the list and in kalo info,
// which names the file instead; a remote drive has neither.
TEST(identity, image_files_and_remote_drives_have_no_device) {
    const sample& s = sample_disks[0];
    auto list = kalo_local({"list", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const json listed = parse(list);
    ASSERT_FALSE(listed["drives"].empty());
    for (const auto& d : listed["drives"]) {
        EXPECT_TRUE(d["device"].is_null());
        EXPECT_FALSE(d["image_file"].is_null());
        for (const char* key : {"model", "transport", "removable", "read_only", "rotational", "mount_points"})
            EXPECT_TRUE(d[key].is_null()) << key;
    }
    auto info = kalo_local({"info", "0", "--json"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    const json doc = parse(info);
    EXPECT_TRUE(doc["device"].is_null());
    EXPECT_EQ(fs::path(doc["image_file"].get<std::string>()).filename(), fs::path(s.file).filename());
    EXPECT_FALSE(doc["identity"].is_null());

    // A local drive 0 beside the remote one must not lend it its file.
    run_options beside;
    beside.env["KALO_DRIVES"] = (samples() / s.file).string();
    auto remote = run({kalo(), "--remote", (samples() / s.file).string(), "info", "0", "--json"}, beside);
    ASSERT_EQ(remote.exit_code, 0) << remote.err;
    const json r = parse(remote);
    EXPECT_EQ(r["mode"], "remote");
    EXPECT_TRUE(r["device"].is_null());
    EXPECT_TRUE(r["image_file"].is_null());
    EXPECT_TRUE(r["identity"].is_null());
    auto remote_list = run({kalo(), "--remote", (samples() / s.file).string(), "list", "--json"}, beside);
    ASSERT_EQ(remote_list.exit_code, 0) << remote_list.err;
    EXPECT_TRUE(parse(remote_list)["drives"][0]["device"].is_null());
    EXPECT_TRUE(parse(remote_list)["drives"][0]["image_file"].is_null());
}

}  // namespace
}  // namespace hosttest
