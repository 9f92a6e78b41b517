// The partition a command was given with --partition, as its output names
// it: "3 (p5)" in text, an object in the JSON documents.
#pragma once

#include <string>

#include "base/output.h"
#include "drives/partition_names.h"

namespace host {

// "3 (p5)", or "3" when Linux gives the partition no name.
std::string partition_label(const partition_choice& p);

// {"number": 3, "linux_name": "p5", "start": ..., "length": ...}; linux_name
// is null when Linux gives the partition no name.
json partition_json(const partition_choice& p);

}  // namespace host
