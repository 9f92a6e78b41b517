// Allocation failures at chosen points of the plug-in's work: this program
// replaces the global operator new with one that can be told to fail the
// next allocation of a given size, armed from inside a scripted driver's
// reply so that the failure strikes right after that request.
#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scripted_device.h>
#include <setupapi_faults.h>
#include <win32compat/drive_map.h>

#include "comp.h"
#include "fault_support.h"
#include "item_impl.h"
#include "plugin_support.h"
#include "win32/setupapi_wrap.h"

namespace {

// The size whose next allocation fails; 0 when nothing is armed.
std::size_t failing_size = 0;
bool failed = false;

void fail_next_allocation_of(std::size_t size) {
    failing_size = size;
    failed = false;
}

void* allocate(std::size_t size) {
    if (failing_size != 0 && size == failing_size) {
        failing_size = 0;
        failed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace wt = win32compat::testing;
using faults::owned;
using kalo_test::recording_context;

// An ATA disk that names itself by its SMART model, so that naming ends
// with the SMART request.
std::shared_ptr<wt::scripted_device> smart_disk(std::size_t bytes) {
    auto disk = std::make_shared<wt::scripted_device>(faults::contents(0, bytes), 512);
    disk->reply(IOCTL_STORAGE_QUERY_PROPERTY, faults::bus_reply(BusTypeAta));
    disk->reply(SMART_GET_VERSION, faults::smart_version_reply());
    return disk;
}

class allocation_faults : public ::testing::Test {
protected:
    void SetUp() override {
        wt::clear_drives();
        comp::disk_names.reset();
    }
    void TearDown() override {
        failing_size = 0;
        wt::clear_drives();
        comp::disk_names.reset();
        EXPECT_EQ(win32compat::open_handle_count(), 0u);
    }
    recording_context context;
};

// The queue insertion of a drive just built fails: the drive is destroyed,
// so its handle is closed, and the enumeration ends with one log line.
TEST_F(allocation_faults, a_drive_whose_queue_insertion_fails_is_destroyed) {
    auto disk = smart_disk(64 * 1024);
    const auto id = faults::identify_data("SMART MODEL");
    disk->reply(SMART_RCV_DRIVE_DATA, [id](const wt::request&) {
        // The next allocation of one pointer is the queue's first slot.
        fail_next_allocation_of(sizeof(kalo::rwb*));
        return faults::smart_data_reply(id);
    });
    wt::attach_drive(0, disk, wt::attach_options{.has_disk_interface = false});

    owned<kalo::item> item(new comp::item_impl(&context));
    owned<kalo::enumerator<kalo::rwb>> enumerator(item->devices());
    EXPECT_EQ(enumerator->next(), nullptr);
    EXPECT_TRUE(failed);
    EXPECT_EQ(context.log, std::vector<std::string>{"Exception in plugins/comp/item_impl(52): std::bad_alloc\n"});
    EXPECT_EQ(win32compat::open_handle_count(), 0u);
}

// The names table cannot grow to hold a disk's number: the walk's handler
// logs it and the walk goes on to the next disk.
TEST_F(allocation_faults, a_names_table_that_cannot_grow_is_logged_and_the_walk_goes_on) {
    constexpr DWORD number = 200;
    for (std::size_t i = 0; i < 2; ++i) {
        auto disk = std::make_shared<wt::scripted_device>(faults::contents(i, 4096), 512);
        if (i == 0) {
            disk->reply(IOCTL_STORAGE_GET_DEVICE_NUMBER, [](const wt::request&) {
                fail_next_allocation_of((number + 1) * sizeof(std::string));
                STORAGE_DEVICE_NUMBER n{};
                n.DeviceType = FILE_DEVICE_DISK;
                n.DeviceNumber = number;
                faults::bytes out(sizeof n);
                std::memcpy(out.data(), &n, sizeof n);
                return wt::control_reply::data(out);
            });
        }
        wt::attach_drive(i, disk, wt::attach_options{.friendly_name = i == 0 ? u"Big Number" : u"Disk One"});
    }
    comp::resolve_setupapi_functions();
    comp::context_scope scope(&context);
    std::string name = "untouched";
    EXPECT_TRUE(comp::disk_names.lookup_friendly_name(1, name));
    EXPECT_EQ(name, "Disk One");
    EXPECT_TRUE(failed);
    EXPECT_EQ(context.log,
              std::vector<std::string>{"Exception in plugins/comp/win32/setupapi_wrap(96): std::bad_alloc\n"});
}

}  // namespace
