#pragma once

namespace COMMON {

// The process's one object of type T, built on the first GetInstance and
// destroyed when the process exits.
template <class T>
class Singleton {
public:
    virtual ~Singleton() = default;

    static T& GetInstance()
    {
        static T instance;
        return instance;
    }
};

}  // namespace COMMON
