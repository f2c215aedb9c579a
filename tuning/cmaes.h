#pragma once

// CMA-ES, the (mu/mu_w, lambda) evolution strategy with covariance matrix
// adaptation, in the form and with the default strategy parameters of Hansen's
// "The CMA Evolution Strategy: A Tutorial" (positive recombination weights),
// and IPOP restarts that double the population (Auger and Hansen, 2005) up to
// MAX_POPULATION_GROWTH times the first.
//
// Ask/tell: ask() gives one generation's candidates, which the caller
// evaluates as one batch; tell() takes their ranking. The search knows nothing
// but the ranking, so the caller may rank by any order (feasibility first).
// Everything random comes from std::mt19937_64, whose sequence the standard
// fixes, through arithmetic of this file's own: a seed gives the same
// candidates on every platform.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <Eigen/Dense>

namespace stagesim::tuning {

// Standard normal numbers by Marsaglia's polar method on 53-bit uniforms.
class NormalSource {
 public:
  explicit NormalSource(std::uint64_t seed) : bits_(seed) {}
  double uniform();  // in [0, 1)
  double normal();

 private:
  std::mt19937_64 bits_;
  double spare_ = 0;
  bool has_spare_ = false;
};

// The strategy parameters that follow from the dimension and the population.
struct CmaesParameters {
  int dimension = 0;
  int population = 0;  // lambda
  int parents = 0;     // mu
  std::vector<double> weights;  // mu positive weights summing to 1
  double mu_eff = 0;
  double c_sigma = 0;
  double d_sigma = 0;
  double c_c = 0;
  double c_1 = 0;
  double c_mu = 0;
  double chi_n = 0;  // the expected length of an n-dimensional standard normal vector
};

// population 0 takes the default 4 + floor(3 ln n).
CmaesParameters default_parameters(int dimension, int population = 0);

inline int default_population(int dimension) { return default_parameters(dimension).population; }

// Why a run of the strategy ended; none while it goes on.
enum class CmaesStop {
  none,
  tol_x,             // every standard deviation and the path below tol_x
  no_effect_axis,    // a tenth of a principal axis no longer moves the mean
  no_effect_coord,   // a fifth of a coordinate's deviation no longer moves it
  condition,         // the covariance's condition number beyond 1e14
  flat,              // every candidate tied for 10 + 30n/lambda generations
  stalled,           // the run's best not bettered for 10 + 30n/lambda generations
  max_generations,   // 100 + 150 (n + 3)^2 / sqrt(lambda) generations
};
const char* describe(CmaesStop stop);

// One run: mean, step size, covariance and evolution paths.
class Cmaes {
 public:
  Cmaes(const Eigen::VectorXd& mean, double sigma, const CmaesParameters& parameters,
        double tol_x, NormalSource& random);

  // The next generation's lambda candidates.
  const std::vector<Eigen::VectorXd>& ask();

  // The candidates of the last ask() by index, best first; how many of them
  // from the best on are equally good (ties, as on a plateau of a quantised
  // figure, tell the search nothing about a direction); and whether the best
  // beats every candidate of the run before (a plateau holds a run for ever
  // unless it is told).
  void tell(std::span<const std::size_t> best_first, std::size_t tied_with_best = 1,
            bool improved = true);

  CmaesStop stop() const { return stop_; }
  const Eigen::VectorXd& mean() const { return mean_; }
  double sigma() const { return sigma_; }
  const Eigen::MatrixXd& covariance() const { return covariance_; }
  const CmaesParameters& parameters() const { return parameters_; }
  long generation() const { return generation_; }

 private:
  void decompose();
  CmaesStop check_stop() const;

  CmaesParameters parameters_;
  double tol_x_;
  NormalSource* random_;
  Eigen::VectorXd mean_;
  double sigma_;
  Eigen::MatrixXd covariance_;
  Eigen::MatrixXd axes_;           // B: the covariance's eigenvectors
  Eigen::VectorXd axis_lengths_;   // D: the square roots of its eigenvalues
  Eigen::VectorXd sigma_path_;     // p_sigma
  Eigen::VectorXd covariance_path_;  // p_c
  double decay_of_sigma_path_ = 1;   // (1 - c_sigma)^(2 g)
  std::vector<Eigen::VectorXd> candidates_;
  std::vector<Eigen::VectorXd> steps_;  // (x - m) / sigma of each candidate
  long generation_ = 0;
  long flat_generations_ = 0;
  long generations_without_improvement_ = 0;
  CmaesStop stop_ = CmaesStop::none;
};

struct IpopOptions {
  Eigen::VectorXd initial_mean;
  double initial_sigma = 0.3;
  // Restarts start from a point drawn uniformly in this box.
  Eigen::VectorXd restart_low;
  Eigen::VectorXd restart_high;
  int initial_population = 0;  // 0: the default
  int max_restarts = 9;
  double tol_x = 1e-12;
  std::uint64_t seed = 1;
};

// How far restarts grow the population, as a multiple of the first: six
// doublings. Beyond it a generation would take its memory and time from a
// search that any budget lets go on, and restarts go on at this size.
inline constexpr int MAX_POPULATION_GROWTH = 64;

// Runs of CMA-ES one after another, each restart with twice the population,
// at most MAX_POPULATION_GROWTH times the first.
class IpopCmaes {
 public:
  explicit IpopCmaes(const IpopOptions& options);
  // The run keeps a pointer to the random source beside it.
  IpopCmaes(const IpopCmaes&) = delete;
  IpopCmaes& operator=(const IpopCmaes&) = delete;

  const std::vector<Eigen::VectorXd>& ask() { return run_.ask(); }
  // As Cmaes::tell; a run that stops is followed by the next restart.
  void tell(std::span<const std::size_t> best_first, std::size_t tied_with_best = 1,
            bool improved = true);

  // True once the last restart allowed has stopped.
  bool finished() const { return finished_; }
  int restarts() const { return restarts_; }
  int population() const { return run_.parameters().population; }
  const Cmaes& run() const { return run_; }
  CmaesStop last_stop() const { return last_stop_; }

 private:
  IpopOptions options_;
  NormalSource random_;
  Cmaes run_;
  int largest_population_;
  int restarts_ = 0;
  bool finished_ = false;
  CmaesStop last_stop_ = CmaesStop::none;
};

// Indices of costs, lowest first; equal costs keep their order.
std::vector<std::size_t> rank_by_cost(std::span<const double> costs);

}  // namespace stagesim::tuning
