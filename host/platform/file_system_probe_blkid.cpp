// The file-system prober on Linux: libblkid's superblock probes.
//
// libblkid reads a file descriptor and takes no read callback, so the
// volume is shown to it as a sparse temporary file of the volume's size
// that is filled on demand. The prober runs over the file; the pages of
// the file it read are then in the page cache, where mincore finds them
// (the descriptor asks for no read-ahead, so that only the pages asked for
// come in; on ext4 here reading holes brought no read-ahead even without
// the hint); the pages among them that were still holes are filled with the
// volume's bytes, and the prober runs again, until a run reads no page
// that was not filled. That last run saw nothing but the volume's own
// bytes, and only what it looked at was read from the volume (about
// 270 KiB each of a FAT, an ext4 and an NTFS volume, by hand, of 10 MiB).
//
// A hole of a tmpfs file is read without entering the page cache, so the
// file lies in the first of $TMPDIR, /var/tmp and /tmp where reading a
// hole shows in mincore.
#include "platform/file_system_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

namespace host::platform {

namespace {

// Runs of the prober before it counts as asking for ever more.
constexpr int max_rounds = 16;
// The largest piece asked of the volume at once.
constexpr std::uint64_t largest_read = 1024 * 1024;
// mincore's view of the file, this many bytes at a time.
constexpr std::uint64_t residency_window = 1ull << 30;

std::string errno_message() { return std::error_code(errno, std::generic_category()).message(); }

std::uint64_t page_bytes() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// Whether reading a hole of the file shows in mincore (not on tmpfs).
bool reads_show(int fd) {
    const std::uint64_t page = page_bytes();
    bool shown = false;
    if (::ftruncate(fd, static_cast<off_t>(page)) != 0) return false;
    char byte;
    void* map = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
        unsigned char resident = 0;
        shown = ::pread(fd, &byte, 1, 0) == 1 && ::mincore(map, page, &resident) == 0 && (resident & 1);
        ::munmap(map, page);
    }
    return ::ftruncate(fd, 0) == 0 && shown;
}

// An unnamed temporary file in the first folder where reads show.
int open_view_file(std::string& error) {
    std::vector<std::string> folders;
    if (const char* t = std::getenv("TMPDIR"); t && *t) folders.push_back(t);
    folders.insert(folders.end(), {"/var/tmp", "/tmp"});
    for (const auto& folder : folders) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (reads_show(fd)) return fd;
        ::close(fd);
    }
    error = "no temporary folder where the file-system probe can work ($TMPDIR, /var/tmp and /tmp are on tmpfs or "
            "cannot be written)";
    return -1;
}

// The volume as the prober sees it: the sparse file and the pages of it
// filled with the volume's bytes.
class volume_view {
public:
    volume_view(std::uint64_t size, std::uint32_t sector, const volume_reader& read)
        : size_(size), unit_(std::max<std::uint64_t>(page_bytes(), sector)), read_(read) {}
    ~volume_view() {
        if (map_ != MAP_FAILED) ::munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
    }
    volume_view(const volume_view&) = delete;
    volume_view& operator=(const volume_view&) = delete;

    bool open(std::string& error) {
        fd_ = open_view_file(error);
        if (fd_ < 0) return false;
        if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 ||
            ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM) != 0 ||
            (map_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0)) == MAP_FAILED) {
            error = "cannot make the prober's view of the volume: " + errno_message();
            return false;
        }
        return true;
    }

    int fd() const { return fd_; }

    // Fills the units the prober read that still were holes; how many, or
    // -1 when the volume could not be read.
    long fill_what_was_read(std::string& error) {
        const std::vector<std::uint64_t> units = units_read();
        std::size_t i = 0;
        while (i < units.size()) {
            std::size_t j = i + 1;
            while (j < units.size() && units[j] == units[j - 1] + 1 && (j - i + 1) * unit_ <= largest_read) ++j;
            if (!fill(units[i], j - i, error)) return -1;
            i = j;
        }
        return static_cast<long>(units.size());
    }

private:
    // The units with a page in the page cache that are not filled yet.
    std::vector<std::uint64_t> units_read() const {
        const std::uint64_t page = page_bytes();
        std::vector<std::uint64_t> units;
        std::vector<unsigned char> resident;
        for (std::uint64_t at = 0; at < size_; at += residency_window) {
            const std::uint64_t length = std::min(residency_window, size_ - at);
            resident.assign((length + page - 1) / page, 0);
            if (::mincore(static_cast<char*>(map_) + at, length, resident.data()) != 0) continue;
            for (std::size_t p = 0; p < resident.size(); ++p) {
                if (!(resident[p] & 1)) continue;
                const std::uint64_t unit = (at + p * page) / unit_;
                if (!filled_.count(unit) && (units.empty() || units.back() != unit)) units.push_back(unit);
            }
        }
        return units;
    }

    bool fill(std::uint64_t first, std::size_t count, std::string& error) {
        const std::uint64_t offset = first * unit_;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(count * unit_, size_ - offset));
        std::vector<std::uint8_t> bytes(length);
        if (!read_(offset, length, bytes.data())) {
            error = "the volume cannot be read at byte " + std::to_string(offset);
            return false;
        }
        if (::pwrite(fd_, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
            error = "cannot write the prober's view of the volume: " + errno_message();
            return false;
        }
        for (std::size_t k = 0; k < count; ++k) filled_.insert(first + k);
        return true;
    }

    std::uint64_t size_;
    std::uint64_t unit_;  // a page, or a sector when sectors are larger
    const volume_reader& read_;
    int fd_ = -1;
    void* map_ = MAP_FAILED;
    std::set<std::uint64_t> filled_;
};

std::string lookup(blkid_probe pr, const char* name) {
    const char* value = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(pr, name, &value, &length) != 0 || !value) return {};
    return std::string(value, strnlen(value, length));
}

// One run of the superblock probes over the view, as lsblk -f makes it;
// false when the probe cannot be set up.
bool run_probes(const volume_view& view, std::uint64_t size, std::uint32_t sector,
                std::optional<file_system_info>& found) {
    blkid_probe pr = blkid_new_probe();
    if (!pr) return false;
    bool ok = blkid_probe_set_device(pr, view.fd(), 0, static_cast<blkid_loff_t>(size)) == 0;
    if (ok) {
        blkid_probe_set_sectorsize(pr, sector);
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_LABEL |
                                                  BLKID_SUBLKS_UUID);
        found.reset();
        if (blkid_do_safeprobe(pr) == 0)
            found = file_system_info{lookup(pr, "TYPE"), lookup(pr, "VERSION"), lookup(pr, "LABEL"), lookup(pr, "UUID")};
    }
    blkid_free_probe(pr);
    return ok;
}

}  // namespace

bool file_system_probe_available() { return true; }

std::optional<file_system_info> probe_file_system(std::uint64_t size, std::uint32_t sector_size,
                                                  const volume_reader& read, std::string& error) {
    error.clear();
    if (size == 0) return std::nullopt;
    volume_view view(size, sector_size ? sector_size : 512, read);
    if (!view.open(error)) return std::nullopt;
    std::optional<file_system_info> found;
    for (int round = 0; round < max_rounds; ++round) {
        if (!run_probes(view, size, sector_size ? sector_size : 512, found)) {
            error = "libblkid cannot probe the volume";
            return std::nullopt;
        }
        const long filled = view.fill_what_was_read(error);
        if (filled < 0) return std::nullopt;
        if (filled == 0) return found;
    }
    error = "the file-system probe did not settle";
    return std::nullopt;
}

}  // namespace host::platform
