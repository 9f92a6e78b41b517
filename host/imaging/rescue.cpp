#include "imaging/rescue.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace host {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto tick_interval = std::chrono::milliseconds(100);

// One rescue run. Good bytes read one after the other gather in the io's
// buffer and are handed over together; the map marks them finished as
// they are read and is shown to the io only once they were handed over.
class rescuer {
public:
    rescuer(rescue_map& map, rescue_io& io, const rescue_settings& s) : map_(map), io_(io), s_(s) {}

    bool run() {
        const bool done = copy_forwards() && copy_backwards() && sweep() && trim() && scrape() && retry();
        // What was read before a stop still goes to the copy.
        flush();
        if (done) finish();
        return done;
    }

private:
    // Reads [pos, pos + size): true when the bytes came. A failed read
    // leaves the map as it was; stopped_ tells whether it failed because
    // the rescue is ending.
    bool read(std::uint64_t pos, std::uint64_t size) {
        if (run_size_ && (pos != run_pos_ + run_size_ || run_size_ + size > s_.large_read)) flush();
        std::uint8_t* buffer = io_.buffer();
        const bool ok = io_.read(pos, buffer + run_size_, static_cast<std::size_t>(size));
        if (ok) {
            if (!run_size_) run_pos_ = pos;
            run_size_ += size;
            map_.set(pos, size, block_status::finished);
        }
        if (io_.stopping()) {
            stopped_ = true;
            return false;
        }
        maybe_tick();
        return ok;
    }

    void flush() {
        if (!run_size_) return;
        io_.keep(run_pos_, static_cast<std::size_t>(run_size_));
        run_size_ = 0;
    }

    void maybe_tick() {
        auto now = clock::now();
        if (now - last_tick_ < tick_interval) return;
        last_tick_ = now;
        flush();
        io_.tick(map_);
    }

    void phase(char status, unsigned pass) {
        map_.current_status = status;
        map_.current_pass = pass;
    }

    // Pass 1: large reads forwards. Where a large read fails, its bytes are
    // read again in clusters; a failed cluster is marked non-trimmed and the
    // pass skips ahead of it.
    bool copy_forwards() {
        phase('?', 1);
        const std::uint64_t max_skip = std::max(s_.cluster, round_up(map_.size() / 100));
        std::uint64_t skip = s_.cluster;
        std::uint64_t in_clusters_until = 0;
        std::uint64_t pos = map_.start();
        while (auto b = map_.next(block_status::non_tried, pos)) {
            pos = b->pos;
            map_.current_pos = pos;
            const bool small = pos < in_clusters_until;
            const std::uint64_t n = std::min(small ? s_.cluster : s_.large_read, b->size);
            if (read(pos, n)) {
                pos += n;
                skip = s_.cluster;
                continue;
            }
            if (stopped_) return false;
            if (!small && n > s_.cluster) {
                in_clusters_until = pos + n;
                continue;
            }
            map_.set(pos, n, block_status::non_trimmed);
            pos += n + skip;
            skip = std::min(skip * 2, max_skip);
        }
        return true;
    }

    // Pass 2: backwards over what the first pass skipped, leaving the rest
    // of an area after its first error.
    bool copy_backwards() {
        phase('?', 2);
        std::uint64_t before = map_.end();
        while (auto b = map_.previous(block_status::non_tried, before)) {
            std::uint64_t e = b->end();
            while (e > b->pos) {
                const std::uint64_t c = e - std::min(s_.cluster, e - b->pos);
                map_.current_pos = e;
                if (read(c, e - c)) {
                    e = c;
                    continue;
                }
                if (stopped_) return false;
                map_.set(c, e - c, block_status::non_trimmed);
                break;
            }
            before = b->pos;
        }
        return true;
    }

    // Pass 3: every non-tried cluster left, forwards, without skipping.
    // Its reads do not depend on what the drive answers: the next ones are
    // announced to the drive before each.
    bool sweep() {
        phase('?', 3);
        std::uint64_t pos = map_.start(), announced = pos;
        while (auto b = map_.next(block_status::non_tried, pos)) {
            const std::uint64_t m = std::min(s_.cluster, b->size);
            map_.current_pos = b->pos;
            if (b->pos >= announced) announced = announce_sweep(b->pos);
            if (!read(b->pos, m)) {
                if (stopped_) return false;
                map_.set(b->pos, m, block_status::non_trimmed);
            }
            pos = b->pos + m;
        }
        return true;
    }

