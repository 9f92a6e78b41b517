// A stand-in for the host's disk service: IRemoteDisk over one in-memory
// disk, with every answer adjustable and every reference counted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kalo/remote_disk.h"
#include "marshaler.h"

namespace kalo_test {

// A stream over a copy of some bytes. It is owned by the service that made
// it and never deletes itself, so an excess Release shows up as a negative
// count instead of a freed object.
class memory_stream final : public ISequentialStream {
public:
    memory_stream(std::vector<std::uint8_t> bytes, HRESULT read_result, long report_adjust,
                  std::vector<std::string>* events = nullptr);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // Copies at most cb of the remaining bytes; reports the bytes copied
    // plus report_adjust (at least 0) and answers read_result.
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;

    long refs = 1;
    int reads = 0;
    ULONG last_read_size = 0;

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
    HRESULT read_result_;
    long report_adjust_;
    std::vector<std::string>* events_;
};

enum class method { describe, read_at, get_layout, get_layout_ex };

struct service_call {
    method what;
    DWORD index;
    ULONGLONG offset;  // ReadAt only
    DWORD count;       // the byte count of ReadAt, the capacity of the layouts
};

class remote_disk_double final : public IRemoteDisk {
public:
    explicit remote_disk_double(DWORD index);
    ~remote_disk_double();
    remote_disk_double(const remote_disk_double&) = delete;
    remote_disk_double& operator=(const remote_disk_double&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Describe(DWORD diskIndex, BSTR* name, ULONGLONG* sizeInBytes,
                                       DWORD* sectorSize) override;
    HRESULT STDMETHODCALLTYPE ReadAt(DWORD diskIndex, ULONGLONG byteOffset, DWORD byteCount,
                                     ISequentialStream** stream) override;
    HRESULT STDMETHODCALLTYPE GetLayout(DWORD diskIndex, DWORD capacity, ISequentialStream** stream) override;
    HRESULT STDMETHODCALLTYPE GetLayoutEx(DWORD diskIndex, DWORD capacity, ISequentialStream** stream) override;

    // The disk. Describe answers the size of `disk` unless described_size
    // is set; a null name when null_name is set.
    DWORD index;
    std::vector<std::uint8_t> disk;
    DWORD sector_size = 512;
    std::u16string name = u"Remote disk";
    bool null_name = false;
    long long described_size = -1;
    std::vector<std::uint8_t> layout;
    std::vector<std::uint8_t> layout_ex;

    // Answers of the methods, and of Read on the streams they hand out.
    // A failing method still writes decoy outputs, which the caller must
    // leave alone.
    HRESULT describe_result = S_OK;
    HRESULT read_at_result = S_OK;
    HRESULT layout_result = S_OK;
    HRESULT layout_ex_result = S_OK;
    HRESULT read_result = S_OK;
    long report_adjust = 0;

    // What happened: the calls with their arguments, and every call and
    // reference change of the service and its streams in order ("AddRef",
    // "Release", the method names, "stream Read", "stream AddRef",
    // "stream Release").
    std::vector<service_call> calls;
    std::vector<std::string> events;
    std::vector<std::unique_ptr<memory_stream>> streams;
    long refs = 1;  // the creator's reference
    memory_stream decoy_stream{{}, S_OK, 0};
    BSTR decoy_name = nullptr;

    // True when every stream handed out has been released exactly as often
    // as it was referenced, and the decoys were left alone.
    bool streams_balanced() const;

private:
    HRESULT hand_out(std::vector<std::uint8_t> bytes, HRESULT result, ISequentialStream** stream);

    aggregated_marshaler marshaler_{this};
};

}  // namespace kalo_test
