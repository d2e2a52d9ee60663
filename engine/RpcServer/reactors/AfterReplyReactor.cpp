#include "RpcServer/reactors/AfterReplyReactor.h"

#include <utility>

AfterReplyReactor::~AfterReplyReactor() = default;

void AfterReplyReactor::OnCancel() { cancelled_.store(true); }

void AfterReplyReactor::OnDone() {
  // The step is released before the reactor goes, so what it holds dies here.
  auto after = std::move(after_);
  after_ = nullptr;
  if (after) after(!cancelled_.load());
  delete this;
}
