// A thread-local object with a destructor, kept on purpose: the thread_exit_links check must find
// __cxa_thread_atexit in this program, or it cannot see the symbol at all.
#include <vector>

thread_local std::vector<int> held;

int main(int argc, char**) {
  held.push_back(argc);
  return static_cast<int>(held.size()) - 1;
}
