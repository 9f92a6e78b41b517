#include "drives/layout_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/i18n.h"
#include "remote/remote_service.h"

namespace host {

namespace {

// The partition table as the drive gives it: the extended form first, the
// plain one as the fallback, each with a large buffer and then a larger one.
std::optional<layout_view> fetch_layout(const drive_entry& d, std::string& error) {
    for (bool extended : {true, false}) {
        for (std::uint32_t capacity : {64u * 1024u, 4u * 1024u * 1024u}) {
            std::vector<std::uint8_t> buffer(capacity);
            std::uint64_t count = 0;
            bool ok = extended ? d.drive->drive_layout_ex(buffer.data(), capacity, &count)
                               : d.drive->drive_layout(buffer.data(), capacity, &count);
            if (!ok) continue;
            count = std::min<std::uint64_t>(count, capacity);
            auto view = extended ? decode_layout_ex(buffer.data(), count, error)
                                 : decode_layout(buffer.data(), count, error);
            if (view) return view;
            break;
        }
    }
    if (error.empty()) error = tr("the drive gives no partition table");
    return std::nullopt;
}

}  // namespace

layout_view readable_layout(const drive_entry& d, std::uint32_t n, remote_publication* remote) {
    std::string error;
    auto view = fetch_layout(d, error);
    if (!view) {
        std::string detail = remote ? remote->service().last_error() : std::string();
        throw failure(trf("drive %1% has no readable partition table: %2%", n, detail.empty() ? error : detail));
    }
    mark_past_end(*view, d.size);
    return std::move(*view);
}

}  // namespace host
