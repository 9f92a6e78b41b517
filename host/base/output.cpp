#include "base/output.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/failure.h"
#include "base/i18n.h"
#include "platform/platform.h"
#include "base/text.h"
#include "platform/unicode.h"

namespace host {

namespace {

bool lost = false;
std::FILE* sink = stdout;
std::vector<std::string> warnings;

[[noreturn]] void output_failed(int error) {
    lost = true;
    throw failure(trf("cannot write to standard output: %1%", platform::error_text(error)));
}

// Makes every key and text of the document well-formed UTF-8.
json cleaned(const json& value) {
    if (value.is_string()) return valid_utf8(value.get_ref<const std::string&>());
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) out.push_back(cleaned(item));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) out[valid_utf8(key)] = cleaned(item);
        return out;
    }
    return value;
}

}  // namespace

void out_bytes(const void* data, std::size_t size) {
    if (lost) output_failed(EIO);
    if (platform::write_console(sink, std::string_view(static_cast<const char*>(data), size))) return;
    errno = 0;
    if (std::fwrite(data, 1, size, sink) != size) output_failed(errno ? errno : EIO);
}

void set_output(std::FILE* stream) { sink = stream; }

std::FILE* output_stream() { return sink; }

void out(std::string_view text) { out_bytes(text.data(), text.size()); }

void print_json(json document) {
    if (!warnings.empty()) {
        json list = json::array();
        for (const auto& w : warnings) list.push_back(w);
        document["warnings"] = std::move(list);
    }
    out(cleaned(document).dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

void finish_output() {
    if (lost) return;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int error = errno;
    if (!flushed) output_failed(error ? error : EIO);
    errno = 0;
    if (std::fclose(stdout) != 0) output_failed(errno ? errno : EIO);
}

bool output_lost() { return lost; }

void print_error(std::string_view message) {
    const std::string line = "kalo: " + printable(message) + "\n";
    if (!platform::write_console(stderr, line)) std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void warn(const std::string& message) {
    print_error(trf("warning: %1%", message));
    warnings.push_back(message);
}

}  // namespace host
