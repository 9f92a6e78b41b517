#include "remote/remote_backend.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "disklayout/sector_suffix.h"
#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"

namespace host {

namespace {

bool is_nbd_uri(const std::string& uri) {
    for (const char* scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://", "nbd+vsock://", "nbds+vsock://"})
        if (uri.rfind(scheme, 0) == 0) return true;
    return false;
}

// An image file (or block device) read with plain positioned reads.
class file_backend final : public disk_backend {
public:
    file_backend(std::string path, std::uint32_t sector_size) : path_(std::move(path)), sector_size_(sector_size) {
        file_.rdbuf()->pubsetbuf(nullptr, 0);
        file_.open(utf8_path(path_), std::ios::binary | std::ios::in);
        if (!file_) {
            throw failure(trf("cannot open %1%: %2%", path_, errno_text()));
        }
        file_.seekg(0, std::ios::end);
        auto end = file_.tellg();
        if (end < 0) throw failure(trf("cannot find the size of %1%", path_));
        size_ = static_cast<std::uint64_t>(end) / sector_size_ * sector_size_;
        trailing_ = static_cast<std::uint64_t>(end) - size_;
    }

    std::string name() const override { return path_; }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return sector_size_; }
    std::uint64_t trailing_bytes() const override { return trailing_; }

    bool read(std::uint64_t offset, void* buffer, std::size_t length, std::string& error) override {
        std::lock_guard guard(lock_);
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(length));
        if (file_.gcount() != static_cast<std::streamsize>(length)) {
            error = trf("%1%: short read at byte %2%", path_, offset);
            return false;
        }
        return true;
    }

private:
    std::string path_;
    std::uint32_t sector_size_;
    std::uint64_t size_ = 0;
    std::uint64_t trailing_ = 0;
    std::mutex lock_;
    std::ifstream file_;
};

class unreachable final : public disk_backend {
public:
    explicit unreachable(std::string uri) : uri_(std::move(uri)) {}
    std::string name() const override { return uri_; }
    std::uint64_t size() const override { return 0; }
    std::uint32_t sector_size() const override { return 512; }
    bool read(std::uint64_t, void*, std::size_t, std::string& error) override {
        error = trf("%1%: the server could not be reached", uri_);
        return false;
    }
    bool lost() const override { return true; }

private:
    std::string uri_;
};

}  // namespace

std::unique_ptr<disk_backend> unreachable_backend(const std::string& uri) { return std::make_unique<unreachable>(uri); }

std::uint64_t check_disk_file(const std::string& path, std::uint32_t sector_size, int exit_code) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status status = fs::status(utf8_path(path), ec);
    if (ec || !fs::exists(status)) {
        std::error_code why = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
        throw failure(trf("cannot open %1%: %2%", path, error_code_text(why)), exit_code);
    }
    if (fs::is_directory(status)) throw failure(trf("%1% is a directory, not a disk image", path), exit_code);
    if (fs::is_block_file(status)) return 0;
    if (!fs::is_regular_file(status))
        throw failure(trf("%1% is neither a disk image file nor a block device", path), exit_code);
    std::uintmax_t size = fs::file_size(utf8_path(path), ec);
    if (ec) throw failure(trf("cannot find the size of %1%", path), exit_code);
    if (size == 0) throw failure(trf("%1% is empty: a disk image holds at least one sector", path), exit_code);
    std::uint32_t sector = sector_size ? sector_size : 512;
    if (size < sector)
        throw failure(trf("%1% holds %2% bytes, less than one sector of %3% bytes", path,
                          static_cast<std::uint64_t>(size), sector),
                      exit_code);
    return size % sector;
}

std::string trailing_bytes_warning(const std::string& disk, std::uint64_t bytes, std::uint32_t sector_size) {
    return trf("%1%: the last %2% bytes make no whole sector of %3% bytes and are not part of the drive", disk, bytes,
               sector_size ? sector_size : 512);
}

std::uint32_t split_sector_size(std::string& uri) {
    // Six digits hold every size accepted; a longer number is refused as it is.
    auto suffix = disklayout::find_sector_suffix(uri, 6);
    if (!suffix) return 0;
    std::uint32_t value = suffix->number.value_or(0);
    if (value < 512 || value > 65536 || (value & (value - 1)) != 0)
        throw failure(trf("%1%: the sector size %2% is not a power of two from 512 to 65536", uri,
                          std::string(suffix->digits)),
                      exit_usage);
    uri.resize(suffix->at);
    return value;
}

std::unique_ptr<disk_backend> open_file_backend(const std::string& path, std::uint32_t sector_size) {
    check_disk_file(path, sector_size, exit_usage);
    return std::make_unique<file_backend>(path, sector_size ? sector_size : 512);
}

std::unique_ptr<disk_backend> open_backend(const std::string& text, const backend_options& options) {
    std::string uri = text;
    std::uint32_t sector_size = split_sector_size(uri);
    if (is_nbd_uri(uri)) {
        if (!nbd_available()) throw failure(trf("%1%: this kalo was built without NBD support", uri), exit_usage);
        return open_nbd_backend(uri, sector_size, options);
    }
    if (uri.find("://") != std::string::npos)
        throw failure(trf("%1%: unknown kind of URI (use a file path, nbd://, nbds:// or nbd+unix://)", uri),
                      exit_usage);
    return open_file_backend(uri, sector_size);
}

}  // namespace host
