// The drive enumerator over scripted local disks and a remote service:
// probing order, hold-back of drives of size 0, finishing, the handler.
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open_calls.h>
#include <scripted_device.h>
#include <win32compat/drive_map.h>

#include "comp.h"
#include "disk_service.h"
#include "exports.h"
#include "messages_double.h"
#include "plugin_support.h"
#include "item_impl.h"
#include "win32/setupapi_wrap.h"

namespace {

using kalo_test::owned;
using kalo_test::recording_context;
namespace wt = win32compat::testing;

// Drives tell their index by what they answer: a readable drive i has
// (i + 1) * 4096 bytes, a drive of size 0 that opens has sector size
// 1024 + i. A drive without a device has size 0 and sector size 512. They
// list no disk interface, so naming opens nothing but the drive itself.
const wt::attach_options no_interface{.has_disk_interface = false};

void attach_readable(std::uint32_t index) {
    wt::attach_drive(index, std::make_shared<wt::scripted_device>(std::vector<BYTE>((index + 1) * 4096, BYTE(index))),
                     no_interface);
}
void attach_empty(std::uint32_t index) {
    wt::attach_drive(index, std::make_shared<wt::scripted_device>(std::vector<BYTE>{}, 1024 + index), no_interface);
}

// The drive paths opened since the last clear_open_calls.
std::vector<std::string> opened_drives() {
    std::vector<std::string> paths;
    for (const auto& call : win32compat::open_calls()) {
        if (call.path.starts_with("\\\\.\\PhysicalDrive")) paths.push_back(call.path);
    }
    return paths;
}

std::optional<std::uint32_t> index_of(kalo::rwb* drive) {
    if (drive->size() != 0) return static_cast<std::uint32_t>(drive->size() / 4096 - 1);
    if (drive->sector_size() >= 1024) return drive->sector_size() - 1024;
    return std::nullopt;
}

class enumerator_test : public ::testing::Test {
protected:
    void SetUp() override {
        wt::clear_drives();
        win32compat::clear_open_calls();
        comp::disk_names.reset();
    }
    void TearDown() override { wt::clear_drives(); }

    owned<kalo::enumerator<kalo::rwb>> devices() {
        owned<kalo::item> item(new comp::item_impl(&context));
        return owned<kalo::enumerator<kalo::rwb>>(item->devices());
    }

    recording_context context;
};

// One call of next: what it hands out (no value: null; a drive without a
// device: size 0, sector size 512) and how many indexes have been probed
// after it.
struct step {
    bool drive;
    std::optional<std::uint32_t> index;
    std::size_t probed;
};
constexpr step null_after(std::size_t probed) { return {false, std::nullopt, probed}; }
constexpr step drive_at(std::uint32_t index, std::size_t probed) { return {true, index, probed}; }
constexpr step missing_drive(std::size_t probed) { return {true, std::nullopt, probed}; }

struct enumeration_case {
    const char* what;
    std::vector<std::uint32_t> readable;
    std::vector<std::uint32_t> empty;
    std::vector<step> steps;
};

TEST_F(enumerator_test, hands_out_drives_in_index_order_holding_back_those_of_size_zero) {
    std::vector<step> at_255;
    at_255.push_back(missing_drive(256));
    for (std::uint32_t i = 1; i < 255; ++i) at_255.push_back(missing_drive(256));
    at_255.push_back(drive_at(255, 256));
    at_255.push_back(null_after(256));
    at_255.push_back(null_after(256));

    const enumeration_case cases[] = {
        {"no readable drive", {}, {0, 7, 255}, {null_after(256), null_after(256)}},
        {"drives 0 and 2",
         {0, 2},
         {},
         {drive_at(0, 1), missing_drive(3), drive_at(2, 3), null_after(256), null_after(256)}},
        {"only drive 5",
         {5},
         {1, 3},
         {missing_drive(6), drive_at(1, 6), missing_drive(6), drive_at(3, 6), missing_drive(6), drive_at(5, 6),
          null_after(256), null_after(256)}},
        {"drive 255 with empty drives before", {255}, {}, at_255},
        {"drives 0 to 3 then empty ones",
         {0, 1, 2, 3},
         {4, 5},
         {drive_at(0, 1), drive_at(1, 2), drive_at(2, 3), drive_at(3, 4), null_after(256)}},
    };
    for (const enumeration_case& c : cases) {
        SCOPED_TRACE(c.what);
        wt::clear_drives();
        win32compat::clear_open_calls();
        for (std::uint32_t i : c.readable) attach_readable(i);
        for (std::uint32_t i : c.empty) attach_empty(i);
        recording_context local;
        owned<kalo::item> item(new comp::item_impl(&local));
        owned<kalo::enumerator<kalo::rwb>> devices(item->devices());

        std::vector<owned<kalo::rwb>> handed_out;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE("call " + std::to_string(k));
            const step& expected = c.steps[k];
            owned<kalo::rwb> drive(devices->next());
            EXPECT_EQ(local.is_remote_calls, expected.probed);
            ASSERT_EQ(drive != nullptr, expected.drive);
            if (!drive) continue;
            EXPECT_EQ(index_of(drive.get()), expected.index);
            if (!expected.index) {
                EXPECT_EQ(drive->sector_size(), 512u);
            }
            handed_out.push_back(std::move(drive));
        }
        // Every index was opened once, in order; the drives not handed out
        // are destroyed, so only the handed-out ones hold handles.
        const auto opens = opened_drives();
        ASSERT_EQ(opens.size(), 256u);
        for (std::size_t i = 0; i < opens.size(); ++i) EXPECT_EQ(opens[i], "\\\\.\\PhysicalDrive" + std::to_string(i));
        std::size_t open_devices = 0;
        for (const auto& drive : handed_out) open_devices += index_of(drive.get()).has_value();
        EXPECT_EQ(win32compat::open_handle_count(), open_devices);
        EXPECT_TRUE(local.log.empty());
    }
}

