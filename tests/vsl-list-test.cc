/*
 * Checks an intrusive doubly linked list, where the head is a bare link node in a ring with the
 * links inside the items. Each test puts stack items on a list, changes it and compares the
 * letters order() reads off with an expected string, so one comparison covers both contents and
 * sequence. A head goes through vsl_list_init before any other use.
 */
#include "vsl-list.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct item {
        char name;
        vsl_list link;
};

// The backward walk puts each letter in front, so c, b, a grows as "c", "bc", "abc" and must equal
// the forward result. A wrong prev pointer would go unnoticed in a forward walk alone.
std::string order(vsl_list *head)
{
        std::string result;
        item *it;
        vsl_list_for_each(it, head, link) result += it->name;

        // The back links must tell the same story.
        std::string reverse;
        vsl_list_for_each_reverse(it, head, link)
            reverse.insert(0, 1, it->name);
        EXPECT_EQ(result, reverse);
        return result;
}

void append(vsl_list *head, item *it)
{
        // Insertion happens after the given node. In the ring head->prev is the last item, or the
        // head itself when the list is empty, so both cases add at the end.
        vsl_list_insert(head->prev, &it->link);
}

} // namespace

TEST(VslList, InsertAtFrontAndBack)
{
        vsl_list head;
        vsl_list_init(&head);
        EXPECT_TRUE(vsl_list_empty(&head));
        EXPECT_EQ(vsl_list_length(&head), 0);

        item a{'a', {}}, b{'b', {}}, c{'c', {}};
        vsl_list_insert(&head, &b.link);
        vsl_list_insert(&head, &a.link);
        append(&head, &c);
        EXPECT_EQ(order(&head), "abc");
        EXPECT_EQ(vsl_list_length(&head), 3);
        EXPECT_FALSE(vsl_list_empty(&head));

        vsl_list_remove(&b.link);
        EXPECT_EQ(b.link.prev, nullptr);
        EXPECT_EQ(b.link.next, nullptr);
        EXPECT_EQ(order(&head), "ac");

        vsl_list_remove(&a.link);
        vsl_list_remove(&c.link);
        EXPECT_TRUE(vsl_list_empty(&head));
        EXPECT_EQ(head.next, &head);
        EXPECT_EQ(head.prev, &head);
}

TEST(VslList, InsertListMovesInOrder)
{
        vsl_list head, other;
        vsl_list_init(&head);
        vsl_list_init(&other);

        item x{'X', {}}, a{'A', {}}, b{'B', {}}, y{'Y', {}};
        append(&head, &x);
        append(&head, &y);

        vsl_list_insert_list(&head, &other);
        EXPECT_EQ(order(&head), "XY");

        append(&other, &a);
        append(&other, &b);
        vsl_list_insert_list(&head, &other);
        EXPECT_EQ(order(&head), "ABXY");

        // In the middle of a list, and into an empty one.
        vsl_list third;
        vsl_list_init(&third);
        vsl_list_remove(&a.link);
        vsl_list_remove(&b.link);
        append(&third, &a);
        append(&third, &b);
        vsl_list_insert_list(&x.link, &third);
        EXPECT_EQ(order(&head), "XABY");

        vsl_list empty;
        vsl_list_init(&empty);
        vsl_list_insert_list(&empty, &head);
        EXPECT_EQ(order(&empty), "XABY");
}

TEST(VslList, SafeWalkAllowsRemovingVisited)
{
        vsl_list head;
        vsl_list_init(&head);
        item items[5] = {{'a', {}}, {'b', {}}, {'c', {}}, {'d', {}}, {'e', {}}};
        for (auto &it : items)
                append(&head, &it);

        item *it, *tmp;
        std::string visited;
        // Removal sets the item's links to null, so tmp must hold the next item before the body
        // runs. Leaving 'c' in place also covers a visited item that stays.
        vsl_list_for_each_safe(it, tmp, &head, link)
        {
                visited += it->name;
                if (it->name != 'c')
                        vsl_list_remove(&it->link);
        }
        EXPECT_EQ(visited, "abcde");
        EXPECT_EQ(order(&head), "c");
}
