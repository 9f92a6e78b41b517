/*
 * A request tries serving() first; a miss refills the window that oldest() picks, or falls back to
 * reading the request alone. hand_out() marks the units copied, so that serving() refuses them
 * next time. A length of zero marks a window as empty throughout. Nothing here locks, so calls
 * that touch the windows must not overlap.
 */
#include "serve/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

// The units [first, last) a byte range touches, from a window's offset.
struct unit_span {
    std::uint64_t first, last;
};

// Both ends round outward, so a partly touched unit counts whole: 100 bytes at 1000 in a window
// from 0 give [1, 3). The offset must not lie before the window's.
unit_span units_of(std::uint64_t window_offset, std::uint64_t offset, std::uint32_t count) {
    const std::uint64_t from = offset - window_offset;
    return {from / read_ahead::unit, (from + count + read_ahead::unit - 1) / read_ahead::unit};
}

}  // namespace

read_ahead::window* read_ahead::serving(std::uint64_t connection, std::uint64_t offset, std::uint32_t count) {
    const clock::time_point now = now_();
    for (auto& w : windows_) {
        if (!w.length || w.owner != connection || offset < w.offset || offset + count > w.offset + w.length) continue;
        if (now - w.read_at > max_age) continue;
        const unit_span span = units_of(w.offset, offset, count);
        bool fresh = true;
        for (std::uint64_t u = span.first; u < span.last && fresh; ++u) fresh = !w.handed_out[u];
        if (fresh) return &w;
    }
    return nullptr;
}

void read_ahead::hand_out(window& w, std::uint64_t offset, std::uint32_t count) {
    const unit_span span = units_of(w.offset, offset, count);
    std::fill(w.handed_out.begin() + static_cast<std::ptrdiff_t>(span.first),
              w.handed_out.begin() + static_cast<std::ptrdiff_t>(span.last), true);
}

bool read_ahead::read(std::uint64_t connection, const drive_read& drive, std::uint64_t drive_size, std::uint64_t offset,
                      void* out, std::uint32_t count) {
    ++clock_;
    if (!takes(count) || offset >= drive_size) return drive(offset, out, count);
    if (window* w = serving(connection, offset, count)) {
        std::memcpy(out, w->bytes.get() + (offset - w->offset), count);
        hand_out(*w, offset, count);
        w->used = clock_;
        return true;
    }
    window& w = oldest();
    if (!w.bytes) w.bytes = make_aligned_buffer(shape_.window_bytes);
    // The buffer is about to be overwritten; with the old length kept, a failed read would leave
    // changed bytes on offer as the old range.
    w.length = 0;
    const std::uint64_t length = std::min<std::uint64_t>(shape_.window_bytes, drive_size - offset);
    // A request running past the drive's end makes length smaller than count, and goes to the
    // drive unchanged.
    if (length >= count && drive(offset, w.bytes.get(), length)) {
        w.owner = connection;
        w.offset = offset;
        w.length = length;
        // Its age counts from the read's end: a slow drive's window still
        // serves the requests that waited for it.
        w.read_at = now_();
        w.used = clock_;
        w.handed_out.assign((length + unit - 1) / unit, false);
        hand_out(w, offset, count);
        std::memcpy(out, w.bytes.get(), count);
        return true;
    }
    return drive(offset, out, count);
}

void read_ahead::forget(std::uint64_t connection) {
    for (auto& w : windows_)
        if (w.owner == connection) w.length = 0;
}

// An empty window is taken before one that still holds bytes; otherwise the lowest used value
// loses its place.
read_ahead::window& read_ahead::oldest() {
    window* found = &windows_[0];
    for (auto& w : windows_) {
        if (!w.length) return w;
        if (w.used < found->used) found = &w;
    }
    return *found;
}

}  // namespace host
