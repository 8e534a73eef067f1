// Imprint system: learns the operator's choices by imitation. Actions and
// corrections are buffered; a small two-hidden-layer perceptron trained on
// them predicts which of nine action kinds the operator would take next.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/random.hpp"
#include "hive/types.hpp"

namespace zv::hive {

inline constexpr std::size_t kImprintFeatures = 16;
inline constexpr std::size_t kImprintActions = 9;
using ImprintFeatures = std::array<double, kImprintFeatures>;

// Index of an action name (exact, case-sensitive), if it is one of the nine.
std::optional<std::size_t> action_index(const std::string& name);
// Name of an index 0..8.
const char* action_name(std::size_t index);
// The network input of an action.
ImprintFeatures imprint_features(const ImprintAction& a);

class ImprintSystem {
 public:
  static constexpr std::size_t kH1 = 64;
  static constexpr std::size_t kH2 = 32;
  static constexpr std::size_t kActionCap = 50000;
  static constexpr std::size_t kCorrectionCap = 10000;

  // Values of the status dict: bools, counts and the per-action counts.
  using StatusValue = std::variant<bool, std::uint64_t, std::map<std::string, std::uint64_t>>;

  // Seeds the generator from the clock.
  explicit ImprintSystem(bool enabled = true, std::uint64_t min_actions = 100);
  // The same with a given generator seed.
  ImprintSystem(bool enabled, std::uint64_t min_actions, std::uint64_t seed);
  ImprintSystem(const ImprintSystem&) = delete;
  ImprintSystem& operator=(const ImprintSystem&) = delete;

  void observe(const ImprintAction& action);
  void record_correction(const ImprintAction& action, const std::string& correct_action);
  std::map<std::string, double> train(bool force = false);
  std::pair<std::string, double> predict_action(const ImprintAction& action) const;
  std::optional<std::map<std::string, std::string>> suggest(const ImprintAction& action) const;
  std::map<std::string, StatusValue> status() const;

  // The nine output probabilities for an input (for checks).
  std::array<double, kImprintActions> probabilities(const ImprintFeatures& x) const;

 private:
  struct Pass {
    std::array<double, kH1> z1, h1;
    std::array<double, kH2> z2, h2;
    std::array<double, kImprintActions> p;
  };
  void init_weights();
  void forward(const ImprintFeatures& x, Pass& out) const;
  void sgd_step(const ImprintFeatures& x, std::size_t y, Pass& pass);

  mutable std::mutex mu_;
  const bool enabled_;
  const std::uint64_t min_actions_;
  Lcg64 rng_;

  std::array<std::array<double, kImprintFeatures>, kH1> w1_{};
  std::array<double, kH1> b1_{};
  std::array<std::array<double, kH1>, kH2> w2_{};
  std::array<double, kH2> b2_{};
  std::array<std::array<double, kH2>, kImprintActions> w3_{};
  std::array<double, kImprintActions> b3_{};

  bool model_trained_ = false;
  std::deque<std::pair<ImprintAction, std::size_t>> action_buffer_;
  std::deque<std::pair<ImprintFeatures, std::size_t>> correction_buffer_;
  std::uint64_t actions_observed_ = 0;
  std::uint64_t total_trained_ = 0;
  std::uint32_t train_epochs_ = 0;
};

}  // namespace zv::hive
