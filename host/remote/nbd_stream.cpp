// One connection's reads with the range after a sequential stream's read
// in flight (nbd_stream.h says which bytes it may hand out).
#include "remote/nbd_stream.h"

#include <algorithm>
#include <cstring>

#include "remote/nbd_export.h"

namespace host {

int nbd_stream::group::on_complete(void* user_data, int* error) {
    auto* g = static_cast<group*>(user_data);
    --g->in_flight;
    if (*error && !g->error) g->error = *error;
    return 1;  // retire the command
}

// Sends the pieces of s while fewer than max_in_flight requests are out;
// false when one could not be sent (result says why).
bool nbd_stream::send(nbd_handle* h, sender& s, std::uint64_t piece, std::size_t& in_flight, outcome& result) {
    while (s.offset < s.end && in_flight < max_in_flight) {
        const auto n = static_cast<std::size_t>(std::min(piece, s.end - s.offset));
        nbd_completion_callback done{group::on_complete, s.requests, nullptr};
        if (nbd_aio_pread(h, s.into, n, s.offset, done, 0) == -1) {
            result.reason = nbd_message();
            return false;
        }
        ++s.requests->in_flight;
        ++in_flight;
        s.offset += n;
        s.into += n;
    }
    return true;
}

// Waits until no request of the range ahead is out and drops it.
int nbd_stream::settle(const waiter& wait) {
    while (ahead_ && ahead_->requests.in_flight > 0) {
        const int r = wait();
        if (r != 1) return r;
    }
    ahead_ = nullptr;
    return 1;
}

// The free slot, made ready for the range [offset, offset + length) clipped
// to the disk; null when nothing of it lies on the disk.
nbd_stream::range_ahead* nbd_stream::start_ahead(std::uint64_t offset, std::size_t length, std::uint64_t disk_end) {
    if (offset >= disk_end) return nullptr;
    length = static_cast<std::size_t>(std::min<std::uint64_t>({length, most_ahead, disk_end - offset}));
    range_ahead* slot = ahead_ == &slots_[0] ? &slots_[1] : &slots_[0];
    // The buffer is kept from one range to the next; its bytes are never
    // read before the server wrote them, so it is not cleared.
    if (!slot->bytes) slot->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(most_ahead);
    slot->offset = offset;
    slot->length = length;
    slot->requests = group{};
    slot->stale = false;
    slot->sent = now_();
    return slot;
}

nbd_stream::outcome nbd_stream::read_alone(nbd_handle* h, const waiter& wait, std::uint64_t piece,
                                           std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    outcome result;
    group direct;
    sender s{offset, offset + length, out, &direct};
    std::size_t in_flight = 0;
    while (s.offset < s.end || direct.in_flight > 0) {
        if (result.reason.empty() && !direct.error && !send(h, s, piece, in_flight, result)) s.end = s.offset;
        if (direct.error) s.end = s.offset;
        if (direct.in_flight == 0) break;
        const int r = wait();
        if (r != 1) {
            result.poll = r;
            return result;
        }
        in_flight = direct.in_flight;
    }
    result.error = direct.error;
    return result;
}

nbd_stream::outcome nbd_stream::read(nbd_handle* h, const waiter& wait, std::uint64_t piece, std::uint64_t offset,
                                     std::uint8_t* out, std::size_t length, std::uint64_t disk_end) {
    outcome result;
    const bool stream = offset == next_;
    next_ = no_stream;  // until this read has succeeded
    // The range ahead serves this read when it was sent for it, in time.
    range_ahead* taken = nullptr;
    if (ahead_ && !ahead_->stale && ahead_->offset == offset && now_() - ahead_->sent <= max_age) taken = ahead_;
    if (!taken && ahead_ && (result.poll = settle(wait)) != 1) return result;
    const std::size_t served = taken ? std::min(length, taken->length) : 0;

    group direct;
    sender own{offset + served, offset + length, out + served, &direct};
    range_ahead* next = stream ? start_ahead(offset + length, length, disk_end) : nullptr;
    sender after{0, 0, nullptr, nullptr};
    if (next) after = sender{next->offset, next->offset + next->length, next->bytes.get(), &next->requests};
    bool copied = !taken;
    for (;;) {
        std::size_t in_flight = direct.in_flight + (taken ? taken->requests.in_flight : 0) +
                                (next ? next->requests.in_flight : 0);
        if (result.reason.empty() && !direct.error && !send(h, own, piece, in_flight, result)) own.end = own.offset;
        if (next && own.offset == own.end && result.reason.empty() && !send(h, after, piece, in_flight, result)) {
            result.reason.clear();  // the range ahead is only what went out
            after.end = after.offset;
        }
        if (taken && !copied && taken->requests.in_flight == 0) {
            if (!taken->requests.error) std::memcpy(out, taken->bytes.get(), served);
            copied = true;
        }
        const bool own_done = direct.in_flight == 0 && (own.offset == own.end || direct.error || !result.reason.empty());
        if (own_done && copied) break;
        const int r = wait();
        if (r != 1) {
            result.poll = r;
            return result;
        }
    }
    if (next) next->length = static_cast<std::size_t>(after.offset - next->offset);
    ahead_ = next && next->length ? next : nullptr;
    result.error = direct.error;
    if (!result.reason.empty() || result.error) {
        if (ahead_) ahead_->stale = true;
        return result;
    }
    // An answer ahead that failed is the failure of no read yet: the range
    // is read again, alone, and what it answers now is this read's.
    if (taken && taken->requests.error) {
        outcome again = read_alone(h, wait, piece, offset, out, served);
        if (again.poll != 1 || !again.reason.empty() || again.error) return again;
    }
    next_ = offset + length;
    return result;
}

}  // namespace host
