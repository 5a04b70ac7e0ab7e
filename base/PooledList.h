#pragma once
// The pooled queue under every record list and the frame list: a data queue of
// records waiting for the consumer and a free pool of records ready for reuse.
//
// One producer thread and one consumer thread use a list at once, so every
// operation takes the list's lock. A record the consumer pops and hands straight
// back (GetDataNote then AddFreeNote, the pattern of every GetNext... operation)
// is lent, not pooled: it joins the pool only when the consumer asks for the next
// record, so the producer can never refill it while the consumer still copies it.
//
// A device decides how much it sends, and nothing may make a queue grow without
// limit while nobody reads it: above its bound a list drops its oldest queued
// records back into the pool, with a log line when dropping starts and one with
// the count when it ends.
//
// The list counts what was pushed and what the consumer took: every other record
// pushed is queued or was dropped unread, whichever way (the bound, a clear, a
// derived list's own rule), so the count of drops holds whatever push was used.
#include <cstdint>
#include <mutex>

#include "base/Log.h"
#include "base/VelkStack.h"

namespace vor {

template <class T, class Policy>
class PooledList {
public:
    // maxQueued 0: no bound (the list's own drop rule keeps it short).
    explicit PooledList(int preallocated, int maxQueued = 0, const char* name = "list")
        : m_maxQueued(maxQueued), m_name(name) {
        for (int i = 0; i < preallocated; ++i) m_free.push_back(new T{});
    }
    virtual ~PooledList() {
        releaseAll(m_free);
        releaseAll(m_data);
        if (m_lent) destroy(m_lent);
    }
    PooledList(const PooledList&) = delete;
    PooledList& operator=(const PooledList&) = delete;

    // Front of the data queue, or null. Returns the previously lent record to the pool.
    T* GetDataNote() {
        std::lock_guard<std::mutex> lock(m_mutex);
        endDroppingLocked();
        returnLent();
        T* r = static_cast<T*>(m_data.pop_front());
        m_popped = r;
        if (r) ++m_taken;
        poppedLocked(r);
        return r;
    }

    void AddFreeNote(T* record) {
        if (record == nullptr) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (record == m_popped) {
            m_popped = nullptr;
            m_lent = record;
        } else {
            m_free.push_back(record);
        }
    }

    // GetDataNote and AddFreeNote in one step: the record stays readable until the
    // next call.
    T* GetNextNote() {
        std::lock_guard<std::mutex> lock(m_mutex);
        endDroppingLocked();
        returnLent();
        T* r = static_cast<T*>(m_data.pop_front());
        m_lent = r;
        m_popped = nullptr;
        if (r) ++m_taken;
        poppedLocked(r);
        return r;
    }

    void ClearDataNote() {
        std::lock_guard<std::mutex> lock(m_mutex);
        clearLocked();
        endDroppingLocked();
    }

    // Appends the record; above the bound the oldest queued records go back to the pool.
    // A list with a drop rule of its own overrides it.
    virtual void AddDataNote(T* record) {
        if (record == nullptr) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        appendLocked(record);
    }

    int MaxQueued() const { return m_maxQueued; }
    // Records dropped unread since the list was made.
    uint64_t DroppedCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return droppedLocked();
    }

    // A record for the producer: the front of the pool, prepared by the policy, or
    // a new zeroed record when the pool is empty. Never null.
    T* GetFreeNote() {
        std::lock_guard<std::mutex> lock(m_mutex);
        T* r = static_cast<T*>(m_free.pop_front());
        if (r == nullptr) return new T{};
        Policy::Recycle(r);
        return r;
    }

    int GetLeftSize() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data.GetSize();
    }

    int GetFreeSize() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_free.GetSize();
    }

protected:
    // The consumer has popped record (null: the queue was empty), under the lock.
    virtual void poppedLocked(T* /*record*/) {}
    void clearLocked() {
        while (!m_data.empty()) m_free.push_back(m_data.pop_front());
    }
    // Every push, a derived list's own too: counts the record, queues it, and
    // above the bound drops the oldest.
    void appendLocked(T* record) {
        m_data.push_back(record);
        ++m_pushed;
        dropOverBoundLocked();
    }
    // Pushed, neither taken nor queued.
    uint64_t droppedLocked() const { return m_pushed - m_taken - static_cast<uint64_t>(m_data.GetSize()); }
    void endDroppingLocked() {
        if (m_dropping == 0) return;
        VOR_LOG_WARN("%s: %llu unread records dropped", m_name, static_cast<unsigned long long>(m_dropping));
        m_dropping = 0;
    }
    static void destroy(T* r) {
        Policy::Release(r);
        delete r;
    }
    static void releaseAll(CVelkStack& s) {
        while (!s.empty()) destroy(static_cast<T*>(s.pop_front()));
    }
    void returnLent() {
        if (m_lent) m_free.push_back(m_lent);
        m_lent = nullptr;
    }

    CVelkStack m_data;   // waiting for the consumer, oldest first
    CVelkStack m_free;   // ready for reuse, in the order handed back
    mutable std::mutex m_mutex;
    T* m_popped = nullptr;  // last record popped by GetDataNote, not yet handed back
    T* m_lent = nullptr;    // handed back by the consumer, still being read
    const int m_maxQueued;
    const char* const m_name;
    uint64_t m_dropping = 0;  // dropped over the bound since the consumer last read (for the log)

private:
    void dropOverBoundLocked() {
        if (m_maxQueued <= 0) return;
        while (m_data.GetSize() > m_maxQueued) {
            if (m_dropping == 0)
                VOR_LOG_WARN("%s: more than %d records wait unread, dropping the oldest", m_name, m_maxQueued);
            m_free.push_back(m_data.pop_front());
            ++m_dropping;
        }
    }

    uint64_t m_pushed = 0;  // every push, however made
    uint64_t m_taken = 0;   // records the consumer popped
};

// Records taken from the pool keep their old contents.
template <class T>
struct KeepContents {
    static void Recycle(T*) {}
    static void Release(T*) {}
};

}  // namespace vor
