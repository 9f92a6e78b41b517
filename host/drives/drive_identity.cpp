#include "drives/drive_identity.h"

#include <windows.h>

#include "base/i18n.h"
#include "base/output.h"
#include "drives/disk_images.h"

namespace host {

namespace {

std::string joined(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

// Why CreateFile refused, in words for the usual reasons.
std::string open_error(const std::string& path, DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return trf("%1%: no such drive", path);
    case ERROR_ACCESS_DENIED:
        return trf("%1%: permission denied", path);
    case ERROR_SHARING_VIOLATION:
        return trf("%1%: in use", path);
    default:
        return trf("%1%: error %2%", path, code);
    }
}

}  // namespace

drive_facts local_drive_facts(std::uint32_t index, const platform::mount_table& mounts, bool system) {
    drive_facts facts;
#ifdef _WIN32
    // The drives are the system's own, each the device the plug-in opens.
    (void)mounts;
    (void)system;
    facts.device = "\\\\.\\PhysicalDrive" + std::to_string(index);
    return facts;
#else
    facts.device = block_device_path(index);
    if (facts.device.empty())
        facts.image = local_drive_file(index);
    else if (system)
        facts.system = platform::read_block_facts(facts.device, mounts);
    return facts;
#endif
}

std::vector<drive_facts> all_drive_facts(plugin_session& session, bool remote, bool system) {
    std::vector<drive_facts> facts;
    const platform::mount_table mounts = remote || !system ? platform::mount_table() : platform::read_mount_table();
    for (const auto& d : session.all_drives()) {
        drive_facts f = remote ? drive_facts{} : local_drive_facts(d.index, mounts, system);
        facts.push_back(std::move(f));
    }
    return facts;
}

std::vector<platform::mount_point> read_write_mounts(const drive_facts& facts) {
    std::vector<platform::mount_point> found;
    if (!facts.system) return found;
    for (const auto& m : facts.system->mounts)
        if (m.read_write) found.push_back(m);
    return found;
}

void warn_if_mounted_read_write(std::uint32_t index) {
    const drive_facts facts = local_drive_facts(index, platform::read_mount_table());
    const auto mounts = read_write_mounts(facts);
    if (mounts.empty()) return;
    std::string where;
    for (const auto& m : mounts) where += (where.empty() ? "" : ", ") + trf("%1% on %2%", m.source, m.target);
    warn(trf("drive %1% (%2%) is mounted read-write (%3%): the image may catch its file systems half written; "
             "unmount them or mount them read-only first",
             index, facts.device, where));
}

std::optional<comp::drive_identity> probe_drive_identity(std::uint32_t index, std::string& error) {
    // The plug-in's access: SMART requests want read and write access on
    // Windows. No overlapped flag: the probes wait for each request.
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(index);
    HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        error = open_error(path, GetLastError());
        return std::nullopt;
    }
    std::optional<comp::drive_identity> id;
    try {
        id = comp::read_drive_identity(device, static_cast<BYTE>(index & 0xFF));
    } catch (...) {
        CloseHandle(device);
        throw;
    }
    CloseHandle(device);
    return id;
}

std::string identity_model(const comp::drive_identity& id) {
    if (id.ata && !id.ata->model.empty()) return id.ata->model;
    if (id.inquiry && !id.inquiry->product.empty()) return joined(id.inquiry->vendor, id.inquiry->product);
    if (id.descriptor) return joined(id.descriptor->vendor, id.descriptor->product);
    return {};
}

std::string identity_serial(const comp::drive_identity& id) {
    if (id.ata && !id.ata->serial.empty()) return id.ata->serial;
    return id.descriptor ? id.descriptor->serial : std::string();
}

std::string identity_firmware(const comp::drive_identity& id) {
    if (id.ata && !id.ata->firmware.empty()) return id.ata->firmware;
    if (id.inquiry && !id.inquiry->revision.empty()) return id.inquiry->revision;
    return id.descriptor ? id.descriptor->revision : std::string();
}

}  // namespace host
