/*
 * Keeps element pointers in a doubly linked chain that starts at a sentinel node, so unlinking and
 * inserting need no case for a missing predecessor. Positions are reached by walking from the
 * front, while both ends are updated directly. An owning list releases elements on erase, replace
 * and clear, but not on set. Nothing here locks.
 */
#include "base/VelkStack.h"

#include <cstdlib>

// m_tail is initialised from m_head, so m_head must stay declared first.
CVelkStack::CVelkStack(bool ownsElements, FreeFn freeFn)
    : m_head(new Node), m_tail(m_head), m_owns(ownsElements), m_free(freeFn) {}

CVelkStack::~CVelkStack() {
    clear();
    delete m_head;
}

void CVelkStack::release(Element element) {
    if (!m_owns) return;
    // Without a free function, owned elements must come from malloc.
    if (m_free) m_free(element);
    else std::free(element);
}

CVelkStack::Node* CVelkStack::nodeAt(int index) const {
    if (index < 0 || index >= m_count) return nullptr;
    Node* n = m_head->next;
    for (int i = 0; i < index; ++i) n = n->next;
    return n;
}

CVelkStack::Element CVelkStack::at(int index) const {
    Node* n = nodeAt(index);
    return n ? n->element : nullptr;
}

// compare gets value first and returns 0 for a match; the first match wins.
int CVelkStack::find(Element value, Element* out, CompareFn compare) const {
    if (out) *out = nullptr;
    int i = 0;
    for (Node* n = m_head->next; n; n = n->next, ++i) {
        const bool match = compare ? compare(value, n->element) == 0 : n->element == value;
        if (match) {
            if (out) *out = n->element;
            return i;
        }
    }
    return -1;
}

// The old element is never released, even by an owning list; the caller takes it through
// oldElement.
int CVelkStack::set(int index, Element element, Element* oldElement) {
    Node* n = nodeAt(index);
    if (!n) return 0;
    if (oldElement) *oldElement = n->element;
    n->element = element;
    return 1;
}

int CVelkStack::replace(int index, Element element) {
    Node* n = nodeAt(index);
    if (!n) return 0;
    Element old = n->element;
    n->element = element;
    release(old);
    return 1;
}

CVelkStack::Element CVelkStack::erase(int index) {
    Node* n = nodeAt(index);
    if (!n) return nullptr;
    n->prev->next = n->next;
    if (n->next) n->next->prev = n->prev;
    if (n == m_tail) m_tail = n->prev;
    --m_count;
    Element e = n->element;
    delete n;
    // In an owning list the pointer returned afterwards is already released and must not be
    // dereferenced.
    release(e);
    return e;
}

int CVelkStack::push_back(Element element) {
    Node* n = new Node{element, nullptr, m_tail};
    m_tail->next = n;
    m_tail = n;
    ++m_count;
    return 1;
}

int CVelkStack::push_front(Element element) {
    Node* n = new Node{element, m_head->next, m_head};
    if (m_head->next) m_head->next->prev = n;
    else m_tail = n;
    m_head->next = n;
    ++m_count;
    return 1;
}

// An empty list accepts any index. Otherwise index must name an existing element: with three, 3
// returns 0.
int CVelkStack::insert(int index, Element element) {
    if (m_count == 0) return push_back(element);
    Node* at = nodeAt(index);
    if (!at) return 0;
    Node* n = new Node{element, at, at->prev};
    at->prev->next = n;
    at->prev = n;
    ++m_count;
    return 1;
}

void CVelkStack::reverse() {
    // Also guards the relinking below, which needs at least one node.
    if (m_count < 2) return;
    Node* first = m_head->next;
    Node* n = first;
    Node* prev = nullptr;
    while (n) {
        Node* next = n->next;
        n->next = prev;
        n->prev = next;
        prev = n;
        n = next;
    }
    m_head->next = prev;
    prev->prev = m_head;
    m_tail = first;
    first->next = nullptr;
}

void CVelkStack::clear() {
    Node* n = m_head->next;
    while (n) {
        Node* next = n->next;
        release(n->element);
        delete n;
        n = next;
    }
    m_head->next = nullptr;
    m_tail = m_head;
    m_count = 0;
}
