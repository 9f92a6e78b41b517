// The drive map's listing of sysfs and what each kind of disk says about
// itself: bus type, descriptor strings, friendly name.
#include <cstring>

#include <fcntl.h>

#include <gtest/gtest.h>

#include <devices/sysfs_disks.h>
#include <win32compat/drive_map.h>

#include "machine.h"

namespace devtest {
namespace {

using win32compat::drive_count;
using win32compat::drive_source;

struct descriptor {
    STORAGE_DEVICE_DESCRIPTOR fixed{};
    std::string vendor, product, revision, serial;
};

// IOCTL_STORAGE_QUERY_PROPERTY as a caller that sizes its buffer from the header.
bool query_descriptor(HANDLE h, descriptor& d) {
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = StorageDeviceProperty;
    q.QueryType = PropertyStandardQuery;
    BYTE header[8];
    DWORD returned = 0;
    if (!DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, header, sizeof header, &returned, nullptr))
        return false;
    DWORD size = 0;
    std::memcpy(&size, header + 4, 4);
    std::vector<BYTE> reply(size);
    if (!DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, reply.data(), size, &returned, nullptr) ||
        returned != size || size < sizeof d.fixed)
        return false;
    std::memcpy(&d.fixed, reply.data(), sizeof d.fixed);
    auto text = [&reply](DWORD offset) {
        if (offset == 0) return std::string();
        if (offset >= reply.size()) return std::string("<outside>");
        const char* p = reinterpret_cast<const char*>(reply.data()) + offset;
        return std::string(p, strnlen(p, reply.size() - offset));
    };
    d.vendor = text(d.fixed.VendorIdOffset);
    d.product = text(d.fixed.ProductIdOffset);
    d.revision = text(d.fixed.ProductRevisionOffset);
    d.serial = text(d.fixed.SerialNumberOffset);
    return true;
}

TEST(sysfs_listing, whole_disks_in_natural_order) {
    machine m;
    EXPECT_EQ(win32compat::whole_disks(*m.kernel), machine::disks());
    ASSERT_EQ(drive_count(), machine::disks().size());
    for (std::size_t i = 0; i < machine::disks().size(); ++i)
        EXPECT_EQ(drive_source(i)->description(), "/dev/" + machine::disks()[i]) << i;
}

TEST(sysfs_listing, natural_order_compares_numbers_as_numbers) {
    using win32compat::natural_less;
    EXPECT_TRUE(natural_less("loop2", "loop10"));
    EXPECT_FALSE(natural_less("loop10", "loop2"));
    EXPECT_TRUE(natural_less("nvme1n1", "nvme1n2"));
    EXPECT_TRUE(natural_less("nvme9n1", "nvme10n1"));
    EXPECT_TRUE(natural_less("sdaa", "sdz"));
    EXPECT_TRUE(natural_less("sda", "sda1"));
    EXPECT_FALSE(natural_less("sda", "sda"));
}

