#ifndef VSL_SIGNAL_H
#define VSL_SIGNAL_H

#include "vsl-list.h"

struct vsl_listener;

// Returning false stops the emission: the emitter must then not touch the
// emitted object again, because the listener may have freed it.
using vsl_notify_func = bool (*)(vsl_listener *listener, void *data);

struct vsl_listener {
        vsl_list link;
        vsl_notify_func notify;
};

struct vsl_signal {
        vsl_list listener_list;
};

inline void vsl_signal_init(vsl_signal *signal)
{
        vsl_list_init(&signal->listener_list);
}

// Appends the listener; it leaves with vsl_list_remove(&listener->link).
inline void vsl_signal_add(vsl_signal *signal, vsl_listener *listener)
{
        vsl_list_insert(signal->listener_list.prev, &listener->link);
}

// Calls the listeners in the order they were added. A listener may remove
// itself while it is notified.
inline bool vsl_signal_emit(vsl_signal *signal, void *data)
{
        vsl_listener *l, *next;

        vsl_list_for_each_safe(l, next, &signal->listener_list, link)
        {
                if (!l->notify(l, data))
                        return false;
        }

        return true;
}

#endif
