// The layer's SetupAPI subset and its module functions, called directly.
#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <scripted_device.h>
#include <setupapi_faults.h>
#include <win32compat/drive_map.h>

namespace {

namespace wt = win32compat::testing;

constexpr GUID other_interface_class = {0x53F56308u, 0xB6BFu, 0x11D0u,
                                        {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};  // CD-ROM interfaces
constexpr DWORD disk_flags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string ascii(const WCHAR* text) {
    std::string s;
    for (; *text; ++text) s.push_back(static_cast<char>(*text));
    return s;
}

// Drives 0 and 2 list a disk interface, drive 1 does not.
class setupapi_layer : public ::testing::Test {
protected:
    void SetUp() override {
        wt::clear_drives();
        wt::reset_setupapi_testing();
        for (std::size_t i = 0; i < 3; ++i) {
            wt::attach_options options;
            options.friendly_name = u16("Disk " + std::to_string(i));
            options.has_disk_interface = i != 1;
            wt::attach_drive(i, std::make_shared<wt::scripted_device>(std::vector<BYTE>(4096), 512), options);
        }
    }
    void TearDown() override {
        for (HDEVINFO list : lists_) SetupDiDestroyDeviceInfoList(list);
        EXPECT_EQ(wt::open_device_info_lists(), 0u);
        wt::reset_setupapi_testing();
        wt::clear_drives();
    }

    HDEVINFO open(const GUID* guid = &GUID_DEVINTERFACE_DISK, DWORD flags = disk_flags) {
        HDEVINFO list = SetupDiGetClassDevsW(guid, nullptr, nullptr, flags);
        if (list != INVALID_HANDLE_VALUE) lists_.push_back(list);
        return list;
    }

    // Number of disk interfaces the list enumerates.
    static DWORD count(HDEVINFO list) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        DWORD i = 0;
        while (SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_DISK, i, &data)) ++i;
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        return i;
    }

    static SP_DEVICE_INTERFACE_DATA interface_at(HDEVINFO list, DWORD index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_DISK, index, &data));
        return data;
    }

    // The detail of an interface: its device path and device element.
    static std::string device_path(HDEVINFO list, SP_DEVICE_INTERFACE_DATA& data, SP_DEVINFO_DATA* device) {
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(list, &data, detail, required, nullptr, device)) {
            ADD_FAILURE() << "detail call failed: " << GetLastError();
            return {};
        }
        return ascii(detail->DevicePath);
    }

    std::vector<HDEVINFO> lists_;
};

struct class_devs_case {
    const char* label;
    const GUID* guid;
    DWORD flags;
    DWORD error;       // ERROR_SUCCESS: a list is returned
    DWORD interfaces;  // disk interfaces the list enumerates
};

void PrintTo(const class_devs_case& c, std::ostream* os) { *os << c.label; }

class class_devs : public setupapi_layer, public ::testing::WithParamInterface<class_devs_case> {};

