// The framework interfaces that the host and its plug-ins share.
//
// A host calls these objects through their tables of virtual functions by
// position, so the order of the declarations below is part of the calling
// contract: never reorder, insert or remove a virtual function. None of the
// interfaces has a virtual destructor (it would take table positions); objects
// end through destroy(), and the destructors are protected and non-virtual.
#pragma once

#include <cstdint>

namespace kalo {

class destroyable {
public:
    virtual void destroy() = 0;                       // 0

protected:
    destroyable() = default;
    destroyable(const destroyable&) = default;
    destroyable& operator=(const destroyable&) = default;
    ~destroyable() = default;
};

class icon : public destroyable {
public:
    virtual const char* name() = 0;                   // 1
    virtual void* reserved2() = 0;                    // 2
    virtual void* reserved3() = 0;                    // 3

protected:
    ~icon() = default;
};

template <typename T>
class enumerator : public destroyable {
public:
    virtual T* next() = 0;                            // 1

protected:
    ~enumerator() = default;
};

class rwb : public destroyable {
public:
    virtual const char* name() = 0;                   // 1
    virtual std::uint64_t block_size() = 0;           // 2
    virtual void set_block_size(std::uint64_t size) = 0;  // 3
    virtual bool read_blocks(std::uint64_t first, void* destination, std::uint64_t count) = 0;  // 4
    virtual std::uint64_t size() = 0;                 // 5
    virtual std::uint32_t sector_size() = 0;          // 6
    virtual bool drive_layout(void* buffer, std::uint32_t capacity, std::uint64_t* count) = 0;     // 7
    virtual bool drive_layout_ex(void* buffer, std::uint32_t capacity, std::uint64_t* count) = 0;  // 8
    virtual bool read_bytes(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;         // 9

protected:
    ~rwb() = default;
};

class item : public destroyable {
public:
    virtual const char* name() = 0;                   // 1
    virtual void* reserved2() = 0;                    // 2
    virtual kalo::icon* icon() = 0;                   // 3
    virtual enumerator<rwb>* devices() = 0;           // 4
    virtual void* reserved5() = 0;                    // 5
    virtual bool reserved6() = 0;                     // 6
    virtual std::int64_t reserved7() = 0;             // 7
    virtual void* reserved8() = 0;                    // 8
    virtual void* reserved9() = 0;                    // 9
    virtual std::uint32_t reserved10() = 0;           // 10
    virtual void* reserved11() = 0;                   // 11
    virtual void refresh() = 0;                       // 12
    virtual void* reserved13() = 0;                   // 13

protected:
    ~item() = default;
};

}  // namespace kalo

// The host object handed to root(); implemented by the host, never freed by
// the plug-in.
class plugin_context {
public:
    virtual bool is_remote() = 0;                              // 0: only bit 0 counts
    virtual void remote_cookie(std::uint32_t* cookie) = 0;     // 1
    virtual void write_log(const char* text) = 0;              // 2

protected:
    plugin_context() = default;
    plugin_context(const plugin_context&) = default;
    plugin_context& operator=(const plugin_context&) = default;
    ~plugin_context() = default;
};

namespace kalo {
using ::plugin_context;
}
