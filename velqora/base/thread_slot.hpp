#pragma once
// A value of each thread that needs a destructor, kept in the thread library's own table instead
// of a thread_local object. MinGW's thread_local storage is emulated, and a thread that ends
// frees that storage before the destructors of its thread_local objects run: each such
// destructor then reads freed memory, which other threads may already reuse (a thread ending
// during the shutdown crashed in free that way). Here the value is made on its thread's first
// use and destroyed once that thread's body has returned, before a join of it returns; the main
// thread's is left to the process's end. Only trivially destructible types stay plain
// thread_local.
#include <pthread.h>

#include <memory>
#include <system_error>

namespace velqora {

template <class T>
class ThreadSlot {
public:
    ThreadSlot() {
        if (const int error = pthread_key_create(&key_, &destroy)) {
            throw std::system_error(error, std::generic_category(), "pthread_key_create");
        }
    }
    // The key stays for the process's life: a thread may still end after the slot's owner went.
    ~ThreadSlot() = default;
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    // This thread's value, made on first use.
    T& get() {
        if (T* value = find()) return *value;
        auto made = std::make_unique<T>();
        if (const int error = pthread_setspecific(key_, made.get())) {
            throw std::system_error(error, std::generic_category(), "pthread_setspecific");
        }
        return *made.release();
    }
    // This thread's value; nothing before its first use.
    T* find() const { return static_cast<T*>(pthread_getspecific(key_)); }

private:
    static void destroy(void* value) { delete static_cast<T*>(value); }

    pthread_key_t key_{};
};

}  // namespace velqora
