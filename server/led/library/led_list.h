// The library's lists: doubly linked, each node knowing its list, the list owning its items through
// the release operation it was given. Records of one scan point at each other, so items never move.
#pragma once

#include "common/base/bugcheck.h"

#include <cstddef>
#include <new>

template <typename T>
struct led_list;

template <typename T>
struct led_node {
    led_node* next = nullptr;
    led_node* prev = nullptr;
    led_list<T>* list = nullptr;
    T* item = nullptr;
};

template <typename T>
struct led_list {
    led_node<T>* head = nullptr;
    led_node<T>* tail = nullptr;
    void (*item_free)(T*) = nullptr;

    struct iterator {
        led_node<T>* node;
        T* operator*() const { return node->item; }
        iterator& operator++() {
            node = node->next;
            return *this;
        }
        bool operator!=(const iterator& o) const { return node != o.node; }
    };
    iterator begin() const { return {head}; }
    iterator end() const { return {nullptr}; }
};

template <typename T>
void list_init(led_list<T>* list, void (*item_free)(T*)) {
    list->head = list->tail = nullptr;
    list->item_free = item_free;
}

template <typename T>
bool list_is_empty(const led_list<T>* list) {
    return list->head == nullptr;
}

// Puts `item` after `after`, or first when `after` is null. The node is the only allocation; false
// when it fails, and the item then still belongs to the caller.
template <typename T>
bool list_insert(led_list<T>* list, T* item, led_node<T>* after) {
    if (item == nullptr) BUGCHECK();
    if (after != nullptr && after->list != list) BUGCHECK();
    auto* node = new (std::nothrow) led_node<T>;
    if (node == nullptr) return false;
    node->item = item;
    node->list = list;
    node->prev = after;
    node->next = after != nullptr ? after->next : list->head;
    if (node->next != nullptr)
        node->next->prev = node;
    else
        list->tail = node;
    if (after != nullptr)
        after->next = node;
    else
        list->head = node;
    return true;
}

template <typename T>
bool list_append(led_list<T>* list, T* item) {
    return list_insert(list, item, list->tail);
}

// Unlinks and frees the node; the item stays with the caller.
template <typename T>
T* list_remove(led_node<T>* node) {
    led_list<T>* list = node->list;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    T* item = node->item;
    delete node;
    return item;
}

// Unlinks the node and releases its item.
template <typename T>
void list_delete(led_node<T>* node) {
    void (*item_free)(T*) = node->list->item_free;
    T* item = list_remove(node);
    if (item_free != nullptr) item_free(item);
}

// Releases every node and item; the list stays usable.
template <typename T>
void list_erase(led_list<T>* list) {
    while (list->head != nullptr) list_delete(list->head);
}

template <typename T>
size_t list_size(const led_list<T>* list) {
    size_t n = 0;
    for (led_node<T>* node = list->head; node != nullptr; node = node->next) ++n;
    return n;
}
