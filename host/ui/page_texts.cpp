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
    {"jobs", N_("Images and rescues")},
    {"jobs_folder", N_("Files are written into %1%; name them inside it.")},
    {"jobs_read_only", N_("Read-only: start kalo ui with --jobs-dir DIR to copy drives from this page.")},
    {"job_drive", N_("Drive")},
    {"job_kind", N_("Kind")},
    {"job_kind_rescue", N_("Rescue (with a mapfile)")},
    {"job_kind_image", N_("Image")},
    {"job_file", N_("File")},
    {"job_map", N_("Mapfile")},
    {"job_hashes", N_("Hashes:")},
    {"job_overwrite", N_("overwrite")},
    {"job_start", N_("Start")},
    {"job_stop", N_("Stop")},
    {"job_refused", N_("Not started: %1%")},
    {"job_rescue_of", N_("Rescue of drive %1% into %2%")},
    {"job_image_of", N_("Image of drive %1% into %2%")},
    {"job_done", N_("%1% of %2% (%3%)")},
    {"job_rescued", N_("%1% of %2% rescued")},
    {"job_state_running", N_("running")},
    {"job_state_done", N_("done")},
    {"job_state_incomplete", N_("ended, not complete")},
    {"job_state_stopped", N_("stopped")},
    {"job_state_failed", N_("failed")},
};

}  // namespace

json page_texts() {
    json doc = json::object();
    for (const auto& t : texts) doc[t.key] = tr(t.text);
    return doc;
}

}  // namespace host::ui
