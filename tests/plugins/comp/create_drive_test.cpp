// The drive factory: the choice between remote and local drives, and the
// exclusion of the mounting tool's disks by name.
#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open_calls.h>
#include <scripted_device.h>
#include <win32compat/drive_map.h>

#include "create_drive.h"
#include "disk_service.h"
#include "plugin_support.h"
#include "win32/setupapi_wrap.h"

namespace {

using kalo_test::owned;
using kalo_test::recording_context;
namespace wt = win32compat::testing;

TEST(mounting_tool_name, matches_the_first_eleven_characters_exactly) {
    struct name_case {
        const char* name;
        bool excluded;
    };
    static const char cut_short[] = "KAB Mounte\0d";
    const name_case cases[] = {
        {"KAB Mounted", true},
        {"KAB Mounted 3", true},
        {"KAB Mountedd", true},
        {"KAB Mounted\tDisk", true},
        {"kab mounted", false},
        {"KAB MOUNTED", false},
        {"KAB mounted 1", false},
        {" KAB Mounted", false},
        {"KAB Mounte", false},
        {cut_short, false},
        {"KAB Mounter", false},
        {"", false},
        {nullptr, false},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(comp::is_mounting_tool_name(c.name), c.excluded);
    }
}

// A local drive takes the disk's friendly name here (the scripted disk
// answers no identification request), and one of the mounting tool is
// closed: its handle goes, it keeps its name and answers size 0 and sector
// size 512.
TEST(create_drive, closes_local_drives_of_the_mounting_tool) {
    struct drive_case {
        std::u16string friendly;
        const char* name;
        bool excluded;
    };
    const drive_case cases[] = {
        {u"KAB Mounted", "KAB Mounted", true},
        {u"KAB Mounted 2", "KAB Mounted 2", true},
        {u"KAB MOUNTED", "KAB MOUNTED", false},
        {u" KAB Mounted", " KAB Mounted", false},
        {u"KAB Mounte", "KAB Mounte", false},
        {u"Samsung SSD", "Samsung SSD", false},
    };
    for (const drive_case& c : cases) {
        SCOPED_TRACE(c.name);
        wt::clear_drives();
        comp::disk_names.reset();
        wt::attach_drive(3, std::make_shared<wt::scripted_device>(std::vector<BYTE>(4 * 4096), 4096),
                         {.friendly_name = c.friendly});
        recording_context context;
        owned<kalo::rwb> drive(comp::create_drive(3, &context));
        ASSERT_TRUE(drive);
        EXPECT_EQ(context.is_remote_calls, 1u);
        EXPECT_STREQ(drive->name(), c.name);
        EXPECT_EQ(drive->size(), c.excluded ? 0u : 4u * 4096);
        EXPECT_EQ(drive->sector_size(), c.excluded ? 512u : 4096u);
        EXPECT_EQ(win32compat::open_handle_count(), c.excluded ? 0u : 1u);
        std::uint8_t byte;
        EXPECT_EQ(drive->read_bytes(0, &byte, 1), !c.excluded);
    }
    wt::clear_drives();
    comp::disk_names.reset();
}

// A disk of the mounting tool that already answers size 0 (it opens, but its
// geometry gives no bytes) is still closed: its handle goes and its sector
// size becomes 512.
TEST(create_drive, closes_a_mounting_tool_drive_of_size_zero_too) {
    wt::clear_drives();
    comp::disk_names.reset();
    auto disk = std::make_shared<wt::scripted_device>(std::vector<BYTE>(4 * 4096), 4096);
    std::vector<BYTE> geometry(24, 0);  // Cylinders 0, BytesPerSector 4096
    geometry[21] = 0x10;
    disk->reply(IOCTL_DISK_GET_PARTITION_INFO, wt::control_reply::failure(ERROR_INVALID_FUNCTION));
    disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, wt::control_reply::data(geometry));
    wt::attach_drive(2, disk, {.friendly_name = u"KAB Mounted 2"});
    wt::clear_handle_closes();
    recording_context context;
    owned<kalo::rwb> drive(comp::create_drive(2, &context));
    ASSERT_TRUE(drive);
    EXPECT_STREQ(drive->name(), "KAB Mounted 2");
    EXPECT_EQ(drive->size(), 0u);
    EXPECT_EQ(drive->sector_size(), 512u);
    EXPECT_EQ(win32compat::open_handle_count(), 0u);
    EXPECT_EQ(wt::handle_closes().size(), 2u) << "the name lookup's handle and the drive's own";
    disk->clear_requests();
    std::uint8_t byte;
    EXPECT_FALSE(drive->read_bytes(0, &byte, 1));
    EXPECT_TRUE(disk->requests().empty());
    drive.reset();
    EXPECT_EQ(wt::handle_closes().size(), 2u);
    wt::clear_drives();
    comp::disk_names.reset();
}

TEST(create_drive, remote_drive_keeps_the_mounting_tools_name) {
    wt::clear_drives();
    kalo_test::com_thread com;
    kalo_test::disk_service service;
    kalo_test::global_registration registered(&service, IID_IRemoteDisk);
    service.disks[7] = {u"KAB Mounted", std::vector<BYTE>(3 * 4096), 4096};
    recording_context context;
    context.cookie = registered.cookie();
    context.remote_for = [](std::size_t) { return true; };
    win32compat::clear_open_calls();

    owned<kalo::rwb> drive(comp::create_drive(7, &context));
    ASSERT_TRUE(drive);
    EXPECT_STREQ(drive->name(), "KAB Mounted");
    EXPECT_EQ(drive->size(), 3u * 4096);
    EXPECT_EQ(drive->sector_size(), 4096u);
    EXPECT_EQ(context.cookie_calls, 1u);
    EXPECT_TRUE(win32compat::open_calls().empty());  // nothing local is opened
}

}  // namespace
