// Scripted devices for tests: a disk whose every reply can be programmed and
// which records every request it receives, with its input bytes.
//
//   auto disk = std::make_shared<scripted_device>(contents, 512);
//   disk->reply(IOCTL_DISK_GET_PARTITION_INFO, control_reply::failure(ERROR_INVALID_FUNCTION));
//   attach_drive(0, disk);             // now \\.\PhysicalDrive0
//   ... exercise the plug-in ...
//   disk->requests();                  // what it was asked, in order
//   handle_closes();                   // drive indexes whose handles closed, in order
//
// Unprogrammed requests are answered as a disk of that size and sector size
// would answer them (geometry, partition information, length, device
// number); everything else fails with ERROR_INVALID_FUNCTION. Reads serve the
// contents unless a read reply is queued.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <win32compat/device.h>

namespace win32compat::testing {

struct request {
    enum class kind { control, read };
    kind what = kind::control;
    DWORD code = 0;                  // control requests
    std::vector<BYTE> input;         // control requests: the input bytes
    // Control requests: the output buffer as it stood when the request was
    // made, before the device wrote to it (what the caller prepared in it).
    std::vector<BYTE> output;
    DWORD out_capacity = 0;          // control requests
    std::uint64_t offset = 0;        // reads
    DWORD length = 0;                // reads
    const void* buffer = nullptr;    // reads: the caller's buffer address
};

struct control_reply {
    DWORD error = ERROR_SUCCESS;          // non-zero: DeviceIoControl fails with it
    std::vector<BYTE> output;             // copied to the caller's buffer (clipped to its capacity)
    std::optional<DWORD> bytes_returned;  // default: the bytes copied

    static control_reply failure(DWORD error_code) { return control_reply{error_code, {}, std::nullopt}; }
    static control_reply data(std::vector<BYTE> bytes) { return control_reply{ERROR_SUCCESS, std::move(bytes), std::nullopt}; }
};

struct read_reply {
    // When set, ReadFileEx itself fails with this code and nothing is queued.
    std::optional<DWORD> refuse;
    // Otherwise the read completes with this error code ...
    DWORD error = ERROR_SUCCESS;
    // ... and this byte count (default: what the contents give). The bytes
    // delivered are the contents, up to this count.
    std::optional<DWORD> bytes;
    // The completion is delivered only after this many further alertable
    // waits of the issuing thread.
    std::uint32_t deliver_after_waits = 0;
};

class WIN32COMPAT_API scripted_device : public device, public std::enable_shared_from_this<scripted_device> {
public:
    explicit scripted_device(std::vector<BYTE> contents = {}, std::uint32_t sector_size = 512);
    ~scripted_device() override;

    // A fixed reply for every later request with this control code.
    void reply(DWORD code, control_reply answer);
    // A computed reply; the handler sees the request (input bytes included).
    void reply(DWORD code, std::function<control_reply(const request&)> handler);
    // Replies used once each, in order, before the fixed reply applies.
    void reply_once(DWORD code, control_reply answer);
    // Back to the default answer for this code.
    void clear_reply(DWORD code);

    // The next reads get these replies, one each, in order.
    void queue_read(read_reply answer);
    // Every read gets this reply from now on (until cleared).
    void set_read(std::optional<read_reply> answer);

    const std::vector<request>& requests() const { return log_; }
    std::vector<request> control_requests() const;
    std::vector<request> reads() const;
    void clear_requests() { log_.clear(); }

    std::vector<BYTE>& contents() { return contents_; }
    void set_sector_size(std::uint32_t size) { sector_size_ = size; }

    std::uint32_t sector_size() const override { return sector_size_; }
    io_result read(std::uint64_t offset, void* buffer, DWORD length) override;
    io_result control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) override;
    DWORD accept_read(std::uint64_t offset, DWORD length) override;

private:
    std::optional<DWORD> refusal_for_next_read();
    std::optional<read_reply> take_read_reply();

    std::vector<BYTE> contents_;
    std::uint32_t sector_size_;
    std::map<DWORD, std::function<control_reply(const request&)>> replies_;
    std::map<DWORD, std::deque<control_reply>> once_;
    std::deque<read_reply> read_queue_;
    std::optional<read_reply> read_always_;
    std::optional<read_reply> pending_;  // taken when ReadFileEx accepts a read, used by read()
    bool have_pending_ = false;
    std::vector<request> log_;
};

// How an attached drive behaves when it is opened and listed.
struct attach_options {
    std::u16string friendly_name = u"Scripted Disk";
    bool has_disk_interface = true;
    DWORD open_error = ERROR_SUCCESS;  // non-zero: CreateFile fails with it
    bool null_handle = false;          // CreateFile hands out a null handle
    bool present = true;               // false: listed without DIGCF_PRESENT only
};

// Makes the device \\.\PhysicalDrive<index>. Every open of it hands out a
// handle to the same device object.
WIN32COMPAT_API void attach_drive(std::size_t index, std::shared_ptr<scripted_device> disk, attach_options options = {});

// Empties the drive map (no drive at all) so a test starts from nothing.
WIN32COMPAT_API void clear_drives();

// The drive-map indexes of the attached drives whose handles were closed,
// one entry per handle in the order of the closes, since the last
// clear_handle_closes (the last 1024).
WIN32COMPAT_API std::vector<std::size_t> handle_closes();
WIN32COMPAT_API void clear_handle_closes();

}  // namespace win32compat::testing
