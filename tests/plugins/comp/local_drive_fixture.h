// The local drive's test fixture: a drive over scripted devices in the
// drive map, buffers that show stray writes, and the driver replies the
// drive asks for.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <open_calls.h>
#include <scripted_device.h>
#include <win32compat/drive_map.h>

#include "bytes.h"
#include "comp.h"
#include "plugin_support.h"
#include "rwb_impl.h"

namespace local_drive_test {

using kalo_test::random_bytes;
using kalo_test::recording_context;
using win32compat::testing::attach_drive;
using win32compat::testing::attach_options;
using win32compat::testing::control_reply;
using win32compat::testing::read_reply;
using win32compat::testing::request;
using win32compat::testing::scripted_device;

struct drive_deleter {
    void operator()(comp::rwb_impl* d) const { d->destroy(); }
};
using drive_ptr = std::unique_ptr<comp::rwb_impl, drive_deleter>;

template <typename T>
inline std::vector<BYTE> bytes_of(const T& value) {
    std::vector<BYTE> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

inline std::vector<BYTE> geometry(std::int64_t cylinders, DWORD tracks, DWORD sectors, DWORD bytes) {
    DISK_GEOMETRY g;
    std::memset(&g, 0, sizeof g);
    g.Cylinders.QuadPart = cylinders;
    g.MediaType = FixedMedia;
    g.TracksPerCylinder = tracks;
    g.SectorsPerTrack = sectors;
    g.BytesPerSector = bytes;
    return bytes_of(g);
}

inline std::vector<BYTE> partition(std::int64_t length) {
    PARTITION_INFORMATION p;
    std::memset(&p, 0, sizeof p);
    p.PartitionLength.QuadPart = length;
    p.PartitionType = 0x07;
    return bytes_of(p);
}

// Memory at a chosen distance from a 4096-aligned address, prefilled with
// 0xEE, so stray writes around the caller's buffer show.
class guarded_buffer {
public:
    guarded_buffer(std::size_t length, std::size_t misalign)
        : storage_(length + misalign + 3 * 4096, 0xEE), length_(length) {
        auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
        std::size_t start = (4096 - base % 4096) % 4096 + 4096 + misalign;
        data_ = storage_.data() + start;
    }
    BYTE* data() { return data_; }
    const BYTE* begin() const { return storage_.data(); }
    const BYTE* end() const { return storage_.data() + storage_.size(); }
    bool contains(const void* p) const {
        auto* b = static_cast<const BYTE*>(p);
        return b >= begin() && b < end();
    }

    // The buffer holds expected[0..length) and nothing around it changed.
    ::testing::AssertionResult holds(const BYTE* expected) const {
        for (std::size_t i = 0; i < length_; ++i) {
            if (data_[i] != expected[i]) return ::testing::AssertionFailure() << "byte " << i << " differs";
        }
        for (const BYTE* p = begin(); p < end(); ++p) {
            if ((p < data_ || p >= data_ + length_) && *p != 0xEE)
                return ::testing::AssertionFailure() << "byte at " << (p - data_) << " outside the buffer written";
        }
        return ::testing::AssertionSuccess();
    }
    bool untouched() const {
        return std::all_of(begin(), end(), [](BYTE b) { return b == 0xEE; });
    }

private:
    std::vector<BYTE> storage_;
    std::size_t length_;
    BYTE* data_;
};

class local_drive : public ::testing::Test {
protected:
    void SetUp() override {
        win32compat::testing::clear_drives();
        win32compat::clear_open_calls();
        handles_before = win32compat::open_handle_count();
    }
    void TearDown() override {
        drive.reset();
        win32compat::testing::clear_drives();
        EXPECT_EQ(win32compat::open_handle_count(), handles_before) << "a handle was left open";
        EXPECT_EQ(comp::context_scope::current(), nullptr);
    }

    std::shared_ptr<scripted_device> attach(std::size_t sectors = 64, std::uint32_t sector = 512,
                                            std::size_t index = 0, attach_options options = {}) {
        auto disk = std::make_shared<scripted_device>(random_bytes(sectors * sector, 7), sector);
        attach_drive(index, disk, options);
        return disk;
    }
    void open(std::uint32_t index = 0) { drive.reset(new comp::rwb_impl(index, &context)); }
    std::size_t extra_handles() const { return win32compat::open_handle_count() - handles_before; }

    // What a closed drive answers.
    void expect_closed() {
        EXPECT_EQ(drive->size(), 0u);
        EXPECT_EQ(drive->sector_size(), 512u);
        EXPECT_EQ(extra_handles(), 0u);
        BYTE out[1024];
        std::uint64_t count = 99;
        EXPECT_FALSE(drive->drive_layout(out, sizeof out, &count));
        EXPECT_FALSE(drive->drive_layout_ex(out, sizeof out, &count));
        EXPECT_EQ(count, 99u);
        EXPECT_FALSE(drive->read_blocks(0, out, 1));
        EXPECT_FALSE(drive->read_bytes(0, out, 512));
        EXPECT_TRUE(drive->read_bytes(0, out, 0));
    }

    recording_context context;
    drive_ptr drive;
    std::size_t handles_before = 0;
};

}  // namespace local_drive_test
