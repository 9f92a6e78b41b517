// Runs inside the emulated machine: for every \\.\PhysicalDriveN that opens,
// prints as one JSON document what the plug-in's own code finds out about
// the drive: the bus type, which identification probe answered and with
// what, the friendly name, the name that the naming procedure gives, and the
// local drive's name, size, sector size and partition layout. The checks outside compare it with the disks they
// attached.
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comp.h"
#include "drive_name.h"
#include "kalo/interfaces.h"
#include "rwb_impl.h"
#include "win32/identify.h"
#include "win32/setupapi_wrap.h"

namespace {

class log_context final : public plugin_context {
public:
    bool is_remote() override { return false; }
    void remote_cookie(std::uint32_t* cookie) override {
        if (cookie) *cookie = 0;
    }
    void write_log(const char* text) override { std::fprintf(stderr, "log: %s", text ? text : "(null)\n"); }
};

const char* probe_name(comp::identify_result r) {
    switch (r) {
    case comp::identify_result::nothing: return "none";
    case comp::identify_result::smart: return "smart_identify";
    case comp::identify_result::sat: return "sat_identify or sat_ata_information";
    case comp::identify_result::sat_text: return "sat_ata_information";
    case comp::identify_result::inquiry: return "scsi_inquiry";
    }
    return "unknown";
}

std::string guid_text(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

// The identification as the drive's construction does it, on a handle of
// our own opened the same way.
nlohmann::json identification(std::uint32_t index, plugin_context& context) {
    nlohmann::json out;
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(index);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    out["bus_type"] = comp::query_bus_type(h);
    comp::identify_block block{};
    std::string text;
    const auto r = comp::identify_drive(h, static_cast<BYTE>(index & 0xFF), block, text);
    out["identify_result"] = static_cast<std::int32_t>(r);
    out["probe"] = probe_name(r);
    out["text"] = text;
    if (r == comp::identify_result::smart || r == comp::identify_result::sat)
        out["model"] = comp::model_from_identify(block);
    std::string friendly;
    if (comp::disk_names.lookup_friendly_name(index, friendly)) out["friendly_name"] = friendly;
    // The naming procedure on its own, apart from the drive's construction.
    try {
        comp::context_scope scope(&context);
        std::string name;
        comp::name_drive(h, index, name);
        out["naming"] = name;
    } catch (const std::exception& e) {
        out["naming_error"] = e.what();
    }
    CloseHandle(h);
    return out;
}

nlohmann::json layout(kalo::rwb& drive) {
    std::vector<std::uint8_t> buffer(48 + 144 * 128);
    std::uint64_t count = 0;
    if (!drive.drive_layout_ex(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &count) || count < 48)
        return nullptr;
    DRIVE_LAYOUT_INFORMATION_EX head;
    std::memcpy(&head, buffer.data(), 48);
    nlohmann::json out;
    out["style"] = head.PartitionStyle == 0 ? "mbr" : head.PartitionStyle == 1 ? "gpt" : "raw";
    nlohmann::json parts = nlohmann::json::array();
    for (DWORD i = 0; i < head.PartitionCount && 48 + 144 * (i + 1) <= count; ++i) {
        PARTITION_INFORMATION_EX p;
        std::memcpy(&p, buffer.data() + 48 + 144 * i, sizeof p);
        nlohmann::json e;
        e["offset"] = p.StartingOffset.QuadPart;
        e["length"] = p.PartitionLength.QuadPart;
        e["number"] = p.PartitionNumber;
        if (p.PartitionStyle == 1) {
            e["type"] = guid_text(p.Gpt.PartitionType);
        } else {
            if (p.Mbr.PartitionType == 0) continue;  // an unused slot
            e["type"] = p.Mbr.PartitionType;
        }
        parts.push_back(e);
    }
    out["partitions"] = parts;
    return out;
}

}  // namespace

int main() {
    log_context context;
    nlohmann::json drives = nlohmann::json::array();
    for (std::uint32_t index = 0; index < 32; ++index) {
        nlohmann::json d = identification(index, context);
        if (d.is_null()) continue;
        d["index"] = index;
        try {
            auto* drive = new comp::rwb_impl(index, &context);
            d["name"] = drive->name();
            d["size"] = drive->size();
            d["sector_size"] = drive->sector_size();
            d["layout"] = layout(*drive);
            drive->destroy();
        } catch (const std::exception& e) {
            d["error"] = e.what();
        }
        drives.push_back(d);
    }
    std::printf("%s\n", nlohmann::json{{"drives", drives}}.dump().c_str());
    return 0;
}