TEST_F(enumerator_test, excluded_drive_below_a_readable_one_is_handed_out_closed) {
    wt::attach_drive(0, std::make_shared<wt::scripted_device>(std::vector<BYTE>(8192), 4096),
                     {.friendly_name = u"KAB Mounted 0"});
    attach_readable(1);
    auto enumerator = devices();
    owned<kalo::rwb> excluded(enumerator->next());
    owned<kalo::rwb> readable(enumerator->next());
    ASSERT_TRUE(excluded && readable);
    EXPECT_STREQ(excluded->name(), "KAB Mounted 0");
    EXPECT_EQ(excluded->size(), 0u);
    EXPECT_EQ(excluded->sector_size(), 512u);
    EXPECT_EQ(index_of(readable.get()), 1u);
    EXPECT_EQ(win32compat::open_handle_count(), 1u);
}

TEST_F(enumerator_test, destroy_ends_exactly_the_queued_drives) {
    attach_empty(0);
    attach_empty(1);
    attach_readable(2);
    attach_readable(3);
    auto enumerator = devices();
    owned<kalo::rwb> first(enumerator->next());  // drive 0; 1 and 2 are queued
    ASSERT_TRUE(first);
    EXPECT_EQ(index_of(first.get()), 0u);
    EXPECT_EQ(win32compat::open_handle_count(), 3u);

    enumerator.reset();
    EXPECT_EQ(win32compat::open_handle_count(), 1u);
    EXPECT_EQ(first->sector_size(), 1024u);  // still alive and unchanged
    EXPECT_EQ(context.is_remote_calls, 3u);
}

