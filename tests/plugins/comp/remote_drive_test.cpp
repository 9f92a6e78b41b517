// The remote drive against a stand-in of the host's disk service registered
// in the Global Interface Table. After every test the fixture checks that
// the drive left the service, its streams and the table with exactly the
// references they had before.
#include "rwb_impl_remote.h"

#include <windows.h>
#include <objbase.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <win32compat/com.h>

#include "kalo/remote_disk.h"
#include "plugin_support.h"
#include "remote_disk_double.h"

namespace {

using kalo_test::method;
using kalo_test::recording_context;
using kalo_test::remote_disk_double;

constexpr DWORD disk_index = 3;
constexpr std::size_t disk_bytes = 2 * 1024 * 1024;

// The host says remote for every index; the cookie is set once the service
// is registered.
recording_context remote_context() {
    recording_context context;
    context.remote = true;
    context.cookie = 0;
    return context;
}

struct destroy_drive {
    void operator()(comp::rwb_impl_remote* drive) const { drive->destroy(); }
};
using drive_ptr = std::unique_ptr<comp::rwb_impl_remote, destroy_drive>;

drive_ptr make_drive(plugin_context* context, DWORD index = disk_index) {
    return drive_ptr(new comp::rwb_impl_remote(index, context));
}

IGlobalInterfaceTable* table_instance() {
    void* raw = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IGlobalInterfaceTable, &raw))) {
        return nullptr;
    }
    return static_cast<IGlobalInterfaceTable*>(raw);
}

std::uint8_t disk_byte(std::size_t offset) { return static_cast<std::uint8_t>(offset * 7 + offset / 4096); }

// A DRIVE_LAYOUT_INFORMATION with four MBR slots, the first one used.
std::vector<std::uint8_t> mbr_layout() {
    std::vector<std::uint8_t> bytes(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) +
                                    4 * sizeof(PARTITION_INFORMATION));
    auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(bytes.data());
    layout->PartitionCount = 4;
    layout->Signature = 0x1234ABCD;
    layout->PartitionEntry[0].StartingOffset.QuadPart = 1 << 20;
    layout->PartitionEntry[0].PartitionLength.QuadPart = 1 << 20;
    layout->PartitionEntry[0].HiddenSectors = 2048;
    layout->PartitionEntry[0].PartitionNumber = 1;
    layout->PartitionEntry[0].PartitionType = PARTITION_LINUX;
    layout->PartitionEntry[0].RecognizedPartition = TRUE;
    return bytes;
}

// A DRIVE_LAYOUT_INFORMATION_EX of a GPT disk with one partition.
std::vector<std::uint8_t> gpt_layout() {
    std::vector<std::uint8_t> bytes(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                                    sizeof(PARTITION_INFORMATION_EX));
    auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
    layout->PartitionStyle = PARTITION_STYLE_GPT;
    layout->PartitionCount = 1;
    layout->Gpt.StartingUsableOffset.QuadPart = 34 * 512;
    layout->Gpt.MaxPartitionCount = 128;
    layout->PartitionEntry[0].PartitionStyle = PARTITION_STYLE_GPT;
    layout->PartitionEntry[0].StartingOffset.QuadPart = 1 << 20;
    layout->PartitionEntry[0].PartitionNumber = 1;
    std::memcpy(layout->PartitionEntry[0].Gpt.Name, u"data", 8);
    return bytes;
}

// Everything by which a drive could touch COM or the service.
struct activity {
    std::uint64_t create_instance_calls;
    std::uint64_t table_calls;
    std::size_t service_calls;
    std::size_t streams;
    long service_refs;
    bool operator==(const activity&) const = default;
};

