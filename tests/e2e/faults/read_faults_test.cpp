// Reads that fail or come back short at random points, on a local drive (a
// scripted disk) and on a remote drive (the in-memory disk service).
//
// A failing read first fills the caller's memory with wrong bytes and then
// delivers the right ones only up to its byte count, so a cache that kept
// anything of a failed fill would hand out wrong bytes later. Every call
// must return true exactly when none of its requests failed, every true
// result must carry exactly the device's bytes, and a range whose read
// failed must come from the device again, not from memory.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <scripted_device.h>
#include <win32compat/drive_map.h>

#include "fault_support.h"
#include "kalo/remote_disk.h"
#include "remote_disk_double.h"
#include "rwb_impl.h"
#include "rwb_impl_remote.h"

namespace {

namespace wt = win32compat::testing;
using faults::bytes;
using faults::owned;

constexpr std::uint64_t one_mib = 1 << 20;

// What one run did, for the report and for the checks on its size.
struct tally {
    std::uint64_t calls = 0;
    std::uint64_t requests = 0;
    std::uint64_t faults = 0;
    std::uint64_t failed_calls = 0;
    std::uint64_t bytes_verified = 0;
    std::uint64_t retries_from_device = 0;
};

void print(const char* what, const tally& t) {
    std::printf("[ faults ] %s: %llu calls, %llu device requests, %llu faults injected, %llu calls failed, "
                "%llu bytes verified, %llu failed ranges read again from the device\n",
                what, static_cast<unsigned long long>(t.calls), static_cast<unsigned long long>(t.requests),
                static_cast<unsigned long long>(t.faults), static_cast<unsigned long long>(t.failed_calls),
                static_cast<unsigned long long>(t.bytes_verified),
                static_cast<unsigned long long>(t.retries_from_device));
}

// A scripted disk whose reads fail at random. Each request draws its reply
// when ReadFileEx hands it over and queues it (queue_read), so the reply
// can be short of that request's length. Every read first fills the
// destination with bytes that differ from the disk's.
class faulty_disk final : public wt::scripted_device {
public:
    faulty_disk(bytes contents, std::uint32_t sector, unsigned seed)
        : scripted_device(std::move(contents), sector), rng_(seed) {}

    DWORD accept_read(std::uint64_t offset, DWORD length) override {
        wt::read_reply reply;
        bool fault = false;
        const unsigned roll = faults_on ? std::uniform_int_distribution<unsigned>(0, 99)(rng_) : 99;
        if (roll < 4) {
            reply.refuse = ERROR_NOT_READY;  // ReadFileEx itself fails
            fault = true;
        } else if (roll < 8) {
            reply.error = ERROR_CRC;  // completes with an error and nothing read
            reply.bytes = 0;
            fault = true;
        } else if (roll < 14 && length > 0) {
            reply.bytes = std::uniform_int_distribution<DWORD>(0, length - 1)(rng_);  // short
            fault = true;
        } else if (roll < 17) {
            // An error code with the full count: the drive counts bytes,
            // so this one is a success.
            reply.error = ERROR_CRC;
        }
        queue_read(reply);
        ++requests_in_call;
        if (fault) ++faults_in_call;
        return scripted_device::accept_read(offset, length);
    }

    win32compat::io_result read(std::uint64_t offset, void* buffer, DWORD length) override {
        auto* out = static_cast<BYTE*>(buffer);
        for (DWORD i = 0; i < length; ++i) {
            const std::uint64_t at = offset + i;
            out[i] = static_cast<BYTE>(at < contents().size() ? ~contents()[at] : 0xE5);
        }
        return scripted_device::read(offset, buffer, length);
    }

    bool faults_on = true;
    unsigned requests_in_call = 0;
    unsigned faults_in_call = 0;

private:
    std::mt19937 rng_;
};

struct request_shape {
    std::uint64_t first;
    std::uint64_t count;
};

// Mostly short requests, some beyond the cache's 1 MiB, many next to or
// inside the previous one so that the cache is hit; a few past the end.
request_shape draw(std::mt19937& rng, std::uint64_t block, std::uint64_t blocks, const request_shape& last) {
    const unsigned kind = std::uniform_int_distribution<unsigned>(0, 99)(rng);
    auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    std::uint64_t count = kind < 10 ? below(2 * one_mib / block + 2) : kind < 15 ? one_mib / block : below(64) + 1;
    std::uint64_t first;
    if (kind >= 55 && kind < 75)
        first = last.first + below(last.count + 1);  // inside or just after the previous request
    else if (kind >= 75 && kind < 80)
        first = last.first;
    else
        first = below(blocks);
    if (kind == 99) count = blocks - first + 1;  // one block past the end
    return {first, count};
}

// The block sizes the host may set: the sector size, multiples of it, and
// sizes whose offsets are not sector-aligned.
std::uint64_t draw_block_size(std::mt19937& rng, std::uint32_t sector) {
    const std::uint64_t sizes[] = {sector, 2ull * sector, 4096, 1000, 520, 65536, 3000};
    return sizes[std::uniform_int_distribution<std::size_t>(0, std::size(sizes) - 1)(rng)];
}

class local_read_faults : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(local_read_faults, failed_reads_are_reported_and_never_served_later) {
    const std::uint32_t sector = GetParam();
    const std::uint64_t size = 3 * one_mib + 8 * sector;
    wt::clear_drives();
    const std::size_t handles_before = win32compat::open_handle_count();
    const bytes data = faults::contents(sector, size);
    auto disk = std::make_shared<faulty_disk>(data, sector, 1234 + sector);
    wt::attach_drive(0, disk);

