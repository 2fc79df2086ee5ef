/*
 * Runs a callable on a new thread with a stack of the requested size and blocks until it has
 * returned.
 */
#include <pthread.h>

#include <cstring>
#include <string>

#include "platform/thread.hpp"

namespace quorvel::platform {

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The callable is passed by address, not copied; the join below keeps the caller's reference
    // valid until the thread ends.
    int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return fail("unable to create thread with " + std::to_string(stack_bytes / (1024 * 1024)) +
                    "MiB stack: " + std::strerror(rc));
    }
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace quorvel::platform