TEST_P(class_devs, lists_the_present_disk_interfaces_or_fails) {
    const class_devs_case& c = GetParam();
    HDEVINFO list = open(c.guid, c.flags);
    if (c.error != ERROR_SUCCESS) {
        EXPECT_EQ(list, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        return;
    }
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    EXPECT_EQ(count(list), c.interfaces);
}

const class_devs_case class_devs_cases[] = {
    {"disk_interfaces", &GUID_DEVINTERFACE_DISK, disk_flags, ERROR_SUCCESS, 2},
    {"disk_interfaces_all_registered", &GUID_DEVINTERFACE_DISK, DIGCF_DEVICEINTERFACE, ERROR_SUCCESS, 2},
    {"every_interface_class", nullptr, DIGCF_ALLCLASSES | disk_flags, ERROR_SUCCESS, 2},
    {"other_interface_class", &other_interface_class, disk_flags, ERROR_SUCCESS, 0},
    {"setup_class_not_interface_class", &GUID_DEVINTERFACE_DISK, DIGCF_PRESENT, ERROR_SUCCESS, 0},
    {"default_interface_only", &GUID_DEVINTERFACE_DISK, DIGCF_DEFAULT | disk_flags, ERROR_SUCCESS, 0},
    {"no_class", nullptr, disk_flags, ERROR_INVALID_PARAMETER, 0},
    {"unknown_flag", &GUID_DEVINTERFACE_DISK, disk_flags | 0x100u, ERROR_INVALID_FLAGS, 0},
};

INSTANTIATE_TEST_SUITE_P(cases, class_devs, ::testing::ValuesIn(class_devs_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(setupapi_layer, list_holds_the_interfaces_present_when_it_was_built) {
    HDEVINFO list = open();
    wt::attach_drive(5, std::make_shared<wt::scripted_device>(std::vector<BYTE>(4096), 512));
    EXPECT_EQ(count(list), 2u);
    EXPECT_EQ(count(open()), 3u);
}

// A disk that a list held and that then left the drive map stays
// registered while its device lives: only a list without DIGCF_PRESENT
// holds it, and its device path no longer opens.
TEST_F(setupapi_layer, a_removed_disk_is_listed_only_without_digcf_present) {
    EXPECT_EQ(count(open()), 2u);
    auto removed = win32compat::drive_source(2);
    ASSERT_TRUE(removed);
    win32compat::set_drive(2, nullptr);
    EXPECT_EQ(count(open()), 1u);
    EXPECT_EQ(count(open(nullptr, DIGCF_ALLCLASSES | disk_flags)), 1u);
    HDEVINFO all = open(&GUID_DEVINTERFACE_DISK, DIGCF_DEVICEINTERFACE);
    ASSERT_EQ(count(all), 2u);
    SP_DEVICE_INTERFACE_DATA gone = interface_at(all, 1);
    const std::string path = device_path(all, gone, nullptr);
    EXPECT_EQ(path, ascii(win32compat::disk_interface_path(2).c_str()));
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);

    // Back in the map, it is present again; once its device is gone (the
    // lists that hold it destroyed), it is no longer registered.
    win32compat::set_drive(2, removed);
    EXPECT_EQ(count(open()), 2u);
    win32compat::set_drive(2, nullptr);
    removed.reset();
    for (HDEVINFO list : lists_) EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
    lists_.clear();
    EXPECT_EQ(count(open(&GUID_DEVINTERFACE_DISK, DIGCF_DEVICEINTERFACE)), 1u);
}

// With DIGCF_PRESENT only the disks that are there have interfaces: not an
// image file that is missing, nor a disk that is not present; a disk that
// is there but refuses to open still has one (as a disk does on Windows to
// a user without the rights to it). Each list's flags reach the call log.
TEST_F(setupapi_layer, only_present_disks_have_interfaces_under_digcf_present) {
    const auto dir = std::filesystem::temp_directory_path() / ("kalo-present-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "there.img", std::ios::binary) << std::string(4096, '\0');
    wt::attach_options absent;
    absent.present = false;
    wt::attach_options refusing;
    refusing.open_error = ERROR_ACCESS_DENIED;
    wt::attach_drive(3, std::make_shared<wt::scripted_device>(std::vector<BYTE>(4096), 512), absent);
    wt::attach_drive(4, std::make_shared<wt::scripted_device>(std::vector<BYTE>(4096), 512), refusing);
    win32compat::set_drive(5, win32compat::path_source((dir / "there.img").string()));
    win32compat::set_drive(6, win32compat::path_source((dir / "missing.img").string()));
    wt::reset_setupapi_counts();

    // The device paths a list's interfaces name, as drive numbers.
    auto drives = [this](HDEVINFO list) {
        std::vector<std::string> paths;
        for (DWORD i = 0, n = count(list); i < n; ++i) {
            SP_DEVICE_INTERFACE_DATA data = interface_at(list, i);
            paths.push_back(device_path(list, data, nullptr));
        }
        std::vector<std::size_t> numbers;
        for (std::size_t d = 0; d < 8; ++d)
            for (const auto& p : paths)
                if (p == ascii(win32compat::disk_interface_path(d).c_str())) numbers.push_back(d);
        return numbers;
    };
    using list = std::vector<std::size_t>;
    EXPECT_EQ(drives(open()), (list{0, 2, 4, 5}));
    EXPECT_EQ(drives(open(nullptr, DIGCF_ALLCLASSES | disk_flags)), (list{0, 2, 4, 5}));
    EXPECT_EQ(drives(open(&GUID_DEVINTERFACE_DISK, DIGCF_DEVICEINTERFACE)), (list{0, 2, 3, 4, 5, 6}));
    EXPECT_EQ(wt::class_devs_flags(),
              (std::vector<DWORD>{disk_flags, DIGCF_ALLCLASSES | disk_flags, DIGCF_DEVICEINTERFACE}));

    // The image that appears is present in the next list.
    std::ofstream(dir / "missing.img", std::ios::binary) << std::string(4096, '\0');
    EXPECT_EQ(drives(open()), (list{0, 2, 4, 5, 6}));
    std::filesystem::remove_all(dir);
    EXPECT_EQ(drives(open()), (list{0, 2, 4}));
    wt::reset_setupapi_counts();
    EXPECT_TRUE(wt::class_devs_flags().empty());
}

TEST_F(setupapi_layer, enumeration_checks_its_arguments) {
    HDEVINFO list = open();
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data - 8;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &other_interface_class, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HDEVINFO bogus = reinterpret_cast<HDEVINFO>(static_cast<std::uintptr_t>(0x1234));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(bogus, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_DISK, 1, &data));
    EXPECT_TRUE(IsEqualGUID(data.InterfaceClassGuid, GUID_DEVINTERFACE_DISK));
    EXPECT_EQ(data.Flags, SPINT_ACTIVE);
}

TEST_F(setupapi_layer, detail_gives_the_device_path_that_opens_the_drive) {
    HDEVINFO list = open();
    const std::size_t drives[] = {0, 2};
    for (DWORD i = 0; i < 2; ++i) {
        SP_DEVICE_INTERFACE_DATA data = interface_at(list, i);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        std::string path = device_path(list, data, &device);
        std::u16string expected = win32compat::disk_interface_path(drives[i]);
        EXPECT_EQ(path, std::string(expected.begin(), expected.end()));
        EXPECT_NE(device.DevInst, 0u);

        std::u16string wide = u16(path);
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        STORAGE_DEVICE_NUMBER number{};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                                    &returned, nullptr));
        EXPECT_EQ(number.DeviceNumber, drives[i]);
        CloseHandle(h);
    }
}

