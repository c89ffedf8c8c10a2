/*
 * Starts a child with its output on a pipe, lets a detached thread read that pipe, and hands the
 * bytes to the caller through a promise if they come before the deadline. The thread holds the
 * promise and the pipe itself, so it can outlast the call. Once the wait is over, the child goes
 * to dispose, whether or not it answered.
 */
#include "gpu/detail/child_output.h"

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

namespace scribolant::gpu::detail {

namespace {

using Clock = std::chrono::steady_clock;

void dispose(platform::Child child)
{
    (void)child.kill_tree();
    std::thread([child = std::move(child)]() mutable {
        while (!child.wait_for(std::chrono::hours(1)))
            (void)child.kill_tree();
    }).detach();
}

} // namespace

Result<ChildOutput, ChildOutputError> capture_child_output(platform::LaunchOptions launch, Clock::time_point end,
                                                           std::size_t max_output)
{
    launch.stdout_mode = platform::Stdio::Pipe;
    auto spawned = platform::spawn(launch);
    if (!spawned)
        return Err(ChildOutputError::SpawnFailed);
    platform::Child child = std::move(spawned).value();

    // The reader owns the pipe; it ends when the stream closes, the limit is
    // reached, or the child's group is killed.
    auto result = std::make_shared<std::promise<ChildOutput>>();
    std::future<ChildOutput> answer = result->get_future();
    try {
        std::thread([result, pipe = std::move(*child.stdout_pipe), max_output]() mutable {
            ChildOutput out;
            out.bytes.reserve(4096);
            char buffer[4096];
            while (out.bytes.size() < max_output) {
                // The request shrinks near the limit, so the total cannot pass max_output: with
                // 5000 allowed and 4096 held, the next read asks for 904.
                auto got = pipe.read_some(buffer, std::min(sizeof buffer, max_output - out.bytes.size()));
                if (!got) {
                    out.read_failed = true;
                    break;
                }
                if (*got == 0)
                    break;
                out.bytes.append(buffer, *got);
            }
            (void)pipe.close();
            result->set_value(std::move(out));
        }).detach();
    } catch (...) {
        (void)child.kill_tree();
        (void)child.wait_for(std::chrono::seconds(5));
        throw;
    }
    child.stdout_pipe.reset();

    Result<ChildOutput, ChildOutputError> out = Err(ChildOutputError::Timeout);
    const auto now = Clock::now();
    // The clock is read again after the wait, so an answer that is ready at or after end still
    // counts as Timeout.
    if (now < end && answer.wait_for(end - now) == std::future_status::ready && Clock::now() < end)
        out = answer.get();
    dispose(std::move(child));
    return out;
}

} // namespace scribolant::gpu::detail
