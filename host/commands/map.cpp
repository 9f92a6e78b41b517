// kalo map: a rescue's mapfile drawn, on the terminal and as SVG.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"
#include "commands/commands.h"
#include "imaging/mapfile.h"
#include "imaging/temporary_file.h"
#include "views/map_grid.h"
#include "views/map_view.h"
#include "views/terminal.h"

namespace host {

namespace {

// OUT follows the rules of every file kalo writes: an existing one is
// replaced only with --force, and then by a new file renamed over it, never
// written through (a link to the mapfile or an image stays as it was); the
// mapfile itself, under any of its names, is never OUT.
// Whether OUT is a stream (a FIFO, a character device) written directly.
bool check_svg_target(const map_options& o) {
    if (same_file(utf8_path(*o.svg), utf8_path(o.file)))
        throw failure(trf("--svg %1%: that is the mapfile itself", *o.svg), exit_usage);
    return check_target(utf8_path(*o.svg), *o.svg, o.force);
}

void write_svg(const map_options& o, const std::string& svg, bool stream) {
    const std::filesystem::path target = utf8_path(*o.svg);
    temporary_file file(target, stream);
    if (std::fwrite(svg.data(), 1, svg.size(), file.get()) != svg.size())
        throw failure(trf("cannot write %1%: %2%", *o.svg, errno_text()));
    file.commit(target, o.force);
}

}  // namespace

void map_command(environment& env, const map_options& o) {
    std::error_code ec;
    const auto status = std::filesystem::status(utf8_path(o.file), ec);
    if (status.type() == std::filesystem::file_type::not_found) throw failure(trf("%1%: no such file", o.file));
    if (ec) throw failure(trf("cannot read %1%: %2%", o.file, platform::error_text(ec.value())));
    if (!std::filesystem::is_regular_file(status)) throw failure(trf("%1% is no mapfile: not a regular file", o.file));
    std::string error;
    auto map = parse_mapfile(read_mapfile_text(o.file), error);
    if (!map) throw failure(trf("%1% is no mapfile: %2%", o.file, error));

    const bool svg_stream = o.svg && check_svg_target(o);
    const unsigned width = picture_width(122);
    const std::string heading = map_heading(o.file, *map);
    if (o.svg) write_svg(o, map_grid_svg(*map, heading), svg_stream);
    if (env.json) {
        json doc = map_json(o.file, *map, map_cells(*map, width));
        if (o.svg) doc["svg"] = *o.svg;
        print_json(doc);
        return;
    }
    print_map_text(heading, *map, width, output_in_colour());
}

}  // namespace host
