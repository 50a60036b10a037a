// A minimal NVTX v3 tool, loaded by NVTX through NVTX_INJECTION64_PATH: it
// records domain creation and destruction and every range pushed or popped on
// a domain, with the attributes it was pushed with.
#include "nvtx_recorder.h"

#include <mutex>
#include <nvtx3/nvToolsExt.h>

namespace {

std::mutex record_mutex;
std::vector<nvtx_record> records;

// Each created domain gets a distinct handle that remembers its name.
struct domain_tag {
    std::string name;
};

void add(nvtx_record r) {
    std::lock_guard<std::mutex> lock(record_mutex);
    records.push_back(std::move(r));
}

std::string domain_name(nvtxDomainHandle_t domain) {
    return domain ? reinterpret_cast<domain_tag*>(domain)->name : std::string();
}

nvtxDomainHandle_t NVTX_API on_domain_create(const char* name) {
    auto* tag = new domain_tag{name ? name : ""};
    add({nvtx_record::domain_create, tag->name, reinterpret_cast<void*>(tag), {}, ""});
    return reinterpret_cast<nvtxDomainHandle_t>(tag);
}

void NVTX_API on_domain_destroy(nvtxDomainHandle_t domain) {
    add({nvtx_record::domain_destroy, domain_name(domain), domain, {}, ""});
    delete reinterpret_cast<domain_tag*>(domain);
}

int NVTX_API on_push(nvtxDomainHandle_t domain, const nvtxEventAttributes_t* attributes) {
    nvtx_record r{nvtx_record::push, domain_name(domain), domain, {}, ""};
    if (attributes != nullptr) {
        r.attributes.version = attributes->version;
        r.attributes.size = attributes->size;
        r.attributes.category = attributes->category;
        r.attributes.color_type = attributes->colorType;
        r.attributes.color = attributes->color;
        r.attributes.payload_type = attributes->payloadType;
        r.attributes.payload = attributes->payload.ullValue;
        r.attributes.message_type = attributes->messageType;
        if (attributes->messageType == NVTX_MESSAGE_TYPE_ASCII && attributes->message.ascii)
            r.message = attributes->message.ascii;
    }
    add(std::move(r));
    return 0;
}

int NVTX_API on_pop(nvtxDomainHandle_t domain) {
    add({nvtx_record::pop, domain_name(domain), domain, {}, ""});
    return 0;
}

}  // namespace

std::vector<nvtx_record> nvtx_recorded() {
    std::lock_guard<std::mutex> lock(record_mutex);
    return records;
}

void nvtx_clear() {
    std::lock_guard<std::mutex> lock(record_mutex);
    records.clear();
}

// Entry point NVTX looks up in the injection library.
extern "C" NVTX_RECORDER_API int InitializeInjectionNvtx2(NvtxGetExportTableFunc_t get_export_table) {
    const auto* callbacks =
        static_cast<const NvtxExportTableCallbacks*>(get_export_table(NVTX_ETID_CALLBACKS));
    if (callbacks == nullptr || callbacks->struct_size < sizeof(NvtxExportTableCallbacks)) return 0;
    NvtxFunctionTable table = nullptr;
    unsigned int size = 0;
    if (!callbacks->GetModuleFunctionTable(NVTX_CB_MODULE_CORE2, &table, &size)) return 0;
    if (size <= NVTX_CBID_CORE2_DomainDestroy) return 0;
    *table[NVTX_CBID_CORE2_DomainCreateA] = reinterpret_cast<NvtxFunctionPointer>(&on_domain_create);
    *table[NVTX_CBID_CORE2_DomainDestroy] = reinterpret_cast<NvtxFunctionPointer>(&on_domain_destroy);
    *table[NVTX_CBID_CORE2_DomainRangePushEx] = reinterpret_cast<NvtxFunctionPointer>(&on_push);
    *table[NVTX_CBID_CORE2_DomainRangePop] = reinterpret_cast<NvtxFunctionPointer>(&on_pop);
    return 1;
}
