// Which device is \\.\PhysicalDriveN: KALO_DRIVES, or the machine's
// whole-disk block devices.
#include <win32compat/drive_map.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <disklayout/sector_suffix.h>

#include "devices/block_device.h"
#include "devices/disk_path.h"
#include "devices/linux_kernel.h"
#include "devices/sysfs_disks.h"
#include "unicode_util.h"

namespace win32compat {

namespace {

// A path of KALO_DRIVES: a block device or an image file.
class path_entry : public device_source {
public:
    path_entry(std::shared_ptr<linux_kernel> kernel, std::string path, std::uint32_t sector_size)
        : kernel_(std::move(kernel)), path_(std::move(path)), sector_size_(sector_size) {}

    std::shared_ptr<device> open(DWORD& error) override {
        return open_disk_path(kernel_, path_, sector_size_, error, &identities_);
    }
    std::u16string friendly_name() const override { return disk_path_friendly_name(*kernel_, path_, &identities_); }
    std::string description() const override { return path_; }
    // An image file or device node that is gone (or never was) is no disk.
    bool present() const override {
        file_info info;
        return kernel_->stat(path_, info) == 0;
    }

private:
    std::shared_ptr<linux_kernel> kernel_;
    std::string path_;
    std::uint32_t sector_size_;
    // A block device's identity, found once for the friendly name and every open.
    mutable block_identity_cache identities_;
};

// A whole disk that sysfs lists.
class sysfs_entry : public device_source {
public:
    sysfs_entry(std::shared_ptr<linux_kernel> kernel, const std::string& name)
        : kernel_(std::move(kernel)), identities_(name) {
        // sysfs writes the '/' of a device under a subdirectory of /dev as '!'.
        std::string node = name;
        std::replace(node.begin(), node.end(), '!', '/');
        path_ = "/dev/" + node;
    }

    std::shared_ptr<device> open(DWORD& error) override {
        return block_device::open(kernel_, path_, 0, error, &identities_);
    }
    std::u16string friendly_name() const override {
        return utf8_to_utf16(identities_.get(*kernel_, 0, 0).friendly_name);
    }
    std::string description() const override { return path_; }
    bool present() const override {
        file_info info;
        return kernel_->stat(path_, info) == 0;
    }

private:
    std::shared_ptr<linux_kernel> kernel_;
    std::string path_;
    // The disk's identity, found once for the friendly name and every open.
    mutable block_identity_cache identities_;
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

std::vector<std::shared_ptr<device_source>> block_devices() {
    auto kernel = current_kernel();
    std::vector<std::shared_ptr<device_source>> entries;
    for (const auto& name : whole_disks(*kernel)) entries.push_back(std::make_shared<sysfs_entry>(kernel, name));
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
    return std::make_shared<path_entry>(current_kernel(), std::move(path), sector_size);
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
        // Up to eight digits are a sector size; a longer suffix stays part of the path.
        if (auto suffix = disklayout::find_sector_suffix(item, 8); suffix && suffix->number) {
            sector_size = *suffix->number;
            if (sector_size == 0) sector_size = 1;  // "@0" names no usable sector size: refused at open
            item.resize(suffix->at);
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
