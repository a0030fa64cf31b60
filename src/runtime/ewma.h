#pragma once
// Exponentially weighted moving averages, as the robust runner uses them to follow the rate of
// panics. SimpleEWMA has the fixed age of 30 samples; VariableEWMA has any age and ignores its
// first ten samples (it reads 0 until it has seen more than ten, then starts from their mean).
#include <cstdint>
#include <memory>

namespace qz::runtime {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual double Value() const = 0;
};

class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA final : public MovingAverage {
 public:
  // decay = 2 / (age + 1)
  explicit VariableEWMA(double age);
  void Add(double x) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// The average for `age` samples: SimpleEWMA when age is exactly 30, else VariableEWMA.
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace qz::runtime
