// SetupAPI's device enumeration for disk interfaces, as setupapi.dll
// documents it, over the drive map: every entry whose source lists a disk
// interface is one present disk device with one interface, whose device path
// CreateFileW opens as that drive and whose friendly-name property is the
// source's friendly name.
//
// What is modelled of SetupDiGetClassDevsW:
// - DIGCF_DEVICEINTERFACE with GUID_DEVINTERFACE_DISK, or with
//   DIGCF_ALLCLASSES: with DIGCF_PRESENT, the disk interfaces of the drive
//   map's present disks at that moment (an entry whose image file or device
//   node is missing is none). Without it, every entry of the map, and also
//   the disks that are registered but not in the map: as Windows keeps the
//   registration of a disk that was
//   removed, a disk that a list once held and that has left the drive map
//   stays registered for as long as its device object lives; its device
//   path no longer opens. DIGCF_PROFILE is ignored. DIGCF_DEFAULT gives an empty list: no disk
//   interface is the default one.
// - Any other interface class or device setup class: an empty list.
// - A null class without DIGCF_ALLCLASSES: ERROR_INVALID_PARAMETER.
// - Flags outside DIGCF_*: ERROR_INVALID_FLAGS.
// - An Enumerator: ERROR_INVALID_DATA (no enumerator or device instance is
//   known by name here).
// The only device registry property is SPDRP_FRIENDLYNAME; others fail with
// ERROR_INVALID_DATA, as a property that a device does not have does.
#include <setupapi.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <win32compat/drive_map.h>

#include "hooks.h"
#include "setupapi_exports.h"

namespace win32compat {

namespace {

// The setup class of disk drives (devguid.h's GUID_DEVCLASS_DISKDRIVE).
constexpr GUID disk_drive_class = {0x4D36E967u, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

constexpr DWORD known_flags = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;

// One disk device of a list with its one interface. The id goes into the
// Reserved field of the interface and device data handed out, so data that
// came from another list (or from nowhere) is refused.
struct interface_entry {
    std::size_t drive = 0;
    std::shared_ptr<device_source> source;
    ULONG_PTR id = 0;
    bool present = true;
};

struct info_list {
    std::vector<interface_entry> interfaces;
};

struct setupapi_state {
    std::mutex lock;
    std::map<std::uintptr_t, info_list> lists;
    // Every disk that a list has held, by drive index.
    std::map<std::size_t, std::weak_ptr<device_source>> registered;
    // List handles are never reused, so a destroyed list stays invalid.
    std::uintptr_t next_list = 0x5E7A0000;
    ULONG_PTR next_id = 1;
};

setupapi_state& state() {
    static setupapi_state* s = new setupapi_state;  // outlives every static destructor
    return *s;
}

info_list* find_list(setupapi_state& s, HDEVINFO set) {
    auto it = s.lists.find(reinterpret_cast<std::uintptr_t>(set));
    return it == s.lists.end() ? nullptr : &it->second;
}

const interface_entry* find_entry(const info_list& list, ULONG_PTR id) {
    for (const interface_entry& e : list.interfaces)
        if (e.id == id) return &e;
    return nullptr;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

hooks::property_value friendly_name_property(const interface_entry& e) {
    if (auto replaced = hooks::replaced_friendly_name(e.drive)) return *replaced;
    std::u16string name = e.source->friendly_name();
    hooks::property_value v;
    v.data.resize((name.size() + 1) * sizeof(char16_t));
    std::memcpy(v.data.data(), name.c_str(), v.data.size());
    return v;
}

template <class F>
FARPROC as_farproc(F* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

FARPROC setupapi_export(const char* name) {
    static const struct {
        const char* name;
        FARPROC address;
    } exports[] = {
        {"SetupDiGetClassDevsW", as_farproc(&SetupDiGetClassDevsW)},
        {"SetupDiEnumDeviceInterfaces", as_farproc(&SetupDiEnumDeviceInterfaces)},
        {"SetupDiGetDeviceInterfaceDetailW", as_farproc(&SetupDiGetDeviceInterfaceDetailW)},
        {"SetupDiGetDeviceRegistryPropertyW", as_farproc(&SetupDiGetDeviceRegistryPropertyW)},
        {"SetupDiDestroyDeviceInfoList", as_farproc(&SetupDiDestroyDeviceInfoList)},
    };
    if (hooks::setupapi_export_hidden(name)) return nullptr;
    for (const auto& e : exports)
        if (std::strcmp(e.name, name) == 0) return e.address;
    return nullptr;
}

std::size_t open_info_list_count() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.lists.size();
}

}  // namespace win32compat

using namespace win32compat;

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND, DWORD flags) {
    // The drive map is read before the list lock is taken.
    std::vector<interface_entry> in_map;
    for (std::size_t i = 0, n = drive_count(); i < n; ++i) {
        auto source = drive_source(i);
        if (!source || !source->has_disk_interface()) continue;
        const bool there = source->present();
        in_map.push_back(interface_entry{i, std::move(source), 0, there});
    }

    auto& s = state();
    std::lock_guard guard(s.lock);
    hooks::setupapi_called(hooks::setupapi_call::get_class_devs);
    hooks::class_devs_flags(flags);
    DWORD error = ERROR_SUCCESS;
    if (auto fault = hooks::class_devs_fault()) error = *fault;
    else if (flags & ~known_flags) error = ERROR_INVALID_FLAGS;
    else if (!class_guid && !(flags & DIGCF_ALLCLASSES)) error = ERROR_INVALID_PARAMETER;
    else if (enumerator) error = ERROR_INVALID_DATA;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    bool disks = (flags & DIGCF_DEVICEINTERFACE) && !(flags & DIGCF_DEFAULT) &&
                 ((flags & DIGCF_ALLCLASSES) || IsEqualGUID(*class_guid, GUID_DEVINTERFACE_DISK));
    info_list list;
    if (disks) {
        const bool present_only = (flags & DIGCF_PRESENT) != 0;
        for (const interface_entry& e : in_map) s.registered[e.drive] = e.source;
        std::vector<interface_entry> listed;
        auto take = [&](interface_entry& e) {
            if (e.present || !present_only) listed.push_back(std::move(e));
        };
        auto next_in_map = in_map.begin();
        for (auto it = s.registered.begin(); it != s.registered.end();) {
            while (next_in_map != in_map.end() && next_in_map->drive < it->first) take(*next_in_map++);
            if (next_in_map != in_map.end() && next_in_map->drive == it->first) {
                take(*next_in_map++);
            } else if (auto gone = it->second.lock()) {
                if (!present_only) listed.push_back(interface_entry{it->first, std::move(gone), 0, false});
            } else {
                it = s.registered.erase(it);
                continue;
            }
            ++it;
        }
        for (; next_in_map != in_map.end(); ++next_in_map) take(*next_in_map);
        for (interface_entry& e : listed) e.id = s.next_id++;
        list.interfaces = std::move(listed);
    }
    std::uintptr_t value = s.next_list;
    s.next_list += 0x10;
    s.lists.emplace(value, std::move(list));
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HDEVINFO>(value);
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* class_guid,
                                        DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    hooks::setupapi_called(hooks::setupapi_call::enum_device_interfaces);
    info_list* list = find_list(s, set);
    if (!list) return fail(ERROR_INVALID_HANDLE);
    if (!class_guid || !data) return fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    const interface_entry* only = nullptr;
    if (device) {
        if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
        only = find_entry(*list, device->Reserved);
        if (!only) return fail(ERROR_INVALID_PARAMETER);
    }
    if (auto fault = hooks::enum_interfaces_fault(index)) return fail(*fault);

    std::vector<const interface_entry*> members;
    if (IsEqualGUID(*class_guid, GUID_DEVINTERFACE_DISK)) {
        for (const interface_entry& e : list->interfaces)
            if (!only || &e == only) members.push_back(&e);
    }
    if (index >= members.size()) return fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = GUID_DEVINTERFACE_DISK;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = members[index]->id;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detail_size,
                                             PDWORD required_size, PSP_DEVINFO_DATA device) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    hooks::setupapi_called(hooks::setupapi_call::get_interface_detail);
    info_list* list = find_list(s, set);
    if (!list) return fail(ERROR_INVALID_HANDLE);
    if (!data) return fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    const interface_entry* entry = find_entry(*list, data->Reserved);
    if (!entry) return fail(ERROR_INVALID_PARAMETER);

