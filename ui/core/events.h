#pragma once
// Control events and their subscription. A control first offers an event to
// its own subscribers; if none handles it, the host window's _HandleEvent
// gets it.

#include "ui/base/win_types.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

namespace SOUI {

class SWindow;

enum { EVT_CMD = 10000 };

struct EventArgs {
    explicit EventArgs(SWindow* s);
    virtual ~EventArgs() = default;
    virtual int GetID() const = 0;

    SWindow* sender;
    int idFrom;
    const wchar_t* nameFrom;  // the sender's name; empty text when it has none
    UINT handled = 0;
    BOOL bubbleUp = TRUE;
};

struct EventCmd : EventArgs {
    enum { EventID = EVT_CMD };
    using EventArgs::EventArgs;
    int GetID() const override { return EventID; }
};

// A handler bound to its object. Two subscribers are equal when they call
// the same function on the same object.
class Subscriber {
public:
    // The handler may take the event's own type (EventCmd*), for events of
    // that type.
    template <class T, class E>
    Subscriber(bool (T::*fn)(E*), T* obj) : m_call([fn, obj](EventArgs* e) { return (obj->*fn)(static_cast<E*>(e)); })
    {
        m_key.assign(typeid(T).name());
        m_key.append(reinterpret_cast<const char*>(&fn), sizeof fn);
        m_key.append(reinterpret_cast<const char*>(&obj), sizeof obj);
    }
    explicit Subscriber(bool (*fn)(EventArgs*)) : m_call(fn)
    {
        m_key.append(reinterpret_cast<const char*>(&fn), sizeof fn);
    }

    bool operator()(EventArgs* e) const { return m_call(e); }
    bool operator==(const Subscriber& o) const { return m_key == o.m_key; }

private:
    std::function<bool(EventArgs*)> m_call;
    std::string m_key;
};

class SEventSet {
public:
    // A repeated subscription of an equal handler has no further effect.
    bool subscribeEvent(int eventId, const Subscriber& s);
    bool unsubscribeEvent(int eventId, const Subscriber& s);
    // Calls the subscribers in order; each that returns true counts as
    // handling the event.
    void FireEvent(EventArgs& evt);
    size_t SubscriberCount(int eventId) const;

private:
    std::map<int, std::vector<Subscriber>> m_slots;
};

}  // namespace SOUI
