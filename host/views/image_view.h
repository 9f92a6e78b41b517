// What kalo image says when it is done: the copy (its hashes and what could
// not be read), or the rescue (what its map says), as text or JSON.
#pragma once

#include <cstdint>
#include <string>

#include "drives/partition_names.h"
#include "imaging/image_job.h"

namespace host {

// part: the partition that range r of drive n is, or null.
void print_copy_result(std::uint32_t n, const std::string& file, const byte_range& r, const partition_choice* part,
                       const copy_result& copy, bool json);

void print_rescue_result(std::uint32_t n, const std::string& file, const std::string& map_path, const byte_range& r,
                         const partition_choice* part, const rescue_result& rescue, bool json);

}  // namespace host
