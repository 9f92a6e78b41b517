// Helpers for the device tests: a fake sysfs tree, a kernel double with
// scripted block devices and ioctl answers, partitioned images and
// libblkid's view of them.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <devices/linux_kernel.h>

#include "blkid_oracle.h"
#include "bytes.h"
#include "files.h"
#include "process.h"

namespace devtest {

namespace fs = std::filesystem;

using kalo_test::probe_partitions;
using kalo_test::random_bytes;
using kalo_test::read_file;
using kalo_test::temp_dir;
using kalo_test::write_file;
using kalo_test::shell;
using kalo_test::shell_quote;

// UTF-16 text of ASCII characters as bytes ('?' for anything else).
std::string narrow(const std::u16string& s);

// A sysfs tree in a directory, laid out as the kernel lays it out: devices
// under devices/, block/<name> a link to the disk's directory, and that
// directory's device link to its parent device.
class fake_sysfs {
public:
    explicit fake_sysfs(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

    const fs::path& root() const { return root_; }
    void write(const std::string& path, const std::string& contents) const;
    void make_dir(const std::string& path) const;
    void link(const std::string& path, const std::string& target) const;

    struct disk_spec {
        std::string name;
        std::string device;           // the parent device under devices/; empty: a virtual device
        std::string dev = "8:0";      // major:minor
        std::uint64_t sectors = 2048;  // size in 512-byte units
        bool removable = false;
        bool hidden = false;
    };
    // Adds the disk; returns its directory ("devices/.../block/<name>").
    std::string add_disk(const disk_spec& d) const;

    // A SCSI device directory (the path ends in H:C:T:L) with its INQUIRY strings.
    void add_scsi_device(const std::string& device, const std::string& vendor, const std::string& model,
                         const std::string& rev, int type = 0) const;
    void set_proc_name(unsigned host, const std::string& name) const;
    // class/<transport>_host/host<N>: fc, sas, iscsi, spi.
    void add_transport(const std::string& transport, unsigned host) const;

private:
    fs::path root_;
};

// IDENTIFY DEVICE words with the strings given, in libata's sysfs form.
std::string ata_id_text(const std::string& model, const std::string& firmware, const std::string& serial);

// One SG_IO request as the kernel received it.
struct sg_call {
    sg_io_hdr header{};               // pointers as given
    std::vector<BYTE> cdb;
    std::vector<BYTE> data_out;       // the data buffer's contents at the call
};

// A kernel double: the device nodes registered with add_device are served
// from memory; every other path goes to the real kernel. sysfs reads come
// from the root given.
class fake_kernel : public win32compat::linux_kernel {
public:
    struct device {
        std::vector<BYTE> data;
        std::uint32_t sector_size = 512;
        unsigned major = 8, minor = 0;
        int open_errno = 0;  // open fails with it
    };

    explicit fake_kernel(std::string sysfs_root) : linux_kernel(std::move(sysfs_root)) {}

    void add_device(const std::string& path, device d) { devices_[path] = std::move(d); }
    std::vector<BYTE>& data(const std::string& path) { return devices_.at(path).data; }

    // Answers; null answers fail the call with EINVAL (SG_IO) or ENOTTY.
    std::function<int(sg_io_hdr&)> on_sg_io;
    std::function<int(std::uint8_t*)> on_drive_cmd;

    std::vector<sg_call> sg_calls;
    std::vector<std::array<std::uint8_t, 4>> drive_cmd_calls;
    struct open_record {
        std::string path;
        int flags;
    };
    std::vector<open_record> opens;
    int open_fds() const { return static_cast<int>(fds_.size()); }

    int open(const std::string& path, int flags) override;
    void close(int fd) override;
    int stat(const std::string& path, win32compat::file_info& info) override;
    int fstat(int fd, win32compat::file_info& info) override;
    int fcntl_setfl(int fd, int flags) override;
    long pread(int fd, void* buffer, std::size_t length, std::uint64_t offset) override;
    int block_size(int fd, std::uint64_t& bytes) override;
    int logical_sector_size(int fd, std::uint32_t& bytes) override;
    int sg_io(int fd, sg_io_hdr& request) override;
    int ata_drive_cmd(int fd, std::uint8_t* args) override;

private:
    struct open_file {
        std::string path;
        int flags;
    };
    device* find(int fd);

    std::map<std::string, device> devices_;
    std::map<int, open_file> fds_;
    int next_fd_ = 1 << 20;
};

// Installs a kernel for the drive map and the devices for one scope, with
// KALO_DRIVES unset, and restores the real kernel and the environment.
class kernel_scope {
public:
    explicit kernel_scope(std::shared_ptr<win32compat::linux_kernel> kernel);
    ~kernel_scope();

private:
    std::optional<std::string> saved_drives_;
};

// Images partitioned by sfdisk.
struct image_spec {
    std::string name;
    std::uint32_t sector_size;
    std::uint64_t size;
    std::string script;
};
const image_spec& mbr_spec();    // three primaries (one bootable), an extended with two logical drives
const image_spec& gpt_spec();    // names, attributes
const image_spec& gpt4k_spec();  // 4096-byte sectors
// Writes the image; empty on success, otherwise why it could not be made.
std::string make_image(const fs::path& image, const image_spec& spec);


// GUID in Windows' memory layout as canonical lower-case text.
std::string guid_text(const GUID& g);

// What the completion routine of the latest read_at received (per thread).
struct completion {
    int calls = 0;
    DWORD error = 0xFFFF;
    DWORD bytes = 0;
};
extern thread_local completion done;

// The completion routine that records into done.
void WINAPI on_complete(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);

// One ReadFileEx at offset and the alertable wait for its completion; true
// when the read was accepted and its routine ran once.
bool read_at(HANDLE h, std::uint64_t offset, void* buffer, DWORD length);

}  // namespace devtest
