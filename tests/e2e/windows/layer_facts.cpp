// Prints what the plug-in and the host rely on from the platform, one
// "name = value" line each: type widths, structure layouts, control codes,
// error codes, GUIDs, and the answers of the COM, OLE Automation, kernel32
// and SetupAPI calls in the cases they use. Built once with the Windows
// headers and run under Wine, once against win32compat and run here; the
// Wine stage compares the two outputs line by line.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <setupapi.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

void fact(const char* name, unsigned long long value) { std::printf("%s = %llu\n", name, value); }

void hex_fact(const char* name, unsigned long long value) { std::printf("%s = 0x%llX\n", name, value); }

void guid_fact(const char* name, const GUID& g) {
    std::printf("%s = {%08lX-%04X-%04X-", name, static_cast<unsigned long>(g.Data1), g.Data2, g.Data3);
    for (int i = 0; i < 8; ++i) std::printf(i == 2 ? "-%02X" : "%02X", g.Data4[i]);
    std::printf("}\n");
}

// An HRESULT's 32 bits (LONG is 32 bits on Windows, std::int32_t here).
unsigned long long hr_bits(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

void bytes_fact(const char* name, const char* bytes, int count) {
    std::printf("%s =", name);
    for (int i = 0; i < count; ++i) std::printf(" %02X", static_cast<unsigned char>(bytes[i]));
    std::printf("\n");
}

#define SIZE(type) fact("sizeof " #type, sizeof(type))
#define AT(type, member) fact("offsetof " #type "." #member, offsetof(type, member))
#define VALUE(name) hex_fact(#name, static_cast<unsigned long long>(name))
#define HR(name) hex_fact(#name, hr_bits(name))

void types() {
    SIZE(BOOL);
    SIZE(BYTE);
    SIZE(WCHAR);
    SIZE(OLECHAR);
    SIZE(WORD);
    SIZE(USHORT);
    SIZE(DWORD);
    SIZE(ULONG);
    SIZE(LONG);
    SIZE(UINT);
    SIZE(LONGLONG);
    SIZE(ULONGLONG);
    SIZE(ULONG_PTR);
    SIZE(HANDLE);
    SIZE(HRESULT);
    SIZE(GUID);
    SIZE(LARGE_INTEGER);
    fact("INVALID_HANDLE_VALUE is all ones", reinterpret_cast<ULONG_PTR>(INVALID_HANDLE_VALUE) == ~ULONG_PTR(0));
}

void layouts() {
    SIZE(OVERLAPPED);
    AT(OVERLAPPED, Offset);
    AT(OVERLAPPED, OffsetHigh);
    AT(OVERLAPPED, hEvent);

    SIZE(DISK_GEOMETRY);
    AT(DISK_GEOMETRY, Cylinders);
    AT(DISK_GEOMETRY, MediaType);
    AT(DISK_GEOMETRY, TracksPerCylinder);
    AT(DISK_GEOMETRY, SectorsPerTrack);
    AT(DISK_GEOMETRY, BytesPerSector);
    SIZE(DISK_GEOMETRY_EX);
    AT(DISK_GEOMETRY_EX, DiskSize);
    AT(DISK_GEOMETRY_EX, Data);

    SIZE(PARTITION_INFORMATION);
    AT(PARTITION_INFORMATION, StartingOffset);
    AT(PARTITION_INFORMATION, PartitionLength);
    AT(PARTITION_INFORMATION, HiddenSectors);
    AT(PARTITION_INFORMATION, PartitionNumber);
    AT(PARTITION_INFORMATION, PartitionType);
    AT(PARTITION_INFORMATION, BootIndicator);
    AT(PARTITION_INFORMATION, RecognizedPartition);
    AT(PARTITION_INFORMATION, RewritePartition);
    SIZE(DRIVE_LAYOUT_INFORMATION);
    AT(DRIVE_LAYOUT_INFORMATION, PartitionCount);
    AT(DRIVE_LAYOUT_INFORMATION, Signature);
    AT(DRIVE_LAYOUT_INFORMATION, PartitionEntry);

    SIZE(PARTITION_INFORMATION_EX);
    AT(PARTITION_INFORMATION_EX, PartitionStyle);
    AT(PARTITION_INFORMATION_EX, StartingOffset);
    AT(PARTITION_INFORMATION_EX, PartitionLength);
    AT(PARTITION_INFORMATION_EX, PartitionNumber);
    AT(PARTITION_INFORMATION_EX, RewritePartition);
    AT(PARTITION_INFORMATION_EX, Mbr);
    AT(PARTITION_INFORMATION_EX, Mbr.PartitionType);
    AT(PARTITION_INFORMATION_EX, Mbr.BootIndicator);
    AT(PARTITION_INFORMATION_EX, Mbr.RecognizedPartition);
    AT(PARTITION_INFORMATION_EX, Mbr.HiddenSectors);
    AT(PARTITION_INFORMATION_EX, Gpt.PartitionType);
    AT(PARTITION_INFORMATION_EX, Gpt.PartitionId);
    AT(PARTITION_INFORMATION_EX, Gpt.Attributes);
    AT(PARTITION_INFORMATION_EX, Gpt.Name);
    SIZE(DRIVE_LAYOUT_INFORMATION_EX);
    AT(DRIVE_LAYOUT_INFORMATION_EX, PartitionStyle);
    AT(DRIVE_LAYOUT_INFORMATION_EX, PartitionCount);
    AT(DRIVE_LAYOUT_INFORMATION_EX, Mbr.Signature);
    AT(DRIVE_LAYOUT_INFORMATION_EX, Gpt.DiskId);
    AT(DRIVE_LAYOUT_INFORMATION_EX, Gpt.StartingUsableOffset);
    AT(DRIVE_LAYOUT_INFORMATION_EX, Gpt.UsableLength);
    AT(DRIVE_LAYOUT_INFORMATION_EX, Gpt.MaxPartitionCount);
    AT(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);

    SIZE(STORAGE_PROPERTY_QUERY);
    AT(STORAGE_PROPERTY_QUERY, QueryType);
    AT(STORAGE_PROPERTY_QUERY, AdditionalParameters);
    SIZE(STORAGE_DEVICE_DESCRIPTOR);
    AT(STORAGE_DEVICE_DESCRIPTOR, Size);
    AT(STORAGE_DEVICE_DESCRIPTOR, DeviceType);
    AT(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia);
    AT(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset);
    AT(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset);
    AT(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset);
    AT(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset);
    AT(STORAGE_DEVICE_DESCRIPTOR, BusType);
    AT(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength);
    AT(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties);
    SIZE(STORAGE_DEVICE_NUMBER);
    AT(STORAGE_DEVICE_NUMBER, DeviceNumber);
    AT(STORAGE_DEVICE_NUMBER, PartitionNumber);

    SIZE(GETVERSIONINPARAMS);
    AT(GETVERSIONINPARAMS, bIDEDeviceMap);
    AT(GETVERSIONINPARAMS, fCapabilities);
    SIZE(IDEREGS);
    AT(IDEREGS, bCommandReg);
    SIZE(SENDCMDINPARAMS);
    AT(SENDCMDINPARAMS, irDriveRegs);
    AT(SENDCMDINPARAMS, bDriveNumber);
    AT(SENDCMDINPARAMS, bBuffer);
    SIZE(DRIVERSTATUS);
    SIZE(SENDCMDOUTPARAMS);
    AT(SENDCMDOUTPARAMS, DriverStatus);
    AT(SENDCMDOUTPARAMS, bBuffer);

    SIZE(SCSI_PASS_THROUGH);
    AT(SCSI_PASS_THROUGH, ScsiStatus);
    AT(SCSI_PASS_THROUGH, CdbLength);
    AT(SCSI_PASS_THROUGH, SenseInfoLength);
    AT(SCSI_PASS_THROUGH, DataIn);
    AT(SCSI_PASS_THROUGH, DataTransferLength);
    AT(SCSI_PASS_THROUGH, TimeOutValue);
    AT(SCSI_PASS_THROUGH, DataBufferOffset);
    AT(SCSI_PASS_THROUGH, SenseInfoOffset);
    AT(SCSI_PASS_THROUGH, Cdb);

    SIZE(SP_DEVINFO_DATA);
    SIZE(SP_DEVICE_INTERFACE_DATA);
    AT(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid);
    AT(SP_DEVICE_INTERFACE_DATA, Flags);
    AT(SP_DEVICE_INTERFACE_DATA, Reserved);
    SIZE(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    AT(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
}

void codes() {
    VALUE(IOCTL_DISK_GET_DRIVE_GEOMETRY);
    VALUE(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX);
    VALUE(IOCTL_DISK_GET_PARTITION_INFO);
    VALUE(IOCTL_DISK_GET_PARTITION_INFO_EX);
    VALUE(IOCTL_DISK_GET_DRIVE_LAYOUT);
    VALUE(IOCTL_DISK_GET_DRIVE_LAYOUT_EX);
    VALUE(IOCTL_DISK_GET_LENGTH_INFO);
    VALUE(IOCTL_STORAGE_QUERY_PROPERTY);
    VALUE(IOCTL_STORAGE_GET_DEVICE_NUMBER);
    VALUE(IOCTL_SCSI_PASS_THROUGH);
    VALUE(SMART_GET_VERSION);
    VALUE(SMART_RCV_DRIVE_DATA);
    VALUE(SCSI_IOCTL_DATA_IN);
    VALUE(CAP_ATA_ID_CMD);
    VALUE(ID_CMD);
    VALUE(IDENTIFY_BUFFER_SIZE);
    VALUE(StorageDeviceProperty);
    VALUE(PropertyStandardQuery);
    VALUE(PARTITION_STYLE_MBR);
    VALUE(PARTITION_STYLE_GPT);
    VALUE(PARTITION_STYLE_RAW);
    VALUE(PARTITION_ENTRY_UNUSED);
    VALUE(PARTITION_EXTENDED);
    VALUE(PARTITION_XINT13_EXTENDED);
    VALUE(BusTypeUnknown);
    VALUE(BusTypeScsi);
    VALUE(BusTypeAtapi);
    VALUE(BusTypeAta);
    VALUE(BusType1394);
    VALUE(BusTypeSsa);
    VALUE(BusTypeFibre);
    VALUE(BusTypeUsb);
    VALUE(BusTypeRAID);
    VALUE(BusTypeiScsi);
    VALUE(BusTypeSas);
    VALUE(BusTypeSata);
    VALUE(BusTypeSd);
    VALUE(BusTypeMmc);
    VALUE(BusTypeVirtual);
    VALUE(BusTypeFileBackedVirtual);
    VALUE(BusTypeMaxReserved);

    VALUE(GENERIC_READ);
    VALUE(GENERIC_WRITE);
    VALUE(FILE_SHARE_READ);
    VALUE(FILE_SHARE_WRITE);
    VALUE(FILE_SHARE_DELETE);
    VALUE(OPEN_EXISTING);
    VALUE(FILE_ATTRIBUTE_NORMAL);
    VALUE(FILE_FLAG_OVERLAPPED);
    VALUE(FILE_FLAG_NO_BUFFERING);
    VALUE(INFINITE);
    VALUE(WAIT_IO_COMPLETION);
    VALUE(CP_UTF8);
    VALUE(WC_ERR_INVALID_CHARS);
    VALUE(DIGCF_PRESENT);
    VALUE(DIGCF_DEVICEINTERFACE);
    VALUE(SPDRP_FRIENDLYNAME);
    VALUE(REG_SZ);
    VALUE(CLSCTX_INPROC_SERVER);
    VALUE(COINIT_MULTITHREADED);
    VALUE(COINIT_APARTMENTTHREADED);

    VALUE(ERROR_FILE_NOT_FOUND);
    VALUE(ERROR_ACCESS_DENIED);
    VALUE(ERROR_INVALID_HANDLE);
    VALUE(ERROR_NOT_SUPPORTED);
    VALUE(ERROR_INVALID_PARAMETER);
    VALUE(ERROR_INSUFFICIENT_BUFFER);
    VALUE(ERROR_MOD_NOT_FOUND);
    VALUE(ERROR_PROC_NOT_FOUND);
    VALUE(ERROR_NO_MORE_ITEMS);
    VALUE(ERROR_IO_PENDING);
    VALUE(ERROR_NO_UNICODE_TRANSLATION);
    VALUE(ERROR_INVALID_USER_BUFFER);

    HR(S_OK);
    HR(S_FALSE);
    HR(E_FAIL);
    HR(E_POINTER);
    HR(E_INVALIDARG);
    HR(E_NOINTERFACE);
    HR(E_OUTOFMEMORY);
    HR(CO_E_NOTINITIALIZED);
    HR(RPC_E_CHANGED_MODE);
    HR(REGDB_E_CLASSNOTREG);
    HR(CLASS_E_NOAGGREGATION);
    HR(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));

    guid_fact("IID_IUnknown", IID_IUnknown);
    guid_fact("IID_ISequentialStream", IID_ISequentialStream);
    guid_fact("IID_IGlobalInterfaceTable", IID_IGlobalInterfaceTable);
    guid_fact("CLSID_StdGlobalInterfaceTable", CLSID_StdGlobalInterfaceTable);
}

// A stream object whose references the facts count. The creator holds one.
class counted_stream final : public ISequentialStream {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream)) {
            *object = static_cast<ISequentialStream*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG* done) override {
        if (done) *done = 0;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

    long refs = 1;
};

// An object of an interface of our own, for which no proxy is registered,
// that aggregates the free-threaded marshaler when asked to.
const IID IID_custom = {0x3502ADF5, 0x8189, 0x4F40, {0xB8, 0xDF, 0xC0, 0x69, 0xAB, 0xD5, 0xD1, 0x14}};

class custom_object final : public IUnknown {
public:
    explicit custom_object(bool with_marshaler) {
        if (with_marshaler) hex_fact("com.CoCreateFreeThreadedMarshaler", hr_bits(CoCreateFreeThreadedMarshaler(this, &marshaler)));
    }
    ~custom_object() {
        if (marshaler) marshaler->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_custom)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        if (marshaler && IsEqualIID(riid, IID_IMarshal)) return marshaler->QueryInterface(riid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    long refs = 1;
    IUnknown* marshaler = nullptr;
};

// What the table makes of objects it may or may not marshal, and the
// free-threaded marshaler on its own.
void strict_table(IGlobalInterfaceTable* table) {
    const struct {
        const char* what;
        bool with_marshaler;
        const IID& iid;
    } cases[] = {
        {"com.register a custom interface without a marshaler", false, IID_custom},
        {"com.register a custom interface with the free-threaded marshaler", true, IID_custom},
        {"com.register a custom object as IUnknown", false, IID_IUnknown},
        {"com.register a custom object as a stream it is not", true, IID_ISequentialStream},
    };
    std::string name;
    for (const auto& c : cases) {
        custom_object object(c.with_marshaler);
        DWORD cookie = 0;
        const HRESULT hr = table->RegisterInterfaceInGlobal(&object, c.iid, &cookie);
        hex_fact(c.what, hr_bits(hr));
        name = std::string(c.what) + ": the table holds a reference";
        fact(name.c_str(), object.refs > 1);
        if (FAILED(hr)) continue;
        void* raw = nullptr;
        name = std::string(c.what) + ": get the custom interface";
        hex_fact(name.c_str(), hr_bits(table->GetInterfaceFromGlobal(cookie, IID_custom, &raw)));
        name = std::string(c.what) + ": the object itself";
        fact(name.c_str(), raw == static_cast<void*>(&object));
        if (raw) static_cast<IUnknown*>(raw)->Release();
        name = std::string(c.what) + ": revoke";
        hex_fact(name.c_str(), hr_bits(table->RevokeInterfaceFromGlobal(cookie)));
        name = std::string(c.what) + ": no reference left after the revoke";
        fact(name.c_str(), object.refs == 1);
    }

    custom_object outer(false);
    IUnknown* inner = nullptr;
    hex_fact("com.CoCreateFreeThreadedMarshaler of an outer object", hr_bits(CoCreateFreeThreadedMarshaler(&outer, &inner)));
    if (!inner) return;
    fact("com.marshaler: references to the outer object", static_cast<unsigned long long>(outer.refs - 1));
    void* raw = nullptr;
    hex_fact("com.marshaler: inner asked for the outer's interface", hr_bits(inner->QueryInterface(IID_custom, &raw)));
    hex_fact("com.marshaler: inner asked for IMarshal", hr_bits(inner->QueryInterface(IID_IMarshal, &raw)));
    if (!raw) return;
    auto* marshal = static_cast<IMarshal*>(raw);
    fact("com.marshaler: IMarshal counts on the outer object", static_cast<unsigned long long>(outer.refs - 1));
    CLSID unmarshaler{};
    hex_fact("com.marshaler: GetUnmarshalClass in process",
             hr_bits(marshal->GetUnmarshalClass(IID_custom, &outer, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &unmarshaler)));
    guid_fact("com.marshaler: the in-process unmarshaler", unmarshaler);
    marshal->Release();
    fact("com.marshaler: references to the outer object at the end", static_cast<unsigned long long>(outer.refs - 1));
    fact("com.marshaler: last Release of the inner object", inner->Release());
}

HRESULT create_table(IGlobalInterfaceTable** table) {
    *table = nullptr;
    return CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                            reinterpret_cast<void**>(table));
}

// What a thread that never initialised COM gets when it asks for the table.
HRESULT table_on_thread_without_com() {
    HRESULT hr = E_FAIL;
    std::thread([&] {
        IGlobalInterfaceTable* table = nullptr;
        hr = create_table(&table);
        if (table) table->Release();
    }).join();
    return hr;
}

void com() {
    hex_fact("com.table without COM anywhere", hr_bits(table_on_thread_without_com()));

    hex_fact("com.CoInitializeEx STA", hr_bits(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    hex_fact("com.table on a thread without COM while an STA exists",
             hr_bits(table_on_thread_without_com()));
    CoUninitialize();

    hex_fact("com.CoInitializeEx MTA", hr_bits(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    hex_fact("com.CoInitializeEx MTA again", hr_bits(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    hex_fact("com.CoInitializeEx STA on the MTA thread",
             hr_bits(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    CoUninitialize();
    hex_fact("com.table on a thread without COM while the MTA exists",
             hr_bits(table_on_thread_without_com()));

    void* raw = nullptr;
    const CLSID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    hex_fact("com.CoCreateInstance of another class",
             hr_bits(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &raw)));
    IGlobalInterfaceTable* table = nullptr;
    hex_fact("com.table", hr_bits(create_table(&table)));
    if (!table) return;

    counted_stream object;
    DWORD cookie = 0;
    hex_fact("com.register a stream",
             hr_bits(table->RegisterInterfaceInGlobal(&object, IID_ISequentialStream, &cookie)));
    fact("com.register a stream: cookie is neither 0 nor 0xFFFFFFFF", cookie != 0 && cookie != 0xFFFFFFFFu);
    fact("com.register a stream: the table holds a reference", object.refs > 1);
    const long registered_refs = object.refs;

    raw = nullptr;
    hex_fact("com.get the registered interface",
             hr_bits(table->GetInterfaceFromGlobal(cookie, IID_ISequentialStream, &raw)));
    fact("com.get the registered interface: the object itself",
         raw == static_cast<void*>(static_cast<ISequentialStream*>(&object)));
    fact("com.get the registered interface: one reference more", object.refs == registered_refs + 1);
    if (raw) static_cast<IUnknown*>(raw)->Release();
    raw = nullptr;
    hex_fact("com.get IUnknown", hr_bits(table->GetInterfaceFromGlobal(cookie, IID_IUnknown, &raw)));
    fact("com.get IUnknown: the object itself", raw == static_cast<void*>(static_cast<IUnknown*>(&object)));
    if (raw) static_cast<IUnknown*>(raw)->Release();
    raw = &object;
    hex_fact("com.get an interface the object lacks",
             hr_bits(table->GetInterfaceFromGlobal(cookie, IID_IGlobalInterfaceTable, &raw)));
    fact("com.get an interface the object lacks: null", raw == nullptr);
    raw = &object;
    hex_fact("com.get an unknown cookie",
             hr_bits(table->GetInterfaceFromGlobal(cookie + 1, IID_ISequentialStream, &raw)));
    hex_fact("com.get cookie 0xFFFFFFFF",
             hr_bits(table->GetInterfaceFromGlobal(0xFFFFFFFFu, IID_ISequentialStream, &raw)));
    fact("com.references back after the gets", object.refs == registered_refs);

    DWORD refused = 77;
    hex_fact("com.register null", hr_bits(table->RegisterInterfaceInGlobal(nullptr, IID_IUnknown, &refused)));
    hex_fact("com.register an interface the object lacks",
             hr_bits(table->RegisterInterfaceInGlobal(&object, IID_IGlobalInterfaceTable, &refused)));
    strict_table(table);

    hex_fact("com.revoke", hr_bits(table->RevokeInterfaceFromGlobal(cookie)));
    fact("com.revoke: the reference is returned", object.refs == 1);
    hex_fact("com.revoke again", hr_bits(table->RevokeInterfaceFromGlobal(cookie)));
    table->Release();
    CoUninitialize();
    hex_fact("com.table on a thread without COM after the MTA ended",
             hr_bits(table_on_thread_without_com()));
}

void bstr() {
    const OLECHAR text[] = {'a', 'b', 'c', 0};
    BSTR b = SysAllocStringLen(text, 3);
    fact("bstr.SysStringLen of 3 units", SysStringLen(b));
    fact("bstr.SysStringByteLen of 3 units", SysStringByteLen(b));
    fact("bstr.terminated", b && b[3] == 0);
    SysFreeString(b);
    b = SysAllocStringLen(nullptr, 2);
    fact("bstr.SysStringLen of 2 units without text", SysStringLen(b));
    SysFreeString(b);
    fact("bstr.SysStringLen of null", SysStringLen(nullptr));
    SysFreeString(nullptr);
}

void utf8() {
    struct {
        const char* what;
        WCHAR text[8];
        int units;
    } cases[] = {
        {"ascii", {'A', 'b', 0}, 2},
        {"latin", {0x00E9, 0x00DF, 0}, 2},
        {"cjk", {0x4E2D, 0x6587, 0}, 2},
        {"outside the BMP", {0xD83D, 0xDE00, 0}, 2},
        {"unpaired high surrogate", {0xD800, 'a', 0}, 2},
        {"unpaired low surrogate", {'a', 0xDC00, 0}, 2},
        {"with its NUL", {'x', 0}, -1},
    };
    for (const auto& c : cases) {
        char out[32] = {};
        SetLastError(0);
        int needed = WideCharToMultiByte(CP_UTF8, 0, c.text, c.units, nullptr, 0, nullptr, nullptr);
        int n = WideCharToMultiByte(CP_UTF8, 0, c.text, c.units, out, sizeof out, nullptr, nullptr);
        std::string name = std::string("utf8.") + c.what;
        fact((name + " size").c_str(), static_cast<unsigned long long>(needed));
        bytes_fact((name + " bytes").c_str(), out, n > 0 ? n : 0);
        SetLastError(0);
        int strict = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.text, c.units, out, sizeof out, nullptr, nullptr);
        fact((name + " strict").c_str(), static_cast<unsigned long long>(strict));
        hex_fact((name + " strict error").c_str(), strict ? 0 : GetLastError());
    }
    const WCHAR text[] = {'a', 'b', 'c', 'd'};
    char small[2];
    SetLastError(0);
    fact("utf8.too small a buffer", static_cast<unsigned long long>(WideCharToMultiByte(CP_UTF8, 0, text, 4, small, 2, nullptr, nullptr)));
    hex_fact("utf8.too small a buffer error", GetLastError());
    SetLastError(0);
    fact("utf8.no units", static_cast<unsigned long long>(WideCharToMultiByte(CP_UTF8, 0, text, 0, small, 2, nullptr, nullptr)));
    hex_fact("utf8.no units error", GetLastError());
}

void CALLBACK note_apc(ULONG_PTR data) { *reinterpret_cast<int*>(data) += 1; }

void kernel32() {
    SetLastError(0);
    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive200", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    fact("kernel32.open a drive that does not exist: invalid handle", h == INVALID_HANDLE_VALUE);
    hex_fact("kernel32.open a drive that does not exist: error", GetLastError());
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

    DWORD returned = 0;
    DISK_GEOMETRY geometry;
    SetLastError(0);
    fact("kernel32.DeviceIoControl on an invalid handle",
         DeviceIoControl(INVALID_HANDLE_VALUE, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry,
                         &returned, nullptr));
    hex_fact("kernel32.DeviceIoControl on an invalid handle: error", GetLastError());

    fact("kernel32.SleepEx with nothing queued", SleepEx(0, TRUE));
    int ran = 0;
    fact("kernel32.QueueUserAPC succeeds", QueueUserAPC(note_apc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&ran)) != 0);
    fact("kernel32.SleepEx not alertable leaves it queued", ran == 0 && SleepEx(0, FALSE) == 0 && ran == 0);
    hex_fact("kernel32.SleepEx alertable runs it", SleepEx(INFINITE, TRUE));
    fact("kernel32.the routine ran once", static_cast<unsigned long long>(ran));

    HMODULE setupapi = GetModuleHandleA("setupapi.dll");
    fact("kernel32.setupapi.dll is loaded", setupapi != nullptr);
    fact("kernel32.SetupDiGetDeviceInterfaceDetailW is exported",
         setupapi && GetProcAddress(setupapi, "SetupDiGetDeviceInterfaceDetailW") != nullptr);
    fact("kernel32.SetupDiGetDeviceRegistryPropertyW is exported",
         setupapi && GetProcAddress(setupapi, "SetupDiGetDeviceRegistryPropertyW") != nullptr);
    SetLastError(0);
    fact("kernel32.a function setupapi.dll lacks", setupapi && GetProcAddress(setupapi, "NoSuchFunction") != nullptr);
    hex_fact("kernel32.a function setupapi.dll lacks: error", GetLastError());
    SetLastError(0);
    fact("kernel32.a module that is not loaded", GetModuleHandleA("nosuchmodule.dll") != nullptr);
    hex_fact("kernel32.a module that is not loaded: error", GetLastError());
}

void setupapi() {
    // An interface class with no devices: the list is empty on every machine.
    const GUID nothing = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
    HDEVINFO list = SetupDiGetClassDevsW(&nothing, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    fact("setupapi.list of an empty class", list != INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    SetLastError(0);
    fact("setupapi.first interface of an empty list", SetupDiEnumDeviceInterfaces(list, nullptr, &nothing, 0, &data));
    hex_fact("setupapi.first interface of an empty list: error", GetLastError());
    fact("setupapi.destroy the list", SetupDiDestroyDeviceInfoList(list));
}

}  // namespace

int main() {
    types();
    layouts();
    codes();
    com();
    bstr();
    utf8();
    kernel32();
    setupapi();
    return 0;
}
