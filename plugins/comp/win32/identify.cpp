// Identification probes over the storage drivers' control requests.
//
// Waiting for a request: each request is sent with DeviceIoControl without
// an OVERLAPPED on the drive's handle, which is open for overlapped reads.
// A reply is examined only when DeviceIoControl returned TRUE; any FALSE
// result fails the probe and its buffer is not looked at. Windows calls a
// missing OVERLAPPED on an overlapped handle undefined because, when the
// driver pends such a request, the call waits on the handle itself, and the
// completion of any request on that handle signals it. While a drive is
// identified nothing else is in flight on its handle (the drive issues its
// reads only after construction, one at a time), so that wait can only end
// with this request's completion: TRUE means the reply is complete, and the
// stack buffer outlives the request. The platform layer of non-Windows
// builds completes a request without an OVERLAPPED before DeviceIoControl
// returns.
#include "identify.h"

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace comp {

namespace {

// The wire sizes of the requests, which the driver interfaces fix.
constexpr DWORD property_query_size = 12;
constexpr DWORD device_descriptor_size = 40;
constexpr DWORD smart_version_size = 24;
constexpr DWORD smart_in_size = 32;                // SENDCMDINPARAMS without its data byte
constexpr DWORD smart_out_size = 16 + 512;         // SENDCMDOUTPARAMS with a 512-byte data area
constexpr DWORD pass_through_size = 56;            // SCSI_PASS_THROUGH, 64-bit layout
constexpr DWORD pass_through_sense_offset = 60;
constexpr DWORD pass_through_data_offset = 92;
constexpr DWORD inquiry_text_bytes = pass_through_data_offset + 32;  // through the product identification

static_assert(sizeof(STORAGE_PROPERTY_QUERY) == property_query_size);
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == device_descriptor_size);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);
static_assert(sizeof(GETVERSIONINPARAMS) == smart_version_size);
static_assert(offsetof(GETVERSIONINPARAMS, fCapabilities) == 4);
static_assert(sizeof(SENDCMDINPARAMS) >= smart_in_size);
static_assert(offsetof(SENDCMDINPARAMS, bDriveNumber) == 12);
static_assert(offsetof(SENDCMDOUTPARAMS, bBuffer) == 16);
static_assert(offsetof(SENDCMDOUTPARAMS, DriverStatus) + offsetof(DRIVERSTATUS, bIDEError) == 5);
static_assert(sizeof(SCSI_PASS_THROUGH) == pass_through_size, "the 64-bit layout of SCSI_PASS_THROUGH");
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 36);

// A SCSI pass-through request: the structure, a filler that puts the sense
// area at 60, and a data area of N bytes at 92.
template <std::size_t N>
struct pass_through_buffer {
    SCSI_PASS_THROUGH spt;
    ULONG filler;
    UCHAR sense[32];
    UCHAR data[N];

    static constexpr DWORD out_size = pass_through_data_offset + N;
};

// Fills the request (all zero, then the fields) and sends it with the
// structure as input and the whole buffer as output. True when the call
// succeeded with SCSI status GOOD; returned receives the byte count.
template <std::size_t N>
bool send_pass_through(HANDLE device, pass_through_buffer<N>& b, const UCHAR (&cdb)[16], UCHAR cdb_length,
                       DWORD& returned) {
    static_assert(offsetof(pass_through_buffer<N>, sense) == pass_through_sense_offset);
    static_assert(offsetof(pass_through_buffer<N>, data) == pass_through_data_offset);
    b.spt.Length = static_cast<USHORT>(pass_through_size);
    b.spt.CdbLength = cdb_length;
    b.spt.SenseInfoLength = static_cast<UCHAR>(sizeof b.sense);
    b.spt.DataIn = SCSI_IOCTL_DATA_IN;
    b.spt.DataTransferLength = static_cast<ULONG>(N);
    b.spt.TimeOutValue = 2;
    b.spt.DataBufferOffset = pass_through_data_offset;
    b.spt.SenseInfoOffset = pass_through_sense_offset;
    std::memcpy(b.spt.Cdb, cdb, sizeof b.spt.Cdb);
    returned = 0;
    if (!DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, &b, pass_through_size, &b,
                         pass_through_buffer<N>::out_size, &returned, nullptr))
        return false;
    return b.spt.ScsiStatus == 0;
}

bool checksum_ok(const BYTE* data) { return identify_checksum_ok(std::span<const BYTE, 512>(data, 512)); }

bool is_c_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

