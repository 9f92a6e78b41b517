// The JSON documents behind the page, made from the same views as the
// command line's --json: the tree (kalo list's document, each readable
// drive with kalo layout's document), and sectors (kalo read's document
// with the fields of a boot record or GPT header beside the bytes).
#pragma once

#include <cstdint>

#include "base/output.h"
#include "drives/plugin_host.h"

namespace host {
class remote_publication;
}

namespace host::ui {

// The most sectors one request reads: a page of the viewer, not a copy.
inline constexpr std::uint32_t sectors_per_request_limit = 16;

class drive_api {
public:
    drive_api(plugin_session& session, remote_publication* remote) : session_(session), remote_(remote) {}

    json tree();
    // Throws host::failure for a drive that is not there or cannot be read.
    json layout(std::uint32_t n);
    // count sectors of drive n from lba on; throws host::failure when the
    // range is not on the drive or the read fails.
    json sectors(std::uint32_t n, std::uint64_t lba, std::uint32_t count);

private:
    plugin_session& session_;
    remote_publication* remote_;
};

}  // namespace host::ui
