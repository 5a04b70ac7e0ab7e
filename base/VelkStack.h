#pragma once
// Doubly linked list of untyped element pointers with a sentinel node, used as a
// first-in first-out queue under every record and frame list.

class CVelkStack {
public:
    using Element = void*;
    using FreeFn = void (*)(void*);
    using CompareFn = int (*)(void* value, void* element);

    explicit CVelkStack(bool ownsElements = false, FreeFn freeFn = nullptr);
    ~CVelkStack();
    CVelkStack(const CVelkStack&) = delete;
    CVelkStack& operator=(const CVelkStack&) = delete;

    bool empty() const { return m_count == 0; }
    int GetSize() const { return m_count; }
    Element front() const { return at(0); }
    Element at(int index) const;
    int find(Element value, Element* out, CompareFn compare = nullptr) const;
    int set(int index, Element element, Element* oldElement);
    int replace(int index, Element element);
    Element erase(int index);
    Element pop_front() { return erase(0); }
    int push_back(Element element);
    int push_front(Element element);
    int insert(int index, Element element);
    void reverse();
    void clear();

private:
    struct Node {
        Element element = nullptr;
        Node* next = nullptr;
        Node* prev = nullptr;
    };
    Node* nodeAt(int index) const;
    void release(Element element);

    Node* m_head;   // sentinel
    Node* m_tail;   // last node, or the sentinel
    int m_count = 0;
    bool m_owns;
    FreeFn m_free;
};
