#pragma once
// What a table row keeps alive for its test (fakes, scoped settings and limits),
// let go in the reverse order of taking, as locals would be.
#include <memory>
#include <utility>
#include <vector>

namespace kit {

class Held {
public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        while (!m_items.empty()) m_items.pop_back();
    }

    template <class T, class... Args>
    T& make(Args&&... args) {
        auto p = std::make_shared<T>(std::forward<Args>(args)...);
        m_items.push_back(p);
        return *p;
    }

private:
    std::vector<std::shared_ptr<void>> m_items;
};

}  // namespace kit
