#ifndef VSL_LIST_H
#define VSL_LIST_H

#include "vsl-util.h"

// A link of a circular doubly linked list with a head node. An empty head
// points at itself; a removed element has both links null. Elements are
// found from their link with vsl_container_of and are not owned.
struct vsl_list {
        vsl_list *prev;
        vsl_list *next;
};

void vsl_list_init(vsl_list *list);
// Inserts elm directly after list (at the front when list is the head).
void vsl_list_insert(vsl_list *list, vsl_list *elm);
void vsl_list_remove(vsl_list *elm);
int vsl_list_length(const vsl_list *list);
bool vsl_list_empty(const vsl_list *list);
// Moves every element of other, in order, to directly after list. The head
// other is left pointing into the moved elements and must be re-initialised.
void vsl_list_insert_list(vsl_list *list, vsl_list *other);

// Iteration over the records that embed the links. The _safe forms fetch the
// next link first so the visited record may be unlinked and freed.
#define vsl_list_for_each(pos, head, member)                                   \
        for (pos = vsl_container_of((head)->next,                              \
                                    std::remove_reference_t<decltype(*pos)>,   \
                                    member);                                   \
             &pos->member != (head);                                           \
             pos = vsl_container_of(pos->member.next,                          \
                                    std::remove_reference_t<decltype(*pos)>,   \
                                    member))

#define vsl_list_for_each_safe(pos, tmp, head, member)                         \
        for (pos = vsl_container_of((head)->next,                              \
                                    std::remove_reference_t<decltype(*pos)>,   \
                                    member),                                   \
            tmp = vsl_container_of(pos->member.next,                           \
                                   std::remove_reference_t<decltype(*pos)>,    \
                                   member);                                    \
             &pos->member != (head); pos = tmp,                                \
            tmp = vsl_container_of(pos->member.next,                           \
                                   std::remove_reference_t<decltype(*pos)>,    \
                                   member))

#define vsl_list_for_each_reverse(pos, head, member)                           \
        for (pos = vsl_container_of((head)->prev,                              \
                                    std::remove_reference_t<decltype(*pos)>,   \
                                    member);                                   \
             &pos->member != (head);                                           \
             pos = vsl_container_of(pos->member.prev,                          \
                                    std::remove_reference_t<decltype(*pos)>,   \
                                    member))

#endif
