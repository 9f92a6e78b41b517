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
    std::size_t outstanding() const { return sent_.size(); }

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
        EXPECT_EQ(sent_.erase(ticket), 1u) << "dropped twice or never sent";
        ++dropped;
    }
    bool read(std::uint64_t offset, void* out, std::uint64_t count, std::string&) override {
        ++now_reads;
        const auto b = bytes(offset, count);
        std::copy(b.begin(), b.end(), static_cast<std::uint8_t*>(out));
        return true;
    }

private:
    std::map<std::size_t, std::vector<std::uint8_t>> sent_;
    std::size_t next_ = 0;
};

}  // namespace hosttest