enum class probe : std::uint8_t { smart, sat, sat_info, inquiry };

struct probe_row {
    std::uint8_t count;
    probe order[4];
};

constexpr probe_row all_probes{4, {probe::smart, probe::sat, probe::sat_info, probe::inquiry}};
constexpr probe_row scsi_probes{3, {probe::sat, probe::sat_info, probe::inquiry}};
constexpr probe_row ata_probes{2, {probe::smart, probe::inquiry}};
constexpr probe_row inquiry_only{1, {probe::inquiry}};
constexpr probe_row no_probes{0, {}};

// Probes per STORAGE_BUS_TYPE; types from BusTypeSd (12) up get none.
constexpr probe_row bus_probes[] = {
    all_probes,    // 0 BusTypeUnknown
    scsi_probes,   // 1 BusTypeScsi
    no_probes,     // 2 BusTypeAtapi
    ata_probes,    // 3 BusTypeAta
    scsi_probes,   // 4 BusType1394
    scsi_probes,   // 5 BusTypeSsa
    scsi_probes,   // 6 BusTypeFibre
    scsi_probes,   // 7 BusTypeUsb
    inquiry_only,  // 8 BusTypeRAID
    scsi_probes,   // 9 BusTypeiScsi
    scsi_probes,   // 10 BusTypeSas
    ata_probes,    // 11 BusTypeSata
};

}  // namespace

DWORD query_bus_type(HANDLE device) {
    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof query);
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, property_query_size, &descriptor,
                         device_descriptor_size, &returned, nullptr))
        return 0;
    if (returned < 4 || descriptor.Version < 32) return 0;
    // Read as a plain number: a driver may report a type newer than the
    // enumeration declares.
    DWORD bus = 0;
    std::memcpy(&bus, reinterpret_cast<const BYTE*>(&descriptor) + offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType),
                sizeof bus);
    return bus;
}

bool smart_identify(HANDLE device, BYTE drive_number, identify_block& block) {
    GETVERSIONINPARAMS version;
    std::memset(&version, 0, sizeof version);
    DWORD returned = 0;
    if (!DeviceIoControl(device, SMART_GET_VERSION, nullptr, 0, &version, smart_version_size, &returned, nullptr))
        return false;
    if (!(version.fCapabilities & CAP_ATA_ID_CMD)) return false;

    SENDCMDINPARAMS in;
    std::memset(&in, 0, sizeof in);
    in.cBufferSize = IDENTIFY_BUFFER_SIZE;
    in.irDriveRegs.bFeaturesReg = 0;
    in.irDriveRegs.bSectorCountReg = 1;
    in.irDriveRegs.bSectorNumberReg = 1;
    in.irDriveRegs.bCylLowReg = 0;
    in.irDriveRegs.bCylHighReg = 0;
    in.irDriveRegs.bDriveHeadReg = 0xA0;
    in.irDriveRegs.bCommandReg = ID_CMD;
    in.bDriveNumber = drive_number;

    // SENDCMDOUTPARAMS declares a one-byte data area; the reply carries 512,
    // so the buffer is raw bytes addressed through the structure's offsets.
    alignas(8) BYTE out[smart_out_size];
    std::memset(out, 0, sizeof out);
    const DWORD buffer_size = IDENTIFY_BUFFER_SIZE;
    std::memcpy(out + offsetof(SENDCMDOUTPARAMS, cBufferSize), &buffer_size, sizeof buffer_size);
    BYTE* data = out + offsetof(SENDCMDOUTPARAMS, bBuffer);
    data[510] = 0xA5;

    returned = 0;
    if (!DeviceIoControl(device, SMART_RCV_DRIVE_DATA, &in, smart_in_size, out, smart_out_size, &returned, nullptr))
        return false;
    if (out[offsetof(SENDCMDOUTPARAMS, DriverStatus) + offsetof(DRIVERSTATUS, bIDEError)] != 0) return false;
    if (!checksum_ok(data)) return false;
    std::memcpy(block.data(), data, block.size());
    return true;
}

bool sat_identify(HANDLE device, identify_block& block) {
    pass_through_buffer<512> b;
    std::memset(&b, 0, sizeof b);
    b.data[510] = 0xA5;
    // ATA PASS-THROUGH (12): PIO Data-In, one block from the device, its
    // length in SECTOR COUNT; IDENTIFY DEVICE.
    static constexpr UCHAR cdb[16] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xEC, 0x00, 0x00};
    DWORD returned = 0;
    if (!send_pass_through(device, b, cdb, 12, returned)) return false;
    if (returned < pass_through_buffer<512>::out_size) return false;
    if (!checksum_ok(b.data)) return false;
    std::memcpy(block.data(), b.data, block.size());
    return true;
}

