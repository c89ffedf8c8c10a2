#include "app/application.h"

#include "app/bindings.h"
#include "app/task_launcher.h"
#include "common/blocking_pool.h"

namespace scribolant::app {

Application::Application() : Application(bound_command_table()) {}

Application::Application(std::vector<CommandSpec> table) : m_router(m_states, m_events, std::move(table))
{
    m_states.add(std::make_shared<TaskLauncher>(
        TaskLauncher{[this](std::function<void(std::stop_token)> task) { start_task(std::move(task)); }}));
}

Application::~Application()
{
    // No command may start a task once the tasks are being stopped.
    m_router.drain();
    std::lock_guard lock(m_tasks_mutex);
    for (Task& task : m_tasks)
        task.thread.request_stop();
}

void Application::start_task(std::function<void(std::stop_token)> task)
{
    std::lock_guard lock(m_tasks_mutex);
    // Tasks that have ended are joined here, so a long session does not
    // collect one finished thread per meeting.
    std::erase_if(m_tasks, [](const Task& t) { return t.ended->load(); });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    m_tasks.push_back(Task{ended, std::jthread([task = std::move(task), ended](std::stop_token stop) {
                               TaskPoolThread mark;
                               task(stop);
                               ended->store(true);
                           })});
}

} // namespace scribolant::app
