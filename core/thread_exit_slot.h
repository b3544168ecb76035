#pragma once
// One object per thread, made on demand on any thread (the caller's included) and freed when the
// thread ends. A thread_local with a destructor would register that destructor with the C library
// at its first use, and the C library ends the process when that registration finds no memory;
// this registers nothing at first use. The thread's pointer is a plain thread_local (nothing to
// destroy), and one pthread key, made once, frees the object as the thread ends. Handing the key
// its value may need memory itself: then the object is freed at once, and the thread makes it
// again next time. In a process that has used up its keys the objects are kept without one (a
// thread's object is then not freed when it ends).
//
//   using Slot = ThreadExitSlot<Decompressor, FreeDecompressor>;
//   Decompressor* mine = Slot::Get();
//   if (mine == nullptr) mine = Slot::Keep(MakeDecompressor());  // null: no memory
//
// Each instantiation is its own slot. Every function runs on the thread whose object it concerns.
#include <pthread.h>

namespace tavrin {

template <class T, void (*FreeObject)(T*)>
class ThreadExitSlot {
public:
    // The calling thread's object, or null.
    static T* Get() { return t_object; }

    // Makes `object` the calling thread's and returns it. Null, with `object` freed, when it
    // cannot be owned: no memory for the key's value, or the thread is ending (its object has
    // been freed already, and a new one would outlive it).
    static T* Keep(T* object) {
        if (object == nullptr) return nullptr;
        const MadeKey& key = Key();
        if (t_ended || (key.made && pthread_setspecific(key.key, object) != 0)) {
            FreeObject(object);
            return nullptr;
        }
        t_object = object;
        return object;
    }

private:
    struct MadeKey {
        pthread_key_t key{};
        bool made = false;
    };

    // Made at the first use in the process; a key takes no memory (the table of keys is fixed).
    static const MadeKey& Key() {
        static const MadeKey key = [] {
            MadeKey made;
            made.made = pthread_key_create(&made.key, &FreeAtThreadEnd) == 0;
            return made;
        }();
        return key;
    }

    static void FreeAtThreadEnd(void* object) {
        t_ended = true;
        t_object = nullptr;
        FreeObject(static_cast<T*>(object));
    }

    static thread_local T* t_object;
    static thread_local bool t_ended;
};

template <class T, void (*FreeObject)(T*)>
thread_local T* ThreadExitSlot<T, FreeObject>::t_object = nullptr;
template <class T, void (*FreeObject)(T*)>
thread_local bool ThreadExitSlot<T, FreeObject>::t_ended = false;

}  // namespace tavrin
