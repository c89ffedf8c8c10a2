#include "diarization/spectral/eigen/eigen.h"

#include "common/diag.h"
#include "logger/logger.h"

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

namespace scribolant::diarization {

namespace {

constexpr std::string_view nan_full_line =
    "[WARN][Eigen] NaN eigenvalue detected in full decomposition, replacing with 0.0";
constexpr std::string_view nan_bottom_line =
    "[WARN][Eigen] NaN eigenvalue detected in bottom-k decomposition, replacing with 0.0";

void warn(std::string_view line)
{
    diag::out(line);
    logger::log_line(line);
}

// Maps the bits of a double onto a signed integer whose natural order is the
// IEEE-754 total order: negative values have their magnitude bits flipped.
std::int64_t total_order_key(double value)
{
    auto bits = std::bit_cast<std::int64_t>(value);
    bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    return bits;
}

std::int32_t total_order_key(float value)
{
    auto bits = std::bit_cast<std::int32_t>(value);
    bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    return bits;
}

bool is_square(const FloatMatrixView& matrix, std::string_view operation)
{
    if (matrix.rows() == matrix.cols())
        return true;
    warn(fmt::format("[WARN][Eigen] {} called with a non-square {}x{} matrix, returning no eigenvalues",
                     operation, matrix.rows(), matrix.cols()));
    return false;
}

Eigen::MatrixXd widened(const FloatMatrixView& matrix)
{
    return matrix.cast<double>();
}

void replace_nan(Eigen::VectorXd& values, std::string_view line)
{
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) {
            values[i] = 0.0;
            warn(line);
        }
    }
}

} // namespace

bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }
bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

FloatMatrixView view_of(const FloatMatrix& matrix)
{
    return view_of(matrix.data(), matrix.rows(), matrix.cols(), matrix.cols(), 1);
}

FloatMatrixView view_of(const float* data, Eigen::Index rows, Eigen::Index cols,
                        Eigen::Index row_stride, Eigen::Index col_stride)
{
    // Eigen's column-major map calls the step between columns the outer
    // stride and the step between rows the inner stride.
    return FloatMatrixView(data, rows, cols, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(col_stride, row_stride));
}

std::vector<double> full_eigen(const FloatMatrixView& matrix)
{
    if (!is_square(matrix, "full_eigen"))
        return {};
    const Eigen::Index n = matrix.rows();
    if (n == 0)
        return {};
    if (n == 1)
        return {static_cast<double>(matrix(0, 0))};

    // Only the eigenvalues are returned, so the eigenvectors are not formed;
    // the values come out of the same tridiagonal iteration either way.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(widened(matrix), Eigen::EigenvaluesOnly);
    Eigen::VectorXd values = solver.eigenvalues();
    replace_nan(values, nan_full_line);

    std::vector<double> sorted(values.data(), values.data() + values.size());
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return total_order_less(a, b); });
    return sorted;
}

std::vector<double> full_eigen(const FloatMatrix& matrix) { return full_eigen(view_of(matrix)); }

BottomKEigen bottom_k_eigen(const FloatMatrixView& matrix, std::size_t k)
{
    BottomKEigen result;
    if (!is_square(matrix, "bottom_k_eigen"))
        return result;
    const auto n = static_cast<std::size_t>(matrix.rows());
    const std::size_t q = std::min(n, k);
    if (q == 0)
        return result;

    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(widened(matrix), Eigen::ComputeEigenvectors);
    Eigen::VectorXd values = solver.eigenvalues();
    replace_nan(values, nan_bottom_line);

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_less(values[static_cast<Eigen::Index>(a)], values[static_cast<Eigen::Index>(b)]);
    });

    const Eigen::MatrixXd& vectors = solver.eigenvectors();
    result.eigenvalues.resize(q);
    result.eigenvectors.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(q));
    for (std::size_t j = 0; j < q; ++j) {
        const auto t = static_cast<Eigen::Index>(order[j]);
        result.eigenvalues[j] = values[t];
        result.eigenvectors.col(static_cast<Eigen::Index>(j)) = vectors.col(t);
    }
    return result;
}

BottomKEigen bottom_k_eigen(const FloatMatrix& matrix, std::size_t k) { return bottom_k_eigen(view_of(matrix), k); }

} // namespace scribolant::diarization
