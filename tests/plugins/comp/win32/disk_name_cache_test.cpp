// The friendly-name cache over the layer's SetupAPI, with scripted drives.
#include "win32/setupapi_wrap.h"

#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <open_calls.h>
#include <scripted_device.h>
#include <setupapi_faults.h>
#include <win32compat/drive_map.h>

#include "comp.h"
#include "plugin_support.h"

namespace {

namespace wt = win32compat::testing;

using kalo_test::recording_context;

const std::string invalid_handle_line = "Exception in plugins/comp/win32/setupapi_wrap(96): invalid handle\n";

std::vector<BYTE> units(const std::u16string& text) {
    std::vector<BYTE> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

wt::control_reply device_number_reply(DWORD number) {
    STORAGE_DEVICE_NUMBER n{};
    n.DeviceType = FILE_DEVICE_DISK;
    n.DeviceNumber = number;
    n.PartitionNumber = 0;
    std::vector<BYTE> bytes(sizeof n);
    std::memcpy(bytes.data(), &n, sizeof n);
    return wt::control_reply::data(bytes);
}

class name_cache : public ::testing::Test {
protected:
    void SetUp() override {
        wt::clear_drives();
        wt::reset_setupapi_testing();
        comp::resolve_setupapi_functions();
        win32compat::clear_open_calls();
    }
    void TearDown() override {
        cache.reset();
        EXPECT_EQ(win32compat::open_handle_count(), 0u);
        wt::reset_setupapi_testing();
        comp::resolve_setupapi_functions();
        wt::clear_drives();
    }

    std::shared_ptr<wt::scripted_device> attach(std::size_t index, const std::u16string& name,
                                                wt::attach_options options = {}) {
        auto disk = std::make_shared<wt::scripted_device>(std::vector<BYTE>(4096), 512);
        options.friendly_name = name;
        wt::attach_drive(index, disk, options);
        return disk;
    }

    void attach_three() {
        attach(0, u"Disk Zero");
        attach(1, u"Disk One");
        attach(2, u"Disk Two");
    }

    // Looks up a number; "untouched" stays in the name on false.
    std::pair<bool, std::string> lookup(std::uint32_t number) {
        std::string name = "untouched";
        bool found = cache.lookup_friendly_name(number, name);
        if (!found) {
            EXPECT_EQ(name, "untouched");
        }
        return {found, name};
    }

    static std::size_t calls() { return wt::setupapi_call_counts().total(); }

    comp::disk_name_cache cache;
};

using found = std::pair<bool, std::string>;
const found not_found{false, "untouched"};

TEST_F(name_cache, one_walk_stores_every_disk_and_later_lookups_call_nothing) {
    attach_three();
    EXPECT_EQ(lookup(0), found(true, "Disk Zero"));

    auto counts = wt::setupapi_call_counts();
    EXPECT_EQ(counts.get_class_devs, 1u);
    EXPECT_EQ(counts.enum_device_interfaces, 4u);  // three interfaces and the end of the list
    EXPECT_EQ(counts.get_interface_detail, 6u);    // size query and detail call each
    EXPECT_EQ(counts.get_registry_property, 3u);
    EXPECT_EQ(counts.destroy_info_list, 0u);

    // Each interface was opened once, as the walk opens it.
    auto opens = win32compat::open_calls();
    ASSERT_EQ(opens.size(), 3u);
    for (std::size_t i = 0; i < opens.size(); ++i) {
        std::u16string path = win32compat::disk_interface_path(i);
        EXPECT_EQ(opens[i].path, std::string(path.begin(), path.end()));
        EXPECT_EQ(opens[i].access, 0xC0000000u);
        EXPECT_EQ(opens[i].share, 4u);
        EXPECT_EQ(opens[i].disposition, 3u);
        EXPECT_EQ(opens[i].flags, 0x80u);
    }

    wt::reset_setupapi_counts();
    win32compat::clear_open_calls();
    EXPECT_EQ(lookup(2), found(true, "Disk Two"));
    EXPECT_EQ(lookup(1), found(true, "Disk One"));
    EXPECT_EQ(lookup(0), found(true, "Disk Zero"));
    EXPECT_EQ(calls(), 0u);
    EXPECT_TRUE(win32compat::open_calls().empty());
}

// The walk lists present disks only: a disk removed since the last list
// (still registered) is not met, so nothing fails to open and nothing is
// logged.
TEST_F(name_cache, the_walk_meets_only_present_disks) {
    attach_three();
    recording_context context;
    comp::context_scope scope(&context);
    EXPECT_EQ(lookup(0), found(true, "Disk Zero"));
    cache.reset();
    auto removed = win32compat::drive_source(1);
    win32compat::set_drive(1, nullptr);
    win32compat::clear_open_calls();
    EXPECT_EQ(lookup(1), not_found);
    EXPECT_EQ(lookup(2), found(true, "Disk Two"));
    EXPECT_EQ(win32compat::open_calls().size(), 2u);  // disks 0 and 2
    EXPECT_TRUE(context.log.empty());
}

// The list is asked for the present disk interfaces (DIGCF_PRESENT |
// DIGCF_DEVICEINTERFACE, 0x12): a drive whose image file is missing, or
// that is not there, is never met, so a host that names a missing image
// sees no log line for it however often a name is looked up.
TEST_F(name_cache, asks_for_present_disks_so_a_missing_image_is_never_met) {
    attach(0, u"Disk Zero");
    win32compat::set_drive(1, win32compat::path_source("/nonexistent/kalo/missing.img"));
    wt::attach_options absent;
    absent.present = false;
    attach(2, u"Not There", absent);
    attach(3, u"Disk Three");
    recording_context context;
    comp::context_scope scope(&context);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(lookup(1), not_found);
        EXPECT_EQ(lookup(2), not_found);
    }
    EXPECT_EQ(lookup(3), found(true, "Disk Three"));
    EXPECT_EQ(wt::class_devs_flags(), std::vector<DWORD>{DIGCF_PRESENT | DIGCF_DEVICEINTERFACE});
    EXPECT_TRUE(context.log.empty());
    std::vector<std::string> opened;
    for (const auto& call : win32compat::open_calls()) opened.push_back(call.path);
    for (const std::size_t absent_drive : {1, 2}) {
        const std::u16string path = win32compat::disk_interface_path(absent_drive);
        EXPECT_EQ(std::count(opened.begin(), opened.end(), std::string(path.begin(), path.end())), 0) << absent_drive;
    }
}

TEST_F(name_cache, unknown_number_walks_fully_on_every_lookup) {
    attach(0, u"Disk Zero");
    attach(1, u"Disk One");
    for (int round = 0; round < 2; ++round) {
        wt::reset_setupapi_counts();
        EXPECT_EQ(lookup(7), not_found);
        auto counts = wt::setupapi_call_counts();
        EXPECT_EQ(counts.enum_device_interfaces, 3u) << "round " << round;
        EXPECT_EQ(counts.get_registry_property, 2u) << "round " << round;
        EXPECT_EQ(counts.get_class_devs, round == 0 ? 1u : 0u) << "the list is kept";
    }
    // The walks stored the names they reached.
    wt::reset_setupapi_counts();
    EXPECT_EQ(lookup(1), found(true, "Disk One"));
    EXPECT_EQ(calls(), 0u);
}

TEST_F(name_cache, later_interface_with_the_same_number_wins) {
    attach(0, u"First");
    attach(1, u"Second")->reply(IOCTL_STORAGE_GET_DEVICE_NUMBER, device_number_reply(0));
    attach(2, u"Third");
    EXPECT_EQ(lookup(0), found(true, "Second"));
    wt::reset_setupapi_counts();
    EXPECT_EQ(lookup(0), found(true, "Second"));
    EXPECT_EQ(lookup(2), found(true, "Third"));
    EXPECT_EQ(calls(), 0u);
    EXPECT_EQ(lookup(1), not_found);
}

TEST_F(name_cache, device_number_comes_from_the_device_not_the_interface_order) {
    attach(0, u"Disk Zero")->reply(IOCTL_STORAGE_GET_DEVICE_NUMBER, device_number_reply(9));
    EXPECT_EQ(lookup(9), found(true, "Disk Zero"));
    EXPECT_EQ(lookup(0), not_found);
}

TEST_F(name_cache, empty_name_is_found_but_walks_again_every_time) {
    attach(0, u"");
    attach(1, u"Disk One");
    for (int round = 0; round < 2; ++round) {
        wt::reset_setupapi_counts();
        EXPECT_EQ(lookup(0), found(true, "")) << "round " << round;
        EXPECT_EQ(wt::setupapi_call_counts().enum_device_interfaces, 3u) << "round " << round;
    }
    wt::reset_setupapi_counts();
    EXPECT_EQ(lookup(1), found(true, "Disk One"));
    EXPECT_EQ(calls(), 0u);
}

TEST_F(name_cache, reset_builds_a_new_list_at_the_next_lookup) {
    // Before any lookup, reset only empties the names.
    cache.reset();
    EXPECT_EQ(calls(), 0u);

    attach(0, u"Disk Zero");
    EXPECT_EQ(lookup(0), found(true, "Disk Zero"));
    attach(1, u"Late Disk");
    attach(0, u"Renamed");
    EXPECT_EQ(lookup(1), not_found) << "the list holds the disks present when it was built";
    EXPECT_EQ(lookup(0), found(true, "Disk Zero"));
    EXPECT_EQ(wt::open_device_info_lists(), 1u);

    cache.reset();
    EXPECT_EQ(wt::open_device_info_lists(), 0u);
    EXPECT_EQ(wt::setupapi_call_counts().destroy_info_list, 1u);
    EXPECT_EQ(lookup(1), found(true, "Late Disk"));
    EXPECT_EQ(lookup(0), found(true, "Renamed"));
    EXPECT_EQ(wt::setupapi_call_counts().get_class_devs, 2u);
}

TEST_F(name_cache, failed_open_makes_every_lookup_false_also_after_reset) {
    attach(0, u"Disk Zero");
    wt::fail_get_class_devs(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(lookup(0), not_found);
    EXPECT_EQ(wt::setupapi_call_counts().get_class_devs, 1u);

    // The layer would now succeed, but the cache never tries again.
    wt::reset_setupapi_testing();
    EXPECT_EQ(lookup(0), not_found);
    cache.reset();
    EXPECT_EQ(lookup(0), not_found);
    EXPECT_EQ(calls(), 0u);
}

struct open_failure_case {
    const char* label;
    DWORD open_error;
    bool null_handle;
};

void PrintTo(const open_failure_case& c, std::ostream* os) { *os << c.label; }

class interface_open_failure : public name_cache, public ::testing::WithParamInterface<open_failure_case> {};

TEST_P(interface_open_failure, logs_one_line_and_the_walk_goes_on) {
    wt::attach_options options;
    options.open_error = GetParam().open_error;
    options.null_handle = GetParam().null_handle;
    attach(0, u"Disk Zero", options);
    attach(1, u"Disk One");

    recording_context context;
    {
        comp::context_scope scope(&context);
        EXPECT_EQ(lookup(1), found(true, "Disk One"));
    }
    EXPECT_EQ(context.log, std::vector<std::string>{invalid_handle_line});

    // The line goes to the context current at that moment.
    recording_context outer, inner;
    comp::context_scope outer_scope(&outer);
    {
        comp::context_scope inner_scope(&inner);
        EXPECT_EQ(lookup(0), not_found);
    }
    EXPECT_TRUE(outer.log.empty());
    EXPECT_EQ(inner.log, std::vector<std::string>{invalid_handle_line});
}

const open_failure_case open_failure_cases[] = {
    {"open_fails", ERROR_ACCESS_DENIED, false},
    {"null_handle", ERROR_SUCCESS, true},
};

INSTANTIATE_TEST_SUITE_P(cases, interface_open_failure, ::testing::ValuesIn(open_failure_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// A failure in one step of drive 1's interface, among three drives.
struct step_failure_case {
    const char* label;
    std::function<void(wt::scripted_device&)> inject;
    bool walk_goes_on;  // otherwise the walk ends at drive 1
};

void PrintTo(const step_failure_case& c, std::ostream* os) { *os << c.label; }

class step_failure : public name_cache, public ::testing::WithParamInterface<step_failure_case> {};

TEST_P(step_failure, skips_the_interface_or_ends_the_walk_without_logging) {
    attach(0, u"Disk Zero");
    auto second = attach(1, u"Disk One");
    attach(2, u"Disk Two");
    GetParam().inject(*second);

    recording_context context;
    comp::context_scope scope(&context);
    EXPECT_EQ(lookup(2), GetParam().walk_goes_on ? found(true, "Disk Two") : not_found);
    EXPECT_EQ(lookup(1), not_found);
    EXPECT_TRUE(context.log.empty());
    // What the walk reached before drive 1 is stored.
    wt::reset_setupapi_counts();
    EXPECT_EQ(lookup(0), found(true, "Disk Zero"));
    EXPECT_EQ(calls(), 0u);
}

std::u16string repeated(char16_t unit, std::size_t n) { return std::u16string(n, unit); }

const step_failure_case step_failure_cases[] = {
    {"enumeration_fails", [](auto&) { wt::fail_enum_interfaces(1, ERROR_GEN_FAILURE); }, false},
    {"size_query_other_error", [](auto&) { wt::fail_detail_size_query(1, ERROR_INVALID_PARAMETER); }, true},
    {"size_query_more_data", [](auto&) { wt::fail_detail_size_query(1, ERROR_MORE_DATA); }, true},
    {"size_query_out_of_memory", [](auto&) { wt::fail_detail_size_query(1, ERROR_NOT_ENOUGH_MEMORY); }, true},
    {"size_query_no_more_items", [](auto&) { wt::fail_detail_size_query(1, ERROR_NO_MORE_ITEMS); }, true},
    {"size_query_user_buffer", [](auto&) { wt::fail_detail_size_query(1, ERROR_INVALID_USER_BUFFER); }, true},
    {"size_query_succeeds", [](auto&) { wt::fail_detail_size_query(1, ERROR_SUCCESS); }, true},
    {"detail_call_fails", [](auto&) { wt::fail_interface_detail(1, ERROR_INVALID_USER_BUFFER); }, false},
    {"device_number_fails",
     [](wt::scripted_device& d) {
         d.reply(IOCTL_STORAGE_GET_DEVICE_NUMBER, wt::control_reply::failure(ERROR_INVALID_FUNCTION));
     },
     true},
    {"property_fails", [](auto&) { wt::fail_registry_property(1, ERROR_INVALID_DATA); }, true},
    {"property_not_reg_sz", [](auto&) { wt::set_registry_property(1, REG_MULTI_SZ, units(u"Disk One" + std::u16string(2, u'\0'))); }, true},
    {"property_expand_sz", [](auto&) { wt::set_registry_property(1, REG_EXPAND_SZ, units(u"Disk One")); }, true},
    {"lone_surrogate", [](auto&) { wt::set_registry_property(1, REG_SZ, units(u"Disk \xdc01 One")); }, true},
    // 256 units and the 0 need 514 bytes: the property call fails.
    {"name_longer_than_buffer",
     [](auto&) { wt::set_registry_property(1, REG_SZ, units(repeated(u'a', 256) + u'\0')); }, true},
    // 512 bytes without a 0 unit: skipped, like a name too long for the buffer.
    {"name_fills_buffer_without_nul",
     [](auto&) { wt::set_registry_property(1, REG_SZ, units(repeated(u'a', 256))); }, true},
    // The high surrogate's partner would be the 0 unit at the buffer's end.
    {"high_surrogate_before_final_nul",
     [](auto&) { wt::set_registry_property(1, REG_SZ, units(repeated(u'a', 254) + u'\xd800' + u'\0')); }, true},
};

INSTANTIATE_TEST_SUITE_P(cases, step_failure, ::testing::ValuesIn(step_failure_cases),
                         [](const auto& info) { return std::string(info.param.label); });

struct long_name_case {
    const char* label;
    std::vector<BYTE> stored;  // the REG_SZ value as stored
    std::string expected;
};

void PrintTo(const long_name_case& c, std::ostream* os) { *os << c.label; }

class long_names : public name_cache, public ::testing::WithParamInterface<long_name_case> {};

TEST_P(long_names, longest_names_that_fit_are_stored_whole) {
    attach(0, u"placeholder");
    wt::set_registry_property(0, REG_SZ, GetParam().stored);
    EXPECT_EQ(lookup(0), found(true, GetParam().expected));
}

const long_name_case long_name_cases[] = {
    {"ascii_255_units", units(repeated(u'a', 255) + u'\0'), std::string(255, 'a')},
    // 255 three-byte characters are exactly the 765-byte conversion limit.
    {"three_byte_255_units", units(repeated(u'\u20ac', 255) + u'\0'),
     [] {
         std::string s;
         for (int i = 0; i < 255; ++i) s += "\xe2\x82\xac";
         return s;
     }()},
    {"surrogate_pairs", units(u"\xd83d\xde00 disk" + std::u16string(1, u'\0')), "\xf0\x9f\x98\x80 disk"},
    // A short value without its 0: the zero-filled buffer ends it.
    {"short_value_without_nul", units(u"Disk"), "Disk"},
};

INSTANTIATE_TEST_SUITE_P(cases, long_names, ::testing::ValuesIn(long_name_cases),
                         [](const auto& info) { return std::string(info.param.label); });

class hidden_export : public name_cache, public ::testing::WithParamInterface<const char*> {};

TEST_P(hidden_export, no_lookup_succeeds_without_both_functions) {
    attach(0, u"Disk Zero");
    wt::hide_setupapi_export(GetParam());
    comp::resolve_setupapi_functions();
    EXPECT_EQ(lookup(0), not_found);
    EXPECT_EQ(calls(), 0u) << "not even the list is built";

    wt::reset_setupapi_testing();
    comp::resolve_setupapi_functions();
    EXPECT_EQ(lookup(0), found(true, "Disk Zero"));
}

INSTANTIATE_TEST_SUITE_P(cases, hidden_export,
                         ::testing::Values("SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetailW"));

TEST_F(name_cache, destructor_closes_an_open_list) {
    attach(0, u"Disk Zero");
    {
        comp::disk_name_cache unused;
    }
    EXPECT_EQ(calls(), 0u);
    {
        comp::disk_name_cache local;
        std::string name;
        EXPECT_TRUE(local.lookup_friendly_name(0, name));
        EXPECT_EQ(wt::open_device_info_lists(), 1u);
    }
    EXPECT_EQ(wt::open_device_info_lists(), 0u);
    EXPECT_EQ(wt::setupapi_call_counts().destroy_info_list, 1u);
}

TEST_F(name_cache, process_wide_cache_is_ready_without_set_up) {
    attach(3, u"Disk Three");
    std::string name;
    EXPECT_TRUE(comp::disk_names.lookup_friendly_name(3, name));
    EXPECT_EQ(name, "Disk Three");
    comp::disk_names.reset();
    EXPECT_EQ(wt::open_device_info_lists(), 0u);
}

}  // namespace