class remote_drive_test : public ::testing::Test {
protected:
    void SetUp() override {
        // A single-threaded apartment, so that a thread without COM of its
        // own has none (while a thread holds the MTA, others join it).
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        service.disk.resize(disk_bytes);
        for (std::size_t i = 0; i < disk_bytes; ++i) service.disk[i] = disk_byte(i);
        service.sector_size = 4096;
        service.layout = mbr_layout();
        service.layout_ex = gpt_layout();

        // The host's side: register the service, keep only the cookie.
        IGlobalInterfaceTable* table = table_instance();
        ASSERT_NE(table, nullptr);
        DWORD cookie = 0;
        ASSERT_EQ(table->RegisterInterfaceInGlobal(&service, IID_IRemoteDisk, &cookie), S_OK);
        table->Release();
        context.cookie = cookie;
        service.events.clear();

        service_refs_before = service.refs;
        before = win32compat::com_counters_now();
    }

    void TearDown() override {
        EXPECT_EQ(service.refs, service_refs_before);
        EXPECT_TRUE(service.streams_balanced());
        const auto now = win32compat::com_counters_now();
        EXPECT_EQ(now.table_references, before.table_references);
        EXPECT_EQ(now.live_bstrs, before.live_bstrs);
        EXPECT_TRUE(context.log.empty());

        IGlobalInterfaceTable* table = table_instance();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->RevokeInterfaceFromGlobal(context.cookie), S_OK);
        table->Release();
        EXPECT_EQ(service.refs, 1);
        CoUninitialize();
    }

    activity now() const {
        const auto c = win32compat::com_counters_now();
        return {c.create_instance_calls, c.table_calls, service.calls.size(), service.streams.size(), service.refs};
    }

    // read_bytes, drive_layout and drive_layout_ex all refuse without any
    // COM call, and the layouts report a count of 0.
    void expect_refuses_without_com(comp::rwb_impl_remote& drive) {
        const activity start = now();
        std::vector<std::uint8_t> buffer(4096);
        EXPECT_FALSE(drive.read_bytes(0, buffer.data(), 512));
        EXPECT_FALSE(drive.read_blocks(0, buffer.data(), 1));
        std::uint64_t count = 77;
        EXPECT_FALSE(drive.drive_layout(buffer.data(), 4096, &count));
        EXPECT_EQ(count, 0u);
        count = 77;
        EXPECT_FALSE(drive.drive_layout_ex(buffer.data(), 4096, &count));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(now(), start);
    }

    remote_disk_double service{disk_index};
    recording_context context = remote_context();
    long service_refs_before = 0;
    win32compat::com_counters before{};
};

TEST_F(remote_drive_test, describes_reads_and_returns_layouts_through_the_service) {
    // Every success code counts as success, not only S_OK.
    for (HRESULT success : {S_OK, S_FALSE}) {
        SCOPED_TRACE(success);
        service.describe_result = service.read_at_result = service.read_result = success;
        service.layout_result = service.layout_ex_result = success;
        EXPECT_TRUE(service.streams_balanced());
        service.calls.clear();
        service.streams.clear();
        context.cookie_calls = 0;
        const auto created_before = win32compat::com_counters_now().create_instance_calls;
        service.name = u"Remote disk 3";
        auto drive = make_drive(&context);
        EXPECT_EQ(context.cookie_calls, 1u);
        ASSERT_NE(drive->name(), nullptr);
        EXPECT_STREQ(drive->name(), "Remote disk 3");
        EXPECT_EQ(drive->size(), disk_bytes);
        EXPECT_EQ(drive->sector_size(), 4096u);
        EXPECT_EQ(drive->block_size(), 512u);

        std::vector<std::uint8_t> buffer(8192);
        ASSERT_TRUE(drive->read_bytes(12345, buffer.data(), 1000));
        for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(buffer[i], disk_byte(12345 + i)) << i;

        std::uint64_t count = 0;
        ASSERT_TRUE(drive->drive_layout(buffer.data(), 4096, &count));
        ASSERT_EQ(count, service.layout.size());
        EXPECT_EQ(std::memcmp(buffer.data(), service.layout.data(), service.layout.size()), 0);
        ASSERT_TRUE(drive->drive_layout_ex(buffer.data(), 4096, &count));
        ASSERT_EQ(count, service.layout_ex.size());
        EXPECT_EQ(std::memcmp(buffer.data(), service.layout_ex.data(), service.layout_ex.size()), 0);

        ASSERT_EQ(service.calls.size(), 4u);
        EXPECT_EQ(service.calls[0].what, method::describe);
        EXPECT_EQ(service.calls[1].what, method::read_at);
        EXPECT_EQ(service.calls[1].offset, 12345u);
        EXPECT_EQ(service.calls[1].count, 1000u);
        EXPECT_EQ(service.calls[2].what, method::get_layout);
        EXPECT_EQ(service.calls[2].count, 4096u);
        EXPECT_EQ(service.calls[3].what, method::get_layout_ex);
        EXPECT_EQ(service.calls[3].count, 4096u);
        for (const auto& call : service.calls) EXPECT_EQ(call.index, disk_index);
        // One Read per stream, for the whole count or capacity.
        ASSERT_EQ(service.streams.size(), 3u);
        for (const auto& s : service.streams) EXPECT_EQ(s->reads, 1);
        EXPECT_EQ(service.streams[0]->last_read_size, 1000u);
        EXPECT_EQ(service.streams[1]->last_read_size, 4096u);

        // Each operation fetched the service from the table afresh.
        EXPECT_EQ(win32compat::com_counters_now().create_instance_calls - created_before, 4u);

        // Destroying the drive makes no COM call.
        const activity start = now();
        drive.reset();
        EXPECT_EQ(now(), start);
    }
}

