// kalo's text output of a layout on hostile tables and names: the input is a
// drive name (up to the first NUL byte) and a DRIVE_LAYOUT_INFORMATION_EX
// byte image (the rest), which the host decodes and prints as `kalo layout`
// does. The text must hold no byte a terminal acts on besides the line
// ends (every name's control characters escaped), and a GPT table must show
// a heading, one line per partition and one detail line under each.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/output.h"
#include "drives/drive_layout.h"
#include "drives/file_systems.h"
#include "views/layout_view.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "layout_text_fuzz: %s\n%s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    if (!nul) return 0;
    host::drive_entry drive;
    drive.has_name = true;
    drive.name.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(nul - data));
    drive.size = 8u << 20;
    drive.sector_size = 512;
    const std::uint8_t* table = nul + 1;
    const std::size_t table_size = size - static_cast<std::size_t>(table - data);

    std::string error;
    auto view = host::decode_layout_ex(table, table_size, error);
    if (!view) return 0;

    char* text = nullptr;
    std::size_t text_size = 0;
    std::FILE* sink = open_memstream(&text, &text_size);
    if (!sink) return 0;
    host::set_output(sink);
    host::drive_partitions parts;
    parts.layout = *view;
    parts.linux_names.resize(view->partitions.size());
    parts.device_nodes.resize(view->partitions.size());
    parts.file_systems.resize(view->partitions.size());
    host::print_layout_text(drive, 0, parts);
    std::fclose(sink);
    host::set_output(stdout);
    const std::string out(text, text_size);
    std::free(text);

    std::size_t lines = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c == '\n') ++lines;
        if ((c < 0x20 && c != '\n') || c == 0x7F) fail("a control character reached the text", out);
        if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0)
            fail("a C1 control reached the text", out);
    }
    if (out.empty() || out.back() != '\n') fail("the text does not end with a line end", out);
    if (view->style == host::layout_style::gpt && !view->partitions.empty()) {
        // Drive, style, usable range, the disk's bar, the table's heading,
        // then two lines per partition; a blank line and the file systems'
        // table, its heading and a line per partition that is no container.
        std::size_t volumes = 0;
        for (const auto& p : view->partitions) volumes += p.container() ? 0 : 1;
        const std::size_t expected = 3 + (view->extended_form ? 0 : 1) + 1 + 1 + 2 * view->partitions.size() + 1 + 1 +
                                     volumes;
        if (lines != expected) fail("the GPT table has the wrong number of lines", out);
    }
    return 0;
}
