#include "FrameList.h"

#include <cstdlib>

namespace vor {

void FramePolicy::Recycle(FrameInfo* r) {
    std::free(r->pContent);
    r->pContent = nullptr;
}

void FramePolicy::Release(FrameInfo* r) {
    std::free(r->pContent);
    r->pContent = nullptr;
}

bool FrameHoldsIdrStart(const FrameInfo* r) {
    if (r == nullptr || r->pContent == nullptr || r->nLength < 5) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(r->pContent);
    const uint32_t limit = r->nLength - 4 < 512 ? r->nLength - 4 : 512;
    for (uint32_t i = 0; i < limit; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1 && (p[i + 4] & 0x1f) == 5) return true;
    }
    return false;
}

}  // namespace vor

void CFrameList::flushLocked(const FrameInfo* record) {
    if (record->nFrameType == 1 && m_data.GetSize() > kFlushAbove && vor::FrameHoldsIdrStart(record)) clearLocked();
}

void CFrameList::AddDataNote(FrameInfo* record) {
    if (record == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    flushLocked(record);
    if (m_data.GetSize() > kTrimAbove) {
        while (!m_data.empty()) {
            auto* front = static_cast<FrameInfo*>(m_data.front());
            if (front->nFrameType == 1) {
                // A key mark without an IDR start is dropped for good.
                front->nFrameType = 0;
                if (vor::FrameHoldsIdrStart(front)) front->nFrameType = 1;
            }
            if (front->nFrameType == 1) break;
            m_free.push_back(m_data.pop_front());
        }
    }
    m_data.push_back(record);
}

void CFrameList::AddDataNoteNoTrim(FrameInfo* record) {
    if (record == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    flushLocked(record);
    m_data.push_back(record);
}
