// The runtime library's hooks: nothing watches, nothing fails on purpose.
#include "hooks.h"

namespace win32compat::hooks {

// Called with the SetupAPI list lock held, so a body here must not call a SetupDi function.
void setupapi_called(setupapi_call) {}
void class_devs_flags(DWORD) {}
std::optional<DWORD> class_devs_fault() { return std::nullopt; }
std::optional<DWORD> enum_interfaces_fault(DWORD) { return std::nullopt; }
// No value keeps the usual ERROR_INSUFFICIENT_BUFFER answer; a value of ERROR_SUCCESS would make
// the size query return TRUE.
std::optional<DWORD> detail_size_query_fault(std::size_t) { return std::nullopt; }
std::optional<DWORD> interface_detail_fault(std::size_t) { return std::nullopt; }
std::optional<DWORD> registry_property_fault(std::size_t) { return std::nullopt; }
std::optional<property_value> replaced_friendly_name(std::size_t) { return std::nullopt; }
// True would make GetProcAddress fail with ERROR_PROC_NOT_FOUND, even for a modelled export.
bool setupapi_export_hidden(const char*) { return false; }
void file_opened(const std::string&, DWORD, DWORD, DWORD, DWORD) {}

}  // namespace win32compat::hooks
