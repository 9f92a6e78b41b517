// One plug-in, two threads: the server answers the page's requests while a
// job copies a drive. The plug-in's drive objects are not made to be called
// from two threads at once (each keeps its block size and a cache), so every
// call goes under one lock: the server takes it for a whole request, a job
// for each call of its drive, through a stand-in object that forwards to the
// plug-in's and sets its own block size first.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kalo/interfaces.h"

namespace host::ui {

// The lock of every call into the plug-in while kalo ui runs.
std::mutex& plugin_lock();

// A drive of the plug-in as a job sees it: each call made under
// plugin_lock(), with this object's block size. Never destroyed through
// destroy(): the job owns it, the session owns the drive behind it.
class shared_drive final : public kalo::rwb {
public:
    // The caller holds plugin_lock().
    explicit shared_drive(kalo::rwb* drive);

    void destroy() override {}
    const char* name() override;
    std::uint64_t block_size() override;
    void set_block_size(std::uint64_t size) override;
    bool read_blocks(std::uint64_t first, void* destination, std::uint64_t count) override;
    std::uint64_t size() override;
    std::uint32_t sector_size() override;
    bool drive_layout(void* buffer, std::uint32_t capacity, std::uint64_t* count) override;
    bool drive_layout_ex(void* buffer, std::uint32_t capacity, std::uint64_t* count) override;
    bool read_bytes(std::uint64_t offset, void* buffer, std::uint64_t length) override;

    // What the job read so far: bytes asked for, failed reads, and where the
    // latest read began (a byte offset of the drive).
    std::uint64_t bytes_read() const { return bytes_read_; }
    std::uint64_t failed_reads() const { return failed_reads_; }
    std::uint64_t position() const { return position_; }

private:
    kalo::rwb* drive_;
    std::uint64_t block_size_;
    // Written by the job's thread, read by the server's.
    std::atomic<std::uint64_t> bytes_read_{0}, failed_reads_{0}, position_{0};
};

}  // namespace host::ui