TEST(sysfs_listing, a_disk_the_process_may_not_open_is_a_missing_drive) {
    machine m;
    HANDLE h = open_drive(machine::index_of("vdb"));
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Its neighbour opens, read-only with O_DIRECT.
    m.kernel->opens.clear();
    h = open_drive(machine::index_of("vda"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_EQ(m.kernel->opens.size(), 1u);
    EXPECT_EQ(m.kernel->opens[0].path, "/dev/vda");
    EXPECT_EQ(m.kernel->opens[0].flags & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(m.kernel->opens[0].flags & O_DIRECT);
    CloseHandle(h);
    EXPECT_EQ(m.kernel->open_fds(), 0);
}

struct identity_case {
    const char* name;
    STORAGE_BUS_TYPE bus;
    const char* vendor;
    const char* product;
    const char* revision;
    const char* serial;
    const char* friendly;
    bool removable;
};

const identity_case identities[] = {
    {"loop0", BusTypeFileBackedVirtual, "Msft    ", "Virtual Disk    ", "1.0 ", "", "disk one.img", false},
    {"loop3", BusTypeFileBackedVirtual, "Msft    ", "Virtual Disk    ", "1.0 ", "", "l3.img", false},
    {"mmcblk0", BusTypeSd, "", "SL16G", "", "0x1234abcd", "SL16G", true},
    {"mmcblk1", BusTypeMmc, "", "BJTD4R", "", "", "BJTD4R", false},
    {"nvme0n1", BusTypeNvme, "", "QEMU NVMe Ctrl", "8.0.0", "deadbeef0", "QEMU NVMe Ctrl", false},
    {"nvme1n1", BusTypeNvme, "", "Samsung SSD 970 EVO Plus 1TB", "8.0.0", "deadbeef1", "Samsung SSD 970 EVO Plus 1TB",
     false},
    // The drive's own model, not libata's 16-character SCSI product.
    {"sda", BusTypeSata, "", "Samsung SSD 860 EVO 500GB", "RVT04B6Q", "S3Z1NB0K123456X", "Samsung SSD 860 EVO 500GB",
     false},
    {"sdb", BusTypeAta, "", "WDC WD800JB-00JJ", "05.0", "", "WDC WD800JB-00JJ", false},
    {"sdc", BusTypeUsb, "SanDisk ", "Cruzer Blade    ", "1.00", "4C530001231120115142", "SanDisk Cruzer Blade USB Device",
     true},
    {"sdd", BusTypeScsi, "QEMU    ", "QEMU HARDDISK   ", "2.5+", "drive-scsi0", "QEMU QEMU HARDDISK SCSI Disk Device",
     false},
    {"sde", BusTypeSas, "SEAGATE ", "ST600MM0006     ", "0001", "", "SEAGATE ST600MM0006 SCSI Disk Device", false},
    {"sdf", BusTypeiScsi, "LIO-ORG ", "disk1           ", "0001", "", "LIO-ORG disk1 SCSI Disk Device", false},
    {"sdg", BusTypeFibre, "NETAPP  ", "LUN C-Mode      ", "0001", "", "NETAPP LUN C-Mode SCSI Disk Device", false},
    {"sdh", BusTypeScsi, "SEAGATE ", "ST336607LW      ", "0001", "", "SEAGATE ST336607LW SCSI Disk Device", false},
    {"sdi", BusTypeUsb, "Generic-", "SD/MMC          ", "1.00", "", "Generic- SD/MMC USB Device", true},
    {"vda", BusTypeScsi, "Red Hat ", "VirtIO          ", "", "vd-serial-0", "Red Hat VirtIO SCSI Disk Device", false},
};

TEST(identity, each_transport_answers_as_windows_drivers_do) {
    machine m;
    for (const auto& c : identities) {
        SCOPED_TRACE(c.name);
        DWORD index = machine::index_of(c.name);
        ASSERT_LT(index, machine::disks().size());
        EXPECT_EQ(narrow(drive_source(index)->friendly_name()), c.friendly);
        HANDLE h = open_drive(index);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        descriptor d;
        ASSERT_TRUE(query_descriptor(h, d)) << GetLastError();
        EXPECT_EQ(d.fixed.Version, sizeof(STORAGE_DEVICE_DESCRIPTOR));
        EXPECT_EQ(d.fixed.BusType, c.bus);
        EXPECT_EQ(d.fixed.DeviceType, 0);
        EXPECT_EQ(d.fixed.RemovableMedia != 0, c.removable);
        EXPECT_EQ(d.vendor, c.vendor);
        EXPECT_EQ(d.product, c.product);
        EXPECT_EQ(d.revision, c.revision);
        EXPECT_EQ(d.serial, c.serial);
        DISK_GEOMETRY g{};
        DWORD returned = 0;
        if (std::strcmp(c.name, "sdi") != 0) {
            ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
            EXPECT_EQ(g.MediaType, c.removable ? RemovableMedia : FixedMedia);
        }
        STORAGE_DEVICE_NUMBER number{};
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                                    nullptr));
        EXPECT_EQ(number.DeviceNumber, index);
        CloseHandle(h);
    }
}

TEST(identity, an_empty_card_reader_opens_and_is_not_ready) {
    machine m;
    HANDLE h = open_drive(machine::index_of("sdi"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD returned = 0;
    DISK_GEOMETRY g{};
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    PARTITION_INFORMATION p{};
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &p, sizeof p, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    BYTE layout[4096];
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout, sizeof layout, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    CloseHandle(h);
}

TEST(identity, a_block_device_named_in_the_drive_list_is_found_in_sysfs) {
    machine m;
    win32compat::set_drive_map(win32compat::parse_drive_list("/dev/sdc:/dev/nvme0n1"));
    EXPECT_EQ(narrow(drive_source(0)->friendly_name()), "SanDisk Cruzer Blade USB Device");
    EXPECT_EQ(narrow(drive_source(1)->friendly_name()), "QEMU NVMe Ctrl");
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    descriptor d;
    ASSERT_TRUE(query_descriptor(h, d));
    EXPECT_EQ(d.fixed.BusType, BusTypeUsb);
    CloseHandle(h);
}

// A partition's node in the drive list answers with its disk's identity.
TEST(identity, a_partition_named_in_the_drive_list_is_identified_as_its_disk) {
    machine m;
    m.sysfs.write("block/sda/sda1/partition", "1\n");
    m.sysfs.link("dev/block/8:1", "block/sda/sda1");
    fake_kernel::device partition;
    partition.data.resize(1024 * 512);
    partition.major = 8;
    partition.minor = 1;
    m.kernel->add_device("/dev/sda1", partition);
    win32compat::set_drive_map(win32compat::parse_drive_list("/dev/sda1"));
    EXPECT_EQ(narrow(drive_source(0)->friendly_name()), "Samsung SSD 860 EVO 500GB");
}

// A drive-map entry works out its device's identity once, for its friendly
// name and every open; a path that comes to name another device (another
// device number) is identified anew.
TEST(identity, an_entry_keeps_its_identity_until_its_path_names_another_device) {
    machine m;
    win32compat::set_drive_map(win32compat::parse_drive_list("/dev/sdc"));
    auto product = [] {
        HANDLE h = open_drive(0);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        descriptor d;
        EXPECT_TRUE(query_descriptor(h, d));
        CloseHandle(h);
        return std::make_pair(d.fixed.BusType, d.product);
    };
    EXPECT_EQ(narrow(drive_source(0)->friendly_name()), "SanDisk Cruzer Blade USB Device");
    m.sysfs.write("block/sdc/device/model", "Ultra Fit       \n");
    EXPECT_EQ(narrow(drive_source(0)->friendly_name()), "SanDisk Cruzer Blade USB Device");
    EXPECT_EQ(product(), std::make_pair(BusTypeUsb, std::string("Cruzer Blade    ")));

    fake_kernel::device nvme;
    nvme.data.resize(2048 * 512);
    nvme.major = 259;
    nvme.minor = 0;  // nvme0n1
    m.kernel->add_device("/dev/sdc", nvme);
    EXPECT_EQ(product(), std::make_pair(BusTypeNvme, std::string("QEMU NVMe Ctrl")));
    EXPECT_EQ(narrow(drive_source(0)->friendly_name()), "QEMU NVMe Ctrl");
}

}  // namespace
}  // namespace devtest
