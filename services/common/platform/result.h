#pragma once

#include <string>

namespace quillet {

// Outcome of an operation that acts on the operating system: such
// operations report failure through this pair instead of throwing.
struct OpResult {
  bool ok = false;
  std::string error;

  static OpResult success() { return {true, ""}; }
  static OpResult failure(std::string why) { return {false, std::move(why)}; }
};

}  // namespace quillet
