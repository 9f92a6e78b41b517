// Copying a drive that has read errors, in the phases GNU ddrescue's manual
// describes, so that the good parts come first and little time goes into
// the bad ones:
//  1. copying: the non-tried parts in large reads. The first pass goes
//     forwards; where a large read fails it reads that part again in
//     clusters, marks a failed cluster non-trimmed and skips ahead by a
//     step that doubles with each error in a row (up to 1% of the range)
//     and shrinks back at good data; the skipped part stays non-tried.
//     The second pass goes backwards over what is still non-tried and
//     leaves the rest of an area after its first error. The third sweeps
//     forwards over every non-tried cluster left.
//  2. trimming: each non-trimmed area is read from its leading edge
//     forwards and from its trailing edge backwards, each until a bad
//     sector; the rest becomes non-scraped.
//  3. scraping: each non-scraped area is read forwards, every sector that
//     is not bad ending finished. An area gives up after 1 MiB of bad
//     sectors in a row (the rest stays non-scraped for a later run): a dead
//     drive ends in about the time a good one takes.
//  Both read as if sector by sector, and the map ends as it would then: a
//  sector is bad only when it failed as a read of its own. But the good
//  sectors between two bad ones are read in a few reads, not one each:
//  reads grow from one sector while they succeed, and a read that fails is
//  halved until the bad sector is read alone.
//  4. retrying: passes over the bad sectors, alternating direction.
// The phases work on the map only, so an interrupted rescue goes on from
// its mapfile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/rescue_map.h"

namespace host {

// What the phases read from and hand the good bytes to.
class rescue_io {
public:
    // Reads size bytes at drive position pos into out; false when it fails.
    virtual bool read(std::uint64_t pos, std::uint8_t* out, std::size_t size) = 0;
    // A read of exactly [pos, pos + size) is likely soon: the drive may
    // start it now, beside the others it was told of. Only a hint: what
    // counts is what read() answers.
    virtual void expect(std::uint64_t pos, std::size_t size) {
        (void)pos;
        (void)size;
    }
    // A buffer of at least the largest read's size for the next reads; the
    // same one until keep() takes it.
    virtual std::uint8_t* buffer() = 0;
    // The first size bytes of buffer() are the drive's bytes from pos: they
    // go to the copy, and the next buffer() is a fresh one.
    virtual void keep(std::uint64_t pos, std::size_t size) = 0;
    // Checked after every read, failed or not: true to end the rescue now
    // (a signal, a drive that went away, a copy that cannot be written); a
    // failed read is then not taken as a bad sector.
    virtual bool stopping() = 0;
    // Called now and then with the map as it stands (progress, saving it).
    virtual void tick(const rescue_map& map) = 0;

protected:
    ~rescue_io() = default;
};

struct rescue_settings {
    std::uint64_t sector = 512;           // the unit of the sector-by-sector phases
    std::uint64_t large_read = 4 << 20;   // reads of the first copying pass
    std::uint64_t cluster = 64 << 10;     // reads of the later passes, the first skip
    std::uint64_t give_up = 1 << 20;      // bad bytes in a row after which scraping leaves an area
    unsigned retries = 0;                 // retry passes
};

// Runs the phases over the map (its non-finished parts) with the io. Returns
// false when io.stopping() ended it early.
bool run_rescue(rescue_map& map, rescue_io& io, const rescue_settings& settings);

}  // namespace host
