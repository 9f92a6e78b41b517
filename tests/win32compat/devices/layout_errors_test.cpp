// Layout requests on a disk whose reads fail: the request fails with the
// error of the failed read, and a table is never cut short.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <win32compat/device.h>
#include <win32compat/disk.h>
#include <win32compat/drive_map.h>

#include "machine.h"

namespace devtest {
namespace {

// A disk in memory whose reads of some sectors fail with a given error; its
// layouts come from the layer's own disk answers over its own reads.
class flaky_disk : public win32compat::device {
public:
    explicit flaky_disk(std::vector<BYTE> contents) : contents_(std::move(contents)) {
        facts_.size = contents_.size();
        facts_.read_sectors = win32compat::sector_reader(*this, facts_);
    }
    std::set<std::uint64_t> failing_lbas;
    DWORD failure = ERROR_CRC;
    std::vector<BYTE>& contents() { return contents_; }

    std::uint32_t sector_size() const override { return 512; }
    win32compat::io_result read(std::uint64_t offset, void* buffer, DWORD length) override {
        for (std::uint64_t lba = offset / 512; lba < (offset + length + 511) / 512; ++lba)
            if (failing_lbas.count(lba)) return {failure, 0};
        if (offset >= contents_.size()) return {ERROR_SECTOR_NOT_FOUND, 0};
        const DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(length, contents_.size() - offset));
        std::memcpy(buffer, contents_.data() + offset, n);
        return {ERROR_SUCCESS, n};
    }
    win32compat::io_result control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) override {
        return win32compat::disk_control(facts_, code, in, in_size, out, out_size);
    }

private:
    std::vector<BYTE> contents_;
    win32compat::disk_facts facts_;
};

class flaky_source : public win32compat::device_source {
public:
    explicit flaky_source(std::shared_ptr<flaky_disk> d) : disk_(std::move(d)) {}
    std::shared_ptr<win32compat::device> open(DWORD&) override { return disk_; }
    std::u16string friendly_name() const override { return u"Flaky Disk"; }
    std::string description() const override { return "flaky disk"; }

private:
    std::shared_ptr<flaky_disk> disk_;
};

void put_slot(std::vector<BYTE>& d, std::uint64_t lba, int slot, BYTE type, DWORD start, DWORD count) {
    BYTE* s = d.data() + lba * 512;
    BYTE* e = s + 446 + 16 * slot;
    e[4] = type;
    std::memcpy(e + 8, &start, 4);
    std::memcpy(e + 12, &count, 4);
    s[510] = 0x55;
    s[511] = 0xAA;
}

constexpr DWORD ext_start = 2048, ebrs = 8, step = 64;

// An extended partition holding a chain of eight logical drives.
std::vector<BYTE> chained_disk() {
    std::vector<BYTE> d(std::size_t{ext_start + ebrs * step + 64} * 512, 0);
    put_slot(d, 0, 0, 0x05, ext_start, ebrs * step);
    for (DWORD i = 0; i < ebrs; ++i) {
        put_slot(d, ext_start + i * step, 0, 0x83, 8, 8);
        if (i + 1 < ebrs) put_slot(d, ext_start + i * step, 1, 0x05, (i + 1) * step, step);
    }
    return d;
}

class flaky_layouts : public ::testing::Test {
protected:
    void SetUp() override {
        win32compat::set_drive_map({std::make_shared<flaky_source>(disk)});
        h = open_drive(0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        win32compat::reload_drive_map();
    }
    // The count of the extended layout, or the error of the request.
    struct answer {
        bool ok;
        DWORD error;
        DWORD count;
    };
    answer ask(DWORD code) {
        std::vector<BYTE> out(48 + 64 * 144, 0xCC);
        DWORD returned = 0;
        SetLastError(ERROR_SUCCESS);
        const bool ok = DeviceIoControl(h, code, nullptr, 0, out.data(), static_cast<DWORD>(out.size()), &returned,
                                        nullptr);
        DWORD count = 0;
        std::memcpy(&count, out.data() + (code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX ? 4 : 0), 4);
        return {ok, ok ? ERROR_SUCCESS : GetLastError(), ok ? count : 0};
    }

    std::shared_ptr<flaky_disk> disk = std::make_shared<flaky_disk>(chained_disk());
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(flaky_layouts, a_readable_chain_lists_every_table) {
    for (DWORD code : {IOCTL_DISK_GET_DRIVE_LAYOUT_EX, IOCTL_DISK_GET_DRIVE_LAYOUT}) {
        const answer a = ask(code);
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.count, 4 * (1 + ebrs));
    }
}

TEST_F(flaky_layouts, one_unreadable_ebr_fails_both_requests_with_the_read_error) {
    for (DWORD failure : {DWORD{ERROR_CRC}, DWORD{ERROR_SECTOR_NOT_FOUND}}) {
        for (DWORD ebr : {0u, 5u, ebrs - 1}) {
            SCOPED_TRACE(testing::Message() << "EBR " << ebr << ", error " << failure);
            disk->failure = failure;
            disk->failing_lbas = {ext_start + ebr * step};
            for (DWORD code : {IOCTL_DISK_GET_DRIVE_LAYOUT_EX, IOCTL_DISK_GET_DRIVE_LAYOUT}) {
                const answer a = ask(code);
                EXPECT_FALSE(a.ok) << "count " << a.count;
                EXPECT_EQ(a.error, failure);
            }
        }
    }
}

TEST_F(flaky_layouts, an_unreadable_sector_the_layout_does_not_need_changes_nothing) {
    disk->failing_lbas = {ext_start + 1, 1};
    const answer a = ask(IOCTL_DISK_GET_DRIVE_LAYOUT_EX);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.count, 4 * (1 + ebrs));
}

}  // namespace
}  // namespace devtest