TEST_F(remote_drive_test, failed_construction_leaves_an_unusable_drive) {
    struct {
        const char* what;
        bool null_context;
        bool writes_cookie;
        bool cookie_unknown;
        bool without_com;
        HRESULT describe_result;
        DWORD index;
    } cases[] = {
        {"null context", true, true, false, false, S_OK, disk_index},
        {"no cookie written", false, false, false, false, S_OK, disk_index},
        {"unknown cookie", false, true, true, false, S_OK, disk_index},
        {"no COM on the thread", false, true, false, true, S_OK, disk_index},
        {"Describe fails", false, true, false, false, E_FAIL, disk_index},
        {"Describe fails with its own code", false, true, false, false, E_OUTOFMEMORY, disk_index},
        {"index the service does not know", false, true, false, false, S_OK, disk_index + 1},
    };
    const std::uint32_t cookie = context.cookie;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        context.writes_cookie = c.writes_cookie;
        context.cookie = c.cookie_unknown ? cookie + 1000 : cookie;
        service.describe_result = c.describe_result;
        drive_ptr drive;
        if (c.without_com) {
            std::thread worker([&] { drive = make_drive(&context, c.index); });
            worker.join();
        } else {
            drive = make_drive(c.null_context ? nullptr : &context, c.index);
        }
        EXPECT_EQ(drive->size(), 0u);
        EXPECT_EQ(drive->sector_size(), 512u);
        EXPECT_EQ(drive->name(), nullptr);
        EXPECT_EQ(drive->block_size(), 512u);
        expect_refuses_without_com(*drive);
    }
    context.cookie = cookie;
}

TEST_F(remote_drive_test, described_size_zero_keeps_the_description_but_refuses_service_calls) {
    service.described_size = 0;
    service.name = u"Empty";
    auto drive = make_drive(&context);
    EXPECT_EQ(drive->size(), 0u);
    EXPECT_EQ(drive->sector_size(), 4096u);
    EXPECT_STREQ(drive->name(), "Empty");
    expect_refuses_without_com(*drive);
}

