// Which device is \\.\PhysicalDriveN: KALO_DRIVES, or the machine's
// whole-disk block devices.
#include <win32compat/drive_map.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <dirent.h>

#include "devices/file_device.h"
#include "unicode_util.h"

namespace win32compat {

namespace {

class path_entry : public device_source {
public:
    path_entry(std::string path, std::uint32_t sector_size) : path_(std::move(path)), sector_size_(sector_size) {}

    std::shared_ptr<device> open(DWORD& error) override { return file_device::open(path_, sector_size_, error); }

    std::u16string friendly_name() const override {
        // Windows names a file-backed virtual disk after its backing file.
        std::string base = path_;
        auto slash = base.find_last_of('/');
        if (slash != std::string::npos) base = base.substr(slash + 1);
        return utf8_to_utf16(base);
    }

    std::string description() const override { return path_; }

private:
    std::string path_;
    std::uint32_t sector_size_;
};

struct drive_map_state {
    std::mutex lock;
    bool built = false;
    std::vector<std::shared_ptr<device_source>> entries;
};

drive_map_state& state() {
    static drive_map_state* s = new drive_map_state;  // outlives every static destructor
    return *s;
}

// Orders names with their digit runs compared as numbers: loop2 < loop10.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t i2 = i, j2 = j;
            while (i2 < a.size() && std::isdigit(static_cast<unsigned char>(a[i2]))) ++i2;
            while (j2 < b.size() && std::isdigit(static_cast<unsigned char>(b[j2]))) ++j2;
            std::string x = a.substr(i, i2 - i), y = b.substr(j, j2 - j);
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Whole disks only: no RAM disks, zram, device-mapper or md composites,
// optical or floppy drives, and no loop device without a backing file.
bool is_whole_disk(const std::string& name) {
    if (starts_with(name, "ram") || starts_with(name, "zram") || starts_with(name, "dm-") || starts_with(name, "md") ||
        starts_with(name, "sr") || starts_with(name, "fd") || starts_with(name, "nbd"))
        return false;
    std::string base = "/sys/block/" + name;
    if (starts_with(name, "loop")) return !read_line(base + "/loop/backing_file").empty();
    return true;
}

std::vector<std::shared_ptr<device_source>> block_devices() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/sys/block")) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (is_whole_disk(name)) names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end(), natural_less);
    std::vector<std::shared_ptr<device_source>> entries;
    for (const auto& name : names) entries.push_back(path_source("/dev/" + name, 0));
    return entries;
}

void build_locked(drive_map_state& s) {
    if (s.built) return;
    const char* value = std::getenv("KALO_DRIVES");
    s.entries = value ? parse_drive_list(value) : block_devices();
    s.built = true;
}

}  // namespace

std::shared_ptr<device_source> path_source(std::string path, std::uint32_t sector_size) {
    return std::make_shared<path_entry>(std::move(path), sector_size);
}

std::vector<std::shared_ptr<device_source>> parse_drive_list(const char* value) {
    std::vector<std::shared_ptr<device_source>> entries;
    std::string list = value ? value : "";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        std::uint32_t sector_size = 0;
        auto at = item.find_last_of('@');
        if (at != std::string::npos && at + 1 < item.size() &&
            item.find_first_not_of("0123456789", at + 1) == std::string::npos && item.size() - at <= 9) {
            sector_size = static_cast<std::uint32_t>(std::strtoul(item.c_str() + at + 1, nullptr, 10));
            if (sector_size == 0) sector_size = 1;  // "@0" names no usable sector size: refused at open
            item.resize(at);
        }
        entries.push_back(path_source(item, sector_size));
    }
    return entries;
}

std::shared_ptr<device_source> drive_source(std::size_t index) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    build_locked(s);
    return index < s.entries.size() ? s.entries[index] : nullptr;
}

std::size_t drive_count() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    build_locked(s);
    return s.entries.size();
}

void set_drive_map(std::vector<std::shared_ptr<device_source>> entries) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.entries = std::move(entries);
    s.built = true;
}

void set_drive(std::size_t index, std::shared_ptr<device_source> entry) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    build_locked(s);
    if (s.entries.size() <= index) s.entries.resize(index + 1);
    s.entries[index] = std::move(entry);
    while (!s.entries.empty() && !s.entries.back()) s.entries.pop_back();
}

void reload_drive_map() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.built = false;
    s.entries.clear();
}

}  // namespace win32compat

namespace win32compat {

std::u16string disk_interface_path(std::size_t index) {
    return utf8_to_utf16("\\\\?\\kalo#disk#" + std::to_string(index) + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
}

}  // namespace win32compat
