// The friendly-name cache over SetupAPI, and the UTF-16 to UTF-8 converter
// it uses.
#include "setupapi_wrap.h"

#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "comp.h"

namespace comp {

namespace {

// The disk device interface class, GUID_DEVINTERFACE_DISK. Defined here so
// that no SDK library or INITGUID is needed for it.
constexpr GUID disk_interface_class = {0x53F56307u, 0xB6BFu, 0x11D0u,
                                       {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Where the walk's handler writes its log line from.
constexpr const char* source_path = "plugins/comp/win32/setupapi_wrap";
constexpr unsigned handler_line = 96;

constexpr std::size_t property_units = 256;  // a 512-byte property buffer
constexpr std::size_t utf8_buffer_size = 768;
constexpr std::size_t utf8_limit = 765;

// Resolved from setupapi.dll when the library is loaded; null until then and
// when the module lacks the function.
constinit decltype(&SetupDiEnumDeviceInterfaces) enum_interfaces = nullptr;
constinit decltype(&SetupDiGetDeviceInterfaceDetailW) get_interface_detail = nullptr;

template <class F>
F function_cast(FARPROC address) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(address));
}

struct resolve_at_load {
    resolve_at_load() { resolve_setupapi_functions(); }
};
[[maybe_unused]] const resolve_at_load resolved;

// Closes a device handle when the interface's steps are left, also by an
// exception.
class handle_guard {
public:
    explicit handle_guard(HANDLE handle) : handle_(handle) {}
    ~handle_guard() {
        if (valid()) CloseHandle(handle_);
    }
    handle_guard(const handle_guard&) = delete;
    handle_guard& operator=(const handle_guard&) = delete;

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

constinit disk_name_cache disk_names;

void resolve_setupapi_functions() {
    enum_interfaces = nullptr;
    get_interface_detail = nullptr;
    HMODULE setupapi = GetModuleHandleA("setupapi.dll");
    if (!setupapi) return;
    enum_interfaces = function_cast<decltype(enum_interfaces)>(GetProcAddress(setupapi, "SetupDiEnumDeviceInterfaces"));
    get_interface_detail =
        function_cast<decltype(get_interface_detail)>(GetProcAddress(setupapi, "SetupDiGetDeviceInterfaceDetailW"));
}

disk_name_cache::~disk_name_cache() {
    if (state_ == state_open) {
        SetupDiDestroyDeviceInfoList(list_);
        state_ = state_closed;
    }
}

bool disk_name_cache::open_list() {
    // A failed open is never tried again.
    if (state_ == state_closed) {
        list_ = SetupDiGetClassDevsW(&disk_interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        state_ = list_ == INVALID_HANDLE_VALUE ? state_failed : state_open;
    }
    return state_ == state_open;
}

void disk_name_cache::reset() {
    names_.clear();
    if (state_ == state_open) {
        SetupDiDestroyDeviceInfoList(list_);
        state_ = state_closed;
    }
}

bool disk_name_cache::lookup_friendly_name(std::uint32_t number, std::string& name) {
    if (!enum_interfaces || !get_interface_detail) return false;
    if (!open_list()) return false;
    if (number < names_.size() && !names_[number].empty()) {
        name = names_[number];
        return true;
    }

    // The walk stores the name of every disk it reaches, not only the one
    // asked for, so that the following lookups are served from memory.
    bool found = false;
    std::vector<BYTE> detail_buffer;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA interface_data{};
        interface_data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        if (!enum_interfaces(list_, nullptr, &disk_interface_class, i, &interface_data)) break;

        DWORD required = 0;
        if (get_interface_detail(list_, &interface_data, nullptr, 0, &required, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            continue;
        // Never smaller than the fixed part, whose cbSize is set here.
        detail_buffer.resize(std::max<std::size_t>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)));
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detail_buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(SP_DEVINFO_DATA);
        if (!get_interface_detail(list_, &interface_data, detail, required, nullptr, &device)) break;

        try {
            handle_guard handle(CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!handle.valid()) throw std::runtime_error("invalid handle");

            STORAGE_DEVICE_NUMBER device_number{};
            DWORD returned = 0;
            if (!DeviceIoControl(handle.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &device_number,
                                 sizeof(device_number), &returned, nullptr))
                continue;

            WCHAR property[property_units] = {};
            DWORD type = 0;
            DWORD property_size = 0;
            if (!SetupDiGetDeviceRegistryPropertyW(list_, &device, SPDRP_FRIENDLYNAME, &type,
                                                   reinterpret_cast<PBYTE>(property), sizeof(property),
                                                   &property_size) ||
                type != REG_SZ)
                continue;
            // A value that fills the buffer without a terminating 0 unit is
            // skipped, as a name too long for the buffer is (the property
            // call fails for that one): the converter reads up to a 0 unit,
            // and that must lie inside the buffer.
            if (std::find(std::begin(property), std::end(property), WCHAR{0}) == std::end(property)) continue;

            char utf8[utf8_buffer_size];
            std::size_t length = utf16_to_utf8(utf8, property, utf8_limit);
            if (length == utf8_error) continue;

            DWORD number_found = device_number.DeviceNumber;
            if (names_.size() <= number_found) names_.resize(std::size_t{number_found} + 1);
            names_[number_found].assign(utf8, length);
            if (number_found == number) {
                name = names_[number_found];
                found = true;
            }
        } catch (const std::exception& e) {
            log_exception(source_path, handler_line, e.what());
        }
    }
    return found;
}

std::size_t utf16_to_utf8(char* destination, const WCHAR* source, std::size_t limit) {
    std::size_t written = 0;
    for (;;) {
        if (written >= limit) return written;
        std::uint32_t code = static_cast<std::uint16_t>(*source++);
        if (code == 0) {
            destination[written] = '\0';
            return written;
        }
        if (code >= 0xDC00 && code <= 0xDFFF) return utf8_error;
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = static_cast<std::uint16_t>(*source);
            if (low < 0xDC00 || low > 0xDFFF) return utf8_error;
            ++source;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        std::size_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (limit - written < length) return written;
        unsigned char* out = reinterpret_cast<unsigned char*>(destination + written);
        switch (length) {
        case 1:
            out[0] = static_cast<unsigned char>(code);
            break;
        case 2:
            out[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
            out[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        case 3:
            out[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
            out[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        default:
            out[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
            out[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            out[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        }
        written += length;
    }
}

}  // namespace comp
