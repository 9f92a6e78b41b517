#include "ui/shared_drive.h"

namespace host::ui {

std::mutex& plugin_lock() {
    static std::mutex lock;
    return lock;
}

// Made while the caller holds plugin_lock().
shared_drive::shared_drive(kalo::rwb* drive) : drive_(drive), block_size_(drive->block_size()) {}

const char* shared_drive::name() {
    std::lock_guard hold(plugin_lock());
    return drive_->name();
}

std::uint64_t shared_drive::block_size() { return block_size_; }

void shared_drive::set_block_size(std::uint64_t size) { block_size_ = size; }

bool shared_drive::read_blocks(std::uint64_t first, void* destination, std::uint64_t count) {
    std::lock_guard hold(plugin_lock());
    // The server's reads set the drive's block size to theirs in between.
    drive_->set_block_size(block_size_);
    position_ = first * block_size_;
    bytes_read_ += count * block_size_;
    const bool good = drive_->read_blocks(first, destination, count);
    if (!good) ++failed_reads_;
    return good;
}

std::uint64_t shared_drive::size() {
    std::lock_guard hold(plugin_lock());
    return drive_->size();
}

std::uint32_t shared_drive::sector_size() {
    std::lock_guard hold(plugin_lock());
    return drive_->sector_size();
}

bool shared_drive::drive_layout(void* buffer, std::uint32_t capacity, std::uint64_t* count) {
    std::lock_guard hold(plugin_lock());
    return drive_->drive_layout(buffer, capacity, count);
}

bool shared_drive::drive_layout_ex(void* buffer, std::uint32_t capacity, std::uint64_t* count) {
    std::lock_guard hold(plugin_lock());
    return drive_->drive_layout_ex(buffer, capacity, count);
}

bool shared_drive::read_bytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    std::lock_guard hold(plugin_lock());
    return drive_->read_bytes(offset, buffer, length);
}

}  // namespace host::ui
