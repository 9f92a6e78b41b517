/*
 * Passes data from one calling thread to a writer thread and one thread per hash, through a fixed
 * set of reusable buffers. The caller fills what buffer() returns and hands it on with put(),
 * which queues the slot's index for the consumers that need it. A slot returns to the free list
 * once its last consumer is done, so a slow consumer holds the caller back. The lock guards the
 * queues, the free list and the pending counts, while buffer contents are used outside it.
 * digests() ends the threads, so it comes after the last put().
 */
#include "imaging/copy_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/failure.h"
#include "platform/platform.h"

namespace host {

copy_pipeline::copy_pipeline(std::FILE* file, const std::vector<hash_kind>& hashes, std::size_t buffer_bytes,
                             std::size_t buffers)
    : file_(file), buffer_bytes_(buffer_bytes), slots_(buffers), kinds_(hashes) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        slots_[i].data = make_aligned_buffer(buffer_bytes);
        free_.push_back(i);
    }
    for (hash_kind k : hashes) hashes_.push_back(std::make_unique<digest>(k));
    first_hash_ = file_ ? 1 : 0;
    // Sized before the first thread starts, because run() keeps a reference into this vector.
    consumers_ = std::vector<consumer>(first_hash_ + hashes_.size());
    for (std::size_t i = 0; i < consumers_.size(); ++i) consumers_[i].thread = std::thread([this, i] { run(i); });
}

copy_pipeline::~copy_pipeline() { finish(); }

std::uint8_t* copy_pipeline::buffer() {
    if (!held_) {
        std::unique_lock guard(lock_);
        // With no slot free this blocks until a consumer releases one. The slot then stays held,
        // so repeated calls return the same memory until put().
        changed_.wait(guard, [&] { return !free_.empty(); });
        held_ = free_.front();
        free_.pop_front();
    }
    return slots_[*held_].data.get();
}

void copy_pipeline::put(std::size_t size, std::uint64_t file_pos, bool write, bool hash) {
    buffer();
    const std::size_t index = *held_;
    held_.reset();
    slot& s = slots_[index];
    s.size = size;
    s.file_pos = file_pos;
    {
        std::lock_guard guard(lock_);
        // Counted under the same lock as the pushes, so no consumer can decrement before the total
        // is complete. With a file and two hashes, a slot put for both ends at 3.
        s.pending = 0;
        if (write && file_) {
            consumers_[0].queue.push_back(index);
            ++s.pending;
        }
        if (hash)
            for (std::size_t c = first_hash_; c < consumers_.size(); ++c) {
                consumers_[c].queue.push_back(index);
                ++s.pending;
            }
        if (s.pending == 0) free_.push_back(index);
    }
    changed_.notify_all();
}

void copy_pipeline::drain() {
    std::unique_lock guard(lock_);
    // A slot the caller holds is neither free nor queued, so waiting for all of them would never
    // end.
    const std::size_t in_hand = held_ ? 1 : 0;
    changed_.wait(guard, [&] { return free_.size() + in_hand == slots_.size(); });
    // Others may move the file's position now: the next write seeks.
    file_pos_ = ~std::uint64_t(0);
}

void copy_pipeline::finish() {
    // A second call is harmless: the slots are already free and the threads no longer joinable. A
    // put() after this would queue work that no thread takes.
    drain();
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    for (auto& c : consumers_)
        if (c.thread.joinable()) c.thread.join();
}

std::string copy_pipeline::error() const {
    std::lock_guard guard(lock_);
    return error_;
}

int copy_pipeline::error_number() const {
    std::lock_guard guard(lock_);
    return error_number_;
}

std::uint64_t copy_pipeline::written_end() const {
    std::lock_guard guard(lock_);
    return written_end_;
}

void copy_pipeline::leave_holes(std::uint64_t data_end) {
    // The writer reads both settings without the lock, so it has to be idle while they change.
    drain();
    std::lock_guard guard(lock_);
    sparse_ = true;
    data_end_ = data_end;
    if (file_) platform::prefer_sparse(file_);
}

