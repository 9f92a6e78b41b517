#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <sys/wait.h>

#include <win32compat/drive_map.h>

namespace devtest {

using win32compat::file_info;

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// --- fake sysfs -------------------------------------------------------------

void fake_sysfs::write(const std::string& path, const std::string& contents) const {
    fs::path p = root_ / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
}

void fake_sysfs::make_dir(const std::string& path) const { fs::create_directories(root_ / path); }

void fake_sysfs::link(const std::string& path, const std::string& target) const {
    fs::path p = root_ / path;
    fs::create_directories(p.parent_path());
    fs::create_directory_symlink(root_ / target, p);
}

std::string fake_sysfs::add_disk(const disk_spec& d) const {
    std::string parent = d.device.empty() ? "devices/virtual" : d.device;
    std::string dir = parent + "/block/" + d.name;
    write(dir + "/size", std::to_string(d.sectors) + "\n");
    write(dir + "/removable", d.removable ? "1\n" : "0\n");
    write(dir + "/hidden", d.hidden ? "1\n" : "0\n");
    write(dir + "/dev", d.dev + "\n");
    if (!d.device.empty()) link(dir + "/device", d.device);
    link("block/" + d.name, dir);
    link("dev/block/" + d.dev, dir);
    return dir;
}

void fake_sysfs::add_scsi_device(const std::string& device, const std::string& vendor, const std::string& model,
                                 const std::string& rev, int type) const {
    write(device + "/vendor", vendor + "\n");
    write(device + "/model", model + "\n");
    write(device + "/rev", rev + "\n");
    write(device + "/type", std::to_string(type) + "\n");
    write(device + "/scsi_level", "8\n");
}

void fake_sysfs::set_proc_name(unsigned host, const std::string& name) const {
    write("class/scsi_host/host" + std::to_string(host) + "/proc_name", name + "\n");
}

void fake_sysfs::add_transport(const std::string& transport, unsigned host) const {
    make_dir("class/" + transport + "_host/host" + std::to_string(host));
}

std::string ata_id_text(const std::string& model, const std::string& firmware, const std::string& serial) {
    std::uint16_t words[256] = {};
    auto put = [&words](unsigned first, unsigned count, std::string s) {
        s.resize(count * 2, ' ');
        for (unsigned i = 0; i < count; ++i)
            words[first + i] = static_cast<std::uint16_t>((static_cast<unsigned char>(s[2 * i]) << 8) |
                                                          static_cast<unsigned char>(s[2 * i + 1]));
    };
    put(10, 10, serial);
    put(23, 4, firmware);
    put(27, 20, model);
    std::string text;
    char word[8];
    for (unsigned i = 0; i < 256; ++i) {
        std::snprintf(word, sizeof word, "%04x%c", words[i], (i + 1) % 8 ? ' ' : '\n');
        text += word;
    }
    return text;
}

// --- kernel double ----------------------------------------------------------

fake_kernel::device* fake_kernel::find(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return nullptr;
    auto d = devices_.find(it->second.path);
    return d == devices_.end() ? nullptr : &d->second;
}

int fake_kernel::open(const std::string& path, int flags) {
    auto it = devices_.find(path);
    if (it == devices_.end()) return linux_kernel::open(path, flags);
    opens.push_back(open_record{path, flags});
    if (it->second.open_errno) return -it->second.open_errno;
    int fd = next_fd_++;
    fds_[fd] = open_file{path, flags};
    return fd;
}

void fake_kernel::close(int fd) {
    if (fds_.erase(fd)) return;
    linux_kernel::close(fd);
}

int fake_kernel::stat(const std::string& path, file_info& info) {
    auto it = devices_.find(path);
    if (it == devices_.end()) return linux_kernel::stat(path, info);
    info = file_info{};
    info.type = file_info::kind::block;
    info.major = it->second.major;
    info.minor = it->second.minor;
    return 0;
}

int fake_kernel::fstat(int fd, file_info& info) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return linux_kernel::fstat(fd, info);
    return stat(it->second.path, info);
}

int fake_kernel::fcntl_setfl(int fd, int flags) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return linux_kernel::fcntl_setfl(fd, flags);
    constexpr int changeable = O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME | O_NONBLOCK;
    it->second.flags = (it->second.flags & ~changeable) | (flags & changeable);
    return 0;
}

