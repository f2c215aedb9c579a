#include "tuning/cmaes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "data_files/portable_math.h"

namespace stagesim::tuning {

double NormalSource::uniform() {
  return static_cast<double>(bits_() >> 11) * 0x1.0p-53;
}

double NormalSource::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  while (true) {
    const double u = 2 * uniform() - 1;
    const double v = 2 * uniform() - 1;
    const double s = u * u + v * v;
    if (s >= 1 || s == 0) continue;
    const double scale = std::sqrt(-2 * portable_log(s) / s);
    spare_ = v * scale;
    has_spare_ = true;
    return u * scale;
  }
}

CmaesParameters default_parameters(int dimension, int population) {
  CmaesParameters p;
  const double n = dimension;
  p.dimension = dimension;
  p.population = population > 0 ? population : 4 + static_cast<int>(std::floor(3 * portable_log(n)));
  p.parents = p.population / 2;
  double weight_sum = 0;
  for (int i = 1; i <= p.parents; ++i) {
    p.weights.push_back(portable_log((p.population + 1) / 2.0) - portable_log(i));
    weight_sum = weight_sum + p.weights.back();
  }
  double square_sum = 0;
  for (double& w : p.weights) {
    w = w / weight_sum;
    square_sum = square_sum + w * w;
  }
  p.mu_eff = 1 / square_sum;
  const double mu_eff = p.mu_eff;
  p.c_sigma = (mu_eff + 2) / (n + mu_eff + 5);
  p.d_sigma = 1 + 2 * std::max(0.0, std::sqrt((mu_eff - 1) / (n + 1)) - 1) + p.c_sigma;
  p.c_c = (4 + mu_eff / n) / (n + 4 + 2 * mu_eff / n);
  constexpr double alpha_cov = 2;
  p.c_1 = alpha_cov / ((n + 1.3) * (n + 1.3) + mu_eff);
  p.c_mu = std::min(1 - p.c_1, alpha_cov * (0.25 + mu_eff + 1 / mu_eff - 2) /
                                   ((n + 2) * (n + 2) + alpha_cov * mu_eff / 2));
  p.chi_n = std::sqrt(n) * (1 - 1 / (4 * n) + 1 / (21 * n * n));
  return p;
}

const char* describe(CmaesStop stop) {
  switch (stop) {
    case CmaesStop::none: return "running";
    case CmaesStop::tol_x: return "converged (step size below tolerance)";
    case CmaesStop::no_effect_axis: return "no effect along a principal axis";
    case CmaesStop::no_effect_coord: return "no effect along a coordinate";
    case CmaesStop::condition: return "covariance ill-conditioned";
    case CmaesStop::flat: return "every candidate equally good for many generations";
    case CmaesStop::stalled: return "no better candidate for many generations";
    case CmaesStop::max_generations: return "generation limit";
  }
  return "unknown";
}

Cmaes::Cmaes(const Eigen::VectorXd& mean, double sigma, const CmaesParameters& parameters,
             double tol_x, NormalSource& random)
    : parameters_(parameters),
      tol_x_(tol_x),
      random_(&random),
      mean_(mean),
      sigma_(sigma),
      covariance_(Eigen::MatrixXd::Identity(mean.size(), mean.size())),
      axes_(Eigen::MatrixXd::Identity(mean.size(), mean.size())),
      axis_lengths_(Eigen::VectorXd::Ones(mean.size())),
      sigma_path_(Eigen::VectorXd::Zero(mean.size())),
      covariance_path_(Eigen::VectorXd::Zero(mean.size())) {}

const std::vector<Eigen::VectorXd>& Cmaes::ask() {
  const int n = parameters_.dimension;
  candidates_.resize(parameters_.population);
  steps_.resize(parameters_.population);
  Eigen::VectorXd z(n);
  for (int k = 0; k < parameters_.population; ++k) {
    for (int i = 0; i < n; ++i) z(i) = random_->normal();
    steps_[k] = axes_ * axis_lengths_.cwiseProduct(z);
    candidates_[k] = mean_ + sigma_ * steps_[k];
  }
  return candidates_;
}

