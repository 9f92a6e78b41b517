#include "serve/stream_ahead.h"

#include <algorithm>

namespace host {

bool stream_ahead::read(ahead_source& source, std::uint64_t drive_size, std::uint64_t offset, void* out,
                        std::uint32_t count, bool sequential, std::string& detail) {
    if (sequential && !sent_.empty()) {
        const sent_read first = sent_.front();
        if (first.offset == offset && first.count == count && now_() - first.at <= max_age) {
            sent_.pop_front();
            // The next reads start before this one's bytes are copied, so
            // that the readers work while the server answers.
            send_more(source, drive_size, sent_.empty() ? offset + count : sent_.back().offset + sent_.back().count,
                      count);
            if (source.collect(first.ticket, out, detail)) return true;
            // A read ahead that failed: the request is read by itself,
            // which says why, and the stream starts again.
            drop_all(source);
            detail.clear();
            return source.read(offset, out, count, detail);
        }
    }
    drop_all(source);
    if (sequential) send_more(source, drive_size, offset + count, count);
    return source.read(offset, out, count, detail);
}

void stream_ahead::send_more(ahead_source& source, std::uint64_t drive_size, std::uint64_t next, std::uint32_t count) {
    while (sent_.size() < depth && next < drive_size) {
        const std::uint64_t length = std::min<std::uint64_t>(count, drive_size - next);
        const clock::time_point at = now_();
        const std::optional<std::size_t> ticket = source.send_ahead(next, length);
        if (!ticket) return;
        sent_.push_back({*ticket, next, length, at});
        next += length;
    }
}

void stream_ahead::drop_all(ahead_source& source) {
    for (const sent_read& s : sent_) source.drop(s.ticket);
    sent_.clear();
}

}  // namespace host