// The service's size and sector size are kept as they come, also when the
// size is no multiple of 512 or of the sector size; block reads end at it.
TEST_F(remote_drive_test, sizes_are_kept_as_the_service_describes_them) {
    struct row {
        long long size;
        DWORD sector;
    } rows[] = {{1000, 512}, {513, 512}, {511, 512}, {4097, 4096}, {1, 512}, {1048577, 520}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.size);
        service.described_size = r.size;
        service.sector_size = r.sector;
        auto drive = make_drive(&context);
        EXPECT_EQ(drive->size(), static_cast<std::uint64_t>(r.size));
        EXPECT_EQ(drive->sector_size(), r.sector);
        drive->set_block_size(1);
        std::vector<std::uint8_t> out(r.size + 1, 0xEE);
        EXPECT_TRUE(drive->read_blocks(0, out.data(), r.size));
        EXPECT_EQ(out[r.size - 1], disk_byte(r.size - 1));
        EXPECT_EQ(out[r.size], 0xEE);
        const std::size_t calls = service.calls.size();
        EXPECT_FALSE(drive->read_blocks(r.size, out.data(), 1));
        EXPECT_EQ(service.calls.size(), calls);
    }
}

TEST_F(remote_drive_test, names_arrive_as_exact_utf8) {
    struct {
        const char* what;
        std::u16string name;
        bool null_name;
        std::string utf8;  // without the terminating NUL
    } cases[] = {
        {"accented", u"Disque d\u00e9j\u00e0 \u00c5", false, "Disque d\xC3\xA9j\xC3\xA0 \xC3\x85"},
        {"cjk", u"\u30ea\u30e2\u30fc\u30c8\u786c\u76e4", false,
         "\xE3\x83\xAA\xE3\x83\xA2\xE3\x83\xBC\xE3\x83\x88\xE7\xA1\xAC\xE7\x9B\xA4"},
        {"outside the bmp", u"disk \U0001F4BE\U00020000", false, "disk \xF0\x9F\x92\xBE\xF0\xA0\x80\x80"},
        {"lone surrogate", u"a\xD800" u"b", false, "a\xEF\xBF\xBD" "b"},
        {"embedded nul", std::u16string(u"a\0b", 3), false, std::string("a\0b", 3)},
        {"empty", u"", false, ""},
        {"null", u"", true, ""},
        {"one character", u"X", false, "X"},
        {"one two-byte character", u"\u00e9", false, "\xC3\xA9"},
        {"one character outside the bmp", u"\U0001F4BE", false, "\xF0\x9F\x92\xBE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.name = c.name;
        service.null_name = c.null_name;
        auto drive = make_drive(&context);
        const char* name = drive->name();
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name, c.utf8.size() + 1), c.utf8 + '\0');
        EXPECT_EQ(drive->size(), disk_bytes);
    }
}

TEST_F(remote_drive_test, read_bytes_needs_the_full_count_from_one_read) {
    constexpr std::uint64_t four_gib = 0x100000000ull;
    struct {
        const char* what;
        std::uint64_t length;
        HRESULT read_at_result;
        HRESULT read_result;
        long report_adjust;
        bool expected;
        DWORD asked;  // the count that reaches ReadAt and Read
    } cases[] = {
        {"full", 4096, S_OK, S_OK, 0, true, 4096},
        {"short by one", 4096, S_OK, S_OK, -1, false, 4096},
        {"more than asked", 4096, S_OK, S_OK, 5, true, 4096},
        {"S_FALSE with the full count", 4096, S_OK, S_FALSE, 0, true, 4096},
        {"S_FALSE short", 4096, S_OK, S_FALSE, -100, false, 4096},
        {"Read fails with the full count", 4096, S_OK, E_FAIL, 0, false, 4096},
        {"ReadAt fails", 4096, E_FAIL, S_OK, 0, false, 4096},
        {"zero bytes", 0, S_OK, S_OK, 0, true, 0},
        {"2^32 bytes", four_gib, S_OK, S_OK, 0, false, 0},
        {"2^32 bytes reported as more", four_gib, S_OK, S_OK, 100, false, 0},
        {"2^32 + 16 bytes", four_gib + 16, S_OK, S_OK, 0, false, 16},
    };
    std::vector<std::uint8_t> buffer(8192);
    auto drive = make_drive(&context);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.read_at_result = c.read_at_result;
        service.read_result = c.read_result;
        service.report_adjust = c.report_adjust;
        const std::size_t calls = service.calls.size();
        const std::size_t streams = service.streams.size();
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        EXPECT_EQ(drive->read_bytes(65536, buffer.data(), c.length), c.expected);

        ASSERT_EQ(service.calls.size(), calls + 1);
        EXPECT_EQ(service.calls.back().what, method::read_at);
        EXPECT_EQ(service.calls.back().offset, 65536u);
        EXPECT_EQ(service.calls.back().count, c.asked);
        if (SUCCEEDED(c.read_at_result)) {
            ASSERT_EQ(service.streams.size(), streams + 1);
            EXPECT_EQ(service.streams.back()->reads, 1);
            EXPECT_EQ(service.streams.back()->last_read_size, c.asked);
        } else {
            EXPECT_EQ(service.streams.size(), streams);
        }
        if (c.expected) {
            for (std::size_t i = 0; i < c.length; ++i) ASSERT_EQ(buffer[i], disk_byte(65536 + i)) << i;
        }
        EXPECT_EQ(buffer[c.asked], 0xEE);  // nothing beyond the count
    }
}

