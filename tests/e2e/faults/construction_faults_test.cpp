// Every request of a local drive's construction failing once in turn.
//
// Three disks are enumerated through the Hard Disks item: witnesses at
// indexes 0 and 2, named by SMART and never asking for a friendly name, and
// the disk under test at index 1 in one of several personalities (which bus
// it reports, which probes it answers). A run without faults records every
// request that disk 1's construction makes: the open, partition information,
// geometry, the bus query, each probe request, and each SetupAPI step of the
// friendly-name walk (the list, the interfaces, their details, the opening
// of the interface, its device number, its friendly name). Then each of
// those fails once in its own run, and the enumeration must still hand out
// all three disks in order, with disk 1 named as the naming rules say for
// what was left, the witnesses unchanged, and no handle or device list left
// open afterwards.
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scripted_device.h>
#include <setupapi_faults.h>
#include <win32compat/drive_map.h>

#include "fault_support.h"
#include "item_impl.h"
#include "win32/setupapi_wrap.h"

namespace {

namespace wt = win32compat::testing;
using faults::bytes;
using faults::control_reply;
using faults::owned;
using faults::request;
using wt::scripted_device;

// The steps, named after the request that fails.
const std::string open_device = "open_device";
const std::string partition_info = "partition_info";
const std::string geometry = "geometry";
const std::string bus_query = "bus_query";
const std::string smart_version = "smart_version";
const std::string smart_data = "smart_data";
const std::string sat_identify = "sat_identify";
const std::string ata_information = "ata_information";
const std::string inquiry = "inquiry";
const std::string class_devs = "class_devs";
const std::string enum_interfaces = "enum_interfaces";
const std::string detail_size_query = "detail_size_query";
const std::string interface_detail = "interface_detail";
const std::string open_interface = "open_interface";
const std::string device_number = "device_number";
const std::string registry_property = "registry_property";

const std::vector<std::string> setupapi_steps = {class_devs,      enum_interfaces, detail_size_query, interface_detail,
                                                 open_interface, device_number,   registry_property};

constexpr std::size_t disk_bytes = 64 * 1024;
constexpr std::uint64_t geometry_bytes = 2 * 4 * 8 * 512;  // the geometry's product, below disk_bytes
constexpr DWORD injected = ERROR_IO_DEVICE;

enum capability : unsigned { smart = 1, sat = 2, page = 4, scsi = 8 };

struct personality {
    const char* label;
    DWORD bus;
    unsigned answers;  // capabilities
    std::string name;  // without faults
    // The name when a step fails; steps not listed keep `name`, except
    // those handled alike for every personality (open, partition
    // information, geometry).
    std::map<std::string, std::string> after;
};

std::map<std::string, std::string> without_friendly_name(const std::string& name) {
    std::map<std::string, std::string> m;
    for (const auto& step : setupapi_steps) m[step] = name;
    return m;
}

std::map<std::string, std::string> merged(std::map<std::string, std::string> a,
                                          const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

const std::vector<personality>& personalities() {
    static const std::vector<personality> all = {
        // ATA bus: SMART decides; without it, INQUIRY and the friendly name.
        {"ata_smart", BusTypeAta, smart | scsi, "SMART MODEL",
         {{smart_version, "Friendly Disk 1 (VEND Product X)"}, {smart_data, "Friendly Disk 1 (VEND Product X)"}}},
        // USB bridge with SAT: ATA PASS-THROUGH decides, then the page.
        {"sat_bridge", BusTypeUsb, sat | page | scsi, "Friendly Disk 1 (SAT MODEL)",
         merged({{sat_identify, "Friendly Disk 1 (PAGE MODEL)"}}, without_friendly_name("SAT MODEL"))},
        // USB bridge answering the ATA Information page only.
        {"page_bridge", BusTypeUsb, page | scsi, "Friendly Disk 1 (PAGE MODEL)",
         merged({{ata_information, "Friendly Disk 1 (VEND Product X)"}}, without_friendly_name("PAGE MODEL"))},
        // Plain SCSI: INQUIRY decides; without it, the friendly name alone.
        {"scsi_only", BusTypeScsi, scsi, "Friendly Disk 1 (VEND Product X)",
         merged({{inquiry, "Friendly Disk 1"}}, without_friendly_name("VEND Product X"))},
        // SD bus: no probe at all; without the bus answer, SMART is asked.
        {"sd_card", BusTypeSd, smart | sat | page | scsi, "Friendly Disk 1",
         merged({{bus_query, "SMART MODEL"}}, without_friendly_name("Physical Drive 1"))},
    };
    return all;
}

void PrintTo(const personality& p, std::ostream* os) { *os << p.label; }

std::string label(const request& r) {
    switch (r.code) {
    case IOCTL_DISK_GET_PARTITION_INFO: return partition_info;
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: return geometry;
    case IOCTL_STORAGE_QUERY_PROPERTY: return bus_query;
    case SMART_GET_VERSION: return smart_version;
    case SMART_RCV_DRIVE_DATA: return smart_data;
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: return device_number;
    case IOCTL_SCSI_PASS_THROUGH:
        if (r.input.size() >= 38 && r.input[36] == 0xA1) return sat_identify;
        if (r.input.size() >= 38 && r.input[36] == 0x12) return (r.input[37] & 1) ? ata_information : inquiry;
        return "pass_through?";
    default: {
        std::ostringstream s;
        s << "control 0x" << std::hex << r.code;
        return s.str();
    }
    }
}

// Disk 1's entry in the drive map: its opens are counted, and one of them
// can be made to fail.
class counted_source final : public win32compat::device_source {
public:
    counted_source(std::shared_ptr<scripted_device> disk, std::u16string friendly)
        : disk_(std::move(disk)), friendly_(std::move(friendly)) {}

    std::shared_ptr<win32compat::device> open(DWORD& error) override {
        if (++opens == failing_open) {
            error = injected;
            return nullptr;
        }
        error = ERROR_SUCCESS;
        return disk_;
    }
    std::u16string friendly_name() const override { return friendly_; }
    std::string description() const override { return "disk under test"; }

    int opens = 0;
    int failing_open = 0;

private:
    std::shared_ptr<scripted_device> disk_;
    std::u16string friendly_;
};

// A disk that answers as the personality says. A pass-through request of
// the failing step fails once.
std::shared_ptr<scripted_device> make_disk(const personality& p, const std::string& smart_model,
                                           std::shared_ptr<std::string> failing_pass_through) {
    auto disk = std::make_shared<scripted_device>(faults::contents(0, disk_bytes), 512);
    disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, faults::geometry_reply(2, 4, 8, 512));
    disk->reply(IOCTL_STORAGE_QUERY_PROPERTY, faults::bus_reply(p.bus));
    if (p.answers & smart) {
        disk->reply(SMART_GET_VERSION, faults::smart_version_reply());
        disk->reply(SMART_RCV_DRIVE_DATA, faults::smart_data_reply(faults::identify_data(smart_model)));
    } else {
        disk->reply(SMART_GET_VERSION, control_reply::failure(ERROR_INVALID_FUNCTION));
        disk->reply(SMART_RCV_DRIVE_DATA, control_reply::failure(ERROR_INVALID_FUNCTION));
    }
    const unsigned answers = p.answers;
    disk->reply(IOCTL_SCSI_PASS_THROUGH, [answers, failing_pass_through](const request& r) {
        const std::string step = label(r);
        if (failing_pass_through && *failing_pass_through == step) {
            failing_pass_through->clear();
            return control_reply::failure(injected);
        }
        const std::size_t n = r.out_capacity > 92 ? r.out_capacity - 92 : 0;
        bytes data(n, 0);
        bool answered = false;
        if (step == sat_identify && (answers & sat)) {
            const auto id = faults::identify_data("SAT MODEL");
            data.assign(id.begin(), id.end());
            answered = true;
        } else if (step == ata_information && (answers & page)) {
            data = faults::inquiry_data("linux", "libata", 572);
            data[1] = 0x89;
            const auto id = faults::identify_data("PAGE MODEL");
            std::copy(id.begin(), id.end(), data.begin() + 60);
            answered = true;
        } else if (step == inquiry && (answers & scsi)) {
            data = faults::inquiry_data("VEND", "Product X", 96);
            answered = true;
        }
        // A device without the command ends it with CHECK CONDITION.
        return faults::pass_through_reply(r, answered ? 0 : 2, data);
    });
    return disk;
}

const personality witness{"witness", BusTypeAta, smart, "", {}};

struct run_result {
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> steps;  // of disk 1's construction, in order, each once
    std::vector<std::string> log;
    bool fault_hit = false;
    std::string resources;  // what stayed open; empty when nothing did
};

// Fails the step once (or nothing for an empty step) and enumerates.
run_result run(const personality& p, const std::string& step) {
    wt::clear_drives();
    wt::reset_setupapi_testing();
    comp::disk_names.reset();
    const std::size_t handles_before = win32compat::open_handle_count();

    auto failing_pass_through = std::make_shared<std::string>();
    auto w0 = make_disk(witness, "WITNESS 0", nullptr);
    auto d1 = make_disk(p, "SMART MODEL", failing_pass_through);
    auto w2 = make_disk(witness, "WITNESS 2", nullptr);
    wt::attach_drive(0, w0, {u"Witness 0"});
    auto source = std::make_shared<counted_source>(d1, u"Friendly Disk 1");
    win32compat::set_drive(1, source);
    wt::attach_drive(2, w2, {u"Witness 2"});

    const std::map<std::string, DWORD> control_codes = {
        {partition_info, IOCTL_DISK_GET_PARTITION_INFO}, {geometry, IOCTL_DISK_GET_DRIVE_GEOMETRY},
        {bus_query, IOCTL_STORAGE_QUERY_PROPERTY},       {smart_version, SMART_GET_VERSION},
        {smart_data, SMART_RCV_DRIVE_DATA},              {device_number, IOCTL_STORAGE_GET_DEVICE_NUMBER}};
    if (auto c = control_codes.find(step); c != control_codes.end()) {
        d1->reply_once(c->second, control_reply::failure(injected));
    } else if (step == sat_identify || step == ata_information || step == inquiry) {
        *failing_pass_through = step;
    } else if (step == open_device) {
        source->failing_open = 1;
    } else if (step == open_interface) {
        source->failing_open = 2;
    } else if (step == class_devs) {
        wt::fail_get_class_devs(injected);
    } else if (step == enum_interfaces) {
        wt::fail_enum_interfaces(1, injected);
    } else if (step == detail_size_query) {
        wt::fail_detail_size_query(1, injected);
    } else if (step == interface_detail) {
        wt::fail_interface_detail(1, injected);
    } else if (step == registry_property) {
        wt::fail_registry_property(1, injected);
    }
    wt::reset_setupapi_counts();

    run_result result;
    kalo_test::recording_context context;
    {
        owned<kalo::item> item(new comp::item_impl(&context));
        owned<kalo::enumerator<kalo::rwb>> drives(item->devices());
        std::vector<owned<kalo::rwb>> handed_out;
        while (kalo::rwb* drive = drives->next()) handed_out.emplace_back(drive);
        std::size_t open_drives = 0;
        for (const auto& d : handed_out) {
            result.names.emplace_back(d->name());
            result.sizes.push_back(d->size());
            if (d->size()) ++open_drives;
        }
        if (win32compat::open_handle_count() != handles_before + open_drives)
            result.resources += "handles besides the open drives' during the enumeration; ";
        handed_out.clear();
        drives.reset();
        item->refresh();
    }
    if (win32compat::open_handle_count() != handles_before) result.resources += "handles left open; ";
    if (wt::open_device_info_lists() != 0) result.resources += "device information lists left open; ";

    // What disk 1's construction asked for, in order.
    std::set<std::string> seen;
    auto add = [&](const std::string& s) {
        if (seen.insert(s).second) result.steps.push_back(s);
    };
    add(open_device);
    for (const auto& r : d1->control_requests()) add(label(r));
    const auto counts = wt::setupapi_call_counts();
    if (counts.get_class_devs) add(class_devs);
    if (counts.enum_device_interfaces) add(enum_interfaces);
    if (counts.get_interface_detail) {
        add(detail_size_query);
        add(interface_detail);
    }
    if (source->opens >= 2) add(open_interface);
    if (counts.get_registry_property) add(registry_property);

    if (step.empty()) {
        result.fault_hit = false;
    } else if (step == sat_identify || step == ata_information || step == inquiry) {
        result.fault_hit = failing_pass_through->empty();
    } else {
        result.fault_hit = seen.count(step) > 0;
    }
    result.log = context.log;
    wt::reset_setupapi_testing();
    wt::clear_drives();
    return result;
}

// The name disk 1 must have when the step failed.
std::string expected_name(const personality& p, const std::string& step) {
    if (step.empty() || step == partition_info) return p.name;
    if (step == open_device || step == geometry) return "";
    auto it = p.after.find(step);
    return it != p.after.end() ? it->second : p.name;
}

// Everything a faulted run must show, as text: empty when all holds.
std::string mismatches(const personality& p, const std::string& step, const run_result& r) {
    std::ostringstream out;
    if (r.names.size() != 3) {
        out << "the enumeration handed out " << r.names.size() << " drives, not 3; ";
        return out.str();
    }
    if (r.names[0] != "WITNESS 0" || r.names[2] != "WITNESS 2")
        out << "witnesses named '" << r.names[0] << "' and '" << r.names[2] << "'; ";
    if (r.names[1] != expected_name(p, step))
        out << "disk 1 named '" << r.names[1] << "', expected '" << expected_name(p, step) << "'; ";
    const std::uint64_t size = step == open_device || step == geometry ? 0
                               : step == partition_info                ? geometry_bytes
                                                                       : disk_bytes;
    if (r.sizes[1] != size) out << "disk 1 size " << r.sizes[1] << ", expected " << size << "; ";
    if (r.sizes[0] != disk_bytes || r.sizes[2] != disk_bytes) out << "a witness lost its size; ";
    if (!step.empty() && !r.fault_hit) out << "the fault was never reached; ";
    const std::vector<std::string> log =
        step == open_interface
            ? std::vector<std::string>{"Exception in plugins/comp/win32/setupapi_wrap(96): invalid handle\n"}
            : std::vector<std::string>{};
    if (r.log != log) out << r.log.size() << " log lines; ";
    out << r.resources;
    return out.str();
}

class construction_faults : public ::testing::TestWithParam<personality> {};

TEST_P(construction_faults, each_request_failing_once_leaves_the_enumeration_and_names_as_the_rules_say) {
    const personality& p = GetParam();
    const run_result baseline = run(p, "");
    ASSERT_EQ(mismatches(p, "", baseline), "");

    // Every request that a probe or the naming made in the baseline is
    // covered by the personality's expectations or by the shared rules.
    for (const auto& step : baseline.steps) {
        static const std::set<std::string> known = {
            open_device,   partition_info,  geometry,         bus_query,          smart_version,   smart_data,
            sat_identify,  ata_information, inquiry,          class_devs,         enum_interfaces, detail_size_query,
            interface_detail, open_interface, device_number, registry_property};
        ASSERT_TRUE(known.count(step)) << "request without an expectation: " << step;
    }

    for (const auto& step : baseline.steps) {
        SCOPED_TRACE(step);
        if (step == class_devs) {
            // A list that cannot be built stays failed for the process's
            // life, so this run happens in a child of its own.
            EXPECT_EXIT(
                {
                    const std::string why = mismatches(p, step, run(p, step));
                    std::fputs(why.c_str(), stderr);
                    std::_Exit(why.empty() ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            continue;
        }
        EXPECT_EQ(mismatches(p, step, run(p, step)), "");
    }
    std::printf("[ faults ] %s: %zu construction steps, each failed once\n", p.label, baseline.steps.size());
}

INSTANTIATE_TEST_SUITE_P(personalities, construction_faults, ::testing::ValuesIn(personalities()),
                         [](const ::testing::TestParamInfo<personality>& info) { return info.param.label; });

// The steps every personality's baseline makes, so that no request of the
// construction escapes the runs above.
TEST(construction_fault_coverage, the_personalities_together_reach_every_request) {
    std::set<std::string> reached;
    for (const auto& p : personalities())
        for (const auto& s : run(p, "").steps) reached.insert(s);
    const std::set<std::string> all = {open_device,   partition_info,  geometry,          bus_query,
                                       smart_version, smart_data,      sat_identify,      ata_information,
                                       inquiry,       class_devs,      enum_interfaces,   detail_size_query,
                                       interface_detail, open_interface, device_number,   registry_property};
    EXPECT_EQ(reached, all);
}

}  // namespace
