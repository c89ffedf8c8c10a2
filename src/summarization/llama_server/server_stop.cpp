#include "summarization/llama_server/llama_server.h"

#include "common/diag.h"

namespace scribolant::summarization {

namespace {

void remove_pid_file(const LlamaServerHandle& handle)
{
    if (const auto path = handle.runtime->pid_file_path()) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
}

// One attempt under the held slot lock: true when the end was seen (the
// slot is then empty and verified cleared).
bool attempt_locked(LlamaServerHandle& handle)
{
    if (!handle.child)
        return true;
    (void)handle.child->terminate();
    if (!handle.child->wait_for(handle.runtime->stop_attempt_limit))
        return false;
    handle.child.reset();
    handle.verified = false;
    return true;
}

} // namespace

void llama_server_stop(LlamaServerHandle& handle, std::stop_token stop)
{
    std::lock_guard lock(handle.child_mutex);
    if (handle.child) {
        diag::out("[LlamaServer] Stopping server...");
        (void)handle.child->terminate();
        // The whole group was killed; waiting in slices lets an exit handler
        // give up, leaving the reaping to the system.
        while (!handle.child->wait_for(std::chrono::milliseconds(200)) && !stop.stop_requested()) {
        }
        diag::out("[LlamaServer] Server stopped");
        handle.child.reset();
    }
    handle.verified = false;
    remove_pid_file(handle);
}

bool llama_stop_attempt(LlamaServerHandle& handle)
{
    std::lock_guard lock(handle.child_mutex);
    return attempt_locked(handle);
}

bool llama_server_stop_confirmed(LlamaServerHandle& handle)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::lock_guard lock(handle.child_mutex);
        if (attempt_locked(handle)) {
            handle.verified = false;
            remove_pid_file(handle);
            return true;
        }
    }
    diag::out("[LlamaServer] Stop niet bevestigd na 3 pogingen");
    return false;
}

bool llama_process_alive(LlamaServerHandle& handle)
{
    std::lock_guard lock(handle.child_mutex);
    if (!handle.child)
        return false;
    auto exited = handle.child->try_exit();
    if (!exited)
        return false;
    if (!*exited)
        return true;
    handle.child.reset();
    return false;
}

} // namespace scribolant::summarization
