#pragma once
// The managed state objects, registered once at start-up and injected into
// commands by type. Each object guards its own fields.

#include "common/result.h"

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace scribolant::app {

class StateRegistry {
public:
    template <typename T>
    void add(std::shared_ptr<T> state)
    {
        std::lock_guard lock(m_mutex);
        m_states[std::type_index(typeid(T))] = std::move(state);
    }

    // The object of type T, or the rejection text naming the parameter and
    // the command ("state not managed for field `authState` on command
    // `logout`...").
    template <typename T>
    Result<std::shared_ptr<T>, std::string> get(std::string_view param, std::string_view command) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it == m_states.end())
            return Err(not_managed_text(param, command));
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    template <typename T>
    bool has() const
    {
        std::lock_guard lock(m_mutex);
        return m_states.count(std::type_index(typeid(T))) != 0;
    }

    static std::string not_managed_text(std::string_view param, std::string_view command);

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::any> m_states;
};

} // namespace scribolant::app
