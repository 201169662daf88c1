#pragma once

#include <typeinfo>

#include "common/SingletonRegistry.h"

// A reference-counted process-wide instance of T. NewInstance creates it when
// there is none and adds one reference; RemoveInstance drops one (never below 0)
// and deletes the instance at 0; GetInstance returns it, or null.
template <class T> class CSingleton {
  public:
    static T* NewInstance() {
        olm::SingletonSlot* s = slot();
        olm::CPlainMutexLockUtil lock(&s->mutex);
        if (s->instance.load() == nullptr) {
            s->instance.store(new T());
        }
        ++s->refs;
        return static_cast<T*>(s->instance.load());
    }

    static T* GetInstance() { return static_cast<T*>(slot()->instance.load()); }

    static void RemoveInstance() {
        olm::SingletonSlot* s = slot();
        T* doomed = nullptr;
        {
            olm::CPlainMutexLockUtil lock(&s->mutex);
            if (s->refs > 0 && --s->refs == 0) {
                doomed = static_cast<T*>(s->instance.exchange(nullptr));
            }
        }
        delete doomed;
    }

    static long RefCountForTest() {
        olm::SingletonSlot* s = slot();
        olm::CPlainMutexLockUtil lock(&s->mutex);
        return s->refs;
    }

    // Installs an instance made by the test (a fake derived from T) with one
    // reference; RemoveInstance then deletes it.
    static void SetInstanceForTest(T* instance) {
        olm::SingletonSlot* s = slot();
        T* old = nullptr;
        {
            olm::CPlainMutexLockUtil lock(&s->mutex);
            old = static_cast<T*>(s->instance.exchange(instance));
            s->refs = instance ? 1 : 0;
        }
        if (old != instance) {
            delete old;
        }
    }

  private:
    static olm::SingletonSlot* slot() {
        static olm::SingletonSlot* s = olm::GetSingletonSlot(typeid(T).name());
        return s;
    }
};
