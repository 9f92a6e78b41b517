// Soak: enumerations and reads over 16 drives, again and again, local (disk
// images in a temporary directory, through the drive map) and remote (a
// disk service in the Global Interface Table), switching between the two.
// After a warm-up, open handles, file descriptors, BSTRs and the service's
// streams must stay exactly where they were, and resident memory and the
// heap in use within a small tolerance.
//
// The short run takes a fixed number of enumerations; KALO_SOAK_SECONDS=N
// runs for N seconds instead, checking at every thousandth enumeration.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <win32compat/com.h>
#include <win32compat/drive_map.h>

#include "item_impl.h"
#include "disk_service.h"
#include "files.h"
#include "kalo/remote_disk.h"
#include "plugin_support.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t disk_count = 16;
constexpr std::uint64_t kib = 1024;

#if defined(__SANITIZE_ADDRESS__)
#define KALO_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KALO_SOAK_ASAN 1
#endif
#endif

#ifdef KALO_SOAK_ASAN
// The sanitizer's allocator keeps freed blocks in a quarantine; a small one
// fills during the warm-up, so that resident memory can be compared after
// it. Its own count of live bytes stands for the heap in use.
constexpr std::uint64_t quarantine_mib = 16;
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
std::uint64_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
constexpr std::uint64_t quarantine_mib = 0;
std::uint64_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
#endif

BYTE disk_byte(std::uint64_t disk, std::uint64_t offset) {
    std::uint64_t z = offset * 0x9E3779B97F4A7C15ull + disk * 0xD1B54A32D192ED03ull + 1;
    z = (z ^ (z >> 29)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<BYTE>(z ^ (z >> 32));
}

// Disk i: 1 MiB plus i times 64 KiB, 4096-byte sectors on odd indexes.
std::uint64_t disk_size(std::size_t i) { return 1024 * kib + i * 64 * kib; }
std::uint32_t disk_sector(std::size_t i) { return i % 2 ? 4096 : 512; }

std::vector<BYTE> disk_contents(std::size_t i) {
    std::vector<BYTE> b(disk_size(i));
    for (std::uint64_t k = 0; k < b.size(); ++k) b[k] = disk_byte(i, k);
    return b;
}

using kalo_test::owned;

// What must not grow.
struct resources {
    std::size_t handles;
    std::size_t descriptors;
    std::int64_t bstrs;
    std::uint64_t resident;  // bytes
    std::uint64_t heap;      // bytes in use
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

resources now() {
    return {win32compat::open_handle_count(), open_descriptors(), win32compat::com_counters_now().live_bstrs,
            resident_bytes(), heap_in_use()};
}

class soak : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < disk_count; ++i) expected_.push_back(disk_contents(i));
        std::vector<std::shared_ptr<win32compat::device_source>> map;
        for (std::size_t i = 0; i < disk_count; ++i) {
            const fs::path image = dir_.write("disk" + std::to_string(i) + ".img", expected_[i]);
            map.push_back(win32compat::path_source(image.string(), disk_sector(i)));
            const std::string name = "Soak disk " + std::to_string(i);
            service_.disks[static_cast<DWORD>(i)] = {.name = std::u16string(name.begin(), name.end()),
                                                     .contents = expected_[i],
                                                     .sector_size = disk_sector(i)};
        }
        win32compat::set_drive_map(std::move(map));

        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        void* raw = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, &raw),
                  S_OK);
        table_ = static_cast<IGlobalInterfaceTable*>(raw);
        DWORD cookie = 0;
        ASSERT_EQ(table_->RegisterInterfaceInGlobal(&service_, IID_IRemoteDisk, &cookie), S_OK);
        context_.cookie = cookie;
    }

    void TearDown() override {
        if (table_) {
            EXPECT_EQ(table_->RevokeInterfaceFromGlobal(context_.cookie), S_OK);
            table_->Release();
            CoUninitialize();
        }
        EXPECT_EQ(service_.references, 1u);
        win32compat::set_drive_map({});
    }

    // One enumeration in the current mode, with reads on every drive; the
    // counts of drives and reads are added up.
    void enumerate(kalo::item& item, std::mt19937& rng) {
        owned<kalo::enumerator<kalo::rwb>> drives(item.devices());
        std::vector<owned<kalo::rwb>> handed_out;
        while (kalo::rwb* d = drives->next()) handed_out.emplace_back(d);
        ASSERT_EQ(handed_out.size(), disk_count);
        ++enumerations;
        for (std::size_t i = 0; i < disk_count; ++i) {
            kalo::rwb& drive = *handed_out[i];
            ASSERT_EQ(drive.size(), disk_size(i)) << "drive " << i;
            ASSERT_EQ(drive.sector_size(), disk_sector(i));
            if (context_.remote) ASSERT_STREQ(drive.name(), ("Soak disk " + std::to_string(i)).c_str());
            else ASSERT_NE(drive.name()[0], '\0');
            const std::uint64_t block = rng() % 4 ? 512 : 4096;
            drive.set_block_size(block);
            const std::uint64_t blocks = disk_size(i) / block;
            for (int r = 0; r < 2; ++r) {
                // Short reads mostly, now and then one that bypasses the cache.
                const std::uint64_t count = rng() % 32 ? 1 + rng() % 64 : blocks - rng() % (blocks / 8);
                const std::uint64_t first = rng() % (blocks - count + 1);
                buffer_.assign(count * block, 0);
                ASSERT_TRUE(drive.read_blocks(first, buffer_.data(), count)) << "drive " << i;
                ASSERT_EQ(std::memcmp(buffer_.data(), expected_[i].data() + first * block, buffer_.size()), 0)
                    << "drive " << i << ", " << count << " blocks of " << block << " at block " << first;
                bytes_verified += buffer_.size();
                ++reads;
            }
            ASSERT_FALSE(drive.read_blocks(blocks, buffer_.data(), 1));
        }
        handed_out.clear();
        ASSERT_EQ(service_.live_streams, 0);
    }

    kalo_test::temp_dir dir_;
    kalo_test::disk_service service_;
    kalo_test::recording_context context_;
    IGlobalInterfaceTable* table_ = nullptr;
    std::vector<std::vector<BYTE>> expected_;
    std::vector<BYTE> buffer_;
    std::uint64_t enumerations = 0, reads = 0, bytes_verified = 0;
};

