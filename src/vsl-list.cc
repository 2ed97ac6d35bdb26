/*
 * Splices circular lists by rewriting neighbour pointers alone, so only counting walks the
 * elements.
 */
#include "vsl-list.h"

void vsl_list_init(vsl_list *list)
{
        list->prev = list;
        list->next = list;
}

void vsl_list_insert(vsl_list *list, vsl_list *elm)
{
        elm->prev = list;
        elm->next = list->next;
        list->next = elm;
        // Reached through elm because list->next is already elm; in an empty list this sets the
        // head's own prev.
        elm->next->prev = elm;
}

void vsl_list_remove(vsl_list *elm)
{
        elm->prev->next = elm->next;
        elm->next->prev = elm->prev;
        elm->next = nullptr;
        elm->prev = nullptr;
}

int vsl_list_length(const vsl_list *list)
{
        int count = 0;
        for (const vsl_list *e = list->next; e != list; e = e->next)
                count++;
        return count;
}

bool vsl_list_empty(const vsl_list *list)
{
        return list->next == list;
}

void vsl_list_insert_list(vsl_list *list, vsl_list *other)
{
        // An empty other points at itself, so splicing it would link its head in as an element.
        if (vsl_list_empty(other))
                return;

        other->next->prev = list;
        other->prev->next = list->next;
        // Needs the old list->next, so it comes before the line that replaces it.
        list->next->prev = other->prev;
        list->next = other->next;
}