// Offsets above 4 GiB reach the service whole, through both read paths.
TEST_F(remote_drive_test, reads_above_4_gib_ask_the_service_at_the_full_offset) {
    constexpr std::uint64_t four_gib = 0x100000000ull;
    service.described_size = static_cast<long long>(6 * four_gib);
    auto drive = make_drive(&context);
    ASSERT_EQ(drive->size(), 6 * four_gib);
    std::vector<std::uint8_t> buffer(4096);
    const std::uint64_t offsets[] = {four_gib, four_gib + 65536, 5 * four_gib + 4096};
    for (std::uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        // The double holds only the first bytes of the disk and refuses
        // beyond them; what matters is the offset it was asked for.
        drive->read_bytes(offset, buffer.data(), 512);
        ASSERT_FALSE(service.calls.empty());
        EXPECT_EQ(service.calls.back().what, method::read_at);
        EXPECT_EQ(service.calls.back().offset, offset);
        drive->read_blocks(offset / 512 + 1, buffer.data(), 2);
        EXPECT_EQ(service.calls.back().what, method::read_at);
        EXPECT_EQ(service.calls.back().offset, offset + 512);
        EXPECT_EQ(service.calls.back().count, 1024u);
    }
}

TEST_F(remote_drive_test, layouts_report_what_one_read_delivered) {
    struct {
        const char* what;
        std::uint32_t capacity;
        HRESULT method_result;
        HRESULT read_result;
        bool empty_layout;
        bool expected;
        std::uint64_t count;  // for a layout of `size` bytes, 0 marking "the layout's size"
    } cases[] = {
        {"whole layout", 4096, S_OK, S_OK, false, true, 0},
        {"S_FALSE", 4096, S_OK, S_FALSE, false, true, 0},
        {"capacity smaller than the layout", 100, S_OK, S_OK, false, true, 100},
        {"zero bytes", 4096, S_OK, S_OK, true, true, 0},
        {"method fails", 4096, E_FAIL, S_OK, false, false, 0},
        {"Read fails", 4096, S_OK, E_FAIL, false, false, 0},
    };
    for (bool ex : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (ex ? " (ex)" : ""));
            service.layout = c.empty_layout ? std::vector<std::uint8_t>{} : mbr_layout();
            service.layout_ex = c.empty_layout ? std::vector<std::uint8_t>{} : gpt_layout();
            (ex ? service.layout_ex_result : service.layout_result) = c.method_result;
            service.read_result = c.read_result;
            const auto& layout = ex ? service.layout_ex : service.layout;
            const std::uint64_t expected_count =
                !c.expected ? 0 : c.empty_layout ? 0 : c.count ? c.count : layout.size();

            auto drive = make_drive(&context);
            std::vector<std::uint8_t> buffer(c.capacity, 0xEE);
            std::uint64_t count = 77;
            const bool ok = ex ? drive->drive_layout_ex(buffer.data(), c.capacity, &count)
                               : drive->drive_layout(buffer.data(), c.capacity, &count);
            EXPECT_EQ(ok, c.expected);
            EXPECT_EQ(count, expected_count);
            if (c.expected && expected_count > 0) {
                EXPECT_EQ(std::memcmp(buffer.data(), layout.data(), expected_count), 0);
            }
            ASSERT_FALSE(service.calls.empty());
            EXPECT_EQ(service.calls.back().what, ex ? method::get_layout_ex : method::get_layout);
            EXPECT_EQ(service.calls.back().count, c.capacity);
            if (SUCCEEDED(c.method_result)) {
                EXPECT_EQ(service.streams.back()->reads, 1);
                EXPECT_EQ(service.streams.back()->last_read_size, c.capacity);
            }
            service.layout_result = service.layout_ex_result = S_OK;
        }
    }
}