TEST_F(setupapi_layer, detail_size_query_and_buffer_checks) {
    HDEVINFO list = open();
    SP_DEVICE_INTERFACE_DATA data = interface_at(list, 0);
    std::u16string path = win32compat::disk_interface_path(0);
    const DWORD needed = static_cast<DWORD>(4 + (path.size() + 1) * 2);

    DWORD required = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, needed);

    std::vector<BYTE> buffer(needed + 16);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    // cbSize is the fixed part's size (8 on x64), never the buffer's size.
    for (DWORD wrong : {DWORD{6}, DWORD{4}, needed}) {
        detail->cbSize = wrong;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, needed, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER) << "cbSize " << wrong;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, needed - 2, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, needed);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device + 4;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, needed, nullptr, &device));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, needed, nullptr, nullptr));

    // Interface data from another list is not this list's.
    HDEVINFO other = open();
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(other, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(setupapi_layer, friendly_name_property) {
    HDEVINFO list = open();
    SP_DEVICE_INTERFACE_DATA data = interface_at(list, 1);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    device_path(list, data, &device);

    const std::u16string name = u"Disk 2";
    const DWORD needed = static_cast<DWORD>((name.size() + 1) * 2);
    BYTE buffer[64];
    DWORD type = 0, required = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_FRIENDLYNAME, &type, buffer, needed - 1,
                                                   &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, needed);
    EXPECT_EQ(type, REG_SZ);

    std::memset(buffer, 0xAA, sizeof buffer);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_FRIENDLYNAME, &type, buffer, sizeof buffer,
                                                  &required));
    EXPECT_EQ(required, needed);
    EXPECT_EQ(std::memcmp(buffer, name.c_str(), needed), 0);
    EXPECT_EQ(buffer[needed], 0xAA);

    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_HARDWAREID, &type, buffer, sizeof buffer,
                                                   &required));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    // A stored value comes back as stored, without a 0 added.
    wt::set_registry_property(2, REG_MULTI_SZ, {'a', 0, 'b', 0});
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_FRIENDLYNAME, &type, buffer, sizeof buffer,
                                                  &required));
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(required, 4u);

    HDEVINFO other = open();
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(other, &device, SPDRP_FRIENDLYNAME, &type, buffer, sizeof buffer,
                                                   &required));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(setupapi_layer, destroyed_list_is_invalid) {
    HDEVINFO list = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, disk_flags);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    EXPECT_EQ(wt::open_device_info_lists(), 1u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
    EXPECT_EQ(wt::open_device_info_lists(), 0u);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(list));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A new list never gets the old value back.
    EXPECT_NE(open(), list);
}

