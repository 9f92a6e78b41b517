#include "serve/queue_ahead.h"

#include <algorithm>
#include <optional>

namespace host {

std::size_t queue_ahead::wanted(queued_read request, std::size_t most) const {
    if (batch_ && batch_->requests[batch_->next] == request) return 0;
    return slow() ? most : batch_pieces - 1;
}

bool queue_ahead::read(ahead_source& source, std::uint64_t offset, void* out, std::uint32_t count,
                       const std::vector<queued_read>& waiting, std::size_t most, std::string& detail) {
    const queued_read request{offset, count};
    if (batch_) {
        if (batch_->requests[batch_->next] == request) return from_batch(source, request, out, detail);
        end_batch(source);
    }
    if (!slow() && sent_.empty() && !waiting.empty()) return start_batch(source, request, out, waiting, detail);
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
    const std::size_t limit = slow() ? most : 0;
    for (std::size_t i = sent_.size(); i < waiting.size() && sent_.size() < limit; ++i) {
        const std::optional<std::size_t> ticket = source.send_ahead(waiting[i].offset, waiting[i].count);
        if (!ticket) break;
        sent_.push_back({*ticket, waiting[i]});
    }
    if (mine) {
        if (source.collect(*mine, out, detail)) {
            ++served_;
            learn(source.last_took());
            return true;
        }
        // A read sent ahead that failed: read again, which says why.
        detail.clear();
    }
    return read_now(source, request, out, detail);
}

bool queue_ahead::read_now(ahead_source& source, queued_read request, void* out, std::string& detail) {
    const bool ok = source.read(request.offset, out, request.count, detail);
    learn(source.last_took());
    return ok;
}

// The request and those waiting behind it, as many as one reader's buffer
// holds, read by one reader; the request waits for all of them.
bool queue_ahead::start_batch(ahead_source& source, queued_read request, void* out,
                              const std::vector<queued_read>& waiting, std::string& detail) {
    std::vector<queued_read> requests{request};
    std::vector<read_piece> pieces{{request.offset, request.count}};
    std::uint64_t bytes = piece_room(request.count);
    for (const queued_read& w : waiting) {
        if (requests.size() == batch_pieces || bytes + piece_room(w.count) > batch_bytes_) break;
        requests.push_back(w);
        pieces.push_back({w.offset, w.count});
        bytes += piece_room(w.count);
    }
    const std::optional<std::size_t> ticket = requests.size() > 1 ? source.send_batch(pieces) : std::nullopt;
    if (!ticket) return read_now(source, request, out, detail);
    batch_ = batch{*ticket, std::move(requests), 1};
    const bool ok = source.take(*ticket, 0, out, detail);
    learn(source.last_took());
    if (ok) return true;
    detail.clear();
    return read_now(source, request, out, detail);
}

// The request the batch's next piece was read for, in its turn.
bool queue_ahead::from_batch(ahead_source& source, queued_read request, void* out, std::string& detail) {
    const std::size_t piece = batch_->next++;
    const bool ok = source.take(batch_->ticket, piece, out, detail);
    if (batch_->next == batch_->requests.size()) end_batch(source);
    if (ok) {
        ++served_;
        ++batched_;
        return true;
    }
    detail.clear();
    return read_now(source, request, out, detail);
}

void queue_ahead::end_batch(ahead_source& source) {
    if (batch_) source.drop(batch_->ticket);
    batch_.reset();
}

// A drive that takes longer for a read than a trip to a reader and back
// gains from many reads at once; one that answers from memory, from one
// trip for many. The average weighs the last read an eighth, so that a
// few reads of the page cache among the disk's do not turn it; a batch
// counts as one read of its pieces' average time (a batch takes as long as
// its pieces together, which is what reads at once would save), so that
// a read of the disk among a batch of the page cache's does not either.
void queue_ahead::learn(std::chrono::microseconds took) { average_ += (took - average_) / 8; }

void queue_ahead::drop_all(ahead_source& source) {
    end_batch(source);
    for (const sent_read& s : sent_) source.drop(s.ticket);
    sent_.clear();
}

}  // namespace host
