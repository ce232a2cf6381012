#pragma once
// Intrusive reference counting as the framework's objects use it: a new
// object holds one reference, and the last Release deletes it.

#include <atomic>

namespace SOUI {

struct IObjRef {
    virtual ~IObjRef() = default;
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual void OnFinalRelease() = 0;
};

template <class T>
class TObjRefImpl : public T {
public:
    long AddRef() override { return ++m_cRef; }
    long Release() override
    {
        const long n = --m_cRef;
        if (n == 0)
            this->OnFinalRelease();
        return n;
    }
    void OnFinalRelease() override { delete this; }
    long RefCount() const { return m_cRef; }

protected:
    std::atomic<long> m_cRef{1};
};

// Holds one reference; the raw-pointer address (&ptr) is how creation
// functions fill it, taking over the creator's reference.
template <class T>
class CAutoRefPtr {
public:
    CAutoRefPtr() = default;
    CAutoRefPtr(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CAutoRefPtr(const CAutoRefPtr& o) : CAutoRefPtr(o.m_p) {}
    ~CAutoRefPtr()
    {
        if (m_p)
            m_p->Release();
    }
    CAutoRefPtr& operator=(T* p)
    {
        if (p)
            p->AddRef();
        if (m_p)
            m_p->Release();
        m_p = p;
        return *this;
    }
    CAutoRefPtr& operator=(const CAutoRefPtr& o) { return *this = o.m_p; }
    T** operator&() { return &m_p; }
    T* operator->() const { return m_p; }
    operator T*() const { return m_p; }
    bool operator!() const { return m_p == nullptr; }
    T* Detach()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p = nullptr;
};

}  // namespace SOUI
