// The Hard Disks item, the icon that every such item shows, and (in the
// source file) the enumerator of its drives.
#pragma once

#include <cstdint>
#include <string>

#include "kalo/interfaces.h"

namespace comp {

class item_impl final : public kalo::item {
public:
    // Keeps the context for its enumerators and translates "Hard Disks" once.
    explicit item_impl(plugin_context* context);
    item_impl(const item_impl&) = delete;
    item_impl& operator=(const item_impl&) = delete;

    void destroy() override;
    const char* name() override;
    void* reserved2() override;
    // The process-wide icon, built at the first call; not owned by the caller.
    kalo::icon* icon() override;
    // A new enumerator of the drives at indexes 0 to 255, owned by the caller.
    kalo::enumerator<kalo::rwb>* devices() override;
    void* reserved5() override;
    bool reserved6() override;
    std::int64_t reserved7() override;
    void* reserved8() override;
    void* reserved9() override;
    std::uint32_t reserved10() override;
    void* reserved11() override;
    // Empties the friendly-name cache shared by all items and local drives.
    void refresh() override;
    void* reserved13() override;

private:
    ~item_impl() = default;

    plugin_context* context_;
    std::string display_name_;
};

// The one icon of the process. It lives until the library leaves the
// process; destroy does nothing.
class icon_impl final : public kalo::icon {
public:
    icon_impl() = default;
    icon_impl(const icon_impl&) = delete;
    icon_impl& operator=(const icon_impl&) = delete;
    ~icon_impl() = default;

    void destroy() override;
    const char* name() override;
    void* reserved2() override;
    void* reserved3() override;

private:
    std::string file_name_ = "comp.png";
};

}  // namespace comp