    // What a search for a bad sector came to.
    enum class search { clean, bad, stopped };

    // Reads from an edge of an area towards its other end (forwards from
    // `from` up to `to`, or backwards from `from` down to `to`) until a
    // sector fails on its own: the bytes before it are finished, the sector
    // is marked bad and its position goes to bad_at. Reads start at one
    // sector and double while they succeed, up to a cluster; a read of
    // several sectors that fails is halved, the half next to the edge read
    // first, until the bad sector is read alone. The map ends as it would
    // after reading sector by sector (a sector is bad only when it failed
    // alone, finished only when it was read), and the finished part grows
    // from the edge as it would then, in far fewer reads where the good
    // sectors are many.
    search find_bad(std::uint64_t from, std::uint64_t to, bool forwards, std::uint64_t& bad_at) {
        std::uint64_t edge = from, step = s_.sector;
        // The bytes next to the edge that failed as one read: the bad
        // sector lies among them.
        std::uint64_t failing = 0;
        while (forwards ? edge < to : edge > to) {
            const std::uint64_t room = forwards ? to - edge : edge - to;
            const std::uint64_t n = failing > s_.sector ? failing / s_.sector / 2 * s_.sector
                                    : failing          ? failing
                                                       : std::min(step, room);
            const std::uint64_t at = forwards ? edge : edge - n;
            map_.current_pos = edge;
            if (!failing) ask_ahead(edge, step, to, forwards);
            if (failing > s_.sector) ask_halves(edge, n, failing, forwards);
            if (read(at, n)) {
                edge = forwards ? edge + n : edge - n;
                if (failing)
                    failing -= n;
                else
                    step = std::min(step * 2, s_.cluster);
                continue;
            }
            if (stopped_) return search::stopped;
            if (n == s_.sector) {
                map_.set(at, n, block_status::bad);
                bad_at = at;
                return search::bad;
            }
            failing = n;
        }
        return search::clean;
    }

    // Tells the drive of the next reads of the sweep from pos; returns
    // where they end.
    std::uint64_t announce_sweep(std::uint64_t pos) {
        constexpr int reads_ahead = 16;
        for (int i = 0; i < reads_ahead; ++i) {
            auto b = map_.next(block_status::non_tried, pos);
            if (!b) break;
            const std::uint64_t m = std::min(s_.cluster, b->size);
            io_.expect(b->pos, static_cast<std::size_t>(m));
            pos = b->pos + m;
        }
        return pos;
    }

    // Tells the drive of the read of n bytes a search makes at its edge.
    void ask(std::uint64_t edge, std::uint64_t n, bool forwards) {
        io_.expect(forwards ? edge : edge - n, static_cast<std::size_t>(n));
    }

    // Tells the drive of the reads that a search from edge makes next if
    // the drive goes on as it just did, so that they travel together: after
    // a bad sector the sectors past it, one by one (a run of bad sectors);
    // else reads growing from step (good bytes). Once told, the drive is
    // told again when the search leaves the reads it was told of, or when
    // the guess changes.
    void ask_ahead(std::uint64_t edge, std::uint64_t step, std::uint64_t to, bool forwards) {
        constexpr int reads_ahead = 8;
        const bool after_bad = forwards ? edge > map_.start() && map_.at(edge - s_.sector) == block_status::bad
                                        : edge < map_.end() && map_.at(edge) == block_status::bad;
        const bool inside = forwards ? asked_.from <= edge && edge < asked_.to : asked_.from < edge && edge <= asked_.to;
        if (inside && after_bad == asked_.after_bad && forwards == asked_.forwards) return;
        asked_ = {edge, edge, after_bad, forwards};
        for (int i = 0; i < reads_ahead && edge != to; ++i) {
            const std::uint64_t n = std::min(after_bad ? s_.sector : step, forwards ? to - edge : edge - to);
            ask(edge, n, forwards);
            edge = forwards ? edge + n : edge - n;
            if (!after_bad) step = std::min(step * 2, s_.cluster);
        }
        (forwards ? asked_.to : asked_.from) = edge;
    }

