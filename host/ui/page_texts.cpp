#include "ui/page_texts.h"

#include "base/i18n.h"

namespace host::ui {

namespace {

struct page_text {
    const char* key;
    const char* text;
};

const page_text texts[] = {
    {"drive_n", N_("Drive %1%")},
    {"no_name", N_("(no name)")},
    {"unreadable", N_("unreadable")},
    {"details", N_("Details")},
    {"select_hint", N_("Select a drive or a partition in the tree.")},
    {"name", N_("Name")},
    {"size", N_("Size")},
    {"sector_size", N_("Sector size")},
    {"bytes_n", N_("%1% bytes")},
    {"sectors_of", N_("sectors of %1% bytes")},
    {"style", N_("Partition style")},
    {"raw_disk", N_("none (raw disk)")},
    {"signature", N_("Disk signature")},
    {"disk_guid", N_("Disk GUID")},
    {"usable", N_("Usable")},
    {"no_partitions", N_("No partitions.")},
    {"partition_n", N_("Partition %1%")},
    {"container", N_("(container)")},
    {"past_end", N_("(runs past the end of the disk)")},
    {"start", N_("Start")},
    {"length", N_("Length")},
    {"type", N_("Type")},
    {"boot", N_("Boot")},
    {"guid", N_("GUID")},
    {"attributes", N_("Attributes")},
    {"layout_error", N_("No partition table: %1%")},
    {"bar", N_("The disk to scale")},
    {"sectors", N_("Sectors")},
    {"sector", N_("Sector")},
    {"of_n", N_("of %1%")},
    {"previous", N_("Previous")},
    {"next", N_("Next")},
    {"show", N_("Show")},
    {"jump", N_("Jump to")},
    {"jump_mbr", N_("MBR (sector 0)")},
    {"jump_partition", N_("start of partition %1%")},
    {"jump_gpt", N_("GPT header")},
    {"jump_gpt_backup", N_("backup GPT header")},
    {"jump_ebr", N_("EBR at sector %1%")},
    {"keys", N_("PageUp and PageDown (or [ and ]) page through the sectors; Home goes to sector 0.")},
    {"fields", N_("Fields")},
    {"kind_mbr", N_("Master boot record")},
    {"kind_ebr", N_("Extended boot record (or a boot sector)")},
    {"kind_gpt_header", N_("GPT header")},
    {"field", N_("Field")},
    {"offset", N_("Offset")},
    {"value", N_("Value")},
    {"slot_n", N_("Slot %1%")},
    {"read_error", N_("Could not read: %1%")},
};

}  // namespace

json page_texts() {
    json doc = json::object();
    for (const auto& t : texts) doc[t.key] = tr(t.text);
    return doc;
}

}  // namespace host::ui
