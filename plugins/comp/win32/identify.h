// Identification probes: asks a local drive, through the storage drivers'
// control requests, for its bus type, its ATA IDENTIFY DEVICE data or the
// vendor and product text of its SCSI INQUIRY data. The probes write nothing
// to the medium, log nothing, keep no state and never raise.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace comp {

// IDENTIFY DEVICE data exactly as the device delivered it: 256 little-endian
// 16-bit words.
using identify_block = std::array<BYTE, 512>;

// What identify_drive obtained. The values are fixed codes.
enum class identify_result : std::int32_t {
    nothing = 0,   // neither output written
    smart = 1,     // block from smart_identify
    sat = 2,       // block from sat_identify, or block and text from sat_ata_information
    sat_text = 3,  // text only, from sat_ata_information
    inquiry = 4,   // text from scsi_inquiry
};

// The STORAGE_BUS_TYPE of the drive; 0 (BusTypeUnknown) when the storage
// property query fails or its reply is too old or too short.
DWORD query_bus_type(HANDLE device);

// IDENTIFY DEVICE through the disk driver's SMART interface. drive_number
// is the low byte of the drive index. Writes block only on success.
bool smart_identify(HANDLE device, BYTE drive_number, identify_block& block);

// IDENTIFY DEVICE wrapped in ATA PASS-THROUGH (12), sent through SCSI
// pass-through. Writes block only on success.
bool sat_identify(HANDLE device, identify_block& block);

// INQUIRY of the ATA Information VPD page (89h). Result nothing (no output
// written), sat (text and block written) or sat_text (text written only).
identify_result sat_ata_information(HANDLE device, identify_block& block, std::string& text);

// Standard INQUIRY. Result nothing (text untouched) or inquiry (text written).
identify_result scsi_inquiry(HANDLE device, std::string& text);

// The first 96 bytes of standard INQUIRY data.
using inquiry_block = std::array<BYTE, 96>;

// Standard INQUIRY: true, with data written, when the device answered with
// GOOD status and at least the bytes through the product identification;
// bytes it did not send stay zero.
bool scsi_inquiry_data(HANDLE device, inquiry_block& data);

// Whether identify_drive sends a standard INQUIRY to drives of this bus
// type when the probes before it fail.
bool bus_takes_inquiry(DWORD bus);

// Runs the probes that suit the drive's bus type, in their order, and stops
// at the first that succeeds.
identify_result identify_drive(HANDLE device, BYTE drive_number, identify_block& block, std::string& text);

// The integrity word of IDENTIFY DEVICE data: a block whose byte 510 is the
// signature A5h must sum to 0 modulo 256; any other block is accepted.
bool identify_checksum_ok(std::span<const BYTE, 512> block);

// Builds "vendor[ ]product" from INQUIRY-shaped data (vendor at bytes 8..15,
// product at 16..31; data holds at least 32 bytes), cleaned by clean_ascii.
// A blank separates the two when the product starts with a letter. Returns
// false, leaving text unchanged, when data is too short, the vendor part is
// empty after cleaning, or the working text cannot be allocated.
bool inquiry_name(std::span<const BYTE> data, std::string& text);

// Cuts the text before its first byte that is 00h or 80h and above, then
// removes trailing blanks.
void clean_ascii(std::string& text);

}  // namespace comp
