// ThreadStart: makes a thread without letting a failure end the process. std::thread
// throws std::system_error when the system has no thread left (address space, process
// limit); uncaught, or with another thread of the same object still joinable, that ends
// the whole client, and peers can bring it about by connecting often enough. Callers
// fail the one piece of work instead and say so in their own log line.
//
// A thread made here keeps nothing once it ends as long as it logs through the log front
// (ThreadLog): the framework's own log calls make a record per thread that only its own
// thread class frees.
//
// Threads: any. The test hook's two counts (starts to pass, then starts to fail) are
// guarded by one mutex; an atomic flag, set while a test has armed the hook, spares
// every other start that lock.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace ThreadStart {

// Starts `routine` in `thread` (which must not be joinable). False when no thread could
// be made: `thread` stays empty and `error` (when given) holds the system's reason.
bool start(std::thread& thread, std::function<void()> routine, std::string* error = nullptr);
// The same for a thread that is detached at once.
bool startDetached(std::function<void()> routine, std::string* error = nullptr);

// Tests: after `after` more starts that succeed, the next `count` fail as if the system
// had no thread left. failNext(0) ends what is left of an earlier call.
void failNext(int count, int after = 0);

}  // namespace ThreadStart
