// Test hooks of the layer's SetupAPI: call counts, injected failures,
// replaced property values and hidden exports. Only the testing variant of
// the layer has them.
//
//   reset_setupapi_testing();                 // start from a clean slate
//   fail_registry_property(1, ERROR_INVALID_DATA);
//   ... exercise the plug-in ...
//   setupapi_call_counts().enum_device_interfaces;
//
// Failures stay in force until reset_setupapi_testing(). The per-interface
// ones name the drive-map index whose disk interface they hit, or every
// interface when no index is given.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <windows.h>

namespace win32compat::testing {

// Calls of the layer's SetupAPI functions since the last reset, by function.
struct setupapi_counts {
    std::size_t get_class_devs = 0;
    std::size_t enum_device_interfaces = 0;
    std::size_t get_interface_detail = 0;  // size queries and detail calls
    std::size_t get_registry_property = 0;
    std::size_t destroy_info_list = 0;

    std::size_t total() const {
        return get_class_devs + enum_device_interfaces + get_interface_detail + get_registry_property +
               destroy_info_list;
    }
};

WIN32COMPAT_API setupapi_counts setupapi_call_counts();
// The flags of every SetupDiGetClassDevsW call since the last reset, in
// order.
WIN32COMPAT_API std::vector<DWORD> class_devs_flags();
// Clears the counts and the flags.
WIN32COMPAT_API void reset_setupapi_counts();

// Device information lists created and not yet destroyed.
WIN32COMPAT_API std::size_t open_device_info_lists();

// SetupDiGetClassDevsW returns INVALID_HANDLE_VALUE with this last error.
WIN32COMPAT_API void fail_get_class_devs(DWORD error);

// SetupDiEnumDeviceInterfaces fails with this error for this member index.
WIN32COMPAT_API void fail_enum_interfaces(DWORD member_index, DWORD error);

// The size query of SetupDiGetDeviceInterfaceDetailW (no buffer, size 0)
// fails with this error instead of ERROR_INSUFFICIENT_BUFFER; with
// ERROR_SUCCESS it returns TRUE instead.
WIN32COMPAT_API void fail_detail_size_query(std::optional<std::size_t> drive, DWORD error);

// SetupDiGetDeviceInterfaceDetailW with a buffer fails with this error.
WIN32COMPAT_API void fail_interface_detail(std::optional<std::size_t> drive, DWORD error);

// SetupDiGetDeviceRegistryPropertyW fails with this error.
WIN32COMPAT_API void fail_registry_property(std::optional<std::size_t> drive, DWORD error);

// The friendly-name property of a drive's device holds this type and these
// bytes exactly as stored (no terminating 0 is added), instead of the
// device's friendly name as REG_SZ.
WIN32COMPAT_API void set_registry_property(std::size_t drive, DWORD type, std::vector<BYTE> data);

// GetProcAddress answers null with ERROR_PROC_NOT_FOUND for this export of
// setupapi.dll.
WIN32COMPAT_API void hide_setupapi_export(const char* name);

// Clears every failure, replaced property, hidden export and count.
WIN32COMPAT_API void reset_setupapi_testing();

}  // namespace win32compat::testing
