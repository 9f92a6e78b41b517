// Block device facts from sysfs, as lsblk reads them, and the mounts from
// the kernel's mount table.
#include "platform/block_facts.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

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

bool block_facts_available() { return true; }

namespace {

// A field of the mount table with its escapes (\040 for a blank, \011,
// \012, \134: three octal digits) turned back into their bytes.
std::string unescape(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// Each mount of a block device in the mount table text, with its device.
// A line of /proc/PID/mountinfo: mount ID, parent ID, MAJOR:MINOR, root,
// mount point, the mount's options, optional fields up to "-", then the
// file system type, the source and the super block's options. A line that
// does not read so is left out. (libmount reads the same, but it and the
// libraries it brings take a millisecond to load at every start of kalo.)
std::vector<std::pair<device_number, mount_point>> parse_mounts(const std::string& mountinfo_text) {
    std::vector<std::pair<device_number, mount_point>> found;
    std::istringstream lines(mountinfo_text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3)
            continue;
        const auto number = parse_device_number(fields[2]);
        // Major 0 numbers the devices of file systems without one (tmpfs).
        if (!number || number->major == 0) continue;
        mount_point m;
        m.target = unescape(fields[4]);
        m.source = unescape(*(dash + 2));
        // The mount's own options (the VFS ones) say ro or rw, whatever the
        // file system's super block allows.
        std::istringstream options(fields[5]);
        m.read_write = true;
        for (std::string o; std::getline(options, o, ',');) m.read_write = m.read_write && o != "ro";
        found.emplace_back(*number, std::move(m));
    }
    return found;
}

std::string sysfs_name(device_number d) {
    return "/sys/dev/block/" + std::to_string(d.major) + ":" + std::to_string(d.minor);
}

// The whole disk a device belongs to: the folder above a partition's.
device_number whole_disk(device_number d) {
    std::error_code ec;
    if (!fs::exists(sysfs_name(d) + "/partition", ec)) return d;
    return parse_device_number(attribute(sysfs_name(d) + "/../dev")).value_or(d);
}

}  // namespace

mount_table read_mount_table() {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    mount_table table;
    for (auto& [device, point] : parse_mounts(text.str())) table.push_back({whole_disk(device), std::move(point)});
    return table;
}

std::vector<mount_point> mounts_of(const std::string& mountinfo_text, const std::vector<device_number>& devices) {
    std::vector<mount_point> found;
    for (auto& [device, point] : parse_mounts(mountinfo_text))
        if (std::find(devices.begin(), devices.end(), device) != devices.end()) found.push_back(std::move(point));
    return found;
}

std::optional<block_facts> read_block_facts(const std::string& device_node, const mount_table& mounts) {
    struct stat st {};
    if (device_node.empty() || stat(device_node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    const device_number disk{major(st.st_rdev), minor(st.st_rdev)};
    // /sys/dev/block/MAJ:MIN links to the disk's folder under /sys/devices;
    // one readlink resolves it.
    std::error_code ec;
    const fs::path link = fs::read_symlink(sysfs_name(disk), ec);
    if (ec) return std::nullopt;
    const fs::path sys = (fs::path("/sys/dev/block") / link).lexically_normal();
    block_facts facts;
    facts.transport = block_transport(sys.string(), "/sys/class");
    // MMC cards name themselves in "name".
    facts.model = attribute(sys / "device" / (facts.transport == "mmc" ? "name" : "model"));
    facts.removable = flag(sys / "removable");
    facts.read_only = flag(sys / "ro");
    facts.rotational = flag(sys / "queue" / "rotational");
    for (const auto& m : mounts)
        if (m.disk == disk) facts.mounts.push_back(m.point);
    return facts;
}

}  // namespace host::platform
