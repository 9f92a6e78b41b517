// A fake source of reads for the tests of reads sent ahead.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "serve/stream_ahead.h"

namespace hosttest {

// A drive whose reads sent ahead copy its bytes when they are sent, as a
// reader does that reads at once; the test may change the bytes after.
template <std::uint64_t drive_bytes>
class recorded_source : public host::ahead_source {
public:
    std::vector<std::uint8_t> drive = std::vector<std::uint8_t>(drive_bytes);
    std::size_t free_readers = 64;
    bool ahead_fails = false;
    int now_reads = 0, collected = 0, dropped = 0;
    int batches = 0, taken = 0;  // batches sent, pieces taken from them
    std::size_t largest_batch = 0;  // the most pieces a batch had
    std::uint64_t batch_room = 1 << 20;  // what a reader's buffer holds, each piece from a 4 KiB boundary on
    std::uint64_t furthest_end = 0;
    std::chrono::microseconds took{};  // what the drive says each read took

    recorded_source() { fill(1); }
    void fill(std::uint8_t generation) {
        for (std::size_t i = 0; i < drive.size(); ++i) drive[i] = static_cast<std::uint8_t>(i / 512 * 7 + generation);
    }
    std::vector<std::uint8_t> bytes(std::uint64_t offset, std::uint64_t count) const {
        return {drive.begin() + static_cast<std::ptrdiff_t>(offset),
                drive.begin() + static_cast<std::ptrdiff_t>(offset + count)};
    }
    std::size_t outstanding() const { return sent_.size() + batches_.size(); }

    std::optional<std::size_t> send_ahead(std::uint64_t offset, std::uint64_t count) override {
        if (sent_.size() >= free_readers) return std::nullopt;
        EXPECT_LE(offset + count, drive_bytes);
        furthest_end = std::max(furthest_end, offset + count);
        sent_[next_] = bytes(offset, count);
        return next_++;
    }
    bool collect(std::size_t ticket, void* out, std::string& detail) override {
        auto found = sent_.find(ticket);
        EXPECT_NE(found, sent_.end()) << "collected twice or never sent";
        if (found == sent_.end()) return false;
        ++collected;
        const bool ok = !ahead_fails;
        if (ok) std::copy(found->second.begin(), found->second.end(), static_cast<std::uint8_t*>(out));
        else detail = "sent-ahead read failed";
        sent_.erase(found);
        return ok;
    }
    std::chrono::microseconds last_took() const override { return took; }
    void drop(std::size_t ticket) override {
        EXPECT_EQ(sent_.erase(ticket) + batches_.erase(ticket), 1u) << "dropped twice or never sent";
        ++dropped;
    }
    // A batch, read at once as well; its pieces stay until it is dropped.
    std::optional<std::size_t> send_batch(const std::vector<host::read_piece>& pieces) override {
        if (sent_.size() + batches_.size() >= free_readers) return std::nullopt;
        EXPECT_LE(pieces.size(), 32u);
        std::uint64_t room = 0;
        for (const auto& p : pieces) room += (p.count + 4095) / 4096 * 4096;
        if (room > batch_room) return std::nullopt;
        largest_batch = std::max(largest_batch, pieces.size());
        std::vector<std::vector<std::uint8_t>> read;
        for (const auto& p : pieces) {
            EXPECT_LE(p.offset + p.count, drive_bytes);
            read.push_back(bytes(p.offset, p.count));
        }
        ++batches;
        batches_[next_] = std::move(read);
        return next_++;
    }
    bool take(std::size_t ticket, std::size_t piece, void* out, std::string& detail) override {
        auto found = batches_.find(ticket);
        EXPECT_NE(found, batches_.end()) << "taken from a batch dropped or never sent";
        if (found == batches_.end() || piece >= found->second.size()) return false;
        ++taken;
        if (ahead_fails) {
            detail = "batch read failed";
            return false;
        }
        std::copy(found->second[piece].begin(), found->second[piece].end(), static_cast<std::uint8_t*>(out));
        return true;
    }
    bool read(std::uint64_t offset, void* out, std::uint64_t count, std::string&) override {
        ++now_reads;
        const auto b = bytes(offset, count);
        std::copy(b.begin(), b.end(), static_cast<std::uint8_t*>(out));
        return true;
    }

private:
    std::map<std::size_t, std::vector<std::uint8_t>> sent_;
    std::map<std::size_t, std::vector<std::vector<std::uint8_t>>> batches_;
    std::size_t next_ = 0;
};

}  // namespace hosttest