TEST_F(soak, handles_descriptors_and_memory_stay_flat) {
    const char* seconds_env = std::getenv("KALO_SOAK_SECONDS");
    const long seconds = seconds_env ? std::strtol(seconds_env, nullptr, 10) : 0;
    constexpr std::uint64_t warm_up = 64;
    constexpr std::uint64_t short_run = 1200;
    constexpr std::uint64_t checkpoint = 1000;
    // Resident memory moves by up to the quarantine's size as the sanitizer
    // recycles it; the heap in use shows a leak either way.
    constexpr std::uint64_t resident_tolerance = 4096 * kib + quarantine_mib * 1024 * kib;
    constexpr std::uint64_t heap_tolerance = 256 * kib;

    owned<kalo::item> item(new comp::item_impl(&context_));
    std::mt19937 rng(2024);
    auto step = [&](std::uint64_t n) {
        context_.remote = n % 2 == 1;
        enumerate(*item, rng);
        if (n % 10 == 9) item->refresh();
    };

    std::uint64_t n = 0;
    for (; n < warm_up; ++n) {
        step(n);
        if (HasFatalFailure()) return;
    }
    const resources base = now();
    const auto start = std::chrono::steady_clock::now();
    auto flat = [&](const char* when) {
        const resources r = now();
        EXPECT_EQ(r.handles, base.handles) << when;
        EXPECT_EQ(r.descriptors, base.descriptors) << when;
        EXPECT_EQ(r.bstrs, base.bstrs) << when;
        EXPECT_LE(r.resident, base.resident + resident_tolerance) << when;
        EXPECT_LE(r.heap, base.heap + heap_tolerance) << when;
        std::printf("[ soak ] %s: %llu enumerations, %llu reads, %llu bytes verified; handles %zu, descriptors %zu, "
                    "resident %llu KiB (%+lld), heap %llu KiB (%+lld)\n",
                    when, static_cast<unsigned long long>(enumerations), static_cast<unsigned long long>(reads),
                    static_cast<unsigned long long>(bytes_verified), r.handles, r.descriptors,
                    static_cast<unsigned long long>(r.resident / kib),
                    static_cast<long long>(r.resident - base.resident) / static_cast<long long>(kib),
                    static_cast<unsigned long long>(r.heap / kib),
                    static_cast<long long>(r.heap - base.heap) / static_cast<long long>(kib));
    };

    for (;; ++n) {
        if (seconds > 0) {
            if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
        } else if (n >= short_run) {
            break;
        }
        step(n);
        if (HasFatalFailure()) return;
        if (seconds > 0 && (n + 1) % checkpoint == 0) flat("checkpoint");
    }
    flat("end");
    EXPECT_TRUE(context_.log.empty()) << context_.log.front();
    EXPECT_EQ(service_.live_streams, 0);
}

}  // namespace