TEST_F(remote_drive_test, block_reads_go_to_the_service_once_per_cache_fill) {
    auto drive = make_drive(&context);
    auto read_at_calls = [&] {
        std::size_t n = 0;
        for (const auto& call : service.calls) n += call.what == method::read_at;
        return n;
    };
    auto expect_bytes = [](const std::vector<std::uint8_t>& buffer, std::uint64_t offset, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], disk_byte(offset + i)) << offset + i;
    };
    std::vector<std::uint8_t> buffer(disk_bytes);

    ASSERT_TRUE(drive->read_blocks(8, buffer.data(), 16));  // a fill
    EXPECT_EQ(read_at_calls(), 1u);
    EXPECT_EQ(service.calls.back().offset, 8u * 512);
    EXPECT_EQ(service.calls.back().count, 16u * 512);
    expect_bytes(buffer, 8 * 512, 16 * 512);

    ASSERT_TRUE(drive->read_blocks(12, buffer.data(), 4));  // a hit
    ASSERT_TRUE(drive->read_blocks(8, buffer.data(), 16));
    EXPECT_EQ(read_at_calls(), 1u);
    expect_bytes(buffer, 8 * 512, 16 * 512);

    ASSERT_TRUE(drive->read_blocks(20, buffer.data(), 8));  // part hit, the rest in one fill
    EXPECT_EQ(read_at_calls(), 2u);
    EXPECT_EQ(service.calls.back().offset, 24u * 512);
    EXPECT_EQ(service.calls.back().count, 4u * 512);
    expect_bytes(buffer, 20 * 512, 8 * 512);

    ASSERT_TRUE(drive->read_blocks(1024, buffer.data(), 2049));  // over 1 MiB: one direct read
    EXPECT_EQ(read_at_calls(), 3u);
    EXPECT_EQ(service.calls.back().count, 2049u * 512);
    expect_bytes(buffer, 1024 * 512, 2049 * 512);

    EXPECT_FALSE(drive->read_blocks(disk_bytes / 512, buffer.data(), 1));  // beyond the end
    EXPECT_EQ(read_at_calls(), 3u);

    service.read_result = E_FAIL;  // a failed fill
    EXPECT_FALSE(drive->read_blocks(100, buffer.data(), 1));
    EXPECT_EQ(read_at_calls(), 4u);
    for (const auto& s : service.streams) EXPECT_EQ(s->reads, 1);
}

