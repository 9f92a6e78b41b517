// What kalo verify says: whether the drive's range and the image are
// equal, and where and how much they differ, as text or JSON.
#pragma once

#include <cstdint>
#include <string>

#include "drives/partition_names.h"
#include "imaging/verify.h"

namespace host {

// part: the partition that range r of drive n is, or null.
void print_verify_result(std::uint32_t n, const std::string& file, const byte_range& r, const partition_choice* part,
                         const verify_result& result, bool json);

}  // namespace host