    // While the failing bytes next to the edge are halved: the drive is
    // told of the half read now (n bytes) and of the read after it
    // whichever way it goes, so that the next step's answer is on its way
    // while this one's comes.
    void ask_halves(std::uint64_t edge, std::uint64_t n, std::uint64_t failing, bool forwards) {
        auto next_read = [&](std::uint64_t f) { return f > s_.sector ? f / s_.sector / 2 * s_.sector : f; };
        ask(edge, n, forwards);
        if (n > s_.sector) ask(edge, next_read(n), forwards);
        ask(forwards ? edge + n : edge - n, next_read(failing - n), forwards);
    }

    // Each non-trimmed area from its leading edge forwards and from its
    // trailing edge backwards, each up to its first bad sector; the rest
    // becomes non-scraped.
    bool trim() {
        phase('*', 1);
        asked_ = {};
        std::uint64_t pos = map_.start();
        while (auto b = map_.next(block_status::non_trimmed, pos)) {
            std::uint64_t p = b->pos, q = b->end(), bad_at = 0;
            // An edge next to a bad sector counts as trimmed already.
            if (!(p > map_.start() && map_.at(p - 1) == block_status::bad)) {
                const search r = find_bad(p, q, true, bad_at);
                if (r == search::stopped) return false;
                p = r == search::bad ? bad_at + s_.sector : q;
            }
            if (p < q && !(q < map_.end() && map_.at(q) == block_status::bad)) {
                const search r = find_bad(q, p, false, bad_at);
                if (r == search::stopped) return false;
                q = r == search::bad ? bad_at : p;
            }
            if (p < q) map_.set(p, q - p, block_status::non_scraped);
            pos = b->end();
        }
        return true;
    }

    // Each non-scraped area forwards, from one bad sector to the next. An
    // area is left after give_up bad bytes in a row.
    bool scrape() {
        phase('/', 1);
        asked_ = {};
        std::uint64_t pos = map_.start();
        while (auto b = map_.next(block_status::non_scraped, pos)) {
            std::uint64_t bad_in_a_row = 0, bad_at = 0;
            for (std::uint64_t p = b->pos; p < b->end() && bad_in_a_row < s_.give_up;) {
                const search r = find_bad(p, b->end(), true, bad_at);
                if (r == search::stopped) return false;
                if (r == search::clean) break;
                bad_in_a_row = bad_at == p ? bad_in_a_row + s_.sector : s_.sector;
                p = bad_at + s_.sector;
            }
            pos = b->end();
        }
        return true;
    }

    bool retry() {
        for (unsigned pass = 1; pass <= s_.retries; ++pass) {
            phase('-', pass);
            // Each pass reads every sector that was bad when it began.
            std::vector<map_block> bad;
            for (const auto& b : map_.blocks())
                if (b.status == block_status::bad) bad.push_back(b);
            if (pass % 2 == 0) std::reverse(bad.begin(), bad.end());
            for (const auto& b : bad) {
                for (std::uint64_t i = 0; i < b.size; i += s_.sector) {
                    const std::uint64_t p = pass % 2 ? b.pos + i : b.end() - s_.sector - i;
                    map_.current_pos = p;
                    if (!read(p, s_.sector) && stopped_) return false;
                }
            }
        }
        return true;
    }

    void finish() {
        map_.current_pos = map_.end();
        phase('+', 1);
        io_.tick(map_);
    }

    std::uint64_t round_up(std::uint64_t n) const { return (n + s_.sector - 1) / s_.sector * s_.sector; }

    rescue_map& map_;
    rescue_io& io_;
    const rescue_settings& s_;
    std::uint64_t run_pos_ = 0, run_size_ = 0;
    bool stopped_ = false;
    // The bytes of the reads a search last told the drive of, and the
    // guess they were made on.
    struct asked_reads {
        std::uint64_t from = 0, to = 0;
        bool after_bad = false, forwards = true;
    } asked_;
    clock::time_point last_tick_ = clock::now();
};

}  // namespace

bool run_rescue(rescue_map& map, rescue_io& io, const rescue_settings& settings) {
    rescuer r(map, io, settings);
    return r.run();
}

}  // namespace host
