// Block device facts from sysfs, as lsblk reads them, and the mounts from
// the kernel's mount table through libmount.
#include "platform/block_facts.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace host::platform {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, blanks around removed; empty when
// it cannot be read.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

bool flag(const fs::path& file) { return attribute(file) == "1"; }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::optional<device_number> parse_device_number(const std::string& text) {
    unsigned major = 0, minor = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> major >> colon >> minor) || colon != ':') return std::nullopt;
    return device_number{major, minor};
}

// The SCSI host a disk sits on ("host2"), from its sysfs path.
std::string scsi_host(const fs::path& device_path) {
    std::string host;
    for (const auto& part : device_path) {
        const std::string name = part.string();
        const bool numbered = name.size() > 4 && name.find_first_not_of("0123456789", 4) == std::string::npos;
        if (starts_with(name, "host") && numbered) host = name;
    }
    return host;
}

}  // namespace

std::string block_transport(const std::string& disk_dir, const std::string& class_dir) {
    // By the disk's name for NVMe, virtio-blk and MMC, by a USB device on the
    // path, by the SCSI host's transport class, and libata's hosts by their
    // driver's name, as lsblk tells them apart.
    const fs::path sys(disk_dir);
    const std::string name = sys.filename().string();
    if (starts_with(name, "nvme")) return "nvme";
    if (starts_with(name, "vd")) return "virtio";
    if (starts_with(name, "mmcblk")) return "mmc";
    for (const auto& part : sys)
        if (starts_with(part.string(), "usb")) return "usb";
    const std::string host = scsi_host(sys);
    if (host.empty()) return {};
    std::error_code ec;
    for (const char* kind : {"fc", "sas", "iscsi", "spi"})
        if (fs::exists(fs::path(class_dir) / (std::string(kind) + "_host") / host, ec)) return kind;
    const std::string driver = attribute(fs::path(class_dir) / "scsi_host" / host / "proc_name");
    if (starts_with(driver, "ahci") || starts_with(driver, "sata")) return "sata";
    if (driver.find("ata") != std::string::npos) return "ata";
    return {};
}

namespace {

// The device numbers of the disk and of its partitions.
std::vector<device_number> disk_and_partitions(const fs::path& sys, device_number disk) {
    std::vector<device_number> numbers{disk};
    std::error_code ec;
    // A partition's folder lies in the disk's and bears its name
    // ("sda1", "loop0p1"); only those are looked into.
    const std::string disk_name = sys.filename().string();
    for (const auto& entry : fs::directory_iterator(sys, ec)) {
        std::error_code e;
        if (!starts_with(entry.path().filename().string(), disk_name.c_str())) continue;
        if (!fs::exists(entry.path() / "partition", e)) continue;
        if (auto n = parse_device_number(attribute(entry.path() / "dev"))) numbers.push_back(*n);
    }
    return numbers;
}

struct table_deleter {
    void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
struct iter_deleter {
    void operator()(libmnt_iter* i) const { mnt_free_iter(i); }
};
struct file_deleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool block_facts_available() { return true; }

std::string read_mount_table() {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<mount_point> mounts_of(const std::string& mountinfo_text, const std::vector<device_number>& devices) {
    std::vector<mount_point> found;
    if (mountinfo_text.empty()) return found;
    // fmemopen reads the text in place; the table's parser wants a stream.
    std::string text = mountinfo_text;
    std::unique_ptr<std::FILE, file_deleter> stream(fmemopen(text.data(), text.size(), "r"));
    std::unique_ptr<libmnt_table, table_deleter> table(mnt_new_table());
    std::unique_ptr<libmnt_iter, iter_deleter> iter(mnt_new_iter(MNT_ITER_FORWARD));
    if (!stream || !table || !iter) return found;
    // The parser leaves out a line it cannot read and goes on.
    if (mnt_table_parse_stream(table.get(), stream.get(), "mountinfo") != 0) return found;
    libmnt_fs* entry = nullptr;
    while (mnt_table_next_fs(table.get(), iter.get(), &entry) == 0) {
        const dev_t number = mnt_fs_get_devno(entry);
        bool ours = false;
        for (const auto& d : devices) ours = ours || (major(number) == d.major && minor(number) == d.minor);
        if (!ours || number == 0) continue;
        mount_point m;
        const char* target = mnt_fs_get_target(entry);
        const char* source = mnt_fs_get_source(entry);
        m.target = target ? target : "";
        m.source = source ? source : "";
        // The mount's own options (the VFS ones) say ro or rw, whatever the
        // file system's super block allows.
        const char* options = mnt_fs_get_vfs_options(entry);
        m.read_write = !options || mnt_optstr_get_option(options, "ro", nullptr, nullptr) != 0;
        found.push_back(std::move(m));
    }
    return found;
}

std::optional<block_facts> read_block_facts(const std::string& device_node, const std::string& mount_table) {
    struct stat st {};
    if (device_node.empty() || stat(device_node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    const device_number disk{major(st.st_rdev), minor(st.st_rdev)};
    std::error_code ec;
    const fs::path sys = fs::canonical(
        fs::path("/sys/dev/block") / (std::to_string(disk.major) + ":" + std::to_string(disk.minor)), ec);
    if (ec) return std::nullopt;
    block_facts facts;
    facts.transport = block_transport(sys.string(), "/sys/class");
    // MMC cards name themselves in "name".
    facts.model = attribute(sys / "device" / (facts.transport == "mmc" ? "name" : "model"));
    facts.removable = flag(sys / "removable");
    facts.read_only = flag(sys / "ro");
    facts.rotational = flag(sys / "queue" / "rotational");
    facts.mounts = mounts_of(mount_table, disk_and_partitions(sys, disk));
    return facts;
}

}  // namespace host::platform
