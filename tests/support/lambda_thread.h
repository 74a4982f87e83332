#pragma once
// A cooperative thread whose run handler is the lambda it was made with.
#include <functional>
#include <utility>

#include "framework/thread.h"

class LambdaThread : public framework::Thread {
 public:
  explicit LambdaThread(std::function<void()> body) : body_(std::move(body)) {}
  void Event_Run() override { body_(); }

 private:
  std::function<void()> body_;
};
