#include "drives/drive_reader.h"

#include <algorithm>
#include <cstring>

#include "base/failure.h"
#include "base/i18n.h"
#include "remote/remote_service.h"

namespace host {

namespace {

constexpr std::size_t salvage_piece = 64 * 1024;

}  // namespace

drive_reader::drive_reader(const drive_entry& drive, std::uint64_t block_size, remote_publication* remote)
    : drive_(drive), block_size_(block_size), remote_(remote) {
    drive_.drive->set_block_size(block_size_);
}

bool drive_reader::read(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    if (length == 0) return true;
    return drive_.drive->read_blocks(offset / block_size_, out, length / block_size_);
}

void drive_reader::expect(std::uint64_t offset, std::size_t length) {
    if (remote_ && length) remote_->service().expect(drive_.index, offset, length);
}

bool drive_reader::lost() const { return remote_ && remote_->service().disk_lost(drive_.index); }

std::string drive_reader::failure_detail() const { return remote_ ? remote_->service().last_error() : std::string(); }

std::vector<bad_range> drive_reader::salvage(std::uint64_t offset, std::uint8_t* out, std::size_t length,
                                             bool stop_at_first) {
    std::vector<bad_range> bad;
    auto add_bad = [&](std::uint64_t at, std::uint64_t n) {
        if (!bad.empty() && bad.back().offset + bad.back().length == at)
            bad.back().length += n;
        else
            bad.push_back({at, n});
    };
    std::size_t piece = static_cast<std::size_t>(std::max<std::uint64_t>(salvage_piece / block_size_, 1) * block_size_);
    for (std::size_t done = 0; done < length; done += piece) {
        std::size_t n = std::min(piece, length - done);
        if (read(offset + done, out + done, n)) continue;
        for (std::size_t b = 0; b < n; b += block_size_) {
            if (lost()) throw failure(trf("reading drive %1% failed at byte %2%: %3%", drive_.index, offset + done + b,
                                          failure_detail()));
            if (read(offset + done + b, out + done + b, block_size_)) continue;
            std::memset(out + done + b, 0, block_size_);
            add_bad(offset + done + b, block_size_);
            if (stop_at_first) return bad;
        }
    }
    return bad;
}

}  // namespace host
