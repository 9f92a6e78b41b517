// The SetupAPI hooks of the testing variant: counts, failures, replaced
// properties and hidden exports that the tests set through
// setupapi_faults.h and the layer's SetupAPI consults.
#include "setupapi_faults.h"

#include <map>
#include <mutex>
#include <string>

#include "hooks.h"

namespace win32compat {

namespace {

struct drive_fault {
    std::optional<std::size_t> drive;
    DWORD error = ERROR_SUCCESS;
};

struct setupapi_hooks {
    std::mutex lock;
    testing::setupapi_counts counts;
    std::vector<DWORD> class_devs_flags;
    std::optional<DWORD> class_devs_fault;
    std::map<DWORD, DWORD> enum_faults;
    std::vector<drive_fault> size_query_faults;
    std::vector<drive_fault> detail_faults;
    std::vector<drive_fault> property_faults;
    std::map<std::size_t, hooks::property_value> properties;
    std::vector<std::string> hidden_exports;
};

setupapi_hooks& state() {
    static setupapi_hooks* s = new setupapi_hooks;  // outlives every static destructor
    return *s;
}

// The first failure in force for the drive.
std::optional<DWORD> find_fault(const std::vector<drive_fault>& faults, std::size_t drive) {
    for (const drive_fault& f : faults)
        if (!f.drive || *f.drive == drive) return f.error;
    return std::nullopt;
}

}  // namespace

namespace hooks {

void class_devs_flags(DWORD flags) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.class_devs_flags.push_back(flags);
}

void setupapi_called(setupapi_call call) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    switch (call) {
    case setupapi_call::get_class_devs: ++s.counts.get_class_devs; break;
    case setupapi_call::enum_device_interfaces: ++s.counts.enum_device_interfaces; break;
    case setupapi_call::get_interface_detail: ++s.counts.get_interface_detail; break;
    case setupapi_call::get_registry_property: ++s.counts.get_registry_property; break;
    case setupapi_call::destroy_info_list: ++s.counts.destroy_info_list; break;
    }
}

std::optional<DWORD> class_devs_fault() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.class_devs_fault;
}

std::optional<DWORD> enum_interfaces_fault(DWORD member_index) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    auto it = s.enum_faults.find(member_index);
    if (it == s.enum_faults.end()) return std::nullopt;
    return it->second;
}

std::optional<DWORD> detail_size_query_fault(std::size_t drive) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return find_fault(s.size_query_faults, drive);
}

std::optional<DWORD> interface_detail_fault(std::size_t drive) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return find_fault(s.detail_faults, drive);
}

std::optional<DWORD> registry_property_fault(std::size_t drive) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return find_fault(s.property_faults, drive);
}

std::optional<property_value> replaced_friendly_name(std::size_t drive) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    auto it = s.properties.find(drive);
    if (it == s.properties.end()) return std::nullopt;
    return it->second;
}

bool setupapi_export_hidden(const char* name) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    for (const std::string& hidden : s.hidden_exports)
        if (hidden == name) return true;
    return false;
}

}  // namespace hooks

namespace testing {

setupapi_counts setupapi_call_counts() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.counts;
}

void reset_setupapi_counts() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.counts = {};
    s.class_devs_flags.clear();
}

std::vector<DWORD> class_devs_flags() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.class_devs_flags;
}

std::size_t open_device_info_lists() { return open_info_list_count(); }

void fail_get_class_devs(DWORD error) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.class_devs_fault = error;
}

void fail_enum_interfaces(DWORD member_index, DWORD error) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.enum_faults[member_index] = error;
}

void fail_detail_size_query(std::optional<std::size_t> drive, DWORD error) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.size_query_faults.push_back({drive, error});
}

void fail_interface_detail(std::optional<std::size_t> drive, DWORD error) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.detail_faults.push_back({drive, error});
}

void fail_registry_property(std::optional<std::size_t> drive, DWORD error) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.property_faults.push_back({drive, error});
}

void set_registry_property(std::size_t drive, DWORD type, std::vector<BYTE> data) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.properties[drive] = hooks::property_value{type, std::move(data)};
}

void hide_setupapi_export(const char* name) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.hidden_exports.emplace_back(name);
}

void reset_setupapi_testing() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.counts = {};
    s.class_devs_flags.clear();
    s.class_devs_fault.reset();
    s.enum_faults.clear();
    s.size_query_faults.clear();
    s.detail_faults.clear();
    s.property_faults.clear();
    s.properties.clear();
    s.hidden_exports.clear();
}

}  // namespace testing

}  // namespace win32compat