std::vector<std::pair<hash_kind, std::string>> copy_pipeline::digests() {
    finish();
    std::vector<std::pair<hash_kind, std::string>> values;
    for (std::size_t i = 0; i < hashes_.size(); ++i) values.emplace_back(kinds_[i], hashes_[i]->hex());
    return values;
}

void copy_pipeline::run(std::size_t index) {
    consumer& me = consumers_[index];
    for (;;) {
        std::size_t taken;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return !me.queue.empty() || closing_; });
            // Closing alone does not end the thread; queued slots are processed first.
            if (me.queue.empty()) return;
            taken = me.queue.front();
            me.queue.pop_front();
        }
        process(index, slots_[taken]);
        {
            std::lock_guard guard(lock_);
            if (--slots_[taken].pending == 0) free_.push_back(taken);
        }
        changed_.notify_all();
    }
}

void copy_pipeline::process(std::size_t index, slot& s) {
    if (index >= first_hash_) {
        hashes_[index - first_hash_]->update(s.data.get(), s.size);
        return;
    }
    // After a failed write later buffers are skipped, but run() still releases them, so the caller
    // does not block.
    if (failed_) return;
    if (!(sparse_ ? write_sparse(s) : write_at(s.data.get(), s.size, s.file_pos))) {
        // Saved first, since later calls may change errno.
        const int error = errno;
        std::lock_guard guard(lock_);
        error_ = platform::error_text(error);
        error_number_ = error;
        failed_ = true;
        return;
    }
    std::lock_guard guard(lock_);
    written_end_ = std::max(written_end_, s.file_pos + s.size);
}

bool copy_pipeline::write_at(const std::uint8_t* data, std::size_t size, std::uint64_t pos) {
    if (size == 0) return true;
    if (pos != file_pos_ && !platform::seek_file(file_, pos)) return false;
    const std::size_t written = std::fwrite(data, 1, size, file_);
    if (written != size) {
        // What a stream took before it failed still counts as written.
        const int error = errno;
        std::lock_guard guard(lock_);
        written_end_ = std::max(written_end_, pos + written);
        errno = error;
        return false;
    }
    file_pos_ = pos + size;
    platform::start_writeback(file_, pos, size);
    return true;
}

namespace {

bool all_zeros(const std::uint8_t* data, std::size_t size) {
    // If the first byte is zero and every byte equals its neighbour, all are zero.
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

}  // namespace

// The buffer in pieces that end where the file's granules end: the runs of
// pieces with data are written, the pieces of zeros skipped where that
// leaves zeros in the file.
bool copy_pipeline::write_sparse(const slot& s) {
    const std::uint8_t* data = s.data.get();
    std::size_t run = 0, run_bytes = 0;  // the pieces to write, from data + run
    for (std::size_t at = 0; at < s.size;) {
        const std::uint64_t pos = s.file_pos + at;
        // If the granule were 4096, 8000 bytes at position 1000 would split into 3096, 4096 and
        // 808.
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(hole_granule - pos % hole_granule, s.size - at));
        if (all_zeros(data + at, piece) && may_skip(pos, piece)) {
            if (!write_at(data + run, run_bytes, s.file_pos + run)) return false;
            run = at + piece;
            run_bytes = 0;
        } else {
            run_bytes += piece;
        }
        at += piece;
    }
    return write_at(data + run, run_bytes, s.file_pos + run);
}

bool copy_pipeline::may_skip(std::uint64_t pos, std::size_t size) {
    // At or past data_end_ there is no old data that a skipped piece would leave behind.
    if (pos >= data_end_) return true;
    // The question moves the descriptor's position: the next write seeks.
    file_pos_ = ~std::uint64_t(0);
    return !platform::holds_data(file_, pos, size);
}

}  // namespace host
