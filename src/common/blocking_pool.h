#pragma once
// The blocking pool: a home for work that may block for long (hashing a
// large file, decoding audio, a diarization run, a file dialog) so that it
// never holds a thread of the router's task pool or a run's own thread.
//
//   auto task = blocking_pool().spawn([&] { return sha256_file(path); });
//   Result<Digest, std::string> digest = task.wait();
//
// A task that ends by an exception reaches its awaiter as an error text
// ("blocking task failed: " + what); nothing is rethrown across the thread.
// Threads are started on demand, up to a maximum, and end after a while
// without work; beyond the maximum, work waits its turn in order.

#include "common/result.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace scribolant {

// The prefix of the error an awaiter gets when its task threw.
inline constexpr const char* blocking_task_failed_prefix = "blocking task failed: ";

namespace detail {

template <typename T>
struct BlockingTaskState {
    using Value = std::conditional_t<std::is_void_v<T>, Ok, T>;

    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Value, std::string>> outcome;

    void finish(Result<Value, std::string> result)
    {
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(result));
        }
        done.notify_all();
    }
};

} // namespace detail

// The awaiter's end of one task. Dropping it detaches the task, which still
// runs to its end. One awaiter: wait() moves the outcome out.
template <typename T>
class BlockingTask {
public:
    using Value = typename detail::BlockingTaskState<T>::Value;

    explicit BlockingTask(std::shared_ptr<detail::BlockingTaskState<T>> state) : m_state(std::move(state)) {}

    // Blocks until the task has ended.
    Result<Value, std::string> wait()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->done.wait(lock, [&] { return m_state->outcome.has_value(); });
        return take(lock);
    }

    // Blocks at most `timeout`; none when the task is still running (it
    // keeps running, and wait() may be called again).
    template <typename Rep, typename Period>
    std::optional<Result<Value, std::string>> wait_for(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->done.wait_for(lock, timeout, [&] { return m_state->outcome.has_value(); }))
            return std::nullopt;
        return take(lock);
    }

    bool ready() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->outcome.has_value();
    }

private:
    Result<Value, std::string> take(std::unique_lock<std::mutex>&)
    {
        Result<Value, std::string> result = std::move(*m_state->outcome);
        return result;
    }

    std::shared_ptr<detail::BlockingTaskState<T>> m_state;
};

struct BlockingPoolOptions {
    std::size_t max_threads = 64;
    // How long an idle thread waits for work before it ends.
    std::chrono::milliseconds keep_alive{10'000};
};

class BlockingPool {
public:
    explicit BlockingPool(BlockingPoolOptions options = {});
    // Waits until every queued and running task has ended. Safe to call
    // only when no task is still being spawned.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Starts `work` on a pool thread. Thread-safe.
    template <typename F>
    auto spawn(F&& work) -> BlockingTask<std::invoke_result_t<std::decay_t<F>&>>
    {
        using T = std::invoke_result_t<std::decay_t<F>&>;
        auto state = std::make_shared<detail::BlockingTaskState<T>>();
        post([state, work = std::forward<F>(work)]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    state->finish(Ok{});
                } else {
                    state->finish(work());
                }
            } catch (const std::exception& e) {
                state->finish(Err(std::string(blocking_task_failed_prefix) + e.what()));
            } catch (...) {
                state->finish(Err(std::string(blocking_task_failed_prefix) + "unknown exception"));
            }
        });
        return BlockingTask<T>(std::move(state));
    }

    // Threads alive now (running or idle).
    std::size_t thread_count() const;

private:
    // A job must not throw; spawn() wraps work so that it never does.
    void post(std::function<void()> job);

    struct Shared;
    static void thread_main(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared;
};

// The process-wide pool. Never destroyed, so work still running at exit is
// not waited for.
BlockingPool& blocking_pool();

// True on a thread of the application's task pools (this pool, the router's
// task pool, the application's long tasks). A destructor that must hand
// work on asks this: from such a thread the work can go to the blocking
// pool; elsewhere (a plain thread, the end of the process) it must not.
bool on_task_pool_thread();

// Marks the current thread as a task-pool thread while alive.
class TaskPoolThread {
public:
    TaskPoolThread();
    ~TaskPoolThread();
    TaskPoolThread(const TaskPoolThread&) = delete;
    TaskPoolThread& operator=(const TaskPoolThread&) = delete;

private:
    bool m_was;
};

} // namespace scribolant
