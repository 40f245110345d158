// shell/responder.cc — the answer-once handle of a page invocation.
#include "shell/shell.h"

#include <fmt/format.h>

#include <atomic>

namespace velgrove::shell {

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  void answer(bool ok, const OrderedJson& value) {
    if (answered.exchange(true)) return;
    try {
      if (deliver) deliver(ok, value);
    } catch (...) {
      // The page waits in vain; nothing else can be done from here.
    }
  }
  // A handler that kept the invocation but never answered it would leave the page's promise pending forever.
  ~State() { answer(false, OrderedJson(fmt::format("Command {} ended without an answer", command))); }
};

Responder::Responder(std::string command, Deliver deliver) : m_state(std::make_shared<State>()) {
  m_state->command = std::move(command);
  m_state->deliver = std::move(deliver);
}

void Responder::resolve(const OrderedJson& value) const {
  if (m_state) m_state->answer(true, value);
}

void Responder::reject(std::string_view error) const {
  if (m_state) m_state->answer(false, OrderedJson(std::string(error)));
}

bool Responder::answered() const { return m_state && m_state->answered.load(); }

const std::string& Responder::command() const {
  static const std::string kNone;
  return m_state ? m_state->command : kNone;
}

}  // namespace velgrove::shell
