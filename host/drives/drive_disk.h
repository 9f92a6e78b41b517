// A drive as disklayout reads disks: whole sectors through the plug-in.
#pragma once

#include <cstring>

#include "disklayout/layout.h"
#include "drives/aligned_buffer.h"
#include "drives/drive_reader.h"

namespace host {

class drive_disk {
public:
    // sector: the size disklayout reads the drive in (its own, or another
    // to try).
    drive_disk(const drive_entry& d, std::uint32_t sector, remote_publication* remote)
        : reader_(d, sector, remote), disk_{d.size, sector, [this, sector](std::uint64_t lba, std::uint32_t count,
                                                                           std::uint8_t* out) {
              const std::size_t bytes = std::size_t{count} * sector;
              aligned_buffer buffer = make_aligned_buffer(bytes);
              if (!reader_.read(lba * sector, buffer.get(), bytes)) return false;
              std::memcpy(out, buffer.get(), bytes);
              return true;
          }} {}
    drive_disk(const drive_disk&) = delete;
    drive_disk& operator=(const drive_disk&) = delete;

    const disklayout::disk& disk() const { return disk_; }

private:
    drive_reader reader_;
    disklayout::disk disk_;
};

}  // namespace host