void Cmaes::tell(std::span<const std::size_t> best_first, std::size_t tied_with_best, bool improved) {
  const CmaesParameters& p = parameters_;
  const int n = p.dimension;

  Eigen::VectorXd mean_step = Eigen::VectorXd::Zero(n);  // y_w
  for (int i = 0; i < p.parents; ++i) mean_step += p.weights[i] * steps_[best_first[i]];
  mean_ += sigma_ * mean_step;

  // C^(-1/2) y_w = B D^(-1) B^T y_w
  const Eigen::VectorXd whitened = axes_ * (axes_.transpose() * mean_step).cwiseQuotient(axis_lengths_);
  sigma_path_ = (1 - p.c_sigma) * sigma_path_ +
                std::sqrt(p.c_sigma * (2 - p.c_sigma) * p.mu_eff) * whitened;
  decay_of_sigma_path_ = decay_of_sigma_path_ * ((1 - p.c_sigma) * (1 - p.c_sigma));
  const double path_length = sigma_path_.norm();
  const bool h_sigma =
      path_length / std::sqrt(1 - decay_of_sigma_path_) < (1.4 + 2 / (n + 1.0)) * p.chi_n;
  covariance_path_ = (1 - p.c_c) * covariance_path_;
  if (h_sigma) covariance_path_ += std::sqrt(p.c_c * (2 - p.c_c) * p.mu_eff) * mean_step;

  const double delta_h = h_sigma ? 0 : p.c_c * (2 - p.c_c);
  Eigen::MatrixXd rank_mu = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < p.parents; ++i) {
    const Eigen::VectorXd& y = steps_[best_first[i]];
    rank_mu += p.weights[i] * (y * y.transpose());
  }
  covariance_ = (1 + p.c_1 * delta_h - p.c_1 - p.c_mu) * covariance_ +
                p.c_1 * (covariance_path_ * covariance_path_.transpose()) + p.c_mu * rank_mu;

  sigma_ = sigma_ * portable_exp((p.c_sigma / p.d_sigma) * (path_length / p.chi_n - 1));
  // A plateau gives no direction; a wider search may leave it.
  const std::size_t flat_count = static_cast<std::size_t>(std::ceil(0.7 * p.population));
  if (tied_with_best >= flat_count) sigma_ = sigma_ * portable_exp(0.2 + p.c_sigma / p.d_sigma);
  flat_generations_ = tied_with_best >= static_cast<std::size_t>(p.population) ? flat_generations_ + 1 : 0;
  generations_without_improvement_ = improved ? 0 : generations_without_improvement_ + 1;

  ++generation_;
  decompose();
  stop_ = check_stop();
}

void Cmaes::decompose() {
  // The solver reads the lower triangle; the upper one is made its mirror so
  // that what the stop rules read is the same matrix.
  for (Eigen::Index j = 0; j < covariance_.cols(); ++j) {
    for (Eigen::Index i = 0; i < j; ++i) covariance_(i, j) = covariance_(j, i);
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance_);
  axes_ = solver.eigenvectors();
  axis_lengths_ = solver.eigenvalues().cwiseMax(0.0).cwiseSqrt();
}

CmaesStop Cmaes::check_stop() const {
  const CmaesParameters& p = parameters_;
  const int n = p.dimension;
  const double largest = axis_lengths_.maxCoeff();
  const double smallest = axis_lengths_.minCoeff();
  if (!(smallest > 0) || largest * largest > 1e14 * smallest * smallest) return CmaesStop::condition;

  bool below_tol_x = true;
  for (int i = 0; i < n; ++i) {
    if (sigma_ * std::sqrt(covariance_(i, i)) >= tol_x_ ||
        sigma_ * std::fabs(covariance_path_(i)) >= tol_x_) {
      below_tol_x = false;
    }
  }
  if (below_tol_x) return CmaesStop::tol_x;

  const int axis = static_cast<int>(generation_ % n);
  const Eigen::VectorXd moved = mean_ + 0.1 * sigma_ * axis_lengths_(axis) * axes_.col(axis);
  if (moved == mean_) return CmaesStop::no_effect_axis;
  for (int i = 0; i < n; ++i) {
    if (mean_(i) + 0.2 * sigma_ * std::sqrt(covariance_(i, i)) == mean_(i)) {
      return CmaesStop::no_effect_coord;
    }
  }
  const long patience = 10 + static_cast<long>(std::ceil(30.0 * n / p.population));
  if (flat_generations_ >= patience) return CmaesStop::flat;
  if (generations_without_improvement_ >= patience) return CmaesStop::stalled;
  const double max_generations = 100 + 150 * (n + 3) * (n + 3) / std::sqrt(p.population);
  if (generation_ >= max_generations) return CmaesStop::max_generations;
  return CmaesStop::none;
}

IpopCmaes::IpopCmaes(const IpopOptions& options)
    : options_(options),
      random_(options.seed),
      run_(options.initial_mean, options.initial_sigma,
           default_parameters(static_cast<int>(options.initial_mean.size()), options.initial_population),
           options.tol_x, random_),
      largest_population_(static_cast<int>(std::min<std::int64_t>(
          std::int64_t{MAX_POPULATION_GROWTH} * run_.parameters().population, std::numeric_limits<int>::max()))) {}

void IpopCmaes::tell(std::span<const std::size_t> best_first, std::size_t tied_with_best,
                     bool improved) {
  run_.tell(best_first, tied_with_best, improved);
  if (run_.stop() == CmaesStop::none) return;
  last_stop_ = run_.stop();
  if (restarts_ >= options_.max_restarts) {
    finished_ = true;
    return;
  }
  ++restarts_;
  const Eigen::Index n = options_.initial_mean.size();
  Eigen::VectorXd start(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double low = options_.restart_low(i);
    const double high = options_.restart_high(i);
    start(i) = low + (high - low) * random_.uniform();
  }
  const int population =
      static_cast<int>(std::min<std::int64_t>(2 * std::int64_t{run_.parameters().population}, largest_population_));
  run_ = Cmaes(start, options_.initial_sigma, default_parameters(static_cast<int>(n), population),
               options_.tol_x, random_);
}

std::vector<std::size_t> rank_by_cost(std::span<const double> costs) {
  std::vector<std::size_t> order(costs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return costs[a] < costs[b]; });
  return order;
}

}  // namespace stagesim::tuning
