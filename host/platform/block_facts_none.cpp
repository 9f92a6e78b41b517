// Where the system's block devices are not read (Windows): nothing known.
#include "platform/block_facts.h"

namespace host::platform {

bool block_facts_available() { return false; }

mount_table read_mount_table() { return {}; }

std::string block_transport(const std::string&, const std::string&) { return {}; }

std::optional<block_facts> read_block_facts(const std::string&, const mount_table&) { return std::nullopt; }

std::vector<mount_point> mounts_of(const std::string&, const std::vector<device_number>&) { return {}; }

}  // namespace host::platform