long fake_kernel::pread(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    device* d = find(fd);
    if (!d) return linux_kernel::pread(fd, buffer, length, offset);
    if (fds_[fd].flags & O_NONBLOCK) return -EAGAIN;  // a read must not be attempted without blocking
    // O_DIRECT wants sector-aligned memory, offsets and lengths.
    if ((fds_[fd].flags & O_DIRECT) &&
        (offset % d->sector_size || length % d->sector_size || reinterpret_cast<std::uintptr_t>(buffer) % d->sector_size))
        return -EINVAL;
    if (offset >= d->data.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(length, d->data.size() - offset);
    std::memcpy(buffer, d->data.data() + offset, n);
    return static_cast<long>(n);
}

int fake_kernel::block_size(int fd, std::uint64_t& bytes) {
    device* d = find(fd);
    if (!d) return linux_kernel::block_size(fd, bytes);
    bytes = d->data.size();
    return 0;
}

int fake_kernel::logical_sector_size(int fd, std::uint32_t& bytes) {
    device* d = find(fd);
    if (!d) return linux_kernel::logical_sector_size(fd, bytes);
    bytes = d->sector_size;
    return 0;
}

int fake_kernel::sg_io(int fd, sg_io_hdr& request) {
    if (!find(fd)) return -EBADF;
    sg_call call;
    call.header = request;
    if (request.cmdp) call.cdb.assign(request.cmdp, request.cmdp + request.cmd_len);
    if (request.dxferp && (request.dxfer_direction == SG_DXFER_TO_DEV ||
                           request.dxfer_direction == SG_DXFER_TO_FROM_DEV)) {
        auto* p = static_cast<BYTE*>(request.dxferp);
        call.data_out.assign(p, p + request.dxfer_len);
    }
    sg_calls.push_back(std::move(call));
    return on_sg_io ? on_sg_io(request) : -EINVAL;
}

int fake_kernel::ata_drive_cmd(int fd, std::uint8_t* args) {
    if (!find(fd)) return -EBADF;
    drive_cmd_calls.push_back({args[0], args[1], args[2], args[3]});
    return on_drive_cmd ? on_drive_cmd(args) : -ENOTTY;
}

kernel_scope::kernel_scope(std::shared_ptr<win32compat::linux_kernel> kernel) {
    if (const char* v = std::getenv("KALO_DRIVES")) saved_drives_ = v;
    ::unsetenv("KALO_DRIVES");
    win32compat::set_current_kernel(std::move(kernel));
    win32compat::reload_drive_map();
}

kernel_scope::~kernel_scope() {
    win32compat::set_current_kernel(nullptr);
    win32compat::set_drive_map({});
    if (saved_drives_) ::setenv("KALO_DRIVES", saved_drives_->c_str(), 1);
}

// --- images -----------------------------------------------------------------

const image_spec& mbr_spec() {
    static const image_spec s{"mbr.img", 512, 32u << 20,
                              "label: dos\n"
                              "label-id: 0x1a2b3c4d\n"
                              "start=2048, size=4096, type=83, bootable\n"
                              "start=6144, size=4096, type=7\n"
                              "start=10240, size=8192, type=c\n"
                              "start=18432, size=40960, type=5\n"
                              "start=20480, size=8192, type=83\n"
                              "start=30720, size=10240, type=82\n"};
    return s;
}

const image_spec& gpt_spec() {
    static const image_spec s{"gpt.img", 512, 32u << 20,
                              "label: gpt\n"
                              "label-id: 6E1F0B5A-3C2D-4E8F-9A1B-2C3D4E5F6071\n"
                              "start=2048, size=8192, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
                              "uuid=11111111-2222-4333-8444-555555555555, name=\"EFI system\", attrs=\"RequiredPartition\"\n"
                              "start=10240, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
                              "uuid=AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE, name=\"Linux root\", attrs=\"GUID:60,63\"\n"
                              "start=26624, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"data\"\n"};
    return s;
}

const image_spec& gpt4k_spec() {
    static const image_spec s{"gpt4k.img", 4096, 32u << 20,
                              "label: gpt\n"
                              "label-id: 0D5C3B2A-1908-4F7E-8D6C-5B4A39281706\n"
                              "start=256, size=1024, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"ESP\"\n"
                              "start=1280, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root\", "
                              "attrs=\"LegacyBIOSBootable\"\n"};
    return s;
}

std::string make_image(const fs::path& image, const image_spec& spec) {
    // tools/make-disk-image, which partitions the images.
    const std::string tool = shell_quote(KALO_MAKE_DISK_IMAGE);
    std::string output;
    if (shell(tool + " --check " + std::to_string(spec.sector_size), &output) != 0) {
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }
    // Random bytes outside the tables, so reads are checked against real contents:
    // the tool keeps them (--keep) and writes only the tables.
    write_file(image, random_bytes(spec.size, static_cast<unsigned>(spec.size / 7 + spec.sector_size)));
    fs::path script = image.string() + ".sfdisk";
    std::ofstream(script) << spec.script;
    const std::string command = tool + " --keep " + shell_quote(image.string()) + " " + std::to_string(spec.size) + " " +
                                std::to_string(spec.sector_size) + " " + shell_quote(script.string());
    if (shell(command, &output) != 0) return "partitioning failed: " + command + "\n" + output;
    fs::remove(script);
    return {};
}

std::string guid_text(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

thread_local completion done;

void WINAPI on_complete(DWORD error, DWORD bytes, LPOVERLAPPED) {
    done.calls++;
    done.error = error;
    done.bytes = bytes;
}

bool read_at(HANDLE h, std::uint64_t offset, void* buffer, DWORD length) {
    done = {};
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (!ReadFileEx(h, buffer, length, &ov, on_complete)) return false;
    return SleepEx(INFINITE, TRUE) == WAIT_IO_COMPLETION && done.calls == 1;
}

}  // namespace devtest
