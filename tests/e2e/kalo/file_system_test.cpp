// kalo layout and kalo list --partitions against blkid: file systems made
// by mkfs.vfat, mkfs.ext4, mkfs.ntfs and mkfs.exfat in partitions that
// sfdisk (MBR, logical drives among them) and parted (GPT) made, each
// shown with blkid's type, version, label and UUID; and the bytes the
// probes read, counted by nbdkit's log filter in front of the disk.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support.h"

namespace hosttest {
namespace {

using kalo_test::shell_quote;

struct file_system_case {
    const char* type;   // blkid's TYPE
    const char* mkfs;   // the command, the image's path appended
    const char* label;
};
const file_system_case file_systems[] = {
    {"vfat", "mkfs.vfat -n KALOFAT", "KALOFAT"},
    {"ext4", "mkfs.ext4 -q -L kalo-ext4", "kalo-ext4"},
    {"ntfs", "mkfs.ntfs -q -F -Q -L kalo-ntfs", "kalo-ntfs"},
    {"exfat", "mkfs.exfat -L KALOEXF", "KALOEXF"},
};

constexpr std::uint64_t disk_bytes = 160ull << 20;
constexpr std::uint64_t part_sectors = 65536;  // 32 MiB each

int sh(const std::string& command) { return run({"/bin/sh", "-c", command}).exit_code; }

// blkid's view of the volume from offset, length bytes long.
std::map<std::string, std::string> blkid_of(const fs::path& image, std::uint64_t offset, std::uint64_t length) {
    auto r = run({find_program("blkid"), "-p", "-o", "export", "-O", std::to_string(offset), "-S",
                  std::to_string(length), image.string()});
    std::map<std::string, std::string> tags;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) tags[line.substr(0, eq)] = line.substr(eq + 1);
    return tags;
}

class file_system_test : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"sfdisk", "parted", "blkid", "mkfs.vfat", "mkfs.ext4", "mkfs.ntfs", "mkfs.exfat"})
            if (find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
    }

    // A sparse disk partitioned by `partition` (a shell command in which
    // IMAGE stands for the image's path), each partition at the start
    // sectors given formatted with the next file system.
    fs::path make_disk(const std::string& name, const std::string& partition, const std::vector<std::uint64_t>& starts) {
        const fs::path image = dir_ / name;
        std::ofstream(image, std::ios::binary).close();
        fs::resize_file(image, disk_bytes);
        std::string command = partition;
        command.replace(command.find("IMAGE"), 5, shell_quote(image.string()));
        EXPECT_EQ(sh(command + " >/dev/null 2>&1"), 0) << command;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const fs::path volume = dir_ / "volume.img";
            fs::remove(volume);
            std::ofstream(volume, std::ios::binary).close();
            fs::resize_file(volume, part_sectors * 512);
            EXPECT_EQ(sh(std::string(file_systems[i].mkfs) + " " + shell_quote(volume.string()) + " >/dev/null 2>&1"), 0);
            EXPECT_EQ(sh("dd if=" + shell_quote(volume.string()) + " of=" + shell_quote(image.string()) +
                         " bs=512 seek=" + std::to_string(starts[i]) + " conv=notrunc,sparse status=none"),
                      0);
        }
        return image;
    }

    fs::path mbr_disk() {
        return make_disk("mbr.img",
                         "printf 'label: dos\\nstart=2048,size=65536,type=c\\nstart=67584,size=65536,type=83\\n"
                         "start=133120,size=192512,type=5\\nstart=135168,size=65536,type=7\\n"
                         "start=202752,size=65536,type=7\\n' | sfdisk --no-reread --no-tell-kernel -q IMAGE",
                         {2048, 67584, 135168, 202752});
    }

    fs::path gpt_disk() {
        return make_disk("gpt.img",
                         "parted -s -a none IMAGE -- mklabel gpt mkpart a 2048s 67583s mkpart b 67584s 133119s "
                         "mkpart c 133120s 198655s mkpart d 198656s 264191s",
                         {2048, 67584, 133120, 198656});
    }

    temp_dir dir_;
};

