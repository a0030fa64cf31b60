#include "runtime/ewma.h"

namespace qz::runtime {

namespace {
constexpr double kSimpleAge = 30;
constexpr double kSimpleDecay = 2 / (kSimpleAge + 1);
constexpr uint8_t kWarmupSamples = 10;
}  // namespace

void SimpleEWMA::Add(double x) {
  // 0 stands for "no sample yet": the first sample is taken as the average.
  if (value_ == 0) value_ = x;
  else value_ = x * kSimpleDecay + value_ * (1 - kSimpleDecay);
}

VariableEWMA::VariableEWMA(double age) : decay_(2 / (age + 1)) {}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += x;
  } else if (count_ == kWarmupSamples) {
    ++count_;
    value_ = (value_ / kWarmupSamples) * (1 - decay_) + x * decay_;
  } else {
    value_ = (1 - decay_) * value_ + x * decay_;
  }
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kSimpleAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

}  // namespace qz::runtime
