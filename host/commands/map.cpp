// kalo map: a rescue's mapfile drawn, on the terminal and as SVG.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"
#include "commands/commands.h"
#include "imaging/mapfile.h"
#include "views/map_view.h"
#include "views/terminal.h"

namespace host {

namespace {

void write_svg(const std::string& path, const std::string& svg) {
    std::ofstream file(utf8_path(path), std::ios::binary | std::ios::trunc);
    file << svg;
    file.close();
    if (!file) throw failure(trf("cannot write %1%: %2%", path, errno_text()));
}

}  // namespace

void map_command(environment& env, const map_options& o) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(utf8_path(o.file), ec))
        throw failure(trf("%1% is no mapfile: not a regular file", o.file));
    std::string error;
    auto map = parse_mapfile(read_mapfile_text(o.file), error);
    if (!map) throw failure(trf("%1% is no mapfile: %2%", o.file, error));

    const auto cells = map_cells(*map, picture_width(122));
    const std::string heading = map_heading(o.file, *map);
    if (o.svg) write_svg(*o.svg, map_svg(cells, *map, heading));
    if (env.json) {
        json doc = map_json(o.file, *map, cells);
        if (o.svg) doc["svg"] = *o.svg;
        print_json(doc);
        return;
    }
    print_map_text(heading, *map, cells, output_in_colour());
}

}  // namespace host
