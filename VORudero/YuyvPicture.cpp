/*
 * Recycles pictures through a shared core: the deleter that take() attaches puts each one back,
 * and its weak reference keeps outstanding pictures from prolonging the core's life.
 */
#include "YuyvPicture.h"

PicturePool::PicturePool(std::size_t keep) : m_core(std::make_shared<Core>()) { m_core->keep = keep; }

std::shared_ptr<YuyvPicture> PicturePool::take() {
    std::unique_ptr<YuyvPicture> picture;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (!m_core->unused.empty()) {
            picture = std::move(m_core->unused.back());
            m_core->unused.pop_back();
        }
    }
    // A reused picture still carries its previous bytes, width and height.
    if (!picture) picture = std::make_unique<YuyvPicture>();
    // The lock taken on the way back orders the last reader's reads before the
    // next writer's writes.
    return std::shared_ptr<YuyvPicture>(picture.release(), [weak = std::weak_ptr<Core>(m_core)](YuyvPicture* p) {
        std::unique_ptr<YuyvPicture> owned(p);
        if (const auto core = weak.lock()) {
            std::lock_guard<std::mutex> lock(core->mutex);
            // With keep at 2 and two unused, a third stays in owned and is freed after the unlock.
            if (core->unused.size() < core->keep) core->unused.push_back(std::move(owned));
        }
    });
}

std::size_t PicturePool::kept() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->unused.size();
}
