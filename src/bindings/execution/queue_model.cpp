// Queue position and fill probability of a resting order.
#include "quant/execution/queue_model.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

using namespace zv::quant;

void register_queue_model(kit::Registry& r) {
  r.add_class<QueueModel>("QueueModel", [](kit::ClassBuilder<QueueModel>& b) {
    b.init([](double initial_queue, double orders_ahead) {
      return std::make_unique<QueueModel>(initial_queue, orders_ahead);
    });
    b.method("update_book", "($self, queue_size, arrived, cancelled, filled)",
             "Update the model with one period's observation of the price level.",
             [](QueueModel& m, double q, double a, double c, double f) { m.update_book(q, a, c, f); });
    b.method("fill_probability", "($self, time_horizon)",
             "Probability of being filled within time_horizon periods.",
             [](QueueModel& m, double t) { return m.fill_probability(t); });
    b.method("expected_fill_time", "($self)", "Expected number of periods until the order is filled.",
             [](QueueModel& m) { return m.expected_fill_time(); });
    b.method("arrival_rate", "($self)", "Mean quantity arriving per period.",
             [](QueueModel& m) { return m.arrival_rate(); });
    b.method("cancel_rate", "($self)", "Mean quantity cancelled per period.",
             [](QueueModel& m) { return m.cancel_rate(); });
    b.method("queue_position", "($self)", "Estimated quantity ahead of the order.",
             [](QueueModel& m) { return m.queue_position(); });
    b.method("fill_prob_result", "($self, time_horizon)",
             "Fill probability, expected fill time and queue position in one record.",
             [](QueueModel& m, double t) { return m.fill_prob_result(t); });
    b.special("__repr__", [](QueueModel& m) { return m.repr(); });
  });
  r.add_class<FillProbResult>("FillProbResult", [](kit::ClassBuilder<FillProbResult>& b) {
    b.readonly("probability", &FillProbResult::probability, "Probability of being filled within the requested time span, in [0, 1].");
    b.readonly("expected_time", &FillProbResult::expected_time, "Expected time until the fill, in periods.");
    b.readonly("queue_position", &FillProbResult::queue_position, "The quantity ahead of the order (the model's `orders_ahead`).");
    b.special("__repr__", [](const FillProbResult& v) { return repr(v); });
  });
  r.add_function("queue_fill_prob", "(queue_size, position, arrival_rate, cancel_rate, time_horizon)",
                 "Fill probability of an order with `position` quantity ahead of it.",
                 [](double q, double p, double a, double c, double t) { return queue_fill_prob(q, p, a, c, t); });
}

}  // namespace zv::bind
