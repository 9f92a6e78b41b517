#include "drives/partition_names.h"

#include <algorithm>
#include <optional>

#include "base/failure.h"
#include "base/i18n.h"
#include "disklayout/layout.h"
#include "drives/drive_disk.h"

namespace host {

namespace {

std::string linux_name(std::uint32_t number) { return "p" + std::to_string(number); }

// The MBR's slots are p1 to p4 whatever is in them (the extended partition
// too); each logical drive of the chain takes the next number from 5 on, and
// the chain's links take none.
std::vector<std::string> mbr_names(const layout_view& view) {
    std::vector<std::string> names(view.partitions.size());
    // A disk formatted whole lists one partition, not four slots: Linux
    // sees a file system there, no partition.
    if (view.entry_count % 4 != 0) return names;
    std::uint32_t next_logical = 5;
    for (std::size_t i = 0; i < view.partitions.size(); ++i) {
        const partition_view& p = view.partitions[i];
        if (p.slot < 4)
            names[i] = linux_name(static_cast<std::uint32_t>(p.slot) + 1);
        else if (!p.container())
            names[i] = linux_name(next_logical++);
    }
    return names;
}

// The GPT as disklayout reads it through the drive, for the entries'
// indexes; nothing when it cannot be read.
std::optional<disklayout::parsed_layout> read_gpt(const drive_entry& d, remote_publication* remote) {
    const drive_disk disk(d, d.sector_size ? d.sector_size : 512, remote);
    disklayout::parsed_layout parsed = disklayout::read_layout(disk.disk());
    if (parsed.code != disklayout::status::ok || parsed.style != disklayout::partition_style::gpt) return std::nullopt;
    return parsed;
}

std::vector<std::string> gpt_names(const drive_entry& d, const layout_view& view, remote_publication* remote) {
    std::vector<std::string> names(view.partitions.size());
    const auto parsed = read_gpt(d, remote);
    if (!parsed) return names;
    for (std::size_t i = 0; i < view.partitions.size(); ++i) {
        const partition_view& p = view.partitions[i];
        auto entry = std::find_if(parsed->partitions.begin(), parsed->partitions.end(), [&](const auto& e) {
            return e.unique_guid.bytes == p.id && e.starting_offset == p.start && e.length == p.length;
        });
        if (entry != parsed->partitions.end()) names[i] = linux_name(entry->gpt_entry_index + 1);
    }
    return names;
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

// The index in view of the partition text names, or -1.
std::ptrdiff_t find_partition(const layout_view& view, const std::vector<std::string>& names, const std::string& text) {
    for (std::size_t i = 0; i < view.partitions.size(); ++i) {
        const partition_view& p = view.partitions[i];
        if (text[0] == 'p' ? names[i] == text : p.number != 0 && std::to_string(p.number) == text)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

}  // namespace

std::vector<std::string> linux_partition_names(const drive_entry& d, const layout_view& view,
                                               remote_publication* remote) {
    switch (view.style) {
    case layout_style::mbr: return mbr_names(view);
    case layout_style::gpt: return gpt_names(d, view, remote);
    default: return std::vector<std::string>(view.partitions.size());
    }
}

std::string partition_list(const layout_view& view, const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < view.partitions.size(); ++i) {
        const partition_view& p = view.partitions[i];
        if (p.container() || p.number == 0) continue;
        if (!list.empty()) list += ", ";
        list += std::to_string(p.number);
        if (!names[i].empty()) list += " (" + names[i] + ")";
    }
    return list;
}

partition_choice choose_partition(const layout_view& view, const std::vector<std::string>& names, std::uint32_t n,
                                  const std::string& text) {
    const bool linux_form = text.size() > 1 && text[0] == 'p' && all_digits(text.substr(1));
    if (!linux_form && !all_digits(text))
        throw failure(trf("--partition %1%: give a partition number as kalo layout shows it (1, 2, ...) or a Linux "
                          "name (p1, p5, ...)",
                          text),
                      exit_usage);
    const std::string list = partition_list(view, names);
    const std::ptrdiff_t found = find_partition(view, names, text);
    if (found < 0) {
        if (list.empty()) throw failure(trf("--partition %1%: drive %2% has no partitions", text, n), exit_usage);
        throw failure(trf("--partition %1%: drive %2% has no such partition; its partitions are %3%", text, n, list),
                      exit_usage);
    }
    const partition_view& p = view.partitions[static_cast<std::size_t>(found)];
    if (p.container())
        throw failure(trf("--partition %1%: that is the extended partition of drive %2%, a container of logical "
                          "drives; its partitions are %3%",
                          text, n, list),
                      exit_usage);
    if (p.past_end)
        throw failure(trf("partition %1% of drive %2% runs past the end of the drive: it cannot be read whole", text, n));
    return {p.number, names[static_cast<std::size_t>(found)], p.start, p.length};
}

std::uint32_t linux_number(const std::string& linux_name) {
    if (linux_name.size() < 2 || linux_name[0] != 'p' || linux_name.size() > 10) return 0;
    std::uint32_t n = 0;
    for (std::size_t i = 1; i < linux_name.size(); ++i) {
        if (linux_name[i] < '0' || linux_name[i] > '9') return 0;
        n = n * 10 + static_cast<std::uint32_t>(linux_name[i] - '0');
    }
    return n;
}

}  // namespace host
