// Reading a drive through the plug-in: whole blocks of a chosen size, and
// block by block where a read fails, to find out exactly which blocks are
// unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drives/plugin_host.h"

namespace host {

class remote_publication;

// A part of a drive: where it starts, how long it is and the unit it is
// read in, all in bytes.
struct byte_range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t block_size = 0;
};

// An unreadable part of a drive, in bytes.
struct bad_range {
    std::uint64_t offset;
    std::uint64_t length;
};

class drive_reader {
public:
    // remote: the service behind the drives in remote mode, or null.
    drive_reader(const drive_entry& drive, std::uint64_t block_size, remote_publication* remote);

    // offset and length are multiples of the block size.
    bool read(std::uint64_t offset, std::uint8_t* out, std::size_t length);

    // Reads what can be read of the range block by block, fills unreadable
    // blocks with zeros and returns them merged. With stop_at_first it
    // returns at the first unreadable block. Throws host::failure when the
    // drive's remote server is gone.
    std::vector<bad_range> salvage(std::uint64_t offset, std::uint8_t* out, std::size_t length, bool stop_at_first);

    // A read of that range is likely soon: a remote drive's service may
    // send it ahead. Nothing for a local drive.
    void expect(std::uint64_t offset, std::size_t length);

    // What the remote service said about the latest failure, or empty.
    std::string failure_detail() const;
    // Whether the remote server of this drive went away.
    bool lost() const;

    std::uint32_t index() const { return drive_.index; }

private:
    const drive_entry& drive_;
    std::uint64_t block_size_;
    remote_publication* remote_;
};

}  // namespace host