    kalo_test::recording_context context;
    tally t;
    {
        disk->faults_on = false;
        owned<comp::rwb_impl> drive(new comp::rwb_impl(0, &context));
        ASSERT_EQ(drive->size(), size);
        disk->faults_on = true;

        std::mt19937 rng(99 + sector);
        request_shape last{0, 1};
        std::vector<BYTE> buffer;
        for (int i = 0; i < 4000; ++i) {
            if (i % 97 == 0) drive->set_block_size(draw_block_size(rng, sector));
            const std::uint64_t block = drive->block_size();
            const request_shape q = draw(rng, block, size / block, last);
            last = q;
            const std::uint64_t start = q.first * block, length = q.count * block;
            const bool in_range = start + length <= size;
            buffer.assign(in_range ? length : 16, 0x5A);

            disk->requests_in_call = disk->faults_in_call = 0;
            const bool ok = drive->read_blocks(q.first, buffer.data(), q.count);
            ++t.calls;
            t.requests += disk->requests_in_call;
            t.faults += disk->faults_in_call;
            ASSERT_EQ(ok, in_range && disk->faults_in_call == 0)
                << "call " << i << ": " << q.count << " blocks of " << block << " at block " << q.first << ", "
                << disk->requests_in_call << " requests, " << disk->faults_in_call << " failed";
            if (!in_range) {
                ASSERT_EQ(disk->requests_in_call, 0u);
                continue;
            }
            if (ok) {
                ASSERT_EQ(std::memcmp(buffer.data(), data.data() + start, length), 0) << "call " << i;
                t.bytes_verified += length;
                continue;
            }
            ++t.failed_calls;
            // The failed range is read from the device again, and right.
            disk->faults_on = false;
            disk->requests_in_call = 0;
            buffer.assign(length, 0x5A);
            ASSERT_TRUE(drive->read_blocks(q.first, buffer.data(), q.count)) << "call " << i;
            ASSERT_GT(disk->requests_in_call, 0u) << "call " << i << ": a failed range came from memory";
            ASSERT_EQ(std::memcmp(buffer.data(), data.data() + start, length), 0) << "call " << i;
            t.requests += disk->requests_in_call;
            t.bytes_verified += length;
            ++t.retries_from_device;
            disk->faults_on = true;
        }

        // read_bytes straight from the host, at any byte offset.
        for (int i = 0; i < 500; ++i) {
            const std::uint64_t offset = std::uniform_int_distribution<std::uint64_t>(0, size - 1)(rng);
            const std::uint64_t length = std::uniform_int_distribution<std::uint64_t>(0, std::min<std::uint64_t>(
                                                                                              3 * sector, size - offset))(rng);
            buffer.assign(length + 1, 0x5A);
            disk->requests_in_call = disk->faults_in_call = 0;
            const bool ok = drive->read_bytes(offset, buffer.data() + 1, length);
            ++t.calls;
            t.requests += disk->requests_in_call;
            t.faults += disk->faults_in_call;
            ASSERT_EQ(ok, disk->faults_in_call == 0) << "read_bytes " << i;
            if (ok) {
                ASSERT_EQ(length ? std::memcmp(buffer.data() + 1, data.data() + offset, length) : 0, 0);
                t.bytes_verified += length;
            } else {
                ++t.failed_calls;
            }
        }
    }
    EXPECT_EQ(win32compat::open_handle_count(), handles_before);
    EXPECT_TRUE(context.log.empty());
    EXPECT_GT(t.faults, 300u);
    EXPECT_GT(t.bytes_verified, 100 * one_mib);
    print(sector == 512 ? "local drive, 512-byte sectors" : "local drive, 4096-byte sectors", t);
    wt::clear_drives();
}

INSTANTIATE_TEST_SUITE_P(sectors, local_read_faults, ::testing::Values(512u, 4096u));

IGlobalInterfaceTable* global_table() {
    void* raw = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IGlobalInterfaceTable, &raw)))
        return nullptr;
    return static_cast<IGlobalInterfaceTable*>(raw);
}

