#include "serve/queue_ahead.h"

#include <algorithm>
#include <optional>

namespace host {

std::size_t queue_ahead::wanted(std::size_t most) const { return sent_.size() + std::min(depth_, most); }

bool queue_ahead::read(ahead_source& source, std::uint64_t offset, void* out, std::uint32_t count,
                       const std::vector<queued_read>& waiting, std::size_t most, std::string& detail) {
    std::optional<std::size_t> mine;
    if (!sent_.empty() && sent_.front().request == queued_read{offset, count}) {
        mine = sent_.front().ticket;
        sent_.pop_front();
    } else {
        drop_all(source);
    }
    // The reads still sent ahead are for the first requests waiting; when
    // the queue says otherwise, they serve nothing.
    std::size_t same = 0;
    while (same < sent_.size() && same < waiting.size() && sent_[same].request == waiting[same]) ++same;
    while (sent_.size() > same) {
        source.drop(sent_.back().ticket);
        sent_.pop_back();
    }
    // The next ones start before this request's bytes are copied, so that
    // the readers work while the server answers.
    const std::size_t limit = std::min(depth_, most);
    for (std::size_t i = sent_.size(); i < waiting.size() && sent_.size() < limit; ++i) {
        const std::optional<std::size_t> ticket = source.send_ahead(waiting[i].offset, waiting[i].count);
        if (!ticket) break;
        sent_.push_back({*ticket, waiting[i]});
    }
    bool ok = false;
    if (mine) {
        ok = source.collect(*mine, out, detail);
        if (ok) ++served_;
        // A read sent ahead that failed: read again, which says why.
        if (!ok) detail.clear();
    }
    if (!ok) ok = source.read(offset, out, count, detail);
    learn(source.last_took());
    return ok;
}

// A drive that takes longer for a read than a trip to a reader and back
// gains from more reads at once: twice as many each time. One that answers
// from memory does not; a run of such reads halves them, to none (a few
// reads of the page cache among the disk's do not count).
void queue_ahead::learn(std::chrono::microseconds took) {
    if (took >= slow_read) {
        depth_ = std::min(std::max<std::size_t>(1, 2 * depth_), most_depth);
        fast_run_ = 0;
    } else if (++fast_run_ >= fast_run) {
        depth_ /= 2;
        fast_run_ = 0;
    }
}

void queue_ahead::drop_all(ahead_source& source) {
    for (const sent_read& s : sent_) source.drop(s.ticket);
    sent_.clear();
}

}  // namespace host