TEST_F(remote_drive_test, each_operation_takes_the_service_afresh_and_releases_the_stream_first) {
    using events = std::vector<std::string>;
    auto drive = make_drive(&context);
    EXPECT_EQ(service.events, (events{"AddRef", "Describe", "Release"}));

    std::vector<std::uint8_t> buffer(4096);
    std::uint64_t count = 0;
    service.events.clear();
    ASSERT_TRUE(drive->read_bytes(0, buffer.data(), 512));
    EXPECT_EQ(service.events, (events{"AddRef", "ReadAt", "stream Read", "stream Release", "Release"}));
    service.events.clear();
    ASSERT_TRUE(drive->drive_layout(buffer.data(), 4096, &count));
    EXPECT_EQ(service.events, (events{"AddRef", "GetLayout", "stream Read", "stream Release", "Release"}));
    service.events.clear();
    ASSERT_TRUE(drive->drive_layout_ex(buffer.data(), 4096, &count));
    EXPECT_EQ(service.events, (events{"AddRef", "GetLayoutEx", "stream Read", "stream Release", "Release"}));

    // A failing Read or method releases all the same.
    service.read_result = E_FAIL;
    service.events.clear();
    EXPECT_FALSE(drive->read_bytes(0, buffer.data(), 512));
    EXPECT_EQ(service.events, (events{"AddRef", "ReadAt", "stream Read", "stream Release", "Release"}));
    service.layout_result = E_FAIL;
    service.events.clear();
    EXPECT_FALSE(drive->drive_layout(buffer.data(), 4096, &count));
    EXPECT_EQ(service.events, (events{"AddRef", "GetLayout", "Release"}));
}

// Stands in the table for the service: forwards to it, and can answer the
// table's query for the service, or a stream request, with success but no
// pointer. Each of its releases notes how many table references were held
// at that moment.
class service_proxy final : public IRemoteDisk {
public:
    explicit service_proxy(IRemoteDisk& real) : real_(real) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IRemoteDisk && no_interface) {
            *ppv = nullptr;
            return S_OK;
        }
        if (riid == IID_IUnknown || riid == IID_IRemoteDisk) {
            *ppv = static_cast<IRemoteDisk*>(this);
            AddRef();
            return S_OK;
        }
        if (marshaler_.query(riid, ppv)) return S_OK;
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override {
        table_references_at_release.push_back(win32compat::com_counters_now().table_references);
        return static_cast<ULONG>(--refs);
    }
    HRESULT STDMETHODCALLTYPE Describe(DWORD index, BSTR* name, ULONGLONG* size, DWORD* sector) override {
        return real_.Describe(index, name, size, sector);
    }
    HRESULT STDMETHODCALLTYPE ReadAt(DWORD index, ULONGLONG offset, DWORD count, ISequentialStream** stream) override {
        if (no_stream) return give_none(stream);
        return real_.ReadAt(index, offset, count, stream);
    }
    HRESULT STDMETHODCALLTYPE GetLayout(DWORD index, DWORD capacity, ISequentialStream** stream) override {
        if (no_stream) return give_none(stream);
        return real_.GetLayout(index, capacity, stream);
    }
    HRESULT STDMETHODCALLTYPE GetLayoutEx(DWORD index, DWORD capacity, ISequentialStream** stream) override {
        if (no_stream) return give_none(stream);
        return real_.GetLayoutEx(index, capacity, stream);
    }

    bool no_interface = false;
    bool no_stream = false;
    long refs = 1;
    std::vector<std::uint32_t> table_references_at_release;

private:
    static HRESULT give_none(ISequentialStream** stream) {
        *stream = nullptr;
        return S_OK;
    }
    IRemoteDisk& real_;
    kalo_test::aggregated_marshaler marshaler_{this};
};

