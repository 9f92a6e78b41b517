// The disks behind the host's remote disk service: each --remote URI opens
// one backend, a local image file or an NBD export.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

class disk_backend {
public:
    virtual ~disk_backend() = default;

    // What Describe hands out as the disk's name.
    virtual std::string name() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint32_t sector_size() const = 0;

    // Reads exactly length bytes at offset (which lie inside the disk) into
    // buffer. On failure returns false and says why in error.
    virtual bool read(std::uint64_t offset, void* buffer, std::size_t length, std::string& error) = 0;

    // A read of exactly [offset, offset + length) is likely to come soon:
    // a backend whose reads take a round trip may send it now, beside
    // others, and keep its answer for that read. Only the rescue calls it.
    virtual void expect(std::uint64_t offset, std::size_t length) {
        (void)offset;
        (void)length;
    }

    // True once the backend can no longer read anything (its server went
    // away); every later read fails at once.
    virtual bool lost() const { return false; }

    // Bytes at the end of the file or export after the last whole sector:
    // they are not part of the disk.
    virtual std::uint64_t trailing_bytes() const { return 0; }

    // One line about something the opening noticed and worked around (a
    // connection that described another export and was closed); empty when
    // there was nothing.
    virtual std::string warning() const { return {}; }
};

struct backend_options {
    int io_timeout_ms = 30000;  // longest wait for a server without any progress
    // The most connections to one NBD export; more than one only when the
    // server says that its connections see the same data (multi-conn).
    int connections = 4;
    // Non-zero once kalo was asked to stop (a signal): a wait for a server
    // gives up within a fraction of a second, the connection is then lost.
    const volatile std::sig_atomic_t* stop = nullptr;
};

// A URI or path, optionally ending in "@SECTORSIZE" (gpt4k.img@4096):
// nbd://, nbds://, nbd+unix://, nbds+unix://, nbd+vsock:// open an NBD
// export (when built with libnbd); anything else is an image file path.
// Throws host::failure when the disk cannot be opened.
std::unique_ptr<disk_backend> open_backend(const std::string& uri, const backend_options& options);

// Splits a trailing "@SECTORSIZE" off; 0 when there is none. Throws
// host::failure (bad usage) for a sector size that is not a power of two
// from 512 to 65536.
std::uint32_t split_sector_size(std::string& uri);

// Refuses, with one clear host::failure, a path given as a disk that is no
// disk: missing, a directory, a FIFO or other special file, or a file that
// holds not even one sector (sector_size 0 means 512). Block devices pass;
// the kernel knows their size. Returns the bytes after the last whole
// sector, which are not part of the disk. The failure carries exit_code.
std::uint64_t check_disk_file(const std::string& path, std::uint32_t sector_size, int exit_code);

// The one warning for a disk whose last bytes make no whole sector.
std::string trailing_bytes_warning(const std::string& disk, std::uint64_t bytes, std::uint32_t sector_size);

// A disk whose server could not be reached: of size 0, the size the plug-in
// shows for every drive that cannot be read; named by its URI.
std::unique_ptr<disk_backend> unreachable_backend(const std::string& uri);

// Implementations.
std::unique_ptr<disk_backend> open_file_backend(const std::string& path, std::uint32_t sector_size);
bool nbd_available();
std::unique_ptr<disk_backend> open_nbd_backend(const std::string& uri, std::uint32_t sector_size,
                                               const backend_options& options);

}  // namespace host
