// A host that knows the plug-in only by its exported names and the positions
// of its tables: it dlopens the built library, hands it a context made of a
// plain table of functions, calls every object through its table of virtual
// functions by position (Itanium C++ ABI: the object's first word points at
// the table, and each slot takes the object first), and dlcloses it again.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <open_calls.h>
#include <setupapi_faults.h>
#include <win32compat/drive_map.h>

#include "kalo/interfaces.h"
#include "kalo/remote_disk.h"
#include "disk_service.h"
#include "files.h"
#include "release_watch.h"

namespace {

// Calls slot k of an object's table with the object as first argument.
template <typename R, typename... A>
R call(void* object, std::size_t k, A... args) {
    void* const* table = *static_cast<void* const* const*>(object);
    return reinterpret_cast<R (*)(void*, A...)>(table[k])(object, args...);
}

// --- the host's context: three functions in a table of our own -----------

struct host_context {
    const void* const* table = nullptr;
    std::vector<unsigned char> mode;  // is_remote's byte for each call in turn
    std::size_t mode_calls = 0;
    std::uint32_t cookie = 0;
    std::vector<std::string> log;
};

unsigned char context_is_remote(host_context* self) {
    const std::size_t call = self->mode_calls++;
    return call < self->mode.size() ? self->mode[call] : 0;
}
void context_remote_cookie(host_context* self, std::uint32_t* cookie) { *cookie = self->cookie; }
void context_write_log(host_context* self, const char* text) { self->log.emplace_back(text); }

// The table in the layout of the Itanium C++ ABI: the offset to the top of
// the object and its type information come before the slots, and the
// object's first word points at slot 0. The type information is
// plugin_context's, so that a plug-in built with type checks (the
// sanitizers' vptr check) accepts the object.
const void* const context_table[] = {
    nullptr,
    &typeid(plugin_context),
    reinterpret_cast<const void*>(&context_is_remote),
    reinterpret_cast<const void*>(&context_remote_cookie),
    reinterpret_cast<const void*>(&context_write_log),
};

std::vector<BYTE> pattern(std::size_t size, unsigned seed) {
    std::vector<BYTE> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return bytes;
}

std::vector<BYTE> read_bytes(void* drive, std::uint64_t offset, std::uint64_t length) {
    std::vector<BYTE> out(length);
    EXPECT_EQ(call<unsigned char>(drive, 9, offset, static_cast<void*>(out.data()), length), 1);
    return out;
}

std::vector<BYTE> slice(const std::vector<BYTE>& bytes, std::size_t offset, std::size_t length) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

TEST(host, loads_enumerates_reads_and_unloads_the_library) {
    ASSERT_EQ(dlopen(COMP_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
    void* library = dlopen(COMP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto load = reinterpret_cast<unsigned char (*)()>(dlsym(library, "load"));
    auto root = reinterpret_cast<void* (*)(host_context*)>(dlsym(library, "root"));
    auto unload = reinterpret_cast<void (*)()>(dlsym(library, "unload"));
    ASSERT_TRUE(load && root && unload);

    // Local drives 0 to 4 are image files, the one at 2 named as a disk of
    // the mounting tool; the host serves disks 1 and 3 itself, and
    // is_remote's byte says so for those indexes through bit 0 alone.
    // The images lie under the build tree, not on a tmpfs.
    kalo_test::temp_dir images(SCRATCH_DIR);
    const std::vector<BYTE> local0 = pattern(64 * 1024, 1), local4 = pattern(96 * 1024, 3);
    win32compat::set_drive_map({
        win32compat::path_source(images.write("disk0.img", local0).string()),
        win32compat::path_source(images.write("disk1.img", pattern(8192, 9)).string()),
        win32compat::path_source(images.write("KAB Mounted", pattern(8192, 4)).string()),
        win32compat::path_source(images.write("disk3.img", pattern(8192, 9)).string()),
        win32compat::path_source(images.write("disk4.img", local4).string()),
    });

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    kalo_test::disk_service service;
    service.disks[1] = {.name = u"Remote One",
                        .contents = pattern(32 * 1024, 5),
                        .layout = pattern(40, 6),
                        .layout_ex = pattern(48 + 144 * 4, 7)};
    service.disks[3] = {.name = u"KAB Mounted", .contents = pattern(16 * 1024, 8)};
    void* table = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IGlobalInterfaceTable, &table)));
    auto* git = static_cast<IGlobalInterfaceTable*>(table);
    host_context context;
    context.table = context_table + 2;
    context.mode = {0x02, 0x03, 0xFE, 0x01, 0x00};
    ASSERT_TRUE(SUCCEEDED(git->RegisterInterfaceInGlobal(&service, IID_IRemoteDisk, &context.cookie)));

    EXPECT_EQ(load(), 1);
    void* item = root(&context);
    void* other = root(&context);
    ASSERT_TRUE(item && other);

    // The item's table.
    EXPECT_STREQ(call<const char*>(item, 1), "Hard Disks");
    EXPECT_EQ(call<const char*>(item, 1), call<const char*>(item, 1));
    for (std::size_t k : {2, 5, 8, 9, 11, 13}) EXPECT_EQ(call<std::uint64_t>(item, k), 0u) << "slot " << k;
    EXPECT_EQ(call<unsigned char>(item, 6), 1);
    EXPECT_EQ(call<std::int64_t>(item, 7), -1);
    EXPECT_EQ(call<std::uint32_t>(item, 10), 2u);

    // The icon's table: one icon for every item; destroy leaves it alone.
    void* icon = call<void*>(item, 3);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(call<void*>(other, 3), icon);
    call<void>(icon, 0);
    EXPECT_STREQ(call<const char*>(icon, 1), "comp.png");
    EXPECT_EQ(call<std::uint64_t>(icon, 2), 0u);
    EXPECT_EQ(call<std::uint64_t>(icon, 3), 0u);
    release_watch::watch(icon);

    // The enumerator's and the drives' tables. Each call opens the local
    // drives it probes, and only those.
    call<void>(other, 0);
    void* devices = call<void*>(item, 4);
    ASSERT_NE(devices, nullptr);
    std::vector<void*> drives;
    std::vector<std::vector<std::string>> opened;
    for (;;) {
        win32compat::clear_open_calls();
        void* drive = call<void*>(devices, 1);
        opened.emplace_back();
        for (const auto& open : win32compat::open_calls()) {
            if (open.path.starts_with("\\\\.\\PhysicalDrive")) opened.back().push_back(open.path.substr(17));
        }
        if (!drive) break;
        drives.push_back(drive);
    }
    EXPECT_EQ(call<void*>(devices, 1), nullptr);
    call<void>(devices, 0);
    ASSERT_EQ(drives.size(), 5u);
    EXPECT_EQ(context.mode_calls, 256u);
    ASSERT_EQ(opened.size(), 6u);
    const std::vector<std::vector<std::string>> first_opens = {{"0"}, {}, {"2"}, {}, {"4"}};
    EXPECT_EQ(std::vector<std::vector<std::string>>(opened.begin(), opened.begin() + 5), first_opens);
    ASSERT_EQ(opened[5].size(), 251u);  // indexes 5 to 255, then the end
    EXPECT_EQ(opened[5].front(), "5");
    EXPECT_EQ(opened[5].back(), "255");

    const std::uint64_t sizes[] = {local0.size(), 32 * 1024, 0, 16 * 1024, local4.size()};
    for (std::size_t k = 0; k < drives.size(); ++k) {
        SCOPED_TRACE("drive " + std::to_string(k));
        EXPECT_EQ(call<std::uint64_t>(drives[k], 5), sizes[k]);
        EXPECT_EQ(call<std::uint32_t>(drives[k], 6), 512u);
        EXPECT_EQ(call<std::uint64_t>(drives[k], 2), 512u);
        const char* name = call<const char*>(drives[k], 1);
        ASSERT_NE(name, nullptr);
        EXPECT_GT(std::strlen(name), 0u);
    }
    EXPECT_STREQ(call<const char*>(drives[1], 1), "Remote One");
    EXPECT_STREQ(call<const char*>(drives[2], 1), "KAB Mounted");  // local: closed
    EXPECT_STREQ(call<const char*>(drives[3], 1), "KAB Mounted");  // remote: never excluded
    EXPECT_EQ(win32compat::open_handle_count(), 2u);                // drives 0 and 4

    // Reads through the cache (slot 4, in blocks) and directly (slot 9).
    EXPECT_EQ(read_bytes(drives[0], 1000, 5000), slice(local0, 1000, 5000));
    EXPECT_EQ(read_bytes(drives[4], 90 * 1024 + 7, 6 * 1024 - 7), slice(local4, 90 * 1024 + 7, 6 * 1024 - 7));
    EXPECT_EQ(read_bytes(drives[1], 513, 3000), slice(service.disks[1].contents, 513, 3000));
    call<void>(drives[4], 3, std::uint64_t{4096});
    EXPECT_EQ(call<std::uint64_t>(drives[4], 2), 4096u);
    std::vector<BYTE> blocks(2 * 4096);
    EXPECT_EQ(call<unsigned char>(drives[4], 4, std::uint64_t{3}, static_cast<void*>(blocks.data()), std::uint64_t{2}), 1);
    EXPECT_EQ(blocks, slice(local4, 3 * 4096, 2 * 4096));
    std::vector<BYTE> remote_blocks(3 * 512);
    EXPECT_EQ(call<unsigned char>(drives[1], 4, std::uint64_t{5}, static_cast<void*>(remote_blocks.data()),
                                  std::uint64_t{3}),
              1);
    EXPECT_EQ(remote_blocks, slice(service.disks[1].contents, 5 * 512, 3 * 512));

    // The remote drive's layouts (slots 7 and 8) come from the service.
    std::vector<BYTE> layout(1024);
    std::uint64_t written = 0;
    EXPECT_EQ(call<unsigned char>(drives[1], 7, static_cast<void*>(layout.data()), std::uint32_t{1024}, &written), 1);
    ASSERT_EQ(written, 40u);
    EXPECT_EQ(slice(layout, 0, 40), service.disks[1].layout);
    EXPECT_EQ(call<unsigned char>(drives[1], 8, static_cast<void*>(layout.data()), std::uint32_t{1024}, &written), 1);
    ASSERT_EQ(written, service.disks[1].layout_ex.size());
    EXPECT_EQ(slice(layout, 0, written), service.disks[1].layout_ex);
    EXPECT_EQ(service.live_streams, 0);

    for (void* drive : drives) call<void>(drive, 0);
    EXPECT_EQ(win32compat::open_handle_count(), 0u);

    // Naming the local drives opened the system's list of disk interfaces;
    // refresh closes it, and the next local drive opens a new one.
    EXPECT_EQ(win32compat::testing::open_device_info_lists(), 1u);
    call<void>(item, 12);
    EXPECT_EQ(win32compat::testing::open_device_info_lists(), 0u);
    context.mode_calls = 0;
    devices = call<void*>(item, 4);
    void* again = call<void*>(devices, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(call<std::uint64_t>(again, 5), local0.size());
    EXPECT_EQ(win32compat::testing::open_device_info_lists(), 1u);
    call<void>(again, 0);
    call<void>(devices, 0);
    call<void>(item, 0);
    EXPECT_TRUE(context.log.empty());

    // unload closes the catalog only; the library's exit clean-up at dlclose
    // frees the icon and closes the list.
    unload();
    EXPECT_FALSE(release_watch::released());
    EXPECT_EQ(win32compat::testing::open_device_info_lists(), 1u);
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_EQ(dlopen(COMP_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_TRUE(release_watch::released());
    EXPECT_EQ(win32compat::testing::open_device_info_lists(), 0u);
    release_watch::watch(nullptr);

    git->RevokeInterfaceFromGlobal(context.cookie);
    git->Release();
    EXPECT_EQ(service.references, 1u);
    CoUninitialize();
    win32compat::set_drive_map({});
}

}  // namespace