// Queued drives end oldest first on every way: the enumerator's destroy,
// the end of the walk, and the handler. The drives of size 0 here open, so
// each one's end shows as the close of its handle.
TEST_F(enumerator_test, queued_drives_are_destroyed_oldest_first) {
    struct row {
        const char* what;
        std::vector<std::uint32_t> readable;
        bool raise_at_3;
        bool destroy_after_first;
        std::vector<std::size_t> closes;  // during the first next, or the destroy after it
    } rows[] = {
        {"destroy with drives queued", {4}, false, true, {1, 2, 3, 4}},
        {"the walk ends", {}, false, false, {0, 1, 2, 3}},
        {"an exception while probing", {}, true, false, {0, 1, 2}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        wt::clear_drives();
        context = recording_context{};
        for (std::uint32_t i = 0; i < 4; ++i) attach_empty(i);
        for (std::uint32_t i : r.readable) attach_readable(i);
        if (r.raise_at_3) {
            context.remote_for = [](std::size_t call) -> bool {
                if (call == 3) throw std::runtime_error("mode unknown");
                return false;
            };
        }
        auto enumerator = devices();
        wt::clear_handle_closes();
        owned<kalo::rwb> first(enumerator->next());
        if (r.destroy_after_first) {
            ASSERT_TRUE(first);
            EXPECT_TRUE(wt::handle_closes().empty());
            enumerator.reset();
        } else {
            EXPECT_FALSE(first);
        }
        EXPECT_EQ(wt::handle_closes(), r.closes);
        EXPECT_EQ(win32compat::open_handle_count(), first ? 1u : 0u);
    }
}

TEST_F(enumerator_test, exception_while_probing_ends_the_enumeration_with_one_log_line) {
    // Any standard exception: a runtime error, an allocation failure, a
    // logic error; a long text is logged whole.
    struct {
        void (*raise)();
        std::string logged;
    } cases[] = {
        {[] { throw std::runtime_error("mode unknown"); }, "Exception in plugins/comp/item_impl(52): mode unknown\n"},
        {[] { throw std::bad_alloc(); }, "Exception in plugins/comp/item_impl(52): std::bad_alloc\n"},
        {[] { throw std::out_of_range("index 3"); }, "Exception in plugins/comp/item_impl(52): index 3\n"},
        {[] { throw std::runtime_error(std::string(3000, 'w') + "!"); },
         "Exception in plugins/comp/item_impl(52): " + std::string(3000, 'w') + "!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        wt::clear_drives();
        context = recording_context{};
        attach_readable(0);
        attach_empty(1);
        attach_empty(2);
        attach_readable(4);
        auto raise = c.raise;
        context.remote_for = [raise](std::size_t call) -> bool {
            if (call == 3) raise();
            return false;
        };
        recording_context outer;
        comp::context_scope scope(&outer);
        auto enumerator = devices();

        owned<kalo::rwb> first(enumerator->next());
        ASSERT_TRUE(first);
        EXPECT_EQ(win32compat::open_handle_count(), 1u);
        EXPECT_EQ(enumerator->next(), nullptr);  // 1 and 2 queued, then index 3 fails
        EXPECT_EQ(context.log, std::vector<std::string>{c.logged});
        EXPECT_TRUE(outer.log.empty());
        EXPECT_EQ(comp::context_scope::current(), &outer);
        EXPECT_EQ(win32compat::open_handle_count(), 1u);  // the queued drives are gone
        EXPECT_EQ(enumerator->next(), nullptr);
        EXPECT_EQ(context.is_remote_calls, 4u);
        EXPECT_EQ(context.log.size(), 1u);

        // The drive handed out before stays usable, and a new enumerator starts
        // again at index 0.
        std::uint8_t byte = 1;
        EXPECT_TRUE(first->read_bytes(100, &byte, 1));
        EXPECT_EQ(byte, 0);
        context.remote_for = nullptr;
        auto again = devices();
        owned<kalo::rwb> zero(again->next());
        ASSERT_TRUE(zero);
        EXPECT_EQ(index_of(zero.get()), 0u);
    }
}

// A translated fallback name that is no pattern for one index makes the
// drive's construction raise: the enumeration ends with one log line and
// the drive's handle closed.
TEST_F(enumerator_test, a_fallback_name_that_cannot_be_formatted_ends_the_enumeration) {
    kalo_test::install_messages({.open_result = 1, .texts = {{"Physical Drive %u", "Laufwerk %u von %u"}}});
    load();
    attach_readable(0);
    attach_readable(1);
    {
        auto enumerator = devices();
        EXPECT_EQ(enumerator->next(), nullptr);
        ASSERT_EQ(context.log.size(), 1u);
        EXPECT_TRUE(context.log[0].starts_with("Exception in plugins/comp/item_impl(52): ")) << context.log[0];
        EXPECT_NE(context.log[0].find("too_few_args"), std::string::npos) << context.log[0];
        EXPECT_EQ(win32compat::open_handle_count(), 0u);
        EXPECT_EQ(opened_drives(), std::vector<std::string>{"\\\\.\\PhysicalDrive0"});
        EXPECT_EQ(enumerator->next(), nullptr);
    }
    unload();
    std::locale::global(std::locale::classic());
}

TEST_F(enumerator_test, other_exceptions_leave_next_with_the_outer_context_restored) {
    context.remote_for = [](std::size_t) -> bool { throw 7; };
    recording_context outer;
    comp::context_scope scope(&outer);
    auto enumerator = devices();
    EXPECT_THROW(enumerator->next(), int);
    EXPECT_EQ(comp::context_scope::current(), &outer);
    EXPECT_TRUE(context.log.empty());
}

// Remote mode is asked for every index, and remote drives keep whatever
// name the service gives them, the mounting tool's included.
TEST_F(enumerator_test, remote_drives_are_never_excluded_and_mode_is_asked_per_index) {
    kalo_test::com_thread com;
    kalo_test::disk_service service;
    kalo_test::global_registration registered(&service, IID_IRemoteDisk);
    service.disks[0] = {u"KAB Mounted", std::vector<BYTE>(8192), 512};
    service.disks[2] = {u"KAB Mounted 2", std::vector<BYTE>(4096 * 3), 4096};
    attach_readable(1);
    attach_readable(2);
    context.cookie = registered.cookie();
    context.remote_for = [](std::size_t call) { return call != 1; };  // index 1 local
    auto enumerator = devices();

    owned<kalo::rwb> zero(enumerator->next());
    owned<kalo::rwb> one(enumerator->next());
    owned<kalo::rwb> two(enumerator->next());
    ASSERT_TRUE(zero && one && two);
    EXPECT_STREQ(zero->name(), "KAB Mounted");
    EXPECT_EQ(zero->size(), 8192u);
    EXPECT_EQ(one->size(), 2u * 4096);  // the local disk 1
    EXPECT_STREQ(two->name(), "KAB Mounted 2");
    EXPECT_EQ(two->size(), 3u * 4096);
    EXPECT_EQ(two->sector_size(), 4096u);
    EXPECT_EQ(context.is_remote_calls, 3u);
    EXPECT_EQ(enumerator->next(), nullptr);
    EXPECT_EQ(context.is_remote_calls, 256u);
    EXPECT_EQ(opened_drives(), std::vector<std::string>{"\\\\.\\PhysicalDrive1"});  // only index 1 was opened
}

}  // namespace
