/*
 * Moves media frames from a receiving thread to a consumer thread. A push stamps the frame with
 * its arrival time, then under the list's lock applies the drop rules and appends it, and signals
 * the consumer's waiter once the lock is released. The list learns which waiter to signal from the
 * thread that pops, so a consumer must bind its waiter before its first pop.
 */
#include "VORudero/AllStreamParser/FrameList.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace vor {

uint64_t FrameArrivalClockNs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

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
    // Three-byte start codes too (a long one holds one a byte later); the NAL
    // header byte stays within the first 516 bytes.
    const uint32_t limit = r->nLength - 3 < 513 ? r->nLength - 3 : 513;
    // With 5 bytes the limit is 2, so the last byte read is p[4]; with a long payload i stops at
    // 512 and p[515] is the last.
    for (uint32_t i = 0; i < limit; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1f) == 5) return true;
    }
    return false;
}

void FrameWaiter::Notify() {
    {
        // Setting the flag under the mutex keeps a signal from slipping in between the waiter's
        // test of the flag and its sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
    }
    m_cv.notify_one();
}

bool FrameWaiter::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool woken = m_cv.wait_for(lock, timeout, [this] { return m_signalled; });
    // Several notifications before this point merge into one wake-up, so a consumer should empty
    // its list after each wait.
    m_signalled = false;
    return woken;
}

namespace {
thread_local std::shared_ptr<FrameWaiter> t_waiter;
}

FrameWaiter::Binding::Binding(std::shared_ptr<FrameWaiter> waiter) : m_previous(std::move(t_waiter)) {
    t_waiter = std::move(waiter);
}

FrameWaiter::Binding::~Binding() { t_waiter = std::move(m_previous); }

const std::shared_ptr<FrameWaiter>& FrameWaiter::Current() { return t_waiter; }

}  // namespace vor

void CFrameList::rememberConsumerLocked() {
    const auto& w = vor::FrameWaiter::Current();
    // A pop from a thread without a waiter leaves the remembered one in place.
    if (w && w != m_waiter) m_waiter = w;
}

void CFrameList::wakeConsumer() {
    std::shared_ptr<vor::FrameWaiter> w;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The copied pointer keeps the waiter alive while Notify runs outside the list's lock.
        w = m_waiter;
    }
    if (w) w->Notify();
}

void CFrameList::poppedLocked(FrameInfo* record) {
    rememberConsumerLocked();
    if (record == nullptr) return;
    // Counted by what is missing, whichever way it went (trim, flush, clear, the
    // bound): all of it was queued between the last frame taken and this one.
    const uint64_t dropped = droppedLocked();
    // With 12 drops in total and 5 already reported, this record carries 7.
    record->nDiscardedBefore = static_cast<uint32_t>(std::min<uint64_t>(dropped - m_droppedToldOf, UINT32_MAX));
    m_droppedToldOf = dropped;
}

void CFrameList::flushLocked(const FrameInfo* record) {
    if (record->nFrameType == 1 && m_data.GetSize() > kFlushAbove && vor::FrameHoldsIdrStart(record)) clearLocked();
}

void CFrameList::AddDataNote(FrameInfo* record) {
    if (record == nullptr) return;
    SetFrameArrivalNs(*record, vor::FrameArrivalClockNs());
    {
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
                // Without a true key frame in the queue, the loop empties it. Records go back to
                // the pool with their payload still attached.
                m_free.push_back(m_data.pop_front());
            }
        }
        appendLocked(record);
    }
    wakeConsumer();
}

void CFrameList::AddDataNoteNoTrim(FrameInfo* record) {
    if (record == nullptr) return;
    SetFrameArrivalNs(*record, vor::FrameArrivalClockNs());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        flushLocked(record);
        appendLocked(record);
    }
    wakeConsumer();
}
