// The Hard Disks item's answers, its shared icon and refresh.
#include <string>

#include <gtest/gtest.h>
#include <scripted_device.h>
#include <setupapi_faults.h>

#include "plugin_support.h"
#include "item_impl.h"
#include "win32/setupapi_wrap.h"

namespace {

using kalo_test::owned;
using kalo_test::recording_context;
namespace wt = win32compat::testing;

owned<kalo::item> make_item(plugin_context* context) { return owned<kalo::item>(new comp::item_impl(context)); }

TEST(item, open_positions_answer_their_constants) {
    recording_context context;
    owned<kalo::item> item = make_item(&context);
    EXPECT_EQ(item->reserved2(), nullptr);
    EXPECT_EQ(item->reserved5(), nullptr);
    EXPECT_TRUE(item->reserved6());
    EXPECT_EQ(item->reserved7(), -1);
    EXPECT_EQ(item->reserved8(), nullptr);
    EXPECT_EQ(item->reserved9(), nullptr);
    EXPECT_EQ(item->reserved10(), 2u);
    EXPECT_EQ(item->reserved11(), nullptr);
    EXPECT_EQ(item->reserved13(), nullptr);
    EXPECT_STREQ(item->name(), "Hard Disks");
    EXPECT_EQ(item->name(), item->name());
    EXPECT_EQ(context.is_remote_calls + context.cookie_calls + context.log.size(), 0u);
}

TEST(item, every_item_shares_one_icon_that_ignores_destroy) {
    recording_context context;
    owned<kalo::item> first = make_item(&context);
    owned<kalo::item> second = make_item(&context);
    kalo::icon* icon = first->icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(second->icon(), icon);
    icon->destroy();
    icon->destroy();
    first.reset();
    EXPECT_EQ(second->icon(), icon);
    EXPECT_STREQ(icon->name(), "comp.png");
    EXPECT_EQ(icon->reserved2(), nullptr);
    EXPECT_EQ(icon->reserved3(), nullptr);
}

TEST(item, enumerator_outlives_its_item) {
    wt::clear_drives();
    wt::attach_drive(0, std::make_shared<wt::scripted_device>(std::vector<BYTE>(4096, 0x5A)));
    recording_context context;
    owned<kalo::item> item = make_item(&context);
    owned<kalo::enumerator<kalo::rwb>> devices(item->devices());
    item.reset();
    owned<kalo::rwb> drive(devices->next());
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->size(), 4096u);
    devices.reset();
    std::uint8_t byte = 0;
    EXPECT_TRUE(drive->read_bytes(4095, &byte, 1));
    EXPECT_EQ(byte, 0x5A);
    wt::clear_drives();
}

// Every item's refresh empties the one cache of friendly names: the next
// lookup builds a new device list and walks the interfaces again.
TEST(item, refresh_on_any_item_empties_the_shared_name_cache) {
    wt::clear_drives();
    wt::reset_setupapi_testing();
    comp::disk_names.reset();
    wt::attach_drive(0, std::make_shared<wt::scripted_device>(std::vector<BYTE>(4096)), {.friendly_name = u"Disk A"});
    wt::attach_drive(1, std::make_shared<wt::scripted_device>(std::vector<BYTE>(4096)), {.friendly_name = u"Disk B"});
    recording_context context;
    owned<kalo::item> first = make_item(&context);
    owned<kalo::item> second = make_item(&context);

    for (kalo::item* item : {first.get(), second.get(), first.get()}) {
        std::string name;
        ASSERT_TRUE(comp::disk_names.lookup_friendly_name(0, name));
        EXPECT_EQ(name, "Disk A");
        wt::reset_setupapi_counts();
        ASSERT_TRUE(comp::disk_names.lookup_friendly_name(1, name));
        EXPECT_EQ(name, "Disk B");
        EXPECT_EQ(wt::setupapi_call_counts().total(), 0u);  // served from the cache
        ASSERT_EQ(wt::open_device_info_lists(), 1u);

        item->refresh();
        EXPECT_EQ(wt::open_device_info_lists(), 0u);
        wt::reset_setupapi_counts();
        ASSERT_TRUE(comp::disk_names.lookup_friendly_name(1, name));
        EXPECT_EQ(name, "Disk B");
        EXPECT_EQ(wt::setupapi_call_counts().get_class_devs, 1u);
        EXPECT_GT(wt::setupapi_call_counts().enum_device_interfaces, 0u);
        comp::disk_names.reset();
    }
    wt::clear_drives();
}

}  // namespace
