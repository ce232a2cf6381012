/*
 * Keeps a list of subscribers for each event id and calls them when an event fires, counting in
 * the event's handled field how many of them returned true.
 */
#include "ui/core/events.h"

#include "ui/core/swindow.h"

#include <algorithm>

namespace SOUI {

// With a null sender the id is 0 and the name is empty text.
EventArgs::EventArgs(SWindow* s) : sender(s), idFrom(s ? s->GetID() : 0), nameFrom(s ? s->GetName() : L"") {}

bool SEventSet::subscribeEvent(int eventId, const Subscriber& s)
{
    auto& list = m_slots[eventId];
    // An equal subscriber that is already listed is not added again, yet the call still reports
    // success.
    if (std::find(list.begin(), list.end(), s) != list.end())
        return true;
    list.push_back(s);
    return true;
}

bool SEventSet::unsubscribeEvent(int eventId, const Subscriber& s)
{
    // operator[] creates an empty list for an unknown id, and the call then returns false.
    auto& list = m_slots[eventId];
    auto it = std::find(list.begin(), list.end(), s);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

void SEventSet::FireEvent(EventArgs& evt)
{
    auto it = m_slots.find(evt.GetID());
    if (it == m_slots.end())
        return;
    // Copy: a handler may subscribe or unsubscribe while the event runs.
    const std::vector<Subscriber> list = it->second;
    for (const Subscriber& s : list) {
        // Each true return adds one, so two accepting handlers leave handled at 2.
        if (s(&evt))
            ++evt.handled;
    }
}

size_t SEventSet::SubscriberCount(int eventId) const
{
    auto it = m_slots.find(eventId);
    return it == m_slots.end() ? 0 : it->second.size();
}

}  // namespace SOUI
