// Identity per transport, from sysfs.
#include "block_identity.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

namespace win32compat {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string trim(std::string s) {
    auto blank = [](char c) { return c == ' ' || c == '\0' || c == '\t'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t first = 0;
    while (first < s.size() && blank(s[first])) ++first;
    return s.substr(first);
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '/');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

bool is_number(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() <= 9;
}

// "<prefix><digits>"
bool numbered(const std::string& s, const char* prefix) {
    return starts_with(s, prefix) && is_number(s.substr(std::char_traits<char>::length(prefix)));
}

struct scsi_address {
    unsigned host = 0, channel = 0, target = 0, lun = 0;
};

// The H:C:T:L name of a SCSI device's directory.
bool parse_scsi_address(const std::string& name, scsi_address& a) {
    std::vector<std::string> parts;
    std::stringstream in(name);
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    if (parts.size() != 4) return false;
    for (const auto& p : parts)
        if (!is_number(p)) return false;
    a.host = static_cast<unsigned>(std::stoul(parts[0]));
    a.channel = static_cast<unsigned>(std::stoul(parts[1]));
    a.target = static_cast<unsigned>(std::stoul(parts[2]));
    a.lun = static_cast<unsigned>(std::stoul(parts[3]));
    return true;
}

std::string attr(const linux_kernel& k, const std::string& path) { return k.attribute(path).value_or(""); }

std::string parent(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// libata's copy of the disk's IDENTIFY DEVICE data: 256 words in hex, found
// beside the SCSI host under the port (ataN/linkN/devN.T for a plain link,
// ataN/linkN.C/devN.C.0 behind a port multiplier).
bool read_ata_identify(const linux_kernel& k, const std::vector<std::string>& device_path, const scsi_address& a,
                       std::uint16_t (&words)[256]) {
    std::string port;
    std::string prefix;
    for (const auto& part : device_path) {
        if (!prefix.empty()) prefix += "/";
        prefix += part;
        if (numbered(part, "ata")) {
            port = part.substr(3);
            break;
        }
    }
    if (port.empty()) return false;
    std::string link = a.channel == 0 ? "link" + port : "link" + port + "." + std::to_string(a.channel);
    std::string dev = a.channel == 0 ? "dev" + port + "." + std::to_string(a.target)
                                     : "dev" + port + "." + std::to_string(a.channel) + ".0";
    auto text = k.attribute(prefix + "/" + link + "/" + dev + "/ata_device/" + dev + "/id");
    if (!text) return false;
    std::stringstream in(*text);
    unsigned count = 0;
    for (std::string token; in >> token;) {
        if (count == 256 || token.size() != 4 || token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        words[count++] = static_cast<std::uint16_t>(std::strtoul(token.c_str(), nullptr, 16));
    }
    return count == 256;
}

// The serial number of the USB device a disk sits on: the nearest directory
// up the path that describes a USB device.
std::string usb_serial(const linux_kernel& k, std::string path) {
    while (!path.empty() && path != ".") {
        if (k.exists(path + "/idVendor")) return trim(attr(k, path + "/serial"));
        path = parent(path);
    }
    return {};
}

// The Unit Serial Number VPD page (80h) that the kernel keeps.
std::string vpd_serial(const linux_kernel& k, const std::string& device) {
    auto page = k.attribute(device + "/vpd_pg80");
    if (!page || page->size() < 4 || static_cast<unsigned char>((*page)[1]) != 0x80) return {};
    std::size_t length = (static_cast<unsigned char>((*page)[2]) << 8) | static_cast<unsigned char>((*page)[3]);
    return trim(page->substr(4, length));
}

void identify_scsi(const linux_kernel& k, const std::string& base, const std::string& device_path,
                   block_identity& id) {
    auto parts = components(device_path);
    scsi_address a;
    parse_scsi_address(parts.back(), a);
    std::string host = "host" + std::to_string(a.host);
    id.scsi_commands = true;
    std::string type = trim(attr(k, base + "/device/type"));
    id.device_type = is_number(type) ? static_cast<BYTE>(std::stoul(type)) : 0;

    bool usb = false;
    for (const auto& part : parts) usb = usb || numbered(part, "usb");
    std::string proc_name = attr(k, "class/scsi_host/" + host + "/proc_name");
    if (k.exists("class/spi_host/" + host))
        id.bus_type = BusTypeScsi;
    else if (k.exists("class/fc_host/" + host))
        id.bus_type = BusTypeFibre;
    else if (k.exists("class/sas_host/" + host))
        id.bus_type = BusTypeSas;
    else if (k.exists("class/iscsi_host/" + host))
        id.bus_type = BusTypeiScsi;
    else if (usb)
        id.bus_type = BusTypeUsb;
    else if (starts_with(proc_name, "ahci") || starts_with(proc_name, "sata"))
        id.bus_type = BusTypeSata;
    else if (proc_name.find("ata") != std::string::npos)
        id.bus_type = BusTypeAta;
    else
        id.bus_type = BusTypeScsi;

    std::string vendor = attr(k, base + "/device/vendor");
    std::string model = attr(k, base + "/device/model");
    std::string revision = attr(k, base + "/device/rev");

    if (id.bus_type == BusTypeSata || id.bus_type == BusTypeAta) {
        // Windows' ATA drivers report the drive's own strings, not the SCSI
        // translation's "ATA" vendor and 16-character product.
        id.ata_commands = true;
        id.ide_device_map = static_cast<BYTE>(1u << (a.target & 1));
        std::uint16_t words[256];
        if (read_ata_identify(k, parts, a, words)) {
            id.product = ata_string(words, 27, 20);
            id.revision = ata_string(words, 23, 4);
            id.serial = ata_string(words, 10, 10);
        } else {
            id.product = trim(model);
            id.revision = trim(revision);
        }
        id.friendly_name = id.product;
        return;
    }

    // SCSI-style strings keep their INQUIRY field widths.
    id.vendor = vendor;
    id.product = model;
    id.revision = revision;
    std::string name = join(trim(vendor), trim(model));
    if (id.bus_type == BusTypeUsb) {
        id.serial = usb_serial(k, device_path);
        id.friendly_name = name + " USB Device";
    } else {
        id.serial = vpd_serial(k, base + "/device");
        id.friendly_name = name + " SCSI Disk Device";
    }
}

}  // namespace

std::string ata_string(const std::uint16_t* words, unsigned first, unsigned count) {
    std::string s;
    for (unsigned i = first; i < first + count; ++i) {
        s.push_back(static_cast<char>(words[i] >> 8));
        s.push_back(static_cast<char>(words[i] & 0xFF));
    }
    return trim(s);
}

block_identity identify_block_device(const linux_kernel& k, const std::string& name) {
    block_identity id;
    std::string base = "block/" + name;
    id.removable = attr(k, base + "/removable") == "1";

    if (starts_with(name, "loop")) {
        // A file-backed virtual disk, which Windows names after its file.
        id.bus_type = BusTypeFileBackedVirtual;
        id.vendor = "Msft    ";
        id.product = "Virtual Disk    ";
        id.revision = "1.0 ";
        std::string file = attr(k, base + "/loop/backing_file");
        const std::string deleted = " (deleted)";
        if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0)
            file.resize(file.size() - deleted.size());
        id.friendly_name = std::filesystem::path(file).filename().string();
        return id;
    }

    std::string device_path = k.resolve(base + "/device");
    if (starts_with(name, "nvme")) {
        id.bus_type = BusTypeNvme;
        id.product = trim(attr(k, base + "/device/model"));
        id.revision = trim(attr(k, base + "/device/firmware_rev"));
        id.serial = trim(attr(k, base + "/device/serial"));
        id.friendly_name = id.product;
        return id;
    }
    if (starts_with(name, "mmcblk")) {
        std::string type = attr(k, base + "/device/type");
        id.bus_type = type == "MMC" ? BusTypeMmc : BusTypeSd;
        id.product = trim(attr(k, base + "/device/name"));
        id.serial = trim(attr(k, base + "/device/serial"));
        id.friendly_name = !id.product.empty() ? id.product : (id.bus_type == BusTypeMmc ? "MMC Card" : "SD Card");
        return id;
    }
    if (starts_with(name, "vd")) {
        id.bus_type = BusTypeScsi;
        id.vendor = "Red Hat ";
        id.product = "VirtIO          ";
        id.serial = trim(attr(k, base + "/serial"));
        id.friendly_name = "Red Hat VirtIO SCSI Disk Device";
        return id;
    }
    scsi_address a;
    if (!device_path.empty() && parse_scsi_address(components(device_path).back(), a)) {
        identify_scsi(k, base, device_path, id);
        return id;
    }
    // Some other driver: whatever names it gives.
    id.product = trim(attr(k, base + "/device/model"));
    id.friendly_name = id.product;
    return id;
}

}  // namespace win32compat
