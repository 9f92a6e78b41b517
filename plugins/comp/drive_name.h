// The display name of a local drive, from what the drive says about itself,
// the system's friendly name of the disk and a translated fallback.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace comp {

// Fills in name, which is empty on entry: the ATA model text, or the SCSI
// vendor and product text combined with the friendly name, or the friendly
// name alone, or the translated "Physical Drive %u" with the index. Raises
// what the fallback's formatting or an allocation raises.
void name_drive(HANDLE device, std::uint32_t index, std::string& name);

// The model number field of IDENTIFY DEVICE data (words 27 to 46), byte
// swapped, trailing blanks removed, cut at its first NUL, bytes of 80h and
// above replaced by '_'. At most 40 characters.
std::string model_from_identify(std::span<const BYTE, 512> block);

// Whether one text, with all blanks removed, contains the other.
bool names_overlap(std::string a, std::string b);

}  // namespace comp
