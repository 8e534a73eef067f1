// Linear and unscented Kalman filters. Every method borrows the object
// shared: the filter's own mutex serialises calls on one filter.
#include "bindings/registration.hpp"
#include "quant/estimation/kalman.hpp"

namespace zv::bind {

namespace {

using Vec = kalman::Vec;
using Matrix = kalman::Matrix;

constexpr const char* kPredictDoc[] = {
    "Predict step: propagate state and covariance through transition model.\n\nReturns:\n    Predicted state vector.",
    "Predict step: propagate sigma points through state model.\n\nReturns:\n    Predicted state vector."};
constexpr const char* kUpdateDoc[] = {
    "Update step: incorporate a new measurement.\n\nArgs:\n    measurement: Observation vector (obs_dim).\n\n"
    "Returns:\n    Updated state vector.",
    "Update step: incorporate a new measurement via sigma points.\n\nArgs:\n    measurement: Observation vector "
    "(obs_dim).\n\nReturns:\n    Updated state vector."};
constexpr const char* kLikelihoodDoc[] = {
    "Compute the log-likelihood of a measurement under the current\npredicted distribution. Call between predict() "
    "and update().\n\nArgs:\n    measurement: Observation vector (obs_dim).\n\nReturns:\n    Log-likelihood value.",
    "Compute the log-likelihood of a measurement under the current\npredicted distribution.\n\nArgs:\n    "
    "measurement: Observation vector (obs_dim).\n\nReturns:\n    Log-likelihood value."};

// The two filters share their Python surface; `which` picks the docstrings.
template <class F>
void filter_methods(kit::ClassBuilder<F>& b, int which) {
  const kit::Opts shared{kit::Borrow::Shared, false};
  b.method("set_transition", "($self, f_matrix)", "Set the state transition matrix F (state_dim x state_dim).",
           [](F& f, Matrix m) { f.set_transition(m); }, shared);
  b.method("set_observation", "($self, h_matrix)", "Set the observation matrix H (obs_dim x state_dim).",
           [](F& f, Matrix m) { f.set_observation(m); }, shared);
  b.method("set_process_noise", "($self, q)", "Set the process noise covariance Q (state_dim x state_dim).",
           [](F& f, Matrix m) { f.set_process_noise(m); }, shared);
  b.method("set_measurement_noise", "($self, r)", "Set the measurement noise covariance R (obs_dim x obs_dim).",
           [](F& f, Matrix m) { f.set_measurement_noise(m); }, shared);
  b.method("set_state", "($self, state)", "Set the initial state vector.", [](F& f, Vec v) { f.set_state(v); },
           shared);
  b.method("set_covariance", "($self, cov)", "Set the initial covariance matrix.",
           [](F& f, Matrix m) { f.set_covariance(m); }, shared);
  b.method("predict", "($self)", kPredictDoc[which], [](F& f) { return f.predict(); }, shared);
  b.method("update", "($self, measurement)", kUpdateDoc[which], [](F& f, Vec z) { return f.update(z); }, shared);
  b.method("state", "($self)", "Get the current state vector.", [](F& f) { return f.state(); }, shared);
  b.method("covariance", "($self)", "Get the current covariance matrix.", [](F& f) { return f.covariance(); },
           shared);
  b.method("log_likelihood", "($self, measurement)", kLikelihoodDoc[which],
           [](F& f, Vec z) { return f.log_likelihood(z); }, shared);
  b.method("__repr__", "($self)", "", [](F& f) { return f.repr(); }, shared);
}

}  // namespace

void register_kalman(kit::Registry& r) {
  r.add_class<KalmanFilter>("KalmanFilter", [](kit::ClassBuilder<KalmanFilter>& b) {
    b.init([](std::uint64_t state_dim, std::uint64_t obs_dim) {
      return std::make_unique<KalmanFilter>(state_dim, obs_dim);
    });
    filter_methods(b, 0);
  });
  r.add_class<UnscentedKF>("UnscentedKF", [](kit::ClassBuilder<UnscentedKF>& b) {
    b.init([](std::uint64_t state_dim, std::uint64_t obs_dim, double alpha, double beta, double kappa) {
      return std::make_unique<UnscentedKF>(state_dim, obs_dim, alpha, beta, kappa);
    });
    filter_methods(b, 1);
  });
}

}  // namespace zv::bind
