#include "app/application.h"

#include "app/bindings.h"

namespace scribolant::app {

Application::Application() : Application(bound_command_table()) {}

Application::Application(std::vector<CommandSpec> table) : m_router(m_states, m_events, std::move(table)) {}

Application::~Application()
{
    for (std::jthread& task : m_tasks)
        task.request_stop();
}

void Application::start_task(std::function<void(std::stop_token)> task)
{
    m_tasks.emplace_back([task = std::move(task)](std::stop_token stop) { task(stop); });
}

} // namespace scribolant::app
