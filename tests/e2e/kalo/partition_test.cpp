// kalo read, image and serve with --partition: every partition of disks
// that sfdisk made (slots left empty, logical drives, GPT entries with
// unused ones between them) named both by Windows' number and by the name
// sfdisk gives its node, against the partition's bytes; the mapfile and
// the JSON documents say which partition; names that do not fit are bad
// usage with the list of those that do.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support.h"

namespace hosttest {
namespace {

using kalo_test::shell_quote;

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

// A partition as sfdisk lists it: its node's number is Linux's.
struct peer_partition {
    std::string linux_name;  // "p5"
    std::uint64_t start = 0;  // bytes
    std::uint64_t length = 0;
    bool extended = false;
};

// sfdisk --json's partitions of a disk image of 512-byte sectors.
std::vector<peer_partition> sfdisk_partitions(const fs::path& image) {
    const std::string sfdisk = find_program("sfdisk");
    auto r = run({sfdisk, "--json", image.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<peer_partition> list;
    const json table = json::parse(r.out);
    for (const auto& p : table["partitiontable"]["partitions"]) {
        const std::string node = p["node"];
        const std::string type = p["type"];
        list.push_back({"p" + node.substr(image.string().size()), p["start"].get<std::uint64_t>() * 512,
                        p["size"].get<std::uint64_t>() * 512, type == "5" || type == "f"});
    }
    return list;
}

// A disk of 512-byte sectors partitioned by sfdisk from a script whose lines
// name their nodes ("NAME5 : start=..."), every partition filled with bytes
// of its own.
std::vector<std::uint8_t> make_disk(const fs::path& image, const std::string& script) {
    {
        std::ofstream(image, std::ios::binary).write("", 0);
    }
    fs::resize_file(image, 16 << 20);
    const std::string sfdisk = find_program("sfdisk");
    auto r = run({"/bin/sh", "-c",
                  shell_quote(sfdisk) + " --no-reread --no-tell-kernel -q " + shell_quote(image.string()) + " <<'EOF'\n" +
                      script + "EOF\n"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::uint8_t> disk = read_file(image);
    unsigned seed = 1;
    for (const auto& p : sfdisk_partitions(image)) {
        if (p.extended) continue;
        auto fill = random_bytes(p.length, seed++);
        std::copy(fill.begin(), fill.end(), disk.begin() + p.start);
    }
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    return disk;
}

class partition_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (find_program("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
    }

    result on(const fs::path& image, std::vector<std::string> args) {
        std::vector<std::string> argv{kalo(), "--disk", image.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, no_machine_disks());
    }

    temp_dir dir_;
};

// Slots 1 and 3 of the MBR empty, an extended partition in slot 4 with
// three logical drives; a GPT whose entries 1, 3, 5 and 6 are unused.
const char* const mbr_script =
    "label: dos\n"
    "DISK2 : start=2048, size=4096, type=83\n"
    "DISK4 : start=8192, size=20480, type=5\n"
    "DISK5 : start=10240, size=4096, type=7\n"
    "DISK6 : start=16384, size=2048, type=83\n"
    "DISK7 : start=22528, size=4096, type=c\n";
const char* const gpt_script =
    "label: gpt\n"
    "DISK2 : start=2048, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
    "DISK4 : start=8192, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
    "DISK7 : start=16384, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";

std::string with_disk(std::string script, const fs::path& image) {
    for (std::size_t at; (at = script.find("DISK")) != std::string::npos;) script.replace(at, 4, image.string());
    return script;
}

// Every partition that sfdisk lists, read by its Linux name and by the
// number kalo layout gives it at the same start: the partition's bytes, and
// JSON that names both. The extended partition and names that do not exist
// are bad usage that lists the partitions there are.
TEST_F(partition_test, read_names_each_partition_as_sfdisk_and_layout_do) {
    for (const char* script : {mbr_script, gpt_script}) {
        const fs::path image = dir_ / (script == mbr_script ? "mbr.img" : "gpt.img");
        SCOPED_TRACE(image.filename().string());
        const auto disk = make_disk(image, with_disk(script, image));
        const json layout = parse(on(image, {"layout", "0", "--json"}));
        std::string expected_list;
        std::vector<peer_partition> peers = sfdisk_partitions(image);
        ASSERT_GE(peers.size(), 3u);
        for (const auto& peer : peers) {
            SCOPED_TRACE(peer.linux_name);
            if (peer.extended) continue;
            auto entry = std::find_if(layout["partitions"].begin(), layout["partitions"].end(),
                                      [&](const json& p) { return p["start"] == peer.start; });
            ASSERT_NE(entry, layout["partitions"].end());
            const std::string number = std::to_string((*entry)["number"].get<int>());
            expected_list += (expected_list.empty() ? "" : ", ") + number + " (" + peer.linux_name + ")";
            for (const std::string& name : {peer.linux_name, number}) {
                auto raw = on(image, {"read", "0", "--partition", name, "--raw"});
                expect_clean(raw);
                EXPECT_EQ(bytes_of(raw.out), slice(disk, peer.start, peer.length)) << name;
            }
            // The range options count from the partition's start.
            auto doc = parse(on(image, {"read", "0", "--partition", peer.linux_name, "--offset", "1536", "--count",
                                        "2", "--json"}));
            EXPECT_EQ(doc["offset"], peer.start + 1536);
            EXPECT_EQ(doc["hex"], hex(slice(disk, peer.start + 1536, 1024)));
            EXPECT_EQ(doc["partition"]["number"].dump(), number);
            EXPECT_EQ(doc["partition"]["linux_name"], peer.linux_name);
            EXPECT_EQ(doc["partition"]["start"], peer.start);
            EXPECT_EQ(doc["partition"]["length"], peer.length);
            expect_error(on(image, {"read", "0", "--partition", peer.linux_name, "--offset",
                                    std::to_string(peer.length - 512), "--count", "2"}),
                         1, "runs past the end");
        }
        std::vector<std::string> refused{"0", "8", "p1", "p8", "x", "5p"};
        for (const auto& peer : peers)
            if (peer.extended) refused.push_back(peer.linux_name);
        for (const auto& name : refused) {
            SCOPED_TRACE(name);
            auto r = on(image, {"read", "0", "--partition", name});
            if (name == "x" || name == "5p") {
                expect_error(r, 2, "Linux name");
                continue;
            }
            expect_error(r, 2, "its partitions are " + expected_list);
        }
    }
}

// The sample disks, 4096-byte sectors among them, against libblkid's
// partition numbers.
TEST_F(partition_test, linux_names_on_the_samples_follow_libblkid) {
    for (std::size_t i = 0; i < std::size(sample_disks); ++i) {
        const sample& s = sample_disks[i];
        SCOPED_TRACE(s.file);
        const auto disk = read_file(samples() / s.file);
        for (const auto& want : blkid_read(samples() / s.file, s.sector).partitions) {
            const std::string name = "p" + std::to_string(want.partno);
            SCOPED_TRACE(name);
            auto r = kalo_local({"read", std::to_string(i), "--partition", name, "--raw"});
            if (want.extended) {
                expect_error(r, 2, "extended partition");
                continue;
            }
            expect_clean(r);
            EXPECT_EQ(bytes_of(r.out), slice(disk, want.start * 512, want.size * 512));
        }
    }
}

// kalo image of a partition, as a copy and as a rescue: the file holds the
// partition's bytes, the documents and the mapfile name the partition, and
// GNU ddrescue's ddrescuelog reads the map.
TEST_F(partition_test, image_copies_the_partition_and_the_mapfile_names_it) {
    const fs::path image = dir_ / "mbr.img";
    const auto disk = make_disk(image, with_disk(mbr_script, image));
    const std::uint64_t start = 16384 * 512, length = 2048 * 512;  // DISK6: logical drive 2, Windows' number 3
    for (bool with_map : {false, true}) {
        SCOPED_TRACE(with_map ? "rescue" : "copy");
        const fs::path out = dir_ / (with_map ? "rescued.img" : "copied.img");
        const fs::path map = dir_ / "p6.map";
        std::vector<std::string> args{"image", "0", out.string(), "--partition", "p6", "--json"};
        if (with_map) args.insert(args.end(), {"--map", map.string()});
        auto r = on(image, args);
        expect_clean(r);
        const json doc = parse(r);
        EXPECT_EQ(read_file(out), slice(disk, start, length));
        EXPECT_EQ(doc["sha256"], sha256_hex(slice(disk, start, length)));
        EXPECT_EQ(doc["offset"], start);
        EXPECT_EQ(doc["length"], length);
        EXPECT_EQ(doc["partition"]["number"], 3);
        EXPECT_EQ(doc["partition"]["linux_name"], "p6");
        if (!with_map) continue;
        const auto text = read_file(map);
        EXPECT_NE(std::string(text.begin(), text.end()).find("), partition 3 (p6) to "), std::string::npos)
            << std::string(text.begin(), text.end());
        // The finished blocks, in sectors: the partition's, no more.
        if (const std::string ddrescuelog = find_program("ddrescuelog"); !ddrescuelog.empty()) {
            auto log = run({ddrescuelog, "--block-size=512", "--list-blocks=+", map.string()});
            EXPECT_EQ(log.exit_code, 0) << log.err;
            EXPECT_EQ(std::count(log.out.begin(), log.out.end(), '\n'), 2048) << log.out;
            EXPECT_EQ(log.out.rfind("16384\n", 0), 0u) << log.out;
            EXPECT_NE(log.out.find("\n18431\n"), std::string::npos);
        }
        // Resuming with the same partition finds its own map.
        expect_clean(on(image, args));
    }
    expect_error(on(image, {"image", "0", (dir_ / "x.img").string(), "--partition", "p4"}), 2, "extended partition");
}

}  // namespace
}  // namespace hosttest
