#pragma once
// Events from the core to the page. Every transport subscribes; emit() hands
// each event to every subscriber, from any thread.

#include "common/json/json.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace scribolant::app {

class EventSink {
public:
    using Listener = std::function<void(const std::string& name, const json::Value& payload)>;

    // Returns an id for unsubscribe().
    int subscribe(Listener listener);
    void unsubscribe(int id);
    void emit(const std::string& name, const json::Value& payload);

private:
    std::mutex m_mutex;
    int m_next_id = 1;
    std::vector<std::pair<int, Listener>> m_listeners;
};

} // namespace scribolant::app