    std::u16string path = disk_interface_path(entry->drive);
    DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                      (path.size() + 1) * sizeof(WCHAR));
    if (!detail) {
        if (detail_size != 0) return fail(ERROR_INVALID_PARAMETER);
        if (auto fault = hooks::detail_size_query_fault(entry->drive)) {
            if (*fault != ERROR_SUCCESS) return fail(*fault);
            if (required_size) *required_size = needed;
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        if (required_size) *required_size = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // cbSize is the size of the fixed part, whatever the buffer's size.
    if (detail_size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
        detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (device && device->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (auto fault = hooks::interface_detail_fault(entry->drive)) return fail(*fault);
    if (detail_size < needed) {
        if (required_size) *required_size = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(reinterpret_cast<BYTE*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath),
                path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    if (required_size) *required_size = needed;
    if (device) {
        device->ClassGuid = disk_drive_class;
        device->DevInst = static_cast<DWORD>(entry->drive + 1);  // device instance handles are never 0
        device->Reserved = entry->id;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                              PDWORD type, PBYTE buffer, DWORD buffer_size, PDWORD required_size) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    hooks::setupapi_called(hooks::setupapi_call::get_registry_property);
    info_list* list = find_list(s, set);
    if (!list) return fail(ERROR_INVALID_HANDLE);
    if (!device) return fail(ERROR_INVALID_PARAMETER);
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    const interface_entry* entry = find_entry(*list, device->Reserved);
    if (!entry) return fail(ERROR_INVALID_PARAMETER);
    if (!buffer && buffer_size != 0) return fail(ERROR_INVALID_PARAMETER);
    if (auto fault = hooks::registry_property_fault(entry->drive)) return fail(*fault);
    if (property != SPDRP_FRIENDLYNAME) return fail(ERROR_INVALID_DATA);

    hooks::property_value value = friendly_name_property(*entry);
    DWORD size = static_cast<DWORD>(value.data.size());
    if (type) *type = value.type;
    if (required_size) *required_size = size;
    if (buffer_size < size) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (size) std::memcpy(buffer, value.data.data(), size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    hooks::setupapi_called(hooks::setupapi_call::destroy_info_list);
    if (s.lists.erase(reinterpret_cast<std::uintptr_t>(set)) == 0) return fail(ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
