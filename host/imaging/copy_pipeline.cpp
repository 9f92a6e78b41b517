#include "imaging/copy_pipeline.h"

#include <cerrno>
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
    consumers_ = std::vector<consumer>(first_hash_ + hashes_.size());
    for (std::size_t i = 0; i < consumers_.size(); ++i) consumers_[i].thread = std::thread([this, i] { run(i); });
}

copy_pipeline::~copy_pipeline() { finish(); }

std::uint8_t* copy_pipeline::buffer() {
    if (!held_) {
        std::unique_lock guard(lock_);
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
    const std::size_t in_hand = held_ ? 1 : 0;
    changed_.wait(guard, [&] { return free_.size() + in_hand == slots_.size(); });
    // Others may move the file's position now: the next write seeks.
    file_pos_ = ~std::uint64_t(0);
}

void copy_pipeline::finish() {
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
    if (failed_) return;
    bool ok = true;
    if (s.file_pos != file_pos_) ok = platform::seek_file(file_, s.file_pos);
    if (ok) ok = std::fwrite(s.data.get(), 1, s.size, file_) == s.size;
    if (!ok) {
        std::lock_guard guard(lock_);
        error_ = errno_text();
        failed_ = true;
        return;
    }
    file_pos_ = s.file_pos + s.size;
    platform::start_writeback(file_, s.file_pos, s.size);
}

}  // namespace host
