#pragma once
// List adapters: the data side of a multi-column list view. An adapter is
// reference counted (one reference at creation) and tells its observers,
// the list views that show it, when its data has changed.

#include "ui/base/obj_ref.h"
#include "ui/base/sstring.h"
#include "ui/base/win_types.h"

#include <algorithm>
#include <vector>

#include <pugixml.hpp>

namespace SOUI {

class SWindow;

enum SHDSORTFLAG { ST_NULL = 0, ST_UP = 1, ST_DOWN = 2 };

struct ILvDataSetObserver {
    virtual ~ILvDataSetObserver() = default;
    virtual void onChanged() = 0;
    virtual void onInvalidated() = 0;
    // The data of one position changed; an observer without a cheaper way
    // redraws everything.
    virtual void onItemChanged(int position)
    {
        (void)position;
        onChanged();
    }
};

struct ILvAdapter : IObjRef {
    virtual void registerDataSetObserver(ILvDataSetObserver* observer) = 0;
    virtual void unregisterDataSetObserver(ILvDataSetObserver* observer) = 0;
    virtual int getCount() = 0;
    // Fills the row window for a position; a row window without children
    // is to be built from the row template first.
    virtual void getView(int position, SWindow* pItem, pugi::xml_node xmlTemplate) = 0;
    virtual int getItemViewType(int position, DWORD dwState) = 0;
    virtual int getItemViewType(int position) = 0;
    virtual int getViewTypeCount() = 0;
    virtual bool isEmpty() = 0;
    virtual ULONG_PTR getItemData(int position) = 0;
    virtual SStringW getItemDesc(int position) = 0;
    virtual void InitByTemplate(pugi::xml_node xmlTemplate) = 0;
};

struct IMcAdapter : ILvAdapter {
    // The name of the row template's window that holds the column's content.
    virtual SStringW GetColumnName(int iCol) const = 0;
    virtual bool IsColumnVisible(int iCol) const = 0;
    // A header click: stFlags holds nCols sort flags; true when the adapter
    // sorted and updated them.
    virtual bool OnSort(int iCol, SHDSORTFLAG* stFlags, int nCols) = 0;
};

template <class T>
class LvAdatperImpl : public T {
public:
    void registerDataSetObserver(ILvDataSetObserver* observer) override
    {
        if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
            m_observers.push_back(observer);
    }
    void unregisterDataSetObserver(ILvDataSetObserver* observer) override
    {
        m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
    }
    void notifyDataSetChanged()
    {
        const auto observers = m_observers;
        for (ILvDataSetObserver* o : observers)
            o->onChanged();
    }
    void notifyItemDataChanged(int position)
    {
        const auto observers = m_observers;
        for (ILvDataSetObserver* o : observers)
            o->onItemChanged(position);
    }
    void notifyDataSetInvalidated()
    {
        const auto observers = m_observers;
        for (ILvDataSetObserver* o : observers)
            o->onInvalidated();
    }
    int getItemViewType(int position, DWORD) override { return getItemViewType(position); }
    int getItemViewType(int) override { return 0; }
    int getViewTypeCount() override { return 1; }
    bool isEmpty() override { return this->getCount() <= 0; }
    ULONG_PTR getItemData(int) override { return 0; }
    SStringW getItemDesc(int) override { return SStringW(); }
    void InitByTemplate(pugi::xml_node) override {}

protected:
    std::vector<ILvDataSetObserver*> m_observers;
};

class SMcAdapterBase : public TObjRefImpl<LvAdatperImpl<IMcAdapter>> {
public:
    SStringW GetColumnName(int) const override { return SStringW(); }
    bool IsColumnVisible(int) const override { return true; }
    bool OnSort(int, SHDSORTFLAG*, int) override { return false; }
};

}  // namespace SOUI
