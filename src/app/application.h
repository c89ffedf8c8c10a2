#pragma once
// The running application as every transport sees it: the managed states,
// the event sink and the command router, built by one start-up
// (app/startup.h) whichever transport carries the page.
//
// Not movable: the router keeps references to the states and the sink.

#include "app/event_sink.h"
#include "app/router.h"
#include "app/state_registry.h"
#include "platform/file.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace scribolant::app {

// What the window shell is built from.
struct AppContext {
    std::string main_window_label = "main";
};

class Application {
public:
    // The router answers every command of bound_command_table().
    Application();
    explicit Application(std::vector<CommandSpec> table);
    // Stops the background tasks and waits for them.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    StateRegistry& states() { return m_states; }
    EventSink& events() { return m_events; }
    Router& router() { return m_router; }

    // Registers a managed state under its type and notes its name, so the
    // order of registration can be seen (state_order()).
    template <typename T>
    void manage(std::string_view name, std::shared_ptr<T> state)
    {
        m_states.add(std::move(state));
        m_state_order.emplace_back(name);
    }
    const std::vector<std::string>& state_order() const { return m_state_order; }

    // Runs a task on a thread of its own until it ends or the application is
    // dropped, which asks it to stop and waits for it. Thread-safe; the
    // application also offers it to commands as a TaskLauncher state.
    void start_task(std::function<void(std::stop_token)> task);

    AppContext context;
    // The locks that keep one instance per profile (app/startup.h), held for
    // the application's life; released last, after every task has stopped.
    std::vector<platform::FileLock> profile_locks;

private:
    StateRegistry m_states;
    EventSink m_events;
    Router m_router;
    std::vector<std::string> m_state_order;
    struct Task {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };
    std::mutex m_tasks_mutex;
    std::vector<Task> m_tasks;  // last: stopped before the rest goes
};

} // namespace scribolant::app
