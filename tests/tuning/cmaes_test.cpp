#include "tuning/cmaes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <numeric>
#include <vector>

#include "data_files/portable_math.h"

namespace stagesim::tuning {
namespace {

using Function = std::function<double(const Eigen::VectorXd&)>;

double sphere(const Eigen::VectorXd& x) { return x.squaredNorm(); }

// Condition 1e6: axis i scaled by 1e6^(i / (n - 1)).
double ellipsoid(const Eigen::VectorXd& x) {
  const Eigen::Index n = x.size();
  double sum = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    sum = sum + portable_exp(portable_log(1e6) * static_cast<double>(i) / static_cast<double>(n - 1)) * x(i) * x(i);
  }
  return sum;
}

double rosenbrock(const Eigen::VectorXd& x) {
  double sum = 0;
  for (Eigen::Index i = 0; i + 1 < x.size(); ++i) {
    const double a = x(i) * x(i) - x(i + 1);
    const double b = 1 - x(i);
    sum = sum + 100 * a * a + b * b;
  }
  return sum;
}

struct RunOutcome {
  long evaluations = 0;
  double best = 0;
  bool reached = false;
};

// One run without restarts until the best value falls below target.
RunOutcome minimise(const Function& f, int n, double start, double sigma, std::uint64_t seed,
                    double target = 1e-10, long budget = 100000) {
  NormalSource random(seed);
  Cmaes cmaes(Eigen::VectorXd::Constant(n, start), sigma, default_parameters(n), 1e-16, random);
  RunOutcome outcome;
  outcome.best = INFINITY;
  while (outcome.evaluations < budget && cmaes.stop() == CmaesStop::none) {
    const auto& candidates = cmaes.ask();
    std::vector<double> costs;
    for (const auto& x : candidates) costs.push_back(f(x));
    outcome.evaluations += static_cast<long>(candidates.size());
    outcome.best = std::min(outcome.best, *std::min_element(costs.begin(), costs.end()));
    if (outcome.best < target) {
      outcome.reached = true;
      break;
    }
    cmaes.tell(rank_by_cost(costs));
  }
  return outcome;
}

long median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST(CmaesParameters, DefaultsForTenDimensions) {
  const CmaesParameters p = default_parameters(10);
  EXPECT_EQ(p.population, 10);
  EXPECT_EQ(p.parents, 5);
  EXPECT_NEAR(p.mu_eff, 3.1672, 1e-4);
  double sum = 0;
  for (double w : p.weights) sum += w;
  EXPECT_NEAR(sum, 1, 1e-15);
  EXPECT_TRUE(std::is_sorted(p.weights.rbegin(), p.weights.rend()));
  EXPECT_NEAR(p.c_sigma, (p.mu_eff + 2) / (10 + p.mu_eff + 5), 1e-15);
  EXPECT_NEAR(p.c_1, 2 / (11.3 * 11.3 + p.mu_eff), 1e-15);
  const double expected_norm = std::sqrt(2.0) * std::tgamma(5.5) / std::tgamma(5.0);
  EXPECT_NEAR(p.chi_n, expected_norm, 1e-3);
  EXPECT_EQ(default_parameters(2).population, 6);
  EXPECT_EQ(default_parameters(20).population, 12);
}

// Evaluations to reach f < 1e-10 in 10 dimensions, median of 15 seeds, against
// what the published description reports for the default strategy (on the
// order of 1.5e3 for the sphere, 6e3 for the ellipsoid of condition 1e6 and
// for Rosenbrock's function), in bands that a wrong constant or a lost factor
// in an update would leave (this implementation: 1650, 5860, 6300).
struct CountCase {
  const char* name;
  Function f;
  double start;
  double sigma;
  long low;
  long high;
};

TEST(Cmaes, EvaluationCountsOnTheTestFunctions) {
  const CountCase cases[] = {
      {"sphere", sphere, 1, 1, 1200, 2000},
      {"ellipsoid", ellipsoid, 1, 1, 4500, 7500},
      {"rosenbrock", rosenbrock, 0, 0.5, 4500, 8500},
  };
  for (const CountCase& c : cases) {
    std::vector<long> counts;
    int reached = 0;
    for (std::uint64_t seed = 1; seed <= 15; ++seed) {
      const RunOutcome outcome = minimise(c.f, 10, c.start, c.sigma, seed);
      if (!outcome.reached) continue;
      ++reached;
      counts.push_back(outcome.evaluations);
    }
    // Rosenbrock's local minimum catches a run now and then.
    EXPECT_GE(reached, 12) << c.name;
    const long m = median(counts);
    EXPECT_GE(m, c.low) << c.name;
    EXPECT_LE(m, c.high) << c.name;
  }
}

// A ranking is all the search sees: any increasing transformation of the
// costs must give the very same candidates.
TEST(Cmaes, SeesOnlyTheRanking) {
  NormalSource random_a(5), random_b(5);
  const CmaesParameters p = default_parameters(4);
  Cmaes a(Eigen::VectorXd::Constant(4, 0.5), 0.3, p, 1e-12, random_a);
  Cmaes b(Eigen::VectorXd::Constant(4, 0.5), 0.3, p, 1e-12, random_b);
  for (int generation = 0; generation < 60; ++generation) {
    const auto& xa = a.ask();
    const auto& xb = b.ask();
    std::vector<double> costs_a, costs_b;
    for (std::size_t k = 0; k < xa.size(); ++k) {
      ASSERT_EQ(xa[k], xb[k]) << "generation " << generation;
      costs_a.push_back(rosenbrock(xa[k]));
      costs_b.push_back(std::atan(rosenbrock(xb[k])) - 7);
    }
    a.tell(rank_by_cost(costs_a));
    b.tell(rank_by_cost(costs_b));
  }
}

// The same seed gives the same bits on every platform: no library's
// distributions or transcendental functions are in the path. This figure is
// held by the Windows suite too.
TEST(Cmaes, ASeedGivesTheSameRunEverywhere) {
  const RunOutcome outcome = minimise(rosenbrock, 5, 0, 0.5, 42);
  ASSERT_TRUE(outcome.reached);
  EXPECT_EQ(outcome.evaluations, 2080);
  std::uint64_t bits;
  std::memcpy(&bits, &outcome.best, sizeof bits);
  EXPECT_EQ(bits, 4456830263234834186u) << outcome.best;
}

TEST(Cmaes, AFlatFunctionWidensTheSearchThenStops) {
  NormalSource random(3);
  Cmaes cmaes(Eigen::VectorXd::Zero(3), 0.1, default_parameters(3), 1e-12, random);
  const std::size_t lambda = static_cast<std::size_t>(cmaes.parameters().population);
  std::vector<std::size_t> order(lambda);
  for (std::size_t k = 0; k < lambda; ++k) order[k] = k;
  int generations = 0;
  while (cmaes.stop() == CmaesStop::none && generations < 1000) {
    cmaes.ask();
    cmaes.tell(order, lambda);
    ++generations;
  }
  EXPECT_EQ(cmaes.stop(), CmaesStop::flat);
  EXPECT_EQ(generations, 10 + static_cast<int>(std::ceil(30.0 * 3 / static_cast<double>(lambda))));
  EXPECT_GT(cmaes.sigma(), 0.1);
}

double rastrigin(const Eigen::VectorXd& x) {
  double sum = 10.0 * static_cast<double>(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) sum += x(i) * x(i) - 10 * std::cos(2 * std::numbers::pi * x(i));
  return sum;
}

// Rastrigin's many local minima stop the default population; restarts with
// ever larger ones find the global minimum.
TEST(IpopCmaes, RestartsWithDoubledPopulationsUntilTheGlobalMinimum) {
  IpopOptions options;
  options.initial_mean = Eigen::VectorXd::Constant(5, 3);
  options.initial_sigma = 2;
  options.restart_low = Eigen::VectorXd::Constant(5, -5);
  options.restart_high = Eigen::VectorXd::Constant(5, 5);
  options.tol_x = 1e-10;
  options.seed = 11;
  IpopCmaes ipop(options);
  std::vector<int> populations{ipop.population()};
  double best = INFINITY;
  long evaluations = 0;
  while (!ipop.finished() && best > 1e-8 && evaluations < 400000) {
    const auto& candidates = ipop.ask();
    std::vector<double> costs;
    for (const auto& x : candidates) costs.push_back(rastrigin(x));
    evaluations += static_cast<long>(candidates.size());
    best = std::min(best, *std::min_element(costs.begin(), costs.end()));
    ipop.tell(rank_by_cost(costs));
    if (ipop.population() != populations.back()) populations.push_back(ipop.population());
  }
  EXPECT_LT(best, 1e-8);
  ASSERT_GE(populations.size(), 2u) << "the default population alone rarely solves it";
  for (std::size_t i = 1; i < populations.size(); ++i) EXPECT_EQ(populations[i], 2 * populations[i - 1]);
}

// A search on a plateau restarts again and again; however long it goes on,
// a generation never grows past 64 times the first.
TEST(IpopCmaes, RestartsGrowThePopulationToSixtyFourTimesTheFirstAndNoFurther) {
  IpopOptions options;
  options.initial_mean = Eigen::VectorXd::Constant(2, 0.5);
  options.restart_low = Eigen::VectorXd::Zero(2);
  options.restart_high = Eigen::VectorXd::Ones(2);
  options.initial_population = 5;
  options.max_restarts = 10;
  IpopCmaes ipop(options);
  std::vector<int> populations{ipop.population()};
  while (!ipop.finished()) {
    const std::size_t lambda = ipop.ask().size();
    std::vector<std::size_t> order(lambda);
    std::iota(order.begin(), order.end(), std::size_t{0});
    ipop.tell(order, lambda);  // every candidate ties
    if (ipop.restarts() + 1 != static_cast<int>(populations.size()) && !ipop.finished()) {
      populations.push_back(ipop.population());
    }
  }
  EXPECT_EQ(populations, (std::vector<int>{5, 10, 20, 40, 80, 160, 320, 320, 320, 320, 320}));
}

}  // namespace
}  // namespace stagesim::tuning
