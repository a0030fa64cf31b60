#pragma once
// Panic: an internal failure that unwinds the running task. It carries its message and the stack
// trace of the place where it was raised; the robust runner, the per-connection recovery and the
// main task's guard catch it.
#include <exception>
#include <string>

namespace qz::runtime {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // The stack of the raising thread, one frame a line, innermost first.
  const std::string& stack() const { return stack_; }

 private:
  std::string message_;
  std::string stack_;
};

// The current thread's stack, one frame a line, leaving out the innermost `skip` frames.
std::string StackTrace(int skip = 0);

// What a caught exception says (a Panic's message, what() of others, "unknown exception").
std::string DescribeException(std::exception_ptr e);
// The stack carried by a caught Panic, or the stack of the catching place for other exceptions.
std::string StackOfException(std::exception_ptr e);

}  // namespace qz::runtime
