#include "drives/plugin_host.h"

#include <vector>

#include "base/failure.h"
#include "base/i18n.h"
#include "kalo/plugin.h"
#include "platform/platform.h"
#include "base/output.h"
#include "base/text.h"
#include "drives/plugin_log.h"

namespace host {

void host_context::remote_cookie(std::uint32_t* cookie) {
    if (cookie) *cookie = cookie_;
}

void host_context::write_log(const char* text) {
    ++log_entries_;
    if (!text) return;
    // One line each, whatever the text holds: a drive's name in it cannot
    // break the line or reach the terminal.
    std::string_view line(text);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // A log file gets the lines as they are; on the terminal they are
    // marked as the plug-in's.
    if (log_.file) {
        std::fputs((printable(line) + "\n").c_str(), log_.file);
        std::fflush(log_.file);
    }
    if (log_.verbose) {
        std::fputs(("kalo: plug-in: " + printable(line) + "\n").c_str(), stderr);
        std::fflush(stderr);
        return;
    }
    warn_once(line);
}

void host_context::warn_once(std::string_view line) {
    const plugin_log_meaning meaning = explain_plugin_log_line(line);
    const unsigned bit = 1u << static_cast<unsigned>(meaning.kind);
    if (warned_kinds_ & bit) return;
    warned_kinds_ |= bit;
    warn(meaning.text + " " +
         (log_.file ? trf("(the plug-in's own lines are in %1%)", log_.file_name)
                    : tr("(--verbose shows the plug-in's own lines)")));
}

plugin_session::plugin_session(const std::string& library_path, host_context& context) {
    std::string error;
    library_ = platform::open_library(library_path, error);
    if (!library_) throw failure(trf("cannot load the plug-in %1%: %2%", library_path, error));
    auto load = reinterpret_cast<kalo_load_fn>(platform::library_symbol(library_, "load"));
    auto root = reinterpret_cast<kalo_root_fn>(platform::library_symbol(library_, "root"));
    unload_ = reinterpret_cast<kalo_unload_fn>(platform::library_symbol(library_, "unload"));
    if (!load || !root || !unload_) {
        platform::close_library(library_);
        library_ = nullptr;
        throw failure(trf("%1% is not a kalo plug-in: it does not export load, root and unload", library_path));
    }
    if (!load()) {
        platform::close_library(library_);
        library_ = nullptr;
        throw failure(trf("the plug-in %1% refused to load", library_path));
    }
    item_ = root(&context);
    if (!item_) {
        unload_();
        platform::close_library(library_);
        library_ = nullptr;
        throw failure(trf("the plug-in %1% gave no tree item (see its log above)", library_path));
    }
}

plugin_session::~plugin_session() {
    for (auto& d : drives_)
        if (d.drive) d.drive->destroy();
    if (enumerator_) enumerator_->destroy();
    if (item_) item_->destroy();
    if (unload_) unload_();
    platform::close_library(library_);
}

const char* plugin_session::item_name() {
    const char* name = item_->name();
    return name ? name : "";
}

const char* plugin_session::icon_name() {
    kalo::icon* icon = item_->icon();
    const char* name = icon ? icon->name() : nullptr;
    return name ? name : "";
}

bool plugin_session::next_drive() {
    if (enumeration_done_) return false;
    if (!enumerator_) enumerator_ = item_->devices();
    kalo::rwb* drive = enumerator_ ? enumerator_->next() : nullptr;
    if (!drive) {
        finish_enumeration();
        return false;
    }
    drive_entry entry;
    entry.index = static_cast<std::uint32_t>(drives_.size());
    entry.drive = drive;
    const char* name = drive->name();
    entry.has_name = name != nullptr;
    if (name) entry.name = name;
    entry.size = drive->size();
    entry.sector_size = drive->sector_size();
    if (entry.size == 0 && why_) entry.problem = why_(entry.index);
    drives_.push_back(std::move(entry));
    return true;
}

void plugin_session::finish_enumeration() {
    enumeration_done_ = true;
    if (enumerator_) {
        enumerator_->destroy();
        enumerator_ = nullptr;
    }
    if (!why_) return;
    // The drives after the plug-in's last one, up to the last whose open
    // failed: those before it are added too, so the numbers stay.
    std::vector<drive_entry> left_out;
    std::size_t keep = 0;
    for (std::size_t i = drives_.size(); i < platform_drives_; ++i) {
        drive_entry entry;
        entry.index = static_cast<std::uint32_t>(i);
        entry.problem = why_(entry.index);
        if (entry.problem) keep = left_out.size() + 1;
        left_out.push_back(std::move(entry));
    }
    left_out.resize(keep);
    for (auto& entry : left_out) drives_.push_back(std::move(entry));
}

void plugin_session::explain_unreadable(drive_explainer why, std::size_t platform_drives) {
    why_ = std::move(why);
    platform_drives_ = platform_drives;
}

const std::deque<drive_entry>& plugin_session::all_drives() {
    while (next_drive()) {
    }
    return drives_;
}

const drive_entry* plugin_session::drive(std::uint32_t n) {
    while (drives_.size() <= n && next_drive()) {
    }
    return n < drives_.size() ? &drives_[n] : nullptr;
}

}  // namespace host