TEST_F(setupapi_layer, counts_every_call_and_injects_failures) {
    wt::fail_get_class_devs(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    wt::reset_setupapi_testing();

    HDEVINFO list = open();
    wt::fail_enum_interfaces(1, ERROR_GEN_FAILURE);
    SP_DEVICE_INTERFACE_DATA data = interface_at(list, 0);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_DISK, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);

    // Drive 0's interface: the size query succeeds instead of asking for a buffer.
    wt::fail_detail_size_query(0, ERROR_SUCCESS);
    DWORD required = 0;
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &required, nullptr));

    auto counts = wt::setupapi_call_counts();
    EXPECT_EQ(counts.get_class_devs, 1u);
    EXPECT_EQ(counts.enum_device_interfaces, 2u);
    EXPECT_EQ(counts.get_interface_detail, 1u);
    EXPECT_EQ(counts.get_registry_property, 0u);
    EXPECT_EQ(counts.destroy_info_list, 0u);
    EXPECT_EQ(counts.total(), 4u);
}

struct module_case {
    const char* name;
    bool found;
};

void PrintTo(const module_case& c, std::ostream* os) { *os << c.name; }

class module_names : public ::testing::TestWithParam<module_case> {};

TEST_P(module_names, only_setupapi_is_known) {
    SetLastError(ERROR_SUCCESS);
    HMODULE m = GetModuleHandleA(GetParam().name);
    if (GetParam().found) {
        EXPECT_NE(m, nullptr);
        EXPECT_EQ(m, GetModuleHandleA("setupapi.dll"));
    } else {
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
}

const module_case module_cases[] = {
    {"setupapi.dll", true}, {"SETUPAPI.DLL", true}, {"SetupAPI.dll", true}, {"setupapi", true},
    {"kernel32.dll", false}, {"setupapi.dl", false}, {"setupapi.dll2", false}, {"", false},
};

INSTANTIATE_TEST_SUITE_P(cases, module_names, ::testing::ValuesIn(module_cases));

template <class F>
FARPROC address_of(F* f) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}

TEST(get_proc_address, hands_out_the_setupapi_exports) {
    wt::reset_setupapi_testing();
    HMODULE setupapi = GetModuleHandleA("setupapi.dll");
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiGetClassDevsW"), address_of(&SetupDiGetClassDevsW));
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiEnumDeviceInterfaces"), address_of(&SetupDiEnumDeviceInterfaces));
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiGetDeviceInterfaceDetailW"),
              address_of(&SetupDiGetDeviceInterfaceDetailW));
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiGetDeviceRegistryPropertyW"),
              address_of(&SetupDiGetDeviceRegistryPropertyW));
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiDestroyDeviceInfoList"), address_of(&SetupDiDestroyDeviceInfoList));

    for (const char* missing : {"SetupDiGetClassDevsA", "setupdienumdeviceinterfaces", "CreateFileW", ""}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetProcAddress(setupapi, missing), nullptr) << missing;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << missing;
    }
    EXPECT_EQ(GetProcAddress(setupapi, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(3))), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(GetModuleHandleA(nullptr), "SetupDiGetClassDevsW"), nullptr);

    wt::hide_setupapi_export("SetupDiEnumDeviceInterfaces");
    EXPECT_EQ(GetProcAddress(setupapi, "SetupDiEnumDeviceInterfaces"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(setupapi, "SetupDiGetDeviceInterfaceDetailW"), nullptr);
    wt::reset_setupapi_testing();
    EXPECT_NE(GetProcAddress(setupapi, "SetupDiEnumDeviceInterfaces"), nullptr);
}

}  // namespace
