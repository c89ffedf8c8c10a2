/*
 * Runs a callable on a new thread with a chosen stack size, blocks until it ends, and rethrows in
 * the caller whatever it threw.
 */
#include "platform/thread.h"

#include <cstring>
#include <exception>
#include <pthread.h>

namespace scribolant::platform {

namespace {

struct ThreadWork {
    const std::function<void()>* work;
    std::exception_ptr failure;
};

void* thread_main(void* argument)
{
    auto* job = static_cast<ThreadWork*>(argument);
    // An exception leaving a thread's start function would end the process, so it is carried back
    // in the job.
    try {
        (*job->work)();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

} // namespace

Status<std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work)
{
    pthread_attr_t attributes;
    if (int error = ::pthread_attr_init(&attributes); error != 0)
        return Err(std::string("cannot prepare the thread: ") + std::strerror(error));
    int error = ::pthread_attr_setstacksize(&attributes, stack_bytes);
    // Lives on the caller's stack; the join below keeps it valid while the thread uses it.
    ThreadWork job{&work, nullptr};
    pthread_t thread{};
    // A refused stack size skips creation and is reported below.
    if (error == 0)
        error = ::pthread_create(&thread, &attributes, thread_main, &job);
    ::pthread_attr_destroy(&attributes);
    if (error != 0)
        return Err(std::string("cannot create the thread: ") + std::strerror(error));
    ::pthread_join(thread, nullptr);
    if (job.failure)
        std::rethrow_exception(job.failure);
    return Ok{};
}

} // namespace scribolant::platform