// The service taken from the table for one operation is released while
// the table is still held, and a successful call that hands out no service
// or no stream is a failure, not a null pointer used. The proxy is
// registered as IUnknown, so the table asks it for the service each time.
TEST_F(remote_drive_test, service_goes_before_the_table_and_a_missing_stream_is_a_failure) {
    service_proxy proxy(service);
    IGlobalInterfaceTable* table = table_instance();
    ASSERT_NE(table, nullptr);
    DWORD cookie = 0;
    ASSERT_EQ(table->RegisterInterfaceInGlobal(&proxy, IID_IUnknown, &cookie), S_OK);
    table->Release();
    const std::uint32_t service_cookie = context.cookie;
    context.cookie = cookie;
    const std::uint32_t held = win32compat::com_counters_now().table_references;
    {
        auto drive = make_drive(&context);
        ASSERT_EQ(drive->size(), disk_bytes);
        std::vector<std::uint8_t> buffer(4096);
        ASSERT_TRUE(drive->read_bytes(0, buffer.data(), 512));
        std::uint64_t count = 0;
        ASSERT_TRUE(drive->drive_layout(buffer.data(), 4096, &count));

        proxy.no_stream = true;
        EXPECT_FALSE(drive->read_bytes(0, buffer.data(), 512));
        count = 77;
        EXPECT_FALSE(drive->drive_layout(buffer.data(), 4096, &count));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(drive->drive_layout_ex(buffer.data(), 4096, &count));
        EXPECT_EQ(count, 0u);

        proxy.no_stream = false;
        proxy.no_interface = true;
        const std::size_t calls = service.calls.size();
        EXPECT_FALSE(drive->read_bytes(0, buffer.data(), 512));
        count = 77;
        EXPECT_FALSE(drive->drive_layout(buffer.data(), 4096, &count));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(service.calls.size(), calls);
    }
    ASSERT_GE(proxy.table_references_at_release.size(), 6u);
    for (std::uint32_t at_release : proxy.table_references_at_release) EXPECT_EQ(at_release, held + 1);
    EXPECT_EQ(win32compat::com_counters_now().table_references, held);

    table = table_instance();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
    table->Release();
    EXPECT_EQ(proxy.refs, 1);
    context.cookie = service_cookie;
}

TEST_F(remote_drive_test, service_interface_has_its_identifier_and_method_positions) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", IID_IRemoteDisk.Data1,
                  IID_IRemoteDisk.Data2, IID_IRemoteDisk.Data3, IID_IRemoteDisk.Data4[0], IID_IRemoteDisk.Data4[1],
                  IID_IRemoteDisk.Data4[2], IID_IRemoteDisk.Data4[3], IID_IRemoteDisk.Data4[4],
                  IID_IRemoteDisk.Data4[5], IID_IRemoteDisk.Data4[6], IID_IRemoteDisk.Data4[7]);
    EXPECT_STREQ(text, "3502ADF5-8189-4F40-B8DF-C069ABD5D114");

    // Called by slot, as a host built against another declaration would
    // see it: Describe 3, ReadAt 4, GetLayout 5, GetLayoutEx 6.
    IRemoteDisk* disk = &service;
    void** slots = *reinterpret_cast<void***>(disk);
    using describe_fn = HRESULT (*)(void*, DWORD, BSTR*, ULONGLONG*, DWORD*);
    using read_at_fn = HRESULT (*)(void*, DWORD, ULONGLONG, DWORD, ISequentialStream**);
    using layout_fn = HRESULT (*)(void*, DWORD, DWORD, ISequentialStream**);
    BSTR name = nullptr;
    ULONGLONG size = 0;
    DWORD sector = 0;
    ASSERT_EQ(reinterpret_cast<describe_fn>(slots[3])(disk, disk_index, &name, &size, &sector), S_OK);
    SysFreeString(name);
    EXPECT_EQ(size, disk_bytes);
    ISequentialStream* stream = nullptr;
    ASSERT_EQ(reinterpret_cast<read_at_fn>(slots[4])(disk, disk_index, 512, 16, &stream), S_OK);
    stream->Release();
    ASSERT_EQ(reinterpret_cast<layout_fn>(slots[5])(disk, disk_index, 64, &stream), S_OK);
    stream->Release();
    ASSERT_EQ(reinterpret_cast<layout_fn>(slots[6])(disk, disk_index, 64, &stream), S_OK);
    stream->Release();
    ASSERT_EQ(service.calls.size(), 4u);
    EXPECT_EQ(service.calls[0].what, method::describe);
    EXPECT_EQ(service.calls[1].what, method::read_at);
    EXPECT_EQ(service.calls[1].offset, 512u);
    EXPECT_EQ(service.calls[2].what, method::get_layout);
    EXPECT_EQ(service.calls[3].what, method::get_layout_ex);
}

}  // namespace
