// The one place where the disk devices meet the Linux kernel: opening and
// reading device nodes and image files, the block-device, SG_IO and ATA
// command ioctls, and sysfs. Tests replace it with a double (a fake sysfs
// tree under another root, scripted ioctl answers), so the translations run
// on machines whose kernel has no SCSI or ATA layer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <scsi/sg.h>

#include <windows.h>

namespace win32compat {

struct file_info {
    enum class kind { regular, block, other };
    kind type = kind::other;
    std::uint64_t size = 0;  // regular files
    unsigned major = 0;      // block devices
    unsigned minor = 0;
};

// Every call returns 0 (or a byte count) on success and -errno on failure.
class WIN32COMPAT_API linux_kernel {
public:
    explicit linux_kernel(std::string sysfs_root = "/sys");
    virtual ~linux_kernel();

    virtual int open(const std::string& path, int flags);
    virtual void close(int fd);
    virtual int stat(const std::string& path, file_info& info);
    virtual int fstat(int fd, file_info& info);
    virtual int fcntl_setfl(int fd, int flags);
    virtual long pread(int fd, void* buffer, std::size_t length, std::uint64_t offset);
    virtual int block_size(int fd, std::uint64_t& bytes);             // BLKGETSIZE64
    virtual int logical_sector_size(int fd, std::uint32_t& bytes);    // BLKSSZGET
    virtual int sg_io(int fd, sg_io_hdr& request);                     // SG_IO
    virtual int ata_drive_cmd(int fd, std::uint8_t* args);             // HDIO_DRIVE_CMD, 4 + 512 bytes

    // sysfs, with paths relative to its root ("block/sda/device/model").
    const std::string& sysfs_root() const { return root_; }
    // A file's contents without the newline that ends them.
    std::optional<std::string> attribute(const std::string& path) const;
    bool exists(const std::string& path) const;
    std::vector<std::string> list(const std::string& path) const;
    // The path with its symbolic links resolved, relative to the root; empty
    // when it does not exist or leads outside the root.
    std::string resolve(const std::string& path) const;
    // The sysfs name under block/ of a device number ("sda" for 8:0); a
    // partition's number gives its disk.
    std::string block_name(unsigned major, unsigned minor) const;

private:
    std::string root_;
    // The root with its links resolved, found at the first resolve.
    mutable std::mutex root_lock_;
    mutable std::string canonical_root_;
};

// The kernel the drive map and the devices it opens use.
WIN32COMPAT_API std::shared_ptr<linux_kernel> current_kernel();
// Tests: replaces it (null restores the real one). Devices already open keep
// the kernel they were opened with.
WIN32COMPAT_API void set_current_kernel(std::shared_ptr<linux_kernel> kernel);

// The Win32 code Windows reports where open or read fail with this errno.
WIN32COMPAT_API DWORD win32_error_from_errno(int error_number);

}  // namespace win32compat