identify_result sat_ata_information(HANDLE device, identify_block& block, std::string& text) {
    pass_through_buffer<572> b;
    std::memset(&b, 0, sizeof b);
    b.data[570] = 0xA5;
    // INQUIRY, EVPD, page 89h, allocation length 572.
    static constexpr UCHAR cdb[16] = {0x12, 0x01, 0x89, 0x02, 0x3C, 0x00};
    DWORD returned = 0;
    if (!send_pass_through(device, b, cdb, 6, returned)) return identify_result::nothing;
    if (returned < inquiry_text_bytes) return identify_result::nothing;
    if (!inquiry_name(std::span<const BYTE>(b.data, sizeof b.data), text)) return identify_result::nothing;
    // The page carries the device's IDENTIFY DEVICE data at bytes 60 to 571.
    if (returned >= pass_through_buffer<572>::out_size && checksum_ok(b.data + 60)) {
        std::memcpy(block.data(), b.data + 60, block.size());
        return identify_result::sat;
    }
    return identify_result::sat_text;
}

bool scsi_inquiry_data(HANDLE device, inquiry_block& data) {
    pass_through_buffer<96> b;
    std::memset(&b, 0, sizeof b);
    // Standard INQUIRY, allocation length 96.
    static constexpr UCHAR cdb[16] = {0x12, 0x00, 0x00, 0x00, 0x60, 0x00};
    DWORD returned = 0;
    if (!send_pass_through(device, b, cdb, 6, returned)) return false;
    if (returned < inquiry_text_bytes) return false;
    std::memcpy(data.data(), b.data, data.size());
    return true;
}

identify_result scsi_inquiry(HANDLE device, std::string& text) {
    inquiry_block data{};
    if (!scsi_inquiry_data(device, data)) return identify_result::nothing;
    if (!inquiry_name(std::span<const BYTE>(data.data(), data.size()), text)) return identify_result::nothing;
    return identify_result::inquiry;
}

bool bus_takes_inquiry(DWORD bus) {
    if (bus >= std::size(bus_probes)) return false;
    const probe_row& row = bus_probes[bus];
    return std::find(row.order, row.order + row.count, probe::inquiry) != row.order + row.count;
}

identify_result identify_drive(HANDLE device, BYTE drive_number, identify_block& block, std::string& text) {
    const DWORD bus = query_bus_type(device);
    const probe_row& row = bus < std::size(bus_probes) ? bus_probes[bus] : no_probes;
    for (std::uint8_t i = 0; i < row.count; ++i) {
        identify_result r = identify_result::nothing;
        switch (row.order[i]) {
        case probe::smart:
            if (smart_identify(device, drive_number, block)) r = identify_result::smart;
            break;
        case probe::sat:
            if (sat_identify(device, block)) r = identify_result::sat;
            break;
        case probe::sat_info:
            r = sat_ata_information(device, block, text);
            break;
        case probe::inquiry:
            r = scsi_inquiry(device, text);
            break;
        }
        if (r != identify_result::nothing) return r;
    }
    return identify_result::nothing;
}

bool identify_checksum_ok(std::span<const BYTE, 512> block) {
    if (block[510] != 0xA5) return true;
    unsigned sum = 0;
    for (BYTE b : block) sum += b;
    return (sum & 0xFFu) == 0;
}

bool inquiry_name(std::span<const BYTE> data, std::string& text) {
    if (data.size() < 32) return false;
    const char* bytes = reinterpret_cast<const char*>(data.data());
    try {
        // Room for the longest text, 8 + 1 + 16 characters, so that nothing
        // below allocates again.
        std::string work;
        work.reserve(25);
        work.assign(bytes + 8, 8);
        clean_ascii(work);
        if (work.empty()) return false;
        if (is_c_letter(data[16])) work.push_back(' ');
        work.append(bytes + 16, 16);
        clean_ascii(work);
        if (work.empty()) return false;
        text = std::move(work);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void clean_ascii(std::string& text) {
    std::size_t end = 0;
    while (end < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[end]);
        if (c == 0 || c >= 0x80) break;
        ++end;
    }
    while (end > 0 && text[end - 1] == ' ') --end;
    text.resize(end);
}

}  // namespace comp
