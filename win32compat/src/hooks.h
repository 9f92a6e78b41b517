// The points where the layer lets a test watch or steer it: SetupAPI's
// calls and failures, CreateFile's arguments. The runtime library defines
// them as no-ops (no_hooks.cpp); the testing variant of the library
// (testing/) defines them over state that the tests set and read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <setupapi.h>
#include <windows.h>

namespace win32compat::hooks {

enum class setupapi_call { get_class_devs, enum_device_interfaces, get_interface_detail, get_registry_property,
                           destroy_info_list };

// Every SetupAPI function reports its call first; SetupDiGetClassDevsW
// its flags too.
void setupapi_called(setupapi_call call);
void class_devs_flags(DWORD flags);

// The error an injected failure makes the call fail with, if any. For the
// size query of SetupDiGetDeviceInterfaceDetailW, ERROR_SUCCESS means the
// query succeeds instead.
std::optional<DWORD> class_devs_fault();
std::optional<DWORD> enum_interfaces_fault(DWORD member_index);
std::optional<DWORD> detail_size_query_fault(std::size_t drive);
std::optional<DWORD> interface_detail_fault(std::size_t drive);
std::optional<DWORD> registry_property_fault(std::size_t drive);

// A friendly-name property that replaces the device's own, as stored.
struct property_value {
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
};
std::optional<property_value> replaced_friendly_name(std::size_t drive);

// Whether GetProcAddress hides this export of setupapi.dll.
bool setupapi_export_hidden(const char* name);

// CreateFileA/CreateFileW report their arguments (the path in UTF-8).
void file_opened(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags);

}  // namespace win32compat::hooks

namespace win32compat {

// Device information lists created and not yet destroyed (setupapi.cpp).
std::size_t open_info_list_count();

}  // namespace win32compat
