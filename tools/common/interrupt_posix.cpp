#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "host/host.h"

namespace xd {

namespace {

// The files in hand, as a list the handler can walk without a lock: nodes
// are only ever added at the head and never freed, and a node's path is
// swapped in and out atomically. A path taken out is kept (not freed) so
// that a handler running on another thread never reads freed memory.
struct Node {
  std::atomic<char*> path{nullptr};
  Node* next = nullptr;
};
std::atomic<Node*> head{nullptr};
std::mutex changing;             // one change at a time
std::vector<char*>* retired = nullptr;

void RemoveAndEnd(int sig) {
  for (Node* n = head.load(); n != nullptr; n = n->next)
    if (char* p = n->path.load(); p != nullptr) ::unlink(p);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Signals held off on this thread while the list changes, so that the
// handler never runs in the middle of a change made on its own thread.
struct HoldSignals {
  sigset_t old;
  HoldSignals() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
  }
  ~HoldSignals() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

void Made(const std::string& path) {
  char* copy = ::strdup(path.c_str());
  HoldSignals hold;
  std::lock_guard<std::mutex> lock(changing);
  for (Node* n = head.load(); n != nullptr; n = n->next) {
    if (n->path.load() == nullptr) {
      n->path.store(copy);
      return;
    }
  }
  Node* n = new Node;
  n->path.store(copy);
  n->next = head.load();
  head.store(n);
}

void Gone(const std::string& path) {
  HoldSignals hold;
  std::lock_guard<std::mutex> lock(changing);
  for (Node* n = head.load(); n != nullptr; n = n->next) {
    char* p = n->path.load();
    if (p != nullptr && path == p) {
      n->path.store(nullptr);
      if (retired == nullptr) retired = new std::vector<char*>;
      retired->push_back(p);
      return;
    }
  }
}

}  // namespace

void RemoveTempsOnInterrupt() {
  HostSetTempWatcher({Made, Gone});
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction sa = {};
    sa.sa_handler = RemoveAndEnd;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace xd