// Every partition's file system as blkid sees it, in the layout's JSON
// and in list --partitions' JSON; the layout's text shows labels and UUIDs.
TEST_F(file_system_test, layout_and_list_show_what_blkid_finds) {
    for (const bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "gpt" : "mbr");
        const fs::path image = gpt ? gpt_disk() : mbr_disk();
        auto layout = run({kalo(), "--disk", image.string(), "layout", "0", "--json"}, no_machine_disks());
        expect_clean(layout);
        auto list = run({kalo(), "--disk", image.string(), "list", "--partitions", "--json"}, no_machine_disks());
        expect_clean(list);
        auto text = run({kalo(), "--disk", image.string(), "layout", "0"}, no_machine_disks());
        const json parts = parse(layout)["partitions"];
        const json listed = parse(list)["drives"][0]["partitions"];
        std::size_t seen = 0;
        for (const auto& p : parts) {
            if (p.value("container", false)) continue;
            const auto want = blkid_of(image, p["start"], p["length"]);
            SCOPED_TRACE(want.count("TYPE") ? want.at("TYPE") : "nothing");
            ASSERT_EQ(want.at("TYPE"), file_systems[seen].type);
            EXPECT_EQ(want.at("LABEL"), file_systems[seen].label);
            for (const json& shown : {p, listed.at(seen)}) {
                const json& f = shown["file_system"];
                ASSERT_TRUE(f.is_object()) << shown.dump();
                EXPECT_EQ(f["type"], want.at("TYPE"));
                EXPECT_EQ(f["label"], want.at("LABEL"));
                EXPECT_EQ(f["uuid"], want.at("UUID"));
                EXPECT_EQ(f["version"], want.count("VERSION") ? json(want.at("VERSION")) : json(nullptr));
                EXPECT_EQ(f["source"], "probe");
                EXPECT_EQ(shown["linux_name"], p["linux_name"]);
            }
            EXPECT_NE(text.out.find(want.at("UUID")), std::string::npos) << text.out;
            EXPECT_NE(text.out.find(want.at("LABEL")), std::string::npos) << text.out;
            ++seen;
        }
        EXPECT_EQ(seen, std::size(file_systems));
    }
}

// The probes read what they look at, not the partitions: through nbdkit's
// log filter, kalo layout of a disk with four 32 MiB file systems reads
// less than 2 MiB in all, and no byte past the disk.
TEST_F(file_system_test, the_probes_read_little_of_each_partition) {
    if (find_program("nbdkit").empty()) GTEST_SKIP() << "nbdkit is not installed";
    const fs::path image = mbr_disk();
    const fs::path log = dir_ / "reads.log";
    auto srv = kalo_test::start_nbdkit(dir_ / "disk.sock",
                                       {"--filter=log", "file", image.string(), "logfile=" + log.string()});
    auto r = run({kalo(), "--remote", srv->uri(), "layout", "0", "--json"}, no_machine_disks());
    expect_clean(r);
    EXPECT_EQ(parse(r)["partitions"][0]["file_system"]["type"], "vfat");
    srv.reset();
    std::ifstream lines(log);
    std::uint64_t bytes = 0, reads = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" Read id=");
        if (at == std::string::npos) continue;
        const auto offset = std::stoull(line.substr(line.find("offset=", at) + 7), nullptr, 16);
        const auto count = std::stoull(line.substr(line.find("count=", at) + 6), nullptr, 16);
        EXPECT_LE(offset + count, disk_bytes);
        bytes += count;
        ++reads;
    }
    EXPECT_GT(reads, 0u);
    EXPECT_LT(bytes, 2u << 20) << reads << " reads";
}

}  // namespace
}  // namespace hosttest
