// Loading the plug-in and talking to it: the library with its three entry
// points, the host's plugin_context, and the tree session that owns every
// object the plug-in hands out and ends each through destroy().
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drives/drive_problem.h"
#include "kalo/interfaces.h"

namespace host {

// How the plug-in's log lines are shown: each as it is to a file (--log),
// each marked on stderr (--verbose), and without --verbose the first of
// each kind as one warning that says what it means.
struct plugin_log_target {
    std::FILE* file = nullptr;  // --log FILE, or null
    std::string file_name;
    bool verbose = false;
};

// The host's side of the contract: the mode, the service cookie and the log.
class host_context final : public plugin_context {
public:
    explicit host_context(plugin_log_target log) : log_(std::move(log)) {}

    bool is_remote() override { return remote_; }
    void remote_cookie(std::uint32_t* cookie) override;
    void write_log(const char* text) override;

    void set_remote(std::uint32_t cookie) {
        remote_ = true;
        cookie_ = cookie;
    }
    std::size_t log_entries() const { return log_entries_; }

private:
    void warn_once(std::string_view line);

    plugin_log_target log_;
    unsigned warned_kinds_ = 0;  // one bit per plugin_log_kind already warned of
    bool remote_ = false;
    std::uint32_t cookie_ = 0xFFFFFFFF;
    std::size_t log_entries_ = 0;
};

// One drive as the enumerator handed it out. The session owns the object.
struct drive_entry {
    std::uint32_t index = 0;       // position in the enumeration: drive N
    kalo::rwb* drive = nullptr;
    bool has_name = false;
    std::string name;
    std::uint64_t size = 0;        // 0: the drive cannot be read
    std::uint32_t sector_size = 0;
    // Why a drive of size 0 cannot be read, where the system said it.
    std::optional<drive_problem> problem;
    // The plug-in's object; null for a drive it left out of its list.
    bool listed_by_plugin() const { return drive != nullptr; }
};

// Why drive N cannot be read, or nothing when no reason is known.
using drive_explainer = std::function<std::optional<drive_problem>(std::uint32_t)>;

// The loaded plug-in from load() to unload(), its item and the drives.
class plugin_session {
public:
    // Loads the library, calls load and root. Throws host::failure when the
    // library cannot be loaded or refuses to start.
    plugin_session(const std::string& library_path, host_context& context);
    ~plugin_session();
    plugin_session(const plugin_session&) = delete;
    plugin_session& operator=(const plugin_session&) = delete;

    const char* item_name();
    const char* icon_name();

    // Every drive of the enumeration, in order. Entries stay where they are
    // while the enumeration goes on.
    const std::deque<drive_entry>& all_drives();
    // Drive n, or null when the enumeration has fewer drives.
    const drive_entry* drive(std::uint32_t n);

    // Asked for every drive of size 0. The plug-in ends its list at its last
    // readable drive; the drives of the platform's list after that one
    // (`platform_drives` in all) whose open failed are added as unreadable,
    // with no object, so that they are named with their reason and keep
    // their numbers. Set before the enumeration starts.
    void explain_unreadable(drive_explainer why, std::size_t platform_drives);

private:
    bool next_drive();
    void finish_enumeration();

    void* library_ = nullptr;
    void (*unload_)() = nullptr;
    kalo::item* item_ = nullptr;
    kalo::enumerator<kalo::rwb>* enumerator_ = nullptr;
    bool enumeration_done_ = false;
    std::deque<drive_entry> drives_;
    drive_explainer why_;
    std::size_t platform_drives_ = 0;
};


}  // namespace host
