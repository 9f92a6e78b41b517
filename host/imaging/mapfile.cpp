#include "imaging/mapfile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "imaging/temporary_file.h"

namespace host {

namespace fs = std::filesystem;

namespace {

std::string time_text(std::time_t t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return text;
}

}  // namespace

namespace {

// The text of the mapfile in a held folder, up to longest bytes and one.
std::string read_placed(const std::string& path, const placed_file& at, std::size_t longest) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(at.folder->open_read(at.name), std::fclose);
    if (!in) throw failure(trf("cannot read %1%: %2%", path, errno_text()));
    std::string text;
    char piece[65536];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, in.get())) > 0 && text.size() <= longest;)
        text.append(piece, n);
    if (std::ferror(in.get())) throw failure(trf("cannot read %1%: %2%", path, errno_text()));
    if (text.size() > longest) throw failure(trf("%1% is over 1 GiB: it is no mapfile", path));
    return text;
}

}  // namespace

std::string read_mapfile_text(const std::string& path, const placed_file* at) {
    std::error_code ec;
    const fs::path p = utf8_path(path);
    constexpr std::uintmax_t longest = 1ull << 30;
    if (at) return read_placed(path, *at, longest);
    if (fs::file_size(p, ec) > longest && !ec) throw failure(trf("%1% is over 1 GiB: it is no mapfile", path));
    std::ifstream in(p, std::ios::binary);
    if (!in) throw failure(trf("cannot read %1%: %2%", path, errno_text()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw failure(trf("cannot read %1%: %2%", path, errno_text()));
    return text;
}

std::optional<rescue_map> load_mapfile(const std::string& path, const drive_entry& d, const byte_range& r,
                                       const placed_file* at) {
    std::error_code ec;
    const auto status = fs::status(utf8_path(path), ec);
    const platform::entry_kind kind = at ? at->folder->kind(at->name)
                                      : !fs::exists(status)          ? platform::entry_kind::none
                                      : fs::is_regular_file(status)  ? platform::entry_kind::regular
                                                                     : platform::entry_kind::other;
    if (kind == platform::entry_kind::none) return std::nullopt;
    if (kind != platform::entry_kind::regular) throw failure(trf("%1% is no mapfile: not a regular file", path));
    const std::string text = read_mapfile_text(path, at);
    if (text.empty()) return std::nullopt;
    std::string error;
    auto map = parse_mapfile(text, error);
    if (!map) throw failure(trf("%1% is not a mapfile kalo can resume from: %2%", path, error));
    if (map->start() != r.offset || map->size() != r.length)
        throw failure(trf("%1% maps bytes %2% to %3%, but this copy is of bytes %4% to %5% of drive %6% (%7% bytes): "
                          "it belongs to another copy; give the same range or another mapfile",
                          path, map->start(), map->end(), r.offset, r.offset + r.length, d.index, d.size));
    for (const auto& b : map->blocks())
        if (b.pos % r.block_size || b.size % r.block_size)
            throw failure(trf("%1%: the block at byte %2% is not made of whole %3%-byte blocks; give the --block-size "
                              "it was made with",
                              path, b.pos, r.block_size));
    return map;
}

mapfile_writer::mapfile_writer(std::string path, const drive_entry& d, const byte_range& r, std::string file,
                               const std::string& partition, std::optional<placed_file> at)
    : path_(std::move(path)),
      at_(std::move(at)),
      about_("Copy of drive " + std::to_string(d.index) + " (" + (d.has_name ? printable(d.name) : "no name") + ", " +
             std::to_string(d.size) + " bytes)" + (partition.empty() ? "" : ", partition " + partition) + " to " +
             printable(file) + ", block size " +
             std::to_string(r.block_size)),
      started_(std::time(nullptr)) {}

void mapfile_writer::write(const rescue_map& m) const {
    std::vector<std::string> comments{
        "Mapfile. Created by kalo " KALO_VERSION, about_, "Start time:   " + time_text(started_),
        "Current time: " + time_text(std::time(nullptr)),
        std::string(phase_name(m.current_status)) +
            (m.current_status == '+' ? "" : ", pass " + std::to_string(m.current_pass))};
    temporary_file temp = at_ ? temporary_file(at_->folder, at_->name) : temporary_file(utf8_path(path_), false);
    const std::string text = format_mapfile(m, comments);
    if (std::fwrite(text.data(), 1, text.size(), temp.get()) != text.size())
        throw failure(trf("cannot write %1%: %2%", path_utf8(temp.path()), errno_text()));
    temp.commit(utf8_path(path_), true);
}

}  // namespace host
