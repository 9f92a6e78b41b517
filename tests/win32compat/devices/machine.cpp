#include "machine.h"

#include <algorithm>
#include <cerrno>

namespace devtest {

namespace {

constexpr std::size_t disk_sectors = 256;

}  // namespace

machine::machine()
    : sysfs(dir.path() / "sys"), kernel(std::make_shared<fake_kernel>((dir.path() / "sys").string())), scope(kernel) {
    build();
}

const std::vector<std::string>& machine::disks() {
    static const std::vector<std::string> names = {"loop0", "loop3", "loop10", "mmcblk0", "mmcblk1", "nvme0n1",
                                                   "nvme1n1", "sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg",
                                                   "sdh", "sdi", "vda", "vdb"};
    return names;
}

DWORD machine::index_of(const std::string& name) {
    const auto& d = disks();
    return static_cast<DWORD>(std::find(d.begin(), d.end(), name) - d.begin());
}

void machine::add_device(const std::string& name, unsigned major, unsigned minor, std::size_t sectors,
                         std::uint32_t sector_size, int open_errno) {
    fake_kernel::device d;
    d.data = random_bytes(sectors * sector_size, major * 256 + minor);
    d.sector_size = sector_size;
    d.major = major;
    d.minor = minor;
    d.open_errno = open_errno;
    kernel->add_device("/dev/" + name, std::move(d));
}

void machine::build() {
    using spec = fake_sysfs::disk_spec;
    const std::string pci = "devices/pci0000:00/";

    // Loop devices: attached ones have a loop/ directory with the backing file.
    for (unsigned n : {0u, 3u, 10u}) {
        std::string dir = sysfs.add_disk(spec{"loop" + std::to_string(n), "", "7:" + std::to_string(n), disk_sectors});
        sysfs.write(dir + "/loop/backing_file", n == 0 ? "/images/disk one.img\n" : "/images/l" + std::to_string(n) + ".img (deleted)\n");
        add_device("loop" + std::to_string(n), 7, n, disk_sectors);
    }
    sysfs.add_disk(spec{"loop1", "", "7:1", 0});
    std::string empty_loop = sysfs.add_disk(spec{"loop2", "", "7:2", 0});
    sysfs.write(empty_loop + "/loop/backing_file", "/images/empty.img\n");

    // Block devices that are no disks.
    sysfs.add_disk(spec{"ram0", "", "1:0", 8192});
    sysfs.add_disk(spec{"zram0", "", "252:0", 0});
    sysfs.make_dir(sysfs.add_disk(spec{"dm-0", "", "253:0", 4096}) + "/dm");
    sysfs.make_dir(sysfs.add_disk(spec{"md0", "", "9:0", 4096}) + "/md");
    sysfs.add_disk(spec{"nbd0", "", "43:0", 0});
    const std::string cdrom = pci + "0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0";
    sysfs.add_scsi_device(cdrom, "QEMU    ", "QEMU DVD-ROM    ", "2.5+", 5);
    sysfs.add_disk(spec{"sr0", cdrom, "11:0", 2048, true});
    const std::string dvd = pci + "0000:00:1f.2/ata4/host3/target3:0:0/3:0:0:0";
    sysfs.add_scsi_device(dvd, "HL-DT-ST", "DVDRAM GH24NSD1 ", "LG00", 5);
    sysfs.add_disk(spec{"sdq", dvd, "65:0", 2048, true});

    // SATA on AHCI, with libata's IDENTIFY data beside the port.
    const std::string ahci = pci + "0000:00:1f.2/ata1";
    sysfs.add_scsi_device(ahci + "/host0/target0:0:0/0:0:0:0", "ATA     ", "Samsung SSD 860 ", "4B6Q");
    sysfs.write(ahci + "/link1/dev1.0/ata_device/dev1.0/id",
                ata_id_text("Samsung SSD 860 EVO 500GB", "RVT04B6Q", "     S3Z1NB0K123456X"));
    sysfs.set_proc_name(0, "ahci");
    sysfs.add_disk(spec{"sda", ahci + "/host0/target0:0:0/0:0:0:0", "8:0", disk_sectors});
    add_device("sda", 8, 0, disk_sectors);

    // Parallel ATA, the second device of its channel, without IDENTIFY data in sysfs.
    const std::string piix = pci + "0000:00:01.1/ata5/host4/target4:0:1/4:0:1:0";
    sysfs.add_scsi_device(piix, "ATA     ", "WDC WD800JB-00JJ", "05.0");
    sysfs.set_proc_name(4, "ata_piix");
    sysfs.add_disk(spec{"sdb", piix, "8:16", disk_sectors});
    add_device("sdb", 8, 16, disk_sectors);

    // USB: a stick, and a card reader slot without a card.
    const std::string usb = pci + "0000:00:14.0/usb2/2-1";
    sysfs.write(usb + "/idVendor", "0781\n");
    sysfs.write(usb + "/serial", "4C530001231120115142\n");
    sysfs.add_scsi_device(usb + "/2-1:1.0/host5/target5:0:0/5:0:0:0", "SanDisk ", "Cruzer Blade    ", "1.00");
    sysfs.set_proc_name(5, "usb-storage");
    sysfs.add_disk(spec{"sdc", usb + "/2-1:1.0/host5/target5:0:0/5:0:0:0", "8:32", disk_sectors, true});
    add_device("sdc", 8, 32, disk_sectors);
    const std::string reader = pci + "0000:00:14.0/usb1/1-4/1-4:1.0/host10/target10:0:0/10:0:0:0";
    sysfs.write(pci + "0000:00:14.0/usb1/1-4/idVendor", "0bda\n");
    sysfs.add_scsi_device(reader, "Generic-", "SD/MMC          ", "1.00");
    sysfs.add_disk(spec{"sdi", reader, "8:128", 0, true});
    add_device("sdi", 8, 128, 0);
    const std::string fixed_empty = pci + "0000:00:05.0/host11/target11:0:0/11:0:0:0";
    sysfs.add_scsi_device(fixed_empty, "QEMU    ", "QEMU HARDDISK   ", "2.5+");
    sysfs.add_disk(spec{"sdj", fixed_empty, "8:144", 0});

    // virtio-scsi: a plain SCSI host, with the unit serial number page.
    const std::string vscsi = pci + "0000:00:03.0/virtio0/host6/target6:0:0/6:0:0:0";
    sysfs.add_scsi_device(vscsi, "QEMU    ", "QEMU HARDDISK   ", "2.5+");
    sysfs.write(vscsi + "/vpd_pg80", std::string("\x00\x80\x00\x0b", 4) + "drive-scsi0");
    sysfs.set_proc_name(6, "virtio_scsi");
    // Bigger than one bounce buffer of the block device.
    sysfs.add_disk(spec{"sdd", vscsi, "8:48", 5000});
    add_device("sdd", 8, 48, 5000);

    // SCSI transports by host class.
    struct {
        const char* name;
        unsigned host;
        const char* transport;
        const char* vendor;
        const char* model;
        unsigned minor;
    } hosts[] = {
        {"sde", 7, "sas", "SEAGATE ", "ST600MM0006     ", 64},
        {"sdf", 8, "iscsi", "LIO-ORG ", "disk1           ", 80},
        {"sdg", 9, "fc", "NETAPP  ", "LUN C-Mode      ", 96},
        {"sdh", 12, "spi", "SEAGATE ", "ST336607LW      ", 112},
    };
    for (const auto& h : hosts) {
        std::string host = "host" + std::to_string(h.host);
        std::string device = pci + "0000:00:06.0/" + host + "/target" + std::to_string(h.host) + ":0:0/" +
                             std::to_string(h.host) + ":0:0:0";
        sysfs.add_scsi_device(device, h.vendor, h.model, "0001");
        sysfs.add_transport(h.transport, h.host);
        sysfs.set_proc_name(h.host, "some_hba");
        sysfs.add_disk(spec{h.name, device, "8:" + std::to_string(h.minor), disk_sectors});
        add_device(h.name, 8, h.minor, disk_sectors);
    }

    // NVMe: the namespace's device is the controller; a hidden multipath node.
    for (unsigned n : {0u, 1u}) {
        std::string ctrl = pci + "0000:00:04." + std::to_string(n) + "/nvme/nvme" + std::to_string(n);
        sysfs.write(ctrl + "/model", n == 0 ? "QEMU NVMe Ctrl                          \n" : "Samsung SSD 970 EVO Plus 1TB\n");
        sysfs.write(ctrl + "/serial", "deadbeef" + std::to_string(n) + "  \n");
        sysfs.write(ctrl + "/firmware_rev", "8.0.0   \n");
        std::string name = "nvme" + std::to_string(n) + "n1";
        sysfs.add_disk(spec{name, ctrl, "259:" + std::to_string(2 * n), disk_sectors});
        add_device(name, 259, 2 * n, disk_sectors);
    }
    sysfs.add_disk(spec{"nvme0c0n1", pci + "0000:00:04.0/nvme/nvme0", "259:1", disk_sectors, false, true});

    // SD card and eMMC; the eMMC's boot and RPMB areas are no disks.
    sysfs.write("devices/platform/mmc0/mmc0:aaaa/type", "SD\n");
    sysfs.write("devices/platform/mmc0/mmc0:aaaa/name", "SL16G\n");
    sysfs.write("devices/platform/mmc0/mmc0:aaaa/serial", "0x1234abcd\n");
    sysfs.add_disk(spec{"mmcblk0", "devices/platform/mmc0/mmc0:aaaa", "179:0", disk_sectors, true});
    add_device("mmcblk0", 179, 0, disk_sectors);
    sysfs.write("devices/platform/mmc1/mmc1:0001/type", "MMC\n");
    sysfs.write("devices/platform/mmc1/mmc1:0001/name", "BJTD4R\n");
    sysfs.add_disk(spec{"mmcblk1", "devices/platform/mmc1/mmc1:0001", "179:24", disk_sectors});
    add_device("mmcblk1", 179, 24, disk_sectors);
    sysfs.add_disk(spec{"mmcblk1boot0", "devices/platform/mmc1/mmc1:0001", "179:32", 64});
    sysfs.add_disk(spec{"mmcblk1rpmb", "devices/platform/mmc1/mmc1:0001", "179:48", 64});

    // virtio-blk; the second one this process may not open.
    for (unsigned n : {0u, 1u}) {
        std::string name = std::string("vd") + static_cast<char>('a' + n);
        std::string virtio = pci + "0000:00:0" + std::to_string(7 + n) + ".0/virtio" + std::to_string(1 + n);
        sysfs.write(virtio + "/vendor", "0x1af4\n");
        std::string dir = sysfs.add_disk(spec{name, virtio, "254:" + std::to_string(16 * n), disk_sectors});
        sysfs.write(dir + "/serial", "vd-serial-" + std::to_string(n) + "\n");
        add_device(name, 254, 16 * n, disk_sectors, 512, n == 1 ? EPERM : 0);
    }
}

HANDLE open_drive(DWORD index, DWORD flags) {
    std::string path = "\\\\.\\PhysicalDrive" + std::to_string(index);
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

}  // namespace devtest