// How the service fails one call; the failing ones hand out wrong bytes.
enum class service_fault { none, read_at_fails, read_fails, short_read, success_code_s_false };

TEST(remote_read_faults, failed_reads_are_reported_and_never_served_later) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const std::uint64_t size = 3 * one_mib + 4096;
    kalo_test::remote_disk_double service(0);
    service.disk = faults::contents(77, size);
    const bytes data = service.disk;
    IGlobalInterfaceTable* table = global_table();
    ASSERT_NE(table, nullptr);
    DWORD cookie = 0;
    ASSERT_EQ(table->RegisterInterfaceInGlobal(&service, IID_IRemoteDisk, &cookie), S_OK);
    const long service_refs = service.refs;

    kalo_test::recording_context context;
    context.remote = true;
    context.cookie = cookie;
    tally t;
    {
        owned<comp::rwb_impl_remote> drive(new comp::rwb_impl_remote(0, &context));
        ASSERT_EQ(drive->size(), size);
        std::mt19937 rng(4242);
        request_shape last{0, 1};
        std::vector<BYTE> buffer;

        // One call with the service failing as told; the service's records
        // are checked and emptied after it.
        auto call = [&](std::uint64_t first, std::uint64_t count, service_fault fault, bool& asked) {
            const std::uint64_t block = drive->block_size();
            const std::uint64_t start = first * block, end = std::min(size, (first + count) * block);
            const bool wrong_bytes = fault == service_fault::read_fails || fault == service_fault::short_read;
            if (wrong_bytes)
                for (std::uint64_t k = start; k < end; ++k) service.disk[k] = static_cast<BYTE>(~data[k]);
            service.read_at_result = fault == service_fault::read_at_fails ? E_FAIL : S_OK;
            service.read_result = fault == service_fault::read_fails            ? E_FAIL
                                  : fault == service_fault::success_code_s_false ? S_FALSE
                                                                                 : S_OK;
            service.report_adjust =
                fault == service_fault::short_read ? -std::uniform_int_distribution<long>(1, 4096)(rng) : 0;
            const bool ok = drive->read_blocks(first, buffer.data(), count);
            if (wrong_bytes)
                for (std::uint64_t k = start; k < end; ++k) service.disk[k] = data[k];
            asked = !service.calls.empty();
            EXPECT_TRUE(service.streams_balanced());
            EXPECT_EQ(service.refs, service_refs);
            service.streams.clear();
            service.calls.clear();
            service.events.clear();
            return ok;
        };

        for (int i = 0; i < 4000; ++i) {
            if (i % 97 == 0) drive->set_block_size(draw_block_size(rng, 512));
            const std::uint64_t block = drive->block_size();
            const request_shape q = draw(rng, block, size / block, last);
            last = q;
            const std::uint64_t start = q.first * block, length = q.count * block;
            const bool in_range = start + length <= size;
            buffer.assign(in_range ? length : 16, 0x5A);

            const unsigned roll = std::uniform_int_distribution<unsigned>(0, 99)(rng);
            const service_fault fault = roll < 6    ? service_fault::read_at_fails
                                        : roll < 12 ? service_fault::read_fails
                                        : roll < 18 ? service_fault::short_read
                                        : roll < 22 ? service_fault::success_code_s_false
                                                    : service_fault::none;
            bool asked = false;
            const bool ok = call(q.first, q.count, fault, asked);
            const bool failing = fault == service_fault::read_at_fails || fault == service_fault::read_fails ||
                                 fault == service_fault::short_read;
            ++t.calls;
            if (asked) ++t.requests;
            if (asked && failing) ++t.faults;
            ASSERT_EQ(ok, in_range && !(asked && failing)) << "call " << i;
            if (!in_range) {
                ASSERT_FALSE(asked);
                continue;
            }
            if (ok) {
                ASSERT_EQ(std::memcmp(buffer.data(), data.data() + start, length), 0) << "call " << i;
                t.bytes_verified += length;
                continue;
            }
            ++t.failed_calls;
            buffer.assign(length, 0x5A);
            ASSERT_TRUE(call(q.first, q.count, service_fault::none, asked)) << "call " << i;
            ASSERT_TRUE(asked) << "call " << i << ": a failed range came from memory";
            ASSERT_EQ(std::memcmp(buffer.data(), data.data() + start, length), 0) << "call " << i;
            ++t.requests;
            t.bytes_verified += length;
            ++t.retries_from_device;
        }
    }
    EXPECT_EQ(service.refs, service_refs);
    EXPECT_GT(t.faults, 300u);
    EXPECT_GT(t.bytes_verified, 100 * one_mib);
    print("remote drive", t);
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
    table->Release();
    CoUninitialize();
}

}  // namespace
