#include "common/blocking_pool.h"

#include <deque>
#include <thread>

namespace scribolant {

// Lives as long as the last pool thread: a thread still unwinding after the
// pool's destructor returned touches only this.
struct BlockingPool::Shared {
    BlockingPoolOptions options;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable all_ended;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closing = false;
};

BlockingPool::BlockingPool(BlockingPoolOptions options) : m_shared(std::make_shared<Shared>())
{
    if (options.max_threads == 0)
        options.max_threads = 1;
    m_shared->options = options;
}

BlockingPool::~BlockingPool()
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->closing = true;
    m_shared->work_ready.notify_all();
    m_shared->all_ended.wait(lock, [&] { return m_shared->threads == 0; });
}

std::size_t BlockingPool::thread_count() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->threads;
}

void BlockingPool::post(std::function<void()> job)
{
    bool start_thread = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->queue.push_back(std::move(job));
        // Every idle thread already promised to take one queued job.
        if (m_shared->idle < m_shared->queue.size() && m_shared->threads < m_shared->options.max_threads) {
            ++m_shared->threads;
            start_thread = true;
        }
    }
    if (start_thread) {
        try {
            std::thread(thread_main, m_shared).detach();
        } catch (const std::system_error&) {
            // No thread now: the job waits for a running thread, or for the
            // next post to try again.
            std::lock_guard lock(m_shared->mutex);
            --m_shared->threads;
            if (m_shared->threads == 0)
                m_shared->all_ended.notify_all();
        }
    }
    m_shared->work_ready.notify_one();
}

void BlockingPool::thread_main(std::shared_ptr<Shared> shared)
{
    TaskPoolThread mark;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (shared->queue.empty()) {
            if (shared->closing)
                break;
            ++shared->idle;
            bool woke = shared->work_ready.wait_for(lock, shared->options.keep_alive,
                                                    [&] { return !shared->queue.empty() || shared->closing; });
            --shared->idle;
            if (!woke)
                break;  // idle too long
            continue;
        }
        auto job = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // free what the job captured before taking the lock
        lock.lock();
    }
    --shared->threads;
    if (shared->threads == 0)
        shared->all_ended.notify_all();
}

namespace {
thread_local bool t_task_pool_thread = false;
}

bool on_task_pool_thread() { return t_task_pool_thread; }

TaskPoolThread::TaskPoolThread() : m_was(std::exchange(t_task_pool_thread, true)) {}
TaskPoolThread::~TaskPoolThread() { t_task_pool_thread = m_was; }

BlockingPool& blocking_pool()
{
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

} // namespace scribolant
