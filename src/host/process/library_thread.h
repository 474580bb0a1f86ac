// Threads of the library: started with every signal blocked on POSIX, so that the host's
// signals go to the host's own threads and a write to a dead agent raises no SIGPIPE.
#pragma once

#include <functional>
#include <thread>

namespace gamedetect::host {

std::thread start_library_thread(std::function<void()> body);

}  // namespace gamedetect::host
