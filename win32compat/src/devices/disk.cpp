// The disk and storage requests that Windows' disk driver answers from what
// it knows of the disk.
#include <win32compat/disk.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <disklayout/layout.h>

namespace win32compat {

namespace {

constexpr std::uint64_t tracks_per_cylinder = 255;
constexpr std::uint64_t sectors_per_track = 63;

io_result put(void* out, DWORD out_size, const void* data, DWORD size) {
    if (out_size < size) return io_result{ERROR_INSUFFICIENT_BUFFER, 0};
    std::memcpy(out, data, size);
    return io_result{ERROR_SUCCESS, size};
}

io_result query_property(const disk_facts& disk, const void* in, DWORD in_size, void* out, DWORD out_size) {
    if (in_size < 8 || !in) return io_result{ERROR_INVALID_PARAMETER, 0};
    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof query);
    std::memcpy(&query, in, std::min<DWORD>(in_size, sizeof query));
    if (query.PropertyId != StorageDeviceProperty) return io_result{ERROR_NOT_SUPPORTED, 0};
    if (query.QueryType == PropertyExistsQuery) return io_result{ERROR_SUCCESS, 0};
    if (query.QueryType != PropertyStandardQuery) return io_result{ERROR_INVALID_PARAMETER, 0};

    // The fixed part, then the NUL-terminated strings its offsets name.
    constexpr DWORD fixed = offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties);
    std::vector<BYTE> reply(fixed, 0);
    auto add_string = [&reply](const std::string& text) -> DWORD {
        if (text.empty()) return 0;
        DWORD at = static_cast<DWORD>(reply.size());
        reply.insert(reply.end(), text.begin(), text.end());
        reply.push_back(0);
        return at;
    };
    STORAGE_DEVICE_DESCRIPTOR d;
    std::memset(&d, 0, sizeof d);
    d.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    d.DeviceType = disk.device_type;
    d.RemovableMedia = disk.removable;
    d.VendorIdOffset = add_string(disk.vendor);
    d.ProductIdOffset = add_string(disk.product);
    d.ProductRevisionOffset = add_string(disk.revision);
    d.SerialNumberOffset = add_string(disk.serial);
    d.BusType = disk.bus_type;
    d.Size = static_cast<DWORD>(reply.size());
    std::memcpy(reply.data(), &d, fixed);
    // The driver fills as much as the caller's buffer holds; the caller reads
    // Size to learn how much there is.
    if (out_size < 8) return io_result{ERROR_INSUFFICIENT_BUFFER, 0};
    DWORD n = std::min<DWORD>(out_size, static_cast<DWORD>(reply.size()));
    std::memcpy(out, reply.data(), n);
    return io_result{ERROR_SUCCESS, n};
}

// The error of the latest failed read of a sector_reader callback on this
// thread, so that a layout request that needed that sector fails with the
// device's own error, as the driver's request fails with its read's status.
thread_local DWORD last_sector_read_error = ERROR_SUCCESS;

io_result layout(const disk_facts& disk, bool ex, void* out, DWORD out_size) {
    if (!disk.read_sectors) return io_result{ERROR_NOT_READY, 0};
    last_sector_read_error = ERROR_SUCCESS;
    disklayout::disk d{disk.size, disk.sector_size, disk.read_sectors};
    auto* bytes = static_cast<std::uint8_t*>(out);
    disklayout::result r = ex ? disklayout::write_drive_layout_ex(d, bytes, out_size)
                              : disklayout::write_drive_layout(d, bytes, out_size);
    switch (r.code) {
    case disklayout::status::ok:
        return io_result{ERROR_SUCCESS, r.bytes};
    case disklayout::status::insufficient_buffer:
        return io_result{ERROR_INSUFFICIENT_BUFFER, 0};
    case disklayout::status::read_error:
        // A callback other than sector_reader's reports no error of its own.
        return io_result{last_sector_read_error != ERROR_SUCCESS ? last_sector_read_error : DWORD{ERROR_IO_DEVICE}, 0};
    default:
        return io_result{ERROR_INVALID_FUNCTION, 0};
    }
}

}  // namespace

std::function<bool(std::uint64_t, std::uint32_t, std::uint8_t*)> sector_reader(device& dev, const disk_facts& facts) {
    return [&dev, &facts](std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
        std::uint64_t bytes = static_cast<std::uint64_t>(count) * facts.sector_size;
        if (bytes > 0xFFFFFFFFu || lba > facts.size / facts.sector_size) return false;
        io_result r = dev.read(lba * facts.sector_size, out, static_cast<DWORD>(bytes));
        if (r.error == ERROR_SUCCESS && r.bytes == bytes) return true;
        last_sector_read_error = r.error != ERROR_SUCCESS ? r.error : DWORD{ERROR_IO_DEVICE};
        return false;
    };
}

DISK_GEOMETRY disk_geometry(const disk_facts& disk) {
    DISK_GEOMETRY g;
    std::memset(&g, 0, sizeof g);
    std::uint64_t per_cylinder = tracks_per_cylinder * sectors_per_track * disk.sector_size;
    g.Cylinders.QuadPart = per_cylinder ? static_cast<LONGLONG>(disk.size / per_cylinder) : 0;
    g.MediaType = disk.removable ? RemovableMedia : FixedMedia;
    g.TracksPerCylinder = static_cast<DWORD>(tracks_per_cylinder);
    g.SectorsPerTrack = static_cast<DWORD>(sectors_per_track);
    g.BytesPerSector = disk.sector_size;
    return g;
}

io_result disk_control(const disk_facts& disk, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        DISK_GEOMETRY g = disk_geometry(disk);
        return put(out, out_size, &g, sizeof g);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        DISK_GEOMETRY_EX g;
        std::memset(&g, 0, sizeof g);
        g.Geometry = disk_geometry(disk);
        g.DiskSize.QuadPart = static_cast<LONGLONG>(disk.size);
        return put(out, out_size, &g, offsetof(DISK_GEOMETRY_EX, Data));
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
        // Partition 0 of a disk is the whole disk.
        PARTITION_INFORMATION p;
        std::memset(&p, 0, sizeof p);
        p.PartitionLength.QuadPart = static_cast<LONGLONG>(disk.size);
        return put(out, out_size, &p, sizeof p);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        GET_LENGTH_INFORMATION l;
        l.Length.QuadPart = static_cast<LONGLONG>(disk.size);
        return put(out, out_size, &l, sizeof l);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
        return layout(disk, false, out, out_size);
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
        return layout(disk, true, out, out_size);
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, disk.device_number, 0};
        return put(out, out_size, &n, sizeof n);
    }
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return query_property(disk, in, in_size, out, out_size);
    default:
        return io_result{ERROR_INVALID_FUNCTION, 0};
    }
}

}  // namespace win32compat
